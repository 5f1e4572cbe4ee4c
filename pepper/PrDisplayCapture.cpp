/*
 * Paces a display's microphone and camera requests, each on a thread of its own, and recycles the
 * microphone's buffers. Main calls the subclass's Process once per period; Process takes the
 * delegate through the display's gate, asks for data, leaves the gate, waits for the answer and
 * hands the result back to the display. A microphone buffer holds a reference on its thread while
 * it is out of the pool, so it can be recycled after capture has ended.
 */
#include "pepper/PrDisplayCapture.h"

#include <algorithm>
#include <utility>

#include "pepper/PrDisplayDelegateGate.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

const char* PrDisplayRemote::CaptureStateName(CaptureState state) {
  switch (state) {
    case CaptureState::kOff: return "off";
    case CaptureState::kOn: return "on";
    case CaptureState::kEnded: return "ended";
  }
  return "?";
}

bool PrDisplayRemote::IsLegalCaptureTransition(CaptureState from, CaptureState to) {
  // Ended is for good.
  return from != CaptureState::kEnded && from != to;
}

PrDisplayRemote::CaptureThread::CaptureThread(const char* name, SmartPointer<PrDisplayRemote> display,
                                              int64_t periodMicros)
    : Thread(name), m_display(std::move(display)), m_periodMicros(std::max<int64_t>(periodMicros, 1000)) {}

PrDisplayRemote::CaptureThread::~CaptureThread() = default;

void PrDisplayRemote::CaptureThread::OnStopped() {
  // The flag is stored before the event is set, so a thread woken by it finds the stop.
  m_stop.store(true, std::memory_order_release);
  m_wake.Set();
}

bool PrDisplayRemote::CaptureThread::SleepUntil(int64_t deadlineMicros) {
  while (!StopRequested()) {
    const int64_t remaining = deadlineMicros - platform::Clock::NowMicros();
    // Under a fake clock only an advance (or Stop) moves the schedule on.
    if (remaining < 1000) return true;
    if (platform::Clock::IsFake()) {
      m_wake.Wait();
    } else {
      m_wake.WaitForTimeout(static_cast<uint32_t>(remaining / 1000));
    }
  }
  return false;
}

uint32_t PrDisplayRemote::CaptureThread::Main() {
  const int listener = platform::Clock::AddAdvanceListener([this] { m_wake.Set(); });
  const int64_t start = platform::Clock::NowMicros();
  for (int64_t step = 1; !StopRequested(); ++step) {
    if (m_display->IsCaptureLost()) break;
    Process(m_display.get());
    // Deadlines are counted from the start, not from the last step, so a slow step does not shift
    // later ones: with a period of 20000, step 3 is due at start + 60000 however long step 2 took.
    if (!SleepUntil(start + step * m_periodMicros)) break;
  }
  // The listener captures this thread object, so it is removed before Main ends.
  platform::Clock::RemoveAdvanceListener(listener);
  m_display = nullptr;
  return 0;
}

SmartPointer<PrDisplayRemote::AudioInputThread> PrDisplayRemote::AudioInputThread::Create(
    SmartPointer<PrDisplayRemote> display, SmartPointer<AudioConfig> config) {
  return SmartPointer<AudioInputThread>(new AudioInputThread(std::move(display), std::move(config)));
}

PrDisplayRemote::AudioInputThread::AudioInputThread(SmartPointer<PrDisplayRemote> display,
                                                    SmartPointer<AudioConfig> config)
    : CaptureThread("AudioInputThread", std::move(display),
                    int64_t{1000000} * config->framesPerBuffer / std::max<uint32_t>(config->sampleRate, 1)),
      m_config(std::move(config)),
      m_bufferSize(static_cast<unsigned long>(m_config->framesPerBuffer) * 4) {}

