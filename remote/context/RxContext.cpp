/*
 * Binds the process to a replication session and turns each announced numeric-typed object into a
 * remote object that other code finds by id. Announcements arrive in OnObjectCreated, the factory
 * builds the object, and closures that waited for its id then go to the serial runner. A
 * disconnect parks the object table; Reinit swaps it back, while InitRemote and Uninit discard it.
 * Session state sits behind the object lock, so the code copies or swaps references out under it
 * and calls into replicated objects after leaving it. Drawing threads are kept apart by the draw
 * lock and by parking the runner.
 */
#include "remote/context/RxContext.h"

#include <algorithm>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/thread/ReadWriteLock.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "remote/context/RxConfig.h"
#include "remote/text/RxFontCache.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "remote/context/RxObjectFactory.h"

namespace quorvex {

namespace {

// Allocated once and never deleted, so a thread still drawing while the process exits finds a
// valid lock.
ReadWriteLock& DrawingLock() {
  static ReadWriteLock* const lock = new ReadWriteLock;
  return *lock;
}

// One per thread that ever took the shared lock. The blocker holds a
// reference too, so the events outlive a thread that ends right after its
// release.
class SharedLockRecord : public SmartObjectBase {
 public:
  // Nesting depth of the owning thread's holds. Only that thread reads or writes it, as it does
  // heldIdle, so neither needs a lock; the blocker task touches just the two events.
  int32_t holdCount = 0;
  // The runner was idle at the outermost acquisition and is held without a
  // blocker task.
  bool heldIdle = false;
  // Both events are created at the first hold that needs a blocker task and reused by later ones;
  // a thread that only ever finds the runner idle never allocates them.
  std::unique_ptr<WaitableEvent> acquired;
  std::unique_ptr<WaitableEvent> released;
};

thread_local SmartPointer<SharedLockRecord> t_sharedLockRecord;
std::atomic<uint64_t> s_blockerCount{0};

SharedLockRecord* CurrentSharedLockRecord() {
  if (!t_sharedLockRecord) t_sharedLockRecord = new SharedLockRecord;
  return t_sharedLockRecord.get();
}

// Runs on the "RxContext" runner: tells the acquiring thread that the runner
// is parked, then parks until that thread releases.
void TaskRunnerBlocker(SmartPointer<SharedLockRecord> record) {
  // The reset has to come before the Set: once acquired is signalled the other thread may release
  // at once, and a later reset would wipe out that signal and leave the runner parked. It is done
  // here and not in AcquireSharedLock because the runner is serial: by now an earlier blocker of
  // the same record has left its Wait.
  record->released->Reset();
  record->acquired->Set();
  record->released->Wait();
}

}  // namespace

namespace {

// A quarter of the physical memory: the rest is the page's, the system's and
// other applications'.
constexpr uint64_t kImageBudgetShareOfPhysical = 4;

uint64_t SessionImageBudget() {
  return RxContext::ImageBudgetFor(GetMemoryStatus().physical, RxConfig::Instance()->imageMemoryBudgetBytes);
}

}  // namespace

// The budget starts with capacity 0, so it gets a real size here, before any session is bound;
// InitRemote computes it again for each session.
RxContext::RxContext() { m_imageBudget->SetCapacity(SessionImageBudget()); }

// With the default cap of 1 GiB, a machine with 2 GiB gets 512 MiB, one with 16 GiB gets the cap
// because its quarter would be 4 GiB, and an unknown size (0) gets the cap as well.
uint64_t RxContext::ImageBudgetFor(uint64_t physicalBytes, uint64_t capBytes) {
  if (physicalBytes == 0) return capBytes;
  return std::min(capBytes, physicalBytes / kImageBudgetShareOfPhysical);
}

RxContext* RxContext::Instance() {
  static RxContext* const instance = [] {
    auto* context = new RxContext;
    context->AddRef();
    return context;
  }();
  return instance;
}

// Object table.

void RxContext::SetObject(uint32_t objectId, RxObject* object) {
  ScopeLocker locker(m_objectLock);
  m_objects[objectId] = object;
  // An object still being built gets its waiting tasks once it is whole.
  if (m_constructing.find(objectId) == m_constructing.end()) PostWaitingClosuresLocked(objectId);
}

// The building thread itself is not shut out, so constructors and the factory can look up the
// object they are working on.
bool RxContext::IsHiddenLocked(uint32_t objectId) const {
  auto it = m_constructing.find(objectId);
  return it != m_constructing.end() && it->second != std::this_thread::get_id();
}

void RxContext::RemoveObject(uint32_t objectId, RxObject* object) {
  ScopeLocker locker(m_objectLock);
  // An object that dies while parked must not come back at a resumption.
  auto parked = m_parkedObjects.find(objectId);
  // The pointer is compared as well as the id, since after a disconnect the same id can stand in
  // both tables for different objects. A match in the parked table ends the removal and leaves the
  // live entry alone.
  if (parked != m_parkedObjects.end() && parked->second == object) {
    m_parkedObjects.erase(parked);
    return;
  }
  auto it = m_objects.find(objectId);
  if (it == m_objects.end()) return;
  if (it->second != object) {
    DebugStringPrintf("WARNING! RxContext::RemoveObject() try to remove a mismatched RxObject.");
    return;
  }
  m_objects.erase(it);
}

// The live table wins; the parked one is consulted only when the id is not listed there at all. An
// id that is listed but still being built gives null even with parked set.
SmartPointer<RxObject> RxContext::TakeObject(uint32_t objectId, bool parked) {
  ScopeLocker locker(m_objectLock);
  auto it = m_objects.find(objectId);
  if (it == m_objects.end() && parked) {
    it = m_parkedObjects.find(objectId);
    if (it == m_parkedObjects.end()) return nullptr;
  } else if (it == m_objects.end() || IsHiddenLocked(objectId)) {
    return nullptr;
  }
  RxObject* object = it->second;
  if (!object->GetRepObject()) return nullptr;
  // The table holds plain pointers without a reference, so an entry may already have a count of
  // zero while its destructor waits for the object lock in RemoveObject. TryTake refuses such an
  // object instead of reviving it.
  return SmartPointer<RxObject>::TryTake(object);
}

void RxContext::PostWaitingClosuresLocked(uint32_t objectId) {
  // Entries with equal keys keep their insertion order in a multimap, and the runner is serial, so
  // the closures run in the order they were handed in.
  auto range = m_waitingClosures.equal_range(objectId);
  for (auto it = range.first; it != range.second; ++it) {
    PostClosure(it->second.from, std::move(it->second.closure));
  }
  m_waitingClosures.erase(range.first, range.second);
}

RxContext::WaitingClosures RxContext::TakeWaitingClosuresLocked() {
  WaitingClosures taken;
  taken.swap(m_waitingClosures);
  return taken;
}

void RxContext::PostClosureForObject(uint32_t objectId, const CallerInfo& from, Closure closure) {
  if (!closure) return;
  ScopeLocker locker(m_objectLock);
  bool known = m_objects.find(objectId) != m_objects.end();
  // An object the replication context knows but that has no remote object here, such as a frame,
  // counts as known too; otherwise its closure would wait for an announcement that has already
  // passed.
  if (!known && m_repContext) known = m_repContext->GetObject(objectId) != nullptr;
  if (known && !IsHiddenLocked(objectId)) {
    closure();
    return;
  }
  m_waitingClosures.emplace(objectId, WaitingClosure{from, std::move(closure)});
}

// Accessors.

SmartPointer<RepContext> RxContext::GetRepContext() const {
  ScopeLocker locker(m_objectLock);
  return m_repContext;
}

SmartPointer<SocketThread> RxContext::GetRepSocketThread() const {
  ScopeLocker locker(m_objectLock);
  return m_socketThread;
}

HostAddr RxContext::GetServerAddress() const {
  ScopeLocker locker(m_objectLock);
  return m_serverAddress;
}

std::vector<ProxySocketStream::ProxySetting> RxContext::GetProxySettings() const {
  ScopeLocker locker(m_objectLock);
  return m_proxySettings;
}

uint64_t RxContext::ImageCacheKey(uint64_t signature) const {
  std::string scope;
  {
    ScopeLocker locker(m_objectLock);
    scope = m_serverAddress.HostName() + ":" + std::to_string(m_serverAddress.Port());
  }
  // FNV-1a over the scope, then a 64-bit finaliser over signature and scope.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : scope) hash = (hash ^ c) * 0x100000001b3ull;
  // For one server, different signatures give different keys: the xor, the shifts and the odd
  // multipliers can each be undone. The one exception is the last step, where 0 becomes 1 so that
  // 0 is never returned.
  uint64_t key = signature ^ hash;
  key = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9ull;
  key = (key ^ (key >> 27)) * 0x94d049bb133111ebull;
  key ^= key >> 31;
  return key != 0 ? key : 1;
}

// The pointer carries no ownership. InitRemote and Uninit destroy the store while holding the draw
// lock for writing, so a caller must hold that lock for reading as long as it uses the pointer.
BucketStore* RxContext::GetImageCache() const {
  ScopeLocker locker(m_objectLock);
  return m_imageCache.get();
}

int32_t RxContext::GetBindingState() const {
  ScopeLocker locker(m_objectLock);
  return m_bindingState;
}

SmartPointer<RepObject> RxContext::GetHostObject() const {
  ScopeLocker locker(m_objectLock);
  return m_hostObject;
}

size_t RxContext::GetObjectCountForTesting() const {
  ScopeLocker locker(m_objectLock);
  return m_objects.size();
}

size_t RxContext::GetWaitingClosureCountForTesting() const {
  ScopeLocker locker(m_objectLock);
  return m_waitingClosures.size();
}

// Shared runner.

ThreadTaskRunner* RxContext::SharedTaskRunner() {
  static ThreadTaskRunner* const runner = ThreadTaskRunner::Create("RxContext").Detach();
  return runner;
}

bool RxContext::PostClosure(const CallerInfo& from, Closure closure) {
  return SharedTaskRunner()->PostClosure(from, std::move(closure));
}

bool RxContext::PostClosureAtFrontOfQueue(const CallerInfo& from, Closure closure) {
  return SharedTaskRunner()->PostClosureAtFrontOfQueue(from, std::move(closure));
}

bool RxContext::PostDelayedClosure(const CallerInfo& from, Closure closure, int32_t delayMs) {
  // A negative delay is raised to 0 before the cast; -5 would otherwise turn into 4294967291 ms,
  // more than 49 days.
  return SharedTaskRunner()->PostDelayedClosure(from, std::move(closure),
                                                delayMs > 0 ? static_cast<uint32_t>(delayMs) : 0);
}

bool RxContext::InSharedTaskRunner() {
  if (SharedTaskRunner()->IsCurrentThread()) return true;
  return t_sharedLockRecord && t_sharedLockRecord->holdCount > 0;
}

// Draw lock.

void RxContext::BeginDraw() { DrawingLock().EnterRead(); }
void RxContext::EndDraw() { DrawingLock().Leave(); }
void RxContext::LockDraw() { DrawingLock().EnterWrite(); }
void RxContext::UnlockDraw() { DrawingLock().Leave(); }

// Shared lock.

void RxContext::AcquireSharedLock() {
  ThreadTaskRunner* runner = SharedTaskRunner();
  if (runner->IsCurrentThread()) return;
  SharedLockRecord* record = CurrentSharedLockRecord();
  // Only the outermost hold parks the runner; inner ones return here with the count raised and
  // need their own release.
  if (record->holdCount++ > 0) return;
  s_blockerCount.fetch_add(1, std::memory_order_relaxed);
  // An idle runner is parked where it waits: the same exclusion as a blocker
  // without two thread hand-overs per hold.
  if (runner->TryHoldIdle()) {
    record->heldIdle = true;
    return;
  }
  if (!record->acquired) record->acquired = std::make_unique<WaitableEvent>(true);
  if (!record->released) record->released = std::make_unique<WaitableEvent>(true);
  record->acquired->Reset();
  // The closure's own reference keeps the record and its events alive until the blocker returns,
  // even if this thread ends right after releasing.
  runner->PostClosure(FROM_HERE, [held = SmartPointer<SharedLockRecord>(record)] { TaskRunnerBlocker(held); });
  record->acquired->Wait();
}

uint64_t RxContext::GetSharedLockBlockerCountForTesting() { return s_blockerCount.load(); }

void RxContext::ReleaseSharedLock() {
  if (SharedTaskRunner()->IsCurrentThread()) return;
  SharedLockRecord* record = t_sharedLockRecord.get();
  // A release without a matching hold is ignored, so the count never drops below zero.
  if (!record || record->holdCount <= 0) return;
  if (--record->holdCount > 0) return;
  // The outermost release must undo the same kind of hold that was taken: an idle hold has no
  // blocker task waiting on the released event.
  if (record->heldIdle) {
    record->heldIdle = false;
    SharedTaskRunner()->ReleaseHold();
    return;
  }
  record->released->Set();
}

// Animation.

void RxContext::SuspendAnimation() { m_animationSuspendCount.fetch_add(1); }
void RxContext::ResumeAnimation() { m_animationSuspendCount.fetch_sub(1); }
int32_t RxContext::GetAnimationSuspendCount() const { return m_animationSuspendCount.load(); }

// Session.

void RxContext::OnContextDisconnected(RepContext* context, int reason) {
  (void)reason;
  if (context) context->UnregisterCallback(this);
  ScopeLocker locker(m_objectLock);
  // A late notice from a context that has already been replaced must not park the current session.
  if (!context || context != m_repContext.get()) return;
  // Only the context, its socket thread and the object table leave the live fields. The binding
  // state, host object, caches and server address stay for Reinit, which does not set them again.
  m_parkedRepContext = m_repContext;
  m_objects.swap(m_parkedObjects);
  m_repContext = nullptr;
  m_socketThread = nullptr;
}

bool RxContext::Reinit(RepContext* context) {
  QV_ASSERT_MAIN_THREAD();
  LockDraw();
  bool findHost = false;
  {
    ScopeLocker locker(m_objectLock);
    // The session was never parked and is already current, so there is nothing to resume.
    if (!m_parkedRepContext && context && context == m_repContext.get()) {
      UnlockDraw();
      return true;
    }
    if (!context || context != m_parkedRepContext.get()) {
      DebugStringPrintf("WARNING! RxContext::Reinit() try to resume with a new RepContext.");
      UnlockDraw();
      return false;
    }
    m_repContext = context;
    m_socketThread = context->GetSocketThread();
    m_parkedRepContext = nullptr;
    m_objects.swap(m_parkedObjects);
    // The host object survives parking, so it is looked up again only when none had been adopted
    // before the disconnect.
    findHost = !m_hostObject;
  }
  context->RegisterCallback(this);
  if (findHost) FindHostObject(context);
  UnlockDraw();
  return true;
}

void RxContext::DropSessionLocked(SmartPointer<RepObject>& hostObject, SmartPointer<RepContext>& repContext,
                                  RxFontCache*& fontCache) {
  // The references move into the caller's variables so that deleting the host, unregistering and
  // releasing the font cache all happen after the object lock is left. The caller takes over the
  // font cache's one reference and must release it.
  hostObject.swap(m_hostObject);
  repContext.swap(m_repContext);
  m_socketThread = nullptr;
  m_imageCache.reset();
  fontCache = m_fontCache;
  m_fontCache = nullptr;
}

SmartPointer<RxFontCache> RxContext::GetFontCache() const {
  ScopeLocker locker(m_objectLock);
  return SmartPointer<RxFontCache>(m_fontCache);
}

bool RxContext::InitRemote(RepContext* context, const HostAddr& serverAddress,
                           const std::vector<ProxySocketStream::ProxySetting>& proxySettings,
                           const FileSystem::PathString& fontDirectory, unsigned long fontByteBudget) {
  QV_ASSERT_MAIN_THREAD();
  LockDraw();
  SmartPointer<RepObject> oldHost;
  SmartPointer<RepContext> oldContext;
  SmartPointer<RepContext> parked;
  RxFontCache* oldFontCache = nullptr;
  // Destroyed unrun once the object lock is left.
  WaitingClosures dropped;
  {
    ScopeLocker locker(m_objectLock);
    parked.swap(m_parkedRepContext);
    m_parkedObjects.clear();
    // On a first binding, closures that were queued before any session existed stay in place and
    // can still be posted once their objects arrive.
    if (m_bindingState != kUnbound) {
      m_objects.clear();
      dropped = TakeWaitingClosuresLocked();
      DropSessionLocked(oldHost, oldContext, oldFontCache);
    }
  }
  if (oldHost) oldHost->Delete();
  if (oldContext) oldContext->UnregisterCallback(this);
  if (oldFontCache) oldFontCache->Release();
  auto* fontCache = new RxFontCache();
  fontCache->AddRef();
  // An existing engine is kept across sessions, so the font directory and byte budget of a later
  // call have no effect while it lives.
  if (RxConfig::Instance()->fontEngineEnabled && !fontDirectory.GetString().empty() && !GetFontEngine()) {
    m_fontEngine.store(new RxFontEngineMultiThread(fontDirectory, fontByteBudget), std::memory_order_release);
  }
  m_imageBudget->SetCapacity(SessionImageBudget());
  {
    ScopeLocker locker(m_objectLock);
    m_bindingState = kBound;
    m_repContext = context;
    m_socketThread = context ? context->GetSocketThread() : nullptr;
    m_serverAddress = serverAddress;
    m_proxySettings = proxySettings;
    m_imageCache = std::make_unique<BucketStore>();
    m_fontCache = fontCache;
  }
  if (context) {
    // The context is published in the fields above before callbacks start, so an announcement
    // handled on the socket thread already sees the new session. That thread may also adopt the
    // host first; AdoptHostObject checks again under the lock, so only one is kept.
    context->RegisterCallback(this);
    if (!GetHostObject()) FindHostObject(context);
  }
  UnlockDraw();
  return true;
}

void RxContext::Uninit() {
  QV_ASSERT_MAIN_THREAD();
  LockDraw();
  SmartPointer<RepObject> oldHost;
  SmartPointer<RepContext> oldContext;
  SmartPointer<RepContext> parked;
  RxFontCache* oldFontCache = nullptr;
  {
    ScopeLocker locker(m_objectLock);
    if (m_bindingState == kUnbound) {
      UnlockDraw();
      return;
    }
    m_bindingState = kUnbound;
    parked.swap(m_parkedRepContext);
    m_parkedObjects.clear();
    m_objects.clear();
    DropSessionLocked(oldHost, oldContext, oldFontCache);
  }
  if (oldHost) oldHost->Delete();
  if (oldContext) oldContext->UnregisterCallback(this);
  if (oldFontCache) oldFontCache->Release();
  // The draw lock is still held for writing here, so no drawing thread can be using the engine.
  if (RxConfig::Instance()->fontEngineEnabled) delete m_fontEngine.exchange(nullptr, std::memory_order_acq_rel);
  UnlockDraw();
}

void RxContext::ResetForTesting() {
  Uninit();
  delete m_fontEngine.exchange(nullptr, std::memory_order_acq_rel);
  // Declared before the locker, and therefore destroyed after it: the closures go away once the
  // object lock has been released.
  WaitingClosures dropped;
  ScopeLocker locker(m_objectLock);
  dropped = TakeWaitingClosuresLocked();
  m_objects.clear();
  m_imageCompressionMethod = kImageCompressionNone;
  m_imageCompressionParameter.clear();
  m_drawMark.store(false);
  m_hostCommandCount.store(0);
  m_animationSuspendCount.store(0);
  m_imageBudget->SetCapacity(SessionImageBudget());
}

void RxContext::FindHostObject(RepContext* context) {
  RepContext::ObjectList hosts = context->QueryObjectsByType(PackValue(static_cast<int>(RxContextType::kHostObject)));
  if (!hosts.empty()) OnObjectCreated(context, hosts.front());
}

// Registry.

void RxContext::OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) {
  (void)context;
  if (!object) return;
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  // A string type never leads to a remote object. Only "frame" has an effect, which is to post the
  // closures waiting for its id.
  if (type.IsString()) {
    if (type.GetString() == "frame") {
      ScopeLocker locker(m_objectLock);
      PostWaitingClosuresLocked(object->GetObjectId());
    }
    return;
  }
  int32_t number = 0;
  if (!RxTypeNumberOf(type, number)) return;
  if (number == RxContextType::kHostObject) {
    AdoptHostObject(object);
    return;
  }
  // The base constructor lists the object before the subclass is built: keep
  // it from other threads until the factory returns.
  const uint32_t objectId = object->GetObjectId();
  {
    ScopeLocker locker(m_objectLock);
    m_constructing[objectId] = std::this_thread::get_id();
  }
  CreateRemoteObject(number, object);
  ScopeLocker locker(m_objectLock);
  m_constructing.erase(objectId);
  // SetObject held the closures back while the id was marked as under construction, so they are
  // posted now. If the factory listed nothing, they go on waiting.
  if (m_objects.find(objectId) != m_objects.end()) PostWaitingClosuresLocked(objectId);
}

