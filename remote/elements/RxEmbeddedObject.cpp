/*
 * Receives an embedded element's attributes and compressed picture frames from the peer and turns
 * them into bitmaps and delegate calls. Packages arrive on the "RxContext" runner; codec, content
 * size and frames go on to one decompressor runner, where they are decoded, acknowledged and
 * queued. A completion task, timed from the server's clock, then takes the frame from its queue:
 * RGB frames on the replication socket thread, YUV frames on the main thread. Delegate calls are
 * made on the main thread. m_lock guards the queues, the work and current bitmaps, the clip rect
 * and the pause, because decoding, completion and memory release run on different threads.
 */
#include "remote/elements/RxEmbeddedObject.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/thread/Thread.h"
#include "base/thread/ThreadCheck.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxDecoderPng.h"
#include "platform/foundation/Clock.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObjectCG.h"

namespace quorvex {

namespace {

// Free memory that must remain after one more content-size frame; ShouldSkipForMemory looks at it
// together with the process's own share of memory.
constexpr int64_t kMinFreeMemory = 8 * 1024 * 1024;

// Process-wide settings shared by all objects. Callers copy a member out under the mutex and call
// it after unlocking, so a callback can come back into the setters without blocking on this
// non-recursive mutex.
struct ProcessState {
  std::mutex mutex;
  RxEmbeddedObjectRemoteDelegateFactory* factory = nullptr;
  SmartPointer<ThreadTaskRunner> decompressor;
  std::function<bool(RepContext*, uint32_t)> frameDeleted;
  std::function<MemoryStatus()> memoryStatus;
};

ProcessState& State() {
  // Allocated once and not deleted, so threads still running at process exit can go on using it.
  static ProcessState* state = new ProcessState();
  return *state;
}

// The live objects, ordered by address, under a lock of their own.
struct LiveObjects {
  // Taken before an object's m_lock, as in FreeAllImageResources. Code that holds an m_lock must
  // not ask for this one, or the two orders can deadlock.
  Lock lock;
  std::set<RxEmbeddedObjectRemote*> objects;
};

LiveObjects& Live() {
  static LiveObjects* live = new LiveObjects();
  return *live;
}

bool InMainThread() { return WaitableThread::InMainThread(); }

// A signed 32-bit frame-id difference: positive when a is newer than b.
bool IsNewer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// A negative ms moves the time back through unsigned wraparound: t = 1000 with ms = -10 gives 990.
// AdjustClock and SendAck depend on this.
TickTimestamp Later(TickTimestamp t, int32_t ms) {
  return TickTimestamp(t.GetMilliseconds() + static_cast<uint32_t>(ms));
}

}  // namespace

// Value conversions.

uint32_t EmbeddedAttributeToUnsigned(const PackValue& value) {
  // Negative integers wrap instead of clamping: -1 becomes 4294967295. A 64-bit value keeps its
  // low 32 bits, so 4294967297 becomes 1.
  if (value.IsInt32()) return static_cast<uint32_t>(value.GetInt32());
  if (value.IsInt64()) return static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
  if (value.IsDouble()) {
    const double d = value.GetDouble();
    // Written as a negated comparison so that NaN ends here too, as do zero and negative values.
    // Together with the upper clamp this keeps the cast below within range; converting an
    // out-of-range double is undefined.
    if (!(d > 0)) return 0;
    if (d > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(d);
  }
  return 0;
}

bool EmbeddedAttributeToBool(const PackValue& value) {
  if (value.IsInt32()) return value.GetInt32() != 0;
  if (value.IsInt64()) return value.GetInt64() != 0;
  if (value.IsDouble()) return value.GetDouble() != 0.0;
  // A value that is not a number counts as false, whatever it holds.
  return false;
}

float EmbeddedAttributeToFloat(const PackValue& value) {
  // Integers beyond 24 bits lose their low digits in a float: 16777217 becomes 16777216.
  if (value.IsInt32()) return static_cast<float>(value.GetInt32());
  if (value.IsInt64()) return static_cast<float>(value.GetInt64());
  if (value.IsDouble()) return static_cast<float>(value.GetDouble());
  return 0;
}

// RxEmbeddedObject.

void RxEmbeddedObject::CreateRemote(SmartPointer<RepObject> repObject) {
  if (!repObject) return;
  // The pointer is not kept here. The object stays alive on its own reference until OnDeleted
  // releases it.
  auto* object = new RxEmbeddedObjectCG(std::move(repObject));
  // Kept out of the constructor because the posted closure takes a counted reference and later
  // hands the object to a delegate, which needs the derived class to be complete.
  object->PostCreateDelegate();
}

void RxEmbeddedObject::SetFrameRect(const RxIntRect& rect) {
  // An unchanged rect sends nothing. The new rect is stored before the check for a replicated
  // object, so one set without such an object is remembered but not sent.
  if (rect == m_frameRect) return;
  m_frameRect = rect;
  if (!GetRepObject()) return;
  auto* package = new BlockStream();
  *package << static_cast<unsigned char>(kPackageFrameRect) << PackValue(rect);
  GetRepObject()->SendPackage(package);
}

// RxEmbeddedObjectRemote.

TickTimestamp RxEmbeddedObjectRemote::Now() {
  // The milliseconds are cut to 32 bits and wrap after about 49.7 days, so times here are compared
  // through their differences, not as plain numbers.
  return TickTimestamp(static_cast<uint32_t>(platform::Clock::NowMillis()));
}

// The factory is not owned. CreateDelegate calls it after dropping the mutex, so it must stay
// alive beyond a later call that replaces it.
void RxEmbeddedObjectRemote::SetDelegateFactory(RxEmbeddedObjectRemoteDelegateFactory* factory) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().factory = factory;
}

void RxEmbeddedObjectRemote::SetFrameDeletedQuery(std::function<bool(RepContext*, uint32_t)> query) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().frameDeleted = std::move(query);
}

