/*
 * Checks the device facts from two sides: the parsers get made-up meminfo text and a made-up
 * network interface tree, while the live facts are compared with what Python reads from the same
 * machine. Values that move between two readings are only held to bounds.
 */
#include "platform/services/DeviceFacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "testing/peers/PythonOracle.h"

namespace platform::services {
namespace {

// The kB figures are multiplied by 1024 and must not be cut to 32 bits: 4194305 kB is 4294968320
// bytes, which would shrink to 1024. "Mem" begins three of the lines but is no whole field name,
// so it finds nothing.
TEST(DeviceFactsTest, MeminfoFieldsAreSixtyFourBitBytes) {
  const std::string text =
      "MemTotal:       16318412 kB\n"
      "MemFree:          123456 kB\n"
      "MemAvailable:    4194305 kB\n"
      "Huge:         4294967296 kB\n"
      "Broken:\n";
  struct Case {
    const char* field;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"MemTotal", uint64_t(16318412) * 1024},
      {"MemFree", uint64_t(123456) * 1024},
      {"MemAvailable", uint64_t(4194305) * 1024},  // just above 4 GiB
      {"Huge", uint64_t(4294967296) * 1024},
      {"Broken", std::nullopt},
      {"Missing", std::nullopt},
      {"Mem", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMeminfoBytes(text, c.field), c.bytes) << c.field;
}

TEST(DeviceFactsTest, WifiMacComesFromTheFirstWirelessInterface) {
  const std::string root = AppDataRoot() + "/sys-class-net";
  ASSERT_TRUE(WriteFileAtomically(root + "/eth0/address", "00:11:22:33:44:55\n"));
  EXPECT_EQ(WifiMacUnder(root), "");
  ASSERT_TRUE(WriteFileAtomically(root + "/wlp2s0/address", "a4:5e:60:0b:Cc:0d\n"));
  // The address file is written first because that also creates the interface's directory, without
  // which mkdir would fail. This subdirectory is what sets wlp2s0 apart from eth0.
  ASSERT_EQ(mkdir((root + "/wlp2s0/wireless").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomically(root + "/wlx9/address", "ff:ff:ff:ff:ff:ff\n"));
  ASSERT_EQ(mkdir((root + "/wlx9/phy80211").c_str(), 0755), 0);
  // The colons and the line end are dropped and the letters raised to capitals.
  EXPECT_EQ(WifiMacUnder(root), "A45E600BCC0D");
  EXPECT_EQ(WifiMacUnder(root + "/missing"), "");
  for (const char* bad : {"", "00:11:22", "zz:11:22:33:44:55", "00:11:22:33:44:55:66"}) EXPECT_EQ(CompactMac(bad), "") << bad;
}

TEST(DeviceFactsTest, SystemFactsEqualWhatPythonReads) {
  SystemDeviceFacts facts;
  // The directory must exist before statvfs can be asked about it.
  MakeDirectories(AppDataRoot());
  std::string out;
  ASSERT_TRUE(testing_support::RunPython(R"(
import os, sys
root = sys.stdin.read()
total = [int(l.split()[1]) * 1024 for l in open('/proc/meminfo') if l.startswith('MemTotal:')][0]
st = os.statvfs(root)
print(total, st.f_blocks * st.f_frsize, os.uname().sysname, os.uname().release, os.uname().machine)
)",
                                         AppDataRoot(), out));
  EXPECT_EQ(out, std::to_string(facts.PhysicalMemory()) + " " + std::to_string(facts.DiskSize()) + " " +
                     facts.OsName() + " " + facts.OsVersion() + " " + facts.HardwareId() + "\n");
  // Free memory and disk space change from moment to moment, so comparing them with a second
  // reading would fail at random.
  EXPECT_GT(facts.AvailableMemory(), 0u);
  EXPECT_LE(facts.AvailableMemory(), facts.PhysicalMemory());
  EXPECT_GT(facts.ResidentSize(), 0u);
  EXPECT_GT(facts.DiskAvailable(), 0u);
}

}  // namespace
}  // namespace platform::services
