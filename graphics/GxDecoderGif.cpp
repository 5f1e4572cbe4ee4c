/*
 * Decodes a GIF into composited canvases with a state machine over data held in memory. Each state
 * says how many bytes it wants; the loop in Decode hands Step exactly those. An image descriptor
 * sets up the per-image context, Decompress turns LZW sub-blocks into rows of colour indexes,
 * OutputRow maps them to pixels, and a sub-block length of 0 hands the bitmap to the animation.
 * Buffers are kept from image to image, so the descriptor and code size steps must reset the row
 * position and the coder each time.
 */
#include "graphics/GxDecoderGif.h"

#include <cstring>
#include <memory>

#include "base/memory/MemoryBucketManager.h"
#include "graphics/GxCodecSupport.h"

namespace quorvex {

namespace {

// GIF codes have at most 12 bits, so there are 4096 of them. The tables have one entry more, which
// keeps index 4096 in bounds, as the check in Decompress lets it through.
constexpr int kMaxCodes = 4096;
constexpr int kTableEntries = kMaxCodes + 1;

// Low byte first: 0x2C 0x01 is 300.
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

MemoryBucketManager* Media() { return CommonBase::MediaMemoryManager(); }

// Media memory freed when the owner goes.
struct MediaArray {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~MediaArray() { Media()->Free(data); }
  // Does not carry old contents over: a larger request frees the old block first. On failure data
  // is null and size 0, so a later call tries again.
  bool Reserve(size_t n) {
    if (data && size >= n) return true;
    Media()->Free(data);
    data = static_cast<uint8_t*>(Media()->Allocate(n));
    size = data ? n : 0;
    return data != nullptr;
  }
};

// The per-image decoding state, made once and reused by every image.
struct FrameContext {
  // LZW
  int minCodeSize = 0;
  int codeSize = 0;
  int codeMask = 0;
  int clearCode = 0;
  int nextFree = 0;
  // -1 means no code has come since the last clear, so there is no string to extend yet.
  int previousCode = -1;
  uint8_t firstChar = 0;
  int bitCount = 0;
  // The low bitCount bits are valid. At most 11 are left over when a new byte arrives, so no more
  // than 19 are held.
  uint32_t bitBuffer = 0;

  // 0 for a plain image, 1 to 4 during the interlaced passes and 5 after the last.
  int interlacePass = 0;
  int64_t rowsRemaining = 0;
  uint32_t currentRow = 0;

  MediaArray rowBuffer;
  uint8_t* rowEnd = nullptr;
  uint8_t* rowWrite = nullptr;
  // Rows of frameBitmap written so far, top down (non-interlaced frames).
  uint32_t rowsWritten = 0;
  // The frame's pixel word for each index: transparent and out-of-table
  // indexes are 0, the bitmap's cleared value. Set when frameBitmap is made.
  uint32_t colors[256];

  uint32_t x = 0, y = 0, height = 0, width = 0;
  uint8_t transparentIndex = 0;
  GxAnimation::DisposalMethod disposal = GxAnimation::kDisposalUnspecified;
  MediaArray localTable;
  uint32_t localEntries = 0;
  // Chooses localTable over the global table; its memory stays allocated for later images.
  bool localInUse = false;
  bool interlaced = false;
  bool hasTransparency = false;
  int delay = 0;

  MediaArray prefixBytes;  // 4097 16-bit entries
  MediaArray suffix;
  MediaArray stack;
  SmartPointer<GxBitmap> frameBitmap;

  uint16_t* Prefix() { return reinterpret_cast<uint16_t*>(prefixBytes.data); }
};

class GIFImageReader {
 public:
  GIFImageReader(bool sizeOnly, uint64_t byteLimit) : m_sizeOnly(sizeOnly), m_byteLimit(byteLimit) {}

  // The canvas, or null when decoding failed or no canvas was made.
  SmartPointer<GxAnimation> Decode(const uint8_t* data, size_t length);

 private:
  enum State {
    kSignature,
    kScreenDescriptor,
    kGlobalColorTable,
    kBlockIntroducer,
    kImageDescriptor,
    kLocalColorTable,
    kCodeSize,
    kDataSubBlockLength,
    kLzwData,
    kExtensionLabel,
    kGraphicControl,
    kExtensionSubBlockLength,
    kSkipData,
    kApplicationIdentifier,
    kLoopSubBlockLength,
    kLoopSubBlock,
    kCommentSubBlockLength,
    kCommentData,
    kFinished,
    kFailed,
  };

