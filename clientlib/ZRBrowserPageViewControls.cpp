// ZRBrowserPageView: the on-screen game pads (placed, slid in and out, their
// presses as the page's key events) and the scroll-to-edge buttons (shown
// after a fast flick, faded when scrolling rests, jumping to the page's
// ends).
#include <algorithm>
#include <utility>

#include "app/BrowserInputEvent.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace talvo {

using quorvex::BrowserInputEvent;

namespace {

// Space below the game pads.
double GamePadBottomMargin() {
  // This gap lifts both pads off the bottom edge. With a reference 1024 high and a pad 200 high,
  // the pad's top lands at 1024 - 200 - 86 = 738 on a pad device and at 784 on other devices.
  return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad ? 86 : 40;
}

// The rectangle is taken by value, so callers keep their resting frame unchanged and can pass both
// it and the shifted copy on.
platform::Rect Shifted(platform::Rect r, double dx) {
  r.x += dx;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- game pads

namespace {

// The view of the window's root controller: the panels' reference.
platform::Size GamePadReferenceSize(const platform::ui::View& view) {
  // Each link of the chain from window to root controller to its view may be missing, and then the
  // size is 0 by 0. Frames worked out from that are not real places, so the pads need the view to
  // be in a window.
  std::shared_ptr<platform::ui::Window> window = view.Window();
  std::shared_ptr<platform::ui::ViewController> root = window ? window->RootController() : nullptr;
  std::shared_ptr<platform::ui::View> reference = root ? root->GetView() : nullptr;
  if (!reference) return {0, 0};
  const platform::Rect b = reference->Bounds();
  return {b.width, b.height};
}

}  // namespace

platform::Rect ZRBrowserPageView::LeftGamePadFrame() const {
  PLATFORM_MAIN_ONLY();
  const platform::Size reference = GamePadReferenceSize(*this);
  // Only the pad's size is read from its current frame. Its position may be anywhere along a slide
  // without changing the resting place worked out here.
  const platform::Rect pad = m_leftGamePadView->Frame();
  return platform::Rect(0, reference.height - pad.height - GamePadBottomMargin(), pad.width, pad.height);
}

platform::Rect ZRBrowserPageView::RightGamePadFrame() const {
  PLATFORM_MAIN_ONLY();
  const platform::Size reference = GamePadReferenceSize(*this);
  const platform::Rect pad = m_rightGamePadView->Frame();
  // The pad's right edge meets the reference's right edge: a reference 1000 wide and a pad 150
  // wide give x = 850.
  return platform::Rect(reference.width - pad.width, reference.height - pad.height - GamePadBottomMargin(), pad.width,
                        pad.height);
}

namespace {

// Slides both panels from where they stand to their places (in) or just
// off the sides (out) over the slide time; at the end they stand in their
// places, shown (in) or hidden (out).
void SlideGamePads(const std::shared_ptr<ZRGamePadView>& leftPad, const std::shared_ptr<ZRGamePadView>& rightPad,
                   platform::Rect left, platform::Rect right, bool in) {
  platform::ui::AnimateOptions options;
  options.duration = ZRBrowserPageView::kGamePadSlideSeconds;
  platform::ui::View::Animate(
      options,
      [leftPad, rightPad, left, right, in] {
        // Each pad travels exactly its own width outwards. A left pad 150 wide ends at x = -150,
        // and a right pad resting at 850 ends at 1000, just past the edge.
        leftPad->SetFrame(in ? left : Shifted(left, -left.width));
        rightPad->SetFrame(in ? right : Shifted(right, right.width));
      },
      [l = platform::Weak<ZRGamePadView>(leftPad), r = platform::Weak<ZRGamePadView>(rightPad), left, right,
       in](bool) {
        // The completion holds the pads weakly and handles each by itself, so one that is already
        // gone is skipped.
        for (const auto& [weak, place] : {std::pair{l, left}, std::pair{r, right}}) {
          if (auto pad = weak.Lock()) {
            // Hiding comes before the frame is put back. In the other order a pad that slid out
            // would stand visible in its resting place for a moment.
            pad->SetHidden(!in);
            pad->SetFrame(place);
          }
        }
      });
}

}  // namespace

// Places both pads just outside their sides before unhiding them, so the slide always starts off
// screen and no pad appears first at its resting place.
void ZRBrowserPageView::ShowGamePad() {
  PLATFORM_MAIN_ONLY();
  const platform::Rect left = LeftGamePadFrame();
  const platform::Rect right = RightGamePadFrame();
  m_leftGamePadView->SetFrame(Shifted(left, -left.width));
  m_rightGamePadView->SetFrame(Shifted(right, right.width));
  m_leftGamePadView->SetHidden(false);
  m_rightGamePadView->SetHidden(false);
  SlideGamePads(m_leftGamePadView, m_rightGamePadView, left, right, true);
}

// Unlike showing, this sets no starting frames: the pads leave from wherever they are, and the
// slide's completion hides them.
void ZRBrowserPageView::HideGamePad() {
  PLATFORM_MAIN_ONLY();
  SlideGamePads(m_leftGamePadView, m_rightGamePadView, LeftGamePadFrame(), RightGamePadFrame(), false);
}

void ZRBrowserPageView::OnGamePadViewDidPressButton(ZRGamePadView& pad, int32_t button) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  // The pad maps its button number to a key name. A button without a key sends no event, and the
  // release handler uses the same lookup, so down and up carry the same key.
  if (std::optional<std::string> key = pad.KeyOfButton(button)) {
    m_browserPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kGamePadButtonDown, *key, 0));
  }
}

