/*
 * Runs the plug-in side of a display: it sorts the host's packages, decodes video on a runner
 * shared by the process and passes frames and requests to the delegate, while audio and camera
 * work goes to two parts it owns. Format changes and frames are posted to the same video runner,
 * which keeps them in order and is where the decoders are used. Calls to the delegate go through
 * the gate. A display holds a reference on itself from construction until Delete, which ends
 * capture, tells the delegate and then lets go of the object and the session.
 */
#include "pepper/PrDisplayRemote.h"

#include <list>
#include <mutex>
#include <set>
#include <utility>

#include "base/encoding/PackValue.h"
#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "base/thread/ThreadCheck.h"
#include "pepper/PrDisplayCapture.h"
#include "pepper/PrDisplayDelegateGate.h"
#include "pepper/PrDisplayRemoteAudio.h"
#include "pepper/PrDisplayRemoteCamera.h"
#include "pepper/PrSessionDisplay.h"
#include "protocol/RepDebug.h"

namespace quorvex {

namespace {

// Shared by the displays of the process. The set holds plain pointers and keeps no display alive,
// so a reader must take a reference with TryTake while it holds the lock. The two atomics are used
// without the lock.
struct ProcessState {
  Lock lock;
  std::set<PrDisplayRemote*> instances GUARDED_BY(lock);
  SmartPointer<ThreadTaskRunner> videoRunner GUARDED_BY(lock);
  SmartPointer<ThreadTaskRunner> audioRunner GUARDED_BY(lock);
  PrDisplayRemote::Limits limits GUARDED_BY(lock);
  std::atomic<int> defaultQuality{PrDisplay::kInitialDefaultQuality};
  std::atomic<uint64_t> queuedFrameBytes{0};
};

// Never destroyed: displays may outlive static destruction on other threads.
ProcessState& State() {
  static ProcessState* const state = new ProcessState();
  return *state;
}

}  // namespace

// Reaches the display from the main thread's memory-warning registry, which
// keeps a plain pointer: the link lives until the registry has let go of it,
// and forgets the display when the display's last release begins.
class PrDisplayRemote::MemoryWarningLink : public SmartObjectBase, public MemoryWarningObserver {
 public:
  explicit MemoryWarningLink(PrDisplayRemote* display) : m_display(display) {}

  // Attaches at once on the main thread, else from a posted closure.
  static void Attach(const SmartPointer<MemoryWarningLink>& link) {
    if (TaskRunner::GetMainTaskRunner() && TaskRunner::GetMainTaskRunner()->IsCurrentThread()) {
      MemoryWarning::Get()->Attach(link.get(), false);
      return;
    }
    TaskRunner::PostClosureInMainThread(FROM_HERE, [link] { MemoryWarning::Get()->Attach(link.get(), false); });
  }
  // Always posted, so that it follows an attach still waiting in the queue.
  static void Detach(const SmartPointer<MemoryWarningLink>& link) {
    // Cleared before the detach is posted, so a warning that arrives in between finds no display.
    // The closure's reference keeps the link alive until the registry has dropped its plain
    // pointer.
    link->Clear();
    TaskRunner::PostClosureInMainThread(FROM_HERE, [link] { MemoryWarning::Get()->Detach(link.get()); });
  }

  void DidReceiveMemoryWarning() override {
    SmartPointer<PrDisplayRemote> display;
    {
      ScopeLocker locker(m_lock);
      // Taken under the lock: the display's destructor has to pass through Clear, so the pointer
      // stays valid here even when the last release has begun, in which case TryTake gives null.
      display = SmartPointer<PrDisplayRemote>::TryTake(m_display);
    }
    // Called after the lock is left. The reference taken may turn out to be the last one, and the
    // destructor it then runs needs this lock in Clear.
    if (display) display->DidReceiveMemoryWarning();
  }

 private:
  void Clear() {
    ScopeLocker locker(m_lock);
    m_display = nullptr;
  }