// An empty function brings back the real GetMemoryStatus.
void RxEmbeddedObjectRemote::SetMemoryStatusSourceForTesting(std::function<MemoryStatus()> source) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().memoryStatus = std::move(source);
}

// One runner, made on first use and shared by all objects. State keeps the reference, so the raw
// pointer returned stays valid.
ThreadTaskRunner* RxEmbeddedObjectRemote::DecompressorRunner() {
  std::lock_guard<std::mutex> lock(State().mutex);
  if (!State().decompressor) State().decompressor = ThreadTaskRunner::Create("EmbeddedObjectDecompressor");
  return State().decompressor.get();
}

void RxEmbeddedObjectRemote::FreeAllImageResources(int32_t durationMs) {
  // The list lock is held for the whole loop. DeleteThis needs the same lock to take an object off
  // the list, so an object cannot be destroyed while the loop is working on it.
  ScopeLocker locker(Live().lock);
  for (RxEmbeddedObjectRemote* object : Live().objects) object->FreeImageResource(durationMs);
}

RxEmbeddedObjectRemote::RxEmbeddedObjectRemote(SmartPointer<RepObject> repObject)
    : RxEmbeddedObject(std::move(repObject)), RxDynamicResourceImpl(this), m_fpsWindowStart(Now()) {
  // Creates the shared runner now if no earlier object has, so it exists before the first package
  // comes in.
  DecompressorRunner();
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (rep) {
    ThreadTaskRunner* runner = RxContext::SharedTaskRunner();
    rep->SetAttributeCallback(kAttributeParentFrame, this, &RxEmbeddedObjectRemote::OnParentFrame, runner);
    rep->SetAttributeCallback(kAttributeVisible, this, &RxEmbeddedObjectRemote::OnVisible, runner);
    rep->SetAttributeCallback(kAttributeZIndex, this, &RxEmbeddedObjectRemote::OnZIndex, runner);
    rep->SetAttributeCallback(kAttributeTransparent, this, &RxEmbeddedObjectRemote::OnTransparent, runner);
    rep->SetAttributeCallback(kAttributeOpacity, this, &RxEmbeddedObjectRemote::OnOpacity, runner);
    rep->SetPackageCallback(this, &RxEmbeddedObjectRemote::OnPackage, runner);
    rep->SetDeleteCallback(this, &RxEmbeddedObjectRemote::OnDeleted, runner);
  }
  ScopeLocker locker(Live().lock);
  Live().objects.insert(this);
}

RxEmbeddedObjectRemote::~RxEmbeddedObjectRemote() = default;

void RxEmbeddedObjectRemote::DeleteThis() const {
  {
    // The object leaves the live set before destruction begins; in the destructor it would be too
    // late, since FreeAllImageResources could reach an object whose derived part is already gone.
    // The inner scope drops the lock before the base class deletes the object.
    ScopeLocker locker(Live().lock);
    Live().objects.erase(const_cast<RxEmbeddedObjectRemote*>(this));
  }
  RxEmbeddedObject::DeleteThis();
}

void RxEmbeddedObjectRemote::PostCreateDelegate() {
  SmartPointer<RxEmbeddedObjectRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self] { self->CreateDelegate(); });
}

void RxEmbeddedObjectRemote::CreateDelegate() {
  QV_ASSERT_MAIN_THREAD();
  // An object that already has a delegate keeps it, and that delegate is still told of the
  // creation below.
  if (!m_delegate) {
    RxEmbeddedObjectRemoteDelegateFactory* factory;
    {
      std::lock_guard<std::mutex> lock(State().mutex);
      factory = State().factory;
    }
    if (factory) m_delegate = factory->CreateRxEmbeddedObjectRemoteDelegateForWindowedObject();
  }
  if (m_delegate) m_delegate->RxEmbeddedObjectRemoteDidCreate(this);
}

// Attributes: converted and passed on on the main thread; nothing stored.
void RxEmbeddedObjectRemote::OnAttribute(SmartPointer<RepObject> object, const PackValue& value, int32_t key) {
  // Off the main thread the call posts itself again with its own copies of the value and
  // references, because m_delegate is used on the main thread.
  if (!InMainThread()) {
    SmartPointer<RxEmbeddedObjectRemote> self(this);
    TaskRunner::PostClosureInMainThread(FROM_HERE, [self, object, value, key] {
      self->OnAttribute(object, value, key);
    });
    return;
  }
  // With no delegate the change is dropped, not kept for later. IsTransparent does not depend on
  // this path, as it reads the attribute from the replicated object.
  if (!m_delegate) return;
  switch (key) {
    case kAttributeParentFrame: {
      const uint32_t frameId = EmbeddedAttributeToUnsigned(value);
      std::function<bool(RepContext*, uint32_t)> deleted;
      {
        std::lock_guard<std::mutex> lock(State().mutex);
        deleted = State().frameDeleted;
      }
      RepContext* context = object ? object->GetContext() : nullptr;
      // The parent frame may have been deleted before this task ran; the delegate is then not told
      // of the id at all. Without a query installed, the id is passed on unchecked.
      if (deleted && deleted(context, frameId)) return;
      m_delegate->RxEmbeddedObjectRemoteDidSetParentFrame(this, frameId);
      break;
    }
    case kAttributeVisible:
      m_delegate->RxEmbeddedObjectRemoteDidSetVisible(this, EmbeddedAttributeToBool(value));
      break;
    case kAttributeZIndex:
      m_delegate->RxEmbeddedObjectRemoteDidSetZIndex(this, EmbeddedAttributeToUnsigned(value));
      break;
    case kAttributeTransparent:
      m_delegate->RxEmbeddedObjectRemoteDidSetTransparent(this, EmbeddedAttributeToBool(value));
      break;
    case kAttributeOpacity:
      m_delegate->RxEmbeddedObjectRemoteDidSetOpacity(this, EmbeddedAttributeToFloat(value));
      break;
    default:
      break;
  }
}

