// The desktop window: the kit demo's sample window (--kit-window) or the
// run's page (--window). The presenter shows the application's windows and
// turns the mouse and keys into touches; the run says what the kit saw, in
// order, and where things are, so that a person (or the window's
// end-to-end test) can follow it.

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
#include "clientlib/ZRBrowserMainFrameView.h"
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
    // With decelerate true the scroll view keeps moving, so this offset is not yet the resting
    // one; DidEndDecelerating tells that later.
    Say("talvo: window: pan of the scroll view ended at offset %.0f%s", scroll.ContentOffset().y,
        decelerate ? ", running on" : "");
  }
  void DidEndDecelerating(platform::ui::ScrollView& scroll) override {
    Say("talvo: window: the scroll view came to rest at offset %.0f", scroll.ContentOffset().y);
  }

 protected:
  // Protected, with ObjectAccess as a friend, so a narrator is made through platform::Make and is
  // held by a shared pointer from the start, which the weak delegate references need.
  Narrator() = default;
  friend struct platform::ObjectAccess;
};

// Depth first, a view before its children, so the first match in that order wins. Hidden views are
// searched too, unlike in FindShown. The view must not be null, since it is read at once.
std::shared_ptr<platform::ui::View> FindById(const std::shared_ptr<platform::ui::View>& view, const std::string& id) {
  if (view->TestId() == id) return view;
  for (const auto& child : view->Children())
    if (auto found = FindById(child, id)) return found;
  return nullptr;
}

// Where a view's centre is, in the desktop window's units.
void SayWhere(const char* what, const std::shared_ptr<platform::ui::View>& view, double zoom) {
  // Callers pass the result of a search as it is; a view that was not found simply gets no line.
  if (!view) return;
  platform::Rect bounds = view->Bounds();
  // The centre goes from the view's own coordinates to its window's, then the window's origin is
  // added, and the zoom is applied last. A centre at 100,50 in a window placed at 0,20 becomes
  // 100,70, and with zoom 0.5 the line says 50,35.
  platform::Point centre = view->Convert(platform::Point{bounds.MidX(), bounds.MidY()}, nullptr);
  if (auto window = view->Window()) {
    platform::Rect frame = window->Frame();
    centre = {centre.x + frame.x, centre.y + frame.y};
  }
  Say("talvo: window: %s at %ld,%ld", what, std::lround(centre.x * zoom), std::lround(centre.y * zoom));
}

}  // namespace

// The first view of class T in the shown windows, depth first.
template <class T>
std::shared_ptr<T> FindShown(const std::shared_ptr<platform::ui::View>& view) {
  // A hidden view ends the search of its whole subtree, so a shown child of a hidden parent is not
  // found.
  if (!view || view->Hidden()) return nullptr;
  if (auto found = std::dynamic_pointer_cast<T>(view)) return found;
  for (const auto& child : view->Children())
    if (auto found = FindShown<T>(child)) return found;
  return nullptr;
}

// A window is itself a view, so the search starts at the window and goes down. Null when no window
// holds a shown T.
template <class T>
std::shared_ptr<T> FindShownInWindows() {
  for (const auto& window : platform::ui::Application::Shared()->Windows())
    if (auto found = FindShown<T>(window)) return found;
  return nullptr;
}

// Returns 0 after the window was closed, 1 when the presenter could not be made, and otherwise the
// status of Run.
int ShowPageWindowUntilClosed(double zoom, const std::optional<platform::Rect>& textField) {
  std::string error;
  auto presenter = platform::presenter::Presenter::Create({zoom, "Talvo"}, &error);
  if (!presenter) {
    Say("talvo: window: %s", error.c_str());
    return 1;
  }
  const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
  Say("talvo: window: showing the page, %g x %g points at scale %g (zoom %g); close the window to end the run",
      profile.displayWidth, profile.displayHeight, presenter->Scale(), zoom);
  auto main = FindShownInWindows<talvo::ZRBrowserMainFrameView>();
  SayWhere("the page", main, zoom);
  // The field's rectangle is in the content view's coordinates. It is converted to the window's
  // and cut to its bounds, so that the point told can be clicked: a field from y 700 to 800 in a
  // window 760 high shows 60 points, and its middle is 730, not 750.
  if (main && textField && main->Window()) {
    // The middle of the part of the field the window shows.
    const platform::Rect shown =
        main->ContentView()->Convert(*textField, nullptr).Intersection(main->Window()->Bounds());
    // A field scrolled wholly out of the window leaves an empty intersection, and no position is
    // told.
    if (shown.width > 0 && shown.height > 0) {
      Say("talvo: window: the page's text field at %ld,%ld", std::lround(shown.MidX() * zoom),
          std::lround(shown.MidY() * zoom));
    }
  }
  const int code = platform::ui::Application::Shared()->Run(*presenter);
  if (code != 0) {
    Say("talvo: window: the application was already running (status %d)", code);
    return code;
  }
  Say("talvo: window: closed; the application terminated");
  return 0;
}

bool KitDemoWindowAvailable(std::string* reason) {
  if (platform::presenter::Presenter::HasDisplay()) return true;
  if (reason) *reason = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
  return false;
}

int RunKitDemoWindow(double zoom) {
  // The code lives outside the inner block so that the scene, the narrator and the presenter are
  // gone before the environment is reset and the run loop drained.
  int code = 0;
  {
    KitDemoScene scene = BuildKitDemoScene();
    auto narrator = platform::Make<Narrator>();
    // Both delegates are weak references: the local narrator is what keeps them working, so it has
    // to live until Run returns.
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
      // The alert's button may be in another window than the scene's, so the application's windows
      // are tried in turn until one has it.
      std::shared_ptr<platform::ui::View> ok;
      for (const auto& window : platform::ui::Application::Shared()->Windows())
        if (!ok) ok = FindById(window, "alert-button-1");
      SayWhere("the alert's \"OK\" button", ok, zoom);
      SayWhere("the scroll view", scene.scroll, zoom);
      code = platform::ui::Application::Shared()->Run(*presenter);
      if (code != 0)
        Say("talvo: window: the application was already running (status %d)", code);
      else
        Say("talvo: window: closed; the application terminated");
    }
    // The presenter goes first, while the alert and the window it was showing still exist.
    presenter.reset();
    // A tap may have closed the alert already, so it is dismissed here just when it is still up.
    if (scene.alert->Visible()) scene.alert->Dismiss(0);
    scene.window->Hide();
  }
  platform::Environment::Current().Reset();
  // Lets work still queued on the main loop run now rather than after the demo has returned.
  platform::RunLoop::Main().RunUntilIdle();
  return code;
}

#else

// Without the presenter the same three functions exist with the same signatures, so callers need
// no conditional code: this one gives the reason, and the two that would show a window return 1.
bool KitDemoWindowAvailable(std::string* reason) {
  if (reason) *reason = "this build has no desktop window (SDL2 was not found)";
  return false;
}

int RunKitDemoWindow(double) {
  Say("talvo: window: this build has no desktop window");
  return 1;
}

int ShowPageWindowUntilClosed(double, const std::optional<platform::Rect>&) {
  Say("talvo: window: this build has no desktop window");
  return 1;
}

#endif
