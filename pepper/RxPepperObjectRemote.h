#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "base/memory/BlockStream.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/WaitableEvent.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrFileTransfer.h"
#include "pepper/PrSessionDisplay.h"
#include "pepper/PrVideoDelayControl.h"
#include "remote/elements/RxPepperObject.h"

namespace quorvex {

class RxPepperObjectRemote;

// The plug-in view of a plug-in object, implemented by the client library.
// Every call comes on the main thread; create comes first and will-delete
// last, once each. The element never destroys its delegate; a delegate that
// owns itself lets go in RxPepperObjectRemoteWillDelete.
class RxPepperObjectRemoteDelegate {
 public:
  virtual void RxPepperObjectRemoteDidCreate(RxPepperObjectRemote*) {}
  virtual void RxPepperObjectRemoteDidSetParentFrame(RxPepperObjectRemote*, unsigned /*frameId*/) {}
  virtual void RxPepperObjectRemoteDidSetFrameRect(RxPepperObjectRemote*, RxIntRect) {}
  virtual void RxPepperObjectRemoteDidSetVisible(RxPepperObjectRemote*, bool) {}
  virtual void RxPepperObjectRemoteDidSetZIndex(RxPepperObjectRemote*, unsigned) {}
  virtual void RxPepperObjectRemoteDidSetError(RxPepperObjectRemote*, unsigned) {}
  virtual void RxPepperObjectRemoteDidSetSuspended(RxPepperObjectRemote*, bool) {}
  virtual void RxPepperObjectRemoteDidSetClipRect(RxPepperObjectRemote*, RxFloatRect) {}
  virtual void RxPepperObjectRemoteDidSetTransparent(RxPepperObjectRemote*, bool) {}
  virtual void RxPepperObjectRemoteDidSetOpacity(RxPepperObjectRemote*, float) {}
  virtual void RxPepperObjectRemoteDidSetFocused(RxPepperObjectRemote*, bool) {}
  virtual void RxPepperObjectRemoteShowKeyboard(RxPepperObjectRemote*, RxTextInputType) {}
  virtual void RxPepperObjectRemoteDidUpdateCaretPosition(RxPepperObjectRemote*, RxIntRect /*caret*/,
                                                          RxIntRect /*boundingBox*/) {}
  virtual void RxPepperObjectRemoteDidAttachDisplay(RxPepperObjectRemote*) {}
  virtual void RxPepperObjectRemoteDidSetContentFormat(RxPepperObjectRemote*, int /*width*/, int /*height*/,
                                                       bool /*opaque*/, bool /*fullScreen*/) {}
  virtual void RxPepperObjectRemoteDidUpdateContent(RxPepperObjectRemote*, unsigned /*timestamp*/,
                                                    SmartPointer<GxBitmap>) {}
  // alpha is null for an opaque stream.
  virtual void RxPepperObjectRemoteDidUpdateContent(RxPepperObjectRemote*, unsigned /*timestamp*/,
                                                    SmartPointer<GxYuvBitmap> /*picture*/,
                                                    SmartPointer<GxYuvBitmap> /*alpha*/) {}
  // Sample rate 0: the stream closed.
  virtual void RxPepperObjectRemoteDidSetAudioFormat(RxPepperObjectRemote*, unsigned /*streamId*/,
                                                     unsigned /*sampleRate*/, unsigned /*blockSize*/) {}
  // The samples stay the element's; freed when the call returns.
  virtual void RxPepperObjectRemoteDidReceiveAudio(RxPepperObjectRemote*, unsigned /*streamId*/,
                                                   unsigned /*timestamp*/, BlockStream* /*samples*/) {}
  // Fill size bytes of buffer, then signal done (always).
  virtual void RxPepperObjectRemoteDidRequestInputAudio(RxPepperObjectRemote*, unsigned long /*size*/,
                                                        void* /*buffer*/, WaitableEvent* done) {
    done->Set();
  }
  virtual void RxPepperObjectRemoteDidSetAudioMicEnabled(RxPepperObjectRemote*, bool) {}
  // Store the latest frame (or leave null), then signal done (always).
  virtual void RxPepperObjectRemoteDidRequestVideoCameraFrame(RxPepperObjectRemote*, SmartPointer<GxYuvBitmap>*,
                                                              WaitableEvent* done) {
    done->Set();
  }
  virtual void RxPepperObjectRemoteDidSetVideoCaptureEnabled(RxPepperObjectRemote*, bool) {}
  virtual void RxPepperObjectRemoteDidAddExternalVideo(RxPepperObjectRemote*,
                                                       const RxPepperObject::ExternalVideoInfo&) {}
  // Answer later with EndFileChooser (an empty list cancels).
  virtual void RxPepperObjectRemoteShowFileChooser(RxPepperObjectRemote*, bool /*allowMultiple*/,
                                                   const std::string& /*acceptTypes*/) {}
  virtual void RxPepperObjectRemoteDidEnterTheaterMode(RxPepperObjectRemote*) {}
  virtual void RxPepperObjectRemoteDidExitTheaterMode(RxPepperObjectRemote*) {}
  virtual void RxPepperObjectRemoteWillDelete(RxPepperObjectRemote*) {}

