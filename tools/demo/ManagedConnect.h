#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/memory/SmartPointer.h"
#include "protocol/RepContext.h"
#include "protocol/RepSessionClient.h"

// The way the browser connects: the session manager waits for a network,
// asks the dispatch server for rendering servers, races and verifies them,
// hands the winner to the replication session and reports it ready. With
// the bundled peers, a local service peer plays the dispatch server (naming
// the bundled rendering peer) and the connectivity probes; with a static
// address the manager goes to that server, still verified against the CA.
struct ManagedConnectOptions {
  std::string deviceId;
  // Trust file of the dispatch and rendering servers (DER); the bundled
  // service peer's certificate and key.
  std::string caFile;
  std::string serverCert;
  std::string serverKey;
  // HOST:PORT of a static rendering server; empty: the bundled peers.
  std::string server;
  // The bundled rendering peer's port (the candidates' direct port).
  uint16_t renderPort = 0;
  bool plain = false;
  // A directory for the service peer's script.
  std::string workDir;
  int boundSeconds = 60;
};

// Runs the session manager on the main loop until a session is ready or the
// bound passes, narrating its states, progress and errors. contextCallback
// is registered on the session the manager makes, and onSuccess runs inside
// the manager's success report, before the session's context starts. Null
// when no session became ready in time.
quorvex::SmartPointer<quorvex::RepSessionClient> ConnectWithSessionManager(
    const ManagedConnectOptions& options, quorvex::RepContextCallback* contextCallback,
    const std::function<void(quorvex::RepSessionClient*)>& onSuccess);
