#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/support/ServicePeer.h"

// Where the engine connects: with the bundled peers one local service peer
// plays the dispatch server (naming the bundled rendering peer), the
// connectivity probes, the configuration server and the account service;
// with a static address the client goes to that server, still verified
// against the CA.
struct ClientConnectOptions {
  // Trust file of the service's servers (DER); the bundled service peer's
  // certificate and key.
  std::string caFile;
  std::string serverCert;
  std::string serverKey;
  // HOST:PORT of a static rendering server; empty: the bundled peers.
  std::string server;
  // The bundled rendering peer's port (the candidates' direct port).
  uint16_t renderPort = 0;
  bool plain = false;
  // A directory for the service peer's script and the client's own files.
  std::string workDir;
  int boundSeconds = 60;
  // Where the rendering context's font engine finds the faces the server
  // names.
  std::string fontDirectory;
};

// Starts the bundled service peer for the rest of the process: the dispatch
// server (naming the bundled rendering peer), the connectivity probes, the
// configuration server, the address server and the account service, plus
// moreListeners ("NAME=ADDRESS/ROLE[/tls]") answering as the JSON object
// moreScript's entries say; and points the engine's server registry, probes
// and direct port at it. Null when it could not start.
talvo_tools::ServicePeer* StartBundledServices(const ClientConnectOptions& options,
                                               const std::vector<std::string>& moreListeners = {},
                                               const std::string& moreScript = "");
