// The engine's first honest demonstration: one replication session to a
// rendering server, narrated in plain words. By default it makes a throw-away
// certificate authority with the openssl command, starts the bundled Python
// rendering peer on 127.0.0.1 behind TLS and drives the engine as an embedder
// does: it makes and starts the browser client, whose session manager finds
// the peer through a bundled dispatch server (the same service peer plays the
// configuration server), races, verifies and hands over the session, and
// which sets the new session up (rendering context, device object with its
// settings, cookie and saved-login stores); the run narrates the connection
// states, the client id and those objects (--direct: the demo connects
// itself and makes the device object right after the handshake). It scripts
// the peer:
// objects with attributes, heartbeats and round trips, a suspension, a ping
// of the device and a server log line; then it opens one page through the
// browser client (BrowserClient::NewPage) and navigates it to --url (the
// bundled page's URL by default). The peer answers the load with its page (a
// small page of paths, gradients, images, a graphics context with its trace
// and a patch, under a main frame whose canvas is that graphics context, and
// a child frame); the run narrates the frame tree, runs one script request in
// the main frame that the peer answers and has the peer delete the child
// frame; then an orderly disconnect. With --server it talks to the given
// server instead, opens the same page there and reports what that server
// does. With --png the main frame's canvas is drawn into the PNG file
// whenever the page has changed and the session has since been quiet for a
// moment, and again when the session ends: at our orderly disconnect, at the
// server's, or at the loss of the connection; the page's media player is
// played, paused and sought and its document written to the caches
// (MediaNarration.cpp). --direct (the demo connects itself, no browser
// client) opens no page. Every wait is bounded; the program ends by itself.
// The browser replaces it as the system grows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepDevice.h"
#include "app/RepDeviceConstants.h"
#include "app/RepFrame.h"
#include "app/RepView.h"
#include "base/net/HostAddr.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/net/ServerAddressManager.h"
#include "base/net/SocketErrorCode.h"
#include "base/net/SocketStream.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "client/browser/BrowserProxyRelay.h"
#include "client/browser/BrowserProxyServerImpl.h"
#include "client/public/BrowserFrame.h"
#include "client/public/BrowserPage.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "mellic/HttpServer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "protocol/RepSessionClient.h"
#include "remote/replay/GraphicsContextSnapshot.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/context/RxLogText.h"
#include "pepper/PrSessionDisplay.h"
#include "tools/demo/FastChannelDemo.h"
#include "remote/elements/RxTextControl.h"
#include "tools/demo/ElementNarration.h"
#include "tools/demo/MediaNarration.h"
#include "tools/demo/KitDemo.h"
#include "tools/demo/AppScreens.h"
#include "tools/demo/BookmarkDemo.h"
#include "tools/demo/ClientConnect.h"
#include "tools/demo/ClientLibRun.h"
#include "tools/demo/FetchDemo.h"
#include "tools/demo/ConfigurationReport.h"
#include "tools/demo/DeviceConversation.h"
#include "tools/demo/NetworkDiagnosticsDemo.h"
#include "tools/demo/PageWindow.h"
#include "tools/demo/PluginHostDemo.h"
#include "tools/demo/Say.h"
#include "tools/demo/ServicesReport.h"
#include "tools/support/ChildProcess.h"
#include "tools/support/TestCertificates.h"

using namespace quorvex;

namespace {

constexpr int kStepTimeoutMs = 15000;
constexpr int kConnectTimeoutMs = 10000;
// The page is written once the session has been this quiet after a change.
constexpr int kQuietMs = 500;
constexpr uint32_t kServerObjectBase = 0x80000001u;
// The bundled page's address; the peer renders it whatever it is.
constexpr const char* kDemoPageUrl = "https://demo.talvo.test/";
// The size of the run's page.
constexpr int kPageWidth = 480;
constexpr int kPageHeight = 420;
// Faces the server names come from the DejaVu directory, the device's font
// directory here.
constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu";

using talvo_demo::Say;

void PostToMain(Closure closure) { platform::RunLoop::Main().Post(std::move(closure)); }

bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs = kStepTimeoutMs) {
  return platform::RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(timeoutMs));
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string ValueText(const PackValue& value) {
  char buffer[64];
  switch (value.GetType()) {
    case PackValue::TYPE_NULL:
      return "(none)";
    case PackValue::TYPE_STRING:
      return "\"" + value.GetString() + "\"";
    case PackValue::TYPE_INT32:
      return std::to_string(value.GetInt32());
    case PackValue::TYPE_INT64:
      return std::to_string(value.GetInt64());
    case PackValue::TYPE_DOUBLE:
      snprintf(buffer, sizeof buffer, "%g", value.GetDouble());
      return buffer;
    case PackValue::TYPE_BLOB:
      return std::to_string(value.GetBlobSize()) + " bytes";
    case PackValue::TYPE_ARRAY:
      return std::to_string(value.GetArraySize()) + " values";
  }
  return "?";
}

// The text after "key": in a JSON line of the peer (a number, or a string
// without its quotes); empty when absent.
std::string Field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
  }
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

using talvo_tools::RunCommand;

// A throw-away CA and a server certificate for localhost and 127.0.0.1.
bool MakeDemoCertificates(const std::string& dir, talvo_tools::TestCertificates& out) {
  std::string log;
  // The session manager checks rendering servers against the name of its
  // address theme's domain; the bundled peer answers to that name too.
  const std::string serverName =
      "*." + ServerAddressDefaults::Get().domains[ServerAddressManager::kAddressTheme0];
  if (talvo_tools::MakeTestCa(dir, out, {"localhost", serverName}, {"127.0.0.1"}, &log)) return true;
  Say("talvo: making the test certificates failed:\n%s", log.c_str());
  return false;
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  RunCommand({"rm", "-rf", dir}, nullptr);
}

// The bundled rendering peer as a child process: JSON commands on its
// stdin, one JSON event per line on its stdout, read on the main loop.
class PeerProcess {
 public:
  ~PeerProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv) {
    if (!m_process.Start(argv)) return false;
    m_watch = platform::RunLoop::Main().WatchFd(m_process.OutputFd(), POLLIN, [this](short) { ReadSome(); });
    return true;
  }

  bool Send(const std::string& json) {
    const bool sent = m_process.Write(json + "\n");
    // Writing reads the peer's output meanwhile: hand on what it brought.
    Deliver();
    return sent;
  }

  // Called with every event line.
  std::function<void(const std::string&)> onLine;

  bool Ended() const { return m_ended; }

  // Closes the peer's stdin (it ends with it), gives it 3 s, then kills it.
  void Stop() {
    Unwatch();
    m_process.Stop(3000);
  }

 private:
  void ReadSome() {
    const bool open = m_process.ReadAvailableOutput();
    Deliver();
    if (!open) {
      m_ended = true;
      Unwatch();
    }
  }
  void Deliver() {
    while (m_delivered < m_process.Lines().size()) {
      std::string line = m_process.Lines()[m_delivered++];
      if (onLine) onLine(line);
    }
  }
  void Unwatch() {
    if (m_watch) platform::RunLoop::Main().UnwatchFd(m_watch);
    m_watch = 0;
  }

  talvo_tools::ChildProcess m_process;
  platform::RunLoop::WatchId m_watch = 0;
  size_t m_delivered = 0;
  bool m_ended = false;
};

// What the session and its context report, re-posted to the main thread
// where it is printed and counted.
class Narrator : public RepSessionCallback, public RepContextCallback {
 public:
  // Main-thread state.
  int completes = 0;
  int connectResult = -2;
  int objects = 0;
  int roundTrips = 0;
  int suspensions = 0;
  int resumptions = 0;
  bool disconnected = false;
  // The connection failed.
  bool lost = false;
  // The server ended the session with its orderly disconnect.
  bool serverDisconnected = false;
  // The browser client builds the input side channel; the narration only
  // finds it.
  std::atomic<bool> clientBuildsObjects{false};

  void OnSessionConnectComplete(RepSession* session, ConnectResult result) override {
    std::string id = Hex(static_cast<RepSessionClient*>(session)->GetConnectedSessionId());
    PostToMain([this, result, id] {
      ++completes;
      connectResult = result;
      if (result == CONNECT_RESULT_FAILED) {
        Say("session: the connect failed");
      } else {
        Say("session: connected to %s server session %s", result == CONNECT_RESULT_RESUMED ? "the resumed" : "a new",
            id.c_str());
      }
    });
  }
  bool Ended() const { return lost || serverDisconnected; }

  // error is the reason of the server's disconnect message when it sent one.
  void OnSessionConnectionLost(RepSession*, int error) override {
    PostToMain([this, error] {
      if (error == RepSession::kOrderlyCloseReason) {
        serverDisconnected = true;
        Say("session: the server ended the session with an orderly disconnect (reason %d)", error);
        return;
      }
      lost = true;
      Say("session: the connection was lost (%d, %s)", error, SocketErrorCode::ErrorToText(error).c_str());
    });
  }
  void OnSessionConnectionHeartbeatLost(RepSession*) override {
    PostToMain([] { Say("heartbeat: nothing heard from the server for too long: heartbeat lost"); });
  }
  void OnSessionConnectionHeartbeatRecovered(RepSession*) override {
    PostToMain([] { Say("heartbeat: the server is heard again: heartbeat recovered"); });
  }
  void OnSessionStateChanged(RepSession*, RepSession::State state) override {
    PostToMain([this, state] {
      switch (state) {
        case RepSession::STATE_SEND_REQUEST:
          Say("handshake: sending the 88-byte request (protocol level 33, device id, no session to resume)");
          break;
        case RepSession::STATE_WAIT_ACK:
          Say("handshake: request sent, waiting for the 24-byte reply");
          break;
        case RepSession::STATE_CONNECTED:
          Say("handshake: the server accepted; the replication context is attached to the stream");
          break;
        case RepSession::STATE_DISCONNECTING:
          Say("session: disconnecting");
          break;
        case RepSession::STATE_DISCONNECTED:
          disconnected = true;
          break;
        default:
          break;
      }
    });
  }
  void OnSessionLastErrorStateChanged(RepSession*, RepSession::ErrorState state, int code) override {
    if (state == RepSession::ERROR_STATE_INIT || state == RepSession::ERORR_STATE_SEND_REQUEST ||
        state == RepSession::ERROR_STATE_READ_RESPONSE || state == RepSession::ERROR_STATE_OK) {
      return;
    }
    PostToMain([state, code] {
      Say("handshake: failed with %s (code %d)", RepSession::ErrorStateToText(state), code);
    });
  }

