#include "tools/demo/ClientConnect.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "base/net/HostAddr.h"
#include "base/net/ServerAddressManager.h"
#include "client/CorvelClient.h"
#include "client/Dastrel.h"
#include "client/ServiceEndpoints.h"
#include "client/SessionManager.h"
#include "platform/foundation/RunLoop.h"
#include "remote/RxContext.h"
#include "tools/demo/DeviceConversation.h"
#include "tools/support/ServicePeer.h"

using namespace quorvex;

namespace {

void Tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Tell(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("browser client: ");
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

const char* StateText(BrowserClient::ConnectionState state) {
  switch (state) {
    case BrowserClient::ConnectionNotStarted:
      return "not started";
    case BrowserClient::ConnectionConnecting:
      return "connecting";
    case BrowserClient::ConnectionConnected:
      return "connected";
  }
  return "?";
}

const char* ResultText(BrowserClientDelegate::ConnectResult result) {
  switch (result) {
    case BrowserClientDelegate::ConnectResultFirst:
      return "the first session of this run";
    case BrowserClientDelegate::ConnectResultResumed:
      return "the previous session, resumed";
    case BrowserClientDelegate::ConnectResultNew:
      return "a new session after a lost one";
  }
  return "?";
}

std::string ObjectText(const SmartPointer<RepObject>& object) {
  char id[16];
  snprintf(id, sizeof id, "0x%08x", object ? object->GetObjectId() : 0u);
  return id;
}

// The embedder's side: narrates what the client reports (main thread) and
// keeps the credentials in memory for this run.
class DemoClientDelegate : public BrowserClientDelegate {
 public:
  std::function<void(BrowserClientImpl*)> onConnect;
  BrowserClientImpl* client = nullptr;
  int connects = 0;
  int errors = 0;
  std::string clientId;

  void OnBrowserClientDidChangeConnectionState(BrowserClient*, BrowserClient::ConnectionState state) override {
    Tell("connection state %d (%s)", state, StateText(state));
  }
  void OnBrowserClientReportConnectionError(BrowserClient*, ConnectionError error) override {
    ++errors;
    if (error == SessionManager::ErrorNetworkNotReady) {
      Tell("no network yet; waiting for one");
      return;
    }
    Tell("connection error %s; the session manager tries again", SessionManager::ErrorToText(error));
  }
  void OnBrowserClientReportConnectionProgress(BrowserClient*, float progress) override {
    Tell("progress %3.0f%%", progress * 100);
    if (progress == static_cast<float>(0.5)) {
      Tell("the winner: %s", SessionManager::Instance()->GetConnectedZEVAddr().ToString().c_str());
    }
  }
  void OnBrowserClientDidConnect(BrowserClient*, ConnectResult result) override {
    ++connects;
    Tell("connected: %s", ResultText(result));
    if (result != ConnectResultResumed && client) {
      // What the client set up for the new session.
      RxContext* rx = RxContext::Instance();
      Tell("the new session's objects: rendering context %s, device object %s, cookie store %s, saved-login "
           "store %s",
           rx->GetBindingState() == RxContext::kBound ? "bound" : "unbound",
           ObjectText(client->GetDevice() ? client->GetDevice()->GetRepObject() : nullptr).c_str(),
           ObjectText(client->GetCookieStore() ? client->GetCookieStore()->GetRepObject() : nullptr).c_str(),
           ObjectText(client->GetPasswordStore() ? client->GetPasswordStore()->GetRepObject() : nullptr).c_str());
      Tell("the device was sent its settings, the client information and the stored cookies (%zu)",
           client->GetCookieKeeper().GetCookies().size());
    }
    if (onConnect && client) onConnect(client);
  }
  void OnBrowserClientLostConnection(BrowserClient*) override { Tell("the session ended; connecting again"); }
  void OnBrowserClientLostHeartbeat(BrowserClient*) override { Tell("heartbeat lost"); }
  void OnBrowserClientRecoverHeartbeat(BrowserClient*) override { Tell("heartbeat recovered"); }
  void OnBrowserClientCorvelClientTalvoIdChanged(BrowserClient*, const std::string& id) override {
    clientId = id;
    Tell("the configuration server issued the client id \"%s\"; it goes to the device in the client information",
         id.c_str());
  }
  void OnBrowserClientCorvelDataChanged(BrowserClient* browser) override {
    std::string welcome;
    if (browser->QueryCorvelData("welcome", welcome)) Tell("new configuration settings; \"welcome\" = %s", welcome.c_str());
  }
  void OnBrowserClientPromptInsecureConnection(BrowserClient* browser) override {
    Tell("the server could not be verified; refusing it and starting over");
    browser->ProceedInsecureConnection(false);
  }
  void OnBrowserClientSaveCredential(BrowserClient*, const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials[key] = value;
  }
  void OnBrowserClientLoadCredential(BrowserClient*, const std::string& key, std::string& value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_credentials.find(key);
    value = found == m_credentials.end() ? std::string() : found->second;
  }
  void OnBrowserClientDeleteCredential(BrowserClient*, const std::string& key) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials.erase(key);
  }
  void OnBrowserClientBeforeUploadCookies(BrowserClient*, Cookies&) override {}

  // The device's conversation (tools/demo/DeviceConversation).
  void OnBrowserClientAckPing(BrowserClient*, uint32_t ms) override {
    talvo_demo::DeviceConversation::Get().OnAckPing(ms);
  }
  void OnBrowserClientPingTimeout(BrowserClient*, uint32_t ms) override {
    talvo_demo::DeviceConversation::Get().OnPingTimeout(ms);
  }
  void OnBrowserClientNeedShowDownloadPrompt(BrowserClient* browser, DownloadID id, const std::string& url,
                                             const std::string&, const std::string& fileName, const std::string&,
                                             const std::string&, int64_t length) override {
    talvo_demo::DeviceConversation::Get().OnDownloadPrompt(browser, id, url, fileName, length);
  }
  void OnBrowserClientReceiveD2CToken(CloudStorageProvider provider, const std::string&) override {
    talvo_demo::DeviceConversation::Get().OnReceiveD2CToken(provider);
  }
  void OnBrowserClientSetDownloadState(BrowserClient*, DownloadID id, const std::string&, DownloadState state,
                                       DownloadFailReason) override {
    talvo_demo::DeviceConversation::Get().OnDownloadState(id, state);
  }
  void OnBrowserClientSetDownloadProgress(BrowserClient*, DownloadID id, int64_t bytes) override {
    talvo_demo::DeviceConversation::Get().OnDownloadProgress(id, bytes);
  }
  void OnBrowserClientWriteLocalClipboard(BrowserClient*, BrowserInputEvent::ClipboardDataType type,
                                          const std::string& data) override {
    talvo_demo::DeviceConversation::Get().OnLocalClipboard(type, data);
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_credentials;
};

}  // namespace

SmartPointer<BrowserClientImpl> StartBrowserClient(const ClientConnectOptions& options,
                                                   const std::function<void(BrowserClientImpl*)>& onConnect) {
  // Serve for the rest of the run: the manager and the configuration client
  // may ask again.
  static talvo_tools::ServicePeer service;
  static DemoClientDelegate& delegate = *new DemoClientDelegate;
  SessionManager* manager = SessionManager::Instance();
  BrowserClientConfig config;
  config.deviceId = options.deviceId;
  config.caCertFile = options.caFile;
  config.clientType = Dastrel::CLIENT_TYPE_PHONE;
  config.clientVersion = "1.0.0.0";
  config.osName = "Linux";
  config.clientInfo.manufacturer = "Talvo";
  config.clientInfo.hardwareModel = "demo";
  config.useNonSecureSocket = options.plain;
  config.cookieFile = options.workDir + "/cookies.dat";
  config.passwordFormFile = options.workDir + "/passwordForm.dat";
  config.fontCacheFile = options.workDir + "/font_cache.dat";
  config.imageCacheDirectory = options.workDir + "/image_cache";
  if (!options.fontDirectory.empty()) config.fontDirectory = options.fontDirectory;
  config.fontEngineLimit = options.fontEngineLimit;
  if (options.server.empty()) {
    const std::string script = options.workDir + "/service.json";
    if (!talvo_tools::WriteTextFile(script, R"({"gd": {"body": "127.0.0.1\n"}, "corvel": {"paths":
            {"/auto_gears.php": {"body": "refresh\t60\nwelcome\tHello from the configuration peer\n"}}}})") ||
        !service.Start({"gd=127.0.0.1/dispatch/tls", "probe=127.0.0.1/probe", "corvel=127.0.0.1/corvel/tls",
                        "address=127.0.0.1/address/tls"},
                       options.serverCert, options.serverKey, script, options.boundSeconds + 60)) {
      Tell("cannot start the bundled service peer");
      return nullptr;
    }
    Tell("the bundled service peer plays the dispatch server at %s, the probes at %s and the configuration "
         "server at %s",
         service.HostPort("gd").c_str(), service.HostPort("probe").c_str(), service.HostPort("corvel").c_str());
    // The other roles (the log collector) stay as the run set them; the
    // address refresh after the ready state asks the bundled peer.
    auto& roles = ServerAddressDefaults::Get().builtIn[0];
    roles[ServerAddressManager::kPointerServer] = {service.HostPort("address")};
    roles[ServerAddressManager::kDispatchServer] = {service.HostPort("gd")};
    roles[ServerAddressManager::kCorvel2Server] = {"corvel2.invalid"};
    roles[ServerAddressManager::kCorvelHaServer] = {service.HostPort("corvel")};
    ServerAddressManager::InitWithAddressTheme(ServerAddressManager::kAddressTheme0);
    ServerAddressManager::Instance()->Reset();
    ServiceEndpoints& endpoints = ServiceEndpoints::Get();
    const std::string probe = "http://" + service.HostPort("probe");
    endpoints.wifiCheckUrl = probe + "/wifisignin.htm";
    endpoints.frontPageUrls[0] = probe + "/";
    endpoints.frontPageUrls[1] = probe + "/";
    manager->SetDirectPort(options.renderPort);
  } else {
    config.useStaticZEV = true;
    config.staticZEVAddress = options.server;
    Tell("static rendering server %s, verified against %s", options.server.c_str(),
         options.plain ? "nothing (plain)" : options.caFile.empty() ? "the system's anchors" : options.caFile.c_str());
  }

  BrowserClientImpl::Dependencies dependencies;
  // The server's fetches reach the bundled page server on loopback.
  dependencies.fetcher.allowLoopback = options.server.empty();
  SmartPointer<BrowserClientImpl> client = BrowserClientImpl::Create(config, &delegate, dependencies);
  // As an embedder's, the client lives for the rest of the process, even
  // past the exit's static destructors: objects of its sessions report to it
  // until they are gone.
  static auto* const kept = new std::vector<SmartPointer<BrowserClientImpl>>();
  kept->push_back(client);
  delegate.client = client.get();
  delegate.onConnect = onConnect;
  Tell("created with device id %s; starting", options.deviceId.c_str());
  client->Start();
  platform::RunLoop::Main().RunUntil([&] { return delegate.connects > 0; },
                                     std::chrono::seconds(options.boundSeconds));
  if (delegate.connects == 0) {
    Tell("no connection within %d s", options.boundSeconds);
    client->Shutdown();
    return nullptr;
  }
  return client;
}

void WaitForClientId(BrowserClientImpl* client, int boundSeconds) {
  const bool told = platform::RunLoop::Main().RunUntil([&] { return !CorvelClient::Instance()->GetTalvoId().empty(); },
                                                       std::chrono::seconds(boundSeconds));
  if (!told) {
    Tell("no client id from the configuration server within %d s", boundSeconds);
    return;
  }
  std::string welcome;
  platform::RunLoop::Main().RunUntil([&] { return client->QueryCorvelData("welcome", welcome); },
                                     std::chrono::seconds(boundSeconds));
  Tell("client id \"%s\"; \"welcome\" = %s", CorvelClient::Instance()->GetTalvoId().c_str(),
       welcome.empty() ? "(none yet)" : welcome.c_str());
}
