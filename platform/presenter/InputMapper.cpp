/*
 * Turns SDL events into lists of InputActions, with a small state machine for the mouse. m_mode
 * says which gesture is down and m_current holds the finger points last sent; a gesture opens with
 * kBegan and closes with kEnded or kCancelled at those points. Map first lets Idle lift a rested
 * wheel pan, then handles the event itself or hands it to MapKey or MapController. Controller
 * buttons are tracked in m_held, apart from the mouse's mode.
 */
#include "platform/presenter/InputMapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/presenter/DesktopText.h"

namespace platform::presenter {

using ui::TouchPhase;

// Lays out the fingers for a mouse at the given point from m_mode and m_anchor, so both must be
// set first. A mode keeps its number of points throughout, since InputRouter matches fingers to
// its touches by index and drops an action whose count differs.
std::vector<Point> InputMapper::Fingers(Point at) const {
  switch (m_mode) {
    case Mode::kPinch: {
      // Mirrored about the press point; the mouse's travel right spreads
      // them, left brings them together (never crossing).
      double half = kPinchHalfSpan + (at.x - m_anchor.x);
      // With the press at x 100, a mouse at 130 gives half 70 and fingers at 30 and 170; at 50 it
      // gives -10, raised to 4, so 96 and 104.
      if (half < kMinPinchHalfSpan) half = kMinPinchHalfSpan;
      // Vertical travel moves the fingers in opposite directions, which turns the pair about the
      // press point.
      double dy = at.y - m_anchor.y;
      return {Point{m_anchor.x - half, m_anchor.y - dy}, Point{m_anchor.x + half, m_anchor.y + dy}};
    }
    case Mode::kPan:
      return {Point{at.x - kPanHalfSpan, at.y}, Point{at.x + kPanHalfSpan, at.y}};
    default:
      return {at};
  }
}

namespace {
InputAction Only(InputAction::Kind kind) {
  InputAction action;
  action.kind = kind;
  return action;
}
}  // namespace

InputAction InputMapper::FingerAction(TouchPhase phase, std::vector<Point> fingers) const {
  InputAction action;
  action.kind = InputAction::Kind::kFingers;
  action.phase = phase;
  action.fingers = std::move(fingers);
  return action;
}

// Lifts the finger where it last stood, with no move before. After a notch at 5.0 s, a call at
// 5.05 returns nothing and one at 5.2 ends the pan; clearing the mode makes sure the end goes out
// once.
std::vector<InputAction> InputMapper::Idle(double now) {
  if (m_mode != Mode::kWheel || now - m_wheelLast < kWheelRestSeconds) return {};
  m_mode = Mode::kNone;
  return {FingerAction(TouchPhase::kEnded, m_current)};
}

std::vector<InputAction> InputMapper::MapKey(const SDL_KeyboardEvent& key) const {
  const SDL_Keymod mod = static_cast<SDL_Keymod>(key.keysym.mod);
  const bool ctrl = (mod & KMOD_CTRL) != 0;
  const bool shift = (mod & KMOD_SHIFT) != 0;
  const bool alt = (mod & (KMOD_ALT | KMOD_GUI)) != 0;
  InputAction action;
  action.shift = shift;
  auto command = [&](KeyCommand k) {
    action.kind = InputAction::Kind::kKey;
    action.key = k;
    return std::vector<InputAction>{action};
  };
  auto device = [&](DeviceCommand d) {
    action.kind = InputAction::Kind::kDevice;
    action.device = d;
    // Shift has no meaning for a device command, so Shift+F5 gives the same action as F5.
    action.shift = false;
    return std::vector<InputAction>{action};
  };
  if (ctrl && !alt && !shift) {
    switch (key.keysym.sym) {
      case SDLK_c: return command(KeyCommand::kCopy);
      case SDLK_x: return command(KeyCommand::kCut);
      case SDLK_v: return command(KeyCommand::kPaste);
      case SDLK_a: return command(KeyCommand::kSelectAll);
      default: return {};
    }
  }
  // Catches Alt or GUI alone, and Ctrl together with Shift, Alt or GUI: Ctrl+Shift+C copies
  // nothing and Alt+Left moves no caret.
  if (ctrl || alt) return {};
  switch (key.keysym.sym) {
    case SDLK_BACKSPACE: return command(KeyCommand::kBackspace);
    case SDLK_DELETE: return command(KeyCommand::kDelete);
    case SDLK_LEFT: return command(KeyCommand::kLeft);
    case SDLK_RIGHT: return command(KeyCommand::kRight);
    case SDLK_UP: return command(KeyCommand::kUp);
    case SDLK_DOWN: return command(KeyCommand::kDown);
    case SDLK_HOME: return command(KeyCommand::kHome);
    case SDLK_END: return command(KeyCommand::kEnd);
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return command(KeyCommand::kReturn);
    case SDLK_TAB: return command(KeyCommand::kTab);
    case SDLK_ESCAPE: return command(KeyCommand::kEscape);
    case SDLK_F5: return device(DeviceCommand::kRotate);
    case SDLK_F6: return device(DeviceCommand::kShake);
    case SDLK_F7: return device(DeviceCommand::kMemoryWarning);
    case SDLK_F8: return device(DeviceCommand::kToggleBackground);
    case SDLK_F9: return device(DeviceCommand::kSaveFrame);
    case SDLK_F10: return device(DeviceCommand::kToggleOverlay);
    // Plain letters end here; the text they type arrives separately as SDL_TEXTINPUT.
    default: return {};
  }
}

std::vector<InputAction> InputMapper::Map(const SDL_Event& event, double now, SDL_Keymod mod) {
  // The old pan's end must precede this event's own actions: a notch 0.3 s after the last one
  // yields kEnded, kBegan, kMoved.
  std::vector<InputAction> out = Idle(now);
  auto add = [&out](std::vector<InputAction> more) {
    for (auto& a : more) out.push_back(std::move(a));
  };
  switch (event.type) {
    case SDL_MOUSEBUTTONDOWN: {
      // SDL can make mouse events out of touches; these carry SDL_TOUCH_MOUSEID and are left out
      // here and in the motion and release cases.
      if (event.button.button != SDL_BUTTON_LEFT || event.button.which == SDL_TOUCH_MOUSEID) break;
      // A press lifts a wheel pan that has not rested yet, so the wheel's finger and the button's
      // are never down together.
      if (m_mode == Mode::kWheel) {
        m_mode = Mode::kNone;
        out.push_back(FingerAction(TouchPhase::kEnded, m_current));
      }
      if (m_mode != Mode::kNone) break;
      m_anchor = ToPoints(event.button.x, event.button.y);
      // Ctrl wins over Shift when both are held. The modifiers count only at the press, so letting
      // go of the key during a drag does not change the gesture. The mode has to be set before
      // Fingers is called, which reads it.
      m_mode = (mod & KMOD_CTRL) ? Mode::kPinch : (mod & KMOD_SHIFT) ? Mode::kPan : Mode::kFinger;
      m_current = Fingers(m_anchor);
      out.push_back(FingerAction(TouchPhase::kBegan, m_current));
      break;
    }
    case SDL_MOUSEMOTION: {
      if (m_mode == Mode::kNone || m_mode == Mode::kWheel || event.motion.which == SDL_TOUCH_MOUSEID) break;
      std::vector<Point> next = Fingers(ToPoints(event.motion.x, event.motion.y));
      // The mouse can move without moving the fingers, as when a pinch is already at its narrowest
      // and the mouse goes further left.
      if (next == m_current) break;
      m_current = std::move(next);
      out.push_back(FingerAction(TouchPhase::kMoved, m_current));
      break;
    }
    case SDL_MOUSEBUTTONUP: {
      if (event.button.button != SDL_BUTTON_LEFT || m_mode == Mode::kNone || m_mode == Mode::kWheel ||
          event.button.which == SDL_TOUCH_MOUSEID)
        break;
      std::vector<Point> last = Fingers(ToPoints(event.button.x, event.button.y));
      // The button may come up at a point no motion event reported; the move goes out first, so
      // the end carries points already sent.
      if (last != m_current) {
        m_current = last;
        out.push_back(FingerAction(TouchPhase::kMoved, m_current));
      }
      m_mode = Mode::kNone;
      out.push_back(FingerAction(TouchPhase::kEnded, m_current));
      break;
    }
    case SDL_MOUSEWHEEL: {
      if (m_mode != Mode::kNone && m_mode != Mode::kWheel) break;  // a drag goes on
      double dx = event.wheel.preciseX, dy = event.wheel.preciseY;
      // A flipped wheel reports both axes with the sign reversed; turning them back lets the code
      // below assume one direction.
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) dx = -dx, dy = -dy;
      // An event without travel must not open a pan or put off the end of one.
      if (dx == 0 && dy == 0) break;
      if (m_mode == Mode::kNone) {
        m_mode = Mode::kWheel;
        m_current = {ToPoints(event.wheel.mouseX, event.wheel.mouseY)};
        out.push_back(FingerAction(TouchPhase::kBegan, m_current));
      }
      // Wheel up shows what is above, as a finger moving down would; wheel
      // right shows what is to the right, as a finger moving left would.
      m_current[0].x -= dx * kWheelStep;
      // Notches add up from where the pan began: two single notches up from y 300 give 340, then
      // 380.
      m_current[0].y += dy * kWheelStep;
      // Each notch starts the rest period again, so a steady turn of the wheel stays one pan.
      m_wheelLast = now;
      out.push_back(FingerAction(TouchPhase::kMoved, m_current));
      break;
    }
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_LEAVE:
          // Covers a wheel pan as well as a drag. With the mode cleared, a later release of the
          // button sends no second end.
          if (m_mode != Mode::kNone) {
            m_mode = Mode::kNone;
            out.push_back(FingerAction(TouchPhase::kCancelled, m_current));
          }
          break;
        case SDL_WINDOWEVENT_CLOSE:
          out.push_back(Only(InputAction::Kind::kClose));
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          InputAction resized = Only(InputAction::Kind::kResized);
          resized.size = Size{static_cast<double>(event.window.data1), static_cast<double>(event.window.data2)};
          out.push_back(resized);
          break;
        }
        case SDL_WINDOWEVENT_EXPOSED:
          out.push_back(Only(InputAction::Kind::kExposed));
          break;
        default:
          break;
      }
      break;
    case SDL_QUIT:
      out.push_back(Only(InputAction::Kind::kClose));
      break;
    case SDL_KEYDOWN:
      add(MapKey(event.key));
      break;
    case SDL_TEXTINPUT: {
      InputAction text = Only(InputAction::Kind::kText);
      // The text is a fixed array inside the event, so the scan for its NUL stops at the array's
      // size.
      text.text = RepairUtf8(std::string_view(event.text.text, strnlen(event.text.text, sizeof event.text.text)));
      // Empty typed text is dropped, while empty marked text below is passed on because it ends
      // the composition.
      if (!text.text.empty()) out.push_back(text);
      break;
    }
    case SDL_TEXTEDITING: {
      InputAction marked = Only(InputAction::Kind::kMarkedText);
      marked.text = RepairUtf8(std::string_view(event.edit.text, strnlen(event.edit.text, sizeof event.edit.text)));
      marked.cursor = event.edit.start;
      marked.length = event.edit.length;
      out.push_back(marked);
      break;
    }
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      add(MapController(event));
      break;
    default:
      break;
  }
  return out;
}