  Lock m_lock;
  PrDisplayRemote* m_display GUARDED_BY(m_lock);
};

PrDisplayRemote::Limits PrDisplayRemote::GetLimits() {
  ScopeLocker locker(State().lock);
  return State().limits;
}

void PrDisplayRemote::SetLimits(const Limits& limits) {
  ScopeLocker locker(State().lock);
  State().limits = limits;
}

SmartPointer<ThreadTaskRunner> PrDisplayRemote::VideoTaskRunner() {
  ScopeLocker locker(State().lock);
  // Made on first use, under the lock, so that two displays cannot each make one. The single
  // runner decodes the frames of all displays one after another.
  if (!State().videoRunner) State().videoRunner = ThreadTaskRunner::Create("PrDisplayVideoDecoder");
  return State().videoRunner;
}

SmartPointer<ThreadTaskRunner> PrDisplayRemote::AudioTaskRunner() {
  ScopeLocker locker(State().lock);
  if (!State().audioRunner) State().audioRunner = ThreadTaskRunner::Create("PrDisplayAudioDecoder");
  return State().audioRunner;
}

PrDisplayRemote::PrDisplayRemote(SmartPointer<PrSessionDisplay> session, PrDisplayRemoteDelegate* delegate)
    : m_gate(std::make_unique<PrDisplayDelegateGate>(delegate)),
      m_memoryWarningLink(new MemoryWarningLink(this)),
      m_audio(std::make_unique<PrDisplayRemoteAudio>(*this)),
      m_camera(std::make_unique<PrDisplayRemoteCamera>(*this)) {
  VideoTaskRunner();
  AudioTaskRunner();
  // The fast event channel (a layer below) reads a display's object id
  // through this query.
  static std::once_flag idQuery;
  std::call_once(idQuery, [] {
    FastEventChannelClient::SetDisplayObjectIdQuery([](PrDisplay* display) -> uint32_t {
      // An id of 0 stands for no display or a display without an object.
      SmartPointer<RepObject> object = display ? display->GetRepObject() : nullptr;
      return object ? object->GetObjectId() : 0u;
    });
  });
  {
    ScopeLocker locker(m_lock);
    m_session = std::move(session);
    // The display's reference on itself: it stays alive without outside holders until Delete moves
    // this out.
    m_self = this;
  }
  {
    ScopeLocker locker(State().lock);
    State().instances.insert(this);
  }
  MemoryWarningLink::Attach(m_memoryWarningLink);
}

PrDisplayRemote::~PrDisplayRemote() {
  MemoryWarningLink::Detach(m_memoryWarningLink);
  ScopeLocker locker(State().lock);
  // Erased under the lock that SetDefaultVideoQuality holds while it walks the set, so a pointer
  // found there still points to a display whose memory exists.
  State().instances.erase(this);
}

void PrDisplayRemote::SetDefaultVideoQuality(VideoQuality quality) {
  // Stored before the set is read: a display that registers too late for the walk below reads the
  // new default in InitFromLocal.
  State().defaultQuality.store(quality, std::memory_order_release);
  std::vector<SmartPointer<PrDisplayRemote>> live;
  {
    ScopeLocker locker(State().lock);
    for (PrDisplayRemote* display : State().instances) {
      // A display whose last release has begun is skipped.
      if (SmartPointer<PrDisplayRemote> taken = SmartPointer<PrDisplayRemote>::TryTake(display)) {
        live.push_back(std::move(taken));
      }
    }
  }
  // Done outside the lock, since dropping a reference here may run a display's destructor, which
  // takes the same lock.
  for (const SmartPointer<PrDisplayRemote>& display : live) {
    display->SetVideoQuality(quality);
    // Marked directly, without relying on the attribute watch that Connect sets up.
    display->MarkSettingsDirty();
  }
}

PrDisplay::VideoQuality PrDisplayRemote::GetDefaultVideoQuality() {
  return State().defaultQuality.load(std::memory_order_acquire);
}

size_t PrDisplayRemote::LiveDisplayCountForTesting() {
  ScopeLocker locker(State().lock);
  return State().instances.size();
}

void PrDisplayRemote::MarkSettingsDirty() {
  // Two flags, so that taking up the change for video leaves it pending for audio, and the other
  // way round.
  m_videoSettingsDirty.store(true, std::memory_order_release);
  m_audioSettingsDirty.store(true, std::memory_order_release);
}

void PrDisplayRemote::InitFromLocal(RepContext* context, int instanceId) {
  PrDisplay::InitFromLocal(context, instanceId);
  // The base call makes the object that carries the attribute, so the default can only be set
  // after it.
  SetVideoQuality(GetDefaultVideoQuality());
}

void PrDisplayRemote::Connect(RepContext* context, unsigned instanceId) {
  // The object must exist before its attribute can be watched, and the delegate hears of the
  // display last, when GetRepObject already has an object to give.
  InitFromLocal(context, static_cast<int>(instanceId));
  WatchAttribute(kAttributeVideoQuality);
  PrDisplayDelegateGate::Call delegate(*m_gate);
  if (delegate) delegate->OnPrDisplayDidCreate(this);
}

void PrDisplayRemote::OnAttributeChanged(SmartPointer<RepObject>, int32_t key, const PackValue&) {
  if (key == kAttributeVideoQuality) MarkSettingsDirty();
}

void PrDisplayRemote::SetDelegate(PrDisplayRemoteDelegate* delegate) {
  // A call that took the old delegate may still be in it.
  m_gate->Set(delegate);
}

void PrDisplayRemote::Delete() {
  SmartPointer<PrDisplayRemote> self;
  SmartPointer<PrSessionDisplay> session;
  // The capture threads and the camera's refresh hold references: they end
  // first, and no capture request follows the will-delete call.
  StopCapture();
  // Close answers the delegate only the first time, so the will-delete call is made once even when
  // OnObjectDeleted comes before Delete or Delete runs twice.
  if (PrDisplayRemoteDelegate* delegate = m_gate->Close()) delegate->OnPrDisplayWillDelete(this);
  {
    ScopeLocker locker(m_lock);
    // Both references are moved out under the lock but released at the end of the method, outside
    // it. Locals go in reverse order, the session first and then self, so the display outlives
    // every statement here.
    session = std::move(m_session);
    self = std::move(m_self);
  }
  PrDisplay::Delete();
  if (session) session->ForgetDisplay(this);
  // The reference the display held on itself goes last, with the session's.
}

void PrDisplayRemote::OnObjectDeleted(SmartPointer<RepObject>) {
  // No call comes after the will-delete call; Delete finds the delegate
  // gone.
  if (PrDisplayRemoteDelegate* delegate = m_gate->Close()) delegate->OnPrDisplayWillDelete(this);
  Delete();
}

void PrDisplayRemote::StopCapture() {
  m_audio->EndCapture();
  m_camera->EndCapture();
  // The flag goes up before the wait. A capture step enters the gate first and reads the flag
  // second, so a step that missed the flag is already counted and gets waited for.
  m_captureStopped.store(true);
  // A capture request that read the delegate before may still be in it.
  m_gate->WaitForCalls();
}

bool PrDisplayRemote::IsCaptureLost() {
  SmartPointer<RepObject> object = GetRepObject();
  // Answers true for a display without an object, so a capture thread also ends when it outlasts
  // the object.
  if (!object || object->IsDeleted()) return true;
  SmartPointer<PrSessionDisplay> session;
  {
    ScopeLocker locker(m_lock);
    session = m_session;
  }
  // A display without a session, as after Delete, is not lost on that account; the object test
  // above decides then. The state is asked for outside the lock, on a reference copied under it.
  return session && session->GetState() == PrSessionDisplay::kStateDropped;
}

void PrDisplayRemote::OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package) {
  // Owned from the first line, so every way out frees the package, unless a case below moves it
  // on. A package too short to hold its kind byte is dropped.
  std::unique_ptr<BlockStream> owned(package);
  BlockStream::Iterator it = owned->GetIterator();
  unsigned char kind = 0xFF;
  it >> kind;
  if (it.HasParseError()) return;
  switch (kind) {
    case kPackageContentFormat: ReceiveContentFormat(it); break;
    // The whole package moves on because decoding happens later on the video runner, where
    // DoDecodeVideo reads it again from the kind byte. Kinds that are parsed at once only get the
    // iterator.
    case kPackageVideoFrame: ReceiveVideoFrame(std::move(object), std::move(owned)); break;
    case kPackageFileChooser: ReceiveFileChooser(it); break;
    case kPackageAudioFormat: m_audio->ReceiveFormat(it, false); break;
    case kPackageStreamFormat: m_audio->ReceiveFormat(it, true); break;
    case kPackageAudioData:
    case kPackageStreamData: m_audio->ReceiveData(std::move(owned)); break;
    case kPackageVideoAck: m_camera->ReceiveAck(it); break;
    case kPackageStreamAck: m_audio->ReceiveMicAck(it); break;
    case kPackageCameraEnable:
    case kPackageMicEnable: {
      bool on = false;
      it >> on;
      // A switch that cannot be read changes nothing: neither camera nor microphone is turned on
      // or off.
      if (it.HasParseError()) break;
      if (kind == kPackageCameraEnable) {
        SetVideoCameraEnabled(on);
      } else {
        SetAudioMicEnabled(on);
      }
      break;
    }
    // Every other kind is not the host's to send.
    default: break;
  }
}

