/*
 * Checks text entry from the key to the pixel: typing and composition, offsets, focus and the
 * keyboard, the edit menu, fields inside alerts, and painting. The fixture builds a fake world for
 * one device with a main window and a white root view; tests add inputs to root, focus them by a
 * tap or from code, and send keys through the driver to whatever has focus. Fields and areas are
 * both TextInputClients, so one table of steps serves both. Expected looks and positions come from
 * Pango and Cairo, from a freshly built area or from a full repaint.
 */
#include "platform/ui/TextInput.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/TextArea.h"
#include "platform/ui/TextField.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

using testing_support::ui::Driver;
using testing_support::ui::TestEnvironment;

// A kit world on one of the devices the tests run on, with a main window.
class DeviceUiTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Any name other than "Tablet1x" gives the phone, so a new device needs a branch here as well as
  // an entry in the INSTANTIATE lines.
  static DeviceProfile Profile(const std::string& name) {
    return name == "Tablet1x" ? DeviceProfile::Tablet1x() : DeviceProfile::Phone2x();
  }
  void SetUp() override {
    // Installed first, so that a modal alert with nothing left to wait for is caught in whatever
    // the test does. TearDown takes the handler away again.
    UiTest::FailModalStalls();
    window = Window::Create();
    window->MakeMain();
    root = View::Create();
    root->SetBackground(Color::White());
    window->SetRootView(root);
  }
  // The fixture's own references go first; the environment's report would otherwise list the
  // window and the root view as leaks.
  void TearDown() override {
    root.reset();
    window.reset();
    EXPECT_EQ(env.TearDown(), "");
    AlertDialog::SetModalStallHandler(nullptr);
  }

  // Members are built in the order they are declared: the environment needs the profile and the
  // driver needs the environment, so these three must stay in this order.
  DeviceProfile profile = Profile(GetParam());
  TestEnvironment env{profile};
  Driver driver{env};
  std::shared_ptr<Window> window;
  std::shared_ptr<View> root;
};

// Makes the device part of the test's name, as in FieldAndAreaTypeAlike/Phone2x, where gtest would
// otherwise put a bare index.
std::string DeviceName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// Counts, and optionally refuses, what a field's or an area's delegate is asked.
struct Asked {
  // Read afresh at each question, so a test can start refusing in the middle of a sequence, as the
  // kRefuse step does.
  bool refuseChange = false;
  bool refuseBegin = false;
  int shouldReturn = 0;
  int didChange = 0;
  int selectionChanges = 0;
};

// Holds a reference to the Asked, which must therefore outlive the delegate; tests declare it
// first.
class FieldDelegate : public TextFieldDelegate {
 public:
  explicit FieldDelegate(Asked& asked) : m_asked(asked) {}
  Answer<bool> ShouldBeginEditing(TextField&) override { return !m_asked.refuseBegin; }
  Answer<bool> ShouldChange(TextField&, TextRange, const std::u16string&) override { return !m_asked.refuseChange; }
  // Says yes even while changes are refused, so a return is still counted in the refusing case.
  Answer<bool> ShouldReturn(TextField&) override {
    ++m_asked.shouldReturn;
    return true;
  }

 private:
  Asked& m_asked;
};

// It has no question about return: in an area a return is a change that inserts a line break, so
// refuseChange stops it as well.
class AreaDelegate : public TextAreaDelegate {
 public:
  explicit AreaDelegate(Asked& asked) : m_asked(asked) {}
  Answer<bool> ShouldBeginEditing(TextArea&) override { return !m_asked.refuseBegin; }
  Answer<bool> ShouldChange(TextArea&, TextRange, const std::u16string&) override { return !m_asked.refuseChange; }
  void DidChange(TextArea&) override { ++m_asked.didChange; }
  void DidChangeSelection(TextArea&) override { ++m_asked.selectionChanges; }

 private:
  Asked& m_asked;
};

// One step typed through the driver; kSelect sets the selection directly
// (as a tap or the edit menu would).
struct Step {
  enum Op { kType, kBackspace, kCompose, kCommit, kCancel, kReturn, kSelect, kRefuse } op;
  std::string text = {};
  // For kCompose, a is the caret's place inside the composed text. For kSelect they are location
  // and length: 6 and 5 select "world" in "hello world".
  int64_t a = 0, b = 0;
};

struct TypingCase {
  const char* name;
  std::vector<Step> steps;
  // Field and area agree unless the area's own values are given.
  std::u16string text;
  // Ranges are location and length in UTF-16 units, so {5, 0} is a caret after "hello".
  TextRange selection;
  TextRange marked;
  int changes;  // changed events (and notices) in all
  std::u16string areaText = u"\uFFFF";
  TextRange areaSelection = TextRange::None();
  // This field is the switch: the area's own text, selection and count are used only when it is 0
  // or more. The U+FFFF in areaText is just a filler that is not compared otherwise.
  int areaChanges = -1;
  int shouldReturn = 0;
  int endOnExit = 0;
};

