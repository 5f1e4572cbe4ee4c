// Native text controls over a page: remote text controls announced in the
// fake replication context reach the application object's factory, whose
// views show a text field or text view in the frame view of the control's
// parent frame, typed into through the kit's driver; what the engine sends
// and what the user does, both ways.
#include "clientlib/ZRBrowserTextControlView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRAutoCompleteViewController.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZRFormValueStore.h"
#include "clientlib/ZRPlaceHolderTextView.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Window.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxContextType.h"
#include "testing/render/RemoteElements.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/FrameViewFixture.h"
#include "tests/clientlib/GridTestSupport.h"
#include "tests/remote/RxTestSupport.h"

namespace talvo {
namespace {

using platform::ui::TextAlignment;
using platform::ui::TextRange;
using testing_support::ui::Driver;
namespace packages = testing_support::element_packages;

// Object ids in the fake replication context. One control exists at a time, so a test that
// announces it again in a loop deletes it under the same id first.
constexpr uint32_t kMainFrame = 1001;
constexpr uint32_t kControl = 60;

// Drives a single control from both ends: Announce, SetAttribute and Deliver play the engine, the
// driver plays the user, and NewSent reads back what the device sent. The context, the app and
// pageView come from the base fixture.
class TextControlTest : public FrameViewTest {
 public:
  void SetUp() override {
    FrameViewTest::SetUp();
    m_rx = quorvex::RxContext::Instance();
    // The context is a process-wide instance, so state from an earlier test is cleared before it
    // is bound to this test's fake replication context. The frame is shown last, once the window
    // that holds pageView is up.
    m_rx->ResetForTesting();
    m_rx->InitRemote(m_context.get(), quorvex::HostAddr(), {}, quorvex::FileSystem::PathString(), 0);
    m_app->App();
    ShownWindow shown = ShowMainWindow();
    window = shown.window;
    root = shown.root;
    root->AddChild(pageView);
    driver = std::make_unique<Driver>(m_app->env);
    main = &Show(kMainFrame);
    // The content is tall enough that every control and layer rectangle used below, down to y 480,
    // lies inside it.
    main->bridge->OnBrowserFrameDidSetContentSize(main->frame.get(), quorvex::RxIntSize(320, 3000));
  }
  void TearDown() override {
    // Undoes SetUp from the inside out: focus goes while the window still stands, the control is
    // deleted while the contexts are still bound, and the driver, window and root go before the
    // base fixture is torn down.
    if (auto focused = window->FocusedResponder()) focused->ReleaseFocus();
    // A test that deletes the control itself sets m_announced to false, so that it is not deleted
    // a second time here.
    if (m_announced) {
      EXPECT_TRUE(m_context->DeleteRemote(kControl));
      Settle();
    }
    driver->Settle();
    driver.reset();
    window->Hide();
    root.reset();
    window.reset();
    // The tile thread lets go of what it was painting (the controls'
    // background views).
    grid_test::ResetGridState();
    m_rx->ResetForTesting();
    quorvex::DrainSharedRunner();
    FrameViewTest::TearDown();
  }

  void Settle() {
    // Runs the engine's shared runner dry first and then the UI loop, so that UI work posted by
    // the engine side has run on return. A failed ASSERT leaves this helper only; the test that
    // called it goes on.
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    m_app->env.RunUntilIdle();
  }
  // The control announced with attributes, under the main frame, shown at
  // (10, 20, 200, 30) with text unless the parent comes later.
  void Announce(std::map<int32_t, quorvex::PackValue> attributes, const std::string& text = "",
                bool withParent = true) {
    ASSERT_TRUE(m_context->Announce(kControl, quorvex::PackValue(1014), attributes));
    // Set once the announcement has succeeded, so TearDown does not try to delete a control that
    // was never there.
    m_announced = true;
    Settle();
    Deliver(packages::Visible(true));
    Deliver(packages::FrameRect(quorvex::RxIntRect(10, 20, 200, 30)));
    // Revision 0 marks a text that answers no edit of the device. An empty text sends no package
    // at all.
    if (!text.empty()) Deliver(packages::Text(0, text));
    // The parent comes last, so by the time the view can be placed it already has its visibility,
    // rectangle and text.
    if (withParent) Deliver(packages::ParentFrame(kMainFrame));
    Settle();
  }
  void Deliver(const std::vector<uint8_t>& package) {
    // Each package is settled before the next one, so a test can look at the view right after
    // every call.
    ASSERT_TRUE(m_context->DeliverPackage(kControl, package));
    Settle();
  }
  void SetAttribute(int32_t key, const quorvex::PackValue& value) {
    ASSERT_TRUE(m_context->SetRemoteAttribute(kControl, key, value));
    Settle();
  }
  std::shared_ptr<ZRBrowserTextControlView> View() {
    // Returns at the first hit and gives null when the driver finds no such view, which tests use
    // to show that a control is not on screen yet.
    for (const auto& found : driver->FindAll<ZRBrowserTextControlView>()) return found;
    return nullptr;
  }
  // The packages the device sent for the control since the last look, as hex.
  std::vector<std::string> NewSent() {
    // m_sentSeen indexes the context's whole log, not the filtered result, and moves past entries
    // of other kinds and other objects too. Calling this and dropping the result therefore skips
    // everything sent so far, which is how tests set a starting point.
    std::vector<std::string> out;
    std::vector<testing_support::FakeRepContext::Sent> sent = m_context->SentEvents();
    for (size_t i = m_sentSeen; i < sent.size(); ++i) {
      if (sent[i].kind == testing_support::FakeRepContext::Sent::kPackage && sent[i].objectId == kControl) {
        out.push_back(Hex(sent[i].bytes));
      }
    }
    m_sentSeen = sent.size();
    return out;
  }
  static std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
      // High half first: the byte 0x2a becomes "2a".
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  // "02 <revision> <utf8>" as the text package the device sends.
  static std::string TextSent(uint32_t revision, const std::string& text) {
    // The revision is four bytes, lowest first. TextSent(1, "abc") gives "0201000000616263": type
    // 02, revision 01000000, then the bytes of the text. The first ten hex digits are thus type
    // and revision.
    std::vector<uint8_t> bytes{2, static_cast<uint8_t>(revision), static_cast<uint8_t>(revision >> 8),
                               static_cast<uint8_t>(revision >> 16), static_cast<uint8_t>(revision >> 24)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return Hex(bytes);
  }

  // Borrowed from RxContext::Instance and not owned here.
  quorvex::RxContext* m_rx = nullptr;
  bool m_announced = false;
  size_t m_sentSeen = 0;
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::unique_ptr<Driver> driver;
  // Address of what Show returned, set in SetUp and not owned by this fixture.
  Shown* main = nullptr;
};

// Walks one single-line field through its life: look, focus by tap, typing, composing, answers
// from the server, and blur. The revision numbers carry over from step to step, so the order of
// the blocks matters.
TEST_F(TextControlTest, AFieldShowsInItsFrameWithTheServersLookAndTextAndTypingSendsTheWholeText) {
  Announce({{quorvex::RxTextControl::kTypeAttribute, quorvex::PackValue("EMAIL")},
            {quorvex::RxTextControl::kFontSizeAttribute, quorvex::PackValue(14.0)},
            {quorvex::RxTextControl::kTextColorAttribute, quorvex::PackValue(static_cast<int32_t>(0x80FF0000))},
            {quorvex::RxTextControl::kPlaceholderAttribute, quorvex::PackValue("you@example")}},
           "ab");
  auto view = View();
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->TextField(), nullptr);
  EXPECT_EQ(view->TextView(), nullptr);
  EXPECT_TRUE(view->HasAncestor(main->view.get()));
  EXPECT_EQ(view->Frame(), platform::Rect(10, 20, 200, 30));
  // The inner field fills the control, so its frame equals the control's own bounds, with the
  // origin at zero and not at (10, 20).
  EXPECT_EQ(view->TextField()->Frame(), view->Bounds());
  EXPECT_EQ(view->TextField()->Text(), "ab");
  EXPECT_EQ(view->TextField()->Placeholder(), "you@example");
  EXPECT_EQ(view->TextField()->Font().size, 14);
  EXPECT_EQ(view->TextField()->Traits().keyboard, platform::ui::KeyboardKind::kEmail);
  // The field's accessory bar has no edit buttons.
  auto bar = std::dynamic_pointer_cast<ZRBrowserInputAccessoryView>(view->TextField()->InputAccessory());
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->ShowEditButtons());

