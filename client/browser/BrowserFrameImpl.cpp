/*
 * Turns the events of one replicated frame into changes of the page's frame tree and calls on the
 * frame's delegate. An event that arrives off the main thread is posted there, so the tree, the
 * predictor and the registry are changed without a lock. A frame is registered when it is made,
 * joins its parent's children when its creation event runs, and leaves both on its deletion event,
 * after which the delegate is gone. Lookups go through the registry and then the remembered top of
 * the tree, which one generation counter makes stale. Scripts take a separate path, blocking or
 * asynchronous, and both have a time limit.
 */
#include "client/browser/BrowserFrameImpl.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "base/net/SocketThread.h"
#include "base/system/PlatformUtil.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/Clock.h"
#include "protocol/RepContext.h"

namespace quorvex {

namespace {

// Frames by their replicated frame's object id; main thread only. The
// entries hold no reference.
std::map<int32_t, BrowserFrameImpl*>& FrameMap() {
  // Allocated once and never destroyed, so a frame let go of during static teardown still finds a
  // valid map.
  static auto* map = new std::map<int32_t, BrowserFrameImpl*>;
  return *map;
}

// The unsigned id is cast to the map's signed key. An id above 2147483647 becomes negative, for
// example 4294967295 becomes -1, but distinct ids stay distinct as long as each lookup uses this
// same cast, as OnSetParentFrameId does.
int32_t IdOf(const RepFrame& frame) { return static_cast<int32_t>(frame.GetObjectId()); }

// Raised whenever a frame may have left the tree it was in (a deletion that
// detaches children, a move to another tree): the tops remembered under an
// older value are walked again. Main thread only.
uint64_t g_treeGeneration = 1;

void PostToMain(const CallerInfo& from, Closure closure) {
  // A failed post loses the closure together with the frame reference and arguments bound in it;
  // the caller is not told.
  if (!TaskRunner::PostClosureInMainThread(from, std::move(closure))) {
    DebugStringPrintf("WARNING! BrowserFrameImpl dropped a frame event: no main thread runner.");
  }
}

// The answer of one blocking script request, shared with the replicated
// frame's completion and the clock's advance listener.
struct BlockingAnswer : public SmartObjectBase {
  Lock lock;
  // Kept apart from result because a script may well answer with an empty string, which must still
  // end the wait.
  bool answered GUARDED_BY(lock) = false;
  std::string result GUARDED_BY(lock);
  // Raised by the answer and by each advance of a fake clock.
  WaitableEvent wake{false};
};

}  // namespace

// One asynchronous script request: whichever of the answer and the
// time-out comes first finishes it and cancels the other.
struct BrowserFrameImpl::ScriptWait : public SmartObjectBase {
  // Moved out by FinishScript before it is called, so it runs at most once.
  Callback<void(const std::string&)> done;
  // Read on the time-out path alone, to withdraw the request from the replicated frame.
  int64_t requestId = 0;
  CancelableClosure answer;
  PendingClosure timeout;
};

// Re-posts the calling handler to the main thread with a reference to this
// frame and copies of its arguments.
#define QV_FRAME_EVENT_ON_MAIN(method, ...)                                                        \
  do {                                                                                             \
    if (!WaitableThread::InMainThread()) {                                                         \
      PostToMain(FROM_HERE, Closure(BindSmart(this, &BrowserFrameImpl::method, __VA_ARGS__)));      \
      return;                                                                                      \
    }                                                                                              \
  } while (0)

// ---------------------------------------------------------------- creation

BrowserFrameImpl::BrowserFrameImpl(BrowserFrameDelegate* delegate, SmartPointer<RepFrame> repFrame,
                                   BrowserFrameParent* parent)
    : m_delegate(delegate),
      m_repFrame(std::move(repFrame)),
      m_parent(parent),
      m_parentFrame(dynamic_cast<BrowserFrameImpl*>(parent)),
      m_self(this) {}

BrowserFrameImpl::~BrowserFrameImpl() {
  // A deep subtree let go of at once would destroy each level inside the
  // one above it; the outermost destructor takes the levels apart one after
  // the other instead.
  static thread_local std::vector<SmartPointer<BrowserFrameImpl>>* s_releasing = nullptr;
  // Reached when this destructor runs inside another frame's destructor on the same thread. The
  // children are handed to the outer list instead of being released here, which keeps the nesting
  // at two levels however deep the tree is.
  if (s_releasing) {
    for (SmartPointer<BrowserFrameImpl>& child : m_children) s_releasing->push_back(std::move(child));
    return;
  }
  // This is the outermost destructor. For a chain A, B, C, destroying A puts B in the list;
  // releasing B appends C and returns; the loop then releases C.
  std::vector<SmartPointer<BrowserFrameImpl>> releasing = std::move(m_children);
  s_releasing = &releasing;
  while (!releasing.empty()) {
    // The frame is taken out of the list before it is released, because its destructor may append
    // to the same vector and move its storage.
    SmartPointer<BrowserFrameImpl> frame = std::move(releasing.back());
    releasing.pop_back();
    frame = nullptr;
  }
  // Must be cleared before the local list goes away, or the next frame destroyed on this thread
  // would append to a dead vector.
  s_releasing = nullptr;
}

SmartPointer<BrowserFrameImpl> BrowserFrameImpl::Create(BrowserFrameDelegate* delegate,
                                                        SmartPointer<RepFrame> repFrame,
                                                        BrowserFrameParent* parent) {
  QV_ASSERT_MAIN_THREAD();
  if (!repFrame || !parent) return nullptr;
  // repFrame is copied rather than moved, since its id is read on the next line. The constructor
  // also sets the frame's reference to itself, so the frame outlives the pointer returned here.
  SmartPointer<BrowserFrameImpl> frame(new BrowserFrameImpl(delegate, repFrame, parent));
  // The frame is registered but not yet among its parent's children; OnCreateFrame does that.
  FrameMap()[IdOf(*repFrame)] = frame.get();
  return frame;
}

SmartPointer<BrowserFrameImpl> BrowserFrameImpl::CreateForPage(BrowserPage* page, BrowserFrameParent* pageAsParent,
                                                               BrowserFrameImpl* mainFrame,
                                                               BrowserFrameDelegateFactory* factory,
                                                               SmartPointer<RepFrame> repFrame) {
  QV_ASSERT_MAIN_THREAD();
  if (!repFrame || !pageAsParent) return nullptr;
  SmartPointer<BrowserFrameImpl> parentFrame;
  if (SmartPointer<RepFrame> parentRep = repFrame->GetParent()) {
    // The search starts from the main frame, so a parent that is registered but belongs to another
    // page's tree is not accepted.
    if (mainFrame) parentFrame = mainFrame->FindParentOfRepFrame(repFrame);
    if (!parentFrame) {
      DebugStringPrintf("WARNING! BrowserFrameImpl dropped frame %u: its parent frame %u has no frame in the page.",
                        repFrame->GetObjectId(), parentRep->GetObjectId());
      return nullptr;
    }
  }
  // Asked only after the drop above, so no delegate is made for a frame that will not exist.
  BrowserFrameDelegate* delegate = factory ? factory->CreateBrowserFrameDelegate(page, parentFrame.get()) : nullptr;
  BrowserFrameParent* parent = parentFrame ? static_cast<BrowserFrameParent*>(parentFrame.get()) : pageAsParent;
  return Create(delegate, std::move(repFrame), parent);
}

SmartPointer<BrowserFrameImpl> BrowserFrameImpl::FromRepFrameObjectId(int32_t objectId) {
  QV_ASSERT_MAIN_THREAD();
  auto& map = FrameMap();
  auto it = map.find(objectId);
  // The raw entry can be turned into a new reference because OnDeleteFrame removes the entry
  // before the frame gives up its hold on itself.
  return it == map.end() ? nullptr : SmartPointer<BrowserFrameImpl>(it->second);
}

// Counts frames whose deletion event has not run. A deleted frame that someone still references is
// no longer included.
size_t BrowserFrameImpl::GetRegisteredCountForTesting() {
  QV_ASSERT_MAIN_THREAD();
  return FrameMap().size();
}

// ---------------------------------------------------------------- tree

SmartPointer<BrowserFrameImpl> BrowserFrameImpl::FindParentOfRepFrame(const SmartPointer<RepFrame>& repFrame) {
  QV_ASSERT_MAIN_THREAD();
  const SmartPointer<RepFrame> parent = repFrame ? repFrame->GetParent() : nullptr;
  if (!parent) return nullptr;
  // The parent's frame through the registry, then whether it lies under
  // this one: no search of the whole tree for each new frame.
  SmartPointer<BrowserFrameImpl> candidate = FromRepFrameObjectId(IdOf(*parent));
  // An entry can be replaced by a later frame with the same object id, so the replicated frame
  // itself is compared as well as the id.
  if (!candidate || candidate->m_deleted || candidate->m_repFrame != parent) return nullptr;
  // A frame with no parent frame is the top of its tree, so one comparison with the candidate's
  // remembered top settles the question.
  if (!m_parentFrame) return candidate->Top() == this ? candidate : nullptr;
  // Below the top: the walk up from the candidate.
  for (const BrowserFrameImpl* frame = candidate.get(); frame; frame = frame->m_parentFrame) {
    if (frame == this) return candidate;
  }
  return nullptr;
}

const BrowserFrameImpl* BrowserFrameImpl::Top() const {
  // Up to the first frame whose top is known for this generation, then that
  // top is remembered along the way: a new frame under a deep one finds its
  // top in a step or two.
  std::vector<const BrowserFrameImpl*> path;
  // With A the root, B under it and B's top already known, asking a new C under B stores C in the
  // path, stops at B, and remembers A for C. The generation starts at 1 and a frame's own at 0, so
  // a new frame is never mistaken for a known one.
  const BrowserFrameImpl* frame = this;
  const BrowserFrameImpl* top = nullptr;
  // An upper bound for an honest path, used to end the walk if the parent pointers ever formed a
  // loop.
  const size_t limit = FrameMap().size() + 1;
  for (;;) {
    if (frame->m_topGeneration == g_treeGeneration) {
      top = frame->m_top;
      break;
    }
    path.push_back(frame);
    if (!frame->m_parentFrame) {
      top = frame;
      break;
    }
    // A loop (never made by the moves, which refuse them) has no top.
    if (path.size() > limit) return nullptr;
    frame = frame->m_parentFrame;
  }
  // The whole path shares one top, so each frame walked gets it and later calls stop early. These
  // fields are mutable, which lets a const lookup fill them.
  for (const BrowserFrameImpl* walked : path) {
    walked->m_top = top;
    walked->m_topGeneration = g_treeGeneration;
  }
  return top;
}

bool BrowserFrameImpl::HasInSubtree(const BrowserFrameImpl* target) const {
  // An explicit stack instead of recursion, so a very deep tree cannot exhaust the thread's stack.
  // This frame is tested first and therefore counts as part of its own subtree.
  std::vector<const BrowserFrameImpl*> pending{this};
  while (!pending.empty()) {
    const BrowserFrameImpl* frame = pending.back();
    pending.pop_back();
    if (frame == target) return true;
    for (const SmartPointer<BrowserFrameImpl>& child : frame->m_children) {
      // A child that moved elsewhere stays listed by a deleted parent.
      if (child->m_parentFrame == frame) pending.push_back(child.get());
    }
  }
  return false;
}

BrowserFrameImpl* BrowserFrameImpl::GetParentFrame() const {
  QV_ASSERT_MAIN_THREAD();
  return m_parentFrame;
}

bool BrowserFrameImpl::IsDeleted() const {
  QV_ASSERT_MAIN_THREAD();
  return m_deleted;
}

// Takes a reference to the child and appends it, which gives attach order. A child already listed
// keeps its place and is not held twice.
void BrowserFrameImpl::OnChildFrameDidCreate(BrowserFrameImpl* child) {
  QV_ASSERT_MAIN_THREAD();
  for (const SmartPointer<BrowserFrameImpl>& existing : m_children) {
    if (existing.get() == child) return;
  }
  m_children.emplace_back(child);
}

// Dropping the entry releases the parent's reference, which may be the last one; the handlers that
// call this hold the child themselves until they finish.
void BrowserFrameImpl::OnChildFrameWillDelete(BrowserFrameImpl* child) {
  QV_ASSERT_MAIN_THREAD();
  m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                  [child](const SmartPointer<BrowserFrameImpl>& c) { return c.get() == child; }),
                   m_children.end());
}

