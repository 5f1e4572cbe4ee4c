#pragma once

// The capture threads of a plug-in display and the microphone's buffers.
// Included by the display's own sources only.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/WaitableEvent.h"
#include "pepper/PrDisplayRemote.h"

namespace quorvex {

// A named thread that runs Process once per period of the process clock
// (platform::Clock, so a test's fake clock paces it), starting at once. A
// late step is not skipped: the next follows at once until the schedule is
// met. It ends when stopped, or by itself when its display's replicated
// object is gone or its session was dropped.
//
// Threads: Start and Stop by the display's audio or camera part; the rest
// on the thread itself. Ownership: reference counted; that part holds it
// while capture is on, the running thread holds itself. The display
// reference it holds is let go of when Main ends, so a thread that ended by
// itself keeps nothing alive.
class PrDisplayRemote::CaptureThread : public Thread {
 public:
  CaptureThread(const char* name, SmartPointer<PrDisplayRemote> display, int64_t periodMicros);

  bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }
  // Asks the thread to end without waiting for it: it ends after the step
  // under way (a request waiting for its answer finishes first).
  void RequestStop() { OnStopped(); }

 protected:
  ~CaptureThread() override;
  uint32_t Main() override;
  void OnStopped() override;
  virtual void Process(PrDisplayRemote* display) = 0;

 private:
  // False when stopped before the deadline.
  bool SleepUntil(int64_t deadlineMicros);

  std::atomic<bool> m_stop{false};
  SmartPointer<PrDisplayRemote> m_display;
  const int64_t m_periodMicros;
  // Set by Stop and by every advance of a fake clock.
  WaitableEvent m_wake{false};
};

// The display's settings for the microphone.
class PrDisplayRemote::AudioConfig : public SmartObjectBase {
 public:
  static SmartPointer<AudioConfig> Create() { return SmartPointer<AudioConfig>(new AudioConfig); }
  uint32_t sampleRate = kMicSampleRate;
  uint32_t framesPerBuffer = kMicFramesPerBuffer;

 private:
  AudioConfig() = default;
};

// Asks the delegate for 20 ms of microphone PCM at a time and hands it to
// the display. Threads and ownership as CaptureThread; its buffers hold a
// reference on it while they are out of its pool.
class PrDisplayRemote::AudioInputThread : public CaptureThread {
 public:
  static constexpr size_t kMaxPooledBuffers = 17;

  static SmartPointer<AudioInputThread> Create(SmartPointer<PrDisplayRemote> display,
                                               SmartPointer<AudioConfig> config);

  // Any thread.
  AudioBuffer* GetBuffer();
  void RecycleBuffer(AudioBuffer* buffer);
  size_t PooledBuffersForTesting();

 protected:
  ~AudioInputThread() override;
  void Process(PrDisplayRemote* display) override;

 private:
  AudioInputThread(SmartPointer<PrDisplayRemote> display, SmartPointer<AudioConfig> config);

  const SmartPointer<AudioConfig> m_config;
  const unsigned long m_bufferSize;
  Lock m_poolLock;
  std::deque<AudioBuffer*> m_pool GUARDED_BY(m_poolLock);
};

// One microphone buffer; goes back to its thread's pool when recycled.
class PrDisplayRemote::AudioBuffer final : public RecycleBuffer {
 public:
  AudioBuffer(unsigned long size) : m_data(new uint8_t[size]()), m_size(size) {}
  uint8_t* GetData() override { return m_data.get(); }
  unsigned long GetSize() const override { return m_size; }
  void Recycle() override;

 private:
  friend class AudioInputThread;
  SmartPointer<AudioInputThread> m_owner;
  std::unique_ptr<uint8_t[]> m_data;
  const unsigned long m_size;
};

// Asks the delegate for a camera frame at the requested frame rate and hands
// it to the display. Threads and ownership as CaptureThread.
class PrDisplayRemote::VideoCaptureThread : public CaptureThread {
 public:
  static SmartPointer<VideoCaptureThread> Create(SmartPointer<PrDisplayRemote> display,
                                                 const VideoCaptureDeviceInfo& info);

 protected:
  void Process(PrDisplayRemote* display) override;

 private:
  VideoCaptureThread(SmartPointer<PrDisplayRemote> display, const VideoCaptureDeviceInfo& info);
  const VideoCaptureDeviceInfo m_info;
};

}  // namespace quorvex
