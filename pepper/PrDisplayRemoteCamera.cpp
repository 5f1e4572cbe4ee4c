// The display's camera: frames from the capture thread, flow control by the
// host's acknowledgements, VP8 encoding on the video runner.

#include "pepper/PrDisplayRemoteCamera.h"

#include <algorithm>
#include <list>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "pepper/PrDisplayCapture.h"
#include "pepper/PrDisplayDelegateGate.h"
#include "pepper/PrSessionDisplay.h"
#include "platform/foundation/Clock.h"
#include "protocol/RepDebug.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

// Gives milliseconds cut to 32 bits, which wrap after about 49.7 days. Times from it are therefore
// compared by their signed difference, never by size.
TickTimestamp ClockTick() {
  return TickTimestamp(static_cast<uint32_t>(platform::Clock::WallMicros() / 1000));
}

// The ages, both ends included, at which DoRefresh may repeat a frame. They count from the last
// new frame: one aged 1000 ms is too young, 1001 and 5000 qualify, and 5001 is too old.
constexpr int kRefreshAfterMs = 1001;
constexpr int kRefreshUntilMs = 5000;

}  // namespace

// Starts from the quality's pair of bitrate and drop rate, then only lowers the bitrate for zoom
// and size. Quality 2, not full screen, at zoom 0.5 and 320x240 gives 66 * 0.25 = 16 after
// truncation, then 16 * 0.25 = 4, with the drop rate still 30. An unknown quality counts as 4.
PrDisplayRemote::CameraEncoderSettings PrDisplayRemote::CameraSettingsFor(VideoQuality quality, double zoomScale,
                                                                          bool fullScreen, int width, int height,
                                                                          bool visibleAndActive) {
  CameraEncoderSettings settings{200, 10};
  switch (quality) {
    case 1: settings = {50, 40}; break;
    case 2: settings = {66, 30}; break;
    case 3: settings = {100, 20}; break;
    case 4: settings = {200, 10}; break;
    case 5: settings = {400, 0}; break;
    default: break;
  }
  // The zoom shrinks both sides, so the bitrate follows its square: 200 at zoom 0.5 becomes 50.
  // Full screen ignores the zoom.
  if (!fullScreen && zoomScale < 1.0) settings.bitrate = static_cast<int>(settings.bitrate * zoomScale * zoomScale);
  const double pixels = static_cast<double>(width) * height;
  constexpr double kReferencePixels = 640.0 * 480.0;
  // Larger frames get no more than the table's value. A share that truncates to 0 becomes 4,
  // because DoUpdate does not pass a bitrate below 1 to the encoder.
  if (pixels < kReferencePixels) {
    settings.bitrate = static_cast<int>(pixels / kReferencePixels * settings.bitrate);
    if (settings.bitrate == 0) settings.bitrate = 4;
  }
  // Comes last because it replaces everything worked out above, whatever the quality or size.
  if (!visibleAndActive) settings = {4, 50};
  return settings;
}

PrDisplayRemoteCamera::PrDisplayRemoteCamera(PrDisplayRemote& display) : m_display(display) {}

PrDisplayRemoteCamera::~PrDisplayRemoteCamera() = default;