  // On the protocol thread the object already holds all its attributes.
  void OnObjectCreated(RepContext*, SmartPointer<RepObject> object) override {
    std::string text;
    char id[16];
    snprintf(id, sizeof id, "0x%08x", object->GetObjectId());
    text = std::string("object created by the server: ") + id + ", type " +
           ValueText(object->GetAttribute(RepObject::kTypeAttribute));
    for (const char* name : {"title", "url", "width", "height", "text"}) {
      if (object->HasAttribute(name)) text += std::string(", ") + name + " = " + ValueText(object->GetAttribute(name));
    }
    PostToMain([this, text] {
      ++objects;
      Say("%s", text.c_str());
    });
    if (!clientBuildsObjects.load()) fastChannel.OnObjectCreated(object);
  }
  // The fast event channel the server announces.
  FastChannelDemo fastChannel;
  void OnContextDisconnected(RepContext*, int) override {}
  void OnContextSuspended(RepContext*, bool suspended) override {
    PostToMain([this, suspended] {
      if (suspended) {
        ++suspensions;
        Say("session: the server suspended the connection (the client holds its changes back)");
      } else {
        ++resumptions;
        Say("session: the server resumed the connection");
      }
    });
  }
  void OnContextUpdateRoundTripDelay(RepContext*, int milliseconds) override {
    PostToMain([this, milliseconds] {
      ++roundTrips;
      Say("heartbeat: round trip to the server and back in %d ms", milliseconds);
    });
  }
};