void RxEmbeddedObjectRemote::OnParentFrame(SmartPointer<RepObject> o, const PackValue& v) {
  OnAttribute(std::move(o), v, kAttributeParentFrame);
}
void RxEmbeddedObjectRemote::OnVisible(SmartPointer<RepObject> o, const PackValue& v) {
  OnAttribute(std::move(o), v, kAttributeVisible);
}
void RxEmbeddedObjectRemote::OnZIndex(SmartPointer<RepObject> o, const PackValue& v) {
  OnAttribute(std::move(o), v, kAttributeZIndex);
}
void RxEmbeddedObjectRemote::OnTransparent(SmartPointer<RepObject> o, const PackValue& v) {
  OnAttribute(std::move(o), v, kAttributeTransparent);
}
void RxEmbeddedObjectRemote::OnOpacity(SmartPointer<RepObject> o, const PackValue& v) {
  OnAttribute(std::move(o), v, kAttributeOpacity);
}

void RxEmbeddedObjectRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  // Takes over the package, so every return below frees it.
  std::unique_ptr<BlockStream> owned(package);
  if (!package) return;
  BlockStream::Iterator it = package->GetIterator();
  uint8_t kind = 0;
  // An empty package has no kind byte and is ignored.
  if (!it.GetData(&kind, 1)) return;
  SmartPointer<RxEmbeddedObjectRemote> self(this);
  // A package cut short is dropped whole, with one line.
  auto cutShort = [&] {
    // Reads past the end only set an error on the iterator, so this is asked after all fields are
    // read and before any of them is used.
    if (!it.HasParseError()) return false;
    DebugStringPrintf("WARNING! RxEmbeddedObject %u: a package of kind %u was cut short and dropped.", ObjectId(),
                      kind);
    return true;
  };
  ThreadTaskRunner* decompressor = DecompressorRunner();
  switch (kind) {
    case kPackageCodecType: {
      uint8_t codec = 0;
      it >> codec;
      if (cutShort()) return;
      // Codec and content rect changes go through the same runner as the frames, so a change sent
      // between two frames also takes effect between them, and the decoders are replaced on the
      // thread that uses them.
      decompressor->PostClosure(FROM_HERE, [self, codec] { self->UpdateCodecType(static_cast<CodecType>(codec)); });
      break;
    }
    case kPackageContentRect: {
      PackValue value;
      it >> value;
      if (cutShort()) return;
      const RxIntRect rect = value.As<RxIntRect>();
      decompressor->PostClosure(FROM_HERE, [self, rect] { self->UpdateContentRect(rect); });
      break;
    }
    case kPackageFrame:
    case kPackageRegionFrame: {
      uint32_t serverTime = 0;
      uint32_t frameId = 0;
      it >> serverTime >> frameId;
      RxIntRect region;
      if (kind == kPackageRegionFrame) {
        PackValue value;
        it >> value;
        region = value.As<RxIntRect>();
      }
      if (cutShort()) return;
      // The distance from the start to the iterator is the size of the header just read: kind,
      // server time, frame id and, for a region frame, the rect. Removing it leaves just the
      // compressed picture.
      const BlockStream::Iterator start = package->GetIterator();
      package->PopFront(static_cast<uint32_t>(it - start));
      // The picture moves to a stream of its own because the package is freed when this method
      // returns, before the decompressor runs. DecompressContent takes ownership of the raw
      // pointer.
      auto* frame = new BlockStream();
      frame->PushBack(package);
      decompressor->PostClosure(FROM_HERE, [self, frameId, serverTime, region, frame] {
        self->DecompressContent(frameId, TickTimestamp(serverTime), region, frame);
      });
      break;
    }
    case kPackageFrameRect: {
      PackValue value;
      it >> value;
      if (cutShort()) return;
      // Stored at once on this runner, while the delegate hears of it later on the main thread.
      m_frameRect = value.As<RxIntRect>();
      DidSetFrameRect(m_frameRect);
      break;
    }
    case kPackageLayerInfo:
      ReceiveLayerInfo(it);
      break;
    default:
      break;
  }
}

void RxEmbeddedObjectRemote::DidSetFrameRect(RxIntRect rect) {
  if (!InMainThread()) {
    SmartPointer<RxEmbeddedObjectRemote> self(this);
    TaskRunner::PostClosureInMainThread(FROM_HERE, [self, rect] { self->DidSetFrameRect(rect); });
    return;
  }
  if (m_delegate) m_delegate->RxEmbeddedObjectRemoteDidSetFrameRect(this, rect);
}

void RxEmbeddedObjectRemote::OnDeleted(SmartPointer<RepObject> object) {
  if (!InMainThread()) {
    SmartPointer<RxEmbeddedObjectRemote> self(this);
    TaskRunner::PostClosureInMainThread(FROM_HERE, [self, object] { self->OnDeleted(object); });
    return;
  }
  // WillDelete is called while m_delegate is still set; clearing it afterwards makes closures
  // still waiting on the main thread skip the delegate. The frames are cleared here only when
  // there is no delegate; otherwise they go with the object at the latest.
  if (m_delegate) {
    RxEmbeddedObjectRemoteDelegate* delegate = m_delegate;
    delegate->RxEmbeddedObjectRemoteWillDelete(this);
    m_delegate = nullptr;
  } else {
    ScopeLocker locker(m_lock);
    ClearFramesLocked();
    m_currentContentBitmap = nullptr;
  }
  // Gives up the object's own reference. Tasks already posted hold references too, so the object
  // lives until the last of them has run.
  Release();
}

