/*
 * Talks to the sync and notification servers: it fetches sign-in data and a base id, pulls and
 * pushes versioned snapshots, and keeps a wait for changes going per sync type. Blocking posts go
 * through Request, and their replies, like those of the waits, are judged by ProcessHttpResult.
 * The wait loop goes from QueueCycle through DoKeepSyncing, OnWaitAnswered and FetchLatest back to
 * QueueCycle, each step tied to a run flag. The version cache and the wait table are shared under
 * m_lock, which is not held during network calls. SetUp supplies the account fields, so it belongs
 * before the requests that send them.
 */
#include "sync/core/SarvikClient.h"

#include <charconv>

#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "sync/core/SyncLocalStore.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"
#include "sync/core/TextDiff.h"

namespace quorvex {

namespace {

// Server error codes 0..6 as client results; any other code is a failure.
constexpr SarvikClient::Result kErrorCodeResults[] = {
    SarvikClient::kOK,     SarvikClient::kFailed,      SarvikClient::kFailed,    SarvikClient::kConflict,
    SarvikClient::kFailed, SarvikClient::kServerCode5, SarvikClient::kOutOfStep,
};

// A missing key or a non-object gives a shared null value, so lookups can be chained: asking the
// result for "text" is fine even when "data" was absent.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(key, key + strlen(key));
  return found ? *found : kNull;
}

// A whole number in the 32-bit signed range, as the servers' integers are.
bool IsInteger(const Json::Value& value) { return value.isInt(); }

// Turns an HTTP outcome into a client result and fills json on the way. For example, status 0
// gives kNoAnswer, and status 200 with error_code 3 gives kConflict.
SarvikClient::Result ProcessHttpResult(const HttpGetter::Result& result, Json::Value& json, uint32_t maxValues) {
  if (result.status == 0) return SarvikClient::kNoAnswer;
  if (result.status != 200 || result.body.empty()) return SarvikClient::kFailed;
  // Counted on the raw text before parsing, because many tiny values take far more memory as a
  // tree than as text.
  if (!HasAtMostJsonValues(result.body, maxValues)) {
    DebugStringPrintf("SarvikClient: refused a reply of %zu bytes holding more than %u JSON values.",
                      result.body.size(), maxValues);
    return SarvikClient::kFailed;
  }
  if (!ParseJson(result.body, json) || !json.isObject()) return SarvikClient::kFailed;
  const Json::Value& code = Member(json, "error_code");
  if (!IsInteger(code)) return SarvikClient::kFailed;
  int value = code.asInt();
  // These bounds must match the table, which has entries for the indexes 0 to 6.
  if (value < 0 || value > 6) return SarvikClient::kFailed;
  return kErrorCodeResults[value];
}

// "https://host:port/..." -> "https://host:port"
std::string Origin(const std::string& url) {
  // The search for the slash starts behind "://", so the scheme's own slashes are passed over.
  // With "https" the separator is at 5 and the search starts at 8. A URL without a path comes back
  // whole.
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace

// ---- SarvikClient ----

SarvikClient::SarvikClient(const std::string& syncServerUrl, const std::string& notificationServerUrl,
                           SmartPointer<HttpGetter> httpGetter)
    : m_syncServerUrl(syncServerUrl),
      m_notificationServerUrl(notificationServerUrl),
      m_httpGetter(std::move(httpGetter)) {}

// All three values change under one lock, so AccountFields cannot mix the token of one account
// with the user id of another.
void SarvikClient::SetUp(const std::string& authToken, const std::string& userId, const std::string& talvoId) {
  ScopeLocker locker(m_lock);
  m_authToken = authToken;
  m_userId = userId;
  m_talvoId = talvoId;
}

// The pointer is not owned. FetchLatest copies it under the lock and calls it after unlocking, so
// the delegate must stay valid for a call already under way.
void SarvikClient::SetDelegate(SarvikClientDelegate* delegate) {
  ScopeLocker locker(m_lock);
  m_delegate = delegate;
}

// Puts one slash between base and name whether or not the base ends in one: "b" and "b/" both give
// "b/get".
std::string SarvikClient::BuildUrl(const std::string& name, bool toSyncServer) const {
  const std::string& base = toSyncServer ? m_syncServerUrl : m_notificationServerUrl;
  if (!base.empty() && base.back() == '/') return base + name;
  return base + "/" + name;
}

// The wait listens on this key and UpdateServerWaitUpdateVersion writes to it, so both must build
// it here. It contains the user id and so depends on SetUp.
std::string SarvikClient::BuildWaitUpdateKey(SyncType type) const {
  ScopeLocker locker(m_lock);
  return m_userId + "-" + ToString(type) + "-ready";
}

// ---- SarvikClientImpl ----

SarvikClientImpl::SarvikClientImpl(const std::string& syncServerUrl, const std::string& notificationServerUrl,
                                   SmartPointer<HttpGetter> httpGetter, SyncLocalStore* localStore)
    : SarvikClient(syncServerUrl, notificationServerUrl, std::move(httpGetter)), m_localStore(localStore) {
  GetWaitTaskRunner();
}

// All instances share one runner, created on the first call; C++ makes the initialisation of a
// local static thread-safe. The static is a plain pointer, so nothing here destroys the runner at
// exit.
ThreadTaskRunner* SarvikClientImpl::GetWaitTaskRunner() {
  static ThreadTaskRunner* const runner = ThreadTaskRunner::Create("SarvikClient").Detach();
  return runner;
}

// The path is kept for the getters that later waits create and also handed to the getter of the
// blocking requests. A wait already in flight goes on with what it started with.
void SarvikClientImpl::SetCACertificateFile(const std::string& path) {
  {
    ScopeLocker locker(m_lock);
    m_caFile = path;
  }
  if (m_httpGetter) m_httpGetter->SetCACertificateFile(path);
}

bool SarvikClientImpl::IsWaitInFlightForTesting(SyncType type) const {
  ScopeLocker locker(m_lock);
  auto found = m_waits.find(type);
  return found != m_waits.end() && found->second.inFlight;
}

void SarvikClientImpl::SetWaitTimeoutMs(uint32_t ms) {
  ScopeLocker locker(m_lock);
  m_waitTimeoutMs = ms;
}

void SarvikClientImpl::SetReplyLimits(const ReplyLimits& limits) {
  ScopeLocker locker(m_lock);
  m_limits = limits;
}

// Returns a copy, so one request works with one set of limits even if they are changed meanwhile.
SarvikClientImpl::ReplyLimits SarvikClientImpl::Limits() const {
  ScopeLocker locker(m_lock);
  return m_limits;
}

HttpGetter::Fields SarvikClientImpl::AccountFields() const {
  ScopeLocker locker(m_lock);
  return {{"token", m_authToken}, {"user_id", m_userId}, {"talvo_id", m_talvoId}};
}

// Blocks until the reply is in. The answer receives whatever was parsed, even on an error, so
// callers look at the result first; a null answer means that only delivery matters.
SarvikClient::Result SarvikClientImpl::Request(HttpGetter* getter, const std::string& name, bool toSyncServer,
                                               const HttpGetter::Fields& fields, Json::Value* answer) {
  if (!getter) return kFailed;
  const ReplyLimits limits = Limits();
  Json::Value json;
  // The raw body lives only in the block below, so it is freed before the parsed answer is handed
  // over.
  Result r;
  {
    // Only "get_data" replies carry a snapshot.
    HttpGetter::Result result =
        getter->GetData(BuildUrl(name, toSyncServer), HttpGetter::kPost, fields, kRequestTimeoutMs,
                        name == "get_data" ? limits.maxDataReplyBytes : limits.maxReplyBytes);
    r = ProcessHttpResult(result, json, limits.maxReplyValues);
  }
  if (answer) answer->swap(json);
  return r;
}

// When the reply has no string under "auth_url", url keeps its old value although the result is
// kOK.
SarvikClient::Result SarvikClientImpl::GetAuthUrl(std::string& url) {
  Json::Value answer;
  Result r = Request(m_httpGetter.get(), "get_auth_url", true,
                     {{"redirect_uri", Origin(m_syncServerUrl) + "/oauth2callback/"}}, &answer);
  if (r != kOK) return r;
  const Json::Value& value = Member(answer, "auth_url");
  if (value.isString()) url = value.asString();
  return kOK;
}

SarvikClient::Result SarvikClientImpl::GetAuthToken(const std::string& code, AuthTokenPack& pack) {
  Json::Value answer;
  // The same redirect_uri as in GetAuthUrl: OAuth 2.0 requires the token request to repeat the one
  // the code was issued for.
  Result r = Request(m_httpGetter.get(), "get_auth_token", true,
                     {{"redirect_uri", Origin(m_syncServerUrl) + "/oauth2callback/"}, {"code", code}}, &answer);
  if (r != kOK) return r;
  const Json::Value& token = Member(answer, "auth_token");
  const Json::Value& user = Member(answer, "user_id");
  // A missing or mistyped value empties the field, so nothing from an earlier use of pack remains.
  pack.authToken = token.isString() ? token.asString() : std::string();
  pack.userId = user.isString() ? user.asString() : std::string();
  return kOK;
}

SarvikClient::Result SarvikClientImpl::GetSyncIdBasedId(const std::string& /*talvoId*/, int64_t& baseId) {
  const int64_t localBaseId = m_localStore ? m_localStore->LoadBaseId() : -1;
  Json::Value answer;
  Result r = Request(m_httpGetter.get(), "get_base_id", true, AccountFields(), &answer);
  if (r != kOK) return r;
  const Json::Value& isNew = Member(answer, "is_new");
  // The server takes this client for a new one while the store already has a base id: the two
  // sides disagree about the past, so the stored id is not replaced.
  if (isNew.isBool() && isNew.asBool() && localBaseId >= 0) return kOutOfStep;
  const Json::Value& value = Member(answer, "base_id");
  if (!IsInteger(value)) return kFailed;
  // Ids are k * 10000 + base id: a base id out of that range could meet
  // another client's ids.
  if (value.asInt64() < 0 || value.asInt64() >= 10000) return kFailed;
  // Only 0 to 9999 gets here. A base id of 10007 would produce the same numbers as 7 does with the
  // next k.
  baseId = value.asInt64();
  if (m_localStore) m_localStore->SaveBaseId(baseId);
  return kOK;
}

// Pulls the newest snapshot, as a patch on the known version or as full text. The cached version
// is copied out, because the lock is not held while the request blocks.
SarvikClient::Result SarvikClientImpl::GetLatestServerData(SyncType type, bool fromServer, int64_t& version,
                                                           std::string& data) {
  CachedVersion cached;
  bool hasCache;
  {
    ScopeLocker locker(m_lock);
    auto found = m_cache.find(type);
    hasCache = found != m_cache.end();
    if (hasCache) cached = found->second;
  }
  // Only the memory cache can answer without a request; a version loaded from the store below
  // merely serves as the base to ask with.
  if (!fromServer && hasCache) {
    version = cached.version;
    data = cached.snapshot;
    return kOK;
  }
  if (!hasCache && m_localStore) {
    CachedVersion stored;
    if (m_localStore->LoadVersionAndSnapshot(type, stored.version, stored.snapshot)) {
      cached = stored;
      hasCache = true;
      ScopeLocker locker(m_lock);
      m_cache[type] = stored;
    }
  }
  // -1 tells the server that this client has no version to build on.
  const int64_t baseVersion = hasCache ? cached.version : -1;
  HttpGetter::Fields fields = AccountFields();
  fields["type"] = ToString(type);
  fields["base_version"] = std::to_string(baseVersion);
  fields["version"] = "-1";
  Json::Value answer;
  Result r = Request(m_httpGetter.get(), "get_data", true, fields, &answer);
  if (r != kOK) return r;
  const Json::Value& versionValue = Member(answer, "version");
  if (!IsInteger(versionValue)) return kFailed;
  const int64_t v = versionValue.asInt64();
  // A version of 0 or less is taken as no data on the server. Cache and store stay as they are.
  if (v <= 0) {
    version = -1;
    data = kEmptySnapshotInGraphFormat;
    return kOK;
  }
  // With base version 12, a reply of 11 is out of step, 12 returns the cached snapshot, and 15
  // goes on to read the payload and replace it.
  if (v < baseVersion) return kOutOfStep;
  // v is above 0 here, so it cannot equal the -1 of a missing cache, and the cached snapshot is
  // filled.
  if (v == baseVersion) {
    version = v;
    data = cached.snapshot;
    return kOK;
  }
  const Json::Value& payload = Member(answer, "data");
  const Json::Value& isPatch = Member(payload, "is_patch");
  const Json::Value& text = Member(payload, "text");
  if (!isPatch.isBool() || !text.isString()) return kFailed;
  const bool patched = isPatch.asBool();
  std::string received = text.asString();
  // The parsed reply's copy of the text is not needed any more.
  Json::Value().swap(answer);
  std::string newText;
  if (patched) {
    const uint32_t budgetMs = Limits().patchBudgetMs;
    bool outOfTime = false;
    // Without a known version the patch is applied to empty text. If it cannot be applied, cache
    // and store keep the old pair and the caller learns that the two sides are out of step.
    if (!PatchText(hasCache ? cached.snapshot : std::string(), received, newText, budgetMs, &outOfTime)) {
      if (outOfTime) {
        DebugStringPrintf("SarvikClient: refused a %s patch of %zu bytes: applying it took over %u ms.",
                          ToString(type), received.size(), budgetMs);
      }
      return kOutOfStep;
    }
  } else {
    // Full text has not passed through PatchText, so its encoding is checked here before it can be
    // stored.
    if (!IsValidUTF8(received)) return kOutOfStep;
    newText.swap(received);
  }
  // Store and cache get the same version and text. The next request names this version as its
  // base, and a patch in the reply is applied to this very text.
  if (m_localStore) m_localStore->SaveVersionAndSnapshot(type, v, newText);
  {
    ScopeLocker locker(m_lock);
    m_cache[type] = {v, newText};
  }
  version = v;
  data.swap(newText);
  return kOK;
}

// Sends the difference between the last known snapshot and the new one, together with the version
// it is based on.
SarvikClient::Result SarvikClientImpl::PushToServer(SyncType type, const std::string& snapshot,
                                                    int64_t& newVersion) {
  CachedVersion cached;
  bool hasCache;
  {
    ScopeLocker locker(m_lock);
    auto found = m_cache.find(type);
    hasCache = found != m_cache.end();
    if (hasCache) cached = found->second;
  }
  const int64_t baseVersion = hasCache ? cached.version : -1;
  // A cached version of 0 or less does not count as server content, so the patch is then made from
  // empty text.
  const std::string baseText = hasCache && cached.version > 0 ? cached.snapshot : std::string();
  std::string patch;
  if (!DiffText(baseText, snapshot, patch)) return kFailed;
  // Nothing has changed, so no request is sent; newVersion is the base version, which is -1 when
  // nothing is cached.
  if (patch.empty()) {
    newVersion = baseVersion;
    return kOK;
  }
  HttpGetter::Fields fields = AccountFields();
  fields["type"] = ToString(type);
  fields["base_version"] = std::to_string(baseVersion);
  fields["patch"] = patch;
  Json::Value answer;
  Result r = Request(m_httpGetter.get(), "set_data", true, fields, &answer);
  if (r != kOK) return r;
  const Json::Value& value = Member(answer, "new_version");
  // A version that does not move past the base would pair this snapshot with
  // another one's version.
  if (!IsInteger(value) || value.asInt64() <= 0 || value.asInt64() <= baseVersion) return kFailed;
  newVersion = value.asInt64();
  {
    ScopeLocker locker(m_lock);
    // The pushed snapshot becomes the base of the next pull or push.
    m_cache[type] = {newVersion, snapshot};
  }
  if (m_localStore) m_localStore->SaveVersionAndSnapshot(type, newVersion, snapshot);
  // Comes last, so the version is announced only after the server has accepted it.
  UpdateServerWaitUpdateVersion(type, newVersion);
  return kOK;
}

// The outcome is not looked at: a notice that stays too old is corrected by FetchLatest, and a
// wait that times out leads to a fetch anyway.
void SarvikClientImpl::UpdateServerWaitUpdateVersion(SyncType type, int64_t version) {
  Request(m_httpGetter.get(), "set", false,
          {{"override", std::string(1, '\x01')}, {"key", BuildWaitUpdateKey(type)}, {"value", std::to_string(version)}},
          nullptr);
}

// ---- wait loop ----

SmartPointer<HttpGetter> SarvikClientImpl::TakeInFlight(WaitLoop& loop) {
  // Empties the slot and hands the getter out. Callers hold m_lock for this and cancel the getter
  // after releasing it.
  SmartPointer<HttpGetter> getter;
  getter.swap(loop.inFlight);
  return getter;
}

// The flag is tested when the step runs, not when it is posted, so a step still queued at a cancel
// does nothing.
Closure SarvikClientImpl::StepOf(const SmartPointer<WeakFlag>& run, Closure step) {
  return [run, step = std::move(step)]() mutable {
    if (run->IsValid()) step();
  };
}

bool SarvikClientImpl::IsStarted(SyncType type) {
  ScopeLocker locker(m_lock);
  return m_waits.count(type) > 0;
}

void SarvikClientImpl::KeepSyncing(SyncType type, uint32_t delayMs) {
  SmartPointer<WeakFlag> run;
  SmartPointer<HttpGetter> inFlight;
  {
    ScopeLocker locker(m_lock);
    // Creates the entry on the first start; later calls restart the existing one.
    WaitLoop& loop = m_waits[type];
    // Must come before GetFlag: it ends the steps of the old run, while the flag fetched next
    // belongs to the new one.
    loop.run.Invalidate();
    run = loop.run.GetFlag();
    inFlight = TakeInFlight(loop);
  }
  // A restart replaces the run: the wait in flight ends with it.
  if (inFlight) inFlight->Cancel();
  QueueCycle(type, run, delayMs);
}

// Keeps the loop's entry and the cached version: IsStarted stays true, and a later KeepSyncing
// goes on from that version.
void SarvikClientImpl::PauseSyncing(SyncType type) {
  SmartPointer<HttpGetter> inFlight;
  {
    ScopeLocker locker(m_lock);
    auto found = m_waits.find(type);
    if (found == m_waits.end()) return;
    found->second.run.Invalidate();
    inFlight = TakeInFlight(found->second);
  }
  if (inFlight) inFlight->Cancel();
}

void SarvikClientImpl::StopSyncing(SyncType type) {
  SmartPointer<HttpGetter> inFlight;
  {
    ScopeLocker locker(m_lock);
    // Erased even when no loop is running. The local store is not touched, so a later pull can
    // load its version again.
    m_cache.erase(type);
    auto found = m_waits.find(type);
    if (found == m_waits.end()) return;
    inFlight = TakeInFlight(found->second);
    m_waits.erase(found);
  }
  if (inFlight) inFlight->Cancel();
}

// The delay is used twice: to post this cycle, and as the argument from which the following cycles
// take theirs.
void SarvikClientImpl::QueueCycle(SyncType type, const SmartPointer<WeakFlag>& run, uint32_t delayMs) {
  GetWaitTaskRunner()->PostDelayedClosure(
      FROM_HERE, StepOf(run, BindSmart(this, &SarvikClientImpl::DoKeepSyncing, type, run, delayMs)),
      delayMs);
}

void SarvikClientImpl::DoKeepSyncing(SyncType type, SmartPointer<WeakFlag> run, uint32_t delayMs) {
  // Each wait has its own getter, since a getter runs one request at a time and m_httpGetter
  // serves the blocking ones.
  SmartPointer<HttpGetter> getter = HttpGetter::Create();
  HttpGetter::Fields fields{{"key", BuildWaitUpdateKey(type)}, {"wait", "true"}};
  uint32_t timeoutMs;
  uint64_t maxBodyBytes;
  {
    ScopeLocker locker(m_lock);
    // Checked again under the lock: a cancel since the post must not find a
    // new wait in flight.
    auto found = m_waits.find(type);
    if (found == m_waits.end() || !run->IsValid()) return;
    if (!m_caFile.empty()) getter->SetCACertificateFile(m_caFile);
    auto cached = m_cache.find(type);
    if (cached != m_cache.end()) fields["old_value"] = std::to_string(cached->second.version);
    // Registered under the same lock as the check above, so a later pause or restart finds this
    // getter to cancel.
    found->second.inFlight = getter;
    timeoutMs = m_waitTimeoutMs;
    maxBodyBytes = m_limits.maxReplyBytes;
  }
  // Captured by the callback, so the client stays alive for as long as the wait holds it.
  SmartPointer<SarvikClientImpl> self(this);
  bool started = getter->StartWait(
      BuildUrl("get", false), fields, timeoutMs, maxBodyBytes,
      [self, type, run, delayMs](const HttpGetter::Result& result, bool timedOut) {
        // The getter answers on the main thread; checking and parsing the reply is moved to the
        // wait runner.
        GetWaitTaskRunner()->PostClosure(
            FROM_HERE, StepOf(run, BindSmart(self, &SarvikClientImpl::OnWaitAnswered, type, run,
                                             delayMs, result, timedOut)));
      });
  // A wait that did not start is handled like one without an answer: status 0 and no time-out lead
  // to a later retry.
  if (!started) OnWaitAnswered(type, run, delayMs, HttpGetter::Result(), false);
}

void SarvikClientImpl::OnWaitAnswered(SyncType type, SmartPointer<WeakFlag> run, uint32_t delayMs,
                                      HttpGetter::Result result, bool timedOut) {
  uint32_t timeoutMs;
  uint32_t maxValues;
  {
    ScopeLocker locker(m_lock);
    auto found = m_waits.find(type);
    if (found == m_waits.end() || !run->IsValid()) return;
    // This wait is over, so a pause or restart from now on has no request to cancel.
    found->second.inFlight = nullptr;
    timeoutMs = m_waitTimeoutMs;
    maxValues = m_limits.maxReplyValues;
  }
  Json::Value answer;
  Result r = ProcessHttpResult(result, answer, maxValues);
  // Stays -1 when the reply holds no usable number; FetchLatest then asks the sync server itself.
  int64_t notified = -1;
  if (r == kOK) {
    const Json::Value& value = Member(answer, "value");
    if (value.isString()) {
      const std::string text = value.asString();
      int32_t number = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole text has to be a number within 32 bits: "42" gives 42, while "42x", "0" and an
      // empty text leave -1.
      if (error == std::errc() && end == text.data() + text.size() && number != 0) notified = number;
    }
  }
  // A time-out also leads to a fetch, so a change whose notice was lost is still found.
  if (r == kOK || timedOut) {
    // FetchLatest blocks on requests, so it runs on the sync runner and leaves the wait runner
    // free for the other types.
    GetSyncTaskRunner()->PostClosure(
        FROM_HERE,
        StepOf(run, BindSmart(this, &SarvikClientImpl::FetchLatest, type, run, delayMs, notified)));
  } else {
    // After a failure nothing is fetched, and the next cycle is put off by the wait's time-out as
    // well, so an unreachable server is not asked in a tight loop.
    QueueCycle(type, run, delayMs + timeoutMs);
  }
}

// Compares the notice with the cached version. With 12 cached, a notice of 9 is overwritten with
// 12, one of 12 needs nothing, and 15 or -1 causes a fetch.
void SarvikClientImpl::FetchLatest(SyncType type, SmartPointer<WeakFlag> run, uint32_t delayMs,
                                   int64_t notified) {
  if (!run->IsValid()) return;
  int64_t cached = -1;
  {
    ScopeLocker locker(m_lock);
    auto found = m_cache.find(type);
    if (found != m_cache.end()) cached = found->second.version;
  }
  if (notified >= 0 && notified <= cached) {
    // A notice never stands for data: an older value is corrected, and the
    // wait goes on.
    if (notified < cached) UpdateServerWaitUpdateVersion(type, cached);
  } else {
    int64_t version = -1;
    std::string data;
    Result r = GetLatestServerData(type, true, version, data);
    SarvikClientDelegate* delegate;
    {
      ScopeLocker locker(m_lock);
      // Copied so that the delegate is called without the lock and can call back into this client.
      delegate = m_delegate;
    }
    // The request blocked: the run may have been cancelled meanwhile.
    if (delegate && run->IsValid()) {
      // The delegate hears of an update only if the version moved past the one read before the
      // fetch. Other failures are passed over, and the next cycle tries again.
      if (r == kOutOfStep) {
        delegate->OnServerError(type);
      } else if (r == kOK && version > cached) {
        delegate->OnServerUpdate(type, version);
      }
    }
  }
  // Checked once more because the delegate may have paused, stopped or restarted the run; a
  // restart queues its own cycle.
  if (run->IsValid()) QueueCycle(type, run, delayMs);
}

}  // namespace quorvex
