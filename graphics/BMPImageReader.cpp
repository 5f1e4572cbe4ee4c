/*
 * Decodes a BMP image, or the BMP form inside an icon, into a 32-bit bitmap. decodeBMP runs the
 * stages in file order: header size, header fields, masks or colour table, then pixels. They share
 * m_decodedOffset, the next byte to read, which each stage moves on after checking that its bytes
 * are there. Pixel code writes at m_x, m_y, going up or down the rows as m_isTopDown says, and
 * m_hasAlpha gathers whether transparency turned up, which decides if an icon's AND mask is still
 * applied. A stage that fails makes decode return null.
 */
#include "graphics/BMPImageReader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvex {

namespace {

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

BMPImageReader::BMPImageReader(size_t headerOffset, size_t imageDataOffset, bool inIcon)
    : m_headerOffset(headerOffset),
      m_imageDataOffset(imageDataOffset),
      m_andMaskState(inIcon ? kNotYetDecoded : kNone) {}

SmartPointer<GxBitmap> BMPImageReader::decode(const uint8_t* data, size_t size) {
  m_data = data;
  m_size = size;
  // The reader keeps the pointer without copying, so the caller's bytes must stay valid during the
  // call.
  m_decodedOffset = m_headerOffset;
  if (!data || !decodeBMP()) return nullptr;
  return m_bitmap;
}

bool BMPImageReader::decodeBMP() {
  if (!readInfoHeaderSize() || !processInfoHeader()) return false;
  if (m_needToProcessBitmasks && !processBitmasks()) return false;
  if (m_needToProcessColorTable && !processColorTable()) return false;

  bool rle = m_compression == kRLE8 || m_compression == kRLE4 || m_compression == kRLE24;
  if (!rle) {
    // Raw data fills whole rows: refuse a short file before the bitmap is made.
    uint64_t rowBytes = m_bitCount >= 16 ? uint64_t(m_width) * (m_bitCount / 8)
                                          : (uint64_t(m_width) * m_bitCount + 7) / 8;
    // Rows are padded to four bytes: 5 pixels of 24 bits take 15 bytes and occupy 16; 10 pixels of
    // 4 bits take 5 and occupy 8.
    rowBytes = (rowBytes + 3) & ~uint64_t{3};
    if (!available(m_decodedOffset, rowBytes * m_height)) return false;
  }

  m_bitmap = GxBitmap::Create(static_cast<int>(m_width), static_cast<int>(m_height), 0);
  if (!m_bitmap) return false;
  // Raw rows write every pixel (or the decode fails and the bitmap goes), so
  // only run-length data needs the transparent start.
  if (rle) m_bitmap->Fill(0);
  m_hasAlpha = false;
  // Bottom-up files store the last row first, so writing starts at height - 1 and moves towards
  // row 0.
  m_y = m_isTopDown ? 0 : static_cast<int>(m_height) - 1;
  m_x = 0;

  if (rle) {
    if (!processRLEData()) return false;
  } else if (!processNonRLEData(false, static_cast<int>(m_width))) {
    return false;
  }

  // A 32-bit entry carries its own alpha, and writers often leave its AND mask
  // out: with the mask missing or cut short, its colour data alone is the image.
  bool maskComplete = available(m_decodedOffset, (static_cast<uint64_t>(m_width) + 31) / 32 * 4 *
                                                         static_cast<uint64_t>(m_height));
  // The mask directly follows the colour data, where m_decodedOffset now stands. It is skipped
  // when the colour pass already found transparency. For depths other than 32 bits a short mask is
  // still attempted, and the failed read makes the whole decode fail.
  if (m_andMaskState == kNotYetDecoded && !m_hasAlpha && (maskComplete || m_bitCount != 32)) {
    m_x = 0;
    m_y = m_isTopDown ? 0 : static_cast<int>(m_height) - 1;
    // The mask is read as a 1-bit image by the same row code; kDecoding makes set bits clear
    // pixels instead of looking up colours.
    m_bitCount = 1;
    m_andMaskState = kDecoding;
    if (!processNonRLEData(false, static_cast<int>(m_width))) return false;
  }
  m_bitmap->SetOpaque(false);
  return true;
}

bool BMPImageReader::readInfoHeaderSize() {
  if (!available(m_decodedOffset, 4)) return false;
  m_infoHeaderSize = U32(m_data + m_decodedOffset);
  uint64_t end = uint64_t{m_headerOffset} + m_infoHeaderSize;
  // With a known pixel data offset, a header reaching past it is refused; an offset of 0 means the
  // pixels follow the headers directly.
  if (end > SIZE_MAX || (m_imageDataOffset && end > m_imageDataOffset)) return false;
  switch (m_infoHeaderSize) {
    case 40:
    case 108:
    case 124:
      return true;
    case 12:
      m_isOS21x = true;
      return true;
    default:
      // Sizes 12 and 40 were handled above, so this accepts 42, 46 and the other multiples of four
      // from 16 to 64.
      if (m_infoHeaderSize >= 16 && m_infoHeaderSize <= 64 &&
          (m_infoHeaderSize == 42 || m_infoHeaderSize == 46 || m_infoHeaderSize % 4 == 0)) {
        m_isOS22x = true;
        return true;
      }
      return false;
  }
}

bool BMPImageReader::processInfoHeader() {
  if (!available(m_decodedOffset, m_infoHeaderSize)) return false;
  const uint8_t* h = m_data + m_decodedOffset;
  // The 12-byte header has 16-bit unsigned sizes and no compression or colour count, so those
  // fields are filled in here.
  if (m_isOS21x) {
    m_width = U16(h + 4);
    m_height = U16(h + 6);
    m_bitCount = U16(h + 10);
    m_compression = kRGB;
    m_colorsUsed = 0;
  } else {
    m_width = static_cast<int32_t>(U32(h + 4));
    m_height = static_cast<int32_t>(U32(h + 8));
    // An icon's height covers the image and its AND mask.
    if (m_andMaskState != kNone) m_height /= 2;
    m_bitCount = U16(h + 14);
    if (m_infoHeaderSize >= 20) {
      uint32_t compression = U32(h + 16);
      // Values 3 and 4 have a second meaning that only the bit count reveals, so these pairs are
      // tested before the number is taken as it stands.
      if (compression == 4 && m_bitCount == 24) {
        m_compression = kRLE24;
        m_isOS22x = true;
      } else if (compression == 3 && m_bitCount == 1) {
        m_compression = kHuffman1D;
        m_isOS22x = true;
      } else if (compression > 5) {
        return false;
      } else {
        m_compression = compression;
      }
    }
    if (m_infoHeaderSize >= 36) m_colorsUsed = U32(h + 32);
    if (m_infoHeaderSize == 108 || m_infoHeaderSize == 124) {
      for (int i = 0; i < 4; ++i) m_bitMasks[i] = U32(h + 40 + 4 * i);
    }
  }
  // A negative height marks rows stored from the top; from here on m_height is positive.
  if (m_height < 0) {
    m_isTopDown = true;
    m_height = -m_height;
  }
  m_decodedOffset += m_infoHeaderSize;
  // Must come before the shift below, which relies on the bit count being one of the accepted
  // values.
  if (!isInfoHeaderValid()) return false;

  if (m_bitCount < 16) {
    uint32_t maxColors = 1u << m_bitCount;
    // At 4 bits, a count of 0 or 300 becomes 16. Smaller counts are kept, so the table can be
    // shorter than the pixel indexes allow and the pixel loops check each index.
    if (m_colorsUsed == 0 || m_colorsUsed > maxColors) m_colorsUsed = maxColors;
  }
  // Run-length data is read at its own depth even if the header gave a smaller one; the colour
  // limit above still follows the header's depth.
  if (m_compression == kRLE4) m_bitCount = 4;
  if (m_compression == kRLE8) m_bitCount = 8;
  m_needToProcessColorTable =
      m_compression == kRLE4 || m_compression == kRLE8 || (m_bitCount >= 1 && m_bitCount <= 15);
  m_needToProcessBitmasks = m_bitCount > 15;
  return true;
}

bool BMPImageReader::isInfoHeaderValid() const {
  bool os2 = m_isOS21x || m_isOS22x;
  if (m_width <= 0 || m_height == 0) return false;
  if (m_isTopDown && os2) return false;
  switch (m_bitCount) {
    case 1:
    case 4:
    case 8:
    case 24:
      break;
    case 0:
    case 16:
    case 32:
      if (os2) return false;
      break;
    default:
      return false;
  }
  switch (m_compression) {
    case kRGB:
      if (!m_bitCount) return false;
      break;
    case kRLE8:
      if (m_bitCount > 8) return false;
      break;
    case kRLE4:
      if (m_bitCount > 4) return false;
      break;
    case kBitFields:
      if (os2 || (m_bitCount != 16 && m_bitCount != 32)) return false;
      break;
    case kJPEG:
    case kPNG:
      if (os2 || m_bitCount) return false;
      break;
    case kHuffman1D:
      if (!m_isOS22x || m_bitCount != 1) return false;
      break;
    case kRLE24:
      if (!m_isOS22x || m_bitCount != 24) return false;
      break;
    default:
      return false;
  }
  if (m_isTopDown && m_compression != kRGB && m_compression != kBitFields) return false;
  // Keeps both sides within 16 bits, so the row and image sizes computed in decodeBMP stay far
  // inside 64 bits.
  if (m_width >= 65536 || m_height >= 65536) return false;
  // Compressed forms this reader does not decode.
  if (m_compression == kJPEG || m_compression == kPNG || m_compression == kHuffman1D) return false;
  return true;
}

bool BMPImageReader::processBitmasks() {
  bool v4 = m_infoHeaderSize == 108 || m_infoHeaderSize == 124;
  if (m_compression == kBitFields && !v4) {
    if (!available(m_decodedOffset, 12)) return false;
    // The three masks lie between the header and the pixels, so they may not run into the pixel
    // data.
    if (m_imageDataOffset && m_decodedOffset + 12 > m_imageDataOffset) return false;
    for (int i = 0; i < 3; ++i) m_bitMasks[i] = U32(m_data + m_decodedOffset + 4 * i);
    m_bitMasks[3] = 0;
    m_decodedOffset += 12;
  } else if (m_compression != kBitFields) {
    // A V4 or V5 header with bit fields keeps the masks it carries.
    if (m_bitCount == 16) {
      m_bitMasks[0] = 0x7C00;
      m_bitMasks[1] = 0x03E0;
      m_bitMasks[2] = 0x001F;
    } else {
      m_bitMasks[0] = 0xFF0000;
      m_bitMasks[1] = 0xFF00;
      m_bitMasks[2] = 0xFF;
    }
    if (m_bitCount < 32) {
      m_bitMasks[3] = 0;
    } else if (!v4) {
      m_bitMasks[3] = 0xFF000000;
    }
  }
  // Skips any gap between the headers and the pixels.
  if (m_imageDataOffset) m_decodedOffset = m_imageDataOffset;

  uint32_t seen = 0;
  for (int i = 0; i < 4; ++i) {
    // Drops mask bits beyond the pixel's width. The test leaves 32-bit masks alone, since shifting
    // by 32 would be undefined.
    if (m_bitCount < 32) m_bitMasks[i] &= (1u << m_bitCount) - 1;
    uint32_t mask = m_bitMasks[i];
    if (!mask) {
      m_rightShifts[i] = m_leftShifts[i] = 0;
      continue;
    }
    // Channels may not share bits.
    if (mask & seen) return false;
    seen |= mask;
    int trailing = std::countr_zero(mask);
    int bits = std::popcount(mask);
    // Contiguous: shifted down, the mask is a run of ones from bit 0.
    uint32_t run = mask >> trailing;
    if ((run & (run + 1)) != 0) return false;
    // The shifts bring each channel to 8 bits. Mask 0x7C00 has 10 trailing zeros and 5 bits,
    // giving right 10 and left 3, so a full channel of 31 becomes 248. A 10-bit mask at bit 20
    // gives right 22 and left 0, dropping its two lowest bits.
    m_rightShifts[i] = trailing;
    m_leftShifts[i] = 8 - bits;
    if (bits > 8) {
      m_rightShifts[i] += bits - 8;
      m_leftShifts[i] = 0;
    }
  }
  return true;
}

bool BMPImageReader::processColorTable() {
  // Entries take 3 bytes after a 12-byte header and 4 otherwise, so 256 colours need 768 or 1024
  // bytes; the fourth byte is stepped over.
  m_tableSizeInBytes = uint64_t{m_colorsUsed} * (m_isOS21x ? 3 : 4);
  if (m_imageDataOffset && m_decodedOffset + m_tableSizeInBytes > m_imageDataOffset) return false;
  if (!available(m_decodedOffset, m_tableSizeInBytes)) return false;
  m_colorTable.resize(m_colorsUsed);
  size_t step = m_isOS21x ? 3 : 4;
  const uint8_t* p = m_data + m_decodedOffset;
  for (uint32_t i = 0; i < m_colorsUsed; ++i, p += step) m_colorTable[i] = {p[0], p[1], p[2]};
  m_decodedOffset += m_tableSizeInBytes;
  if (m_imageDataOffset) m_decodedOffset = m_imageDataOffset;
  return true;
}

// The index is not checked here; both callers compare it with the table size first.
uint32_t BMPImageReader::colorFromTable(unsigned index) const {
  const RGBTriple& c = m_colorTable[index];
  return 0xFF000000u | uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue;
}

bool BMPImageReader::pastEndOfImage(int64_t rows) const {
  return m_isTopDown ? m_y + rows >= m_height : m_y - rows < 0;
}

void BMPImageReader::moveBufferToNextRow() { m_y += m_isTopDown ? 1 : -1; }

void BMPImageReader::setRGBA(uint32_t pixel) {
  auto component = [&](int i) {
    return ((pixel & m_bitMasks[i]) >> m_rightShifts[i]) << m_leftShifts[i];
  };
  uint32_t alpha = 255;
  if (m_bitMasks[3]) {
    alpha = component(3);
    // Zero alphas are shown opaque until a non-zero one appears, since a file whose alphas are all
    // zero would otherwise be invisible. The first non-zero alpha after such zeros wipes the
    // bitmap, which is correct because each pixel so far had alpha 0. If none appears, m_hasAlpha
    // stays false and an icon's mask can still apply.
    if (!m_seenNonZeroAlpha && alpha == 0) {
      m_seenZeroAlpha = true;
      alpha = 255;
    } else {
      m_seenNonZeroAlpha = true;
      if (m_seenZeroAlpha) {
        // The zero alphas were real: what was shown opaque becomes transparent.
        m_bitmap->Fill(0);
        m_seenZeroAlpha = false;
        m_hasAlpha = true;
      }
      if (alpha != 255) m_hasAlpha = true;
    }
  }
  setPixel(alpha << 24 | component(0) << 16 | component(1) << 8 | component(2));
}

// Reads uncompressed pixels in two ways. Outside run-length data it goes through whole rows until
// m_y leaves the image. Inside it, one literal run of numPixels is read from m_x, and the caller
// keeps the row. A run that would cross the right edge fails.
bool BMPImageReader::processNonRLEData(bool inRLE, int numPixels) {
  if (m_x < 0 || int64_t{m_x} + numPixels > m_width) return false;
  const int bitCount = m_bitCount;
  const int bytesPerPixel = bitCount / 8;
  uint64_t unpadded = bitCount >= 16 ? uint64_t(numPixels) * bytesPerPixel
                                     : (uint64_t(numPixels) * bitCount + 7) / 8;
  uint64_t align = inRLE ? 2 : 4;
  // Three 8-bit pixels take 3 bytes and occupy 4 either way; three 24-bit pixels take 9 and occupy
  // 10 in a run but 12 in a row.
  uint64_t padded = (unpadded + align - 1) / align * align;
  while (m_y >= 0 && m_y < m_height) {
    if (!available(m_decodedOffset, padded)) return false;
    const uint8_t* p = m_data + m_decodedOffset;
    int endX = m_x + numPixels;
    if (bitCount < 16) {
      const int pixelsPerByte = 8 / bitCount;
      const unsigned mask = (1u << bitCount) - 1;
      // Both loops also stop at endX, because the last byte may hold unused bits: 5 pixels of 4
      // bits use only half of the third byte.
      for (uint64_t byte = 0; byte < unpadded && m_x < endX; ++byte) {
        uint8_t value = p[byte];
        for (int i = 0; i < pixelsPerByte && m_x < endX; ++i) {
          // The leftmost pixel sits in the highest bits: at 4 bits, 0x5A gives index 5, then 10.
          unsigned index = (value >> (8 - bitCount * (i + 1))) & mask;
          if (m_andMaskState == kDecoding) {
            if (index) {
              setPixel(0);
              m_hasAlpha = true;
            }
          } else {
            if (index >= m_colorsUsed || index >= m_colorTable.size()) return false;
            setPixel(colorFromTable(index));
          }
          ++m_x;
        }
      }
    } else if (bitCount >= 24 && !m_bitMasks[3] && m_bitMasks[0] == 0xFF0000 &&
               m_bitMasks[1] == 0xFF00 && m_bitMasks[2] == 0xFF) {
      // The common layouts: bytes blue, green, red (and an unused byte). A
      // pixel's word is read whole, with the byte after it (the next
      // pixel's, or the unused one), and that byte's place set to opaque;
      // the last 24-bit pixel is read by bytes, since nothing may follow it.
      uint32_t* out = m_bitmap->GetBuffer(m_x, m_y);
      const int n = endX - m_x;
      int i = 0;
      if (bytesPerPixel == 4) {
        for (; i < n; ++i) out[i] = 0xFF000000u | U32(p + 4 * i);
      } else {
        for (; i + 1 < n; ++i) out[i] = 0xFF000000u | U32(p + 3 * i);
        for (; i < n; ++i) {
          const uint8_t* last = p + 3 * i;
          out[i] = 0xFF000000u | uint32_t{last[2]} << 16 | uint32_t{last[1]} << 8 | last[0];
        }
      }
      m_x = endX;
    } else {
      for (; m_x < endX; ++m_x, p += bytesPerPixel) {
        uint32_t pixel = bitCount == 16 ? U16(p)
                         : bitCount == 24 ? (U16(p) | uint32_t{p[2]} << 16)
                                          : U32(p);
        setRGBA(pixel);
      }
    }
    m_decodedOffset += padded;
    // Leaves m_x just after the run, so the next code continues on the same row.
    if (inRLE) return true;
    m_x = 0;
    moveBufferToNextRow();
  }
  return true;
}

// Reads two-byte codes: a non-zero first byte repeats a colour, a zero one selects an escape. Each
// step advances m_decodedOffset, so the loop ends at the end-of-bitmap code or fails when the data
// runs out. Pixels passed over keep the transparent start, and m_hasAlpha records that. m_x never
// goes beyond width.
bool BMPImageReader::processRLEData() {
  const int width = static_cast<int>(m_width);
  while (true) {
    if (!available(m_decodedOffset, 2)) return false;
    const uint8_t* p = m_data + m_decodedOffset;
    uint8_t count = p[0];
    uint8_t code = p[1];
    bool endOfBitmap = count == 0 && code == 1;
    // An end of line on the final row moves m_y off the image; only the end-of-bitmap code is
    // accepted from there.
    if (!endOfBitmap && (m_y < 0 || m_y >= m_height)) return false;
    if (count == 0) {
      switch (code) {
        case 0:  // end of line
          if (m_x < width) m_hasAlpha = true;
          m_x = 0;
          moveBufferToNextRow();
          m_decodedOffset += 2;
          break;
        case 1: {  // end of bitmap
          m_decodedOffset += 2;
          // Complete means that m_y has left the image or the last row is filled; stopping earlier
          // leaves transparent pixels.
          bool complete = m_y < 0 || m_y >= m_height ||
                          (m_y == (m_isTopDown ? m_height - 1 : 0) && m_x >= width);
          if (!complete) m_hasAlpha = true;
          return true;
        }
        case 2: {  // delta
          if (!available(m_decodedOffset, 4)) return false;
          uint8_t dx = p[2];
          uint8_t dy = p[3];
          if (dx || dy) m_hasAlpha = true;
          // Landing exactly on the right edge is allowed, but a move off the last row is refused.
          if (int64_t{m_x} + dx > width || pastEndOfImage(dy)) return false;
          m_x += dx;
          m_y += m_isTopDown ? dy : -dy;
          m_decodedOffset += 4;
          break;
        }
        default:  // absolute run of `code` pixels
          // Moved past the code first, because processNonRLEData reads its pixels from
          // m_decodedOffset.
          m_decodedOffset += 2;
          if (!processNonRLEData(true, code)) return false;
          break;
      }
      continue;
    }
    // Repeated runs are cut at the right edge, where literal runs fail: 10 pixels at column 95 of
    // 100 draw 5.
    int run = std::min<int>(count, width - m_x);
    if (m_compression == kRLE24) {
      if (!available(m_decodedOffset, 4)) return false;
      // Here the colour follows the count directly as blue, green and red, so p[1], read above as
      // code, is the blue byte.
      uint32_t color = 0xFF000000u | uint32_t{p[3]} << 16 | uint32_t{p[2]} << 8 | p[1];
      for (int i = 0; i < run; ++i, ++m_x) setPixel(color);
      m_decodedOffset += 4;
      continue;
    }
    unsigned indexes[2] = {code, code};
    if (m_compression == kRLE4) {
      // The two halves alternate, high one first: count 5 with code 0x12 gives 1, 2, 1, 2, 1.
      indexes[0] = code >> 4;
      indexes[1] = code & 0xF;
    }
    for (int i = 0; i < run; ++i, ++m_x) {
      unsigned index = indexes[i & 1];
      if (index >= m_colorsUsed || index >= m_colorTable.size()) return false;
      setPixel(colorFromTable(index));
    }
    m_decodedOffset += 2;
  }
}

}  // namespace quorvex