// The caller holds m_lock. The work bitmap goes as well, so the next region frame is drawn into a
// new blank bitmap rather than onto old content.
void RxEmbeddedObjectRemote::ClearFramesLocked() {
  m_rgbQueue.clear();
  m_yuvQueue.clear();
  m_workBitmap = nullptr;
}

bool RxEmbeddedObjectRemote::IsTransparent() const {
  const SmartPointer<RepObject>& rep = GetRepObject();
  return rep && EmbeddedAttributeToBool(rep->GetAttribute(kAttributeTransparent));
}

bool RxEmbeddedObjectRemote::IsSupportYuvBitmap() const {
  return m_codecType == kCodecTypeVP8 || m_codecType == kCodecTypeTransparentVP8;
}

bool RxEmbeddedObjectRemote::IsUseYuvBitmap() const { return IsSupportYuvBitmap() && m_preferYuv; }

RxIntPoint RxEmbeddedObjectRemote::GetPositionBasedOnRenderLayer() const {
  return RxHTMLElementObject::GetPositionBasedOnRenderLayer(RxIntPoint(m_frameRect.x, m_frameRect.y));
}

SmartPointer<GxBitmap> RxEmbeddedObjectRemote::GetCurrentContentBitmap() const {
  ScopeLocker locker(m_lock);
  // The reference is copied under the lock, so the caller's bitmap stays alive even if a newer
  // frame replaces it right away.
  return m_currentContentBitmap;
}

size_t RxEmbeddedObjectRemote::GetRgbQueueLength() const {
  ScopeLocker locker(m_lock);
  return m_rgbQueue.size();
}

size_t RxEmbeddedObjectRemote::GetYuvQueueLength() const {
  ScopeLocker locker(m_lock);
  return m_yuvQueue.size();
}

std::list<uint32_t> RxEmbeddedObjectRemote::GetRgbQueueIds() const {
  ScopeLocker locker(m_lock);
  std::list<uint32_t> ids;
  for (const auto& f : m_rgbQueue) ids.push_back(f->frameId);
  return ids;
}

float RxEmbeddedObjectRemote::GetFPS() {
  QV_ASSERT_MAIN_THREAD();
  // Moving the window first lets the rate fall to zero when frames stop, since otherwise only an
  // arriving frame moves it.
  ShiftFPSCounter();
  return static_cast<float>(m_framesLastSecond);
}

void RxEmbeddedObjectRemote::SetPreferYuvBitmap(bool prefer) {
  QV_ASSERT_MAIN_THREAD();
  const bool wasYuv = IsUseYuvBitmap();
  m_preferYuv = prefer;
  // Nothing to clear when the codec has no YUV form or the choice did not change.
  if (!IsSupportYuvBitmap() || wasYuv == IsUseYuvBitmap()) return;
  ScopeLocker locker(m_lock);
  // Empties the queue of the path being left. Completion tasks already posted for those frames
  // find no entry and return.
  if (prefer) {
    m_rgbQueue.clear();
    m_workBitmap = nullptr;
  } else {
    m_yuvQueue.clear();
  }
}

void RxEmbeddedObjectRemote::SetClipRect(const RxFloatRect& rect) {
  {
    ScopeLocker locker(m_lock);
    m_clipRect = rect;
  }
  SmartPointer<RxEmbeddedObjectRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, rect] {
    if (self->m_delegate) self->m_delegate->RxEmbeddedObjectRemoteDidSetClipRect(self.get(), rect);
  });
}

RxFloatRect RxEmbeddedObjectRemote::GetClipRect() const {
  ScopeLocker locker(m_lock);
  return m_clipRect;
}

void RxEmbeddedObjectRemote::FreeImageResource(int32_t durationMs) {
  ScopeLocker locker(m_lock);
  // The pause is set under the same lock that DecompressContent holds when it checks the pause and
  // queues, so a frame still being decoded cannot slip in after the queues are emptied.
  m_pauseUntilTime = Later(Now(), durationMs);
  ClearFramesLocked();
  m_currentContentBitmap = nullptr;
  // Runs with m_lock held, so an implementation must not wait for a thread that needs that lock.
  FreePlatformResource();
}

// Pipeline.

void RxEmbeddedObjectRemote::UpdateCodecType(CodecType codec) {
  if (codec == m_codecType) return;
  // Without a content size no decoder is made; the codec is still stored below, and
  // UpdateContentRect creates the decoder when a size arrives.
  if (m_contentRect.width >= 1 && m_contentRect.height >= 1) {
    m_vp8Decoder = nullptr;
    m_transparentDecoder = nullptr;
    if (codec == kCodecTypeTransparentVP8) {
      m_transparentDecoder = GxDecoderTransparentVP8::Create();
      m_rgbFrameCounter = 0;
    } else if (codec == kCodecTypeVP8) {
      m_vp8Decoder = GxDecoderVP8::Create();
      m_rgbFrameCounter = 0;
    }
  }
  m_codecType = codec;
}

