// ZRBrowserPageView: the soft keyboard for the page, least form.
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Window.h"

namespace talvo {

namespace {

// A hidden view that takes focus and accepts text, so that the keyboard
// comes up for the page.
class KeyboardReceiver : public platform::ui::View {
 public:
  bool CanTakeFocus() const override { return true; }
  bool AcceptsText() const override { return true; }

 protected:
  KeyboardReceiver() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

void ZRBrowserPageView::ShowKeyboard() {
  PLATFORM_MAIN_ONLY();
  if (!m_keyboardReceiver) {
    m_keyboardReceiver = platform::Make<KeyboardReceiver>();
    m_keyboardReceiver->SetFrame(platform::Rect(0, 0, 1, 1));
    m_keyboardReceiver->SetAlpha(0);
    AddChild(m_keyboardReceiver);
  }
  m_keyboardReceiver->TakeFocus();
}

void ZRBrowserPageView::HideKeyboard() {
  PLATFORM_MAIN_ONLY();
  auto window = Window();
  auto focused = window ? std::dynamic_pointer_cast<platform::ui::View>(window->FocusedResponder()) : nullptr;
  if (focused && focused->HasAncestor(this)) focused->ReleaseFocus();
}

bool ZRBrowserPageView::IsKeyboardShowed() const {
  PLATFORM_MAIN_ONLY();
  if (!platform::ui::Keyboard::Shared()->IsVisible()) return false;
  auto window = Window();
  auto focused = window ? std::dynamic_pointer_cast<platform::ui::View>(window->FocusedResponder()) : nullptr;
  return focused && focused->HasAncestor(this);
}

}  // namespace talvo
