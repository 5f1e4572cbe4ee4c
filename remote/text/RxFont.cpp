/*
 * Sets up a remote font from its replicated object's attributes and turns the packages sent to it
 * into glyph changes. The RxFont constructor reads the attributes once, then RxFontRemote
 * registers OnPackage and OnDelete on the same object. OnPackage passes outlines, still encoded,
 * through one shared scratch buffer to the virtual glyph methods, so an implementation must decode
 * or copy the bytes before it returns. RxGlyphOutlineDecoder is the pull parser for those bytes.
 */
#include "remote/text/RxFont.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/memory/MemoryBucketManager.h"
#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontCG.h"
#include "remote/context/RxPackageReader.h"

namespace quorvex {

namespace {

// A value of any other type counts as 0.
float NumberAsFloat(const PackValue& value) {
  if (value.IsInt32()) return static_cast<float>(value.GetInt32());
  if (value.IsInt64()) return static_cast<float>(value.GetInt64());
  if (value.IsDouble()) return static_cast<float>(value.GetDouble());
  return 0;
}

// A double outside the 32-bit range gives 0 instead of an undefined
// conversion.
int32_t NumberAsInt32(const PackValue& value) {
  int32_t number = 0;
  return RxTypeNumberOf(value, number) ? number : 0;
}

std::string StringOf(const PackValue& value) { return value.IsString() ? value.GetString() : std::string(); }

// The one buffer every kind-0 record is read into; only the "RxContext"
// runner uses it.
constexpr uint32_t kScratchInitialSize = 40960;
uint8_t* g_scratch = nullptr;
uint32_t g_scratchSize = 0;

// Returns room for length bytes, or null when memory runs out; a failed growth keeps the old block
// and size. The block never shrinks: a length of 50000 outgrows the initial 40960, and a later 100
// reuses the 50000. Growing may move the block, so don't keep a pointer across calls.
uint8_t* ScratchBuffer(uint32_t length) {
  if (!g_scratch) {
    g_scratch = static_cast<uint8_t*>(BucketMalloc(kScratchInitialSize));
    if (!g_scratch) return nullptr;
    g_scratchSize = kScratchInitialSize;
  }
  if (length > g_scratchSize) {
    auto* grown = static_cast<uint8_t*>(BucketRealloc(g_scratch, length));
    if (!grown) return nullptr;
    g_scratch = grown;
    g_scratchSize = length;
  }
  return g_scratch;
}

// Relaxed order is enough for the increment, since only the number's uniqueness matters.
std::atomic<uint64_t> g_nextFontSerial{1};

}  // namespace

RxFont* RxFont::CreateRemote(SmartPointer<RepObject> repObject) { return new RxFontCG(std::move(repObject)); }

RxFont::RxFont(SmartPointer<RepObject> repObject)
    : RxObjectImpl(std::move(repObject)), m_fontSerial(g_nextFontSerial.fetch_add(1, std::memory_order_relaxed)) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  if (rep->HasAttribute(kFontSizeAttribute)) m_fontSize = NumberAsFloat(rep->GetAttribute(kFontSizeAttribute));
  if (rep->HasAttribute(kFontKeyAttribute)) {
    // A key shorter than 16 bytes is padded with zeros.
    const std::string key = StringOf(rep->GetAttribute(kFontKeyAttribute));
    // A longer key is cut to its first 16 bytes.
    std::memcpy(m_fontKey.bytes, key.data(), std::min(key.size(), FontKey::kSize));
  }
  if (rep->HasAttribute(kFaceFileNameAttribute)) m_faceFileName = StringOf(rep->GetAttribute(kFaceFileNameAttribute));
  if (rep->HasAttribute(kStyleFlagsAttribute)) m_styleFlags = NumberAsInt32(rep->GetAttribute(kStyleFlagsAttribute));
}

RxFontRemote::RxFontRemote(SmartPointer<RepObject> repObject)
    : RxFont(std::move(repObject)), RxDynamicSubResourceImpl(this) {
  RxReceiveOnContextRunner(GetRepObject(), this, &RxFontRemote::OnPackage, this, &RxFontRemote::OnDelete);
}

void RxFontRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  BlockStream::Iterator& it = reader.It();
  switch (kind) {
    case kSetGlyphOutlines:
      while (!it.IsEnd()) {
        uint16_t glyph = 0;
        uint16_t length = 0;
        it >> glyph >> length;
        if (it.HasParseError()) break;
        uint8_t* buffer = ScratchBuffer(length);
        if (!buffer) break;
        if (length > 0 && !it.GetData(buffer, length)) break;
        bool cache = false;
        it >> cache;
        // The flag follows the outline bytes, so a record cut off before it is dropped whole,
        // while the glyphs set before it stay.
        if (it.HasParseError()) break;
        OnSetGlyphOutline(glyph, buffer, length, cache);
      }
      break;
    case kRemoveGlyphs:
      while (!it.IsEnd()) {
        uint16_t glyph = 0;
        it >> glyph;
        if (it.HasParseError()) break;
        OnRemoveGlyph(glyph);
      }
      break;
    case kRemoveAllGlyphs:
      OnRemoveGlyphAll();
      break;
    default:
      break;
  }
}

void RxFontRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Clients are dropped first because Release may destroy this font; no member may be touched
  // after it.
  ResetResourceClients();
  Release();
}

bool RxGlyphOutlineDecoder::Next(Element& element) {
  while (m_position < m_length) {
    const uint8_t kind = m_data[m_position];
    int points = 0;
    switch (kind) {
      case kMoveTo:
      case kLineTo:
        points = 1;
        break;
      case kQuadTo:
        points = 2;
        break;
      case kCubicTo:
        points = 3;
        break;
      case kClose:
        points = 0;
        break;
      default:
        ++m_position;
        continue;
    }
    // One kind byte plus 8 bytes per point: 1 for close, 9 for move or line, 17 for quadratic, 25
    // for cubic.
    const size_t size = 1 + static_cast<size_t>(points) * 8;
    if (m_length - m_position < size) {
      // Moving to the end makes later calls return false too, instead of reading the cut element's
      // coordinates as kinds.
      m_position = m_length;
      return false;
    }
    element.kind = static_cast<ElementKind>(kind);
    // The floats start right after a single byte and may be unaligned, hence memcpy. Entries
    // beyond this kind's points are left as they were.
    std::memcpy(element.points, m_data + m_position + 1, size - 1);
    m_position += size;
    return true;
  }
  return false;
}

}  // namespace quorvex