void RxEmbeddedObjectRemote::UpdateContentRect(const RxIntRect& rect) {
  // Only a change of size replaces the decoder. A mere move keeps it, because VP8 frames build on
  // earlier ones. An empty rect is stored without touching the decoder: going from 640x480 to 0x0
  // keeps it, and going back to 640x480 makes a new one.
  if ((rect.width != m_contentRect.width || rect.height != m_contentRect.height) && rect.width >= 1 &&
      rect.height >= 1) {
    m_vp8Decoder = nullptr;
    m_transparentDecoder = nullptr;
    if (m_codecType == kCodecTypeTransparentVP8) {
      m_transparentDecoder = GxDecoderTransparentVP8::Create();
      m_rgbFrameCounter = 0;
    } else if (m_codecType == kCodecTypeVP8) {
      m_vp8Decoder = GxDecoderVP8::Create();
      m_rgbFrameCounter = 0;
    }
  }
  m_contentRect = rect;
}

bool RxEmbeddedObjectRemote::IsPausedNow() const {
  // A null time means no pause was ever set. A pause ends by itself once its time is reached.
  return !m_pauseUntilTime.IsNull() && Now() < m_pauseUntilTime;
}

bool RxEmbeddedObjectRemote::ShouldSkipForMemory(bool log) {
  std::function<MemoryStatus()> source;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    source = State().memoryStatus;
  }
  const MemoryStatus status = source ? source() : GetMemoryStatus();
  // No figure for physical memory means no basis for a decision, so the frame is decoded.
  if (status.physical == 0) return false;
  // Half the physical memory in 64 bits: a 32-bit value would wrap on
  // machines with more than 8 GiB.
  const uint64_t half = status.physical / 2;
  // Four bytes a pixel, computed in 64 bits. The difference below is signed because a frame can
  // need more than is free.
  const int64_t contentBytes = static_cast<int64_t>(m_contentRect.width) * m_contentRect.height * 4;
  const int64_t expectedFree = static_cast<int64_t>(status.free) - contentBytes;
  // Both conditions must hold to skip. With 4 GiB physical, 2.5 GiB resident, 12 MiB free and
  // 1920x1080 content, the frame takes 8294400 bytes and leaves about 4.1 MiB, so it is skipped;
  // with 1.5 GiB resident it would be decoded.
  if (status.processResident <= half || expectedFree >= kMinFreeMemory) return false;
  if (log) {
    DebugStringPrintf("@@ RxEmbeddedObjectRemote[%p] skip frame decode [%dx%d], expected free mem: %fMB.",
                      static_cast<void*>(this), m_contentRect.width, m_contentRect.height,
                      static_cast<double>(expectedFree) / 1048576.0);
  }
  return true;
}

// Milliseconds to wait before showing a frame: server time passed since the reference pair was
// set, less local time passed. With references 1000 and 5000, a frame stamped 1400 seen at 5300
// gives 400 - 300 = 100. A negative result means the frame is late.
int32_t RxEmbeddedObjectRemote::EstimateDelayTime(TickTimestamp serverTime) const {
  if (m_firstNotificationPending) return 0;
  return (serverTime - m_serverReferenceTime) + (m_localReferenceTime - Now());
}

// Steers the wait toward 100 to 300 ms in small steps by moving the local reference. A wait of 500
// moves it back by 10 + 200 / 10 = 30, and the step is capped at 100 from 1200 up. A wait below
// 100 moves it forward by 10. Late frames are left to ArrangeNotifyTask.
void RxEmbeddedObjectRemote::AdjustClock(int32_t d) {
  int32_t move = 0;
  if (d > 300) {
    move = -std::min(100, 10 + (d - 300) / 10);
  } else if (d >= 0 && d < 100) {
    move = 10;
  }
  m_localReferenceTime = Later(m_localReferenceTime, move);
}

void RxEmbeddedObjectRemote::SetTimingForTesting(TickTimestamp server, TickTimestamp local, bool firstPending) {
  m_serverReferenceTime = server;
  m_localReferenceTime = local;
  m_firstNotificationPending = firstPending;
}

SmartPointer<GxBitmap> RxEmbeddedObjectRemote::GetBitmapIfOnTime(BlockStream* stream, const RxIntRect& region,
                                                                 TickTimestamp serverTime) {
  bool skip = IsPausedNow();
  if (ShouldSkipForMemory(false)) skip = true;
  const GxRect rect{region.x, region.y, region.width, region.height};
  switch (m_codecType) {
    case kCodecTypeJpeg:
      // A still image stands alone, so a skipped one need not be decoded at all.
      return skip ? nullptr : GxDecoderJpeg::Decode(stream->GetIterator());
    case kCodecTypePng:
      return skip ? nullptr : GxDecoderPng::Decode(stream->GetIterator());
    case kCodecTypeVP8: {
      if (!m_vp8Decoder) return nullptr;
      BlockStream::Iterator it = stream->GetIterator();
      // VP8 data goes to the decoder even when the picture will be skipped, because later frames
      // depend on it. SkipFrame then discards the result without making a bitmap.
      m_vp8Decoder->DecodeFrame(it, it.GetRemainSize());
      AdjustClock(EstimateDelayTime(serverTime));
      if (skip) {
        m_vp8Decoder->SkipFrame();
        return nullptr;
      }
      std::list<SmartPointer<GxBitmap>> frames;
      m_vp8Decoder->GetFrame(frames, rect);
      // One packet may yield several pictures; the newest is used.
      return frames.empty() ? nullptr : frames.back();
    }
    case kCodecTypeTransparentVP8: {
      if (!m_transparentDecoder) return nullptr;
      BlockStream::Iterator it = stream->GetIterator();
      m_transparentDecoder->DecodeFrame(it, it.GetRemainSize());
      const int32_t d = EstimateDelayTime(serverTime);
      // Unlike the opaque case, a transparent frame that is already late gives no bitmap and
      // leaves the clock alone.
      if (d < 0) return nullptr;
      AdjustClock(d);
      if (skip) {
        m_transparentDecoder->SkipFrame();
        return nullptr;
      }
      SmartPointer<GxBitmap> out;
      m_transparentDecoder->GetFrame(out, rect);
      return out;
    }
    default:
      return nullptr;
  }
}

