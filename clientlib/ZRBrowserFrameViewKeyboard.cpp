// ZRBrowserFrameView: room for the soft keyboard, keeping the caret in
// sight, taking focus without stealing it from a text control, and the
// synthetic input native text controls send to the page.
#include <algorithm>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "app/RepFrame.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Window.h"

namespace talvo {

using quorvex::BrowserInputEvent;

namespace {

// How far around a text control's caret is kept in sight.
constexpr double kCaretMarginX = 10;
constexpr double kCaretMarginY = 20;

// The focused view of view's window, if it is one.
std::shared_ptr<platform::ui::View> FocusedView(const platform::ui::View& view) {
  auto window = view.Window();
  return window ? std::dynamic_pointer_cast<platform::ui::View>(window->FocusedResponder()) : nullptr;
}

}  // namespace

void ZRBrowserFrameView::ObserveKeyboard() {
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  auto hub = platform::NotificationHub::Default();
  hub->Observe(self, platform::ui::notify::kKeyboardDidShow, nullptr,
               platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserFrameView>& view,
                                           const platform::Notification& notice) {
                 view->OnKeyboardDidShow(notice.info);
               }));
  hub->Observe(self, platform::ui::notify::kKeyboardDidHide, nullptr,
               platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserFrameView>& view,
                                           const platform::Notification&) { view->OnKeyboardDidHide(); }));
}

void ZRBrowserFrameView::ShowKeyboard() {
  if (auto pageView = BrowserPageView()) pageView->ShowKeyboard();
}

void ZRBrowserFrameView::HideKeyboard() {
  if (auto pageView = BrowserPageView()) pageView->HideKeyboard();
}

bool ZRBrowserFrameView::IsKeyboardShowed() const {
  auto pageView = BrowserPageView();
  return pageView && pageView->IsKeyboardShowed();
}

void ZRBrowserFrameView::OnKeyboardDidShow(const platform::Dictionary& info) {
  PLATFORM_MAIN_ONLY();
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  m_keyboardDidShow = true;
  m_contentOffsetWhenKeyboardDidShow = ContentOffset();
  // A keyboard raised outside the page (the address bar) is not this
  // page's concern.
  if (!m_active || !IsKeyboardShowed()) return;
  if (!IsSubFrame()) {
    const platform::Rect keyboard =
        platform::ui::Keyboard::FrameIn(info, platform::ui::notify::kKeyboardFrameEnd).value_or(platform::Rect());
    std::shared_ptr<platform::ui::Responder> focused;
    if (auto window = Window()) focused = window->FocusedResponder();
    std::shared_ptr<platform::ui::View> accessory = focused ? focused->InputAccessory() : nullptr;
    std::shared_ptr<ZRBrowserPageView> pageView = BrowserPageView();
    // Applied in the next loop turn, once the accessory is placed. The
    // closure holds the views strongly so that they are all there when it
    // runs; a frame view that left its window by then is left alone.
    platform::Executor::Main().Post([self, accessory, pageView, keyboardHeight = keyboard.height] {
      if (!self->Window() || !pageView) return;
      double bottom = keyboardHeight;
      if (accessory && accessory->Window() == pageView->Window()) {
        bottom = pageView->Bounds().height - accessory->Convert(accessory->Bounds(), pageView.get()).y;
      }
      self->m_insetGUI.bottom = std::max(0.0, bottom);
      self->InsetUpdated();
      self->ScrollCaretToVisible();
    });
  }
  ScrollCaretToVisible();
}

void ZRBrowserFrameView::OnKeyboardDidHide() {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  m_keyboardDidShow = false;
  if (!m_active) return;
  if (!IsSubFrame()) {
    m_insetGUI.bottom = 0;
    InsetUpdated();
  }
  if (m_postponedUpdateFrameScrollPos) {
    m_postponedUpdateFrameScrollPos = false;
    UpdateFrameScrollPos();
  }
  UpdateRenderLayerViewContentOffset();
}

