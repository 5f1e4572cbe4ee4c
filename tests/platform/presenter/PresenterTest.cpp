// The presenter itself on SDL's off-screen driver (no display): the scale
// the drawable gives, frames shown only when they changed, and the display
// following a turn of the window.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Device.h"
#include "platform/presenter/Presenter.h"
#include "platform/ui/Application.h"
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

}  // namespace
}  // namespace platform::presenter
