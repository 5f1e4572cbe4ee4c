#pragma once

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/ui/Event.h"

namespace platform::presenter {

// What a key press asks of the focused text client (the kit's key commands
// and the edit menu's standard actions).
enum class KeyCommand {
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kReturn,
  kTab,
  kEscape,
  kCopy,
  kCut,
  kPaste,
  kSelectAll,
};

// The device's own buttons and switches, on F5 to F10.
enum class DeviceCommand { kRotate, kShake, kMemoryWarning, kToggleBackground, kSaveFrame, kToggleOverlay };

// One thing the desktop's input asks of the kit.
struct InputAction {
  enum class Kind {
    kFingers,     // phase of every finger of the gesture, at points
    kText,        // typed (committed) text
    kMarkedText,  // the input method's composition: text, cursor and
                  // selection length in UTF-8 code points; empty text ends it
    kKey,         // a key command (shift extends a selection)
    kDevice,      // a device command
    kClose,       // the window (or the session) asks to quit
    kResized,     // the window's size changed (window units in size)
    kExposed,     // the window's pixels were lost: show the whole frame
    kPress,       // a game controller's button went down or up
    kControllerAdded,    // a game controller to open (SDL's device index)
    kControllerRemoved,  // an open game controller went (its instance id)
  };
  Kind kind = Kind::kFingers;
  ui::TouchPhase phase = ui::TouchPhase::kBegan;
  std::vector<Point> fingers;  // display points
  std::string text;
  int cursor = 0;
  int length = 0;
  KeyCommand key = KeyCommand::kReturn;
  bool shift = false;
  DeviceCommand device = DeviceCommand::kRotate;
  Size size;
  ui::PressButton press = ui::PressButton::kUp;
  ui::PressPhase pressPhase = ui::PressPhase::kBegan;
  int controller = 0;

  bool operator==(const InputAction&) const = default;
};

// Turns SDL events into input actions: the left button is one finger (a
// leave of the window cancels it); with Ctrl held at the press, two fingers
// pinch about the press point (moving right spreads them); with Shift, two
// fingers pan together; a wheel notch is a short one-finger pan that lifts
// once the wheel has rested kWheelRestSeconds. Keys become key commands,
// Ctrl+C/X/V/A the edit actions, F5-F10 device commands; text and editing
// events become typed and marked text (invalid UTF-8 repaired). A game
// controller's direction pad, A, B, X, Y and start buttons become presses
// (a button already down, or not down, repeats nothing); its other buttons
// and sticks nothing; a controller that goes releases what it held.
// Main thread only; a value owned by the presenter.
class InputMapper {
 public:
  static constexpr double kPinchHalfSpan = 40;  // points from the press point
  static constexpr double kPanHalfSpan = 20;
  static constexpr double kWheelStep = 40;  // points per notch
  static constexpr double kWheelRestSeconds = 0.1;
  static constexpr double kMinPinchHalfSpan = 4;

  // Window units (SDL's mouse coordinates) to display points.
  void SetPointsPerUnit(double points) { m_pointsPerUnit = points; }
  double PointsPerUnit() const { return m_pointsPerUnit; }

  // now: seconds on the loop clock (ends a rested wheel pan first); mod:
  // the modifiers held (SDL_GetModState()), which pick a press's gesture.
  std::vector<InputAction> Map(const SDL_Event& event, double now, SDL_Keymod mod);
  // The wheel's pan lifts once the wheel rested; call on every refresh.
  std::vector<InputAction> Idle(double now);
  // Whether a wheel pan waits to lift (Idle must keep being called).
  bool WaitsForWheelRest() const { return m_mode == Mode::kWheel; }

 private:
  enum class Mode { kNone, kFinger, kPinch, kPan, kWheel };
  Point ToPoints(int x, int y) const { return Point{x * m_pointsPerUnit, y * m_pointsPerUnit}; }
  std::vector<Point> Fingers(Point at) const;
  InputAction FingerAction(ui::TouchPhase phase, std::vector<Point> fingers) const;
  std::vector<InputAction> MapKey(const SDL_KeyboardEvent& key) const;
  std::vector<InputAction> MapController(const SDL_Event& event);

  double m_pointsPerUnit = 1;
  Mode m_mode = Mode::kNone;
  Point m_anchor;                // the press point
  std::vector<Point> m_current;  // the fingers as last sent
  double m_wheelLast = 0;
  // The controller buttons down: (instance id, button).
  std::vector<std::pair<int32_t, ui::PressButton>> m_held;
};

}  // namespace platform::presenter
