/*
 * Carries what the server and the plug-in display report about one element to a client delegate on
 * the main thread, and the client's operations back to the display. Reports arrive on the context
 * runner or the display's threads; almost all are wrapped in a closure that holds a reference to
 * the element and posted, and the posted half checks the delegate only when it runs. Video frames
 * take a longer path: they are dropped early without a delegate, otherwise timed by the delay
 * control and posted with a delay. Construction posts the delegate's creation, then registers
 * callbacks, then opens the display. DelegateDelete ends the delegate's part, and the destructor
 * lets go of what remains.
 */
#include "pepper/RxPepperObjectRemote.h"

#include <memory>

#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "platform/foundation/Clock.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

namespace {

// A raw pointer that DelegateCreate loads later on the main thread, so a registered factory must
// stay alive while elements are still being created.
std::atomic<RxPepperObjectRemoteDelegateFactory*> s_delegateFactory{nullptr};

// The new element is stored nowhere: it lives on the reference it holds on itself, which
// DelegateDelete gives up.
void CreateElement(SmartPointer<RepObject> repObject) { new RxPepperObjectRemote(std::move(repObject)); }

// Has to agree with the switch in DelegateAttribute: a key listed only here ends in its default
// case and is dropped, and a key handled only there gets no callback from the constructor.
constexpr int32_t kWatchedAttributes[] = {
    RxPepperObject::kParentFrameAttribute, RxPepperObject::kVisibleAttribute,   RxPepperObject::kZIndexAttribute,
    RxPepperObject::kTransparentAttribute, RxPepperObject::kOpacityAttribute,   RxPepperObject::kFocusedAttribute,
    RxPepperObject::kErrorAttribute,       RxPepperObject::kSuspendedAttribute,
};

// Takes exactly one value off the stream, so the order of the calls decides which field gets which
// text.
std::string ReadText(BlockStream::Iterator& it) {
  PackValue value;
  it >> value;
  return RxPepperObject::ToText(value);
}

// The device clock the schedule runs on (moved by a test's fake clock).
TickTimestamp Now() { return TickTimestamp(static_cast<uint32_t>(platform::Clock::NowMillis())); }

}  // namespace

void RxPepperObjectRemote::Register() { RxPepperObject::SetRemoteCreator(&CreateElement); }

// With null the creator is still registered: new elements are made and open displays, but
// DelegateCreate finds no factory, so they have no delegate and their frames are dropped on
// arrival. Elements that already have a delegate keep it.
void RxPepperObjectRemote::SetDelegateFactory(RxPepperObjectRemoteDelegateFactory* factory) {
  s_delegateFactory.store(factory, std::memory_order_release);
  Register();
}