// How often fragment occurs in line.
int CountOf(const std::string& line, const std::string& fragment) {
  int count = 0;
  for (size_t at = line.find(fragment); at != std::string::npos; at = line.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

// The type attribute's value in a creation message line of the peer.
std::string TypeOf(const std::string& line) {
  const std::string marker = "{\"key\":-1,\"value\":";
  const size_t at = line.find(marker);
  if (at == std::string::npos) return "(none)";
  const size_t end = line.find('}', at + marker.size());
  const std::string value = line.substr(at + marker.size(), end == std::string::npos ? 0 : end + 1 - at - marker.size());
  const std::string text = Field(value, "v");
  return Field(value, "t") == "str" ? "\"" + text + "\"" : text;
}

// The device object's callbacks: what the server tells the device, on the
// protocol thread, re-posted to the main thread where it is printed and
// counted. Lives for the whole process: the device may report its deletion
// after Run has returned.
class DeviceNarrator : public RepDeviceCallback {
 public:
  // Main-thread state.
  int serverLogs = 0;
  int pingAnswers = 0;

  void OnWriteServerLog(const std::string& tag, const std::string& line) override {
    // Server text goes to the terminal escaped, one line each.
    std::string text = "device: the server's log line [" + RxEscapeLogText(tag) + "] " + RxEscapeLogText(line);
    PostToMain([this, text] {
      ++serverLogs;
      Say("%s", text.c_str());
    });
  }
  void OnAckPing() override {
    PostToMain([this] {
      ++pingAnswers;
      Say("device: the server answered the device's ping");
    });
  }
  void OnSetEnableTextReflow(bool) override {}
  void OnDeleteRepDevice(SmartPointer<RepDevice>) override {
    PostToMain([] { Say("device: the server deleted the device object"); });
  }
  void OnShowAuthPrompt(int, const std::string&, const std::string&) override {}
  void OnReadBookmark() override {}
  void OnReadExtensionList() override {}
  void OnWriteBookmark(const std::string&) override {}
  void OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType, const std::string&) override {}
  void OnNotifyWebMessage(const std::string&) override {}
  void OnSendWebMessage(const std::string&) override {}
  void OnSetDownloadState(const DownloadID&, const std::string&, DownloadState, DownloadFailReason) override {}
  void OnSetDownloadProgress(const DownloadID&, long long) override {}
  void OnConfirmDownload(DownloadID, const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&, long long) override {}
  void OnCancelD2CTokenRequest(CloudStorageProvider) override {}
  void OnReceiveD2CToken(CloudStorageProvider, const std::string&) override {}
  void OnNotifyD2CTokenIsValid(CloudStorageProvider, bool) override {}
  void OnReceiveAuthToken(AuthProvider, const std::string&) override {}
  void OnWarnMemoryLimit(unsigned int, unsigned int, unsigned int) override {}
  void OnEnableGPS(bool) override {}
  void OnReceiveConsoleLog(int, const std::string&, const std::string&, int) override {}
  void OnRespondOAuth2Code(AuthProvider, const std::string&) override {}
};

std::string RectText(const RxIntRect& r) {
  return std::to_string(r.width) + " x " + std::to_string(r.height) + " at (" + std::to_string(r.x) + ", " +
         std::to_string(r.y) + ")";
}

std::string FrameName(const SmartPointer<RepFrame>& frame) {
  char id[16];
  snprintf(id, sizeof id, "0x%08x", frame ? frame->GetObjectId() : 0u);
  return std::string("frame ") + id;
}

// Makes the session's device object right after the handshake and says so.
SmartPointer<RepDevice> CreateDevice(RepContext* context, RepDeviceCallback* callback) {
  std::vector<std::string> engineFonts;
  if (RxFontEngineMultiThread* engine = RxContext::Instance()->GetFontEngine()) {
    engineFonts = engine->GetFontFileNames();
  }
  const std::vector<std::string> ownFonts(std::begin(device_wire::kClientFontFiles),
                                          std::end(device_wire::kClientFontFiles));
  SmartPointer<RepDevice> device =
      RepDevice::NewFromLocal(callback, context, device_wire::kPlatformName, engineFonts, ownFonts);
  if (!device) {
    Say("client: the context gave no object for the device");
    return nullptr;
  }
  std::string fonts = engineFonts.empty() ? "none" : std::to_string(engineFonts.size()) + " (";
  for (size_t i = 0; i < engineFonts.size() && i < 3; ++i) fonts += (i ? ", " : "") + engineFonts[i];
  if (!engineFonts.empty()) fonts += engineFonts.size() > 3 ? ", ...)" : ")";
  Say("client: created the device object %u: locale %s, time zone %s (%s, %+d s), engine fonts: %s",
      device->GetRepObject()->GetObjectId(), device->GetUserAgentLocale().c_str(),
      platform::Clock::TimeZoneName().c_str(), GetTimezoneName().c_str(), GetTimezoneOffset(), fonts.c_str());
  return device;
}

// Prints what the bundled peer reports, in words.
// The device's copy of the server's cookies, as the browser client keeps
// it: reported on the protocol thread, kept on the main thread.
class CookieKeeper : public RepCookieStoreCallback {
 public:
  // Main-thread state.
  Cookies cookies;
  int reports = 0;

  void OnAddCookie(const Cookie& cookie) override { Post(cookie, false); }
  void OnUpdateCookie(const Cookie& cookie) override { Post(cookie, false); }
  void OnDeleteCookie(const Cookie& cookie) override { Post(cookie, true); }

 private:
  void Post(const Cookie& cookie, bool remove) {
    PostToMain([this, cookie, remove] {
      ++reports;
      std::erase_if(cookies, [&](const Cookie& c) { return c.IsEquivalent(cookie); });
      if (!remove) cookies.push_back(cookie);
    });
  }
};

// A cookie's expiry as a UTC date.
std::string ExpiryText(const Cookie& cookie) {
  if (!cookie.persistent) return "a session cookie (no expiry)";
  const time_t seconds = static_cast<time_t>((cookie.expiry - Cookie::ToCookieTime(0)) / 1000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  strftime(text, sizeof text, "expires %Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// The bundled run's page server's page, and its site icon at "/favicon.ico".
class DemoPage : public HttpServerContentHandler {
 public:
  static constexpr const char* kBody = "<html><body><p>Fetched by the device.</p></body></html>\n";
  DemoPage(std::string body, std::string type) : m_body(std::move(body)), m_type(std::move(type)) {}
  int WriteRequestHeader(const HttpRequestHeader&, HttpResponseHeader& response) override {
    response.FromString("HTTP/1.1 200 OK\r\nContent-Type: " + m_type + "\r\nContent-Length: " +
                        std::to_string(m_body.size()) + "\r\n\r\n");
    return kResponseReady;
  }
  void ReadResponseContent(char* buffer, unsigned long size, unsigned long* length, ResponseResultType* result,
                           Closure done) override {
    const size_t n = std::min<size_t>(size, m_body.size() - m_offset);
    memcpy(buffer, m_body.data() + m_offset, n);
    m_offset += n;
    *length = n;
    *result = n > 0 ? kResponseData : kResponseEnd;
    done();
  }

 private:
  std::string m_body;
  std::string m_type;
  size_t m_offset = 0;
};

class DemoPageHandler : public HttpServerRequestHandler {
 public:
  int ProcessRequest(SocketStream*, HttpRequestHeader& request, SmartPointer<HttpServerContentHandler>* content) override {
    if (request.GetRequestPath() == "/favicon.ico") {
      ++iconRequests;
      *content = new DemoPage(talvo_demo::DemoFavicon(), "image/x-icon");
    } else {
      *content = new DemoPage(DemoPage::kBody, "text/html");
    }
    return 1;
  }
  std::atomic<int> iconRequests{0};
};

// What the server learns of the device's fetch through the request channel.
struct FetchReport {
  std::string response;
  int endCode = 1;  // 1: not ended yet

  void OnStorePackage(const std::string& line) {
    const std::string name = Field(line, "name");
    if (name == "response_data") {
      const std::string hex = Field(line, "data");
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        response.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    } else if (name == "end_response") {
      endCode = std::atoi(Field(line, "code").c_str());
    }
  }
};

class PeerNarrator {
 public:
  int port = 0;
  int clientObjects = 0;
  int localePackages = 0;
  int pingAnswers = 0;
  int heartbeatAnswers = 0;
  bool disconnectSeen = false;
  bool closed = false;
  int problems = 0;
  // Called with every store package event.
  std::function<void(const std::string&)> onStorePackage;
  // Called with the name of every device package the peer received.
  std::function<void(const std::string&)> onDevicePackage;
  // Called with every package the client sent a remote element.
  std::function<void(const std::string&)> onElementPackage;
  int viewPackages = 0;
  // Loads the peer answered or refused (page_load events).
  int pageLoads = 0;
  // Answers a frame's script request: (frame id, request id).
  std::function<void(const std::string&, const std::string&)> answerScript;
  // Narrates the fast event port's lines.
  FastChannelDemo* fastChannel = nullptr;

  // Sees every line first (the client library's run watches the peer).
  std::function<void(const std::string&)> onAnyLine;
  // The peer's report of a --fetch request and of its answer.
  talvo_demo::FetchPeerReport fetchPeer;

  void OnLine(const std::string& line) {
    if (onAnyLine) onAnyLine(line);
    if (fastChannel && fastChannel->OnPeerLine(line)) return;
    const std::string event = Field(line, "event");
    if (event == "listening") {
      port = std::atoi(Field(line, "port").c_str());
      Say("server: the bundled rendering peer listens on 127.0.0.1:%d", port);
    } else if (event == "tls") {
      Say("server: TLS handshake %s done (%s, %s)", Field(line, "handshake").c_str(), Field(line, "version").c_str(),
          Field(line, "cipher").c_str());
    } else if (event == "handshake_request") {
      Say("server: read the handshake request: level %s, flags %s, device id \"%s\", %s", Field(line, "level").c_str(),
          Field(line, "flags").c_str(), Field(line, "client_name").c_str(),
          Field(line, "resume_requested") == "true" ? "asks to resume a session" : "no session to resume");
    } else if (event == "session") {
      Say("server: replied with status %s: %s session", Field(line, "status").c_str(),
          Field(line, "outcome").c_str());
    } else if (event == "message") {
      const std::string kind = Field(line, "kind");
      if (kind == "3") {
        ++clientObjects;
        Say("server: received the client's object %s in one creation message with %d attributes (type %s)",
            Field(line, "id").c_str(), CountOf(line, "\"value\":{"), TypeOf(line).c_str());
      } else if (kind == "241") {
        ++heartbeatAnswers;
        Say("server: the client answered the server's heartbeat");
      } else if (kind == "255") {
        disconnectSeen = true;
        Say("server: received the client's orderly disconnect (reason %s)", Field(line, "reason").c_str());
      }
    } else if (event == "device_package") {
      const std::string kind = Field(line, "kind");
      if (kind == "1") {
        ++localePackages;
        Say("server: received the device's locale package (kind 1): %s", Field(line, "locale").c_str());
      } else if (kind == "18") {
        ++pingAnswers;
        Say("server: the device answered the ping with one byte (kind 18) at priority %s",
            Field(line, "channel").c_str());
      } else {
        Say("server: received device package kind %s (%s)", kind.c_str(), Field(line, "name").c_str());
      }
      if (onDevicePackage) onDevicePackage(Field(line, "name"));
    } else if (event == "device_server") {
      Say("server: answers the device's %s with %s", Field(line, "to").c_str(), Field(line, "answer").c_str());
    } else if (event == "proxy_request") {
      fetchPeer.requestSeen = true;
      fetchPeer.protocol = Field(line, "protocol");
      fetchPeer.host = Field(line, "host");
      fetchPeer.port = Field(line, "port");
      fetchPeer.data = Field(line, "data");
      fetchPeer.dataSize = Field(line, "data_size");
      fetchPeer.code = Field(line, "code");
    } else if (event == "proxy_response") {
      fetchPeer.responseSeen = true;
      fetchPeer.statusLine = Field(line, "status_line");
      fetchPeer.packages = Field(line, "packages");
      fetchPeer.bytes = Field(line, "bytes");
    } else if (event == "store_package") {
      if (onStorePackage) onStorePackage(line);
    } else if (event == "element_package") {
      if (onElementPackage) onElementPackage(line);
    } else if (event == "page_load") {
      ++pageLoads;
      Say("server: loads %s into page view %s", Field(line, "url").c_str(), Field(line, "id").c_str());
    } else if (event == "view_package") {
      ++viewPackages;
      const std::string name = Field(line, "name");
      if (name == "load_url") {
        Say("server: the page view asks to load %s (view package kind 14)", Field(line, "url").c_str());
      } else {
        Say("server: received view package kind %s (%s)", Field(line, "kind").c_str(), name.c_str());
      }
    } else if (event == "frame_package") {
      const std::string name = Field(line, "name");
      if (name == "script_request") {
        const std::string request = Field(line, "request");
        Say("server: frame %s asks to run \"%s\" (request %s); answering by its id", Field(line, "id").c_str(),
            Field(line, "script").c_str(), request.c_str());
        if (answerScript) answerScript(Field(line, "id"), request);
      } else if (name == "client_viewport") {
        // The part of the page the client shows: [x, y, width, height].
        const size_t at = line.find("\"rect\":");
        const size_t end = at == std::string::npos ? at : line.find(']', at);
        const std::string rect = end == std::string::npos ? "?" : line.substr(at + 7, end + 1 - (at + 7));
        Say("server: frame %s's client viewport is now %s (frame package kind 5)", Field(line, "id").c_str(),
            rect.c_str());
      } else {
        Say("server: received frame package kind %s (%s)", Field(line, "kind").c_str(), name.c_str());
      }
    } else if (event == "closed") {
      closed = true;
      Say("server: the connection is closed (%s)", Field(line, "cause").c_str());
    } else if (event == "protocol_error" || event == "internal_error" || event == "command_error") {
      ++problems;
      Say("server: %s: %s", event.c_str(), line.c_str());
    }
  }
};

struct Options {
  std::string server;  // host:port; empty: the bundled peer
  std::string caFile;  // DER
  bool plain = false;
  std::string deviceId = "talvo-demo";
  int seconds = 5;
  std::string peerScript = std::string(TALVO_SOURCE_DIR) + "/testing/peers/render_peer.py";
  std::string pageScript = std::string(TALVO_SOURCE_DIR) + "/testing/peers/demo_page.py";
  std::string png;  // empty: no picture
  // With --png: the user's zoom (0: the policy's) and drag before the last
  // picture.
  double pageZoom = 0;
  bool scroll = false;
  double scrollX = 0, scrollY = 0;
  talvo_demo::TalvoViewOptions view;  // --header, --history
  // The address the run's page is navigated to.
  std::string url = kDemoPageUrl;
  // The session manager finds, races and verifies the server; false: the
  // demo connects to it itself (--direct).
  bool managed = true;
  std::string pacFile;  // empty: proxies from the environment
  // --diagnose: the network diagnostics against bundled peers instead of a
  // session.
  bool diagnose = false;
  // The client library's run (ClientLibRun.h): settings, a login, a proxy
  // and a memory warning.
  std::vector<std::string> settings;
  std::string loginEmail;
  bool proxy = false;
  bool memoryWarning = false;
  // --fetch URL: one request through the request-channel client instead of
  // the bundled run's conversation (empty: none).
  std::string fetch;
};

void Usage() {
  talvo_demo::SayOwnText(std::string("usage: talvo_demo [--server HOST:PORT [--ca CA.der] [--plain] [--seconds N]] [--device-id ID]\n"
      "                  [--peer render_peer.py] [--url URL] [--png FILE] [--header] [--history URL,URL:INDEX]\n"
      "                  [--direct] [--pac FILE]\n"
      "       talvo_demo --kit-demo FILE.png   (renders the view kit's sample window)\n"
      "       talvo_demo --app-screens DIR     (renders the app's screens from the run's data root into DIR;\n"
      "                                          TALVO_DEVICE_IDIOM=pad for a tablet)\n"
      "       talvo_demo --window [--zoom N]   (shows it in a desktop window; F5-F10 act as the device)\n"
      "       talvo_demo --help\n"
      "Without --server: starts the bundled rendering peer on 127.0.0.1 behind TLS with a test CA\n"
      "made now, opens a session to it and narrates what happens.\n"
      "The run opens one page through the browser client and navigates it to --url URL (default: the\n"
      "bundled page's URL); the bundled peer answers the load with its small page.\n"
      "--png FILE: draws the page's main frame's canvas into FILE whenever the page has changed and\n"
      "the session is quiet again, and at the end of the session.\n"
      "--png FILE --scroll DX,DY / --zoom Z: once the page is drawn, zooms the main frame to Z and drags\n"
      "the page by DX,DY points with a finger, narrating the viewports and zooms sent; then draws again.\n"
      "With --png the page is shown by a TalvoView in a window whose events are narrated; --header\n"
      "puts a 44-point bar above the page, --history URL,URL:INDEX restores a history instead of\n"
      "loading --url.\n"
      "The session manager finds the server (through a bundled dispatch server, or the --server\n"
      "address as its static address, still verified with --ca) and hands over the session;\n"
      "--direct: the demo connects to the server itself instead and opens no page (--managed: the\n"
      "default).\n"
      "--pac FILE: the proxy auto-configuration script whose answer for the server is printed\n"
      "(otherwise the proxies come from http_proxy, https_proxy and no_proxy).\n"
      "At its end the bundled run uploads the client log to a bundled collector.\n"
      "--diagnose: runs the network diagnostics against bundled service peers, prints each test's\n"
      "result and exits.\n"
      "The run drives the engine through the client library as the app does (not with --direct):\n"
      "--set NAME=VALUE: changes a setting through the settings object once connected (") +
             talvo_demo::KnownSettings() +
             ");\n"
      "--login EMAIL: logs in with the key read from standard input (the bundled account service\n"
      "takes \"test-password\");\n"
      "--proxy: the session goes through a tinyproxy started with a throw-away user and password,\n"
      "named in https_proxy, or with --pac FILE by that script served as a PAC URL (PROXY_ADDRESS in\n"
      "it stands for the proxy; tools/demo/proxy.pac is one); the credential is typed into the prompt;\n"
      "--memory-warning: fires the kit's memory-pressure trigger while the plug-in plays.\n"
      "--fetch URL: once connected to the bundled peer, sends one GET of URL through the client\n"
      "library's request-channel client and prints the status line, the chunks and bytes of the\n"
      "peer's scripted answer and the peer's report of the request, then disconnects.\n"
      "--help: prints this and exits.");
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string seconds;
    if (arg == "--server") {
      if (!next(options.server)) return false;
    } else if (arg == "--ca") {
      if (!next(options.caFile)) return false;
    } else if (arg == "--plain") {
      options.plain = true;
    } else if (arg == "--managed") {
      options.managed = true;
    } else if (arg == "--direct") {
      options.managed = false;
    } else if (arg == "--device-id") {
      if (!next(options.deviceId)) return false;
    } else if (arg == "--seconds") {
      if (!next(seconds)) return false;
      options.seconds = std::max(1, std::min(300, std::atoi(seconds.c_str())));
    } else if (arg == "--peer") {
      if (!next(options.peerScript)) return false;
    } else if (arg == "--url") {
      if (!next(options.url) || options.url.empty()) return false;
    } else if (arg == "--png") {
      if (!next(options.png) || options.png.empty()) return false;
    } else if (arg == "--scroll") {
      std::string value;
      if (!next(value)) return false;
      char* end = nullptr;
      options.scrollX = strtod(value.c_str(), &end);
      if (!end || *end != ',') return false;
      const char* y = end + 1;
      options.scrollY = strtod(y, &end);
      if (!end || end == y || *end != '\0' || !std::isfinite(options.scrollX) || !std::isfinite(options.scrollY) ||
          std::fabs(options.scrollX) > 100000 || std::fabs(options.scrollY) > 100000) {
        return false;
      }
      options.scroll = true;
    } else if (arg == "--header") {
      options.view.header = true;
    } else if (arg == "--history") {
      std::string history;
      if (!next(history) || !talvo_demo::ParseHistoryOption(history, options.view)) return false;
    } else if (arg == "--pac") {
      if (!next(options.pacFile) || options.pacFile.empty()) return false;
    } else if (arg == "--diagnose") {
      options.diagnose = true;
    } else if (arg == "--set") {
      std::string setting;
      if (!next(setting) || !talvo_demo::IsKnownSetting(setting)) return false;
      options.settings.push_back(setting);
    } else if (arg == "--login") {
      if (!next(options.loginEmail) || options.loginEmail.empty()) return false;
    } else if (arg == "--proxy") {
      options.proxy = true;
    } else if (arg == "--memory-warning") {
      options.memoryWarning = true;
    } else if (arg == "--fetch") {
      if (!next(options.fetch) || !talvo_demo::IsFetchableUrl(options.fetch)) return false;
    } else {
      return false;
    }
  }
  // The scripted answer comes from the bundled peer.
  if (!options.fetch.empty() && !options.server.empty()) return false;
  // Only the client library's run has them.
  return options.managed || (options.settings.empty() && options.loginEmail.empty() && !options.proxy &&
                             !options.memoryWarning && options.fetch.empty());
}

// What a connection attempt answered; the completion fills it on the
// protocol thread while the caller polls it.
struct ConnectResult {
  std::atomic<bool> done{false};
  std::atomic<long> result{0};
};

// Runs function on the protocol thread and waits for it; false when it has not
// run within the step time-out. Either way it never runs after this returns:
// the posted closure takes the lock before it runs, and the cancel below takes
// it too, so a run already under way is waited for and a later one is dropped.
// Callers may therefore hand in closures that refer to their own frame.
bool RunOnProtocolThread(Closure function) {
  Lock lock;
  PendingClosure pending(lock);
  auto ran = std::make_shared<WaitableEvent>(true);
  Closure posted;
  {
    ScopeLocker locker(lock);
    posted = pending.Wrap([function = std::move(function), ran]() mutable {
      function();
      ran->Set();
    });
  }
  RepSession::GetDefaultThread()->PostClosure(FROM_HERE, std::move(posted));
  ran->WaitForTimeout(kStepTimeoutMs);
  ScopeLocker locker(lock);
  pending.Cancel();
  return ran->WaitForTimeout(0);
}

// A connected stream to host:port (TLS checked against caFile unless plain),
// or null.
SmartPointer<SocketStream> ConnectStream(const HostAddr& host, bool plain, const std::string& caFile,
                                         const std::string& peerName, SmartPointer<SecureSocketStreamMac>* tls) {
  SocketThread* thread = RepSession::GetDefaultThread();
  SmartPointer<SocketStream> stream;
  if (plain) {
    stream = SocketStream::Create(thread);
  } else {
    SmartPointer<SecureSocketStreamMac> secure(
        SecureSocketStreamMac::Create(thread, SecureSocketStreamMac::kClientEndpoint));
    bool configured = true;
    bool ran = RunOnProtocolThread([&] {
      if (!caFile.empty()) configured = secure->UseCAFile(caFile) && configured;
      configured = secure->SetPeerDomainName(peerName) && configured;
    });
    if (!ran) {
      Say("talvo: the protocol thread did not configure the TLS stream in time");
      return nullptr;
    }
    if (!configured) {
      Say("talvo: the TLS stream refused its configuration (CA file %s)", caFile.c_str());
      return nullptr;
    }
    *tls = secure;
    stream = SmartPointer<SocketStream>(secure.get());
  }
  // The completion holds the answer's slot, so a late answer after a
  // time-out still lands somewhere alive.
  auto answer = std::make_shared<ConnectResult>();
  long result = stream->ConnectWithTimeout(host, kConnectTimeoutMs, [answer](SocketStream*, long value) {
    answer->result = value;
    answer->done = true;
  });
  if (result == SocketErrorCode::ERR_IO_PENDING) {
    if (!WaitUntil([&] { return answer->done.load(); }, kConnectTimeoutMs + 5000)) {
      result = SocketErrorCode::ERR_TIMEOUT;
    } else {
      result = answer->result.load();
    }
  }
  if (result != SocketErrorCode::ERR_OK) {
    Say("talvo: could not connect to %s: %ld (%s)", host.ToString().c_str(), result,
        SocketErrorCode::ErrorToText(result).c_str());
    return nullptr;
  }
  return stream;
}

int Fail(const char* what) {
  Say("talvo: %s did not happen in time; giving up", what);
  return 1;
}

// Keeps the PNG file in step with the page's main frame's canvas: written
// whenever the page has changed and the session has since been quiet for a
// moment, and at the end of the session. Once the session has ended the
// remote context keeps its objects parked, and the canvas last named is
// looked up there, so that the page as it last stood can still be drawn.
// Threads: main thread only. Lives on Run's stack; Forget drops the held
// graphics context before the remote context is torn down.
class PageFile {
 public:
  PageFile(const Narrator& narrator, std::string file) : m_narrator(narrator), m_file(std::move(file)) {}

  // Times the page settled after a change (and was written, or its writing
  // was tried and the failure said).
  int settled() const { return m_settled; }

  // Watches the page, writing it as above, until the session ends, until()
  // holds or timeoutMs have passed.
  void Watch(int quietMs, const std::function<bool()>& until, int timeoutMs) {
    QV_ASSERT_MAIN_THREAD();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline && !m_narrator.Ended() && !until()) {
      const State state = Look();
      const auto now = std::chrono::steady_clock::now();
      if (state != m_seen) {
        m_seen = state;
        m_since = now;
      } else if (m_top && state != m_written && now - m_since >= std::chrono::milliseconds(quietMs)) {
        Write("the session is quiet");
        m_written = state;
        ++m_settled;
      }
      // Ends at once with the session, before a reconnect can replace the
      // parked objects.
      WaitUntil([this] { return m_narrator.Ended(); }, 50);
    }
  }

  // Writes the page as it last stood, once the updates already received
  // have been applied.
  void WriteAtEnd(const char* when) {
    QV_ASSERT_MAIN_THREAD();
    auto applied = std::make_shared<WaitableEvent>(true);
    RxContext::SharedTaskRunner()->PostClosure(FROM_HERE, [applied] { applied->Set(); });
    if (!applied->WaitForTimeout(kStepTimeoutMs)) Say("page: the page's last updates were not applied in time");
    Look();
    Write(when);
  }

  void Forget() {
    m_top = nullptr;
    if (m_window) m_window->Close();
    m_window = nullptr;
  }

  // With a browser client the page is opened and drawn as the app does:
  // in a window, by a page view and its frame views (PageWindow.h).
  bool Drawing() const { return !m_file.empty(); }
  bool ZoomAndScroll(double zoom, double dx, double dy) {
    return m_window && m_window->ZoomAndScroll(zoom, dx, dy);
  }
  void OpenWindow(const std::string& url) { m_window = talvo_demo::PageWindow::Open(url, m_viewOptions); }
  void SetViewOptions(const talvo_demo::TalvoViewOptions& options) { m_viewOptions = options; }
  BrowserPage* WindowPage() const { return m_window ? m_window->Page() : nullptr; }
  void NarrateFrameViews() {
    if (m_window) m_window->Narrate();
  }

  // Where the page's main frame's canvas is read (0: none yet).
  void SetCanvasSource(std::function<uint32_t()> source) { m_canvasSource = std::move(source); }

 private:
  // What changes whenever a graphics context applies an update or an object
  // arrives.
  struct State {
    uint64_t activity = ~0ull;
    int objects = -1;
    bool operator!=(const State& other) const { return activity != other.activity || objects != other.objects; }
  };

  State Look() {
    State state;
    state.objects = m_narrator.objects;
    if (m_window) m_window->Narrate();
    // The canvas last named stays when the frame has gone with the session.
    if (const uint32_t canvas = m_canvasSource ? m_canvasSource() : 0) m_canvas = canvas;
    m_top = nullptr;
    if (m_canvas == 0) return state;
    RxContext::AcquireSharedLock();
    SmartPointer<RxGraphicsContextRemote> context =
        RxContext::Instance()->GetObjectOrParked<RxGraphicsContextRemote>(m_canvas);
    if (context && context->GetRenderTrace()) {
      state.activity = context->GetAppliedRevisionCount();
      // Every graphics context on the device is made by the drawing class.
      m_top = static_cast<RxGraphicsContextCG*>(context.get());
    }
    RxContext::ReleaseSharedLock();
    return state;
  }

  // Draws the held graphics context into the file and says what happened.
  void Write(const char* when) {
    if (!m_top) {
      Say("page: the page's main frame names no drawn canvas yet; nothing written to %s", m_file.c_str());
      return;
    }
    if (m_window) {
      m_window->Write(m_file, when, m_top->ObjectId());
      return;
    }
    quorvex::GraphicsContextSnapshot snapshot;
    std::string error;
    if (!quorvex::WriteGraphicsContextPng(m_top.get(), m_file, &snapshot, &error)) {
      Say("page: graphics context 0x%08x: %s; nothing written to %s", m_top->ObjectId(), error.c_str(),
          m_file.c_str());
      return;
    }
    char* absolute = realpath(m_file.c_str(), nullptr);
    Say("page: %s: graphics context 0x%08x (%d x %d) drawn into %s", when, m_top->ObjectId(), snapshot.width,
        snapshot.height, absolute ? absolute : m_file.c_str());
    free(absolute);
  }

  const Narrator& m_narrator;
  const std::string m_file;
  std::unique_ptr<talvo_demo::PageWindow> m_window;
  talvo_demo::TalvoViewOptions m_viewOptions;
  SmartPointer<RxGraphicsContextCG> m_top;
  std::function<uint32_t()> m_canvasSource;
  uint32_t m_canvas = 0;
  State m_seen;
  State m_written;
  std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
  int m_settled = 0;
};

// Sends the peer commands the page script prints for its arguments; the
// number sent, or -1.
int SendPageCommands(PeerProcess& peer, const std::string& pageScript, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"/usr/bin/python3", pageScript};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output;
  if (!RunCommand(command, &output)) {
    Say("talvo: the page script failed: %s", output.c_str());
    return -1;
  }
  size_t start = 0;
  int count = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (!peer.Send(line)) return -1;
    ++count;
  }
  return count;
}

