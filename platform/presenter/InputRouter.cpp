#include "platform/presenter/InputRouter.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/Window.h"

namespace platform::presenter {

using ui::TouchPhase;

void InputRouter::SendFingers(const InputAction& action, double now) {
  std::shared_ptr<ui::Application> app = ui::Application::Shared();
  if (action.phase == TouchPhase::kBegan) {
    // A new gesture while one is down: the old one is cancelled first.
    if (!m_touches.empty()) CancelFingers(now);
    for (const Point& p : action.fingers) m_touches.push_back(ui::Touch::Create(app->MainWindow(), p, now));
  } else {
    if (m_touches.size() != action.fingers.size()) return;  // nothing of this gesture is down
    for (size_t i = 0; i < m_touches.size(); ++i) m_touches[i]->Update(action.phase, action.fingers[i], now);
  }
  ui::Event event(ui::EventType::kTouches, now);
  for (const auto& touch : m_touches) event.AddTouch(touch);
  if (action.phase == TouchPhase::kEnded || action.phase == TouchPhase::kCancelled) m_touches.clear();
  app->SendEvent(event);
}

void InputRouter::CancelFingers(double now) {
  PLATFORM_MAIN_ONLY();
  if (m_touches.empty()) return;
  InputAction cancel;
  cancel.kind = InputAction::Kind::kFingers;
  cancel.phase = TouchPhase::kCancelled;
  for (const auto& touch : m_touches) cancel.fingers.push_back(touch->DisplayPosition());
  SendFingers(cancel, now);
}

std::vector<Point> InputRouter::FingerPoints() const {
  std::vector<Point> points;
  for (const auto& touch : m_touches) points.push_back(touch->DisplayPosition());
  return points;
}

void InputRouter::Route(const InputAction& action, double now) {
  PLATFORM_MAIN_ONLY();
  switch (action.kind) {
    case InputAction::Kind::kFingers:
      SendFingers(action, now);
      break;
    case InputAction::Kind::kText:
    case InputAction::Kind::kMarkedText:
    case InputAction::Kind::kKey:
      DeliverToTextClient(action);
      break;
    case InputAction::Kind::kDevice:
      if (m_hooks.device) m_hooks.device(action.device);
      break;
    case InputAction::Kind::kClose:
      if (m_hooks.close) m_hooks.close();
      break;
    case InputAction::Kind::kResized:
      if (m_hooks.resized) m_hooks.resized(action.size);
      break;
    case InputAction::Kind::kExposed:
      if (m_hooks.exposed) m_hooks.exposed();
      break;
  }
}

namespace {

const char* EditActionFor(KeyCommand key) {
  switch (key) {
    case KeyCommand::kCopy: return ui::edit_action::kCopy;
    case KeyCommand::kCut: return ui::edit_action::kCut;
    case KeyCommand::kPaste: return ui::edit_action::kPaste;
    case KeyCommand::kSelectAll: return ui::edit_action::kSelectAll;
    default: return nullptr;
  }
}

// The focused responder of the topmost shown window that has one.
std::shared_ptr<ui::Responder> FocusedResponder() {
  const auto& windows = ui::Application::Shared()->Windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (auto focused = (*it)->FocusedResponder()) return focused;
  return nullptr;
}

}  // namespace

bool DeliverToTextClient(const InputAction& action) {
  PLATFORM_MAIN_ONLY();
  if (action.kind == InputAction::Kind::kKey) {
    if (const char* edit = EditActionFor(action.key)) {
      for (auto responder = FocusedResponder(); responder; responder = responder->ParentResponder()) {
        auto* target = dynamic_cast<ui::EditTarget*>(responder.get());
        if (target && target->AllowsEdit(edit)) {
          target->PerformEdit(edit);
          return true;
        }
      }
      return false;
    }
  }
  // Typed and marked text and the other key commands wait for the kit's
  // text clients.
  static bool told = false;
  if (!told) {
    told = true;
    LogWrite("presenter: typed text and keys reach no text client yet");
  }
  return false;
}

}  // namespace platform::presenter
