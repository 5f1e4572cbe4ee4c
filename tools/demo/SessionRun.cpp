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

#include "tools/demo/SessionRun.h"

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepDevice.h"
#include "base/net/HostAddr.h"
#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/browser/BrowserProxyRelay.h"
#include "client/browser/BrowserProxyServerImpl.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "clientlib/ZRRxTextControlBridge.h"
#include "pepper/PrSessionDisplay.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/UrlConnection.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepSessionClient.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxLogText.h"
#include "remote/elements/RxTextControl.h"
#include "tools/demo/BundledPage.h"
#include "ui/App/HLTalvoApp.h"
#include "tools/demo/ClientConnect.h"
#include "tools/demo/ClientLibRun.h"
#include "tools/demo/ConfigurationReport.h"
#include "tools/demo/DeviceConversation.h"
#include "tools/demo/DirectConnect.h"
#include "tools/demo/ElementNarration.h"
#include "tools/demo/FetchDemo.h"
#include "tools/demo/KitDemo.h"
#include "tools/demo/MediaNarration.h"
#include "tools/demo/NetworkDiagnosticsDemo.h"
#include "tools/demo/PageDialogs.h"
#include "tools/demo/PageFile.h"
#include "tools/demo/PageMouse.h"
#include "tools/demo/PageServer.h"
#include "tools/demo/PluginHostDemo.h"
#include "tools/demo/RenderPeer.h"
#include "tools/demo/ServicesReport.h"
#include "tools/demo/SessionNarrators.h"
#include "tools/support/ChildProcess.h"
#include "tools/support/TestCertificates.h"

namespace talvo_demo {

namespace {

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

// One run: what its steps share, and the steps in the order they happen.
// Its members are the run's state in the order the steps make it, so that
// they go in the reverse order at its end. Main thread; lives on
// RunSession's stack.
class SessionRun {
 public:
  // With a picture the page is shown as the app shows it: its window is
  // made before the session connects (PageFile::OpenWindow).
  explicit SessionRun(const RunOptions& options) : m_options(options) {
    m_page.SetViewOptions(options.view);
    // A page that asks its user, or one to print, is shown by a page view,
    // picture or not.
    m_page.SetWindowed(options.window || options.asks.Any() || !options.print.empty());
  }

  int Run();

 private:
  friend class BundledConversation;

  // Before the session.
  bool MakeRunDirectory();
  bool StartBundledPeer();
  bool ReadServerAddress();
  void ReportServices();
  // The session: made by the browser client through the client library, or
  // by the run itself over its own connection (--direct).
  bool ConnectThroughLibrary();
  bool ConnectDirectly();
  bool AwaitHandshake();
  void ReportConfigurationClient();
  bool StartSessionWithDevice();
  // What the run does with the session.
  bool RunFetch();
  void WatchServer();
  // The end: an orderly disconnect unless the server ended the session.
  int EndSession();
  int Finish();

  const RunOptions& m_options;
  std::string m_tempDir;
  talvo_tools::TestCertificates m_certificates;
  PeerProcess m_peer;
  PeerNarrator m_peerNarrator;
  HostAddr m_host;
  std::string m_caFile = m_options.caFile;
  std::string m_peerName = "localhost";
  const bool m_bundled = m_options.server.empty();
  RunLogCollector m_logCollector;
  struct Cleanup {
    std::string* dir;
    PeerProcess* peer;
    ~Cleanup() {
      talvo_demo::EndClientLibraryRun();
      peer->Stop();
      RemoveTree(*dir);
    }
  } m_cleanup{&m_tempDir, &m_peer};
  Narrator m_narrator;
  PageFile m_page{m_narrator, m_options.png};
  SmartPointer<RepSessionClient> m_session;
  SmartPointer<BrowserClientImpl> m_client;
  bool m_started = false;
  int m_exitCode = 0;
  SmartPointer<BrowserPage> m_browserPage;
  DeviceNarrator* m_deviceNarrator = nullptr;
  SmartPointer<RepDevice> m_device;
  std::string m_deviceId;
};

// The bundled peer's scripted conversation, step by step; each step says
// what did not happen and leaves the run's exit code. What the steps share
// lives until the conversation ends, before the run's end.
class BundledConversation {
 public:
  explicit BundledConversation(SessionRun& run) : m_run(run) {}
  // The peer's lines keep coming until the session ends: its store packages
  // no longer reach the counts that go with the conversation.
  ~BundledConversation() { m_peerNarrator.onStorePackage = nullptr; }

  bool Run() {
    return ServerObjects() && HeartbeatsAndSuspension() && DeviceMessages() && ExchangeCookies() &&
           FetchThroughDevice() && OpenPage() && PlugInObject();
  }