void PrDisplayRemote::ReceiveContentFormat(BlockStream::Iterator& it) {
  int width = 0;
  int height = 0;
  bool opaque = false;
  bool fullScreen = false;
  it >> width >> height >> opaque >> fullScreen;
  // Posted rather than run here, so that it takes its place behind the frames that arrived earlier
  // and those still find the decoder of their own format. The closure's reference keeps the
  // display alive until it has run.
  VideoTaskRunner()->PostClosure(FROM_HERE, [self = SmartPointer<PrDisplayRemote>(this), width, height, opaque,
                                             fullScreen] { self->DoSetupVideoFormat(width, height, opaque, fullScreen); });
}

void PrDisplayRemote::ReceiveVideoFrame(SmartPointer<RepObject> object, std::unique_ptr<BlockStream> package) {
  const uint32_t bytes = package->GetSize();
  const Limits limits = GetLimits();
  // Counted first and tested after, so that frames arriving at the same time on several displays
  // see each other's bytes. The frame count belongs to this display, the byte count to the whole
  // process.
  const uint32_t queued = m_queuedFrames.fetch_add(1, std::memory_order_acq_rel);
  const uint64_t queuedBytes = State().queuedFrameBytes.fetch_add(bytes, std::memory_order_acq_rel);
  // Both counters answer their value before the addition. With a limit of 3 frames, the third sees
  // 2 and is queued, the fourth sees 3 and is refused. With 900 bytes queued and a limit of 1000,
  // a frame of 100 still fits and one of 101 does not.
  if (queued >= limits.maxQueuedFramesPerDisplay || queuedBytes + bytes > limits.maxQueuedFrameBytes) {
    // A refused frame gives its share back at once, since it never reaches DoDecodeVideo.
    FrameLeftQueue(bytes);
    BlockStream::Iterator it = package->GetIterator();
    unsigned char kind = 0;
    uint32_t frameNumber = 0;
    it >> kind >> frameNumber;
    // Once per backlog: a flooding host would otherwise log every frame.
    if (!m_backlogLogged.exchange(true, std::memory_order_acq_rel)) {
      DebugStringPrintf("WARNING! PrDisplayRemote 0x%x: %u frames (%llu bytes) wait for decoding; frame %u and "
                        "later ones are acknowledged undecoded.",
                        object ? object->GetObjectId() : 0u, queued, static_cast<unsigned long long>(queuedBytes),
                        frameNumber);
    }
    // Sent from the receiving thread, so it can overtake the acks of earlier frames that still
    // wait for decoding.
    SendVideoAck(frameNumber);
    return;
  }
  std::unique_ptr<RepMessageProfileData> profile;
  if (RepDebug::Instance()->ProfilePackageTransmitionDelay() && object) {
    profile.reset(object->CopyCurrentMessageProfileData());
  }
  // The size travels with the package, so that FrameLeftQueue subtracts exactly what was added
  // above.
  VideoTaskRunner()->PostClosure(
      FROM_HERE, [self = SmartPointer<PrDisplayRemote>(this), package = std::move(package), profile = std::move(profile),
                  bytes]() mutable { self->DoDecodeVideo(std::move(package), std::move(profile), bytes); });
}

