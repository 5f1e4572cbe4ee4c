// Remuxing a long H.264/AAC source into ten-second MPEG-TS segments: the
// live-stream converter (fed from memory in 64 KiB chunks, as the proxy
// feeds it) against the ffmpeg CLI's stream copy into an HLS playlist of
// the same file, in the same run. Also reports the converter's time to its
// first closed segment. Prints the time ratio (below 1.0: faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/system/FileSystem.h"
#include "bench/BenchRatio.h"
#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/MPEGTSPacker.h"
#include "platform/foundation/AppDataRoot.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/MediaFixtures.h"

namespace {

using quorvex::HttpLiveStreamResource;
using quorvex::HttpLiveStreamStorage;
using quorvex::MPEGTSPacker;
using quorvex::SmartPointer;

constexpr size_t kChunk = 64 * 1024;
// Longest a conversion (about half a second here) may take.
constexpr int kWaitMs = 60000;

struct Setup {
  testing_support::TempDir dir;
  std::string source;
  std::string bytes;
  bool ok = false;

  Setup() {
    platform::SetAppDataRootForTesting(dir.path() + "/root");
    const std::string caches =
        quorvex::FileSystem::Instance()->GetSystemDirectory(quorvex::FileSystem::kCachesDirectory).GetString();
    testing_support::MediaSpec spec;
    spec.seconds = 600;
    source = dir.path() + "/long.mp4";
    ok = HttpLiveStreamStorage::Instance()->InitStoragePath(caches + "/video_temp") &&
         testing_support::MakeMedia(source, spec).ok;
    bytes = testing_support::ReadWholeFile(source);
    ok = ok && !bytes.empty();
  }
};

Setup& TheSetup() {
  static Setup* setup = new Setup();
  return *setup;
}

void BM_Remux_Packer(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.ok) {
    state.SkipWithError("no source");
    return;
  }
  int run = 0;
  double firstSegmentSeconds = 0;
  for (auto _ : state) {
    const std::string name = "bench-" + std::to_string(run++);
    SmartPointer<HttpLiveStreamResource> resource = HttpLiveStreamStorage::Instance()->CreateResource(name, name);
    SmartPointer<MPEGTSPacker> packer(new MPEGTSPacker(resource));
    const auto start = std::chrono::steady_clock::now();
    if (!packer->Start()) {
      state.SkipWithError("the packer thread did not start");
      break;
    }
    // The first segment closes while the feeding goes on.
    std::thread firstSegment([&] {
      resource->WaitIndexReady(kWaitMs);
      firstSegmentSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    const auto deadline = start + std::chrono::milliseconds(kWaitMs);
    bool fed = true;
    for (size_t at = 0; fed && at < setup.bytes.size(); at += kChunk) {
      // The proxy pauses reading while more than 4 MiB wait.
      while (fed && packer->GetQueuedBytes() > 4 * 1024 * 1024 && !packer->IsFailed()) {
        fed = std::chrono::steady_clock::now() < deadline;
        std::this_thread::yield();
      }
      packer->AddInputData(reinterpret_cast<const uint8_t*>(setup.bytes.data()) + at,
                           std::min(kChunk, setup.bytes.size() - at));
    }
    packer->EndInputData();
    const bool finished = fed && packer->GetWaitableThread()->WaitForTimeout(kWaitMs);
    // A stop ends the conversion at the demuxer's next read.
    if (!finished) packer->Stop(false);
    firstSegment.join();
    HttpLiveStreamStorage::Instance()->ClearAll();
    if (!finished) {
      state.SkipWithError("the conversion did not end within 60 s");
      break;
    }
    if (packer->IsFailed()) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  state.counters["first_segment_s"] = firstSegmentSeconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.bytes.size()));
}

void BM_Remux_FfmpegCli(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.ok) {
    state.SkipWithError("no source");
    return;
  }
  const std::string out = setup.dir.path() + "/cli";
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const testing_support::ToolResult result =
        testing_support::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", setup.source, "-c", "copy", "-f", "hls",
                                  "-hls_time", "10", "-hls_list_size", "0", out + "/index.m3u8"});
    if (!result.ok) state.SkipWithError("ffmpeg failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.bytes.size()));
}

BENCHMARK(BM_Remux_Packer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Remux_FfmpegCli)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv, {{"BM_Remux_Packer/min_time:3.000", "BM_Remux_FfmpegCli/min_time:3.000"}});
}