 private:
  bool ServerObjects();
  bool HeartbeatsAndSuspension();
  bool DeviceMessages();
  bool ExchangeCookies();
  bool FetchThroughDevice();
  bool OpenPage();
  bool PlugInObject();

  bool Failed(const char* what) {
    m_run.m_exitCode = Fail(what);
    return false;
  }
  bool Failed() {
    m_run.m_exitCode = 1;
    return false;
  }

  SessionRun& m_run;
  const RunOptions& m_options = m_run.m_options;
  PeerProcess& m_peer = m_run.m_peer;
  PeerNarrator& m_peerNarrator = m_run.m_peerNarrator;
  Narrator& m_narrator = m_run.m_narrator;
  const SmartPointer<BrowserClientImpl>& m_client = m_run.m_client;
  const std::string& m_deviceId = m_run.m_deviceId;

  SmartPointer<RepContext> m_context;
  int m_cookieLoads = 0;
  FetchReport m_fetchReport;
  SmartPointer<RepCookieStore> m_cookieStore;
  SmartPointer<HttpServer> m_pageServer;
  SmartPointer<DemoPageHandler> m_pageHandler;
  struct StopServer {
    HttpServer* server = nullptr;
    ~StopServer() {
      if (server) server->Stop();
    }
  } m_stopServer;
  int m_pagePort = 0;
  std::unique_ptr<BrowserProxyRelay> m_relay;
  SmartPointer<RepObject> m_channelObject;
};

int SessionRun::Run() {
  if (!m_options.png.empty()) {
    // The run follows its first session only, and its end picture shows the
    // page as that session left it: once the server ended it in order, no
    // new session may attach a context (whose page would replace this one
    // while the picture is painted), so the client's reconnect stops at its
    // handshake.
    m_narrator.onServerDisconnect = [] { RepContext::SetFactory(nullptr); };
  }
  if (!MakeRunDirectory()) return m_exitCode;
  if (!(m_bundled ? StartBundledPeer() : ReadServerAddress())) return m_exitCode;
  ReportServices();
  if (!(m_options.managed ? ConnectThroughLibrary() : ConnectDirectly())) return m_exitCode;
  if (!AwaitHandshake()) return Finish();
  ReportConfigurationClient();
  if (!StartSessionWithDevice()) return Finish();
  if (m_bundled && !m_options.fetch.empty()) {
    if (!RunFetch()) return Finish();
  } else if (m_bundled && !m_options.window) {
    BundledConversation conversation(*this);
    if (!conversation.Run()) return Finish();
  } else {
    WatchServer();
  }
  return EndSession();
}

// The run's directory; the app's files, secrets and resource bundles live
// in it, whichever kind of run this is: a run never writes the user's data
// home. Before anything reads the data root.
bool SessionRun::MakeRunDirectory() {
  char pattern[] = "/tmp/talvo-demo-XXXXXX";
  if (!mkdtemp(pattern)) {
    Say("talvo: cannot make a temporary directory");
    m_exitCode = 1;
    return false;
  }
  m_tempDir = pattern;
  talvo_demo::PrepareAppHome(m_tempDir);
  return true;
}

bool SessionRun::StartBundledPeer() {
  Say("talvo: making a test certificate authority with openssl in %s", m_tempDir.c_str());
  if (!MakeDemoCertificates(m_tempDir, m_certificates)) {
    m_exitCode = 1;
    return false;
  }
  m_caFile = m_certificates.caCertDer;
  m_logCollector.Start(m_certificates, 300);
  Say("talvo: starting the bundled rendering peer %s", m_options.peerScript.c_str());
  m_peer.onLine = [&](const std::string& line) { m_peerNarrator.OnLine(line); };
  // A window stays as long as its user wants (the peer also ends with
  // this program, at the end of its input).
  if (!m_peer.Start({"/usr/bin/python3", m_options.peerScript, "--port", "0", "--timeout",
                     m_options.window ? "3600" : "60", "--handshake", "--tls-cert", m_certificates.serverChain,
                     "--tls-key", m_certificates.serverKey, "--expect-device-id", m_options.deviceId, "--pages",
                     "--page-events"})) {
    Say("talvo: cannot start the peer");
    m_exitCode = 1;
    return false;
  }
  if (!WaitUntil([&] { return m_peerNarrator.port > 0 || m_peer.Ended(); }) || m_peerNarrator.port <= 0) {
    m_exitCode = Fail("the peer's start");
    return false;
  }
  m_host = HostAddr(SockAddr(0x7F000001ul, static_cast<unsigned short>(m_peerNarrator.port)));
  return true;
}

// --server host:port.
bool SessionRun::ReadServerAddress() {
  size_t colon = m_options.server.rfind(':');
  if (colon == std::string::npos) {
    Usage();
    m_exitCode = 2;
    return false;
  }
  m_peerName = m_options.server.substr(0, colon);
  m_host = HostAddr(m_peerName, static_cast<unsigned short>(std::atoi(m_options.server.c_str() + colon + 1)));
  return true;
}

void SessionRun::ReportServices() {
  PrintServicesReport(std::string(m_options.plain ? "http://" : "https://") +
                          (m_bundled ? "127.0.0.1:" + std::to_string(m_peerNarrator.port) : m_options.server) + "/",
                      m_options.proxy ? std::string() : m_options.pacFile);
  m_peerNarrator.fastChannel = &m_narrator.fastChannel;
}

// As the app: the client library makes the browser client, which connects
// and sets the session up.
bool SessionRun::ConnectThroughLibrary() {
  talvo_demo::ClientLibraryOptions library;
  ClientConnectOptions& connect = library.connect;
  connect.caFile = m_caFile;
  connect.serverCert = m_certificates.serverChain;
  connect.serverKey = m_certificates.serverKey;
  connect.server = m_options.server;
  connect.renderPort = static_cast<uint16_t>(m_bundled ? m_peerNarrator.port : 0);
  connect.plain = m_options.plain;
  connect.workDir = m_tempDir;
  connect.boundSeconds = kStepTimeoutMs / 1000 * 2;
  connect.fontDirectory = kFontDirectory;
  library.settings = m_options.settings;
  library.clearData = m_options.clearData;
  library.loginEmail = m_options.loginEmail;
  library.proxy = m_options.proxy;
  library.pacFile = m_options.pacFile;
  // The page view asks for its page on the connected report.
  if (m_page.Drawing()) {
    library.beforeFollowedSession = [this] {
      m_page.OpenWindow(m_options.url);
      PreparePageAsks(m_options.asks, m_page);
    };
  }
  if (m_bundled) {
    library.sendToPeer = [this](const std::string& command) { return m_peer.Send(command); };
    library.listenToPeer = [this](std::function<void(const std::string&)> listener) {
      m_peerNarrator.onAnyLine = std::move(listener);
    };
  }
  m_client = talvo_demo::StartClientThroughLibrary(library, [&](BrowserClientImpl* ready) {
    // The handshake is over: the narration of the session goes on here,
    // before the session's context starts. The run follows the first
    // session only.
    if (m_session) return;
    m_session = ready->GetSession();
    if (!m_session) return;
    m_narrator.clientBuildsObjects = true;
    m_narrator.fastChannel.SetChannelSource([ready] { return ready->GetFastEventChannel(); });
    m_session->RegisterSessionCallback(&m_narrator);
    if (SmartPointer<RepContext> context = m_session->GetContext()) context->RegisterCallback(&m_narrator);
    m_session->EnableRoundTripTimeTest(m_bundled ? 300 : 1000);
    // The page's text fields, render layers, media player and document
    // tell the narrating delegates.
    if (m_page.Drawing()) {
      // They wrap the client library's factories, whose views the
      // page's elements get as in the app.
      auto app = talvo::ZRBrowserClientApp::SharedInstance();
      // In a window (and with --type) the page's text field is the app's
      // native field too, so a click focuses it and typing reaches the server.
      std::function<quorvex::RxTextControlRemoteDelegate*()> textFields;
      if (m_options.window || !m_options.typeText.empty()) {
        textFields = [app]() -> quorvex::RxTextControlRemoteDelegate* {
          return new talvo::RxTextControlBridge(app->ViewFactories().CreateRxTextControlBridgeDelegate());
        };
      }
      talvo_demo::RegisterElementNarration(app->ViewFactories().RenderLayerFactory(), std::move(textFields));
      talvo_demo::RegisterMediaNarration(app->ViewFactories().MediaPlayerFactory(),
                                         app->ViewFactories().ExternalObjectFactory());
    }
    m_narrator.completes = 1;
    m_narrator.connectResult = m_session->GetConnectResult();
    Say("session: connected to %s server session %s",
        m_narrator.connectResult == RepSessionCallback::CONNECT_RESULT_RESUMED ? "the resumed" : "a new",
        Hex(m_session->GetConnectedSessionId()).c_str());
  });
  if (!m_client || !m_session) {
    Say("talvo: %s", !m_client ? "the client library did not start" : "the client library started no session");
    m_exitCode = 1;
    return false;
  }
  // The cut connection's close is behind us; the end waits for the last.
  m_peerNarrator.closed = false;
  if (m_options.memoryWarning && !m_bundled) talvo_demo::FireMemoryWarning();
  m_started = true;
  return true;
}

// --direct: the run connects, makes the session and hands it the stream.
bool SessionRun::ConnectDirectly() {
  SmartPointer<SecureSocketStreamMac> tls;
  SmartPointer<SocketStream> stream = ConnectStream(m_host, m_options.plain, m_caFile, m_peerName, &tls);
  if (!stream) {
    m_exitCode = 1;
    return false;
  }
  Say("connected: %s to %s%s", m_options.plain ? "TCP" : "TCP and TLS", m_host.ToString().c_str(),
      m_options.plain ? "" : m_caFile.empty() ? "" : ", server certificate checked against the CA");

  m_session = RepSessionClient::Create(nullptr, false);
  m_session->SetDeviceId(m_options.deviceId);
  m_session->RegisterSessionCallback(&m_narrator);
  m_session->RegisterContextCallback(&m_narrator);
  m_session->EnableHeartbeatDetection(1000, 3000);
  m_session->EnableRoundTripTimeTest(m_bundled ? 300 : 1000);
  m_started = tls ? m_session->ConnectWithSocketStream(tls, "", false, false)
                  : m_session->ConnectWithSocketStream(stream, "", false, false);
  stream = nullptr;
  tls = nullptr;
  return true;
}

bool SessionRun::AwaitHandshake() {
  if (!m_started) {
    Say("talvo: the session refused the stream");
    m_exitCode = 1;
    return false;
  }
  if (!WaitUntil([&] { return m_narrator.completes > 0; })) {
    m_exitCode = Fail("the handshake");
    return false;
  }
  if (m_narrator.connectResult < 0) {
    m_exitCode = 1;
    return false;
  }
  return true;
}

// Connected: the configuration-server client starts and gets its id. The
// client library's run printed the configuration server's values.
void SessionRun::ReportConfigurationClient() {
  if (m_client || !m_bundled) return;
  ConfigurationReportOptions configuration;
  configuration.deviceId = m_options.deviceId;
  configuration.caFile = m_caFile;
  configuration.serverCert = m_certificates.serverChain;
  configuration.serverKey = m_certificates.serverKey;
  configuration.workDir = m_tempDir;
  configuration.boundSeconds = kStepTimeoutMs / 1000;
  NarrateConfigurationClient(configuration);
}

// The manager bound the rendering context and started the session in its
// success report; --direct does both here and makes the device object.
bool SessionRun::StartSessionWithDevice() {
  if (!m_options.managed) {
    if (!m_options.png.empty()) BindRendering(m_session.get(), m_host);
    m_session->Start();
  }
  static DeviceNarrator deviceNarrator;
  m_deviceNarrator = &deviceNarrator;
  m_device = m_client ? m_client->GetDevice() : CreateDevice(m_session->GetContext().get(), &deviceNarrator);
  if (!m_device) {
    Say("talvo: the session has no device");
    m_exitCode = 1;
    return false;
  }
  m_deviceId = std::to_string(m_device->GetRepObject()->GetObjectId());
  return true;
}

// --fetch: the device fetches for the server.
bool SessionRun::RunFetch() {
  talvo_demo::FetchDemoHooks hooks;
  hooks.sendToPeer = [this](const std::string& command) { return m_peer.Send(command); };
  hooks.waitUntil = [](const std::function<bool()>& predicate) { return WaitUntil(predicate); };
  hooks.peer = &m_peerNarrator.fetchPeer;
  if (!talvo_demo::RunFetchDemo(m_options.fetch, hooks)) {
    m_exitCode = 1;
    return false;
  }
  return true;
}

// --server (or --window): the page opened there, and the session watched.
void SessionRun::WatchServer() {
  if (m_client) {
    m_browserPage = OpenPage(m_client.get(), m_options.url, m_page);
    m_page.SetCanvasSource([this] { return MainFrameCanvas(m_browserPage.get()); });
  } else {
    Say("talvo: --direct: no browser client, so no page is opened");
  }
  if (m_options.window) {
    // The page as it first settles (and its picture with --png), then the
    // window until its user closes it.
    if (!m_browserPage) {
      Say("talvo: no page to show in a window");
      m_exitCode = 1;
    } else {
      m_page.Watch(kQuietMs, [&] { return m_page.settled() > 0; }, kStepTimeoutMs);
      m_session->DisableRoundTripTimeTest();
      // The app's native text field lies under the page's picture: the
      // bundled page leaves its place clear, as an engine does for its text
      // inputs, so that a click reaches it.
      if (m_bundled && !m_narrator.Ended()) {
        const int settled = m_page.settled();
        if (SendPageCommands(m_peer, m_options.pageScript, {"--clear-field"}) < 0) {
          m_exitCode = 1;
        } else {
          Say("server: clears the text field's place in the page (graphics context patch)");
          m_page.Watch(kQuietMs, [&] { return m_page.settled() > settled; }, kStepTimeoutMs);
        }
      }
      std::optional<platform::Rect> field;
      if (const uint32_t id = talvo_demo::GetElementCounts().textFieldId) {
        if (auto control = RxContext::Instance()->GetObject<RxTextControlRemote>(id)) {
          const RxIntRect r = control->GetFrameRect();
          field = platform::Rect(r.x, r.y, r.width, r.height);
        }
      }
      // What the user does to the page's text field reaches the server.
      m_peerNarrator.onElementPackage = [](const std::string& line) {
        if (Field(line, "type") != "text_control") return;
        const std::string name = Field(line, "name");
        if (name == "focus") {
          Say("server: the text field's focus is now %s (from a user gesture: %s)", Field(line, "focused").c_str(),
              Field(line, "from_user_gesture").c_str());
        } else if (name == "text") {
          Say("server: the text field's text is now \"%s\" (text package, revision %s)",
              RxEscapeLogText(Field(line, "text")).c_str(), Field(line, "revision").c_str());
        }
      };
      if (!m_narrator.Ended() && ShowPageWindowUntilClosed(m_options.windowZoom, field) != 0) m_exitCode = 1;
      m_peerNarrator.onElementPackage = nullptr;
    }
  } else if (m_options.png.empty() && m_options.print.empty()) {
    Say("talvo: watching the session for %d s", m_options.seconds);
    WaitUntil([&] { return m_narrator.Ended(); }, m_options.seconds * 1000);
  } else {
    Say("talvo: watching the session for %d s", m_options.seconds);
    if (m_options.scroll || m_options.pageZoom > 0) {
      // The page as it came first, then the user's zoom and drag.
      m_page.Watch(kQuietMs, [&] { return m_page.settled() > 0; }, m_options.seconds * 1000);
      if (m_page.settled() > 0 && !m_narrator.Ended() &&
          m_page.ZoomAndScroll(m_options.pageZoom, m_options.scrollX, m_options.scrollY)) {
        m_page.WriteNow("after the drag");
      }
    }
    if (!m_options.typeText.empty() && m_browserPage) {
      m_page.Watch(kQuietMs, [&] { return m_page.settled() > 0; }, m_options.seconds * 1000);
      if (m_page.settled() > 0 && !m_narrator.Ended() &&
          !RunTyping(m_options, nullptr, m_peerNarrator, m_page, m_narrator)) {
        m_exitCode = 1;
      }
    }
    if (m_options.gesture != RunOptions::Gesture::kNone && m_browserPage) {
      m_page.Watch(kQuietMs, [&] { return m_page.settled() > 0; }, m_options.seconds * 1000);
      if (m_page.settled() > 0 && !m_narrator.Ended() &&
          !RunGesture(m_options, m_bundled ? &m_peer : nullptr, m_peerNarrator, m_page, m_browserPage.get(),
                      m_narrator)) {
        m_exitCode = 1;
      }
    }
    if (!m_options.print.empty() && m_browserPage && !RunPrint(m_options, m_page, m_narrator)) m_exitCode = 1;
    if (m_options.asks.Any() && m_browserPage) {
      m_page.Watch(kQuietMs, [&] { return m_page.settled() > 0; }, m_options.seconds * 1000);
      if (!RunPageAsks(m_options.asks, nullptr, m_peerNarrator, m_options.pageScript, m_options.png, m_page,
                       m_narrator)) {
        m_exitCode = 1;
      }
    }
    if (m_options.mouse && m_browserPage) {
      m_page.Watch(kQuietMs, [&] { return m_page.settled() > 0; }, m_options.seconds * 1000);
      if (m_page.settled() > 0 && !m_narrator.Ended() &&
          !RunMouse(m_options, nullptr, m_peerNarrator, m_page, m_narrator)) {
        m_exitCode = 1;
      }
    }
    m_page.Watch(kQuietMs, [] { return false; }, m_options.seconds * 1000);
  }
}

int SessionRun::EndSession() {
  if (m_narrator.Ended()) {
    if (!m_options.png.empty()) {
      m_page.WriteAtEnd(m_narrator.lost ? "at the loss of the connection" : "at the server's disconnect");
    }
    if (m_narrator.lost) m_exitCode = 1;
    return Finish();
  }
  if (!m_options.png.empty()) m_page.WriteAtEnd("at the disconnect");
  Say("client: disconnecting gracefully (the disconnect message goes first)");
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (m_session->Disconnect(true, [done] { done->store(true); })) {
    if (!WaitUntil([&] { return done->load(); })) m_exitCode = Fail("the disconnect");
  }
  if (m_bundled && m_exitCode == 0) {
    if (!WaitUntil([&] { return m_peerNarrator.disconnectSeen && m_peerNarrator.closed; })) {
      m_exitCode = Fail("the server's view of the disconnect");
    }
    if (m_peerNarrator.problems > 0) {
      Say("talvo: the server reported %d problem(s)", m_peerNarrator.problems);
      m_exitCode = 1;
    }
  }
  if (m_exitCode == 0) Say("session: disconnected cleanly");
  return Finish();
}

// Every end after the connection: the page and the client go, the session
// is cut and the run's log uploaded.
int SessionRun::Finish() {
  m_page.SetCanvasSource(nullptr);
  if (m_browserPage) m_browserPage->Close();
  m_browserPage = nullptr;
  // Nothing of the client is reported from here on.
  if (m_client) m_client->Shutdown();
  m_session->UnregisterSessionCallback(&m_narrator);
  m_session->UnregisterContextCallback(&m_narrator);
  m_session->Disconnect(false, true);
  m_narrator.fastChannel.Close();
  m_page.Forget();
  if (!m_options.png.empty() || m_client) RxContext::Instance()->Uninit();
  // The session dies on the protocol thread; let the narration posted so
  // far run before the narrator goes.
  platform::RunLoop::Main().RunUntilIdle();
  m_session = nullptr;
  m_logCollector.UploadRunLog(m_options.deviceId);
  return m_exitCode;
}

// The server creates three objects with attributes; the device object went
// out right after the handshake.
bool BundledConversation::ServerObjects() {
  m_peer.Send("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":25,\"type\":1001,"
              "\"attributes\":{\"title\":\"Welcome\",\"url\":\"https://example.com/\"}}");
  m_peer.Send("{\"cmd\":\"create\",\"id\":2147483650,\"priority\":25,\"type\":1002,"
              "\"attributes\":{\"width\":1280,\"height\":800}}");
  m_peer.Send("{\"cmd\":\"create\",\"id\":2147483651,\"priority\":25,\"type\":1003,"
              "\"attributes\":{\"text\":\"Hello from the rendering peer\"}}");
  if (!WaitUntil([&] { return m_narrator.objects >= 3; })) return Failed("the creation of the server's objects");
  if (!WaitUntil([&] { return m_peerNarrator.clientObjects >= 1 && m_peerNarrator.localePackages >= 1; })) {
    return Failed("the server's receipt of the device object");
  }
  m_context = m_run.m_session->GetContext();
  if (m_context->GetObject(kServerObjectBase + 1)) {
    Say("client: the context holds the server's objects 0x%08x to 0x%08x and the device object %s",
        kServerObjectBase, kServerObjectBase + 2, m_deviceId.c_str());
  }
  return true;
}

// Heartbeats both ways, then a suspension and the resumption.
bool BundledConversation::HeartbeatsAndSuspension() {
  if (!WaitUntil([&] { return m_narrator.roundTrips >= 3; })) return Failed("three round trips");
  m_run.m_session->DisableRoundTripTimeTest();
  m_peer.Send("{\"cmd\":\"heartbeat\"}");
  if (!WaitUntil([&] { return m_peerNarrator.heartbeatAnswers >= 1; })) {
    return Failed("the answer to the server's heartbeat");
  }
  m_peer.Send("{\"cmd\":\"suspend\",\"on\":true}");
  m_peer.Send("{\"cmd\":\"suspend\",\"on\":false}");
  if (!WaitUntil([&] { return m_narrator.resumptions >= 1; })) return Failed("the suspension and resumption");
  return true;
}

// The server pings the device, then writes a log line to it.
bool BundledConversation::DeviceMessages() {
  Say("server: pings the device (device message kind 17)");
  m_peer.Send("{\"cmd\":\"device\",\"id\":" + m_deviceId + ",\"kind\":\"ping\"}");
  if (!WaitUntil([&] { return m_peerNarrator.pingAnswers >= 1; })) return Failed("the device's answer to the ping");
  Say("server: sends the device a log line with a tab and a line break in it (device message kind 25)");
  m_peer.Send("{\"cmd\":\"device\",\"id\":" + m_deviceId +
              ",\"kind\":\"server_log\",\"fields\":{\"tag\":\"render\",\"line\":\"page queue:\\t3 pages\\n\"}}");
  if (m_client) {
    Say("device: the browser client leaves the server's log line alone (it serves no such message)");
    // The device's conversation through the browser client, answered by
    // the run's delegate.
    m_peerNarrator.onDevicePackage = [](const std::string& name) {
      talvo_demo::DeviceConversation::Get().OnPeerDevicePackage(name);
    };
    talvo_demo::DeviceConversation::Hooks hooks;
    hooks.send = [&](const std::string& command) { return m_peer.Send(command); };
    hooks.waitUntil = [](const std::function<bool()>& predicate) { return WaitUntil(predicate); };
    const bool talked = talvo_demo::DeviceConversation::Get().Run(
        m_client.get(), m_run.m_device->GetRepObject()->GetObjectId(), hooks);
    m_peerNarrator.onDevicePackage = nullptr;
    if (!talked) return Failed();
  } else if (!WaitUntil([&] { return m_run.m_deviceNarrator->serverLogs >= 1; })) {
    return Failed("the server's log line");
  }
  return true;
}

// Cookies: the device uploads the cookies it kept (none here), then the
// server sets two, one of them persistent. Values are never printed.
bool BundledConversation::ExchangeCookies() {
  static CookieKeeper cookieKeeper;
  m_peerNarrator.onStorePackage = [&](const std::string& line) {
    if (Field(line, "type") == "cookie_store" && Field(line, "name") == "load_cookies") ++m_cookieLoads;
    if (Field(line, "type") == "RepProxy") m_fetchReport.OnStorePackage(line);
  };
  // With the browser client the store and the upload are the client's,
  // made when the session was.
  m_cookieStore = m_client ? m_client->GetCookieStore() : RepCookieStore::NewFromLocal(&cookieKeeper, m_context.get());
  if (!m_cookieStore) return Failed("the cookie store");
  if (m_client) {
    Say("device: the browser client made the cookie store and uploaded the %zu cookies it keeps",
        m_client->GetCookieKeeper().GetCookies().size());
  } else {
    m_cookieStore->LoadCookies(Cookies());
  }
  if (!m_client && !WaitUntil([&] { return m_cookieLoads >= 1; })) {
    return Failed("the server's receipt of the device's cookies");
  }
  const std::string storeId = std::to_string(m_cookieStore->GetRepObject()->GetObjectId());
  Say("server: sets two cookies on the device, one of them persistent (cookie store package kind 0)");
  m_peer.Send("{\"cmd\":\"store\",\"id\":" + storeId +
              ",\"kind\":\"add_cookie\",\"fields\":{\"cookie\":{\"name\":\"visit\",\"value\":\"v-1\","
              "\"domain\":\".example.com\",\"path\":\"/\"}}}");
  m_peer.Send("{\"cmd\":\"store\",\"id\":" + storeId +
              ",\"kind\":\"add_cookie\",\"fields\":{\"cookie\":{\"name\":\"prefs\",\"value\":\"v-2\","
              "\"domain\":\"www.example.com\",\"path\":\"/\",\"expiry\":" +
              std::to_string(Cookie::ToCookieTime(1893456000)) + ",\"persistent\":true}}}");
  auto keptCookies = [&]() -> Cookies {
    return m_client ? m_client->GetCookieKeeper().GetCookies() : cookieKeeper.cookies;
  };
  if (!WaitUntil([&] { return m_client ? keptCookies().size() >= 2 : cookieKeeper.reports >= 2; })) {
    return Failed("the server's cookies");
  }
  Say("device: keeps %zu cookies:", keptCookies().size());
  for (const Cookie& cookie : keptCookies()) {
    Say("  %s for %s, %s", cookie.name.c_str(), cookie.domain.c_str(), ExpiryText(cookie).c_str());
  }
  return true;
}

// A fetch through the device: the server opens a request channel and has
// the device fetch a page from a page server on loopback.
bool BundledConversation::FetchThroughDevice() {
  m_pageServer = HttpServer::Create(nullptr);
  m_pageHandler = SmartPointer<DemoPageHandler>(new DemoPageHandler);
  m_pageServer->AddRequestHandler(SmartPointer<HttpServerRequestHandler>(m_pageHandler.get()));
  if (!m_pageServer->Start()) return Failed("the page server");
  m_stopServer.server = m_pageServer.get();
  m_pagePort = m_pageServer->GetLocalAddress().Port();
  Say("talvo: a page server (the local HttpServer) listens on 127.0.0.1:%d", m_pagePort);
  Say("talvo: the device's fetcher may reach loopback addresses for this run only, to reach that page server "
      "(it refuses them otherwise)");
  // The app's site icon and bookmark of that page.
  if (!talvo_demo::RunBookmarkDemo(m_pagePort, m_pageHandler->iconRequests)) {
    return Failed("the page's site icon and bookmark");
  }
  // With the browser client its own fetcher serves the channel; without,
  // the run's.
  BrowserProxyServerSettings fetchSettings;
  fetchSettings.allowLoopback = true;
  if (!m_client) m_relay = std::make_unique<BrowserProxyRelay>(BrowserProxyServerImpl::Create(fetchSettings));
  const uint32_t channelId = kServerObjectBase + 3;
  m_peer.Send("{\"cmd\":\"create\",\"id\":" + std::to_string(channelId) + ",\"priority\":16,\"type\":\"RepProxy\"}");
  if (!WaitUntil([&] { return (m_channelObject = m_context->GetObject(channelId)).get() != nullptr; }) ||
      (m_relay && !m_relay->AddServerChannel(m_channelObject))) {
    return Failed("the server's request channel");
  }
  Say("server: opened a request channel (object 0x%08x) and asks the device to fetch "
      "http://127.0.0.1:%d/page.html as request 1",
      channelId, m_pagePort);
  const std::string request = "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_pagePort) +
                              "\r\nConnection: close\r\n\r\n";
  const std::string channel = "{\"cmd\":\"store\",\"id\":" + std::to_string(channelId) + ",";
  m_peer.Send(channel + "\"kind\":\"begin_request\",\"fields\":{\"request\":1,\"protocol\":\"http\","
                        "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(m_pagePort) + "}}");
  m_peer.Send(channel + "\"kind\":\"request_data\",\"fields\":{\"request\":1,\"data\":\"" + Hex(request) + "\"}}");
  m_peer.Send(channel + "\"kind\":\"end_request\",\"fields\":{\"request\":1,\"code\":0}}");
  if (!WaitUntil([&] { return m_fetchReport.endCode != 1; })) return Failed("the device's fetch");
  Say("server: the device relayed \"%s\", %zu bytes in all, and ended the response with code %d",
      m_fetchReport.response.substr(0, m_fetchReport.response.find("\r\n")).c_str(), m_fetchReport.response.size(),
      m_fetchReport.endCode);
  if (m_fetchReport.endCode != 0) return Failed();
  return true;
}

// The page, opened as an embedder opens one; the peer answers its load.
bool BundledConversation::OpenPage() {
  if (!m_client) {
    Say("talvo: --direct: no browser client, so no page is opened");
  } else if (!RunBundledPage(m_client.get(), m_options, m_peer, m_peerNarrator, m_narrator, m_run.m_page,
                             m_run.m_browserPage)) {
    return Failed();
  }
  if (!RunPageAsks(m_options.asks, &m_peer, m_peerNarrator, m_options.pageScript, m_options.png, m_run.m_page,
                   m_narrator)) {
    return Failed();
  }
  return true;
}

// The page's plug-in object, whose element reaches a second peer playing a
// plug-in host. Without a picture the rendering context is bound for it
// alone.
bool BundledConversation::PlugInObject() {
  const bool bindForPlugin = m_options.png.empty();
  if (bindForPlugin) {
    RxContext::Instance()->InitRemote(m_context.get(), HostAddr(), {}, FileSystem::PathString(), 0);
  }
  PluginHostDemoOptions pluginHost;
  pluginHost.peerScript = m_options.peerScript;
  pluginHost.certificate = m_run.m_certificates.serverChain;
  pluginHost.key = m_run.m_certificates.serverKey;
  pluginHost.caFile = m_run.m_caFile;
  pluginHost.stepTimeoutMs = kStepTimeoutMs;
  pluginHost.sendPageCommands = [&](const std::vector<std::string>& arguments) {
    return SendPageCommands(m_peer, m_options.pageScript, arguments);
  };
  if (m_options.memoryWarning) pluginHost.whileDisplaying = talvo_demo::FireMemoryWarning;
  if (!m_client) {
    // Without a browser client the demo is the embedder: the bundled
    // plug-in host listens on loopback, where this run's fetcher may go too.
    DestinationAllowance destinations;
    destinations.loopback = true;
    PrSessionDisplay::SetDestinationAllowance(destinations);
  }
  const bool pluginOk = RunPluginHostDemo(pluginHost);
  if (bindForPlugin) RxContext::Instance()->Uninit();
  if (!pluginOk) return Failed("the page's plug-in object");
  return true;
}

}  // namespace

int RunSession(const RunOptions& options) {
  // The browser client installs the context factory before any session; it
  // is never freed.
  static RepContextClientFactory factory;
  RepContext::SetFactory(&factory);
  // The app's application object: touches reach the client library's
  // event tracker after the kit's dispatch.
  talvo::HLTalvoApp::Install();

  int code = 0;
  {
    SessionRun run(options);
    code = run.Run();
  }
  // The run's shared instances end with it, and wait for their threads (the
  // history's loader, the stores' queues) instead of leaving them running
  // into the process's exit.
  platform::Environment::Current().Reset();
  // What still fetches (the session manager's queries keep going after the
  // run's last session) stops here rather than at the process's exit.
  platform::UrlConnection::CancelAll();
  return code;
}

}  // namespace talvo_demo
