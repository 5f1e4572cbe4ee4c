/*
 * Turns the server's packages for an image into a decoded bitmap or a graphics-context snapshot. A
 * bitmap package is parsed on the context runner, stripped of its header and moved to one shared
 * runner, which acknowledges it, decodes it, swaps the result in under the bitmap lock and then
 * notifies the contexts that drew it. A snapshot package goes to the platform class, put off while
 * the render trace is locked. An image backed by a decoder passes loading and compression
 * questions on to it.
 */
#include "remote/images/RxImageRemote.h"

#include <memory>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxDecoderPng.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "remote/images/RxImageCG.h"
#include "remote/images/RxImageDecoderRemote.h"
#include "remote/context/RxPackageReader.h"

namespace quorvex {

namespace {

// A null object and an attribute that is not a number both read as 0, so callers cannot tell them
// from a real 0.
int32_t IntAttribute(const SmartPointer<RepObject>& rep, int32_t key) {
  int32_t value = 0;
  if (!rep || !RxTypeNumberOf(rep->GetAttribute(key), value)) return 0;
  return value;
}

}  // namespace

void RxImageRemote::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxImageCG(std::move(repObject));
}

ThreadTaskRunner* RxImageRemote::DecompressorRunner() {
  static ThreadTaskRunner* const runner = [] {
    SmartPointer<ThreadTaskRunner> created = ThreadTaskRunner::Create("ImageDecompressor");
    created->AddRef();  // kept for the life of the process
    return created.get();
  }();
  return runner;
}

bool RxImageRemote::WaitForDecompressorForTesting(uint32_t timeoutMs) {
  // Shared with the closure, which may still run after a timeout has returned from here.
  auto done = std::make_shared<WaitableEvent>(true);
  DecompressorRunner()->PostClosure(FROM_HERE, [done] { done->Set(); });
  return done->WaitForTimeout(timeoutMs);
}

RxImageRemote::RxImageRemote(SmartPointer<RepObject> repObject)
    : RxImage(std::move(repObject)), RxDynamicResourceImpl(this) {
  // Read back from the base class, because the parameter was moved into it above.
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  RxReceiveOnContextRunner(rep, this, &RxImageRemote::OnPackage, this, &RxImageRemote::OnDelete);
  m_kind = IntAttribute(rep, kKindAttribute);
  if (m_kind == kKindSnapshot) {
    const uint32_t id = static_cast<uint32_t>(IntAttribute(rep, kGraphicsContextAttribute));
    m_graphicsContext = RxContext::Instance()->GetObject<RxGraphicsContextRemote>(id);
  } else if (m_kind == kKindDecoded) {
    const uint32_t id = static_cast<uint32_t>(IntAttribute(rep, kDecoderAttribute));
    m_decoder = RxContext::Instance()->GetObject<RxImageDecoderRemote>(id);
  }
}

// Defined here rather than in the header, which only forward-declares the decoder and graphics
// context types that the smart pointer members have to release.
RxImageRemote::~RxImageRemote() = default;

void RxImageRemote::LoadImage() {
  // The cache call also answers true when data is already held, so the server is asked only after
  // that call has failed.
  if (m_decoder && !m_decoder->GetDataFromCache()) m_decoder->RequestData();
}

bool RxImageRemote::IsServerCompressed() const { return m_decoder && m_decoder->IsCompressed(); }

void RxImageRemote::RequestOriginalData() {
  if (m_decoder) m_decoder->RequestOriginalData();
}

SmartPointer<GxBitmap> RxImageRemote::GetBitmap() const {
  // The copy made under the lock gives the caller its own reference, so a drawing thread can keep
  // using the bitmap while a new one replaces it.
  ScopeLocker locker(m_bitmapLock);
  return m_bitmap;
}

void RxImageRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  if (kind == kSnapshot) {
    OnSyncGraphicsContext();
    return;
  }
  if (kind != kBitmap) return;
  uint32_t ackId = 0;
  uint8_t codec = 0;
  int32_t unused1 = 0;
  int32_t unused2 = 0;
  // Checked apart from the other fields: without a whole id there is nothing to acknowledge, and
  // the package is dropped.
  it >> ackId;
  if (it.HasParseError()) return;
  it >> codec >> unused1 >> unused2;
  SmartPointer<RxImageRemote> self(this);
  if (it.HasParseError()) {
    // A header cut short changes nothing, but a complete id is still
    // acknowledged (in order with the others) so that the server does not
    // wait for it.
    DecompressorRunner()->PostClosure(FROM_HERE, [self, ackId] { self->SendAck(ackId); });
    return;
  }
  // Bytes consumed so far, measured before the package is taken from the reader. With 114 bytes in
  // all and 100 remaining, 14 are popped and the decoder starts at the first compressed byte.
  const uint32_t header = reader.Package()->GetSize() - it.GetRemainSize();
  std::unique_ptr<BlockStream> data = reader.TakePackage();
  data->PopFront(header);
  DecompressorRunner()->PostClosure(
      FROM_HERE, [self, data = std::move(data), codec, unused1, unused2, ackId]() mutable {
        self->DecompressContent(data.release(), static_cast<CodecType>(codec), unused1, unused2, ackId);
      });
}

void RxImageRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Drops the self reference, which may destroy the image, so nothing may touch members after it.
  // A queued decompression holds its own reference and can still finish later.
  Release();
}

void RxImageRemote::SendAck(unsigned int ackId) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  auto* package = new BlockStream;
  *package << static_cast<uint8_t>(kAcknowledgement) << static_cast<uint32_t>(ackId);
  rep->SendPackage(package);
}

void RxImageRemote::DecompressContent(BlockStream* data, CodecType codec, int, int, unsigned int ackId) {
  std::unique_ptr<BlockStream> owned(data);
  // Sent before decoding and whatever its outcome, so undecodable or refused content does not
  // leave the id unanswered.
  SendAck(ackId);
  SmartPointer<GxBitmap> bitmap;
  if (owned) {
    const SmartPointer<GxImageBudget>& budget = RxContext::Instance()->GetImageBudget();
    GxImageBudget::Scope scope(budget.get());
    bitmap = codec == kCodecTypePng ? GxDecoderPng::Decode(owned->GetIterator())
                                : GxDecoderJpeg::Decode(owned->GetIterator());
    if (scope.Refused()) {
      DebugStringPrintf("@@ RxImageRemote[%p] bitmap refused by the image memory budget (%llu of %llu bytes left).",
                        static_cast<void*>(this), static_cast<unsigned long long>(budget->GetRemaining()),
                        static_cast<unsigned long long>(budget->GetCapacity()));
    }
  }
  owned.reset();
  if (bitmap) bitmap->SetOpaque(false);
  {
    ScopeLocker locker(m_bitmapLock);
    // A failed decode stores null here and so removes the earlier bitmap. The lock ends with this
    // block, so the notification below runs without it; a listener calling GetBitmap takes the
    // same lock.
    m_bitmap = bitmap;
  }
  NotifyResourceUpdate(true, false);
}

void RxImageRemote::OnSyncGraphicsContext() {
  if (!m_graphicsContext) return;
  if (RxGraphicsContextRemote::IsRenderTraceLocked()) {
    // The retry enters this method again and repeats the check, so a trace locked anew by then
    // puts the snapshot off once more.
    RxGraphicsContextRemote::PostClosureAfterRenderTraceUnlocked(
        BindSmart(this, &RxImageRemote::OnSyncGraphicsContext));
    return;
  }
  PlatformSyncGraphicsContext();
}

}  // namespace quorvex
