#include "tools/demo/ClientLibRun.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/memory/MemoryWarning.h"
#include "base/net/ProxySocketStream.h"
#include "client/session/CorvelClient.h"
#include "client/session/Dastrel.h"
#include "client/session/SessionManager.h"
#include "client/browser/TalvoAccount.h"
#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/TalvoMemoryStatusView.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRTalvoAccount.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/ProxyService.h"
#include "platform/security/SecretStore.h"
#include "platform/services/MemoryPressure.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Application.h"
#include "tools/demo/ConversationDelegate.h"
#include "tools/demo/Say.h"
#include "tools/support/ChildProcess.h"
#include "tools/support/TestCertificates.h"
#include "ui/Settings/HLSettings.h"
#include "ui/Settings/HLRemoteSettings.h"
#include "ui/Settings/HLClearDataViewController.h"
#include "ui/Settings/HLDataSavingsLogger.h"
#include "ui/Utility/DirectoryLocations.h"
#include "tools/demo/BookmarkDemo.h"
#include "tools/demo/ClearDataDemo.h"
#include "app/RepDevice.h"

using namespace quorvex;

namespace talvo_demo {

namespace {

constexpr const char* kSettingTextReflow = "text-reflow";
constexpr const char* kSettingImagePolicy = "image-policy";
constexpr const char* kSettingPopupBlocker = "popup-blocker";
// The device attributes the two engine-side settings reach (text reflow by
// its key, the pop-up blocker by its name).
constexpr const char* kTextReflowAttribute = "\"key\":11,";
constexpr const char* kPopupBlockerAttribute = "\"name\":\"Enable Popup Blocker\",";

using talvo_demo::Say;

bool WaitUntil(const std::function<bool()>& predicate, int seconds) {
  return platform::RunLoop::Main().RunUntil(predicate, std::chrono::seconds(seconds));
}

std::optional<bool> ParseSwitch(const std::string& value) {
  if (value == "on" || value == "true" || value == "1") return true;
  if (value == "off" || value == "false" || value == "0") return false;
  return std::nullopt;
}

bool SplitSetting(const std::string& nameValue, std::string* name, std::string* value) {
  const size_t equals = nameValue.find('=');
  if (equals == std::string::npos) return false;
  *name = nameValue.substr(0, equals);
  *value = nameValue.substr(equals + 1);
  return true;
}

std::string Hex(size_t bytes) {
  unsigned char raw[32];
  std::string out;
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(raw), static_cast<std::streamsize>(bytes))) return "";
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(digits[raw[i] >> 4]);
    out.push_back(digits[raw[i] & 15]);
  }
  return out;
}

// A userInfo value as the narration prints it.
std::string ValueText(const platform::Value& value) {
  if (value.GetType() == platform::Value::Type::kDouble) {
    char text[32];
    snprintf(text, sizeof text, "%g", *value.Get<double>());
    return text;
  }
  return value.Describe();
}

std::string InfoText(const std::string& name, const platform::Dictionary& info) {
  std::string text;
  for (const auto& [key, value] : info) {
    text += (text.empty() ? " " : ", ") + key + " " + ValueText(value);
    if (name == talvo::notify::kChangeConnectionState && key == "state") {
      const auto state = value.Get<int>();
      text += state == 1 ? " (connecting)" : state == 2 ? " (connected)" : "";
    } else if (name == talvo::notify::kIsConnected && key == "connectResult") {
      const auto result = value.Get<int>();
      text += result == 0   ? " (the first session of this run)"
              : result == 1 ? " (the previous session, resumed)"
              : result == 2 ? " (a new session after a lost one)"
                            : "";
    } else if (name == talvo::notify::kReportConnectionError && key == "error") {
      text += std::string(" (") + SessionManager::ErrorToText(value.Get<int>().value_or(0)) + ")";
    }
  }
  return text;
}

std::string ProxyListText(const std::vector<ProxySocketStream::ProxySetting>& settings) {
  if (settings.empty()) return "none (a direct connection)";
  std::string text;
  for (const ProxySocketStream::ProxySetting& s : settings) {
    const char* kind = s.kind == ProxySocketStream::KIND_HTTPS_PROXY  ? "HTTPS proxy"
                       : s.kind == ProxySocketStream::KIND_HTTP_PROXY ? "HTTP proxy"
                       : s.kind == ProxySocketStream::KIND_DIRECT     ? "direct"
                                                                      : "unusable";
    text += (text.empty() ? "" : "; ") + std::string("kind ") + std::to_string(s.kind) + " (" + kind + ")";
    if (!s.host.empty()) text += " " + s.host + ":" + std::to_string(s.port);
    text += s.userName.empty() ? ", no credential" : ", user " + s.userName + " with a password";
  }
  return text;
}

// The app's delegate of the facade: narrates what the facade tells it.
class NarratingDelegate final : public talvo::TalvoClientDelegate {
 public:
  int connects = 0;
  int disconnects = 0;
  // The page views the server opened, kept for the run.
  std::vector<std::shared_ptr<talvo::TalvoView>> views;

