/*
 * Keeps the view side of a replicated graphics context up to date and tells its client what to
 * redraw. Packages arrive on the "RxContext" runner and change the content size or the trace, or
 * wait in a shared queue while the render-trace lock is held. An applied trace or patch drops
 * stale resource rectangles, reports a revision and posts a dirty rectangle to the main thread.
 * There it reaches the client, or is merged into a pending rectangle while a replay runs or no
 * client is set. Queries from other threads are posted to the runner and waited for. Dynamic
 * resources report back through a separate client object that can outlive the context.
 */
#include "remote/replay/RxGraphicsContextRemote.h"

#include <cmath>
#include <memory>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/images/RxImage.h"
#include "remote/context/RxPackageReader.h"

// The caller may touch remote objects directly: it is the "RxContext" runner
// or holds the shared lock.
#if QV_THREAD_CHECKS_ENABLED
#define QV_ASSERT_IN_SHARED_TASK_RUNNER()                                                                        \
  do {                                                                                                           \
    if (!::quorvex::RxContext::InSharedTaskRunner())                                                             \
      ::quorvex::internal::ThreadCheckFailed("the \"RxContext\" runner or the shared lock", __FILE__, __LINE__); \
  } while (0)
#else
// Still a single statement, so a use followed by a semicolon parses the same with and without the
// checks.
#define QV_ASSERT_IN_SHARED_TASK_RUNNER() \
  do {                                    \
  } while (0)
#endif

namespace quorvex {

namespace {

// The render-trace lock, shared by every graphics context; both belong to the
// "RxContext" runner.
int32_t s_renderTraceLockCounter = 0;
// Raised by the asking threads themselves, after a successful post, hence atomic.
std::atomic<uint64_t> s_postedQueries{0};

// Allocated once and never freed, so no destructor runs at process exit while a late task might
// still use the list.
std::list<Closure>& RenderTraceLockedClosures() {
  static auto* const closures = new std::list<Closure>;
  return *closures;
}

// Counts before it signals, so a waiting thread wakes with the lock already in force. The event is
// null when the caller is not waiting.
void LockStep(const std::shared_ptr<WaitableEvent>& event) {
  ++s_renderTraceLockCounter;
  if (event) event->Set();
}

// Releases one level of the lock and, at the last level, runs what was deferred. With two locks
// held, the first unlock goes from 2 to 1 and runs nothing; the second reaches 0 and drains the
// queue.
void UnlockStep() {
  // An unmatched unlock is ignored rather than making later locks void.
  if (s_renderTraceLockCounter <= 0) return;
  if (--s_renderTraceLockCounter > 0) return;
  // Closures queued while these run (one that locks again defers the ones
  // behind it) wait for the next unlock.
  std::list<Closure> closures;
  // The swap leaves the shared list empty, so closures that defer themselves again append to a
  // fresh list instead of the one being walked.
  closures.swap(RenderTraceLockedClosures());
  for (Closure& closure : closures) {
    closure();
    // Drops what the closure captured, such as its reference to a context, before the next one
    // runs.
    closure = nullptr;
  }
}

// Widens before multiplying: 65536 by 65536 is 4294967296, which does not fit 32 bits.
int64_t AreaOf(const RxIntRect& rect) {
  return rect.IsEmpty() ? 0 : static_cast<int64_t>(rect.width) * rect.height;
}

// Adds as unsigned, so that an overflowing offset wraps instead of being undefined: 2147483647
// moved by 1 becomes -2147483648.
RxIntRect Moved(RxIntRect rect, int32_t dx, int32_t dy) {
  rect.x = static_cast<int32_t>(static_cast<uint32_t>(rect.x) + static_cast<uint32_t>(dx));
  rect.y = static_cast<int32_t>(static_cast<uint32_t>(rect.y) + static_cast<uint32_t>(dy));
  return rect;
}

// Stores the rectangle unless one already stored contains it.
void AddRect(std::list<RxIntRect>& rects, const RxIntRect& rect) {
  // The check works one way only: a new rectangle that contains stored ones is added beside them,
  // and they stay.
  for (const RxIntRect& stored : rects) {
    if (stored.Contain(rect)) return;
  }
  rects.push_back(rect);
}

// Removes the rectangles that the area contains entirely; true when none is
// left.
bool RemoveRectsIn(std::list<RxIntRect>& rects, const RxIntRect& area) {
  // A rectangle that only partly overlaps the area stays, since part of what was drawn there lies
  // outside it.
  rects.remove_if([&area](const RxIntRect& rect) { return area.Contain(rect); });
  return rects.empty();
}

}  // namespace

// The object through which dynamic resources reach the context. Resources
// keep pointers to it, not to the context, so notifications that arrive
// after the context went find no owner and do nothing.
class RxGraphicsContextRemote::ResourceClient final : public RxResourceClient {
 public:
  explicit ResourceClient(RxGraphicsContextRemote* owner) : m_owner(owner) {}