RxPepperObjectRemote::RxPepperObjectRemote(SmartPointer<RepObject> repObject)
    : RxPepperObject(std::move(repObject)), m_delayControl(PrVideoDelayControl::ProcessTuning()) {
  // Posted before anything is registered, so that create precedes every
  // other delegate call.
  PostToMain([](RxPepperObjectRemote* self) { self->DelegateCreate(); });
  // With no replicated object nothing is watched and no display is opened; Display() then answers
  // null and the operations do nothing.
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  ThreadTaskRunner* runner = RxContext::SharedTaskRunner();
  // The element outlives its object's reports: it holds itself until the
  // main-thread half of the deletion, which comes after them.
  for (int32_t key : kWatchedAttributes) {
    // The callback captures a bare pointer and takes a reference only when it fires, before the
    // hop to the runner. The value is copied into the closure, since the reference passed in need
    // not outlast the callback.
    rep->SetAttributeCallback(key, [this, key, runner](SmartPointer<RepObject>, const PackValue& value) {
      SmartPointer<RxPepperObjectRemote> self(this);
      runner->PostClosure(FROM_HERE, [self, key, value] { self->OnAttribute(key, value); });
    });
  }
  RxReceiveOnContextRunner(rep, this, &RxPepperObjectRemote::OnPackage, this, &RxPepperObjectRemote::OnDelete);

  // Without a host the plug-in host is reached as the page's server is.
  HostAddr host = GetPepperHost();
  std::vector<ProxySocketStream::ProxySetting> proxies;
  // Read before the fallback overwrites host; afterwards both cases would look non-empty. A host
  // named by the element goes out with an empty proxy list.
  const bool hostFromServer = !host.IsEmpty();
  if (!hostFromServer) {
    host = RxContext::Instance()->GetServerAddress();
    proxies = RxContext::Instance()->GetProxySettings();
  }
  // A host the server names passes the device's destination policy first.
  SmartPointer<PrSessionDisplay> session = PrSessionDisplay::Create(host, GetSessionId(), proxies, hostFromServer);
  // The display knows this element as its delegate from here on, so its reports, even
  // OnPrDisplayWillDelete, can come before m_display is stored. The lock is taken only after the
  // call, so such a report need not wait for it.
  SmartPointer<PrDisplayRemote> display = session ? session->CreateDisplay(this, GetInstanceId()) : nullptr;
  ScopeLocker locker(m_displayLock);
  // If the display went in between, OnPrDisplayWillDelete has set m_displayGone but found
  // m_session still null, so it released no user. The session's user is released here instead, and
  // the dead display is never stored.
  if (m_displayGone || !display) {
    m_displayGone = true;
    // Without a display the element does not use the session.
    if (session) session->ReleaseUser();
    return;
  }
  m_session = std::move(session);
  m_display = std::move(display);
}

// If OnPrDisplayWillDelete already emptied both members, nothing below runs and the session's user
// is not released twice. Otherwise the pointers are moved out under the lock and used after it is
// freed.
RxPepperObjectRemote::~RxPepperObjectRemote() {
  SmartPointer<PrDisplayRemote> display;
  SmartPointer<PrSessionDisplay> session;
  {
    ScopeLocker locker(m_displayLock);
    display = std::move(m_display);
    session = std::move(m_session);
  }
  // Comes first, so that the display stops reporting to an element that is being destroyed.
  if (display) display->SetDelegate(nullptr);
  // A display that never reached its host ends with the element; a
  // connected one ends when the host deletes it.
  if (display && session) session->ReleaseDisplay(display);
  // The element holds nothing of the session by the time it stops using it.
  display = nullptr;
  if (session) session->ReleaseUser();
  session = nullptr;
}

// The closure's reference keeps the element alive until the half has run, so a half may use its
// bare pointer freely but must not keep it. Dropping the closure may drop the last reference and
// run the destructor. That create comes first rests on the main thread running these posts in
// order.
template <class F>
void RxPepperObjectRemote::PostToMain(F half) {
  SmartPointer<RxPepperObjectRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, half = std::move(half)]() mutable { half(self.get()); });
}

// Answers a copy, so the display stays alive through the caller's call even if
// OnPrDisplayWillDelete empties the member meanwhile, and the lock is not held during that call.
SmartPointer<PrDisplayRemote> RxPepperObjectRemote::Display() const {
  ScopeLocker locker(m_displayLock);
  return m_display;
}

SmartPointer<PrDisplayRemote> RxPepperObjectRemote::GetDisplay() const { return Display(); }

// Locks separately from GetDisplay, so asking for both is not one snapshot: the display may go
// between the two calls.
SmartPointer<PrSessionDisplay> RxPepperObjectRemote::GetSession() const {
  ScopeLocker locker(m_displayLock);
  return m_session;
}

// Null until DelegateCreate has run, and again from DelegateDelete on, already during the
// will-delete call.
RxPepperObjectRemoteDelegate* RxPepperObjectRemote::GetDelegate() const {
  QV_ASSERT_MAIN_THREAD();
  return m_delegate;
}

// The client library's operations.