  platform::Answer<void> TalvoRequireUpgrade(const std::string& version, const std::string& url) override {
    Say("app: the server requires version %s (%s)", version.c_str(), url.c_str());
    return platform::AnswerFlag::Answered();
  }
  platform::Answer<void> TalvoSuggestUpgrade(const std::string& version, const std::string& url) override {
    Say("app: the server suggests version %s (%s)", version.c_str(), url.c_str());
    return platform::AnswerFlag::Answered();
  }
  platform::Answer<void> TalvoCreateNewTalvoView(const std::shared_ptr<talvo::TalvoView>& view,
                                                 bool initialActivated) override {
    Say("app: the server opened a page; its view %s arrives %s", view && view->BrowserPageView() ? "with a page view" : "empty",
        initialActivated ? "activated" : "in the background");
    // The app holds the view as a tab would: a released view closes its page.
    if (view) views.push_back(view);
    return platform::AnswerFlag::Answered();
  }
  platform::Answer<void> TalvoServerDidConnect() override {
    ++connects;
    Say("app: talvoServerDidConnect");
    return platform::AnswerFlag::Answered();
  }
  platform::Answer<void> TalvoServerDidDisconnect() override {
    ++disconnects;
    Say("app: talvoServerDidDisconnect");
    return platform::AnswerFlag::Answered();
  }
  platform::Answer<void> TalvoDetectTapResponseTimeout(bool timedOut) override {
    Say("app: taps %s", timedOut ? "go unanswered" : "are answered again");
    return platform::AnswerFlag::Answered();
  }
};

// tinyproxy in the foreground on a loopback port, Basic authentication with
// a throw-away user and password; any CONNECT port (the rendering and
// plug-in peers' ports are the system's choice).
// Threads: main thread. Lives for the process; Stop ends tinyproxy's
// process group (the child leads it) when the run ends.
class DemoProxy {
 public:
  void Stop() {
    if (!m_process) return;
    m_process->Signal(SIGTERM);
    m_process->Stop(1000);
    m_process.reset();
  }

  bool Start(const std::string& dir) {
    user = "demo-" + Hex(3);
    password = Hex(8);
    if (user.size() < 6 || password.empty()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = FreePort();
      const std::string log = dir + "/tinyproxy.log";
      const std::string conf = dir + "/tinyproxy.conf";
      {
        std::ofstream config(conf, std::ios::trunc);
        config << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 16\n"
               << "LogFile \"" << log << "\"\nLogLevel Info\nBasicAuth " << user << " " << password << "\n";
      }
      chmod(conf.c_str(), 0600);
      unlink(log.c_str());
      m_process = std::make_unique<talvo_tools::ChildProcess>();
      if (!m_process->Start({"tinyproxy", "-d", "-c", conf}, talvo_tools::ChildProcess::kDiscardAll)) return false;
      if (WaitUntil([&] { return Accepting(log) || m_process->WaitForExit(0); }, 60) && Accepting(log)) return true;
      m_process->Stop(1000);
    }
    return false;
  }

  std::string user;
  std::string password;
  int port = 0;

 private:
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int found = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      found = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return found;
  }
  static bool Accepting(const std::string& log) {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str().find("Accepting connections") != std::string::npos;
  }

  std::unique_ptr<talvo_tools::ChildProcess> m_process;
};

// The key of a login: one line of standard input, not echoed on a terminal.
std::string ReadKey(const std::string& email) {
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    fprintf(stderr, "key for %s: ", email.c_str());
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string key;
  std::getline(std::cin, key);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    fputc('\n', stderr);
  }
  return key;
}

