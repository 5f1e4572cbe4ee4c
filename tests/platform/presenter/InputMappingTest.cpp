// SDL events, as the desktop delivers them, through the presenter's mapping
// and router to what reaches a recording application: touches and their
// phases, key commands, text and device commands.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/presenter/InputMapper.h"
#include "platform/presenter/InputRouter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::presenter {
namespace {

using ui::TouchPhase;

// Has no default, so a compiler that warns about unhandled enumerators can point out a new phase;
// the "?" serves values outside the enumeration.
const char* PhaseName(TouchPhase phase) {
  switch (phase) {
    case TouchPhase::kBegan: return "began";
    case TouchPhase::kMoved: return "moved";
    case TouchPhase::kStationary: return "stationary";
    case TouchPhase::kEnded: return "ended";
    case TouchPhase::kCancelled: return "cancelled";
  }
  return "?";
}

// %g drops trailing zeros, so whole coordinates read as "(60,100)" and the table can be written
// without decimals.
std::string Points(const std::vector<Point>& points) {
  std::string out;
  for (const Point& p : points) {
    char buffer[48];
    snprintf(buffer, sizeof buffer, "(%g,%g)", p.x, p.y);
    out += buffer;
  }
  return out;
}

// Records every touch event it is sent, then dispatches it as usual.
class RecordingApplication : public ui::Application {
 public:
  // Grows over the whole test; the test copies out only the entries added by each action.
  std::vector<std::string> seen;
  // The event is recorded before it is dispatched, so its entry comes ahead of anything the
  // dispatch causes. Positions are in display coordinates.
  void SendEvent(ui::Event& event) override {
    if (event.Type() == ui::EventType::kMotion) {
      seen.push_back(event.Motion() == ui::MotionKind::kShake ? "shake" : "motion");
    } else {
      std::vector<Point> points;
      // The phase is that of the first touch alone, though all positions are listed. This suits
      // the two-finger gestures here, whose fingers begin, move and end together.
      std::string phase = PhaseName(event.AllTouches().front()->Phase());
      for (const auto& t : event.AllTouches()) points.push_back(t->DisplayPosition());
      seen.push_back(phase + Points(points));
    }
    Application::SendEvent(event);
  }

 protected:
  RecordingApplication() = default;
  friend struct platform::ObjectAccess;
};

// A focused responder taking the edit actions.
class EditingView : public ui::View, public ui::EditTarget {
 public:
  // Filled by the edit actions that travel through the kit, as opposed to the key commands the
  // test logs itself.
  std::vector<std::string> performed;
  bool CanTakeFocus() const override { return true; }
  // Allows every action, so what is missing from performed was not sent, rather than refused.
  bool AllowsEdit(const std::string&) const override { return true; }
  void PerformEdit(const std::string& action) override { performed.push_back(action); }

 protected:
  EditingView() = default;
  friend struct platform::ObjectAccess;
};

// The zeroed union also supplies the terminator for the text copied in by Text and Editing.
SDL_Event Blank(Uint32 type) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = type;
  return e;
}
SDL_Event Button(Uint32 type, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
  SDL_Event e = Blank(type);
  e.button.button = button;
  e.button.x = x;
  e.button.y = y;
  return e;
}
SDL_Event Down(int x, int y) { return Button(SDL_MOUSEBUTTONDOWN, x, y); }
SDL_Event Up(int x, int y) { return Button(SDL_MOUSEBUTTONUP, x, y); }
// Always claims that the left button is held, even where no press came before. The case with only
// a right press expects no touch all the same, so the mapper must go by the presses it has seen.
SDL_Event Motion(int x, int y) {
  SDL_Event e = Blank(SDL_MOUSEMOTION);
  e.motion.x = x;
  e.motion.y = y;
  e.motion.state = SDL_BUTTON_LMASK;
  return e;
}
// Sets only the precise amounts; the whole-number x and y of the wheel stay zero. One unit moves
// the finger 40 points: from (50,60), a turn of 1 leads to y 100 and a further -2 to y 20.
// Flipped, the same turn of 1 goes up instead, to y 20.
SDL_Event Wheel(float dx, float dy, int x, int y, bool flipped = false) {
  SDL_Event e = Blank(SDL_MOUSEWHEEL);
  e.wheel.preciseX = dx;
  e.wheel.preciseY = dy;
  e.wheel.mouseX = x;
  e.wheel.mouseY = y;
  e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
  return e;
}
// The modifier goes into the key event itself, not into Step::mod, so the shift and Ctrl cases
// show that the mapper reads it from there.
SDL_Event Key(SDL_Keycode sym, Uint16 mod = KMOD_NONE) {
  SDL_Event e = Blank(SDL_KEYDOWN);
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}
// Copying one byte less than the array leaves its last byte zero, so a longer text is cut and
// still terminated.
SDL_Event Text(const char* text) {
  SDL_Event e = Blank(SDL_TEXTINPUT);
  strncpy(e.text.text, text, sizeof e.text.text - 1);
  return e;
}
// start counts characters, not bytes: the three-byte character in the table has its cursor at 1.
SDL_Event Editing(const char* text, int start, int length) {
  SDL_Event e = Blank(SDL_TEXTEDITING);
  strncpy(e.edit.text, text, sizeof e.edit.text - 1);
  e.edit.start = start;
  e.edit.length = length;
  return e;
}
// For a size change data1 and data2 are the new width and height; the other window events here
// leave them at zero.
SDL_Event WindowEvent(Uint8 what, int data1 = 0, int data2 = 0) {
  SDL_Event e = Blank(SDL_WINDOWEVENT);
  e.window.event = what;
  e.window.data1 = data1;
  e.window.data2 = data2;
  return e;
}
SDL_Event Quit() { return Blank(SDL_QUIT); }

