/*
 * Keeps the device's copy of remote frames and links each one to its remote object, its view, its
 * parent and children, and the app's callback. A process-wide registry maps object ids to frames,
 * and frames find their parents through it. Values from the server arrive as attributes or as
 * packages, are stored under m_lock and are then reported to the callback with the lock released;
 * device operations store a value and send it the other way. Script requests travel in both
 * directions and are matched to their answers by request id under m_jsLock. A frame holds a
 * reference to itself from construction until its deletion finishes, and deletion moves its
 * children to a live parent or deletes them with it.
 */
#include "app/RepFrame.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/RepView.h"
#include "base/net/SocketThread.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

using rep_fields::BoolOf;
using rep_fields::FloatOf;
using rep_fields::Int32Of;
using rep_fields::LowBitsOf;
using rep_fields::PackageFields;

namespace {

// The registry's lock: drawing threads look frames up far more often than
// the socket thread maps and unmaps them, so lookups share it.
class CAPABILITY("mutex") RegistryLock {
 public:
  void LockExclusive() ACQUIRE() { m_mutex.lock(); }
  void UnlockExclusive() RELEASE() { m_mutex.unlock(); }
  void LockShared() QV_THREAD_ANNOTATION(acquire_shared_capability()) { m_mutex.lock_shared(); }
  void UnlockShared() QV_THREAD_ANNOTATION(release_shared_capability()) { m_mutex.unlock_shared(); }

 private:
  // Not recursive: a thread that holds it, even shared, must not lock it again, so no registry
  // function may be called while a ReadLocker or WriteLocker is in scope.
  std::shared_mutex m_mutex;
};

// Holds the registry exclusively for its scope. Locals declared before it are destroyed after the
// unlock, which the mapping functions use to release frames outside the lock.
class SCOPED_CAPABILITY WriteLocker {
 public:
  explicit WriteLocker(RegistryLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.LockExclusive(); }
  ~WriteLocker() RELEASE() { m_lock.UnlockExclusive(); }

 private:
  RegistryLock& m_lock;
};

// Holds the registry shared for its scope, so several lookups can run at once while mapping and
// unmapping wait.
class SCOPED_CAPABILITY ReadLocker {
 public:
  explicit ReadLocker(RegistryLock& lock) QV_THREAD_ANNOTATION(acquire_shared_capability(lock)) : m_lock(lock) {
    m_lock.LockShared();
  }
  ~ReadLocker() RELEASE() { m_lock.UnlockShared(); }

 private:
  RegistryLock& m_lock;
};

// The two containers give an id three states: mapped to a frame, known as deleted, or unknown.
// Both are keyed by object id alone; the context passed to the registry functions plays no part.
struct FrameRegistry {
  RegistryLock lock;
  std::unordered_map<uint32_t, SmartPointer<RepFrame>> frames GUARDED_BY(lock);
  std::unordered_set<uint32_t> deleted GUARDED_BY(lock);
};

FrameRegistry& Registry() {
  // Allocated on first use and not freed, so threads still looking frames up while static objects
  // are destroyed at exit find it intact.
  static FrameRegistry* registry = new FrameRegistry;
  return *registry;
}

// Ids of the device's script requests: never 0, never one still pending.
std::atomic<int64_t> g_lastRequestId{0};

// Starts a package with its kind as one signed byte, which the receiving side reads before any
// field. The fields must follow in the order the reader takes them. The caller passes the result
// on through Send.
BlockStream* NewPackage(RepFrame::PackageKind kind) {
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kind);
  return package;
}

// Without a main task runner every thread counts as the main one, so a deletion then runs directly
// instead of being posted.
bool OnMainThread() {
  TaskRunner* main = TaskRunner::GetMainTaskRunner();
  return !main || main->IsCurrentThread();
}

// One axis of the prediction: position and length of the server and client
// viewports along it, and the content's length.
int32_t PredictAxis(int64_t content, int64_t server, int64_t serverLength, int64_t client, int64_t clientLength) {
  // The client viewport is first pulled back inside the content. The order matters: when the
  // viewport is longer than the content the first line gives a negative start, which the next one
  // turns into 0.
  if (client + clientLength > content) client = content - clientLength;
  if (client < 0) client = 0;
  // A client viewport longer than the server's cannot be covered, so the server's start is put at
  // the client's.
  if (clientLength > serverLength) return static_cast<int32_t>(client);
  // The server's viewport already covers the client's, so it stays where it is.
  if (server <= client && client + clientLength <= server + serverLength) return static_cast<int32_t>(server);
  // Farthest start at which the server's viewport still ends within the content: content 1000 and
  // server length 300 give 700.
  const int64_t limit = content - serverLength;
  auto clamp = [limit](int64_t candidate) {
    if (candidate <= 0) return int64_t{0};
    return candidate >= limit ? limit : candidate;
  };
  // Two starts just cover the client: one aligns the ends, the other the starts, and the one
  // nearer to the present position wins. With content 1000, server length 300 and client 400 to
  // 500, they are 200 and 400. A server at 0 moves to 200, a server at 600 moves to 400. On a tie
  // the end-aligned one is taken.
  const int64_t right = clamp(client + clientLength - serverLength);
  const int64_t left = clamp(client);
  return static_cast<int32_t>(std::llabs(server - right) <= std::llabs(server - left) ? right : left);
}

// The registry as the rendering core sees it.
class FrameClipTargetImpl : public RxRenderContextCG::FrameClipTarget {
 public:
  bool SetFrameClipRect(RepContext* context, uint32_t objectId, const RxFloatRect& clip) override {
    // The strong reference keeps the frame alive through the call even if it is unmapped
    // meanwhile. False tells the caller that no frame has this id.
    SmartPointer<RepFrame> frame = RepFrame::GetFrameByObject(context, objectId);
    if (!frame) return false;
    frame->SetClipRect(clip);
    return true;
  }
  bool IsFrameDeleted(RepContext* context, uint32_t objectId) override {
    return RepFrame::IsFrameDeleted(context, objectId);
  }
};