// The remote rendering context turns the server's drawing objects into
// paths, gradients, fonts and graphics contexts; faces the server names come
// from the DejaVu directory, the device's font directory here. It is bound
// before the session's context starts, so that it sees every object.
void BindRendering(RepSessionClient* session, const HostAddr& server) {
  RxContext::Instance()->InitRemote(session->GetContext().get(), server, {}, FileSystem::PathString(kFontDirectory),
                                    4u << 20);
  // Clip rectangles of frames reach them through the frame registry.
  RepFrame::InstallRenderingHooks();
  // The page's text fields and render layers tell the narrating delegates.
  talvo_demo::RegisterElementNarration();
  // So do its media player and document element.
  talvo_demo::RegisterMediaNarration();
}

// The page's native elements: the user types into the text field (two edits,
// revisions 1 and 2 reach the server), then the server raises the field's
// render layer to a separated view. False when a step did not happen in
// time.
bool NarrateElements(PeerProcess& peer, PeerNarrator& peerNarrator, const std::string& pageScript) {
  if (!WaitUntil([] { return talvo_demo::GetElementCounts().textFieldId != 0; })) {
    Fail("the page's text field");
    return false;
  }
  int revisions = 0;
  peerNarrator.onElementPackage = [&](const std::string& line) {
    if (Field(line, "name") != "text") return;
    ++revisions;
    Say("server: the text field's text is now \"%s\" (text package, revision %s)",
        RxEscapeLogText(Field(line, "text")).c_str(), Field(line, "revision").c_str());
  };
  const uint32_t fieldId = talvo_demo::GetElementCounts().textFieldId;
  SmartPointer<RxTextControlRemote> field = RxContext::Instance()->GetObject<RxTextControlRemote>(fieldId);
  if (!field) {
    Fail("the page's text field");
    return false;
  }
  Say("client: the user types \"Hi\" into text field 0x%08x, one letter at a time", fieldId);
  field->SetText("H");
  field->SetText("Hi");
  field = nullptr;
  const bool typed = WaitUntil([&] { return revisions >= 2; });
  peerNarrator.onElementPackage = nullptr;
  if (!typed) {
    Fail("the server's receipt of the typed text");
    return false;
  }
  const int separated = talvo_demo::GetElementCounts().layersSeparated;
  const int changes = talvo_demo::GetElementCounts().layerChanges;
  const int sent = SendPageCommands(peer, pageScript, {"--separate"});
  if (sent < 0) return false;
  Say("server: raises the text field's render layer to separation level 1 (layer package 0)");
  if (!WaitUntil([&] {
        return talvo_demo::GetElementCounts().layersSeparated > separated &&
               talvo_demo::GetElementCounts().layerChanges > changes;
      })) {
    Fail("the render layer's separated view");
    return false;
  }
  return true;
}