// ---------------------------------------------------------------- BrowserFrame

void BrowserFrameImpl::SetFrameSize(const RxIntSize& size) {
  QV_ASSERT_MAIN_THREAD();
  // A nested frame's size is left alone; only a frame without a replicated parent is resized, and
  // its origin is put at 0,0.
  if (!m_repFrame->GetParent()) m_repFrame->SetFrameRect(RxIntRect(0, 0, size.width, size.height));
}

void BrowserFrameImpl::SetZoomScale(float scale) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_repFrame->GetParent()) m_repFrame->SetZoomScale(scale);
}

// Changes the replicated frame and leaves the predictor as it was; SetClientViewportInPredictor
// does the reverse. A caller that wants both to agree must call both.
void BrowserFrameImpl::SetViewport(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  m_repFrame->SetClientViewport(rect);
}

RxIntRect BrowserFrameImpl::GetViewport() {
  QV_ASSERT_MAIN_THREAD();
  return m_repFrame->GetClientViewport();
}

void BrowserFrameImpl::SyncServerViewportOrigin() {
  QV_ASSERT_MAIN_THREAD();
  const RxIntRect predicted = GetServerViewportPrediction();
  // Only the predicted origin is sent on; the predicted width and height are dropped.
  m_repFrame->SetServerViewportOrigin(RxIntPoint(predicted.x, predicted.y));
}