  // Told with the lock held, so that the owner is not detached (and gone)
  // while it hears a notification.
  void OnResourceUpdate(RxDynamicResource* resource, bool needUpdate, bool deleted) override {
    ScopeLocker locker(m_lock);
    if (m_owner) m_owner->OnResourceUpdate(resource, needUpdate, deleted);
  }
  void OnSubResourceUpdate(RxDynamicSubResource* resource, uint32_t item, bool needUpdate, bool deleted) override {
    ScopeLocker locker(m_lock);
    if (m_owner) m_owner->OnSubResourceUpdate(resource, item, needUpdate, deleted);
  }

  // Detaches from the owner; the object itself goes in a later task on the
  // "RxContext" runner, after notifications already queued for it.
  void Delete() {
    {
      // Waits for a notification in progress to leave the owner. The inner scope ends before the
      // deletion, because the lock is a member of the object being deleted.
      ScopeLocker locker(m_lock);
      if (!m_owner) return;
      m_owner = nullptr;
    }
    // If the runner no longer takes tasks, the object is deleted on the spot.
    if (!RxContext::PostClosure(FROM_HERE, [this] { delete this; })) delete this;
  }

 private:
  ~ResourceClient() = default;

  Lock m_lock;
  RxGraphicsContextRemote* m_owner GUARDED_BY(m_lock);
};

void RxGraphicsContextRemote::CreateRemote(SmartPointer<RepObject> repObject) {
  // The pointer is dropped on purpose: the object lives on its self reference, which OnDelete
  // releases.
  if (repObject) new RxGraphicsContextCG(std::move(repObject));
}

RxGraphicsContextRemote::RxGraphicsContextRemote(SmartPointer<RepObject> repObject)
    : RxGraphicsContext(std::move(repObject)), m_resourceClient(new ResourceClient(this)) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  TaskRunner* runner = RxContext::SharedTaskRunner();
  rep->SetAttributeCallback(kHostRenderTraceRevisionAttribute, this,
                            &RxGraphicsContextRemote::OnHostRenderTraceRevUpdate, runner);
  RxReceiveOnContextRunner(rep, this, &RxGraphicsContextRemote::OnPackage, this, &RxGraphicsContextRemote::OnDelete);
  // A value the replicated object already carries goes through the same handler, so it gets the
  // same conversion as later changes.
  OnHostRenderTraceRevUpdate(rep, rep->GetAttribute(kHostRenderTraceRevisionAttribute));
}

RxGraphicsContextRemote::~RxGraphicsContextRemote() = default;

// Moves itself to the runner before detaching the resource client, which belongs there. The task
// captures a bare pointer because the last reference is already gone. If the post fails, the
// teardown is done on the current thread.
void RxGraphicsContextRemote::DeleteThis() const {
  if (m_resourceClient) {
    if (!RxContext::SharedTaskRunner()->IsCurrentThread() &&
        RxContext::PostClosure(FROM_HERE, [this] { DeleteThis(); })) {
      return;
    }
    m_resourceClient->Delete();
    // Marks the detachment as done, so a further pass goes straight to the base class.
    m_resourceClient = nullptr;
  }
  RxObject::DeleteThis();
}

// Replicated object.

void RxGraphicsContextRemote::OnHostRenderTraceRevUpdate(SmartPointer<RepObject>, const PackValue& value) {
  // Stays 0 for a value of any other type. Integers keep their low 32 bits: -1 becomes 4294967295,
  // and the 64-bit value 4294967297 becomes 1.
  uint32_t revision = 0;
  if (value.IsInt32()) {
    revision = static_cast<uint32_t>(value.GetInt32());
  } else if (value.IsInt64()) {
    revision = static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
  } else if (value.IsDouble()) {
    // Wraps like an integer conversion; values no integer holds read 0.
    const double real = std::trunc(value.GetDouble());
    // The bounds lie just inside the 64-bit range, where the cast is defined. A NaN fails both
    // comparisons and leaves 0, while 7.9 was truncated to 7 beforehand.
    if (real > -9.2e18 && real < 9.2e18) revision = static_cast<uint32_t>(static_cast<int64_t>(real));
  }
  m_hostRenderTraceRevision.store(revision);
}

void RxGraphicsContextRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  // Without a readable kind the package is dropped.
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kSetContentSize: {
      RxIntSize size;
      it >> size;
      // The size is applied only if it was read whole, so a short package leaves the old one in
      // place.
      if (!it.HasParseError()) OnSetContentSize(size);
      break;
    }
    case kSetRenderTrace: {
      RxIntRect dirty;
      it >> dirty;
      // Checked before the trace is built, since the trace follows the rectangle in the same
      // stream.
      if (it.HasParseError()) break;
      OnSetRenderTrace(dirty, RxRenderTrace::CreateFromStream(it));
      break;
    }
    case kUpdateRenderTrace: {
      RxIntRect dirty;
      it >> dirty;
      if (it.HasParseError()) break;
      OnUpdateRenderTrace(dirty, RxRenderTracePatch::CreateFromStream(it));
      break;
    }
    default:
      break;
  }
}

void RxGraphicsContextRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Done while the context still holds its references, so resources stop reporting to it before it
  // goes.
  UnregisterAllDynamicResources();
  RxContext::Instance()->RemoveObject(ObjectId(), this);
  RxGraphicsContextClient* client = nullptr;
  {
    ScopeLocker locker(m_clientLock);
    // Taking the client under the lock means later dirty rectangles find none and merely
    // accumulate.
    std::swap(client, m_client);
  }
  if (client) PostWillDetachClient(client);
  // Must stay last: it gives up the self reference, and this may be the final one. A detach
  // notification posted above holds its own reference.
  Release();
}

// Updates.

bool RxGraphicsContextRemote::DeferWhileLocked(Closure closure) {
  // The closure calls the same update method again, so the lock is tested anew when it finally
  // runs. Arrival order is kept, so a patch queued behind a new trace is applied to that trace.
  if (s_renderTraceLockCounter < 1) return false;
  RenderTraceLockedClosures().push_back(std::move(closure));
  return true;
}

void RxGraphicsContextRemote::OnSetContentSize(const RxIntSize& size) {
  if (DeferWhileLocked(BindSmart(this, &RxGraphicsContextRemote::OnSetContentSize, size))) return;
  ScopeLocker locker(m_renderTraceLock);
  m_contentSize = size;
}

RxIntSize RxGraphicsContextRemote::GetContentSize() const {
  ScopeLocker locker(m_renderTraceLock);
  return m_contentSize;
}

const SmartPointer<RxRenderTrace>& RxGraphicsContextRemote::GetRenderTrace() const {
  QV_ASSERT_IN_SHARED_TASK_RUNNER();
  return m_renderTrace;
}

// Swaps the new trace in and hands the old one back, so that the caller decides where it is
// released.
SmartPointer<RxRenderTrace> RxGraphicsContextRemote::SetRenderTraceLocked(SmartPointer<RxRenderTrace> trace) {
  QV_ASSERT_IN_SHARED_TASK_RUNNER();
  m_renderTrace.swap(trace);
  return trace;
}

void RxGraphicsContextRemote::OnSetRenderTrace(const RxIntRect& dirty, const SmartPointer<RxRenderTrace>& trace) {
  if (DeferWhileLocked(BindSmart(this, &RxGraphicsContextRemote::OnSetRenderTrace, dirty, trace))) return;
  // The recorded rectangles describe what the outgoing trace drew, so all of them go, not just
  // those in the dirty area.
  UnregisterAllDynamicResources();
  SmartPointer<RxRenderTrace> old;
  {
    ScopeLocker locker(m_renderTraceLock);
    old = SetRenderTraceLocked(trace);
  }
  // Released outside m_renderTraceLock, so threads waiting to read the size or the trace are not
  // held up by the destruction of the old one.
  old = nullptr;
  AddRemoteRenderTraceRevision();
  NotifyNeedUpdateInRect(dirty);
}

