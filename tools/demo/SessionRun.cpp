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
#include "pepper/PrSessionDisplay.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepSessionClient.h"
#include "remote/context/RxContext.h"
#include "tools/demo/BundledPage.h"
#include "tools/demo/ClientConnect.h"
#include "tools/demo/ClientLibRun.h"
#include "tools/demo/ConfigurationReport.h"
#include "tools/demo/DeviceConversation.h"
#include "tools/demo/DirectConnect.h"
#include "tools/demo/ElementNarration.h"
#include "tools/demo/FetchDemo.h"
#include "tools/demo/MediaNarration.h"
#include "tools/demo/NetworkDiagnosticsDemo.h"
#include "tools/demo/PageFile.h"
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

}  // namespace

int RunSession(const RunOptions& options) {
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

}  // namespace talvo_demo
