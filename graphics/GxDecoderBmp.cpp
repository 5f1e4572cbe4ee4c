/*
 * Recognises bitmap files and takes the pixel offset from their 14-byte file header, leaving the
 * info header and pixels to BMPImageReader.
 */
#include "graphics/GxDecoderBmp.h"

#include "base/memory/MemoryBucketManager.h"
#include "graphics/BMPImageReader.h"
#include "graphics/GxCodecSupport.h"

namespace quorvex {

bool GxDecoderBmp::Verify(BlockStream::Iterator it) {
  uint8_t head[2];
  return it.GetRemainSize() >= 14 && it.PeekData(head, 2) && head[0] == 'B' && head[1] == 'M';
}

SmartPointer<GxBitmap> GxDecoderBmp::Decode(BlockStream::Iterator it) {
  // Must stay alive until the inner Decode returns, which reads these bytes in place.
  RemainingBytes bytes(it, MemoryBucketManager::DefaultManager());
  if (!bytes.data()) return nullptr;
  return Decode(bytes.data(), bytes.size());
}

SmartPointer<GxBitmap> GxDecoderBmp::Decode(const uint8_t* data, unsigned long size) {
  // The load at offset 10 needs bytes 10 to 13, the end of the file header.
  if (!data || size < 14) return nullptr;
  uint32_t imageDataOffset = wire::LoadLE<uint32_t>(data + 10);
  BMPImageReader reader(14, imageDataOffset, false);
  return reader.decode(data, size);
}

}  // namespace quorvex