void RxGraphicsContextRemote::OnUpdateRenderTrace(const RxIntRect& dirty,
                                                  const SmartPointer<RxRenderTracePatch>& patch) {
  if (DeferWhileLocked(BindSmart(this, &RxGraphicsContextRemote::OnUpdateRenderTrace, dirty, patch))) return;
  // A patch without a trace to patch, or made for another trace, is dropped
  // whole: not counted as applied, nothing redrawn.
  const SmartPointer<RxRenderTrace>& trace = GetRenderTrace();
  if (!trace || !trace->Patch(patch)) return;
  // The trace was changed in place, so only places wholly inside the dirty rectangle lose their
  // records; the redraw registers them again.
  UnregisterDynamicResourcesInRect(dirty);
  AddRemoteRenderTraceRevision();
  NotifyNeedUpdateInRect(dirty);
}

void RxGraphicsContextRemote::AddRemoteRenderTraceRevision() {
  // The number sent to the server is the one the increment returns, not a second read of the
  // counter.
  const unsigned int before = AtomicIncrease(m_appliedRevisionCount);
  if (const SmartPointer<RepObject>& rep = GetRepObject()) rep->SetAttribute(kAppliedRevisionAttribute, PackValue(before));
}

// The render-trace lock.

void RxGraphicsContextRemote::LockRenderTrace() {
  if (RxContext::InSharedTaskRunner()) {
    LockStep(nullptr);
    return;
  }
  // Shared with the posted task, so the event exists for as long as either side uses it.
  auto event = std::make_shared<WaitableEvent>(true);
  // If the post is refused nobody would set the event, so waiting would never end; the call
  // returns without having taken the lock.
  if (!RxContext::PostClosure(FROM_HERE, [event] { LockStep(event); })) return;
  event->Wait();
}

void RxGraphicsContextRemote::UnlockRenderTrace() {
  if (RxContext::InSharedTaskRunner()) {
    UnlockStep();
    return;
  }
  // Not waited for: the deferred updates run some time after this returns.
  RxContext::PostClosure(FROM_HERE, [] { UnlockStep(); });
}

bool RxGraphicsContextRemote::IsRenderTraceLocked() { return s_renderTraceLockCounter > 0; }

// Does not test whether the lock is held. A closure added while it is free stays queued until
// someone locks and unlocks.
void RxGraphicsContextRemote::PostClosureAfterRenderTraceUnlocked(Closure closure) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  if (closure) RenderTraceLockedClosures().push_back(std::move(closure));
}

// Dirty rectangles.

void RxGraphicsContextRemote::NotifyNeedUpdateInRect(const RxIntRect& rect) {
  // Always posted, even from the main thread, so the client is never called from inside the
  // caller's own work.
  TaskRunner::PostClosureInMainThread(FROM_HERE,
                                      BindSmart(this, &RxGraphicsContextRemote::TaskNotifyNeedUpdateInRect, rect));
}

void RxGraphicsContextRemote::TaskNotifyNeedUpdateInRect(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  RxGraphicsContextClient* client = nullptr;
  {
    ScopeLocker locker(m_clientLock);
    if (m_drawingCount >= 1 || !m_client) {
      // A single bounding rectangle is kept, not a list, so a later redraw can cover more than the
      // sum of the parts.
      m_pendingDirtyRect = m_pendingDirtyRect.Join(rect);
      return;
    }
    // Copied so that the call below is made without m_clientLock, which SetClient and the drawing
    // threads also need.
    client = m_client;
  }
  // The client changes only on the main thread or detaches through a posted
  // notification that runs after this call, so it is still valid here.
  client->OnGraphicsContextNeedUpdateInRect(this, rect);
}

void RxGraphicsContextRemote::OnBeginDraw() {
  ScopeLocker locker(m_clientLock);
  ++m_drawingCount;
}

void RxGraphicsContextRemote::OnEndDraw() {
  RxIntRect pending;
  {
    ScopeLocker locker(m_clientLock);
    if (m_drawingCount > 0) --m_drawingCount;
    // Only the last of several overlapping replays delivers: with two running, the first end goes
    // from 2 to 1 and leaves the rectangle pending.
    if (m_drawingCount > 0 || m_pendingDirtyRect.IsEmpty()) return;
    pending = m_pendingDirtyRect;
    m_pendingDirtyRect = RxIntRect();
  }
  // Goes back through the main thread, where it is merged again if another replay has begun by
  // then.
  NotifyNeedUpdateInRect(pending);
}