// The answer object of one script request of the server.
class ExecuteJavaScriptCallbackImpl : public RepFrameCallback::ExecuteJavaScriptCallback {
 public:
  ExecuteJavaScriptCallbackImpl(SmartPointer<RepFrame> frame, int64_t requestId)
      : m_frame(std::move(frame)), m_requestId(requestId) {}
  // May be called long after the request came in: the object holds a reference to the frame, so
  // m_frame stays valid until the answer object itself goes.
  void Return(const std::string& result) override { m_frame->SendScriptAnswer(m_requestId, result); }

 private:
  const SmartPointer<RepFrame> m_frame;
  const int64_t m_requestId;
};

}  // namespace

// Lives on the stack of the thread waiting in ExecuteJavaScriptWithReturn. Other threads reach it
// through m_pendingRequests and only while holding m_jsLock; the waiter removes the entry under
// that lock before returning, so a pointer found there is still valid.
struct RepFrame::JavaScriptResponse {
  WaitableEvent event{true};
  std::string result;
};

// ---------------------------------------------------------------- registry

SmartPointer<RepFrame> RepFrame::NewFromRemote(SmartPointer<RepObject> object) {
  // Frames are created on the main thread, where the parent and child links are also changed.
  QV_ASSERT_MAIN_THREAD();
  if (!object) return nullptr;
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  if (!type.IsString() || type.GetString() != s_typeName) return nullptr;
  SmartPointer<RepFrame> frame(new RepFrame(object, nullptr, false));
  // Mapped before AttachParent, so that the app's callbacks, which run in there, can already look
  // the frame up by its id.
  MapObjectToFrame(object->GetContext(), object->GetObjectId(), frame);
  frame->AttachParent();
  return frame;
}

void RepFrame::MapObjectToFrame(RepContext*, uint32_t objectId, SmartPointer<RepFrame> frame) {
  FrameRegistry& registry = Registry();
  // Declared before the locker so that it is destroyed after the unlock. Releasing the last
  // reference to a replaced frame runs its destructor, which must not happen with the registry
  // locked.
  SmartPointer<RepFrame> replaced;
  WriteLocker locker(registry.lock);
  SmartPointer<RepFrame>& slot = registry.frames[objectId];
  replaced.swap(slot);
  slot = std::move(frame);
  // An id that is mapped again is live, so a former deletion under the same id no longer counts.
  registry.deleted.erase(objectId);
}

void RepFrame::UnmapObjectToFrame(RepContext*, uint32_t objectId) {
  FrameRegistry& registry = Registry();
  // Outlives the locker, so the frame is released after the unlock, as in MapObjectToFrame.
  SmartPointer<RepFrame> removed;
  WriteLocker locker(registry.lock);
  auto it = registry.frames.find(objectId);
  if (it != registry.frames.end()) {
    removed = std::move(it->second);
    registry.frames.erase(it);
  }
  // Bounds the memory for deleted ids by dropping all of them at once. The set reaches
  // kMaxDeletedIds + 1 entries at most; the next unmapping empties it and leaves just its own id.
  // Earlier ids then count as unknown, not as deleted.
  if (registry.deleted.size() > kMaxDeletedIds) registry.deleted.clear();
  registry.deleted.insert(objectId);
}

SmartPointer<RepFrame> RepFrame::GetFrameByObject(RepContext*, uint32_t objectId) {
  FrameRegistry& registry = Registry();
  ReadLocker locker(registry.lock);
  auto it = registry.frames.find(objectId);
  // The reference is copied while the lock is held, so the frame cannot be destroyed between the
  // lookup and the caller's use of it.
  return it == registry.frames.end() ? nullptr : it->second;
}

// False means either that the id is mapped or that nothing is known of it; use GetFrameByObject to
// tell these apart.
bool RepFrame::IsFrameDeleted(RepContext*, uint32_t objectId) {
  FrameRegistry& registry = Registry();
  ReadLocker locker(registry.lock);
  return registry.deleted.count(objectId) != 0;
}

void RepFrame::ForgetDeletedFramesForTesting() {
  FrameRegistry& registry = Registry();
  WriteLocker locker(registry.lock);
  registry.deleted.clear();
}

// The axes are independent: each is moved by the smallest distance that brings the client's
// viewport into the server's.
RxIntPoint RepFrame::PredictServerViewportOrigin(const RxIntSize& content, RxIntRect server, RxIntRect client) {
  return RxIntPoint(PredictAxis(content.width, server.x, server.width, client.x, client.width),
                    PredictAxis(content.height, server.y, server.height, client.y, client.height));
}

void RepFrame::InstallRenderingHooks() {
  // One target serves the whole process and is not freed, so the rendering core can keep the
  // pointer. Calling this again installs the same object.
  static FrameClipTargetImpl* target = new FrameClipTargetImpl;
  RxRenderContextCG::SetFrameClipTarget(target);
  RxEmbeddedObjectRemote::SetFrameDeletedQuery(
      [](RepContext* context, uint32_t objectId) { return RepFrame::IsFrameDeleted(context, objectId); });
}

// ---------------------------------------------------------------- construction