// Writes the app's resource bundles for this run: the trust file as the
// "halden_pit" bundle's "cacert.der", the font directory as "halden_font",
// the replay's controls beside them and the main bundle's version.
bool PrepareResources(const std::string& workDir, const std::string& caFile, const std::string& fontDirectory) {
  const std::string resources = workDir + "/resources";
  const std::string pit = resources + "/halden_pit.bundle";
  if (mkdir(resources.c_str(), 0700) != 0 || mkdir(pit.c_str(), 0700) != 0) return false;
  // The client library's images (the mouse's pointer and pad, the
  // scroll-to-edge buttons) beside the run's own files.
  const std::string images = platform::ExecutableDirectory() + "/halden_pit.bundle/.";
  if (!talvo_tools::RunCommand({"cp", "-R", images, pit})) return false;
  if (!caFile.empty() && !talvo_tools::RunCommand({"cp", caFile, pit + "/cacert.der"})) return false;
  if (!fontDirectory.empty() && symlink(fontDirectory.c_str(), (resources + "/halden_font.bundle").c_str()) != 0) {
    return false;
  }
  const std::string controls = platform::ExecutableDirectory() + "/remote_cg.bundle";
  if (symlink(controls.c_str(), (resources + "/remote_cg.bundle").c_str()) != 0) return false;
  const std::string bookmarks = platform::ExecutableDirectory() + "/halden.bundle";
  if (symlink(bookmarks.c_str(), (resources + "/halden.bundle").c_str()) != 0) return false;
  // The shipped wallpapers, copied (the settings read no wallpaper through a
  // link), so the settings' default wallpaper is the app's.
  for (const char* name : {"wallpaper-0.jpg", "wallpaper-1.jpg", "wallpaper-2.jpg", "wallpaper-3.jpg",
                           "wallpaper-4.jpg", "wallpaper-5.jpg", "wallpaper-6.jpg", "wallpaper-7.jpg",
                           "wallpaper-8.jpg", "wallpaper-9.jpg", "talvo_vennor.bundle"}) {
    const std::string shipped = platform::ExecutableDirectory() + "/" + name;
    std::error_code error;
    if (!std::filesystem::exists(shipped, error)) continue;
    std::filesystem::copy(shipped, resources + "/" + name, std::filesystem::copy_options::recursive, error);
    if (error) return false;
  }
  if (!talvo_tools::WriteTextFile(resources + "/Info.plist",
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                                  "<string>1.0.0.0</string></dict></plist>\n")) {
    return false;
  }
  setenv("TALVO_RESOURCES", resources.c_str(), 1);
  return true;
}

// The state the run keeps for the rest of the process: kit objects die with
// the kit's environment; the engine client outlives even that.
struct LibraryRun {
  std::shared_ptr<NarratingDelegate> delegate = std::make_shared<NarratingDelegate>();
  std::shared_ptr<int> observer = std::make_shared<int>(0);
  std::shared_ptr<talvo::TalvoMemoryStatusView> overlay;
  std::unique_ptr<platform::services::MemoryPressure> pressure;
  DemoProxy proxy;
  SmartPointer<BrowserClientImpl> client;
  // Connect results seen, in order.
  std::vector<int> results;
  // Set while the connect report that hands the session to the run is due.
  std::function<void(BrowserClientImpl*)> handOver;
  // Runs once when the session the run follows starts connecting.
  std::function<void()> beforeConnect;
};

LibraryRun& TheRun() {
  static LibraryRun* const run = new LibraryRun;
  return *run;
}

// Narrates every client-wide notification with its info (the application
// queries arrive on a global queue's thread; they only print); the connect
// report hands the session over when the run waits for one.
void ObserveNotifications(const std::shared_ptr<talvo::ZRBrowserClientApp>& app) {
  platform::NotificationHub::Default()->Observe(TheRun().observer, "", app, [](const platform::Notification& n) {
    Say("client library: %s%s", n.name.c_str(), InfoText(n.name, n.info).c_str());
    if (n.name == talvo::notify::kChangeConnectionState && TheRun().handOver && TheRun().beforeConnect &&
        n.info.Get("state").Get<int>().value_or(-1) == 1) {
      auto beforeConnect = std::move(TheRun().beforeConnect);
      TheRun().beforeConnect = nullptr;
      beforeConnect();
    }
    if (n.name != talvo::notify::kIsConnected) return;
    TheRun().results.push_back(n.info.Get("connectResult").Get<int>().value_or(-1));
    if (TheRun().handOver && TheRun().client) {
      auto handOver = std::move(TheRun().handOver);
      TheRun().handOver = nullptr;
      handOver(TheRun().client.get());
    }
  });
}

void PrintDescription(const talvo::ZRBrowserClientApp& app) {
  const BrowserClientConfig& config = app.InitialConfig();
  const RepDevice::ClientInfo& info = config.clientInfo;
  Say("client library: the application object describes the device: %s %s, %s %s, languages \"%s\", %d GiB of "
      "disk, screen %d x %d at scale %g, network kind %d",
      info.manufacturer.c_str(), info.hardwareModel.c_str(), info.systemName.c_str(), info.systemVersion.c_str(),
      info.languages.c_str(), info.totalDiskSpace, info.screenWidth, info.screenHeight, info.screenScale,
      info.networkType);
  Say("client library: and configures the engine client: client type %d, version %s, OS \"%s\", device id %s, "
      "CA %s, fonts %s (%u bytes), cookies %s, pop-up blocker %s, plug-in mode %d, fuzzy spot %s",
      config.clientType, config.clientVersion.c_str(), config.osName.c_str(), config.deviceId.c_str(),
      config.caCertFile.GetString().c_str(), config.fontDirectory.GetString().c_str(), config.fontEngineLimit,
      config.cookieFile.GetString().c_str(), config.enablePopupBlocker ? "on" : "off", config.flashSupportMode,
      config.enableFuzzySpot ? "on" : "off");
}

// The value the peer reports for a device attribute in a message line of the
// device object; empty when the line carries none.
std::string AttributeValue(const std::string& line, const std::string& attribute) {
  const size_t at = line.find(attribute);
  if (at == std::string::npos) return "";
  const size_t value = line.find("\"v\":", at);
  if (value == std::string::npos) return "";
  const size_t end = line.find_first_of(",}", value + 4);
  return line.substr(value + 4, end == std::string::npos ? std::string::npos : end - value - 4);
}