 protected:
  ~RxPepperObjectRemoteDelegate() = default;
};

// Makes one delegate per element; registered once at start-up, not owned.
// Called on the main thread.
class RxPepperObjectRemoteDelegateFactory {
 public:
  virtual RxPepperObjectRemoteDelegate* CreateRxPepperObjectRemoteDelegate() = 0;

 protected:
  ~RxPepperObjectRemoteDelegateFactory() = default;
};

// The device-side plug-in object: opens the element's plug-in display on the
// shared display session for its host (the rendering server's own address
// and proxies when the element names none), moves the server's attributes
// and packages and the display's reports to its delegate on the main
// thread, and presents decoded frames on the adaptive schedule of
// PrVideoDelayControl.
//
// Threads: replication callbacks on the "RxContext" runner; the display's
// reports on its threads (frames on the video decoding runner, which alone
// touches the schedule); the client library's operations, the Delegate*
// halves and the delegate pointer on the main thread. The display and the
// session are read and released only under m_displayLock: the operations
// copy them out under it and call them after, and OnPrDisplayWillDelete
// (on whichever thread the display goes) moves them out under it, so no
// call reaches a display after it left. Ownership: holds one reference on
// itself until DelegateDelete gives it up after the server's deletion;
// every posted task holds one; holds its display and session, and the
// display knows it only as its delegate, cleared before the element goes.
// A display still waiting for its session's first connection is deleted
// when the element goes (it holds the session, and no host would delete it).
class RxPepperObjectRemote : public RxPepperObject, public PrDisplayRemoteDelegate {
 public:
  // Set once at start-up, before any element exists; null removes it. Also
  // makes this the form in which plug-in objects are created.
  static void SetDelegateFactory(RxPepperObjectRemoteDelegateFactory* factory);
  // Makes this the form in which plug-in objects are created.
  static void Register();

  explicit RxPepperObjectRemote(SmartPointer<RepObject> repObject);

  // Main thread; each does nothing without a display.
  void SetInViewport(bool inViewport);
  void SetInActive(bool active);
  void SetZoomScale(double scale);
  void SendFullscreenInputEvent(const BrowserInputEvent& event);
  void SendLeaveFullscreen();
  // False without a display or an open chooser.
  bool EndFileChooser(const std::vector<SmartPointer<PrFileTransfer>>& transfers);
  // A transfer on the display's session; null without a display.
  SmartPointer<PrFileTransfer> CreateFileTransfer(const std::string& name,
                                                  SmartPointer<PrFileTransferDataSource> source,
                                                  PrFileTransferDelegate* delegate);
  // The frame rectangle's origin relative to the element's render layer.
  RxIntPoint GetPositionBasedOnRenderLayer() const;
  using RxHTMLElementObject::GetPositionBasedOnRenderLayer;