  // State and byte count must change together, as Decode checks m_wanted before the next Step.
  void Go(State state, size_t wanted) {
    m_state = state;
    m_wanted = wanted;
  }
  void Step(const uint8_t* q, size_t available);
  void ScreenDescriptor(const uint8_t* q, size_t available);
  void ImageDescriptor(const uint8_t* q, size_t available);
  void GraphicControl(const uint8_t* q, size_t n);
  void CodeSize(uint8_t s);
  // False on failure; sets m_rowsDone when the image's last row came out.
  bool Decompress(const uint8_t* q, size_t n);
  bool OutputRow();
  void EndOfImage();
  // Stops at a bitmap that memory refused: with the frames so far when
  // there are any.
  void StopForMemory() { Go(m_framesCompleted > 0 ? kFinished : kFailed, 0); }
  // Made on first use, so a size query that ends at the screen descriptor allocates no decoding
  // state.
  FrameContext& Frame() {
    if (!m_frame) m_frame = std::make_unique<FrameContext>();
    return *m_frame;
  }

  bool m_sizeOnly;
  State m_state = kSignature;
  size_t m_wanted = 6;
  MediaArray m_globalTable;
  bool m_hasGlobalTable = false;
  uint8_t m_backgroundIndex = 0;
  int m_version = 89;
  uint32_t m_screenWidth = 0;
  uint32_t m_screenHeight = 0;
  uint32_t m_globalEntries = 0;
  uint32_t m_framesCompleted = 0;
  // Kept here as well as on the canvas, because the first image may replace the canvas.
  int m_loopField = 1;
  uint32_t m_background = 0;
  uint64_t m_bytesSoFar = 0;
  uint64_t m_byteLimit;
  bool m_rowsDone = false;
  bool m_memoryRefused = false;
  size_t m_extra = 0;  // bytes a state consumed beyond those it wanted
  std::unique_ptr<FrameContext> m_frame;
  SmartPointer<GxAnimation> m_canvas;
};

SmartPointer<GxAnimation> GIFImageReader::Decode(const uint8_t* data, size_t length) {
  size_t pos = 0;
  while (m_state != kFinished && m_state != kFailed) {
    // pos never passes length, so the subtraction cannot wrap. Data that ends early leaves the
    // loop without failing: completed frames are returned, and an image still waiting for its
    // closing sub-block is dropped.
    if (length - pos < m_wanted) break;
    const uint8_t* q = data + pos;
    pos += m_wanted;
    Step(q, length - pos);
    // A state sets m_extra only after checking that those bytes are available.
    pos += m_extra;
    m_extra = 0;
  }
  // Failure discards frames already made, which is why a memory refusal after the first frame ends
  // as finished instead.
  if (m_state == kFailed) return nullptr;
  return m_canvas;
}

// q holds the m_wanted bytes of the current state; `available` more bytes
// follow it in the data.
void GIFImageReader::Step(const uint8_t* q, size_t available) {
  size_t n = m_wanted;
  switch (m_state) {
    case kSignature:
      if (std::memcmp(q, "GIF89a", 6) == 0) {
        m_version = 89;
      } else if (std::memcmp(q, "GIF87a", 6) == 0) {
        m_version = 87;
      } else {
        return Go(kFailed, 0);
      }
      return Go(kScreenDescriptor, 7);
    case kScreenDescriptor:
      return ScreenDescriptor(q, available);
    case kGlobalColorTable:
      return Go(kBlockIntroducer, 1);
    case kBlockIntroducer:
      if (q[0] == 0x21) return Go(kExtensionLabel, 2);
      if (q[0] == 0x2C) return Go(kImageDescriptor, 9);
      // After at least one image an unknown byte counts as the end of the file; before that it is
      // an error.
      if (q[0] == 0x3B || m_framesCompleted > 0) return Go(kFinished, 0);
      return Go(kFailed, 0);
    case kImageDescriptor:
      return ImageDescriptor(q, available);
    case kLocalColorTable:
      return Go(kCodeSize, 1);
    case kCodeSize:
      return CodeSize(q[0]);
    case kDataSubBlockLength:
      if (q[0] == 0) {
        EndOfImage();
        // EndOfImage changes the state when memory or the byte limit ends the decode, and that
        // must not be overwritten.
        if (m_state == kDataSubBlockLength) Go(kBlockIntroducer, 1);
        return;
      }
      // The sub-block is wanted whole, so Decompress sees 1 to 255 bytes and a cut-off sub-block
      // is not decoded in part.
      return Go(kLzwData, q[0]);
    case kLzwData:
      if (!Decompress(q, n)) return m_memoryRefused ? StopForMemory() : Go(kFailed, 0);
      return Go(kDataSubBlockLength, 1);
    case kExtensionLabel: {
      // The label and the first sub-block length are read together; a length of 0 already ends the
      // extension.
      size_t length = q[1];
      if (length == 0) return Go(kBlockIntroducer, 1);
      switch (q[0]) {
        case 0xF9:
          return Go(kGraphicControl, length);
        case 0xFE:
          return Go(kCommentData, length);
        case 0xFF:
          return Go(kApplicationIdentifier, length);
        default:
          return Go(kSkipData, length);
      }
    }
    case kGraphicControl:
      GraphicControl(q, n);
      return Go(kExtensionSubBlockLength, 1);
    case kExtensionSubBlockLength:
      if (q[0] == 0) return Go(kBlockIntroducer, 1);
      // Alternates with kSkipData until a length of 0 ends the extension.
      return Go(kSkipData, q[0]);
    case kSkipData:
      return Go(kExtensionSubBlockLength, 1);
    case kApplicationIdentifier:
      // n comes from the file, so a shorter identifier must be ruled out before 11 bytes are
      // compared. Data of other applications is skipped.
      if (n >= 11 && (std::memcmp(q, "NETSCAPE2.0", 11) == 0 || std::memcmp(q, "ANIMEXTS1.0", 11) == 0)) {
        return Go(kLoopSubBlockLength, 1);
      }
      return Go(kExtensionSubBlockLength, 1);
    case kLoopSubBlockLength:
      if (q[0] == 0) return Go(kBlockIntroducer, 1);
      return Go(kLoopSubBlock, q[0]);
    case kLoopSubBlock: {
      int kind = q[0] & 7;
      if (kind == 1) {
        // Bytes missing from a short sub-block count as 0. The sub-block 01 05 00 gives 5; a count
        // of 0 becomes -1, forever, in SetLoopCount.
        uint8_t count[2] = {n > 1 ? q[1] : uint8_t{0}, n > 2 ? q[2] : uint8_t{0}};
        m_loopField = U16(count);
        if (m_canvas) m_canvas->SetLoopCount(m_loopField);
      } else if (kind != 2) {
        return Go(kFailed, 0);
      }
      return Go(kLoopSubBlockLength, 1);
    }
    case kCommentSubBlockLength:
      if (q[0] == 0) return Go(kBlockIntroducer, 1);
      return Go(kCommentData, q[0]);
    case kCommentData:
      return Go(kCommentSubBlockLength, 1);
    case kFinished:
    case kFailed:
      return;
  }
}

void GIFImageReader::ScreenDescriptor(const uint8_t* q, size_t available) {
  m_screenWidth = U16(q);
  m_screenHeight = U16(q + 2);
  // The low three bits give 2 to 256 entries: 7 gives 2 << 7 = 256, or 768 bytes.
  m_globalEntries = 2u << (q[4] & 7);
  m_backgroundIndex = q[5];
  if (q[4] & 0x80) {
    size_t bytes = size_t{m_globalEntries} * 3;
    if (!m_globalTable.Reserve(bytes)) return Go(kFailed, 0);
    m_hasGlobalTable = true;
    // The new state wants more bytes than are left, so Decode stops there with no canvas made.
    if (available < bytes) return Go(kGlobalColorTable, bytes);
    std::memcpy(m_globalTable.data, q + 7, bytes);
    // An index past the table leaves the background at 0, which is transparent.
    if (m_backgroundIndex < m_globalEntries) {
      const uint8_t* c = m_globalTable.data + m_backgroundIndex * 3;
      m_background = 0xFF000000u | uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2];
    }
  }
  m_canvas = new GxAnimation(static_cast<int>(m_screenWidth), static_cast<int>(m_screenHeight));
  m_canvas->SetBackground(m_background);
  // The table, when present, is consumed together with the descriptor.
  m_extra = m_hasGlobalTable ? size_t{m_globalEntries} * 3 : 0;
  // A screen with two non-zero sides answers a size query; otherwise the first image descriptor is
  // read as well, as it may set the size.
  if (m_sizeOnly && m_screenWidth && m_screenHeight) return Go(kFinished, 0);
  Go(kBlockIntroducer, 1);
}

void GIFImageReader::ImageDescriptor(const uint8_t* q, size_t available) {
  uint32_t x = U16(q), y = U16(q + 2), width = U16(q + 4), height = U16(q + 6);
  uint8_t packed = q[8];
  // A first image larger than the screen in either direction, or any first image of a GIF87a file,
  // sets the canvas size and is placed at its origin. Later images are clipped to the canvas
  // instead.
  if (m_framesCompleted == 0 &&
      (height > m_screenHeight || width > m_screenWidth || m_version == 87)) {
    m_screenWidth = width;
    m_screenHeight = height;
    m_canvas = new GxAnimation(static_cast<int>(width), static_cast<int>(height));
    m_canvas->SetBackground(m_background);
    m_canvas->SetLoopCount(m_loopField);
    x = 0;
    y = 0;
  }
  if (m_sizeOnly) return Go(kFinished, 0);
  // One zero side is enough to replace both with the screen's size.
  if (width == 0 || height == 0) {
    width = m_screenWidth;
    height = m_screenHeight;
    if (width == 0 || height == 0) return Go(kFailed, 0);
  }
  if (!m_canvas) return Go(kFailed, 0);
  FrameContext& f = Frame();
  f.x = x;
  f.y = y;
  f.height = height;
  f.width = width;
  // The buffer must hold a full row of this image. A wider later image raises m_screenWidth, but
  // the canvas keeps its size and drawing clips the excess.
  if (m_screenWidth < width) {
    m_screenWidth = width;
    f.rowBuffer.Reserve(m_screenWidth);
  } else if (!f.rowBuffer.data) {
    f.rowBuffer.Reserve(m_screenWidth);
  }
  if (!f.rowBuffer.data || f.rowBuffer.size < width) return Go(kFailed, 0);
  if (m_screenHeight < height) m_screenHeight = height;
  f.interlaced = packed & 0x40;
  f.interlacePass = f.interlaced ? 1 : 0;
  f.currentRow = 0;
  f.rowsRemaining = height;
  f.rowWrite = f.rowBuffer.data;
  // The end of this image's row, which may lie before the end of the buffer.
  f.rowEnd = f.rowBuffer.data + width;
  // OutputRow makes the bitmap with the first row it stores, when the colour table is in place.
  f.frameBitmap = nullptr;
  m_rowsDone = false;
  if (packed & 0x80) {
    uint32_t entries = 2u << (packed & 7);
    size_t bytes = size_t{entries} * 3;
    if (!f.localTable.Reserve(bytes)) return Go(kFailed, 0);
    f.localEntries = entries;
    f.localInUse = true;
    if (available < bytes) return Go(kLocalColorTable, bytes);
    std::memcpy(f.localTable.data, q + 9, bytes);
    // The table follows the 9 descriptor bytes directly, so it is copied here and skipped by
    // Decode.
    m_extra = bytes;
  } else {
    f.localInUse = false;
  }
  Go(kCodeSize, 1);
}

void GIFImageReader::GraphicControl(const uint8_t* q, size_t n) {
  uint8_t b[4] = {};
  // n is the length the file gave; a block shorter than 4 bytes is padded with zeros.
  std::memcpy(b, q, n < 4 ? n : 4);
  FrameContext& f = Frame();
  f.hasTransparency = b[0] & 1;
  if (f.hasTransparency) f.transparentIndex = b[3];
  // Disposal is in bits 2 to 4: 0x09 means transparency on and 9 >> 2 = 2, restore the background.
  // The value 4 is taken as 3, restore the previous canvas.
  int disposal = (b[0] & 0x1F) >> 2;
  if (disposal == 4) disposal = 3;
  // 5 to 7 are reserved: such a frame is treated as leaving no disposal.
  if (disposal > 3) disposal = GxAnimation::kDisposalUnspecified;
  f.disposal = static_cast<GxAnimation::DisposalMethod>(disposal);
  // From hundredths of a second to milliseconds: 10 becomes 100.
  f.delay = U16(b + 1) * 10;
}

void GIFImageReader::CodeSize(uint8_t s) {
  // Codes start one bit wider than s, so 11 is the largest value that keeps them within 12 bits.
  if (s >= 12) return Go(kFailed, 0);
  FrameContext& f = Frame();
  // Cleared once, so no entry is read uninitialised. Entries of an earlier image may remain; the
  // chain checks in Decompress bound what they can do.
  if (!f.prefixBytes.data) {
    if (!f.prefixBytes.Reserve(kTableEntries * 2)) return Go(kFailed, 0);
    std::memset(f.prefixBytes.data, 0, kTableEntries * 2);
  }
  if (!f.suffix.Reserve(kTableEntries) || !f.stack.Reserve(kTableEntries)) return Go(kFailed, 0);
  f.minCodeSize = s;
  // With s = 2, the literals are 0 to 3, the clear code 4, the end code 5 and the first free entry
  // 6; codes are 3 bits wide and the mask is 7.
  f.clearCode = 1 << s;
  f.nextFree = f.clearCode + 2;
  f.codeSize = s + 1;
  f.codeMask = (1 << f.codeSize) - 1;
  f.previousCode = -1;
  f.bitCount = 0;
  f.bitBuffer = 0;
  std::memset(f.suffix.data, 0, kTableEntries);
  for (int i = 0; i < f.clearCode; ++i) f.suffix.data[i] = static_cast<uint8_t>(i);
  Go(kDataSubBlockLength, 1);
}

bool GIFImageReader::Decompress(const uint8_t* q, size_t n) {
  FrameContext& f = Frame();
  // Sub-blocks after the last row are consumed without being decoded.
  if (f.rowEnd == f.rowWrite || m_rowsDone) return true;
  uint16_t* const prefix = f.Prefix();
  uint8_t* const suffix = f.suffix.data;
  uint8_t* const stack = f.stack.data;
  // The coder's state is worked on in locals (a byte store through the row
  // or the tables could otherwise touch any field, so every field would be
  // read again after it) and put back on the way out.
  const int clearCode = f.clearCode;
  const int minCodeSize = f.minCodeSize;
  uint32_t bitBuffer = f.bitBuffer;
  int bitCount = f.bitCount;
  int codeSize = f.codeSize;
  int codeMask = f.codeMask;
  int nextFree = f.nextFree;
  int previousCode = f.previousCode;
  uint8_t firstChar = f.firstChar;
  uint8_t* rowWrite = f.rowWrite;
  uint8_t* const rowEnd = f.rowEnd;
  // Returns below go through finish, because a code may straddle two sub-blocks and the next call
  // must resume from the exact bit.
  auto finish = [&](bool ok) {
    f.bitBuffer = bitBuffer;
    f.bitCount = bitCount;
    f.codeSize = codeSize;
    f.codeMask = codeMask;
    f.nextFree = nextFree;
    f.previousCode = previousCode;
    f.firstChar = firstChar;
    f.rowWrite = rowWrite;
    return ok;
  };
  // A full row goes out; false when its bitmap could not be made.
  auto rowDone = [&] {
    if (!OutputRow()) return false;
    // OutputRow resets only the field, while the loop writes through the local copy.
    rowWrite = f.rowBuffer.data;
    if (--f.rowsRemaining == 0) m_rowsDone = true;
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    // Codes are packed from the low bit up, so a new byte goes above the bits left over.
    bitBuffer |= uint32_t{q[i]} << bitCount;
    bitCount += 8;
    while (bitCount >= codeSize) {
      int code = static_cast<int>(bitBuffer & static_cast<uint32_t>(codeMask));
      bitBuffer >>= codeSize;
      bitCount -= codeSize;
      // Only the counters go back; old entries stay in the tables until nextFree reaches them
      // again.
      if (code == clearCode) {
        codeSize = minCodeSize + 1;
        codeMask = (1 << codeSize) - 1;
        nextFree = clearCode + 2;
        previousCode = -1;
        continue;
      }
      // An end code with rows still due fails the whole decode, even after complete frames.
      if (code == clearCode + 1) return finish(f.rowsRemaining == 0);
      // The first code after a clear has no predecessor, so it goes straight to the row and adds
      // no table entry.
      if (previousCode == -1) {
        *rowWrite++ = suffix[code];
        if (rowWrite == rowEnd) {
          if (!rowDone()) return finish(false);
          if (m_rowsDone) return finish(true);
        }
        previousCode = code;
        firstChar = static_cast<uint8_t>(code);
        continue;
      }
      // The code's string, last byte first.
      int incoming = code;
      int stackSize = 0;
      // The code may name the entry about to be made: the previous string plus its own first byte.
      // With s = 2, code 1 followed by code 6 pushes 1, walks from code 1, pushes 1 again and so
      // outputs 1, 1, while entry 6 becomes that pair.
      if (code >= nextFree) {
        stack[stackSize++] = firstChar;
        code = previousCode;
      }
      while (code >= clearCode) {
        // Damaged data can make an entry point to itself, which is caught here; longer loops run
        // into the stack limit on the next line.
        if (code > kMaxCodes || prefix[code] == code) return finish(false);
        if (stackSize >= kTableEntries - 1) return finish(false);
        stack[stackSize++] = suffix[code];
        code = prefix[code];
      }
      if (stackSize >= kTableEntries - 1) return finish(false);
      // The walk has reached a literal, the first byte of this string and also the last byte of
      // the new entry.
      firstChar = suffix[code];
      stack[stackSize++] = firstChar;
      // A full table takes no more entries, and decoding goes on with those it has until a clear
      // code.
      if (nextFree < kMaxCodes) {
        prefix[nextFree] = static_cast<uint16_t>(previousCode);
        suffix[nextFree] = firstChar;
        ++nextFree;
        // Codes widen when the next entry no longer fits: with mask 7, nextFree 8 gives 4 bits and
        // mask 15. At 4096 the width stays at 12.
        if (nextFree < kMaxCodes && (nextFree & codeMask) == 0) {
          ++codeSize;
          codeMask += nextFree;
        }
      }
      // The code as read, since the walk above has changed code.
      previousCode = incoming;
      // Into the row in order, across as many rows as it reaches.
      while (stackSize > 0) {
        const int room = static_cast<int>(rowEnd - rowWrite);
        const int take = stackSize < room ? stackSize : room;
        for (int k = 0; k < take; ++k) rowWrite[k] = stack[stackSize - 1 - k];
        rowWrite += take;
        stackSize -= take;
        if (rowWrite == rowEnd) {
          if (!rowDone()) return finish(false);
          // Whatever the string holds beyond the last row is dropped.
          if (m_rowsDone) return finish(true);
        }
      }
    }
  }
  return finish(true);
}

bool GIFImageReader::OutputRow() {
  FrameContext& f = *m_frame;
  // Rows at or past the canvas's height are not stored, but the caller still counts them, so the
  // coder runs on to the last row.
  if (f.currentRow < f.height && f.rowBuffer.data && f.currentRow < static_cast<uint32_t>(m_canvas->GetHeight()) &&
      m_canvas->GetWidth() >= 1) {
    const uint8_t* table = f.localInUse ? f.localTable.data : (m_hasGlobalTable ? m_globalTable.data : nullptr);
    uint32_t entries = f.localInUse ? f.localEntries : m_globalEntries;
    // With neither a local nor a global table no bitmap is made, and the frame is added with a
    // null one, which draws nothing.
    if (table) {
      if (!f.frameBitmap) {
        f.frameBitmap = GxBitmap::Create(static_cast<int>(f.width), static_cast<int>(f.height), 0);
        if (!f.frameBitmap) {
          // A size past the pixel cap is malformed, not short of memory.
          m_memoryRefused = GxBitmap::IsSizeAllowed(f.width, f.height);
          return false;
        }
        // Rows come top down otherwise, and the rows after the last one
        // written are cleared when the image ends.
        if (f.interlaced) f.frameBitmap->Fill(0);
        f.rowsWritten = 0;
        for (uint32_t i = 0; i < 256; ++i) {
          const uint8_t* rgb = table + i * 3;
          f.colors[i] = i < entries ? 0xFF000000u | uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2] : 0;
        }
        // Comes after the loop to override the colour the table gives this index.
        if (f.hasTransparency) f.colors[f.transparentIndex] = 0;
      }
      uint32_t* out = f.frameBitmap->GetBuffer(0, static_cast<int>(f.currentRow));
      const uint8_t* index = f.rowBuffer.data;
      const uint32_t* colors = f.colors;
      for (uint32_t c = 0; c < f.width; ++c) out[c] = colors[index[c]];
      f.rowsWritten = f.currentRow + 1;
    }
  }
  f.rowWrite = f.rowBuffer.data;
  if (!f.interlaced) {
    ++f.currentRow;
    return true;
  }
  // Both are indexed by interlacePass, which starts at 1: rows 0, 8, 16, then 4, 12, then 2, 6,
  // 10, then 1, 3, 5 and so on.
  static constexpr uint32_t kStep[] = {0, 8, 8, 4, 2};
  static constexpr uint32_t kNextStart[] = {0, 4, 2, 1, 0};
  f.currentRow += kStep[f.interlacePass];
  // A loop, because a short image has no rows in some passes: with height 3, row 0 leads to 8,
  // then to 4, and then to 2 in pass 3.
  while (f.interlacePass <= 4 && f.currentRow >= f.height) {
    f.currentRow = kNextStart[f.interlacePass];
    ++f.interlacePass;
  }
  if (f.interlacePass > 4) f.currentRow = f.height;
  return true;
}

