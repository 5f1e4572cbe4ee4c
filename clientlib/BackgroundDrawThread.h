#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/WaitableEvent.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace talvo {

class ZRBrowserPageView;
class ZRRxGridElement;
class ZRRxGridElementLayer;
class ZRUIView;

// The one thread ("BackgroundDrawThread") that paints the tiles of every
// grid-tiled view. The main thread queues draw transactions (tiles that
// became dirty or visible together, painted first, under the render-trace
// lock, as one picture) and single background requests (pre-drawing, only
// when no transaction waits); requests for the same tile merge at every
// stage. The thread paints each tile into its bitmap through the view's
// drawing hook and hands the images to the main loop (after each painting
// that ends more than 1000 ms after the last hand-over, and at the end of a
// transaction), where they become the tiles' contents.
//
// Threads: Instance, AddDrawRequest, FlushDrawRequests, BackgroundDrawLayer,
// RescheduleDrawRequest and the test functions on the main thread (checked);
// CancelDrawRequest from any thread; Main, DrawLayer and FlushUpdateQueue on
// the thread itself. m_lock guards the queues, the pending transaction and
// the tile being painted; it is never held while a tile is painted nor
// while a request is released. The cancel flag is atomic. Requests hold
// their elements, views and page views: those are kit objects, so a last
// release here ends them on the main thread.
// Ownership: one per process, made on first use and kept to the end (the
// thread holds itself while it runs). ResetForTesting drains it.
class BackgroundDrawThread : public quorvex::Thread {
 public:
  // One tile to paint.
  class DrawRequest : public quorvex::SmartObjectBase {
   public:
    static quorvex::SmartPointer<DrawRequest> Create(const std::shared_ptr<ZRRxGridElement>& element,
                                                     const platform::Rect& rect, bool forceDraw);
    std::shared_ptr<ZRRxGridElement> m_element;
    platform::Rect m_rect;
    bool m_forceDraw = false;
    std::shared_ptr<ZRUIView> m_view;
    std::shared_ptr<ZRBrowserPageView> m_pageView;
  };
  // Tiles flushed together, at most one request per element, in order.
  class DrawTransaction : public quorvex::SmartObjectBase {
   public:
    std::list<quorvex::SmartPointer<DrawRequest>> m_requests;
  };
  // A painted image waiting for the main thread.
  class UpdateRequest : public quorvex::SmartObjectBase {
   public:
    static quorvex::SmartPointer<UpdateRequest> Create(const std::shared_ptr<ZRRxGridElementLayer>& layer,
                                                       platform::RefPtr<platform::Image> image);
    std::shared_ptr<ZRRxGridElementLayer> m_layer;
    platform::RefPtr<platform::Image> m_image;
  };

  // Made and started on first use.
  static BackgroundDrawThread* Instance();

  void AddDrawRequest(const std::shared_ptr<ZRRxGridElement>& element, const platform::Rect& rect, bool forceDraw);
  void FlushDrawRequests();
  void BackgroundDrawLayer(const std::shared_ptr<ZRRxGridElement>& element, const platform::Rect& rect);
  void RescheduleDrawRequest(ZRRxGridElement* element, bool fromTransactions, bool fromRequests);
  // Cancels the painting of layer when it is being painted now; does not
  // make the thread.
  static void CancelDrawRequest(const ZRRxGridElementLayer* layer);

  // Main thread: whether nothing is queued (pending requests included) or
  // being painted, and every painted image is on its tile.
  static bool IsIdle();
  // Tiles painted with an image for the main thread since the start (or
  // the last test reset).
  static uint64_t PaintedTiles();

  // Test support, main thread. Stepping: the thread runs one pass per
  // StepForTesting (which waits for it, bounded) instead of running freely.
  static void SetSteppingForTesting(bool stepping);
  // False when the pass did not end in time.
  static bool StepForTesting();
  // The two halves of a step: lets one pass start, waits for its end.
  static void ReleaseStepForTesting();
  static bool WaitForStepForTesting();
  // Waits (bounded) until the queues are empty and the thread idle, then
  // runs the image hand-overs on the main loop; false on time-out.
  static bool WaitUntilIdleForTesting();
  // Drops all queued work, waits for the thread to go idle and releases
  // what it held on the main thread; stepping ends. Tiles painted since
  // count in PaintedTiles until then.
  static void ResetForTesting();

 private:
  // The test hooks' bodies, shared between them.
  static void SetStepping(bool stepping);
  static void ReleaseStep();
  static bool WaitForStep();
  static bool WaitUntilIdle();

 protected:
  uint32_t Main() override;
  void OnStopped() override;

 private:
  BackgroundDrawThread();
  ~BackgroundDrawThread() override;

  // One pass of Main; false when there was nothing to do.
  bool RunPass();
  void PaintTransaction(const quorvex::SmartPointer<DrawTransaction>& transaction);
  void PaintRequest(const quorvex::SmartPointer<DrawRequest>& request);
  static bool IsVisible(const DrawRequest& request);
  void DrawLayer(ZRUIView& view, const std::shared_ptr<ZRRxGridElementLayer>& layer, const platform::Rect& rect,
                 bool opaque);
  void FlushUpdateQueue();
  // Main thread: sets the waiting images as the tiles' contents.
  void ApplyUpdates();
  void AddDrawRequestLocked(const std::shared_ptr<ZRRxGridElement>& element, const platform::Rect& rect,
                            bool forceDraw) REQUIRES(m_lock);
  bool QueuesEmptyLocked() const REQUIRES(m_lock);

  quorvex::Lock m_lock;
  std::shared_ptr<ZRRxGridElementLayer> m_drawingLayer GUARDED_BY(m_lock);
  std::atomic<bool> m_cancelDrawing{false};
  quorvex::WaitableEvent m_event{true};
  quorvex::SmartPointer<DrawTransaction> m_pendingTransaction GUARDED_BY(m_lock);
  std::list<quorvex::SmartPointer<DrawTransaction>> m_transactionQueue GUARDED_BY(m_lock);
  std::list<quorvex::SmartPointer<DrawRequest>> m_requestQueue GUARDED_BY(m_lock);
  std::list<quorvex::SmartPointer<UpdateRequest>> m_updateQueue GUARDED_BY(m_lock);
  // Whether a hand-over to the main loop is posted and not yet run.
  bool m_applyPosted GUARDED_BY(m_lock) = false;
  // Whether a pass is running (its work taken from the queues).
  bool m_inPass GUARDED_BY(m_lock) = false;
  std::atomic<bool> m_quit{false};

  // Stepping, for tests.
  std::mutex m_stepMutex;
  std::condition_variable m_stepChanged;
  bool m_stepping = false;     // guarded by m_stepMutex
  uint64_t m_stepPermits = 0;  // guarded by m_stepMutex
  uint64_t m_stepsDone = 0;    // guarded by m_stepMutex
  uint64_t m_stepsReleased = 0;  // main thread only
  std::atomic<uint64_t> m_paintedTiles{0};
};

}  // namespace talvo
