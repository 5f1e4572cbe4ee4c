/*
 * Checks the parsers of Linux's meminfo and statm text on fixed strings, then takes one real
 * snapshot of the running machine.
 */
#include "platform/foundation/MemoryStatus.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(MemoryStatusTest, MeminfoCountsAreSixtyFourBitBytes) {
  // 20 TiB of RAM: every count is past 32 bits once turned into bytes.
  const char* text =
      "MemTotal:       21474836480 kB\n"
      "MemFree:        8589934592 kB\n"
      "MemAvailable:   9000000000 kB\n"
      "Active:         4294967296 kB\n"
      "Inactive:       2147483648 kB\n"
      "Unevictable:          1024 kB\n"
      "SUnreclaim:           2048 kB\n"
      "KernelStack:           512 kB\n"
      "PageTables:            256 kB\n";
  uint64_t used = 0, free = 0;
  ASSERT_TRUE(ParseMeminfo(text, &used, &free));
  EXPECT_EQ(free, 8589934592ull * 1024);
  // Used memory is the sum of six fields, not MemTotal less MemFree, and MemAvailable plays no
  // part in either result.
  EXPECT_EQ(used, (4294967296ull + 2147483648ull + 1024 + 2048 + 512 + 256) * 1024);
}

TEST(MemoryStatusTest, MeminfoWithoutNeededFieldsIsRejected) {
  uint64_t used = 7, free = 7;
  EXPECT_FALSE(ParseMeminfo("", &used, &free));
  EXPECT_FALSE(ParseMeminfo("MemFree: 10 kB\nActive: 5 kB\n", &used, &free));
  EXPECT_FALSE(ParseMeminfo("MemFree: x kB\nActive: 5 kB\nInactive: 1 kB\n", &used, &free));
  // The starting sevens survive, so a rejected text leaves both outputs untouched.
  EXPECT_EQ(used, 7u);
  EXPECT_EQ(free, 7u);
  // The other used-memory fields may be absent and count as zero, and the last line needs no
  // newline: 5 + 1 = 6 kB used.
  EXPECT_TRUE(ParseMeminfo("MemFree: 10 kB\nActive: 5 kB\nInactive: 1 kB", &used, &free));
  EXPECT_EQ(used, 6u * 1024);
  EXPECT_EQ(free, 10u * 1024);
}

TEST(MemoryStatusTest, StatmResidentPages) {
  uint64_t resident = 0;
  ASSERT_TRUE(ParseStatm("123456 2000000 300 10 0 500 0\n", 65536, &resident));
  // The second field counts pages, so it is multiplied by the page size passed in.
  EXPECT_EQ(resident, 2000000ull * 65536);
  EXPECT_FALSE(ParseStatm("", 4096, &resident));
  EXPECT_FALSE(ParseStatm("123", 4096, &resident));
}

TEST(MemoryStatusTest, SnapshotReadsThisMachine) {
  MemorySnapshot snapshot = ReadMemorySnapshot();
  EXPECT_GT(snapshot.physical, 0u);
  EXPECT_GT(snapshot.processResident, 0u);
  EXPECT_LE(snapshot.free, snapshot.physical);
}

}  // namespace
}  // namespace platform