// Does nothing when the camera is already in the wanted state or has ended. Switching off stops
// the thread first and tells the delegate afterwards; switching on tells the delegate first and
// creates the thread afterwards.
void PrDisplayRemoteCamera::SetEnabled(bool on) {
  SmartPointer<PrDisplayRemote::VideoCaptureThread> stopping;
  {
    ScopeLocker locker(m_lock);
    if (m_state == State::kEnded || on == (m_state == State::kOn)) return;
    if (!on) stopping = m_thread;
  }
  if (!on) {
    // Outside the lock: the thread's last frame may still reach
    // UpdateContent.
    stopping->Stop(true);
    stopping = nullptr;
    {
      ScopeLocker locker(m_lock);
      // The lock was free while the thread stopped, so EndCapture may have run in between. Its
      // kEnded is final and must not be turned back into kOff.
      if (m_state == State::kOn) {
        SetStateLocked(State::kOff);
        m_thread = nullptr;
      }
      // The refresh repeats camera frames: it ends with the camera.
      m_refresh.Cancel();
    }
    PrDisplayDelegateGate::Call delegate(m_display.Gate());
    if (delegate) delegate->OnPrDisplaySetVideoCaptureEnabled(&m_display, false);
    return;
  }
  // The delegate hears of it before the thread's first request.
  {
    PrDisplayDelegateGate::Call delegate(m_display.Gate());
    if (delegate) delegate->OnPrDisplaySetVideoCaptureEnabled(&m_display, true);
  }
  ScopeLocker locker(m_lock);
  // Only the socket thread switches it on; the deletion may have ended it.
  if (m_state != State::kOff) return;
  SetStateLocked(State::kOn);
  // A new stream starts with a format package. Not done when the camera goes
  // off: a frame of the ending stream still on its way to the encoder would
  // start another stream after the host was told the camera is off.
  m_last.width = 0;
  m_last.height = 0;
  m_thread = PrDisplayRemote::VideoCaptureThread::Create(SmartPointer<PrDisplayRemote>(&m_display),
                                                         PrDisplayRemote::VideoCaptureDeviceInfo{640, 480, 10});
  // The thread is started on the audio runner, not here. The closure holds the display, and with
  // it this member, so the raw this stays valid until it runs.
  PrDisplayRemote::AudioTaskRunner()->PostClosure(
      FROM_HERE, [self = SmartPointer<PrDisplayRemote>(&m_display), this] { DoStartThread(); });
}

void PrDisplayRemoteCamera::DoStartThread() {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::AudioTaskRunner());
  ScopeLocker locker(m_lock);
  // The camera may have been switched off or ended since the post; m_thread is null then and
  // nothing starts.
  if (m_thread) m_thread->Start();
}

void PrDisplayRemoteCamera::EndCapture() {
  SmartPointer<PrDisplayRemote::VideoCaptureThread> thread;
  // Both locals outlive the lock's scope, so the thread reference and the queued frames with their
  // completions are released after the lock is free. The completions of dropped requests do not
  // run.
  std::deque<Request> dropped;
  {
    ScopeLocker locker(m_lock);
    if (m_state != State::kEnded) SetStateLocked(State::kEnded);
    thread = std::move(m_thread);
    m_refresh.Cancel();
    m_pendingCompletion.Cancel();
    dropped.swap(m_requests);
  }
  // Not waited for: see PrDisplayRemote::StopCapture.
  if (thread) thread->RequestStop();
}

void PrDisplayRemoteCamera::SetStateLocked(State state) {
  QV_DCHECK_TRANSITION(PrDisplayRemote::IsLegalCaptureTransition(m_state, state), "PrDisplayRemoteCamera",
                       PrDisplayRemote::CaptureStateName(m_state), PrDisplayRemote::CaptureStateName(state));
  m_state = state;
}

// Sends a frame straight to the video runner while the host keeps up, and queues it otherwise. A
// null frame, or one that cannot be scaled, is ignored and its completion does not run.
void PrDisplayRemoteCamera::UpdateContent(SmartPointer<GxYuvBitmap> frame, int width, int height, bool opaque,
                                          bool fullScreen, Closure completion) {
  if (!frame) return;
  width = std::min(width, PrDisplayRemote::kCameraMaxWidth);
  height = std::min(height, PrDisplayRemote::kCameraMaxHeight);
  // The encoder takes frames of its own size only.
  if (frame->width != width || frame->height != height) {
    frame = frame->ScaledTo(width, height);
    if (!frame) return;
  }
  // The time taken here travels with the frame: it is sent to the host, dates the frame for the
  // refresh and is the base of the completion's delay.
  Request request{ClockTick(), std::move(frame), width, height, opaque, fullScreen, std::move(completion)};
  // Declared before the locker, so a dropped frame and its completion are destroyed only after the
  // lock is released.
  Request dropped;
  ScopeLocker locker(m_lock);
  // The unsigned difference survives a wrap of the counters: 2 sent and 0xFFFFFFFF acknowledged
  // give 3. Frames posted but not yet encoded are not in it, since DoUpdate raises m_framesSent at
  // its end.
  const int32_t outstanding = static_cast<int32_t>(m_framesSent - m_framesAcknowledged);
  // A waiting queue also holds back a new frame, even when few are outstanding; otherwise it would
  // overtake older ones.
  if (outstanding > PrDisplayRemote::kCameraDirectSendLimit || !m_requests.empty()) {
    // One old frame leaves for the new one, so the queue stops growing and keeps the latest
    // pictures. An empty queue takes the frame in any case, so even a limit of 0 lets one wait.
    if ((m_queueDroppedByWarning || outstanding > PrDisplayRemote::kCameraDropLimit ||
         m_requests.size() >= m_queueLimit) &&
        !m_requests.empty()) {
      dropped = std::move(m_requests.front());
      m_requests.pop_front();
    }
    m_requests.push_back(std::move(request));
    return;
  }
  // Set before the post, so a refresh that runs ahead of this frame on the video runner sees the
  // flag and repeats nothing.
  m_updateInFlight.store(true, std::memory_order_release);
  PostUpdateLocked(std::move(request));
}