void GIFImageReader::EndOfImage() {
  FrameContext& f = Frame();
  // The context gives up its reference, since a first frame of the canvas's size becomes the
  // canvas itself.
  SmartPointer<GxBitmap> bitmap = std::move(f.frameBitmap);
  f.frameBitmap = nullptr;
  // Rows the data never reached stay transparent.
  if (bitmap && !f.interlaced && f.rowsWritten < f.height) {
    // Create with colour 0 does not clear the pixels, so these rows must be set before the bitmap
    // is shown.
    bitmap->FillRect(0, GxRect{0, static_cast<int32_t>(f.rowsWritten), static_cast<int32_t>(f.width),
                               static_cast<int32_t>(f.height - f.rowsWritten)});
  }
  if (!m_canvas->AddFrame(static_cast<int>(f.x), static_cast<int>(f.y), std::move(bitmap),
                          f.hasTransparency, f.delay, f.disposal)) {
    // The canvas is the only allocation AddFrame makes.
    return StopForMemory();
  }
  ++m_framesCompleted;
  m_bytesSoFar += uint64_t{m_screenWidth} * m_screenHeight * 4;
  f.localInUse = false;
  // Transparency holds for one image; the next needs its own graphic control block to turn it on.
  f.hasTransparency = false;
  // Checked after adding, so the frame that passes the limit is kept. A 100 x 50 screen adds 20000
  // bytes a frame; with a limit of 50000, decoding ends after the third, at 60000.
  if (m_bytesSoFar > m_byteLimit) return Go(kFinished, 0);
}

