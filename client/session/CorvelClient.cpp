/*
 * Keeps an id and a list of key/value settings, both cached on disk, and refreshes the settings
 * from a server for as long as the process runs. Start uses the cached values and waits for a
 * network if there is none; a missing id is requested first, and its arrival triggers Update. Each
 * settings query ends in QueryAutoGearsCompleted, which schedules the next one after a refresh or
 * retry delay. Work moves between these steps as closures posted to the main thread through
 * PostLocked, while m_lock guards the shared fields. The delegate is called with the lock
 * released.
 */
#include "client/session/CorvelClient.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/encoding/MD5.h"
#include "base/net/ServerAddressManager.h"
#include "base/net/UrlParser.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"

namespace quorvex {

namespace {

constexpr const char* kTalvoIdFileName = "talvo_id";
constexpr const char* kCacheFileName = "corvel_cache";
// Octal: the owner may read and write, others have no access.
constexpr int kPrivateFileMode = 0600;
constexpr size_t kDigestLength = 16;

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
SmartPointer<CorvelClient>& InstanceSlot() {
  // Allocated and never deleted, so the slot stays valid for code that still runs during process
  // exit.
  static SmartPointer<CorvelClient>* slot = new SmartPointer<CorvelClient>;
  return *slot;
}

// Shared by both requests and never reset outside tests, so that failures
// spread over the run keep lengthening it up to the cap.
std::atomic<uint32_t> s_retryInterval{0};

LogChannel* Channel() { return LogManager::Instance()->Channel("corvel"); }

}  // namespace

// The slot owns the object; the raw pointer returned stays good until ResetForTesting empties the
// slot. The constructor runs with the mutex held, so nothing it calls may come back to Instance():
// std::mutex is not recursive and would deadlock.
CorvelClient* CorvelClient::Instance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  SmartPointer<CorvelClient>& slot = InstanceSlot();
  if (!slot) slot = SmartPointer<CorvelClient>(new CorvelClient);
  return slot.get();
}

// Takes the instance out of the slot first, so a later Instance() builds a new one from the files,
// then stops what the old one had under way. The local reference keeps the old object alive until
// the end.
void CorvelClient::ResetForTesting() {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<CorvelClient> old;
  {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    old.swap(InstanceSlot());
  }
  s_retryInterval = 0;
  if (!old) return;
  std::map<SmartPointer<URLFetcher>, RequestKind> requests;
  SmartPointer<Reachability> reachability;
  {
    ScopeLocker locker(old->m_lock);
    old->m_posted.Cancel();
    old->m_pendingUpdate.Cancel();
    // Emptying the map makes OnURLFetchCompleted ignore a completion that still gets through,
    // since it finds no entry for its fetcher.
    requests.swap(old->m_requests);
    reachability.swap(old->m_reachability);
  }
  // Cancelled without the lock: a completion already running takes it.
  for (auto& request : requests) request.first->AsyncCancel();
  if (reachability) reachability->Detach(old.get());
}

FileSystem::PathString CorvelClient::TalvoIdFilePath() {
  return FileSystem::Instance()
      ->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
      .Append(kTalvoIdFileName);
}

FileSystem::PathString CorvelClient::CacheFilePath() {
  return FileSystem::Instance()
      ->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
      .Append(kCacheFileName);
}

CorvelClient::CorvelClient() {
  Channel()->Start(this, "CorvelClient construct");
  ScopeLocker locker(m_lock);
  LoadFilesLocked();
}

CorvelClient::~CorvelClient() = default;