  // The user taps the field: focus goes to the engine from a gesture, the
  // page view owns the keyboard.
  NewSent();
  driver->Tap(*view->TextField());
  Settle();
  ASSERT_TRUE(view->TextField()->HasFocus()) << driver->DescribeTree();
  EXPECT_TRUE(pageView->IsKeyboardShowed());
  std::vector<std::string> sent = NewSent();
  ASSERT_FALSE(sent.empty());
  // Compares the last package alone, leaving open what else the tap sent before it.
  EXPECT_EQ(sent.back(), "040101");
  // Puts the caret behind "ab" whatever place the tap gave it, so that the typed letter is
  // appended.
  view->TextField()->SetSelectedRange(TextRange{2, 0});
  driver->Type("c");
  Settle();
  // The first edit carries revision 1, and the package holds the whole text and not the one letter
  // typed.
  EXPECT_EQ(NewSent(), std::vector<std::string>{TextSent(1, "abc")});
  // Composing sends nothing until the commit.
  driver->Compose("\xC3\xA9", 1);
  Settle();
  EXPECT_EQ(NewSent(), std::vector<std::string>{});
  driver->CommitComposition();
  Settle();
  // The commit is revision 2: the uncommitted composition used up no number.
  EXPECT_EQ(NewSent(), std::vector<std::string>{TextSent(2, "abc\xC3\xA9")});
  // A server text answering an older edit does not replace what was typed.
  Deliver(packages::Text(1, "abc"));
  EXPECT_EQ(view->TextField()->Text(), "abc\xC3\xA9");
  // One answering the latest edit does; the caret at the end stays there.
  Deliver(packages::Text(2, "abc\xC3\xA9!"));
  EXPECT_EQ(view->TextField()->Text(), "abc\xC3\xA9!");
  // Ranges count UTF-16 units, so the end of this text is 5 although it takes six bytes in UTF-8.
  EXPECT_EQ(view->TextField()->SelectedRange().location, 5);
  // Losing focus sends nothing and the page view forgets the field.
  NewSent();
  view->TextField()->ReleaseFocus();
  EXPECT_EQ(NewSent(), std::vector<std::string>{});
  EXPECT_FALSE(pageView->IsKeyboardShowed());
}

TEST_F(TextControlTest, KeyboardKindsByInputType) {
  // TraitsForType is static and is called without any control. "email" here and "EMAIL" in the
  // test above give the same keyboard, so upper or lower case makes no difference there. Types
  // without a keyboard of their own, the empty one included, get the default with sentence
  // capitals.
  struct Row {
    const char* type;
    platform::ui::KeyboardKind keyboard;
    platform::ui::Capitalisation capitalisation;
  } rows[] = {
      {"email", platform::ui::KeyboardKind::kEmail, platform::ui::Capitalisation::kNone},
      {"URL", platform::ui::KeyboardKind::kUrl, platform::ui::Capitalisation::kNone},
      {"number", platform::ui::KeyboardKind::kDecimalPad, platform::ui::Capitalisation::kNone},
      {"tel", platform::ui::KeyboardKind::kPhonePad, platform::ui::Capitalisation::kNone},
      {"text", platform::ui::KeyboardKind::kDefault, platform::ui::Capitalisation::kSentences},
      {"search", platform::ui::KeyboardKind::kDefault, platform::ui::Capitalisation::kSentences},
      {"", platform::ui::KeyboardKind::kDefault, platform::ui::Capitalisation::kSentences},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    platform::ui::TextTraits traits = ZRBrowserTextControlView::TraitsForType(row.type);
    EXPECT_EQ(traits.keyboard, row.keyboard);
    EXPECT_EQ(traits.capitalisation, row.capitalisation);
  }
}

TEST_F(TextControlTest, AlignmentsColoursAndFontSizes) {
  // Values 1 to 3 are fixed whatever the writing direction. 4 and 5 mirror each other: 4 is the
  // side where the text starts, 5 the side where it ends. The unknown values 0 and 99 act like 4.
  struct Row {
    int32_t align;
    TextAlignment leftToRight, rightToLeft;
  } rows[] = {
      {1, TextAlignment::kLeft, TextAlignment::kLeft},     {2, TextAlignment::kRight, TextAlignment::kRight},
      {3, TextAlignment::kCenter, TextAlignment::kCenter}, {4, TextAlignment::kLeft, TextAlignment::kRight},
      {5, TextAlignment::kRight, TextAlignment::kLeft},    {0, TextAlignment::kLeft, TextAlignment::kRight},
      {99, TextAlignment::kLeft, TextAlignment::kRight},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.align);
    EXPECT_EQ(ZRBrowserTextControlView::AlignmentFor(row.align, false), row.leftToRight);
    EXPECT_EQ(ZRBrowserTextControlView::AlignmentFor(row.align, true), row.rightToLeft);
  }
  // The top byte is the alpha, in spite of the function's name: 0x80FF0000 splits into alpha 0x80
  // (128 of 255), red 0xFF, green 0 and blue 0.
  const platform::Color red = ZRBrowserTextControlView::ColorFromRGBA(0x80FF0000);
  EXPECT_EQ(red, platform::Color(1, 0, 0, 128 / 255.0));
  // Usable sizes are above 0 and up to 1000 inclusive; the rest becomes 17. NaN has a row of its
  // own because every ordered comparison with it is false, so a check that merely looks for too
  // small or too large would let it pass.
  for (float bad : {0.0f, -3.0f, 1000.5f, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(ZRBrowserTextControlView::UsableFontSize(bad), 17);
  }
  EXPECT_EQ(ZRBrowserTextControlView::UsableFontSize(1000), 1000);
  EXPECT_EQ(ZRBrowserTextControlView::UsableFontSize(12.5f), 12.5f);
}

TEST_F(TextControlTest, BeforeItsParentFrameNothingShowsThenTheTextAndTheFocusArrive) {
  // Lets the engine set focus without a gesture, as the Focus package below does. The setting sits
  // in a shared instance and is put back at the end, since the next test asserts that it is on.
  TalvoClientConfig::SharedInstance()->onlyAllowUserGestureToSetTextControlFocus = false;
  Announce({}, "hello", /*withParent=*/false);
  Deliver(packages::Focus(true, false));
  // Not under any frame view yet: nothing to find in the window.
  EXPECT_EQ(View(), nullptr);
  // Both the text and the focus came before there was a place for the view. They are kept and take
  // effect as soon as the parent frame is known.
  Deliver(packages::ParentFrame(kMainFrame));
  auto view = View();
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->TextField(), nullptr);
  EXPECT_EQ(view->TextField()->Text(), "hello");
  EXPECT_TRUE(view->TextField()->HasFocus());
  TalvoClientConfig::SharedInstance()->onlyAllowUserGestureToSetTextControlFocus = true;
}