// The engine configuration's image-loading flag.
bool ImageFlag() {
  auto app = talvo::ZRBrowserClientApp::SharedInstance();
  return app->GetBrowserClient() && app->GetBrowserClient()->GetConfig().imageLoadPolicy;
}

// Waits for the rendering peer to report the device object's attribute
// with the new value (nothing to wait for when it did not change).
bool AwaitDeviceAttribute(const ClientLibraryOptions& options, const std::string& device, const char* attribute,
                          const std::string& name, bool before, bool on, int boundSeconds) {
  if (!options.listenToPeer || device.empty()) return true;
  if (before == on) {
    Say("server: nothing changes on the device object: the setting was %s already", on ? "on" : "off");
    return true;
  }
  const std::string expected = on ? "1" : "0";
  std::string reported;
  options.listenToPeer([&](const std::string& line) {
    if (line.find("\"event\":\"message\"") != std::string::npos && line.find(device) != std::string::npos &&
        line.find("\"kind\":3,") == std::string::npos && AttributeValue(line, attribute) == expected) {
      reported = expected;
    }
  });
  const bool seen = WaitUntil([&] { return !reported.empty(); }, boundSeconds);
  options.listenToPeer(nullptr);
  if (!seen) {
    Say("talvo: the rendering peer reported no change of the device's %s attribute", name.c_str());
    return false;
  }
  Say("server: the device object's %s attribute is now %s", name.c_str(), reported.c_str());
  return true;
}

// Applies the --set settings through the settings object; for the two that
// reach the device, waits for the rendering peer to report the attribute.
bool ApplySettings(const ClientLibraryOptions& options, BrowserClientImpl* client, int boundSeconds) {
  auto config = talvo::TalvoClientConfig::SharedInstance();
  // The device object's messages on the peer's side.
  const std::string device = client->GetDevice()
                                 ? "\"id\":" + std::to_string(client->GetDevice()->GetRepObject()->GetObjectId()) + ","
                                 : "";
  for (const std::string& setting : options.settings) {
    std::string name;
    std::string value;
    SplitSetting(setting, &name, &value);
    std::string attribute;
    if (talvo::HLSettings::AcceptsText(name, value)) {
      // Through the settings model's object: stored in the run's
      // preferences (read again by the next run) and pushed where the model
      // pushes it.
      talvo::HLSettings::SetDefaultSettingClassName("HLTalvoFreeSettings");
      auto settings = talvo::HLSettings::DefaultSetting();
      const bool popup = name == talvo::HLRemoteSettings::kBlockPopupKey;
      const bool reflow = name == talvo::HLRemoteSettings::kTextReflowKey;
      const bool engineBefore = popup ? config->EnablePopupBlocker() : config->EnableTextReflow();
      settings->SetFromText(name, value);
      if (popup || reflow) {
        // An engine-bound key: the device object's attribute follows.
        const bool now = popup ? config->EnablePopupBlocker() : config->EnableTextReflow();
        Say("app: sets %s to %s through its setting object; the client configuration reads %s", name.c_str(),
            value.c_str(), now ? "on" : "off");
        if (!AwaitDeviceAttribute(options, device, popup ? kPopupBlockerAttribute : kTextReflowAttribute, name,
                                  engineBefore, now, boundSeconds)) {
          return false;
        }
        continue;
      }
      auto prefs = platform::Preferences::Standard();
      Say("app: sets %s to %s through the settings; the preferences file %s holds %s", name.c_str(), value.c_str(),
          prefs->Path().c_str(), prefs->GetString(name).c_str());
      Say("app: the client configuration shows keyboard/mouse button %s, floating menu %s, tab list %s, touch "
          "effects %s; flash quality %d, image compression %d at level %d",
          config->showKeyboardMouseButton ? "on" : "off", config->showFloatingMenuButton ? "on" : "off",
          config->showTabList ? "on" : "off", config->visualEffectsEnabled ? "on" : "off", config->FlashQuality(),
          config->ImageCompressionOccasion(), config->ImageCompressionLevel());
      continue;
    }
    if (name == kSettingImagePolicy) {
      const int policy = std::atoi(value.c_str());
      config->SetImageLoadPolicy(policy);
      Say("app: sets the image policy to %d; the settings object reads %d, the engine's image flag is %s", policy,
          config->ImageLoadPolicy(), ImageFlag() ? "set" : "clear");
      continue;
    }
    const bool on = *ParseSwitch(value);
    const bool before = name == kSettingTextReflow ? config->EnableTextReflow() : config->EnablePopupBlocker();
    if (name == kSettingTextReflow) {
      config->SetEnableTextReflow(on);
      attribute = kTextReflowAttribute;
      Say("app: turns text reflow %s; the settings object reads %s", on ? "on" : "off",
          config->EnableTextReflow() ? "on" : "off");
    } else {
      config->SetEnablePopupBlocker(on);
      attribute = kPopupBlockerAttribute;
      Say("app: turns the pop-up blocker %s; the settings object reads %s", on ? "on" : "off",
          config->EnablePopupBlocker() ? "on" : "off");
    }
    if (!AwaitDeviceAttribute(options, device, attribute.c_str(), name, before, on, boundSeconds)) return false;
  }
  return true;
}

