#include "tools/demo/ConfigurationReport.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "client/CorvelClient.h"
#include "platform/foundation/RunLoop.h"
#include "tools/support/ServicePeer.h"

using namespace quorvex;

namespace {

void Tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Tell(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("configuration: ");
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

// Tells what the client reports, on the main thread.
class ConfigurationNarrator : public CorvelClientDelegate {
 public:
  std::string id;
  int results = 0;

  void OnCorvelClientTalvoIdChanged(CorvelClient*, const std::string& talvoId) override {
    id = talvoId;
    Tell("the configuration server issued the client id \"%s\" (kept in %s)", talvoId.c_str(),
         CorvelClient::TalvoIdFilePath().c_str());
  }
  void OnCorvelClientResultChanged(CorvelClient* client) override {
    ++results;
    std::vector<std::string> values;
    client->Query("refresh", values);
    Tell("new settings, digest %s; \"refresh\" = %s", client->GetSettingsDigest().c_str(),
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
    Tell("cannot start the bundled service peer as the configuration server");
    return;
  }
  Tell("the bundled service peer plays the configuration server at %s",
       service.HostPort("corvel").c_str());
  ServerAddressDefaults::Get().builtIn[0][ServerAddressManager::kCorvelHaServer] = {service.HostPort("corvel")};
  ServerAddressManager::Instance()->Reset();

  static ConfigurationNarrator narrator;
  CorvelClient* client = CorvelClient::Instance();
  client->SetDelegate(&narrator);
  client->SetCACertFile(FileSystem::PathString(options.caFile));
  client->SetDeviceId(options.deviceId);
  client->SetClientType(Dastrel::CLIENT_TYPE_PHONE);
  client->SetClientVersion("1.0.0.0");
  const std::string known = client->GetTalvoId();
  if (!known.empty()) Tell("client id from an earlier run: \"%s\"", known.c_str());
  client->Start();
  bool done = platform::RunLoop::Main().RunUntil(
      [&] { return !client->GetTalvoId().empty() && narrator.results > 0; },
      std::chrono::seconds(options.boundSeconds));
  if (!done) Tell("no client id and settings within %d s", options.boundSeconds);
  std::string welcome;
  if (client->Query("welcome", welcome)) Tell("\"welcome\" = %s", welcome.c_str());
}