// Any failure here is only logged and leaves the fields empty. Without an id the first network
// step requests one; without a digest the first query goes out with no sig.
void CorvelClient::LoadFilesLocked() {
  FileSystem* files = FileSystem::Instance();
  std::string id;
  if (!files->IsFileExist(TalvoIdFilePath())) {
    Channel()->Mark(this, "LoadTalvoId() open file failed");
  } else if (!files->ReadWholeFile(TalvoIdFilePath(), kMaxTalvoIdBytes, id) || id.empty()) {
    Channel()->Mark(this, "LoadTalvoId() file error");
  } else {
    // The first line, its line end included.
    size_t end = id.find('\n');
    if (end != std::string::npos) id.resize(end + 1);
    m_talvoId = id;
    Channel()->Mark(this, "LoadTalvoId() TalvoId = %s", m_talvoId.c_str());
  }

  std::string text;
  if (!files->IsFileExist(CacheFilePath())) {
    Channel()->Mark(this, "LoadCacheFile() open file failed");
  } else if (!files->ReadWholeFile(CacheFilePath(), m_maxSettingsBytes, text)) {
    Channel()->Mark(this, "LoadCacheFile() read file failed");
  } else {
    Channel()->Mark(this, "LoadCacheFile() ok");
    ParseSettings(text, m_settings);
    // Taken over the file's bytes as read, which are the body saved by QueryAutoGearsCompleted, so
    // the digest sent after a restart matches the one from before.
    m_settingsDigest = ComputeDigest(text);
  }
}

// The pointer is not owned. Calls to it are made on the main thread, so clearing it there before
// the delegate dies ensures that no later call reaches it.
void CorvelClient::SetDelegate(CorvelClientDelegate* delegate) {
  ScopeLocker locker(m_lock);
  m_delegate = delegate;
}

void CorvelClient::SetClientType(Dastrel::CLIENT_TYPE type) {
  ScopeLocker locker(m_lock);
  m_clientType = type;
}

void CorvelClient::SetClientVersion(const std::string& version) {
  ScopeLocker locker(m_lock);
  m_clientVersion = version;
}

void CorvelClient::SetDeviceId(const std::string& deviceId) {
  ScopeLocker locker(m_lock);
  m_deviceId = deviceId;
}

void CorvelClient::SetCACertFile(const FileSystem::PathString& path) {
  ScopeLocker locker(m_lock);
  m_caFile = path;
}

// Applies to queries started afterwards. The cache file has been read by then, in the constructor,
// under the initial limit.
void CorvelClient::SetMaxSettingsBytes(size_t bytes) {
  ScopeLocker locker(m_lock);
  m_maxSettingsBytes = bytes;
}

// Repeated calls change nothing and also return true. True does not mean that a request is out: it
// may still be waiting for a network.
bool CorvelClient::Start() {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  if (m_started) return true;
  m_started = true;
  // Cached settings are announced before any answer from the server. Posting keeps the delegate
  // from being called inside Start, with the lock held.
  if (!m_settings.empty()) PostLocked([self = SmartPointer<CorvelClient>(this)] { self->NotifyResultChanged(); });
  if (Reachability::Query() != NoNetwork) {
    NetworkStepLocked();
    return true;
  }
  m_reachability = Reachability::Create();
  // The member is set before the notifier starts because OnReachabilityStatusChanged compares the
  // object it is given with it.
  m_reachability->Attach(this);
  m_reachability->StartNotifier();
  Channel()->Mark(this, "Start() Delay until network is ready.");
  return true;
}

// Acts once: the first status with a network takes m_reachability away, so later notifications
// fail the identity check. Until then, NoNetwork statuses just keep it waiting.
void CorvelClient::OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) {
  QV_ASSERT_MAIN_THREAD();
  if (reachability->status == NoNetwork) return;
  SmartPointer<Reachability> held;
  {
    ScopeLocker locker(m_lock);
    if (m_reachability.get() != reachability.get()) return;
    held.swap(m_reachability);
    NetworkStepLocked();
  }
  // Detached after the lock is left; held keeps the object alive until then.
  held->Detach(this);
}

void CorvelClient::NetworkStepLocked() {
  if (m_talvoId.empty()) {
    Channel()->Mark(this, "Start() Request missing TalvoId");
    PostLocked([self = SmartPointer<CorvelClient>(this)] { self->RequestTalvoId(); });
  } else {
    Channel()->Mark(this, "Start() Request first update");
    UpdateLocked();
  }
}

// True means that a query was queued, not that it succeeded. False means that there is no id yet;
// RequestTalvoIdCompleted calls this again once there is one.
bool CorvelClient::Update() {
  ScopeLocker locker(m_lock);
  return UpdateLocked();
}

