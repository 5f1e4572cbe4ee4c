/*
 * Turns PNG bytes into a 32-bit bitmap, or reads just the image's size, by feeding libpng's
 * progressive reader one contiguous copy of the input. Three callbacks share a PngDecoderState:
 * the first checks the size, sets up the conversion to 8-bit RGB or RGBA and allocates, the second
 * writes pixel rows, and the third judges completeness. Failures and the size-only stop leave the
 * callbacks by a long jump to DecodePng, which then destroys the reader.
 */
#include "graphics/GxDecoderPng.h"

#include <png.h>

#include <algorithm>
#include <cstring>

#include "base/memory/MemoryBucketManager.h"
#include "graphics/GxCodecSupport.h"

namespace quorvex {

namespace {

constexpr double kDefaultGamma = 1 / 2.2;
// The two jump codes must stay distinct and nonzero: setjmp itself returns 0 on the first pass,
// and longjmp turns a 0 into 1, which is kFailure.
constexpr int kSizeOnlyStop = -1;
constexpr int kFailure = 1;

// Lives in DecodePng's frame, outside the code that is jumped over, so its destructor also runs
// after a failure and frees the interlace buffer.
struct PngDecoderState {
  bool sizeOnly = false;
  int bytesPerPixel = 0;
  SmartPointer<GxBitmap> bitmap;
  bool opaqueSoFar = true;
  bool rgba = false;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool finished = false;
  bool interlaced = false;
  size_t interlaceRowSize = 0;
  uint8_t* interlaceBuffer = nullptr;
  // Destroyed after the destructor body has run, so the charge outlives the buffer it stands for.
  GxImageCharge interlaceCharge;

  ~PngDecoderState() {
    if (interlaceBuffer) CommonBase::MediaMemoryManager()->Free(interlaceBuffer);
  }
};

png_voidp PngMemoryMalloc(png_structp, png_alloc_size_t size) {
  return CommonBase::MediaMemoryManager()->Allocate(size);
}

void PngMemoryFree(png_structp, png_voidp p) { CommonBase::MediaMemoryManager()->Free(p); }

void PngWarning(png_structp, png_const_charp) {}

// Errors jump back to the decoder without a message on stderr.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, kFailure); }

void ConvertRGBtoImage(const uint8_t* in, uint32_t* out, png_uint_32 width) {
  for (png_uint_32 x = 0; x < width; ++x, in += 3) {
    out[x] = 0xFF000000u | uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
  }
}

// Packs the bytes 10 20 30 80 (hex) into 0x80102030, without multiplying colour by alpha. True
// means that the lowest alpha in the row was 255.
bool ConvertRGBAtoImage(const uint8_t* in, uint32_t* out, png_uint_32 width) {
  uint8_t minAlpha = 255;
  for (png_uint_32 x = 0; x < width; ++x, in += 4) {
    out[x] = uint32_t{in[3]} << 24 | uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    minAlpha = std::min(minAlpha, in[3]);
  }
  return minAlpha == 255;
}

void DecodeInfoCallback(png_structp png, png_infop info) {
  auto* state = static_cast<PngDecoderState*>(png_get_progressive_ptr(png));
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlaceType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlaceType, nullptr, nullptr);
  // The product is taken in 64 bits because two 32-bit sides can overflow. The limit itself is
  // refused: 32768 by 16384 is exactly 0x20000000.
  if (uint64_t{width} * height >= GxDecoderPng::kMaxPixels) png_longjmp(png, kFailure);
  state->width = width;
  state->height = height;
  // Width and height are already stored, so the jump loses nothing, and no bitmap is made.
  if (state->sizeOnly) png_longjmp(png, kSizeOnlyStop);

  // Expansion turns a palette into RGB, low-depth grey into 8 bits and tRNS into an alpha channel,
  // so that after the steps below only 3 or 4 channels are left.
  if (colorType == PNG_COLOR_TYPE_PALETTE ||
      (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) ||
      png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_expand(png);
  }
  if (bitDepth == 16) png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }

  double gamma = 0;
  if (png_get_gAMA(png, info, &gamma)) {
    if (gamma <= 0 || gamma > 21474.83) {
      gamma = kDefaultGamma;
      png_set_gAMA(png, info, gamma);
    }
  } else {
    // A file without gAMA is taken as 1 / 2.2, which times the 2.2 given to png_set_gamma is 1, so
    // its samples stay as they are.
    gamma = kDefaultGamma;
  }
  png_set_gamma(png, 2.2, gamma);

  bool interlaced = interlaceType == PNG_INTERLACE_ADAM7;
  if (interlaced) png_set_interlace_handling(png);
  // Has to follow the transformation calls: it makes png_get_channels report the converted layout,
  // not the file's.
  png_read_update_info(png, info);

