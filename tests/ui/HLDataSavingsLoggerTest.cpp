#include "ui/Settings/HLDataSavingsLogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/Clock.h"
#include "platform/ui/Application.h"
#include "testing/ui/Driver.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"

namespace talvo {
namespace {

using Counts = HLDataSavingsLogger::Counts;
constexpr int64_t kGiB = 1ll << 30;

// The logger over engine counters the test sets, its files in the data root,
// in a time zone the test names.
class HLDataSavingsLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTimeZoneForTesting("Europe/Berlin");
    std::filesystem::create_directories(Docs());
    HLDataSavingsLogger::Options options;
    options.documents = Docs();
    options.sample = [this] { return engine; };
    HLDataSavingsLogger::SetOptions(options);
  }
  void TearDown() override {
    EXPECT_EQ(env.TearDown(), "");
    platform::SetTimeZoneForTesting("");
  }
  std::string Docs() const { return env.DataRoot() + "/docs"; }
  // Local midnight plus hours of a calendar day in the test's time zone.
  static platform::Date Day(int year, int month, int day, int hour = 12) {
    platform::DateComponents c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    return platform::Calendar().Make(c);
  }
  static void At(platform::Date date) { testing_ui::SetFakeWallClock(date.seconds); }
  // The day file's path, named from the date's local components.
  std::string PathOf(platform::Date date) const {
    const platform::DateComponents c = platform::Calendar().Split(date);
    char name[64];
    snprintf(name, sizeof name, "/data-usage-%04d-%02d-%02d.log", c.year, c.month, c.day);
    return Docs() + name;
  }
  std::string File(platform::Date date) {
    auto text = platform::ReadWholeFile(PathOf(date));
    return text ? *text : "<none>";
  }
  void WriteFile(platform::Date date, const std::string& text) { std::ofstream(PathOf(date)) << text; }

  testing_support::ui::TestEnvironment env;
  testing_support::ui::Driver driver{env};
  Counts engine;
};

TEST_F(HLDataSavingsLoggerTest, DayFileNameAndBytes) {
  At(Day(2015, 3, 5));
  auto logger = HLDataSavingsLogger::SharedInstance();
  EXPECT_EQ(logger->DateToFileName(Day(2015, 3, 5, 0)), "data-usage-2015-03-05.log");
  EXPECT_EQ(logger->DateToFileName(Day(2015, 3, 5, 23)), "data-usage-2015-03-05.log");
  // download, original, download image, original image.
  ASSERT_TRUE(logger->WriteLogAtDate(Day(2015, 3, 5), {100, 250, 40, 90}));
  EXPECT_EQ(File(Day(2015, 3, 5)), "250\n100\n90\n40\n");
  struct stat st{};
  ASSERT_EQ(stat((Docs() + "/data-usage-2015-03-05.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HLDataSavingsLoggerTest, DayFileReading) {
  At(Day(2015, 3, 5));
  auto logger = HLDataSavingsLogger::SharedInstance();
  struct Case {
    const char* text;  // null: no file
    bool ok;
    Counts counts;     // download, original, download image, original image
  } cases[] = {
      {nullptr, false, {}},
      {"1\n2\n3", false, {}},
      {"1\n2\n3\n", true, {2, 1, 0, 3}},
      {"1\n2\n3\n4\n", true, {2, 1, 4, 3}},
      {"x\n 7\n-3\n9z\n", true, {7, 0, 9, -3}},
      {"6442450944\n5368709120\n0\n0\n", true, {5 * kGiB, 6 * kGiB, 0, 0}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Docs() + "/data-usage-2015-03-05.log");
    if (c.text) WriteFile(Day(2015, 3, 5), c.text);
    Counts read{9, 9, 9, 9};
    EXPECT_EQ(logger->ReadLogAtDate(Day(2015, 3, 5), &read), c.ok) << (c.text ? c.text : "none");
    EXPECT_EQ(read, c.counts) << (c.text ? c.text : "none");
  }
}

TEST_F(HLDataSavingsLoggerTest, UpdatesFlushesAndDayChanges) {
  WriteFile(Day(2015, 3, 4), "1000\n400\n0\n0\n");
  At(Day(2015, 3, 5, 10));
  auto logger = HLDataSavingsLogger::SharedInstance();
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 1000);
  engine = {100, 300, 10, 30};
  logger->Update();
  logger->Update();
  EXPECT_EQ(logger->DownloadBytesThisMonth(), 500);
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 1300);
  logger->Flush();
  logger->Flush();
  // Two updates and two flushes write the growth once.
  EXPECT_EQ(File(Day(2015, 3, 5)), "300\n100\n30\n10\n");
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 1300);
  // Traffic after the last update reaches the file at background.
  engine = {150, 400, 10, 30};
  platform::ui::Application::Shared()->Launch();
  driver.Background();
  EXPECT_EQ(File(Day(2015, 3, 5)), "400\n150\n30\n10\n");
  // The next day: the old day gets the growth first, then the month is read
  // again.
  engine = {170, 450, 10, 30};
  At(Day(2015, 3, 6, 9));
  logger->Update();
  EXPECT_EQ(File(Day(2015, 3, 5)), "450\n170\n30\n10\n");
  EXPECT_EQ(File(Day(2015, 3, 6)), "<none>");
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 1450);
  EXPECT_EQ(logger->OriginalBytesThisSession(), 450);
  // The first of the next month starts from that day's file alone.
  engine = {180, 470, 10, 30};
  At(Day(2015, 4, 1, 0));
  logger->Update();
  EXPECT_EQ(File(Day(2015, 3, 6)), "20\n10\n0\n0\n");
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 0);
  // An engine restart (a counter going back) counts the whole new total.
  engine = {5, 8, 0, 0};
  logger->Update();
  logger->Flush();
  EXPECT_EQ(File(Day(2015, 4, 1)), "8\n5\n0\n0\n");
  // Clearing: no files, no month; the next update counts the session again.
  logger->ClearHistory();
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 0);
  EXPECT_FALSE(std::filesystem::exists(Docs() + "/data-usage-2015-03-05.log"));
  logger->Update();
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 8);
}