RepFrame::RepFrame(SmartPointer<RepObject> object, RepFrameCallback* callback, bool useCallback)
    : m_object(std::move(object)) {
  // Made on the main thread; packages come on the socket thread.
  QV_DETACH_FROM_SEQUENCE(m_receiveSequence);
  {
    ScopeLocker locker(m_lock);
    // The frame's reference to itself, set before any handler is registered with this. It keeps
    // the frame alive without outside references until FinishDeletion gives it up.
    m_self = this;
  }
  // Each attribute handler registered in this constructor must also be cleared in FinishDeletion;
  // a new key has to be added in both places.
  m_object->SetAttributeCallback(kAttrZIndex, this, &RepFrame::OnSetZIndex, nullptr);
  m_object->SetAttributeCallback(kAttrHidden, this, &RepFrame::OnSetHidden, nullptr);
  m_object->SetAttributeCallback(kAttrTransparent, this, &RepFrame::OnSetTransparent, nullptr);
  m_object->SetAttributeCallback(kAttrCanvas, this, &RepFrame::OnSetCanvas, nullptr);
  m_object->SetAttributeCallback(kAttrVerticalScrollbar, this, &RepFrame::OnSetVerticalScrollbar, nullptr);
  m_object->SetAttributeCallback(kAttrHorizontalScrollbar, this, &RepFrame::OnSetHorizontalScrollbar, nullptr);
  m_object->SetAttributeCallback(kAttrZoomScale, this, &RepFrame::OnSetZoomScale, nullptr);
  m_object->SetDeleteCallback(this, &RepFrame::OnObjectDeleted, nullptr);
  if (useCallback) {
    ScopeLocker locker(m_lock);
    // Set after the handlers above are registered: a value they deliver before this point is
    // stored in the frame but not reported to the app.
    m_callback = callback;
  }
  m_object->SetAttributeCallback(kAttrView, this, &RepFrame::OnSetView, nullptr);
}

RepFrame::~RepFrame() = default;

// Reads the pointer under m_lock and releases the lock before the caller uses it. App callbacks
// therefore run without m_lock and may call the getters, which take it.
RepFrameCallback* RepFrame::Callback() const {
  ScopeLocker locker(m_lock);
  return m_callback;
}

RepFrameCallback* RepFrame::GetCallback() const { return Callback(); }

void RepFrame::Send(BlockStream* package) { m_object->SendPackage(package); }

// ---------------------------------------------------------------- tree

void RepFrame::ReceivePackages() { m_object->SetPackageCallback(this, &RepFrame::OnReceivePackage, nullptr); }

// Links the frame into the tree, obtains its callback, announces it and then opens it for
// packages. This order lets the app hear of the frame before anything that happens to it. A parent
// id of 0 marks a frame without a parent.
void RepFrame::AttachParent() {
  const uint32_t parentId = LowBitsOf(m_object->GetAttribute(kAttrParent));
  SmartPointer<RepFrame> parent;
  if (parentId != 0) {
    parent = GetFrameByObject(m_object->GetContext(), parentId);
    // With a parent id that maps to no frame, the frame stays unlinked and is not announced, but
    // it still takes packages.
    if (!parent) {
      ReceivePackages();
      return;
    }
    {
      ScopeLocker locker(m_lock);
      m_parent = parent;
    }
    parent->AddChild(this);
  }
  SmartPointer<RepView> view = GetView();
  RepViewCallback* viewCallback = view ? view->GetCallback() : nullptr;
  RepFrameCallback* callback = nullptr;
  if (viewCallback) {
    // The view's callback chooses the frame's callback, which replaces the one given at
    // construction and may be null. Without a view callback the one from the constructor is kept.
    callback = viewCallback->OnNewFrame(view, this);
    ScopeLocker locker(m_lock);
    m_callback = callback;
  } else {
    callback = Callback();
  }
  if (callback) callback->OnCreateFrame(this);
  // Packages held by the object until now come after the creation notice.
  ReceivePackages();
}

void RepFrame::AddChild(RepFrame* child) {
  ScopeLocker locker(m_childrenLock);
  // Adding a child twice leaves one entry, so that one RemoveChild is enough to take it out.
  for (const SmartPointer<RepFrame>& existing : m_children) {
    if (existing.get() == child) return;
  }
  m_children.emplace_back(child);
}

void RepFrame::RemoveChild(RepFrame* child) {
  // Keeps the child's reference until m_childrenLock is released, so the child's destructor cannot
  // run under it.
  SmartPointer<RepFrame> removed;
  ScopeLocker locker(m_childrenLock);
  auto it = std::find_if(m_children.begin(), m_children.end(),
                         [child](const SmartPointer<RepFrame>& existing) { return existing.get() == child; });
  if (it == m_children.end()) return;
  removed = std::move(*it);
  m_children.erase(it);
}

SmartPointer<RepFrame> RepFrame::GetParent() const {
  ScopeLocker locker(m_lock);
  return m_parent;
}

std::vector<SmartPointer<RepFrame>> RepFrame::GetChildren() const {
  ScopeLocker locker(m_childrenLock);
  return m_children;
}

// Moves the frame and returns true only if the parent really changed, so that callers send or
// report nothing for a refused or needless move. A null parent detaches the frame. For a chain A,
// B, C from the top down, moving A under C walks C, B, A, meets A itself and is refused.
bool RepFrame::Reparent(const SmartPointer<RepFrame>& newParent) {
  // Under itself or its own subtree the frame would leave the tree for a
  // loop. Without children only itself can be that: no walk up a deep tree.
  bool hasChildren;
  {
    ScopeLocker locker(m_childrenLock);
    hasChildren = !m_children.empty();
  }
  for (SmartPointer<RepFrame> above = newParent; above; above = hasChildren ? above->GetParent() : nullptr) {
    if (above.get() == this) {
      DebugStringPrintf("WARNING! RepFrame refused to move frame %u under its own subtree (frame %u).",
                        GetObjectId(), newParent->GetObjectId());
      return false;
    }
  }
  SmartPointer<RepFrame> oldParent;
  {
    ScopeLocker locker(m_lock);
    if (m_parent == newParent) return false;
    oldParent = m_parent;
    m_parent = newParent;
  }
  // Done after m_lock is released, since each call takes another frame's m_childrenLock. In
  // between, GetParent already gives the new parent while the old one still lists the child.
  if (oldParent) oldParent->RemoveChild(this);
  if (newParent) newParent->AddChild(this);
  return true;
}

