/*
 * Runs ReadWholeFile over a table of paths, with a size limit and a choice about symbolic links,
 * and expects either the full content or nothing. The table covers regular files, links, a FIFO, a
 * directory, a missing path and a /proc file.
 */
#include "platform/foundation/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/fakes/TempDir.h"

namespace platform {
namespace {

TEST(AtomicFileTest, AWholeFileReadIsBoundedNeverWaitsOnAFifoAndFollowsLinksOnlyWhenAsked) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/file";
  const std::string link = dir.path() + "/link";
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_TRUE(WriteFileAtomically(file, "0123456789"));
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears; nobody writes to this one,
  // so a blocking read would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    uint64_t maxBytes;
    bool followLinks;
    std::optional<std::string> read;
  };
  // The file holds 10 bytes: a limit of 10 is just enough, and 9 gives nothing, not the first 9
  // bytes.
  const std::vector<Case> cases = {
      {"within the bound", file, 10, true, "0123456789"},
      {"one byte over the bound", file, 9, true, std::nullopt},
      {"a link followed", link, 10, true, "0123456789"},
      {"a link refused", link, 10, false, std::nullopt},
      {"a FIFO without a writer", fifo, 10, true, std::nullopt},
      {"a directory", dir.path(), 10, true, std::nullopt},
      {"missing", dir.path() + "/missing", 10, true, std::nullopt},
      // Reports no size: bounded by what is read.
      {"a /proc file over the bound", "/proc/self/status", 16, true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadWholeFile(c.path, c.maxBytes, c.followLinks), c.read) << c.name;
  // The same file reads well under the default limit, so the refusal above comes from the limit
  // and not the path.
  EXPECT_TRUE(ReadWholeFile("/proc/self/status").has_value());
}

}  // namespace
}  // namespace platform