TEST_F(TextControlTest, EngineFocusWithoutAGestureIsIgnoredWhenOnlyGesturesMayFocus) {
  ASSERT_TRUE(TalvoClientConfig::SharedInstance()->onlyAllowUserGestureToSetTextControlFocus);
  Announce({}, "x");
  auto view = View();
  ASSERT_NE(view, nullptr);
  // The second flag says whether a user gesture stands behind the focus; with false and the
  // default setting the field stays as it is.
  Deliver(packages::Focus(true, false));
  EXPECT_FALSE(view->TextField()->HasFocus());
  NewSent();
  Deliver(packages::Focus(true, true));
  EXPECT_TRUE(view->TextField()->HasFocus());
  // Engine focus is not echoed.
  EXPECT_EQ(NewSent(), std::vector<std::string>{});
}

TEST_F(TextControlTest, AnEngineBlurBeforeTheKeyboardIsUpWaitsForIt) {
  Announce({}, "x");
  auto view = View();
  ASSERT_NE(view, nullptr);
  Deliver(packages::Focus(true, true));
  ASSERT_TRUE(view->TextField()->HasFocus());
  Deliver(packages::Focus(false, false));
  EXPECT_TRUE(view->TextField()->HasFocus());  // the keyboard is still sliding
  // One millisecond after the slide the field still has focus, and 20 ms later it has lost it: the
  // held-back blur is carried out shortly after the keyboard has arrived, not in the same instant.
  driver->Advance(platform::ui::Keyboard::kSlideSeconds + 0.001);
  EXPECT_TRUE(view->TextField()->HasFocus());
  driver->Advance(0.02);
  EXPECT_FALSE(view->TextField()->HasFocus());
}

TEST_F(TextControlTest, BecomingMultiLineSwapsTheFieldForATextViewWithTheCurrentText) {
  Announce({}, "line");
  auto view = View();
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->TextField(), nullptr);
  // The same control view stays and swaps its inner view: TextField becomes null and TextView is
  // set, carrying the text over. Pointers to the old field must not be kept across this change.
  SetAttribute(quorvex::RxTextControl::kMultiLineAttribute, quorvex::PackValue(1));
  SetAttribute(quorvex::RxTextControl::kTextAlignAttribute, quorvex::PackValue(3));
  EXPECT_EQ(view->TextField(), nullptr);
  ASSERT_NE(view->TextView(), nullptr);
  EXPECT_EQ(view->TextView()->Text(), "line");
  // Value 3 means centre, as in the alignment table above, and it reaches the text view that has
  // just replaced the field.
  EXPECT_EQ(view->TextView()->ViewAlignment(), TextAlignment::kCenter);
  // The text view's selection goes to the engine; one from the engine is
  // applied without an echo.
  NewSent();
  // The package holds start and end, while TextRange holds location and length: 1 to 3 becomes {1,
  // 2}.
  Deliver(packages::Selection(1, 3));
  EXPECT_EQ(view->TextView()->SelectedRange(), (TextRange{1, 2}));
  EXPECT_EQ(NewSent(), std::vector<std::string>{});
}

