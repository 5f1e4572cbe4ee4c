/*
 * Drives a remote text control from both of its ends and compares three things: the calls its
 * delegate gets, the packages it sends and the state it stores. Server input arrives as packages
 * through the fake replication context, while device input is a direct call of a setter. A
 * recording factory, installed before any control exists, supplies the delegate whose log is read.
 * The log and the sent packages are read through cursors, so a test that checks step by step first
 * reads past the creation calls. The last test needs no control and checks two static conversions.
 */
#include "remote/elements/RxTextControl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "remote/replay/RxRenderContextCG.h"
#include "tests/remote/RxElementTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;
using testing_support::RecordingTextControlDelegate;
using testing_support::RecordingTextControlFactory;
namespace packages = testing_support::element_packages;
using Names = std::vector<std::string>;

constexpr uint32_t kId = 60;

class RxTextControlTest : public RxElementFixture {
 protected:
  void SetUp() override {
    RxElementFixture::SetUp();
    RxTextControlRemote::SetDelegateFactory(&m_factory);
  }
  // The control goes first, while its factory is still installed. The factory is a member of this
  // fixture, so it is uninstalled before the fixture is destroyed, and the base tears down last.
  void TearDown() override {
    m_control = nullptr;
    RxTextControlRemote::SetDelegateFactory(nullptr);
    RxElementFixture::TearDown();
  }

  // Announces the control, keeps a reference in m_control and settles, so the creation calls are
  // already in the log on return. A test that must act before the creation task runs has to
  // announce the control itself.
  RxTextControlRemote* Create(const std::map<int32_t, PackValue>& attributes = {}) {
    EXPECT_TRUE(m_rep->Announce(kId, PackValue(1014), attributes));
    m_control = m_context->GetObject<RxTextControlRemote>(kId);
    EXPECT_TRUE(m_control);
    Settle();
    return m_control.get();
  }
  // Valid only once the creation task has run, and for a single control per test: the count check
  // reports anything else.
  RecordingTextControlDelegate& Delegate() {
    EXPECT_EQ(1u, m_factory.Count());
    return *m_factory.At(0);
  }
  // Gives an empty list while no delegate has been made, so it can be called at any time.
  Names Calls() { return m_factory.Count() ? m_factory.At(0)->log.Names() : Names{}; }
  // The calls since the last look.
  Names NewCalls() {
    Names all = Calls();
    // The min keeps the start inside the list should the log be shorter than the cursor.
    Names fresh(all.begin() + static_cast<long>(std::min(m_seen, all.size())), all.end());
    m_seen = all.size();
    return fresh;
  }
  // Runs the device-side edits on the main thread (this one).
  std::vector<std::vector<uint8_t>> NewSent() {
    // Returns the packages sent for the control since the last call, with m_sent as the cursor.
    std::vector<std::vector<uint8_t>> all = Sent(kId);
    std::vector<std::vector<uint8_t>> fresh(all.begin() + static_cast<long>(std::min(m_sent, all.size())), all.end());
    m_sent = all.size();
    return fresh;
  }

  RecordingTextControlFactory m_factory;
  SmartPointer<RxTextControlRemote> m_control;
  size_t m_seen = 0;
  size_t m_sent = 0;
};

TEST_F(RxTextControlTest, CreateComesFirstThenOneAttributeNoticePerWatchedKeyPresent) {
  Create({{0, PackValue(1)}, {1, PackValue(1)}, {5, PackValue(12.5)}, {13, PackValue("q")}, {19, PackValue("url")}});
  // Five keys are present, but only 1 and 5 are watched, hence two notices after "create".
  EXPECT_EQ((Names{"create", "attributes", "attributes"}), NewCalls());
  EXPECT_TRUE(m_control->IsPassword());
  EXPECT_TRUE(m_control->IsMultiLine());
  EXPECT_FLOAT_EQ(12.5f, m_control->GetFontSize());
  // Keys 0, 13, 14 and 19 are read when asked, never watched.
  for (int32_t key : {0, 13, 14, 19}) SetAttribute(kId, key, PackValue("x"));
  EXPECT_EQ(Names{}, NewCalls());
  SetAttribute(kId, 16, PackValue(3));
  EXPECT_EQ(Names{"attributes"}, NewCalls());
  EXPECT_TRUE(Delegate().log.AllOnMain());
}

