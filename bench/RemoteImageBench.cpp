// Remote images: a tiled image drawn into a tile through the image's own
// pattern drawing against the same pixels tiled with Cairo directly, and a
// decode handed to the "ImageDecoder" thread (queue, state changes, the wait
// for the result) against the bare decoder call on the calling thread.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxEncoderJpeg.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/images/RxImageCG.h"
#include "remote/images/RxImageDecoderCG.h"

namespace {

using namespace quorvex;

constexpr int kTile = 256;

// A server-bitmap image over a bitmap, without a replicated object.
class BenchImage : public RxImageCG {
 public:
  // The base class gets a null object pointer, so the fields set here are what describe the image.
  explicit BenchImage(SmartPointer<GxBitmap> bitmap) : RxImageCG(nullptr) {
    m_kind = kKindServerBitmap;
    // The size is read before the move below, which gives the bitmap away.
    m_size = RxIntSize(bitmap->GetWidth(), bitmap->GetHeight());
    m_bitmap = std::move(bitmap);
  }
  RxIntSize GetSize() const override { return m_size; }

 private:
  RxIntSize m_size;
};

// Builds a colour ramp: red is x * 4, green is y * 4, blue is fixed. Up to side 64 each ramp fits
// its byte (63 * 4 = 252). Beyond that the bits carry upwards: at y = 64, 256 << 8 sets the lowest
// bit of red, while x's carry lands in alpha, which is already full.
SmartPointer<GxBitmap> Pattern(int size) {
  SmartPointer<GxBitmap> bitmap = GxBitmap::Create(size, size, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) *bitmap->GetBuffer(x, y) = 0xFF000000u | (x * 4) << 16 | (y * 4) << 8 | 0x40;
  }
  bitmap->SetOpaque(true);
  return bitmap;
}

