#pragma once

#include <string>

struct ConfigurationReportOptions {
  std::string deviceId;
  std::string caFile;      // DER anchor the peer's certificate is checked against
  std::string serverCert;  // the peer's certificate chain and key
  std::string serverKey;
  std::string workDir;
  int boundSeconds = 30;
};

// Starts the bundled service peer as the configuration server, points the
// configuration-server role at it, starts the configuration-server client
// and narrates the client identifier and the settings it receives. Main
// thread; the peer serves until the program ends.
void NarrateConfigurationClient(const ConfigurationReportOptions& options);