// The device's side of a move: the server is told but the app's callback is not. OnSetParentId is
// the reverse, so a move received from the server is not sent back to it.
void RepFrame::SetParentId(uint32_t parentId) {
  if (IsDeleted()) return;
  if (!Reparent(GetFrameByObject(m_object->GetContext(), parentId))) return;
  BlockStream* package = NewPackage(kParent);
  *package << static_cast<unsigned int>(parentId);
  Send(package);
}

void RepFrame::OnSetParentId(uint32_t parentId) {
  SmartPointer<RepFrame> parent = parentId == 0 ? nullptr : GetFrameByObject(m_object->GetContext(), parentId);
  if (!Reparent(parent)) return;
  if (RepFrameCallback* callback = Callback()) callback->OnSetParentFrameId(this, parentId);
}

SmartPointer<RepView> RepFrame::GetView() {
  {
    // The view is cached after the first successful lookup. The lookup itself runs without m_lock,
    // so both conditions are checked again afterwards: a deleted frame must not take up a view
    // again, and a view stored meanwhile by OnSetView is kept.
    ScopeLocker locker(m_lock);
    if (m_view) return m_view;
  }
  SmartPointer<RepView> view =
      RepView::GetViewByObject(m_object->GetContext(), LowBitsOf(m_object->GetAttribute(kAttrView)));
  ScopeLocker locker(m_lock);
  if (m_deleted) return nullptr;
  if (!m_view) m_view = view;
  return m_view;
}

// One frame of a deletion: the frame, the parent it had and the children
// that go with it (none when they were handed to a live parent).
struct RepFrame::Deletion {
  // Keeps the frame alive until its step is popped, even after the frame has given up its
  // reference to itself.
  SmartPointer<RepFrame> frame;
  SmartPointer<RepFrame> parent;
  std::vector<SmartPointer<RepFrame>> orphans;
  // Index of the next orphan to delete; the step is finished when it reaches the size of orphans.
  size_t next = 0;
};

// If A has children B and C, and B has child D, the order is: begin A, B and D, finish D and B,
// begin and finish C, finish A. Frames already deleted are skipped, so a second call does nothing.
void RepFrame::DeleteRepFrame() {
  // A subtree of any depth goes without recursion: each frame starts its
  // deletion, its orphaned children are deleted depth first in order, then
  // the frame finishes, as a recursive walk would do.
  std::vector<Deletion> pending;
  Deletion first;
  if (!BeginDeletion(first)) return;
  pending.push_back(std::move(first));
  while (!pending.empty()) {
    Deletion& top = pending.back();
    if (top.next < top.orphans.size()) {
      // Copied, and the index advanced, before the push below, which can move the vector's
      // elements and leave top dangling. The continue then fetches top anew.
      const SmartPointer<RepFrame> child = top.orphans[top.next++];
      {
        ScopeLocker locker(child->m_lock);
        // Without a parent the child takes the orphan path in BeginDeletion and hands on its own
        // children for deletion too.
        child->m_parent = nullptr;
      }
      Deletion step;
      if (child->BeginDeletion(step)) pending.push_back(std::move(step));
      continue;
    }
    top.frame->FinishDeletion(top.parent);
    pending.pop_back();
  }
}

// Marks the frame deleted, tells the app, takes it out of the registry and settles what becomes of
// its children. The flag is tested and set under one lock, so one caller gets true and later ones
// get false.
bool RepFrame::BeginDeletion(Deletion& step) {
  RepFrameCallback* callback;
  {
    ScopeLocker locker(m_lock);
    if (m_deleted) return false;
    m_deleted = true;
    callback = m_callback;
  }
  step.frame = this;
  // The callback is told while it is still installed and the frame still mapped; both end right
  // after.
  if (callback) callback->OnDeleteFrame(this);
  {
    ScopeLocker locker(m_lock);
    m_callback = nullptr;
  }
  UnmapObjectToFrame(m_object->GetContext(), m_object->GetObjectId());

  std::vector<SmartPointer<RepFrame>> children;
  {
    ScopeLocker locker(m_childrenLock);
    // Taken out first, so that moving the children below neither holds this lock nor changes the
    // list being walked.
    children.swap(m_children);
  }
  step.parent = GetParent();
  if (!step.parent || step.parent->IsDeleted()) {
    step.orphans = std::move(children);
    return true;
  }
  // A live parent takes the children.
  const uint32_t parentId = step.parent->GetObjectId();
  for (const SmartPointer<RepFrame>& child : children) {
    // SetParentId moves the child and informs the server but not the app, hence the separate
    // notice to the child's callback.
    child->SetParentId(parentId);
    if (RepFrameCallback* childCallback = child->Callback()) childCallback->OnSetParentFrameId(child, parentId);
  }
  return true;
}

