/*
 * Tests a text configuration reader and the profiling output of a debug singleton. The
 * configuration tests write a file into a temporary directory and read it back in one of two ways:
 * through the shared instance, after pointing it at that path, or through a local object built
 * from the path. The debug tests work on process-wide state, so a test that attaches a collector
 * has to detach it again.
 */
#include "protocol/RepConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "protocol/RepDebug.h"
#include "testing/fakes/TempDir.h"

namespace quorvex {
namespace {

class RepConfigTest : public ::testing::Test {
 protected:
  // The destructor body runs before m_dir is destroyed, so the shared instance is reset while the
  // test's directory still exists.
  ~RepConfigTest() override { RepConfig::ResetForTesting(nullptr); }

  // The file name is fixed and "wb" truncates, so a second call in a test replaces the first
  // content. Binary mode keeps "\r\n" as written.
  std::string Write(const std::string& content) {
    std::string path = m_dir.path() + "/zev-protocol.conf";
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
    return path;
  }

  testing_support::TempDir m_dir;
};

TEST_F(RepConfigTest, DefaultPathIsTheSystemFile) { EXPECT_STREQ("/etc/zev-protocol.conf", s_configFileName); }

TEST_F(RepConfigTest, MissingFileAnswersAbsentAndLeavesOutputsUntouched) {
  RepConfig::ResetForTesting((m_dir.path() + "/nothing.conf").c_str());
  RepConfig* config = RepConfig::Instance();
  int interval = 10;
  bool noCompression = false;
  std::string text = "keep";
  EXPECT_FALSE(config->Query("REPLICATION_INTERVAL", interval));
  EXPECT_FALSE(config->Query("NO_DATA_COMPRESSION", noCompression));
  EXPECT_FALSE(config->Query("SO_SNDBUF", text));
  EXPECT_EQ(10, interval);
  EXPECT_FALSE(noCompression);
  EXPECT_EQ("keep", text);
}

TEST_F(RepConfigTest, InstanceReadsTheConfiguredFileOnce) {
  std::string path = Write("REPLICATION_INTERVAL = 25\nNO_DATA_COMPRESSION=yes\n");
  // The file has to be written before this point, since the instance keeps what it read first.
  RepConfig::ResetForTesting(path.c_str());
  int interval = 0;
  ASSERT_TRUE(RepConfig::Instance()->Query("REPLICATION_INTERVAL", interval));
  EXPECT_EQ(25, interval);
  bool noCompression = false;
  ASSERT_TRUE(RepConfig::Instance()->Query("NO_DATA_COMPRESSION", noCompression));
  EXPECT_TRUE(noCompression);
  // A change to the file is not seen until the next start.
  Write("REPLICATION_INTERVAL 99\n");
  ASSERT_TRUE(RepConfig::Instance()->Query("REPLICATION_INTERVAL", interval));
  EXPECT_EQ(25, interval);
}

TEST_F(RepConfigTest, LinesSplitOnBlanksTabsAndEquals) {
  // "KEY " takes 4 characters, so the whole line is 1500 long and exceeds one read of 1023.
  std::string longValue(1500 - 4, 'v');
  // Only the first two tokens of a line count, so B is "2". A key without a value is absent, and
  // the later D wins. A carriage return is no separator and stays in E's value, and "#" is an
  // ordinary key.
  RepConfig config(Write("A=1\n"
                         "  B \t=\t 2 extra tokens\n"
                         "C 3\n"
                         "TCP_NODELAY\n"
                         "D = first\n"
                         "D = second\n"
                         "E\tx\r\n"
                         "# note here\n"
                         "KEY " + longValue + "\n")
                             .c_str());
  struct Case {
    const char* key;
    bool present;
    const char* value;
  };
  const Case cases[] = {
      {"A", true, "1"},         {"B", true, "2"},       {"C", true, "3"},     {"TCP_NODELAY", false, ""},
      {"D", true, "second"},    {"E", true, "x\r"},     {"#", true, "note"},  {"a", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A failed query must leave this text in place; the empty value in the absent rows is not
    // compared.
    std::string value = "untouched";
    EXPECT_EQ(c.present, config.Query(c.key, value));
    EXPECT_EQ(c.present ? std::string(c.value) : std::string("untouched"), value);
  }
  // 1023 characters per read: the long line's first piece holds the key and
  // 1019 value bytes; its rest becomes a line of its own (one token, skipped).
  std::string value;
  ASSERT_TRUE(config.Query("KEY", value));
  EXPECT_EQ(1019u, value.size());
}

TEST_F(RepConfigTest, IntegerAndBooleanConversions) {
  // A number is read as far as it goes: "-7x" gives -7, and "abc" gives 0 yet still counts as
  // found. "0yes" is false despite its ending.
  RepConfig config(Write("I1 25\nI2 abc\nI3 -7x\nI4 +12\n"
                         "B1 yes\nB2 1\nB3 true\nB4 no\nB5 N\nB6 n\nB7 0\nB8 0yes\n")
                       .c_str());
  const std::pair<const char*, int> ints[] = {{"I1", 25}, {"I2", 0}, {"I3", -7}, {"I4", 12}};
  for (auto [key, expected] : ints) {
    int value = 1234;
    EXPECT_TRUE(config.Query(key, value)) << key;
    EXPECT_EQ(expected, value) << key;
  }
  const std::pair<const char*, bool> bools[] = {{"B1", true},  {"B2", true},  {"B3", true},  {"B4", false},
                                                {"B5", false}, {"B6", false}, {"B7", false}, {"B8", false}};
  for (auto [key, expected] : bools) {
    // Starting from the opposite value shows that the query really wrote its result.
    bool value = !expected;
    EXPECT_TRUE(config.Query(key, value)) << key;
    EXPECT_EQ(expected, value) << key;
  }
}

class LineCollector : public RepProfileCollector {
 public:
  void OnProfileLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

TEST(RepDebugTest, SwitchIsOffAndNoCollectorIsAttached) {
  EXPECT_FALSE(RepDebug::Instance()->ProfilePackageTransmitionDelay());
  RepMessageProfileData data;
  data.SetTimestamp(RepMessage::PROFILE_EVENT_SEND_TO_CONTEXT, TickTimestamp(5));
  EXPECT_FALSE(RepDebug::Instance()->AddProfileData(data));
}

TEST(RepDebugTest, ProfileLineListsEventsSequencesSizeAndTag) {
  LineCollector collector;
  RepDebug::Instance()->SetCollectorForTesting(&collector);
  RepMessageProfileData data;
  data.SetConnectionId(1);
  data.SetTimestamp(RepMessage::PROFILE_EVENT_SEND_TO_CONTEXT, TickTimestamp(11));
  data.SetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_HANDLED, TickTimestamp(1212));
  data.SetTimestamp(RepMessage::PROFILE_EVENT_USER_ENCODE_VIDEO, TickTimestamp(66));
  data.SetFirstSequence(3);
  data.SetLastSequence(65535);
  data.SetSize(4096);
  data.SetTag(RepMessageProfileData::StringToTag("FVDO"));
  EXPECT_TRUE(RepDebug::Instance()->AddProfileData(data));
  RepMessageProfileData bare;
  EXPECT_TRUE(RepDebug::Instance()->AddProfileData(bare));
  // Detach before the assertions: a failing ASSERT returns at once, and the singleton would keep a
  // pointer to the destroyed local collector.
  RepDebug::Instance()->SetCollectorForTesting(nullptr);
  ASSERT_EQ(2u, collector.lines.size());
  // Twelve event columns come first, here 11, ten zeros and 1212, then both sequences, size and
  // tag. The bare record ends after its empty tag, without the three further columns that close
  // this line with 66.
  EXPECT_EQ("B\t11\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1212\t3\t65535\t4096\tFVDO\t0\t0\t66\n", collector.lines[0]);
  EXPECT_EQ("A\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t\n", collector.lines[1]);
}

}  // namespace
}  // namespace quorvex
