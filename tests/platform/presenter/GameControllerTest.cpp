// A game controller's SDL events, as the desktop delivers them, through the
// presenter's mapping and router to the views that take presses: which
// buttons press, what repeats are dropped, who takes a press, and what a
// controller that goes lets go of. No device: the events are made here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/presenter/InputMapper.h"
#include "platform/presenter/InputRouter.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::presenter {
namespace {

// Indexed by the enumerator's value, so the names must keep the order of ui::PressButton; a value
// past the ninth would read outside the array.
const char* ButtonName(ui::PressButton button) {
  static const char* names[] = {"up", "down", "left", "right", "a", "b", "x", "y", "menu"};
  return names[static_cast<int>(button)];
}

// Takes the presses of its buttons (all of them when none are named) and
// records them in the shared trace.
class PressView : public ui::View, public ui::PressTarget {
 public:
  std::string name;
  std::vector<ui::PressButton> takes;
  // Not owned. It must be set before a press arrives, since TakePress writes through it unchecked.
  std::vector<std::string>* trace = nullptr;
  bool TakePress(const ui::Event& event) override {
    // Returning false passes the press on to the next view behind, and leaves no mark in the
    // trace.
    if (!takes.empty() && std::find(takes.begin(), takes.end(), event.Button()) == takes.end()) return false;
    // Any phase other than kBegan is recorded as "ended".
    trace->push_back(name + " " + ButtonName(event.Button()) +
                     (event.Phase() == ui::PressPhase::kBegan ? " began" : " ended"));
    return true;
  }

 protected:
  PressView() = default;
  friend struct platform::ObjectAccess;
};

// Zeroing the whole union first gives the fields not set here a fixed value. The id in which tells
// controllers apart, so a press and its release must carry the same one.
SDL_Event ControllerButton(bool down, SDL_JoystickID which, Uint8 button) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
  e.cbutton.which = which;
  e.cbutton.button = button;
  e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
  return e;
}
SDL_Event Down(SDL_JoystickID which, Uint8 button) { return ControllerButton(true, which, button); }
SDL_Event Up(SDL_JoystickID which, Uint8 button) { return ControllerButton(false, which, button); }
// SDL gives which two meanings: the device index when a controller is added, but the instance id
// when one is removed. That is why the table opens 0 and 1 yet closes 3.
SDL_Event Device(Uint32 type, Sint32 which) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = type;
  e.cdevice.which = which;
  return e;
}

// The events run in order through one mapper and one router, and expected is the full trace, so an
// extra press fails as a missing one does.
struct Case {
  const char* name;
  std::vector<SDL_Event> events;
  std::vector<std::string> expected;
};

class GameControllerTest : public ::testing::TestWithParam<Case> {};

TEST_P(GameControllerTest, ButtonsReachTheViewsThatTakePresses) {
  testing_support::ui::TestEnvironment env;
  {
    // Declared before the views and the router, which keep pointers or references to it, so it
    // outlives them. The block ends their lives before the environment is torn down.
    std::vector<std::string> trace;
    auto window = ui::Window::Create();
    window->MakeMain();
    window->Show();
    auto root = ui::View::Create();
    window->SetRootView(root);
    // Back to front: one taking every button, one taking A only, and a
    // hidden one in front that would take every button.
    auto back = Make<PressView>();
    // Children added later lie in front, so the order of the loop below decides who is asked
    // first. A hidden view gets no press even though its empty takes would accept any.
    back->name = "back";
    auto front = Make<PressView>();
    front->name = "front";
    front->takes = {ui::PressButton::kA};
    auto hidden = Make<PressView>();
    hidden->name = "hidden";
    hidden->SetHidden(true);
    for (const auto& view : {back, front, hidden}) {
      view->trace = &trace;
      root->AddChild(view);
    }
    // The hooks are given by position. The first four stay null because the table holds only
    // controller events; the last two report the opening and closing of controllers.
    InputRouter router(InputRouter::Hooks{nullptr, nullptr, nullptr, nullptr,
                                          [&](int index) { trace.push_back("open " + std::to_string(index)); },
                                          [&](int id) { trace.push_back("close " + std::to_string(id)); }});
    InputMapper mapper;
    double now = 0;
    for (const SDL_Event& event : GetParam().events) {
      // Time moves forward by 0.1 s for each event, and the mapper and the router get the same
      // value.
      now += 0.1;
      // One event can give several actions: removing a controller releases its held buttons and
      // then closes it.
      for (const InputAction& action : mapper.Map(event, now, KMOD_NONE)) router.Route(action, now);
    }
    EXPECT_EQ(trace, GetParam().expected);
    window->Hide();
  }
  EXPECT_EQ(env.TearDown(), "");
}

// Held buttons are kept per controller. In the last case X goes down on 3 and again on 4, so "back
// x began" appears twice. Removing 3 ends only its own X, before "close 3"; the later release of X
// on 3 is then a stray and is dropped, while Y on 4 still ends normally. The X on 4 is never
// released, so it has no end in the trace. In the second case the release of A goes to front,
// which took the press.
INSTANTIATE_TEST_SUITE_P(
    Table, GameControllerTest,
    ::testing::Values(
        Case{"TheDirectionPadPressesAndReleases",
             {Down(3, SDL_CONTROLLER_BUTTON_DPAD_UP), Up(3, SDL_CONTROLLER_BUTTON_DPAD_UP),
              Down(3, SDL_CONTROLLER_BUTTON_DPAD_LEFT), Up(3, SDL_CONTROLLER_BUTTON_DPAD_LEFT)},
             {"back up began", "back up ended", "back left began", "back left ended"}},
        Case{"TheFrontmostViewThatTakesThePressGetsIt",
             {Down(3, SDL_CONTROLLER_BUTTON_A), Down(3, SDL_CONTROLLER_BUTTON_B), Up(3, SDL_CONTROLLER_BUTTON_A),
              Up(3, SDL_CONTROLLER_BUTTON_B), Down(3, SDL_CONTROLLER_BUTTON_START)},
             {"front a began", "back b began", "front a ended", "back b ended", "back menu began"}},
        Case{"RepeatsAndStrayReleasesAreDropped",
             {Down(3, SDL_CONTROLLER_BUTTON_X), Down(3, SDL_CONTROLLER_BUTTON_X), Up(3, SDL_CONTROLLER_BUTTON_Y),
              Up(3, SDL_CONTROLLER_BUTTON_X), Up(3, SDL_CONTROLLER_BUTTON_X)},
             {"back x began", "back x ended"}},
        Case{"OtherButtonsPressNothing",
             {Down(3, SDL_CONTROLLER_BUTTON_GUIDE), Down(3, SDL_CONTROLLER_BUTTON_LEFTSHOULDER),
              Up(3, SDL_CONTROLLER_BUTTON_GUIDE), Down(3, SDL_CONTROLLER_BUTTON_INVALID)},
             {}},
        Case{"ControllersComeAndTheOneThatGoesLetsGoOfItsButtons",
             {Device(SDL_CONTROLLERDEVICEADDED, 0), Device(SDL_CONTROLLERDEVICEADDED, 1),
              Down(3, SDL_CONTROLLER_BUTTON_X), Down(4, SDL_CONTROLLER_BUTTON_Y), Down(4, SDL_CONTROLLER_BUTTON_X),
              Device(SDL_CONTROLLERDEVICEREMOVED, 3), Up(3, SDL_CONTROLLER_BUTTON_X), Up(4, SDL_CONTROLLER_BUTTON_Y)},
             {"open 0", "open 1", "back x began", "back y began", "back x began", "back x ended", "close 3",
              "back y ended"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace platform::presenter
