#include "tools/demo/ClientConnect.h"

#include <cstdio>

#include "base/net/ServerAddressManager.h"
#include "client/session/ServiceEndpoints.h"
#include "client/session/SessionManager.h"
#include "tools/support/ChildProcess.h"

using namespace quorvex;

talvo_tools::ServicePeer* StartBundledServices(const ClientConnectOptions& options,
                                               const std::vector<std::string>& moreListeners,
                                               const std::string& moreScript) {
  // Serves for the rest of the run: the manager, the configuration client
  // and the account may ask again.
  static talvo_tools::ServicePeer service;
  const std::string script = options.workDir + "/service.json";
  std::vector<std::string> listeners = {"gd=127.0.0.1/dispatch/tls", "probe=127.0.0.1/probe",
                                        "corvel=127.0.0.1/corvel/tls", "address=127.0.0.1/address/tls",
                                        "account=127.0.0.1/account/tls"};
  listeners.insert(listeners.end(), moreListeners.begin(), moreListeners.end());
  // The dispatch answer suggests a newer version of the client; "mirror" is
  // stored three times: the facade reads all three in order.
  const std::string text = std::string(R"({"gd": {"body": "127.0.0.1\nsuggest_version=1.1.0.0;)"
                                       R"(official_version=1.1.0.0;official_download_url=https://talvo.test/get\n"},)"
                                       R"( "corvel": {"paths":
            {"/auto_gears.php": {"body": "refresh\t60\nwelcome\tHello from the configuration peer\n)") +
                           R"(mirror\thttps://m1.talvo.test/\nmirror\thttps://m2.talvo.test/\n)" +
                           R"(mirror\thttps://m3.talvo.test/\n"}}})" +
                           (moreScript.empty() ? "" : ", " + moreScript) + "}";
  if (!talvo_tools::WriteTextFile(script, text) ||
      !service.Start(listeners, options.serverCert, options.serverKey, script, options.boundSeconds + 300)) {
    printf("browser client: cannot start the bundled service peer\n");
    return nullptr;
  }
  printf("browser client: the bundled service peer plays the dispatch server at %s, the probes at %s, the "
         "configuration server at %s and the account service at %s\n",
         service.HostPort("gd").c_str(), service.HostPort("probe").c_str(), service.HostPort("corvel").c_str(),
         service.HostPort("account").c_str());
  fflush(stdout);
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
  SessionManager::Instance()->SetDirectPort(options.renderPort);
  return &service;
}
