/*
 * Checks what LogManager writes and where: the text of its lines, the log files that batches are
 * saved to, and the backup files read back through GetBackupLog. Tests print through channels and
 * then look at the captured debug log, the current log file or the backup text. The fake clock
 * stands still unless a test moves it, so stamps, durations and backup file names can be compared
 * exactly. The manager is one shared instance whose first use writes a start line, which is why
 * line counts and indexes here are one higher than the number of lines a test prints.
 */
#include "client/session/LogManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "base/task/CompletionEvent.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace {

// A file that can't be opened reads as empty text, so a caller polling for a line may ask before
// the file exists.
std::string ReadAll(const FileSystem::PathString& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

// A newline at the end adds no empty last line, while empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Gives the %p form of an address, as it stands between the braces of a timing line.
std::string Pointer(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

class LogManagerTest : public ::testing::Test {
 protected:
  // Runs after the clock and capture members are built, so the next manager takes its start time
  // from the fake clock. TearDown drops the manager while both still exist.
  void SetUp() override { LogManager::ResetForTesting(); }
  void TearDown() override { LogManager::ResetForTesting(); }

  // Lines of the debug log that carry a channel stamp.
  std::vector<std::string> ChannelLines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture.Lines()) {
      // A stamped line starts with the digit of its time, which leaves out the manager's own notes
      // such as "LogManager::AutoSaveLog by lines." The cast is needed because isdigit is
      // undefined for negative char values.
      if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) &&
          line.find("] ") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Sorted, so that a test can index the names whatever order the directory listing has.
  std::vector<FileSystem::PathString> Files(const FileSystem::PathString& dir) const {
    auto names = FileSystem::Instance()->GetFilesInDirectory(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::FakeClock clock;
  testing_support::LogCapture capture;
};

TEST_F(LogManagerTest, LinesCarryTheTimeSinceStartAndTheChannel) {
  // The instance has to exist before the clock moves, as stamps count from its creation.
  LogManager* log = LogManager::Instance();
  // 3723456 ms is 3600000 + 120000 + 3000 + 456, hence 01:02:03.456.
  clock.AdvanceMillis(3723456);
  log->Channel("session")->Printf("hello %d", 7);
  // Hours run on past 24 and past two digits: 100 more of them give 101:02:03.456.
  clock.AdvanceMillis(100LL * 3600000);
  log->Channel("gd")->Printf("later");
  std::vector<std::string> lines = ChannelLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "00:00:00.000 [log] LogManager start at local GMT 2024/01/01 00:00:00");
  EXPECT_EQ(lines[1], "01:02:03.456 [session] hello 7");
  EXPECT_EQ(lines[2], "101:02:03.456 [gd] later");
  EXPECT_EQ(TimeDiffString(59999), "00:00:59.999");
}

TEST_F(LogManagerTest, TimingPrefixes) {
  // The object's address is the key of its timing. Start stores the time, Mark reads it, and End
  // reads and drops it; the number printed is the seconds since the stored start.
  LogChannel* channel = LogManager::Instance()->Channel("zev");
  int a = 0, b = 0, c = 0;
  std::string pa = Pointer(&a), pb = Pointer(&b), pc = Pointer(&c);
  channel->Start(&a, "begin");
  clock.AdvanceMillis(1234);
  channel->Mark(&a, "mid");
  // A second Start without an End is flagged with ?MissEnd and sets the time anew, so the End 5 ms
  // later shows +0.005 and not +1.239.
  channel->Start(&a, "again");
  clock.AdvanceMillis(5);
  channel->End(&a, "done");
  // A Mark without a Start counts as one: it is written with S and its time is kept, so the End
  // shows +2.500.
  channel->Mark(&b, "orphan");
  clock.AdvanceMillis(2500);
  channel->End(&b, "orphan done");
  // An End without a Start keeps nothing, which is why the next End of the same object is flagged
  // again.
  channel->End(&c, "never started");
  channel->End(&c, "still not");

  std::vector<std::string> lines = ChannelLines();
  std::vector<std::string> expected = {
      "{" + pa + "}S|+0.000| begin",
      "{" + pa + "} |+1.234| mid",
      "{" + pa + "}S|+0.000|?MissEnd again",
      "{" + pa + "}E|+0.005| done",
      "{" + pb + "}S|+0.000|?MissStart orphan",
      "{" + pb + "}E|+2.500| orphan done",
      "{" + pc + "}E|+0.000|?MissStart never started",
      "{" + pc + "}E|+0.000|?MissStart still not",
  };
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    // Cuts off the time and channel stamp; the index is shifted by one for the manager's start
    // line.
    EXPECT_EQ(lines[i + 1].substr(lines[i + 1].find("] ") + 2), expected[i]) << i;
  }
}

// Past the bound of objects timed at once, a new object's line is written
// but its time not kept; room made by an end lets the next one be timed.
TEST_F(LogManagerTest, ObjectsTimedAtOnceKeepTheirBound) {
  LogChannel* channel = LogManager::Instance()->Channel("bounded");
  // With two places, a and b are timed while c and d are not. The End of c therefore finds no
  // start, and the End of a frees a place. The second Start of d carries no ?MissEnd because its
  // first was never stored, and it ends 3 ms later with +0.003.
  channel->SetMaxMarks(2);
  int a = 0, b = 0, c = 0, d = 0;
  channel->Start(&a, "a");
  channel->Start(&b, "b");
  channel->Start(&c, "c");  // not timed
  channel->Start(&d, "d");  // not timed either; no second note
  clock.AdvanceMillis(7);
  channel->End(&c, "c done");
  channel->End(&a, "a done");
  channel->Start(&d, "d again");
  clock.AdvanceMillis(3);
  channel->End(&d, "d done");

  std::vector<std::string> expected = {
      "{" + Pointer(&a) + "}S|+0.000| a",
      "{" + Pointer(&b) + "}S|+0.000| b",
      "{" + Pointer(&c) + "}S|+0.000| c",
      "{" + Pointer(&d) + "}S|+0.000| d",
      "{" + Pointer(&c) + "}E|+0.000|?MissStart c done",
      "{" + Pointer(&a) + "}E|+0.007| a done",
      "{" + Pointer(&d) + "}S|+0.000| d again",
      "{" + Pointer(&d) + "}E|+0.003| d done",
  };
  std::vector<std::string> lines = ChannelLines();
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i + 1].substr(lines[i + 1].find("] ") + 2), expected[i]) << i;
  }
  // Both c and d were turned away, but the bound is noted only once.
  size_t notes = 0;
  for (const std::string& line : capture.Lines()) notes += line.find("new ones are not timed") != std::string::npos;
  EXPECT_EQ(notes, 1u);
}