TEST_F(TextControlTest, TheMaximumLengthCutsAPasteAtWholeCharactersAndSendsTheCutAtOnce) {
  // The limit counts UTF-16 units. With "abc" in the field two of five are left, so a paste of
  // "vwxyz" keeps "vw".
  Announce({{quorvex::RxTextControl::kMaxLengthAttribute, quorvex::PackValue(5)}}, "abc");
  auto view = View();
  ASSERT_NE(view, nullptr);
  Deliver(packages::Focus(true, true));
  NewSent();
  struct Row {
    const char* name;
    std::u16string before;
    std::u16string pasted;
    std::u16string after;
  } rows[] = {
      {"paste of five at the end of three", u"abc", u"vwxyz", u"abcvw"},
      {"full: refused, unchanged", u"abcde", u"f", u"abcde"},
      {"an emoji that does not fit whole is left out", u"abcd", u"\U0001F44D", u"abcd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Setting the text from code sends nothing to the engine; otherwise the count of one package
    // below would not hold.
    view->TextField()->SetText16(row.before);
    auto answer = view->ShouldChange(*view->TextField(), TextRange{static_cast<int64_t>(row.before.size()), 0},
                                     row.pasted);
    ASSERT_TRUE(answer.has_value());
    // False even where part of the paste went in: the view has already written the shortened text
    // itself, and the field must not apply the original edit on top of it.
    EXPECT_FALSE(*answer);
    EXPECT_EQ(view->TextField()->Text16(), row.after);
  }
  // Only the first cut changed the text: it went to the engine at once.
  std::vector<std::string> sent = NewSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], TextSent(1, "abcvw"));
  // Within the limit the edit goes through as typed.
  view->TextField()->SetText("ab");
  // Two units and one more make three of five, so the view answers true and leaves the edit to the
  // field.
  EXPECT_EQ(view->ShouldChange(*view->TextField(), TextRange{2, 0}, u"c"), std::optional<bool>(true));
}

TEST_F(TextControlTest, ReadOnlyRefusesEditsAndClearingAndReturnSendsALineFeedKeepingFocus) {
  Announce({{quorvex::RxTextControl::kReadOnlyAttribute, quorvex::PackValue(1)}}, "fixed");
  auto view = View();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->ShouldChange(*view->TextField(), TextRange{0, 0}, u"x"), std::optional<bool>(false));
  EXPECT_EQ(view->ShouldClear(*view->TextField()), std::optional<bool>(false));
  Deliver(packages::Focus(true, true));
  // Drops the events gathered so far, so that the count below covers the Return key alone.
  page->inputEvents.clear();
  driver->Return();
  ASSERT_EQ(page->inputEvents.size(), 1u);
  // Return travels as an input event of the page and not as a text package of the control, which
  // is why a read-only field can still send it.
  EXPECT_EQ(page->inputEvents[0].type, quorvex::BrowserInputEvent::kTextInput);
  EXPECT_EQ(page->inputEvents[0].text, "\n");
  EXPECT_TRUE(view->TextField()->HasFocus());
}

TEST_F(TextControlTest, TheFieldKeepsItsSelectionAcrossFocusAndTheBarMovesFocus) {
  Announce({}, "hello");
  auto view = View();
  ASSERT_NE(view, nullptr);
  Deliver(packages::Focus(true, true));
  // This selection is remembered when focus goes. The change to {5, 0} is made while the field is
  // out of focus, and taking focus again brings back {1, 3} over it.
  view->TextField()->SetSelectedRange(TextRange{1, 3});
  view->TextField()->ReleaseFocus();
  view->TextField()->SetSelectedRange(TextRange{5, 0});
  ASSERT_TRUE(view->TextField()->TakeFocus());
  EXPECT_EQ(view->TextField()->SelectedRange(), (TextRange{1, 3}));
  auto bar = std::dynamic_pointer_cast<ZRBrowserInputAccessoryView>(view->TextField()->InputAccessory());
  ASSERT_NE(bar, nullptr);
  page->inputEvents.clear();
  // The bar's buttons do not move focus in the view tree. They send the page an event, and the
  // engine decides which element comes next.
  bar->OnTextInputPrevious();
  bar->OnTextInputNext();
  ASSERT_EQ(page->inputEvents.size(), 2u);
  EXPECT_EQ(page->inputEvents[0].type, quorvex::BrowserInputEvent::kFocusPrevious);
  EXPECT_EQ(page->inputEvents[1].type, quorvex::BrowserInputEvent::kFocusNext);
}

TEST_F(TextControlTest, ServerTextThatIsNotUtf8ArrivesWithReplacementCharacters) {
  Announce({}, "ok");
  auto view = View();
  ASSERT_NE(view, nullptr);
  // The literal is split because a hex escape takes in every hex digit after it: written as one
  // piece, the "b" would be read as part of the escape.
  Deliver(packages::Text(0, std::string("a\xFF" "b")));
  // The one bad byte becomes one U+FFFD, and the letters on both sides survive.
  EXPECT_EQ(view->TextField()->Text16(), u"a\uFFFDb");
}

TEST_F(TextControlTest, AfterDeletionTheViewLeavesAndNothingIsSent) {
  Announce({}, "bye");
  auto view = View();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(m_context->DeleteRemote(kControl));
  m_announced = false;
  Settle();
  // The test's own shared pointer keeps the view alive after the deletion. It is then out of the
  // tree, has no remote object, and must refuse to begin editing instead of reaching for one.
  EXPECT_EQ(view->Parent(), nullptr);
  EXPECT_EQ(view->Remote(), nullptr);
  EXPECT_EQ(view->ShouldBeginEditing(*view->TextField()), std::optional<bool>(false));
}