BrowserFrameDelegate* BrowserFrameImpl::GetDelegate() {
  QV_ASSERT_MAIN_THREAD();
  return m_delegate;
}

// Returns a copy that holds references, so the caller may walk it while frames attach or go away.
std::vector<SmartPointer<BrowserFrame>> BrowserFrameImpl::GetChildren() {
  QV_ASSERT_MAIN_THREAD();
  return std::vector<SmartPointer<BrowserFrame>>(m_children.begin(), m_children.end());
}

void BrowserFrameImpl::Download(const std::string& url) {
  QV_ASSERT_MAIN_THREAD();
  m_repFrame->Download(url);
}

void BrowserFrameImpl::SetClientViewportInPredictor(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  m_predictor.SetClientViewport(rect);
}

RxIntRect BrowserFrameImpl::GetServerViewportPrediction() {
  QV_ASSERT_MAIN_THREAD();
  return m_predictor.GetServerViewport();
}

bool BrowserFrameImpl::IsActivated() const {
  QV_ASSERT_MAIN_THREAD();
  return m_repFrame->IsActivated();
}

void BrowserFrameImpl::DumpBrowserFrameHierachy(int level) const {
  QV_ASSERT_MAIN_THREAD();
  static constexpr size_t kMaxLine = 1023;
  // Depth first in attach order, without recursion.
  std::vector<std::pair<const BrowserFrameImpl*, size_t>> pending{{this, level > 0 ? size_t(level) : 0}};
  while (!pending.empty()) {
    const auto [frame, depth] = pending.back();
    pending.pop_back();
    // Two blanks per level, so a nested frame at depth 3 starts after 6. The cap keeps a huge
    // depth from building a huge string; at the cap, the text appended next is cut off again.
    std::string line(std::min(depth * 2, kMaxLine), ' ');
    char text[64];
    std::snprintf(text, sizeof(text), "|-> frame(%p) repFrame(%p)", static_cast<const void*>(frame),
                  static_cast<const void*>(frame->m_repFrame.get()));
    line += text;
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    DebugStringPrintf("%s", line.c_str());
    // Pushed in reverse because the stack pops the last entry first, which makes the first child
    // print first.
    for (auto it = frame->m_children.rbegin(); it != frame->m_children.rend(); ++it) {
      pending.emplace_back(it->get(), depth + 1);
    }
  }
}

