#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "remote/context/RxDynamicResource.h"
#include "remote/replay/RxGraphicsContext.h"
#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderTrace.h"

namespace quorvex {

class RxGraphicsContextRemote;

// The view side of a graphics context: learns which rectangles must be
// redrawn. Implemented by the frame views' bridge objects; every call comes
// on the main thread. The context does not own its client; a client stays
// valid until it has been told OnGraphicsContextWillDetachClient.
class RxGraphicsContextClient {
 public:
  // The rectangle, in content coordinates, must be redrawn.
  virtual void OnGraphicsContextNeedUpdateInRect(RxGraphicsContextRemote* context, const RxIntRect& rect) = 0;
  // The client was replaced or the context deleted; the context no longer
  // uses this client.
  virtual void OnGraphicsContextWillDetachClient(RxGraphicsContextRemote* context) = 0;
  virtual ~RxGraphicsContextClient() = default;
};

// The replicated graphics context: keeps the latest render trace, applies
// the patches that follow it, freezes updates while drawing threads hold the
// render-trace lock, reports each applied update to the server (attribute 1)
// and tells the view's client which rectangle became dirty. It also tracks
// where dynamic resources (late images, glyphs) were drawn, so that their
// arrival redraws exactly those places.
//
// Attributes: 0 (server) host render-trace revision; 1 (device) the applied
// update count before the latest application. Packages: kind 0 content size,
// 1 dirty rectangle + trace, 2 dirty rectangle + patch.
//
// Threads: constructed on the replication context's socket thread; packages,
// attributes, deletion, deferred updates and the resource maps on the
// "RxContext" runner (operations called elsewhere re-post themselves there);
// SetClient and every client call on the main thread; the queries and the
// render-trace lock from any thread. Ownership: reference counted, with a
// self reference from construction until the server deletes the object;
// posted tasks hold references. Death: the last release detaches the resource
// client on the "RxContext" runner, then destruction follows RxObject.
class RxGraphicsContextRemote : public RxGraphicsContext {
 public:
  static constexpr int32_t kHostRenderTraceRevisionAttribute = 0;
  static constexpr int32_t kAppliedRevisionAttribute = 1;

  enum PackageKind : uint8_t {
    kSetContentSize = 0,
    kSetRenderTrace = 1,
    kUpdateRenderTrace = 2,
  };

  // One draw request of a view.
  struct DrawInfo {
    // The part of the content to draw, in content coordinates.
    RxIntRect sourceRect;
    // Where it goes, in the platform context's current user space.
    RxIntRect destinationRect;
    // The offset of the fixed-position render layer whose content is drawn.
    int32_t layerOffsetX = 0;
    int32_t layerOffsetY = 0;
    // Another thread may set it; the replay stops before its next command.
    const std::atomic<bool>* cancel = nullptr;
    // Null draws the whole context.
    RxRenderTrace::DrawTarget* target = nullptr;
  };

  // Creates the platform class of the graphics context.
  static void CreateRemote(SmartPointer<RepObject> repObject);

  // Main thread: attaches a client, or detaches with null.
  void SetClient(RxGraphicsContextClient* client);
  // Any thread: schedules delivery of a dirty rectangle to the client.
  void NotifyNeedUpdateInRect(const RxIntRect& rect);

  // Any thread; answered at the front of the "RxContext" runner's queue.
  bool HitTest(const RxIntPoint& point, RxRenderTrace::HitTestResult& result);
  bool UpgradeCompressedImagesInRect(const RxIntRect& rect);
  void FindSizeOfCompressedImagesInRect(const RxIntRect& rect, std::list<RxIntSize>& sizes);
  // Any thread; (0, 0) without a trace or a record for the object.
  RxIntPoint GetClearBackgroundPosition(uint32_t objectId) const;

  // While the render trace is locked, every trace, patch and content-size
  // update of every graphics context waits; they run, in arrival order, at
  // the last unlock. Locks nest. A caller off the "RxContext" runner returns
  // once the runner has applied everything queued before the lock; it must
  // not hold the shared lock.
  static void LockRenderTrace();
  static void UnlockRenderTrace();
  // "RxContext" runner.
  static bool IsRenderTraceLocked();
  // "RxContext" runner; the closure runs at the next unlock that releases the
  // last lock.
  static void PostClosureAfterRenderTraceUnlocked(Closure closure);

  // Bracket each replay of this context (any drawing thread): dirty
  // rectangles that arrive meanwhile are merged and delivered after it.
  void OnBeginDraw();
  void OnEndDraw();

