/*
 * Drives BucketStore, a cache that keeps blobs in fixed-size slots of one data file per slot size,
 * and checks both what it serves and the exact bytes it leaves on disk. A typical test prepares
 * and activates a store, puts blobs, waits until queued disk work has ended, and then reads back
 * through the store, through Python scripts that parse the files on their own, or after a restart
 * on the same files. Process-wide hooks make chosen disk steps fail or stop, so their state is
 * reset before each test. The later tests add threads and a child process killed while writing,
 * and use blobs that carry their own id and hash.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/cache/BucketStore.h"
#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "platform/foundation/AppDataRoot.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"

namespace quorvex {
namespace {

// An upper limit in milliseconds for each wait, not a delay: a wait ends as soon as its condition
// holds, and a hang turns into a failure after 60 seconds.
constexpr uint32_t kWaitMs = 60000;

// Blob whose every byte follows from its id: byte j = id * 131 + j * 7.
std::string PatternBlob(uint64_t id, uint32_t size) {
  std::string out(size, '\0');
  // The mask keeps the low 8 bits, so ids that differ by 256 give the same bytes; the small ids
  // used with this pattern stay distinct. Id 2 starts 6, 13, 20, since 262 & 0xff is 6.
  for (uint32_t j = 0; j < size; ++j) out[j] = static_cast<char>((id * 131 + j * 7) & 0xff);
  return out;
}

// Word-wise 64-bit hash: cheap enough for the large blobs the crash test
// writes by the hundred.
uint64_t HashWords(const uint8_t* data, size_t n) {
  // Mixing the length into the seed makes inputs that differ just in their length start from
  // different states.
  uint64_t hash = 0xcbf29ce484222325ull ^ n;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    hash = (hash ^ wire::LoadLE<uint64_t>(data + i)) * 0x100000001b3ull;
    hash ^= hash >> 29;
  }
  // Takes the bytes left after the last whole word. For n = 20 the loop above covers 0 to 15, and
  // n & ~7 is 16, so bytes 16 to 19 are hashed here one by one.
  for (size_t i = n & ~size_t{7}; i < n; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

// Advances the caller's state by a fixed odd step and returns a scrambled copy of it, so repeated
// calls on one state give a repeatable stream.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A blob that names its id and carries the hash of everything before it, so
// that bytes served under the wrong id, or mixed from two blobs, show.
std::string SelfCheckingBlob(uint64_t id, uint64_t version, uint32_t size) {
  std::string out(size, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  // Layout: id at 0, version at 8, filler from 16, hash in the last 8 bytes. The size must be at
  // least 24, or the hash would overlap the id or version, and below 8 the unsigned size - 8 would
  // wrap.
  wire::StoreLE<uint64_t>(p, id);
  wire::StoreLE<uint64_t>(p + 8, version);
  // The filler depends on both id and version, so two versions of one id differ throughout and a
  // mix of them breaks the hash.
  uint64_t state = id * 1000003 + version;
  // Writes whole words that end before the hash. With size 1500 the last word starts at 1480,
  // bytes 1488 to 1491 stay zero, and the hash starts at 1492; those zero bytes are still hashed.
  for (uint32_t j = 16; j + 8 <= size - 8; j += 8) wire::StoreLE<uint64_t>(p + j, SplitMix(state));
  wire::StoreLE<uint64_t>(p + size - 8, HashWords(p, size - 8));
  return out;
}

// Accepts any version of the blob, because a reader can't know which put it will see; it checks
// just the id and the trailing hash.
bool IsIntactBlobOf(uint64_t id, const std::string& blob) {
  // Has to come first: for a shorter blob, size() - 8 could wrap and the loads would run outside
  // the buffer.
  if (blob.size() < 24) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(blob.data());
  return wire::LoadLE<uint64_t>(p) == id &&
         wire::LoadLE<uint64_t>(p + blob.size() - 8) == HashWords(p, blob.size() - 8);
}

// True means the store accepted the blob, not that it is on disk: the write may still be queued or
// may fail later. An id that is already stored also gives true, though the old bytes stay.
bool Put(BucketStore& store, uint64_t id, const std::string& bytes) {
  BlockStream stream;
  // The stream and the caller's often temporary string are gone soon after this returns, while the
  // disk write may come later, so the store has to hold the bytes itself until then.
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return store.PutData(id, &stream, static_cast<uint32_t>(bytes.size()));
}

// The size is part of the lookup: a blob stored with 40 bytes is a miss when asked for with 30 or
// 41.
std::optional<std::string> Get(BucketStore& store, uint64_t id, uint32_t size) {
  void* data = nullptr;
  if (!store.GetDataMalloc(id, &data, size)) return std::nullopt;
  std::string out(static_cast<const char*>(data), size);
  // On a hit the caller owns the buffer and has to give it back through BucketFree, so the bytes
  // are copied into the string first.
  BucketFree(data);
  return out;
}

// Reads data files with the standard library's struct module: file size,
// used count, whether the entries past it are zero, and per used slot the
// entry and whether the slot starts with the id's pattern blob.
const char kDataFileReader[] = R"PY(
import os, struct, sys
for line in sys.stdin.read().splitlines():
    path, count = line.rsplit(" ", 1)
    count = int(count)
    slot_size = int(os.path.basename(path).rsplit("_", 1)[1].split(".")[0])
    data = open(path, "rb").read()
    header = 2 + 12 * count
    used, = struct.unpack_from("<H", data, 0)
    tail = data[2 + 12 * used:header]
    print("size=%d used=%d tail=%s" % (len(data), used, "zero" if tail == bytes(len(tail)) else "dirty"))
    for i in range(used):
        ident, size = struct.unpack_from("<QI", data, 2 + 12 * i)
        start = header + slot_size * i
        blob = data[start:start + size]
        expected = bytes(((ident * 131 + j * 7) & 0xff) for j in range(size))
        print("%d id=%d size=%d bytes=%s" % (i, ident, size, "ok" if blob == expected else "other"))
)PY";

// Prints a usage file as comma-separated slot numbers, each a little-endian 16-bit value. The
// unpacking raises an error when the length is odd, which then shows as a failed script run.
const char kUsageFileReader[] = R"PY(
import struct, sys
data = open(sys.stdin.read().strip(), "rb").read()
print(",".join(str(v) for (v,) in struct.iter_unpack("<H", data)))
)PY";

// Bucket log lines with the bucket's address replaced by "P".
std::vector<std::string> BucketLines(const testing_support::LogCapture& cap) {
  // The address changes from run to run, so without this step the lines could not be compared with
  // fixed text. The regex is static and is therefore built once.
  static const std::regex address(R"(\[0x[0-9a-f]+\])");
  std::vector<std::string> out;
  for (const std::string& line : cap.Lines()) {
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // Other log lines, such as the "# Bucket" sanity lines, are dropped.
    if (line.rfind("BucketStore::Bucket[", 0) == 0)
      out.push_back(std::regex_replace(line, address, "[P]"));
  }
  return out;
}

// Test hooks: failures of disk steps, the retry pause, and a gate that holds
// the runner inside its first blob write.
std::atomic<int> g_blobFailures{0};  // -1: every blob write fails
// Makes each revert step fail, meaning the cleanup the store tries after its last failed write
// attempt.
std::atomic<bool> g_revertFails{false};
// Counts the pauses the store asked for, which equals the retries it made.
std::atomic<int> g_pauseCount{0};
// Length of the latest pause asked for; it is recorded and not slept.
std::atomic<uint32_t> g_pauseMs{0};

// State of a one-shot stop, guarded by its mutex: a test arms it, the runner marks it entered and
// waits, and the test releases it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool entered = false;
  bool released = false;
};
Gate g_gate;

// Called by the store at its disk steps; returning true makes that step fail. The gate comes
// before the failure count, so a held write decides whether to fail once it is let go.
bool TestFault(BucketStore::DiskStep step) {
  if (step == BucketStore::DiskStep::kRevert) return g_revertFails.load();
  if (step != BucketStore::DiskStep::kBlob) return false;
  {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    if (g_gate.armed) {
      // Disarmed on entry, so the blob writes after this one pass straight through.
      g_gate.armed = false;
      g_gate.entered = true;
      g_gate.cv.notify_all();
      // The wait gives up the mutex, which lets ReleaseGate take it and set the flag. If nobody
      // releases the gate, the write goes on after kWaitMs.
      g_gate.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [] { return g_gate.released; });
    }
  }
  int n = g_blobFailures.load();
  if (n < 0) return true;
  // Takes one failure off the count without going below zero. A failed exchange reloads n, so the
  // loop tries again with the current value. After a success n still holds the old count: starting
  // from 2, the calls return true, true, then false.
  while (n > 0 && !g_blobFailures.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

// Takes the place of the real pause and returns at once, so the retry cases don't spend half a
// second on each retry.
void TestPause(uint32_t ms) {
  g_pauseMs.store(ms);
  g_pauseCount.fetch_add(1);
}

class BucketStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory isn't created here; that is left to the store, or to a test that needs it
    // before any store exists.
    m_dir = platform::AppDataRoot() + "/cache";
    g_blobFailures = 0;
    g_revertFails = false;
    g_pauseCount = 0;
    g_pauseMs = 0;
    {
      std::lock_guard<std::mutex> lock(g_gate.mutex);
      // The gate and the counters are globals that outlive a test, so a flag left set by an
      // earlier one would stop or release the wrong write.
      g_gate.armed = g_gate.entered = g_gate.released = false;
    }
    BucketStore::SetDiskFaultForTesting(&TestFault);
    BucketStore::SetRetryPauseForTesting(&TestPause);
  }
  void TearDown() override {
    // A test that stops at a failed assertion may have left the gate closed, so it is opened here
    // before the hooks are taken out.
    ReleaseGate();
    BucketStore::SetDiskFaultForTesting(nullptr);
    BucketStore::SetRetryPauseForTesting(nullptr);
  }

  // One bucket of slotCount slots of slotSize bytes, named "t".
  void PrepareOne(BucketStore& store, uint32_t slotSize, uint16_t slotCount) {
    store.Prepare(m_dir, "t", 1, &slotSize, &slotCount);
  }
  std::string DataPath(uint32_t slotSize, const char* name = "t") const {
    return m_dir + "/" + name + "_" + std::to_string(slotSize) + ".dat";
  }
  std::string UsagePath(uint32_t slotSize, const char* name = "t") const {
    return m_dir + "/" + name + "_" + std::to_string(slotSize) + ".ifo";
  }
  // Needed before looking at or editing the files, since puts, flushes and resets reach the disk
  // later than the call. The assertion returns from this helper alone; a failure is recorded but
  // the calling test runs on.
  static void Drain(BucketStore& store) { ASSERT_TRUE(store.WaitForDiskTasksForTesting(kWaitMs)); }

  // Restarts the store on its files: what a new process would find.
  static void Reopen(BucketStore& store) {
    // Queued writes are finished first, so what is found afterwards is the complete result and not
    // one cut short by the deactivation.
    ASSERT_TRUE(store.WaitForDiskTasksForTesting(kWaitMs));
    ASSERT_TRUE(store.Deactivate());
    ASSERT_TRUE(store.Activate());
  }

  static std::string DescribeDataFile(const std::string& path, uint16_t slotCount) {
    std::string out;
    // The slot count has to be passed in because the file stores just its used count, while the
    // header size depends on the capacity: 2 + 12 * 4 = 50 bytes for four slots. The slot size is
    // taken from the file name.
    EXPECT_TRUE(testing_support::RunPython(kDataFileReader,
                                           path + " " + std::to_string(slotCount) + "\n", out));
    return out;
  }
  static std::string DescribeUsageFile(const std::string& path) {
    std::string out;
    EXPECT_TRUE(testing_support::RunPython(kUsageFileReader, path, out));
    return out;
  }

  void ArmGate() {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.armed = true;
  }
  bool WaitGateEntered() {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    // The predicate is checked before waiting, so an entry that happened earlier isn't missed.
    // False means no blob write reached the gate in time.
    return g_gate.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                              [] { return g_gate.entered; });
  }
  void ReleaseGate() {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.released = true;
    g_gate.cv.notify_all();
  }

  std::string m_dir;
};

// Gives -1 when the file can't be found, which keeps a removed file apart from an empty one of
// size 0.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

TEST_F(BucketStoreTest, BlobsGoToTheFirstBucketThatHoldsThemAndFilesHaveTheExactLayout) {
  BucketStore store;
  store.Prepare(m_dir, "c3", BucketStore::kBucketType3);
  ASSERT_TRUE(store.Activate());

  struct Case {
    uint64_t id;
    uint32_t size;
    bool cached;
  };
  const Case cases[] = {
      {1, 1, true},    {2, 512, true},    {3, 513, true},     {4, 600, true},    {5, 1024, true},
      {6, 1025, true}, {7, 524288, true}, {8, 524289, false}, {9, 262145, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Put(store, c.id, PatternBlob(c.id, c.size)), c.cached) << c.size;
  }
  // After the drain the reads have to come from the files and not from copies still waiting to be
  // written.
  Drain(store);
  for (const Case& c : cases) {
    std::optional<std::string> got = Get(store, c.id, c.size);
    EXPECT_EQ(got.has_value(), c.cached) << c.size;
    if (got) {
      EXPECT_EQ(*got, PatternBlob(c.id, c.size)) << c.size;
    }
  }

  // Expected layouts, worked out by hand: header 2 + 12 * C, then U slots.
  EXPECT_EQ(DescribeDataFile(m_dir + "/c3_512.dat", 2048),
            "size=25602 used=2 tail=zero\n"  // 24578 + 2 * 512
            "0 id=1 size=1 bytes=ok\n"
            "1 id=2 size=512 bytes=ok\n");
  // A blob of 513 bytes is one too large for the 512-byte slots, so it lands here beside those of
  // 600 and 1024. Slots are taken in the order of the puts.
  EXPECT_EQ(DescribeDataFile(m_dir + "/c3_1024.dat", 2048),
            "size=27650 used=3 tail=zero\n"  // 24578 + 3 * 1024
            "0 id=3 size=513 bytes=ok\n"
            "1 id=4 size=600 bytes=ok\n"
            "2 id=5 size=1024 bytes=ok\n");
  EXPECT_EQ(DescribeDataFile(m_dir + "/c3_2048.dat", 1024),
            "size=14338 used=1 tail=zero\n"  // 12290 + 2048
            "0 id=6 size=1025 bytes=ok\n");
  // A header for 4 slots is 2 + 12 * 4 = 50 bytes. The file holds two slots and not four: it grows
  // as slots are handed out.
  EXPECT_EQ(DescribeDataFile(m_dir + "/c3_524288.dat", 4),
            "size=1048626 used=2 tail=zero\n"  // 50 + 2 * 524288
            "0 id=7 size=524288 bytes=ok\n"
            "1 id=9 size=262145 bytes=ok\n");
  EXPECT_EQ(DescribeDataFile(m_dir + "/c3_262144.dat", 32),
            "size=386 used=0 tail=zero\n");  // 262145 skips the 262144-byte bucket
  // A bucket that got no blob still has its full header, 2 + 12 * 1024 = 12290 bytes, with no
  // slots behind it.
  EXPECT_EQ(DescribeDataFile(m_dir + "/c3_4096.dat", 1024), "size=12290 used=0 tail=zero\n");
}

TEST_F(BucketStoreTest, EveryTypeHasItsBucketsAndCapacityAndPrivateFiles) {
  // Bucket count and capacity in MiB per type.
  const std::pair<int, const char*> expected[] = {
      {6, "258"},    {6, "33"},      {13, "169"},    {12, "83"},
      {13, "27.75"}, {12, "13.375"}, {11, "6.3125"}, {10, "3.09375"},
  };
  // With no bits masked by the process, the modes checked below are the ones the store itself asks
  // for. The old mask is put back at the end.
  mode_t oldMask = umask(0);
  for (int type = 0; type < 8; ++type) {
    BucketStore store;
    std::string dir = m_dir + "/type" + std::to_string(type);
    store.Prepare(dir, "c3", static_cast<BucketStore::BucketType>(type));
    ASSERT_TRUE(store.Activate());
    std::string out;
    // Runs before any put, when each data file is just a header, so (size - 2) / 12 gives the
    // capacity: 24578 bytes mean 2048 slots. name[3:-4] cuts "c3_512.dat" to 512, and the trimming
    // turns "27.750000" into "27.75".
    ASSERT_TRUE(testing_support::RunPython(R"PY(
import os, sys
d = sys.stdin.read().strip()
total = 0; n = 0
for name in os.listdir(d):
    if name.endswith(".dat"):
        size = int(name[3:-4])
        count = (os.path.getsize(os.path.join(d, name)) - 2) // 12
        total += size * count; n += 1
print(n, ("%f" % (total / 1048576.0)).rstrip("0").rstrip("."))
)PY",
                                           dir, out));
    EXPECT_EQ(out, std::to_string(expected[type].first) + " " + expected[type].second + "\n")
        << "type " << type;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // 07777 drops the file type bits but keeps the special mode bits, so an unexpected one of
    // those would show too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((dir + "/c3_1024.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (type == 3) {
      ASSERT_TRUE(Put(store, 1, PatternBlob(1, 100)));
      // The usage file is looked at after a put and a flush, once the queued work is done. The
      // 100-byte blob goes to the 512-byte bucket, hence c3_512.ifo.
      store.Flush(false);
      ASSERT_TRUE(store.WaitForDiskTasksForTesting(kWaitMs));
      ASSERT_EQ(stat((dir + "/c3_512.ifo").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  umask(oldMask);
}

TEST_F(BucketStoreTest, UnknownTypeLogsAndLeavesTheStoreWithoutBuckets) {
  testing_support::LogCapture cap;
  BucketStore store;
  store.Prepare(m_dir, "c3", static_cast<BucketStore::BucketType>(8));
  EXPECT_TRUE(cap.Contains("# BucketStore: unknown bucket type 8, abort!\n"));
  struct stat st;
  // Even for an unknown type the directory has been created by then.
  EXPECT_EQ(stat(m_dir.c_str(), &st), 0);
  // Activating a store without buckets still succeeds; puts and gets simply find no place that
  // fits.
  EXPECT_TRUE(store.Activate());
  EXPECT_FALSE(Put(store, 1, PatternBlob(1, 100)));
  EXPECT_FALSE(Get(store, 1, 100));
}

TEST_F(BucketStoreTest, PutRefusals) {
  testing_support::LogCapture cap;
  BucketStore store;
  PrepareOne(store, 64, 4);
  EXPECT_FALSE(Put(store, 1, PatternBlob(1, 10))) << "inactive";
  ASSERT_TRUE(store.Activate());
  EXPECT_FALSE(store.PutData(1, nullptr, 10));
  BlockStream empty;
  EXPECT_FALSE(store.PutData(1, &empty, 0));
  BlockStream stream;
  stream.PushBack("abcdef", 6);
  // The refusals up to here are silent; the size mismatch that follows does log a line.
  EXPECT_TRUE(cap.Lines().empty());
  EXPECT_FALSE(store.PutData(1, &stream, 5));
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"# PutData: inconsistent image size, abort"});
  // The refused put must leave nothing behind under the id, neither with the stated size of 5 nor
  // in the way of the correct put that follows.
  EXPECT_FALSE(Get(store, 1, 5));
  EXPECT_TRUE(store.PutData(1, &stream, 6));
  EXPECT_EQ(stream.GetSize(), 6u) << "the stream is left as it was";
  EXPECT_EQ(Get(store, 1, 6), std::string("abcdef"));
}

TEST_F(BucketStoreTest, DuplicateIdKeepsTheOldBlobAndWrongSizesMiss) {
  BucketStore store;
  PrepareOne(store, 64, 4);
  ASSERT_TRUE(store.Activate());
  ASSERT_TRUE(Put(store, 7, PatternBlob(7, 40)));
  // A put for a known id reports success but stores nothing, even with another size. The pattern
  // of id 8 is used so that an overwrite would show in the bytes.
  EXPECT_TRUE(Put(store, 7, PatternBlob(8, 40)));
  EXPECT_TRUE(Put(store, 7, PatternBlob(8, 30)));
  for (int pass = 0; pass < 2; ++pass) {  // pending copy, then from disk
    SCOPED_TRACE(pass);
    EXPECT_EQ(Get(store, 7, 40), PatternBlob(7, 40));
    EXPECT_FALSE(Get(store, 7, 30));
    EXPECT_FALSE(Get(store, 7, 41));
    EXPECT_FALSE(Get(store, 7, 0));
    Drain(store);
  }
  // One slot is in use after three puts, so the repeated ones neither took a slot nor rewrote the
  // first.
  EXPECT_EQ(DescribeDataFile(DataPath(64), 4),
            "size=114 used=1 tail=zero\n"  // 50 + 64
            "0 id=7 size=40 bytes=ok\n");
}

TEST_F(BucketStoreTest, FullBucketReplacesTheLeastRecentlyUsedSlot) {
  struct Case {
    const char* name;
    std::vector<uint64_t> reads;  // after putting 1..4
    uint64_t replaced;
    int slot;
  };
  // Puts leave the order 1, 2, 3, 4, oldest first, with id n in slot n - 1. Reading 1 gives 2, 3,
  // 4, 1, so id 2 in slot 1 is replaced; reading 1 and 2 and missing 99 gives 3, 4, 1, 2, so id 3
  // in slot 2 goes.
  const Case cases[] = {
      {"least recently put", {}, 1, 0},
      {"a read makes a blob the newest", {1}, 2, 1},
      {"reads in turn", {2, 1, 4, 3}, 2, 1},
      {"a missed read touches nothing", {1, 2, 99}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketStore store;
    PrepareOne(store, 64, 4);
    // Each case needs empty files. They are removed after Prepare made the directory, so Activate
    // also has to work when it is missing.
    testing_support::RemoveTree(m_dir);
    ASSERT_TRUE(store.Activate());
    for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(Put(store, id, PatternBlob(id, 50)));
    Drain(store);
    for (uint64_t id : c.reads) Get(store, id, 50);
    ASSERT_TRUE(Put(store, 5, PatternBlob(5, 60)));
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t id = 1; id <= 5; ++id) {
        // Id 5 has its own size so that a slot still listed with the old 50 bytes would not be
        // taken for the new entry.
        uint32_t size = id == 5 ? 60 : 50;
        EXPECT_EQ(Get(store, id, size).has_value(), id != c.replaced) << id;
      }
      Drain(store);
    }
    std::string layout = DescribeDataFile(DataPath(64), 4);
    EXPECT_NE(layout.find(std::to_string(c.slot) + " id=5 size=60 bytes=ok\n"), std::string::npos)
        << layout;
    // Replacing a blob reuses its slot in place: the file stays at 50 + 4 * 64 = 306 bytes.
    EXPECT_EQ(FileSize(DataPath(64)), 50 + 4 * 64);
  }
}

TEST_F(BucketStoreTest, DeactivateAndActivateRestoreBlobsAndTheirOrder) {
  struct Case {
    const char* name;
    bool removeUsage;
    std::string usageContent;  // written over the usage file when not empty
    uint64_t replaced;
  };
  // A saved order is accepted just when it names each used slot once. Otherwise slots count as
  // used in slot order, so id 1 in slot 0 is the next to go instead of id 2. The strings have
  // explicit lengths because they contain zero bytes.
  const Case cases[] = {
      {"saved order", false, "", 2},
      {"missing usage file: slot order", true, "", 1},
      {"short usage file: slot order", false, std::string("\x01\x00\x02\x00", 4), 1},
      {"usage file naming a slot twice: slot order", false,
       std::string("\x01\x00\x01\x00\x02\x00\x03\x00", 8), 1},
      {"usage file naming a slot out of range: slot order", false,
       std::string("\x09\x00\x02\x00\x03\x00\x00\x00", 8), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemoveTree(m_dir);
    BucketStore store;
    PrepareOne(store, 64, 4);
    ASSERT_TRUE(store.Activate());
    for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(Put(store, id, PatternBlob(id, 50)));
    EXPECT_TRUE(Get(store, 1, 50));  // order now 2, 3, 4, 1
    store.Flush(false);
    Drain(store);
    // The usage file lists slots and not ids, oldest first: ids 2, 3, 4, 1 sit in slots 1, 2, 3,
    // 0.
    EXPECT_EQ(DescribeUsageFile(UsagePath(64)), "1,2,3,0\n");
    ASSERT_TRUE(store.Deactivate());
    EXPECT_FALSE(Get(store, 1, 50)) << "inactive";
    EXPECT_FALSE(Put(store, 9, PatternBlob(9, 50))) << "inactive";
    // Disk work left from the deactivation must end before the usage file is changed by hand, or
    // it could overlap with the edit.
    Drain(store);
    if (c.removeUsage) {
      ASSERT_EQ(unlink(UsagePath(64).c_str()), 0);
    }
    if (!c.usageContent.empty()) {
      FILE* f = fopen(UsagePath(64).c_str(), "wb");
      ASSERT_TRUE(f);
      fwrite(c.usageContent.data(), 1, c.usageContent.size(), f);
      fclose(f);
    }
    ASSERT_TRUE(store.Activate());
    // The order can't be asked for directly, so one more put into the full bucket reveals it by
    // which blob disappears.
    ASSERT_TRUE(Put(store, 5, PatternBlob(5, 50)));
    for (uint64_t id = 1; id <= 5; ++id) {
      std::optional<std::string> got = Get(store, id, 50);
      EXPECT_EQ(got.has_value(), id != c.replaced) << id;
      if (got) {
        EXPECT_EQ(*got, PatternBlob(id, 50));
      }
    }
  }
}

TEST_F(BucketStoreTest, DataFileOneByteShortIsResetWithTheSanityLine) {
  BucketStore store;
  PrepareOne(store, 64, 4);
  ASSERT_TRUE(store.Activate());
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(Put(store, id, PatternBlob(id, 50)));
  store.Flush(false);
  Drain(store);
  ASSERT_TRUE(store.Deactivate());
  Drain(store);
  ASSERT_EQ(FileSize(DataPath(64)), 50 + 3 * 64);
  // The length has to be exactly header plus used slots. Cutting one byte, from 242 to 241, keeps
  // the header whole but breaks that rule.
  ASSERT_EQ(truncate(DataPath(64).c_str(), 50 + 3 * 64 - 1), 0);

  testing_support::LogCapture cap;
  ASSERT_TRUE(store.Activate());
  // The numbers in the line are the used count, the capacity, the file length and the header size:
  // 3, 4, 241 and 50.
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"# Bucket " + DataPath(64) +
                                                  ": sanity check failed, reset cache file "
                                                  "(3 4 241 50)"});
  // The whole bucket is dropped, including ids 1 and 2, whose slots were not touched by the cut.
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_FALSE(Get(store, id, 50));
  // The usage file goes with the data, since its order would name slots that are no longer filled.
  EXPECT_EQ(FileSize(UsagePath(64)), -1);
  EXPECT_EQ(DescribeDataFile(DataPath(64), 4), "size=50 used=0 tail=zero\n");
  // The reset bucket has to be usable at once, and what it stores has to survive another restart.
  ASSERT_TRUE(Put(store, 4, PatternBlob(4, 50)));
  Reopen(store);
  EXPECT_EQ(Get(store, 4, 50), PatternBlob(4, 50));
}

TEST_F(BucketStoreTest, CountAboveCapacityIsResetToo) {
  BucketStore store;
  PrepareOne(store, 64, 4);
  ASSERT_TRUE(store.Activate());
  ASSERT_TRUE(store.Deactivate());
  Drain(store);
  // A header claiming 5 used slots of 4, with the length that would match.
  std::string bytes(50 + 5 * 64, '\0');
  // Low byte of the little-endian used count. The length, 50 + 5 * 64 = 370, agrees with it, so
  // just the check against the capacity can turn this file down.
  bytes[0] = 5;
  FILE* f = fopen(DataPath(64).c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  testing_support::LogCapture cap;
  ASSERT_TRUE(store.Activate());
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"# Bucket " + DataPath(64) +
                                                  ": sanity check failed, reset cache file "
                                                  "(5 4 370 50)"});
  EXPECT_EQ(FileSize(DataPath(64)), 50);
}

TEST_F(BucketStoreTest, DuplicateIdInTheFileIsLoadedOnce) {
  BucketStore store;
  PrepareOne(store, 64, 4);
  ASSERT_TRUE(store.Activate());
  ASSERT_TRUE(Put(store, 1, PatternBlob(1, 50)));
  ASSERT_TRUE(Put(store, 2, PatternBlob(2, 50)));
  Drain(store);
  ASSERT_TRUE(store.Deactivate());
  Drain(store);
  // Entry 1 rewritten to name id 1 as well.
  int fd = open(DataPath(64).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t id[8];
  wire::StoreLE<uint64_t>(id, 1);
  // Entries are 12 bytes, an 8-byte id and a 4-byte size, after the 2-byte count, so the id of
  // entry 1 starts at 2 + 12 = 14.
  ASSERT_EQ(pwrite(fd, id, 8, 14), 8);
  close(fd);
  testing_support::LogCapture cap;
  ASSERT_TRUE(store.Activate());
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{
                             "WARNING! BucketStore::Bucket::BuildMap() find duplicate key value. "
                             "Bucket file might be corrupted."});
  // The first entry wins. Slot 1 still holds the pattern of id 2 at the same size, so serving that
  // slot for id 1 would show here.
  EXPECT_EQ(Get(store, 1, 50), PatternBlob(1, 50));
  EXPECT_FALSE(Get(store, 2, 50));
}

TEST_F(BucketStoreTest, ResetMakesEveryLaterGetMissAndZeroesTheFiles) {
  BucketStore store;
  uint32_t sizes[] = {64, 256};
  uint16_t counts[] = {4, 2};
  store.Prepare(m_dir, "t", 2, sizes, counts);
  ASSERT_TRUE(store.Activate());
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(Put(store, id, PatternBlob(id, 50)));
  ASSERT_TRUE(Put(store, 4, PatternBlob(4, 200)));
  store.Flush(false);
  Drain(store);
  // Not drained on purpose: a write queued before the reset must not bring the blob back
  // afterwards.
  ASSERT_TRUE(Put(store, 5, PatternBlob(5, 50)));  // still pending
  store.Reset();
  // Checked at once and again after the drain, so the blobs have to vanish from memory first and
  // then stay away once the queued disk work has run.
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_FALSE(Get(store, id, id == 4 ? 200 : 50)) << id;
  Drain(store);
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_FALSE(Get(store, id, id == 4 ? 200 : 50)) << id;
  EXPECT_EQ(DescribeDataFile(DataPath(64), 4), "size=50 used=0 tail=zero\n");
  // Two slots give a header of 2 + 12 * 2 = 26 bytes.
  EXPECT_EQ(DescribeDataFile(DataPath(256), 2), "size=26 used=0 tail=zero\n");
  EXPECT_EQ(FileSize(UsagePath(64)), -1);
  Reopen(store);
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_FALSE(Get(store, id, id == 4 ? 200 : 50)) << id;
  // The cache fills again from slot 0.
  ASSERT_TRUE(Put(store, 6, PatternBlob(6, 64)));
  Drain(store);
  EXPECT_EQ(DescribeDataFile(DataPath(64), 4),
            "size=114 used=1 tail=zero\n0 id=6 size=64 bytes=ok\n");
}

TEST_F(BucketStoreTest, FailedWritesRetryThenRevertAndOtherBlobsStayReadable) {
  struct Case {
    const char* name;
    bool update;   // the failing put replaces slot 0 (id 1) of a full bucket
    int failures;  // blob writes that fail; -1: all
    bool revertFails;
    std::vector<std::string> lines;
    const char* layout;  // slot size 64, 3 slots: header 38
  };
  // Index 2 is the free third slot after two blobs were filled in; for an update, index 0 is the
  // slot of id 1, the oldest.
  const std::string a = "BucketStore::Bucket[P]::DiskAppendData(idx:2) failed! ";
  const std::string u = "BucketStore::Bucket[P]::DiskUpdateData(idx:0) failed! ";
  const std::vector<std::string> appendRetries = {a + "retry#1", a + "retry#2", a + "retry#3",
                                                  a + "retry#4"};
  const std::vector<std::string> updateRetries = {u + "retry#1", u + "retry#2", u + "retry#3",
                                                  u + "retry#4"};
  // Takes the first list by value, so the shared retry lists stay unchanged for the other cases.
  auto with = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  // With a 38-byte header, three slots make 38 + 3 * 64 = 230 bytes and two make 166. An entry
  // given up on reads id 0, size 0, and counts as "ok" because no bytes are compared with no
  // bytes.
  const Case cases[] = {
      {"append fails every attempt", false, -1, false,
       with(appendRetries, {a + "revert memory data!"}),
       // Cut (here: grown) to the three slots handed out, the third empty.
       "size=230 used=3 tail=zero\n0 id=1 size=50 bytes=ok\n1 id=2 size=50 bytes=ok\n"
       "2 id=0 size=0 bytes=ok\n"},
      {"append cannot truncate either", false, -1, true,
       with(appendRetries, {a + "revert memory data!", a + "truncate disk data error!"}),
       "size=166 used=2 tail=zero\n0 id=1 size=50 bytes=ok\n1 id=2 size=50 bytes=ok\n"},
      {"append succeeds at the third attempt",
       false,
       2,
       false,
       {a + "retry#1", a + "retry#2"},
       "size=230 used=3 tail=zero\n0 id=1 size=50 bytes=ok\n1 id=2 size=50 bytes=ok\n"
       "2 id=9 size=40 bytes=ok\n"},
      {"append succeeds at the last attempt", false, 4, false, appendRetries,
       "size=230 used=3 tail=zero\n0 id=1 size=50 bytes=ok\n1 id=2 size=50 bytes=ok\n"
       "2 id=9 size=40 bytes=ok\n"},
      {"update fails every attempt", true, -1, false,
       with(updateRetries, {u + "revert memory data!"}),
       "size=230 used=3 tail=zero\n0 id=0 size=0 bytes=ok\n1 id=2 size=50 bytes=ok\n"
       "2 id=3 size=50 bytes=ok\n"},
      // Every attempt cleared the entry before touching the slot.
      {"update cannot erase either", true, -1, true,
       with(updateRetries, {u + "revert memory data!", u + "erase disk data error!"}),
       "size=230 used=3 tail=zero\n0 id=0 size=0 bytes=ok\n1 id=2 size=50 bytes=ok\n"
       "2 id=3 size=50 bytes=ok\n"},
      {"update succeeds at the second attempt",
       true,
       1,
       false,
       {u + "retry#1"},
       "size=230 used=3 tail=zero\n0 id=9 size=40 bytes=ok\n1 id=2 size=50 bytes=ok\n"
       "2 id=3 size=50 bytes=ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemoveTree(m_dir);
    g_blobFailures = 0;
    g_revertFails = false;
    g_pauseCount = 0;
    BucketStore store;
    PrepareOne(store, 64, 3);
    ASSERT_TRUE(store.Activate());
    // Two blobs leave one of the three slots free, so the next put appends; three fill the bucket,
    // so it has to replace id 1.
    uint64_t fill = c.update ? 3 : 2;
    for (uint64_t id = 1; id <= fill; ++id) ASSERT_TRUE(Put(store, id, PatternBlob(id, 50)));
    Drain(store);

    testing_support::LogCapture cap;
    // Set after the first blobs are on disk, so the failures hit just the write of id 9. They are
    // lifted after the drain for the same reason.
    g_blobFailures = c.failures;
    g_revertFails = c.revertFails;
    // The put still succeeds: the failures happen later in the queued write, and the caller isn't
    // told.
    ASSERT_TRUE(Put(store, 9, PatternBlob(9, 40)));
    Drain(store);
    g_blobFailures = 0;
    g_revertFails = false;

    EXPECT_EQ(BucketLines(cap), c.lines);
    // There are five attempts with a pause between them, so four pauses when all fail. With four
    // failures the fifth attempt succeeds, again after four pauses.
    EXPECT_EQ(g_pauseCount.load(), c.failures < 0 ? 4 : c.failures);
    if (g_pauseCount > 0) {
      EXPECT_EQ(g_pauseMs.load(), 500u);
    }
    EXPECT_EQ(DescribeDataFile(DataPath(64), 3), c.layout);

    // Checked live and again after a restart on the files.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // A count of -1 means that no attempt got through, so the blob must be gone from memory as
      // well as from disk.
      bool stored = c.failures >= 0;
      std::optional<std::string> got = Get(store, 9, 40);
      EXPECT_EQ(got.has_value(), stored);
      if (got) {
        EXPECT_EQ(*got, PatternBlob(9, 40));
      }
      // The replaced blob is lost even when its replacement could not be written; a failed append
      // doesn't touch it.
      EXPECT_EQ(Get(store, 1, 50).has_value(), !c.update);
      for (uint64_t id = 2; id <= fill; ++id) EXPECT_EQ(Get(store, id, 50), PatternBlob(id, 50));
      testing_support::LogCapture reopenLog;
      Reopen(store);
      // A silent restart shows that the files stay consistent after each outcome: no sanity reset
      // and no duplicate key warning.
      EXPECT_TRUE(reopenLog.Lines().empty());
    }
    // The cache goes on storing after a failure.
    ASSERT_TRUE(Put(store, 10, PatternBlob(10, 60)));
    Drain(store);
    EXPECT_EQ(Get(store, 10, 60), PatternBlob(10, 60));
  }
}

TEST_F(BucketStoreTest, ReadChecksTheIdOnDisk) {
  // Stands for a reader that found the slot in memory just before another
  // blob of the same size replaced it on disk.
  BucketStore store;
  PrepareOne(store, 64, 4);
  ASSERT_TRUE(store.Activate());
  ASSERT_TRUE(Put(store, 1, PatternBlob(1, 50)));
  Drain(store);
  int fd = open(DataPath(64).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t entry[8];
  wire::StoreLE<uint64_t>(entry, 2);
  // Offset 2 is the id of entry 0. Memory still maps id 1 to slot 0 with the right size, so a miss
  // proves that a read compares the entry on disk too.
  ASSERT_EQ(pwrite(fd, entry, 8, 2), 8);
  close(fd);
  EXPECT_FALSE(Get(store, 1, 50));
}

TEST_F(BucketStoreTest, StaleWritesNeverFreeOrMisplaceANewerCopy) {
  // With the runner held inside the first write, id 2 is replaced before its
  // append runs, then id 2 is put again into another slot.
  BucketStore store;
  // Two slots are enough: each later put has to take a slot whose earlier write may not have run
  // yet.
  PrepareOne(store, 64, 2);
  ASSERT_TRUE(store.Activate());
  ArmGate();
  ASSERT_TRUE(Put(store, 1, PatternBlob(1, 50)));  // slot 0; runner stops in its write
  ASSERT_TRUE(WaitGateEntered());
  ASSERT_TRUE(Put(store, 2, PatternBlob(2, 50)));    // slot 1
  // This read also sets the order: it makes id 1 the newest, so that the next put takes slot 1
  // from id 2 and the one after it takes slot 0 from id 1.
  EXPECT_EQ(Get(store, 1, 50), PatternBlob(1, 50));  // copy still readable mid-write
  ASSERT_TRUE(Put(store, 3, PatternBlob(3, 50)));    // replaces 2 in slot 1
  ASSERT_TRUE(Put(store, 2, PatternBlob(2, 50)));    // replaces 1 in slot 0
  ReleaseGate();
  Drain(store);
  // The held write of id 1 finishes after slot 0 was given to id 2, so its late end must neither
  // bring id 1 back nor disturb the newer copy.
  EXPECT_FALSE(Get(store, 1, 50));
  EXPECT_EQ(Get(store, 2, 50), PatternBlob(2, 50));
  EXPECT_EQ(Get(store, 3, 50), PatternBlob(3, 50));
  // 26 + 2 * 64 = 154. Each slot holds the blob that was given it last, in spite of the older
  // writes queued for the same slots.
  EXPECT_EQ(DescribeDataFile(DataPath(64), 2),
            "size=154 used=2 tail=zero\n0 id=2 size=50 bytes=ok\n1 id=3 size=50 bytes=ok\n");
  testing_support::LogCapture cap;
  Reopen(store);
  EXPECT_TRUE(cap.Lines().empty());
  EXPECT_EQ(Get(store, 2, 50), PatternBlob(2, 50));
  EXPECT_EQ(Get(store, 3, 50), PatternBlob(3, 50));
}

TEST_F(BucketStoreTest, ReactivatingAtOnceKeepsTheFilesOpen) {
  BucketStore store;
  PrepareOne(store, 64, 4);
  ASSERT_TRUE(store.Activate());
  ASSERT_TRUE(Put(store, 1, PatternBlob(1, 50)));
  Drain(store);
  // Each round puts the activation right behind a deactivation whose disk work may still be
  // queued; a late close must not hit the files now in use again.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(store.Deactivate());
    ASSERT_TRUE(store.Activate());  // no wait for the deactivation's close
  }
  ASSERT_TRUE(Put(store, 2, PatternBlob(2, 50)));
  Drain(store);
  EXPECT_EQ(Get(store, 1, 50), PatternBlob(1, 50));
  EXPECT_EQ(Get(store, 2, 50), PatternBlob(2, 50));
  // A repeated Prepare (each new session does one) keeps the cache usable.
  store.Prepare(m_dir, "t", BucketStore::kBucketType3);
  store.Flush(true);
  ASSERT_TRUE(store.Activate());
  // 300 bytes would not fit the earlier 64-byte slots, so success shows that the buckets from the
  // second Prepare are in use.
  ASSERT_TRUE(Put(store, 3, PatternBlob(3, 300)));
  Drain(store);
  EXPECT_EQ(Get(store, 3, 300), PatternBlob(3, 300));
  store.Flush(true);
  // A put straight after Flush(true) has to work as well, with the earlier blob still readable.
  ASSERT_TRUE(Put(store, 4, PatternBlob(4, 300)));
  Drain(store);
  EXPECT_EQ(Get(store, 3, 300), PatternBlob(3, 300));
  EXPECT_EQ(Get(store, 4, 300), PatternBlob(4, 300));
}

TEST_F(BucketStoreTest, RemoveLegacyFilesRemovesTheThirteenSizesOnly) {
  // No store has made the directory yet, and the files are planted before one exists.
  ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
  const uint32_t legacy[] = {512,   1024,   2048,   4096,   8192,   16384, 32768,
                             65536, 131072, 196608, 262144, 393216, 524288};
  // Near misses that must survive: sizes not in the list, for data and for usage files, and a
  // listed size under the name "c3", which merely begins with "c".
  std::vector<std::string> kept = {DataPath(100, "c"), DataPath(786432, "c"), DataPath(512, "c3"),
                                   UsagePath(1048576, "c")};
  for (const std::string& path : kept) fclose(fopen(path.c_str(), "w"));
  for (uint32_t size : legacy) {
    fclose(fopen(DataPath(size, "c").c_str(), "w"));
    fclose(fopen(UsagePath(size, "c").c_str(), "w"));
  }
  BucketStore store;
  store.RemoveLegacyFiles(m_dir, "c");
  for (uint32_t size : legacy) {
    EXPECT_EQ(FileSize(DataPath(size, "c")), -1) << size;
    EXPECT_EQ(FileSize(UsagePath(size, "c")), -1) << size;
  }
  // The kept files were created empty, so 0 means still there and -1 would mean removed.
  for (const std::string& path : kept) EXPECT_EQ(FileSize(path), 0) << path;
}

TEST(TimeOrderedListTest, OrderSurvivesTheStampCounterWrapping) {
  // Starts just below the largest 32-bit value, so the counter wraps during the calls below.
  // Comparing stamps as plain numbers would then put the newest items first.
  TimeOrderedList list(UINT32_MAX - 3);
  for (uint16_t item : {5, 6, 7, 8}) list.Insert(item);
  EXPECT_TRUE(list.Touch(5));
  EXPECT_TRUE(list.Touch(7));
  EXPECT_FALSE(list.Touch(9));
  // Inserting an item already in the list moves it to the newest end. Oldest first: 5, 6, 7, 8
  // becomes 6, 7, 8, 5, then 6, 8, 5, 7, and now 8, 5, 7, 6.
  list.Insert(6);
  std::list<uint16_t> items;
  list.GetAllItems(items);
  EXPECT_EQ(items, (std::list<uint16_t>{8, 5, 7, 6}));
  uint16_t least = 0;
  ASSERT_TRUE(list.GetLeastRecent(&least));
  EXPECT_EQ(least, 8);
  EXPECT_TRUE(list.Erase(8));
  ASSERT_TRUE(list.GetLeastRecent(&least));
  EXPECT_EQ(least, 5);
}

TEST_F(BucketStoreTest, ConcurrentPutsAndGetsNeverServeForeignBytes) {
  BucketStore store;
  uint32_t sizes[] = {256, 2048};
  uint16_t counts[] = {12, 6};
  store.Prepare(m_dir, "t", 2, sizes, counts);
  ASSERT_TRUE(store.Activate());
  // The size follows from the id, because a get must ask for the exact size. Odd ids share 12
  // slots and even ids 6, with 20 ids each, so blobs are replaced all the time.
  auto sizeFor = [](uint64_t id) -> uint32_t { return id % 2 ? 200 : 1500; };
  std::atomic<int> bad{0};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 1500; ++i) {
        uint64_t id = 1 + rng() % 40;
        if (rng() % 3 == 0) {
          // t * 100000 + i is different for each put, as i stays below 1500, so bytes mixed from
          // two puts of one id also fail the hash.
          Put(store, id, SelfCheckingBlob(id, t * 100000 + i, sizeFor(id)));
        } else if (std::optional<std::string> got = Get(store, id, sizeFor(id))) {
          hits.fetch_add(1);
          if (!IsIntactBlobOf(id, *got)) bad.fetch_add(1);
        }
        // One thread flushes amid the traffic: with true at i = 250 and 1250, with false at 750.
        if (t == 0 && i % 500 == 250) store.Flush(i % 1000 == 250);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Drain(store);
  EXPECT_EQ(bad.load(), 0);
  // Without a single hit the check for foreign bytes would pass without having looked at anything.
  EXPECT_GT(hits.load(), 0);
  Reopen(store);
  // Which ids survived depends on timing, so a miss is fine here; what is served must be intact.
  for (uint64_t id = 1; id <= 40; ++id) {
    if (std::optional<std::string> got = Get(store, id, sizeFor(id))) {
      EXPECT_TRUE(IsIntactBlobOf(id, *got)) << id;
    }
  }
  store.Reset();
  for (uint64_t id = 1; id <= 40; ++id) EXPECT_FALSE(Get(store, id, sizeFor(id))) << id;
}

// The writer killed by the crash test: fills a small store under constant
// replacement and reports each put with a byte on its output until it is
// killed (anything else it prints goes to /dev/null).
constexpr char kCrashDirVariable[] = "BUCKET_STORE_CRASH_DIR";
// 120 ids spread evenly over six blob sizes, two sizes to a bucket, so 40 ids compete for 6, 6 and
// 4 slots and nearly each put into a full bucket replaces something.
constexpr uint32_t kCrashSizes[] = {4096, 65536, 524288};
constexpr uint16_t kCrashCounts[] = {6, 6, 4};
constexpr uint64_t kCrashIds = 120;

// Depends on the id alone, so the writer and the process that checks its files agree on the size
// without passing it along.
uint32_t CrashBlobSize(uint64_t id) {
  static const uint32_t sizes[] = {2000, 4096, 30000, 65536, 300000, 524288};
  return sizes[id % 6];
}

// The crash test's writer, run in a child process until it is killed.
TALVO_CHILD_MAIN(BucketStoreWriter) {
  const char* dir = getenv(kCrashDirVariable);
  if (!dir) return 125;
  // Keeps the real output under a new descriptor before descriptor 1 is pointed at /dev/null.
  // Stray prints on standard output would otherwise be counted as puts.
  const int ticks = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  if (ticks < 0 || devnull < 0 || dup2(devnull, 1) < 0) return 124;
  BucketStore store;
  store.Prepare(dir, "k", 3, kCrashSizes, kCrashCounts);
  if (!store.Activate()) _exit(2);
  // Seeded with the process id, so rounds normally use different sequences of puts.
  std::mt19937_64 rng(getpid());
  for (uint64_t n = 0;; ++n) {
    uint64_t id = 1 + rng() % kCrashIds;
    Put(store, id, SelfCheckingBlob(id, rng(), CrashBlobSize(id)));
    uint64_t other = 1 + rng() % kCrashIds;
    if (std::optional<std::string> got = Get(store, other, CrashBlobSize(other))) {
      // The writer checks its own reads too. Leaving with a code makes the parent's check for
      // death by SIGKILL fail.
      if (!IsIntactBlobOf(other, *got)) _exit(3);
    }
    // Flushes after each 16 puts, with true each fourth time (n = 63, 127, ...), and then waits.
    // In between, writes can pile up, so a kill may strike while some are unfinished.
    if (n % 16 == 15) {
      store.Flush(n % 64 == 63);
      store.WaitForDiskTasksForTesting(kWaitMs);
    }
    char tick = '.';
    if (write(ticks, &tick, 1) != 1) _exit(4);
  }
}

TEST_F(BucketStoreTest, KilledWriterNeverLeavesForeignBytesUnderAnId) {
  std::string dir = m_dir + "/crash";
  std::string childTmp = platform::AppDataRoot() + "/child-tmp";
  // The child gets its own temporary directory, apart from the store's files.
  ASSERT_EQ(mkdir(childTmp.c_str(), 0700), 0);
  const std::vector<std::string> environment = {std::string(kCrashDirVariable) + "=" + dir,
                                                "TMPDIR=" + childTmp};

  int totalHits = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing_support::ChildProcess writer;
    // Starts this same test program again; the argument selects the writer defined above.
    ASSERT_TRUE(writer.Start({"/proc/self/exe", "--child=BucketStoreWriter"},
                             testing_support::ChildProcess::kStdout, environment));
    // Kill after a varying number of puts, mid-stream.
    const size_t target = 40 + (round * 53) % 150;
    // Each byte of output stands for one finished loop of the writer. The target is 40 in round 0,
    // 93 in round 1, 146 in round 2, and 49 in round 3, where 159 % 150 leaves 9.
    ASSERT_TRUE(writer.ReadUntil([&] { return writer.Output().size() >= target; }, kWaitMs))
        << "the writer stopped or stalled after " << writer.Output().size() << " puts";
    writer.Signal(SIGKILL);
    ASSERT_TRUE(writer.WaitForExit(kWaitMs));
    // Shows that the writer was still running when killed; one of its own exit codes would mean an
    // activation, read or output error.
    ASSERT_EQ(writer.ExitSignal(), SIGKILL) << "the writer stopped on its own";

    BucketStore store;
    // The files are opened after the writer has gone, so two processes don't use them at once. The
    // directory is kept between rounds, so a later writer starts from what earlier kills left.
    store.Prepare(dir, "k", 3, kCrashSizes, kCrashCounts);
    ASSERT_TRUE(store.Activate());
    for (uint64_t id = 1; id <= kCrashIds; ++id) {
      // A miss is allowed, since a write cut off by the kill may lose its blob. Bytes of another
      // id or of a half-written blob are not.
      if (std::optional<std::string> got = Get(store, id, CrashBlobSize(id))) {
        ++totalHits;
        EXPECT_TRUE(IsIntactBlobOf(id, *got)) << "id " << id;
      }
    }
  }
  // Counted over all rounds, as a single round may find little; some blobs must have survived for
  // the checks above to mean anything.
  EXPECT_GT(totalHits, 0);
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

TEST_F(BucketStoreTest, RemovedBlobsAreGoneNowAndAfterARestart) {
  BucketStore store;
  PrepareOne(store, 64, 4);
  ASSERT_TRUE(store.Activate());
  // The two blobs differ in content and size, and both fit the 64-byte slots.
  const std::string a(40, 'a');
  const std::string b(30, 'b');
  ASSERT_TRUE(Put(store, 1, a));
  ASSERT_TRUE(Put(store, 2, b));
  // Removed while its write may still be queued, and once it is on disk.
  EXPECT_TRUE(store.RemoveData(1, 40));
  // Lets the queued write of id 1 run out after its removal; it must not bring the blob back.
  Drain(store);
  EXPECT_TRUE(store.RemoveData(2, 30));
  // True is given just when something was removed: a second removal, an unknown id and a size of 0
  // give false.
  EXPECT_FALSE(store.RemoveData(2, 30));
  EXPECT_FALSE(store.RemoveData(3, 10));
  EXPECT_FALSE(store.RemoveData(1, 0));
  EXPECT_FALSE(Get(store, 1, 40));
  EXPECT_FALSE(Get(store, 2, 30));
  // The restart reads the files alone, so these misses show that the removal reached the disk and
  // not just memory.
  Reopen(store);
  EXPECT_FALSE(Get(store, 1, 40));
  EXPECT_FALSE(Get(store, 2, 30));
  // A blob put again under the id is served again.
  ASSERT_TRUE(Put(store, 2, b));
  EXPECT_EQ(b, Get(store, 2, 30));
}

}  // namespace
}  // namespace quorvex