void RxEmbeddedObjectRemote::DecompressContent(uint32_t frameId, TickTimestamp serverTime,
                                               const RxIntRect& region, BlockStream* stream) {
  std::unique_ptr<BlockStream> owned(stream);
  if (!GetRepObject() || GetRepObject()->IsDeleted()) return;
  // The first frame ties the server's clock to the local one. This comes before SendAck, which
  // measures against the server reference.
  if (m_serverReferenceTime.IsNull()) {
    m_serverReferenceTime = serverTime;
    m_localReferenceTime = Now();
  }
  // Sent before decoding, so a frame that is then skipped, refused or undecodable is acknowledged
  // all the same.
  SendAck(frameId, serverTime);
  if (IsSupportYuvBitmap() && m_preferYuv) {
    DecompressContentInYuvBitmap(frameId, serverTime, owned.release());
    return;
  }
  // A frame without a region (package kind 2) covers the whole content.
  RxIntRect r = region.IsEmpty() ? RxIntRect(0, 0, m_contentRect.width, m_contentRect.height) : region;
  // The counter is compared before it is raised: after kFullFrameInterval frames the next one is
  // treated as covering the whole content, and the count starts again. New VP8 decoders also reset
  // it.
  if (m_rgbFrameCounter++ >= kFullFrameInterval) {
    r = RxIntRect(0, 0, m_contentRect.width, m_contentRect.height);
    m_rgbFrameCounter = 0;
  }
  // The decoded frame and the content-size frame made from it are charged to
  // the session's image budget.
  GxImageBudget::Scope scope(RxContext::Instance()->GetImageBudget().get());
  SmartPointer<GxBitmap> decoded = GetBitmapIfOnTime(owned.get(), r, serverTime);
  // Frees the compressed data before a content-size bitmap may be allocated.
  owned.reset();
  // No bitmap is normal during a pause, when memory is short or for a late frame. Only a budget
  // refusal is reported.
  if (!decoded) {
    if (scope.Refused()) ReportBudgetRefusal();
    return;
  }

  const GxSize contentSize{m_contentRect.width, m_contentRect.height};
  // A still image of a region stays a region even on a whole-content turn:
  // it carries only the region's pixels.
  if (r.width == contentSize.width && r.height == contentSize.height && !(decoded->GetSize() == contentSize) &&
      !region.IsEmpty()) {
    r = region;
  }
  SmartPointer<GxBitmap> frame;
  // A decoded frame that covers the content is used as it is; a smaller one is drawn into a
  // content-size bitmap, so queue entries do not depend on each other.
  if (r.width == contentSize.width && r.height == contentSize.height) {
    frame = decoded;
  } else {
    SmartPointer<GxBitmap> work;
    {
      ScopeLocker locker(m_lock);
      work = m_workBitmap;
    }
    // The work bitmap is queued or on screen: patch a copy of it, never the
    // bitmap itself.
    if (work && work->GetSize() == contentSize) frame = work->Duplicate();
    // Used when there is no work bitmap or its size no longer fits. After a refused copy no second
    // allocation is tried.
    if (!frame && !scope.Refused()) frame = GxBitmap::Create(contentSize.width, contentSize.height, 0);
    if (scope.Refused()) {
      ReportBudgetRefusal();
      return;
    }
    if (!frame || !frame->GetBuffer()) {
      DebugStringPrintf("RxEmbeddedObjectRemote[%p]::DecompressContent allocate bitmap buffer failed.",
                        static_cast<void*>(this));
      return;
    }
    // The result is opaque only if both the patch and the previous work bitmap are; with no work
    // bitmap the patch alone decides.
    frame->SetOpaque(decoded->IsOpaque() && (!work || work->IsOpaque()));
    frame->DrawBitmap(*decoded, GxPoint{r.x, r.y}, true);
  }

  // A frame got through, so the next refusal is logged again.
  m_budgetRefused = false;
  bool queued = false;
  {
    ScopeLocker locker(m_lock);
    // Checked again under the lock, since FreeImageResource may have started a pause while this
    // frame was being decoded.
    if (!IsPausedNow()) {
      // Makes room by dropping random entries. Later region frames lose nothing by it, as they
      // build on m_workBitmap and not on the queue. The dropped frame's completion task finds no
      // entry and does nothing.
      while (m_rgbQueue.size() >= kMaxRgbFrames) {
        auto victim = m_rgbQueue.begin();
        std::advance(victim, static_cast<long>(static_cast<size_t>(rand()) % m_rgbQueue.size()));
        m_rgbQueue.erase(victim);
      }
      m_rgbQueue.push_back(SmartPointer<RgbFrameData>(new RgbFrameData(frameId, r, frame)));
      m_workBitmap = frame;
      queued = true;
    }
  }
  if (queued) {
    SmartPointer<RxEmbeddedObjectRemote> self(this);
    ArrangeNotifyTask(serverTime, [self, frameId, serverTime] { self->DecompressContentCompleted(frameId, serverTime); },
                      false);
  }
}

