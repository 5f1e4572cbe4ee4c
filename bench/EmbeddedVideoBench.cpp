// The embedded-object video path against the bare libraries doing the same
// work in the same run: a 640 x 480 VP8 stream decoded to a bitmap through
// the object's decode step against vpx_codec_decode alone, the I420 to ARGB
// conversion against libyuv alone, and a region patch against a memcpy of
// its rows (in place, and with the copy of the shown frame that region
// frames make). Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "graphics/GxDecoderVP8.h"
#include "graphics/GxEncoderVP8.h"
#include "remote/elements/RxEmbeddedObject.h"

namespace {

using namespace quorvex;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 30;

// A moving picture encoded once: key frame first.
const std::vector<std::string>& Stream() {
  // The lambda runs once, on the first call. The benchmarks reach this before their timing loops,
  // so encoding is never measured, and both decoders are fed identical packets.
  static std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    SmartPointer<GxEncoderVP8> e = GxEncoderVP8::Create(kWidth, kHeight, GxEncoderVP8::kModeColor);
    e->SetFrameDropRate(0);
    e->SetTargetBitrate(1500);
    std::vector<uint32_t> px(static_cast<size_t>(kWidth) * kHeight);
    for (int i = 0; i < kFrames; ++i) {
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          // Each channel wraps at 256 and the top byte stays opaque. In frame 1, x = 10 and y = 3
          // give 14, 7 and 9, so the pixel is 0xFF0E0709. The i terms shift two channels from
          // frame to frame, which gives the encoder motion to code.
          px[static_cast<size_t>(y) * kWidth + x] =
              0xFF000000u | uint32_t((x + i * 4) & 255) << 16 | uint32_t((y * 2 + i) & 255) << 8 | uint32_t((x ^ y) & 255);
        }
      }
      std::list<BlockStream*> packets;
      // A frame may add any number of packets to its fresh list, so readers wrap on the size of
      // the result and not on kFrames.
      e->EncodeFrame(TickTimestamp(1000 + i * 40), px.data(), kWidth, kHeight, kWidth * 4, packets);
      for (BlockStream* p : packets) {
        std::string bytes;
        BlockStream::Iterator::StringWriter w(bytes);
        p->GetIterator().GetData(w, p->GetSize());
        out.push_back(bytes);
        // The list holds raw pointers owned here; the bytes have been copied into a string by now.
        delete p;
      }
    }
    return out;
  }();
  return frames;
}

// The object's decode step (no replicated object, no session: nothing is
// sent or scheduled).
class Harness : public RxEmbeddedObjectRemote {
 public:
  Harness() : RxEmbeddedObjectRemote(nullptr) {}
};

void BM_Vp8DecodeOurs(benchmark::State& state) {
  const auto& frames = Stream();
  SmartPointer<Harness> object(new Harness());
  object->Release();  // the self reference
  // The source is static, so this default status stays in place for the rest of the process.
  RxEmbeddedObjectRemote::SetMemoryStatusSourceForTesting([] { return MemoryStatus{}; });
  object->UpdateContentRect(RxIntRect(0, 0, kWidth, kHeight));
  object->UpdateCodecType(kCodecTypeVP8);
  size_t i = 0;
  for (auto _ : state) {
    // Later packets build on earlier ones, so going from the last back to the first needs a
    // restart. The bare loop restarts at the same indexes, also inside the timed loop, so both
    // sides pay for it.
    if (i % frames.size() == 0) {
      // A fresh decoder for each pass over the stream, as a new key frame.
      object->UpdateCodecType(kCodecTypeJpeg);
      // Going through another codec type makes this a change of type and not a repeat of the
      // current one.
      object->UpdateCodecType(kCodecTypeVP8);
    }
    BlockStream s;
    const std::string& f = frames[i++ % frames.size()];
    s.PushBack(f.data(), static_cast<uint32_t>(f.size()));
    // Set before each decode, because the fixed stamp of 200 below would otherwise fall further
    // behind the clock as the benchmark runs.
    object->SetTimingForTesting(TickTimestamp(0), RxEmbeddedObjectRemote::Now(), false);
    SmartPointer<GxBitmap> b = object->GetBitmapIfOnTime(&s, RxIntRect(0, 0, kWidth, kHeight), TickTimestamp(200));
    benchmark::DoNotOptimize(b.get());
  }
}

void BM_Vp8DecodeBare(benchmark::State& state) {
  const auto& frames = Stream();
  vpx_codec_ctx_t codec;
  // The first iteration destroys the codec before creating a new one, so it must already be
  // initialised here.
  vpx_codec_dec_init(&codec, vpx_codec_vp8_dx(), nullptr, 0);
  size_t i = 0;
  for (auto _ : state) {
    if (i % frames.size() == 0) {
      vpx_codec_destroy(&codec);
      vpx_codec_dec_init(&codec, vpx_codec_vp8_dx(), nullptr, 0);
    }
    const std::string& f = frames[i++ % frames.size()];
    vpx_codec_decode(&codec, reinterpret_cast<const uint8_t*>(f.data()), static_cast<unsigned>(f.size()), nullptr, 0);
    // A null iterator starts the walk over the frames of the packet just decoded; it has to be
    // reset for each packet.
    vpx_codec_iter_t it = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&codec, &it)) benchmark::DoNotOptimize(img);
  }
  vpx_codec_destroy(&codec);
}