void RxContext::AdoptHostObject(SmartPointer<RepObject> object) {
  ImageCompressionMethod method;
  std::string parameter;
  {
    ScopeLocker locker(m_objectLock);
    // The first host object wins; later ones are ignored until the session is dropped.
    if (m_hostObject) return;
    m_hostObject = object;
    method = m_imageCompressionMethod;
    parameter = m_imageCompressionParameter;
  }
  object->SetAttributeCallback(kHostCommandCountAttribute, this, &RxContext::OnHostCommandCount, nullptr);
  // Sends the host the compression settings chosen before it existed.
  SetImageCompressionMethod(method, parameter);
}

void RxContext::OnHostCommandCount(SmartPointer<RepObject>, const PackValue& value) {
  int32_t count = 0;
  if (value.IsInt32()) {
    count = value.GetInt32();
  } else if (value.IsInt64()) {
    // Keeps the low 32 bits: 4294967297 becomes 1. A double goes through unsigned as well, so 3.9
    // gives 3 and 3000000000.0 gives -1294967296.
    count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64())));
  } else if (value.IsDouble()) {
    const double real = value.GetDouble();
    // Only values an unsigned 32-bit integer can hold convert; others read 0.
    if (real >= 0 && real < 4294967296.0) count = static_cast<int32_t>(static_cast<uint32_t>(real));
  }
  m_hostCommandCount.store(count, std::memory_order_relaxed);
}