// The page's media player and document element (tools/demo/MediaNarration):
// the peer plays, pauses and seeks the player, and each change brings one
// position report from the device.
bool NarrateMedia(PeerProcess& peer, PeerNarrator& peerNarrator, const std::string& pageScript,
                  const std::function<bool()>& ended) {
  talvo_demo::MediaNarrationHooks hooks;
  hooks.sendPageCommands = [&](const std::vector<std::string>& arguments) {
    return SendPageCommands(peer, pageScript, arguments);
  };
  // A session the server ends meanwhile ends the wait too: the run then
  // writes the page as it stood.
  hooks.waitUntil = [ended](const std::function<bool()>& predicate) {
    return WaitUntil([&] { return predicate() || ended(); }) && !ended();
  };
  hooks.listenToPlayerPackages = [&](std::function<void(const std::string&, const std::string&)> listener) {
    if (!listener) {
      peerNarrator.onElementPackage = nullptr;
      return;
    }
    peerNarrator.onElementPackage = [listener](const std::string& line) {
      if (Field(line, "type") == "media_player") listener(Field(line, "name"), Field(line, "value"));
    };
  };
  return talvo_demo::NarrateMedia(hooks);
}

// ---- The run's page, opened as an embedder opens one.

// Opens one page through the browser client and navigates it to url; null
// when the client made none. When the page is drawn, a page view in the
// run's window opens it instead, as the app does.
SmartPointer<BrowserPage> OpenPage(BrowserClient* client, const std::string& url, PageFile& file) {
  if (file.Drawing()) {
    file.OpenWindow(url);
    if (!WaitUntil([&] { return file.WindowPage() != nullptr; })) {
      Say("client: the page view got no page from the browser client");
      return nullptr;
    }
    SmartPointer<BrowserPage> page(file.WindowPage());
    Say("client: the page view opened page %d (view 0x%08x) and loads %s", page->GetPageID(),
        page->GetRepView() ? page->GetRepView()->GetRepObject()->GetObjectId() : 0u, url.c_str());
    return page;
  }
  SmartPointer<BrowserPage> page = client->NewPage("", RxIntSize(kPageWidth, kPageHeight),
                                                   BrowserPage::kBrowserModeDefault, nullptr, 0, false, nullptr);
  if (!page || !page->GetRepView()) {
    Say("client: the browser client made no page");
    return nullptr;
  }
  Say("client: opened page %d (view 0x%08x, %d x %d) and navigates it to %s", page->GetPageID(),
      page->GetRepView()->GetRepObject()->GetObjectId(), kPageWidth, kPageHeight, url.c_str());
  page->NavigateToUrl(url);
  return page;
}

// The graphics context the page's main frame names as its canvas (0: none
// yet).
uint32_t MainFrameCanvas(BrowserPage* page) {
  BrowserFrame* frame = page ? page->GetFrame() : nullptr;
  RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  return repFrame ? repFrame->GetCanvasId() : 0;
}

