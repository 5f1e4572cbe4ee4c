/*
 * Runs one dispatch query as a state machine whose steps are posted to the main thread. Start
 * posts the first request; when a fetch ends, ParseResponseStepLocked checks the transport and
 * HTTP results, looks up host names in the body and hands it to ParseReply. The outcome is a list
 * of servers, an error, or a referral, whose addresses go to m_pendingLBS and are asked one by one
 * until one gives a complete reply or none is left. Steps and results share m_lock, and the
 * completion is posted once a final state is set.
 */
#include "client/session/GDQuery.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/net/UrlParser.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"
#include "platform/net/HostResolver.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

constexpr const char* kReferPrefix = "LBS_REFER\t";
// Nine characters and the tab; it must change together with the prefix.
constexpr size_t kReferPrefixLength = 10;

// Indexed by the numeric value of State, so the order must match the enum, with
// StateErrorOtherServerError last as StateToText expects.
const char* const kStateNames[] = {
    "StateNotStart",
    "StateQueryGD",
    "StateParseResponse",
    "StateQueryLBS",
    "StateComplete",
    "StateCancel",
    "StateErrorConnectFailed",
    "StateErrorConnectTimeout",
    "StateErrorHttpError",
    "StateErrorBadResponse",
    "StateErrorNotSupportProtocolLevel",
    "StateErrorBadRequest",
    "StateErrorServerOverloaded",
    "StateErrorSecureChannelRequired",
    "StateErrorOtherServerError",
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Tokens of one line: runs of spaces and tabs separate, empty tokens are
// skipped.
std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// A body shorter than the prefix, even an empty one, simply compares unequal.
bool IsReferral(const std::string& body) { return body.compare(0, kReferPrefixLength, kReferPrefix) == 0; }

// Call only after IsReferral returned true: substr throws when the body is shorter than the
// prefix. A body that is just the prefix gives an empty line.
std::string ReferralLine(const std::string& body) {
  size_t end = body.find('\n', kReferPrefixLength);
  return body.substr(kReferPrefixLength,
                     end == std::string::npos ? std::string::npos : end - kReferPrefixLength);
}

// The first two lines that hold a token, as they stand.
void FirstTwoLines(const std::string& body, std::string* first, std::string* second,
                   bool* hasSecond) {
  *hasSecond = false;
  int found = 0;
  size_t start = 0;
  while (start <= body.size() && found < 2) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    if (!Tokens(line).empty()) {
      if (found == 0) {
        *first = line;
      } else {
        *second = line;
        *hasSecond = true;
      }
      ++found;
    }
    start = end + 1;
  }
}

// Guards both the port and the CA path below, so that a request reads them as a matching pair.
std::mutex& LbsEndpointMutex() {
  static std::mutex mutex;
  return mutex;
}
// Set only by SetLBSEndpointForTesting.
uint16_t g_lbsPortOverride = 0;
std::string& LbsCaOverride() {
  static std::string* path = new std::string;
  return *path;
}

}  // namespace

const char* GDQuery::StateToText(State state) {
  if (state < 0 || state > StateErrorOtherServerError) return "StateUnknown";
  return kStateNames[state];
}

// Accepts plain dotted IPv4 and returns empty for everything else, host names included.
// NamesToResolve and the resolver given to ParseReply both use it, so they agree on which tokens
// need a lookup.
std::string GDQuery::NumericIPv4(const std::string& token) {
  in_addr address;
  if (token.empty() || inet_pton(AF_INET, token.c_str(), &address) != 1) return std::string();
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return std::string();
  return text;
}

// Must pick its tokens from the same line as ParseReply does; a name missed here has no lookup
// result later and would make the reply bad.
std::vector<std::string> GDQuery::NamesToResolve(const std::string& body) {
  std::vector<std::string> tokens;
  if (IsReferral(body)) {
    tokens = Tokens(ReferralLine(body));
  } else {
    std::string first, second;
    bool hasSecond;
    FirstTwoLines(body, &first, &second, &hasSecond);
    tokens = Tokens(first);
  }
  std::vector<std::string> names;
  for (const std::string& token : tokens) {
    if (NumericIPv4(token).empty()) names.push_back(token);
  }
  return names;
}

