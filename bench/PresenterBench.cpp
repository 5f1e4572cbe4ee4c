// The desktop window's presenter on SDL's off-screen driver with the
// software renderer: showing a full 1080 x 1920 frame of which 10% changed,
// with the damage the compositor tells (its rectangles uploaded to the
// texture and copied to the window), against SDL_UpdateTexture and
// SDL_RenderCopy of that rectangle alone, told where it is; and the same
// frame without the damage told (found by comparing it with the frame
// shown). Then the input
// latency: refreshes (Pump, Present) from a mouse motion of a drag to the
// scroll view's new offset on the screen.

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/presenter/Presenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace {

constexpr int kWidth = 1080, kHeight = 1920;
// 10% of the frame, in the middle.
constexpr SDL_Rect kDamage{270, 672, 540, 384};

struct Frames {
  platform::RefPtr<platform::Image> a, b;
};

Frames MakeFrames() {
  std::vector<uint32_t> pixels(static_cast<size_t>(kWidth) * kHeight);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
  Frames frames;
  frames.a = platform::Image::CreateCopyOfData(pixels.data(), kWidth, kHeight, kWidth * 4,
                                               platform::PixelFormat::kPremultipliedBGRA);
  for (int y = kDamage.y; y < kDamage.y + kDamage.h; ++y)
    for (int x = kDamage.x; x < kDamage.x + kDamage.w; ++x) pixels[static_cast<size_t>(y) * kWidth + x] ^= 0x00FFFFFF;
  frames.b = platform::Image::CreateCopyOfData(pixels.data(), kWidth, kHeight, kWidth * 4,
                                               platform::PixelFormat::kPremultipliedBGRA);
  return frames;
}

std::unique_ptr<platform::presenter::Presenter> OpenPresenter(double zoom) {
  std::string error;
  auto presenter = platform::presenter::Presenter::Create({zoom, "bench"}, &error);
  if (!presenter) fprintf(stderr, "no presenter: %s\n", error.c_str());
  return presenter;
}

// range(0): 1 presents the window's buffer as well (both sides), 0 not.
// told: the frame comes with its damage, as the compositor hands it over.
void PresenterShowsTenPercentDamage(benchmark::State& state, bool told) {
  // 540 x 960 points at zoom 2: a 1080 x 1920 drawable, composited at 2.
  platform::DeviceProfile profile;
  profile.displayWidth = kWidth / 2.0;
  profile.displayHeight = kHeight / 2.0;
  platform::SetDeviceProfile(profile);
  auto presenter = OpenPresenter(2);
  if (!presenter) {
    state.SkipWithError("no presenter");
    return;
  }
  Frames frames = MakeFrames();
  presenter->ShowFrame(frames.a);  // the whole frame once
  const std::vector<platform::IntRect> damage = {{kDamage.x, kDamage.y, kDamage.w, kDamage.h}};
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const platform::RefPtr<platform::Image>& frame = flip ? frames.b : frames.a;
    const bool present = state.range(0) != 0;
    if (!(told ? presenter->ShowFrame(frame, damage, present) : presenter->ShowFrame(frame, present))) {
      state.SkipWithError("a changed frame was not shown");
      break;
    }
  }
}
void BM_PresenterShowsTenPercentDamage(benchmark::State& state) { PresenterShowsTenPercentDamage(state, true); }
BENCHMARK(BM_PresenterShowsTenPercentDamage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);
void BM_PresenterFindsTenPercentDamage(benchmark::State& state) { PresenterShowsTenPercentDamage(state, false); }
BENCHMARK(BM_PresenterFindsTenPercentDamage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_SdlUpdateAndCopyRect(benchmark::State& state) {
  SDL_Window* window = SDL_CreateWindow("reference", 0, 0, kWidth, kHeight, 0);
  SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  SDL_Texture* texture =
      renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight)
               : nullptr;
  if (!texture) {
    state.SkipWithError(SDL_GetError());
  } else {
    Frames frames = MakeFrames();
    bool flip = false;
    for (auto _ : state) {
      flip = !flip;
      const platform::Image& frame = flip ? *frames.b : *frames.a;
      const uint8_t* at = frame.Data() + static_cast<size_t>(kDamage.y) * frame.BytesPerRow() + kDamage.x * 4;
      SDL_UpdateTexture(texture, &kDamage, at, static_cast<int>(frame.BytesPerRow()));
      SDL_RenderCopy(renderer, texture, &kDamage, &kDamage);
      if (state.range(0) != 0) SDL_RenderPresent(renderer);
    }
  }
  if (texture) SDL_DestroyTexture(texture);
  if (renderer) SDL_DestroyRenderer(renderer);
  if (window) SDL_DestroyWindow(window);
}
BENCHMARK(BM_SdlUpdateAndCopyRect)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Refreshes from each motion of a drag over a scroll view to the frame on
// the screen showing the new offset (1: the next frame).
void ReportInputLatency() {
  platform::DeviceProfile profile;
  profile.displayWidth = 320;
  profile.displayHeight = 568;
  platform::SetDeviceProfile(profile);
  std::vector<int> turns;
  {
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    window->Show();
    auto root = platform::ui::View::Create();
    window->SetRootView(root);
    auto scroll = platform::ui::ScrollView::Create(platform::Rect(0, 0, 320, 568));
    auto content = platform::ui::View::Create(platform::Rect(0, 0, 320, 4000));
    for (int i = 0; i < 40; ++i) {
      auto band = platform::ui::View::Create(platform::Rect(0, i * 100, 320, 50));
      band->SetBackground(platform::Color(0.1 * (i % 10), 0.5, 0.9, 1));
      content->AddChild(band);
    }
    scroll->AddChild(content);
    scroll->SetContentSize({320, 4000});
    root->AddChild(scroll);
    auto presenter = OpenPresenter(1);
    if (!presenter) return;
    SDL_Window* sdl = presenter->NativeWindow();
    const Uint32 id = SDL_GetWindowID(sdl);
    auto push = [&](Uint32 type, int y) {
      SDL_Event e;
      memset(&e, 0, sizeof e);
      e.type = type;
      if (type == SDL_MOUSEMOTION) {
        e.motion.windowID = id;
        e.motion.x = 160;
        e.motion.y = y;
        e.motion.state = SDL_BUTTON_LMASK;
      } else {
        e.button.windowID = id;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = 160;
        e.button.y = y;
      }
      SDL_PushEvent(&e);
    };
    presenter->Pump();
    presenter->Present();
    push(SDL_MOUSEBUTTONDOWN, 500);
    presenter->Pump();
    presenter->Present();
    for (int step = 1; step <= 12; ++step) {
      const double before = scroll->ContentOffset().y;
      push(SDL_MOUSEMOTION, 500 - 30 * step);
      int turn = 0;
      bool shown = false;
      while (turn < 10 && !shown) {
        ++turn;
        presenter->Pump();
        shown = presenter->Present() && scroll->ContentOffset().y != before;
        platform::RunLoop::Main().RunUntilIdle();
      }
      // The first moves only cross the pan's threshold.
      if (scroll->ContentOffset().y != before) turns.push_back(shown ? turn : -1);
    }
    push(SDL_MOUSEBUTTONUP, 140);
    presenter->Pump();
    presenter.reset();
    window->Hide();
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
  int worst = 0;
  for (int t : turns) worst = (t < 0 || worst < 0) ? -1 : std::max(worst, t);
  printf("input latency: %zu motions of a drag, the new offset on the screen after at most %d refresh%s "
         "(goal: the next, 1)\n",
         turns.size(), worst, worst == 1 ? "" : "es");
}

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  // No display needed: SDL's off-screen driver with the software renderer.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "SDL's off-screen video: %s\n", SDL_GetError());
    return 1;
  }
  int code = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_PresenterShowsTenPercentDamage/0", "BM_SdlUpdateAndCopyRect/0"},
       {"BM_PresenterShowsTenPercentDamage/1", "BM_SdlUpdateAndCopyRect/1"},
       {"BM_PresenterFindsTenPercentDamage/0", "BM_SdlUpdateAndCopyRect/0"},
       {"BM_PresenterFindsTenPercentDamage/1", "BM_SdlUpdateAndCopyRect/1"}},
      {}, true);
  ReportInputLatency();
  return code;
}