bool CorvelClient::UpdateLocked() {
  if (m_talvoId.empty()) {
    Channel()->Mark(this, "Update() missing TalvoId");
    return false;
  }
  Channel()->Mark(this, "Update() start");
  // Drops a refresh or retry still waiting, so the query posted next takes its place instead of
  // running in addition to it. Requests already in m_requests are left to finish.
  m_pendingUpdate.Cancel();
  UpdateDataLocked();
  return true;
}

void CorvelClient::UpdateData() {
  ScopeLocker locker(m_lock);
  UpdateDataLocked();
}

void CorvelClient::UpdateDataLocked() {
  if (m_talvoId.empty()) {
    Channel()->Mark(this, "UpdateData() missing talvoId");
    return;
  }
  // Through the pending slot, so that an Update before it runs replaces it.
  PostLocked(m_pendingUpdate.Wrap([self = SmartPointer<CorvelClient>(this)] { self->QueryAutoGears(); }));
}

// Both requests go to a host of the registry's "corvel-ha*" role, taken
// anew for each request.
std::string CorvelClient::HostLocked() const {
  return ServerAddressManager::Instance()->GetAddress(ServerAddressManager::kCorvelHaServer);
}

void CorvelClient::RequestTalvoId() {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  StartRequestLocked(RequestKind::kTalvoId, "https://" + HostLocked() + "/api/pid_gen.php",
                     kMaxTalvoIdBytes);
}

void CorvelClient::QueryAutoGears() {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  std::string url = "https://" + HostLocked() + "/auto_gears.php?did=" + UrlEncode(m_deviceId) +
                    "&ct=" + UrlEncode(Dastrel::ClientTypeToString(m_clientType)) +
                    "&v=" + UrlEncode(m_clientVersion);
  // The digest tells the server which settings are held here; a 304 answer is then handled as no
  // change.
  if (!m_settingsDigest.empty()) url += "&sig=" + UrlEncode(m_settingsDigest);
  StartRequestLocked(RequestKind::kSettings, url, m_maxSettingsBytes);
}

// Common start of both requests. The entry in m_requests is made before AsyncStart, because
// OnURLFetchCompleted drops any fetcher it cannot find there, and its kind selects the handler.
void CorvelClient::StartRequestLocked(RequestKind kind, const std::string& url, size_t maxBytes) {
  SmartPointer<URLFetcher> fetcher = URLFetcher::Create(url);
  fetcher->SetMaxResponseSize(maxBytes);
  if (!m_caFile.empty()) fetcher->SetCACertificateFile(m_caFile);
  m_requests[fetcher] = kind;
  ++m_requestsStarted;
  Channel()->Start(fetcher.get(), kind == RequestKind::kTalvoId
                                      ? "RequestTalvoId send request %s"
                                      : "QueryAutoGears send request %s",
                   url.c_str());
  // A fetcher that cannot start never calls back: its failure is judged now.
  if (!fetcher->AsyncStart(this)) OnURLFetchCompleted(fetcher, std::string());
}

// Sorts completions by kind and posts the handling, so no handler runs inside the fetcher's
// callback or inside StartRequestLocked. The content argument is unused, as the handlers read the
// body from the fetcher. Erasing the entry makes a second completion of the same fetcher a no-op.
void CorvelClient::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string&) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  auto found = m_requests.find(fetcher);
  if (found == m_requests.end()) return;
  RequestKind kind = found->second;
  m_requests.erase(found);
  SmartPointer<CorvelClient> self(this);
  if (kind == RequestKind::kTalvoId) {
    PostLocked([self, fetcher] { self->RequestTalvoIdCompleted(fetcher); });
  } else {
    PostLocked([self, fetcher] { self->QueryAutoGearsCompleted(fetcher); });
  }
}

