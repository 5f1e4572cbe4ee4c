// Data savings: one image-quality change on the data-savings page (the
// preview encoded as WebP at the new level, decoded again and made a
// picture) against libwebp encoding and decoding the same pixels alone
// (goal: at most 1.2x); the month sum over 31 day files against reading the
// same files alone; a flush of the data-usage log against one atomic write
// of the same bytes.

#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderJpeg.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/SourcePath.h"
#include "testing/ui/TestEnvironment.h"
#include "ui/Settings/HLDataSavingsDetailViewController.h"
#include "ui/Settings/HLDataSavingsLogger.h"

namespace {

using talvo::HLDataSavingsDetailViewController;
using talvo::HLDataSavingsLogger;

// Three pairs of benchmarks time data-savings code against a plain reference on matching data. The
// picture pair compresses the preview at kLevel and decompresses it; the two log pairs run inside
// a LogWorld, which points the shared logger at the test environment's documents, sets a fake
// clock to noon on 31 March 2015 and writes one file per day. A LogWorld must therefore be built
// before the logger is used, and must outlive that use because the logger samples its traffic
// member. main prepares the resource path and the main run loop before any benchmark runs.
constexpr int kLevel = 47;  // image quality 0.5

void BM_ImageQualityChange(benchmark::State& state) {
  HLDataSavingsDetailViewController::PreviewBaseSize();  // the once-per-process decode
  for (auto _ : state) benchmark::DoNotOptimize(HLDataSavingsDetailViewController::EncodePreview(kLevel));
}

// The same pixels through libwebp alone.
void BM_LibwebpAlone(benchmark::State& state) {
  const std::string path = platform::Bundle::Main().Path(HLDataSavingsDetailViewController::kPreviewName, "jpg");
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) {
    state.SkipWithError("no preview picture");
    return;
  }
  quorvex::BlockStream stream;
  stream.PushBack(bytes->data(), static_cast<uint32_t>(bytes->size()));
  // The JPEG is decoded once, before the timed loop, so the loop measures only the WebP work on
  // ready pixels.
  auto bitmap = quorvex::GxDecoderJpeg::Decode(stream.GetIterator());
  const int w = bitmap->GetWidth(), h = bitmap->GetHeight();
  for (auto _ : state) {
    uint8_t* encoded = nullptr;
    // BGRA takes four bytes per pixel, so the stride is w * 4: a row of 100 pixels spans 400
    // bytes. libwebp allocates both the encoded and the decoded buffer and the caller owns them,
    // so each iteration must release both with WebPFree or memory grows with the iteration count.
    const size_t size = WebPEncodeBGRA(reinterpret_cast<const uint8_t*>(bitmap->GetBuffer()), w, h, w * 4,
                                       static_cast<float>(kLevel), &encoded);
    int dw = 0, dh = 0;
    uint8_t* decoded = WebPDecodeBGRA(encoded, size, &dw, &dh);
    benchmark::DoNotOptimize(decoded);
    WebPFree(decoded);
    WebPFree(encoded);
  }
}

// A kit world whose documents hold the 31 day files of March 2015.
struct LogWorld {
  // First member, so it exists before the constructor body asks for DataRoot and is destroyed
  // after the others.
  testing_support::ui::TestEnvironment env;
  platform::Date last;
  LogWorld() {
    HLDataSavingsLogger::Options options;
    options.documents = env.DataRoot() + "/docs";
    // The callback captures this world, so it may run only while the world is alive. The next
    // LogWorld installs its own.
    options.sample = [this] { return traffic; };
    HLDataSavingsLogger::SetOptions(options);
    platform::Calendar calendar;
    platform::DateComponents c;
    c.year = 2015;
    c.month = 3;
    c.day = 31;
    c.hour = 12;
    last = calendar.Make(c);
    // last.seconds counts from the platform's reference date; adding the constant moves it to the
    // Unix epoch, and 1e6 turns seconds into microseconds, so a sum of 1000.5 s becomes
    // 1000500000.
    const int64_t wall = static_cast<int64_t>((last.seconds + platform::kReferenceDateUnixSeconds) * 1e6);
    // The second argument is the distance from the current clock reading to the wanted wall time,
    // so the two arguments add up to noon on 31 March.
    platform::Clock::SetFakeTimeForTesting(platform::Clock::NowMicros(), wall - platform::Clock::NowMicros());
    auto logger = HLDataSavingsLogger::SharedInstance();
    for (int day = 1; day <= 31; ++day) {
      c.day = day;
      // Only c.day changes, so each entry is dated at noon. Day 1 writes 1001 and 3001, day 31
      // writes 1031 and 3031; over the month the first count adds up to 31 * 1000 + 496 = 31496.
      logger->WriteLogAtDate(calendar.Make(c), {1000 + day, 3000 + day, 100, 300});
    }
  }
  // The fake time is process-wide, so it has to be cleared before the next benchmark reads the
  // clock.
  ~LogWorld() { platform::Clock::ClearFakeTimeForTesting(); }
  HLDataSavingsLogger::Counts traffic;
};

void BM_MonthSum(benchmark::State& state) {
  LogWorld world;
  auto logger = HLDataSavingsLogger::SharedInstance();
  for (auto _ : state) benchmark::DoNotOptimize(logger->ReadLogInMonth(world.last));
}

void BM_ReadDayFiles(benchmark::State& state) {
  LogWorld world;
  std::vector<std::string> paths;
  for (int day = 1; day <= 31; ++day) {
    char name[64];
    // The name must match the files the logger wrote, with the day padded to two digits: day 3
    // gives data-usage-2015-03-03.log. A file that cannot be read is skipped below without an
    // error, so a mismatch would make the reference look faster than it is.
    snprintf(name, sizeof name, "/docs/data-usage-2015-03-%02d.log", day);
    paths.push_back(world.env.DataRoot() + name);
  }
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& path : paths) {
      auto text = platform::ReadWholeFile(path, 4096, false);
      // strtoll stops at the first character that is not part of the number, so only the count at
      // the start of each file is added.
      if (text) sum += std::strtoll(text->c_str(), nullptr, 10);
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_Flush(benchmark::State& state) {
  LogWorld world;
  auto logger = HLDataSavingsLogger::SharedInstance();
  for (auto _ : state) {
    // Both counters move before each flush, so no flush sees the same traffic as the one before.
    world.traffic.download += 1000;
    world.traffic.original += 3000;
    logger->Flush();
  }
}

void BM_AtomicWrite(benchmark::State& state) {
  LogWorld world;
  const std::string path = world.env.DataRoot() + "/docs/data-usage-2015-03-31.log";
  for (auto _ : state) platform::WriteFileAtomically(path, "1234567\n1234567\n300\n100\n");
}

// Real time is used because these benchmarks are compared by elapsed time; for the file benchmarks
// below, CPU time would leave out waiting on the disk.
BENCHMARK(BM_ImageQualityChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_LibwebpAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_MonthSum)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ReadDayFiles)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Flush)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

}  // namespace

// The last argument of setenv is 0, so a TALVO_RESOURCES already in the environment is kept.
int main(int argc, char** argv) {
  // The preview picture comes from the repository's resources.
  setenv("TALVO_RESOURCES", testing_support::SourcePath("/resources").c_str(), 0);
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_ImageQualityChange", "BM_LibwebpAlone"},
                                           {"BM_MonthSum", "BM_ReadDayFiles"},
                                           {"BM_Flush", "BM_AtomicWrite"}},
                                          {}, true);
}
