#include "tools/demo/PageMouse.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRMousePadView.h"
#include "clientlib/ZRMousePointerView.h"
#include "platform/ui/Window.h"
#include "tools/demo/RunSupport.h"

namespace talvo_demo {

namespace {

constexpr int kTapSettleMs = 2000;

std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string PointText(platform::Point p) { return "(" + Number(p.x) + ", " + Number(p.y) + ")"; }

// Where the pointer is: in the page view, on the page and on the screen.
void SayPointer(const char* what, const talvo::ZRBrowserPageView& pageView) {
  Say("client: %s: view %s, page %s, screen %s", what,
      PointText(pageView.MousePointerView()->Frame().Origin()).c_str(), PointText(pageView.MousePosition()).c_str(),
      PointText(pageView.MouseScreenPosition()).c_str());
}

}  // namespace

bool ParseClickOption(const std::string& value, RunOptions& options) {
  double numbers[2] = {0, 0};
  const char* at = value.c_str();
  for (int n = 0; n < 2; ++n) {
    char* end = nullptr;
    numbers[n] = strtod(at, &end);
    if (!end || end == at || !std::isfinite(numbers[n]) || std::fabs(numbers[n]) > 100000) return false;
    if (*end != (n == 0 ? ',' : '\0')) return false;
    at = end + 1;
  }
  options.mouse = true;
  options.click = true;
  options.clickAt[0] = numbers[0];
  options.clickAt[1] = numbers[1];
  return true;
}

bool RunMouse(const RunOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator, PageFile& file,
              const Narrator& narrator) {
  talvo::ZRBrowserPageView* pageView = file.WindowPageView();
  if (!pageView || !pageView->Window()) {
    Say("page: no page view for the mouse");
    return false;
  }
  if (peer) {
    if (!peer->Send("{\"cmd\":\"page_input\"}")) return false;
    Say("server: plays the page's side of the input");
  }
  pageView->ShowMouse();
  const std::shared_ptr<talvo::ZRMousePadView>& pad = pageView->MousePadView();
  // The pad fades in over a moment.
  if (!WaitUntil([&] { return pad->Alpha() >= 1 || narrator.Ended(); })) {
    Fail("the mouse pad's appearance");
    return false;
  }
  const platform::Rect padFrame = pad->Frame();
  Say("client: the page view shows its mouse pad at %s, %s x %s, and the pointer",
      PointText(padFrame.Origin()).c_str(), Number(padFrame.width).c_str(), Number(padFrame.height).c_str());
  SayPointer("the pointer is at", *pageView);
  if (!options.click) return true;

  const int clicks = peerNarrator.pageClicks;
  const bool pressedBefore = peerNarrator.pageButtonPressed;
  const int settled = file.settled();
  const platform::Point at{options.clickAt[0], options.clickAt[1]};
  const platform::Point pointerBefore = pageView->MousePointerView()->Frame().Origin();
  if (!file.Touch(PageWindow::Gesture::kTap, at, at)) return false;
  if (peer && !WaitUntil([&] { return peerNarrator.pageClicks > clicks || narrator.Ended(); })) {
    Fail("the page's receipt of the tap");
    return false;
  }
  // The page view hears of a single tap once it can no longer become a
  // double tap; a tap where the pointer already is moves nothing.
  WaitUntil([&] { return pageView->MousePointerView()->Frame().Origin() != pointerBefore || narrator.Ended(); },
            kTapSettleMs);
  SayPointer("the tap moved the pointer to", *pageView);

  // The middle of the pad's surface (below its title bar), in the window.
  const platform::Rect surface(0, talvo::ZRMousePadView::kTitleBarHeight, padFrame.width,
                               padFrame.height - talvo::ZRMousePadView::kTitleBarHeight);
  const platform::Point middle =
      pad->Convert(platform::Point{surface.x + surface.width / 2, surface.y + surface.height / 2}, nullptr);
  const int mouseUps = peerNarrator.pageMouseUps;
  Say("client: a finger taps the mouse pad, which clicks at the pointer");
  if (!file.Touch(PageWindow::Gesture::kTap, middle, middle)) return false;
  if (peer && !WaitUntil([&] { return peerNarrator.pageMouseUps > mouseUps || narrator.Ended(); })) {
    Fail("the page's receipt of the mouse's click");
    return false;
  }
  // The page answers a click on its button with a patch; the picture waits
  // for it.
  if ((!peer || (peerNarrator.pageButtonPressed && !pressedBefore)) && !narrator.Ended()) {
    file.Watch(kQuietMs, [&] { return file.settled() > settled; }, kStepTimeoutMs);
  }
  return true;
}

}  // namespace talvo_demo
