/*
 * Checks the UI's small helpers one by one: URL encoding and HTML reference decoding by tables,
 * standard directories, picture decoding and the bounded operation queue. The tests share no state
 * of their own; the directory test swaps the process-wide log hook and puts it back, and the
 * picture test takes its input from the shared pattern images.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Log.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/FileSystemUtils.h"
#include "ui/Utility/HLImageUtils.h"
#include "ui/Utility/HLOperationQueue.h"
#include "ui/Utility/HLStringUtils.h"

namespace talvo {
namespace {

TEST(HLStringUtilsTest, UrlEncodeEscapesReservedCharacters) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Encoding works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
  // escapes.
  const Case cases[] = {
      {"abc-._~XYZ09", "abc-._~XYZ09"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HLStringUtils::UrlEncode(c.text), c.encoded) << c.text;
}

TEST(HLStringUtilsTest, HtmlCharacterReferences) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  // Decoding is a single pass, so "&amp;amp;" ends as "&amp;". Unterminated, unknown or empty
  // references stay as written, as do surrogates, zero and code points above 0x10FFFF.
  const Case cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;b&gt; &quot;q&quot; &#39;s&#39;", "<b> \"q\" 's'"},
      {"caf&eacute; &mdash; &euro;", "caf\u00e9 \u2014 \u20ac"},
      {"&#x1F600;&#X41;&#66;", "\U0001F600AB"},
      {"&amp", "&amp"},
      {"&unknown; &#; &#x; &#xD800; &#0; &#x110000;", "&unknown; &#; &#x; &#xD800; &#0; &#x110000;"},
      {"&amp;amp;", "&amp;"},
      {"&&amp;", "&&"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HLStringUtils::DecodeHtmlCharacterReferences(c.text), c.decoded) << c.text;
  }
}

TEST(HLDirectoryLocationsTest, DirectoriesAreMadeOrReported) {
  testing_support::ui::TestEnvironment env;
  const std::string documents = DirectoryLocations::DocumentDirectory();
  const std::string caches = DirectoryLocations::CachesDirectory();
  EXPECT_EQ(documents, platform::StandardDirectoryPath(platform::StandardDirectory::kDocuments));
  EXPECT_TRUE(std::filesystem::is_directory(documents));
  EXPECT_TRUE(std::filesystem::is_directory(caches));
  // A file where the directory belongs cannot be used.
  std::filesystem::remove_all(caches);
  std::ofstream(caches) << "file";
  std::vector<std::string> log;
  // The hook writes to a local vector, so the previous one must be restored before the test
  // returns.
  auto previous = platform::SetLogHook([&log](std::string_view line) { log.emplace_back(line); });
  EXPECT_EQ(DirectoryLocations::CachesDirectory(), "");
  platform::SetLogHook(previous);
  EXPECT_EQ(log, (std::vector<std::string>{"Unable to find or create caches directory:\n" + caches}));
  // The path is built without asking whether the file exists.
  EXPECT_EQ(FileSystemUtils::PathOfFileInBundle("missing.png", "halden"),
            platform::ResourcesDirectory() + "/halden.bundle/missing.png");
}

TEST(HLImageUtilsTest, PicturesFromBytes) {
  // The icon holds 16, 32 and 48 pixel images, and the largest one is taken.
  EXPECT_EQ(HLImageUtils::PictureFromBytes(testing_ui::PatternIco()).Image()->Width(), 48);
  platform::ui::Picture png = HLImageUtils::PictureFromBytes(testing_ui::PatternPng(), 2);
  ASSERT_TRUE(png);
  // 48 pixels at scale 2 make 24 points.
  EXPECT_EQ(png.PointSize().width, 24);
  // No bytes, a non-image and a PNG cut off after 60 bytes must each give an empty picture.
  for (const std::string& bytes : {std::string(), std::string("<html>"), testing_ui::PatternPng().substr(0, 60)}) {
    EXPECT_FALSE(HLImageUtils::PictureFromBytes(bytes));
  }
  // PNG bytes of a picture read back to the same pixels.
  platform::ui::Picture back = HLImageUtils::PictureFromBytes(HLImageUtils::PngData(png));
  ASSERT_TRUE(back);
  EXPECT_EQ(HLImageUtils::PngData(back), HLImageUtils::PngData(png));
  EXPECT_EQ(HLImageUtils::PngData({}), "");
  EXPECT_FALSE(HLImageUtils::Redrawn(png, 0, 20, 2));
}

TEST(HLOperationQueueTest, RunsAtMostItsLimitAtOnce) {
  HLOperationQueue queue("test", 3);
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  std::atomic<int> peak{0};
  // Twelve tasks with a limit of three: once nine are done, the last three may find no sibling, so
  // their spin ends on that count. The spin limit ends it in any case.
  for (int i = 0; i < 12; ++i) {
    queue.Post([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless another task has already stored more; a failed exchange reloads
      // seen for the next comparison.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Each waits for a sibling to start or for the end of the batch, so
      // that concurrent runs overlap without sleeping.
      for (int spin = 0; spin < 100000 && running.load() < 3 && done.load() < 9; ++spin) std::this_thread::yield();
      --running;
      ++done;
    });
  }
  // The tasks use this function's locals by reference, so all twelve must have ended before it
  // goes on.
  ASSERT_TRUE(testing_ui::WaitFor([&] { return done.load() == 12; }));
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(queue.PeakConcurrency(), 3u);
  // A task raises done before its body returns, so the queue may still count it for a moment.
  EXPECT_TRUE(testing_ui::WaitFor([&] { return queue.Pending() == 0; }));
}

}  // namespace
}  // namespace talvo
