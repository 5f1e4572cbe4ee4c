// A plug-in display's audio and capture paths against the codec alone:
// - a host audio packet (kind 3) delivered on the session's socket thread
//   until its PCM block reaches the delegate and the acknowledgement is
//   flushed, against opus_decode of the same packet;
// - a 20 ms microphone buffer from SendAudio until it was sent and handed back,
//   against opus_encode of the same samples;
// - a 640 x 480 camera frame from UpdateContent until its package is flushed,
//   against a raw libvpx encode of the same I420 frame at the same bitrate
//   (400 kbit/s, no frame dropping, the same real-time settings).
// Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrSessionDisplay.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

using namespace quorvex;

// Times three paths through a connected PrDisplayRemote and pairs each with a loop that calls only
// the codec. On the display's side an iteration starts one item of work, then blocks on a
// condition variable until the display flushes its context or hands the buffer back. Encoded
// packets and camera frames are built once and shared by both sides of a pair, while the tone is
// computed afresh from the same formula.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kCameraKbps = 400;
constexpr int kPackets = 50;
constexpr int kCameraFrames = 20;

// The display's immediate flushes mark the end of each path.
class FlushWaitingContext : public testing_support::FakeRepContext {
 public:
  static SmartPointer<FlushWaitingContext> Make() { return SmartPointer<FlushWaitingContext>(new FlushWaitingContext); }
  // Counts and wakes waiters under the same lock that WaitFor holds while it tests its condition,
  // so a flush between that test and the sleep cannot be missed.
  void Flush() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_flushes;
    m_changed.notify_all();
  }
  uint64_t Flushes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flushes;
  }
  // Bounded, so that a lost package cannot hang the run.
  bool WaitFor(uint64_t flushes) {
    // The target is a total since the context was made, not a number of further flushes. A caller
    // that read 7 waits for 8, and returns at once if the flush has already happened. False means
    // 30 seconds passed without it.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_flushes >= flushes; });
  }

 private:
  FlushWaitingContext() = default;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_flushes = 0;
};

class BlockDelegate : public PrDisplayRemoteDelegate {
 public:
  void OnPrDisplayReceiveAudio(PrDisplayRemote*, unsigned, unsigned, BlockStream* block) override {
    benchmark::DoNotOptimize(block->GetSize());
    // The block belongs to the delegate once it is delivered, so it must be freed here, after its
    // size was read.
    delete block;
  }
};

std::vector<int16_t> Tone(size_t frames) {
  // One frame is a left and a right sample, so Tone(960) returns 1920 values. The amplitude of
  // 7000 stays well inside the int16_t range, so the cast cannot overflow.
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(7000 * std::sin(2 * M_PI * 440 * i / 48000.0));
  }
  return pcm;
}

const std::vector<std::string>& OpusPackets() {
  // Built on the first call and kept for the whole run. One encoder makes all packets in order,
  // because Opus carries state from each packet to the next.
  static const std::vector<std::string> packets = [] {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    const std::vector<int16_t> pcm = Tone(960 * kPackets);
    std::vector<std::string> out;
    unsigned char buffer[4000];
    for (int i = 0; i < kPackets; ++i) {
      // Opus counts samples per channel, hence 960 (20 ms at 48 kHz), while the pointer steps over
      // both channels: packet 3 starts at value 5760.
      const int n = opus_encode(encoder, pcm.data() + i * 1920, 960, buffer, sizeof buffer);
      // A negative result is an error code; it becomes an empty packet, so that it is never used
      // as a length.
      out.emplace_back(reinterpret_cast<const char*>(buffer), n > 0 ? n : 0);
    }
    opus_encoder_destroy(encoder);
    return out;
  }();
  return packets;
}

