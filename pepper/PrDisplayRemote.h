#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "base/memory/BlockStream.h"
#include "base/memory/MemoryWarning.h"
#include "base/memory/SmartPointer.h"
#include "base/system/TickTimestamp.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/WaitableEvent.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderVP8.h"
#include "graphics/GxEncoderVP8.h"
#include "graphics/GxYuvBitmap.h"
#include "pepper/PrDisplay.h"
#include "pepper/PrFileTransfer.h"
#include "protocol/RepMessage.h"

namespace quorvex {

class PrDisplayRemote;
class PrSessionDisplay;

// A buffer that goes back to where it came from once its taker is done with
// it. Not deleted through this interface.
class RecycleBuffer {
 public:
  virtual uint8_t* GetData() = 0;
  virtual unsigned long GetSize() const = 0;
  virtual void Recycle() = 0;

 protected:
  ~RecycleBuffer() = default;
};

// What a device-side display reports to the plug-in object that shows it.
// Every call is made with the display's lock held (the two capture requests
// excepted, which SetDelegate and the deletion wait for), so that once
// SetDelegate(nullptr) or Delete has returned no call is running or will
// come. An implementation must not wait in a call for a
// thread that needs the display. The capture requests come on the capture
// threads without a lock; each must set its event once, without waiting for
// a thread that is deleting the display (Delete waits for the capture threads
// to end, so none runs after it). Capture devices are the delegate's: the
// display opens none, and the enable calls are where the delegate decides
// whether the user lets the plug-in capture. Not deleted through this
// interface.
class PrDisplayRemoteDelegate {
 public:
  virtual void OnPrDisplayDidCreate(PrDisplayRemote*) {}
  virtual void OnPrDisplaySetContentFormat(PrDisplayRemote*, int /*width*/, int /*height*/, bool /*opaque*/,
                                           bool /*fullScreen*/) {}
  // Part of the interface; the display delivers the YUV form.
  virtual void OnPrDisplayUpdateContent(PrDisplayRemote*, unsigned /*timestamp*/, SmartPointer<GxBitmap> /*bitmap*/,
                                        RepMessageProfileData* /*profile*/) {}
  // alpha is null for opaque content; a non-null profile goes back with
  // PrDisplayRemote::ReturnProfileData.
  virtual void OnPrDisplayUpdateContent(PrDisplayRemote*, unsigned /*timestamp*/, SmartPointer<GxYuvBitmap> /*color*/,
                                        SmartPointer<GxYuvBitmap> /*alpha*/, RepMessageProfileData* /*profile*/) {}
  virtual void OnPrDisplaySetAudioFormat(PrDisplayRemote*, unsigned /*streamId*/, unsigned /*sampleRate*/,
                                         unsigned /*blockSize*/) {}
  // The block belongs to the callee.
  virtual void OnPrDisplayReceiveAudio(PrDisplayRemote*, unsigned /*streamId*/, unsigned /*timestamp*/,
                                       BlockStream* block) {
    delete block;
  }
  // Each request is answered by setting done once; without samples (a frame)
  // the buffer stays silent (the frame null), as these defaults do.
  virtual void OnPrDisplayRequestInputAudio(PrDisplayRemote*, unsigned long /*size*/, void* /*buffer*/,
                                            WaitableEvent* done) {
    done->Set();
  }
  virtual void OnPrDisplaySetAudioMicEnabled(PrDisplayRemote*, bool /*enabled*/) {}
  virtual void OnPrDisplayRequestVideoCameraFrame(PrDisplayRemote*, SmartPointer<GxYuvBitmap>* /*frame*/,
                                                  WaitableEvent* done) {
    done->Set();
  }
  virtual void OnPrDisplaySetVideoCaptureEnabled(PrDisplayRemote*, bool /*enabled*/) {}
  virtual void OnPrDisplayShowFileChooser(PrDisplayRemote*, bool /*allowMultiple*/,
                                          const std::string& /*acceptTypes*/) {}
  // Part of the interface; the display never reports it.
  virtual void OnPrDisplayHasError(PrDisplayRemote*, int /*error*/) {}
  virtual void OnPrDisplayWillDelete(PrDisplayRemote*) {}