void PrDisplayRemote::FrameLeftQueue(uint32_t bytes) {
  // fetch_sub answers the value before, so 1 means that the last waiting frame has left. The
  // backlog is over then, and the next one is logged again.
  if (m_queuedFrames.fetch_sub(1, std::memory_order_acq_rel) == 1) m_backlogLogged.store(false, std::memory_order_release);
  State().queuedFrameBytes.fetch_sub(bytes, std::memory_order_acq_rel);
}

void PrDisplayRemote::ReceiveFileChooser(BlockStream::Iterator& it) {
  bool allowMultiple = false;
  PackValue types;
  it >> allowMultiple >> types;
  // A value of another type counts as no accepted types given.
  const std::string acceptTypes = types.IsString() ? types.GetString() : std::string();
  {
    ScopeLocker locker(m_lock);
    // Set before the delegate is asked, so that it may answer with EndFileChooser from within the
    // call. The lock is left first, because EndFileChooser takes it.
    m_fileChooserOpen = true;
  }
  PrDisplayDelegateGate::Call delegate(*m_gate);
  if (delegate) delegate->OnPrDisplayShowFileChooser(this, allowMultiple, acceptTypes);
}

void PrDisplayRemote::DoSetupVideoFormat(int width, int height, bool opaque, bool fullScreen) {
  QV_ASSERT_ON_RUNNER(VideoTaskRunner());
  // Both decoders go, whatever the new format is: DoDecodeVideo chooses by which one is present,
  // so they must not be set together. Starting afresh also drops the state built up from earlier
  // frames.
  m_vp8Decoder = nullptr;
  m_alphaDecoder = nullptr;
  if (opaque) {
    m_vp8Decoder = GxDecoderVP8::Create();
  } else {
    m_alphaDecoder = GxDecoderTransparentVP8::Create();
  }
  PrDisplayDelegateGate::Call delegate(*m_gate);
  // Told on the video runner, so the delegate knows the new format before it gets a frame decoded
  // with it.
  if (delegate) delegate->OnPrDisplaySetContentFormat(this, width, height, opaque, fullScreen);
}