// The bundled peer, as a rendering server does, tells the device how many
// bytes it read from the web for this client: three times what the session
// has carried so far, plus a page's worth.
void ReportServerBytesRead(const ClientLibraryOptions& options, BrowserClientImpl* client, int boundSeconds) {
  if (!options.sendToPeer || !client->GetDevice()) return;
  unsigned long sent = 0, received = 0;
  SessionManager::Instance()->GetNetworkIOBytes(&sent, &received);
  const uint32_t bytes = static_cast<uint32_t>(std::min<unsigned long>(received * 3 + 200000, 0x7FFFFFFF));
  const uint64_t before = quorvex::RepDevice::GetServerNetworkBytesRead();
  char hex[16];
  snprintf(hex, sizeof hex, "37%02X%02X%02X%02X", bytes & 0xFF, (bytes >> 8) & 0xFF, (bytes >> 16) & 0xFF, bytes >> 24);
  options.sendToPeer("{\"cmd\":\"package\",\"id\":" +
                     std::to_string(client->GetDevice()->GetRepObject()->GetObjectId()) + ",\"priority\":16,\"hex\":\"" + hex + "\"}");
  if (WaitUntil([&] { return quorvex::RepDevice::GetServerNetworkBytesRead() >= before + bytes; }, boundSeconds)) {
    Say("server: reports to the device that it read %u bytes from the web for this client", bytes);
  }
}

// Samples the engine into the data-usage log, writes it and prints this
// session's and this month's figures.
void PrintDataUsage() {
  talvo::HLDataSavingsLogger::Options where;
  where.documents = AppDocumentsDirectory();
  talvo::HLDataSavingsLogger::SetOptions(where);
  auto logger = talvo::HLDataSavingsLogger::SharedInstance();
  logger->Update();
  logger->Flush();
  Say("app: data usage from the log: this session %s received for %s the pages cost, this month %s for %s",
      talvo::BytesString(logger->DownloadBytesThisSession()).c_str(),
      talvo::BytesString(logger->OriginalBytesThisSession()).c_str(),
      talvo::BytesString(logger->DownloadBytesThisMonth()).c_str(),
      talvo::BytesString(logger->OriginalBytesThisMonth()).c_str());
}

// What a file or folder of the app's data holds now.
std::string Holds(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISDIR(st.st_mode)) {
    size_t entries = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(path, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
      ++entries;
    }
    return "a folder of " + std::to_string(entries) + " entries";
  }
  return std::to_string(static_cast<long long>(st.st_size)) + " bytes";
}

// Clears the options of the mask as the clear-data page's "Clear" does, then
// prints what each store holds.
void ClearBrowsingData(uint32_t mask) {
  talvo::HLSettings::SetDefaultSettingClassName("HLTalvoFreeSettings");
  auto page = talvo::HLClearDataViewController::Create();
  std::string titles;
  for (const auto& item : page->Items()) {
    item->selected = (mask & item->option) != 0;
    if (item->selected) titles += (titles.empty() ? "" : ", ") + item->title;
  }
  Say("app: the clear-data page clears %s (options %u)", titles.empty() ? "nothing" : titles.c_str(), mask);
  page->OnClear();
  platform::RunLoop::Main().RunUntil([] { return false; }, std::chrono::milliseconds(500));
  const std::string docs = talvo::DirectoryLocations::DocumentDirectory();
  const std::string caches = talvo::DirectoryLocations::CachesDirectory();
  for (const auto& [what, path] : std::vector<std::pair<const char*, std::string>>{
           {"cookies", caches + "/cookies"},
           {"saved logins", caches + "/password_forms"},
           {"image cache", caches + "/image_cache"},
           {"history", docs + "/history"},
           {"old history store", caches + "/HLData.sqlite"},
           {"search keywords", caches + "/searchHistory.plist"},
           {"URL shortcuts", caches + "/urlShortcuts.archive"},
           {"site icons", caches + "/favicon_cache"},
           {"form autocomplete", caches + "/autoComplete.plist"},
           {"authentication cache", docs + "/.browserAuthCache"}}) {
    Say("app: after clearing, %s (%s): %s", what, path.c_str(), Holds(path).c_str());
  }
  Say("app: the clear-data page stored %lld as the next choice",
      static_cast<long long>(platform::Preferences::Standard()->GetInt("HLClearDataLastSelectedOptions")));
}