int32_t RxEmbeddedObjectRemote::ArrangeNotifyTask(TickTimestamp serverTime, Closure task, bool toMainThread) {
  const TickTimestamp now = Now();
  int32_t d = EstimateDelayTime(serverTime);
  TickTimestamp due = d > 0 ? Later(now, d) : now;
  // Keeps notifications in frame order. If the last one is due at 1080 and this frame would be due
  // at 1030, it is moved to 1090; at a current time of 1000 its delay becomes 90.
  if (!m_lastNotificationDueTime.IsNull() && due < m_lastNotificationDueTime) {
    due = Later(m_lastNotificationDueTime, 10);
    d = due - now;
  }
  m_lastNotificationDueTime = due;
  SmartPointer<SocketThread> thread = RxContext::Instance()->GetRepSocketThread();
  // Without a socket thread nothing is posted, not even to the main thread, and -1 is returned.
  if (!thread) return -1;
  // A late frame moves the local reference forward so that the next one with the same lag gets 50
  // ms to spare: d = -30 moves it by 80. Lateness above 1950 ms leaves the clock alone. The 64-bit
  // subtraction cannot overflow for extreme d.
  if (d < 0 && 50 - static_cast<int64_t>(d) <= 2000) m_localReferenceTime = Later(m_localReferenceTime, 50 - d);
  const int32_t delay = d >= 1 ? d : 0;
  if (toMainThread) {
    if (delay > 0) {
      TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, std::move(task), static_cast<uint32_t>(delay));
    } else {
      TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(task));
    }
  } else if (delay > 0) {
    thread->PostDelayedClosure(FROM_HERE, std::move(task), static_cast<uint32_t>(delay));
  } else {
    thread->PostClosure(FROM_HERE, std::move(task));
  }
  // Until the first task is posted EstimateDelayTime returns 0, so the first frame is shown
  // without waiting.
  m_firstNotificationPending = false;
  return delay;
}

// Takes the entry with the given id and drops the older ones before it; the caller holds m_lock.
// With 5, 6 and 8 queued, asking for 6 drops 5, returns 6 and leaves 8. Asking for 7 next returns
// null and still leaves 8 for its own task.
template <class Queue>
typename Queue::value_type RxEmbeddedObjectRemote::TakeFromQueue(Queue& queue, uint32_t frameId) {
  while (!queue.empty()) {
    typename Queue::value_type front = queue.front();
    if (front->frameId == frameId) {
      queue.pop_front();
      return front;
    }
    if (IsNewer(front->frameId, frameId)) break;
    queue.pop_front();
  }
  return nullptr;
}

void RxEmbeddedObjectRemote::DecompressContentCompleted(uint32_t frameId, TickTimestamp) {
  SmartPointer<RgbFrameData> entry;
  {
    ScopeLocker locker(m_lock);
    entry = TakeFromQueue(m_rgbQueue, frameId);
  }
  // The entry may have been dropped to make room or cleared by a pause or a switch to YUV.
  if (!entry) return;
  RxIntRect region = entry->region;
  // The region is in content pixels and the delegate needs frame pixels. With content 800x600
  // shown in a 400x300 frame, the region (101, 50, 200, 100) becomes (51, 25, 100, 50), as lround
  // takes 50.5 away from zero. An empty content size leaves the region unscaled.
  if (m_frameRect.width != m_contentRect.width || m_frameRect.height != m_contentRect.height) {
    if (m_contentRect.width > 0 && m_contentRect.height > 0) {
      const float sx = static_cast<float>(m_frameRect.width) / static_cast<float>(m_contentRect.width);
      const float sy = static_cast<float>(m_frameRect.height) / static_cast<float>(m_contentRect.height);
      region = RxIntRect(static_cast<int32_t>(std::lround(region.x * sx)),
                         static_cast<int32_t>(std::lround(region.y * sy)),
                         static_cast<int32_t>(std::lround(region.width * sx)),
                         static_cast<int32_t>(std::lround(region.height * sy)));
    }
  }
  {
    // The platform class may copy the frame for drawing.
    GxImageBudget::Scope scope(RxContext::Instance()->GetImageBudget().get());
    {
      ScopeLocker locker(m_lock);
      m_currentContentBitmap = entry->bitmap;
      if (IsTransparent()) m_currentContentBitmap->SetOpaque(false);
      // The platform step runs with m_lock held, so the bitmap it works from cannot be swapped or
      // freed meanwhile.
      PostProcessUpdatedContent();
    }
    if (scope.Refused()) ReportBudgetRefusal();
  }
  SmartPointer<RxEmbeddedObjectRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, region] { self->DelegateUpdate(region); });
}

void RxEmbeddedObjectRemote::DelegateUpdate(const RxIntRect& region) {
  // The window moves before the count goes up, so this frame is counted in the second it belongs
  // to.
  ShiftFPSCounter();
  ++m_framesThisSecond;
  if (m_delegate) m_delegate->RxEmbeddedObjectRemoteNeedUpdate(this, region);
}

void RxEmbeddedObjectRemote::ShiftFPSCounter() {
  const TickTimestamp now = Now();
  const int32_t e = now - m_fpsWindowStart;
  if (e < 1000) return;
  const int32_t seconds = e / 1000;
  // After two seconds or more without a shift the old count says nothing about the last second, so
  // both counts become zero.
  if (e >= 2000) {
    m_framesThisSecond = 0;
    m_framesLastSecond = 0;
  } else {
    m_framesLastSecond = m_framesThisSecond;
    m_framesThisSecond = 0;
  }
  // Advances by whole seconds to keep the remainder: at e = 1300 the start moves by 1000 and the
  // new window is already 300 ms old.
  m_fpsWindowStart = Later(m_fpsWindowStart, seconds * 1000);
}