// Says the page's frame tree, each frame under its parent.
void SayFrameTree(BrowserFrame* frame, int depth) {
  RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  if (!repFrame) return;
  const std::string indent(2 * depth, ' ');
  const uint32_t canvas = repFrame->GetCanvasId();
  char text[64] = "";
  if (canvas) snprintf(text, sizeof text, ", its canvas the graphics context 0x%08x", canvas);
  Say("page: %s%s%s, %s%s", indent.c_str(), FrameName(SmartPointer<RepFrame>(repFrame)).c_str(),
      depth == 0 ? " (the main frame)" : "", RectText(repFrame->GetFrameRect()).c_str(), text);
  for (const SmartPointer<BrowserFrame>& child : frame->GetChildren()) SayFrameTree(child.get(), depth + 1);
}

// The bundled run's page: opened and navigated to --url, its frames as the
// peer's answer to the load makes them, a script request in the main frame,
// the deletion of the child frame, input through the side channel and, with
// --png, the picture, the page's elements and its media. False when a step
// did not happen (said).
bool RunBundledPage(BrowserClientImpl* client, const Options& options, PeerProcess& peer,
                    PeerNarrator& peerNarrator, Narrator& narrator, PageFile& file,
                    SmartPointer<BrowserPage>& page) {
  page = OpenPage(client, options.url, file);
  if (!page) return false;
  // A page view's page names its address when it is made.
  if (!WaitUntil([&] { return peerNarrator.viewPackages >= 1 || peerNarrator.pageLoads >= 1; })) {
    Fail("the server's receipt of the page's URL");
    return false;
  }
  if (!WaitUntil([&] { return MainFrameCanvas(page.get()) != 0 && !page->GetFrame()->GetChildren().empty(); })) {
    Fail("the page's frames");
    return false;
  }
  SayFrameTree(page->GetFrame(), 0);
  file.NarrateFrameViews();
  file.SetCanvasSource([page] { return MainFrameCanvas(page.get()); });
  SmartPointer<RepFrame> mainFrame(page->GetFrame()->GetRepFrame());
  // A script request in the main frame, answered by the peer by its id.
  peerNarrator.answerScript = [&](const std::string& frameId, const std::string& request) {
    peer.Send("{\"cmd\":\"frame\",\"id\":" + frameId + ",\"kind\":\"script_answer\",\"fields\":{\"request\":" +
              request + ",\"result\":\"Talvo demo page\"}}");
  };
  Say("client: runs \"document.title\" in %s and waits for the result", FrameName(mainFrame).c_str());
  std::string result;
  bool answered = false;
  page->GetFrame()->ExecuteJavaScriptAsync("document.title", [&result, &answered](const std::string& text) {
    result = text;
    answered = true;
  });
  WaitUntil([&] { return answered; }, 2 * kStepTimeoutMs);
  peerNarrator.answerScript = nullptr;
  if (result.empty()) {
    Fail("the script's result");
    return false;
  }
  Say("client: the script's result: \"%s\"", result.c_str());
  // The server deletes the child frame.
  const std::vector<SmartPointer<RepFrame>> children = mainFrame->GetChildren();
  if (!children.empty()) {
    const std::string childId = std::to_string(children.front()->GetObjectId());
    Say("server: deletes the child %s", FrameName(children.front()).c_str());
    peer.Send("{\"cmd\":\"delete\",\"id\":" + childId + ",\"priority\":16}");
    if (!WaitUntil([&] { return page->GetFrame() && page->GetFrame()->GetChildren().empty(); })) {
      Fail("the deletion of the child frame");
      return false;
    }
    Say("page: the main frame has no child frame left");
  }
  // The fast event channel: input also goes as datagrams, probes both ways.
  if (!narrator.fastChannel.Run([&](const std::string& command) { return peer.Send(command); },
                                [](const std::function<bool()>& predicate) { return WaitUntil(predicate); },
                                client->GetRepContext(), page->GetRepView(), kServerObjectBase + 0x3F)) {
    return false;
  }
  if (options.png.empty()) return true;
  file.Watch(kQuietMs, [&] { return file.settled() > 0; }, kStepTimeoutMs);
  if (file.settled() == 0 && !narrator.Ended()) {
    Fail("the page");
    return false;
  }
  if ((options.scroll || options.pageZoom > 0) && !narrator.Ended()) {
    if (!file.ZoomAndScroll(options.pageZoom, options.scrollX, options.scrollY)) return false;
    const int before = file.settled();
    file.Watch(kQuietMs, [&] { return file.settled() > before; }, kStepTimeoutMs);
  }
  if (!narrator.Ended() && !NarrateElements(peer, peerNarrator, options.pageScript)) return false;
  if (!narrator.Ended() &&
      !NarrateMedia(peer, peerNarrator, options.pageScript, [&] { return narrator.Ended(); }) &&
      !narrator.Ended()) {
    return false;
  }
  return true;
}