PrDisplayRemote::AudioInputThread::~AudioInputThread() {
  ScopeLocker locker(m_poolLock);
  // Buffers still out hold a reference on the thread, so by now the pool has all that are left to
  // free.
  for (AudioBuffer* buffer : m_pool) delete buffer;
}

PrDisplayRemote::AudioBuffer* PrDisplayRemote::AudioInputThread::GetBuffer() {
  AudioBuffer* buffer = nullptr;
  {
    ScopeLocker locker(m_poolLock);
    if (!m_pool.empty()) {
      buffer = m_pool.front();
      m_pool.pop_front();
    }
  }
  if (!buffer) buffer = new AudioBuffer(m_bufferSize);
  // Set only while the buffer is out: a pooled buffer owning its pool's thread would keep both
  // alive for good.
  buffer->m_owner = this;
  return buffer;
}

void PrDisplayRemote::AudioInputThread::RecycleBuffer(AudioBuffer* buffer) {
  // The buffer's reference may be the last one on this thread object: it
  // goes after the pool lock is left.
  SmartPointer<AudioInputThread> owner = std::move(buffer->m_owner);
  {
    ScopeLocker locker(m_poolLock);
    if (m_pool.size() < kMaxPooledBuffers) {
      m_pool.push_back(buffer);
      buffer = nullptr;
    }
  }
  // Null when the pool took the buffer; with 17 pooled already, it is freed here.
  delete buffer;
}

size_t PrDisplayRemote::AudioInputThread::PooledBuffersForTesting() {
  ScopeLocker locker(m_poolLock);
  return m_pool.size();
}

void PrDisplayRemote::AudioBuffer::Recycle() {
  // A reference of its own keeps the thread alive through RecycleBuffer, which empties m_owner.
  SmartPointer<AudioInputThread> owner = m_owner;
  if (owner) {
    owner->RecycleBuffer(this);
  } else {
    delete this;
  }
}

void PrDisplayRemote::AudioInputThread::Process(PrDisplayRemote* display) {
  AudioBuffer* buffer = GetBuffer();
  WaitableEvent done(true);
  {
    // Counted while in the delegate, not while waiting for its answer.
    PrDisplayDelegateGate::Call delegate(display->Gate());
    // Tested after the gate has counted the call: StopCapture sets the flag and then waits for
    // counted calls, so a request is either waited for or not made.
    if (!delegate || display->IsCaptureStopped()) {
      buffer->Recycle();
      return;
    }
    delegate->OnPrDisplayRequestInputAudio(display, buffer->GetSize(), buffer->GetData(), &done);
  }
  done.Wait();
  display->SendAudio(m_config->sampleRate, buffer);
}

SmartPointer<PrDisplayRemote::VideoCaptureThread> PrDisplayRemote::VideoCaptureThread::Create(
    SmartPointer<PrDisplayRemote> display, const VideoCaptureDeviceInfo& info) {
  return SmartPointer<VideoCaptureThread>(new VideoCaptureThread(std::move(display), info));
}

PrDisplayRemote::VideoCaptureThread::VideoCaptureThread(SmartPointer<PrDisplayRemote> display,
                                                        const VideoCaptureDeviceInfo& info)
    : CaptureThread("VideoCaptureThread", std::move(display), 1000000 / std::max(info.framesPerSecond, 1)),
      m_info(info) {}

void PrDisplayRemote::VideoCaptureThread::Process(PrDisplayRemote* display) {
  SmartPointer<GxYuvBitmap> frame;
  WaitableEvent done(true);
  {
    PrDisplayDelegateGate::Call delegate(display->Gate());
    if (!delegate || display->IsCaptureStopped()) return;
    delegate->OnPrDisplayRequestVideoCameraFrame(display, &frame, &done);
  }
  // The delegate writes to frame and done on this stack, so the step cannot end before the answer.
  // An answer without a frame sends nothing.
  done.Wait();
  if (frame) display->UpdateContent(frame, frame->width, frame->height, true, false, Closure());
}

}  // namespace quorvex