// Cuts the remaining links once the orphans are gone: the parent or view, waiting script requests,
// the remote object with its handlers, and finally the frame's own reference.
void RepFrame::FinishDeletion(const SmartPointer<RepFrame>& parent) {
  SmartPointer<RepView> view;
  {
    ScopeLocker locker(m_lock);
    view = std::move(m_view);
    m_view = nullptr;
  }
  if (parent) {
    parent->RemoveChild(this);
    ScopeLocker locker(m_lock);
    m_parent = nullptr;
  } else if (view) {
    view->ForgetMainFrame(this);
  }

  // A device request still waiting gets its empty answer now.
  std::map<int64_t, ::quorvex::Callback<void(std::string)>> asyncRequests;
  {
    ScopeLocker locker(m_jsLock);
    // Wakes synchronous waiters with their result still empty. They need m_jsLock to leave, so the
    // entries stay valid throughout this loop.
    for (auto& entry : m_pendingRequests) entry.second->event.Set();
    asyncRequests.swap(m_pendingAsyncRequests);
  }
  // Run without m_jsLock, because a callback may start or cancel another request, which takes it.
  for (auto& entry : asyncRequests) entry.second(std::string());

  RepContext* context = m_object->GetContext();
  SmartPointer<SocketThread> thread = context ? context->GetSocketThread() : nullptr;
  m_object->Delete();
  m_object->SetPackageCallback(RepObjectPackageCallback());
  for (int32_t key : {kAttrZIndex, kAttrHidden, kAttrTransparent, kAttrCanvas, kAttrVerticalScrollbar,
                      kAttrHorizontalScrollbar, kAttrZoomScale, kAttrView}) {
    m_object->SetAttributeCallback(key, RepObjectAttributeCallback());
  }
  m_object->SetDeleteCallback(RepObjectDeleteCallback());
  SmartPointer<RepFrame> self;
  {
    ScopeLocker locker(m_lock);
    self.swap(m_self);
  }
  // Gives the last of the frame's own reference to the socket thread, where handlers run. The
  // closure is executed after whatever that thread is doing now, so a handler still at work there
  // does not lose its frame. Without a thread the reference ends with this function.
  if (thread) thread->PostClosure(FROM_HERE, [self = std::move(self)] {});
}

// The remote object was deleted. The work touches the frame tree, so on another thread the call is
// repeated on the main one, with references that keep frame and object alive until then.
void RepFrame::OnObjectDeleted(SmartPointer<RepObject> object) {
  if (OnMainThread()) {
    DeleteRepFrame();
    return;
  }
  SmartPointer<RepFrame> frame(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [frame, object] { frame->OnObjectDeleted(object); });
}

// ---------------------------------------------------------------- device operations

void RepFrame::SetFrameRect(const RxIntRect& rect) {
  {
    ScopeLocker locker(m_lock);
    // An unchanged rect sends nothing. The comparison is with the last value from either side, as
    // packages from the server write the same field.
    if (m_frameRect == rect) return;
    m_frameRect = rect;
  }
  BlockStream* package = NewPackage(kFrameRect);
  *package << rect;
  Send(package);
}

void RepFrame::SetClientViewport(const RxIntRect& rect) {
  {
    ScopeLocker locker(m_lock);
    if (m_clientViewport == rect) return;
    m_clientViewport = rect;
  }
  BlockStream* package = NewPackage(kClientViewport);
  *package << rect;
  Send(package);
}

void RepFrame::SetServerViewportOrigin(const RxIntPoint& origin) {
  {
    ScopeLocker locker(m_lock);
    if (m_serverViewport.x == origin.x && m_serverViewport.y == origin.y) return;
    // Only the position changes; the size is the server's and arrives with its viewport packages.
    m_serverViewport.x = origin.x;
    m_serverViewport.y = origin.y;
  }
  BlockStream* package = NewPackage(kServerViewportOrigin);
  *package << origin;
  Send(package);
}

void RepFrame::SetZoomScale(float scale) {
  {
    ScopeLocker locker(m_lock);
    m_zoomScale = scale;
  }
  m_object->SetAttribute(kAttrZoomScale, PackValue(static_cast<double>(scale)));
}

void RepFrame::Download(const std::string& url) {
  BlockStream* package = NewPackage(kDownload);
  *package << PackValue(url);
  Send(package);
}

void RepFrame::RefillAutocomplete() { Send(NewPackage(kRefillAutocomplete)); }

// Sends the script and blocks until the answer, the deletion of the frame or the time-out. An
// empty string stands for refusal, time-out and deletion as well as for an empty result. A
// time-out of 0 waits without limit.
std::string RepFrame::ExecuteJavaScriptWithReturn(const std::string& script, unsigned long timeoutMs) {
  RepContext* context = m_object->GetContext();
  SocketThread* thread = context ? context->GetSocketThread() : nullptr;
  // The answer is delivered by this very thread, so waiting here could not end.
  if (thread && thread->IsCurrentThread()) {
    DebugStringPrintf("WARNING! RepFrame refused a script request on the socket thread, which answers it.");
    return std::string();
  }
  if (timeoutMs == 0 && OnMainThread()) {
    DebugStringPrintf("WARNING! RepFrame refused a script request without a time-out on the main thread.");
    return std::string();
  }
  if (IsDeleted()) return std::string();
  JavaScriptResponse response;
  // fetch_add returns the old value, so the first id is 1. Both kinds of request draw from this
  // counter, so an id is in one pending map at most.
  const int64_t requestId = g_lastRequestId.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    ScopeLocker locker(m_jsLock);
    // Entered before the package is sent, so that even an immediate answer finds it.
    m_pendingRequests[requestId] = &response;
  }
  // Deleted meanwhile: the deletion may have woken the pending requests
  // before this one was entered.
  if (IsDeleted()) response.event.Set();
  BlockStream* package = NewPackage(kScriptRequest);
  *package << static_cast<long long>(requestId) << PackValue(script);
  Send(package);
  const bool answered = timeoutMs == 0 ? response.event.Wait()
                                       : response.event.WaitForTimeout(static_cast<uint32_t>(
                                             std::min<unsigned long>(timeoutMs, 0xFFFFFFFFul)));
  ScopeLocker locker(m_jsLock);
  // Must happen before response goes out of scope. The locker, declared later, is released first,
  // and from then on no thread can find the pointer. An answer that comes between the time-out and
  // this lock is dropped.
  m_pendingRequests.erase(requestId);
  return answered ? std::move(response.result) : std::string();
}

