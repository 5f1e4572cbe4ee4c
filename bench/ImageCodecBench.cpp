// The bitmap layer's decoders and pixel work against the bare libraries doing
// the same work in the same run: JPEG against jpeg_read_scanlines alone, PNG
// against libpng's simplified read, WebP against WebPDecodeBGRA, GIF against
// giflib's DGifSlurp plus palette expansion, BMP against a plain loop that
// converts its rows to 32 bits and flips them (and, as a floor, a memcpy of
// its pixel payload), premultiplication against a plain loop, YUV conversion
// against libyuv alone. Each at two sizes, to show growth. Prints
// "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <libyuv/convert_argb.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "bench/BenchRatio.h"
#include "graphics/GxDecoderBmp.h"
#include "graphics/GxDecoderGif.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxDecoderPng.h"
#include "graphics/GxDecoderWebP.h"
#include "graphics/GxEncoderJpeg.h"
#include "graphics/GxEncoderWebP.h"
#include "graphics/GxYuvBitmap.h"

namespace {

using namespace quorvex;

// A photograph-like picture: gradients with noise, some translucency.
SmartPointer<GxBitmap> Picture(int size, bool alpha) {
  // The generator is seeded with the size, so two calls for one size yield the same picture; the
  // benchmarks rely on it to feed both sides of a pair equal pixels.
  SmartPointer<GxBitmap> b = GxBitmap::Create(size, size, 0);
  std::mt19937 rnd(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Translucent alpha runs from 64 to 255 along the diagonals and wraps: x + y = 191 gives
      // 255, 192 gives 64 again. Colours are not premultiplied, so a channel may exceed its alpha.
      // The noise stays in blue's low six bits.
      uint32_t a = alpha ? 64 + (x + y) % 192 : 255;
      *b->GetBuffer(x, y) = a << 24 | (x * 255 / size) << 16 | (y * 255 / size) << 8 | (rnd() & 63);
    }
  }
  // Alpha is 255 throughout when alpha is false, so the flag agrees with the pixels.
  b->SetOpaque(!alpha);
  return b;
}

// Flattens a stream into one contiguous string, because the bare libraries and the plain BMP loop
// read from a single memory range.
std::string Bytes(BlockStream& stream) {
  std::string out;
  BlockStream::Iterator::StringWriter writer(out);
  stream.GetIterator().GetData(writer, stream.GetSize());
  return out;
}

// One size's encoded files. JPEG and BMP come from the opaque picture, PNG and WebP from the
// translucent one, and GIF from its own palette pattern.
struct Inputs {
  std::string jpeg, png, webp, gif, bmp;
  size_t bmpPixelOffset = 0;
};

// Writes in two passes: with a null buffer libpng only reports the size needed, then the second
// call fills a string of that size. The row stride of 0 means tightly packed rows, so the bitmap's
// rows must follow each other without gaps.
std::string MakePng(const GxBitmap& b) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = b.GetWidth();
  image.height = b.GetHeight();
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, b.GetBuffer(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, b.GetBuffer(), 0, nullptr);
  out.resize(size);
  return out;
}

// giflib's output callback. UserData is the string handed to EGifOpen, and returning the full
// length reports that nothing was left unwritten.
int GifWrite(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

// Draws 4 by 8 pixel blocks of one palette index: x = 100, y = 80 gives 25 + 10 = 35, whose colour
// is (35, 220, 17). The image gets no colour map of its own, so readers must fall back to the
// screen's map.
std::string MakeGif(int size) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &error);
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i) map->Colors[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i / 2)};
  EGifPutScreenDesc(gif, size, size, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, size, size, false, nullptr);
  std::vector<GifPixelType> row(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) row[x] = GifPixelType((x / 4 + y / 8) & 255);
    EGifPutLine(gif, row.data(), size);
  }
  // giflib made its own copy of the map for the screen descriptor, so this one is still ours to
  // free.
  GifFreeMapObject(map);
  // Closing writes the GIF trailer; out is a complete file only after it.
  EGifCloseFile(gif, &error);
  return out;
}

