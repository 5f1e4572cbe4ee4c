/*
 * Runs the client's network diagnostics against a service peer on loopback, and also gives another
 * bundled run a collector to take its log. Both parts steer the client by rewriting the
 * process-wide server table and then reloading the address registry, so the change outlasts the
 * call that made it. Progress is read from the outside: the peer's request lines show which log
 * chunks arrived, and the log directory shows which files are still waiting. Waits turn the main
 * loop up to a bound, so callbacks can be delivered while the caller waits.
 */
#include "tools/demo/NetworkDiagnosticsDemo.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/session/LogManager.h"
#include "client/session/NetworkDiagnostics.h"
#include "client/session/ServiceEndpoints.h"
#include "client/session/SessionManager.h"
#include "platform/foundation/RunLoop.h"
#include "tools/demo/ClientLibRun.h"
#include "tools/demo/Say.h"

using namespace quorvex;

namespace {

using talvo_demo::Say;

constexpr int kRunBoundSeconds = 90;
constexpr int kUploadBoundSeconds = 30;


// Turns the main loop instead of sleeping, because the delegate calls and uploads being waited for
// need it to run.
bool WaitUntil(const std::function<bool()>& predicate, int seconds) {
  return platform::RunLoop::Main().RunUntil(predicate, std::chrono::seconds(seconds));
}

// Puts a role's one server at hostPort, keeping the others, and reloads the
// registry from the built-in table.
void SetRole(ServerAddressManager::ServerId role, const std::string& hostPort) {
  // Every theme's table is changed, not only the one loaded next. The assignment replaces the
  // role's whole list, so no earlier address of that role stays behind as an alternative.
  for (auto& table : ServerAddressDefaults::Get().builtIn) table[role] = {hostPort};
  ServerAddressManager::InitWithAddressTheme(ServerAddressManager::kAddressTheme0);
  ServerAddressManager::Instance()->Reset();
}

// Matches the peer's own spelling of a request line, including the space after the colon. The
// count covers all the lines the peer returns, so a caller that wants one upload's share subtracts
// a count taken before it.
size_t CollectedChunks(talvo_tools::ServicePeer& peer) {
  std::vector<std::string> lines = peer.Requests();
  return std::count_if(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("\"path\": \"/collect2/\"") != std::string::npos; });
}

// The saved log files now.
std::vector<FileSystem::PathString> SavedLogFiles() {
  // The directory listing gives bare names; they are joined to the directory so that AllGone can
  // test them later.
  const FileSystem::PathString dir = LogManager::LogDirectory();
  std::vector<FileSystem::PathString> paths;
  for (const FileSystem::PathString& name : FileSystem::Instance()->GetFilesInDirectory(dir)) {
    paths.push_back(dir.Append(name));
  }
  return paths;
}

// True once none of files is left: each saved file is deleted after its
// last chunk was taken.
bool AllGone(const std::vector<FileSystem::PathString>& files) {
  // True for an empty list as well, which is why the callers also require that a chunk arrived.
  return std::none_of(files.begin(), files.end(),
                      [](const FileSystem::PathString& f) { return FileSystem::Instance()->IsFileExist(f); });
}

// Saves the log, uploads every saved file and waits until the collector
// took them all; the number of chunks that went.
size_t UploadAndCount(talvo_tools::ServicePeer& peer, const std::string& deviceId) {
  SessionManager* manager = SessionManager::Instance();
  const size_t before = CollectedChunks(peer);
  // The order matters: saving creates the files, the list is taken next, and only then does
  // sending start, since sent files disappear and would be missing from a later list.
  LogManager::Instance()->SaveLog(true);
  const std::vector<FileSystem::PathString> files = SavedLogFiles();
  LogManager::Instance()->SendSavedLogs(true, deviceId, manager->GetClientType(), manager->GetClientVersion());
  // A new chunk alone could be the first of several, and vanished files alone would hold for an
  // empty list, so both are required. A time-out is not reported: the result is then what arrived
  // so far, for example 5 - 3 = 2 chunks.
  WaitUntil([&] { return CollectedChunks(peer) > before && AllGone(files); }, kUploadBoundSeconds);
  return CollectedChunks(peer) - before;
}

// Prints the run's events and keeps the tally. The run is given a plain pointer to it, so it has
// to outlive the run.
class DiagnosticsNarrator : public NetworkDiagnosticsDelegate {
 public:
  // Polled by the wait in RunNetworkDiagnosticsDemo; set after the last test has been counted.
  bool done = false;
  int passed = 0;
  // Counts every result except a pass.
  int other = 0;

  void OnNetworkDiagnosticsTestStart(NetworkDiagnostics::Test test) override {
    Say("diagnostics: %s started", NetworkDiagnostics::TestToText(test));
  }
  void OnNetworkDiagnosticsTestComplete(NetworkDiagnostics::Test test, NetworkDiagnostics::TestResult result) override {
    Say("diagnostics: %s: %s", NetworkDiagnostics::TestToText(test), NetworkDiagnostics::TestResultToText(result));
    (result == NetworkDiagnostics::TestResultPassed ? passed : other)++;
  }
  void OnNetworkDiagnosticsAllTestComplete() override {
    Say("diagnostics: all tests completed (%d passed, %d not)", passed, other);
    done = true;
  }
  std::vector<ProxySocketStream::ProxySetting> OnNetworkDiagnosticsQueryProxySettings(const std::string& url) override {
    Say("diagnostics: no proxy is configured for %s; the proxy test is skipped", url.c_str());
    return {};
  }
};

}  // namespace

