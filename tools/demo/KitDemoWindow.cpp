// The kit demo's sample window on the desktop (--window): the presenter
// shows it and turns the mouse and keys into touches; the run says what the
// kit saw, in order, so that a person (or the window's end-to-end test)
// can follow it.

#include <cmath>
#include <memory>
#include <string>

#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "tools/demo/KitDemo.h"
#include "tools/demo/Say.h"

#ifdef TALVO_HAVE_PRESENTER
#include "platform/presenter/Presenter.h"
#endif

using talvo_demo::Say;

#ifdef TALVO_HAVE_PRESENTER

namespace {

// Says what the kit did with the input: the alert's buttons, the scroll
// view's drags.
class Narrator : public platform::Object, public platform::ui::AlertDelegate, public platform::ui::ScrollViewDelegate {
 public:
  void Clicked(platform::ui::AlertDialog& alert, int index) override {
    Say("talvo: window: tap on the alert's \"%s\" button", alert.ButtonTitle(index).c_str());
  }
  void WillBeginDragging(platform::ui::ScrollView&) override { Say("talvo: window: pan of the scroll view began"); }
  void DidEndDragging(platform::ui::ScrollView& scroll, bool decelerate) override {
    Say("talvo: window: pan of the scroll view ended at offset %.0f%s", scroll.ContentOffset().y,
        decelerate ? ", running on" : "");
  }
  void DidEndDecelerating(platform::ui::ScrollView& scroll) override {
    Say("talvo: window: the scroll view came to rest at offset %.0f", scroll.ContentOffset().y);
  }

 protected:
  Narrator() = default;
  friend struct platform::ObjectAccess;
};

std::shared_ptr<platform::ui::View> FindById(const std::shared_ptr<platform::ui::View>& view, const std::string& id) {
  if (view->TestId() == id) return view;
  for (const auto& child : view->Children())
    if (auto found = FindById(child, id)) return found;
  return nullptr;
}

// Where a view's centre is, in the desktop window's units.
void SayWhere(const char* what, const std::shared_ptr<platform::ui::View>& view, double zoom) {
  if (!view) return;
  platform::Rect bounds = view->Bounds();
  platform::Point centre = view->Convert(platform::Point{bounds.MidX(), bounds.MidY()}, nullptr);
  if (auto window = view->Window()) {
    platform::Rect frame = window->Frame();
    centre = {centre.x + frame.x, centre.y + frame.y};
  }
  Say("talvo: window: %s at %ld,%ld", what, std::lround(centre.x * zoom), std::lround(centre.y * zoom));
}

}  // namespace

bool KitDemoWindowAvailable(std::string* reason) {
  if (platform::presenter::Presenter::HasDisplay()) return true;
  if (reason) *reason = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
  return false;
}

int RunKitDemoWindow(double zoom) {
  int code = 0;
  {
    KitDemoScene scene = BuildKitDemoScene();
    auto narrator = platform::Make<Narrator>();
    scene.alert->SetDelegate(platform::WeakFrom<platform::ui::AlertDelegate>(narrator));
    scene.scroll->SetDelegate(platform::WeakFrom<platform::ui::ScrollViewDelegate>(narrator));
    std::string error;
    auto presenter = platform::presenter::Presenter::Create({zoom, "Talvo"}, &error);
    if (!presenter) {
      Say("talvo: window: %s", error.c_str());
      code = 1;
    } else {
      platform::DeviceProfile profile = platform::CurrentDeviceProfile();
      Say("talvo: window: showing the kit demo, %g x %g points at scale %g (zoom %g)", profile.displayWidth,
          profile.displayHeight, presenter->Scale(), zoom);
      std::shared_ptr<platform::ui::View> ok;
      for (const auto& window : platform::ui::Application::Shared()->Windows())
        if (!ok) ok = FindById(window, "alert-button-1");
      SayWhere("the alert's \"OK\" button", ok, zoom);
      SayWhere("the scroll view", scene.scroll, zoom);
      code = platform::ui::Application::Shared()->Run(*presenter);
      Say("talvo: window: closed; the application terminated");
    }
    presenter.reset();
    if (scene.alert->Visible()) scene.alert->Dismiss(0);
    scene.window->Hide();
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
  return code;
}

#else

bool KitDemoWindowAvailable(std::string* reason) {
  if (reason) *reason = "this build has no desktop window (SDL2 was not found)";
  return false;
}

int RunKitDemoWindow(double) { return 1; }

#endif
