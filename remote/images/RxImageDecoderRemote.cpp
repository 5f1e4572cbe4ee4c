/*
 * Carries an image's encoded bytes from the server or the disk cache to the decode thread and
 * manages the release and return of its pixels. A signature package says what can be loaded; the
 * bytes then come from the cache or a request, wait in m_pendingData and go to DecodeData.
 * m_state, guarded by the state lock, decides which step may come next: calls that do not fit it
 * return without acting. A release either frees decoded pixels at once or leaves a flag for the
 * running decode, and the next draw starts the restore. Process-wide counters record how the bytes
 * were obtained.
 */
#include "remote/images/RxImageDecoderRemote.h"

#include <utility>

#include "base/cache/BucketStore.h"
#include "base/net/SocketThread.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/thread/ThreadCheck.h"
#include "platform/foundation/Clock.h"
#include "remote/images/ImageDecodeThread.h"
#include "remote/context/RxConfig.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"

namespace quorvex {

namespace {

// Plain counters that wrap; atomics only so that concurrent updates lose
// nothing.
std::atomic<uint32_t> g_totalImageSize{0};
std::atomic<uint32_t> g_transmittedSize{0};
std::atomic<uint32_t> g_cacheSavedSize{0};
std::atomic<uint32_t> g_compressionSavedSize{0};
std::atomic<uint32_t> g_compressionTime{0};

struct Contribution {
  uint32_t total = 0;
  uint32_t cacheSaved = 0;
  uint32_t compressionSaved = 0;
};

// For an original of 1000 bytes and a compressed form of 300, loading the compressed form gives
// {1000, 300, 0} from the cache and {1000, 0, 700} from the server.
Contribution ContributionOf(RxImageDecoderRemote::DataLoadMethod method, uint32_t original, uint32_t compressed) {
  switch (method) {
    case RxImageDecoderRemote::kLoadOriginalFromCache:
      return {original, original, 0};
    case RxImageDecoderRemote::kLoadOriginalFromServer:
      return {original, 0, 0};
    case RxImageDecoderRemote::kLoadCompressedFromCache:
      return {original, compressed, 0};
    case RxImageDecoderRemote::kLoadCompressedFromServer:
      return {original, 0, original - compressed};
    default:
      return {};
  }
}

}  // namespace

void RxImageDecoderRemote::GetImageCompressionProfile(unsigned long* total, unsigned long* transmitted,
                                                      unsigned long* cacheSaved, unsigned long* compressionSaved,
                                                      int* compressionTime) {
  // Each counter is read on its own, so figures taken during a load may not belong to the same
  // moment.
  if (total) *total = g_totalImageSize.load(std::memory_order_relaxed);
  if (transmitted) *transmitted = g_transmittedSize.load(std::memory_order_relaxed);
  if (cacheSaved) *cacheSaved = g_cacheSavedSize.load(std::memory_order_relaxed);
  if (compressionSaved) *compressionSaved = g_compressionSavedSize.load(std::memory_order_relaxed);
  if (compressionTime) *compressionTime = static_cast<int>(g_compressionTime.load(std::memory_order_relaxed));
}

void RxImageDecoderRemote::ResetImageCompressionProfileForTesting() {
  g_totalImageSize = 0;
  g_transmittedSize = 0;
  g_cacheSavedSize = 0;
  g_compressionSavedSize = 0;
  g_compressionTime = 0;
}

TickTimestamp RxImageDecoderRemote::Now() {
  // Keeps the low 32 bits of the milliseconds, which start over after about 49.7 days.
  return TickTimestamp(static_cast<uint32_t>(static_cast<uint64_t>(platform::Clock::NowMillis())));
}

RxImageDecoderRemote::RxImageDecoderRemote(SmartPointer<RepObject> repObject)
    : RxImageDecoder(std::move(repObject)), RxDynamicResourceImpl(this) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  // Without a replicated object no handlers are registered, so neither packages nor the server's
  // delete reach this decoder.
  if (!rep) return;
  RxReceiveOnContextRunner(rep, this, &RxImageDecoderRemote::OnPackage, this, &RxImageDecoderRemote::OnDelete);
}

RxImageDecoderRemote::~RxImageDecoderRemote() = default;

// Packages.

void RxImageDecoderRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  // Counted before the kind is read, so packages that are then ignored count as transmitted too.
  if (reader.Package()) g_transmittedSize.fetch_add(reader.Package()->GetSize(), std::memory_order_relaxed);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kOriginalData:
    case kCompressedData: {
      const bool compressed = kind == kCompressedData;
      std::unique_ptr<BlockStream> data = reader.TakePackage();
      // Removes the kind byte, so that what is cached and decoded begins with the image's own
      // bytes.
      data->PopFront(1);
      // The load method changes only when the bytes are taken.
      if (OnSetData(compressed, data.release())) {
        SetDataLoadMethod(compressed ? kLoadCompressedFromServer : kLoadOriginalFromServer);
      }
      break;
    }
    case kOriginalSignature: {
      uint32_t size = 0;
      unsigned long long signature = 0;
      it >> size >> signature;
      if (it.HasParseError()) return;
      // Width and height are optional; when they are absent or cut short, the signature still
      // takes effect and the expected size stays as it was.
      if (!it.IsEnd()) {
        int32_t width = 0;
        int32_t height = 0;
        it >> width >> height;
        // Taken before the signature acts, so that a cache hit decodes with it.
        if (!it.HasParseError()) {
          ScopeLocker locker(m_stateLock);
          m_expectedSize = RxIntSize(width, height);
        }
      }
      OnSetSignature(false, signature, size);
      break;
    }
    case kCompressedSignature: {
      uint32_t size = 0;
      unsigned long long signature = 0;
      it >> size >> signature;
      if (it.HasParseError()) return;
      // Acts before the optional time is read, so a package without it still starts the load.
      OnSetSignature(true, signature, size);
      uint32_t time = 0;
      it >> time;
      if (!it.HasParseError() && time != 0) {
        ScopeLocker locker(m_stateLock);
        // Only the first time that is not zero counts, so a repeated signature does not add to the
        // process total again.
        if (m_compressionTime == 0) {
          m_compressionTime = time;
          g_compressionTime.fetch_add(time, std::memory_order_relaxed);
        }
      }
      break;
    }
    default:
      break;
  }
}

void RxImageDecoderRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Cancelled before the pixels are freed, so that a decode still waiting in the queue does not
  // bring them back.
  ImageDecodeThread::Instance()->CancelDecodeRequest(this);
  ResetResourceClients();
  FreePlatformImageResource();
  // Gives up the reference that kept the decoder alive; the object may be gone afterwards, so this
  // must stay the last step.
  Release();
}

void RxImageDecoderRemote::OnSetSignature(bool compressed, uint64_t signature, uint32_t size) {
  // SetDataLoadMethod and the request methods called below lock this again, so it has to be a lock
  // that its holder may take twice.
  ScopeLocker locker(m_stateLock);
  if (compressed) {
    m_compressedSignature = signature;
    m_compressedSize = size;
  } else {
    m_originalSignature = signature;
    m_originalSize = size;
  }
  // The bytes are already here or decoded, so the signature is only recorded.
  if (m_state == kDataReady || m_state == kDecodeQueued || m_state == kDecoded) return;
  // Loads at once if a request was made earlier, if the image is small and on-demand loading is
  // off, or if a client is waiting. Otherwise the signature is kept until someone asks for the
  // data.
  const bool loadNow = m_dataRequested || (size < kOnDemandThreshold && !RxConfig::Instance()->onDemandImageLoading) ||
                       IsWaitedByResourceClient();
  if (!loadNow) return;
  if (GetDataFromCacheLocked(compressed)) {
    SetDataLoadMethod(compressed ? kLoadCompressedFromCache : kLoadOriginalFromCache);
  } else if (compressed) {
    RequestCompressedData();
  } else {
    RequestData();
  }
}

bool RxImageDecoderRemote::OnSetData(bool compressed, BlockStream* data) {
  // Takes ownership first, so that data refused by the state check below is freed.
  std::unique_ptr<BlockStream> owned(data);
  ScopeLocker locker(m_stateLock);
  // Data is taken while it is awaited, and also over a decoded image, which lets the original
  // replace a compressed version already shown.
  if (m_state != kDataRequested && m_state != kDecoded && m_state != kDataRequestedAgain) return false;
  uint64_t key = 0;
  uint32_t size = 0;
  if (CacheEntryOf(compressed, key, size) && !DoNotCache()) {
    // Stored before the bytes move on, because the decode queue takes them over right after.
    if (BucketStore* cache = RxContext::Instance()->GetImageCache()) cache->PutData(key, owned.get(), size);
  }
  m_pendingData = std::move(owned);
  m_pendingDataCompressed = compressed;
  m_state = kDataReady;
  ScheduleImageDecodingLocked();
  return true;
}