int64_t RepFrame::ExecuteJavaScriptAsync(const std::string& script, ::quorvex::Callback<void(std::string)> done) {
  const int64_t requestId = g_lastRequestId.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    // Checked under the lock the deletion takes to answer what is pending.
    ScopeLocker locker(m_jsLock);
    // The deletion sets its flag before it takes m_jsLock to collect requests. A request entered
    // before that is answered by FinishDeletion; one that comes later sees the flag here.
    // IsDeleted takes m_lock inside m_jsLock, so m_jsLock must not be taken while m_lock is held.
    if (!IsDeleted()) {
      m_pendingAsyncRequests.emplace(requestId, std::move(done));
      done = nullptr;
    }
  }
  // Still set means that the frame was deleted: done runs with an empty answer, outside the lock
  // and before this function returns.
  if (done) {
    done(std::string());
    return requestId;
  }
  BlockStream* package = NewPackage(kScriptRequest);
  *package << static_cast<long long>(requestId) << PackValue(script);
  Send(package);
  return requestId;
}

// Drops a waiting callback without running it. The server is not told; its answer later finds no
// entry and is ignored. Ids of synchronous requests have no effect here.
void RepFrame::CancelJavaScript(int64_t requestId) {
  ::quorvex::Callback<void(std::string)> dropped;
  ScopeLocker locker(m_jsLock);
  auto it = m_pendingAsyncRequests.find(requestId);
  if (it == m_pendingAsyncRequests.end()) return;
  dropped = std::move(it->second);
  m_pendingAsyncRequests.erase(it);
}