  // Stores the clip and tells the delegate.
  void SetClipRect(const RxFloatRect& rect) override;

  SmartPointer<PrSessionDisplay> GetSession() const;
  SmartPointer<PrDisplayRemote> GetDisplay() const;
  // Main thread.
  RxPepperObjectRemoteDelegate* GetDelegate() const;

  // PrDisplayRemoteDelegate.
  void OnPrDisplayDidCreate(PrDisplayRemote* display) override;
  void OnPrDisplaySetContentFormat(PrDisplayRemote* display, int width, int height, bool opaque,
                                   bool fullScreen) override;
  void OnPrDisplayUpdateContent(PrDisplayRemote* display, unsigned timestamp, SmartPointer<GxBitmap> bitmap,
                                RepMessageProfileData* profile) override;
  void OnPrDisplayUpdateContent(PrDisplayRemote* display, unsigned timestamp, SmartPointer<GxYuvBitmap> color,
                                SmartPointer<GxYuvBitmap> alpha, RepMessageProfileData* profile) override;
  void OnPrDisplaySetAudioFormat(PrDisplayRemote* display, unsigned streamId, unsigned sampleRate,
                                 unsigned blockSize) override;
  void OnPrDisplayReceiveAudio(PrDisplayRemote* display, unsigned streamId, unsigned timestamp,
                               BlockStream* block) override;
  void OnPrDisplayRequestInputAudio(PrDisplayRemote* display, unsigned long size, void* buffer,
                                    WaitableEvent* done) override;
  void OnPrDisplaySetAudioMicEnabled(PrDisplayRemote* display, bool enabled) override;
  void OnPrDisplayRequestVideoCameraFrame(PrDisplayRemote* display, SmartPointer<GxYuvBitmap>* frame,
                                          WaitableEvent* done) override;
  void OnPrDisplaySetVideoCaptureEnabled(PrDisplayRemote* display, bool enabled) override;
  void OnPrDisplayShowFileChooser(PrDisplayRemote* display, bool allowMultiple,
                                  const std::string& acceptTypes) override;
  void OnPrDisplayWillDelete(PrDisplayRemote* display) override;

  // Schedules a frame's main-thread delivery (video decoding runner).
  void UpdateRateControl(Closure task, unsigned timestamp, RepMessageProfileData* profile);

 protected:
  ~RxPepperObjectRemote() override;

 private:
  template <class F>
  void PostToMain(F half);
  // The display when it is still the element's.
  SmartPointer<PrDisplayRemote> Display() const;

  // "RxContext" runner.
  void OnAttribute(int32_t key, const PackValue& value);
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnDelete(SmartPointer<RepObject> repObject);

  // Main-thread halves.
  void DelegateCreate();
  void DelegateAttribute(int32_t key, const PackValue& value);
  void DelegateSetFrameRect(const RxIntRect& rect);
  void DelegateDeliverFrame(unsigned timestamp, SmartPointer<GxYuvBitmap> color, SmartPointer<GxYuvBitmap> alpha,
                            SmartPointer<GxBitmap> bitmap, RepMessageProfileData* profile);
  void DelegateRequestUploadFiles(bool allowMultiple, const std::string& acceptTypes);
  void DelegateDelete();

  mutable Lock m_displayLock;
  SmartPointer<PrSessionDisplay> m_session GUARDED_BY(m_displayLock);
  SmartPointer<PrDisplayRemote> m_display GUARDED_BY(m_displayLock);
  // The display has gone (or never came): nothing is stored or read again.
  bool m_displayGone GUARDED_BY(m_displayLock) = false;

  // Read by the display's threads to drop reports nobody will see.
  std::atomic<bool> m_hasDelegate{false};
  // Main thread.
  RxPepperObjectRemoteDelegate* m_delegate = nullptr;
  bool m_deleted = false;

  // Video decoding runner only.
  PrVideoDelayControl m_delayControl;
};

}  // namespace quorvex