// Prints the configuration server's values through the facade once it has
// answered.
void PrintConfigurationValues(int boundSeconds) {
  auto facade = talvo::TalvoClient::SharedInstance();
  if (!WaitUntil([&] { return !facade->QueryCorvelDataWithKey("welcome").empty(); }, boundSeconds)) {
    Say("talvo: no configuration-server values within %d s", boundSeconds);
    return;
  }
  for (const char* key : {"welcome", "mirror", "absent"}) {
    const std::vector<std::string> values = facade->QueryCorvelDataWithKey(key);
    std::string text;
    for (const std::string& v : values) text += (text.empty() ? "" : ", ") + ("\"" + v + "\"");
    Say("app: queryCorvelDataWithKey:@\"%s\" gives %zu value(s)%s%s", key, values.size(), values.empty() ? "" : ": ",
        text.c_str());
  }
}

// Logs in through the account wrapper and prints the outcome.
bool LogIn(const std::string& email, const std::string& key, int boundSeconds) {
  auto account = talvo::ZRTalvoAccount::SharedInstance();
  std::optional<std::optional<std::string>> outcome;
  Say("app: logs in as %s with the key read from standard input", email.c_str());
  account->Login(email, key, false, false, [&outcome](const std::optional<std::string>& text) { outcome = text; });
  if (!WaitUntil([&] { return outcome.has_value(); }, boundSeconds)) {
    Say("talvo: the login did not end within %d s", boundSeconds);
    return false;
  }
  if (!outcome->has_value()) {
    Say("app: logged in as %s (%s account)", account->Email().c_str(),
        account->IsEducationAccount() ? "an education" : "a standard");
  } else {
    Say("app: the login was refused: \"%s\"", (*outcome)->c_str());
  }
  return true;
}

// The service peer's listener "pac" serving pacFile's script at every path
// (its scripted answer), PROXY_ADDRESS in it standing for proxyAddress: the
// listener and script entry to start the peer with. False when the file
// cannot be read.
bool ServePacScript(const std::string& pacFile, const std::string& proxyAddress, std::vector<std::string>* listeners,
                    std::string* scriptEntry) {
  std::ifstream file(pacFile);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return false;
  std::string pac = text.str();
  for (size_t at = pac.find("PROXY_ADDRESS"); at != std::string::npos; at = pac.find("PROXY_ADDRESS", at)) {
    pac.replace(at, 13, proxyAddress);
  }
  std::string escaped;
  for (char c : pac) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      escaped += c;
    }
  }
  listeners->push_back("pac=127.0.0.1/dispatch/tls");
  *scriptEntry = "\"pac\": {\"body\": \"" + escaped + "\"}";
  return true;
}

// Types the proxy's credential into the prompt, as a user does, and presses
// OK.
void AnswerProxyPrompt(const std::shared_ptr<platform::ui::AlertDialog>& alert, const DemoProxy& proxy) {
  Say("app: the prompt \"%s\" asks for a user name and a password (buttons \"%s\" and \"%s\")",
      alert->Message().c_str(), alert->ButtonTitle(0).c_str(), alert->ButtonTitle(1).c_str());
  alert->SetFieldText(0, proxy.user);
  alert->SetFieldText(1, proxy.password);
  Say("app: the user types %s and the password (%zu characters, not shown) and presses \"%s\"", proxy.user.c_str(),
      proxy.password.size(), alert->ButtonTitle(alert->FirstOtherIndex()).c_str());
  alert->PressButton(alert->FirstOtherIndex());
}

bool ProxyPromptShown() {
  auto alert = platform::ui::AlertDialog::Topmost();
  return alert && alert->Style() == platform::ui::AlertStyle::kLoginAndPassword;
}

}  // namespace

std::string KnownSettings() {
  return std::string(kSettingTextReflow) + "=on|off, " + kSettingImagePolicy + "=0|1|2 (load, do not load, by "
         "network), " + kSettingPopupBlocker + "=on|off, and the settings' keys " + talvo::HLSettings::TextKeys();
}

bool IsKnownSetting(const std::string& nameValue) {
  std::string name;
  std::string value;
  if (!SplitSetting(nameValue, &name, &value)) return false;
  if (talvo::HLSettings::AcceptsText(name, value)) return true;
  if (name == kSettingTextReflow || name == kSettingPopupBlocker) return ParseSwitch(value).has_value();
  return name == kSettingImagePolicy && (value == "0" || value == "1" || value == "2");
}

void EndClientLibraryRun() {
  TheRun().proxy.Stop();
  TheRun().beforeConnect = nullptr;
  TheRun().handOver = nullptr;
}

void PrepareAppHome(const std::string& workDir) {
  const std::string home = workDir + "/home";
  mkdir(home.c_str(), 0700);
  setenv("TALVO_HOME", home.c_str(), 1);
}

