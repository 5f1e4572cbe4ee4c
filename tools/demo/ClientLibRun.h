#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "client/browser/BrowserClientImpl.h"
#include "tools/demo/ClientConnect.h"

namespace talvo_demo {

// The run as the app drives the engine: only through the client library.
// The application object makes the engine client (its device description
// and configuration are printed), the facade starts it, every client-wide
// notification is narrated with its info and a narrating facade delegate
// reports connects, disconnects, upgrade notices and server-opened pages.
// Settings go through the settings object, configuration-server values
// through the facade, a login through the account wrapper; with --proxy the
// session goes through a tinyproxy whose throw-away credential is typed into
// the proxy prompt. A hidden memory overlay relays the kit's memory warning.
struct ClientLibraryOptions {
  ClientConnectOptions connect;
  // "NAME=VALUE" of KnownSettings().
  std::vector<std::string> settings;
  // Logs in with this e-mail; the key is read from standard input.
  std::string loginEmail;
  // The clear-data page's options to clear once connected (-1: none).
  int clearData = -1;
  // Puts the session behind a tinyproxy with Basic authentication, named in
  // https_proxy, or by pacFile's script served as a PAC URL when given.
  bool proxy = false;
  std::string pacFile;
  // The bundled rendering peer (empty with --server): sends it one command;
  // sets (or, with null, clears) the listener of its event lines.
  std::function<bool(const std::string&)> sendToPeer;
  std::function<void(std::function<void(const std::string&)>)> listenToPeer;
  // Runs once as the session the run follows starts connecting (after the
  // bundled peer's cut, the reconnection), before its connected report.
  std::function<void()> beforeFollowedSession;
};

// The names --set takes, with the values each accepts.
std::string KnownSettings();
bool IsKnownSetting(const std::string& nameValue);

// Points the kit's data root at a throw-away home under workDir (the
// installation, its secrets and files live there for this run only). Before
// anything reads the kit's services.
void PrepareAppHome(const std::string& workDir);

// Starts the engine through the client library and runs the main loop until
// the session the run follows is connected (with the bundled peer: after one
// cut connection and the new session that replaces it), then applies the
// settings, prints the configuration server's values and logs in. onConnect
// runs inside that session's connect report, before its context starts.
// Null when that did not happen in time. Main thread, once per process: the
// library's objects and the engine client live until the process ends.
quorvex::SmartPointer<quorvex::BrowserClientImpl> StartClientThroughLibrary(
    const ClientLibraryOptions& options, const std::function<void(quorvex::BrowserClientImpl*)>& onConnect);

// Stops the helper programs the run started (the tinyproxy of --proxy).
// Main thread, when the run ends; the engine client is not used after it.
void EndClientLibraryRun();

// Fires the kit's memory-pressure trigger once and tells how many engine
// observers the hidden memory overlay's relay reached. Main thread, after
// StartClientThroughLibrary.
void FireMemoryWarning();

}  // namespace talvo_demo