void PrDisplayRemote::DoDecodeVideo(std::unique_ptr<BlockStream> package,
                                    std::unique_ptr<RepMessageProfileData> profile, uint32_t bytes) {
  QV_ASSERT_ON_RUNNER(VideoTaskRunner());
  BlockStream::Iterator it = package->GetIterator();
  unsigned char kind = 0;
  uint32_t frameNumber = 0;
  uint32_t timestamp = 0;
  it >> kind >> frameNumber >> timestamp;
  if (profile) profile->SetTimestamp(RepMessage::PROFILE_EVENT_USER_DECODE_VIDEO, GetTickTimestamp());
  SmartPointer<GxYuvBitmap> color;
  SmartPointer<GxYuvBitmap> alpha;
  // A frame that cannot be parsed or decoded, or that comes before any format, leaves color null.
  // It skips the delegate but is still acknowledged and taken off the queue below.
  if (!it.HasParseError()) {
    if (m_vp8Decoder) {
      if (m_vp8Decoder->DecodeFrame(it, it.GetRemainSize())) {
        std::list<SmartPointer<GxYuvBitmap>> frames;
        m_vp8Decoder->GetRawFrame(frames);
        // One package may yield several pictures; only the last in the list is shown.
        if (!frames.empty()) color = frames.back();
      }
    } else if (m_alphaDecoder) {
      if (m_alphaDecoder->DecodeFrame(it, it.GetRemainSize())) m_alphaDecoder->GetRawFrame(color, alpha);
    }
  }
  if (profile) profile->SetTimestamp(RepMessage::PROFILE_EVENT_USER_QUEUE_VIDEO, GetTickTimestamp());
  {
    PrDisplayDelegateGate::Call delegate(*m_gate);
    // The record is released only as an argument of this call, so it changes hands only if the
    // delegate is really called. Otherwise profile still owns it and the line after the block
    // returns it. For an opaque format alpha is null.
    if (delegate && color) delegate->OnPrDisplayUpdateContent(this, timestamp, color, alpha, profile.release());
  }
  // A record no delegate took goes back to the object (freed without one).
  ReturnProfileData(profile.release());
  // Sent after the delegate's call has returned, so the ack follows the handover of the frame. The
  // frame leaves the count last and so still counts against the limits while it is being decoded.
  SendVideoAck(frameNumber);
  FrameLeftQueue(bytes);
}

