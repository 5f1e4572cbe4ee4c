/*
 * Checks a keyword history that keeps the newest entry first, holds each keyword once and stops at
 * 50. Most tables use an empty path and stay in memory; the file tests give a path in the test's
 * data root. Saving is asynchronous, so DrainSaves() has to come before the file is looked at.
 * Python's plist reader then checks the content independently of the code under test.
 */
#include "ui/Search/HLSearchHistory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Log.h"
#include "testing/peers/PythonOracle.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {
namespace {

class HLSearchHistoryTest : public ::testing::Test {
 protected:
  std::string Path() const { return env.DataRoot() + "/searchHistory.plist"; }
  // The file's strings as python3's plistlib reads them, one per line.
  std::string ReadByPython() {
    std::string out;
    // The path goes in through standard input, so it needs no quoting inside the script. The
    // script also fails if the root of the file is not a list.
    EXPECT_TRUE(testing_support::RunPython(
        "import plistlib, sys\nv = plistlib.load(open(sys.stdin.read(), 'rb'))\n"
        "assert isinstance(v, list)\nprint('\\n'.join(v), end='')",
        Path(), out));
    return out;
  }
  testing_support::ui::TestEnvironment env;
};

TEST_F(HLSearchHistoryTest, MostRecentFirstTable) {
  struct Case {
    std::vector<std::string> adds;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"c", "b", "a"}},
      {{"a", "b", "c", "d", "b"}, {"b", "d", "c", "a"}},  // third moves to the front
      {{"a", "", "a"}, {"a"}},
  };
  for (const Case& c : cases) {
    auto history = HLSearchHistory::Create("");
    for (const auto& keyword : c.adds) history->AddKeyword(keyword);
    EXPECT_EQ(history->SavedKeywords(), c.list);
  }
  auto history = HLSearchHistory::Create("");
  // With 51 keywords the oldest, k1, falls out, leaving k51 down to k2.
  for (int i = 1; i <= 51; ++i) history->AddKeyword("k" + std::to_string(i));
  ASSERT_EQ(history->SavedKeywords().size(), 50u);
  EXPECT_EQ(history->SavedKeywords().front(), "k51");
  EXPECT_EQ(history->SavedKeywords().back(), "k2");
}

TEST_F(HLSearchHistoryTest, SuggestTable) {
  auto history = HLSearchHistory::Create("");
  for (const char* k : {"Cab", "cardigan", "car", "cats"}) history->AddKeyword(k);
  // Matches are ordered by length, 3, 4 and 8 letters, and not by age. "Cab" is missing because
  // case counts; an empty prefix gives the whole list, newest first.
  EXPECT_EQ(history->Suggest("ca"), (std::vector<std::string>{"car", "cats", "cardigan"}));
  EXPECT_EQ(history->Suggest(""), (std::vector<std::string>{"cats", "car", "cardigan", "Cab"}));
  EXPECT_TRUE(history->Suggest("x").empty());
}

TEST_F(HLSearchHistoryTest, FileKeepsTheNewestList) {
  {
    auto history = HLSearchHistory::Create(Path());
    history->AddKeyword("");
    history->DrainSaves();
    // An ignored keyword changes nothing, so no file is written for it.
    EXPECT_FALSE(std::filesystem::exists(Path()));
    for (int i = 0; i < 100; ++i) history->AddKeyword("word " + std::to_string(i % 60));
    history->DrainSaves();
  }
  std::string expected;
  // The last 50 additions, i = 50 to 99, are the distinct words 50 to 59 and 0 to 39. Reading back
  // from 99 puts 99 % 60 = 39 first.
  for (int i = 99; i >= 50; --i) expected += (expected.empty() ? "" : "\n") + ("word " + std::to_string(i % 60));
  EXPECT_EQ(ReadByPython(), expected);
  EXPECT_EQ(std::filesystem::status(Path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again = HLSearchHistory::Create(Path());
  EXPECT_EQ(again->SavedKeywords().front(), "word 39");
  again->RemoveAllKeywords();
  again->DrainSaves();
  EXPECT_EQ(ReadByPython(), "");
}

TEST_F(HLSearchHistoryTest, UnreadableFileIsKeptAside) {
  // The first text cannot be parsed; the second is a valid property list whose root is a
  // dictionary and not a list. Both must be treated alike.
  for (const char* bytes : {"not a plist", "<?xml version=\"1.0\"?><plist><dict/></plist>"}) {
    std::ofstream(Path()) << bytes;
    std::vector<std::string> lines;
    auto old = platform::SetLogHook([&](std::string_view line) { lines.emplace_back(line); });
    auto history = HLSearchHistory::Create(Path());
    // The earlier hook goes back before the checks, as this one refers to a vector that ends with
    // the round.
    platform::SetLogHook(old);
    EXPECT_TRUE(history->SavedKeywords().empty());
    EXPECT_FALSE(std::filesystem::exists(Path()));
    EXPECT_TRUE(std::filesystem::exists(Path() + ".bad"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "HLSearchHistory cannot read " + Path() + "; kept as " + Path() + ".bad");
    // Removed so that the next round's check finds only a file that round has set aside.
    std::filesystem::remove(Path() + ".bad");
  }
}

}  // namespace
}  // namespace talvo