SmartPointer<BrowserClientImpl> StartClientThroughLibrary(const ClientLibraryOptions& options,
                                                          const std::function<void(BrowserClientImpl*)>& onConnect) {
  const ClientConnectOptions& connect = options.connect;
  const int bound = connect.boundSeconds;
  LibraryRun& run = TheRun();
  const std::string key = options.loginEmail.empty() ? "" : ReadKey(options.loginEmail);
  if (!PrepareResources(connect.workDir, connect.caFile, connect.fontDirectory)) {
    Say("talvo: cannot write the app's resource bundles");
    return nullptr;
  }
  const bool bundled = connect.server.empty();
  std::vector<std::string> listeners;
  std::string script;
  if (options.proxy) {
    if (!run.proxy.Start(connect.workDir)) {
      Say("talvo: cannot start tinyproxy");
      return nullptr;
    }
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(run.proxy.port);
    Say("talvo: tinyproxy listens on %s and asks for Basic authentication as %s (a password made for this run)",
        proxyAddress.c_str(), run.proxy.user.c_str());
    if (options.pacFile.empty()) {
      // The kit's https_proxy setting (an https:// URL names a proxy for
      // HTTPS connections, kind 1). Not the process's variable: the
      // engine's HTTP fetches (curl) would take that too.
      platform::ProxySettings settings;
      settings.httpsProxy = "https://" + proxyAddress;
      platform::ProxyService::SetShared(std::make_shared<platform::SystemProxyService>(settings));
      Say("talvo: the kit's https_proxy setting names it: %s", settings.httpsProxy.c_str());
    } else {
      if (!bundled || !ServePacScript(options.pacFile, proxyAddress, &listeners, &script)) {
        Say("talvo: cannot read %s, or no bundled service peer to serve it", options.pacFile.c_str());
        return nullptr;
      }
    }
  }
  talvo_tools::ServicePeer* services = bundled ? StartBundledServices(connect, listeners, script) : nullptr;
  if (bundled && !services) return nullptr;
  if (options.proxy && !options.pacFile.empty()) {
    platform::ProxySettings settings;
    settings.pacUrl = "https://" + services->HostPort("pac") + "/proxy.pac";
    platform::ProxyService::SetShared(std::make_shared<platform::SystemProxyService>(settings));
    Say("talvo: the proxy settings name the PAC URL %s, served by the service peer", settings.pacUrl.c_str());
  }
  if (services) TalvoAccount::Instance()->SetAccountHost(services->HostPort("account"));

  // The app's start: the facade with its delegate makes the application
  // object, which makes the engine client.
  talvo::ZRBrowserClientApp::Hooks hooks;
  hooks.clientFactory = [&run, bundled](const BrowserClientConfig& config, BrowserClientDelegate* delegate) {
    BrowserClientImpl::Dependencies dependencies;
    // The server's fetches reach the bundled page server on loopback.
    dependencies.fetcher.allowLoopback = bundled;
    // The run's device conversation listens in on the app's delegate.
    run.client = BrowserClientImpl::Create(config, talvo_demo::ConversationDelegateFor(delegate), dependencies);
    // As an embedder's, the client lives for the rest of the process, even
    // past the exit's static destructors: objects of its sessions report to
    // it until they are gone.
    static auto* const kept = new std::vector<SmartPointer<BrowserClientImpl>>();
    kept->push_back(run.client);
    return SmartPointer<BrowserClient>(run.client.get());
  };
  talvo::ZRBrowserClientApp::UseHooks(std::move(hooks));
  auto facade = talvo::TalvoClient::SharedInstance();
  facade->SetDelegate(run.delegate);
  std::shared_ptr<talvo::ZRBrowserClientApp> app = facade->BrowserClientApp();
  if (!app || !run.client) {
    Say("talvo: the application object made no engine client");
    return nullptr;
  }
  PrintDescription(*app);
  ObserveNotifications(app);
  auto config = talvo::TalvoClientConfig::SharedInstance();
  // The edition's settings.
  config->SetClientType(Dastrel::CLIENT_TYPE_PHONE);
  if (!bundled) config->SetStaticZEVAddress(connect.server);
  config->SetUseNonSecureSocket(connect.plain);
  if (options.proxy) config->SetFallbackOnProxyError(false);
  Say("client library: the settings object sets client type %d%s%s%s", config->ClientType(),
      bundled ? "" : (", static server " + connect.server).c_str(), connect.plain ? ", plain sockets" : "",
      options.proxy ? ", no direct fallback when the proxy fails" : "");
  // The browser screen's memory overlay, hidden.
  run.overlay = talvo::TalvoMemoryStatusView::Create();
  Say("client library: a hidden memory overlay relays the kit's memory warnings to the engine");
  if (options.sendToPeer) {
    options.sendToPeer("{\"cmd\":\"config\",\"expect_device_id\":\"" + app->GetDeviceId() + "\"}");
  }

  // Proxy queries are answered with what the kit fetched ahead: a PAC URL's
  // script is there before the client starts.
  if (options.proxy && !options.pacFile.empty()) {
    std::vector<ProxySocketStream::ProxySetting> settings;
    WaitUntil([&] {
      app->QueryProxySettingsForTargetUrl("https://127.0.0.1:" + std::to_string(connect.renderPort), settings);
      return !settings.empty();
    }, bound);
  }

  Say("app: starts the facade");
  facade->Start();
  const std::string target =
      "https://" + (bundled ? "127.0.0.1:" + std::to_string(connect.renderPort) : connect.server);
  bool prompted = false;
  const bool cut = bundled && options.sendToPeer;
  if (!cut) {
    run.handOver = onConnect;
    // Connecting now; its connected report comes through the main loop.
    if (options.beforeFollowedSession) options.beforeFollowedSession();
  }
  auto connectedOnce = [&] { return !run.results.empty(); };
  // A server given by hand whose certificate checks against the CA neither
  // for the service's name nor for its own stays refused: the run says so
  // and ends.
  auto refused = [&] {
    return !bundled && !connect.plain && SessionManager::Instance()->GetCertificateRefusals() >= 2;
  };
  while (!connectedOnce()) {
    if (!WaitUntil([&] { return connectedOnce() || refused() || (options.proxy && !prompted && ProxyPromptShown()); },
                   bound)) {
      Say("talvo: no connection within %d s", bound);
      return nullptr;
    }
    if (connectedOnce()) break;
    if (refused()) {
      Say("talvo: %s refused: its certificate does not check against %s (ERR_SECURITY)", connect.server.c_str(),
          connect.caFile.empty() ? "no CA file (give the CA that issued it with --ca)" : connect.caFile.c_str());
      return nullptr;
    }
    std::vector<ProxySocketStream::ProxySetting> settings;
    app->QueryProxySettingsForTargetUrl(target, settings);
    Say("client library: the engine's proxy list for %s: %s", target.c_str(), ProxyListText(settings).c_str());
    AnswerProxyPrompt(platform::ui::AlertDialog::Topmost(), run.proxy);
    prompted = true;
    platform::RunLoop::Main().RunUntilIdle();
    app->QueryProxySettingsForTargetUrl(target, settings);
    Say("client library: the engine's proxy list now: %s; the client connects again", ProxyListText(settings).c_str());
  }
  if (options.proxy) {
    Say("client library: the session went through %s",
        ProxyListText(SessionManager::Instance()->GetConnectedZEVProxySettings()).c_str());
  }

  if (cut) {
    // The rendering peer cuts the connection once; the client connects
    // again and the server makes a new session, which the run follows.
    bool closed = false;
    options.listenToPeer([&closed](const std::string& line) {
      if (line.find("\"event\":\"closed\"") != std::string::npos) closed = true;
    });
    run.handOver = onConnect;
    run.beforeConnect = options.beforeFollowedSession;
    Say("server: cuts the connection and forgets the session");
    options.sendToPeer("{\"cmd\":\"cut\",\"now\":true}");
    const bool reconnected = WaitUntil([&] { return closed && run.results.size() >= 2; }, 2 * bound);
    options.listenToPeer(nullptr);
    if (!reconnected) {
      Say("talvo: no new session after the cut within %d s", 2 * bound);
      return nullptr;
    }
    if (prompted && ProxyPromptShown()) {
      Say("talvo: the reconnection asked for the proxy's credential again");
      return nullptr;
    }
    if (options.proxy) {
      Say("client library: the reconnection asked nothing; it went through %s",
          ProxyListText(SessionManager::Instance()->GetConnectedZEVProxySettings()).c_str());
    }
  }
  if (run.handOver) {
    Say("talvo: the session was not handed over");
    return nullptr;
  }

  if (bundled) PrintConfigurationValues(bound);
  if (!ApplySettings(options, run.client.get(), bound)) return nullptr;
  if (bundled) ReportServerBytesRead(options, run.client.get(), bound);
  PrintDataUsage();
  if (options.clearData >= 0) {
    FillEveryStore(run.client.get(), options.sendToPeer);
    ClearBrowsingData(static_cast<uint32_t>(options.clearData));
    PrintEngineStoresAfterClearing(run.client.get());
  }
  if (!options.loginEmail.empty() && !LogIn(options.loginEmail, key, bound)) return nullptr;
  return run.client;
}

void FireMemoryWarning() {
  LibraryRun& run = TheRun();
  if (!run.overlay) return;
  if (!run.pressure) {
    platform::services::MemoryPressure::Options pressure;
    pressure.stallPath.clear();
    run.pressure = std::make_unique<platform::services::MemoryPressure>(std::move(pressure));
  }
  const size_t observers = MemoryWarning::Get()->ObserverCount();
  Say("app: the kit's memory-pressure trigger fires (the memory overlay is %s)",
      run.overlay->Hidden() ? "hidden" : "shown");
  run.pressure->Trigger();
  run.overlay->UpdateValue();
  Say("client library: the overlay counted %s memory warning(s); the engine's MemoryWarning registry told its %zu "
      "observer(s)",
      run.overlay->LowLabel().Text().c_str(), observers);
}

}  // namespace talvo_demo
