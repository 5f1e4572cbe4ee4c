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
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/WaitableEvent.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderVP8.h"
#include "graphics/GxYuvBitmap.h"
#include "pepper/PrDisplay.h"
#include "pepper/PrFileTransfer.h"
#include "protocol/RepMessage.h"

namespace quorvex {

class PrDisplayRemote;
class PrSessionDisplay;

// What a device-side display reports to the plug-in object that shows it.
// Every call is made with the display's lock held (the two capture requests
// excepted), so that once SetDelegate(nullptr) or Delete has returned no call
// is running or will come. An implementation must not wait in a call for a
// thread that needs the display. Not deleted through this interface.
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
  virtual void OnPrDisplayRequestInputAudio(PrDisplayRemote*, unsigned long /*size*/, void* /*buffer*/,
                                            WaitableEvent* /*done*/) {}
  virtual void OnPrDisplaySetAudioMicEnabled(PrDisplayRemote*, bool /*enabled*/) {}
  virtual void OnPrDisplayRequestVideoCameraFrame(PrDisplayRemote*, SmartPointer<GxYuvBitmap>* /*frame*/,
                                                  WaitableEvent* /*done*/) {}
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
// Threads: Connect, Delete, SetDelegate, the senders, EndFileChooser and
// SetDefaultVideoQuality from any thread; the package and delete handlers
// on the session's socket thread; decoding on the video runner (checked).
// The delegate and the session are guarded by the display lock, which is
// held during delegate calls. Ownership: reference counted; made by the
// plug-in display session, it holds a reference on itself from construction
// until Delete (or the host's deletion of its object) gives it up, once.
// Work already posted to the runners holds references and runs to its end
// without a delegate.
class PrDisplayRemote : public PrDisplay, public MemoryWarningObserver {
 public:
  // Bounds on frames waiting for the video runner: a host that sends faster
  // than frames decode (it should wait for acknowledgements) gets its
  // further frames acknowledged undecoded. Far above what flow control lets
  // an honest host have in flight.
  static constexpr uint32_t kDefaultMaxQueuedFramesPerDisplay = 64;
  static constexpr uint64_t kDefaultMaxQueuedFrameBytes = uint64_t{64} << 20;
  struct Limits {
    uint32_t maxQueuedFramesPerDisplay = kDefaultMaxQueuedFramesPerDisplay;
    // Across all displays of the process.
    uint64_t maxQueuedFrameBytes = kDefaultMaxQueuedFrameBytes;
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
};

}  // namespace quorvex
