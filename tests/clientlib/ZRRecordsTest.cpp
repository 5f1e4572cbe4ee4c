/*
 * Checks two record types: a session that finds tabs by one index running across its windows, and
 * a navigation item that goes through an archive and back. The session is probed past its end and
 * after a window has grown; the item is tried with each field present, absent and empty.
 */
#include "clientlib/ZRRecords.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace talvo {
namespace {

// Titles are the name plus the tab's index, so WindowOf(2, "a") holds "a0" and "a1" and a title
// tells which window a tab came from.
std::shared_ptr<TalvoChromeWindow> WindowOf(int tabs, const std::string& name) {
  auto window = std::make_shared<TalvoChromeWindow>();
  for (int i = 0; i < tabs; ++i) {
    window->tabs.push_back(std::make_shared<TalvoChromeTab>(
        TalvoChromeTab{name + std::to_string(i), "https://" + name + ".example/" + std::to_string(i)}));
  }
  return window;
}

TEST(TalvoChromeSessionTest, TabsAreIndexedAcrossWindows) {
  TalvoChromeSession empty;
  EXPECT_EQ(empty.TabCount(), 0u);
  EXPECT_EQ(empty.TabAt(0), nullptr);

  TalvoChromeSession session;
  session.AddWindow(WindowOf(2, "a"));
  // A window without tabs takes up no index: 2 falls on "c0".
  session.AddWindow(WindowOf(0, "b"));
  session.AddWindow(WindowOf(3, "c"));
  EXPECT_EQ(session.TabCount(), 5u);
  const char* titles[] = {"a0", "a1", "c0", "c1", "c2"};
  for (unsigned i = 0; i < 5; ++i) {
    ASSERT_NE(session.TabAt(i), nullptr) << i;
    EXPECT_EQ(session.TabAt(i)->title, titles[i]);
  }
  EXPECT_EQ(session.TabAt(5), nullptr);
  // The largest unsigned value catches index arithmetic that would wrap round.
  EXPECT_EQ(session.TabAt(~0u), nullptr);

  // A tab added to a window after it joined is reachable but not counted.
  session.Windows()[2]->tabs.push_back(std::make_shared<TalvoChromeTab>(TalvoChromeTab{"late", "https://late/"}));
  EXPECT_EQ(session.TabCount(), 5u);
  ASSERT_NE(session.TabAt(5), nullptr);
  EXPECT_EQ(session.TabAt(5)->title, "late");
}

TEST(ZRNavigationItemTest, ArchivesKeepNilValues) {
  ZRNavigationItem::RegisterDecoder();
  struct Case {
    // An empty string is not nullopt: the last case must come back as two empty strings, with both
    // keys in the archive.
    std::optional<std::string> url, title;
  } cases[] = {
      {"https://example.com/a?b=1", "A <title> & more"},
      {"https://example.com/", std::nullopt},
      {std::nullopt, "only a title"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto item = ZRNavigationItem::ItemWithURL(c.url, c.title);
    std::optional<std::string> bytes = platform::ArchiveWriter::Archive(*item);
    ASSERT_TRUE(bytes);
    auto back = platform::ArchiveReader::Unarchive<ZRNavigationItem>(*bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->url, c.url);
    EXPECT_EQ(back->title, c.title);
    // The keys are the archive's: "url" and "title".
    platform::Dictionary fields = platform::ArchiveWriter::Encode(*item);
    EXPECT_EQ(fields.Contains("url"), c.url.has_value());
    EXPECT_EQ(fields.Contains("title"), c.title.has_value());
  }
}

}  // namespace
}  // namespace talvo
