#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// Windows icon files: the directory picks the entry. A bitmap entry (with its
// AND mask, which a 32-bit entry may leave out) is read by BMPImageReader, an
// entry holding a PNG by GxDecoderPng, its own size checked against the pixel
// cap first. Stateless and reentrant.
class GxDecoderIco {
 public:
  // One directory entry, sizes already widened (a byte of 0 is 256).
  struct Entry {
    int width = 0;
    int height = 0;
    uint16_t bitCount = 0;
    uint32_t dataSize = 0;
    uint32_t dataOffset = 0;
  };

  static bool Verify(BlockStream::Iterator it);
  static SmartPointer<GxBitmap> Decode(BlockStream::Iterator it);
  static SmartPointer<GxBitmap> Decode(const char* data, unsigned long size);

  // The directory's entries whose data lies inside the file; false when the
  // directory itself is malformed or cut short.
  static bool Analyse(const uint8_t* data, size_t size, std::vector<Entry>* entries);
  // The entry of the requested size (0, 0: the largest by area), else the
  // nearest; null when there is none.
  static const Entry* Find(const std::vector<Entry>& entries, int width, int height);
};

}  // namespace quorvex