void RxPepperObjectRemote::SetInViewport(bool inViewport) {
  QV_ASSERT_MAIN_THREAD();
  if (SmartPointer<PrDisplayRemote> display = Display()) display->SetVisible(inViewport);
}

void RxPepperObjectRemote::SetInActive(bool active) {
  QV_ASSERT_MAIN_THREAD();
  if (SmartPointer<PrDisplayRemote> display = Display()) display->SetActive(active);
}

void RxPepperObjectRemote::SetZoomScale(double scale) {
  QV_ASSERT_MAIN_THREAD();
  if (SmartPointer<PrDisplayRemote> display = Display()) display->SetZoomScale(scale);
}

void RxPepperObjectRemote::SendFullscreenInputEvent(const BrowserInputEvent& event) {
  QV_ASSERT_MAIN_THREAD();
  if (SmartPointer<PrDisplayRemote> display = Display()) display->SendFullscreenInputEvent(event);
}

void RxPepperObjectRemote::SendLeaveFullscreen() {
  QV_ASSERT_MAIN_THREAD();
  if (SmartPointer<PrDisplayRemote> display = Display()) display->SendLeaveFullscreen();
}

bool RxPepperObjectRemote::EndFileChooser(const std::vector<SmartPointer<PrFileTransfer>>& transfers) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<PrDisplayRemote> display = Display();
  return display && display->EndFileChooser(transfers);
}

SmartPointer<PrFileTransfer> RxPepperObjectRemote::CreateFileTransfer(const std::string& name,
                                                                      SmartPointer<PrFileTransferDataSource> source,
                                                                      PrFileTransferDelegate* delegate) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<PrDisplayRemote> display = Display();
  // A display can also be without a replicated object; there is then no context to make the
  // transfer in, and the answer is null as well.
  SmartPointer<RepObject> object = display ? display->GetRepObject() : nullptr;
  if (!object) return nullptr;
  return PrFileTransfer::CreateFromDataSource(object->GetContext(), name, std::move(source), delegate);
}

// Uses only the origin of the last rectangle stored by DelegateSetFrameRect; its size plays no
// part.
RxIntPoint RxPepperObjectRemote::GetPositionBasedOnRenderLayer() const {
  QV_ASSERT_MAIN_THREAD();
  return RxHTMLElementObject::GetPositionBasedOnRenderLayer(RxIntPoint(m_frameRect.x, m_frameRect.y));
}

// The base class has the clip at once, on the calling thread, while the delegate hears of it
// later. The rectangle is captured by value, so two quick calls give the delegate two calls, each
// with its own clip.
void RxPepperObjectRemote::SetClipRect(const RxFloatRect& rect) {
  RxPepperObject::SetClipRect(rect);
  PostToMain([rect](RxPepperObjectRemote* self) {
    if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidSetClipRect(self, rect);
  });
}

// The server's side, on the "RxContext" runner.

void RxPepperObjectRemote::OnAttribute(int32_t key, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  PostToMain([key, value](RxPepperObjectRemote* self) { self->DelegateAttribute(key, value); });
}