void BM_TiledImageOurs(benchmark::State& state) {
  SmartPointer<BenchImage> image(new BenchImage(Pattern(static_cast<int>(state.range(0)))));
  image->Release();  // the self reference
  platform::RefPtr<platform::GraphicsContext> tile = platform::GraphicsContext::CreateBitmap(
      kTile, kTile, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
  const float side = static_cast<float>(state.range(0));
  for (auto _ : state) {
    image->DrawPattern(nullptr, *tile, RxFloatRect(0, 0, kTile, kTile), RxFloatRect(0, 0, side, side),
                       RxTransformationMatrix(), RxFloatPoint(0, 0));
    tile->Flush();
    benchmark::DoNotOptimize(tile->BitmapData());
  }
}

void BM_TiledImageCairo(benchmark::State& state) {
  SmartPointer<GxBitmap> bitmap = Pattern(static_cast<int>(state.range(0)));
  const int side = bitmap->GetWidth();
  // Cairo borrows these pixels without copying, so `bitmap` has to outlive `source`. The stride of
  // side * 4 relies on rows without padding. RGB24 ignores the top byte, which suits the opaque
  // pattern.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(bitmap->GetBuffer()), CAIRO_FORMAT_RGB24, side, side, side * 4);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTile, kTile);
  cairo_t* cr = cairo_create(target);
  for (auto _ : state) {
    // Without the save and restore, each iteration's clip would be intersected with those before
    // it.
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, kTile, kTile);
    cairo_clip(cr);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    // Drops only the creator's reference. The context holds its own until the restore brings back
    // the previous source.
    cairo_pattern_destroy(pattern);
    cairo_restore(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  cairo_surface_destroy(source);
}

// A decoder that tells the bench when each decode has ended.
class BenchDecoder : public RxImageDecoderCG {
 public:
  BenchDecoder() : RxImageDecoderCG(nullptr) {}
  bool OnDecodeData(BlockStream::Iterator it, const RxIntSize& expected) override {
    const bool decoded = RxImageDecoderCG::OnDecodeData(it, expected);
    // Taken after the decode, so the lock is not held during the work. The count and the result
    // change together, and the waiter cannot pair a new count with an old result.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_ended;
    m_lastMadeFrame = decoded;
    m_changed.notify_all();
    return decoded;
  }
  // Null once the decode handed over as number `decodes` has made a frame
  // and the decoder is in the decoded state, the one where it takes data
  // again (it gets there just after OnDecodeData returns); otherwise what
  // went wrong. At most 10 s.
  const char* WaitForDecoded(int decodes) {
    // One deadline covers both waits below, so they share the 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The count is tested before sleeping, so a decode that ended before this call is not
      // missed.
      if (!m_changed.wait_until(lock, deadline, [&] { return m_ended >= decodes; })) {
        return "the decode did not end within 10 s";
      }
      if (!m_lastMadeFrame) return "the decode made no frame";
    }
    State now;
    // Nothing signals the state change that follows OnDecodeData, hence the polling.
    while ((now = GetState()) == kDecodeQueued) {
      if (std::chrono::steady_clock::now() > deadline) return "the decoder did not leave the queued state within 10 s";
      std::this_thread::yield();
    }
    return now == kDecoded ? nullptr : "the decoder released the image instead of keeping it decoded";
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_ended = 0;
  bool m_lastMadeFrame = false;
};

std::unique_ptr<BlockStream> Jpeg(int side) {
  return GxEncoderJpeg::Encode(*Pattern(side), 85);
}

// Copies block by block through an iterator, stopping at an empty block or a failed move. Both
// decode benchmarks copy inside the timed loop, so the cost falls on both sides.
std::unique_ptr<BlockStream> Copy(BlockStream& stream) {
  auto copy = std::make_unique<BlockStream>();
  BlockStream::Iterator it = stream.GetIterator();
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  while (it.GetCurrentBlock(&data, &length) && length > 0) {
    copy->PushBack(data, length);
    if (!it.Move(static_cast<int32_t>(length))) break;
  }
  return copy;
}

void BM_DecodeThreadOurs(benchmark::State& state) {
  std::unique_ptr<BlockStream> jpeg = Jpeg(static_cast<int>(state.range(0)));
  SmartPointer<BenchDecoder> decoder(new BenchDecoder);
  decoder->Release();  // the self reference
  // The announced size is that of the JPEG whose copies are delivered below.
  decoder->OnSetSignature(false, 1, jpeg->GetSize());
  decoder->RequestData();  // when the announcement alone did not ask
  if (decoder->GetState() != RxImageDecoderRemote::kDataRequested) {
    return state.SkipWithError("the decoder did not ask for the data");
  }
  int decodes = 0;
  for (auto _ : state) {
    // release() gives up this side's ownership, so each iteration needs a fresh copy and `jpeg`
    // stays intact.
    if (!decoder->OnSetData(false, Copy(*jpeg).release())) {
      state.SkipWithError("the decoder refused the data");
      break;
    }
    // The count rises before the call, so the first decode is number 1. Waiting here keeps a
    // single decode in flight, which the decoder's last-result flag depends on.
    if (const char* error = decoder->WaitForDecoded(++decodes)) {
      state.SkipWithError(error);
      break;
    }
  }
}

void BM_DecodeThreadBare(benchmark::State& state) {
  std::unique_ptr<BlockStream> jpeg = Jpeg(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<BlockStream> copy = Copy(*jpeg);
    // The iterator reads from `copy`, which therefore stays alive through the decode.
    SmartPointer<GxBitmap> bitmap = GxDecoderJpeg::Decode(copy->GetIterator());
    if (!bitmap) {
      state.SkipWithError("the JPEG did not decode");
      break;
    }
    RetainPtr<platform::Image> image = bitmap->GetCGImage();
    benchmark::DoNotOptimize(image.get());
  }
}

// Side 16 takes 16 x 16 = 256 copies to fill the tile, side 64 only 4 x 4 = 16.
BENCHMARK(BM_TiledImageOurs)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_TiledImageCairo)->Arg(16)->Arg(64)->UseRealTime();
// Real time matters here: the decode runs on another thread, and the calling thread's CPU time
// would leave it out.
BENCHMARK(BM_DecodeThreadOurs)->Arg(64)->Arg(512)->UseRealTime();
BENCHMARK(BM_DecodeThreadBare)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each pair names the measured row first and its reference second, with the same argument on
  // both.
  bench_support::RatioPairs pairs = {
      {"BM_TiledImageOurs/16", "BM_TiledImageCairo/16"},
      {"BM_TiledImageOurs/64", "BM_TiledImageCairo/64"},
      {"BM_DecodeThreadOurs/64", "BM_DecodeThreadBare/64"},
      {"BM_DecodeThreadOurs/512", "BM_DecodeThreadBare/512"},
  };
  return bench_support::RunAndPrintRatios(argc, argv, pairs);
}