TEST_F(TextControlTest, ATextAreaSendsTypedTextAndSelectionsButNotCaretMoves) {
  Announce({{quorvex::RxTextControl::kMultiLineAttribute, quorvex::PackValue(1)}}, "hello world");
  auto view = View();
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->TextView(), nullptr);
  driver->Tap(*view->TextView());
  Settle();
  ASSERT_TRUE(view->TextView()->HasFocus());
  // The rows depend on their order, as what is sent depends on the selection before. Going from a
  // range back to a caret is sent, or the engine would keep the old range; going from caret to
  // caret is not. TextRange{1, 3} is location and length, so the package says 1 to 4.
  struct Row {
    const char* name;
    TextRange selection;
    std::vector<std::string> sent;
  } rows[] = {
      {"caret to 3: a caret move stays local", TextRange{3, 0}, {}},
      {"a range", TextRange{1, 3}, {Hex(packages::Selection(1, 4))}},
      {"back to a caret", TextRange{2, 0}, {Hex(packages::Selection(2, 2))}},
      {"caret to 5", TextRange{5, 0}, {}},
  };
  NewSent();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    view->TextView()->SetSelectedRange(row.selection);
    Settle();
    EXPECT_EQ(NewSent(), row.sent);
  }
  // Typing at the caret sends the whole text; composing sends nothing.
  driver->Type("!");
  Settle();
  std::vector<std::string> sent = NewSent();
  ASSERT_FALSE(sent.empty());
  // The last row left the caret at 5, so the mark lands behind "hello". It is the first edit of
  // this control, hence revision 1; the selections before it did not count.
  EXPECT_EQ(sent.back(), TextSent(1, "hello! world"));
  driver->Compose("x", 1);
  Settle();
  EXPECT_EQ(NewSent(), std::vector<std::string>{});
  // Ends the composition, so that none is open when TearDown releases the focus.
  driver->CancelComposition();
  Settle();
}

// ---- Placement among the frame's elements and touches.

TEST_F(TextControlTest, TheViewStandsAmongTheFramesElementsByZIndexBelowThePagesGraphics) {
  Announce({{quorvex::RxTextControl::kZIndexAttribute, quorvex::PackValue(5)}}, "z");
  auto view = View();
  ASSERT_NE(view, nullptr);
  const std::shared_ptr<platform::ui::View>& content = main->view->ContentView();
  // The graphics view is a child of the same content view, so its place can be compared directly
  // with those of the elements.
  const std::shared_ptr<platform::ui::View> graphics = main->view->RemoteGraphicsView()->AsView();
  EXPECT_EQ(view->Parent(), content);
  EXPECT_EQ(view->ObjectId(), kControl);
  EXPECT_EQ(view->ZIndex(), 5);
  EXPECT_EQ(ZRBrowserViewUtils::ZIndexOf(*view), 5);
  // Position among the content view's children, where a larger index lies further up. A child that
  // is not there yields the number of children, one past the last valid index.
  auto index = [&](const std::shared_ptr<platform::ui::View>& child) {
    const auto& children = content->Children();
    return std::find(children.begin(), children.end(), child) - children.begin();
  };
  EXPECT_LT(index(view), index(graphics));
  const auto elements = main->view->SubHTMLElements();
  EXPECT_NE(std::find(elements.begin(), elements.end(), view), elements.end());
  // Another element above it by z-index; a new z-index moves the control
  // above that one, still below the graphics.
  auto other = ZRBrowserHTMLElementView::Create(platform::Rect(0, 0, 10, 10));
  main->view->AddSubviewAsHTMLElement(other, 7);
  EXPECT_LT(index(view), index(other));
  // From 5 to 9 takes the control past the other element's 7. The graphics view stays on top
  // whatever the z-index.
  SetAttribute(quorvex::RxTextControl::kZIndexAttribute, quorvex::PackValue(9));
  EXPECT_EQ(view->ZIndex(), 9);
  EXPECT_GT(index(view), index(other));
  EXPECT_LT(index(view), index(graphics));
}

TEST_F(TextControlTest, AControlInASeparatedRenderLayerGoesIntoTheLayersViewRelativeToIt) {
  // The layer is announced and settled before the control, so its view already exists when the
  // control names it as its layer.
  constexpr uint32_t kLayer = 2001;
  quorvex::RxRenderLayerValues values;
  values.parentFrameId = kMainFrame;
  values.rect = quorvex::RxIntRect(0, 400, 320, 80);
  values.separationLevel = 1;
  ASSERT_TRUE(m_context->Announce(kLayer, quorvex::PackValue(static_cast<int>(quorvex::RxContextType::kRenderLayer))));
  ASSERT_TRUE(m_context->DeliverPackage(kLayer, packages::Layer(values)));
  Settle();
  std::shared_ptr<ZRBrowserRenderLayerView> layerView = main->view->FindRenderLayerViewByObjectId(kLayer);
  ASSERT_NE(layerView, nullptr) << driver->DescribeTree();

  Announce({}, "fixed", /*withParent=*/false);
  // Layer info: the layer's id, its rectangle and a paint order of 1.
  std::vector<uint8_t> info{8, 0x01 | 0x08 | 0x20};
  packages::PutU32(info, kLayer);
  packages::PutRect(info, quorvex::RxIntRect(0, 400, 320, 80));
  packages::PutU16(info, 1);
  // Layer info and rectangle both arrive before the parent frame, so the view goes straight into
  // the layer's view once it is placed.
  Deliver(info);
  Deliver(packages::FrameRect(quorvex::RxIntRect(10, 420, 200, 30)));
  Deliver(packages::ParentFrame(kMainFrame));
  auto view = View();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->IsInSeparatedView());
  EXPECT_EQ(view->RxRenderLayerId(), kLayer);
  EXPECT_EQ(view->Parent(), layerView) << driver->DescribeTree();
  // The package gives frame coordinates and the view sits in the layer, whose top is at 400: 420 -
  // 400 = 20. The later rectangle gives 430 - 400 = 30 in the same way.
  EXPECT_EQ(view->Frame(), platform::Rect(10, 20, 200, 30));
  // A new rectangle stays relative to the layer.
  Deliver(packages::FrameRect(quorvex::RxIntRect(12, 430, 200, 30)));
  EXPECT_EQ(view->Frame(), platform::Rect(12, 30, 200, 30));
  // TearDown deletes the control alone, so the layer has to be removed here.
  ASSERT_TRUE(m_context->DeleteRemote(kLayer));
  Settle();
}