// Values are read off the stream here and copied into the posted half, which never touches the
// package. Where a case checks Whole, it does so before posting, so a package that fails is
// dropped entirely and the delegate sees no half-read values.
void RxPepperObjectRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kExternalVideoPackage: {
      ExternalVideoInfo info;
      // These three reads follow the order of the fields in the package; swapping two of them
      // would still read but mix up the texts.
      info.url = ReadText(it);
      info.cookies = ReadText(it);
      info.extraHeaders = ReadText(it);
      if (!reader.Whole("RxPepperObjectRemote", ObjectId(), kind)) return;
      PostToMain([info](RxPepperObjectRemote* self) {
        if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidAddExternalVideo(self, info);
      });
      return;
    }
    case kShowKeyboardPackage: {
      PackValue value;
      it >> value;
      if (!reader.Whole("RxPepperObjectRemote", ObjectId(), kind)) return;
      // Converted only after the package has passed the check.
      RxTextInputType type = value.As<RxTextInputType>();
      PostToMain([type](RxPepperObjectRemote* self) {
        if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteShowKeyboard(self, type);
      });
      return;
    }
    case kCaretPackage: {
      RxIntRect caret;
      RxIntRect box;
      // The caret is checked by itself before the remaining size is asked for. A package holding
      // only a caret has 0 bytes left, so box keeps its default value and is passed on like that.
      it >> caret;
      if (!reader.Whole("RxPepperObjectRemote", ObjectId(), kind)) return;
      // The box is optional: a package may end after the caret.
      if (it.GetRemainSize() > 0) {
        it >> box;
        if (!reader.Whole("RxPepperObjectRemote", ObjectId(), kind)) return;
      }
      PostToMain([caret, box](RxPepperObjectRemote* self) {
        if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidUpdateCaretPosition(self, caret, box);
      });
      return;
    }
    case kFrameRectPackage: {
      RxIntRect rect;
      it >> rect;
      if (!reader.Whole("RxPepperObjectRemote", ObjectId(), kind)) return;
      // Goes through a half of its own instead of straight to the delegate, because the rectangle
      // must be stored even when there is no delegate.
      PostToMain([rect](RxPepperObjectRemote* self) { self->DelegateSetFrameRect(rect); });
      return;
    }
    case kLayerInfoPackage:
      ReceiveLayerInfo(it);
      return;
    case kEnterTheaterPackage:
      PostToMain([](RxPepperObjectRemote* self) {
        if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidEnterTheaterMode(self);
      });
      return;
    case kExitTheaterPackage:
      PostToMain([](RxPepperObjectRemote* self) {
        if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidExitTheaterMode(self);
      });
      return;
    // A kind not listed here is ignored, not treated as an error.
    default:
      return;
  }
}

void RxPepperObjectRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Posted from the same runner as attributes and packages, so those already passed on reach the
  // delegate before its will-delete call.
  PostToMain([](RxPepperObjectRemote* self) { self->DelegateDelete(); });
}

// The display's reports.

void RxPepperObjectRemote::OnPrDisplayDidCreate(PrDisplayRemote*) {
  // The delegate is looked up when the half runs, not when it is posted: the pointer belongs to
  // the main thread, and DelegateDelete may have cleared it in between. The other reports follow
  // the same pattern.
  PostToMain([](RxPepperObjectRemote* self) {
    if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidAttachDisplay(self);
  });
}

void RxPepperObjectRemote::OnPrDisplaySetContentFormat(PrDisplayRemote*, int width, int height, bool opaque,
                                                       bool fullScreen) {
  PostToMain([=](RxPepperObjectRemote* self) {
    if (self->m_delegate)
      self->m_delegate->RxPepperObjectRemoteDidSetContentFormat(self, width, height, opaque, fullScreen);
  });
}

void RxPepperObjectRemote::OnPrDisplayUpdateContent(PrDisplayRemote* display, unsigned timestamp,
                                                    SmartPointer<GxBitmap> bitmap, RepMessageProfileData* profile) {
  // Reads the atomic because m_delegate may not be touched on this thread. A frame dropped here
  // never reaches the schedule, and its profile record goes straight back to the display. Frames
  // that arrive before DelegateCreate has run are dropped too.
  if (!m_hasDelegate.load(std::memory_order_acquire)) {
    display->ReturnProfileData(profile);
    return;
  }
  SmartPointer<RxPepperObjectRemote> self(this);
  // A delivery dropped unrun frees the profile record with it.
  UpdateRateControl([self, timestamp, bitmap, owned = std::unique_ptr<RepMessageProfileData>(profile)]() mutable {
    // The two null planes mark this as a bitmap frame; release() hands the profile record to
    // DelegateDeliverFrame, which must dispose of it.
    self->DelegateDeliverFrame(timestamp, nullptr, nullptr, bitmap, owned.release());
  }, timestamp, profile);
}

