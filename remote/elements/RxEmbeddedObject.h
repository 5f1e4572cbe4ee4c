#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <set>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderVP8.h"
#include "graphics/GxYuvBitmap.h"
#include "remote/context/RxDynamicResource.h"
#include "remote/elements/RxHTMLElementObject.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RepContext;
class RxEmbeddedObjectRemote;

// Compression of an embedded object's frames (package kind 0).
enum CodecType : int32_t {
  kCodecTypeNone = 0,
  kCodecTypeJpeg = 1,
  kCodecTypeVP8 = 2,
  kCodecTypePng = 3,
  kCodecTypeTransparentVP8 = 4,
};

// The platform view of an embedded object. Every call comes on the main
// thread. Implemented by the client library, which owns it; the object
// forgets it after RxEmbeddedObjectRemoteWillDelete.
class RxEmbeddedObjectRemoteDelegate {
 public:
  virtual void RxEmbeddedObjectRemoteDidCreate(RxEmbeddedObjectRemote* object) = 0;
  virtual void RxEmbeddedObjectRemoteDidSetParentFrame(RxEmbeddedObjectRemote* object, uint32_t frameId) = 0;
  virtual void RxEmbeddedObjectRemoteDidSetFrameRect(RxEmbeddedObjectRemote* object, RxIntRect rect) = 0;
  virtual void RxEmbeddedObjectRemoteDidSetVisible(RxEmbeddedObjectRemote* object, bool visible) = 0;
  virtual void RxEmbeddedObjectRemoteDidSetZIndex(RxEmbeddedObjectRemote* object, uint32_t zIndex) = 0;
  virtual void RxEmbeddedObjectRemoteDidSetClipRect(RxEmbeddedObjectRemote* object, RxFloatRect rect) = 0;
  virtual void RxEmbeddedObjectRemoteDidSetTransparent(RxEmbeddedObjectRemote* object, bool transparent) = 0;
  virtual void RxEmbeddedObjectRemoteDidSetOpacity(RxEmbeddedObjectRemote* object, float opacity) = 0;
  virtual void RxEmbeddedObjectRemoteNeedUpdate(RxEmbeddedObjectRemote* object, const RxIntRect& rect) = 0;
  virtual void RxEmbeddedObjectRemoteWillDelete(RxEmbeddedObjectRemote* object) = 0;
  virtual void RxEmbeddedObjectRemoteDidUpdateContent(RxEmbeddedObjectRemote* object,
                                                      SmartPointer<GxYuvBitmap> color,
                                                      SmartPointer<GxYuvBitmap> alpha) = 0;
  virtual void RxEmbeddedObjectRemoteBeginNetworkSlow(RxEmbeddedObjectRemote* object) = 0;
  virtual void RxEmbeddedObjectRemoteEndNetworkSlow(RxEmbeddedObjectRemote* object) = 0;

 protected:
  ~RxEmbeddedObjectRemoteDelegate() = default;
};

// Makes delegates for new objects; registered once at start-up, not owned.
class RxEmbeddedObjectRemoteDelegateFactory {
 public:
  virtual RxEmbeddedObjectRemoteDelegate* CreateRxEmbeddedObjectRemoteDelegateForWindowedObject() = 0;

 protected:
  ~RxEmbeddedObjectRemoteDelegateFactory() = default;
};

// A remote embedded object (type 1011): a windowed element whose pixels the
// server streams as compressed frames. Threads, ownership and death as
// RxObject; the content rectangle and codec change on the
// "EmbeddedObjectDecompressor" runner, the frame rectangle on the
// "RxContext" runner.
class RxEmbeddedObject : public RxHTMLElementObjectImpl<RxContextType::kEmbeddedObject> {
 public:
  static constexpr uint8_t kPackageCodecType = 0;
  static constexpr uint8_t kPackageContentRect = 1;
  static constexpr uint8_t kPackageFrame = 2;
  static constexpr uint8_t kPackageRegionFrame = 3;
  static constexpr uint8_t kPackageFrameRect = 4;
  static constexpr uint8_t kPackageAck = 7;
  static constexpr uint8_t kPackageLayerInfo = 9;

  static constexpr int32_t kAttributeParentFrame = 0;
  static constexpr int32_t kAttributeVisible = 1;
  static constexpr int32_t kAttributeZIndex = 2;
  static constexpr int32_t kAttributeTransparent = 3;
  static constexpr int32_t kAttributeOpacity = 6;

  // Creates the platform object for a replicated object of type 1011.
  static void CreateRemote(SmartPointer<RepObject> repObject);

  // Sends package kind 4 when the rectangle differs from the stored one.
  void SetFrameRect(const RxIntRect& rect) override;
  const RxIntRect& GetFrameRect() const override { return m_frameRect; }
  RxIntSize GetContentSize() const { return {m_contentRect.width, m_contentRect.height}; }
  const RxIntRect& GetContentRect() const { return m_contentRect; }
  CodecType GetCodecType() const { return m_codecType; }

