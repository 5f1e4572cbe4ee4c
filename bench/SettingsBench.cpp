// Settings: thumbnails of ten 2048 x 1536 wallpapers against libjpeg
// decoding the same files with DCT scaling alone (goal: at most 1.5x);
// building the settings model against reading the same preferences with
// Preferences alone; a toggle flip (store, write, notice, push) against
// Preferences::Set and Flush alone.

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "graphics/GxEncoderJpeg.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"
#include "testing/ui/TestEnvironment.h"
#include "ui/Settings/HLSettings.h"

namespace {

using talvo::HLSettings;

// Times the settings code in three pairs, our side and then a plain reference doing the same job.
// The two picture benchmarks share the JPEG files that WallpaperFiles writes on its first call, so
// whichever runs first pays for making them, before its timed loop. The other four each build a
// ModelWorld, hand its options to HLSettings and only then construct a model, because the
// constructor takes no arguments. The main function binds the main run loop to its thread before
// it starts the benchmarks and pairs their results by name.
constexpr int kWallpapers = 10;

// Ten 2048 x 1536 pictures with some detail, written once.
const std::vector<std::string>& WallpaperFiles() {
  // Declared before the file list because the lambda below writes into it. Function statics are
  // destroyed in reverse order, so the directory also outlives the list of paths.
  static testing_support::TempDir dir;
  static const std::vector<std::string> files = [] {
    std::vector<std::string> paths;
    const int w = 2048, h = 1536;
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    for (int i = 0; i < kWallpapers; ++i) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // The top byte is a constant 0xFF and the lower three vary with position. For i = 1, x =
          // 3, y = 2 they are 21 + 31 = 0x34, 10 + 3 = 0x0D and 3 ^ 2 = 0x01, giving 0xFF340D01.
          // The i * 31 term makes the pictures differ from each other.
          pixels[static_cast<size_t>(y) * w + x] =
              0xFF000000u | (((x * 7 + i * 31) & 0xFF) << 16) | (((y * 5 + x) & 0xFF) << 8) | ((x ^ y) & 0xFF);
        }
      }
      auto jpeg = quorvex::GxEncoderJpeg::Encode(pixels.data(), w, h, w * 4u, 85);
      std::string bytes(jpeg->GetSize(), '\0');
      // PeekData reports how much it really copied, and the string is cut to that count so that no
      // padding zeros reach the file.
      uint32_t copied = 0;
      jpeg->GetIterator().PeekData(bytes.data(), static_cast<uint32_t>(bytes.size()), &copied);
      bytes.resize(copied);
      std::string path = dir.path() + "/wallpaper-" + std::to_string(i) + ".jpg";
      platform::WriteFileAtomically(path, bytes);
      paths.push_back(path);
    }
    return paths;
  }();
  return files;
}

void BM_WallpaperThumbnails(benchmark::State& state) {
  // Fetched outside the loop so that encoding and writing the pictures is not timed.
  const auto& files = WallpaperFiles();
  for (auto _ : state) {
    for (const std::string& path : files) benchmark::DoNotOptimize(HLSettings::ThumbImageForWallpaper(path, 2));
  }
}

// The library's error manager must stay the first member: libjpeg hands back a pointer to pub, and
// the handler casts it to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg's smallest DCT scale whose picture still covers a 620 x 136-pixel
// thumbnail (3/8: 768 x 576).
void BM_LibjpegScaledDecode(benchmark::State& state) {
  std::vector<std::string> data;
  // The files are loaded before timing starts, so the loop measures decoding from memory.
  for (const std::string& path : WallpaperFiles()) data.push_back(*platform::ReadWholeFile(path));
  for (auto _ : state) {
    for (const std::string& bytes : data) {
      jpeg_decompress_struct info;
      JpegError error;
      info.err = jpeg_std_error(&error.pub);
      // libjpeg's default handler ends the process, and a handler may not return to the library.
      // This one jumps back to the setjmp below, which turns a bad file into a skipped benchmark.
      error.pub.error_exit = [](j_common_ptr i) { std::longjmp(reinterpret_cast<JpegError*>(i->err)->jump, 1); };
      if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        state.SkipWithError("libjpeg error");
        return;
      }
      jpeg_create_decompress(&info);
      jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      jpeg_read_header(&info, TRUE);
      // Must follow jpeg_read_header, which sets the default output format, and come before
      // jpeg_start_decompress. This format has four bytes per pixel, hence the factor 4 in the
      // buffer size.
      info.out_color_space = JCS_EXT_BGRA;
      // One step down, 2/8, would give a picture 512 pixels wide, too narrow for 620.
      info.scale_num = 3;
      info.scale_denom = 8;
      jpeg_start_decompress(&info);
      // The output size is final only after jpeg_start_decompress. At 768 x 576 the buffer takes
      // 1,769,472 bytes.
      std::vector<uint8_t> pixels(size_t(info.output_width) * info.output_height * 4);
      // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and picks
      // the next row's place in the buffer.
      while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + size_t(info.output_scanline) * info.output_width * 4;
        jpeg_read_scanlines(&info, &row, 1);
      }
      jpeg_finish_decompress(&info);
      jpeg_destroy_decompress(&info);
      benchmark::DoNotOptimize(pixels.data());
    }
  }
}