// Posting under the lock keeps the frames in order between UpdateContent and ReceiveAck, which run
// on different threads.
void PrDisplayRemoteCamera::PostUpdateLocked(Request request) {
  PrDisplayRemote::VideoTaskRunner()->PostClosure(
      FROM_HERE, [self = SmartPointer<PrDisplayRemote>(&m_display), this, request = std::move(request)]() mutable {
        DoUpdate(std::move(request));
      });
}

// Takes over the host's frame number and, once few enough frames are outstanding, hands the whole
// queue to the video runner, oldest first. A package that cannot be parsed changes nothing.
void PrDisplayRemoteCamera::ReceiveAck(BlockStream::Iterator& it) {
  uint32_t frameNumber = 0;
  it >> frameNumber;
  if (it.HasParseError()) return;
  ScopeLocker locker(m_lock);
  m_framesAcknowledged = frameNumber;
  if (static_cast<int32_t>(m_framesSent - m_framesAcknowledged) > PrDisplayRemote::kCameraResumeLimit) return;
  if (m_requests.empty() && !m_queueDroppedByWarning) return;
  std::deque<Request> requests;
  requests.swap(m_requests);
  for (Request& request : requests) PostUpdateLocked(std::move(request));
  m_queueDroppedByWarning = false;
}

// Encodes and sends one frame, new or repeated. A changed form first renews the encoder and sends
// a format package, so the host knows the form before the frames that use it. Then come changed
// settings, encoding, sending and finally the bookkeeping for flow control, completion and
// refresh.
void PrDisplayRemoteCamera::DoUpdate(Request request) {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::VideoTaskRunner());
  const TickTimestamp timestamp = request.timestamp;
  const int width = request.width;
  const int height = request.height;
  const bool opaque = request.opaque;
  const bool fullScreen = request.fullScreen;
  SmartPointer<GxYuvBitmap> frame = request.frame;
  Closure completion = std::move(request.completion);
  SmartPointer<RepObject> object = m_display.GetRepObject();
  uint32_t n = 0;
  {
    ScopeLocker locker(m_lock);
    if (!m_last.frame || width != m_last.width || height != m_last.height || opaque != m_last.opaque ||
        fullScreen != m_last.fullScreen) {
      // A new encoder has no settings yet; the mark makes the step below compute and apply them.
      m_display.MarkVideoSettingsDirty();
      m_vp8Encoder = nullptr;
      m_alphaEncoder = nullptr;
      // At most one of the two encoders exists afterwards, and the encoding below picks its branch
      // by that.
      if (opaque) {
        m_vp8Encoder = GxEncoderVP8::Create(width, height, GxEncoderVP8::kModeYuv);
      } else {
        m_alphaEncoder = GxEncoderTransparentVP8::Create(width, height);
      }
      if (object) {
        auto* format = new BlockStream;
        *format << static_cast<unsigned char>(PrDisplay::kPackageContentFormat) << width << height << opaque
                << fullScreen;
        object->SendPackage(format, PrDisplayRemote::kCameraSendPriority);
      }
    }
    m_last = Request{timestamp, frame, width, height, opaque, fullScreen, Closure()};
    // The number is counted in a local while encoding runs without the lock. That works because
    // DoUpdate alone writes m_framesSent, on the video runner.
    n = m_framesSent;
  }

  bool haveSettings = false;
  PrDisplayRemote::CameraEncoderSettings settings{0, 0};
  // Taking the mark also clears it, so the settings are computed once for each change and not for
  // each frame.
  if (m_display.TakeVideoSettingsDirty()) {
    settings = PrDisplayRemote::CameraSettingsFor(m_display.GetVideoQuality(), m_display.GetZoomScale(), fullScreen,
                                                  width, height, m_display.IsVisible() && m_display.IsActive());
    haveSettings = true;
    ScopeLocker locker(m_lock);
    m_lastSettings = settings;
  }
  const TickTimestamp encodeTime = ClockTick();
  std::unique_ptr<RepMessageProfileData> profile;
  if (RepDebug::Instance()->ProfilePackageTransmitionDelay() && object) {
    profile = std::make_unique<RepMessageProfileData>();
    profile->SetTag(RepMessageProfileData::StringToTag("FVDO"));
    profile->SetTimestamp(RepMessage::PROFILE_EVENT_USER_CAPTURE_VIDEO, timestamp);
    profile->SetTimestamp(RepMessage::PROFILE_EVENT_USER_ENCODE_VIDEO, encodeTime);
    profile->SetTimestamp(RepMessage::PROFILE_EVENT_USER_VIDEO_ID, TickTimestamp(object->GetObjectId()));
  }
  // Puts the package type, frame number and capture time in front of the encoded data, and
  // disposes of data in every case. Each packet gets its own number: with m_framesSent at 7, two
  // packets go out as 7 and 8, and 9 is stored at the end.
  auto sendFrame = [&](BlockStream* data) {
    auto* package = new BlockStream;
    *package << static_cast<unsigned char>(PrDisplay::kPackageVideoFrame) << static_cast<unsigned int>(n)
             << static_cast<unsigned int>(timestamp.GetMilliseconds());
    package->PushBack(data);
    delete data;
    if (object) {
      object->SendPackage(package, PrDisplayRemote::kCameraSendPriority, profile.get());
    } else {
      delete package;
    }
    ++n;
  };
  if (m_vp8Encoder) {
    if (haveSettings) {
      // Zoom can bring the bitrate to 0: quality 1 at zoom 0.1 and 640x480 gives 50 * 0.01,
      // truncated to 0. The encoder then keeps the bitrate it has.
      if (settings.bitrate >= 1) m_vp8Encoder->SetTargetBitrate(settings.bitrate);
      m_vp8Encoder->SetFrameDropRate(settings.dropRate);
    }
    std::list<BlockStream*> packets;
    m_vp8Encoder->EncodeYuvFrame(timestamp, *frame, packets);
    // An empty list sends nothing and uses up no frame number.
    for (BlockStream* packet : packets) sendFrame(packet);
  } else if (m_alphaEncoder) {
    if (haveSettings) {
      if (settings.bitrate >= 1) m_alphaEncoder->SetTargetBitrate(settings.bitrate);
      m_alphaEncoder->SetFrameDropRate(settings.dropRate);
    }
    // This encoder reads RGB pixels instead of YUV. If the conversion or the encoding fails, the
    // frame is skipped without using a number.
    SmartPointer<GxBitmap> rgba = frame->ConvertToRGB();
    auto* data = new BlockStream;
    if (rgba && m_alphaEncoder->EncodeFrame(timestamp, reinterpret_cast<const uint32_t*>(rgba->GetBuffer(0, 0)),
                                            width, height, rgba->GetRowSize(), *data)) {
      sendFrame(data);
    } else {
      delete data;
    }
  }
  if (object) {
    SmartPointer<RepContext> context(object->GetContext());
    if (context) context->Flush();
  }

  ScopeLocker locker(m_lock);
  // An acknowledgement may arrive before this line runs. The difference is then negative as a
  // signed number and counts as nothing outstanding.
  m_framesSent = n;
  if (completion) {
    // The in-flight flag is cleared when the completion has run.
    m_pendingCompletion.Cancel();
    // The delay counts from the capture, so the time spent waiting and encoding is taken off: 30
    // ms after capture, kCompletionDelayMs less 30 remain. A late frame gives zero or less and is
    // reported without delay.
    const int32_t delay = static_cast<int32_t>(timestamp.GetMilliseconds() + PrDisplayRemote::kCompletionDelayMs -
                                               ClockTick().GetMilliseconds());
    Closure notify = m_pendingCompletion.Wrap(
        [self = SmartPointer<PrDisplayRemote>(&m_display), this, completion = std::move(completion)]() mutable {
          DoNotifyCompletion(std::move(completion));
        });
    if (delay < 1) {
      TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(notify));
    } else {
      TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, std::move(notify), static_cast<unsigned long>(delay));
    }
  } else {
    // Nothing else would clear it, and the refresh waits for it to be clear.
    m_updateInFlight.store(false, std::memory_order_release);
  }
  // A refresh already pending is left alone, so a steady flow of frames does not push it back;
  // DoRefresh checks the frame's age itself.
  if (m_state == State::kOn && !m_refresh.IsPending()) {
    PrDisplayRemote::VideoTaskRunner()->PostDelayedClosure(
        FROM_HERE, m_refresh.Wrap([self = SmartPointer<PrDisplayRemote>(&m_display), this] { DoRefresh(); }),
        PrDisplayRemote::kCameraRefreshMs);
  }
}