std::string BrowserFrameImpl::ExecuteJavaScript(const std::string& script) {
  // Only m_repFrame is used here, which does not change during the frame's life, so this method
  // needs no main-thread check.
  RepContext* context = m_repFrame->GetRepObject()->GetContext();
  SocketThread* socketThread = context ? context->GetSocketThread() : nullptr;
  if (socketThread && socketThread->IsCurrentThread()) {
    DebugStringPrintf("WARNING! BrowserFrameImpl refused a script on the socket thread, which answers it.");
    return std::string();
  }
  // Shared by reference count because the completion or the clock listener may still hold it after
  // this call has given up.
  SmartPointer<BlockingAnswer> answer(new BlockingAnswer);
  // The limit is kept on the process clock, which a test may drive; it
  // starts before the request leaves.
  const int listener = platform::Clock::AddAdvanceListener([answer] { answer->wake.Set(); });
  const int64_t deadline = platform::Clock::NowMillis() + kScriptTimeoutMs;
  const int64_t requestId = m_repFrame->ExecuteJavaScriptAsync(script, [answer](std::string result) {
    {
      ScopeLocker locker(answer->lock);
      answer->answered = true;
      answer->result = std::move(result);
    }
    answer->wake.Set();
  });
  // A wake is not proof of an answer: an advance of the clock raises it too. Each round looks at
  // the answer first, then recomputes the time left, so several small advances together still
  // reach the limit.
  for (;;) {
    {
      ScopeLocker locker(answer->lock);
      if (answer->answered) break;
    }
    const int64_t left = deadline - platform::Clock::NowMillis();
    if (left <= 0) break;
    answer->wake.WaitForTimeout(static_cast<uint32_t>(left));
  }
  platform::Clock::RemoveAdvanceListener(listener);
  // Called after an answer as well as after a time-out, so the request is withdrawn on both ways
  // out.
  m_repFrame->CancelJavaScript(requestId);
  ScopeLocker locker(answer->lock);
  // The flag is read again here, so an answer that arrived between the time-out and the cancel is
  // still returned. A time-out, a refusal and an empty answer look the same to the caller.
  return answer->answered ? std::move(answer->result) : std::string();
}