// Works on its arguments alone, with no query state and no lock, and gets each token's address
// from resolve, where an empty string means none.
GDQuery::Reply GDQuery::ParseReply(const std::string& body, size_t pendingCount,
                                   Resolver resolve) {
  Reply reply;
  if (IsReferral(body)) {
    reply.referral = true;
    std::vector<std::string> tokens = Tokens(ReferralLine(body));
    for (const std::string& token : tokens) {
      std::string dotted = resolve(token);
      // One unusable address rejects the whole referral, and FinishParseLocked may then still move
      // on to a server waiting from earlier.
      if (dotted.empty() || dotted == "0.0.0.0") {
        reply.mark = "Bad refer response: " + body;
        reply.outcome = StateErrorBadResponse;
        return reply;
      }
      reply.addresses.push_back(dotted);
    }
    // An empty referral is an error only when no server is waiting; with two still pending it
    // passes, and the next of them is asked.
    if (reply.addresses.empty() && pendingCount == 0) {
      reply.mark = "Empty refer response";
      reply.outcome = StateErrorBadResponse;
      return reply;
    }
    reply.mark = "Refer to LBS ";
    for (const std::string& token : tokens) reply.mark += token + " ";
    reply.outcome = StateQueryLBS;
    return reply;
  }

  std::string first, second;
  bool hasSecond;
  FirstTwoLines(body, &first, &second, &hasSecond);
  bool bad = false;
  for (const std::string& token : Tokens(first)) {
    std::string dotted = resolve(token);
    if (dotted.empty()) {
      // Only the address list stops here. The second line is still parsed, so a failed reply keeps
      // its message and variables.
      bad = true;
      break;
    }
    reply.addresses.push_back(dotted);
  }
  if (hasSecond) {
    reply.clientMessage = second;
    size_t start = 0;
    while (start <= second.size()) {
      size_t end = second.find(';', start);
      if (end == std::string::npos) end = second.size();
      std::string item = second.substr(start, end - start);
      // Advanced before the continue below, or a piece without "=" would be read forever.
      start = end + 1;
      size_t begin = 0;
      while (begin < item.size() && IsBlank(item[begin])) ++begin;
      // The first "=" splits the item, so a value may contain more of them. Blanks are trimmed
      // around the key but not the value: " GD_DC = 7" stores " 7" under "GD_DC". A repeated key
      // keeps its last value.
      size_t equals = item.find('=', begin);
      if (equals == std::string::npos) continue;
      size_t keyEnd = equals;
      while (keyEnd > begin && IsBlank(item[keyEnd - 1])) --keyEnd;
      reply.variables[item.substr(begin, keyEnd - begin)] = item.substr(equals + 1);
    }
  }
  if (bad) {
    reply.mark = "Bad response: " + body;
    reply.outcome = StateErrorBadResponse;
  } else if (reply.addresses.empty()) {
    reply.mark = "Empty response";
    reply.outcome = StateErrorBadResponse;
  } else {
    const std::string& code = reply.addresses.front();
    if (code == "0.0.0.0") {
      reply.outcome = StateErrorNotSupportProtocolLevel;
    } else if (code == "0.0.0.1") {
      reply.outcome = StateErrorBadRequest;
    } else if (code == "0.0.0.2") {
      reply.outcome = StateErrorServerOverloaded;
    } else if (code == "0.0.0.3") {
      reply.outcome = StateErrorSecureChannelRequired;
    } else if (code.compare(0, 6, "0.0.0.") == 0) {
      reply.outcome = StateErrorOtherServerError;
    } else {
      reply.outcome = StateComplete;
    }
  }
  return reply;
}

// Applies to the whole process and to referral requests only; port 0 switches both overrides off.
void GDQuery::SetLBSEndpointForTesting(uint16_t port, const FileSystem::PathString& caFile) {
  std::lock_guard<std::mutex> guard(LbsEndpointMutex());
  g_lbsPortOverride = port;
  LbsCaOverride() = caFile.GetString();
}

SmartPointer<GDQuery> GDQuery::Create(const std::string& server) {
  return SmartPointer<GDQuery>(new GDQuery(server));
}

GDQuery::GDQuery(std::string server) : m_server(std::move(server)) {}

GDQuery::~GDQuery() = default;

void GDQuery::SetClientType(Dastrel::CLIENT_TYPE type) {
  ScopeLocker locker(m_lock);
  m_clientType = type;
}

void GDQuery::SetClientVersion(const std::string& version) {
  ScopeLocker locker(m_lock);
  m_clientVersion = version;
}

void GDQuery::SetCACertificateFile(const std::string& path) {
  ScopeLocker locker(m_lock);
  m_caFile = path;
}

void GDQuery::SetDeviceId(const std::string& deviceId) {
  ScopeLocker locker(m_lock);
  m_deviceId = deviceId;
}