// Needs both status 200 and a non-empty body; an empty id would count as missing everywhere else.
// Anything else leads to another request after a delay.
void CorvelClient::RequestTalvoIdCompleted(SmartPointer<URLFetcher> fetcher) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  long status = fetcher->GetLastHTTPStatuCode();
  const std::string& body = fetcher->GetResponseContent();
  SmartPointer<CorvelClient> self(this);
  if (status == 200 && !body.empty()) {
    Channel()->End(fetcher.get(), "RequestTalvoId success");
    // An id equal to the present one is neither saved nor announced again, but the update below
    // still follows.
    if (body != m_talvoId) {
      m_talvoId = body;
      Channel()->Mark(this, "Set TalvoId=%s", m_talvoId.c_str());
      // A failed save is only logged; the id stays in use in memory.
      if (!FileSystem::Instance()->SaveToFile(TalvoIdFilePath(), m_talvoId, kPrivateFileMode)) {
        Channel()->Mark(this, "SaveTalvoId() open file failed");
      }
      // The id is copied into the closure, so the delegate gets this value even if m_talvoId
      // changes before the closure runs. It is posted ahead of the Update below.
      PostLocked([self, id = m_talvoId] { self->NotifyTalvoIdChanged(id); });
    }
    PostLocked([self] { self->Update(); });
    return;
  }
  Channel()->End(fetcher.get(), "RequestTalvoId failed, status=%ld error=%s", status,
                 fetcher->GetErrorText().c_str());
  // A proxy asking for authentication gets its own fixed delay. NextRetryIntervalMs is not called
  // in that case, so the shared interval does not grow.
  uint32_t delay = status == kProxyAuthRequired ? kProxyAuthRetryMs : NextRetryIntervalMs();
  PostLocked([self] { self->RequestTalvoId(); }, delay);
}

// Each outcome ends by scheduling another update, which is what keeps the refresh going; a branch
// that returned without doing so would stop it until someone calls Update.
void CorvelClient::QueryAutoGearsCompleted(SmartPointer<URLFetcher> fetcher) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  long status = fetcher->GetLastHTTPStatuCode();
  if (status == 200) {
    Channel()->End(fetcher.get(), "QueryAutoGears success.");
    const std::string& body = fetcher->GetResponseContent();
    std::vector<Capability> settings;
    // An empty body parses to no settings and still counts as success, unlike in
    // RequestTalvoIdCompleted.
    ParseSettings(body, settings);
    // Compares parsed entries in order, so the same pairs in another order count as a change. When
    // equal, the file and digest stay as they are, even if the body differs in lines that
    // ParseSettings skips.
    if (settings == m_settings) {
      Channel()->Mark(this, "Update() complete, no change");
    } else {
      m_settings = std::move(settings);
      if (!FileSystem::Instance()->SaveToFile(CacheFilePath(), body, kPrivateFileMode)) {
        Channel()->Mark(this, "SaveCacheFile() open file failed");
      }
      m_settingsDigest = ComputeDigest(body);
      Channel()->Mark(this, "Update() complete, new settings={%s}", body.c_str());
      PostLocked([self = SmartPointer<CorvelClient>(this)] { self->NotifyResultChanged(); });
    }
    ScheduleUpdateLocked(kRefreshMs);
  } else if (status == 304) {
    Channel()->End(fetcher.get(), "QueryAutoGears success no change.");
    Channel()->Mark(this, "Update() complete, no change");
    ScheduleUpdateLocked(kRefreshMs);
  } else {
    Channel()->End(fetcher.get(), "QueryAutoGears failed, status=%ld error=%s", status,
                   fetcher->GetErrorText().c_str());
    ScheduleUpdateLocked(status == kProxyAuthRequired ? kProxyAuthRetryMs : NextRetryIntervalMs());
  }
}

// Goes through the pending slot so that Update can cancel the wait. When the delay ends,
// UpdateData posts the query itself.
void CorvelClient::ScheduleUpdateLocked(uint32_t delayMs) {
  Closure run = m_pendingUpdate.Wrap([self = SmartPointer<CorvelClient>(this)] { self->UpdateData(); });
  PostLocked(std::move(run), delayMs);
}