// Returns at once; done later runs on the main thread with the answer, or with an empty string
// after the time limit. The frame and the wait are held by the closures in the meantime.
void BrowserFrameImpl::ExecuteJavaScriptAsync(const std::string& script, Callback<void(const std::string&)> done) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserFrameImpl> self(this);
  SmartPointer<ScriptWait> wait(new ScriptWait);
  wait->done = std::move(done);
  Callback<void(std::string)> onMain = wait->answer.Wrap(Callback<void(std::string)>(
      [self, wait](std::string result) { self->FinishScript(wait, false, result); }));
  // Armed before the request leaves, so a request that is never answered still finishes.
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, wait->timeout.Wrap([self, wait] { self->FinishScript(wait, true, std::string()); }),
      kScriptTimeoutMs);
  // The answer comes on the socket thread (or at once, for a deleted frame).
  wait->requestId = m_repFrame->ExecuteJavaScriptAsync(
      script, [onMain = std::move(onMain)](std::string result) mutable {
        // The completion only passes the result on to the main thread, where the cancelable
        // callback and the wait are used without a lock.
        PostToMain(FROM_HERE, [onMain = std::move(onMain), result = std::move(result)]() mutable {
          onMain(std::move(result));
        });
      });
}

// Takes the wait by value, so it stays alive whatever references the two cancels let go of.
void BrowserFrameImpl::FinishScript(SmartPointer<ScriptWait> wait, bool timedOut, const std::string& result) {
  QV_ASSERT_MAIN_THREAD();
  // Both sides are cancelled, whichever of them is running, so the slower one can no longer reach
  // this method.
  wait->answer.Cancel();
  wait->timeout.Cancel();
  if (timedOut) m_repFrame->CancelJavaScript(wait->requestId);
  Callback<void(const std::string&)> done = std::move(wait->done);
  if (done) done(result);
}

// ---------------------------------------------------------------- replicated frame events

void BrowserFrameImpl::OnCreateFrame(const Frame& frame) {
  QV_FRAME_EVENT_ON_MAIN(OnCreateFrame, frame);
  // An event that was posted earlier can run after the deletion; without this test it would attach
  // a dead frame to the tree again.
  if (m_deleted) return;
  // The predictor is filled from the replicated frame's current values before anyone is told, so a
  // delegate can ask for a prediction in its first callback.
  m_predictor.SetContent(m_repFrame->GetContentSize());
  m_predictor.SetClientViewport(m_repFrame->GetClientViewport());
  m_predictor.SetServerViewport(m_repFrame->GetServerViewport());
  SmartPointer<BrowserFrameImpl> hold(this);
  // The parent comes before the delegate, so the delegate already finds the frame in the tree.
  if (m_parent) m_parent->OnChildFrameDidCreate(this);
  if (m_delegate) m_delegate->OnBrowserFrameDidCreate(this);
}

