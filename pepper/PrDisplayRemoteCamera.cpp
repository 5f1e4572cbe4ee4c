// The display's camera: frames from the capture thread, flow control by the
// host's acknowledgements, VP8 encoding on the video runner.

#include <algorithm>
#include <list>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "pepper/PrDisplayCapture.h"
#include "pepper/PrSessionDisplay.h"
#include "platform/foundation/Clock.h"
#include "protocol/RepDebug.h"

namespace quorvex {

namespace {

TickTimestamp ClockTick() {
  return TickTimestamp(static_cast<uint32_t>(platform::Clock::WallMicros() / 1000));
}

constexpr int kRefreshAfterMs = 1001;
constexpr int kRefreshUntilMs = 5000;

}  // namespace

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
  if (!fullScreen && zoomScale < 1.0) settings.bitrate = static_cast<int>(settings.bitrate * zoomScale * zoomScale);
  const double pixels = static_cast<double>(width) * height;
  constexpr double kReferencePixels = 640.0 * 480.0;
  if (pixels < kReferencePixels) {
    settings.bitrate = static_cast<int>(pixels / kReferencePixels * settings.bitrate);
    if (settings.bitrate == 0) settings.bitrate = 4;
  }
  if (!visibleAndActive) settings = {4, 50};
  return settings;
}

void PrDisplayRemote::SetVideoCameraEnabled(bool on) {
  ScopeLocker captureLocker(m_captureLock);
  if (m_captureEnded) return;
  if (on == static_cast<bool>(m_cameraThread)) return;
  if (on) {
    {
      ScopeLocker locker(m_lock);
      if (m_delegate) m_delegate->OnPrDisplaySetVideoCaptureEnabled(this, true);
      m_cameraOn = true;
    }
    m_cameraRequest = VideoCaptureDeviceInfo{640, 480, 10};
    m_cameraThread = VideoCaptureThread::Create(this, m_cameraRequest);
    AudioTaskRunner()->PostClosure(FROM_HERE, BindSmart(this, &PrDisplayRemote::DoStartVideoCaptureThread));
    return;
  }
  SmartPointer<VideoCaptureThread> thread = std::move(m_cameraThread);
  thread->Stop(true);
  thread = nullptr;
  ScopeLocker locker(m_lock);
  if (m_delegate) m_delegate->OnPrDisplaySetVideoCaptureEnabled(this, false);
  m_cameraWidth = 0;
  m_cameraHeight = 0;
  // The refresh repeats camera frames: it ends with the camera.
  m_cameraOn = false;
  m_refresh.Cancel();
}

void PrDisplayRemote::DoStartVideoCaptureThread() {
  QV_ASSERT_ON_RUNNER(AudioTaskRunner());
  ScopeLocker captureLocker(m_captureLock);
  if (m_cameraThread) m_cameraThread->Start();
}

void PrDisplayRemote::StopCapture() {
  SmartPointer<AudioInputThread> mic;
  SmartPointer<VideoCaptureThread> camera;
  {
    ScopeLocker captureLocker(m_captureLock);
    m_captureEnded = true;
    mic = std::move(m_micThread);
    camera = std::move(m_cameraThread);
    // Not waited for: a thread may be waiting for the answer to its last
    // request, which the delegate may give on the very thread deleting the
    // display (the main thread). Each ends once answered, letting go of
    // the display; no request of theirs reaches the delegate from here on.
    if (mic) mic->RequestStop();
    if (camera) camera->RequestStop();
  }
  {
    std::lock_guard<std::mutex> calls(m_captureCallMutex);
    ScopeLocker locker(m_lock);
    m_captureClosed = true;
  }
  WaitForCaptureCalls();
  std::deque<UpdateContentRequest> dropped;
  ScopeLocker locker(m_lock);
  m_cameraOn = false;
  m_refresh.Cancel();
  m_pendingCompletion.Cancel();
  dropped.swap(m_requests);
}

PrDisplayRemoteDelegate* PrDisplayRemote::BeginCaptureCall() {
  std::lock_guard<std::mutex> calls(m_captureCallMutex);
  ScopeLocker locker(m_lock);
  if (!m_delegate || m_captureClosed) return nullptr;
  ++m_captureCalls;
  return m_delegate;
}

void PrDisplayRemote::EndCaptureCall() {
  std::lock_guard<std::mutex> calls(m_captureCallMutex);
  if (--m_captureCalls == 0) m_captureCallsEnded.notify_all();
}

void PrDisplayRemote::WaitForCaptureCalls() {
  std::unique_lock<std::mutex> calls(m_captureCallMutex);
  m_captureCallsEnded.wait(calls, [this] { return m_captureCalls == 0; });
}

bool PrDisplayRemote::IsCaptureLost() {
  SmartPointer<RepObject> object = GetRepObject();
  if (!object || object->IsDeleted()) return true;
  SmartPointer<PrSessionDisplay> session;
  {
    ScopeLocker locker(m_lock);
    session = m_session;
  }
  return session && session->GetState() == PrSessionDisplay::kStateDropped;
}

