// A plug-in display's video path against libvpx alone on the same frames: a
// host frame package (kind 1) delivered on the session's socket thread until
// its decoded frame reaches the display's delegate, against
// vpx_codec_decode of the same VP8 data (two decodes, colour and alpha, for
// content with alpha). At 640 x 480 and 1280 x 720, opaque and with alpha.
// Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/BenchRatio.h"
#include "graphics/GxEncoderVP8.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrSessionDisplay.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

using namespace quorvex;

// Measures how long a VP8 frame package takes to come out of a PrDisplayRemote as a decoded
// bitmap, and how long libvpx needs for the same data. Stream encodes each combination of size and
// alpha once, and both benchmarks replay that cached sequence in a loop. VP8 frames depend on the
// ones before them, so the order must hold and each pass has to restart decoding at the key frame.
// The display's side waits on CountingDelegate's frame count after each package, so one frame at a
// time is in flight.
constexpr int kFrames = 20;

std::string BytesOf(BlockStream& stream) {
  std::string bytes;
  BlockStream::Iterator::StringWriter writer(bytes);
  stream.GetIterator().GetData(writer, stream.GetSize());
  return bytes;
}

// A moving picture with a moving translucent edge, encoded once per size
// and kind: key frame first.
const std::vector<std::string>& Stream(int width, int height, bool alpha) {
  static std::mutex mutex;
  static std::map<std::tuple<int, int, bool>, std::vector<std::string>> streams;
  // The lock covers lookup and encoding. The returned reference stays valid after it is released,
  // because std::map never moves its elements and a filled entry is not changed again.
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string>& out = streams[{width, height, alpha}];
  // An empty entry means not yet encoded, so a sequence that yielded no packets would be encoded
  // again on the next call.
  if (!out.empty()) return out;
  std::vector<uint32_t> px(static_cast<size_t>(width) * height);
  SmartPointer<GxEncoderVP8> opaque;
  SmartPointer<GxEncoderTransparentVP8> transparent;
  if (alpha) {
    transparent = GxEncoderTransparentVP8::Create(width, height);
    // Frame dropping is turned off because both benchmarks need one packet per picture and refuse
    // to run with any other count than kFrames.
    transparent->SetFrameDropRate(0);
    transparent->SetTargetBitrate(2500);
  } else {
    opaque = GxEncoderVP8::Create(width, height, GxEncoderVP8::kModeColor);
    opaque->SetFrameDropRate(0);
    opaque->SetTargetBitrate(2500);
  }
  for (int i = 0; i < kFrames; ++i) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Half of every 256 columns is opaque and the rest takes its alpha from the row. The edge
        // moves 8 pixels left per frame: column 120 is opaque in frame 0, but in frame 1 (120 + 8)
        // % 256 is 128, so row 300 gets alpha 44.
        const uint32_t a = alpha ? ((x + i * 8) % 256 < 128 ? 0xFFu : uint32_t(y & 255)) : 0xFFu;
        // Packs four 8-bit values with alpha on top: an opaque pixel at x = 10, y = 20 in frame 1
        // is 0xFF0E291E, from 14, 41 and 30.
        px[static_cast<size_t>(y) * width + x] =
            a << 24 | uint32_t((x + i * 4) & 255) << 16 | uint32_t((y * 2 + i) & 255) << 8 | uint32_t((x ^ y) & 255);
      }
    }
    if (alpha) {
      BlockStream packet;
      // Frames are stamped 40 ms apart, which is 25 a second. A frame that fails to encode is left
      // out, and the callers notice the short list.
      if (transparent->EncodeFrame(TickTimestamp(1000 + i * 40), px.data(), width, height, width * 4ul, packet)) {
        out.push_back(BytesOf(packet));
      }
    } else {
      std::list<BlockStream*> packets;
      opaque->EncodeFrame(TickTimestamp(1000 + i * 40), px.data(), width, height, width * 4ul, packets);
      // The encoder hands over a list of heap blocks that the caller owns, so each is freed once
      // its bytes are copied.
      for (BlockStream* p : packets) {
        out.push_back(BytesOf(*p));
        delete p;
      }
    }
  }
  return out;
}

// Counts the frames the display hands over.
class CountingDelegate : public PrDisplayRemoteDelegate {
 public:
  using PrDisplayRemoteDelegate::OnPrDisplayUpdateContent;
  void OnPrDisplayUpdateContent(PrDisplayRemote* display, unsigned, SmartPointer<GxYuvBitmap> color,
                                SmartPointer<GxYuvBitmap>, RepMessageProfileData* profile) override {
    // The profile data goes back to the display before the frame is counted, so a waiter that
    // wakes finds this callback's other work done.
    display->ReturnProfileData(profile);
    benchmark::DoNotOptimize(color.get());
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_frames;
    m_changed.notify_all();
  }
  // Bounded, so that a frame that fails to decode cannot hang the run.
  bool WaitFor(uint64_t frames) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition compares a running total, so a frame that arrived before the wait began still
    // satisfies it.
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_frames >= frames; });
  }
  uint64_t Frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_frames = 0;
};