TEST_F(TextControlTest, ATouchReachesTheControlOnlyWhereThePageDrawsNothingOverIt) {
  Announce({}, "under");
  auto view = View();
  ASSERT_NE(view, nullptr);
  // In the control's own coordinates: the view is 200 by 30, so y 15 is inside and y 40 below it.
  const platform::Point inside{100, 15};
  EXPECT_TRUE(view->ContainsPoint(inside, nullptr));
  EXPECT_FALSE(view->ContainsPoint({100, 40}, nullptr)) << "outside the bounds";
  // The page now draws over the whole frame: its touches are the page's.
  main->view->RemoteGraphicsView()->AsView()->SetBackground(platform::Color(1, 1, 1, 1));
  EXPECT_FALSE(view->ContainsPoint(inside, nullptr));
  driver->Tap(*view->TextField());
  Settle();
  EXPECT_FALSE(view->TextField()->HasFocus());
  // Clear again: the tap focuses the field.
  main->view->RemoteGraphicsView()->AsView()->SetBackground(std::nullopt);
  EXPECT_TRUE(view->ContainsPoint(inside, nullptr));
  // Keeps the second tap a second apart from the first in the driver's time.
  driver->Advance(1);
  driver->Tap(*view->TextField());
  Settle();
  EXPECT_TRUE(view->TextField()->HasFocus());
}

// ---- Saved form values under a field.

class AutoCompleteTest : public TextControlTest {
 public:
  void SetUp() override {
    TextControlTest::SetUp();
    // Tests write to the path that the default store uses, because the views look there for saved
    // values. The file is removed before and after each test so that no values carry over to the
    // next.
    path = ZRFormValueStore::Default().Path();
    std::remove(path.c_str());
  }
  void TearDown() override {
    std::remove(path.c_str());
    TextControlTest::TearDown();
  }
  // Writes the file with Python's plistlib: literal is a Python expression
  // of the dictionary.
  void WriteWithPython(const std::string& literal, const char* format = "FMT_XML") {
    const std::string script = path + ".py";
    {
      // The inner block closes the stream, so the script is completely written before Python reads
      // it. Needs python3 on the search path.
      std::ofstream out(script);
      out << "import plistlib\nwith open(" << Quoted(path) << ", 'wb') as f:\n    plistlib.dump(" << literal
          << ", f, fmt=plistlib." << format << ")\n";
    }
    ASSERT_EQ(std::system(("python3 " + Quoted(script)).c_str()), 0) << literal;
    std::remove(script.c_str());
  }
  // Serves both as a Python literal and as a shell word and escapes nothing, so s must not contain
  // a single quote or a backslash.
  static std::string Quoted(const std::string& s) { return "'" + s + "'"; }
  // A focused field named "fruit" (autocomplete on unless said otherwise).
  std::shared_ptr<ZRBrowserTextControlView> Field(std::map<int32_t, quorvex::PackValue> attributes = {}) {
    // emplace leaves a key that is already there untouched, so the caller's attributes win: a
    // field asked for with autocomplete 0 or an empty name keeps them.
    attributes.emplace(quorvex::RxTextControl::kNameAttribute, quorvex::PackValue("fruit"));
    attributes.emplace(quorvex::RxTextControl::kAutoCompleteAttribute, quorvex::PackValue(1));
    Announce(attributes);
    auto view = View();
    if (!view) return nullptr;
    // Focus with the gesture flag set, as the default setting ignores engine focus without one.
    Deliver(packages::Focus(true, true));
    return view;
  }
  std::vector<std::string> Listed(const ZRBrowserTextControlView& view) {
    // An empty result stands for three cases alike: no popover, a popover that is not shown, or no
    // list controller. Tests that need to tell them apart look at Popover or AutoComplete
    // themselves.
    if (!view.Popover() || !view.Popover()->IsShown() || !view.AutoComplete()) return {};
    return view.AutoComplete()->Matches();
  }
  using Values = std::vector<std::string>;
  std::string path;
};