int RunNetworkDiagnosticsDemo(const std::string& deviceId) {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/talvo-diagnose-XXXXXX";
  if (!mkdtemp(pattern)) {
    Say("talvo: cannot make a temporary directory");
    return 1;
  }
  const std::string dir = pattern;
  // Removes the directory on every return from here on. Locals are destroyed in reverse order, so
  // the peer declared below is gone before the directory with its script and certificates.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { talvo_tools::RunCommand({"rm", "-rf", dir}, nullptr); }
  } cleanup{dir};
  // The client's log and files go to a throw-away home, never the user's.
  talvo_demo::PrepareAppHome(dir);
  talvo_tools::TestCertificates certificates;
  std::string log;
  if (!talvo_tools::MakeTestCa(dir, certificates, {"localhost"}, {"127.0.0.1"}, &log)) {
    Say("talvo: making the test certificates failed:\n%s", log.c_str());
    return 1;
  }
  // The black-list server counts one blocked connection: below the limit.
  const std::string script = dir + "/service.json";
  talvo_tools::ServicePeer peer;
  // The peer's limit is 90 + 30 + 30 = 150 s, so it outlasts both waits below with some room for
  // the set-up.
  if (!talvo_tools::WriteTextFile(script, R"({"tarsel": {"body": "1"}})") ||
      !peer.Start({"probe=127.0.0.1/probe", "gd=127.0.0.1/dispatch/tls", "tarsel=127.0.0.1/tarsel/tls",
                   "collector=127.0.0.1/collector/tls"},
                  certificates.serverCert, certificates.serverKey, script, kRunBoundSeconds + kUploadBoundSeconds + 30)) {
    Say("talvo: cannot start the bundled service peer");
    return 1;
  }
  Say("talvo: the bundled service peer plays the sign-in check page and the public sites at %s, a dispatch server "
       "at %s, the black-list server at %s and the log collector at %s",
       peer.HostPort("probe").c_str(), peer.HostPort("gd").c_str(), peer.HostPort("tarsel").c_str(),
       peer.HostPort("collector").c_str());
  // Unlike SetRole, this replaces the whole table: a role not listed here has no built-in address
  // left in it. The registry is reloaded only afterwards, or it would keep the earlier addresses.
  ServerAddressDefaults::Get().builtIn[0] = {{ServerAddressManager::kPointerServer, {"127.0.0.1:1"}},
                                            {ServerAddressManager::kDispatchServer, {peer.HostPort("gd")}},
                                            {ServerAddressManager::kTarselServer, {peer.HostPort("tarsel")}},
                                            {ServerAddressManager::kCollectorServer, {peer.HostPort("collector")}}};
  ServerAddressManager::InitWithAddressTheme(ServerAddressManager::kAddressTheme0);
  ServerAddressManager::Instance()->Reset();
  ServiceEndpoints& endpoints = ServiceEndpoints::Get();
  endpoints.wifiCheckUrl = "http://" + peer.HostPort("probe") + "/wifisignin.htm";
  for (std::string& url : endpoints.diagnosticsSiteUrls) url = "http://" + peer.HostPort("probe") + "/";
  SessionManager* manager = SessionManager::Instance();
  manager->SetClientType(Dastrel::CLIENT_TYPE_PHONE);
  manager->SetClientVersion("1.0.0.0");
  manager->SetDeviceId(deviceId);
  manager->SetCACertFile(FileSystem::PathString(certificates.caCertDer));
  // The log manager has a CA setting of its own; both must know the test CA before the run starts.
  LogManager::Instance()->SetCACertFile(FileSystem::PathString(certificates.caCertDer));

  DiagnosticsNarrator narrator;
  SmartPointer<NetworkDiagnostics> run = NetworkDiagnostics::Create(&narrator);
  if (!WaitUntil([&] { return narrator.done; }, kRunBoundSeconds)) {
    // The narrator is a local, so the run is cancelled before it goes out of scope.
    run->Cancel();
    Say("diagnostics: the run did not end within %d s", kRunBoundSeconds);
    return 1;
  }
  // The run saved the log and queued its upload itself, the files there
  // now with it.
  const std::vector<FileSystem::PathString> files = SavedLogFiles();
  // The peer is new, so any chunk belongs to this run and no earlier count is needed. A time-out
  // here only shows in the printed number; the result is still 0.
  WaitUntil([&] { return CollectedChunks(peer) > 0 && AllGone(files); }, kUploadBoundSeconds);
  Say("log: the diagnostics uploaded the client log to the collector in %zu chunk(s)", CollectedChunks(peer));
  return 0;
}

// On failure m_started stays false, which turns a later UploadRunLog into a no-op. The peer starts
// first because its address is needed for the server table.
bool RunLogCollector::Start(const talvo_tools::TestCertificates& certificates, int limitSeconds) {
  if (!m_peer.Start({"collector=127.0.0.1/collector/tls"}, certificates.serverCert, certificates.serverKey, "",
                    limitSeconds)) {
    Say("talvo: cannot start the bundled log collector");
    return false;
  }
  m_caFile = certificates.caCertDer;
  m_started = true;
  SetRole(ServerAddressManager::kCollectorServer, m_peer.HostPort("collector"));
  LogManager::Instance()->SetCACertFile(FileSystem::PathString(m_caFile));
  Say("talvo: the bundled log collector listens at %s", m_peer.HostPort("collector").c_str());
  return true;
}

void RunLogCollector::UploadRunLog(const std::string& deviceId) {
  if (!m_started) return;
  // Set again so that the upload goes to this peer even if the server table was rewritten since
  // Start.
  SetRole(ServerAddressManager::kCollectorServer, m_peer.HostPort("collector"));
  const size_t chunks = UploadAndCount(m_peer, deviceId);
  Say("log: uploaded the run's log to the collector at %s in %zu chunk(s)", m_peer.HostPort("collector").c_str(),
       chunks);
}
