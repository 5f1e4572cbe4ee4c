/*
 * Brings up a session through the SessionManager singleton and prints what happens on the way.
 * Either a local service peer is started and the default addresses and probe URLs are pointed at
 * it, or the manager is given one static address. A narrator is then set as the manager's
 * delegate, and the main loop runs until the narrator holds a session and the manager's state is
 * ready, or until the time is up. Endpoints have to be set before the manager is first made, and
 * the delegate and options before it is started.
 */
#include "tools/demo/ManagedConnect.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/net/HostAddr.h"
#include "base/net/ServerAddressManager.h"
#include "client/ServiceEndpoints.h"
#include "client/SessionManager.h"
#include "platform/foundation/RunLoop.h"
#include "tools/support/ServicePeer.h"

using namespace quorvex;

namespace {

// Declared apart from its definition because GCC does not take the attribute on a definition. With
// it the compiler checks the arguments against the format string.
void Tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Tell(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("session manager: ");
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  // Flushed line by line, so that a reader on a pipe sees the progress as it happens and in order.
  fflush(stdout);
}

// A line of the session's own narration, as the demo's direct connect tells
// it.
void Narrate(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Narrate(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

// There is no default case, so a compiler that warns about switches can point at a new result left
// out here; a value outside the enum gives "?".
const char* ResultText(SessionManager::Result result) {
  switch (result) {
    case SessionManager::ResultFirstConnection:
      return "the first connection";
    case SessionManager::ResultNewConnection:
      return "a new connection";
    case SessionManager::ResultResumedConnection:
      return "the resumed connection";
  }
  return "?";
}

// Tells what the manager reports, on the main thread.
class ManagerNarrator : public SessionManagerDelegate {
 public:
  ManagerNarrator(const ManagedConnectOptions& options, RepContextCallback* contextCallback,
                  const std::function<void(RepSessionClient*)>& onSuccess)
      : m_options(options), m_contextCallback(contextCallback), m_onSuccess(onSuccess) {}

  // Set by the success report, read by the wait and returned at the end. The smart pointer holds a
  // reference to the session meanwhile.
  SmartPointer<RepSessionClient> session;
  // Counts a missing network as well as real errors; the wait uses it to tell whether the manager
  // has reported trouble yet.
  int errors = 0;

  RepContextCallback* OnSessionManagerGetRepContextCallback() override { return m_contextCallback; }
  void OnSessionManagerSuggestionClientUpgrade(const std::string& version, const std::string&) override {
    Tell("the service suggests version %s", version.c_str());
  }
  void OnSessionManagerRequireClientUpgrade(const std::string& version, const std::string&) override {
    Tell("the service requires version %s", version.c_str());
  }
  void OnSessionManagerConnectError(SessionManager::Error error) override {
    ++errors;
    if (error == SessionManager::ErrorNetworkNotReady) {
      Tell("no network yet; waiting for one");
      return;
    }
    Tell("error %s; trying again", SessionManager::ErrorToText(error));
  }
  void OnSessionManagerConnectProgress(float progress) override {
    Tell("progress %3.0f%%", progress * 100);
    // The winner's connection, then the steps of the session's handshake.
    if (progress == static_cast<float>(0.5)) {
      Narrate("connected: %s to %s%s", m_options.plain ? "TCP" : "TCP and TLS",
              SessionManager::Instance()->GetConnectedZEVAddr().ToString().c_str(),
              m_options.plain || m_options.caFile.empty() ? "" : ", server certificate checked against the CA");
    } else if (progress == static_cast<float>(0.6)) {
      Narrate("handshake: sending the 88-byte request (protocol level 33, device id, no session to resume)");
    } else if (progress == static_cast<float>(0.8)) {
      Narrate("handshake: request sent, waiting for the 24-byte reply");
    }
  }
  void OnSessionManagerConnectSuccess(SmartPointer<RepSessionClient> ready,
                                      SessionManager::Result result) override {
    Tell("ready: %s to %s", ResultText(result), ready->GetConnectedPeerAddress().ToString().c_str());
    // Stored before the callback runs, so the session is already held here while onSuccess uses
    // the plain pointer it is given.
    session = ready;
    if (m_onSuccess) m_onSuccess(ready.get());
  }
  void OnSessionManagerConnectionWillBeLost() override { Tell("the connection is being lost"); }
  void OnSessionManagerConnectionLost() override { Tell("the connection was lost; connecting again"); }
  void OnSessionManagerHeartbeatLost() override { Tell("heartbeat lost"); }
  void OnSessionManagerHeartbeatRecovered() override { Tell("heartbeat recovered"); }
  std::vector<ProxySocketStream::ProxySetting> OnSessionManagerQueryProxySettings(const std::string&) override {
    return {};
  }
  void OnSessionManagerNeedProxyAuthentication(const std::vector<ProxySocketStream::ProxyAuthRequest>&) override {
    Tell("the proxy asks for credentials; none are given here");
  }
  void OnSessionManagerPromptInsecureConnection() override {
    Tell("the server could not be verified; refusing it and starting over");
    // The prompt is answered without asking a person: the connection is not accepted, and the
    // manager begins again while the wait goes on.
    SessionManager::Instance()->Restart();
  }

 private:
  // A reference, not a copy: the options must outlive the narrator, which they do as the caller's
  // argument.
  const ManagedConnectOptions& m_options;
  RepContextCallback* m_contextCallback;
  std::function<void(RepSessionClient*)> m_onSuccess;
};

}  // namespace

SmartPointer<RepSessionClient> ConnectWithSessionManager(const ManagedConnectOptions& options,
                                                         RepContextCallback* contextCallback,
                                                         const std::function<void(RepSessionClient*)>& onSuccess) {
  // The manager is made once the service endpoints point at the bundled
  // peer: its connectivity test reads them when it is made.
  SessionManager* manager = nullptr;
  // Serves for the rest of the run: the manager may ask again.
  static talvo_tools::ServicePeer service;
  if (options.server.empty()) {
    // The dispatch server names the bundled rendering peer; the probe role
    // answers the connectivity test.
    const std::string script = options.workDir + "/service.json";
    // The script is written before the peer starts, since the peer is given its path. The number
    // passed last is 30 above the limit of the wait below, so 90 for the default 60.
    if (!talvo_tools::WriteTextFile(script, R"({"gd": {"body": "127.0.0.1\n"}})") ||
        !service.Start({"gd=127.0.0.1/dispatch/tls", "probe=127.0.0.1/probe", "address=127.0.0.1/address/tls"},
                       options.serverCert,
                       options.serverKey, script, options.boundSeconds + 30)) {
      Tell("cannot start the bundled service peer");
      return nullptr;
    }
    Tell("the bundled service peer plays the dispatch server at %s and the probes at %s",
         service.HostPort("gd").c_str(), service.HostPort("probe").c_str());
    // The other roles (the log collector) stay as the run set them.
    ServerAddressDefaults::Get().builtIn[0][ServerAddressManager::kPointerServer] = {service.HostPort("address")};
    ServerAddressDefaults::Get().builtIn[0][ServerAddressManager::kDispatchServer] = {service.HostPort("gd")};
    ServerAddressManager::InitWithAddressTheme(ServerAddressManager::kAddressTheme0);
    ServerAddressManager::Instance()->Reset();
    ServiceEndpoints& endpoints = ServiceEndpoints::Get();
    const std::string probe = "http://" + service.HostPort("probe");
    endpoints.wifiCheckUrl = probe + "/wifisignin.htm";
    endpoints.frontPageUrls[0] = probe + "/";
    endpoints.frontPageUrls[1] = probe + "/";
    manager = SessionManager::Instance();
    manager->SetDirectPort(options.renderPort);
  } else {
    HostAddr address;
    // An address that cannot be read ends the attempt before the manager is made or changed.
    if (!address.FromString(options.server)) {
      Tell("cannot read the address %s", options.server.c_str());
      return nullptr;
    }
    // Plain wins over a CA file in this line: with both set it says "nothing (plain)".
    Tell("static rendering server %s, verified against %s", options.server.c_str(),
         options.plain ? "nothing (plain)" : options.caFile.empty() ? "the system's anchors" : options.caFile.c_str());
    manager = SessionManager::Instance();
    manager->SetStaticZEVAddr(address);
  }

  ManagerNarrator narrator(options, contextCallback, onSuccess);
  // Set before Start, so that the first reports reach the narrator too.
  manager->SetDelegate(&narrator);
  manager->SetClientType(Dastrel::CLIENT_TYPE_PHONE);
  manager->SetClientVersion("1.0.0.0");
  manager->SetDeviceId(options.deviceId);
  if (!options.caFile.empty()) manager->SetCACertFile(FileSystem::PathString(options.caFile));
  manager->SetUseNonSecureSocket(options.plain);
  if (!manager->Start()) return nullptr;

  // Starts at the state before Start, so the first line appears when the manager has moved on from
  // it.
  SessionManager::State told = SessionManager::StateNotStart;
  bool waitingTold = false;
  platform::RunLoop::Main().RunUntil(
      [&] {
        SessionManager::State state = manager->GetState();
        // The condition is evaluated again and again by the run loop; comparing with the last
        // state told keeps it to one line for a change.
        if (state != told) {
          told = state;
          Tell("state %s", SessionManager::StateToText(state));
          // Told once, and just when an error came before it, so a short pass through this state
          // at the start stays quiet.
          if (state == SessionManager::StateWaitNetworkReady && narrator.errors > 0 && !waitingTold) {
            waitingTold = true;
            Tell("waiting for a network for at most %d s", options.boundSeconds);
          }
        }
        // Both are needed: the session comes with the success report, and the manager's own state
        // must have reached ready as well.
        return narrator.session && state == SessionManager::StateReady;
      },
      std::chrono::seconds(options.boundSeconds));
  // The narrator is a local and the manager a singleton that goes on living, so the delegate is
  // taken off before this function returns.
  manager->SetDelegate(nullptr);
  if (!narrator.session) Tell("no session became ready within %d s", options.boundSeconds);
  return narrator.session;
}