int Run(const Options& options) {
  // The browser client installs the context factory before any session; it
  // is never freed.
  static RepContextClientFactory factory;
  RepContext::SetFactory(&factory);

  std::string tempDir;
  talvo_tools::TestCertificates certificates;
  PeerProcess peer;
  PeerNarrator peerNarrator;
  HostAddr host;
  std::string caFile = options.caFile;
  std::string peerName = "localhost";
  const bool bundled = options.server.empty();
  RunLogCollector logCollector;
  struct Cleanup {
    std::string* dir;
    PeerProcess* peer;
    ~Cleanup() {
      talvo_demo::EndClientLibraryRun();
      peer->Stop();
      RemoveTree(*dir);
    }
  } cleanup{&tempDir, &peer};

  // The run's directory; the app's files, secrets and resource bundles live
  // in it, whichever kind of run this is: a run never writes the user's data
  // home. Before anything reads the data root.
  {
    char pattern[] = "/tmp/talvo-demo-XXXXXX";
    if (!mkdtemp(pattern)) {
      Say("talvo: cannot make a temporary directory");
      return 1;
    }
    tempDir = pattern;
  }
  talvo_demo::PrepareAppHome(tempDir);

  if (bundled) {
    Say("talvo: making a test certificate authority with openssl in %s", tempDir.c_str());
    if (!MakeDemoCertificates(tempDir, certificates)) return 1;
    caFile = certificates.caCertDer;
    logCollector.Start(certificates, 300);
    Say("talvo: starting the bundled rendering peer %s", options.peerScript.c_str());
    peer.onLine = [&](const std::string& line) { peerNarrator.OnLine(line); };
    if (!peer.Start({"/usr/bin/python3", options.peerScript, "--port", "0", "--timeout", "60", "--handshake",
                     "--tls-cert", certificates.serverChain, "--tls-key", certificates.serverKey,
                     "--expect-device-id", options.deviceId, "--pages", "--page-events"})) {
      Say("talvo: cannot start the peer");
      return 1;
    }
    if (!WaitUntil([&] { return peerNarrator.port > 0 || peer.Ended(); }) || peerNarrator.port <= 0) {
      return Fail("the peer's start");
    }
    host = HostAddr(SockAddr(0x7F000001ul, static_cast<unsigned short>(peerNarrator.port)));
  } else {
    size_t colon = options.server.rfind(':');
    if (colon == std::string::npos) {
      Usage();
      return 2;
    }
    peerName = options.server.substr(0, colon);
    host = HostAddr(peerName, static_cast<unsigned short>(std::atoi(options.server.c_str() + colon + 1)));
  }

  PrintServicesReport(std::string(options.plain ? "http://" : "https://") +
                          (bundled ? "127.0.0.1:" + std::to_string(peerNarrator.port) : options.server) + "/",
                      options.proxy ? std::string() : options.pacFile);
  Narrator narrator;
  peerNarrator.fastChannel = &narrator.fastChannel;
  SmartPointer<RepSessionClient> session;
  SmartPointer<BrowserClientImpl> client;
  bool started = false;
  if (options.managed) {
    // As the app: the client library makes the browser client, which
    // connects and sets the session up.
    talvo_demo::ClientLibraryOptions library;
    ClientConnectOptions& connect = library.connect;
    connect.caFile = caFile;
    connect.serverCert = certificates.serverChain;
    connect.serverKey = certificates.serverKey;
    connect.server = options.server;
    connect.renderPort = static_cast<uint16_t>(bundled ? peerNarrator.port : 0);
    connect.plain = options.plain;
    connect.workDir = tempDir;
    connect.boundSeconds = kStepTimeoutMs / 1000 * 2;
    connect.fontDirectory = kFontDirectory;
    library.settings = options.settings;
    library.loginEmail = options.loginEmail;
    library.proxy = options.proxy;
    library.pacFile = options.pacFile;
    if (bundled) {
      library.sendToPeer = [&peer](const std::string& command) { return peer.Send(command); };
      library.listenToPeer = [&peerNarrator](std::function<void(const std::string&)> listener) {
        peerNarrator.onAnyLine = std::move(listener);
      };
    }
    client = talvo_demo::StartClientThroughLibrary(library, [&](BrowserClientImpl* ready) {
      // The handshake is over: the narration of the session goes on here,
      // before the session's context starts. The run follows the first
      // session only.
      if (session) return;
      session = ready->GetSession();
      if (!session) return;
      narrator.clientBuildsObjects = true;
      narrator.fastChannel.SetChannelSource([ready] { return ready->GetFastEventChannel(); });
      session->RegisterSessionCallback(&narrator);
      if (SmartPointer<RepContext> context = session->GetContext()) context->RegisterCallback(&narrator);
      session->EnableRoundTripTimeTest(bundled ? 300 : 1000);
      // The page's text fields, render layers, media player and document
      // tell the narrating delegates.
      if (!options.png.empty()) {
        // They wrap the client library's factories, whose views the
        // page's elements get as in the app.
        auto app = talvo::ZRBrowserClientApp::SharedInstance();
        talvo_demo::RegisterElementNarration(app->RenderLayerFactory());
        talvo_demo::RegisterMediaNarration(app->MediaPlayerFactory());
      }
      narrator.completes = 1;
      narrator.connectResult = session->GetConnectResult();
      Say("session: connected to %s server session %s",
          narrator.connectResult == RepSessionCallback::CONNECT_RESULT_RESUMED ? "the resumed" : "a new",
          Hex(session->GetConnectedSessionId()).c_str());
    });
    if (!client || !session) return 1;
    // The cut connection's close is behind us; the end waits for the last.
    peerNarrator.closed = false;
    if (options.memoryWarning && !bundled) talvo_demo::FireMemoryWarning();
    started = true;
  } else {
    SmartPointer<SecureSocketStreamMac> tls;
    SmartPointer<SocketStream> stream = ConnectStream(host, options.plain, caFile, peerName, &tls);
    if (!stream) return 1;
    Say("connected: %s to %s%s", options.plain ? "TCP" : "TCP and TLS", host.ToString().c_str(),
        options.plain ? "" : caFile.empty() ? "" : ", server certificate checked against the CA");

    session = RepSessionClient::Create(nullptr, false);
    session->SetDeviceId(options.deviceId);
    session->RegisterSessionCallback(&narrator);
    session->RegisterContextCallback(&narrator);
    session->EnableHeartbeatDetection(1000, 3000);
    session->EnableRoundTripTimeTest(bundled ? 300 : 1000);
    started = tls ? session->ConnectWithSocketStream(tls, "", false, false)
                  : session->ConnectWithSocketStream(stream, "", false, false);
    stream = nullptr;
    tls = nullptr;
  }
  int exitCode = 0;
  PageFile page(narrator, options.png);
  page.SetViewOptions(options.view);
  SmartPointer<BrowserPage> browserPage;
  auto finish = [&]() {
    page.SetCanvasSource(nullptr);
    if (browserPage) browserPage->Close();
    browserPage = nullptr;
    // Nothing of the client is reported from here on.
    if (client) client->Shutdown();
    session->UnregisterSessionCallback(&narrator);
    session->UnregisterContextCallback(&narrator);
    session->Disconnect(false, true);
    narrator.fastChannel.Close();
    page.Forget();
    if (!options.png.empty() || client) RxContext::Instance()->Uninit();
    // The session dies on the protocol thread; let the narration posted so
    // far run before the narrator goes.
    platform::RunLoop::Main().RunUntilIdle();
    session = nullptr;
    logCollector.UploadRunLog(options.deviceId);
    return exitCode;
  };
  if (!started) {
    Say("talvo: the session refused the stream");
    exitCode = 1;
    return finish();
  }
  if (!WaitUntil([&] { return narrator.completes > 0; })) {
    exitCode = Fail("the handshake");
    return finish();
  }
  if (narrator.connectResult < 0) {
    exitCode = 1;
    return finish();
  }
  // The client library's run printed the configuration server's values.
  if (!client && bundled) {
    // Connected: the configuration-server client starts and gets its id.
    ConfigurationReportOptions configuration;
    configuration.deviceId = options.deviceId;
    configuration.caFile = caFile;
    configuration.serverCert = certificates.serverChain;
    configuration.serverKey = certificates.serverKey;
    configuration.workDir = tempDir;
    configuration.boundSeconds = kStepTimeoutMs / 1000;
    NarrateConfigurationClient(configuration);
  }
  // The manager bound the rendering context and started the session in its
  // success report.
  if (!options.managed) {
    if (!options.png.empty()) BindRendering(session.get(), host);
    session->Start();
  }
  static DeviceNarrator deviceNarrator;
  SmartPointer<RepDevice> device =
      client ? client->GetDevice() : CreateDevice(session->GetContext().get(), &deviceNarrator);
  if (!device) {
    exitCode = 1;
    return finish();
  }
  const std::string deviceId = std::to_string(device->GetRepObject()->GetObjectId());

  if (bundled && !options.fetch.empty()) {
    talvo_demo::FetchDemoHooks hooks;
    hooks.sendToPeer = [&peer](const std::string& command) { return peer.Send(command); };
    hooks.waitUntil = [](const std::function<bool()>& predicate) { return WaitUntil(predicate); };
    hooks.peer = &peerNarrator.fetchPeer;
    if (!talvo_demo::RunFetchDemo(options.fetch, hooks)) {
      exitCode = 1;
      return finish();
    }
  } else if (bundled) {
    // The server creates three objects with attributes.
    peer.Send("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":25,\"type\":1001,"
              "\"attributes\":{\"title\":\"Welcome\",\"url\":\"https://example.com/\"}}");
    peer.Send("{\"cmd\":\"create\",\"id\":2147483650,\"priority\":25,\"type\":1002,"
              "\"attributes\":{\"width\":1280,\"height\":800}}");
    peer.Send("{\"cmd\":\"create\",\"id\":2147483651,\"priority\":25,\"type\":1003,"
              "\"attributes\":{\"text\":\"Hello from the rendering peer\"}}");
    if (!WaitUntil([&] { return narrator.objects >= 3; })) {
      exitCode = Fail("the creation of the server's objects");
      return finish();
    }
    // The device object went out right after the handshake.
    if (!WaitUntil([&] { return peerNarrator.clientObjects >= 1 && peerNarrator.localePackages >= 1; })) {
      exitCode = Fail("the server's receipt of the device object");
      return finish();
    }
    SmartPointer<RepContext> context = session->GetContext();
    if (context->GetObject(kServerObjectBase + 1)) {
      Say("client: the context holds the server's objects 0x%08x to 0x%08x and the device object %s",
          kServerObjectBase, kServerObjectBase + 2, deviceId.c_str());
    }
    // Heartbeats both ways.
    if (!WaitUntil([&] { return narrator.roundTrips >= 3; })) {
      exitCode = Fail("three round trips");
      return finish();
    }
    session->DisableRoundTripTimeTest();
    peer.Send("{\"cmd\":\"heartbeat\"}");
    if (!WaitUntil([&] { return peerNarrator.heartbeatAnswers >= 1; })) {
      exitCode = Fail("the answer to the server's heartbeat");
      return finish();
    }
    peer.Send("{\"cmd\":\"suspend\",\"on\":true}");
    peer.Send("{\"cmd\":\"suspend\",\"on\":false}");
    if (!WaitUntil([&] { return narrator.resumptions >= 1; })) {
      exitCode = Fail("the suspension and resumption");
      return finish();
    }
    // The server pings the device, then writes a log line to it.
    Say("server: pings the device (device message kind 17)");
    peer.Send("{\"cmd\":\"device\",\"id\":" + deviceId + ",\"kind\":\"ping\"}");
    if (!WaitUntil([&] { return peerNarrator.pingAnswers >= 1; })) {
      exitCode = Fail("the device's answer to the ping");
      return finish();
    }
    Say("server: sends the device a log line with a tab and a line break in it (device message kind 25)");
    peer.Send("{\"cmd\":\"device\",\"id\":" + deviceId +
              ",\"kind\":\"server_log\",\"fields\":{\"tag\":\"render\",\"line\":\"page queue:\\t3 pages\\n\"}}");
    if (client) {
      Say("device: the browser client leaves the server's log line alone (it serves no such message)");
      // The device's conversation through the browser client, answered by
      // the run's delegate.
      peerNarrator.onDevicePackage = [](const std::string& name) {
        talvo_demo::DeviceConversation::Get().OnPeerDevicePackage(name);
      };
      talvo_demo::DeviceConversation::Hooks hooks;
      hooks.send = [&](const std::string& command) { return peer.Send(command); };
      hooks.waitUntil = [](const std::function<bool()>& predicate) { return WaitUntil(predicate); };
      const bool talked = talvo_demo::DeviceConversation::Get().Run(client.get(), device->GetRepObject()->GetObjectId(), hooks);
      peerNarrator.onDevicePackage = nullptr;
      if (!talked) {
        exitCode = 1;
        return finish();
      }
    } else if (!WaitUntil([&] { return deviceNarrator.serverLogs >= 1; })) {
      exitCode = Fail("the server's log line");
      return finish();
    }

    // Cookies: the device uploads the cookies it kept (none here), then the
    // server sets two, one of them persistent. Values are never printed.
    static CookieKeeper cookieKeeper;
    int cookieLoads = 0;
    FetchReport fetchReport;
    peerNarrator.onStorePackage = [&](const std::string& line) {
      if (Field(line, "type") == "cookie_store" && Field(line, "name") == "load_cookies") ++cookieLoads;
      if (Field(line, "type") == "RepProxy") fetchReport.OnStorePackage(line);
    };
    // With the browser client the store and the upload are the client's,
    // made when the session was.
    SmartPointer<RepCookieStore> cookieStore =
        client ? client->GetCookieStore() : RepCookieStore::NewFromLocal(&cookieKeeper, context.get());
    if (!cookieStore) {
      exitCode = Fail("the cookie store");
      return finish();
    }
    if (client) {
      Say("device: the browser client made the cookie store and uploaded the %zu cookies it keeps",
          client->GetCookieKeeper().GetCookies().size());
    } else {
      cookieStore->LoadCookies(Cookies());
    }
    if (!client && !WaitUntil([&] { return cookieLoads >= 1; })) {
      exitCode = Fail("the server's receipt of the device's cookies");
      return finish();
    }
    const std::string storeId = std::to_string(cookieStore->GetRepObject()->GetObjectId());
    Say("server: sets two cookies on the device, one of them persistent (cookie store package kind 0)");
    peer.Send("{\"cmd\":\"store\",\"id\":" + storeId +
              ",\"kind\":\"add_cookie\",\"fields\":{\"cookie\":{\"name\":\"visit\",\"value\":\"v-1\","
              "\"domain\":\".example.com\",\"path\":\"/\"}}}");
    peer.Send("{\"cmd\":\"store\",\"id\":" + storeId +
              ",\"kind\":\"add_cookie\",\"fields\":{\"cookie\":{\"name\":\"prefs\",\"value\":\"v-2\","
              "\"domain\":\"www.example.com\",\"path\":\"/\",\"expiry\":" +
              std::to_string(Cookie::ToCookieTime(1893456000)) + ",\"persistent\":true}}}");
    auto keptCookies = [&]() -> Cookies { return client ? client->GetCookieKeeper().GetCookies() : cookieKeeper.cookies; };
    if (!WaitUntil([&] { return client ? keptCookies().size() >= 2 : cookieKeeper.reports >= 2; })) {
      exitCode = Fail("the server's cookies");
      return finish();
    }
    Say("device: keeps %zu cookies:", keptCookies().size());
    for (const Cookie& cookie : keptCookies()) {
      Say("  %s for %s, %s", cookie.name.c_str(), cookie.domain.c_str(), ExpiryText(cookie).c_str());
    }

    // A fetch through the device: the server opens a request channel and
    // has the device fetch a page from a page server on loopback.
    SmartPointer<HttpServer> pageServer = HttpServer::Create(nullptr);
    SmartPointer<DemoPageHandler> pageHandler(new DemoPageHandler);
    pageServer->AddRequestHandler(SmartPointer<HttpServerRequestHandler>(pageHandler.get()));
    if (!pageServer->Start()) {
      exitCode = Fail("the page server");
      return finish();
    }
    struct StopServer {
      HttpServer* server;
      ~StopServer() { server->Stop(); }
    } stopServer{pageServer.get()};
    const int pagePort = pageServer->GetLocalAddress().Port();
    Say("talvo: a page server (the local HttpServer) listens on 127.0.0.1:%d", pagePort);
    Say("talvo: the device's fetcher may reach loopback addresses for this run only, to reach that page server "
        "(it refuses them otherwise)");
    // The app's site icon and bookmark of that page.
    if (!talvo_demo::RunBookmarkDemo(pagePort, pageHandler->iconRequests)) {
      exitCode = Fail("the page's site icon and bookmark");
      return finish();
    }
    // With the browser client its own fetcher serves the channel; without,
    // the run's.
    BrowserProxyServerSettings fetchSettings;
    fetchSettings.allowLoopback = true;
    std::unique_ptr<BrowserProxyRelay> relay;
    if (!client) relay = std::make_unique<BrowserProxyRelay>(BrowserProxyServerImpl::Create(fetchSettings));
    const uint32_t channelId = kServerObjectBase + 3;
    peer.Send("{\"cmd\":\"create\",\"id\":" + std::to_string(channelId) + ",\"priority\":16,\"type\":\"RepProxy\"}");
    SmartPointer<RepObject> channelObject;
    if (!WaitUntil([&] { return (channelObject = context->GetObject(channelId)).get() != nullptr; }) ||
        (relay && !relay->AddServerChannel(channelObject))) {
      exitCode = Fail("the server's request channel");
      return finish();
    }
    Say("server: opened a request channel (object 0x%08x) and asks the device to fetch "
        "http://127.0.0.1:%d/page.html as request 1",
        channelId, pagePort);
    const std::string request = "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pagePort) +
                                "\r\nConnection: close\r\n\r\n";
    const std::string channel = "{\"cmd\":\"store\",\"id\":" + std::to_string(channelId) + ",";
    peer.Send(channel + "\"kind\":\"begin_request\",\"fields\":{\"request\":1,\"protocol\":\"http\","
                        "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(pagePort) + "}}");
    peer.Send(channel + "\"kind\":\"request_data\",\"fields\":{\"request\":1,\"data\":\"" + Hex(request) + "\"}}");
    peer.Send(channel + "\"kind\":\"end_request\",\"fields\":{\"request\":1,\"code\":0}}");
    if (!WaitUntil([&] { return fetchReport.endCode != 1; })) {
      exitCode = Fail("the device's fetch");
      return finish();
    }
    Say("server: the device relayed \"%s\", %zu bytes in all, and ended the response with code %d",
        fetchReport.response.substr(0, fetchReport.response.find("\r\n")).c_str(), fetchReport.response.size(),
        fetchReport.endCode);
    if (fetchReport.endCode != 0) {
      exitCode = 1;
      return finish();
    }
    // The page, opened as an embedder opens one; the peer answers its load.
    if (!client) {
      Say("talvo: --direct: no browser client, so no page is opened");
    } else if (!RunBundledPage(client.get(), options, peer, peerNarrator, narrator, page, browserPage)) {
      exitCode = 1;
      return finish();
    }
    // The page's plug-in object, whose element reaches a second peer
    // playing a plug-in host. Without a picture the rendering context is
    // bound for it alone.
    const bool bindForPlugin = options.png.empty();
    if (bindForPlugin) {
      RxContext::Instance()->InitRemote(context.get(), HostAddr(), {}, FileSystem::PathString(), 0);
    }
    PluginHostDemoOptions pluginHost;
    pluginHost.peerScript = options.peerScript;
    pluginHost.certificate = certificates.serverChain;
    pluginHost.key = certificates.serverKey;
    pluginHost.caFile = caFile;
    pluginHost.stepTimeoutMs = kStepTimeoutMs;
    pluginHost.sendPageCommands = [&](const std::vector<std::string>& arguments) {
      return SendPageCommands(peer, options.pageScript, arguments);
    };
    if (options.memoryWarning) pluginHost.whileDisplaying = talvo_demo::FireMemoryWarning;
    if (!client) {
      // Without a browser client the demo is the embedder: the bundled
      // plug-in host listens on loopback, where this run's fetcher may go too.
      DestinationAllowance destinations;
      destinations.loopback = true;
      PrSessionDisplay::SetDestinationAllowance(destinations);
    }
    const bool pluginOk = RunPluginHostDemo(pluginHost);
    if (bindForPlugin) RxContext::Instance()->Uninit();
    if (!pluginOk) {
      exitCode = Fail("the page's plug-in object");
      return finish();
    }
  } else {
    if (client) {
      browserPage = OpenPage(client.get(), options.url, page);
      page.SetCanvasSource([&browserPage] { return MainFrameCanvas(browserPage.get()); });
    } else {
      Say("talvo: --direct: no browser client, so no page is opened");
    }
    Say("talvo: watching the session for %d s", options.seconds);
    if (options.png.empty()) {
      WaitUntil([&] { return narrator.Ended(); }, options.seconds * 1000);
    } else {
      if (options.scroll || options.pageZoom > 0) {
        // The page as it came first, then the user's zoom and drag.
        page.Watch(kQuietMs, [&] { return page.settled() > 0; }, options.seconds * 1000);
        if (page.settled() > 0 && !narrator.Ended()) {
          page.ZoomAndScroll(options.pageZoom, options.scrollX, options.scrollY);
        }
      }
      page.Watch(kQuietMs, [] { return false; }, options.seconds * 1000);
    }
  }

  if (narrator.Ended()) {
    if (!options.png.empty()) {
      page.WriteAtEnd(narrator.lost ? "at the loss of the connection" : "at the server's disconnect");
    }
    if (narrator.lost) exitCode = 1;
    return finish();
  }
  if (!options.png.empty()) page.WriteAtEnd("at the disconnect");
  Say("client: disconnecting gracefully (the disconnect message goes first)");
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (session->Disconnect(true, [done] { done->store(true); })) {
    if (!WaitUntil([&] { return done->load(); })) exitCode = Fail("the disconnect");
  }
  if (bundled && exitCode == 0) {
    if (!WaitUntil([&] { return peerNarrator.disconnectSeen && peerNarrator.closed; })) {
      exitCode = Fail("the server's view of the disconnect");
    }
    if (peerNarrator.problems > 0) {
      Say("talvo: the server reported %d problem(s)", peerNarrator.problems);
      exitCode = 1;
    }
  }
  if (exitCode == 0) Say("session: disconnected cleanly");
  return finish();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  platform::RunLoop::Main().BindToCurrentThread();
  talvo_demo::RememberAppDirectories();
  if (argc == 3 && std::string(argv[1]) == "--kit-demo") return RunKitDemo(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--app-screens") return talvo_demo::RunAppScreens(argv[2]);
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage();
    return 0;
  }
  // --window [--zoom N]: the sample window on the desktop; without a
  // display the run goes on as without it.
  std::vector<char*> rest{argv[0]};
  bool window = false;
  double zoom = 1;
  bool zoomGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--window") {
      window = true;
    } else if (arg == "--zoom" && i + 1 < argc) {
      char* end = nullptr;
      zoom = strtod(argv[++i], &end);
      if (!end || *end != '\0' || !(zoom >= 0.25 && zoom <= 8)) {
        Say("talvo: --zoom takes a number from 0.25 to 8");
        return 2;
      }
      zoomGiven = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (window) {
    std::string reason;
    if (KitDemoWindowAvailable(&reason)) return RunKitDemoWindow(zoom);
    Say("talvo: no window: %s; running without one", reason.c_str());
  }
  argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  argv = rest.data();
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  if (zoomGiven) options.pageZoom = zoom;
  const int code = options.diagnose ? RunNetworkDiagnosticsDemo(options.deviceId) : Run(options);
  Say("talvo: done");
  return code;
}