void RxPepperObjectRemote::OnPrDisplayUpdateContent(PrDisplayRemote* display, unsigned timestamp,
                                                    SmartPointer<GxYuvBitmap> color, SmartPointer<GxYuvBitmap> alpha,
                                                    RepMessageProfileData* profile) {
  if (!m_hasDelegate.load(std::memory_order_acquire)) {
    display->ReturnProfileData(profile);
    return;
  }
  SmartPointer<RxPepperObjectRemote> self(this);
  UpdateRateControl([self, timestamp, color, alpha, owned = std::unique_ptr<RepMessageProfileData>(profile)]() mutable {
    // The null bitmap makes DelegateDeliverFrame choose the planes, with alpha passed on even when
    // it is null.
    self->DelegateDeliverFrame(timestamp, color, alpha, nullptr, owned.release());
  }, timestamp, profile);
}

void RxPepperObjectRemote::UpdateRateControl(Closure task, unsigned timestamp, RepMessageProfileData* profile) {
  QV_ASSERT_ON_RUNNER(PrDisplayRemote::VideoTaskRunner().get());
  // Read once, so that the schedule and the delay below are measured from the same instant.
  const TickTimestamp now = Now();
  // Must be read before Schedule, which sets the base on the first frame.
  const bool first = m_delayControl.GetPresentationBase().IsNull();
  const TickTimestamp due = m_delayControl.Schedule(timestamp, now);
  // The record is owned by task and only borrowed here, so it is stamped before the post;
  // afterwards the main thread may already have freed it.
  if (profile) profile->SetTimestamp(RepMessage::PROFILE_EVENT_USER_TARGET_VIDEO, due);
  const int32_t delay = due - now;
  // With now at 10000, a due time of 10033 gives a delay of 33 and a delayed post; a due time of
  // 10000 or 9990 gives 0 or -10, and the frame is posted at once. Late frames are shown, not
  // skipped.
  if (first || delay < 1) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(task));
  } else {
    TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, std::move(task), delay);
  }
}

void RxPepperObjectRemote::OnPrDisplaySetAudioFormat(PrDisplayRemote*, unsigned streamId, unsigned sampleRate,
                                                     unsigned blockSize) {
  PostToMain([=](RxPepperObjectRemote* self) {
    if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidSetAudioFormat(self, streamId, sampleRate, blockSize);
  });
}

void RxPepperObjectRemote::OnPrDisplayReceiveAudio(PrDisplayRemote*, unsigned streamId, unsigned timestamp,
                                                   BlockStream* block) {
  // Takes over the block, which is freed with the last copy of the closure, whether or not a
  // delegate used it. Audio is posted at once and does not pass through the video schedule.
  std::shared_ptr<BlockStream> samples(block);
  PostToMain([=](RxPepperObjectRemote* self) {
    if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidReceiveAudio(self, streamId, timestamp, samples.get());
  });
}

void RxPepperObjectRemote::OnPrDisplayRequestInputAudio(PrDisplayRemote*, unsigned long size, void* buffer,
                                                        WaitableEvent* done) {
  // Only the pointers are captured, so buffer and done must stay valid until done is set. Without
  // a delegate it is set here with the buffer untouched, so that whoever waits on it is not left
  // hanging; with one, signalling is the delegate's duty.
  PostToMain([=](RxPepperObjectRemote* self) {
    if (self->m_delegate) {
      self->m_delegate->RxPepperObjectRemoteDidRequestInputAudio(self, size, buffer, done);
    } else {
      done->Set();
    }
  });
}

void RxPepperObjectRemote::OnPrDisplaySetAudioMicEnabled(PrDisplayRemote*, bool enabled) {
  PostToMain([enabled](RxPepperObjectRemote* self) {
    if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidSetAudioMicEnabled(self, enabled);
  });
}