// Cache and requests.

bool RxImageDecoderRemote::CacheEntryOf(bool compressed, uint64_t& key, uint32_t& size) const {
  const uint64_t signature = compressed ? m_compressedSignature : m_originalSignature;
  size = compressed ? m_compressedSize : m_originalSize;
  // Zero means that no signature has arrived for this form, so it has no cache key.
  if (signature == 0 || size == 0) return false;
  key = RxContext::Instance()->ImageCacheKey(signature);
  return true;
}

bool RxImageDecoderRemote::GetDataFromCache(bool compressed) {
  ScopeLocker locker(m_stateLock);
  return GetDataFromCacheLocked(compressed);
}

bool RxImageDecoderRemote::GetDataFromCache() {
  ScopeLocker locker(m_stateLock);
  // The original is preferred; the compressed form is tried only when the cache does not have it.
  return GetDataFromCacheLocked(false) || GetDataFromCacheLocked(true);
}

bool RxImageDecoderRemote::GetDataFromCacheLocked(bool compressed) {
  // Counts as success because the bytes are already on their way or decoded; nothing is read
  // again.
  if (m_state == kDataReady || m_state == kDecodeQueued || m_state == kDecoded) return true;
  uint64_t key = 0;
  uint32_t size = 0;
  if (!CacheEntryOf(compressed, key, size)) return false;
  BucketStore* cache = RxContext::Instance()->GetImageCache();
  void* buffer = nullptr;
  if (!cache || !cache->GetDataMalloc(key, &buffer, size)) return false;
  auto stream = std::make_unique<BlockStream>();
  // The block takes over the buffer and frees it later, so it must not be freed here.
  stream->PushBack(new AutoBlockReleaseByFree(buffer, size));
  m_pendingData = std::move(stream);
  // Also read after a release, when RestoreImageResource has to fetch the same form again.
  m_pendingDataCompressed = compressed;
  m_state = kDataReady;
  ScheduleImageDecodingLocked();
  return true;
}

void RxImageDecoderRemote::SendRequest(uint8_t kind) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  auto* package = new BlockStream;
  *package << kind;
  rep->SendPackage(package);
}

bool RxImageDecoderRemote::RequestData() {
  ScopeLocker locker(m_stateLock);
  // Only a first request with a known signature goes out; a second call finds the state changed
  // and returns false.
  if (m_originalSize == 0 || m_originalSignature == 0 || m_state != kNoData) return false;
  m_state = kDataRequested;
  // Remembered beyond this request, so that a signature arriving later loads without waiting for
  // the on-demand conditions.
  m_dataRequested = true;
  SendRequest(kSendData);
  return true;
}

bool RxImageDecoderRemote::RequestCompressedData() {
  ScopeLocker locker(m_stateLock);
  // Asked for at most once by this method; a reload after a release goes through
  // RestoreImageResource.
  if (m_compressedRequested) return false;
  m_compressedRequested = true;
  // Waiting for the answer: without this state it would be discarded.
  if (m_state == kNoData) m_state = kDataRequested;
  SendRequest(kSendCompressedData);
  return true;
}

bool RxImageDecoderRemote::RequestOriginalData() {
  ScopeLocker locker(m_stateLock);
  if (m_originalRequested) return false;
  // The state is left alone: a decoded compressed image keeps its pixels, and OnSetData accepts
  // the original in kDecoded. IsWaitingOriginalData reports true from here until original bytes
  // have been through a decode.
  m_originalRequested = true;
  SendRequest(kSendOriginalData);
  return true;
}

// Decoding.

bool RxImageDecoderRemote::ScheduleImageDecoding() {
  ScopeLocker locker(m_stateLock);
  return ScheduleImageDecodingLocked();
}

