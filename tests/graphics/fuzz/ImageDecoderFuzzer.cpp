// libFuzzer target for the engine's own image readers: the GIF state machine
// with its LZW decompressor, the BMP reader (raw, bit fields, run lengths,
// OS/2 headers) and the icon directory with its bitmap and PNG entries.
//
// Input: one selector byte (value % 3: GIF, BMP, ICO), then the file. Every
// decode runs under an image budget, which must be whole again afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/memory/BlockStream.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderBmp.h"
#include "graphics/GxDecoderGif.h"
#include "graphics/GxDecoderIco.h"
#include "graphics/GxImageBudget.h"
#include "platform/foundation/Log.h"

using namespace quorvex;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keeps single bitmaps at 16 MB so the memory limit only catches leaks and runaways.
  GxBitmap::SetMaxPixels(1u << 22);
  platform::SetLogHook([](std::string_view) {});
  return 0;
}

namespace {

// Smaller than the GIF reader's own frame limit, so that animations also stop
// at the budget.
constexpr uint64_t kBudgetBytes = 12u << 20;

// Touches every pixel so that uninitialised or out-of-range memory shows.
uint32_t Checksum(const GxBitmap* bitmap) {
  if (!bitmap) return 0;
  uint32_t sum = 0;
  const uint32_t* p = bitmap->GetBuffer();
  for (size_t i = 0, n = size_t(bitmap->GetWidth()) * bitmap->GetHeight(); i < n; ++i) sum += p[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int selector = data[0] % 3;
  ++data;
  --size;
  volatile uint32_t sink = 0;
  static GxImageBudget* const budget = [] {
    auto* made = new GxImageBudget(kBudgetBytes);
    made->AddRef();
    return made;
  }();
  GxImageBudget::Scope scope(budget);
  switch (selector) {
    case 0: {
      SmartPointer<GxAnimation> anim = GxDecoderGif::Decode(data, size, 0);
      if (anim) {
        for (int i = 0; i < anim->GetFrameCount(); ++i) sink = sink + Checksum(anim->GetFrame(i).get());
      }
      BlockStream stream;
      stream.PushBack(data, static_cast<uint32_t>(size));
      GxSize s = GxDecoderGif::DecodeImageSize(stream.GetIterator());
      sink = sink + s.width;
      break;
    }
    case 1: {
      SmartPointer<GxBitmap> b = GxDecoderBmp::Decode(data, size);
      sink = sink + Checksum(b.get());
      break;
    }
    default: {
      // An exactly sized copy so that reads past the end are caught.
      std::vector<char> copy(data, data + size);
      SmartPointer<GxBitmap> b = GxDecoderIco::Decode(copy.data(), copy.size());
      sink = sink + Checksum(b.get());
      break;
    }
  }
  (void)sink;
  // Every charge was given back with its image.
  if (budget->GetCharged() != 0) __builtin_trap();
  return 0;
}
