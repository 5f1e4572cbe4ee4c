/*
 * Exercises the on-disk store for sync state (base id, next id per type, version and snapshot
 * pairs) and the id generator that persists its counter through it. The fixture points a store at
 * a temporary directory, and the tests go both through the store's methods and straight to the
 * files beneath it, so the file layout is pinned as well as the values. Generator tests build new
 * generators over the same store to imitate later runs. The last test has a child process hand out
 * ids, kills it, and checks that the persisted counter still moves forward.
 */
#include "sync/core/SyncLocalStore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/system/FileSystem.h"
#include "sync/core/SyncIdGenerator.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"

namespace quorvex {
namespace {

class SyncLocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.SetBaseDirectory(dir.path())); }
  std::string PathOf(const std::string& relative) { return dir.path() + "/local_store/" + relative; }
  // Sorted because directory listings come in no fixed order, while the tests compare against
  // literal lists.
  std::vector<std::string> Entries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& name : FileSystem::Instance()->GetFilesInDirectory(path)) names.push_back(name.GetString());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before the store so that the directory outlives it: members are destroyed in reverse
  // order.
  testing_support::TempDir dir;
  SyncLocalStore store;
};

TEST_F(SyncLocalStoreTest, LayoutAndValuesRoundTrip) {
  EXPECT_EQ(store.GetBasePath(), dir.path() + "/local_store");
  // Setting the base directory has already made the three folders; base_id is a plain file that is
  // absent until the first save.
  EXPECT_EQ(Entries(store.GetBasePath()), (std::vector<std::string>{"base_version", "next_sync_id", "snapshot"}));

  // The two "nothing saved" values differ: -1 for the base id, since 0 is a usable one, and 0 for
  // the id counter.
  EXPECT_EQ(store.LoadBaseId(), -1);
  EXPECT_EQ(store.LoadNextSyncId(SyncTypeTalvoBookmark), 0);
  ASSERT_TRUE(store.SaveBaseId(37));
  EXPECT_EQ(store.LoadBaseId(), 37);
  std::string text;
  ASSERT_TRUE(FileSystem::Instance()->LoadFromFile(PathOf("base_id"), text));
  EXPECT_EQ(text, "37");

  ASSERT_TRUE(store.SaveVersionAndSnapshot(SyncTypeChromeBookmark, 12, "{\"snapshot\": 1}"));
  int64_t version = 0;
  std::string snapshot;
  ASSERT_TRUE(store.LoadVersionAndSnapshot(SyncTypeChromeBookmark, version, snapshot));
  EXPECT_EQ(version, 12);
  EXPECT_EQ(snapshot, "{\"snapshot\": 1}");
  ASSERT_TRUE(FileSystem::Instance()->LoadFromFile(PathOf("snapshot/chrome_bookmark"), text));
  EXPECT_EQ(text, "{\"snapshot\": 1}");
  // The version file starts with the decimal version.
  ASSERT_TRUE(FileSystem::Instance()->LoadFromFile(PathOf("base_version/chrome_bookmark"), text));
  // strtoll stops at the first character that is not a digit, so whatever follows the number does
  // not matter here.
  EXPECT_EQ(std::strtoll(text.c_str(), nullptr, 10), 12);

  ASSERT_TRUE(store.SaveNextSyncId(SyncTypeSession, 20037));
  EXPECT_EQ(store.LoadNextSyncId(SyncTypeSession), 20037);
  EXPECT_EQ(store.LoadNextSyncId(SyncTypeTalvoBookmark), 0);
}

TEST_F(SyncLocalStoreTest, IncompleteOrTornPairsReadAsNothingStored) {
  int64_t version = 7;
  std::string snapshot = "kept";
  // A version file but an empty snapshot file.
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(PathOf("base_version/talvo_bookmark"), "5"));
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(PathOf("snapshot/talvo_bookmark"), ""));
  // A failed load must leave both outputs untouched, which the preset 7 and "kept" reveal.
  EXPECT_FALSE(store.LoadVersionAndSnapshot(SyncTypeTalvoBookmark, version, snapshot));
  EXPECT_EQ(version, 7);
  EXPECT_EQ(snapshot, "kept");
  // A plain decimal version file (no digest) still reads.
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(PathOf("snapshot/talvo_bookmark"), "text"));
  EXPECT_TRUE(store.LoadVersionAndSnapshot(SyncTypeTalvoBookmark, version, snapshot));
  EXPECT_EQ(version, 5);
  // A crash after the new snapshot but before its version: the old version
  // does not pair with the new snapshot.
  ASSERT_TRUE(store.SaveVersionAndSnapshot(SyncTypeTalvoBookmark, 8, "eight"));
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(PathOf("snapshot/talvo_bookmark"), "nine"));
  version = 7;
  snapshot = "kept";
  EXPECT_FALSE(store.LoadVersionAndSnapshot(SyncTypeTalvoBookmark, version, snapshot));
  EXPECT_EQ(snapshot, "kept");
}