void RxPepperObjectRemote::OnPrDisplayRequestVideoCameraFrame(PrDisplayRemote*, SmartPointer<GxYuvBitmap>* frame,
                                                              WaitableEvent* done) {
  // Same contract as the input audio request: frame and done must outlive the wait, and without a
  // delegate the frame is left as the caller set it.
  PostToMain([=](RxPepperObjectRemote* self) {
    if (self->m_delegate) {
      self->m_delegate->RxPepperObjectRemoteDidRequestVideoCameraFrame(self, frame, done);
    } else {
      done->Set();
    }
  });
}

void RxPepperObjectRemote::OnPrDisplaySetVideoCaptureEnabled(PrDisplayRemote*, bool enabled) {
  PostToMain([enabled](RxPepperObjectRemote* self) {
    if (self->m_delegate) self->m_delegate->RxPepperObjectRemoteDidSetVideoCaptureEnabled(self, enabled);
  });
}

void RxPepperObjectRemote::OnPrDisplayShowFileChooser(PrDisplayRemote*, bool allowMultiple,
                                                      const std::string& acceptTypes) {
  // Copies the text, since the reference ends with this call. The half is a separate method
  // because a missing delegate still needs an answer.
  PostToMain([allowMultiple, acceptTypes](RxPepperObjectRemote* self) {
    self->DelegateRequestUploadFiles(allowMultiple, acceptTypes);
  });
}

void RxPepperObjectRemote::OnPrDisplayWillDelete(PrDisplayRemote*) {
  SmartPointer<PrDisplayRemote> display;
  SmartPointer<PrSessionDisplay> session;
  {
    ScopeLocker locker(m_displayLock);
    // Set even when both members are still empty: it tells a constructor that has not stored its
    // display yet not to do so. The delegate is not told and still hears attributes; the
    // operations just find no display from now on.
    m_displayGone = true;
    display = std::move(m_display);
    session = std::move(m_session);
  }
  // The display still holds itself while it reports; the session's last
  // reference is let go on its own thread. The element no longer uses it.
  if (session) session->ReleaseUser();
  display = nullptr;
  session = nullptr;
}

// Main-thread halves.

void RxPepperObjectRemote::DelegateCreate() {
  QV_ASSERT_MAIN_THREAD();
  // A delegate made after the deletion would never get its will-delete call, because
  // DelegateDelete acts only once.
  if (m_deleted) return;
  if (!m_delegate) {
    if (RxPepperObjectRemoteDelegateFactory* factory = s_delegateFactory.load(std::memory_order_acquire))
      m_delegate = factory->CreateRxPepperObjectRemoteDelegate();
  }
  // Published before the create call, so the decoding runner may start scheduling frames while
  // that call runs; their delivery still waits for the main thread. Stays false when there is no
  // factory or it answers null.
  m_hasDelegate.store(m_delegate != nullptr, std::memory_order_release);
  if (m_delegate) m_delegate->RxPepperObjectRemoteDidCreate(this);
}