bool RxImageDecoderRemote::ScheduleImageDecodingLocked() {
  if (m_state != kDataReady || !m_pendingData) return false;
  // Set under the same lock that DecodeData takes first, so the decode thread finds the queued
  // state even if it picks up the request at once.
  m_state = kDecodeQueued;
  // Ownership of the bytes passes to the queue and, through it, to DecodeData; m_pendingData is
  // null afterwards.
  ImageDecodeThread::Instance()->AddDecodeRequest(this, m_pendingData.release());
  return true;
}

bool RxImageDecoderRemote::PrioritizeImageDecoding() {
  ScopeLocker locker(m_stateLock);
  if (m_state != kDecodeQueued) return false;
  ImageDecodeThread::Instance()->TouchImageDecoder(this);
  return true;
}

void RxImageDecoderRemote::DecodeData(BlockStream* data) {
  std::unique_ptr<BlockStream> owned(data);
  bool compressed = false;
  RxIntSize expected;
  {
    ScopeLocker locker(m_stateLock);
    if (m_state != kDecodeQueued || !owned) return;
    // A release asked for while the request was queued saves the decode altogether. The flag is
    // used up here, and the next draw restores the image.
    if (m_releaseRequested.load()) {
      FreePlatformImageResource();
      m_releaseRequested = false;
      m_state = kReleased;
      return;
    }
    compressed = m_pendingDataCompressed;
    expected = m_expectedSize;
  }
  // Decoded without the state lock: the decode may release other decoders'
  // pixels, and releases of this one only set the request meanwhile.
  m_memoryRefused.store(false, std::memory_order_relaxed);
  const bool decoded = OnDecodeData(owned->GetIterator(), expected);
  // The encoded bytes are freed as soon as the decode ends; a later restore reads the cache or
  // asks the server.
  owned.reset();
  bool notify = false;
  {
    ScopeLocker locker(m_stateLock);
    // Set even if the decode failed, so that nobody goes on waiting for the original.
    if (!compressed) m_originalDecoded = true;
    uint64_t key = 0;
    uint32_t size = 0;
    // Bytes that do not decode are not served from the cache again; bytes
    // refused only for want of memory stay.
    if (!decoded && !m_memoryRefused.load(std::memory_order_relaxed) && CacheEntryOf(compressed, key, size)) {
      if (BucketStore* cache = RxContext::Instance()->GetImageCache()) cache->RemoveData(key, size);
    }
    // A release that arrived during the decode could not free pixels still being made, so it is
    // carried out now. With no restore time, the next draw may bring them back at once.
    if (m_releaseRequested.load()) {
      FreePlatformImageResource();
      m_restoreTime = TickTimestamp();
      m_state = kReleased;
    } else {
      // A failed decode ends here too; clients learn of it from the first argument of the
      // notification.
      m_state = kDecoded;
      notify = true;
    }
  }
  // Sent after the state lock is given up, so clients do not run under it. The second argument is
  // false for animations, as in DoAnimationUpdate.
  if (notify) NotifyResourceUpdate(decoded, !IsAnimation());
}

// Release and restore.

void RxImageDecoderRemote::FreeImageResource(uint32_t restoreDelayMs) {
  ScopeLocker locker(m_stateLock);
  // Only finished pixels are freed here; in any other state the flag below is all that is left for
  // DecodeData to find. With a delay of 5000 at time 20000 the image may return from 25000 on, and
  // a delay of 0 allows the next draw to restore it.
  if (m_state == kDecoded) {
    FreePlatformImageResource();
    m_restoreTime = restoreDelayMs != 0 ? TickTimestamp(Now().GetMilliseconds() + restoreDelayMs) : TickTimestamp();
    m_state = kReleased;
  }
  m_releaseRequested = true;
}

