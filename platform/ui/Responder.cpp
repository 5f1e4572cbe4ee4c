/*
 * Moves focus between responders and passes touches and motion up the parent chain. The window
 * keeps the focused responder, so taking focus means asking the current holder to release it and
 * then registering this one. An event that no responder in the chain handles ends at the one
 * without a parent.
 */
#include "platform/ui/Responder.h"

#include "platform/foundation/MainThread.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Window.h"

namespace platform::ui {

bool Responder::TakeFocus() {
  PLATFORM_MAIN_ONLY();
  if (!CanTakeFocus()) return false;
  std::shared_ptr<Window> window = FocusWindow();
  if (!window) return false;
  std::shared_ptr<Responder> current = window->FocusedResponder();
  if (current.get() == this) return true;
  // Stays in scope until the return, so it spans both the release by the old holder and the switch
  // to the new one.
  Keyboard::Handover handover;
  if (current && !current->ReleaseFocus()) return false;
  window->SetFocusedResponder(Self<Responder>());
  return true;
}

bool Responder::ReleaseFocus() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<Window> window = FocusWindow();
  // Clears the window's entry only when it is this responder, so a release without focus leaves
  // another's focus alone and still succeeds.
  if (window && window->FocusedResponder().get() == this) window->SetFocusedResponder(nullptr);
  return true;
}

bool Responder::HasFocus() const {
  std::shared_ptr<Window> window = FocusWindow();
  return window && window->FocusedResponder().get() == this;
}

void Responder::OnTouchesBegan(const TouchList& touches, const Event& event) {
  if (auto next = ParentResponder()) next->OnTouchesBegan(touches, event);
}
void Responder::OnTouchesMoved(const TouchList& touches, const Event& event) {
  if (auto next = ParentResponder()) next->OnTouchesMoved(touches, event);
}
void Responder::OnTouchesEnded(const TouchList& touches, const Event& event) {
  if (auto next = ParentResponder()) next->OnTouchesEnded(touches, event);
}
void Responder::OnTouchesCancelled(const TouchList& touches, const Event& event) {
  if (auto next = ParentResponder()) next->OnTouchesCancelled(touches, event);
}
void Responder::OnMotion(const Event& event) {
  if (auto next = ParentResponder()) next->OnMotion(event);
}

}  // namespace platform::ui
