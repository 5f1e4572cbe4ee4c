/*
 * Recognises WebP data by its RIFF header and decodes it in two libwebp steps: the header gives
 * the size for the bitmap, then the pixels are decoded straight into the bitmap's memory.
 */
#include "graphics/GxDecoderWebP.h"

#include <webp/decode.h>

#include <cstring>

#include "base/memory/MemoryBucketManager.h"
#include "graphics/GxCodecSupport.h"

namespace quorvex {

bool GxDecoderWebP::Verify(BlockStream::Iterator it) {
  uint8_t head[12];
  return it.GetRemainSize() >= 12 && it.PeekData(head, 12) && std::memcmp(head, "RIFF", 4) == 0 &&
         std::memcmp(head + 8, "WEBP", 4) == 0;
}

SmartPointer<GxBitmap> GxDecoderWebP::Decode(BlockStream::Iterator it) {
  size_t size = 0;
  ManagedBuffer copy(CopyRemainingBytes(it, MemoryBucketManager::DefaultManager(), &size),
                     MemoryBucketManager::DefaultManager());
  if (!copy.get()) return nullptr;
  int width = 0, height = 0;
  if (!WebPGetInfo(copy.get(), size, &width, &height)) return nullptr;
  SmartPointer<GxBitmap> bitmap = GxBitmap::Create(width, height, 0);
  if (!bitmap) return nullptr;
  size_t stride = static_cast<size_t>(width) * 4;
  // WebPGetInfo looked only at the headers, so damaged image data shows up here. Rows are written
  // without gaps, 400 bytes each for a width of 100.
  if (!WebPDecodeBGRAInto(copy.get(), size, reinterpret_cast<uint8_t*>(bitmap->GetBuffer()),
                          stride * static_cast<size_t>(height), static_cast<int>(stride))) {
    return nullptr;
  }
  return bitmap;
}

}  // namespace quorvex