// Stamp differences hold at the ends of the range instead of overflowing.
TEST(MonotonicStampTest, DifferencesSaturate) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // The true result of max - (-1), and of 0 - min, is one more than int64_t can hold, so it stays
  // at max; min - 1 stays at min. Small differences keep their sign, as in 3 - 5 = -2.
  struct Case {
    int64_t a, b, difference;
  } cases[] = {{5, 3, 2}, {3, 5, -2}, {max, -1, max}, {min, 1, min}, {0, min, max}, {max, min, max}, {min, max, min}};
  for (const Case& c : cases) {
    EXPECT_EQ(MonotonicStamp::FromMillis(c.a) - MonotonicStamp::FromMillis(c.b), c.difference) << c.a << " " << c.b;
  }
}

// The 1022 characters cover the whole line with its stamp, channel and prefix, so the cut always
// falls on the message's tail. Plain, timed and alert lines take different calls and are each
// tried.
TEST_F(LogManagerTest, LongLinesAreCutTo1022Characters) {
  LogManager* log = LogManager::Instance();
  log->Channel("session")->Printf("%s", std::string(2000, 'x').c_str());
  int object = 0;
  log->Channel("session")->Start(&object, "%s", std::string(2000, 'y').c_str());
  log->LogAlert("%s", std::string(2000, 'z').c_str());
  std::vector<std::string> lines = ChannelLines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(lines[i].size(), 1022u) << i;
  EXPECT_EQ(lines[3].rfind("00:00:00.000 [log] LogAlert?msg=zzz", 0), 0u);
}

