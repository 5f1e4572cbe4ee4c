#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// Reads the info header, bit masks, colour table and raw or run-length pixel
// data of a Windows or OS/2 bitmap, and for icon entries the 1-bit AND mask.
// One reader per decode, used on the caller's thread and then destroyed.
class BMPImageReader {
 public:
  // headerOffset: where the info header starts in the data; imageDataOffset:
  // where the pixels start, 0 for right after the header and tables.
  BMPImageReader(size_t headerOffset, size_t imageDataOffset, bool inIcon);

  // The bitmap (never marked opaque), or null on any malformed or truncated input.
  SmartPointer<GxBitmap> decode(const uint8_t* data, size_t size);

  struct RGBTriple {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
  };

 private:
  enum Compression {
    kRGB = 0,
    kRLE8 = 1,
    kRLE4 = 2,
    kBitFields = 3,
    kJPEG = 4,
    kPNG = 5,
    kHuffman1D = 6,
    kRLE24 = 7,
  };
  enum AndMaskState { kNone, kNotYetDecoded, kDecoding };

  bool decodeBMP();
  bool readInfoHeaderSize();
  bool processInfoHeader();
  bool isInfoHeaderValid() const;
  bool processBitmasks();
  bool processColorTable();
  bool processRLEData();
  bool processNonRLEData(bool inRLE, int numPixels);
  bool pastEndOfImage(int64_t rows) const;
  void moveBufferToNextRow();
  void setRGBA(uint32_t pixel);
  void setPixel(uint32_t color) { *m_bitmap->GetBuffer(m_x, m_y) = color; }
  uint32_t colorFromTable(unsigned index) const;
  bool available(size_t offset, uint64_t count) const { return offset <= m_size && count <= m_size - offset; }

  SmartPointer<GxBitmap> m_bitmap;
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_decodedOffset = 0;
  size_t m_headerOffset;
  size_t m_imageDataOffset;

  uint32_t m_infoHeaderSize = 0;
  int64_t m_width = 0;
  int64_t m_height = 0;
  uint16_t m_bitCount = 0;
  uint32_t m_compression = kRGB;
  uint32_t m_colorsUsed = 0;

  bool m_isOS21x = false;
  bool m_isOS22x = false;
  bool m_isTopDown = false;
  bool m_needToProcessBitmasks = false;
  bool m_needToProcessColorTable = false;

  uint32_t m_bitMasks[4] = {};
  int m_rightShifts[4] = {};
  int m_leftShifts[4] = {};

  uint64_t m_tableSizeInBytes = 0;
  std::vector<RGBTriple> m_colorTable;

  int m_x = 0;
  int m_y = 0;
  bool m_seenNonZeroAlpha = false;
  bool m_seenZeroAlpha = false;
  AndMaskState m_andMaskState;
  bool m_hasAlpha = false;
};

}  // namespace quorvex