TEST_F(HLDataSavingsLoggerTest, SameDayOfAnotherMonthIsANewDay) {
  At(Day(2015, 2, 5, 10));
  auto logger = HLDataSavingsLogger::SharedInstance();
  engine = {10, 20, 0, 0};
  logger->Update();
  engine = {30, 70, 0, 0};
  At(Day(2015, 3, 5, 10));
  logger->Update();
  EXPECT_EQ(File(Day(2015, 2, 5)), "70\n30\n0\n0\n");
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 0);
  logger->Flush();
  EXPECT_EQ(File(Day(2015, 3, 5)), "<none>");
}

TEST_F(HLDataSavingsLoggerTest, MonthSumsWalkCalendarDays) {
  At(Day(2015, 10, 27));
  auto logger = HLDataSavingsLogger::SharedInstance();
  // 25 October 2015 has 25 hours in Berlin; 29 March 23.
  for (int day : {1, 24, 25, 26, 27}) WriteFile(Day(2015, 10, day), "100\n10\n0\n0\n");
  for (int day : {28, 29, 30}) WriteFile(Day(2015, 3, day), "100\n10\n0\n0\n");
  struct Case {
    platform::Date first, last;
    int64_t original;
  } cases[] = {
      {Day(2015, 10, 24, 0), Day(2015, 10, 26, 0), 300},
      {Day(2015, 10, 1, 0), Day(2015, 10, 1, 0), 100},
      {Day(2015, 3, 28, 0), Day(2015, 3, 31, 23), 300},
      {Day(2015, 10, 26, 0), Day(2015, 10, 25, 0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logger->ReadLogFromDate(c.first, c.last).original, c.original);
  }
  EXPECT_EQ(logger->ReadLogInMonth(Day(2015, 10, 1, 0)).original, 100);
  EXPECT_EQ(logger->ReadLogInMonth(Day(2015, 10, 31)).original, 500);
  // Five GiB in a month.
  WriteFile(Day(2015, 10, 2), "3221225472\n0\n0\n0\n");
  WriteFile(Day(2015, 10, 3), "2147483648\n0\n0\n0\n");
  const int64_t month = logger->ReadLogInMonth(Day(2015, 10, 31)).original;
  EXPECT_EQ(month, 5 * kGiB + 500);
  EXPECT_EQ(BytesString(month), "5.0GB");
}

TEST_F(HLDataSavingsLoggerTest, FailedWriteIsWrittenByTheNextFlush) {
  At(Day(2015, 3, 5));
  auto logger = HLDataSavingsLogger::SharedInstance();
  const std::string path = Docs() + "/data-usage-2015-03-05.log";
  // A directory where the file goes: the write fails.
  std::filesystem::create_directories(path + "/blocked");
  engine = {100, 300, 0, 0};
  logger->Flush();
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 300);
  std::filesystem::remove_all(path);
  engine = {120, 350, 0, 0};
  logger->Flush();
  EXPECT_EQ(File(Day(2015, 3, 5)), "350\n120\n0\n0\n");
  EXPECT_EQ(logger->OriginalBytesThisMonth(), 350);
  logger->Flush();
  EXPECT_EQ(File(Day(2015, 3, 5)), "350\n120\n0\n0\n");
}

TEST(BytesStringTest, Vectors) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},          {1023, "1023B"},     {1024, "1KB"},           {1048575, "1024KB"},
      {1048576, "1.0MB"}, {-2048, "-2KB"},     {3 * 1048576, "3.0MB"},  {2 * 1048576, "2.0MB"},
      {5 * kGiB, "5.0GB"}, {-5 * kGiB, "-5.0GB"}, {1073741823, "1024.0MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesString(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace talvo