 protected:
  ~PrDisplayRemoteDelegate() = default;
};

// The device-side plug-in display: takes the host's packages on the plug-in
// session's socket thread, decodes the plug-in's VP8 video (opaque, or
// colour with alpha) on the process-wide "PrDisplayVideoDecoder" runner,
// acknowledges every frame and reports to its delegate.
//
// Audio: the host's Opus streams are decoded on the process-wide
// "PrDisplayAudioDecoder" runner and acknowledged; while the host has the
// microphone (camera) switched on a capture thread asks the delegate for
// 20 ms of PCM (a frame, ten times a second), which is encoded with Opus on
// the audio runner (VP8 on the video runner) and sent with flow control.
//
// Threads: Connect, Delete, SetDelegate, the senders, EndFileChooser and
// SetDefaultVideoQuality from any thread (Delete and SetDelegate not from
// within a delegate call, since they wait for the capture threads' calls
// under way; neither waits for a capture request's answer, so the main
// thread, where the plug-in object answers, may call both while capture
// runs); the package and delete
// handlers on the session's socket thread; decoding on the video runner
// (checked), audio on the audio runner (checked). The capture threads are
// started and stopped under the capture lock, which is taken before the
// display lock.
// The delegate and the session are guarded by the display lock, which is
// held during delegate calls. Ownership: reference counted; made by the
// plug-in display session, it holds a reference on itself from construction
// until Delete (or the host's deletion of its object) gives it up, once.
// Work already posted to the runners holds references and runs to its end
// without a delegate. Delete also stops the capture threads (which hold
// references) and the camera's refresh, so a deleted display is freed.
class PrDisplayRemote : public PrDisplay, public MemoryWarningObserver {
 public:
  // Bounds on frames waiting for the video runner: a host that sends faster
  // than frames decode (it should wait for acknowledgements) gets its
  // further frames acknowledged undecoded. Far above what flow control lets
  // an honest host have in flight.
  static constexpr uint32_t kDefaultMaxQueuedFramesPerDisplay = 64;
  static constexpr uint64_t kDefaultMaxQueuedFrameBytes = uint64_t{64} << 20;
  // The largest PCM block a host may ask one audio packet to decode to:
  // 120 ms of 48 kHz stereo, Opus's longest packet.
  static constexpr uint32_t kDefaultMaxAudioBlockBytes = 23040;
  // Audio streams a host may open on one display (each holds an Opus
  // decoder of some 27 KB); more are refused.
  static constexpr uint32_t kDefaultMaxAudioStreamsPerDisplay = 16;
  struct Limits {
    uint32_t maxQueuedFramesPerDisplay = kDefaultMaxQueuedFramesPerDisplay;
    // Across all displays of the process.
    uint64_t maxQueuedFrameBytes = kDefaultMaxQueuedFrameBytes;
    // Larger host block sizes are refused before anything is allocated.
    uint32_t maxAudioBlockBytes = kDefaultMaxAudioBlockBytes;
    uint32_t maxAudioStreamsPerDisplay = kDefaultMaxAudioStreamsPerDisplay;
  };
  static Limits GetLimits();
  static void SetLimits(const Limits& limits);

  // The session may be null (a display on a context of its own). Callers
  // include pepper/PrSessionDisplay.h, which includes this header.
  PrDisplayRemote(SmartPointer<PrSessionDisplay> session, PrDisplayRemoteDelegate* delegate);

  // Stores the default and writes it to every live display.
  static void SetDefaultVideoQuality(VideoQuality quality);
  static VideoQuality GetDefaultVideoQuality();
  // Live displays (constructed and not yet destroyed).
  static size_t LiveDisplayCountForTesting();

  // The process-wide decoder runners, made by the first display.
  static SmartPointer<ThreadTaskRunner> VideoTaskRunner();
  static SmartPointer<ThreadTaskRunner> AudioTaskRunner();