void RxGraphicsContextRemote::SetClient(RxGraphicsContextClient* client) {
  QV_ASSERT_MAIN_THREAD();
  RxGraphicsContextClient* previous = nullptr;
  RxIntRect pending;
  {
    ScopeLocker locker(m_clientLock);
    // Setting the same client again changes nothing and, above all, sends it no detach
    // notification.
    if (client == m_client) return;
    previous = m_client;
    m_client = client;
    pending = m_pendingDirtyRect;
    m_pendingDirtyRect = RxIntRect();
  }
  if (previous) {
    PostWillDetachClient(previous);
  } else if (!pending.IsEmpty()) {
    // What became dirty while no client was attached is delivered to the one now set.
    NotifyNeedUpdateInRect(pending);
  }
}

// The task holds a reference to the context, which is therefore still alive when the client is
// told, even after OnDelete has released its own.
void RxGraphicsContextRemote::PostWillDetachClient(RxGraphicsContextClient* client) {
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &RxGraphicsContextRemote::TaskNotifyWillDetachClient, client));
}

void RxGraphicsContextRemote::TaskNotifyWillDetachClient(RxGraphicsContextClient* client) {
  QV_ASSERT_MAIN_THREAD();
  client->OnGraphicsContextWillDetachClient(this);
}

// Queries.

bool RxGraphicsContextRemote::HitTest(const RxIntPoint& point, RxRenderTrace::HitTestResult& result) {
  bool hit = false;
  if (RxContext::InSharedTaskRunner()) {
    DoHitTest(point, result, hit);
    return hit;
  }
  // Lives on the heap and is shared with the task, so the runner never writes into the asking
  // thread's stack.
  struct Answer {
    WaitableEvent done{true};
    RxRenderTrace::HitTestResult result;
    bool hit = false;
  };
  auto answer = std::make_shared<Answer>();
  // The task starts from the caller's values, so a result that HitTest leaves partly unchanged
  // comes back the same as in a direct call.
  answer->result = result;
  SmartPointer<RxGraphicsContextRemote> self(this);
  if (!RxContext::PostClosureAtFrontOfQueue(FROM_HERE, [self, answer, point] {
        self->DoHitTest(point, answer->result, answer->hit);
        answer->done.Set();
      })) {
    // The caller's result is untouched here; it is written only after the runner has answered.
    return false;
  }
  // Counts only queries that crossed threads; those answered directly or refused by the runner are
  // left out.
  s_postedQueries.fetch_add(1);
  answer->done.Wait();
  result = answer->result;
  return answer->hit;
}

void RxGraphicsContextRemote::DoHitTest(const RxIntPoint& point, RxRenderTrace::HitTestResult& result,
                                        bool& hit) const {
  const SmartPointer<RxRenderTrace>& trace = GetRenderTrace();
  hit = trace && trace->HitTest(point, result);
}

bool RxGraphicsContextRemote::UpgradeCompressedImagesInRect(const RxIntRect& rect) {
  if (RxContext::InSharedTaskRunner()) return DoUpgradeCompressedImagesInRect(rect);
  struct Answer {
    WaitableEvent done{true};
    bool requested = false;
  };
  auto answer = std::make_shared<Answer>();
  SmartPointer<RxGraphicsContextRemote> self(this);
  if (!RxContext::PostClosureAtFrontOfQueue(FROM_HERE, [self, answer, rect] {
        answer->requested = self->DoUpgradeCompressedImagesInRect(rect);
        answer->done.Set();
      })) {
    return false;
  }
  s_postedQueries.fetch_add(1);
  answer->done.Wait();
  return answer->requested;
}

bool RxGraphicsContextRemote::DoUpgradeCompressedImagesInRect(const RxIntRect& rect) {
  const SmartPointer<RxRenderTrace>& trace = GetRenderTrace();
  if (!trace || !trace->UpgradeCompressedImages(rect)) return false;
  // Only a request that was taken up by the trace leads to a redraw, so repeated calls with
  // nothing to upgrade cost no drawing.
  NotifyNeedUpdateInRect(rect);
  return true;
}