void PrDisplayRemoteCamera::DoNotifyCompletion(Closure completion) {
  QV_ASSERT_MAIN_THREAD();
  // Cleared before the call, because the completion may hand in the next frame through
  // UpdateContent. Clearing it afterwards would wipe out the flag set for that frame.
  m_updateInFlight.store(false, std::memory_order_release);
  completion();
}

// Repeats the last frame when no new one is in flight and its age lies within the bounds, then
// posts itself again whether or not it repeated anything. The chain ends when the camera is no
// longer on.
void PrDisplayRemoteCamera::DoRefresh() {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::VideoTaskRunner());
  if (!m_updateInFlight.load(std::memory_order_acquire)) {
    const TickTimestamp now = ClockTick();
    Request last;
    {
      // Only while the camera runs: a refresh already under way when it goes
      // off repeats nothing.
      ScopeLocker locker(m_lock);
      if (m_state == State::kOn) {
        last = Request{m_last.timestamp, m_last.frame, m_last.width, m_last.height, m_last.opaque, m_last.fullScreen,
                       Closure()};
      }
    }
    const TickTimestamp lastTimestamp = last.timestamp;
    const int32_t age = now - lastTimestamp;
    // With the camera off, last stayed empty and fails the first test. If the wall clock was set
    // back, the age is negative and nothing is repeated.
    if (last.frame && !lastTimestamp.IsNull() && age >= kRefreshAfterMs && age <= kRefreshUntilMs &&
        m_display.IsVisible() && m_display.IsActive()) {
      last.timestamp = now;
      DoUpdate(std::move(last));
      // A repeated frame does not count as a new one.
      ScopeLocker locker(m_lock);
      // DoUpdate stored the time of the repeat. Putting the old time back lets the age grow past
      // kRefreshUntilMs; otherwise each repeat would make the frame young again and the repeats
      // would not end.
      m_last.timestamp = lastTimestamp;
    }
  }
  ScopeLocker locker(m_lock);
  if (m_state != State::kOn) return;
  PrDisplayRemote::VideoTaskRunner()->PostDelayedClosure(
      FROM_HERE, m_refresh.Wrap([self = SmartPointer<PrDisplayRemote>(&m_display), this] { DoRefresh(); }),
      PrDisplayRemote::kCameraRefreshMs);
}