  void InitFromLocal(RepContext* context, int instanceId) override;
  // Creates the replicated object and tells the delegate.
  void Connect(RepContext* context, unsigned instanceId);
  // Any thread but from within a delegate call (the main thread included,
  // while capture runs): stops capture, tells the delegate once that the
  // display goes and gives up the display's own reference. It waits only for
  // delegate calls under way, never for a capture request's answer; a
  // capture thread still waiting for one ends once it comes.
  void Delete() override;
  void SetDelegate(PrDisplayRemoteDelegate* delegate);

  void SendFullscreenInputEvent(const BrowserInputEvent& event);
  void SendLeaveFullscreen();
  // Sends the transferred names of the chosen files; false, sending
  // nothing, without an open file chooser or a replicated object.
  bool EndFileChooser(const std::vector<SmartPointer<PrFileTransfer>>& transfers);
  // Takes over a profile record handed to the delegate.
  void ReturnProfileData(RepMessageProfileData* profile);

  // Whether the camera's (audio: the microphone's) encoder settings changed
  // since the last call, which the encoder makes before renewing them.
  bool TakeVideoSettingsDirty() { return m_videoSettingsDirty.exchange(false, std::memory_order_acq_rel); }
  bool TakeAudioSettingsDirty() { return m_audioSettingsDirty.exchange(false, std::memory_order_acq_rel); }

  // Audio. The microphone's PCM format: 48000 Hz, two channels, 960 frames
  // (3840 bytes) a buffer.
  static constexpr uint32_t kMicSampleRate = 48000;
  static constexpr uint32_t kMicFramesPerBuffer = 960;
  static constexpr unsigned long kMicBufferBytes = kMicFramesPerBuffer * 4;
  static constexpr int kMicSendPriority = 26;
  // More unacknowledged microphone packages than this drop new buffers.
  static constexpr int32_t kMaxUnacknowledgedMicPackages = 700;
  struct MicEncoderSettings {
    int bitrate;    // bit/s
    int bandwidth;  // OPUS_BANDWIDTH_*
  };
  static MicEncoderSettings MicSettingsForQuality(VideoQuality quality);

  class AudioConfig;
  class AudioInputThread;
  class AudioBuffer;

  // Audio runner only (checked): the host stream, made on first use; null
  // (logged once per display) beyond Limits::maxAudioStreamsPerDisplay.
  SmartPointer<AudioInputStream> GetAudioInputStream(uint32_t streamId);
  size_t AudioInputStreamCountForTesting();
  SmartPointer<AudioOutputStream> GetAudioOutputStream();
  // On the socket thread (host package 15); waits for a stopping thread.
  void SetAudioMicEnabled(bool on);
  // One buffer of microphone PCM; handed back through Recycle in every case.
  void SendAudio(uint32_t sampleRate, RecycleBuffer* buffer);

  // Camera.
  static constexpr int kCameraMaxWidth = 1280;
  static constexpr int kCameraMaxHeight = 1368;
  static constexpr int kCameraSendPriority = 28;
  static constexpr int32_t kCameraDirectSendLimit = 32;
  static constexpr int32_t kCameraDropLimit = 64;
  static constexpr int32_t kCameraResumeLimit = 24;
  static constexpr uint32_t kCameraQueueLimit = 128;
  static constexpr int kCameraRefreshMs = 200;
  static constexpr int kCompletionDelayMs = 50;
  struct CameraEncoderSettings {
    int bitrate;  // kbit/s
    int dropRate;  // percent
  };
  // The encoder settings for a frame of that size.
  static CameraEncoderSettings CameraSettingsFor(VideoQuality quality, double zoomScale, bool fullScreen,
                                                 int width, int height, bool visibleAndActive);

  struct VideoCaptureDeviceInfo {
    int width = 0;
    int height = 0;
    int framesPerSecond = 0;
  };
  class VideoCaptureThread;

  // On the socket thread (host package 14); waits for a stopping thread.
  void SetVideoCameraEnabled(bool on);
  // One frame to encode and send, from any thread. The completion, when
  // given, runs on the main thread once the frame was encoded; a frame
  // dropped from the queue never runs it.
  void UpdateContent(SmartPointer<GxYuvBitmap> frame, int width, int height, bool opaque, bool fullScreen,
                     Closure completion);