void RxGraphicsContextRemote::FindSizeOfCompressedImagesInRect(const RxIntRect& rect, std::list<RxIntSize>& sizes) {
  if (RxContext::InSharedTaskRunner()) {
    DoFindSizeOfCompressedImagesInRect(rect, sizes);
    return;
  }
  struct Answer {
    WaitableEvent done{true};
    std::list<RxIntSize> sizes;
  };
  auto answer = std::make_shared<Answer>();
  SmartPointer<RxGraphicsContextRemote> self(this);
  if (!RxContext::PostClosureAtFrontOfQueue(FROM_HERE, [self, answer, rect] {
        self->DoFindSizeOfCompressedImagesInRect(rect, answer->sizes);
        answer->done.Set();
      })) {
    return;
  }
  s_postedQueries.fetch_add(1);
  answer->done.Wait();
  // Moves the nodes to the end of the caller's list, keeping what it already held, just as the
  // direct path appends.
  sizes.splice(sizes.end(), answer->sizes);
}

void RxGraphicsContextRemote::DoFindSizeOfCompressedImagesInRect(const RxIntRect& rect,
                                                                 std::list<RxIntSize>& sizes) const {
  const SmartPointer<RxRenderTrace>& trace = GetRenderTrace();
  if (!trace) return;
  // The list holds references, so the images stay alive while their sizes are read.
  std::list<SmartPointer<RxImage>> images;
  trace->FindCompressedImages(rect, images);
  for (const auto& image : images) sizes.push_back(image->GetSize());
}

RxIntPoint RxGraphicsContextRemote::GetClearBackgroundPosition(uint32_t objectId) const {
  SmartPointer<RxRenderTrace> trace;
  {
    ScopeLocker locker(m_renderTraceLock);
    // Takes a reference under the lock, so the trace survives being replaced while it is asked
    // below.
    trace = RenderTraceLocked();
  }
  return trace ? trace->GetClearBackgroundPosition(objectId) : RxIntPoint();
}

// Dynamic resources.

void RxGraphicsContextRemote::RegisterDynamicResources(const RxRenderContext::DynamicRenderInfoList& infos,
                                                       int32_t dx, int32_t dy) {
  if (!RxContext::InSharedTaskRunner()) {
    RxContext::PostClosure(FROM_HERE,
                           BindSmart(this, &RxGraphicsContextRemote::RegisterDynamicResources, infos, dx, dy));
    return;
  }
  // Null once the context has begun its teardown, when nothing may register any more.
  if (!m_resourceClient) return;
  for (const RxRenderContext::DynamicRenderInfo& info : infos) {
    const RxIntRect rect = Moved(info.rect, dx, dy);
    if (info.resource) {
      // Called for each drawn place, even if the resource is already in the map; the map keeps one
      // entry with several rectangles. An info with neither pointer set is skipped.
      info.resource->RegisterResourceClient(m_resourceClient);
      AddRect(m_resourceRects[info.resource], rect);
    } else if (info.subResource) {
      info.subResource->RegisterResourceClient(m_resourceClient, info.subResourceIndex);
      AddRect(m_subResourceRects[info.subResource][info.subResourceIndex], rect);
    }
  }
}

// Forgets places inside the area and unregisters a resource once its last place is gone. Drawn at
// (0, 0, 10, 10) and (50, 0, 10, 10), it loses the first to the area (0, 0, 20, 20) but stays
// registered for the second.
void RxGraphicsContextRemote::UnregisterDynamicResourcesInRect(const RxIntRect& rect) {
  if (!RxContext::InSharedTaskRunner()) {
    RxContext::PostClosure(FROM_HERE,
                           BindSmart(this, &RxGraphicsContextRemote::UnregisterDynamicResourcesInRect, rect));
    return;
  }
  for (auto it = m_resourceRects.begin(); it != m_resourceRects.end();) {
    if (!RemoveRectsIn(it->second, rect)) {
      ++it;
      continue;
    }
    // Unregistered while the entry still exists, because the key is the pointer being called.
    it->first->UnregisterResourceClient(m_resourceClient);
    it = m_resourceRects.erase(it);
  }
  for (auto it = m_subResourceRects.begin(); it != m_subResourceRects.end();) {
    auto& items = it->second;
    for (auto item = items.begin(); item != items.end();) {
      if (!RemoveRectsIn(item->second, rect)) {
        ++item;
        continue;
      }
      it->first->UnregisterResourceClient(m_resourceClient, item->first);
      item = items.erase(item);
    }
    // A sub-resource leaves the outer map with its last item, so there are no empty inner maps for
    // the lookups to meet.
    it = items.empty() ? m_subResourceRects.erase(it) : std::next(it);
  }
}

