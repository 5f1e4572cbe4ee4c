/*
 * Runs the configuration client against a bundled peer and tells what arrives. A script with one
 * canned answer is written, the peer is started on it, the server table is pointed at the peer,
 * and only then is the client set up and started. Its reports come back through the narrator,
 * whose result count, together with the client id, ends the bounded main-loop wait. Peer and
 * narrator are static because the client keeps running after the function returns.
 */
#include "tools/demo/ConfigurationReport.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "client/session/CorvelClient.h"
#include "platform/foundation/RunLoop.h"
#include "tools/demo/Say.h"
#include "tools/support/ServicePeer.h"

using namespace quorvex;

namespace {

using talvo_demo::Say;

// Tells what the client reports, on the main thread.
class ConfigurationNarrator : public CorvelClientDelegate {
 public:
  std::string id;
  // Counts reports, not distinct settings; the wait below needs it above zero.
  int results = 0;

  void OnCorvelClientTalvoIdChanged(CorvelClient*, const std::string& talvoId) override {
    id = talvoId;
    Say("configuration: the configuration server issued the client id \"%s\" (kept in %s)", talvoId.c_str(),
         CorvelClient::TalvoIdFilePath().c_str());
  }
  void OnCorvelClientResultChanged(CorvelClient* client) override {
    ++results;
    std::vector<std::string> values;
    client->Query("refresh", values);
    // front() on an empty vector is undefined, so a missing "refresh" prints as (none).
    Say("configuration: new settings, digest %s; \"refresh\" = %s", client->GetSettingsDigest().c_str(),
         values.empty() ? "(none)" : values.front().c_str());
  }
};

}  // namespace

void NarrateConfigurationClient(const ConfigurationReportOptions& options) {
  // Serves for the rest of the run: the client refreshes hourly.
  static talvo_tools::ServicePeer service;
  const std::string script = options.workDir + "/configuration.json";
  if (!talvo_tools::WriteTextFile(script, R"({"corvel": {"paths": {"/auto_gears.php":
          {"body": "refresh\t60\nwelcome\tHello from the configuration peer\n"}}}})") ||
      !service.Start({"corvel=127.0.0.1/corvel/tls"}, options.serverCert, options.serverKey, script,
                     options.boundSeconds + 30)) {
    Say("configuration: cannot start the bundled service peer as the configuration server");
    return;
  }
  Say("configuration: the bundled service peer plays the configuration server at %s",
       service.HostPort("corvel").c_str());
  // The table entry is replaced before Reset, and both precede Start, so that the client's first
  // request can already go to the peer.
  ServerAddressDefaults::Get().builtIn[0][ServerAddressManager::kCorvelHaServer] = {service.HostPort("corvel")};
  ServerAddressManager::Instance()->Reset();

  static ConfigurationNarrator narrator;
  CorvelClient* client = CorvelClient::Instance();
  client->SetDelegate(&narrator);
  client->SetCACertFile(FileSystem::PathString(options.caFile));
  client->SetDeviceId(options.deviceId);
  client->SetClientType(Dastrel::CLIENT_TYPE_PHONE);
  client->SetClientVersion("1.0.0.0");
  // Read before Start, so an id found here cannot come from this run's answer.
  const std::string known = client->GetTalvoId();
  if (!known.empty()) Say("configuration: client id from an earlier run: \"%s\"", known.c_str());
  client->Start();
  // Both halves are needed: an id kept from an earlier run satisfies the first at once, and then
  // only a fresh result ends the wait.
  bool done = platform::RunLoop::Main().RunUntil(
      [&] { return !client->GetTalvoId().empty() && narrator.results > 0; },
      std::chrono::seconds(options.boundSeconds));
  if (!done) Say("configuration: no client id and settings within %d s", options.boundSeconds);
  std::string welcome;
  if (client->Query("welcome", welcome)) Say("configuration: \"welcome\" = %s", welcome.c_str());
}