void CorvelClient::PostLocked(Closure closure, uint32_t delayMs) {
  // Everything this class posts is wrapped here, so one Cancel on m_posted covers it all. Updates
  // already wrapped by m_pendingUpdate get this second layer and can be cancelled through either.
  Closure wrapped = m_posted.Wrap(std::move(closure));
  if (delayMs == 0) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(wrapped));
  } else {
    TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, std::move(wrapped), delayMs);
  }
}

void CorvelClient::NotifyTalvoIdChanged(const std::string& talvoId) {
  QV_ASSERT_MAIN_THREAD();
  CorvelClientDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    delegate = m_delegate;
  }
  if (delegate) delegate->OnCorvelClientTalvoIdChanged(this, talvoId);
}

// The delegate is read under the lock but called without it, so it may call Query or wait for a
// thread that needs the lock.
void CorvelClient::NotifyResultChanged() {
  QV_ASSERT_MAIN_THREAD();
  CorvelClientDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    delegate = m_delegate;
  }
  if (delegate) delegate->OnCorvelClientResultChanged(this);
}

// Returns kFirstRetryMs at first, then twice that, four times that and so on up to kMaxRetryMs.
uint32_t CorvelClient::NextRetryIntervalMs() {
  uint32_t current = s_retryInterval.load();
  uint32_t next;
  do {
    next = current == 0 ? kFirstRetryMs : std::min(current * 2, kMaxRetryMs);
  } while (!s_retryInterval.compare_exchange_weak(current, next));
  return next;
}

std::string CorvelClient::GetTalvoId() const {
  ScopeLocker locker(m_lock);
  return m_talvoId;
}

// The first entry with the key wins, and value is left untouched when there is none.
bool CorvelClient::Query(const std::string& key, std::string& value) const {
  ScopeLocker locker(m_lock);
  for (const Capability& capability : m_settings) {
    if (capability.key == key) {
      value = capability.value;
      return true;
    }
  }
  return false;
}

// Returns all values of a repeated key in the order received: for entries a=1 and a=2 the other
// overload gives 1, this one both. Old contents of values are dropped even when nothing matches.
void CorvelClient::Query(const std::string& key, std::vector<std::string>& values) const {
  ScopeLocker locker(m_lock);
  values.clear();
  for (const Capability& capability : m_settings) {
    if (capability.key == key) values.push_back(capability.value);
  }
}

std::string CorvelClient::GetSettingsDigest() const {
  ScopeLocker locker(m_lock);
  return m_settingsDigest;
}

// Counts requests that failed to start as well, since the counter goes up before AsyncStart.
size_t CorvelClient::RequestsStartedForTesting() const {
  ScopeLocker locker(m_lock);
  return m_requestsStarted;
}

// A request leaves this count when its completion arrives, before the posted handler has run.
size_t CorvelClient::RequestsInFlightForTesting() const {
  ScopeLocker locker(m_lock);
  return m_requests.size();
}

// Reads one key, tab and value per line and skips lines without a tab. In "k\tv\r\n" the line ends
// at 4 and the tab is at 1, so the value is the 2 characters "v\r", cut to "v". Only the first tab
// splits: "x\ty\tz" gives key "x" and value "y\tz".
void CorvelClient::ParseSettings(const std::string& text, std::vector<Capability>& out) {
  out.clear();
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    if (end == std::string::npos) end = text.size();
    size_t tab = text.find('\t', position);
    // The search for a tab runs past the line end, so a tab belonging to a later line has to be
    // ruled out.
    if (tab != std::string::npos && tab < end) {
      Capability capability;
      capability.key = text.substr(position, tab - position);
      capability.value = text.substr(tab + 1, end - tab - 1);
      if (!capability.value.empty() && capability.value.back() == '\r') capability.value.pop_back();
      out.push_back(std::move(capability));
    }
    // For a last line without a newline this goes one past the size, which ends the loop.
    position = end + 1;
  }
}

// Works on the raw text rather than the parsed entries, so a change in a skipped line changes the
// digest too. QueryAutoGears sends the result as sig.
std::string CorvelClient::ComputeDigest(const std::string& text) {
  return MD5String(text).substr(0, kDigestLength);
}

}  // namespace quorvex