void ZRBrowserFrameView::ScrollCaretToVisible() {
  ScrollHTMLCaretToVisible();
  ScrollRxTextInputCaretToVisible();
}

void ZRBrowserFrameView::ScrollHTMLCaretToVisible() {
  PLATFORM_MAIN_ONLY();
  if (!m_caretLayer || m_caretLayer->Hidden()) return;
  const platform::Rect r = m_caretLayer->Frame();
  const double z = ZoomScale();
  ScrollRectToVisible(platform::Rect(r.x * z, r.y * z, r.width * z, r.height * z), true);
}

void ZRBrowserFrameView::ScrollRxTextInputCaretToVisible() {
  PLATFORM_MAIN_ONLY();
  // The focused view counts when it lies in this frame view and not in a
  // frame view nested in it.
  std::shared_ptr<platform::ui::View> focused = FocusedView(*this);
  if (!focused || !focused->HasAncestor(this)) return;
  for (auto v = focused->Parent(); v && v.get() != this; v = v->Parent()) {
    if (dynamic_cast<ZRBrowserFrameView*>(v.get())) return;
  }
  auto control = std::dynamic_pointer_cast<ZRBrowserTextControlView>(focused->Parent());
  if (!control) return;
  platform::Rect r = control->Convert(control->CaretRect(), this);
  r = platform::Rect(r.x - kCaretMarginX, r.y - kCaretMarginY, r.width + 2 * kCaretMarginX,
                     r.height + 2 * kCaretMarginY);
  const platform::Size content = ContentSize();
  r = r.Intersection(platform::Rect(0, 0, content.width, content.height));
  ScrollRectToVisible(r, true);
}

void ZRBrowserFrameView::ScrollRectToVisible(const platform::Rect& rect, bool animated) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  std::shared_ptr<ZRBrowserFrameView> parent = BrowserParentFrameView();
  // Nested frames move at once so that the outer animation shows one move.
  RevealRect(rect, animated && !parent);
  if (parent) parent->ScrollRectToVisible(Convert(rect, parent.get()), animated);
}

void ZRBrowserFrameView::BecomeFirstResponderIfNotBelongToThisBrowserPage() {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  auto pageView = BrowserPageView();
  std::shared_ptr<platform::ui::View> focused = FocusedView(*this);
  if (pageView && focused && (focused == pageView || focused->HasAncestor(pageView.get()))) return;
  TakeFocus();
}

void ZRBrowserFrameView::BecomeFirstResponderIfNotDoingRawTextInput() {
  PLATFORM_MAIN_ONLY();
  auto pageView = BrowserPageView();
  if (pageView && !pageView->IsKeyboardShowed()) TakeFocus();
}

void ZRBrowserFrameView::RefillAutocomplete() {
  PLATFORM_MAIN_ONLY();
  quorvex::SmartPointer<quorvex::RepDevice> device = quorvex::RepDevice::Instance();
  if (!device || !device->IsSavePasswordEnabled()) return;
  quorvex::RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetRepFrame() : nullptr;
  if (repFrame) repFrame->RefillAutocomplete();
}

void ZRBrowserFrameView::SimulateMouseClick(platform::Point p) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  const quorvex::RxIntPoint page = ConvertUILocationToPagePosition(p);
  const quorvex::RxIntPoint screen = ConvertUILocationToScreenPosition(p);
  // Modifier 64 is the engine's mark of a simulated click; sent unchanged.
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kClick, page.x, page.y, screen.x, screen.y, 64));
}

void ZRBrowserFrameView::SimulateKeyboardInput(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTextInput, text, 0));
}

void ZRBrowserFrameView::SimulateMoveFocusNext() {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kFocusNext));
}

void ZRBrowserFrameView::SimulateMoveFocusPrevious() {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kFocusPrevious));
}

}  // namespace talvo