uint64_t LimitFor(long limit) {
  if (limit == 0) return GxDecoderGif::kDefaultByteLimit;
  // The first frame already passes a limit of 0, so a negative argument decodes one frame.
  if (limit < 0) return 0;
  return static_cast<uint64_t>(limit);
}

}  // namespace

bool GxDecoderGif::Verify(BlockStream::Iterator it) {
  uint8_t head[6];
  if (it.GetRemainSize() < 6 || !it.PeekData(head, 6)) return false;
  return std::memcmp(head, "GIF89a", 6) == 0 || std::memcmp(head, "GIF87a", 6) == 0;
}

SmartPointer<GxAnimation> GxDecoderGif::Decode(BlockStream::Iterator it, long limit) {
  RemainingBytes bytes(it, CommonBase::MediaMemoryManager());
  if (!bytes.data()) return nullptr;
  return Decode(bytes.data(), bytes.size(), limit);
}

SmartPointer<GxAnimation> GxDecoderGif::Decode(const uint8_t* data, unsigned long size, long limit) {
  if (!data) return nullptr;
  GIFImageReader reader(false, LimitFor(limit));
  SmartPointer<GxAnimation> canvas = reader.Decode(data, size);
  // The canvas exists from the screen descriptor on, so data without a complete image yields one
  // with no frames, which is refused here.
  if (!canvas || canvas->GetFrameCount() < 1) return nullptr;
  return canvas;
}

GxSize GxDecoderGif::DecodeImageSize(BlockStream::Iterator it) {
  RemainingBytes bytes(it, CommonBase::MediaMemoryManager());
  if (!bytes.data()) return {};
  // A size-only run ends before a frame is added, so the byte limit of 0 plays no part.
  GIFImageReader reader(true, 0);
  SmartPointer<GxAnimation> canvas = reader.Decode(bytes.data(), bytes.size());
  return canvas ? canvas->GetSize() : GxSize{};
}

}  // namespace quorvex