TEST_F(LogManagerTest, PolicyOneKeepsOnlyLogChannelLinesInFiles) {
  // No policy is set here, so the first half runs under the default one. It filters log files
  // only: the backup holds the private line too.
  LogManager* log = LogManager::Instance();
  log->Channel("session")->Printf("private");
  log->Channel("log")->Printf("public");
  log->SaveLog(true);
  std::string file = ReadAll(log->GetCurrentLogFileForTesting());
  EXPECT_EQ(file.find("private"), std::string::npos);
  EXPECT_NE(file.find("[log] public\n"), std::string::npos);
  EXPECT_NE(file.find("LogManager start at local GMT"), std::string::npos);
  std::string backup;
  EXPECT_TRUE(log->GetBackupLog(backup));
  EXPECT_NE(backup.find("[session] private\n"), std::string::npos);
  EXPECT_NE(backup.find("[log] public\n"), std::string::npos);

  // A line is judged by the policy in force when it is printed, not when it is saved: "nothing"
  // stays out of the file although the policy is All by the time of the save.
  log->SetUploadPolicy(LogManager::UploadPolicyNone);
  log->Channel("log")->Printf("nothing");
  log->SetUploadPolicy(LogManager::UploadPolicyAll);
  log->Channel("session")->Printf("everything");
  log->SaveLog(true);
  file = ReadAll(log->GetCurrentLogFileForTesting());
  EXPECT_EQ(file.find("nothing"), std::string::npos);
  EXPECT_NE(file.find("[session] everything\n"), std::string::npos);
}

TEST_F(LogManagerTest, The301stPendingLineForcesASave) {
  LogManager* log = LogManager::Instance();
  log->SetUploadPolicy(LogManager::UploadPolicyAll);
  // The start line is the first pending line.
  for (int i = 2; i <= 300; ++i) log->Channel("gd")->Printf("line %d", i);
  EXPECT_FALSE(capture.Contains("LogManager::AutoSaveLog by lines."));
  log->Channel("gd")->Printf("line 301");
  EXPECT_TRUE(capture.Contains("LogManager::AutoSaveLog by lines."));
  // The triggered save may still be queued on the task runner, so the file is read only after a
  // flush.
  LogManager::FlushForTesting();
  std::vector<std::string> lines = SplitLines(ReadAll(log->GetCurrentLogFileForTesting()));
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[300], "00:00:00.000 [gd] line 301");
}

TEST_F(LogManagerTest, LogFilesAndTheirDirectoriesAreTheUsersAlone) {
  // Without a umask to narrow them, the modes are the ones the log asks for;
  // a directory left open to others by an older run is narrowed as well.
  struct Umask {
    // The umask belongs to the whole process; the destructor puts it back even when an ASSERT
    // leaves the test early.
    mode_t old = umask(0);
    ~Umask() { umask(old); }
  } noMask;
  const FileSystem::PathString logs = LogManager::LogDirectory();
  ASSERT_TRUE(FileSystem::Instance()->ForceCreateDirectory(logs, 0755));
  // Sets the wide mode explicitly, before the manager is created, so that the 0700 found later
  // must be the manager's doing.
  ASSERT_EQ(chmod(logs.c_str(), 0755), 0);
  LogManager* log = LogManager::Instance();
  log->SetUploadPolicy(LogManager::UploadPolicyAll);
  // 301 lines: a save of the current file and one backup file.
  for (int i = 2; i <= 301; ++i) log->Channel("gd")->Printf("line %d", i);
  LogManager::FlushForTesting();
  auto modeOf = [](const std::string& path) {
    struct stat st;
    // lstat looks at the entry itself and not at a link's target. The mask keeps the set-id and
    // sticky bits in the comparison, and -1 for a missing path equals no expected mode.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  EXPECT_EQ(modeOf(logs.GetString()), 0700);
  EXPECT_EQ(modeOf(log->GetCurrentLogFileForTesting().GetString()), 0600);
  const FileSystem::PathString backups = LogManager::BackupLogDirectory();
  EXPECT_EQ(modeOf(backups.GetString()), 0700);
  const auto files = Files(backups);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(modeOf(backups.Append(files[0]).GetString()), 0600);
}

TEST_F(LogManagerTest, The256thLineWritesOneBackupFile) {
  LogManager* log = LogManager::Instance();
  // The start line is the first line, so 255 printed lines fill the file of 256.
  for (int i = 2; i <= 256; ++i) log->Channel("session")->Printf("line %d", i);
  auto files = Files(LogManager::BackupLogDirectory());
  ASSERT_EQ(files.size(), 1u);
  // The file is named after the second it was written in: 1704067200 is 2024/01/01 00:00:00 GMT,
  // where the clock stands.
  EXPECT_EQ(files[0].GetString(), std::to_string(1704067200));
  std::string backup;
  log->GetBackupLog(backup);
  std::vector<std::string> lines = SplitLines(backup);
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines[0], "00:00:00.000 [log] LogManager start at local GMT 2024/01/01 00:00:00");
  EXPECT_EQ(lines[255], "00:00:00.000 [session] line 256");
}