  bool HasMicThreadForTesting();
  // Waits until both capture threads (started ones) have ended, by Stop or by
  // themselves; false when one is still running at the end of the wait.
  bool WaitForCaptureThreadsToEndForTesting(uint32_t ms);
  bool HasCameraThreadForTesting();
  size_t QueuedCameraFramesForTesting();
  uint32_t CameraFramesSentForTesting();
  bool IsUpdateInFlightForTesting();
  // The settings the camera encoder was last given; bitrate 0 before.
  CameraEncoderSettings LastCameraSettingsForTesting();

  // MemoryWarningObserver.
  void DidReceiveMemoryWarning() override;
  uint32_t MemoryWarningCountForTesting() const { return m_memoryWarnings.load(std::memory_order_acquire); }

 protected:
  ~PrDisplayRemote() override;

  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package) override;
  void OnObjectDeleted(SmartPointer<RepObject> object) override;
  // A change of the video quality, by the device or the host.
  void OnAttributeChanged(SmartPointer<RepObject> object, int32_t key, const PackValue& value) override;

 private:
  class MemoryWarningLink;
  class CaptureThread;
  struct UpdateContentRequest {
    TickTimestamp timestamp;
    SmartPointer<GxYuvBitmap> frame;
    int width = 0;
    int height = 0;
    bool opaque = true;
    bool fullScreen = false;
    Closure completion;
  };

  // Audio.
  void ReceiveAudioFormat(BlockStream::Iterator& it, bool numbered);
  void ReceiveMicAck(BlockStream::Iterator& it);
  void DoSetupAudioFormat(uint32_t streamId, uint32_t sampleRate, uint32_t blockSize);
  void DoDecodeAudio(std::unique_ptr<BlockStream> package);
  void DoSendAudio(TickTimestamp timestamp, SmartPointer<AudioOutputStream> stream, uint32_t sampleRate,
                   RecycleBuffer* buffer);
  void DoStartAudioInputThread();
  bool AudioBlockSizeAllowed(uint32_t blockSize, uint32_t streamId);

  // Camera.
  void ReceiveCameraAck(BlockStream::Iterator& it);
  void DoUpdateContent(TickTimestamp timestamp, SmartPointer<GxYuvBitmap> frame, int width, int height, bool opaque,
                       bool fullScreen, Closure completion);
  void DoUpdateStaticContent();
  void DoStartVideoCaptureThread();
  void PostUpdateLocked(UpdateContentRequest request) REQUIRES(m_lock);
  void DoNotifyContentCompletion(Closure completion);

  // Stops both capture threads (without waiting for their ends) and the
  // camera's refresh, and waits for their delegate calls under way: none
  // follows (Delete).
  void StopCapture();
  // A capture thread's request to the delegate, made outside the display
  // lock: Begin answers the delegate (null while none or once deleted) and,
  // with one, counts the call until End. SetDelegate and the host's deletion
  // wait for the counted calls, so a delegate that was let go is not called
  // again.
  PrDisplayRemoteDelegate* BeginCaptureCall();
  void EndCaptureCall();
  void WaitForCaptureCalls();
  // True once the replicated object is gone or the session was dropped for
  // good: capture threads then end by themselves.
  bool IsCaptureLost();

  void MarkSettingsDirty();
  void ReceiveContentFormat(BlockStream::Iterator& it);
  void ReceiveVideoFrame(SmartPointer<RepObject> object, std::unique_ptr<BlockStream> package);
  void ReceiveFileChooser(BlockStream::Iterator& it);
  void DoSetupVideoFormat(int width, int height, bool opaque, bool fullScreen);
  void DoDecodeVideo(std::unique_ptr<BlockStream> package, std::unique_ptr<RepMessageProfileData> profile,
                     uint32_t bytes);
  void SendVideoAck(uint32_t frameNumber);
  // The fast event channel's leg of a full-screen event.
  bool SendFullscreenEventOnFastChannel(const BrowserInputEvent& event);
  // Undoes the queue charge of one frame.
  void FrameLeftQueue(uint32_t bytes);

