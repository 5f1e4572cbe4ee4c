#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

class PrDisplayDelegateGate;
class PrDisplayRemote;
class PrDisplayRemoteAudio;
class PrDisplayRemoteCamera;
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
// No call is made with a lock of the display held; once SetDelegate(nullptr)
// or Delete has returned no call is running or will come (they wait for the
// calls under way on other threads). An implementation must not wait in a
// call for a thread that needs the display. The capture requests come on
// the capture threads; each must set its event once, without waiting for a
// thread that is deleting the display (Delete does not wait for their
// answers). Capture devices are the delegate's: the display opens none, and
// the enable calls are where the delegate decides whether the user lets the
// plug-in capture. Not deleted through this interface.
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
// SetDefaultVideoQuality from any thread (Delete and SetDelegate wait for
// the delegate calls under way on other threads, so a call must not wait
// for the thread making them; neither waits for a capture request's
// answer, so the main thread, where the plug-in object answers, may call
// both while capture runs); the package and delete handlers on the session's socket
// thread; decoding on the video runner (checked). The audio part
// (PrDisplayRemoteAudio) and the camera part (PrDisplayRemoteCamera) each
// keep their own lock and capture thread; the display's lock guards the
// session, its own reference and the file chooser, and no lock is held
// while the delegate is called (PrDisplayDelegateGate). Ownership:
// reference counted; made by the plug-in display session, it holds a
// reference on itself from construction until Delete (or the host's
// deletion of its object) gives it up, once. Work already posted to the
// runners holds references and runs to its end without a delegate. Delete
// also stops the capture threads (which hold references) and the camera's
// refresh, so a deleted display is freed.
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
  void MarkVideoSettingsDirty() { m_videoSettingsDirty.store(true, std::memory_order_release); }
  void MarkAudioSettingsDirty() { m_audioSettingsDirty.store(true, std::memory_order_release); }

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

  // A capture part's state: off, on (its thread runs) or ended for good
  // (the display's deletion); changed only through a checked transition.
  enum class CaptureState { kOff, kOn, kEnded };
  static const char* CaptureStateName(CaptureState state);
  static bool IsLegalCaptureTransition(CaptureState from, CaptureState to);

  class AudioConfig;
  class AudioInputThread;
  class AudioBuffer;

  // Audio runner only (checked): the host stream, made on first use; null
  // (logged once per display) beyond Limits::maxAudioStreamsPerDisplay.
  SmartPointer<AudioInputStream> GetAudioInputStream(uint32_t streamId);
  size_t AudioInputStreamCountForTesting();
  // Any thread.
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
  friend class PrDisplayRemoteAudio;
  friend class PrDisplayRemoteCamera;
  class MemoryWarningLink;
  class CaptureThread;

  PrDisplayDelegateGate& Gate() { return *m_gate; }
  // Stops both capture threads (without waiting for their ends) and the
  // camera's refresh, and lets no capture request reach the delegate any
  // more (Delete).
  void StopCapture();
  // Capture requests reach the delegate no more: a capture thread checks
  // it within its delegate call (PrDisplayDelegateGate::Call), which
  // StopCapture waits for.
  bool IsCaptureStopped() const { return m_captureStopped.load(); }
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
  SmartPointer<PrSessionDisplay> m_session GUARDED_BY(m_lock);
  SmartPointer<PrDisplayRemote> m_self GUARDED_BY(m_lock);
  // The host asked for files and has not had its answer.
  bool m_fileChooserOpen GUARDED_BY(m_lock) = false;
  // Capture requests reach the delegate no more (set once, by StopCapture).
  std::atomic<bool> m_captureStopped{false};
  const std::unique_ptr<PrDisplayDelegateGate> m_gate;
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
  const std::unique_ptr<PrDisplayRemoteAudio> m_audio;
  const std::unique_ptr<PrDisplayRemoteCamera> m_camera;
};

}  // namespace quorvex