void GDQuery::SetExtraRequestParameters(const std::string& parameters) {
  ScopeLocker locker(m_lock);
  m_extraParameters = parameters;
}

bool GDQuery::Start(Closure completion) {
  ScopeLocker locker(m_lock);
  // m_state stays StateNotStart until the posted step runs, so m_started is what stops a second
  // Start in between. A query is used once.
  if (m_started || m_state != StateNotStart) return false;
  m_started = true;
  m_completion = std::move(completion);
  m_startTime = MonotonicStamp();
  m_endTime = MonotonicStamp();
  PostGoToState(StateQueryGD);
  return true;
}

GDQuery::State GDQuery::GetState() const {
  ScopeLocker locker(m_lock);
  return m_state;
}

int32_t GDQuery::GetLastError() const {
  ScopeLocker locker(m_lock);
  return m_lastError;
}

// Each request restarts the clock, so after a referral this covers the last server asked, not the
// whole query. Read it once the query has finished; before a request has been timed it is -1.
int32_t GDQuery::GetQueryTime() const {
  ScopeLocker locker(m_lock);
  if (m_startTime.IsNull() || m_endTime.IsNull()) return -1;
  return static_cast<int32_t>(m_endTime - m_startTime);
}

std::vector<std::string> GDQuery::GetRBSIPs() const {
  ScopeLocker locker(m_lock);
  return m_rbsIPs;
}

std::string GDQuery::GetClientMessage() const {
  ScopeLocker locker(m_lock);
  return m_clientMessage;
}

std::string GDQuery::GetClientVariable(const std::string& key) const {
  ScopeLocker locker(m_lock);
  auto it = m_clientVariables.find(key);
  return it == m_clientVariables.end() ? std::string() : it->second;
}

void GDQuery::Mark(const char* format, ...) {
  char text[LogManager::kMaxLineLength + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed on through "%s" because the finished text can hold percent signs, as URLs and server
  // replies do, which must not be read as a format again.
  LogManager::Instance()->Channel("gd")->Mark(this, "%s", text);
}

// Requests never lead straight to an outcome: a timeout, too, goes from StateQueryGD through
// StateParseResponse to StateErrorConnectTimeout. A new state therefore needs its place here as
// well as in GoToStateLocked.
bool GDQuery::IsLegalTransition(State from, State to) {
  switch (to) {
    case StateNotStart:
      return false;
    case StateQueryGD:
      return from == StateNotStart;
    case StateParseResponse:
      return from == StateQueryGD || from == StateQueryLBS;
    default:
      // The next server's request and every outcome follow a parsed reply.
      return from == StateParseResponse;
  }
}

void GDQuery::SetStateLocked(State next) {
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, next), "GDQuery", StateToText(m_state), StateToText(next));
  m_state = next;
}

// Callers hold m_lock, which GoToState takes itself, so the next step is posted rather than
// called.
void GDQuery::PostGoToState(State state) {
  TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(this, &GDQuery::GoToState, state));
}

// The path already carries "?v=3", hence the leading "&". Extra parameters are appended as they
// stand and must already be encoded. m_targetHost has to be set beforehand.
std::string GDQuery::BuildURLLocked(const char* path) const {
  std::string url = "https://" + m_targetHost + path + "&pv=" + std::to_string(kProtocolLevel) +
                    "&pr=" + UrlEncode(m_pr) + "&gi=" + UrlEncode(m_gi) +
                    "&ct=" + UrlEncode(Dastrel::ClientTypeToString(m_clientType)) +
                    "&nocache=1&did=" + UrlEncode(m_deviceId) + "&cv=" + UrlEncode(m_clientVersion);
  if (!m_extraParameters.empty()) url += "&" + m_extraParameters;
  return url;
}