// A kit environment whose settings model has no wallpapers to picture.
struct ModelWorld {
  testing_support::ui::TestEnvironment env;
  HLSettings::Options Options() {
    HLSettings::Options options;
    options.documents = env.DataRoot() + "/docs";
    options.caches = env.DataRoot() + "/caches";
    options.bundle = env.DataRoot() + "/bundle";
    options.clientType = [] { return 0; };
    return options;
  }
};

void BM_BuildModel(benchmark::State& state) {
  ModelWorld world;
  // The options are static state of HLSettings, so they must be set before the first model is
  // made.
  HLSettings::SetOptions(world.Options());
  platform::Make<HLSettings>();  // the first start writes every default
  for (auto _ : state) benchmark::DoNotOptimize(platform::Make<HLSettings>());
}

// The same keys read from the same file.
void BM_ReadPreferences(benchmark::State& state) {
  ModelWorld world;
  HLSettings::SetOptions(world.Options());
  platform::Make<HLSettings>();
  // The loop reads the file through separate Preferences objects, so the defaults just stored must
  // be on disk first.
  platform::Preferences::Standard()->Flush();
  const std::string path = platform::Preferences::Standard()->Path();
  std::vector<std::string> keys;
  {
    platform::Preferences all(path);
    for (const char* key : {"HLVersion", "HLFirstLaunchDate", "HLShowNetworkSpeedSetting", "HLShowRoundTripDelaySetting",
                            "HLShowMemoryStatusSetting", "HLMarkCompressedImagesSetting", "HLShowDataUsageSetting",
                            "HLEnableBrowserConsoleLog", "HLDataSavingsSetting", "HLShowKeyboardMouseButton",
                            "HLShowFloatingMenuButton", "HLShowSearchEngineBar", "HLShowTabList", "HLShowDiscoverGroup",
                            "HLVisualEffectsEnabled", "HLShowTalvoWorld", "HLRenderingPolicy",
                            "HLRequestDesktopSiteEnabled", "HLNewTab", "HLHomepageUrl", "HLColorTheme3", "HLWallpaper",
                            "HLRestoreTabsEnabled", "HLMostVisitedBlackListUrlsSetting"}) {
      keys.push_back(key);
    }
  }
  for (auto _ : state) {
    // A new object in each iteration keeps values held by an earlier one from answering the
    // lookups.
    platform::Preferences prefs(path);
    for (const std::string& key : keys) benchmark::DoNotOptimize(prefs.Get(key));
  }
}

void BM_ToggleFlip(benchmark::State& state) {
  ModelWorld world;
  HLSettings::SetOptions(world.Options());
  auto model = platform::Make<HLSettings>();
  auto toggle = model->Toggle("HLShowTabList");
  bool on = false;
  // The assignment flips the flag and passes the new value: true, false, true. Two calls in a row
  // never store the same value.
  for (auto _ : state) toggle->SetOn(on = !on);
}

void BM_PreferencesSetFlush(benchmark::State& state) {
  ModelWorld world;
  HLSettings::SetOptions(world.Options());
  // The model is dropped at once. It is made so that the store holds the same defaults as in the
  // toggle benchmark.
  platform::Make<HLSettings>();
  auto prefs = platform::Preferences::Standard();
  bool on = false;
  for (auto _ : state) {
    prefs->Set("HLShowTabList", on = !on);
    // Flushed after each change, so that every iteration pays for its own write instead of leaving
    // several to be merged.
    prefs->Flush();
  }
}

// Wall-clock time also counts waiting for files and work done on other threads, which CPU time of
// the benchmark thread would leave out.
BENCHMARK(BM_WallpaperThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_LibjpegScaledDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_BuildModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ReadPreferences)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ToggleFlip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_PreferencesSetFlush)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_WallpaperThumbnails", "BM_LibjpegScaledDecode"},
                                           {"BM_BuildModel", "BM_ReadPreferences"},
                                           {"BM_ToggleFlip", "BM_PreferencesSetFlush"}},
                                          {}, true);
}