void PrDisplayRemote::UpdateContent(SmartPointer<GxYuvBitmap> frame, int width, int height, bool opaque,
                                    bool fullScreen, Closure completion) {
  if (!frame) return;
  width = std::min(width, kCameraMaxWidth);
  height = std::min(height, kCameraMaxHeight);
  // The encoder takes frames of its own size only.
  if (frame->width != width || frame->height != height) {
    frame = frame->ScaledTo(width, height);
    if (!frame) return;
  }
  UpdateContentRequest request{ClockTick(), std::move(frame), width, height, opaque, fullScreen,
                               std::move(completion)};
  UpdateContentRequest dropped;
  ScopeLocker locker(m_lock);
  const int32_t outstanding = static_cast<int32_t>(m_framesSent - m_framesAcknowledged);
  if (outstanding > kCameraDirectSendLimit || !m_requests.empty()) {
    if ((m_memoryWarningFlag || outstanding > kCameraDropLimit || m_requests.size() >= m_queueLimit) &&
        !m_requests.empty()) {
      dropped = std::move(m_requests.front());
      m_requests.pop_front();
    }
    m_requests.push_back(std::move(request));
    return;
  }
  m_updateInFlight.store(true, std::memory_order_release);
  PostUpdateLocked(std::move(request));
}

void PrDisplayRemote::PostUpdateLocked(UpdateContentRequest request) {
  VideoTaskRunner()->PostClosure(FROM_HERE, [self = SmartPointer<PrDisplayRemote>(this),
                                             request = std::move(request)]() mutable {
    self->DoUpdateContent(request.timestamp, std::move(request.frame), request.width, request.height,
                          request.opaque, request.fullScreen, std::move(request.completion));
  });
}

void PrDisplayRemote::ReceiveCameraAck(BlockStream::Iterator& it) {
  uint32_t frameNumber = 0;
  it >> frameNumber;
  if (it.HasParseError()) return;
  ScopeLocker locker(m_lock);
  m_framesAcknowledged = frameNumber;
  if (static_cast<int32_t>(m_framesSent - m_framesAcknowledged) > kCameraResumeLimit) return;
  if (m_requests.empty() && !m_memoryWarningFlag) return;
  std::deque<UpdateContentRequest> requests;
  requests.swap(m_requests);
  for (UpdateContentRequest& request : requests) PostUpdateLocked(std::move(request));
  m_memoryWarningFlag = false;
}