TEST_F(RxTextControlTest, DeletedBeforeItsCreationTaskRanStillGetsCreateThenWillDeleteOnce) {
  // Announced directly, because Create would settle and so run the creation task before the
  // deletion.
  ASSERT_TRUE(m_rep->Announce(kId, PackValue(1014)));
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  // The deletion reaches the runner before the main thread ran anything.
  ASSERT_TRUE(DrainSharedRunner());
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ((Names{"create", "delete"}), Calls());
  EXPECT_TRUE(Delegate().log.AllOnMain());
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(m_context->GetObject<RxTextControlRemote>(kId));
}

TEST_F(RxTextControlTest, WillDeleteIsTheLastCallEvenForEventsThatRunAfterIt) {
  Create();
  DeliverHex(kId, "01 01");
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  // Main-thread halves queued behind the deletion, and halves run late.
  OnRunner([&] { m_control->SetClipRect(RxFloatRect(1, 2, 3, 4)); });
  platform::RunLoop::Main().RunUntilIdle();
  // Called directly, as if these halves had been delayed past the deletion. None may reach the
  // log, and DelegateCreate must not make a second delegate, which the factory's count checks.
  m_control->DelegateSetText("late");
  m_control->DelegateSetFocus(true, true);
  m_control->DelegateCreate();
  m_control->DelegateDelete();
  EXPECT_EQ((Names{"create", "visible:1", "delete"}), Calls());
  EXPECT_EQ(1u, m_factory.Count());
}