void RepFrame::SetClipRect(const RxFloatRect& rect) {
  {
    ScopeLocker locker(m_lock);
    m_clipRect = rect;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetClipRect(this, rect);
}

void RepFrame::OnShowCaret(const RxIntRect& rect) {
  {
    ScopeLocker locker(m_lock);
    m_caretVisible = true;
    m_caretRect = rect;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnShowCaret(this, rect);
}

void RepFrame::OnHideCaret() {
  {
    ScopeLocker locker(m_lock);
    // The last caret rect is kept, so GetCaretRect still returns it while the caret is hidden.
    m_caretVisible = false;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnHideCaret(this);
}

void RepFrame::SendScriptAnswer(int64_t requestId, const std::string& result) {
  BlockStream* package = NewPackage(kScriptAnswer);
  *package << static_cast<long long>(requestId) << PackValue(result);
  Send(package);
}

// ---------------------------------------------------------------- queries

RxIntRect RepFrame::GetFrameRect() const {
  ScopeLocker locker(m_lock);
  return m_frameRect;
}
RxIntSize RepFrame::GetContentSize() const {
  ScopeLocker locker(m_lock);
  return m_contentSize;
}
RxIntRect RepFrame::GetClientViewport() const {
  ScopeLocker locker(m_lock);
  return m_clientViewport;
}
RxIntPoint RepFrame::GetClientViewportOrigin() const {
  ScopeLocker locker(m_lock);
  return RxIntPoint(m_clientViewport.x, m_clientViewport.y);
}
RxIntRect RepFrame::GetServerViewport() const {
  ScopeLocker locker(m_lock);
  return m_serverViewport;
}
int32_t RepFrame::GetZIndex() const {
  ScopeLocker locker(m_lock);
  return m_zIndex;
}
RxTransformationMatrix RepFrame::GetTransform() const {
  ScopeLocker locker(m_lock);
  return m_transform;
}
RxFloatRect RepFrame::GetClipRect() const {
  ScopeLocker locker(m_lock);
  return m_clipRect;
}
bool RepFrame::IsCaretVisible() const {
  ScopeLocker locker(m_lock);
  return m_caretVisible;
}
RxIntRect RepFrame::GetCaretRect() const {
  ScopeLocker locker(m_lock);
  return m_caretRect;
}
bool RepFrame::IsHidden() const {
  ScopeLocker locker(m_lock);
  return m_hidden;
}
bool RepFrame::IsTransparent() const {
  ScopeLocker locker(m_lock);
  return m_transparent;
}
RepFrame::ScrollbarMode RepFrame::GetHorizontalScrollbarMode() const {
  ScopeLocker locker(m_lock);
  return m_horizontalScrollbar;
}
RepFrame::ScrollbarMode RepFrame::GetVerticalScrollbarMode() const {
  ScopeLocker locker(m_lock);
  return m_verticalScrollbar;
}
float RepFrame::GetZoomScale() const {
  ScopeLocker locker(m_lock);
  return m_zoomScale;
}
uint32_t RepFrame::GetCanvasId() const {
  ScopeLocker locker(m_lock);
  return m_canvasId;
}
bool RepFrame::IsDeleted() const {
  ScopeLocker locker(m_lock);
  return m_deleted;
}
bool RepFrame::IsActivated() {
  SmartPointer<RepView> view = GetView();
  return view && view->IsActivated();
}
SmartPointer<RxRenderLayerInfo> RepFrame::GetRenderLayerInfo() const {
  ScopeLocker locker(m_lock);
  return m_renderLayerInfo;
}
uint32_t RepFrame::GetRxRenderLayerId() const {
  SmartPointer<RxRenderLayerInfo> info = GetRenderLayerInfo();
  return info ? info->layerId : 0;
}
// The frame's position relative to its render layer: a frame at (120, 80) in a layer whose rect
// starts at (100, 50) gives (20, 30). Without layer info the frame's own position is returned. One
// lock covers both values, so they belong together.
RxIntPoint RepFrame::GetPositionBasedOnRenderLayer() const {
  ScopeLocker locker(m_lock);
  RxIntPoint position(m_frameRect.x, m_frameRect.y);
  if (m_renderLayerInfo) {
    position.x -= m_renderLayerInfo->rect.x;
    position.y -= m_renderLayerInfo->rect.y;
  }
  return position;
}
bool RepFrame::IsInSeparatedRenderLayer() const {
  SmartPointer<RxRenderLayerInfo> info = GetRenderLayerInfo();
  return info && info->paintOrder > 0;
}
size_t RepFrame::GetPendingScriptRequestCountForTesting() const {
  ScopeLocker locker(m_jsLock);
  return m_pendingRequests.size() + m_pendingAsyncRequests.size();
}

// ---------------------------------------------------------------- attribute handlers

void RepFrame::OnSetView(SmartPointer<RepObject> object, const PackValue& value) {
  {
    ScopeLocker locker(m_lock);
    // The first view found stays; later values are ignored. The test is repeated below because the
    // lookup runs without the lock.
    if (m_view || m_deleted) return;
  }
  SmartPointer<RepView> view = RepView::GetViewByObject(object->GetContext(), LowBitsOf(value));
  ScopeLocker locker(m_lock);
  if (!m_view && !m_deleted) m_view = std::move(view);
}

void RepFrame::OnSetHidden(SmartPointer<RepObject>, const PackValue& value) {
  const bool hidden = BoolOf(value);
  {
    ScopeLocker locker(m_lock);
    m_hidden = hidden;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetHidden(this, hidden);
}

void RepFrame::OnSetCanvas(SmartPointer<RepObject>, const PackValue& value) {
  const uint32_t id = LowBitsOf(value);
  {
    ScopeLocker locker(m_lock);
    m_canvasId = id;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetCanvasId(this, id);
}

void RepFrame::OnSetVerticalScrollbar(SmartPointer<RepObject>, const PackValue& value) {
  const auto mode = static_cast<ScrollbarMode>(Int32Of(value));
  ScrollbarMode horizontal;
  {
    ScopeLocker locker(m_lock);
    if (m_verticalScrollbar == mode) return;
    m_verticalScrollbar = mode;
    // Read under the same lock as the write, so the callback gets a matching pair: it takes both
    // modes although one changed.
    horizontal = m_horizontalScrollbar;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetScrollbarMode(this, horizontal, mode);
}

void RepFrame::OnSetHorizontalScrollbar(SmartPointer<RepObject>, const PackValue& value) {
  const auto mode = static_cast<ScrollbarMode>(Int32Of(value));
  ScrollbarMode vertical;
  {
    ScopeLocker locker(m_lock);
    if (m_horizontalScrollbar == mode) return;
    m_horizontalScrollbar = mode;
    vertical = m_verticalScrollbar;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetScrollbarMode(this, mode, vertical);
}

void RepFrame::OnSetZoomScale(SmartPointer<RepObject>, const PackValue& value) {
  const float scale = FloatOf(value);
  {
    ScopeLocker locker(m_lock);
    m_zoomScale = scale;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetZoomScale(this, scale);
}

void RepFrame::OnSetTransparent(SmartPointer<RepObject>, const PackValue& value) {
  const bool transparent = BoolOf(value);
  {
    ScopeLocker locker(m_lock);
    m_transparent = transparent;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetTransparent(this, transparent);
}

void RepFrame::OnSetZIndex(SmartPointer<RepObject>, const PackValue& value) {
  const int32_t z = Int32Of(value);
  {
    ScopeLocker locker(m_lock);
    if (m_zIndex == z) return;
    m_zIndex = z;
  }
  if (RepFrameCallback* callback = Callback()) callback->OnSetZIndex(this, z);
}

// ---------------------------------------------------------------- packages from the server

void RepFrame::OnReceivePackage(SmartPointer<RepObject>, BlockStream* stream) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  // Takes ownership at once, so the stream is freed on every way out, including the early returns.
  std::unique_ptr<BlockStream> owned(stream);
  if (!stream) return;
  PackageFields in(*stream);
  int kind = 0;
  if (!in.Kind(kind)) return;
  // The app's callback may lead to the frame's deletion, which gives up its own reference; this
  // one keeps it alive until the package is handled.
  SmartPointer<RepFrame> hold(this);
  HandlePackage(kind, in);
}

void RepFrame::ReceiveScriptRequest(int64_t requestId, const std::string& script) {
  SmartPointer<RepFrameCallback::ExecuteJavaScriptCallback> answer;
  // Id 0 asks for no answer, and the callback then receives a null answer object. With another id
  // and no callback installed, an empty answer goes back at once so that the request does not stay
  // open.
  if (requestId != 0) answer = new ExecuteJavaScriptCallbackImpl(this, requestId);
  if (RepFrameCallback* callback = Callback()) {
    callback->OnExecuteJavaScript(this, script, answer);
  } else if (answer) {
    answer->Return(std::string());
  }
}

void RepFrame::ReceiveScriptAnswer(int64_t requestId, std::string result) {
  ::quorvex::Callback<void(std::string)> done;
  {
    ScopeLocker locker(m_jsLock);
    auto it = m_pendingRequests.find(requestId);
    if (it != m_pendingRequests.end()) {
      it->second->result = std::move(result);
      // Set after the result is stored, and under the lock that keeps the waiting caller from
      // leaving with the response.
      it->second->event.Set();
      return;
    }
    auto async = m_pendingAsyncRequests.find(requestId);
    // Requests that timed out, were cancelled or were ended by the deletion have no entry, so
    // their late answers end here.
    if (async == m_pendingAsyncRequests.end()) return;
    done = std::move(async->second);
    m_pendingAsyncRequests.erase(async);
  }
  done(std::move(result));
}

// Cases with fields read all of them and then ask Complete, before they store or report anything,
// so a malformed package leaves the frame as it was. Values are stored even without a callback.
bool RepFrame::HandlePackage(int kind, PackageFields& in) {
  static constexpr const char* kOwner = "RepFrame";
  RepFrameCallback* const callback = Callback();
  switch (kind) {
    case kFlushContent:
      if (callback) callback->OnFlushContent(this);
      return true;
    case kFindMatchCount: {
      const uint32_t count = in.Raw<unsigned int>();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnReportFindInPageMatchCount(this, count);
      return true;
    }
    case kFindSelection: {
      const uint32_t number = in.Raw<unsigned int>();
      const RxIntRect rect = in.Packed<RxIntRect>();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnReportFindInPageSelection(this, number, rect);
      return true;
    }
    case kSaveFormData: {
      const PackValue list = in.Value();
      if (!in.Complete(kOwner, kind)) return false;
      // Checked before the list is turned into strings, so an oversized one costs no conversion.
      if (list.GetArraySize() > kMaxFormDataItems) {
        DebugStringPrintf("WARNING! RepFrame refused form data of %u items.", list.GetArraySize());
        return false;
      }
      if (callback) callback->OnSaveFormData(this, rep_fields::TextsOf(list));
      return true;
    }
    case kDownload: {
      const std::string url = in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      if (callback) callback->OnDownload(url);
      return true;
    }
    case kClientViewport: {
      const RxIntRect rect = in.Packed<RxIntRect>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_clientViewport = rect;
      }
      if (callback) callback->OnSetClientViewport(this, rect);
      return true;
    }
    case kBothViewport: {
      const RxIntRect server = in.Packed<RxIntRect>();
      const RxIntPoint origin = in.Packed<RxIntPoint>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_serverViewport = server;
        // The package carries the client's position alone, so the client viewport keeps its size.
        m_clientViewport.x = origin.x;
        m_clientViewport.y = origin.y;
      }
      if (callback) callback->OnSetBothViewport(this, server, origin);
      return true;
    }
    case kServerViewportOrigin: {
      const RxIntPoint origin = in.Packed<RxIntPoint>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_serverViewport.x = origin.x;
        m_serverViewport.y = origin.y;
      }
      if (callback) callback->OnSetServerViewportOrigin(this, origin);
      return true;
    }
    case kRenderLayer: {
      SmartPointer<RxRenderLayerInfo> info;
      {
        ScopeLocker locker(m_lock);
        // The package is read into a copy, which replaces the shared object when complete. Holders
        // of the pointer from GetRenderLayerInfo thus do not see it change, and an incomplete
        // package leaves the old info in place.
        info = m_renderLayerInfo ? new RxRenderLayerInfo(*m_renderLayerInfo) : new RxRenderLayerInfo;
      }
      info->ReceiveInfo(in.It());
      if (!in.Complete(kOwner, kind)) return false;
      RxIntRect rect;
      int32_t z;
      {
        ScopeLocker locker(m_lock);
        m_renderLayerInfo = info;
        rect = m_frameRect;
        z = m_zIndex;
      }
      if (callback) {
        // Neither value has changed, but the position relative to the layer may have, so the app
        // is given both again.
        callback->OnSetFrameRect(this, rect);
        callback->OnSetZIndex(this, z);
      }
      return true;
    }
    case kContentSize: {
      const RxIntSize size = in.Packed<RxIntSize>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_contentSize = size;
      }
      if (callback) callback->OnSetContentSize(this, size);
      return true;
    }
    case kRefillAutocomplete:
      if (callback) callback->OnRefillAutocomplete(this);
      return true;
    case kServerViewportRect: {
      const RxIntRect rect = in.Packed<RxIntRect>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_serverViewport = rect;
      }
      if (callback) callback->OnSetServerViewportRect(this, rect);
      return true;
    }
    case kFrameRect: {
      const RxIntRect rect = in.Packed<RxIntRect>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_frameRect = rect;
      }
      if (callback) callback->OnSetFrameRect(this, rect);
      return true;
    }
    case kTransform: {
      const RxTransformationMatrix transform = in.Packed<RxTransformationMatrix>();
      if (!in.Complete(kOwner, kind)) return false;
      {
        ScopeLocker locker(m_lock);
        m_transform = transform;
      }
      if (callback) callback->OnSetTransform(this, transform);
      return true;
    }
    case kParent: {
      const uint32_t parentId = in.Raw<unsigned int>();
      if (!in.Complete(kOwner, kind)) return false;
      SmartPointer<RepFrame> frame(this);
      // Tree changes belong on the main thread, so the move is posted there with a reference that
      // keeps the frame alive. If posting fails, it is done here instead.
      if (!TaskRunner::PostClosureInMainThread(FROM_HERE, [frame, parentId] { frame->OnSetParentId(parentId); })) {
        OnSetParentId(parentId);
      }
      return true;
    }
    case kScriptRequest:
    case kScriptAnswer: {
      const int64_t requestId = in.Raw<long long>();
      std::string text = in.Text();
      if (!in.Complete(kOwner, kind)) return false;
      if (kind == kScriptRequest) {
        ReceiveScriptRequest(requestId, text);
      } else {
        ReceiveScriptAnswer(requestId, std::move(text));
      }
      return true;
    }
    default:
      // 8 to 10, negative kinds and those past 19 mean nothing to the device.
      return false;
  }
}

}  // namespace quorvex