// Indexed by the enumerator's value, so the names must stay in the order of KeyCommand; DeviceName
// depends on DeviceCommand in the same way.
const char* KeyName(KeyCommand key) {
  static const char* names[] = {"backspace", "delete", "left", "right", "up", "down", "home", "end",
                                "return", "tab", "escape", "copy", "cut", "paste", "selectAll"};
  return names[static_cast<int>(key)];
}
const char* DeviceName(DeviceCommand command) {
  static const char* names[] = {"rotate", "shake", "memory", "background", "save", "overlay"};
  return names[static_cast<int>(command)];
}

// mod is the keyboard state handed to Map beside the event. It turns a mouse press into a pinch
// (Ctrl) or a pan (Shift), and only the press needs it: the motions that follow carry none.
struct Step {
  SDL_Event event;
  Uint16 mod = KMOD_NONE;
  double at = 0;  // seconds after the start
};

// pointsPerUnit scales window units to points: at 0.5 a press at (100,40) arrives at (50,20).
struct Case {
  const char* name;
  double pointsPerUnit;
  std::vector<Step> steps;
  double idleAt;  // a refresh at this time (-1: none)
  std::vector<std::string> expected;
};

class InputMappingTest : public ::testing::TestWithParam<Case> {};

TEST_P(InputMappingTest, ReachesTheKitAsTouchesKeysAndText) {
  testing_support::ui::TestEnvironment env;
  // Must come before the first call of Shared, which creates the application. The static cast
  // below checks nothing and would be wrong for an application of another type.
  ui::Application::SetFactory([] { return Make<RecordingApplication>(); });
  auto app = std::static_pointer_cast<RecordingApplication>(ui::Application::Shared());
  {
    auto window = ui::Window::Create();
    window->MakeMain();
    window->Show();
    auto editing = Make<EditingView>();
    window->SetRootView(editing);
    // Edit actions go to the focused responder; without focus the "performed" entries would not
    // appear.
    ASSERT_TRUE(editing->TakeFocus());

    std::vector<std::string> trace;
    // Hooks by position: device command, close, resize, expose. The two controller hooks stay
    // null, as the table has no controller events.
    InputRouter router(InputRouter::Hooks{
        [&](DeviceCommand d) { trace.push_back(std::string("device ") + DeviceName(d)); },
        [&] { trace.push_back("close"); },
        [&](Size s) { trace.push_back("resized " + Points({Point{s.width, s.height}})); },
        [&] { trace.push_back("exposed"); },
        nullptr,
        nullptr,
    });
    InputMapper mapper;
    mapper.SetPointsPerUnit(GetParam().pointsPerUnit);
    auto route = [&](const std::vector<InputAction>& actions, double now) {
      for (const InputAction& a : actions) {
        // Text, marked text and keys have no hook that reports them, so they are written down
        // here. The other kinds show up through the hooks or as touches, and logging them here too
        // would list them twice.
        switch (a.kind) {
          case InputAction::Kind::kText: trace.push_back("text " + a.text); break;
          case InputAction::Kind::kMarkedText:
            trace.push_back("marked " + a.text + " " + std::to_string(a.cursor) + "+" + std::to_string(a.length));
            break;
          case InputAction::Kind::kKey:
            trace.push_back(std::string("key ") + KeyName(a.key) + (a.shift ? "+shift" : ""));
            break;
          default: break;
        }
        // Remembers how many events were already seen, so that only the touches caused by this
        // action are added, right after it and in order.
        size_t before = app->seen.size();
        router.Route(a, now);
        for (size_t i = before; i < app->seen.size(); ++i) trace.push_back(app->seen[i]);
      }
    };
    for (const Step& step : GetParam().steps) route(mapper.Map(step.event, step.at, SDL_Keymod(step.mod)), step.at);
    // Stands for a refresh without an event, which is what lifts a resting wheel pan. At 0.2, with
    // the last turn at 0.05, the finger lifts; at 0.05 after a turn at 0 it stays down.
    if (GetParam().idleAt >= 0) route(mapper.Idle(GetParam().idleAt), GetParam().idleAt);
    // Added after all steps, which is why the Ctrl case lists its four "performed" entries last
    // and not beside their keys.
    for (const std::string& edit : editing->performed) trace.push_back("performed " + edit);
    EXPECT_EQ(trace, GetParam().expected);
    // Lifts fingers that a case leaves down, such as the flipped wheel's, at a time later than any
    // step. It follows the comparison, so its events stay out of the trace.
    router.CancelFingers(10);
    window->Hide();
  }
  app.reset();
  EXPECT_EQ(env.TearDown(), "");
}

