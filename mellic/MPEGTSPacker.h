#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/WaitableEvent.h"
#include "mellic/HttpLiveStreamStorage.h"

namespace quorvex {

// Remuxes a progressive H.264/AAC video, fed chunk by chunk as it arrives,
// into the MPEG-TS segments of one live-stream resource, without decoding.
// Output starts at the first video key frame at or after the seek start and
// is cut into segments of about the resource's segment duration; a time
// stamp jump of more than a segment is taken out of the output's time line,
// so that segments follow the real duration. What the demuxer learns about
// key frames and the file head goes to the resource's seek table. A
// conversion that fails or is stopped abandons its resource.
//
// Threads: the conversion runs on the packer's own unnamed thread. The
// feeding thread calls AddInputData, EndInputData, SetSeekStart (before the
// first chunk) and the getters; any thread may Stop it (Thread::Stop waits
// until the conversion has ended, which a stop makes happen at the
// demuxer's next read). Ownership: counted; the running thread holds a
// reference, so the feeder may let go and the conversion finishes on the
// queued data.
class MPEGTSPacker : public Thread {
 public:
  static constexpr size_t kProbeBytes = 1024 * 1024;
  static constexpr int kIOBufferSize = 256 * 1024;
  static constexpr float kSegmentDuration = 10.0f;

  explicit MPEGTSPacker(const SmartPointer<HttpLiveStreamResource>& resource);
  ~MPEGTSPacker() override;

  // Copies the chunk into the queue; never blocks, never refuses.
  void AddInputData(const uint8_t* data, size_t size);
  void EndInputData();
  void SetSeekStart(int64_t milliseconds) { m_seekStart.store(milliseconds, std::memory_order_relaxed); }

  bool IsFailed() const { return m_failed.load(std::memory_order_acquire); }
  bool IsInputEnded() const;
  size_t GetQueuedBytes() const;

 protected:
  uint32_t Main() override;
  void OnStopped() override;

 private:
  struct Conversion;

  // What the demuxer reads: up to size queued bytes, waiting for some;
  // end of file once the input has ended, an error once stopped.
  int AVIORead(uint8_t* buffer, int size);
  static int AVIOReadWrapper(void* opaque, uint8_t* buffer, int size);
  bool Convert(Conversion& conversion);
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

  mutable Lock m_inputLock;
  std::deque<std::vector<uint8_t>> m_inputQueue GUARDED_BY(m_inputLock);
  size_t m_queuedBytes GUARDED_BY(m_inputLock) = 0;
  size_t m_frontOffset GUARDED_BY(m_inputLock) = 0;
  bool m_inputEnded GUARDED_BY(m_inputLock) = false;
  // Set on every change of the input and on a stop; reset only by the
  // packer thread, under the input lock, after finding nothing to read.
  WaitableEvent m_dataEvent{true};

  SmartPointer<HttpLiveStreamResource> m_resource;
  SmartPointer<HttpLiveStreamSegment> m_currentSegment;
  std::atomic<bool> m_failed{false};
  std::atomic<bool> m_stopRequested{false};
  std::atomic<int64_t> m_seekStart{0};
};

}  // namespace quorvex