TEST_F(SyncLocalStoreTest, ClearAllWithAndWithoutRecreate) {
  ASSERT_TRUE(store.SaveBaseId(1));
  ASSERT_TRUE(store.SaveNextSyncId(SyncTypeTalvoBookmark, 10001));
  // With true the empty folders come back; with false, below, only the bare base directory
  // remains.
  ASSERT_TRUE(store.ClearAll(true));
  EXPECT_EQ(Entries(store.GetBasePath()), (std::vector<std::string>{"base_version", "next_sync_id", "snapshot"}));
  EXPECT_TRUE(Entries(PathOf("next_sync_id")).empty());
  EXPECT_EQ(store.LoadBaseId(), -1);
  ASSERT_TRUE(store.ClearAll(false));
  EXPECT_TRUE(Entries(store.GetBasePath()).empty());
  EXPECT_TRUE(FileSystem::Instance()->IsDirectoryExist(store.GetBasePath()));
}

// Uses no fixture, because its SetUp would already have set a base directory.
TEST(SyncLocalStoreRelativeTest, EmptyBaseDirectoryIsTheRelativeFolder) {
  SyncLocalStore store;
  EXPECT_EQ(store.GetBasePath(), "local_store");
}

TEST_F(SyncLocalStoreTest, GeneratedIdsCarryTheBaseIdAndContinueAcrossRuns) {
  {
    // An id is a multiple of 10000 plus the base id, so an empty counter with base 37 yields 10037
    // first. The scope ends this generator; the one built further down continues from the stored
    // 30037.
    SyncIdGeneratorImpl generator(SyncTypeTalvoBookmark, 37, &store);
    EXPECT_EQ(generator.GetNextUniqueId(), 10037);
    EXPECT_EQ(generator.GetNextUniqueId(), 20037);
    EXPECT_EQ(generator.GetNextUniqueId(), 30037);
  }
  struct Case {
    int64_t stored;
    int64_t baseId;
    int64_t expected;
  } cases[] = {{20037, 37, 30037}, {20500, 37, 30037}, {0, 0, 10000}, {10000, 0, 20000}};
  // Only the stored value's multiple of 10000 counts: for 20500 with base 37 that is 2, so the
  // next id is 3 * 10000 + 37 = 30037, and the stray 500 is dropped.
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SaveNextSyncId(SyncTypeSession, c.stored));
    SyncIdGeneratorImpl generator(SyncTypeSession, c.baseId, &store);
    EXPECT_EQ(generator.GetNextUniqueId(), c.expected) << c.stored;
    EXPECT_EQ(store.LoadNextSyncId(SyncTypeSession), c.expected);
  }
  // A base id of 10000 would spill into the counter's digits, so no id is given out.
  SyncIdGeneratorImpl outOfRange(SyncTypeSession, 10000, &store);
  EXPECT_EQ(outOfRange.GetNextUniqueId(), -1);

  SyncIdGeneratorImpl generator(SyncTypeTalvoBookmark, 37, &store);
  EXPECT_EQ(generator.GetSyncId(5), -1);
  generator.SetLocalToSync({{5, 40037}});
  EXPECT_EQ(generator.GetSyncId(5), 40037);
  SyncIdGenerator::State state = generator.Export();
  EXPECT_EQ(state.baseId, 37);
  // The exported nextId is the last id handed out, not the one to come; this generator read it
  // from the store without generating any.
  EXPECT_EQ(state.nextId, 30037);
  EXPECT_EQ(state.localToSync.size(), 1u);
}

// Hands out ids forever, printing each one once it is handed out.
TALVO_CHILD_MAIN(SyncIdWriter) {
  SyncLocalStore store;
  if (!store.SetBaseDirectory(getenv("SYNC_STORE_DIR"))) return 2;
  SyncIdGeneratorImpl generator(SyncTypeTalvoBookmark, 37, &store);
  while (true) {
    int64_t id = generator.GetNextUniqueId();
    if (id < 0) return 3;
    printf("%lld\n", static_cast<long long>(id));
    // Without the flush, piped output would sit in the buffer, where the parent could not see it
    // and the kill would discard it.
    fflush(stdout);
  }
}

TEST_F(SyncLocalStoreTest, IdsHandedOutBeforeAKillAreNeverHandedOutAgain) {
  setenv("SYNC_STORE_DIR", dir.path().c_str(), 1);
  int64_t highest = 0;
  // The highest id carries over between rounds, so each new child's first id is checked against
  // the previous child's last one.
  for (int round = 0; round < 4; ++round) {
    testing_support::ChildProcess child;
    ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=SyncIdWriter"}));
    // Waiting for 20, 27, 34 and then 41 lines makes the kill land at different counter values.
    const size_t wanted = 20 + round * 7;
    ASSERT_TRUE(child.ReadUntil([&] { return child.Lines().size() >= wanted; }, 60000));
    // SIGKILL cannot be caught, so no destructor or exit handler gets to save the counter; it must
    // have been stored before the id was printed.
    child.Signal(SIGKILL);
    ASSERT_TRUE(child.WaitForExit(60000));
    for (const std::string& line : child.Lines()) {
      int64_t id = std::strtoll(line.c_str(), nullptr, 10);
      // Gaps are allowed, since a child may die after storing an id but before printing it; only
      // repeats or steps backwards fail.
      ASSERT_GT(id, highest) << "id handed out twice";
      ASSERT_EQ(id % 10000, 37);
      highest = id;
    }
  }
  SyncIdGeneratorImpl generator(SyncTypeTalvoBookmark, 37, &store);
  EXPECT_GT(generator.GetNextUniqueId(), highest);
}

}  // namespace
}  // namespace quorvex