  mutable Lock m_lock;
  PrDisplayRemoteDelegate* m_delegate GUARDED_BY(m_lock);
  SmartPointer<PrSessionDisplay> m_session GUARDED_BY(m_lock);
  SmartPointer<PrDisplayRemote> m_self GUARDED_BY(m_lock);
  bool m_fileChooserOpen GUARDED_BY(m_lock) = false;
  std::atomic<bool> m_videoSettingsDirty{false};
  std::atomic<bool> m_audioSettingsDirty{false};
  std::atomic<uint32_t> m_queuedFrames{0};
  // The backlog warning was logged; cleared when the queue empties.
  std::atomic<bool> m_backlogLogged{false};

  std::atomic<uint32_t> m_memoryWarnings{0};

  // Video runner only (checked).
  SmartPointer<GxDecoderVP8> m_vp8Decoder;
  SmartPointer<GxDecoderTransparentVP8> m_alphaDecoder;

  SmartPointer<MemoryWarningLink> m_memoryWarningLink;

  // Audio runner only (checked).
  std::map<uint32_t, SmartPointer<AudioInputStream>> m_audioStreams;
  bool m_audioStreamLimitLogged = false;
  std::vector<int16_t> m_pcm;
  SmartPointer<AudioOutputStream> m_micStream GUARDED_BY(m_lock);

  // Capture threads' delegate calls under way (taken before the display
  // lock, never while holding it).
  std::mutex m_captureCallMutex;
  std::condition_variable m_captureCallsEnded;
  int m_captureCalls = 0;
  // Set by StopCapture: no capture call reaches the delegate any more.
  bool m_captureClosed GUARDED_BY(m_lock) = false;

  // Capture threads, under the capture lock (taken before the display lock).
  Lock m_captureLock;
  SmartPointer<AudioInputThread> m_micThread GUARDED_BY(m_captureLock);
  SmartPointer<VideoCaptureThread> m_cameraThread GUARDED_BY(m_captureLock);
  VideoCaptureDeviceInfo m_cameraRequest GUARDED_BY(m_captureLock);
  bool m_captureEnded GUARDED_BY(m_captureLock) = false;

  // Camera state, under the display lock.
  TickTimestamp m_lastCameraTimestamp GUARDED_BY(m_lock);
  SmartPointer<GxYuvBitmap> m_lastCameraFrame GUARDED_BY(m_lock);
  int m_cameraWidth GUARDED_BY(m_lock) = 0;
  int m_cameraHeight GUARDED_BY(m_lock) = 0;
  bool m_cameraOpaque GUARDED_BY(m_lock) = true;
  bool m_cameraFullScreen GUARDED_BY(m_lock) = false;
  std::atomic<bool> m_updateInFlight{false};
  // The refresh runs only while the camera is on.
  bool m_cameraOn GUARDED_BY(m_lock) = false;
  uint32_t m_queueLimit GUARDED_BY(m_lock) = kCameraQueueLimit;
  std::deque<UpdateContentRequest> m_requests GUARDED_BY(m_lock);
  uint32_t m_framesSent GUARDED_BY(m_lock) = 0;
  uint32_t m_framesAcknowledged GUARDED_BY(m_lock) = 0;
  bool m_memoryWarningFlag GUARDED_BY(m_lock) = false;
  CameraEncoderSettings m_lastCameraSettings GUARDED_BY(m_lock) = {0, 0};
  // Video runner only (checked).
  SmartPointer<GxEncoderVP8> m_vp8Encoder;
  SmartPointer<GxEncoderTransparentVP8> m_alphaEncoder;
  // The pending completion (main thread) and the refresh (video runner);
  // both cancelled when the camera stops or the display is deleted.
  PendingClosure m_pendingCompletion GUARDED_BY(m_lock);
  PendingClosure m_refresh GUARDED_BY(m_lock);
};

}  // namespace quorvex