void BrowserFrameImpl::OnDeleteFrame(const Frame& frame) {
  QV_FRAME_EVENT_ON_MAIN(OnDeleteFrame, frame);
  if (m_deleted) return;
  // Set before the callbacks, so a second deletion event raised from inside them does nothing.
  m_deleted = true;
  // The parent's reference and the frame's own are both dropped below, and without this one the
  // frame could be destroyed in the middle of the handler.
  SmartPointer<BrowserFrameImpl> hold(this);
  // The delegate hears of the deletion while the parent and the children are still in place.
  if (m_delegate) m_delegate->OnBrowserFrameWillDelete(this);
  if (m_parent) m_parent->OnChildFrameWillDelete(this);
  m_parent = nullptr;
  m_parentFrame = nullptr;
  // The children stay listed until this frame is destroyed; they no longer
  // report to it.
  bool detached = false;
  for (const SmartPointer<BrowserFrameImpl>& child : m_children) {
    // A child that was moved still stands in this list if its old parent could not remove it; its
    // new parent must not be cleared.
    if (child->m_parentFrame != this) continue;
    child->m_parent = nullptr;
    child->m_parentFrame = nullptr;
    detached = true;
  }
  // The detached subtrees are trees of their own now.
  if (detached) ++g_treeGeneration;
  // From here on the handlers that run late find no delegate and stay silent, which is why most of
  // them have no test of m_deleted.
  m_delegate = nullptr;
  auto& map = FrameMap();
  auto it = map.find(IdOf(*m_repFrame));
  // The entry may by now belong to a newer frame registered under the same id, and that one must
  // stay.
  if (it != map.end() && it->second == this) map.erase(it);
  m_self = nullptr;
}

void BrowserFrameImpl::OnFlushContent(const Frame& frame) {
  QV_FRAME_EVENT_ON_MAIN(OnFlushContent, frame);
  if (m_delegate) m_delegate->OnBrowserFrameNeedFlushContent(this);
}

// Say widths 800 and 600 are set in quick succession: if the replicated frame already holds 600
// when the event for 800 runs, that event is dropped and the delegate hears of 600 alone.
void BrowserFrameImpl::OnSetFrameRect(const Frame& frame, const RxIntRect& rect) {
  QV_FRAME_EVENT_ON_MAIN(OnSetFrameRect, frame, rect);
  // A later rectangle is on its way: this one is stale.
  if (m_repFrame->GetFrameRect() != rect) return;
  if (m_delegate) m_delegate->OnBrowserFrameDidSetFrameRect(this, rect);
}

void BrowserFrameImpl::OnSetContentSize(const Frame& frame, const RxIntSize& size) {
  QV_FRAME_EVENT_ON_MAIN(OnSetContentSize, frame, size);
  // Updated before the delegate is called and also without one, so predictions do not depend on a
  // listener.
  m_predictor.SetContent(size);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetContentSize(this, size);
}

void BrowserFrameImpl::OnSetZIndex(const Frame& frame, int zIndex) {
  QV_FRAME_EVENT_ON_MAIN(OnSetZIndex, frame, zIndex);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetZIndex(this, zIndex);
}

void BrowserFrameImpl::OnSetBothViewport(const Frame& frame, const RxIntRect& serverViewport,
                                         const RxIntPoint& clientOrigin) {
  QV_FRAME_EVENT_ON_MAIN(OnSetBothViewport, frame, serverViewport, clientOrigin);
  // The event carries the client origin but no client size, so the size is taken from the current
  // viewport. With a viewport of 0,0,800,600 and an origin of 0,120, the result is 0,120,800,600.
  RxIntRect client = m_repFrame->GetClientViewport();
  client.x = clientOrigin.x;
  client.y = clientOrigin.y;
  m_predictor.SetClientViewport(client);
  m_predictor.SetServerViewport(serverViewport);
  // Without a delegate the predictor has the new values, but the replicated frame's client
  // viewport is not written.
  if (!m_delegate) return;
  m_repFrame->SetClientViewport(client);
  m_delegate->OnBrowserFrameDidSetScroll(this, clientOrigin);
}

void BrowserFrameImpl::OnSetServerViewportRect(const Frame& frame, const RxIntRect& rect) {
  QV_FRAME_EVENT_ON_MAIN(OnSetServerViewportRect, frame, rect);
  m_predictor.SetServerViewport(rect);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetServerViewportRect(this, rect);
}

void BrowserFrameImpl::OnSetClipRect(const Frame& frame, const RxFloatRect& rect) {
  QV_FRAME_EVENT_ON_MAIN(OnSetClipRect, frame, rect);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetClipRect(this, rect);
}