void GDQuery::SendRequestLocked(bool dispatch) {
  std::string url;
  if (dispatch) {
    m_targetHost = m_server;
    url = BuildURLLocked("/dispatch/?v=3");
    m_fetcher = URLFetcher::Create(url);
    m_fetcher->SetTimeoutMS(kDispatchTimeoutMs);
    if (!m_caFile.empty()) m_fetcher->SetCACertificateFile(m_caFile);
    SetStateLocked(StateQueryGD);
    Mark("Send request to GD %s", url.c_str());
  } else {
    // Needs a non-empty m_pendingLBS, which GoToStateLocked checks, since the remainder by zero is
    // undefined. The chosen entry is erased so that a failure moves on to another one.
    size_t index = static_cast<size_t>(rand()) % m_pendingLBS.size();
    m_targetHost = m_pendingLBS[index];
    m_pendingLBS.erase(m_pendingLBS.begin() + static_cast<std::ptrdiff_t>(index));
    uint16_t testPort;
    std::string testCa;
    {
      std::lock_guard<std::mutex> guard(LbsEndpointMutex());
      testPort = g_lbsPortOverride;
      testCa = LbsCaOverride();
    }
    std::string host = m_targetHost;
    if (testPort) m_targetHost += ":" + std::to_string(testPort);
    url = BuildURLLocked("/switch/?v=3");
    // The port was needed only for the URL; the log entry written in FinishParseLocked names the
    // bare host.
    m_targetHost = host;
    m_fetcher = URLFetcher::Create(url);
    if (testPort && !testCa.empty()) m_fetcher->SetCACertificateFile(testCa);
    SetStateLocked(StateQueryLBS);
    Mark("Send request to LBS %s", url.c_str());
  }
  m_startTime = MonotonicStamp::Now();
  // Set before the fetch begins, so the query holds itself alive until OnURLFetchCompleted takes
  // this reference out.
  m_selfWhileFetching = this;
  if (!m_fetcher->AsyncStart(this)) {
    m_selfWhileFetching = nullptr;
    m_endTime = MonotonicStamp::Now();
    // A fetch that could not start still goes through the parse step, which reads the fetcher's
    // error and ends or continues the query as usual.
    PostGoToState(StateParseResponse);
  }
}

void GDQuery::GoToState(State state) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  GoToStateLocked(state);
}

void GDQuery::GoToStateLocked(State state) {
  Mark("Goto %s", StateToText(state));
  switch (state) {
    case StateQueryGD:
      SendRequestLocked(true);
      break;
    case StateQueryLBS:
      if (m_pendingLBS.empty()) {
        // Calls the locked form directly because m_lock is already held. The state is still
        // StateParseResponse at this point, so the move to an error is legal.
        GoToStateLocked(StateErrorBadResponse);
      } else {
        SendRequestLocked(false);
      }
      break;
    case StateParseResponse:
      ParseResponseStepLocked();
      break;
    case StateComplete:
    case StateCancel:
    case StateErrorConnectFailed:
    case StateErrorConnectTimeout:
    case StateErrorHttpError:
    case StateErrorBadResponse:
    case StateErrorNotSupportProtocolLevel:
    case StateErrorBadRequest:
    case StateErrorServerOverloaded:
    case StateErrorSecureChannelRequired:
    case StateErrorOtherServerError:
      SetStateLocked(state);
      // Posted, not called, because m_lock is held here and the receiver reads the results through
      // getters that take it.
      if (m_completion) TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(m_completion));
      break;
    case StateNotStart:
      break;
  }
}

void GDQuery::ParseResponseStepLocked() {
  // Saved before the state changes: it tells whether the dispatch server or a referred one
  // answered, which decides the log entry and whether another server is tried.
  State prev = m_state;
  SetStateLocked(StateParseResponse);
  if (!m_fetcher) return;
  // Stored ahead of the checks so that it is set for failures too; GDManager recognises a rejected
  // certificate by it.
  m_lastError = static_cast<int32_t>(m_fetcher->GetErrorCode());
  if (m_fetcher->IsTimeout()) {
    FinishParseLocked(prev, StateErrorConnectTimeout, "Timeout");
    return;
  }
  if (m_fetcher->IsError()) {
    std::string text = m_fetcher->GetErrorText();
    Mark("URLFetcher error %s", text.c_str());
    FinishParseLocked(prev, StateErrorConnectFailed, "URLFetcher:" + text);
    return;
  }
  long status = m_fetcher->GetLastHTTPStatuCode();
  if (status != 200) {
    char text[64];
    snprintf(text, sizeof text, "HTTPStatus:%ld", status);
    FinishParseLocked(prev, StateErrorHttpError, text);
    return;
  }
  // The lookups finish in later callbacks, so what the parse needs is kept in fields rather than
  // locals.
  m_parsePrev = prev;
  m_parseBody = m_fetcher->GetResponseContent();
  m_namesToResolve = NamesToResolve(m_parseBody);
  m_nextName = 0;
  m_resolvedNames.clear();
  ResolveNextNameLocked();
}

