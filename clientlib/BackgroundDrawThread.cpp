/*
 * Carries tile painting from the main thread to one background thread and brings the finished
 * images back. AddDrawRequest gathers tiles in a pending transaction that nothing paints until
 * FlushDrawRequests queues it; BackgroundDrawLayer queues single tiles directly. Main calls
 * RunPass once per piece of work, transactions before single requests, and DrawLayer puts each
 * image on the update queue. FlushUpdateQueue then posts ApplyUpdates, which sets the images on
 * the main loop. Work is pushed and the event set under m_lock, and the event is reset under it
 * too, so no wake-up is lost between the two sides.
 */
#include "clientlib/BackgroundDrawThread.h"

#include <chrono>

#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRRxGridElement.h"
#include "clientlib/ZRUIView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "remote/images/RxImageDecoderCG.h"

namespace talvo {

using platform::Rect;
using quorvex::HeldScopeLocker;
using quorvex::SmartPointer;

namespace {

// Images painted during a long transaction go to the main loop after this.
constexpr int64_t kHandOverMillis = 1000;
// Bound of the test waits.
constexpr auto kTestWait = std::chrono::seconds(20);

// Null until the first Instance call. CancelDrawRequest, IsIdle and PaintedTiles read it directly,
// so asking them does not start the thread.
std::atomic<BackgroundDrawThread*> g_instance{nullptr};

int64_t NowMillis() { return platform::Clock::NowMillis(); }

void SetDecoderReferenceTime() {
  quorvex::RxImageDecoderCG::SetReferenceTime(quorvex::GetTickTimestamp());
}

// Holds the render-trace lock for a transaction.
class RenderTraceLock {
 public:
  RenderTraceLock() { quorvex::RxGraphicsContextRemote::LockRenderTrace(); }
  ~RenderTraceLock() { quorvex::RxGraphicsContextRemote::UnlockRenderTrace(); }
  RenderTraceLock(const RenderTraceLock&) = delete;
  RenderTraceLock& operator=(const RenderTraceLock&) = delete;
};

}  // namespace

// ---- Requests.

SmartPointer<BackgroundDrawThread::DrawRequest> BackgroundDrawThread::DrawRequest::Create(
    const std::shared_ptr<ZRRxGridElement>& element, const Rect& rect, bool forceDraw) {
  PLATFORM_MAIN_ONLY();
  SmartPointer<DrawRequest> request(new DrawRequest);
  request->m_element = element;
  request->m_rect = rect;
  request->m_forceDraw = forceDraw;
  // The view and its page are looked up now, on the main thread, so that the painting thread has
  // no view tree to walk. Without a layer both stay null, and the painting side hands the
  // rectangle back as dirty.
  if (std::shared_ptr<ZRRxGridElementLayer> layer = element->Layer()) request->m_view = layer->RxView().Lock();
  // The walk starts at the view itself and stops at the nearest page. When there is none,
  // m_pageView stays null and IsVisible answers false, so only a forced request of a transaction
  // is painted.
  for (std::shared_ptr<platform::ui::View> up = request->m_view; up; up = up->Parent()) {
    if (auto page = std::dynamic_pointer_cast<ZRBrowserPageView>(up)) {
      request->m_pageView = page;
      break;
    }
  }
  return request;
}

SmartPointer<BackgroundDrawThread::UpdateRequest> BackgroundDrawThread::UpdateRequest::Create(
    const std::shared_ptr<ZRRxGridElementLayer>& layer, platform::RefPtr<platform::Image> image) {
  SmartPointer<UpdateRequest> update(new UpdateRequest);
  update->m_layer = layer;
  update->m_image = std::move(image);
  return update;
}

// ---- The thread object.

BackgroundDrawThread::BackgroundDrawThread() : Thread("BackgroundDrawThread") {}
BackgroundDrawThread::~BackgroundDrawThread() = default;

// A plain load and store are enough to make a single object because creation is confined to the
// main thread. The pointer is published with release order after Start, so another thread that
// sees it sees a complete, started object.
BackgroundDrawThread* BackgroundDrawThread::Instance() {
  PLATFORM_MAIN_ONLY();
  BackgroundDrawThread* thread = g_instance.load(std::memory_order_acquire);
  if (thread) return thread;
  thread = new BackgroundDrawThread;
  // Kept for the life of the process.
  thread->AddRef();
  thread->Start();
  g_instance.store(thread, std::memory_order_release);
  return thread;
}

void BackgroundDrawThread::OnStopped() {
  // The flag is set before the event: should a pass reset the event just afterwards, Main still
  // finds m_quit set at its next check. Taking m_stepMutex before the notify keeps a thread that
  // has tested the gate's condition, but does not sleep yet, from missing it.
  m_quit = true;
  m_event.Set();
  std::lock_guard<std::mutex> hold(m_stepMutex);
  m_stepChanged.notify_all();
}

bool BackgroundDrawThread::QueuesEmptyLocked() const { return m_transactionQueue.empty() && m_requestQueue.empty(); }

void BackgroundDrawThread::AddDrawRequestLocked(const std::shared_ptr<ZRRxGridElement>& element, const Rect& rect,
                                                bool forceDraw) {
  if (!m_pendingTransaction) m_pendingTransaction = SmartPointer<DrawTransaction>(new DrawTransaction);
  // One request per element is kept, so a second call for a tile only widens its rectangle. Force
  // is sticky: a forced call followed by an unforced one stays forced.
  for (auto& request : m_pendingTransaction->m_requests) {
    if (request->m_element == element) {
      request->m_rect = request->m_rect.Union(rect);
      request->m_forceDraw = request->m_forceDraw || forceDraw;
      return;
    }
  }
  m_pendingTransaction->m_requests.push_back(DrawRequest::Create(element, rect, forceDraw));
}

void BackgroundDrawThread::AddDrawRequest(const std::shared_ptr<ZRRxGridElement>& element, const Rect& rect,
                                          bool forceDraw) {
  PLATFORM_MAIN_ONLY();
  HeldScopeLocker hold(m_lock);
  AddDrawRequestLocked(element, rect, forceDraw);
}

void BackgroundDrawThread::FlushDrawRequests() {
  PLATFORM_MAIN_ONLY();
  // Declared ahead of the lock so that it is destroyed after it: releasing requests may end
  // elements and views, which must not happen while m_lock is held.
  SmartPointer<DrawTransaction> dropped;
  HeldScopeLocker hold(m_lock);
  // An empty transaction must not go on: with nothing to match it would count as contained in
  // whatever is queued.
  if (!m_pendingTransaction || m_pendingTransaction->m_requests.empty()) return;
  SmartPointer<DrawTransaction> taken = std::move(m_pendingTransaction);
  m_pendingTransaction = nullptr;
  // A queued transaction naming every tile of the new one takes its
  // rectangles instead.
  for (auto queued = m_transactionQueue.rbegin(); queued != m_transactionQueue.rend(); ++queued) {
    // Matches are collected before any rectangle changes, so a partial match leaves the queued
    // transaction untouched. With A, B and C queued, a new transaction of A and C merges into it,
    // while one of A and D finds only A, tries older transactions and is at last queued itself.
    std::vector<DrawRequest*> matches;
    for (const auto& request : taken->m_requests) {
      DrawRequest* match = nullptr;
      for (const auto& candidate : (*queued)->m_requests) {
        if (candidate->m_element == request->m_element) {
          match = candidate.get();
          break;
        }
      }
      if (!match) break;
      matches.push_back(match);
    }
    if (matches.size() != taken->m_requests.size()) continue;
    size_t i = 0;
    for (const auto& request : taken->m_requests) {
      matches[i] ->m_rect = matches[i]->m_rect.Union(request->m_rect);
      ++i;
    }
    // Released after the lock.
    dropped = std::move(taken);
    // The event needs no Set here: the queued transaction set it when it was pushed, and RunPass
    // resets it only after finding both queues empty.
    return;
  }
  m_transactionQueue.push_back(std::move(taken));
  m_event.Set();
}

void BackgroundDrawThread::BackgroundDrawLayer(const std::shared_ptr<ZRRxGridElement>& element, const Rect& rect) {
  PLATFORM_MAIN_ONLY();
  HeldScopeLocker hold(m_lock);
  // Only the single requests are searched. A tile that also sits in a transaction is merged later,
  // when PaintTransaction reaches it and takes the waiting request along.
  for (auto& request : m_requestQueue) {
    if (request->m_element == element) {
      request->m_rect = request->m_rect.Union(rect);
      return;
    }
  }
  m_requestQueue.push_back(DrawRequest::Create(element, rect, false));
  m_event.Set();
}

void BackgroundDrawThread::RescheduleDrawRequest(ZRRxGridElement* element, bool fromTransactions,
                                                 bool fromRequests) {
  PLATFORM_MAIN_ONLY();
  // Taken requests are released after the lock.
  std::list<SmartPointer<DrawRequest>> taken;
  // Like the list above, this outlives the lock, so transactions left without requests are also
  // released outside it.
  std::list<SmartPointer<DrawTransaction>> emptied;
  HeldScopeLocker hold(m_lock);
  Rect area = Rect::Null();
  bool force = false;
  std::shared_ptr<ZRRxGridElement> strong;
  // Moves the element's request out of one list and adds its rectangle and force flag to the
  // totals. Stopping at the first is enough, since each list holds at most one request per
  // element. The splice moves the node without releasing anything, and strong supplies the shared
  // pointer that the raw argument cannot.
  auto takeFirst = [&](std::list<SmartPointer<DrawRequest>>& requests) {
    for (auto it = requests.begin(); it != requests.end(); ++it) {
      if ((*it)->m_element.get() != element) continue;
      area = area.Union((*it)->m_rect);
      force = force || (*it)->m_forceDraw;
      strong = (*it)->m_element;
      taken.splice(taken.end(), requests, it);
      return;
    }
  };
  if (fromTransactions) {
    for (auto it = m_transactionQueue.begin(); it != m_transactionQueue.end();) {
      takeFirst((*it)->m_requests);
      if ((*it)->m_requests.empty()) {
        // The successor is read before the splice, because afterwards the iterator walks the
        // emptied list instead of the queue.
        auto next = std::next(it);
        emptied.splice(emptied.end(), m_transactionQueue, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  if (fromRequests) takeFirst(m_requestQueue);
  // What was taken returns to the pending transaction and waits for the next FlushDrawRequests,
  // even if it was a single request before. A tile that was not queued leaves strong null, and
  // nothing is added.
  if (strong && !area.IsEmpty()) AddDrawRequestLocked(strong, area, force);
}

void BackgroundDrawThread::CancelDrawRequest(const ZRRxGridElementLayer* layer) {
  BackgroundDrawThread* thread = g_instance.load(std::memory_order_acquire);
  if (!thread || !layer) return;
  HeldScopeLocker hold(thread->m_lock);
  // The pointer is only compared, not followed. The painting side sets m_drawingLayer and clears
  // the flag in one locked section, so a cancel meant for this tile cannot hit the one painted
  // after it.
  if (thread->m_drawingLayer.get() == layer) thread->m_cancelDrawing = true;
}

// ---- The thread's side.

uint32_t BackgroundDrawThread::Main() {
  while (!m_quit) {
    bool stepped = false;
    {
      std::unique_lock<std::mutex> gate(m_stepMutex);
      if (m_stepping) {
        // While stepping, the thread parks here until a permit comes. Ending the stepping or
        // quitting opens the gate too, but leaves stepped false, so such a wake-up is not counted
        // as a step.
        m_stepChanged.wait(gate, [&] { return m_stepPermits > 0 || !m_stepping || m_quit; });
        if (m_stepPermits > 0) {
          --m_stepPermits;
          stepped = true;
        }
      }
    }
    if (m_quit) break;
    if (!stepped) {
      m_event.Wait();
      std::lock_guard<std::mutex> gate(m_stepMutex);
      // SetStepping sets the event just to get the thread out of the wait above. Without this
      // second look, a pass would run that no permit had allowed.
      if (m_stepping) continue;
    }
    if (m_quit) break;
    RunPass();
    if (stepped) {
      std::lock_guard<std::mutex> gate(m_stepMutex);
      // Counted even when the pass found nothing to do; otherwise a step over empty queues would
      // keep WaitForStep waiting until its time-out.
      ++m_stepsDone;
      m_stepChanged.notify_all();
    }
  }
  return 0;
}

bool BackgroundDrawThread::RunPass() {
  SmartPointer<DrawTransaction> transaction;
  SmartPointer<DrawRequest> request;
  {
    HeldScopeLocker hold(m_lock);
    if (!m_transactionQueue.empty()) {
      transaction = std::move(m_transactionQueue.front());
      m_transactionQueue.pop_front();
    } else if (!m_requestQueue.empty()) {
      request = std::move(m_requestQueue.front());
      m_requestQueue.pop_front();
    } else {
      // Reset under the same lock that producers hold while they push and set. Outside it, a
      // request pushed between the check and the reset would lie unpainted until the next Set.
      m_event.Reset();
      m_inPass = false;
      return false;
    }
    // Set in the locked section that took the work, so IsIdle cannot catch a moment when the
    // queues look empty although a painting is about to begin.
    m_inPass = true;
  }
  if (transaction) PaintTransaction(transaction);
  if (request) PaintRequest(request);
  // The work is released here, on this thread: what it held that is a kit
  // object ends on the main thread.
  transaction = nullptr;
  request = nullptr;
  HeldScopeLocker hold(m_lock);
  // Cleared after the work has been released, so an idle answer also means that this pass no
  // longer holds elements or views.
  m_inPass = false;
  return true;
}

// Maps the rectangle into page coordinates and tests whether any of it lies inside the page
// bounds. A missing view, page or geometry counts as not visible.
bool BackgroundDrawThread::IsVisible(const DrawRequest& request) {
  if (!request.m_view || !request.m_pageView) return false;
  std::optional<ZRUIView::PageGeometry> geometry = request.m_view->PageGeometryForDrawing();
  if (!geometry) return false;
  const Rect onPage = geometry->toPage.ApplyToRect(request.m_rect).Intersection(geometry->pageBounds);
  return !onPage.IsEmpty();
}

void BackgroundDrawThread::PaintTransaction(const SmartPointer<DrawTransaction>& transaction) {
  int64_t start = NowMillis();
  const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
  // A transaction sets the decoder's reference time only on a pad with a screen scale above 1.0,
  // and once for all its tiles; PaintRequest sets it on every device.
  if (profile.idiom == platform::DeviceIdiom::kPad && profile.screenScale > 1.0) SetDecoderReferenceTime();
  {
    RenderTraceLock traceLock;
    for (const auto& request : transaction->m_requests) {
      std::shared_ptr<ZRRxGridElementLayer> layer = request->m_element->Layer();
      const bool attached = layer && layer->IsAttached();
      // An unforced request needs a tile that is attached and visible. Otherwise its rectangle
      // goes back to the element as dirty, so the need to paint is not lost. Force skips both
      // tests, but the next check still demands a layer and a view.
      if (!request->m_forceDraw && !(attached && IsVisible(*request))) {
        request->m_element->SetDirtyRect(request->m_rect);
        continue;
      }
      if (!layer || !request->m_view) {
        request->m_element->SetDirtyRect(request->m_rect);
        continue;
      }
      Rect rect = request->m_rect;
      SmartPointer<DrawRequest> merged;
      {
        HeldScopeLocker hold(m_lock);
        m_drawingLayer = layer;
        m_cancelDrawing = false;
        // A single request waiting for the same tile is absorbed, so the tile is painted once over
        // both areas. It stays alive in merged until the painting is over and is then released
        // without the lock.
        for (auto it = m_requestQueue.begin(); it != m_requestQueue.end(); ++it) {
          if ((*it)->m_element != request->m_element) continue;
          rect = rect.Union((*it)->m_rect);
          merged = std::move(*it);
          m_requestQueue.erase(it);
          break;
        }
      }
      DrawLayer(*request->m_view, layer, rect, request->m_view->ContentsOpaque());
      {
        HeldScopeLocker hold(m_lock);
        m_drawingLayer = nullptr;
      }
      merged = nullptr;
      // The time counts from the last hand-over. With tiles ending at 400, 900 and 1300 ms, the
      // third posts all three images, and the next hand-over is due past 2300 ms. The flush after
      // the loop delivers the rest.
      if (NowMillis() - start > kHandOverMillis) {
        FlushUpdateQueue();
        start = NowMillis();
      }
    }
  }
  FlushUpdateQueue();
}

void BackgroundDrawThread::PaintRequest(const SmartPointer<DrawRequest>& request) {
  SetDecoderReferenceTime();
  std::shared_ptr<ZRRxGridElementLayer> layer = request->m_element->Layer();
  // There is no visibility test, because tiles off the screen may be painted ahead of need; being
  // attached and having a view is enough.
  if (!layer || !layer->IsAttached() || !request->m_view) {
    request->m_element->SetDirtyRect(request->m_rect);
    return;
  }
  {
    HeldScopeLocker hold(m_lock);
    m_drawingLayer = layer;
    m_cancelDrawing = false;
  }
  DrawLayer(*request->m_view, layer, request->m_rect, request->m_view->ContentsOpaque());
  {
    HeldScopeLocker hold(m_lock);
    m_drawingLayer = nullptr;
  }
  FlushUpdateQueue();
}

void BackgroundDrawThread::DrawLayer(ZRUIView& view, const std::shared_ptr<ZRRxGridElementLayer>& layer,
                                     const Rect& rect, bool opaque) {
  const Rect frame = layer->DrawingFrame();
  // A painting of the whole tile needs nothing of the pixels before it.
  const bool whole = rect.Intersection(frame) == frame;
  bool fresh = false;
  platform::RefPtr<platform::GraphicsContext> ctx = layer->AcquireBitmapContext(whole, &fresh);
  if (!ctx) return;
  ctx->SaveGState();
  // The bitmap's origin is the tile's corner, while rect is in the frame's coordinates. With a
  // frame at (256, 512), a rect at (300, 520) becomes (44, 8).
  const Rect area = rect.Offset(-frame.x, -frame.y);
  ctx->ClipToRect(area);
  // A view that is not opaque would blend its new drawing with the old pixels, so the area is
  // cleared first. A fresh context has no old painting to remove.
  if (!opaque && !fresh) ctx->ClearRect(area);
  if (rect == frame) view.InitElementFrame(rect, *ctx);
  // The flag is passed by address so that the drawing can look at it while it runs; being atomic,
  // it needs no lock.
  view.DrawElementFrame(frame, *ctx, &m_cancelDrawing);
  ctx->RestoreGState();
  if (!m_cancelDrawing) {
    // The tile's pixels go to the main loop as they are (no copy); the next
    // painting starts from a new context, over the pixels of the image this
    // one replaces once the main thread has let that go.
    platform::RefPtr<platform::Image> image = layer->HandOverBitmap(ctx);
    if (image) {
      SmartPointer<UpdateRequest> update = UpdateRequest::Create(layer, std::move(image));
      HeldScopeLocker hold(m_lock);
      m_updateQueue.push_back(std::move(update));
      // Counts images queued for the main thread; cancelled paintings, and those that gave no
      // image, are left out.
      m_paintedTiles.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    // Half painted: the next painting starts again from what was handed
    // over last, if anything was.
    layer->DiscardBitmapContext(ctx);
  }
  layer->ReturnBitmapContext(ctx);
}

void BackgroundDrawThread::FlushUpdateQueue() {
  HeldScopeLocker hold(m_lock);
  // One posted call serves every image queued before it runs, since ApplyUpdates takes the whole
  // queue.
  if (m_updateQueue.empty() || m_applyPosted) return;
  m_applyPosted = true;
  platform::RunLoop::Main().Post([this] { ApplyUpdates(); });
}

void BackgroundDrawThread::ApplyUpdates() {
  PLATFORM_MAIN_ONLY();
  std::list<SmartPointer<UpdateRequest>> updates;
  {
    HeldScopeLocker hold(m_lock);
    // Taking the queue and clearing the flag belong in one locked section: an image queued later
    // then finds the flag down and posts a new call. The images are set after the lock is gone, in
    // painting order, so the latest one for a tile is set last.
    updates.swap(m_updateQueue);
    m_applyPosted = false;
  }
  for (const auto& update : updates) update->m_layer->SetPaintedImage(update->m_image);
}

// ---- Test support.

void BackgroundDrawThread::SetSteppingForTesting(bool stepping) { SetStepping(stepping); }

void BackgroundDrawThread::SetStepping(bool stepping) {
  PLATFORM_MAIN_ONLY();
  BackgroundDrawThread* thread = Instance();
  {
    std::lock_guard<std::mutex> gate(thread->m_stepMutex);
    thread->m_stepping = stepping;
    // Unused permits are dropped, so they cannot let passes through when stepping is switched on
    // again.
    thread->m_stepPermits = 0;
    thread->m_stepChanged.notify_all();
  }
  // Wakes a thread waiting for work, so that it goes to the gate.
  if (stepping) thread->m_event.Set();
}

bool BackgroundDrawThread::StepForTesting() {
  ReleaseStep();
  return WaitForStep();
}

void BackgroundDrawThread::ReleaseStepForTesting() { ReleaseStep(); }

void BackgroundDrawThread::ReleaseStep() {
  PLATFORM_MAIN_ONLY();
  BackgroundDrawThread* thread = Instance();
  std::lock_guard<std::mutex> gate(thread->m_stepMutex);
  // The target counts finished passes plus permits not yet used. With 4 done and 1 unused permit
  // it becomes 6, so WaitForStep waits for both passes. A step already over when the wait begins
  // satisfies it at once.
  thread->m_stepsReleased = thread->m_stepsDone + thread->m_stepPermits + 1;
  ++thread->m_stepPermits;
  thread->m_stepChanged.notify_all();
}

bool BackgroundDrawThread::WaitForStepForTesting() { return WaitForStep(); }

bool BackgroundDrawThread::WaitForStep() {
  PLATFORM_MAIN_ONLY();
  BackgroundDrawThread* thread = Instance();
  std::unique_lock<std::mutex> gate(thread->m_stepMutex);
  const uint64_t target = thread->m_stepsReleased;
  return thread->m_stepChanged.wait_for(gate, kTestWait, [&] { return thread->m_stepsDone >= target; });
}

bool BackgroundDrawThread::IsIdle() {
  PLATFORM_MAIN_ONLY();
  BackgroundDrawThread* thread = g_instance.load(std::memory_order_acquire);
  if (!thread) return true;
  HeldScopeLocker hold(thread->m_lock);
  // Update queue and posted flag can be trusted for images already taken, because ApplyUpdates
  // runs on this same main thread and cannot be halfway through here.
  return !thread->m_pendingTransaction && thread->QueuesEmptyLocked() && !thread->m_inPass &&
         thread->m_updateQueue.empty() && !thread->m_applyPosted;
}

bool BackgroundDrawThread::WaitUntilIdleForTesting() { return WaitUntilIdle(); }

bool BackgroundDrawThread::WaitUntilIdle() {
  PLATFORM_MAIN_ONLY();
  BackgroundDrawThread* thread = g_instance.load(std::memory_order_acquire);
  if (!thread) return true;
  // The pending transaction is left out on purpose: it moves only when someone flushes it, so
  // waiting for it would just run into the time-out.
  auto quiet = [thread] {
    HeldScopeLocker hold(thread->m_lock);
    return thread->QueuesEmptyLocked() && !thread->m_inPass && thread->m_updateQueue.empty() &&
           !thread->m_applyPosted;
  };
  const auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (!quiet()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The main loop has to run during the wait, because the update queue is emptied by
    // ApplyUpdates, which is posted there.
    platform::RunLoop::Main().RunUntil(quiet, std::chrono::milliseconds(5));
  }
  platform::RunLoop::Main().RunUntilIdle();
  return true;
}

void BackgroundDrawThread::ResetForTesting() {
  PLATFORM_MAIN_ONLY();
  BackgroundDrawThread* thread = g_instance.load(std::memory_order_acquire);
  if (!thread) return;
  // Stepping ends first; a thread parked at the gate without a permit could not finish, and the
  // wait below would time out.
  SetStepping(false);
  std::list<SmartPointer<DrawTransaction>> transactions;
  std::list<SmartPointer<DrawRequest>> requests;
  std::list<SmartPointer<UpdateRequest>> updates;
  SmartPointer<DrawTransaction> pending;
  {
    HeldScopeLocker hold(thread->m_lock);
    pending = std::move(thread->m_pendingTransaction);
    thread->m_pendingTransaction = nullptr;
    transactions.swap(thread->m_transactionQueue);
    requests.swap(thread->m_requestQueue);
    // Only the tile being painted now is cut short. Later tiles of a transaction already taken
    // clear the flag and are painted, which the wait below covers.
    if (thread->m_drawingLayer) thread->m_cancelDrawing = true;
  }
  WaitUntilIdle();
  {
    HeldScopeLocker hold(thread->m_lock);
    updates.swap(thread->m_updateQueue);
  }
  pending = nullptr;
  transactions.clear();
  requests.clear();
  updates.clear();
  platform::RunLoop::Main().RunUntilIdle();
  // Zeroed last, so that tiles finished during the wait do not show up in the next test's count.
  thread->m_paintedTiles = 0;
}

uint64_t BackgroundDrawThread::PaintedTiles() {
  BackgroundDrawThread* thread = g_instance.load(std::memory_order_acquire);
  return thread ? thread->m_paintedTiles.load() : 0;
}

}  // namespace talvo