// A pinch starts 40 points to each side of the press at (100,100). Dragging right by 20 widens
// that to 60, giving (40,100)(160,100). Dragging to (0,110) would make it negative, so it stops at
// 4, while the 10 down tilts the pair: (96,90)(104,110). A motion to the same place adds nothing,
// but a release elsewhere moves the finger first, as (15,26) shows. After a leave the finger is
// cancelled where it last was and the later release is ignored. Empty typed text is dropped, while
// an empty composition is passed on, since it ends the one before.
INSTANTIATE_TEST_SUITE_P(
    Table, InputMappingTest,
    ::testing::Values(
        Case{"LeftButtonIsOneFinger",
             1,
             {{Down(10, 20)}, {Motion(15, 20)}, {Motion(15, 20)}, {Up(15, 26)}},
             -1,
             {"began(10,20)", "moved(15,20)", "moved(15,26)", "ended(15,26)"}},
        Case{"ZoomedWindowUnitsBecomePoints",
             0.5,
             {{Down(100, 40)}, {Up(100, 40)}},
             -1,
             {"began(50,20)", "ended(50,20)"}},
        Case{"OtherButtonsAndMotionWithoutAPressAreNoTouches",
             1,
             {{Button(SDL_MOUSEBUTTONDOWN, 5, 5, SDL_BUTTON_RIGHT)}, {Motion(9, 9)}, {Up(9, 9)}},
             -1,
             {}},
        Case{"CtrlDragPinchesAboutThePressPoint",
             1,
             {{Down(100, 100), KMOD_LCTRL}, {Motion(120, 100)}, {Motion(0, 110)}, {Up(0, 110)}},
             -1,
             {"began(60,100)(140,100)", "moved(40,100)(160,100)", "moved(96,90)(104,110)",
              "ended(96,90)(104,110)"}},
        Case{"ShiftDragPansTwoFingers",
             1,
             {{Down(100, 100), KMOD_LSHIFT}, {Motion(100, 60)}, {Up(100, 60)}},
             -1,
             {"began(80,100)(120,100)", "moved(80,60)(120,60)", "ended(80,60)(120,60)"}},
        Case{"WheelIsAShortPanThatLiftsAtRest",
             1,
             {{Wheel(0, 1, 50, 60), KMOD_NONE, 0}, {Wheel(0, -2, 50, 60), KMOD_NONE, 0.05}},
             0.2,
             {"began(50,60)", "moved(50,100)", "moved(50,20)", "ended(50,20)"}},
        Case{"FlippedWheelTurnsTheWay",
             1,
             {{Wheel(1, 1, 50, 60, true), KMOD_NONE, 0}},
             0.05,  // still turning: no lift yet
             {"began(50,60)", "moved(90,20)"}},
        Case{"WindowLeaveCancelsTheFinger",
             1,
             {{Down(10, 10)}, {Motion(30, 10)}, {WindowEvent(SDL_WINDOWEVENT_LEAVE)}, {Up(40, 10)}},
             -1,
             {"began(10,10)", "moved(30,10)", "cancelled(30,10)"}},
        Case{"WindowCloseQuitResizeAndExpose",
             1,
             {{WindowEvent(SDL_WINDOWEVENT_SIZE_CHANGED, 640, 480)},
              {WindowEvent(SDL_WINDOWEVENT_EXPOSED)},
              {WindowEvent(SDL_WINDOWEVENT_CLOSE)},
              {Quit()}},
             -1,
             {"resized (640,480)", "exposed", "close", "close"}},
        Case{"KeysBecomeKeyCommands",
             1,
             {{Key(SDLK_BACKSPACE)}, {Key(SDLK_DELETE)}, {Key(SDLK_LEFT, KMOD_LSHIFT)}, {Key(SDLK_RIGHT)},
              {Key(SDLK_UP)}, {Key(SDLK_DOWN)}, {Key(SDLK_HOME)}, {Key(SDLK_END)}, {Key(SDLK_RETURN)},
              {Key(SDLK_KP_ENTER)}, {Key(SDLK_TAB)}, {Key(SDLK_ESCAPE)}, {Key(SDLK_q)}, {Key(SDLK_LEFT, KMOD_LALT)}},
             -1,
             {"key backspace", "key delete", "key left+shift", "key right", "key up", "key down", "key home",
              "key end", "key return", "key return", "key tab", "key escape"}},
        Case{"CtrlKeysAreTheEditActions",
             1,
             {{Key(SDLK_c, KMOD_LCTRL)}, {Key(SDLK_x, KMOD_RCTRL)}, {Key(SDLK_v, KMOD_LCTRL)},
              {Key(SDLK_a, KMOD_LCTRL)}, {Key(SDLK_c, KMOD_LCTRL | KMOD_LSHIFT)}, {Key(SDLK_z, KMOD_LCTRL)}},
             -1,
             {"key copy", "key cut", "key paste", "key selectAll", "performed copy", "performed cut",
              "performed paste", "performed selectAll"}},
        Case{"FunctionKeysAreTheDevice",
             1,
             {{Key(SDLK_F5)}, {Key(SDLK_F6)}, {Key(SDLK_F7)}, {Key(SDLK_F8)}, {Key(SDLK_F9)}, {Key(SDLK_F10)}},
             -1,
             {"device rotate", "device shake", "device memory", "device background", "device save",
              "device overlay"}},
        Case{"TextAndCompositionArriveRepaired",
             1,
             {{Text("h\xC3\xA9")}, {Editing("ni", 2, 0)}, {Editing("\xE4\xBD\xA0", 1, 0)}, {Editing("", 0, 0)},
              {Text("a\xC3")}, {Text("")}},
             -1,
             {"text h\xC3\xA9", "marked ni 2+0", "marked \xE4\xBD\xA0 1+0", "marked  0+0", "text a\xEF\xBF\xBD"}},
        Case{"APressEndsAWheelPanFirst",
             1,
             {{Wheel(0, 1, 50, 60), KMOD_NONE, 0}, {Down(5, 5), KMOD_NONE, 0.01}, {Up(5, 5), KMOD_NONE, 0.02}},
             -1,
             {"began(50,60)", "moved(50,100)", "ended(50,100)", "began(5,5)", "ended(5,5)"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::presenter

namespace platform::presenter {
namespace {

// These helpers build actions directly, without SDL events or the mapper, so the tests below cover
// delivery to the text client alone.
InputAction TypedAction(const char* text) {
  InputAction a;
  a.kind = InputAction::Kind::kText;
  a.text = text;
  return a;
}
// cursor counts code points, as the mapper passes it on; length keeps its default.
InputAction MarkedAction(const char* text, int cursor) {
  InputAction a;
  a.kind = InputAction::Kind::kMarkedText;
  a.text = text;
  a.cursor = cursor;
  return a;
}
InputAction KeyAction(KeyCommand key, bool shift = false) {
  InputAction a;
  a.kind = InputAction::Kind::kKey;
  a.key = key;
  a.shift = shift;
  return a;
}

// What a focused text field holds after each action: its text, then the
// selection (and the composition, while there is one) in UTF-16 units.
std::string FieldState(const ui::TextField& field) {
  // Both ranges count UTF-16 units while the text is UTF-8, so "ab\xC3\xA9" has its caret at 3,
  // not 4.
  ui::TextRange s = field.SelectedRange(), m = field.MarkedRange();
  std::string out = field.Text() + " [" + std::to_string(s.location) + "+" + std::to_string(s.length) + "]";
  // kNotFound as the location means that there is no composition; a length of zero would not tell
  // this.
  if (m.location != ui::TextRange::kNotFound)
    out += " marked[" + std::to_string(m.location) + "+" + std::to_string(m.length) + "]";
  return out;
}

// The composition of an emoji and a "k" has its cursor at 2 code points, which are 3 UTF-16 units.
// After "x" it is therefore marked[1+3] with the caret at 4, and typed text replaces it whole.
// Forward delete likewise removes both units of the emoji in one step.
TEST(InputRouterTextTest, TextCompositionAndKeysReachTheFocusedField) {
  struct Case {
    const char* name;
    std::vector<InputAction> actions;
    std::vector<std::string> states;
  };
  const std::vector<Case> cases = {
      {"typing and erasing", {TypedAction("ab"), TypedAction("\xC3\xA9"), KeyAction(KeyCommand::kBackspace)},
       {"ab [2+0]", "ab\xC3\xA9 [3+0]", "ab [2+0]"}},
      {"a composition counted in code points becomes UTF-16",
       {TypedAction("x"), MarkedAction("\xF0\x9F\x98\x80k", 2), TypedAction("\xE3\x81\x8B")},
       {"x [1+0]", "x\xF0\x9F\x98\x80k [4+0] marked[1+3]", "x\xE3\x81\x8B [2+0]"}},
      {"an ended composition leaves nothing", {MarkedAction("ni", 2), MarkedAction("", 0)},
       {"ni [2+0] marked[0+2]", " [0+0]"}},
      {"caret moves and forward delete by cluster",
       {TypedAction("a\xF0\x9F\x98\x80" "b"), KeyAction(KeyCommand::kHome), KeyAction(KeyCommand::kRight),
        KeyAction(KeyCommand::kDelete), KeyAction(KeyCommand::kEnd), KeyAction(KeyCommand::kDelete)},
       {"a\xF0\x9F\x98\x80" "b [4+0]", "a\xF0\x9F\x98\x80" "b [0+0]", "a\xF0\x9F\x98\x80" "b [1+0]", "ab [1+0]",
        "ab [2+0]", "ab [2+0]"}},
      {"shift widens, an arrow collapses",
       {TypedAction("abc"), KeyAction(KeyCommand::kLeft, true), KeyAction(KeyCommand::kLeft, true),
        KeyAction(KeyCommand::kLeft), KeyAction(KeyCommand::kEnd, true), TypedAction("Z")},
       {"abc [3+0]", "abc [2+1]", "abc [1+2]", "abc [1+0]", "abc [1+2]", "aZ [2+0]"}},
  };
  // Each case gets its own environment, window and field, so no text, selection or focus passes
  // from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ui::TestEnvironment env;
    auto window = ui::Window::Create();
    window->MakeMain();
    window->Show();
    auto root = ui::View::Create(Rect(0, 0, 320, 568));
    window->SetRootView(root);
    auto field = ui::TextField::Create(Rect(10, 40, 300, 30));
    root->AddChild(field);
    ASSERT_TRUE(field->TakeFocus());
    std::vector<std::string> states;
    for (const InputAction& action : c.actions) {
      // True means that a client took the action, not that the text changed: a forward delete at
      // the end of "ab" is taken and leaves the state as it was.
      EXPECT_TRUE(DeliverToTextClient(action));
      // The state is noted after each action, so a case needs exactly as many states as actions.
      states.push_back(FieldState(*field));
    }
    EXPECT_EQ(states, c.states);
    window->Hide();
  }
}

// Without a focused field both typed text and a key are reported as not taken, so the caller can
// tell that nothing received them.
TEST(InputRouterTextTest, NothingFocusedTakesNothing) {
  testing_support::ui::TestEnvironment env;
  EXPECT_FALSE(DeliverToTextClient(TypedAction("a")));
  EXPECT_FALSE(DeliverToTextClient(KeyAction(KeyCommand::kBackspace)));
}

}  // namespace
}  // namespace platform::presenter