std::vector<uint8_t> Package(uint8_t kind, std::initializer_list<uint32_t> fields, const std::string& data) {
  std::vector<uint8_t> out = {kind};
  for (uint32_t v : fields) {
    // Writes each field with its lowest byte first, whatever the machine's byte order: 3840
    // (0x0F00) becomes 00 0F 00 00. Three fields after the kind byte make a header of 13 bytes.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct Display {
  Display() : context(FlushWaitingContext::Make()), display(new PrDisplayRemote(nullptr, &delegate)) {
    display->Connect(context.get(), 1);
    id = display->GetRepObject()->GetObjectId();
  }
  ~Display() {
    // The display is deleted and released before the context shuts down, so the context is still
    // running while the display goes away.
    display->Delete();
    display = nullptr;
    context->Shutdown();
  }
  // Members are destroyed in reverse order, so the context and the delegate must stay declared
  // above the display that was given pointers to them.
  SmartPointer<FlushWaitingContext> context;
  BlockDelegate delegate;
  SmartPointer<PrDisplayRemote> display;
  uint32_t id = 0;
};

void BM_HostAudioOurs(benchmark::State& state) {
  Display d;
  std::vector<std::vector<uint8_t>> packages;
  for (size_t i = 0; i < OpusPackets().size(); ++i) {
    // The second field advances by 20 for each 20 ms packet, and 3840 equals the bytes of one
    // decoded block: 960 frames x 2 channels x 2 bytes.
    packages.push_back(Package(3, {static_cast<uint32_t>(i), static_cast<uint32_t>(i * 20), 3840}, OpusPackets()[i]));
  }
  size_t i = 0;
  for (auto _ : state) {
    // Read before the delivery: the flush may come from another thread before WaitFor starts, and
    // a later reading would already include it.
    const uint64_t before = d.context->Flushes();
    if (!d.context->DeliverPackage(d.id, packages[i++ % packages.size()]) || !d.context->WaitFor(before + 1)) {
      state.SkipWithError("an audio packet was not acknowledged");
      break;
    }
  }
}

void BM_HostAudioBare(benchmark::State& state) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  std::vector<int16_t> pcm(1920);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& packet = OpusPackets()[i++ % OpusPackets().size()];
    benchmark::DoNotOptimize(opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                                         static_cast<opus_int32>(packet.size()), pcm.data(), 960, 0));
  }
  opus_decoder_destroy(decoder);
}

// 20 ms of a tone; the display hands it back when the block was sent.
class ToneBuffer final : public RecycleBuffer {
 public:
  // Call this only while the display does not hold the buffer, because GetData reads the pointer
  // without the lock. Clearing the flag before SendAudio keeps the previous round's Recycle from
  // ending this round's wait.
  void Use(const int16_t* samples) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples = samples;
    m_recycled = false;
  }
  uint8_t* GetData() override { return reinterpret_cast<uint8_t*>(const_cast<int16_t*>(m_samples)); }
  // The samples given to Use must cover this many bytes; the last 20 ms block of the tone has only
  // 3840 left.
  unsigned long GetSize() const override { return PrDisplayRemote::kMicBufferBytes; }
  void Recycle() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recycled = true;
    m_changed.notify_all();
  }
  bool WaitRecycled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_recycled; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  const int16_t* m_samples = nullptr;
  bool m_recycled = false;
};

void BM_MicrophoneBlockOurs(benchmark::State& state) {
  Display d;
  const std::vector<int16_t> pcm = Tone(960 * kPackets);
  SmartPointer<PrDisplay::AudioOutputStream> stream = d.display->GetAudioOutputStream();
  ToneBuffer buffer;
  size_t i = 0;
  for (auto _ : state) {
    // The host acknowledges at once, so the bound on unacknowledged
    // packages never drops a buffer.
    stream->acknowledgedSequence.store(stream->sentSequence.load());
    // Steps through the 50 blocks and starts again at the first: iteration 50 uses offset 0 again.
    buffer.Use(pcm.data() + (i++ % kPackets) * 1920);
    d.display->SendAudio(48000, &buffer);
    if (!buffer.WaitRecycled()) {
      state.SkipWithError("a microphone block was not sent");
      break;
    }
  }
}

void BM_MicrophoneBlockBare(benchmark::State& state) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  // Bitrate and bandwidth come from the display's own mapping, so a change there moves this
  // reference along with it.
  const PrDisplayRemote::MicEncoderSettings settings =
      PrDisplayRemote::MicSettingsForQuality(PrDisplay::kInitialDefaultQuality);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(settings.bitrate));
  opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(settings.bandwidth));
  const std::vector<int16_t> pcm = Tone(960 * kPackets);
  unsigned char out[3840];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode(encoder, pcm.data() + (i++ % kPackets) * 1920, 960, out, sizeof out));
  }
  opus_encoder_destroy(encoder);
}

// Moving I420 frames, the same for both.
const std::vector<SmartPointer<GxYuvBitmap>>& CameraFrames() {
  static const std::vector<SmartPointer<GxYuvBitmap>> frames = [] {
    std::vector<SmartPointer<GxYuvBitmap>> out;
    std::vector<uint8_t> y(kWidth * kHeight);
    std::vector<uint8_t> u(kWidth / 2 * kHeight / 2);
    std::vector<uint8_t> v(u.size());
    for (int i = 0; i < kCameraFrames; ++i) {
      for (int r = 0; r < kHeight; ++r) {
        // The cast keeps the low 8 bits. Each frame shifts the pattern 6 pixels to the left: at
        // row 10, column 10 of frame 0 and column 4 of frame 1 both give 10 ^ 20 = 30.
        for (int c = 0; c < kWidth; ++c) y[r * kWidth + c] = static_cast<uint8_t>((c + i * 6) ^ (r * 2));
      }
      for (size_t k = 0; k < u.size(); ++k) {
        u[k] = static_cast<uint8_t>(k + i);
        // Wraps modulo 256 once k >> 4 exceeds 200: k = 3216 gives 200 - 201, stored as 255. This
        // plane is the same in every frame.
        v[k] = static_cast<uint8_t>(200 - (k >> 4));
      }
      // The plane vectors are refilled for the next frame and vanish with the lambda, so each
      // bitmap needs pixels of its own.
      out.emplace_back(new GxYuvBitmap(GxYuvBitmap::kFormatI420, kWidth, kHeight, y.data(), u.data(), v.data(),
                                       kWidth, kWidth / 2, kWidth / 2, true));
    }
    return out;
  }();
  return frames;
}