std::vector<uint8_t> Package(uint8_t kind, const std::vector<uint32_t>& fields, const std::string& data) {
  // The layout is the kind byte, the fields with their lowest byte first, then the data. Two
  // fields put the data at offset 9, and a field of 40 is written as 28 00 00 00.
  std::vector<uint8_t> out = {kind};
  for (uint32_t v : fields) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void BM_PackageToFrameOurs(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool alpha = state.range(2) != 0;
  const std::vector<std::string>& frames = Stream(width, height, alpha);
  if (frames.size() != static_cast<size_t>(kFrames)) {
    state.SkipWithError("the encoder dropped frames");
    return;
  }
  SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
  // Declared before the display, which keeps a pointer to it, so that it is destroyed later.
  CountingDelegate delegate;
  SmartPointer<PrDisplayRemote> display(new PrDisplayRemote(nullptr, &delegate));
  display->Connect(context.get(), 1);
  const uint32_t id = display->GetRepObject()->GetObjectId();
  // Format and frame packages made before the loop: the host's bytes.
  std::vector<uint8_t> format = {0};
  for (int v : {width, height}) {
    // The format package is 11 bytes: the kind 0, width and height with the lowest byte first (640
    // is 80 02 00 00), and two single bytes, the first being 1 for opaque content.
    for (int i = 0; i < 4; ++i) format.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  format.push_back(alpha ? 0 : 1);
  format.push_back(0);
  std::vector<std::vector<uint8_t>> packages;
  for (size_t i = 0; i < frames.size(); ++i) {
    packages.push_back(Package(1, {static_cast<uint32_t>(i), static_cast<uint32_t>(i * 40)}, frames[i]));
  }
  size_t i = 0;
  for (auto _ : state) {
    // A new content format starts the decoder again at the key frame.
    if (i % packages.size() == 0 && !context->DeliverPackage(id, format)) {
      state.SkipWithError("the content format was not delivered");
      break;
    }
    // Taken before the delivery, as the frame may reach the delegate before WaitFor is entered.
    const uint64_t before = delegate.Frames();
    if (!context->DeliverPackage(id, packages[i++ % packages.size()]) || !delegate.WaitFor(before + 1)) {
      state.SkipWithError("a frame did not reach the delegate");
      break;
    }
  }
  display->Delete();
  display = nullptr;
  context->Shutdown();
}

// Splits a tagged colour-and-alpha packet into its two VP8 frames.
std::pair<std::string, std::string> SplitAlphaPacket(const std::string& packet) {
  std::pair<std::string, std::string> out;
  size_t at = 0;
  // Each record is a tag byte, a 4-byte length and that many bytes of data. A colour record of 300
  // bytes at offset 0 has its data at 5 to 304, and the next tag is at 305. The loop stops at the
  // end tag or when fewer than 5 bytes remain.
  while (at + 5 <= packet.size() && static_cast<uint8_t>(packet[at]) != GxEncoderTransparentVP8::kEndFrameTag) {
    uint32_t length;
    // Copied with memcpy because the length can lie at any alignment; it is read in the machine's
    // own byte order.
    std::memcpy(&length, packet.data() + at + 1, 4);
    std::string frame = packet.substr(at + 5, length);
    (packet[at] == GxEncoderTransparentVP8::kColorFrameTag ? out.first : out.second) += frame;
    at += 5 + length;
  }
  return out;
}

void BM_PackageToFrameBare(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool alpha = state.range(2) != 0;
  if (Stream(width, height, alpha).size() != static_cast<size_t>(kFrames)) {
    state.SkipWithError("the encoder dropped frames");
    return;
  }
  std::vector<std::pair<std::string, std::string>> frames;
  for (const std::string& f : Stream(width, height, alpha)) {
    frames.push_back(alpha ? SplitAlphaPacket(f) : std::make_pair(f, std::string()));
  }
  vpx_codec_ctx_t codecs[2];
  auto start = [&] {
    for (auto& codec : codecs) vpx_codec_dec_init(&codec, vpx_codec_vp8_dx(), nullptr, 0);
  };
  auto stop = [&] {
    for (auto& codec : codecs) vpx_codec_destroy(&codec);
  };
  start();
  size_t i = 0;
  for (auto _ : state) {
    // Restarts the decoders wherever the other benchmark sends a new format, at iterations 20, 40
    // and so on. Iteration 0 is excluded because start() has just run. The restart is timed on
    // both sides.
    if (i % frames.size() == 0 && i > 0) {
      stop();
      start();
    }
    const auto& f = frames[i++ % frames.size()];
    const std::string* parts[2] = {&f.first, &f.second};
    // Colour and alpha are separate VP8 streams, so each keeps its own decoder and thus its own
    // reference frames.
    for (int c = 0; c < (alpha ? 2 : 1); ++c) {
      vpx_codec_decode(&codecs[c], reinterpret_cast<const uint8_t*>(parts[c]->data()),
                       static_cast<unsigned>(parts[c]->size()), nullptr, 0);
      vpx_codec_iter_t it = nullptr;
      while (vpx_image_t* img = vpx_codec_get_frame(&codecs[c], &it)) benchmark::DoNotOptimize(img);
    }
  }
  stop();
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int alpha : {0, 1}) {
    b->Args({640, 480, alpha});
    b->Args({1280, 720, alpha});
  }
  // These names become part of the benchmark names, as in w:640/h:480/alpha:0, and must match the
  // strings that main pairs up.
  b->ArgNames({"w", "h", "alpha"});
  b->UseRealTime();
}

BENCHMARK(BM_PackageToFrameOurs)->Apply(Sizes);
BENCHMARK(BM_PackageToFrameBare)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  bench_support::RatioPairs pairs;
  for (const char* args : {"w:640/h:480/alpha:0", "w:1280/h:720/alpha:0", "w:640/h:480/alpha:1",
                           "w:1280/h:720/alpha:1"}) {
    pairs.push_back({std::string("BM_PackageToFrameOurs/") + args, std::string("BM_PackageToFrameBare/") + args});
  }
  return bench_support::RunAndPrintRatios(argc, argv, pairs);
}