void RxGraphicsContextRemote::UnregisterAllDynamicResources() {
  if (!RxContext::InSharedTaskRunner()) {
    RxContext::PostClosure(FROM_HERE, BindSmart(this, &RxGraphicsContextRemote::UnregisterAllDynamicResources));
    return;
  }
  // The resources are told before the maps are cleared, since the maps hold the only record of
  // whom to tell.
  for (auto& entry : m_resourceRects) entry.first->UnregisterResourceClient(m_resourceClient);
  for (auto& entry : m_subResourceRects) entry.first->UnregisterResourceClient(m_resourceClient);
  m_resourceRects.clear();
  m_subResourceRects.clear();
}

// Reached through the resource client with its lock held, so nothing here may detach that client.
// Redraws are posted before the entry is erased, because the rectangles go with it.
void RxGraphicsContextRemote::OnResourceUpdate(RxDynamicResource* resource, bool needUpdate, bool deleted) {
  auto it = m_resourceRects.find(resource);
  if (it == m_resourceRects.end()) return;
  if (needUpdate) NotifyRects(it->second, false);
  // A resource that is going away hears no unregistration.
  if (deleted) m_resourceRects.erase(it);
}

void RxGraphicsContextRemote::OnSubResourceUpdate(RxDynamicSubResource* resource, uint32_t item, bool needUpdate,
                                                  bool deleted) {
  auto it = m_subResourceRects.find(resource);
  if (it == m_subResourceRects.end()) return;
  auto entry = it->second.find(item);
  // An item without recorded places has nothing to redraw, though other items of the same resource
  // may.
  if (entry == it->second.end()) return;
  if (needUpdate) NotifyRects(entry->second, true);
  if (!deleted) return;
  it->second.erase(entry);
  if (it->second.empty()) m_subResourceRects.erase(it);
}

// Neighbouring rectangles are merged into one dirty rectangle; a union more
// than ten times the two areas would redraw mostly untouched content, so the
// accumulated rectangle goes out and a new one starts.
void RxGraphicsContextRemote::NotifyRects(const RectList& rects, bool areaInFloats) {
  // Only the running union and the next rectangle in list order are compared. Two 10 by 10
  // rectangles at (0, 0) and (90, 0) join to 1000 against a limit of 2000 and are merged; with the
  // second at (300, 300) the union is 96100, so the first goes out alone.
  RxIntRect accumulated;
  for (const RxIntRect& rect : rects) {
    const RxIntRect joined = accumulated.Join(rect);
    bool apart;
    if (areaInFloats) {
      // Sub-resources compare in floating point, where areas above 16777216 are rounded; close to
      // the limit the two branches can decide differently.
      const float sum = static_cast<float>(AreaOf(accumulated)) + static_cast<float>(AreaOf(rect));
      apart = static_cast<float>(AreaOf(joined)) > sum * 10.0;
    } else {
      apart = AreaOf(joined) > 10 * (AreaOf(accumulated) + AreaOf(rect));
    }
    if (apart) {
      NotifyNeedUpdateInRect(accumulated);
      accumulated = rect;
    } else {
      accumulated = joined;
    }
  }
  // Sends the last group, which no later rectangle pushed out.
  if (!accumulated.IsEmpty()) NotifyNeedUpdateInRect(accumulated);
}

uint64_t RxGraphicsContextRemote::GetPostedQueryCountForTesting() { return s_postedQueries.load(); }

// Counts a sub-resource once, however many of its items are recorded.
size_t RxGraphicsContextRemote::GetTrackedResourceCountForTesting() const {
  return m_resourceRects.size() + m_subResourceRects.size();
}

std::list<RxIntRect> RxGraphicsContextRemote::GetResourceRectsForTesting(RxDynamicResource* resource) const {
  auto it = m_resourceRects.find(resource);
  return it == m_resourceRects.end() ? std::list<RxIntRect>() : it->second;
}

std::list<RxIntRect> RxGraphicsContextRemote::GetSubResourceRectsForTesting(RxDynamicSubResource* resource,
                                                                            uint32_t item) const {
  auto it = m_subResourceRects.find(resource);
  if (it == m_subResourceRects.end()) return {};
  auto entry = it->second.find(item);
  return entry == it->second.end() ? std::list<RxIntRect>() : entry->second;
}

}  // namespace quorvex