SmartPointer<YuvFrameData> RxEmbeddedObjectRemote::GetYuvBitmapIfOnTime(BlockStream* stream,
                                                                       TickTimestamp serverTime,
                                                                       uint32_t frameId) {
  bool skip = IsPausedNow();
  if (ShouldSkipForMemory(true)) skip = true;
  BlockStream::Iterator it = stream->GetIterator();
  // The data is decoded even when the frame is to be skipped, for the same reason as in
  // GetBitmapIfOnTime. With no matching decoder there is no record.
  if (m_codecType == kCodecTypeTransparentVP8 && m_transparentDecoder) {
    m_transparentDecoder->DecodeFrame(it, it.GetRemainSize());
  } else if (m_codecType == kCodecTypeVP8 && m_vp8Decoder) {
    m_vp8Decoder->DecodeFrame(it, it.GetRemainSize());
  } else {
    return nullptr;
  }
  AdjustClock(EstimateDelayTime(serverTime));
  if (m_codecType == kCodecTypeTransparentVP8) {
    if (skip) {
      m_transparentDecoder->SkipFrame();
      return nullptr;
    }
    SmartPointer<GxYuvBitmap> color, alpha;
    m_transparentDecoder->GetRawFrame(color, alpha);
    return SmartPointer<YuvFrameData>(new YuvFrameData(frameId, color, alpha));
  }
  if (skip) {
    m_vp8Decoder->SkipFrame();
    return nullptr;
  }
  std::list<SmartPointer<GxYuvBitmap>> frames;
  m_vp8Decoder->GetRawFrame(frames);
  return SmartPointer<YuvFrameData>(new YuvFrameData(frameId, frames.empty() ? nullptr : frames.back()));
}

void RxEmbeddedObjectRemote::DecompressContentInYuvBitmap(uint32_t frameId, TickTimestamp serverTime,
                                                          BlockStream* stream) {
  std::unique_ptr<BlockStream> owned(stream);
  GxImageBudget::Scope scope(RxContext::Instance()->GetImageBudget().get());
  SmartPointer<YuvFrameData> record = GetYuvBitmapIfOnTime(owned.get(), serverTime, frameId);
  owned.reset();
  // Asked before the record is looked at: a refusal drops the frame even if a record was made,
  // since a picture in it may be missing.
  if (scope.Refused()) {
    ReportBudgetRefusal();
    return;
  }
  if (!record) return;
  m_budgetRefused = false;
  bool queued = false;
  {
    ScopeLocker locker(m_lock);
    if (!IsPausedNow()) {
      // Same eviction as for RGB frames, with a limit of its own.
      while (m_yuvQueue.size() >= kMaxYuvFrames) {
        auto victim = m_yuvQueue.begin();
        std::advance(victim, static_cast<long>(static_cast<size_t>(rand()) % m_yuvQueue.size()));
        m_yuvQueue.erase(victim);
      }
      m_yuvQueue.push_back(record);
      queued = true;
    }
  }
  if (queued) {
    SmartPointer<RxEmbeddedObjectRemote> self(this);
    // The completion goes straight to the main thread because it hands the planes to the delegate
    // itself. It does not pass through DelegateUpdate, so these frames do not add to the FPS
    // count.
    ArrangeNotifyTask(serverTime,
                      [self, frameId, serverTime] { self->DecompressContentCompletedInYuvBitmap(frameId, serverTime); },
                      true);
  }
}

void RxEmbeddedObjectRemote::DecompressContentCompletedInYuvBitmap(uint32_t frameId, TickTimestamp) {
  SmartPointer<YuvFrameData> entry;
  {
    ScopeLocker locker(m_lock);
    entry = TakeFromQueue(m_yuvQueue, frameId);
  }
  if (entry && m_delegate) m_delegate->RxEmbeddedObjectRemoteDidUpdateContent(this, entry->color, entry->alpha);
}

void RxEmbeddedObjectRemote::ReportBudgetRefusal() {
  // Logs once for a run of refusals, until a successful frame clears the flag. The exchange is
  // atomic because both the decompressor and the RGB completion on the socket thread can get here.
  if (m_budgetRefused.exchange(true)) return;
  const SmartPointer<GxImageBudget>& budget = RxContext::Instance()->GetImageBudget();
  DebugStringPrintf("@@ RxEmbeddedObjectRemote[%p] frames [%dx%d] refused by the image memory budget "
                    "(%llu of %llu bytes left).",
                    static_cast<void*>(this), m_contentRect.width, m_contentRect.height,
                    static_cast<unsigned long long>(budget->GetRemaining()),
                    static_cast<unsigned long long>(budget->GetCapacity()));
}

void RxEmbeddedObjectRemote::SendAck(uint32_t frameId, TickTimestamp serverTime) {
  const TickTimestamp now = Now();
  int32_t lateness = 0;
  if (m_ackReferenceTime.IsNull()) {
    m_ackReferenceTime = now;
  } else {
    // Measures lateness against the fastest frame so far. With server reference 1000 and ack
    // reference 5000, a frame stamped 1100 at 5080 gives e = 20: the reference moves to 4980 and
    // lateness is 0. The next, stamped 1200 at 5210, gives e = -30 and reports 30. This reference
    // is kept apart from m_localReferenceTime, which the playback timing shifts.
    const int32_t e = (serverTime - m_serverReferenceTime) + (m_ackReferenceTime - now);
    if (e >= 1) {
      m_ackReferenceTime = Later(m_ackReferenceTime, -e);
    } else {
      lateness = -e;
    }
  }
  if (!GetRepObject()) return;
  auto* package = new BlockStream();
  *package << static_cast<unsigned char>(kPackageAck) << frameId << lateness;
  GetRepObject()->SendPackage(package);
}

}  // namespace quorvex