SmartPointer<RepObject> RxContext::NewHostObject(int32_t type, bool suspended) {
  SmartPointer<RepContext> context = GetRepContext();
  if (!context) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kHostObjectPriority);
  if (!object) return nullptr;
  // The type is set while the object is still suspended, so it is in place when Resume announces
  // the object. A caller that passes suspended has to call Resume itself.
  object->SetAttribute(RepObject::kTypeAttribute, PackValue(static_cast<int>(type)));
  if (!suspended) object->Resume();
  return object;
}

void RxContext::SetImageCompressionMethod(ImageCompressionMethod method, const std::string& parameter) {
  SmartPointer<RepObject> host;
  {
    ScopeLocker locker(m_objectLock);
    // The settings are stored even without a host, and AdoptHostObject applies them later.
    m_imageCompressionMethod = method;
    m_imageCompressionParameter = parameter;
    host = m_hostObject;
  }
  if (!host) return;
  host->SetAttribute(kImageCompressionMethodAttribute, PackValue(static_cast<int>(method)));
  host->SetAttribute(kImageCompressionParameterAttribute, PackValue(parameter));
}

RxContext::ImageCompressionMethod RxContext::GetImageCompressionMethod() {
  SmartPointer<RepObject> host = GetHostObject();
  if (!host) {
    ScopeLocker locker(m_objectLock);
    return m_imageCompressionMethod;
  }
  const PackValue value = host->GetAttribute(kImageCompressionMethodAttribute);
  // Stays 0, which is kImageCompressionNone, when the attribute is absent or not a number. The
  // result also replaces the stored method, so it remains the answer once the host is gone.
  int32_t method = 0;
  if (value.IsInt32()) {
    method = value.GetInt32();
  } else if (value.IsInt64() || value.IsDouble()) {
    RxTypeNumberOf(value, method);
  }
  ScopeLocker locker(m_objectLock);
  m_imageCompressionMethod = static_cast<ImageCompressionMethod>(method);
  return m_imageCompressionMethod;
}

}  // namespace quorvex