void PrDisplayRemote::SendVideoAck(uint32_t frameNumber) {
  SmartPointer<RepObject> object = GetRepObject();
  // Without an object there is nothing to send the ack on, and it is dropped.
  if (!object) return;
  auto* ack = new BlockStream;
  *ack << static_cast<unsigned char>(kPackageVideoAck) << static_cast<unsigned int>(frameNumber);
  object->SendPackage(ack);
  SmartPointer<RepContext> context(object->GetContext());
  // Flushed at once, so that the ack does not wait for other traffic on the context.
  if (context) context->Flush();
}

void PrDisplayRemote::ReturnProfileData(RepMessageProfileData* profile) {
  // Null is normal here: DoDecodeVideo passes it when the delegate took the record or none was
  // made.
  if (!profile) return;
  if (SmartPointer<RepObject> object = GetRepObject()) {
    object->ReturnMessageProfileData(profile);
  } else {
    delete profile;
  }
}

void PrDisplayRemote::SendFullscreenInputEvent(const BrowserInputEvent& event) {
  if (SmartPointer<RepObject> object = GetRepObject()) {
    auto* package = new BlockStream;
    *package << static_cast<unsigned char>(kPackageInputEvent) << PackValue(event);
    object->SendPackage(package);
    SmartPointer<RepContext> context(object->GetContext());
    if (context) context->Flush();
  }
  // The fast channel is tried in addition to the package, and also when the display has no object.
  SendFullscreenEventOnFastChannel(event);
}

bool PrDisplayRemote::SendFullscreenEventOnFastChannel(const BrowserInputEvent& event) {
  SmartPointer<PrSessionDisplay> session;
  {
    ScopeLocker locker(m_lock);
    // Copied under the lock and used outside it, since Delete may move the session out at the same
    // time. The copy keeps it alive for the send.
    session = m_session;
  }
  if (!session) return false;
  SmartPointer<FastEventChannelClient> channel = session->GetFastEventChannelClient();
  return channel && channel->SendFlashFullscreenEvent(this, event);
}

void PrDisplayRemote::SendLeaveFullscreen() {
  if (SmartPointer<RepObject> object = GetRepObject()) {
    auto* package = new BlockStream;
    *package << static_cast<unsigned char>(kPackageLeaveFullscreen);
    object->SendPackage(package);
  }
}

