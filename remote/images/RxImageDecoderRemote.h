#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/system/TickTimestamp.h"
#include "base/thread/Lock.h"
#include "protocol/RepObject.h"
#include "remote/context/RxDynamicResource.h"
#include "remote/images/RxImageDecoder.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// The replication side of an image decoder: the bytes (sent by the server or
// found in the disk image cache by their 64-bit signature), the requests for
// them, the states of its data from request to decoded pixels and back after
// a release, decode scheduling on the "ImageDecoder" thread, and the
// process-wide data-savings counters. The platform class decodes and keeps
// the frames. Several remote images may share one decoder; as a dynamic
// resource it tells the graphics contexts that drew it when its pixels
// change.
//
// Packages from the server: 1 original bytes; 3 original size, signature and
// optionally the expected size; 7 recompressed size, signature and optionally
// the recompression time and delay; 9 recompressed bytes. To the server, one
// byte each: 4 send the data, 8 send the recompressed data, 10 send the
// original data.
//
// Threads: created on the replication context's socket thread; packages and
// deletion on the "RxContext" runner; loading, scheduling and restoring also
// from drawing threads; decoding on the "ImageDecoder" thread; releases from
// any thread; delayed restores on the session's socket thread. The state
// lock serialises every change of state, flags and pending data; lock order:
// decoder manager, then state lock, then the platform class's image lock. No
// callback is made with the state lock held. Ownership: reference counted,
// with a self reference until the server deletes the object; queued decode
// requests and posted tasks hold references. Death as RxObject.
class RxImageDecoderRemote : public RxImageDecoder, public RxDynamicResourceImpl {
 public:
  enum DataLoadMethod : int32_t {
    kLoadNone = 0,
    kLoadOriginalFromCache = 1,
    kLoadOriginalFromServer = 2,
    kLoadCompressedFromCache = 3,
    kLoadCompressedFromServer = 4,
  };

  enum State : int32_t {
    kNoData = 0,
    kDataRequested = 1,
    kDataReady = 2,
    kDecodeQueued = 3,
    kDecoded = 4,
    kReleased = 5,
    kRestoreScheduled = 6,
    kDataRequestedAgain = 7,
  };

  enum PackageKind : uint8_t {
    kOriginalData = 1,
    kOriginalSignature = 3,
    kSendData = 4,
    kCompressedSignature = 7,
    kSendCompressedData = 8,
    kCompressedData = 9,
    kSendOriginalData = 10,
  };

  // Signatures announced at or above this size wait until the image is drawn.
  static constexpr uint32_t kOnDemandThreshold = 262144;

  // Copies the counters into the pointers that are not null: total image
  // bytes, transmitted package bytes, bytes the cache saved, bytes the
  // recompression saved, the recompression time in milliseconds.
  static void GetImageCompressionProfile(unsigned long* total, unsigned long* transmitted,
                                         unsigned long* cacheSaved, unsigned long* compressionSaved,
                                         int* compressionTime);
  static void ResetImageCompressionProfileForTesting();

  // Takes the wanted variant from the disk cache and schedules its decoding;
  // true also when data is already there (states 2 to 4).
  bool GetDataFromCache(bool compressed);
  // The original first, then the recompressed bytes.
  bool GetDataFromCache();
  // Package 4, once, when the original is announced and nothing was asked.
  bool RequestData();
  // Package 8, once.
  bool RequestCompressedData();
  // Package 10, once: true when it was sent now.
  bool RequestOriginalData();
  bool ScheduleImageDecoding();
  bool PrioritizeImageDecoding();
  // "ImageDecoder" thread; takes the data.
  void DecodeData(BlockStream* data);

  bool IsCompressed() const;
  bool IsWaitingOriginalData() const;
  uint32_t GetFrameBufferSize() const { return m_frameBufferSize.load(std::memory_order_relaxed); }

  // Drops the decoded pixels (state 4), allowing a restore no earlier than
  // restoreDelayMs from now (0: at any time); in every state a decode that is
  // queued or running will release rather than publish.
  void FreeImageResource(uint32_t restoreDelayMs);
  void RestoreImageResource();
  // Redraws the graphics contexts that drew the animation after delayMs.
  void ScheduleAnimationUpdate(int delayMs);
  void DoAnimationUpdate();

  void SetDataLoadMethod(DataLoadMethod method);
  // Takes the data; true when it was kept (states 1, 4 and 7).
  bool OnSetData(bool compressed, BlockStream* data);
  void OnSetSignature(bool compressed, uint64_t signature, uint32_t size);

  virtual bool IsAnimation() = 0;
  // Decodes the bytes from the iterator on; true when a frame is held then.
  virtual bool OnDecodeData(BlockStream::Iterator it, const RxIntSize& expected) = 0;
  // Drops the decoded frames.
  virtual bool FreePlatformImageResource() = 0;

  State GetState() const;
  DataLoadMethod GetDataLoadMethod() const;
  RxIntSize GetExpectedSize() const;
  uint32_t GetCompressionTime() const;
  TickTimestamp GetRestoreTimeForTesting() const;
  bool IsAnimationUpdateScheduledForTesting() const { return m_animationUpdateScheduled.load(); }
  bool IsReleaseRequested() const { return m_releaseRequested.load(std::memory_order_relaxed); }

  // The monotonic clock in 32-bit milliseconds, the time base of restores
  // and animations.
  static TickTimestamp Now();

 protected:
  explicit RxImageDecoderRemote(SmartPointer<RepObject> repObject);
  ~RxImageDecoderRemote() override;

  const std::atomic<bool>* ReleaseRequestFlag() const { return &m_releaseRequested; }
  void SetFrameBufferSize(uint32_t bytes) { m_frameBufferSize.store(bytes, std::memory_order_relaxed); }
  // The platform decode refused the bytes for want of memory, not as
  // undecodable: they stay in the disk cache.
  void MarkRefusedForMemory() { m_memoryRefused.store(true, std::memory_order_relaxed); }
  // The state lock, for the platform class's state-driven steps.
  Lock& StateLock() const { return m_stateLock; }

 private:
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnDelete(SmartPointer<RepObject> repObject);
  bool GetDataFromCacheLocked(bool compressed) REQUIRES(m_stateLock);
  bool ScheduleImageDecodingLocked() REQUIRES(m_stateLock);
  void SendRequest(uint8_t kind);
  // The variant's cache id and size; false when either is unknown.
  bool CacheEntryOf(bool compressed, uint64_t& key, uint32_t& size) const;

  uint64_t m_originalSignature = 0;
  uint32_t m_originalSize = 0;
  uint64_t m_compressedSignature = 0;
  uint32_t m_compressedSize = 0;
  DataLoadMethod m_loadMethod = kLoadNone;
  RxIntSize m_expectedSize;
  uint32_t m_compressionTime = 0;
  std::unique_ptr<BlockStream> m_pendingData;
  bool m_pendingDataCompressed = false;
  State m_state = kNoData;
  bool m_dataRequested = false;
  bool m_originalRequested = false;
  bool m_originalDecoded = false;
  bool m_compressedRequested = false;
  TickTimestamp m_restoreTime;
  std::atomic<bool> m_releaseRequested{false};
  std::atomic<uint32_t> m_frameBufferSize{0};
  std::atomic<bool> m_animationUpdateScheduled{false};
  std::atomic<bool> m_memoryRefused{false};
  mutable Lock m_stateLock;
};

}  // namespace quorvex
