#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "client/session/Dastrel.h"
#include "client/session/MonotonicStamp.h"

namespace quorvex {

// Asks one dispatch server which rendering servers to use, following its
// referrals to load-balancer servers until one answers with a list.
// Threads: setters and getters from any thread; transitions run only as
// closures posted to the main thread, and so do the name lookups' answers and
// the completion. m_lock guards every field but the server. Owned through
// SmartPointer by its creator (the dispatch manager); posted transitions, a
// lookup and a fetch in flight hold references, so it dies after its last
// transition has run.
class GDQuery : public SmartObjectBase, public URLFetcherCallback {
 public:
  enum State : int {
    StateNotStart = 0,
    StateQueryGD = 1,
    StateParseResponse = 2,
    StateQueryLBS = 3,
    StateComplete = 4,
    StateCancel = 5,
    StateErrorConnectFailed = 6,
    StateErrorConnectTimeout = 7,
    StateErrorHttpError = 8,
    StateErrorBadResponse = 9,
    StateErrorNotSupportProtocolLevel = 10,
    StateErrorBadRequest = 11,
    StateErrorServerOverloaded = 12,
    StateErrorSecureChannelRequired = 13,
    StateErrorOtherServerError = 14,
  };

  static constexpr int kProtocolLevel = 33;
  static constexpr long kDispatchTimeoutMs = 32000;

  // One reply body read by the grammar. A referral adds addresses to the
  // pending load balancers; a normal reply replaces the server list, the
  // client message and the variables.
  struct Reply {
    bool referral = false;
    State outcome = StateErrorBadResponse;
    // The log mark the reply calls for; empty when none.
    std::string mark;
    // Referral: dotted addresses to add to the pending list. Normal reply:
    // the rendering-server list.
    std::vector<std::string> addresses;
    std::string clientMessage;
    std::map<std::string, std::string> variables;
  };
  // A token's dotted IPv4 form, or empty when it names no IPv4 address.
  // Called during ParseReply only.
  using Resolver = Callback<std::string(const std::string& token)>;
  // Reads a body. pendingCount: load balancers still pending before the
  // reply (a referral that adds none is still usable then).
  static Reply ParseReply(const std::string& body, size_t pendingCount, Resolver resolve);
  // The tokens of a body that are host names (not dotted IPv4 addresses),
  // in the order the grammar reads them.
  static std::vector<std::string> NamesToResolve(const std::string& body);
  // The dotted form of a numeric IPv4 token; empty for anything else.
  static std::string NumericIPv4(const std::string& token);

  static SmartPointer<GDQuery> Create(const std::string& server);

  void SetClientType(Dastrel::CLIENT_TYPE type);
  void SetClientVersion(const std::string& version);
  void SetCACertificateFile(const std::string& path);
  void SetDeviceId(const std::string& deviceId);
  void SetExtraRequestParameters(const std::string& parameters);

  // Only once, from StateNotStart (else false, and the completion is
  // destroyed unrun); the completion is posted to the main thread when the
  // query reaches a final state.
  bool Start(Closure completion);
  // A transition; main thread only (posted).
  void GoToState(State state);

  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

  State GetState() const;
  int32_t GetLastError() const;
  // Milliseconds of the last finished request; -1 before any answer.
  int32_t GetQueryTime() const;
  // The answer of a completed query (empty before).
  std::vector<std::string> GetRBSIPs() const;
  std::string GetClientMessage() const;
  std::string GetClientVariable(const std::string& key) const;
  const std::string& GetServer() const { return m_server; }

  static const char* StateToText(State state);
  static bool IsFinalState(State state) { return state == StateComplete || state >= StateCancel; }
  // A query goes: the dispatch request, its reply parsed, then either an
  // outcome or a load balancer's request and its reply again. A debug build
  // aborts on any other step.
  static bool IsLegalTransition(State from, State to);

  // Test-only: load-balancer requests go to this port and trust this CA file
  // (port 0 restores 443 and the default trust).
  static void SetLBSEndpointForTesting(uint16_t port, const FileSystem::PathString& caFile);

 private:
  explicit GDQuery(std::string server);
  ~GDQuery() override;

  void GoToStateLocked(State state) REQUIRES(m_lock);
  // The one writer of the stored state; checks the step.
  void SetStateLocked(State next) REQUIRES(m_lock);
  std::string BuildURLLocked(const char* path) const REQUIRES(m_lock);
  void SendRequestLocked(bool dispatch) REQUIRES(m_lock);
  void ParseResponseStepLocked() REQUIRES(m_lock);
  void ResolveNextNameLocked() REQUIRES(m_lock);
  void OnNameResolved(std::string name, std::string dotted);
  void OnNameResolvedLocked(const std::string& name, const std::string& dotted) REQUIRES(m_lock);
  void FinishParseLocked(State prev, State outcome, const std::string& failure) REQUIRES(m_lock);
  void PostGoToState(State state);
  void Mark(const char* format, ...) __attribute__((format(printf, 2, 3)));

  mutable Lock m_lock;
  State m_state GUARDED_BY(m_lock) = StateNotStart;
  bool m_started GUARDED_BY(m_lock) = false;
  int32_t m_lastError GUARDED_BY(m_lock) = 0;
  const std::string m_server;
  Dastrel::CLIENT_TYPE m_clientType GUARDED_BY(m_lock) = Dastrel::CLIENT_TYPE_UNKNOWN;
  std::string m_clientVersion GUARDED_BY(m_lock);
  std::string m_caFile GUARDED_BY(m_lock);
  std::string m_deviceId GUARDED_BY(m_lock);
  std::string m_pr GUARDED_BY(m_lock);
  std::string m_gi GUARDED_BY(m_lock);
  std::string m_extraParameters GUARDED_BY(m_lock);
  std::string m_targetHost GUARDED_BY(m_lock);
  MonotonicStamp m_startTime GUARDED_BY(m_lock);
  MonotonicStamp m_endTime GUARDED_BY(m_lock);
  SmartPointer<URLFetcher> m_fetcher GUARDED_BY(m_lock);
  // Keeps the query alive while its fetch may still call back.
  SmartPointer<GDQuery> m_selfWhileFetching GUARDED_BY(m_lock);
  Closure m_completion GUARDED_BY(m_lock);
  std::deque<std::string> m_pendingLBS GUARDED_BY(m_lock);
  std::vector<std::string> m_rbsIPs GUARDED_BY(m_lock);
  std::string m_clientMessage GUARDED_BY(m_lock);
  std::map<std::string, std::string> m_clientVariables GUARDED_BY(m_lock);

  // Reply parse in progress: the state it came from, the body, and the
  // names looked up one after another off the main thread.
  State m_parsePrev GUARDED_BY(m_lock) = StateNotStart;
  std::string m_parseBody GUARDED_BY(m_lock);
  std::vector<std::string> m_namesToResolve GUARDED_BY(m_lock);
  size_t m_nextName GUARDED_BY(m_lock) = 0;
  std::map<std::string, std::string> m_resolvedNames GUARDED_BY(m_lock);
};

}  // namespace quorvex