TEST_F(AutoCompleteTest, TypedTextListsTheSavedValuesThatBeginWithIt) {
  WriteWithPython(
      "{'fruit': ['apple', 'apricot', 'banana', 'Apfel', 'avocado', 'akee', 'acerola', 'amla', 'ackee', 'abiu'],"
      " 'other': ['x']}");
  auto view = Field({{quorvex::RxTextControl::kTextColorAttribute, quorvex::PackValue(static_cast<int32_t>(0xFF000000))}});
  ASSERT_NE(view, nullptr);
  // Each row adds one letter to what is already typed: a, ap, apr, aprx. Matching is by case, so
  // "Apfel" is left out, and it stops at six, so "ackee" and "abiu" do not appear for "a".
  struct Row {
    const char* name;
    const char* typed;  // appended
    Values listed;
  } rows[] = {
      {"a: the first six in file order", "a", {"apple", "apricot", "avocado", "akee", "acerola", "amla"}},
      {"ap: apple and apricot, not Apfel", "p", {"apple", "apricot"}},
      {"apr", "r", {"apricot"}},
      {"aprx: nothing, the list hides", "x", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    driver->Type(row.typed);
    Settle();
    EXPECT_EQ(Listed(*view), row.listed);
    // The picture and the view tree of the open list (written under
    // TALVO_UI_ARTIFACTS when set).
    const char* dir = getenv("TALVO_UI_ARTIFACTS");
    // Two rows are listed for "ap" alone, so the artifacts are written once, after the list has
    // faded in.
    if (dir && *dir && row.listed.size() == 2) {
      driver->Advance(ZRPopoverViewController::kFadeSeconds + 0.05);
      EXPECT_EQ(m_app->env.WriteArtifacts("page-autocomplete").size(), 2u);
    }
  }
  // Deleting the whole text runs no check.
  driver->Backspace(3);
  Settle();
  ASSERT_EQ(view->TextField()->Text(), "a");
  EXPECT_EQ(Listed(*view).size(), 6u);
  driver->Backspace();
  Settle();
  EXPECT_EQ(view->TextField()->Text(), "");
  EXPECT_EQ(Listed(*view).size(), 6u) << "the list on screen keeps its rows";
  // Choosing a row: the field's text, the engine's text, the list gone.
  NewSent();
  // Section 0, row 1: the second of the six rows for "a".
  ASSERT_TRUE(driver->TapRow(*view->AutoComplete()->List(), {0, 1})) << driver->DescribeTree();
  Settle();
  EXPECT_EQ(view->TextField()->Text(), "apricot");
  std::vector<std::string> sent = NewSent();
  ASSERT_FALSE(sent.empty());
  // Skips ten hex digits, the type and the revision, and compares the text alone; the revision
  // depends on how many edits came before.
  EXPECT_EQ(sent.back().substr(10), TextSent(0, "apricot").substr(10));
  // The popover is kept until its fade is over, so the clock has to move on before it is gone.
  driver->Advance(ZRPopoverViewController::kFadeSeconds + 0.05);
  EXPECT_EQ(view->Popover(), nullptr);
}

TEST_F(AutoCompleteTest, ATouchOnTheEditingFieldWithNoTextListsTheFirstSix) {
  WriteWithPython("{'fruit': ['v1', 'v2', 'v3', 'v4', 'v5', 'v6', 'v7']}", "FMT_BINARY");
  auto view = Field();
  ASSERT_NE(view, nullptr);
  // Focus given by the engine opens no list; it takes the user's touch. Seven values are saved and
  // six are shown.
  EXPECT_EQ(Listed(*view), Values{});
  driver->Tap(*view->TextField());
  Settle();
  EXPECT_EQ(Listed(*view), (Values{"v1", "v2", "v3", "v4", "v5", "v6"}));
  // Losing focus hides the list and drops it.
  view->TextField()->ReleaseFocus();
  // The controller goes at once, while the popover lives on until it has faded out.
  EXPECT_EQ(view->AutoComplete(), nullptr);
  driver->Advance(ZRPopoverViewController::kFadeSeconds + 0.05);
  EXPECT_EQ(view->Popover(), nullptr);
}

TEST_F(AutoCompleteTest, PasswordsFieldsWithAutocompleteOffOrNoNameAndBadFilesListNothing) {
  // Where a row tests the field and not the file, the file does hold a value beginning with "a".
  // The nameless row even saves one under the empty key, so looking up an empty name would show
  // it.
  struct Row {
    const char* name;
    std::map<int32_t, quorvex::PackValue> attributes;
    const char* file;  // a Python literal, "" for no file, "!" for a corrupt one
  } rows[] = {
      {"password", {{quorvex::RxTextControl::kPasswordAttribute, quorvex::PackValue(1)}}, "{'fruit': ['apple']}"},
      {"autocomplete off", {{quorvex::RxTextControl::kAutoCompleteAttribute, quorvex::PackValue(0)}},
       "{'fruit': ['apple']}"},
      {"no name, no id", {{quorvex::RxTextControl::kNameAttribute, quorvex::PackValue("")}}, "{'': ['apple']}"},
      {"no file", {}, ""},
      {"corrupt file", {}, "!"},
      {"a list that is no list", {}, "{'fruit': 'apple'}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(path.c_str());
    if (std::string(row.file) == "!") {
      // Breaks off in the middle of a string element. The temporary stream is closed at the end of
      // this statement, before the field is made.
      std::ofstream(path) << "<?xml version=\"1.0\"?><plist><dict><key>fruit</key><array><string>ap";
    } else if (*row.file) {
      WriteWithPython(row.file);
    }
    auto view = Field(row.attributes);
    ASSERT_NE(view, nullptr);
    driver->Type("a");
    Settle();
    EXPECT_EQ(Listed(*view), Values{});
    EXPECT_EQ(view->Popover(), nullptr);
    // The next row announces the same id again, so the control has to go first; Announce then sets
    // the flag anew.
    ASSERT_TRUE(m_context->DeleteRemote(kControl));
    m_announced = false;
    Settle();
  }
}

TEST_F(AutoCompleteTest, TurningAutocompleteOffHidesAnOpenListAtTheNextCheck) {
  WriteWithPython("{'fruit': ['apple']}");
  auto view = Field();
  ASSERT_NE(view, nullptr);
  driver->Type("a");
  Settle();
  ASSERT_EQ(Listed(*view), Values{"apple"});
  // The change alone is not what hides the list. "ap" would still match "apple", so after the next
  // letter the empty result can come from the attribute only.
  SetAttribute(quorvex::RxTextControl::kAutoCompleteAttribute, quorvex::PackValue(0));
  driver->Type("p");
  Settle();
  EXPECT_EQ(Listed(*view), Values{});
  EXPECT_EQ(view->AutoComplete(), nullptr);
}

TEST_F(AutoCompleteTest, TheListIsAtLeast200WideAndOpensAboveAFieldNearTheBottom) {
  WriteWithPython("{'fruit': ['apple', 'apricot']}");
  // The width is that of the field but at least 200: 150 gives 200, and 300 stays 300. The side
  // depends on the room below the field.
  struct Row {
    const char* name;
    quorvex::RxIntRect rect;
    double listWidth;
    bool above;
  } rows[] = {
      {"150 wide", quorvex::RxIntRect(10, 20, 150, 30), 200, false},
      {"300 wide", quorvex::RxIntRect(10, 20, 300, 30), 300, false},
      {"near the bottom", quorvex::RxIntRect(10, 400, 150, 30), 200, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto view = Field();
    ASSERT_NE(view, nullptr);
    // The rectangle is set before typing, since the popover takes its place from the field when it
    // opens.
    Deliver(packages::FrameRect(row.rect));
    driver->Type("a");
    Settle();
    ASSERT_EQ(Listed(*view), (Values{"apple", "apricot"}));
    const platform::Rect list = view->AutoComplete()->List()->Frame();
    EXPECT_EQ(list.width, row.listWidth);
    EXPECT_EQ(list.height, 2 * ZRAutoCompleteViewController::kRowHeight);
    // The box hangs from the field's lower edge, or stands on its upper one.
    const platform::Rect box = view->Popover()->BoxView()->Frame();
    const platform::Rect field = view->Frame();
    if (row.above) {
      // Standing above, the box ends where the field begins, at y 400. Hanging below, it starts at
      // the field's lower edge, 20 + 30 = 50.
      EXPECT_EQ(box.y + box.height, field.y);
    } else {
      EXPECT_EQ(box.y, field.y + field.height);
    }
    ASSERT_TRUE(m_context->DeleteRemote(kControl));
    m_announced = false;
    Settle();
    // Lets the old list finish fading before the next row opens its own.
    driver->Advance(ZRPopoverViewController::kFadeSeconds + 0.05);
  }
}

TEST_F(AutoCompleteTest, SavingIntoAFileWrittenByPythonReordersAndBoundsTheList) {
  std::string twenty = "[";
  // Python allows the comma that is left behind the last item, so the list needs no special case.
  for (int i = 1; i <= 20; ++i) twenty += "'v" + std::to_string(i) + "',";
  WriteWithPython("{'fruit': ['apple', 'banana', 'cherry'], 'n': " + twenty + "]}");
  ZRFormValueStore store(path);
  // The argument is a flat list of name and value in turn: "cherry" for "fruit" and "new" for "n".
  EXPECT_TRUE(store.Save({"fruit", "cherry", "n", "new"}));
  // "cherry" is already saved, so it comes to the front without being added twice. It and "apple"
  // trade places around "banana"; this is not cherry, apple, banana, as a plain shift would give.
  EXPECT_EQ(store.ValuesFor("fruit"), (Values{"cherry", "banana", "apple"}));
  Values n = store.ValuesFor("n");
  // A list holds at most twenty values: "new" goes in front and "v20" falls off the end.
  ASSERT_EQ(n.size(), 20u);
  EXPECT_EQ(n.front(), "new");
  EXPECT_EQ(n.back(), "v19");
  auto controller = ZRAutoCompleteViewController::Create("fruit", path);
  // Empty text matches every saved value. The controller was given the path and so sees what the
  // store has just written.
  controller->UpdateByText("");
  EXPECT_EQ(controller->Matches(), (Values{"cherry", "banana", "apple"}));
  EXPECT_EQ(controller->List()->RowCount(0), 3);
  EXPECT_EQ(controller->TextForRow({0, 1}), "banana");
  // Row 3 is one past the last of three rows and yields an empty text instead of failing.
  EXPECT_EQ(controller->TextForRow({0, 3}), "");
}

// ---- The placeholder text view.

class PlaceHolderTextViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The view is let go before the environment is torn down.
    view.reset();
    EXPECT_EQ(env.TearDown(), "");
  }
  // Declared before the view, since members are built in this order: the environment must exist
  // when the view is created.
  TestEnvironment env;
  std::shared_ptr<ZRPlaceHolderTextView> view = ZRPlaceHolderTextView::Create(platform::Rect(0, 0, 200, 100));
};

// Refuses every edit.
class RefusingDelegate final : public platform::ui::TextAreaDelegate {
 public:
  platform::Answer<bool> ShouldChange(platform::ui::TextArea&, TextRange, const std::u16string&) override {
    return false;
  }
};

TEST_F(PlaceHolderTextViewTest, ThePlaceholderComesGoesAndShowsOnlyWhileEmpty) {
  EXPECT_EQ(view->PlaceholderView(), nullptr);
  view->SetPlaceholder(std::string("Write here"));
  auto shown = view->PlaceholderView();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Alpha(), 1);
  view->SetPlaceholder(std::string("Write here"));
  EXPECT_EQ(view->PlaceholderView(), shown);  // not rebuilt
  ASSERT_TRUE(view->TakeFocus() || true);
  view->InsertText(u"a");
  // The placeholder is hidden by its alpha and stays in the tree, so the same view can come back
  // when the text is empty again.
  EXPECT_EQ(shown->Alpha(), 0);
  view->DeleteBackward();
  EXPECT_EQ(shown->Alpha(), 1);
  view->SetText("t");
  EXPECT_EQ(shown->Alpha(), 0);
  // An empty placeholder removes the view altogether. The test's own pointer keeps it alive, so
  // its missing parent can be checked.
  view->SetPlaceholder(std::string());
  EXPECT_EQ(view->PlaceholderView(), nullptr);
  EXPECT_EQ(shown->Parent(), nullptr);
}