// One decoded image for the conversion rows.
struct Decoded {
  vpx_codec_ctx_t codec;
  // Points into memory owned by the codec, so it is not freed separately. It stays valid because
  // this codec decodes nothing more until it is destroyed.
  vpx_image_t* image = nullptr;
  Decoded() {
    vpx_codec_dec_init(&codec, vpx_codec_vp8_dx(), nullptr, 0);
    // Packet 0 is from the key frame, which decodes without any earlier picture.
    const std::string& f = Stream()[0];
    vpx_codec_decode(&codec, reinterpret_cast<const uint8_t*>(f.data()), static_cast<unsigned>(f.size()), nullptr, 0);
    vpx_codec_iter_t it = nullptr;
    image = vpx_codec_get_frame(&codec, &it);
  }
  ~Decoded() { vpx_codec_destroy(&codec); }
};

void BM_YuvToArgbOurs(benchmark::State& state) {
  Decoded d;
  for (auto _ : state) {
    SmartPointer<GxBitmap> b = ConvertI420toRGB(d.image);
    benchmark::DoNotOptimize(b.get());
  }
}

void BM_YuvToArgbBare(benchmark::State& state) {
  Decoded d;
  // One buffer of 640 * 480 * 4 = 1,228,800 bytes, allocated before timing and overwritten by each
  // iteration.
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 4);
  for (auto _ : state) {
    // Strides come from the image because decoder rows can be padded beyond the visible width. The
    // two chroma planes are 320 x 240.
    libyuv::I420ToARGB(d.image->planes[0], d.image->stride[0], d.image->planes[1], d.image->stride[1],
                       d.image->planes[2], d.image->stride[2], out.data(), kWidth * 4, kWidth, kHeight);
    benchmark::DoNotOptimize(out.data());
  }
}

// A 128 x 96 region of a 640 x 480 frame.
constexpr int kRegionX = 200, kRegionY = 150, kRegionW = 128, kRegionH = 96;

void BM_RegionPatchOurs(benchmark::State& state) {
  SmartPointer<GxBitmap> frame = GxBitmap::Create(kWidth, kHeight, 0xFF102030);
  SmartPointer<GxBitmap> region = GxBitmap::Create(kRegionW, kRegionH, 0xFF405060);
  for (auto _ : state) {
    // The region covers x 200 to 327 and y 150 to 245, wholly inside the frame, so the full 128 x
    // 96 pixels are patched.
    frame->DrawBitmap(*region, GxPoint{kRegionX, kRegionY}, true);
    benchmark::DoNotOptimize(frame->GetBuffer());
  }
}

void BM_RegionPatchCopyOnWriteOurs(benchmark::State& state) {
  SmartPointer<GxBitmap> shown = GxBitmap::Create(kWidth, kHeight, 0xFF102030);
  SmartPointer<GxBitmap> region = GxBitmap::Create(kRegionW, kRegionH, 0xFF405060);
  for (auto _ : state) {
    // Duplicating inside the loop leaves the shown frame untouched. The copy covers 25 times the
    // region's pixels, 307,200 against 12,288, so it weighs far more than the patch.
    SmartPointer<GxBitmap> next = shown->Duplicate();
    next->DrawBitmap(*region, GxPoint{kRegionX, kRegionY}, true);
    benchmark::DoNotOptimize(next->GetBuffer());
  }
}

void BM_RegionPatchBare(benchmark::State& state) {
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0xFF102030);
  std::vector<uint32_t> region(static_cast<size_t>(kRegionW) * kRegionH, 0xFF405060);
  for (auto _ : state) {
    for (int r = 0; r < kRegionH; ++r) {
      // Region rows are packed 128 pixels apart but frame rows 640 apart, hence one copy of 512
      // bytes per row. Row 0 lands at index 150 * 640 + 200 = 96,200 and row 1 at 96,840.
      std::memcpy(&frame[static_cast<size_t>(kRegionY + r) * kWidth + kRegionX], &region[static_cast<size_t>(r) * kRegionW],
                  kRegionW * 4);
    }
    benchmark::DoNotOptimize(frame.data());
  }
}

// Wall time is used because the default CPU time covers only the main thread and would miss work
// done on others.
BENCHMARK(BM_Vp8DecodeOurs)->UseRealTime();
BENCHMARK(BM_Vp8DecodeBare)->UseRealTime();
BENCHMARK(BM_YuvToArgbOurs)->UseRealTime();
BENCHMARK(BM_YuvToArgbBare)->UseRealTime();
BENCHMARK(BM_RegionPatchOurs)->UseRealTime();
BENCHMARK(BM_RegionPatchCopyOnWriteOurs)->UseRealTime();
BENCHMARK(BM_RegionPatchBare)->UseRealTime();

}  // namespace

// Each pair names our side first and its reference second. The names are plain strings, so
// renaming a benchmark function means changing them here too. Both region variants share one
// memcpy reference.
int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_Vp8DecodeOurs", "BM_Vp8DecodeBare"},
                                           {"BM_YuvToArgbOurs", "BM_YuvToArgbBare"},
                                           {"BM_RegionPatchOurs", "BM_RegionPatchBare"},
                                           {"BM_RegionPatchCopyOnWriteOurs", "BM_RegionPatchBare"}});
}
