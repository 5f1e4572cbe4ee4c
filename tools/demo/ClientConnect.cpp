#include "tools/demo/ClientConnect.h"

#include <json/json.h>

#include <cstdio>

#include "base/net/ServerAddressManager.h"
#include "client/session/ServiceEndpoints.h"
#include "client/session/SessionManager.h"
#include "tools/demo/BookmarkDemo.h"
#include "tools/support/ChildProcess.h"
#include "ui/Utility/HLServiceHosts.h"

using namespace quorvex;

namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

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
  const std::string gd = R"("gd": {"body": "127.0.0.1\nsuggest_version=1.1.0.0;)"
                         R"(official_version=1.1.0.0;official_download_url=https://talvo.test/get\n"})";
  const std::string settings =
      "refresh\t60\nwelcome\tHello from the configuration peer\n"
      "mirror\thttps://m1.talvo.test/\nmirror\thttps://m2.talvo.test/\nmirror\thttps://m3.talvo.test/\n";
  // The configuration role also plays the app portal (its records and
  // icons over https) once its address is known, and pushes bookmarks, an
  // ad bookmark and an app of that portal.
  const auto scriptText = [&](const std::string& portal) {
    Json::Value corvel;
    corvel["paths"]["/auto_gears.php"]["body"] = settings + (portal.empty() ? "" : talvo_demo::PushedSettings(portal));
    if (!portal.empty()) {
      for (const auto& [path, body] : talvo_demo::PortalFiles(portal)) corvel["paths"][path]["body_hex"] = Hex(body);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return "{" + gd + ", \"corvel\": " + Json::writeString(writer, corvel) +
           (moreScript.empty() ? "" : ", " + moreScript) + "}";
  };
  if (!talvo_tools::WriteTextFile(script, scriptText("")) ||
      !service.Start(listeners, options.serverCert, options.serverKey, script, options.boundSeconds + 300)) {
    printf("browser client: cannot start the bundled service peer\n");
    return nullptr;
  }
  // The peer reads its script afresh for every request.
  const std::string portal = service.HostPort("corvel");
  if (!talvo_tools::WriteTextFile(script, scriptText(portal))) {
    printf("browser client: cannot write the bundled service peer's script\n");
    return nullptr;
  }
  talvo::HLServiceHosts::Get().portalHost = portal;
  talvo::HLServiceHosts::Get().caFile = options.caFile;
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