  virtual void SetContent(const void* /*serverBitmap*/) {}
  virtual void Touch() {}

  // The visible part of the object in its graphics context's creation space,
  // handed over on the "RxContext" runner after a replay cleared the object's
  // background.
  virtual void SetClipRect(const RxFloatRect&) {}

 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxEmbeddedObject() override = default;

  RxIntRect m_contentRect;
  // Written on the decoder queue, read on the main thread.
  std::atomic<CodecType> m_codecType{kCodecTypeNone};
  RxIntRect m_frameRect;
};

// Conversions of attribute values as the server sends them.
uint32_t EmbeddedAttributeToUnsigned(const PackValue& value);
bool EmbeddedAttributeToBool(const PackValue& value);
float EmbeddedAttributeToFloat(const PackValue& value);

// One decoded RGB frame waiting for its due time: the whole content-size
// bitmap and the region it changed. Immutable once queued; shared between
// threads by reference count.
class RgbFrameData : public SmartObjectBase {
 public:
  RgbFrameData(uint32_t id, const RxIntRect& r, SmartPointer<GxBitmap> b)
      : frameId(id), region(r), bitmap(std::move(b)) {}
  const uint32_t frameId;
  const RxIntRect region;
  const SmartPointer<GxBitmap> bitmap;
};

// One decoded YUV frame (and the alpha plane of transparent video) waiting
// for its due time. Immutable once queued; shared by reference count.
class YuvFrameData : public SmartObjectBase {
 public:
  YuvFrameData(uint32_t id, SmartPointer<GxYuvBitmap> c) : frameId(id), color(std::move(c)) {}
  YuvFrameData(uint32_t id, SmartPointer<GxYuvBitmap> c, SmartPointer<GxYuvBitmap> a)
      : frameId(id), color(std::move(c)), alpha(std::move(a)) {}
  const uint32_t frameId;
  const SmartPointer<GxYuvBitmap> color;
  const SmartPointer<GxYuvBitmap> alpha;
};

// The device mirror of an embedded object and its frame pipeline: frames are
// acknowledged, decoded (charged to the session's image budget) and queued on
// the process-wide "EmbeddedObjectDecompressor" runner, completed when due
// (RGB on the session's socket thread, YUV on the main thread), and reported
// to the delegate on the main thread. Frames the budget refuses are dropped,
// with one log line until a frame fits again.
//
// Threads: attribute, package and delete callbacks and SetClipRect on the
// "RxContext" runner; the codec, content rectangle, decoders and timing on
// the decompressor runner (the pipeline steps below are public so that tests
// can drive them on one thread); the delegate, GetFPS and
// SetPreferYuvBitmap on the main thread; Draw on drawing threads. The
// object's recursive lock guards the queues, the work and current bitmaps and
// the pause time. Ownership: reference-counted; holds a reference on itself
// until the server deletes the replicated object, and every task it posts
// holds one. Death: DeleteThis leaves the set of live objects, then
// RxObject's deferred destruction.
class RxEmbeddedObjectRemote : public RxEmbeddedObject, public RxDynamicResourceImpl {
 public:
  static constexpr size_t kMaxRgbFrames = 3;
  static constexpr size_t kMaxYuvFrames = 5;
  static constexpr int32_t kFullFrameInterval = 11;

  explicit RxEmbeddedObjectRemote(SmartPointer<RepObject> repObject);
  // Hands the object to the main thread, which makes its delegate. Called
  // once the most derived constructor has ended, so that the main thread
  // never meets a half-built object.
  void PostCreateDelegate();

  static void SetDelegateFactory(RxEmbeddedObjectRemoteDelegateFactory* factory);
  // Pauses every live object's frames for durationMs and drops their bitmaps.
  static void FreeAllImageResources(int32_t durationMs);
  static ThreadTaskRunner* DecompressorRunner();
  // Whether a frame id names a frame already deleted in its replication
  // context; set by the layer that keeps frames (none: never deleted).
  static void SetFrameDeletedQuery(std::function<bool(RepContext*, uint32_t)> query);
  // Test seam: the memory figures the decoder's skip decision reads.
  static void SetMemoryStatusSourceForTesting(std::function<MemoryStatus()> source);

  // Any thread.
  bool IsTransparent() const;
  bool IsSupportYuvBitmap() const;
  bool IsUseYuvBitmap() const;
  RxIntPoint GetPositionBasedOnRenderLayer() const;
  RxEmbeddedObjectRemoteDelegate* GetDelegate() const { return m_delegate; }
  SmartPointer<GxBitmap> GetCurrentContentBitmap() const;
  size_t GetRgbQueueLength() const;
  size_t GetYuvQueueLength() const;
  std::list<uint32_t> GetRgbQueueIds() const;

  // Main thread.
  float GetFPS();
  void SetPreferYuvBitmap(bool prefer);