  int channels = png_get_channels(png, info);
  if (channels != 3 && channels != 4) png_longjmp(png, kFailure);
  state->rgba = channels == 4;
  state->bytesPerPixel = 4;
  state->bitmap = GxBitmap::Create(static_cast<int>(width), static_cast<int>(height), 0);
  if (!state->bitmap) png_longjmp(png, kFailure);
  state->interlaced = interlaced;
  if (interlaced) {
    state->interlaceRowSize = size_t{width} * channels;
    const uint64_t bufferBytes = uint64_t{state->interlaceRowSize} * height;
    if (!GxImageBudget::ChargeCurrent(bufferBytes, &state->interlaceCharge)) {
      png_longjmp(png, kFailure);
    }
    state->interlaceBuffer = static_cast<uint8_t*>(
        CommonBase::MediaMemoryManager()->Callocate(state->interlaceRowSize, height));
    if (!state->interlaceBuffer) png_longjmp(png, kFailure);
  }
}

void DecodeRowCallback(png_structp png, png_bytep row, png_uint_32 index, int) {
  auto* state = static_cast<PngDecoderState*>(png_get_progressive_ptr(png));
  if (index >= state->height || !state->bitmap) return;
  const uint8_t* source = row;
  // Adam7 delivers a row over several passes, and a null row means that this pass adds nothing to
  // it. Combining merges the new pixels into the kept row, which is then converted whole again.
  if (state->interlaceBuffer) {
    uint8_t* combined = state->interlaceBuffer + state->interlaceRowSize * index;
    png_progressive_combine_row(png, combined, row);
    source = combined;
  } else if (!row) {
    return;
  }
  uint32_t* out = state->bitmap->GetBuffer(0, static_cast<int>(index));
  if (state->rgba) {
    if (!ConvertRGBAtoImage(source, out, state->width)) state->opaqueSoFar = false;
  } else {
    ConvertRGBtoImage(source, out, state->width);
  }
}

void DecodeEndCallback(png_structp png, png_infop) {
  auto* state = static_cast<PngDecoderState*>(png_get_progressive_ptr(png));
  // The end chunk may follow image data that ended early: only a reader past
  // the last row (of the last pass) has the whole image.
  state->finished = state->interlaced ? png_get_current_pass_number(png) >= 7
                                      : png_get_current_row_number(png) >= state->height;
  if (state->bitmap) state->bitmap->SetOpaque(state->opaqueSoFar);
}

// Runs the reader over the whole buffer; false on a library error.
bool DecodePng(const uint8_t* data, size_t size, bool sizeOnly, SmartPointer<GxBitmap>* bitmap,
               GxSize* outSize) {
  if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning,
                                             nullptr, PngMemoryMalloc, PngMemoryFree);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngDecoderState state;
  state.sizeOnly = sizeOnly;
  bool result = false;
  int jump = setjmp(png_jmpbuf(png));
  if (jump == 0) {
    png_set_progressive_read_fn(png, &state, DecodeInfoCallback, DecodeRowCallback,
                                DecodeEndCallback);
    png_process_data(png, info, const_cast<png_bytep>(data), size);
    // Input that simply ends raises no library error, so an unfinished image is dropped here. The
    // result is still true, and Decode hands on the null bitmap.
    if (!state.finished) state.bitmap = nullptr;
    *bitmap = std::move(state.bitmap);
    result = true;
  } else if (jump == kSizeOnlyStop) {
    result = true;
  }
  if (result) *outSize = {static_cast<int32_t>(state.width), static_cast<int32_t>(state.height)};
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

}  // namespace

bool GxDecoderPng::Verify(BlockStream::Iterator it) {
  uint8_t head[8];
  return it.GetRemainSize() >= 8 && it.PeekData(head, 8) && png_sig_cmp(head, 0, 8) == 0;
}

SmartPointer<GxBitmap> GxDecoderPng::Decode(BlockStream::Iterator it) {
  size_t size = 0;
  ManagedBuffer copy(CopyRemainingBytes(it, MemoryBucketManager::DefaultManager(), &size),
                     MemoryBucketManager::DefaultManager());
  if (!copy.get()) return nullptr;
  return Decode(copy.get(), size);
}

SmartPointer<GxBitmap> GxDecoderPng::Decode(const uint8_t* data, unsigned long size) {
  SmartPointer<GxBitmap> bitmap;
  GxSize ignored;
  if (!DecodePng(data, size, false, &bitmap, &ignored)) return nullptr;
  return bitmap;
}

GxSize GxDecoderPng::DecodeImageSize(BlockStream::Iterator it) {
  size_t size = 0;
  ManagedBuffer copy(CopyRemainingBytes(it, MemoryBucketManager::DefaultManager(), &size),
                     MemoryBucketManager::DefaultManager());
  SmartPointer<GxBitmap> bitmap;
  GxSize result;
  // The info callback runs at the first image data chunk, so input that ends before it gives 0 by
  // 0.
  if (!copy.get() || !DecodePng(copy.get(), size, true, &bitmap, &result)) return {};
  return result;
}

}  // namespace quorvex