namespace {

std::optional<ui::PressButton> PressButtonOf(Uint8 button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return ui::PressButton::kUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return ui::PressButton::kDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return ui::PressButton::kLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return ui::PressButton::kRight;
    case SDL_CONTROLLER_BUTTON_A: return ui::PressButton::kA;
    case SDL_CONTROLLER_BUTTON_B: return ui::PressButton::kB;
    case SDL_CONTROLLER_BUTTON_X: return ui::PressButton::kX;
    case SDL_CONTROLLER_BUTTON_Y: return ui::PressButton::kY;
    case SDL_CONTROLLER_BUTTON_START: return ui::PressButton::kMenu;
    default: return std::nullopt;
  }
}

InputAction PressAction(ui::PressButton button, ui::PressPhase phase) {
  InputAction action = Only(InputAction::Kind::kPress);
  action.press = button;
  action.pressPhase = phase;
  return action;
}

}  // namespace

std::vector<InputAction> InputMapper::MapController(const SDL_Event& event) {
  std::vector<InputAction> out;
  switch (event.type) {
    case SDL_CONTROLLERDEVICEADDED: {
      InputAction added = Only(InputAction::Kind::kControllerAdded);
      // Here which is a device index, but in removal and button events it is an instance id, the
      // number m_held stores.
      added.controller = event.cdevice.which;
      out.push_back(added);
      break;
    }
    case SDL_CONTROLLERDEVICEREMOVED: {
      // What the controller held is let go.
      const int32_t which = event.cdevice.which;
      // The releases go out before kControllerRemoved, in the order the buttons went down. The
      // iterator advances only past entries that stay, since erase already returns the next one.
      for (auto it = m_held.begin(); it != m_held.end();) {
        if (it->first != which) {
          ++it;
          continue;
        }
        out.push_back(PressAction(it->second, ui::PressPhase::kEnded));
        it = m_held.erase(it);
      }
      InputAction removed = Only(InputAction::Kind::kControllerRemoved);
      removed.controller = which;
      out.push_back(removed);
      break;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      const std::optional<ui::PressButton> button = PressButtonOf(event.cbutton.button);
      if (!button) break;
      const std::pair<int32_t, ui::PressButton> key{event.cbutton.which, *button};
      const auto held = std::find(m_held.begin(), m_held.end(), key);
      const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
      // True for a press of a button already held and for a release of one that is not. This keeps
      // each pair in m_held at most once and guarantees that the erase below has an entry to
      // remove.
      if (down == (held != m_held.end())) break;  // no change
      if (down) {
        m_held.push_back(key);
      } else {
        m_held.erase(held);
      }
      out.push_back(PressAction(*button, down ? ui::PressPhase::kBegan : ui::PressPhase::kEnded));
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace platform::presenter