void RxPepperObjectRemote::DelegateAttribute(int32_t key, const PackValue& value) {
  QV_ASSERT_MAIN_THREAD();
  RxPepperObjectRemoteDelegate* delegate = m_delegate;
  if (!delegate) return;
  switch (key) {
    case kParentFrameAttribute: {
      const uint32_t frameId = ToUnsigned(value);
      const SmartPointer<RepObject>& rep = GetRepObject();
      // The attribute came here over two posts, so the frame it names may have been deleted
      // meanwhile; the delegate then keeps the parent it had.
      if (RxRenderContextCG::IsFrameDeleted(rep ? rep->GetContext() : nullptr, frameId)) return;
      delegate->RxPepperObjectRemoteDidSetParentFrame(this, frameId);
      return;
    }
    case kVisibleAttribute:
      delegate->RxPepperObjectRemoteDidSetVisible(this, ToBool(value));
      return;
    case kZIndexAttribute:
      delegate->RxPepperObjectRemoteDidSetZIndex(this, ToUnsigned(value));
      return;
    case kTransparentAttribute:
      delegate->RxPepperObjectRemoteDidSetTransparent(this, ToBool(value));
      return;
    case kOpacityAttribute:
      delegate->RxPepperObjectRemoteDidSetOpacity(this, ToFloat(value));
      return;
    case kFocusedAttribute:
      delegate->RxPepperObjectRemoteDidSetFocused(this, ToBool(value));
      return;
    case kErrorAttribute:
      delegate->RxPepperObjectRemoteDidSetError(this, ToUnsigned(value));
      return;
    case kSuspendedAttribute:
      delegate->RxPepperObjectRemoteDidSetSuspended(this, ToBool(value));
      return;
    default:
      return;
  }
}

void RxPepperObjectRemote::DelegateSetFrameRect(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  // Stored before the delegate is told, so a delegate that asks for GetPositionBasedOnRenderLayer
  // inside the call gets the new origin.
  m_frameRect = rect;
  if (m_delegate) m_delegate->RxPepperObjectRemoteDidSetFrameRect(this, rect);
}

void RxPepperObjectRemote::DelegateDeliverFrame(unsigned timestamp, SmartPointer<GxYuvBitmap> color,
                                                SmartPointer<GxYuvBitmap> alpha, SmartPointer<GxBitmap> bitmap,
                                                RepMessageProfileData* profile) {
  QV_ASSERT_MAIN_THREAD();
  // Stamped before the delegate call, so it marks when delivery began and leaves out the time the
  // delegate spends; the target stamp set in UpdateRateControl is its counterpart.
  if (profile) profile->SetTimestamp(RepMessage::PROFILE_EVENT_USER_SHOW_VIDEO, Now());
  // Checked again because the post may have been delayed: a frame posted 33 ms ahead can arrive
  // after DelegateDelete, and then only its profile record is dealt with.
  if (m_delegate) {
    if (bitmap) {
      m_delegate->RxPepperObjectRemoteDidUpdateContent(this, timestamp, bitmap);
    } else {
      m_delegate->RxPepperObjectRemoteDidUpdateContent(this, timestamp, color, alpha);
    }
  }
  // Runs with or without a delegate, since the record was released from its owner and has to end
  // here: back to the display, or deleted when the display has gone.
  if (SmartPointer<PrDisplayRemote> display = Display()) {
    display->ReturnProfileData(profile);
  } else {
    delete profile;
  }
}

void RxPepperObjectRemote::DelegateRequestUploadFiles(bool allowMultiple, const std::string& acceptTypes) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) {
    m_delegate->RxPepperObjectRemoteShowFileChooser(this, allowMultiple, acceptTypes);
  } else {
    // An empty list cancels the request, so the plug-in is not left waiting for a choice nobody
    // can make.
    EndFileChooser({});
  }
}

void RxPepperObjectRemote::DelegateDelete() {
  QV_ASSERT_MAIN_THREAD();
  // Keeps a second deletion from giving up the element's own reference twice.
  if (m_deleted) return;
  m_deleted = true;
  RxPepperObjectRemoteDelegate* delegate = m_delegate;
  // Cleared before the will-delete call, because the delegate may destroy itself in it; nothing
  // here touches the delegate afterwards, and halves still queued find null.
  m_delegate = nullptr;
  m_hasDelegate.store(false, std::memory_order_release);
  if (delegate) delegate->RxPepperObjectRemoteWillDelete(this);
  if (SmartPointer<PrDisplayRemote> display = Display()) display->SetDelegate(nullptr);
  // Gives up the reference the element holds on itself. The closure running this half still holds
  // another, so the element is not destroyed inside its own method.
  Release();
}

}  // namespace quorvex