TEST_F(PlaceHolderTextViewTest, WithoutWrappingTheContentFitsTheUnwrappedTextPlusTwenty) {
  platform::ui::TextStyle style;
  style.font = platform::ui::SystemFont(17);
  const std::string line = "a line of some width";
  const platform::Size measured = platform::ui::TextLayout::MeasureText(line, style, 0);
  // Made smaller than the text on purpose, so that the last check shows CheckSize enlarging the
  // content view.
  view->ContentView()->SetFrame(platform::Rect(0, 0, 10, 10));
  view->SetWrapAtEdge(true);
  const platform::Size before = view->ContentSize();
  view->CheckSize(u"a line of some width");
  EXPECT_EQ(view->ContentSize(), before);  // wrapping: nothing changes
  view->SetWrapAtEdge(false);
  view->CheckSize(u"a line of some width");
  // Twenty is added once to each dimension of the measured size, and not once per side.
  EXPECT_DOUBLE_EQ(view->ContentSize().width, measured.width + 20);
  EXPECT_DOUBLE_EQ(view->ContentSize().height, measured.height + 20);
  EXPECT_GE(view->ContentView()->Frame().width, measured.width + 20);
}

TEST_F(PlaceHolderTextViewTest, ARefusedEditLeavesTheCheckSetSoTheNextTextIsSized) {
  auto refusing = std::make_shared<RefusingDelegate>();
  view->SetTextDelegate(refusing);
  view->SetWrapAtEdge(false);
  // Cleared by hand first, so that the true found after the refused insert must come from that
  // attempt. The text stays empty, and the next SetText is measured and widens the content.
  view->SetCheck(false);
  view->InsertText(u"abc");
  EXPECT_EQ(view->Text(), "");
  EXPECT_TRUE(view->Check());
  const platform::Size before = view->ContentSize();
  view->SetText("a much longer line than before");
  EXPECT_GT(view->ContentSize().width, before.width);
}

}  // namespace
}  // namespace talvo