  // "RxContext" runner: stores the rectangle and tells the delegate.
  void SetClipRect(const RxFloatRect& rect) override;
  RxFloatRect GetClipRect() const;

  void FreeImageResource(int32_t durationMs);

  // Pipeline steps (decompressor runner).
  void UpdateCodecType(CodecType codec);
  void UpdateContentRect(const RxIntRect& rect);
  void DecompressContent(uint32_t frameId, TickTimestamp serverTime, const RxIntRect& region,
                         BlockStream* stream);
  void SendAck(uint32_t frameId, TickTimestamp serverTime);
  SmartPointer<GxBitmap> GetBitmapIfOnTime(BlockStream* stream, const RxIntRect& region,
                                           TickTimestamp serverTime);
  SmartPointer<YuvFrameData> GetYuvBitmapIfOnTime(BlockStream* stream, TickTimestamp serverTime,
                                                  uint32_t frameId);
  void DecompressContentInYuvBitmap(uint32_t frameId, TickTimestamp serverTime, BlockStream* stream);
  int32_t EstimateDelayTime(TickTimestamp serverTime) const;
  void AdjustClock(int32_t estimate);
  // Returns the delay the task was posted with (-1: discarded).
  int32_t ArrangeNotifyTask(TickTimestamp serverTime, Closure task, bool toMainThread);
  // Socket thread.
  void DecompressContentCompleted(uint32_t frameId, TickTimestamp serverTime);
  // Main thread.
  void DecompressContentCompletedInYuvBitmap(uint32_t frameId, TickTimestamp serverTime);
  void DelegateUpdate(const RxIntRect& region);
  void ShiftFPSCounter();

  // Timing state, for tests and diagnostics.
  TickTimestamp GetLocalReferenceTime() const { return m_localReferenceTime; }
  TickTimestamp GetServerReferenceTime() const { return m_serverReferenceTime; }
  TickTimestamp GetAckReferenceTime() const { return m_ackReferenceTime; }
  TickTimestamp GetLastNotificationDueTime() const { return m_lastNotificationDueTime; }
  bool IsFirstNotificationPending() const { return m_firstNotificationPending; }
  void SetTimingForTesting(TickTimestamp server, TickTimestamp local, bool firstPending);

  // The monotonic device time the pipeline runs on (the process clock).
  static TickTimestamp Now();

 protected:
  ~RxEmbeddedObjectRemote() override;
  void DeleteThis() const override;

  // Called with the lock held after a new current content bitmap was set.
  virtual void PostProcessUpdatedContent() {}
  // Called with the lock held when image memory is freed.
  virtual void FreePlatformResource() {}

  mutable Lock m_lock;
  SmartPointer<GxBitmap> m_currentContentBitmap GUARDED_BY(m_lock);

 private:
  void CreateDelegate();
  void OnAttribute(SmartPointer<RepObject> object, const PackValue& value, int32_t key);
  void OnParentFrame(SmartPointer<RepObject> object, const PackValue& value);
  void OnVisible(SmartPointer<RepObject> object, const PackValue& value);
  void OnZIndex(SmartPointer<RepObject> object, const PackValue& value);
  void OnTransparent(SmartPointer<RepObject> object, const PackValue& value);
  void OnOpacity(SmartPointer<RepObject> object, const PackValue& value);
  void OnPackage(SmartPointer<RepObject> object, BlockStream* package);
  void OnDeleted(SmartPointer<RepObject> object);
  void DidSetFrameRect(RxIntRect rect);
  void ClearFramesLocked() REQUIRES(m_lock);
  bool IsPausedNow() const;
  bool ShouldSkipForMemory(bool log);
  // Logs the first of a run of frames the image budget refused.
  void ReportBudgetRefusal();
  template <class Queue>
  typename Queue::value_type TakeFromQueue(Queue& queue, uint32_t frameId);

  TickTimestamp m_lastNotificationDueTime;
  RxEmbeddedObjectRemoteDelegate* m_delegate = nullptr;
  SmartPointer<GxDecoderVP8> m_vp8Decoder;
  SmartPointer<GxDecoderTransparentVP8> m_transparentDecoder;
  int32_t m_rgbFrameCounter = 0;
  bool m_preferYuv = false;
  bool m_firstNotificationPending = true;
  TickTimestamp m_serverReferenceTime;
  TickTimestamp m_localReferenceTime;
  TickTimestamp m_ackReferenceTime;
  TickTimestamp m_pauseUntilTime;
  std::list<SmartPointer<YuvFrameData>> m_yuvQueue;
  std::list<SmartPointer<RgbFrameData>> m_rgbQueue;
  SmartPointer<GxBitmap> m_workBitmap;
  RxFloatRect m_clipRect;
  uint32_t m_framesThisSecond = 0;
  uint32_t m_framesLastSecond = 0;
  TickTimestamp m_fpsWindowStart;
  // The last frame was refused by the image budget (decompressor runner and
  // socket thread).
  std::atomic<bool> m_budgetRefused{false};
};

}  // namespace quorvex