TEST_F(LogManagerTest, SevenBackupFilesGiveOldestSkipAndNewestFour) {
  LogManager* log = LogManager::Instance();
  // All seven files are written within one second: none may replace another.
  for (int i = 2; i <= 7 * 256 + 10; ++i) log->Channel("session")->Printf("n%d", i);
  auto files = Files(LogManager::BackupLogDirectory());
  ASSERT_EQ(files.size(), 7u);
  std::string backup;
  log->GetBackupLog(backup);
  std::vector<std::string> lines = SplitLines(backup);
  // Of 1802 lines, 1792 are in the seven files and 10 are still in memory. The backup text has the
  // oldest file (256), the skip line, the newest four files (1024) and those 10, which makes 1291;
  // files two and three are left out.
  ASSERT_EQ(lines.size(), 256u + 1 + 4 * 256 + 10);
  EXPECT_EQ(lines[255], "00:00:00.000 [session] n256");
  EXPECT_EQ(lines[256], "( --- Skip --- )");
  // The newest four files are the fourth to seventh: lines 769 onwards.
  EXPECT_EQ(lines[257], "00:00:00.000 [session] n769");
  EXPECT_EQ(lines.back(), "00:00:00.000 [session] n" + std::to_string(7 * 256 + 10));
}

// A backup file longer than any written here (put there by someone else)
// is read only up to the bound, with one line saying so.
TEST_F(LogManagerTest, BackupFilesAreReadUpToTheBound) {
  LogManager* log = LogManager::Instance();
  FileSystem* fs = FileSystem::Instance();
  // The files are put in place after Instance(), because a new manager empties the backup
  // directory.
  fs->ForceCreateDirectory(LogManager::BackupLogDirectory(), 0777);
  const std::string big(3 * LogManager::kMaxBackupFileBytes, 'z');
  ASSERT_TRUE(fs->SaveToFile(LogManager::BackupLogDirectory().Append("1"), big));
  ASSERT_TRUE(fs->SaveToFile(LogManager::BackupLogDirectory().Append("2"), "small\n"));
  // The big file is three times the default bound. The default and 1000 both cut it; a bound equal
  // to its size reads it whole and leaves no note.
  struct Case {
    size_t bound;
    size_t zeds;
  } cases[] = {{LogManager::kMaxBackupFileBytes, LogManager::kMaxBackupFileBytes}, {1000, 1000}, {big.size(), big.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    log->SetMaxBackupReadBytes(c.bound);
    capture.Clear();
    std::string backup;
    log->GetBackupLog(backup);
    // Only the big file contains a 'z', so the count is the number of bytes read from it.
    EXPECT_EQ(std::count(backup.begin(), backup.end(), 'z'), static_cast<long>(c.zeds));
    EXPECT_NE(backup.find("small\n"), std::string::npos);
    size_t notes = 0;
    for (const std::string& line : capture.Lines()) notes += line.find("read only the first") != std::string::npos;
    EXPECT_EQ(notes, c.zeds < big.size() ? 1u : 0u);
  }
}

// A backup directory holding more files than the listing keeps is listed up
// to the bound, newest kept: the oldest listed stands for the oldest, with one
// line saying so.
TEST_F(LogManagerTest, BackupListingKeepsTheNewestFilesUpToTheBound) {
  LogManager* log = LogManager::Instance();
  FileSystem* fs = FileSystem::Instance();
  const FileSystem::PathString dir = LogManager::BackupLogDirectory();
  struct Case {
    size_t bound;  // 0: the default
    size_t files;
  } cases[] = {{0, LogManager::kDefaultMaxBackupFilesListed + 3}, {6, 10}, {6, 6}, {2, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    fs->RemoveAllFilesInDirectory(dir);
    fs->ForceCreateDirectory(dir, 0777);
    // Names as the manager writes them: the second, then a sequence number.
    for (size_t i = 0; i < c.files; ++i) {
      char name[32];
      // The zero padding makes the names sort in the order they were written, 000009 before
      // 000010.
      snprintf(name, sizeof name, "1700000000-%06zu", i);
      FILE* file = fopen(dir.Append(name).c_str(), "w");
      ASSERT_NE(file, nullptr);
      fprintf(file, "f%zu\n", i);
      fclose(file);
    }
    // A bound below 5 is raised to 5, the oldest file plus the newest four, so the case {2, 8}
    // expects a listing of five.
    const size_t bound = c.bound ? std::max<size_t>(c.bound, 5) : LogManager::kDefaultMaxBackupFilesListed;
    log->SetMaxBackupFilesListed(c.bound ? c.bound : LogManager::kDefaultMaxBackupFilesListed);
    capture.Clear();
    std::string backup;
    log->GetBackupLog(backup);
    // For 10 files and a bound of 6 the oldest listed is f4; six are listed, so f4 is followed by
    // the skip line and f6 to f9. For 8 files and a bound of 2 it is f3, and f4 to f7 follow
    // without a skip line.
    const size_t oldest = c.files > bound ? c.files - bound : 0;
    std::string expected = "f" + std::to_string(oldest) + "\n";
    if (c.files - oldest > 5) expected += "( --- Skip --- )\n";
    for (size_t i = std::max(oldest + 1, c.files - 4); i < c.files; ++i) expected += "f" + std::to_string(i) + "\n";
    // Only the beginning is compared, since lines still in memory, such as the start line, come
    // after the files.
    EXPECT_EQ(backup.substr(0, expected.size()), expected);
    size_t notes = 0;
    for (const std::string& line : capture.Lines()) notes += line.find("backup files.") != std::string::npos;
    EXPECT_EQ(notes, c.files > bound ? 1u : 0u);
  }
  log->SetMaxBackupFilesListed(LogManager::kDefaultMaxBackupFilesListed);
}

TEST_F(LogManagerTest, LogFilesRollPast65536Bytes) {
  LogManager* log = LogManager::Instance();
  log->SetUploadPolicy(LogManager::UploadPolicyAll);
  std::string chunk(200, 'a');
  for (int round = 0; round < 3; ++round) {
    // Each line takes 219 bytes: 18 of stamp and channel, 200 of text and the newline. A round
    // adds 24090, so two rounds stay below 65536 and the third ends at over 72000.
    for (int i = 0; i < 110; ++i) log->Channel("gd")->Printf("%s", chunk.c_str());
    log->SaveLog(true);
  }
  FileSystem::PathString first = log->GetCurrentLogFileForTesting();
  // A batch is not split at the limit: the save that crosses it still goes to the old file, and
  // the next save begins a new one.
  EXPECT_GT(FileSystem::Instance()->GetFileSize(first), 65536u);
  clock.AdvanceMillis(1000);
  log->Channel("gd")->Printf("next file");
  log->SaveLog(true);
  FileSystem::PathString second = log->GetCurrentLogFileForTesting();
  EXPECT_NE(first, second);
  EXPECT_NE(ReadAll(second).find("next file"), std::string::npos);
  EXPECT_EQ(ReadAll(first).find("next file"), std::string::npos);
}

TEST_F(LogManagerTest, SmallFileIsKeptAcrossSaves) {
  LogManager* log = LogManager::Instance();
  log->SaveLog(true);
  FileSystem::PathString first = log->GetCurrentLogFileForTesting();
  // Passing time alone doesn't start a new file; the second save appends to the first, giving the
  // start line and "more".
  clock.AdvanceMillis(5000);
  log->Channel("log")->Printf("more");
  log->SaveLog(true);
  EXPECT_EQ(log->GetCurrentLogFileForTesting(), first);
  EXPECT_EQ(SplitLines(ReadAll(first)).size(), 2u);
}

TEST_F(LogManagerTest, QueuedBatchKeepsThePathItWasTakenFor) {
  LogManager* log = LogManager::Instance();
  log->SetUploadPolicy(LogManager::UploadPolicyAll);
  log->SaveLog(true);
  FileSystem::PathString first = log->GetCurrentLogFileForTesting();

  SmartPointer<CompletionEvent> release(new CompletionEvent);
  // Holds up the task runner so that the batch saved next has to wait behind this closure. It must
  // be posted before SaveLog(false).
  LogManager::GetTaskRunner()->PostClosure(FROM_HERE, [release] { release->WaitForTimeout(60000); });
  log->Channel("gd")->Printf("queued line");
  // Only queues the batch, which is meant for the first file. The SaveLog(true) calls below get
  // their lines written while the runner is still held.
  log->SaveLog(false);
  // Fill the first file past its limit and begin a second one.
  std::string chunk(200, 'b');
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 110; ++i) log->Channel("gd")->Printf("%s", chunk.c_str());
    log->SaveLog(true);
  }
  clock.AdvanceMillis(1000);
  log->Channel("gd")->Printf("second file");
  log->SaveLog(true);
  FileSystem::PathString second = log->GetCurrentLogFileForTesting();
  // Let go before the ASSERT, so that a failure there doesn't leave the runner waiting.
  release->Set();
  ASSERT_NE(first, second);
  LogManager::FlushForTesting();
  EXPECT_NE(ReadAll(first).find("[gd] queued line\n"), std::string::npos);
  EXPECT_EQ(ReadAll(second).find("queued line"), std::string::npos);
}

