#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/memory/SmartPointer.h"
#include "client/BrowserClientImpl.h"

// The way an embedder starts the engine: it makes the browser client with
// its configuration and a delegate, starts it, and hears the connection
// states, the connect result and the client id the configuration server
// issues. With the bundled peers one local service peer plays the dispatch
// server (naming the bundled rendering peer), the connectivity probes and
// the configuration server; with a static address the client goes to that
// server, still verified against the CA.
struct ClientConnectOptions {
  std::string deviceId;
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
  // names, and how many bytes of them it may hold.
  std::string fontDirectory;
  uint32_t fontEngineLimit = 4u << 20;
};

// Makes and starts the browser client and runs the main loop until its
// first connection is reported or the bound passes, narrating what the
// client reports. onConnect runs inside the client's connect report, before
// the session's context starts. Null when no connection came in time (the
// client is then shut down).
quorvex::SmartPointer<quorvex::BrowserClientImpl> StartBrowserClient(
    const ClientConnectOptions& options, const std::function<void(quorvex::BrowserClientImpl*)>& onConnect);

// Waits (bounded) for the configuration server's client id and tells it.
void WaitForClientId(quorvex::BrowserClientImpl* client, int boundSeconds);