void BrowserFrameImpl::OnSetHidden(const Frame& frame, bool hidden) {
  QV_FRAME_EVENT_ON_MAIN(OnSetHidden, frame, hidden);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetHidden(this, hidden);
}

void BrowserFrameImpl::OnSetTransparent(const Frame& frame, bool transparent) {
  QV_FRAME_EVENT_ON_MAIN(OnSetTransparent, frame, transparent);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetTransparent(this, transparent);
}

void BrowserFrameImpl::OnSetScrollbarMode(const Frame& frame, RepFrame::ScrollbarMode horizontal,
                                          RepFrame::ScrollbarMode vertical) {
  QV_FRAME_EVENT_ON_MAIN(OnSetScrollbarMode, frame, horizontal, vertical);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetScrollbarMode(this, horizontal, vertical);
}

void BrowserFrameImpl::OnSetParentFrameId(const Frame& frame, unsigned int parentId) {
  QV_FRAME_EVENT_ON_MAIN(OnSetParentFrameId, frame, parentId);
  if (m_deleted) return;
  // An id that is not registered gives a null parent: the frame is then detached and belongs
  // neither to the page nor to a frame.
  SmartPointer<BrowserFrameImpl> newParent = FromRepFrameObjectId(static_cast<int32_t>(parentId));
  // Since the subtree includes the frame itself, this also refuses a frame as its own parent. A
  // loop would leave the tree without a top.
  if (newParent && HasInSubtree(newParent.get())) {
    DebugStringPrintf("WARNING! BrowserFrameImpl refused to move frame %u under its own descendant %u.",
                      m_repFrame->GetObjectId(), parentId);
    return;
  }
  SmartPointer<BrowserFrameImpl> hold(this);
  // A move within one tree keeps every top; any other changes this
  // subtree's.
  const BrowserFrameImpl* oldTop = Top();
  // Compared before the parent pointers change, while both tops still describe the trees as they
  // were.
  if (!newParent || newParent->Top() != oldTop) ++g_treeGeneration;
  // Removal comes before attachment, so a move to the same parent puts the frame last among its
  // children.
  if (m_parent) m_parent->OnChildFrameWillDelete(this);
  m_parent = newParent.get();
  m_parentFrame = newParent.get();
  if (newParent) newParent->OnChildFrameDidCreate(this);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetParentFrame(this, newParent.get());
}

// This handler and those after it keep nothing in the frame; they pass the event to the delegate
// if there is one.
void BrowserFrameImpl::OnSetTransform(const Frame& frame, const RxTransformationMatrix& matrix) {
  QV_FRAME_EVENT_ON_MAIN(OnSetTransform, frame, matrix);
  if (m_delegate) m_delegate->OnBrowserFrameDidSetTransform(this, matrix);
}

void BrowserFrameImpl::OnShowCaret(const Frame& frame, const RxIntRect& rect) {
  QV_FRAME_EVENT_ON_MAIN(OnShowCaret, frame, rect);
  if (m_delegate) m_delegate->OnBrowserFrameDidShowCaret(this, rect);
}

void BrowserFrameImpl::OnHideCaret(const Frame& frame) {
  QV_FRAME_EVENT_ON_MAIN(OnHideCaret, frame);
  if (m_delegate) m_delegate->OnBrowserFrameDidHideCaret(this);
}

void BrowserFrameImpl::OnReportFindInPageMatchCount(const Frame& frame, unsigned int count) {
  QV_FRAME_EVENT_ON_MAIN(OnReportFindInPageMatchCount, frame, count);
  if (m_delegate) m_delegate->OnBrowserFrameDidReportFindInPageMatchCount(this, count);
}

void BrowserFrameImpl::OnReportFindInPageSelection(const Frame& frame, unsigned int number, const RxIntRect& rect) {
  QV_FRAME_EVENT_ON_MAIN(OnReportFindInPageSelection, frame, number, rect);
  if (m_delegate) m_delegate->OnBrowserFrameDidReportFindInPageSelection(this, number, rect);
}

// The values arrive by reference, so the posted call carries its own copy of the vector.
void BrowserFrameImpl::OnSaveFormData(const Frame& frame, const std::vector<std::string>& values) {
  QV_FRAME_EVENT_ON_MAIN(OnSaveFormData, frame, values);
  if (m_delegate) m_delegate->OnBrowserFrameDidSaveFormData(this, values);
}

}  // namespace quorvex