TEST_F(LogManagerTest, ANewRunEmptiesTheBackupButKeepsLogFiles) {
  LogManager* log = LogManager::Instance();
  // With the start line these are 301 lines, of which 256 go to one backup file.
  for (int i = 0; i < 300; ++i) log->Channel("session")->Printf("x");
  log->SaveLog(true);
  ASSERT_EQ(Files(LogManager::BackupLogDirectory()).size(), 1u);
  FileSystem::PathString logFile = log->GetCurrentLogFileForTesting();
  // Dropping the instance and asking for it again stands in for a new start of the program.
  LogManager::ResetForTesting();
  LogManager::Instance();
  EXPECT_TRUE(Files(LogManager::BackupLogDirectory()).empty());
  EXPECT_TRUE(FileSystem::Instance()->IsFileExist(logFile));
}

TEST_F(LogManagerTest, PendingLinesAreSavedEveryMinute) {
  LogManager* log = LogManager::Instance();
  log->Channel("log")->Printf("minute");
  clock.AdvanceMillis(59999);
  platform::RunLoop::Main().RunUntilIdle();
  // The flush rules out a save that was queued but not yet run; an empty path then means that no
  // save has happened.
  LogManager::FlushForTesting();
  EXPECT_TRUE(log->GetCurrentLogFileForTesting().empty());
  clock.AdvanceMillis(1);
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] { return !log->GetCurrentLogFileForTesting().empty(); }, std::chrono::seconds(30)));
  // The loop waited for a path, not for the line, so another flush comes before the read.
  LogManager::FlushForTesting();
  EXPECT_NE(ReadAll(log->GetCurrentLogFileForTesting()).find("[log] minute\n"), std::string::npos);
  // And again a minute later.
  log->Channel("log")->Printf("second minute");
  clock.AdvanceMillis(60000);
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] {
        // The path is already set from the first save, so this wait has to look for the text
        // itself, flushing on each try.
        LogManager::FlushForTesting();
        return ReadAll(log->GetCurrentLogFileForTesting()).find("second minute") != std::string::npos;
      },
      std::chrono::seconds(30)));
}

