#pragma once

#include <cstdint>
#include <deque>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/system/TickTimestamp.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadAnnotations.h"
#include "graphics/GxEncoderVP8.h"
#include "graphics/GxYuvBitmap.h"
#include "pepper/PrDisplayRemote.h"

namespace quorvex {

// The camera of a plug-in display: while the host has it switched on, a
// capture thread asks the delegate for frames, which are queued by the
// host's acknowledgements (flow control), encoded with VP8 on the
// process-wide "PrDisplayVideoDecoder" runner and sent; a refresh repeats
// the last frame while nothing newer comes.
//
// Threads: the host's packages on the session's socket thread; UpdateContent
// and the memory warning from any thread; encoding and the refresh on the
// video runner (checked); a frame's completion on the main thread (checked);
// EndCapture from the deleting thread. Everything but the encoders is
// guarded by the part's own lock, which is never held while a delegate is
// called or a thread is waited for. Ownership: a member of its display,
// destroyed with it; posted work holds the display.
class PrDisplayRemoteCamera {
 public:
  explicit PrDisplayRemoteCamera(PrDisplayRemote& display);
  ~PrDisplayRemoteCamera();
  PrDisplayRemoteCamera(const PrDisplayRemoteCamera&) = delete;
  PrDisplayRemoteCamera& operator=(const PrDisplayRemoteCamera&) = delete;

  // Socket thread; waits for a stopping thread.
  void SetEnabled(bool on);
  void ReceiveAck(BlockStream::Iterator& it);

  void UpdateContent(SmartPointer<GxYuvBitmap> frame, int width, int height, bool opaque, bool fullScreen,
                     Closure completion);
  void DidReceiveMemoryWarning();
  // Asks the capture thread to end, without waiting, lets no other start
  // and drops the queue, the refresh and a pending completion (the
  // display's deletion).
  void EndCapture();

  // What the display reports about this part (its tests read it there).
  bool HasCaptureThread();
  SmartPointer<WaitableThread> CaptureThread();
  size_t QueuedFrames();
  uint32_t FramesSent();
  bool IsUpdateInFlight();
  PrDisplayRemote::CameraEncoderSettings LastSettings();

 private:
  using State = PrDisplayRemote::CaptureState;
  void SetStateLocked(State state) REQUIRES(m_lock);

  struct Request {
    TickTimestamp timestamp;
    SmartPointer<GxYuvBitmap> frame;
    int width = 0;
    int height = 0;
    bool opaque = true;
    bool fullScreen = false;
    Closure completion;
  };
  void PostUpdateLocked(Request request) REQUIRES(m_lock);
  void DoUpdate(Request request);
  void DoRefresh();
  void DoStartThread();
  void DoNotifyCompletion(Closure completion);

  PrDisplayRemote& m_display;
  Lock m_lock;
  State m_state GUARDED_BY(m_lock) = State::kOff;
  SmartPointer<PrDisplayRemote::VideoCaptureThread> m_thread GUARDED_BY(m_lock);
  // The last frame encoded (the refresh repeats it; a change of its form
  // renews the encoder); its completion is never kept.
  Request m_last GUARDED_BY(m_lock);
  // An encoded frame's completion has not run yet.
  std::atomic<bool> m_updateInFlight{false};
  uint32_t m_queueLimit GUARDED_BY(m_lock) = PrDisplayRemote::kCameraQueueLimit;
  std::deque<Request> m_requests GUARDED_BY(m_lock);
  uint32_t m_framesSent GUARDED_BY(m_lock) = 0;
  uint32_t m_framesAcknowledged GUARDED_BY(m_lock) = 0;
  // A memory warning dropped the queue: the next acknowledgement within
  // bounds resumes sending even with an empty queue.
  bool m_queueDroppedByWarning GUARDED_BY(m_lock) = false;
  PrDisplayRemote::CameraEncoderSettings m_lastSettings GUARDED_BY(m_lock) = {0, 0};
  // Video runner only (checked).
  SmartPointer<GxEncoderVP8> m_vp8Encoder;
  SmartPointer<GxEncoderTransparentVP8> m_alphaEncoder;
  // The pending completion (main thread) and the refresh (video runner);
  // both cancelled when the camera stops or the display is deleted.
  PendingClosure m_pendingCompletion GUARDED_BY(m_lock);
  PendingClosure m_refresh GUARDED_BY(m_lock);
};

}  // namespace quorvex