void RxImageDecoderRemote::RestoreImageResource() {
  ScopeLocker locker(m_stateLock);
  // The scheduled state is let through because the delayed call posted below arrives in it.
  if (m_state != kReleased && m_state != kRestoreScheduled) return;
  // Must be cleared before a new decode starts, or DecodeData would take the old request for a new
  // one and drop the pixels again.
  m_releaseRequested = false;
  const TickTimestamp now = Now();
  if (!m_restoreTime.IsNull() && now < m_restoreTime) {
    const int32_t wait = m_restoreTime - now;
    SmartPointer<SocketThread> thread = RxContext::Instance()->GetRepSocketThread();
    // Without a session the next draw tries again.
    if (thread && thread->PostDelayedClosure(FROM_HERE, BindSmart(this, &RxImageDecoderRemote::RestoreImageResource),
                                             static_cast<uint32_t>(wait))) {
      // GetCGImage does nothing in this state, so draws during the wait do not post further
      // timers.
      m_state = kRestoreScheduled;
    } else {
      m_state = kReleased;
    }
    return;
  }
  // Looks for the form the image had before, original or compressed; on a hit the decode is
  // already scheduled.
  if (GetDataFromCacheLocked(m_pendingDataCompressed)) return;
  SendRequest(m_pendingDataCompressed ? kSendCompressedData : kSendOriginalData);
  // Takes this image's share out of the counters until the answer arrives and OnPackage sets the
  // method anew.
  SetDataLoadMethod(kLoadNone);
  // Marks the answer as awaited, so that OnSetData accepts it. The answer cannot overtake this
  // line, since OnSetData needs the state lock held here.
  m_state = kDataRequestedAgain;
}

void RxImageDecoderRemote::ScheduleAnimationUpdate(int delayMs) {
  // One update is pending at a time; without this, each draw of the same frame would post another.
  if (m_animationUpdateScheduled.exchange(true)) return;
  if (!RxContext::PostDelayedClosure(FROM_HERE, BindSmart(this, &RxImageDecoderRemote::DoAnimationUpdate),
                                     delayMs < 0 ? 0 : delayMs)) {
    // Nothing was posted, so the flag is cleared to let the next draw try again.
    m_animationUpdateScheduled = false;
  }
}

void RxImageDecoderRemote::DoAnimationUpdate() {
  // Cleared before clients are told, so that the redraw they cause can schedule the following
  // frame.
  m_animationUpdateScheduled = false;
  NotifyResourceUpdate(true, false);
}

// Counters and queries.

void RxImageDecoderRemote::SetDataLoadMethod(DataLoadMethod method) {
  ScopeLocker locker(m_stateLock);
  // The share under the old method is taken out before the new one is added, so with the same
  // sizes a reload replaces this decoder's figures instead of counting them twice.
  const Contribution old = ContributionOf(m_loadMethod, m_originalSize, m_compressedSize);
  g_totalImageSize.fetch_sub(old.total, std::memory_order_relaxed);
  g_cacheSavedSize.fetch_sub(old.cacheSaved, std::memory_order_relaxed);
  g_compressionSavedSize.fetch_sub(old.compressionSaved, std::memory_order_relaxed);
  m_loadMethod = method;
  const Contribution now = ContributionOf(m_loadMethod, m_originalSize, m_compressedSize);
  g_totalImageSize.fetch_add(now.total, std::memory_order_relaxed);
  g_cacheSavedSize.fetch_add(now.cacheSaved, std::memory_order_relaxed);
  g_compressionSavedSize.fetch_add(now.compressionSaved, std::memory_order_relaxed);
}

bool RxImageDecoderRemote::IsCompressed() const {
  ScopeLocker locker(m_stateLock);
  return m_loadMethod == kLoadCompressedFromCache || m_loadMethod == kLoadCompressedFromServer;
}

bool RxImageDecoderRemote::IsWaitingOriginalData() const {
  ScopeLocker locker(m_stateLock);
  return m_originalRequested && !m_originalDecoded;
}

RxImageDecoderRemote::State RxImageDecoderRemote::GetState() const {
  ScopeLocker locker(m_stateLock);
  return m_state;
}

RxImageDecoderRemote::DataLoadMethod RxImageDecoderRemote::GetDataLoadMethod() const {
  ScopeLocker locker(m_stateLock);
  return m_loadMethod;
}

RxIntSize RxImageDecoderRemote::GetExpectedSize() const {
  ScopeLocker locker(m_stateLock);
  return m_expectedSize;
}

uint32_t RxImageDecoderRemote::GetCompressionTime() const {
  ScopeLocker locker(m_stateLock);
  return m_compressionTime;
}

TickTimestamp RxImageDecoderRemote::GetRestoreTimeForTesting() const {
  ScopeLocker locker(m_stateLock);
  return m_restoreTime;
}

}  // namespace quorvex