TEST_F(LogManagerTest, EventLines) {
  LogManager* log = LogManager::Instance();
  // The three stamps lie at 0, 61001 and 61251 ms. The et field is the end less the start: 61251
  // from the first stamp, 250 from t1.
  MonotonicStamp start = MonotonicStamp::Now();
  clock.AdvanceMillis(61001);
  MonotonicStamp t1 = MonotonicStamp::Now();
  clock.AdvanceMillis(250);
  MonotonicStamp end = MonotonicStamp::Now();
  log->LogGDQuery(start, "10.0.0.1", true, end, "");
  log->LogLBSQuery(t1, "10.0.0.2", false, end, "Timeout");
  // The first flag is the reconnect and the second the success. The two default stamps stand for
  // steps not reached and leave no field in the line; ct is t1 less the start, 61001.
  log->LogZEVConnect(start, "10.0.0.3", true, false, t1, MonotonicStamp(), MonotonicStamp(), end,
                     "refused");
  log->LogUserConnect(t1, true, true, end, "");
  std::vector<std::string> lines = ChannelLines();
  ASSERT_EQ(lines.size(), 5u);
  // The stamp in front is the time of writing, the same for all four lines, while st shows the
  // start passed in. An empty error text leaves out the err field.
  const std::string prefix = "00:01:01.251 [log] ";
  EXPECT_EQ(lines[1], prefix + "LogGDQuery?st=00:00:00.000&ip=10.0.0.1&ok=1&et=61251");
  EXPECT_EQ(lines[2], prefix + "LogLBSQuery?st=00:01:01.001&ip=10.0.0.2&ok=0&et=250&err=Timeout");
  EXPECT_EQ(lines[3], prefix +
                          "LogZEVConnect?st=00:00:00.000&ip=10.0.0.3&ok=0&reconnect=1&ct=61001"
                          "&et=61251&err=refused");
  EXPECT_EQ(lines[4], prefix + "LogUserConnect?st=00:01:01.001&ok=1&et=250&reconnect=1");
}

}  // namespace
}  // namespace quorvex