// Builds a 24-bit BMP with a 54-byte header. Rows are padded to a multiple of 4 bytes: a width of
// 5 needs 15 and takes 16, while 256 and 1024 need no padding.
std::string MakeBmp(const GxBitmap& b, size_t* pixelOffset) {
  int w = b.GetWidth(), h = b.GetHeight();
  uint32_t rowBytes = (w * 3 + 3) & ~3u;
  std::string out(54 + size_t(rowBytes) * h, '\0');
  // Copies in the machine's byte order, which matches the file's only on a little-endian machine.
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, uint32_t(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  // Single bytes suffice for these two 16-bit fields, as the string's zero fill supplies their
  // high bytes.
  out[26] = 1;
  out[28] = 24;
  for (int y = 0; y < h; ++y) {
    // The positive height written above means bottom-up rows, so picture row 0 goes last: with 256
    // rows of 768 bytes it starts at 54 + 255 * 768 = 195894.
    char* row = &out[54 + size_t(h - 1 - y) * rowBytes];
    for (int x = 0; x < w; ++x) std::memcpy(row + 3 * x, b.GetBuffer(x, y), 3);
  }
  *pixelOffset = 54;
  return out;
}

// Builds a size's files on first request and keeps them, so both sides of a pair decode identical
// bytes. Callers ask before their timed loop, which keeps encoding out of the results. References
// stay valid as sizes are added, because a std::map never moves its entries. There is no lock
// around the cache.
const Inputs& GetInputs(int size) {
  static std::map<int, Inputs> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  Inputs& in = cache[size];
  SmartPointer<GxBitmap> opaque = Picture(size, false);
  SmartPointer<GxBitmap> alpha = Picture(size, true);
  in.jpeg = Bytes(*GxEncoderJpeg::Encode(*opaque, 90));
  in.webp = Bytes(*GxEncoderWebP::Encode(*alpha, 80));
  in.png = MakePng(*alpha);
  in.gif = MakeGif(size);
  in.bmp = MakeBmp(*opaque, &in.bmpPixelOffset);
  return in;
}

// Wraps an encoded file in the stream type the decoders read from. Callers keep the stream alive
// across the loop and take a new iterator for each decode, so filling it is not timed.
std::unique_ptr<BlockStream> StreamOf(const std::string& bytes) {
  auto s = std::make_unique<BlockStream>();
  s->PushBack(bytes.data(), uint32_t(bytes.size()));
  return s;
}

// JPEG

void BM_JpegOurs(benchmark::State& state) {
  auto stream = StreamOf(GetInputs(int(state.range(0))).jpeg);
  for (auto _ : state) benchmark::DoNotOptimize(GxDecoderJpeg::Decode(stream->GetIterator()));
}

// pub must stay the first member: libjpeg hands back a pointer to it, and the error handler casts
// that to the whole struct to reach jump.
struct BareJpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void BM_JpegBare(benchmark::State& state) {
  const std::string& data = GetInputs(int(state.range(0))).jpeg;
  for (auto _ : state) {
    jpeg_decompress_struct info;
    BareJpegError error;
    info.err = jpeg_std_error(&error.pub);
    // libjpeg expects error_exit never to return, so the handler jumps back to the setjmp below.
    error.pub.error_exit = [](j_common_ptr i) { std::longjmp(reinterpret_cast<BareJpegError*>(i->err)->jump, 1); };
    // The jump target has to be set before the first libjpeg call that can fail. After a jump
    // setjmp returns 1, and the benchmark ends with an error instead of a time.
    if (setjmp(error.jump)) {
      jpeg_destroy_decompress(&info);
      state.SkipWithError("libjpeg error");
      break;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    jpeg_read_header(&info, TRUE);
    // Reading the header fills in default decoding settings, so overrides belong between it and
    // jpeg_start_decompress, which fixes them.
    info.out_color_space = JCS_RGB;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    // The output dimensions are known only once decompression has started. The vector's zero fill
    // is part of the time measured.
    std::vector<uint8_t> pixels(size_t(info.output_width) * info.output_height * 3);
    while (info.output_scanline < info.output_height) {
      // libjpeg advances output_scanline itself, and it drives both the loop and the destination:
      // at width 256, scanline 10 goes to byte 10 * 256 * 3 = 7680.
      JSAMPROW row = pixels.data() + size_t(info.output_scanline) * info.output_width * 3;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// PNG

void BM_PngOurs(benchmark::State& state) {
  auto stream = StreamOf(GetInputs(int(state.range(0))).png);
  for (auto _ : state) benchmark::DoNotOptimize(GxDecoderPng::Decode(stream->GetIterator()));
}

void BM_PngBare(benchmark::State& state) {
  const std::string& data = GetInputs(int(state.range(0))).png;
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, data.data(), data.size());
    // Set after the header is read, which stores the file's own format here, and before
    // PNG_IMAGE_SIZE, which depends on it: 256 by 256 in BGRA takes 262144 bytes.
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // Finishing also releases libpng's internal read state, so no png_image_free follows.
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// WebP

void BM_WebPOurs(benchmark::State& state) {
  auto stream = StreamOf(GetInputs(int(state.range(0))).webp);
  for (auto _ : state) benchmark::DoNotOptimize(GxDecoderWebP::Decode(stream->GetIterator()));
}

void BM_WebPBare(benchmark::State& state) {
  const std::string& data = GetInputs(int(state.range(0))).webp;
  for (auto _ : state) {
    int w, h;
    uint8_t* pixels = WebPDecodeBGRA(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h);
    benchmark::DoNotOptimize(pixels);
    // The decoder allocates its output, so each iteration pays for that memory and returns it with
    // WebP's own free function.
    WebPFree(pixels);
  }
}

// GIF

void BM_GifOurs(benchmark::State& state) {
  auto stream = StreamOf(GetInputs(int(state.range(0))).gif);
  for (auto _ : state) benchmark::DoNotOptimize(GxDecoderGif::Decode(stream->GetIterator(), 0));
}

// A read cursor over a string it does not own. Each iteration makes a new one, so decoding starts
// at byte 0 again.
struct GifReadSource {
  const std::string* data;
  size_t pos;
};

// giflib's input callback. It clips the request to what is left: asked for 255 bytes with 10
// remaining, it copies 10 and returns 10, and at the end it returns 0, which giflib takes as a
// failed read.
int GifRead(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifReadSource*>(gif->UserData);
  size_t n = std::min<size_t>(length, src->data->size() - src->pos);
  std::memcpy(out, src->data->data() + src->pos, n);
  src->pos += n;
  return int(n);
}

void BM_GifBare(benchmark::State& state) {
  const std::string& data = GetInputs(int(state.range(0))).gif;
  for (auto _ : state) {
    GifReadSource src{&data, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, GifRead, &error);
    DGifSlurp(gif);
    const SavedImage& image = gif->SavedImages[0];
    // An image's own colour map takes precedence over the screen's. MakeGif writes only the
    // latter.
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    size_t n = size_t(image.ImageDesc.Width) * image.ImageDesc.Height;
    std::vector<uint32_t> pixels(n);
    for (size_t i = 0; i < n; ++i) {
      const GifColorType& c = map->Colors[image.RasterBits[i]];
      // Index 35 of MakeGif's palette, (35, 220, 17), becomes 0xFF23DC11.
      pixels[i] = 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
    }
    // Closing frees the raster and the colour maps, so it has to come after the expansion.
    DGifCloseFile(gif, &error);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// BMP

void BM_BmpOurs(benchmark::State& state) {
  auto stream = StreamOf(GetInputs(int(state.range(0))).bmp);
  for (auto _ : state) benchmark::DoNotOptimize(GxDecoderBmp::Decode(stream->GetIterator()));
}

// The reference: the header's size and offset read, then the bottom-up
// 24-bit rows turned into top-down 32-bit words with one tight loop per row,
// into memory allocated uninitialised as the bitmap's is. A pixel is read as
// one 4-byte word (its three bytes and the next one, whose place takes the
// opaque alpha), the last of a row by bytes: the fastest plain form here, as
// neither compiler vectorises three-byte strides for the baseline x86-64
// (a row's three byte loads and shifts per pixel took 1.5 to 2.4 times as
// long).
void BmpBare(const std::string& bmp, std::unique_ptr<uint32_t[]>& out) {
  const auto* data = reinterpret_cast<const uint8_t*>(bmp.data());
  int32_t width, height;
  uint32_t offset;
  // The header fields lie at offsets that are not multiples of 4, hence memcpy rather than a
  // pointer cast.
  std::memcpy(&offset, data + 10, 4);
  std::memcpy(&width, data + 18, 4);
  std::memcpy(&height, data + 22, 4);
  // A positive height means rows stored bottom-up, a negative one top-down; from here on height is
  // the plain row count.
  const bool bottomUp = height > 0;
  if (!bottomUp) height = -height;
  const size_t rowBytes = (size_t(width) * 3 + 3) & ~size_t{3};
  // The previous picture goes first, as the decoder's result does before
  // the next decode: both then reuse the same freed memory.
  out.reset();
  // No parentheses after the array size, so the words start uninitialised; the two loops below
  // write each of them once.
  out.reset(new uint32_t[size_t(width) * height]);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = data + offset + size_t(bottomUp ? height - 1 - y : y) * rowBytes;
    uint32_t* dst = out.get() + size_t(y) * width;
    int32_t x = 0;
    // Stops one pixel early because a 4-byte load there could leave the buffer: at width 256 the
    // last pixel starts at byte 765 of a 768-byte row, and the load would touch byte 768, past the
    // file's end on the last stored row.
    for (; x + 1 < width; ++x) {
      uint32_t word;
      std::memcpy(&word, src + 3 * x, 4);
      // The OR forces the top byte to 255 whatever the next pixel's blue had put there.
      dst[x] = 0xFF000000u | word;
    }
    for (; x < width; ++x) {
      dst[x] = 0xFF000000u | uint32_t{src[3 * x + 2]} << 16 | uint32_t{src[3 * x + 1]} << 8 | src[3 * x];
    }
  }
}

void BM_BmpBare(benchmark::State& state) {
  const int size = int(state.range(0));
  const std::string& bmp = GetInputs(size).bmp;
  // Declared outside the loop so that each BmpBare call frees the previous picture before
  // allocating the next.
  std::unique_ptr<uint32_t[]> pixels;
  // Both sides must make the same picture.
  BmpBare(bmp, pixels);
  auto stream = StreamOf(bmp);
  SmartPointer<GxBitmap> ours = GxDecoderBmp::Decode(stream->GetIterator());
  // Compares whole 32-bit pixels, alpha included, so the decoder must also deliver 255 there. A
  // null result or any difference ends the benchmark before it is timed.
  if (!ours || std::memcmp(ours->GetBuffer(), pixels.get(), size_t(size) * size * 4) != 0) {
    return state.SkipWithError("the reference's pixels differ from the decoder's");
  }
  for (auto _ : state) {
    BmpBare(bmp, pixels);
    benchmark::DoNotOptimize(pixels.get());
  }
}

// The earlier reference, kept as a floor: a copy of the pixel payload alone,
// without the conversion to 32 bits and the row flip.
void BM_BmpMemcpy(benchmark::State& state) {
  const Inputs& in = GetInputs(int(state.range(0)));
  size_t payload = in.bmp.size() - in.bmpPixelOffset;
  for (auto _ : state) {
    // The vector zero-fills before the copy, so the floor holds one fill and one copy of the
    // payload: 3145728 bytes at size 1024, against 4194304 for the decoded picture.
    std::vector<uint8_t> pixels(payload);
    std::memcpy(pixels.data(), in.bmp.data() + in.bmpPixelOffset, payload);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// Premultiplication, per megapixel

void BM_PremultiplyOurs(benchmark::State& state) {
  SmartPointer<GxBitmap> source = Picture(1024, true);
  SmartPointer<GxBitmap> work = GxBitmap::Create(1024, 1024, 0);
  for (auto _ : state) {
    // PremultiplyAlpha works in place, so the source is restored on each pass; otherwise later
    // passes would work on already multiplied pixels. The bare loop makes the same copy, so both
    // sides carry its cost.
    std::memcpy(work->GetBuffer(), source->GetBuffer(), 1024 * 1024 * 4);
    work->PremultiplyAlpha();
    benchmark::DoNotOptimize(work->GetBuffer());
  }
}

void BM_PremultiplyBare(benchmark::State& state) {
  SmartPointer<GxBitmap> source = Picture(1024, true);
  std::vector<uint32_t> work(1024 * 1024);
  for (auto _ : state) {
    std::memcpy(work.data(), source->GetBuffer(), 1024 * 1024 * 4);
    for (uint32_t& p : work) {
      uint32_t a = p >> 24;
      // Division truncates: a channel of 200 at alpha 128 gives 25600 / 255 = 100. Alpha 255
      // leaves the colours unchanged.
      p = a << 24 | (((p >> 16) & 255) * a / 255) << 16 | (((p >> 8) & 255) * a / 255) << 8 | (p & 255) * a / 255;
    }
    benchmark::DoNotOptimize(work.data());
  }
}

// YUV

struct Frame {
  std::vector<uint8_t> y, u, v;
};

// An empty y plane marks a size not yet filled. The fixed seed gives the same noise on each run.
// Chroma planes are half as wide and high: size 256 has 65536 luma bytes and 16384 in each of u
// and v. Sizes are expected to be even.
const Frame& GetFrame(int size) {
  static std::map<int, Frame> frames;
  Frame& f = frames[size];
  if (f.y.empty()) {
    std::mt19937 rnd(7);
    f.y.resize(size_t(size) * size);
    f.u.resize(size_t(size / 2) * (size / 2));
    f.v.resize(f.u.size());
    for (auto* plane : {&f.y, &f.u, &f.v}) for (auto& b : *plane) b = rnd() & 255;
  }
  return f;
}

void BM_YuvOurs(benchmark::State& state) {
  int size = int(state.range(0));
  const Frame& f = GetFrame(size);
  SmartPointer<GxYuvBitmap> frame(new GxYuvBitmap(GxYuvBitmap::kFormatI420, size, size, f.y.data(), f.u.data(),
                                                  f.v.data(), size, size / 2, size / 2, false));
  for (auto _ : state) benchmark::DoNotOptimize(frame->ConvertToRGB());
}

void BM_YuvBare(benchmark::State& state) {
  int size = int(state.range(0));
  const Frame& f = GetFrame(size);
  for (auto _ : state) {
    // Allocated anew in each iteration, so the reference also pays for its output memory and the
    // zero fill.
    std::vector<uint32_t> out(size_t(size) * size);
    libyuv::I420ToARGB(f.y.data(), size, f.u.data(), size / 2, f.v.data(), size / 2,
                       reinterpret_cast<uint8_t*>(out.data()), size * 4, size, size);
    benchmark::DoNotOptimize(out.data());
  }
}

// Registers both sides of a codec at the two sizes, judged by wall-clock time. The name is pasted
// into the function names, so BM_<name>Ours and BM_<name>Bare must both exist.
#define PAIR(name)                                          \
  BENCHMARK(BM_##name##Ours)->Arg(256)->Arg(1024)->UseRealTime(); \
  BENCHMARK(BM_##name##Bare)->Arg(256)->Arg(1024)->UseRealTime();
PAIR(Jpeg)
PAIR(Png)
PAIR(WebP)
PAIR(Gif)
PAIR(Bmp)
PAIR(Yuv)
BENCHMARK(BM_BmpMemcpy)->Arg(256)->Arg(1024)->UseRealTime();
// No size argument: both functions work on a fixed 1024 by 1024 picture, and their names in main
// carry no size suffix.
BENCHMARK(BM_PremultiplyOurs)->UseRealTime();
BENCHMARK(BM_PremultiplyBare)->UseRealTime();

}  // namespace

// Pairs are looked up by benchmark name, so codec names and sizes here must follow the
// registrations above. The list comes to 15 ratios: six codecs at two sizes, BMP against its
// memcpy floor at two sizes, and premultiplication.
int main(int argc, char** argv) {
  bench_support::RatioPairs pairs;
  for (const char* name : {"Jpeg", "Png", "WebP", "Gif", "Bmp", "Yuv"}) {
    for (const char* size : {"256", "1024"}) {
      pairs.push_back({std::string("BM_") + name + "Ours/" + size, std::string("BM_") + name + "Bare/" + size});
    }
  }
  for (const char* size : {"256", "1024"}) {
    pairs.push_back({std::string("BM_BmpOurs/") + size, std::string("BM_BmpMemcpy/") + size});
  }
  pairs.push_back({"BM_PremultiplyOurs", "BM_PremultiplyBare"});
  return bench_support::RunAndPrintRatios(argc, argv, pairs);
}