// A device edit that changes the text raises the revision by one and sends it with the text. A
// server text is taken only when its revision equals the current one, and taking it does not raise
// the revision. Here "a" and "ab" lead to revision 2, so server text 1 is stale, 2 is taken and 3
// is dropped.
TEST_F(RxTextControlTest, TextRevisionRule) {
  Create();
  NewCalls();
  const struct Step {
    const char* what;
    bool user;           // a device edit, else a server package
    uint32_t revision;   // server packages
    const char* text;
    const char* sentHex; // what goes out ("" nothing)
    const char* call;    // the delegate's call ("" none)
    const char* stored;
  } steps[] = {
      {"the user types a", true, 0, "a", "02 01000000 61", "", "a"},
      {"the user types b", true, 0, "ab", "02 02000000 6162", "", "ab"},
      {"a stale server text", false, 1, "x", "", "", "ab"},
      {"the server applied both", false, 2, "abc", "", "text:abc", "abc"},
      {"the same text again", true, 0, "abc", "", "", "abc"},
      {"a server text ahead of the device", false, 3, "y", "", "", "abc"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.user) {
      m_control->SetText(step.text);
    } else {
      Deliver(kId, packages::Text(step.revision, step.text));
    }
    const auto sent = NewSent();
    if (*step.sentHex) {
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ(HexBytes(step.sentHex), sent[0]);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // Device edits are not echoed to the delegate; only an accepted server text produces a call.
    EXPECT_EQ(*step.call ? Names{step.call} : Names{}, NewCalls());
    EXPECT_EQ(step.stored, m_control->GetText());
  }
  // Still 2: neither the accepted server text nor the repeated edit counted.
  EXPECT_EQ(2u, m_control->GetTextRevision());
}

TEST_F(RxTextControlTest, ANewElementTakesRevisionZeroOnlyAndAFiveByteTextPackageEmptiesTheText) {
  Create();
  NewCalls();
  Deliver(kId, packages::Text(1, "ahead"));
  EXPECT_EQ(Names{}, NewCalls());
  Deliver(kId, packages::Text(0, "hello"));
  EXPECT_EQ(Names{"text:hello"}, NewCalls());
  // One byte of kind and four of revision, with no text after them, is a complete package.
  // Revision 0 still matches, because accepting "hello" did not raise it.
  DeliverHex(kId, "02 00000000");
  EXPECT_EQ(Names{"text"}, NewCalls());
  EXPECT_EQ("", m_control->GetText());
  // Cut inside the revision: nothing.
  DeliverHex(kId, "02 0000");
  EXPECT_EQ(Names{}, NewCalls());
}

// A caret, where start equals end, is sent only when it collapses a range: (2, 2) and (3, 3) stay
// silent, while (4, 4) after (3, 5) goes out. Focus is sent when the focused state changes. After
// the server has focused the field, the field's own report sends nothing, although its second flag
// differs.
TEST_F(RxTextControlTest, SelectionAndFocusFromTheDeviceSendOnlyRealChanges) {
  Create();
  const struct Step {
    const char* what;
    int kind;  // 0 selection, 1 focus, 2 server focus package
    int a, b;
    const char* sentHex;
  } steps[] = {
      {"a caret (2, 2) after the first caret", 0, 2, 2, ""},
      {"the caret moves to (3, 3)", 0, 3, 3, ""},
      {"a range (3, 5)", 0, 3, 5, "03 03000000 05000000"},
      {"the same range", 0, 3, 5, ""},
      {"a caret (4, 4) after the range", 0, 4, 4, "03 04000000 04000000"},
      {"focus from the user", 1, 1, 1, "04 01 01"},
      {"focus again", 1, 1, 1, ""},
      {"blur", 1, 0, 0, "04 00 00"},
      {"the server focuses the field", 2, 1, 1, ""},
      {"the field begins editing", 1, 1, 0, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.kind == 0) {
      m_control->SetSelection(step.a, step.b);
    } else if (step.kind == 1) {
      m_control->SetFocus(step.a != 0, step.b != 0);
    } else {
      Deliver(kId, packages::Focus(step.a != 0, step.b != 0));
    }
    const auto sent = NewSent();
    if (*step.sentHex) {
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ(HexBytes(step.sentHex), sent[0]);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  EXPECT_EQ(4, m_control->GetSelectionStart());
  EXPECT_TRUE(m_control->IsFocused());
}

TEST_F(RxTextControlTest, ServerPackagesReachTheDelegateInOrder) {
  struct Frames : RxRenderContextCG::FrameClipTarget {
    bool SetFrameClipRect(RepContext*, uint32_t, const RxFloatRect&) override { return false; }
    // Only frame 99, 0x63 in the second step, counts as deleted.
    bool IsFrameDeleted(RepContext*, uint32_t id) override { return id == 99; }
  } frames;
  RxRenderContextCG::SetFrameClipTarget(&frames);
  Create();
  NewCalls();
  const struct Step {
    const char* hex;
    Names calls;
  } steps[] = {
      {"00 07000000", {"parent:7"}},
      {"00 63000000", {}},  // frame 99 is deleted: stored, not told
      {"01 01", {"visible:1"}},
      {"04 01", {"focus:11"}},  // no second flag: from a user gesture
      {"04 00 00", {"focus:00"}},
      {"03 02000000 05000000", {"selection:2,5"}},
      {"05 0e10 0a000000 14000000 64000000 1e000000", {"frame:10,20,100,30"}},
      {"03 02000000", {}},      // cut before the end: nothing
      {"00 0700", {}},
      {"01", {}},
      {"06 01", {}},
      {"09 01", {}},
      {"", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.hex);
    DeliverHex(kId, step.hex);
    EXPECT_EQ(step.calls, NewCalls());
  }
  // `frames` is a local, so the target is cleared before it goes out of scope.
  RxRenderContextCG::SetFrameClipTarget(nullptr);
  // The deleted frame's id was stored even though the delegate was not told, and the cut package
  // "00 0700" did not change it.
  EXPECT_EQ(99u, m_control->GetParentFrameId());
  EXPECT_TRUE(m_control->IsVisible());
  EXPECT_FALSE(m_control->IsFromUserGesture());
  EXPECT_EQ(RxIntRect(10, 20, 100, 30), m_control->GetFrameRect());
  // In a layer whose rectangle starts at (4, 6), the field sits at (6, 14).
  DeliverHex(kId, "08 08 0e10 04000000 06000000 c8000000 c8000000");
  // The field's frame origin less the layer's: 10 - 4 = 6 and 20 - 6 = 14.
  EXPECT_EQ(RxIntPoint(6, 14), m_control->GetPositionBasedOnRenderLayer());
  // The clip is set on the runner, but the delegate hears of it on the main thread, so the main
  // loop must run before the log is read.
  OnRunner([&] { m_control->SetClipRect(RxFloatRect(1, 2, 30, 40)); });
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Names{"clip:1,2,30,40"}, NewCalls());
  EXPECT_EQ(RxFloatRect(1, 2, 30, 40), m_control->GetClipRect());
  EXPECT_TRUE(Delegate().log.AllOnMain());
}

// Each setter sends one package, in call order. Integers are four bytes, lowest first, so -4
// becomes fcffffff. Text goes out as its UTF-8 bytes after the revision, which is 1 for the first
// edit.
TEST_F(RxTextControlTest, DevicePackagesHaveTheirWireForm) {
  Create();
  m_control->SetParentFrameId(7);
  m_control->SetVisible(true);
  m_control->SetFrameRect(RxIntRect(1, 2, 3, -4));
  m_control->SetText("h\xc3\xa9");
  const auto sent = NewSent();
  ASSERT_EQ(4u, sent.size());
  EXPECT_EQ(HexBytes("00 07000000"), sent[0]);
  EXPECT_EQ(HexBytes("01 01"), sent[1]);
  EXPECT_EQ(HexBytes("05 0e10 01000000 02000000 03000000 fcffffff"), sent[2]);
  EXPECT_EQ(HexBytes("02 01000000 68c3a9"), sent[3]);
}

TEST_F(RxTextControlTest, AttributeValuesAndTheirConversions) {
  Create({{4, PackValue("Serif")},
          {6, PackValue(static_cast<int32_t>(0x80FF0000u))},
          {9, PackValue(-3.9)},
          {10, PackValue(0x100000001ll)},
          {11, PackValue(5)},
          {12, PackValue(0.0)},
          {13, PackValue("")},
          {14, PackValue("field-id")},
          {15, PackValue(3e10)},
          {16, PackValue(-1e12)}});
  EXPECT_EQ("Serif", m_control->GetFontName());
  // The attribute is a negative int32, and its bits are taken unchanged as the colour.
  EXPECT_EQ(0x80FF0000u, m_control->GetTextColor());
  // Fractions are cut towards zero: -3.9 gives -3, not -4.
  EXPECT_EQ(-3, m_control->GetZIndex());
  EXPECT_TRUE(m_control->IsRTL());
  EXPECT_EQ("", m_control->GetPlaceholder());  // not a string
  EXPECT_FALSE(m_control->IsAutoComplete());
  // Key 13 is present but empty, so key 14 supplies the name. Once key 13 holds "q" below, it
  // wins.
  EXPECT_EQ("field-id", m_control->GetNameForAutoComplete());
  // Doubles outside the int32 range stop at its ends: 3e10 at the maximum here, -1e12 at the
  // minimum on the next line.
  EXPECT_EQ(2147483647, m_control->GetMaxLength());
  EXPECT_EQ(-2147483647 - 1, m_control->GetTextAlign());
  EXPECT_FALSE(m_control->IsWrap());  // absent
  EXPECT_EQ("", m_control->GetType());
  SetAttribute(kId, 13, PackValue("q"));
  EXPECT_EQ("q", m_control->GetNameForAutoComplete());
  // A double given as a colour is held to the unsigned range: -2.0 becomes 0, and 5e9 becomes
  // 4294967295.
  SetAttribute(kId, 6, PackValue(-2.0));
  EXPECT_EQ(0u, m_control->GetTextColor());
  SetAttribute(kId, 6, PackValue(5e9));
  EXPECT_EQ(4294967295u, m_control->GetTextColor());
}

TEST_F(RxTextControlTest, TypingWhileStaleServerTextsArriveKeepsTheUsersText) {
  Create();
  // Must precede the server thread: it takes the revision to 1, so every server text, sent with
  // revision 0, is stale on arrival. Started earlier, the thread could have a text accepted.
  m_control->SetText("0");
  constexpr int kEdits = 200;
  std::thread server([&] {
    // Texts computed before the server saw any edit.
    for (int i = 0; i < kEdits; ++i) EXPECT_TRUE(m_rep->DeliverPackage(kId, packages::Text(0, "server")));
  });
  std::string typed = "0";
  for (int i = 0; i < kEdits; ++i) {
    typed.push_back(static_cast<char>('a' + i % 26));
    m_control->SetText(typed);
    EXPECT_EQ(typed, m_control->GetText());
  }
  server.join();
  Settle();
  EXPECT_EQ(typed, m_control->GetText());
  // The first edit and 200 more, each different from the one before, give revision 201 and as many
  // packages.
  EXPECT_EQ(static_cast<uint32_t>(kEdits + 1), m_control->GetTextRevision());
  EXPECT_EQ(0u, Delegate().log.Count("text"));
  EXPECT_EQ(static_cast<size_t>(kEdits + 1), Sent(kId).size());
}

TEST(RxTextControlValuesTest, ColourAndAlignment) {
  const RxTextControl::Color red = RxTextControl::ColorOf(0x80FF0000u);
  EXPECT_FLOAT_EQ(1.0f, red.red);
  EXPECT_FLOAT_EQ(0.0f, red.green);
  EXPECT_FLOAT_EQ(0.0f, red.blue);
  // 0x80 / 255 is about 0.502, hence the tolerance.
  EXPECT_NEAR(0.5f, red.alpha, 0.01f);
  // Four different bytes, so that swapped channels would show. The order from the top byte is
  // alpha, red, green, blue.
  const RxTextControl::Color mixed = RxTextControl::ColorOf(0xFF336699u);
  EXPECT_FLOAT_EQ(1.0f, mixed.alpha);
  EXPECT_FLOAT_EQ(0x33 / 255.0f, mixed.red);
  EXPECT_FLOAT_EQ(0x66 / 255.0f, mixed.green);
  EXPECT_FLOAT_EQ(0x99 / 255.0f, mixed.blue);

  using A = RxTextControl::TextAlign;
  // Values 1 to 3 name a fixed side or the centre. Value 4 follows the writing direction, left or,
  // with rtl, right, and 5 is its opposite. Values outside 1 to 5, here 0, -7 and 6, act like 4.
  const struct {
    int32_t align;
    bool rtl;
    A expected;
  } cases[] = {
      {1, false, A::kAlignLeft},  {1, true, A::kAlignLeft},    {2, false, A::kAlignRight},
      {3, true, A::kAlignCenter}, {4, false, A::kAlignLeft},   {4, true, A::kAlignRight},
      {5, false, A::kAlignRight}, {5, true, A::kAlignLeft},    {0, false, A::kAlignLeft},
      {0, true, A::kAlignRight},  {-7, true, A::kAlignRight},  {6, false, A::kAlignLeft},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, RxTextControl::ResolveTextAlign(c.align, c.rtl)) << c.align << " rtl " << c.rtl;
  }
}

}  // namespace
}  // namespace quorvex