// Each step that alters the text counts as one change, however many characters it brings. In
// "compose then commit" the typed a, the k, the kana that replaces it and the commit make 4.
// Selecting and refused steps count nothing, so "replace a selection" has 2 changes from three
// steps.
const std::vector<TypingCase>& TypingCases() {
  // Backspace removes a whole grapheme. "cafe" with a combining acute is 5 units and loses 2,
  // leaving "caf" with the caret at 3; the joined family is 8 units and goes in one press, leaving
  // the x.
  static const std::vector<TypingCase> cases = {
      {"plain", {{Step::kType, "hello"}}, u"hello", {5, 0}, TextRange::None(), 1},
      {"combining acute", {{Step::kType, "cafe\u0301"}, {Step::kBackspace}}, u"caf", {3, 0}, TextRange::None(), 2},
      {"emoji", {{Step::kType, "a\U0001F600"}, {Step::kBackspace}}, u"a", {1, 0}, TextRange::None(), 2},
      {"joined family",
       {{Step::kType, "x\U0001F468\u200D\U0001F469\u200D\U0001F467"}, {Step::kBackspace}},
       u"x",
       {1, 0},
       TextRange::None(),
       2},
      {"compose then commit",
       {{Step::kType, "a"}, {Step::kCompose, "k", 1}, {Step::kCompose, "\u304B", 1}, {Step::kCommit}},
       u"a\u304B",
       {2, 0},
       TextRange::None(),
       4},
      {"compose shows marked",
       {{Step::kType, "a"}, {Step::kCompose, "\u304B", 1}},
       u"a\u304B",
       {2, 0},
       {1, 1},
       2},
      {"compose then cancel",
       {{Step::kType, "ab"}, {Step::kCompose, "k", 1}, {Step::kCancel}},
       u"ab",
       {2, 0},
       TextRange::None(),
       3},
      {"typing commits a composition",
       {{Step::kCompose, "k", 1}, {Step::kType, "\u304B"}},
       u"\u304B",
       {1, 0},
       TextRange::None(),
       2},
      {"replace a selection",
       {{Step::kType, "hello world"}, {Step::kSelect, "", 6, 5}, {Step::kType, "there"}},
       u"hello there",
       {11, 0},
       TextRange::None(),
       2},
      {"backspace erases a selection",
       {{Step::kType, "hello"}, {Step::kSelect, "", 1, 3}, {Step::kBackspace}},
       u"ho",
       {1, 0},
       TextRange::None(),
       2},
      {"return",
       {{Step::kType, "a"}, {Step::kReturn}},
       u"a",
       {1, 0},
       TextRange::None(),
       1,
       u"a\n",
       {2, 0},
       2,
       1,
       1},
      {"a refusing delegate keeps text and selection",
       {{Step::kType, "abc"}, {Step::kSelect, "", 1, 1}, {Step::kRefuse}, {Step::kType, "z"}, {Step::kBackspace},
        {Step::kCompose, "k", 1}, {Step::kReturn}},
       u"abc",
       {1, 1},
       TextRange::None(),
       1,
       u"abc",
       {1, 1},
       1,
       1,
       1},
      {"typing is never altered",
       {{Step::kType, "teh  i dont"}},
       u"teh  i dont",
       {11, 0},
       TextRange::None(),
       1},
  };
  return cases;
}

// Keys go through the driver to whatever has focus, while kSelect works on the client given, so
// the caller must have focused that same client. After kRefuse the remaining steps run against a
// refusing delegate.
void RunStep(Driver& driver, const Step& step, Asked& asked, TextInputClient& client) {
  switch (step.op) {
    case Step::kType: driver.Type(step.text); break;
    case Step::kBackspace: driver.Backspace(); break;
    case Step::kCompose: driver.Compose(step.text, step.a); break;
    case Step::kCommit: driver.CommitComposition(); break;
    case Step::kCancel: driver.CancelComposition(); break;
    case Step::kReturn: driver.Return(); break;
    case Step::kSelect: client.SetSelectedRange(TextRange{step.a, step.b}); break;
    case Step::kRefuse: asked.refuseChange = true; break;
  }
}

class TypingTest : public DeviceUiTest {};