void BM_CameraFrameOurs(benchmark::State& state) {
  Display d;
  // Quality 5 at 640 x 480: 400 kbit/s and no frame dropping.
  d.display->SetVideoQuality(5);
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t before = d.context->Flushes();
    const SmartPointer<GxYuvBitmap>& frame = CameraFrames()[i++ % CameraFrames().size()];
    d.display->UpdateContent(frame, kWidth, kHeight, true, false, Closure());
    if (!d.context->WaitFor(before + 1)) {
      state.SkipWithError("a camera frame was not sent");
      break;
    }
    // The acknowledgement is kept out of the measured time, since the bare encode has no
    // counterpart to it.
    state.PauseTiming();
    // The host acknowledges every frame, so none waits in the queue.
    const std::vector<uint8_t> ack = Package(4, {d.display->CameraFramesSentForTesting()}, std::string());
    d.context->DeliverPackage(d.id, ack);
    state.ResumeTiming();
  }
}

void BM_CameraFrameBare(benchmark::State& state) {
  vpx_codec_enc_cfg_t config;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0);
  config.g_w = kWidth;
  config.g_h = kHeight;
  // Time is counted in milliseconds, so the step and duration of 100 below mean 10 frames a
  // second.
  config.g_timebase = {1, 1000};
  config.rc_end_usage = VPX_CBR;
  config.rc_target_bitrate = kCameraKbps;
  config.rc_dropframe_thresh = 0;
  config.g_pass = VPX_RC_ONE_PASS;
  // Without lookahead the encoder holds no frames back, so the work for a frame falls into its own
  // iteration.
  config.g_lag_in_frames = 0;
  config.rc_min_quantizer = 8;
  config.rc_max_quantizer = 63;
  config.kf_mode = VPX_KF_DISABLED;
  vpx_codec_ctx_t codec;
  vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, 0);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, 6);
  vpx_image_t image;
  int64_t pts = 0;
  size_t i = 0;
  for (auto _ : state) {
    const GxYuvBitmap& frame = *CameraFrames()[i++ % CameraFrames().size()];
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, kWidth, kHeight, 1, frame.yPlane);
    // vpx_img_wrap assumes one contiguous buffer, so the plane pointers and strides it worked out
    // are replaced by the bitmap's own.
    image.planes[VPX_PLANE_Y] = frame.yPlane;
    image.planes[VPX_PLANE_U] = frame.uPlane;
    image.planes[VPX_PLANE_V] = frame.vPlane;
    image.stride[VPX_PLANE_Y] = static_cast<int>(frame.yStride);
    image.stride[VPX_PLANE_U] = static_cast<int>(frame.uStride);
    image.stride[VPX_PLANE_V] = static_cast<int>(frame.vStride);
    vpx_codec_encode(&codec, &image, pts, 100, 0, VPX_DL_REALTIME);
    // Timestamps must keep rising even when the picture index wraps to 0, as libvpx rejects one
    // that does not increase.
    pts += 100;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &it)) benchmark::DoNotOptimize(packet);
  }
  vpx_codec_destroy(&codec);
}

// Wall time is used because the benchmark thread mostly sleeps while other threads work; its CPU
// time would leave that work out.
BENCHMARK(BM_HostAudioOurs)->UseRealTime();
BENCHMARK(BM_HostAudioBare)->UseRealTime();
BENCHMARK(BM_MicrophoneBlockOurs)->UseRealTime();
BENCHMARK(BM_MicrophoneBlockBare)->UseRealTime();
BENCHMARK(BM_CameraFrameOurs)->UseRealTime();
BENCHMARK(BM_CameraFrameBare)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_HostAudioOurs", "BM_HostAudioBare"},
                                           {"BM_MicrophoneBlockOurs", "BM_MicrophoneBlockBare"},
                                           {"BM_CameraFrameOurs", "BM_CameraFrameBare"}});
}