bool PrDisplayRemote::EndFileChooser(const std::vector<SmartPointer<PrFileTransfer>>& transfers) {
  SmartPointer<RepObject> object = GetRepObject();
  if (!object || object->IsDeleted()) return false;
  {
    ScopeLocker locker(m_lock);
    // Tested and cleared in one locked step, so each request of the host gets one answer: of two
    // threads ending the chooser together, the second gets false and sends nothing.
    if (!m_fileChooserOpen) return false;
    m_fileChooserOpen = false;
  }
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kPackageFileChooserResult) << static_cast<unsigned int>(transfers.size());
  // Each transfer writes one name, an absent one an empty string, so the names always match the
  // count written before. Two transfers with the second null give the count 2, a name and an empty
  // name; an empty list gives the count 0 alone.
  for (const SmartPointer<PrFileTransfer>& transfer : transfers) {
    *package << PackValue(transfer ? transfer->GetTransferredFileName() : std::string());
  }
  object->SendPackage(package);
  return true;
}

// The audio and camera parts.

SmartPointer<PrDisplay::AudioInputStream> PrDisplayRemote::GetAudioInputStream(uint32_t streamId) {
  return m_audio->GetInputStream(streamId);
}

size_t PrDisplayRemote::AudioInputStreamCountForTesting() { return m_audio->InputStreamCount(); }

SmartPointer<PrDisplay::AudioOutputStream> PrDisplayRemote::GetAudioOutputStream() {
  return m_audio->GetOutputStream();
}

// Reached from the host's switch in OnReceivePackage as well as from direct callers.
void PrDisplayRemote::SetAudioMicEnabled(bool on) { m_audio->SetMicEnabled(on); }

void PrDisplayRemote::SendAudio(uint32_t sampleRate, RecycleBuffer* buffer) { m_audio->SendAudio(sampleRate, buffer); }

void PrDisplayRemote::SetVideoCameraEnabled(bool on) { m_camera->SetEnabled(on); }

// The camera thread's frames come in here too, as opaque, not full screen and with an empty
// completion.
void PrDisplayRemote::UpdateContent(SmartPointer<GxYuvBitmap> frame, int width, int height, bool opaque,
                                    bool fullScreen, Closure completion) {
  m_camera->UpdateContent(std::move(frame), width, height, opaque, fullScreen, std::move(completion));
}

void PrDisplayRemote::DidReceiveMemoryWarning() {
  m_memoryWarnings.fetch_add(1, std::memory_order_acq_rel);
  m_camera->DidReceiveMemoryWarning();
}

bool PrDisplayRemote::HasMicThreadForTesting() { return m_audio->HasMicThread(); }

bool PrDisplayRemote::WaitForCaptureThreadsToEndForTesting(uint32_t ms) {
  // The list holds references of its own, so neither thread object can go while it is waited for.
  // The time applies to each thread: with 500 ms the call may take up to 1000. A thread that was
  // never started is skipped.
  for (const SmartPointer<WaitableThread>& thread : {m_audio->MicThread(), m_camera->CaptureThread()}) {
    if (thread && !thread->WaitForTimeout(ms)) return false;
  }
  return true;
}

bool PrDisplayRemote::HasCameraThreadForTesting() { return m_camera->HasCaptureThread(); }

size_t PrDisplayRemote::QueuedCameraFramesForTesting() { return m_camera->QueuedFrames(); }

uint32_t PrDisplayRemote::CameraFramesSentForTesting() { return m_camera->FramesSent(); }

bool PrDisplayRemote::IsUpdateInFlightForTesting() { return m_camera->IsUpdateInFlight(); }

PrDisplayRemote::CameraEncoderSettings PrDisplayRemote::LastCameraSettingsForTesting() {
  return m_camera->LastSettings();
}

}  // namespace quorvex