  // Dynamic-resource bookkeeping; any thread (re-posted to the runner).
  void RegisterDynamicResources(const RxRenderContext::DynamicRenderInfoList& infos, int32_t dx, int32_t dy);
  void UnregisterDynamicResourcesInRect(const RxIntRect& rect);
  void UnregisterAllDynamicResources();
  // "RxContext" runner, from the resource client.
  virtual void OnResourceUpdate(RxDynamicResource* resource, bool needUpdate, bool deleted);
  virtual void OnSubResourceUpdate(RxDynamicSubResource* resource, uint32_t item, bool needUpdate, bool deleted);
  // Main thread.
  virtual void TaskNotifyNeedUpdateInRect(const RxIntRect& rect);

  // "RxContext" runner (or a thread holding the shared lock).
  const SmartPointer<RxRenderTrace>& GetRenderTrace() const;
  // Any thread.
  RxIntSize GetContentSize() const;
  uint32_t GetHostRenderTraceRevision() const { return m_hostRenderTraceRevision.load(); }
  uint32_t GetAppliedRevisionCount() const { return m_appliedRevisionCount; }
  size_t GetTrackedResourceCountForTesting() const;
  // Queries posted to the runner from other threads since the process
  // started (counted once posted).
  static uint64_t GetPostedQueryCountForTesting();
  std::list<RxIntRect> GetResourceRectsForTesting(RxDynamicResource* resource) const;
  std::list<RxIntRect> GetSubResourceRectsForTesting(RxDynamicSubResource* resource, uint32_t item) const;

 protected:
  explicit RxGraphicsContextRemote(SmartPointer<RepObject> repObject);
  ~RxGraphicsContextRemote() override;
  void DeleteThis() const override;

 private:
  class ResourceClient;
  using RectList = std::list<RxIntRect>;

  void OnHostRenderTraceRevUpdate(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnDelete(SmartPointer<RepObject> repObject);
  void OnSetContentSize(const RxIntSize& size);
  void OnSetRenderTrace(const RxIntRect& dirty, const SmartPointer<RxRenderTrace>& trace);
  void OnUpdateRenderTrace(const RxIntRect& dirty, const SmartPointer<RxRenderTracePatch>& patch);
  void AddRemoteRenderTraceRevision();
  // Queues the closure behind the render-trace lock when it is held.
  static bool DeferWhileLocked(Closure closure);
  void TaskNotifyWillDetachClient(RxGraphicsContextClient* client);
  void PostWillDetachClient(RxGraphicsContextClient* client);
  void DoHitTest(const RxIntPoint& point, RxRenderTrace::HitTestResult& result, bool& hit) const;
  bool DoUpgradeCompressedImagesInRect(const RxIntRect& rect);
  void DoFindSizeOfCompressedImagesInRect(const RxIntRect& rect, std::list<RxIntSize>& sizes) const;
  void NotifyRects(const RectList& rects, bool areaInFloats);

  std::atomic<uint32_t> m_hostRenderTraceRevision{0};
  unsigned int m_appliedRevisionCount = 0;

  // Held while the content size is read or written, while the trace field is
  // replaced, and while another thread reads it.
  mutable Lock m_renderTraceLock;
  RxIntSize m_contentSize GUARDED_BY(m_renderTraceLock);
  // Replaced on the "RxContext" runner with m_renderTraceLock held; read on
  // the runner (or under the shared lock, which parks it) without the lock,
  // elsewhere with it. Touched only through GetRenderTrace and the two
  // functions below, which say so.
  SmartPointer<RxRenderTrace> m_renderTrace;
  SmartPointer<RxRenderTrace> RenderTraceLocked() const REQUIRES(m_renderTraceLock) { return m_renderTrace; }
  // On the runner; returns the trace replaced.
  SmartPointer<RxRenderTrace> SetRenderTraceLocked(SmartPointer<RxRenderTrace> trace) REQUIRES(m_renderTraceLock);

  // The runner's: no lock.
  mutable ResourceClient* m_resourceClient;
  std::map<RxDynamicResource*, RectList> m_resourceRects;
  std::map<RxDynamicSubResource*, std::map<uint32_t, RectList>> m_subResourceRects;
  // Guards the client, the pending rectangle and the drawing count.
  mutable Lock m_clientLock;
  RxGraphicsContextClient* m_client GUARDED_BY(m_clientLock) = nullptr;
  RxIntRect m_pendingDirtyRect GUARDED_BY(m_clientLock);
  int32_t m_drawingCount GUARDED_BY(m_clientLock) = 0;
};

}  // namespace quorvex