void PrDisplayRemoteCamera::DidReceiveMemoryWarning() {
  // Declared before the locker, so the frames are freed after the lock is released.
  std::deque<Request> dropped;
  ScopeLocker locker(m_lock);
  if (m_requests.empty()) return;
  m_queueDroppedByWarning = true;
  dropped.swap(m_requests);
  // From now on a request that has to wait replaces the one before it, so the queue holds one
  // frame at most.
  m_queueLimit = 0;
}

bool PrDisplayRemoteCamera::HasCaptureThread() {
  ScopeLocker locker(m_lock);
  return static_cast<bool>(m_thread);
}

SmartPointer<WaitableThread> PrDisplayRemoteCamera::CaptureThread() {
  ScopeLocker locker(m_lock);
  return m_thread ? m_thread->GetWaitableThread() : nullptr;
}

size_t PrDisplayRemoteCamera::QueuedFrames() {
  ScopeLocker locker(m_lock);
  return m_requests.size();
}

uint32_t PrDisplayRemoteCamera::FramesSent() {
  ScopeLocker locker(m_lock);
  return m_framesSent;
}

bool PrDisplayRemoteCamera::IsUpdateInFlight() { return m_updateInFlight.load(std::memory_order_acquire); }

PrDisplayRemote::CameraEncoderSettings PrDisplayRemoteCamera::LastSettings() {
  ScopeLocker locker(m_lock);
  return m_lastSettings;
}

}  // namespace quorvex
