#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/presenter/InputMapper.h"
#include "platform/ui/Event.h"

namespace platform::presenter {

// Hands input actions to the kit: fingers become touches sent through
// Application::SendEvent (so hit testing, gestures and cancellation run as
// for a phone's touches), game controller presses become press events sent
// the same way, key commands and text go to the focused responder
// (DeliverToTextClient), and what concerns the device, the window or the
// controllers goes to the presenter's hooks.
// Main thread only. Owned by the presenter; holds the touches of the
// fingers that are down, which CancelFingers lets go of.
class InputRouter {
 public:
  struct Hooks {
    std::function<void(DeviceCommand)> device;
    std::function<void()> close;
    std::function<void(Size windowUnits)> resized;
    std::function<void()> exposed;
    std::function<void(int deviceIndex)> controllerAdded;
    std::function<void(int instanceId)> controllerRemoved;
  };
  explicit InputRouter(Hooks hooks) : m_hooks(std::move(hooks)) {}

  // now: seconds on the loop clock.
  void Route(const InputAction& action, double now);
  // Cancels the fingers that are down (the window goes away).
  void CancelFingers(double now);
  // Display points of the fingers that are down.
  std::vector<Point> FingerPoints() const;

 private:
  void SendFingers(const InputAction& action, double now);

  Hooks m_hooks;
  std::vector<std::shared_ptr<ui::Touch>> m_touches;
};

// Delivers typed text, marked text and key commands to the focused
// responder: the edit actions (copy, cut, paste, select all) to the first
// EditTarget along the focus chain that allows them; typed and marked text,
// erasing, return and the caret's moves go through the Keyboard to the
// focused text client. False when nobody took it.
bool DeliverToTextClient(const InputAction& action);

}  // namespace platform::presenter