TEST_P(TypingTest, FieldAndAreaTypeAlike) {
  // A token that the event actions and the observer are tied to, so that they can be dropped
  // together with it.
  auto owner = std::make_shared<int>(0);
  for (const TypingCase& c : TypingCases()) {
    for (bool area : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (area ? " (area)" : " (field)"));
      Asked asked;
      int notices = 0, changed = 0, endOnExit = 0;
      std::shared_ptr<View> view;
      TextInputClient* client = nullptr;
      // The inputs get only weak references, so these locals are what keeps the delegates alive
      // during the round.
      auto fieldDelegate = std::make_shared<FieldDelegate>(asked);
      auto areaDelegate = std::make_shared<AreaDelegate>(asked);
      if (area) {
        auto a = TextArea::Create(Rect(10, 100, 200, 120));
        a->SetTextDelegate(WeakFrom<TextAreaDelegate>(areaDelegate));
        view = a;
        client = a.get();
      } else {
        auto f = TextField::Create(Rect(10, 60, 200, 30));
        f->SetDelegate(WeakFrom<TextFieldDelegate>(fieldDelegate));
        f->AddAction(control_event::kEditingChanged, [&](const auto&, const auto*) { ++changed; }, owner);
        f->AddAction(control_event::kEditingDidEndOnExit, [&](const auto&, const auto*) { ++endOnExit; }, owner);
        view = f;
        client = f.get();
      }
      root->AddChild(view);
      // Observing is limited to this view as sender, so notices from other inputs are not counted.
      NotificationHub::Default()->Observe(owner, area ? notify::kTextAreaDidChange : notify::kTextFieldDidChange,
                                          view, [&](const Notification&) { ++notices; });
      ASSERT_TRUE(driver.TapOn(*view));
      ASSERT_TRUE(view->HasFocus());
      for (const Step& step : c.steps) RunStep(driver, step, asked, *client);

      // A field is always checked against the common values, and an area too unless the case gives
      // it its own. The marked range has no separate area value.
      const bool own = area && c.areaChanges >= 0;
      EXPECT_EQ(client->Text16(), own ? c.areaText : c.text);
      EXPECT_EQ(client->SelectedRange(), own ? c.areaSelection : c.selection);
      EXPECT_EQ(client->MarkedRange(), c.marked);
      EXPECT_EQ(notices, own ? c.areaChanges : c.changes);
      if (area) {
        // Each notice must be matched by one call to the delegate; for a field, below, by one
        // editing-changed event.
        EXPECT_EQ(asked.didChange, notices);
      } else {
        EXPECT_EQ(changed, notices);
        EXPECT_EQ(asked.shouldReturn, c.shouldReturn);
        EXPECT_EQ(endOnExit, c.endOnExit);
      }
      // The observer captures this round's counters by reference, so it must be gone before they
      // are.
      NotificationHub::Default()->Remove(owner);
      view->ReleaseFocus();
      view->RemoveFromParent();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, TypingTest, ::testing::Values("Phone2x", "Tablet1x"), DeviceName);

// A Pango layout made as the kit makes its own, for reference.
struct PangoReference {
  explicit PangoReference(const std::string& text, double size = 17) {
    context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    // At 72 dots per inch a point is one unit. Hinting and the rounding of glyph positions are
    // switched off too, so that widths stay fractional and do not depend on the screen scale.
    pango_cairo_context_set_resolution(context, 72);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
    layout = pango_layout_new(context);
    PangoFontDescription* desc = pango_font_description_from_string("Liberation Sans");
    // Pango counts in 1/1024 of a unit, so the default size of 17 is passed as 17408. The layout
    // copies the description and the text, so neither needs to be kept.
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  }
  // The constructor took one reference to each object, and both are given back here.
  ~PangoReference() {
    g_object_unref(layout);
    g_object_unref(context);
  }
  // Takes a byte index into the UTF-8 text, not a UTF-16 offset, and gives the character's box in
  // units from Pango's 1/1024 steps.
  Rect Pos(size_t byteIndex) const {
    PangoRectangle r;
    pango_layout_index_to_pos(layout, static_cast<int>(byteIndex), &r);
    return Rect(r.x / double(PANGO_SCALE), r.y / double(PANGO_SCALE), r.width / double(PANGO_SCALE),
                r.height / double(PANGO_SCALE));
  }
  PangoContext* context;
  PangoLayout* layout;
};

struct OffsetCase {
  const char* name;
  const char* text;
  int64_t length16;
  // The two vectors run in parallel. For "a", an emoji and "b" the offsets are 0, 1, 3, 4 and the
  // bytes 0, 1, 5, 6, because the emoji takes 2 UTF-16 units but 4 bytes.
  std::vector<int64_t> boundaries;  // grapheme starts, and the end
  std::vector<size_t> bytes;        // the byte index of each boundary
};

const std::vector<OffsetCase>& OffsetCases() {
  static const std::vector<OffsetCase> cases = {
      {"ascii", "hello", 5, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
      {"cjk", "\u6F22\u5B57\u304B\u306A", 4, {0, 1, 2, 3, 4}, {0, 3, 6, 9, 12}},
      {"emoji", "a\U0001F600b", 4, {0, 1, 3, 4}, {0, 1, 5, 6}},
      {"combining", "e\u0301x", 3, {0, 2, 3}, {0, 3, 4}},
      {"joined", "\U0001F468\u200D\U0001F469z", 6, {0, 5, 6}, {0, 11, 12}},
  };
  return cases;
}

TEST(TextLayoutOffsetTest, CaretsMatchPangoAndHitsComeBack) {
  TestEnvironment env;
  TextStyle style;
  style.font = SystemFont(17);
  for (const OffsetCase& c : OffsetCases()) {
    SCOPED_TRACE(c.name);
    TextLayout layout(c.text, style);
    PangoReference pango(c.text);
    ASSERT_EQ(layout.Length16(), c.length16);
    std::vector<int64_t> boundaries;
    // The offset just past the last unit is tried as well, because the end of the text counts as a
    // boundary.
    for (int64_t o = 0; o <= layout.Length16(); ++o)
      if (layout.IsGraphemeBoundary(o)) boundaries.push_back(o);
    EXPECT_EQ(boundaries, c.boundaries);
    for (size_t i = 0; i < c.boundaries.size(); ++i) {
      int64_t offset = c.boundaries[i];
      EXPECT_EQ(layout.ByteIndex(offset), c.bytes[i]);
      Rect ours = layout.CaretRect(offset), theirs = pango.Pos(c.bytes[i]);
      EXPECT_NEAR(ours.x, theirs.x, 0.5) << offset;
      EXPECT_NEAR(ours.y, theirs.y, 0.5) << offset;
      EXPECT_NEAR(ours.height, theirs.height, 0.5) << offset;
      // A point just right of the caret, at half its height, is nearest to that caret, so the hit
      // test must give back the offset it came from.
      EXPECT_EQ(layout.OffsetAtPoint({ours.x + 0.2, ours.y + ours.height / 2}), offset);
      // An offset inside a cluster moves to its start.
      if (i + 1 < c.boundaries.size() && c.boundaries[i + 1] > offset + 1) {
        // Reached only for clusters longer than one unit. In the joined case offset 1 lies inside
        // the five units of the first cluster and must go back to 0.
        EXPECT_EQ(layout.GraphemeStart(offset + 1), offset);
      }
    }
    // The free functions agree with the layout.
    std::u16string text = Utf16FromUtf8(c.text);
    // Goes over neighbouring pairs of boundaries, so a step forward and the step back must undo
    // each other.
    for (size_t i = 0; i + 1 < c.boundaries.size(); ++i) {
      EXPECT_EQ(NextGrapheme(text, c.boundaries[i]), c.boundaries[i + 1]);
      EXPECT_EQ(PreviousGrapheme(text, c.boundaries[i + 1]), c.boundaries[i]);
    }
  }
  EXPECT_EQ(env.TearDown(), "");
}

class OffsetsTest : public DeviceUiTest {};

TEST_P(OffsetsTest, SelectedAndMarkedRangesCountUtf16) {
  for (const OffsetCase& c : OffsetCases()) {
    SCOPED_TRACE(c.name);
    auto field = TextField::Create(Rect(10, 60, 280, 30));
    root->AddChild(field);
    ASSERT_TRUE(driver.TapOn(*field));
    // The caret is asked for at the end of the composed text, so the selection expected below is
    // an empty one at length16.
    driver.Compose(c.text, c.length16);
    EXPECT_EQ(field->MarkedRange(), (TextRange{0, c.length16}));
    EXPECT_EQ(field->SelectedRange(), (TextRange{c.length16, 0}));
    driver.CommitComposition();
    EXPECT_EQ(field->Text(), c.text);
    // The length reaches far beyond the text and must be cut to what is there, not refused.
    field->SetSelectedRange(TextRange{0, 100});
    EXPECT_EQ(field->SelectedRange(), (TextRange{0, c.length16}));
    // A range starting inside a cluster starts at the cluster.
    if (c.boundaries.size() > 2 && c.boundaries[1] > 1) {
      // The condition picks the cases whose first cluster is longer than one unit, here
      // "combining" and "joined". Offset 1 then falls inside it and must move to 0.
      field->SetSelectedRange(TextRange{1, 0});
      EXPECT_EQ(field->SelectedRange(), (TextRange{0, 0}));
    }
    // The field's caret and hit test go through its layout, placed in the view.
    for (int64_t offset : c.boundaries) {
      Rect caret = field->CaretRect(offset);
      // The caret rectangle has a width, so its middle marks the boundary; 0.2 more lands on the
      // side of the character that follows.
      EXPECT_EQ(field->OffsetAtPoint({caret.x + caret.width / 2 + 0.2, caret.y + caret.height / 2}), offset);
    }
    field->ReleaseFocus();
    field->RemoveFromParent();
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, OffsetsTest, ::testing::Values("Phone2x", "Tablet1x"), DeviceName);

// The conversion must not fail on bad bytes: it puts in U+FFFD and logs a single line, however
// many characters it replaced. A genuine U+FFFD in the input is valid and logs nothing.
TEST(TextConversionTest, InvalidUtf8BecomesReplacementCharactersWithOneLogLine) {
  struct Case {
    std::string in;
    std::u16string out;
    bool logged;
  };
  // The literal "a\xFF" "b" is split because a hex escape takes in all hex digits that follow, and
  // b is one. The cut sequence gives two replacement characters, one per byte, but the three bytes
  // of the encoded surrogate give one.
  const Case cases[] = {
      {"plain", u"plain", false},
      {"a\xFF" "b", u"a\uFFFDb", true},
      {"cut \xE3\x81", u"cut \uFFFD\uFFFD", true},
      {"\xED\xA0\x80", u"\uFFFD", true},  // an encoded surrogate
      {"ok \xEF\xBF\xBD", u"ok \uFFFD", false},        // a real U+FFFD
      {"\xF0\x9F\x98\x80", u"\U0001F600", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    LogHook previous = SetLogHook([&](std::string_view line) { lines.emplace_back(line); });
    std::u16string out = Utf16FromUtf8(c.in, "Field");
    // The earlier hook goes back before the checks, so the lambda is out of use before lines is
    // destroyed.
    SetLogHook(previous);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.in;
    // The log line may tell of the bad text but must not quote it, since it can be what a user
    // typed.
    for (const std::string& line : lines) EXPECT_EQ(line.find(c.in), std::string::npos);
  }
  // A surrogate without its partner has no UTF-8 form and becomes U+FFFD as well.
  EXPECT_EQ(Utf8FromUtf16(u"a\xD800z"), "a\uFFFDz");
}

class FocusTest : public DeviceUiTest {
 protected:
  void SetUp() override {
    DeviceUiTest::SetUp();
    // Neither a name nor a sender is given, so notices of all kinds arrive and are sorted out by
    // name below.
    NotificationHub::Default()->Observe(owner, {}, nullptr, [this](const Notification& n) {
      // With a start position of 0, rfind can match only at the beginning, so this keeps just the
      // names that start with "Keyboard".
      if (n.name.rfind("Keyboard", 0) != 0) return;
      const Value* kind = n.info.Find(notify::kKeyboardKind);
      // A notice that carries a kind is noted as, for example, "KeyboardWillShow 7"; one without
      // it is noted by its name alone.
      notices.push_back(n.name + (kind ? " " + std::to_string(kind->AsInt()) : ""));
    });
  }
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<std::string> notices;
};

TEST_P(FocusTest, KeyboardFollowsTextClientsWithTheirKind) {
  auto email = TextField::Create(Rect(10, 60, 200, 30));
  TextTraits traits;
  traits.keyboard = KeyboardKind::kEmail;
  email->SetTraits(traits);
  auto url = TextField::Create(Rect(10, 100, 200, 30));
  // The same traits object is changed and used again, so the first field must have kept a copy of
  // its own for the kEmail check below to hold.
  traits.keyboard = KeyboardKind::kUrl;
  url->SetTraits(traits);
  root->AddChild(email);
  root->AddChild(url);

  ASSERT_TRUE(driver.TapOn(*email));
  driver.Settle();
  EXPECT_EQ(notices, (std::vector<std::string>{"KeyboardWillShow 7", "KeyboardDidShow 7"}));
  ASSERT_TRUE(Keyboard::Shared()->Traits());
  EXPECT_EQ(Keyboard::Shared()->Traits()->keyboard, KeyboardKind::kEmail);

  // Another field: the keyboard stays; only its frame could change (it does not).
  notices.clear();
  ASSERT_TRUE(driver.TapOn(*url));
  driver.Settle();
  EXPECT_TRUE(url->HasFocus());
  // Moving between two text inputs must not hide and show the keyboard again, so neither notice
  // may come; only the traits change.
  EXPECT_EQ(notices, std::vector<std::string>{});
  EXPECT_EQ(Keyboard::Shared()->Traits()->keyboard, KeyboardKind::kUrl);
  driver.Type("x");
  EXPECT_EQ(url->Text(), "x");
  EXPECT_EQ(email->Text(), "");
}

TEST_P(FocusTest, RefusalsNonInteractiveAreasAndNothingFocused) {
  Asked asked;
  asked.refuseBegin = true;
  auto delegate = std::make_shared<FieldDelegate>(asked);
  auto field = TextField::Create(Rect(10, 60, 200, 30));
  field->SetDelegate(WeakFrom<TextFieldDelegate>(delegate));
  root->AddChild(field);

  // Nothing focused: typing changes nothing anywhere.
  driver.Type("lost");
  driver.Backspace();
  driver.Return();
  EXPECT_EQ(field->Text(), "");
  EXPECT_FALSE(Keyboard::Shared()->Traits());

  // The tap itself reaches the field, so TapOn succeeds. It is the delegate's refusal that keeps
  // the focus, and with it the keyboard, away.
  ASSERT_TRUE(driver.TapOn(*field));
  driver.Settle();
  EXPECT_FALSE(field->HasFocus());
  EXPECT_FALSE(Keyboard::Shared()->IsVisible());
  EXPECT_EQ(notices, std::vector<std::string>{});

  auto area = TextArea::Create(Rect(10, 120, 200, 100));
  area->SetInteractive(false);
  root->AddChild(area);
  // An area that takes no touches can still be focused from code, and it then gets the keyboard
  // and the typing like any other.
  ASSERT_TRUE(area->TakeFocus());
  driver.Settle();
  EXPECT_TRUE(Keyboard::Shared()->IsVisible());
  EXPECT_EQ(notices, (std::vector<std::string>{"KeyboardWillShow 0", "KeyboardDidShow 0"}));
  driver.Type("by code");
  EXPECT_EQ(area->Text(), "by code");
  ASSERT_TRUE(area->ReleaseFocus());
  driver.Settle();
  EXPECT_FALSE(Keyboard::Shared()->IsVisible());
}

// A long press focuses and shows the edit menu with what the input allows;
// a secure input never offers copy or cut, and its text never reaches the
// clipboard.
TEST_P(FocusTest, LongPressShowsTheEditMenu) {
  struct Case {
    bool secure;
    bool selectAll;  // select everything before the second press
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {false, false, {"Select", "Select All"}},
      {false, true, {"Cut", "Copy"}},
      {true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secure);
    auto field = TextField::Create(Rect(10, 100, 200, 30));
    field->SetText("some words");
    field->SetSecure(c.secure);
    root->AddChild(field);
    Point at = driver.VisibleCenter(*field);
    driver.LongPress(at);
    EXPECT_TRUE(field->HasFocus());
    if (c.selectAll) {
      // The menu of the first press is hidden first, so the titles read below can only come from
      // the second.
      EditMenu::Shared()->SetVisible(false);
      field->PerformEdit(edit_action::kSelectAll);
      driver.LongPress(at);
    }
    EXPECT_EQ(EditMenu::Shared()->ShownTitles(), c.titles);
    // Called directly, not through the menu, so a secure field has to refuse the copy itself even
    // with everything selected.
    field->PerformEdit(edit_action::kCopy);
    EXPECT_EQ(Clipboard::General()->Text().value_or(""), c.secure || !c.selectAll ? "" : "some words");
    EditMenu::Shared()->SetVisible(false);
    field->ReleaseFocus();
    field->RemoveFromParent();
    // The second case leaves its words on the clipboard, and the third expects to find nothing
    // there.
    Clipboard::General()->Clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, FocusTest, ::testing::Values("Phone2x", "Tablet1x"), DeviceName);

class AlertFieldTest : public DeviceUiTest {};

TEST_P(AlertFieldTest, FieldsTakeTypingFocusAndPrefills) {
  struct Case {
    AlertStyle style;
    std::vector<std::string> prefill;
    std::vector<std::string> typed;   // typed into the focused field, then the next one tapped
    std::vector<std::string> expect;  // FieldText after pressing OK
  };
  const Case cases[] = {
      {AlertStyle::kPlainText, {}, {"answer"}, {"answer"}},
      {AlertStyle::kPlainText, {"pre"}, {"+"}, {"pre+"}},
      {AlertStyle::kLoginAndPassword, {}, {"ann", "s3cret"}, {"ann", "s3cret"}},
      {AlertStyle::kLoginAndPassword, {"bob", "old"}, {"", "!"}, {"bob", "old!"}},
      {AlertStyle::kSecureText, {}, {"pin"}, {"pin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    auto alert = AlertDialog::Create("Sign in", "");
    alert->AddButton("Cancel");
    int ok = alert->AddButton("OK");
    alert->SetCancelIndex(0);
    alert->SetStyle(c.style);
    // Prefills go in before the alert is shown, and the typing below must add to them rather than
    // replace them.
    for (size_t i = 0; i < c.prefill.size(); ++i) alert->SetFieldText(static_cast<int>(i), c.prefill[i]);
    alert->SetFieldPlaceholder(0, "placeholder");
    alert->Show();
    driver.Frame();
    ASSERT_TRUE(alert->FieldView(0));
    EXPECT_TRUE(alert->FieldView(0)->HasFocus());
    EXPECT_EQ(alert->FieldView(0)->Placeholder(), "placeholder");
    for (size_t i = 0; i < c.typed.size(); ++i) {
      std::shared_ptr<TextField> field = alert->FieldView(static_cast<int>(i));
      // The alert focuses its first field by itself when shown; the later ones have to be tapped.
      if (i > 0) {
        ASSERT_TRUE(driver.TapOn(*field));
      }
      // A tap may put the caret anywhere in a prefilled text. Moving it to the end makes the
      // result certain: "old" and then "!" gives "old!".
      field->SetSelectedRange(TextRange{static_cast<int64_t>(field->Text16().size()), 0});
      driver.Type(c.typed[i]);
      EXPECT_EQ(field->Secure(), alert->FieldIsSecure(static_cast<int>(i)));
      if (field->Secure()) {
        // Bullets on screen and in the dump; the secret never leaves.
        EXPECT_EQ(field->DisplayText(), std::u16string(field->Text16().size(), u'\u2022'));
        EXPECT_EQ(driver.DescribeTree().find(c.expect[i]), std::string::npos);
        // Everything is selected first, so that there would be something to copy or cut and a
        // refusal can only come from the field being secure.
        field->PerformEdit(edit_action::kSelectAll);
        EXPECT_FALSE(field->AllowsEdit(edit_action::kCopy));
        EXPECT_FALSE(field->AllowsEdit(edit_action::kCut));
        field->PerformEdit(edit_action::kCopy);
        EXPECT_FALSE(Clipboard::General()->HasText());
        // Drops the selection again, so that nothing typed later could replace the whole text.
        field->SetSelectedRange(TextRange{static_cast<int64_t>(field->Text16().size()), 0});
      }
    }
    ASSERT_TRUE(driver.TapAlertButton("OK"));
    EXPECT_FALSE(alert->Visible());
    EXPECT_FALSE(Keyboard::Shared()->Traits());
    // The texts must still be readable after the alert has closed, which is when its owner asks
    // for them.
    for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(alert->FieldText(static_cast<int>(i)), c.expect[i]);
    (void)ok;
  }
}

TEST_P(AlertFieldTest, RunModalAnswersPressesCancelsAndRefusesNesting) {
  auto make = [] {
    auto alert = AlertDialog::Create("Question", "");
    alert->AddButton("Cancel");
    alert->AddButton("OK");
    alert->SetCancelIndex(0);
    return alert;
  };
  // A press from a delayed call.
  {
    auto alert = make();
    // RunModal runs timers on the environment's fake clock. The press due after 2 seconds must end
    // it at exactly 2,000,000 microseconds, with no further step of the clock.
    const int64_t before = env.Clock().NowMicros();
    TimerHandle press = Timer::Once(2.0, [alert] { alert->PressButton(1); });
    EXPECT_EQ(alert->RunModal(), 1);
    EXPECT_EQ(env.Clock().NowMicros() - before, 2'000'000);
    EXPECT_FALSE(alert->Visible());
  }
  // The system cancels it: the cancel index.
  {
    auto alert = make();
    // Index 0 was made the cancel index by make, so that is what a cancel from the system must
    // return.
    TimerHandle cancel = Timer::Once(0.5, [alert] { alert->CancelBySystem(); });
    EXPECT_EQ(alert->RunModal(), 0);
  }
  // Typed into while modal, through the keyboard.
  {
    auto alert = make();
    alert->SetStyle(AlertStyle::kPlainText);
    // Due before the press at 0.4, so the text arrives while RunModal is still waiting.
    TimerHandle type = Timer::Once(0.2, [] { Keyboard::Shared()->Type("in modal"); });
    TimerHandle press = Timer::Once(0.4, [alert] { alert->PressButton(1); });
    EXPECT_EQ(alert->RunModal(), 1);
    EXPECT_EQ(alert->FieldText(0), "in modal");
  }
  // A nested one answers no button at once, with one log line.
  {
    auto outer = make();
    auto inner = make();
    // Starts at a number that is none of the buttons, 0 or 1, so an answer left unset shows up.
    int nested = 5;
    std::vector<std::string> lines;
    TimerHandle ask = Timer::Once(0.1, [&] {
      // The hook is in place only around the inner call, so the one line counted below belongs to
      // it. The outer alert is pressed afterwards, or it would go on waiting.
      LogHook previous = SetLogHook([&](std::string_view line) { lines.emplace_back(line); });
      nested = inner->RunModal();
      SetLogHook(previous);
      outer->PressButton(1);
    });
    EXPECT_EQ(outer->RunModal(), 1);
    EXPECT_EQ(nested, AlertDialog::kNoButton);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(inner->Visible());
  }
  // Nothing left to run: the stall is reported and the alert cancelled.
  {
    auto alert = make();
    std::vector<std::string> stalls;
    // Takes the place of the handler that would fail the test, because here the stall is what is
    // wanted. The failing one is put back below for the rest of the test.
    AlertDialog::SetModalStallHandler([&](const std::string& why) { stalls.push_back(why); });
    LogHook previous = SetLogHook([](std::string_view) {});
    // With no timer set, nothing could ever press a button, so RunModal must give up and answer
    // with the cancel index.
    EXPECT_EQ(alert->RunModal(), 0);
    SetLogHook(previous);
    UiTest::FailModalStalls();
    EXPECT_EQ(stalls.size(), 1u);
    EXPECT_FALSE(alert->Visible());
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, AlertFieldTest, ::testing::Values("Phone2x", "Tablet1x"), DeviceName);

class TextAreaTest : public DeviceUiTest {};

// Edits lay out again only the paragraphs they touch: after each, every
// caret must stand where a freshly built area puts it.
TEST_P(TextAreaTest, EditsKeepTheLayoutOfAFreshArea) {
  struct Edit {
    const char* name;
    TextRange range;
    std::u16string text;
  };
  // The edits build on each other, each working on the text the last one left. A location of
  // kNotFound stands for the end of the text, a length of kNotFound for all that follows.
  const Edit edits[] = {
      {"append", {TextRange::kNotFound, 0}, u" and more words at the end"},
      {"break a paragraph", {10, 0}, u"\n"},
      {"join two", {0, 0}, u""},  // filled below: erase the first line break
      {"replace across paragraphs", {5, 30}, u"X\nY"},
      {"insert paragraphs", {0, 0}, u"one\ntwo\n\nthree\n"},
      {"erase everything after 3", {3, TextRange::kNotFound}, u""},
  };
  const std::u16string start =
      u"The first paragraph wraps over a few lines of the area.\nA second one.\n\nA fourth after an empty one, also "
      u"long enough to wrap.";
  auto area = TextArea::Create(Rect(10, 60, 200, 150));
  root->AddChild(area);
  area->SetText16(start);
  ASSERT_TRUE(area->TakeFocus());
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    const std::u16string& text = area->Text16();
    const auto size = static_cast<int64_t>(text.size());
    TextRange range = e.range;
    // The break put in by the edit before is now the first one, at offset 10, so this erases {10,
    // 1} and joins the paragraph again.
    if (std::string(e.name) == "join two") range = TextRange{static_cast<int64_t>(text.find(u'\n')), 1};
    if (!range.Found()) range = TextRange{size, 0};
    // For the last edit, {3, kNotFound} becomes everything from offset 3 on, leaving three
    // characters.
    if (range.length == TextRange::kNotFound) range.length = size - range.location;
    area->ReplaceRange(range, e.text);
    // It has the same width and height, so its text wraps at the same places; only the position in
    // root differs.
    auto fresh = TextArea::Create(Rect(10, 220, 200, 150));
    root->AddChild(fresh);
    fresh->SetText16(area->Text16());
    EXPECT_EQ(area->ParagraphCount(), fresh->ParagraphCount());
    EXPECT_EQ(area->TextExtent(), fresh->TextExtent());
    EXPECT_EQ(area->ContentSize(), fresh->ContentSize());
    for (int64_t o = 0; o <= static_cast<int64_t>(area->Text16().size()); ++o)
      ASSERT_EQ(area->CaretRect(o), fresh->CaretRect(o)) << o;
    // The caret stays in view.
    Rect caret = area->CaretRect(area->SelectedRange().location);
    Rect visible = area->Bounds();
    // One unit of slack is allowed above and below for rounding.
    EXPECT_GE(caret.y, visible.y - 1);
    EXPECT_LE(caret.y + caret.height, visible.y + visible.height + 1);
    fresh->RemoveFromParent();
  }
  area->ReleaseFocus();
}

// Nothing wider or taller than the view is ever painted, however long the
// unwrapped line; an owner may widen the content view and the content
// follows; the placeholder shows only while empty; laid-out paragraphs stay
// bounded.
TEST_P(TextAreaTest, DrawsOnlyWhatIsVisible) {
  auto area = TextArea::Create(Rect(10, 60, 200, 120));
  area->SetWraps(false);
  area->SetPlaceholder("Write here");
  root->AddChild(area);
  // Renders first, so the backings are up to date, then walks the area's whole view tree and
  // returns the widest backing in pixels. That is why the limits below are the area's width of 200
  // times the screen scale.
  auto largestBacking = [&] {
    Compositor::Render(*window);
    double widest = 0;
    std::function<void(const View&)> walk = [&](const View& v) {
      if (GraphicsContext* backing = v.Layer()->Backing()) widest = std::max<double>(widest, backing->Width());
      for (const auto& child : v.Children()) walk(*child);
    };
    walk(*area);
    return widest;
  };
  EXPECT_GT(largestBacking(), 0);  // the placeholder is painted
  std::string line(20000, 'w');
  area->SetText(line + "\nshort");
  // At more than 5 points for each w, the line is over 100,000 points wide, so painting it whole
  // would be noticed at once.
  EXPECT_GT(area->ContentSize().width, 20000 * 5);
  EXPECT_LE(largestBacking(), 200 * profile.screenScale);
  // At the far right end the painted part must move along with the view instead of growing.
  area->SetContentOffset({area->MaxOffset().x, 0});
  EXPECT_LE(largestBacking(), 200 * profile.screenScale);

  // Widening the content view (as a placeholder view's owner does).
  area->SetText("short");
  area->ContentView()->SetFrame(Rect(0, 0, 5000, 40));
  ASSERT_TRUE(area->TakeFocus());
  // Typing measures the text anew, and the short line must not pull the content back from the 5000
  // its owner set.
  driver.Type("er");
  EXPECT_EQ(area->ContentSize().width, 5000);

  std::string many;
  for (int i = 0; i < 2000; ++i) many += "line " + std::to_string(i) + "\n";
  area->SetText(many);
  // Stops halfway down, where a limit on laid-out paragraphs is put to use on both sides of the
  // view.
  area->SetContentOffset({0, area->MaxOffset().y / 2});
  // Called for its rendering alone, so that the paragraphs now in view are laid out.
  largestBacking();
  // Each of the 2000 lines ends in a break, and the empty paragraph after the last one counts too.
  EXPECT_EQ(area->ParagraphCount(), 2001u);
  EXPECT_LE(area->CachedParagraphCount(), TextArea::kCachedParagraphs);
  area->ReleaseFocus();
}

// Typing repaints only the paragraphs it touched (and the caret's): what the
// screen shows after each step equals a full repaint.
TEST_P(TextAreaTest, PartialRepaintsEqualFullOnes) {
  auto area = TextArea::Create(Rect(10, 60, 220, 300));
  root->AddChild(area);
  area->SetText("First paragraph of a few words.\nSecond one, long enough to wrap onto another line here.\nThird.");
  ASSERT_TRUE(area->TakeFocus());
  const Step steps[] = {{Step::kType, " More"},         {Step::kBackspace},   {Step::kReturn},
                        {Step::kType, "a new line"},    {Step::kCompose, "ka", 2}, {Step::kCommit},
                        {Step::kSelect, "", 3, 40},     {Step::kType, "X"},   {Step::kSelect, "", 0, 0},
                        {Step::kBackspace},             {Step::kReturn},      {Step::kBackspace}};
  // No delegate is attached to this area. RunStep needs the object only for kRefuse, which is not
  // among these steps.
  Asked asked;
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.op));
    RunStep(driver, step, asked, *area);
    // Taken before the colour is set, since that repaints the whole area and would cover up
    // anything the step had failed to repaint.
    RefPtr<Image> partial = Compositor::Render(*window);
    area->SetTextColor(Color::Black());  // repaints everything
    RefPtr<Image> full = Compositor::Render(*window);
    ASSERT_TRUE(partial && full);
    int differing = 0;
    for (int y = 0; y < full->Height(); ++y)
      for (int x = 0; x < full->Width(); ++x)
        if (PixelAt(*partial, x, y) != PixelAt(*full, x, y)) ++differing;
    EXPECT_EQ(differing, 0);
  }
  area->ReleaseFocus();
}

INSTANTIATE_TEST_SUITE_P(Devices, TextAreaTest, ::testing::Values("Phone2x", "Tablet1x"), DeviceName);

class FieldPixelsTest : public DeviceUiTest {};

// What a field draws against the same drawn with Pango and Cairo directly:
// glyph edges may round differently (the kit paints glyph runs through the
// graphics layer), so at most 2% of the inked pixels may differ by more
// than 24 in a channel.
TEST_P(FieldPixelsTest, FieldsLookAsPangoAndCairoDrawThem) {
  struct Case {
    const char* name;
    std::string text;
    std::string placeholder;
    bool secure;
    bool focus;
    TextRange selection;
    std::string compose;  // typed as a composition after the text
    // The reference: the drawn string, the selection's and the underline's
    // byte ranges, the caret's byte index (-1: none), the text's colour.
    std::string drawn;
    // Each pair is a start and an end in bytes, the end not included; equal numbers mean there is
    // nothing to draw.
    std::pair<int, int> selected, underlined;
    int caret;
    Color color;
  };
  const Color grey = TextField::DefaultPlaceholderColor();
  // In "marked" the composed "kan" follows "ab", so the underline covers bytes 2 to 5 and the
  // caret stands at 5. In "selection" the range {6, 5} becomes bytes 6 to 11. Cases without focus
  // have neither a caret nor a selection in the reference.
  const Case cases[] = {
      {"placeholder", "", "Search or type", false, false, {0, 0}, "", "Search or type", {0, 0}, {0, 0}, -1, grey},
      {"selection", "Hello world", "", false, true, {6, 5}, "", "Hello world", {6, 11}, {0, 0}, -1, Color::Black()},
      {"marked", "ab", "", false, true, {2, 0}, "kan", "abkan", {0, 0}, {2, 5}, 5, Color::Black()},
      {"secure", "pw12", "", true, false, {4, 0}, "", "\u2022\u2022\u2022\u2022", {0, 0}, {0, 0}, -1, Color::Black()},
  };
  const double w = 200, h = 30, scale = profile.screenScale;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = TextField::Create(Rect(10, 60, w, h));
    field->SetBackground(Color::White());
    field->SetSecure(c.secure);
    field->SetText(c.text);
    field->SetPlaceholder(c.placeholder);
    root->AddChild(field);
    if (c.focus) {
      ASSERT_TRUE(field->TakeFocus());
      field->SetSelectedRange(c.selection);
      // The length in bytes serves as a UTF-16 offset here because the composed text is plain
      // ASCII.
      if (!c.compose.empty()) driver.Compose(c.compose, static_cast<int64_t>(c.compose.size()));
    }
    RefPtr<Image> ours = field->Snapshot(scale);
    ASSERT_TRUE(ours);

    // The reference is made in pixels and then scaled, so a 200 x 30 field at scale 2 needs 400 x
    // 60.
    const int pw = static_cast<int>(w * scale), ph = static_cast<int>(h * scale);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    PangoReference pango(c.drawn);
    PangoRectangle logical;
    pango_layout_get_extents(pango.layout, nullptr, &logical);
    const double lineHeight = logical.height / double(PANGO_SCALE), top = (h - lineHeight) / 2;
    auto fill = [&](double x, double y, double rw, double rh, const Color& color) {
      cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
      cairo_rectangle(cr, x, y, rw, rh);
      cairo_fill(cr);
    };
    // The selection is filled before the text, so that the glyphs lie on top of it.
    if (c.selected.second > c.selected.first) {
      double x1 = pango.Pos(c.selected.first).x, x2 = pango.Pos(c.selected.second).x;
      fill(x1, top, x2 - x1, lineHeight, kSelectionColor);
    }
    cairo_set_source_rgba(cr, c.color.red, c.color.green, c.color.blue, c.color.alpha);
    cairo_move_to(cr, 0, top);
    // Tells Pango about the scale set on cr, so the glyphs are prepared for the size they are
    // really drawn at.
    pango_cairo_update_context(cr, pango.context);
    pango_cairo_show_layout(cr, pango.layout);
    if (c.underlined.second > c.underlined.first) {
      double x1 = pango.Pos(c.underlined.first).x, x2 = pango.Pos(c.underlined.second).x;
      // The underline is 1 high and starts 2 above the bottom of the line, in the colour of the
      // text.
      fill(x1, top + lineHeight - 2, x2 - x1, 1, c.color);
    }
    // The caret is 2 wide and centred on the boundary, so it starts 1 to the left of it.
    if (c.caret >= 0) fill(pango.Pos(c.caret).x - 1, top, 2, lineHeight, kCaretColor);
    cairo_destroy(cr);
    // Cairo may still hold drawing back, so the surface is flushed before its pixels are read as
    // an image.
    cairo_surface_flush(surface);
    RefPtr<Image> reference = Image::AdoptSurface(surface);

    // The loop below reads both pictures at the same coordinates, so a difference in size has to
    // end the test here.
    ASSERT_EQ(ours->Width(), pw);
    ASSERT_EQ(ours->Height(), ph);
    int differing = 0, inked = 0;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        uint32_t a = PixelAt(*ours, x, y), b = PixelAt(*reference, x, y);
        // Only the reference is counted: whatever is not pure white there is ink, which covers
        // glyph edges, selection, underline and caret.
        if (b != 0xffffffff) ++inked;
        if (!PixelNear(a, b, 24)) ++differing;
      }
    // Guards against a blank reference, where comparing would prove little. At scale 2 more than
    // 160 pixels must carry ink.
    EXPECT_GT(inked, 40 * scale * scale);
    // A whole-number division: 1000 inked pixels allow 20 to differ. Differing pixels outside the
    // ink count as well.
    EXPECT_LE(differing, inked / 50) << differing << " of " << inked;
    if (::testing::Test::HasFailure()) {
      // Both pictures are written out, so the difference can be looked at side by side.
      ours->WritePng(std::string("field-") + c.name + "-ours.png");
      reference->WritePng(std::string("field-") + c.name + "-pango.png");
    }
    field->ReleaseFocus();
    field->RemoveFromParent();
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, FieldPixelsTest, ::testing::Values("Phone2x", "Tablet1x"), DeviceName);

}  // namespace
}  // namespace platform::ui