// Names in a reply are looked up one at a time, off the main thread, and the
// first that gives no address ends the lookups: the grammar stops there.
void GDQuery::ResolveNextNameLocked() {
  if (m_nextName < m_namesToResolve.size()) {
    std::string name = m_namesToResolve[m_nextName++];
    // A name that occurs twice is looked up once: for "a b a" the second "a" is passed over.
    if (m_resolvedNames.count(name)) {
      ResolveNextNameLocked();
      return;
    }
    SmartPointer<GDQuery> self(this);
    platform::HostResolver::RequestId id = platform::HostResolver::Start(
        name, [self, name](std::vector<platform::SocketAddress> addresses) {
          std::string dotted;
          // Takes the first IPv4 address and skips other families; a host without one counts as
          // not resolved.
          for (const platform::SocketAddress& address : addresses) {
            if (address.Family() == AF_INET) {
              dotted = address.ToString();
              break;
            }
          }
          self->OnNameResolved(name, dotted);
        });
    // An id of 0 is handled as a name without an address, so the query still reaches an outcome.
    if (id == 0) OnNameResolvedLocked(name, std::string());
    return;
  }

  // Moved out for the grammar's resolver, a callback that cannot name the
  // lock; the lookups are over.
  std::map<std::string, std::string> names;
  names.swap(m_resolvedNames);
  // Numeric tokens are answered at once, names from the finished lookups. A name that gave nothing
  // comes back empty, and ParseReply stops there, before the names that were never looked up.
  Reply reply = ParseReply(m_parseBody, m_pendingLBS.size(), [&names](const std::string& token) {
    std::string dotted = NumericIPv4(token);
    if (!dotted.empty()) return dotted;
    auto it = names.find(token);
    return it == names.end() ? std::string() : it->second;
  });
  m_parseBody.clear();
  if (reply.referral) {
    // Appended, not replaced, so servers left from an earlier referral stay in the running.
    m_pendingLBS.insert(m_pendingLBS.end(), reply.addresses.begin(), reply.addresses.end());
  } else {
    m_rbsIPs = std::move(reply.addresses);
    m_clientMessage = std::move(reply.clientMessage);
    m_clientVariables = std::move(reply.variables);
  }
  if (!reply.mark.empty()) Mark("%s", reply.mark.c_str());
  bool usable = reply.outcome == StateQueryLBS || reply.outcome == StateComplete;
  FinishParseLocked(m_parsePrev, reply.outcome,
                    usable ? std::string() : std::string("GD:") + StateToText(reply.outcome));
}

void GDQuery::OnNameResolved(std::string name, std::string dotted) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  OnNameResolvedLocked(name, dotted);
}

void GDQuery::OnNameResolvedLocked(const std::string& name, const std::string& dotted) {
  m_resolvedNames[name] = dotted;
  // Jumps to the end of the list: with names a, b and c, a failure of b means c is never looked up
  // and parsing starts at once.
  if (dotted.empty()) m_nextName = m_namesToResolve.size();
  ResolveNextNameLocked();
}

void GDQuery::FinishParseLocked(State prev, State outcome, const std::string& failure) {
  // Worked out before the outcome may be changed below, so a server that failed is logged as
  // failed even when the query goes on.
  bool success = outcome == StateQueryLBS || outcome == StateComplete;
  LogManager* log = LogManager::Instance();
  if (prev == StateQueryGD) {
    log->LogGDQuery(m_startTime, m_targetHost, success, m_endTime, failure);
  } else if (prev == StateQueryLBS) {
    log->LogLBSQuery(m_startTime, m_targetHost, success, m_endTime, failure);
  }
  // With A and B referred and A timing out, the outcome becomes StateQueryLBS and B is asked. A
  // failure of the dispatch server itself gets no such second try.
  if (prev == StateQueryLBS && outcome != StateComplete && !m_pendingLBS.empty()) {
    outcome = StateQueryLBS;
  }
  PostGoToState(outcome);
  // From here on a late completion from this fetcher no longer matches m_fetcher and is ignored by
  // OnURLFetchCompleted.
  m_fetcher = nullptr;
}

void GDQuery::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string&) {
  // Taken before the lock, so time spent waiting for it does not count towards the query time.
  MonotonicStamp now = MonotonicStamp::Now();
  // Released after the lock: this may be the last reference.
  SmartPointer<GDQuery> keep;
  ScopeLocker locker(m_lock);
  if (!fetcher || fetcher != m_fetcher) return;
  keep.swap(m_selfWhileFetching);
  m_endTime = now;
  PostGoToState(StateParseResponse);
}

}  // namespace quorvex