void PrDisplayRemote::DoUpdateContent(TickTimestamp timestamp, SmartPointer<GxYuvBitmap> frame, int width,
                                      int height, bool opaque, bool fullScreen, Closure completion) {
  QV_ASSERT_ON_RUNNER(VideoTaskRunner());
  SmartPointer<RepObject> object = GetRepObject();
  uint32_t n = 0;
  {
    ScopeLocker locker(m_lock);
    if (!m_lastCameraFrame || width != m_cameraWidth || height != m_cameraHeight || opaque != m_cameraOpaque ||
        fullScreen != m_cameraFullScreen) {
      m_videoSettingsDirty.store(true, std::memory_order_release);
      m_vp8Encoder = nullptr;
      m_alphaEncoder = nullptr;
      if (opaque) {
        m_vp8Encoder = GxEncoderVP8::Create(width, height, GxEncoderVP8::kModeYuv);
      } else {
        m_alphaEncoder = GxEncoderTransparentVP8::Create(width, height);
      }
      if (object) {
        auto* format = new BlockStream;
        *format << static_cast<unsigned char>(kPackageContentFormat) << width << height << opaque << fullScreen;
        object->SendPackage(format, kCameraSendPriority);
      }
    }
    m_lastCameraTimestamp = timestamp;
    m_lastCameraFrame = frame;
    m_cameraWidth = width;
    m_cameraHeight = height;
    m_cameraOpaque = opaque;
    m_cameraFullScreen = fullScreen;
    n = m_framesSent;
  }

  bool haveSettings = false;
  CameraEncoderSettings settings{0, 0};
  if (TakeVideoSettingsDirty()) {
    settings = CameraSettingsFor(GetVideoQuality(), GetZoomScale(), fullScreen, width, height,
                                 IsVisible() && IsActive());
    haveSettings = true;
    ScopeLocker locker(m_lock);
    m_lastCameraSettings = settings;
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
  auto sendFrame = [&](BlockStream* data) {
    auto* package = new BlockStream;
    *package << static_cast<unsigned char>(kPackageVideoFrame) << static_cast<unsigned int>(n)
             << static_cast<unsigned int>(timestamp.GetMilliseconds());
    package->PushBack(data);
    delete data;
    if (object) {
      object->SendPackage(package, kCameraSendPriority, profile.get());
    } else {
      delete package;
    }
    ++n;
  };
  if (m_vp8Encoder) {
    if (haveSettings) {
      if (settings.bitrate >= 1) m_vp8Encoder->SetTargetBitrate(settings.bitrate);
      m_vp8Encoder->SetFrameDropRate(settings.dropRate);
    }
    std::list<BlockStream*> packets;
    m_vp8Encoder->EncodeYuvFrame(timestamp, *frame, packets);
    for (BlockStream* packet : packets) sendFrame(packet);
  } else if (m_alphaEncoder) {
    if (haveSettings) {
      if (settings.bitrate >= 1) m_alphaEncoder->SetTargetBitrate(settings.bitrate);
      m_alphaEncoder->SetFrameDropRate(settings.dropRate);
    }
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
  m_framesSent = n;
  if (completion) {
    // The in-flight flag is cleared when the completion has run.
    m_pendingCompletion.Cancel();
    const int32_t delay = static_cast<int32_t>(timestamp.GetMilliseconds() + kCompletionDelayMs -
                                               ClockTick().GetMilliseconds());
    Closure notify = m_pendingCompletion.Wrap(
        [self = SmartPointer<PrDisplayRemote>(this), completion = std::move(completion)]() mutable {
          self->DoNotifyContentCompletion(std::move(completion));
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
  if (m_cameraOn && !m_refresh.IsPending()) {
    VideoTaskRunner()->PostDelayedClosure(
        FROM_HERE, m_refresh.Wrap(BindSmart(this, &PrDisplayRemote::DoUpdateStaticContent)), kCameraRefreshMs);
  }
}

void PrDisplayRemote::DoNotifyContentCompletion(Closure completion) {
  QV_ASSERT_MAIN_THREAD();
  m_updateInFlight.store(false, std::memory_order_release);
  completion();
}

void PrDisplayRemote::DoUpdateStaticContent() {
  QV_ASSERT_ON_RUNNER(VideoTaskRunner());
  if (!m_updateInFlight.load(std::memory_order_acquire)) {
    const TickTimestamp now = ClockTick();
    TickTimestamp last;
    SmartPointer<GxYuvBitmap> frame;
    int width = 0;
    int height = 0;
    bool opaque = true;
    bool fullScreen = false;
    {
      ScopeLocker locker(m_lock);
      last = m_lastCameraTimestamp;
      frame = m_lastCameraFrame;
      width = m_cameraWidth;
      height = m_cameraHeight;
      opaque = m_cameraOpaque;
      fullScreen = m_cameraFullScreen;
    }
    const int32_t age = now - last;
    if (frame && !last.IsNull() && age >= kRefreshAfterMs && age <= kRefreshUntilMs && IsVisible() && IsActive()) {
      DoUpdateContent(now, frame, width, height, opaque, fullScreen, Closure());
      // A repeated frame does not count as a new one.
      ScopeLocker locker(m_lock);
      m_lastCameraTimestamp = last;
    }
  }
  ScopeLocker locker(m_lock);
  if (!m_cameraOn) return;
  VideoTaskRunner()->PostDelayedClosure(
      FROM_HERE, m_refresh.Wrap(BindSmart(this, &PrDisplayRemote::DoUpdateStaticContent)), kCameraRefreshMs);
}

void PrDisplayRemote::DidReceiveMemoryWarning() {
  std::deque<UpdateContentRequest> dropped;
  ScopeLocker locker(m_lock);
  m_memoryWarnings.fetch_add(1, std::memory_order_acq_rel);
  if (m_requests.empty()) return;
  m_memoryWarningFlag = true;
  dropped.swap(m_requests);
  m_queueLimit = 0;
}

bool PrDisplayRemote::HasMicThreadForTesting() {
  ScopeLocker locker(m_captureLock);
  return static_cast<bool>(m_micThread);
}

bool PrDisplayRemote::WaitForCaptureThreadsToEndForTesting(uint32_t ms) {
  std::vector<SmartPointer<WaitableThread>> threads;
  {
    ScopeLocker locker(m_captureLock);
    if (m_micThread) threads.push_back(m_micThread->GetWaitableThread());
    if (m_cameraThread) threads.push_back(m_cameraThread->GetWaitableThread());
  }
  for (const SmartPointer<WaitableThread>& thread : threads) {
    if (thread && !thread->WaitForTimeout(ms)) return false;
  }
  return true;
}

bool PrDisplayRemote::HasCameraThreadForTesting() {
  ScopeLocker locker(m_captureLock);
  return static_cast<bool>(m_cameraThread);
}

size_t PrDisplayRemote::QueuedCameraFramesForTesting() {
  ScopeLocker locker(m_lock);
  return m_requests.size();
}

uint32_t PrDisplayRemote::CameraFramesSentForTesting() {
  ScopeLocker locker(m_lock);
  return m_framesSent;
}

bool PrDisplayRemote::IsUpdateInFlightForTesting() { return m_updateInFlight.load(std::memory_order_acquire); }

PrDisplayRemote::CameraEncoderSettings PrDisplayRemote::LastCameraSettingsForTesting() {
  ScopeLocker locker(m_lock);
  return m_lastCameraSettings;
}

}  // namespace quorvex
