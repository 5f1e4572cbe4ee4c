#include "platform/presenter/InputRouter.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/TextInput.h"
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
    case InputAction::Kind::kPress: {
      ui::Event event(ui::EventType::kPress, now);
      event.SetPress(action.press, action.pressPhase);
      ui::Application::Shared()->SendEvent(event);
      break;
    }
    case InputAction::Kind::kControllerAdded:
      if (m_hooks.controllerAdded) m_hooks.controllerAdded(action.controller);
      break;
    case InputAction::Kind::kControllerRemoved:
      if (m_hooks.controllerRemoved) m_hooks.controllerRemoved(action.controller);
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

// UTF-16 code units in the first count code points of UTF-8 text (the
// input method counts its cursor in code points, the kit in UTF-16).
int64_t Utf16LengthOfCodePoints(const std::string& utf8, int count) {
  int64_t units = 0;
  int seen = 0;
  for (size_t i = 0; i < utf8.size() && seen < count; ++seen) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    int length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    units += length == 4 ? 2 : 1;
    i += static_cast<size_t>(length);
  }
  return units;
}

// Selects [start, end), or puts the caret at start when they meet.
void Select(ui::TextInputClient& client, int64_t start, int64_t end) {
  client.SetSelectedRange(ui::TextRange{start, std::max<int64_t>(0, end - start)});
}

// The key commands a text client answers: erasing, return, and the caret's
// moves by grapheme cluster and to either end. Tab and Escape, and up and
// down (which need lines), reach nobody yet.
bool DeliverKey(ui::Keyboard& keyboard, ui::TextInputClient& client, const InputAction& action) {
  const std::u16string& text = client.Text16();
  const int64_t size = static_cast<int64_t>(text.size());
  ui::TextRange selection = client.SelectedRange();
  if (selection.location == ui::TextRange::kNotFound) selection = ui::TextRange{size, 0};
  const int64_t start = selection.location, end = selection.location + selection.length;
  switch (action.key) {
    case KeyCommand::kBackspace:
      keyboard.Backspace();
      return true;
    case KeyCommand::kDelete:
      // Forward delete: the selection, else the cluster after the caret.
      if (selection.length == 0) {
        if (start >= size) return true;
        client.SetSelectedRange(ui::TextRange{start, ui::NextGrapheme(text, start) - start});
      }
      keyboard.Backspace();
      return true;
    case KeyCommand::kReturn:
      keyboard.Return();
      return true;
    // Shift widens the selection by a cluster or to an end; without it a
    // selection collapses to its side, else the caret moves one cluster.
    case KeyCommand::kLeft:
      if (action.shift) {
        Select(client, ui::PreviousGrapheme(text, start), end);
      } else {
        int64_t to = selection.length ? start : ui::PreviousGrapheme(text, start);
        Select(client, to, to);
      }
      return true;
    case KeyCommand::kRight:
      if (action.shift) {
        Select(client, start, ui::NextGrapheme(text, end));
      } else {
        int64_t to = selection.length ? end : ui::NextGrapheme(text, end);
        Select(client, to, to);
      }
      return true;
    case KeyCommand::kHome:
      Select(client, 0, action.shift ? end : 0);
      return true;
    case KeyCommand::kEnd:
      Select(client, action.shift ? start : size, size);
      return true;
    default:
      return false;
  }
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
  auto keyboard = ui::Keyboard::Shared();
  ui::TextInputClient* client = keyboard->FocusedClient();
  if (!client) return false;
  switch (action.kind) {
    case InputAction::Kind::kText:
      keyboard->Type(action.text);
      return true;
    case InputAction::Kind::kMarkedText:
      if (action.text.empty()) {
        keyboard->CancelComposition();
      } else {
        keyboard->Compose(action.text, Utf16LengthOfCodePoints(action.text, action.cursor));
      }
      return true;
    case InputAction::Kind::kKey:
      return DeliverKey(*keyboard, *client, action);
    default:
      return false;
  }
}

}  // namespace platform::presenter
