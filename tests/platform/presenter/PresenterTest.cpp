// The presenter itself on SDL's off-screen driver (no display): the scale
// the drawable gives, frames shown only when they changed, and the display
// following a turn of the window.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Device.h"
#include "platform/presenter/Presenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::presenter {
namespace {

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = getenv(name)) m_old = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (m_old) {
      setenv(m_name, m_old->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(PresenterTest, ShowsChangedFramesAtTheDrawablesScaleAndFollowsATurn) {
  ScopedEnv driver("SDL_VIDEODRIVER", "offscreen");
  ScopedEnv renderer("SDL_RENDER_DRIVER", "software");
  // The window's pixels in memory, not behind a GL renderer.
  ScopedEnv framebuffer("SDL_FRAMEBUFFER_ACCELERATION", "0");
  testing_support::ui::TestEnvironment env;
  {
    auto window = ui::Window::Create();
    window->MakeMain();
    window->Show();
    auto root = ui::View::Create();
    root->SetBackground(Color(1, 0, 0, 1));
    window->SetRootView(root);

    std::string error;
    auto presenter = Presenter::Create({2, "test"}, &error);
    ASSERT_TRUE(presenter) << error;
    // 320 x 568 points at zoom 2: a 640 x 1136 drawable, composited at 2.
    EXPECT_EQ(presenter->Scale(), 2);
    EXPECT_TRUE(presenter->WantsFrames());  // the first frame goes whole
    EXPECT_TRUE(presenter->Present());
    EXPECT_FALSE(presenter->WantsFrames());
    EXPECT_FALSE(presenter->Present());  // nothing changed
    root->SetBackground(Color(0, 0, 1, 1));
    EXPECT_TRUE(presenter->Present());
    EXPECT_FALSE(presenter->Present());

    // F5 turns the device: the display and the windows covering it follow.
    SDL_Event key;
    memset(&key, 0, sizeof key);
    key.type = SDL_KEYDOWN;
    key.key.windowID = SDL_GetWindowID(presenter->NativeWindow());
    key.key.keysym.sym = SDLK_F5;
    ASSERT_EQ(SDL_PushEvent(&key), 1);
    EXPECT_TRUE(presenter->Pump());
    DeviceProfile turned = CurrentDeviceProfile();
    EXPECT_EQ(turned.displayWidth, 568);
    EXPECT_EQ(turned.displayHeight, 320);
    EXPECT_EQ(window->Frame(), Rect(0, 0, 568, 320));
    EXPECT_EQ(root->Frame(), Rect(0, 0, 568, 320));
    EXPECT_TRUE(presenter->Present());  // the turned frame, whole
    presenter.reset();
    window->Hide();
  }
  EXPECT_EQ(env.TearDown(), "");
}

// A 32-bit pixel of the window's own buffer (the software renderer's).
uint32_t WindowPixel(SDL_Window* window, int x, int y) {
  SDL_Surface* surface = SDL_GetWindowSurface(window);
  if (!surface || SDL_LockSurface(surface) != 0) return 0;
  uint32_t pixel = 0;
  memcpy(&pixel, static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch + x * 4, 4);
  SDL_UnlockSurface(surface);
  return pixel & 0x00ffffff;
}

RefPtr<Image> Solid(int w, int h, uint32_t rgb) {
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0xff000000u | rgb);
  return Image::CreateCopyOfData(pixels.data(), w, h, static_cast<size_t>(w) * 4, PixelFormat::kPremultipliedBGRA);
}

// A frame handed over with its damage reaches the window there only; the
// presenter's own frames carry the compositor's damage, and what shows
// equals a fresh composite of the screen.
TEST(PresenterTest, OnlyTheDamageTheFrameComesWithReachesTheWindow) {
  ScopedEnv driver("SDL_VIDEODRIVER", "offscreen");
  ScopedEnv renderer("SDL_RENDER_DRIVER", "software");
  ScopedEnv framebuffer("SDL_FRAMEBUFFER_ACCELERATION", "0");
  testing_support::ui::TestEnvironment env;
  {
    std::string error;
    auto presenter = Presenter::Create({1, "test"}, &error);
    ASSERT_TRUE(presenter) << error;
    SDL_Window* sdl = presenter->NativeWindow();
    ASSERT_TRUE(presenter->ShowFrame(Solid(320, 568, 0xff0000)));  // whole: red
    EXPECT_EQ(WindowPixel(sdl, 5, 5), 0xff0000u);
    // Blue everywhere, but told only a 20 x 10 rectangle at (100, 200)
    // changed: only that reaches the window.
    RefPtr<Image> blue = Solid(320, 568, 0x0000ff);
    EXPECT_FALSE(presenter->ShowFrame(blue, std::vector<IntRect>{}));
    ASSERT_TRUE(presenter->ShowFrame(blue, std::vector<IntRect>{{100, 200, 20, 10}}));
    EXPECT_EQ(WindowPixel(sdl, 105, 205), 0x0000ffu);
    EXPECT_EQ(WindowPixel(sdl, 119, 209), 0x0000ffu);
    EXPECT_EQ(WindowPixel(sdl, 120, 205), 0xff0000u);
    EXPECT_EQ(WindowPixel(sdl, 105, 199), 0xff0000u);
    EXPECT_EQ(WindowPixel(sdl, 5, 5), 0xff0000u);
    // A frame without its damage is compared with the last one shown.
    EXPECT_TRUE(presenter->ShowFrame(blue));

    // The presenter's own frames: a small view changes colour.
    auto window = ui::Window::Create();
    window->MakeMain();
    window->Show();
    auto root = ui::View::Create();
    root->SetBackground(Color(1, 1, 1, 1));
    window->SetRootView(root);
    auto patch = ui::View::Create(Rect(40, 60, 30, 20));
    patch->SetBackground(Color(0, 1, 0, 1));
    root->AddChild(patch);
    EXPECT_TRUE(presenter->Present());
    EXPECT_FALSE(presenter->Present());
    patch->SetBackground(Color(1, 0, 1, 1));
    EXPECT_TRUE(presenter->Present());
    RefPtr<Image> fresh = ui::Compositor::RenderScreen({presenter->Scale(), true});
    ASSERT_TRUE(fresh);
    for (int y = 0; y < fresh->Height(); y += 7)
      for (int x = 0; x < fresh->Width(); x += 7) {
        uint32_t expected = 0;
        memcpy(&expected, fresh->Data() + y * fresh->BytesPerRow() + x * 4, 4);
        ASSERT_EQ(WindowPixel(sdl, x, y), expected & 0x00ffffff) << x << "," << y;
      }
    presenter.reset();
    window->Hide();
  }
  EXPECT_EQ(env.TearDown(), "");
}

}  // namespace
}  // namespace platform::presenter
