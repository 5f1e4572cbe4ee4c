// The run's --long-press on the page window: a finger holds the point while
// the page's side answers with the element under it; the main frame view's
// flash, its menu (title by title) and the selection handles are told, and
// the window is drawn while the flash or the handles show.

#include <chrono>
#include <cstdio>

#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRSelectionMarkerView.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/InputScript.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/Window.h"
#include "tools/demo/PageWindow.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

namespace {

constexpr auto kPressWait = std::chrono::seconds(10);

std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string PointText(platform::Point p) { return "(" + Number(p.x) + ", " + Number(p.y) + ")"; }

}  // namespace

bool PageWindow::LongPress(platform::Point at, const std::string& file, bool* written) {
  PLATFORM_MAIN_ONLY();
  *written = false;
  std::shared_ptr<talvo::ZRBrowserMainFrameView> main = m_pageView ? m_pageView->MainFrame() : nullptr;
  if (!main || !m_window) {
    Say("page: no main frame view to touch");
    return false;
  }
  Say("page: a finger presses the window at %s for %s s", PointText(at).c_str(), Number(kLongPressHold).c_str());
  const auto write = [&](const char* when) {
    if (file.empty() || *written) return;
    // The page's tiles are painted: the window is drawn as it shows now.
    if (!platform::ui::Compositor::RenderToPng(*m_window, file)) {
      Say("page: %s: the window could not be written to %s", when, file.c_str());
      return;
    }
    *written = true;
    Say("page: %s: the window drawn into %s", when, file.c_str());
  };
  bool flashSaid = false;
  bool menuSaid = false;
  bool handlesSaid = false;
  const auto look = [&] {
    const auto& layer = main->HighlightLayer();
    if (!flashSaid && layer && layer->AnimationForKey(talvo::ZRBrowserMainFrameView::kHighlightAnimationKey)) {
      flashSaid = true;
      const platform::Rect r = layer->Frame();
      Say("client: the pressed element at page (%s, %s, %s x %s) flashes grey for 1 s", Number(r.x).c_str(),
          Number(r.y).c_str(), Number(r.width).c_str(), Number(r.height).c_str());
    }
    // Drawn once the flash shows (from the animation driver's first tick).
    if (flashSaid && !*written && layer && layer->PresentationState().opacity > 0) write("during the flash");
    if (!menuSaid && main->HighlightMenu()) {
      menuSaid = true;
      const auto& menu = main->HighlightMenu();
      Say("client: the long press opens its menu titled \"%s\" with %d buttons:", menu->Title().c_str(),
          menu->ButtonCount());
      for (int i = 0; i < menu->ButtonCount(); ++i) {
        Say("client:   button %d: \"%s\"%s", i, menu->ButtonTitle(i).c_str(),
            i == menu->CancelIndex() ? " (cancel)" : "");
      }
    }
    const auto& end = main->SelectionMarkerEnd();
    if (!handlesSaid && main->SelectionMarkerShowed() && end && !end->Layer()->IsAnimating() &&
        end->Layer()->PresentationState().opacity >= 1) {
      handlesSaid = true;
      Say("client: no link or image: selection handles from page %s to %s, faded in; the page is told the "
          "selection",
          PointText(main->SelectionPositionBegin()).c_str(), PointText(main->SelectionPositionEnd()).c_str());
      write("with the selection handles");
    }
  };
  bool done = false;
  auto script = platform::ui::InputScript::LongPress(at, kLongPressHold);
  script->Start([&done] { done = true; });
  if (!platform::RunLoop::Main().RunUntil(
          [&] {
            look();
            return done && !main->IsScrolling() && !main->Decelerating();
          },
          kPressWait)) {
    script->Cancel();
    Say("page: the long press did not end in time");
    return false;
  }
  // The handles' fade may end after the finger lifted.
  platform::RunLoop::Main().RunUntil(
      [&] {
        look();
        return handlesSaid || !main->SelectionMarkerShowed();
      },
      kPressWait);
  if (!menuSaid && !main->SelectionMarkerShowed()) {
    Say("client: the long press opened no menu and no selection (a tap went out instead)");
  }
  Narrate();
  return true;
}

}  // namespace talvo_demo
