// Text from the desktop: at most 16 MiB, and always valid UTF-8.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/foundation/String.h"
#include "platform/presenter/DesktopText.h"
#include "platform/ui/Clipboard.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::presenter {
namespace {

struct RepairCase {
  const char* name;
  std::string in;
  std::string out;
};

// The inputs are std::string values built from literals, so a case cannot hold a zero byte.
class RepairUtf8Test : public ::testing::TestWithParam<RepairCase> {};

// The validity check holds for each case whatever its expected text says, so a mistyped
// expectation cannot let ill-formed output through.
TEST_P(RepairUtf8Test, ReplacesEachIllFormedPart) {
  std::string repaired = RepairUtf8(GetParam().in);
  EXPECT_EQ(repaired, GetParam().out);
  EXPECT_TRUE(IsValidUtf8(repaired));
}

// U+FFFD in UTF-8, as a literal that joins with its neighbours. Literals are split after an
// escape, as in "a\x80" "b", because a hex escape would otherwise swallow a following b as another
// digit.
#define R "\xEF\xBF\xBD"
// A sequence cut short but right so far becomes one replacement: E2 82 gives one. Bytes that can
// start nothing valid are replaced one by one: 80 may not follow E0, so E0 80 AF gives three. F4
// 8F BF BF is U+10FFFF and stays, while F4 90 is already past it.
INSTANTIATE_TEST_SUITE_P(
    Table, RepairUtf8Test,
    ::testing::Values(RepairCase{"Ascii", "plain text", "plain text"},
                      RepairCase{"WellFormedKeepsEveryLength", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      RepairCase{"StrayContinuation", "a\x80" "b", "a" R "b"},
                      RepairCase{"TruncatedAtTheEnd", "ab\xE2\x82", "ab" R},
                      RepairCase{"TruncatedBeforeAscii", "\xF0\x9F\x98" "x", R "x"},
                      RepairCase{"OverlongTwoBytes", "\xC0\xAF", R R},
                      RepairCase{"OverlongThreeBytes", "\xE0\x80\xAF", R R R},
                      RepairCase{"Surrogate", "\xED\xA0\x80", R R R},
                      RepairCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80", R R R R},
                      RepairCase{"InvalidLeadBytes", "\xFE\xFF", R R},
                      RepairCase{"LastValidCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });
#undef R

// The limit counts the bytes of the text without its terminator, and a longer text is refused
// whole, not cut.
TEST(DesktopTextTest, SixteenMebibytesAreTakenOneByteMoreIsNot) {
  std::string text(kDesktopTextLimit, 'x');
  std::optional<std::string> taken = AcceptDesktopText(text.c_str());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), kDesktopTextLimit);
  text.push_back('y');
  EXPECT_FALSE(AcceptDesktopText(text.c_str()));
  EXPECT_FALSE(AcceptDesktopText(nullptr));
  // Only limit + 1 bytes are looked at: a string with no end in sight is
  // refused without reading past them.
  std::unique_ptr<char[]> unterminated(new char[9]);
  // Nine bytes are exactly the limit of 8 plus one, with no zero among them; reading a tenth would
  // leave the allocation.
  memset(unterminated.get(), 'z', 9);
  EXPECT_FALSE(AcceptDesktopText(unterminated.get(), 8));
  // The limit applies to what comes in: three bytes are taken and five come out, since the lone
  // lead byte grows into a replacement of three.
  EXPECT_EQ(AcceptDesktopText("ok\xC3", 8), std::optional<std::string>("ok\xEF\xBF\xBD"));
}

// A desktop that answers what it was given, standing for another program.
class FakeDesktop : public ui::DesktopClipboard {
 public:
  // Empty means that the desktop has no text to offer, which is different from an empty string.
  std::optional<std::string> text;
  int writes = 0;
  std::optional<std::string> ReadText() override { return text; }
  void WriteText(const std::string& t) override {
    text = t;
    ++writes;
  }
};

// Text set on the clipboard is written through to the desktop, and the desktop's text wins when
// read.
TEST(DesktopTextTest, TheKitsClipboardSharesTextWithTheDesktop) {
  testing_support::ui::TestEnvironment env;
  auto desktop = std::make_shared<FakeDesktop>();
  auto clipboard = ui::Clipboard::General();
  clipboard->SetDesktop(desktop);
  clipboard->SetText("copied here");
  EXPECT_EQ(desktop->text, "copied here");
  desktop->text = "copied elsewhere";
  EXPECT_EQ(clipboard->Text(), "copied elsewhere");
  EXPECT_TRUE(clipboard->HasText());
  desktop->text.reset();
  // With nothing on the desktop the clipboard falls back to the text last set on it. Reading
  // "copied elsewhere" did not replace that text.
  EXPECT_EQ(clipboard->Text(), "copied here");
  clipboard->SetDesktop(nullptr);
  // Set after the desktop is detached, so the clipboard would only show it if it still asked the
  // old one.
  desktop->text = "not seen";
  EXPECT_EQ(clipboard->Text(), "copied here");
  clipboard.reset();
  EXPECT_EQ(env.TearDown(), "");
}

}  // namespace
}  // namespace platform::presenter