void ZRBrowserPageView::OnGamePadViewDidReleaseButton(ZRGamePadView& pad, int32_t button) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  if (std::optional<std::string> key = pad.KeyOfButton(button)) {
    m_browserPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kGamePadButtonUp, *key, 0));
  }
}

// Which pad reported is ignored: a report from either one slides both out.
void ZRBrowserPageView::OnGamePadViewDidHide(ZRGamePadView& /*pad*/) { HideGamePad(); }

// ---------------------------------------------------------------- scroll-to-edge buttons

void ZRBrowserPageView::OnUserEndDraggingWithVelocity(platform::Point velocity) {
  PLATFORM_MAIN_ONLY();
  if (!m_scrollToTopButton || !m_scrollToBottomButton) return;
  platform::Rect frame = m_scrollToTopButton->Frame();
  // Centres the button vertically: bounds 800 high and an image 48 high give y = 376. The top
  // button's frame serves for both buttons, so whichever is shown takes the same spot.
  frame.y = (Bounds().height - m_scrollToBoundaryImageHeight) * 0.5;
  std::shared_ptr<ZRScrollToEdgeButton> shown;
  // Only speeds beyond 1.0 either way count. 1.5 offers the bottom button, -1.5 the top one, and
  // exactly 1.0 or less leaves both as they were. The opposite button is hidden first because they
  // share one spot.
  if (velocity.y > 1.0) {
    m_scrollToTopButton->SetHidden(true);
    shown = m_scrollToBottomButton;
  } else if (velocity.y < -1.0) {
    m_scrollToBottomButton->SetHidden(true);
    shown = m_scrollToTopButton;
  } else {
    return;
  }
  shown->SetFrame(frame);
  // The alpha drops to 0 before the button is unhidden, so the fade in starts from nothing instead
  // of flashing at full strength.
  shown->SetAlpha(0);
  shown->SetHidden(false);
  platform::ui::AnimateOptions options;
  options.duration = kScrollButtonFadeSeconds;
  platform::ui::View::Animate(options, [shown] { shown->SetAlpha(1); });
}

void ZRBrowserPageView::OnUserEndDecelerating() {
  PLATFORM_MAIN_ONLY();
  if (!m_scrollToTopButton || !m_scrollToBottomButton) return;
  // The buttons to fade are picked once, and both animation steps work on this same list, so a
  // button that was hidden at the start is not touched when the fade ends.
  std::vector<std::shared_ptr<ZRScrollToEdgeButton>> visible;
  for (const auto& button : {m_scrollToTopButton, m_scrollToBottomButton}) {
    if (!button->Hidden()) visible.push_back(button);
  }
  if (visible.empty()) return;
  platform::ui::AnimateOptions options;
  options.duration = kScrollButtonFadeSeconds;
  platform::ui::View::Animate(
      options,
      [visible] {
        for (const auto& button : visible) button->SetAlpha(0);
      },
      [visible](bool) {
        for (const auto& button : visible) {
          button->SetHidden(true);
          // Full alpha is restored only after hiding, which leaves the button opaque for its next
          // use without it being seen.
          button->SetAlpha(1);
        }
      });
}

void ZRBrowserPageView::UserScrollToTop() {
  PLATFORM_MAIN_ONLY();
  if (!m_mainFrame) return;
  // The top lies at minus the top inset: an inset of 64 gives y = -64, so content starts below the
  // inset area. The horizontal offset is kept.
  m_mainFrame->SetContentOffset({m_mainFrame->ContentOffset().x, -m_mainFrame->ContentInset().top}, true);
}

void ZRBrowserPageView::UserScrollToBottom() {
  PLATFORM_MAIN_ONLY();
  if (!m_mainFrame) return;
  // The target puts the last screenful in view: content 3000 high in bounds of 600 gives y = 2400.
  m_mainFrame->SetContentOffset(
      {m_mainFrame->ContentOffset().x, m_mainFrame->ContentSize().height - m_mainFrame->Bounds().height}, true);
}

}  // namespace talvo
