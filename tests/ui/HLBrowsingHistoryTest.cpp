/*
 * Tests browsing history at three levels: the storage that keeps visits in day files and an index
 * in memory, the manager that loads it on a thread of its own, and the folders that show it as
 * bookmarks. The first fixture pins the zone and the wall clock and gives each test a directory of
 * its own, so expected file bytes and day names can be written out exactly. File work runs on a
 * queue, so a test drains that queue, or ends the storage, before it looks at the disk. Opening a
 * second storage over the same directory stands for a restart. The second fixture holds the
 * default manager in its loading until the test releases it, which lets tests look at the state
 * before and after.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "testing/peers/PythonOracle.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Data/HLData.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/History/HLBrowsingHistoryStorage.h"
#include "ui/History/HLHistoryBookmarkFolder.h"
#include "ui/Utility/HLTimeUtils.h"

namespace talvo {
namespace {

using platform::Date;
using platform::DateComponents;
using Item = HLBrowsingHistoryDataItem;

// A file that cannot be opened reads as an empty string, so a missing day file shows up as a
// failed comparison with the expected bytes, not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file and creates no directories, so the parent must exist first. The
// temporary stream is closed at the end of the statement, which flushes the bytes before the
// caller goes on.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives 0 when stat fails, which no expected mode equals, so a missing path fails the check as
// well.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Fixture for the storage tests. The clock stands at noon on 5 March 2014 UTC unless a test moves
// it, and dates such as "10 days ago" are worked out from there.
class HistoryTest : public ::testing::Test {
 protected:
  // The zone comes first, because SetWall turns local fields into an instant through the current
  // calendar.
  void SetUp() override {
    platform::SetTimeZoneForTesting("UTC");
    SetWall(2014, 3, 5, 12, 0, 0);
  }
  // Takes back the zone override, which the daylight saving test changes to another zone than the
  // one set in SetUp.
  void TearDown() override {
    platform::SetTimeZoneForTesting("");
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
  }
  // The wall clock at a local time of the current zone.
  void SetWall(int y, int mo, int d, int h, int mi, int s) {
    SetWallDate(Local(y, mo, d, h, mi, s));
  }
  void SetWallDate(Date date) { testing_ui::SetFakeWallClock(date.seconds); }
  // Builds the instant through the same calendar the code under test uses, so the zone's clock
  // changes are taken into account. With hour, minute and second left out it is the day's
  // midnight, the form in which days are named in DatesInStorage.
  static Date Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    DateComponents c;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = s;
    return HLTimeUtils::CurrentCalendar().Make(c);
  }
  static Item Visit(Date time, std::string url, std::string title) { return Item{time, std::move(url), std::move(title)}; }

  std::string HistoryDir() const { return env.DataRoot() + "/docs/history"; }
  std::string OldStore() const { return env.DataRoot() + "/caches/HLData.sqlite"; }
  HLBrowsingHistoryStorage::Locations Locations() const { return {HistoryDir(), OldStore()}; }
  // Loads before returning, so the index can be queried at once. Each call makes a new storage
  // that knows only what is on disk. Called as a statement on its own, the storage ends right
  // there, which plays one start and stop of the program.
  std::unique_ptr<HLBrowsingHistoryStorage> Loaded() {
    auto storage = HLBrowsingHistoryStorage::Create(Locations());
    storage->Load();
    return storage;
  }
  std::string DayFile(const char* name) const { return ReadFile(HistoryDir() + "/" + name); }

  // An old store made by python3's sqlite3: (seconds before now, url,
  // title) rows; wal keeps them in an un-checkpointed write-ahead log.
  void MakeOldStore(const std::vector<std::tuple<double, std::string, std::string>>& rows, bool wal = false) {
    // The database goes into the caches directory, apart from the history directory, so a test can
    // still check that the latter was not created.
    std::filesystem::create_directories(env.DataRoot() + "/caches");
    std::string input;
    for (const auto& [ago, url, title] : rows) {
      // One row a line with tabs between the fields. The script unpacks exactly three parts, so
      // neither url nor title may hold a tab or a line break.
      input += std::to_string(HLTimeUtils::Now().seconds - ago) + "\t" + url + "\t" + title + "\n";
    }
    // Closing the last connection would fold the write-ahead log into the database and delete it.
    // Leaving through os._exit skips that, so the rows stay in the -wal file as after a crash;
    // switching off the automatic checkpoint keeps them there while they are inserted.
    std::string script = R"(
import sqlite3, sys, os
path, wal = sys.argv[1], sys.argv[2] == '1'
db = sqlite3.connect(path, isolation_level=None)
if wal:
    db.execute('PRAGMA journal_mode=WAL')
    db.execute('PRAGMA wal_autocheckpoint=0')
db.execute('CREATE TABLE HLBrowsingHistoryItem (time REAL NOT NULL, url TEXT, title TEXT)')
db.execute('PRAGMA user_version=1')
for line in sys.stdin.read().splitlines():
    t, u, ti = line.split('\t')
    db.execute('INSERT INTO HLBrowsingHistoryItem VALUES (?, ?, ?)', (float(t), u, ti))
if wal:
    os._exit(0)  # leaves the log un-checkpointed
db.close()
)";
    std::string out;
    std::string scriptFile = env.DataRoot() + "/make_store.py";
    WriteFile(scriptFile, script);
    // The script runs from a file because standard input carries the rows. Both paths are pasted
    // into single-quoted Python strings and so must hold no quote.
    ASSERT_TRUE(testing_support::RunPython("import runpy, sys; sys.argv = ['x', '" + OldStore() + "', '" +
                                               (wal ? "1" : "0") + "']; runpy.run_path('" + scriptFile + "')",
                                           input, out));
  }

  testing_support::ui::TestEnvironment env;
};

// Bytes of 13.106's line format for the edge cases the Part names.
TEST_F(HistoryTest, DayFileBytesAndReadBack) {
  std::string longUrl = "http://example.com/" + std::string(1981, 'a');  // 2,000 bytes
  // "€" is three bytes; the cut at 1,023 would fall inside the third one.
  std::string euroTitle = std::string(1021, 't') + "\xE2\x82\xAC" + "more";
  struct Case {
    Item visit;
    std::string line;      // as written
    Item readBack;         // as loaded
  };
  Date day = Local(2014, 3, 5);
  // Plain addition to midnight is enough here because the zone is UTC: 08:00:01 is 28,801 seconds
  // after midnight. On a day with a clock change it would give the wrong instant.
  auto at = [&](int h, int m, int s) { return Date{day.seconds + h * 3600 + m * 60 + s}; };
  // The 23:59:59 visit goes in first on purpose: the file keeps the order of adding and is not
  // sorted by time. Fields are cut to 1,023 bytes. Line feeds vanish from titles but tabs stay, as
  // the title is the last field and runs to the end of the line. In a url, tab, line feed and
  // carriage return become %09, %0A and %0D, since a raw tab would end the field. The euro title
  // is 1,021 + 3 = 1,024 bytes up to the sign, so the whole sign goes and 1,021 bytes remain.
  const std::vector<Case> cases = {
      {Visit(at(23, 59, 59), "http://late.example/", "Late"), "23:59:59\thttp://late.example/\tLate\n",
       Visit(at(23, 59, 59), "http://late.example/", "Late")},
      {Visit(at(8, 0, 1), "http://a.example/", "A"), "08:00:01\thttp://a.example/\tA\n",
       Visit(at(8, 0, 1), "http://a.example/", "A")},
      {Visit(at(8, 0, 2), "http://b.example/", "B"), "08:00:02\thttp://b.example/\tB\n",
       Visit(at(8, 0, 2), "http://b.example/", "B")},
      {Visit(at(8, 0, 3), "http://c.example/", "C"), "08:00:03\thttp://c.example/\tC\n",
       Visit(at(8, 0, 3), "http://c.example/", "C")},
      {Visit(at(9, 0, 0), longUrl, "Long"), "09:00:00\t" + longUrl.substr(0, 1023) + "\tLong\n",
       Visit(at(9, 0, 0), longUrl.substr(0, 1023), "Long")},
      {Visit(at(9, 1, 0), "http://lf.example/", "one\ntwo\nthree"), "09:01:00\thttp://lf.example/\tonetwothree\n",
       Visit(at(9, 1, 0), "http://lf.example/", "onetwothree")},
      {Visit(at(9, 2, 0), "http://tab.example/", "left\tright"), "09:02:00\thttp://tab.example/\tleft\tright\n",
       Visit(at(9, 2, 0), "http://tab.example/", "left\tright")},
      {Visit(at(9, 3, 0), "http://empty.example/", ""), "09:03:00\thttp://empty.example/\t\n",
       Visit(at(9, 3, 0), "http://empty.example/", "")},
      {Visit(at(9, 4, 0), "http://x.example/a\tb\nc\rd", "T"), "09:04:00\thttp://x.example/a%09b%0Ac%0Dd\tT\n",
       Visit(at(9, 4, 0), "http://x.example/a%09b%0Ac%0Dd", "T")},
      {Visit(at(9, 5, 0), "http://euro.example/", euroTitle),
       "09:05:00\thttp://euro.example/\t" + std::string(1021, 't') + "\n",
       Visit(at(9, 5, 0), "http://euro.example/", std::string(1021, 't'))},
  };
  auto storage = HLBrowsingHistoryStorage::Create(Locations());
  storage->Load();
  std::string expected;
  std::vector<Item> expectedItems;
  for (const Case& c : cases) {
    storage->AddItem(c.visit);
    expected += c.line;
  }
  // AddItem only queues the append, so the file is complete only after the drain.
  storage->DrainFileQueue();
  EXPECT_EQ(DayFile("2014-03-05.log"), expected);
  // The history is private: the directory is open to its owner alone, and the day file is readable
  // and writable by its owner alone.
  EXPECT_EQ(ModeOf(HistoryDir()), 0700u);
  EXPECT_EQ(ModeOf(HistoryDir() + "/2014-03-05.log"), 0600u);

  // The first storage still holds the visits as they were given. Only a fresh one shows what the
  // written lines turn into.
  auto again = Loaded();
  std::vector<Item> items = again->ItemsFromDate(platform::Calendar::DistantPast());
  ASSERT_EQ(items.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].time.seconds, cases[i].readBack.time.seconds);
    EXPECT_EQ(items[i].url, cases[i].readBack.url);
    EXPECT_EQ(items[i].title, cases[i].readBack.title);
  }
  EXPECT_EQ(again->DatesInStorage(), std::vector<Date>{day});
}

TEST_F(HistoryTest, LoadingSkipsDamageAndReadsDayNames) {
  // The files are written by hand before any storage exists, so the directory has to be made here.
  std::filesystem::create_directories(HistoryDir());
  // A day name without leading zeros is accepted. Of the five lines, the one without tabs and the
  // one with hour 25 are skipped, and the lines after them still load.
  WriteFile(HistoryDir() + "/2014-3-5.log",
            "10:00:00\thttp://one/\tOne\n"
            "10:00:01\thttp://two/\tTwo\n"
            "10:00:02 no tab here\n"
            "25:00:00\thttp://bad-hour/\tBad\n"
            "10:00:03\thttp://four/\tFour\n");
  // The contents are a valid visit line, so only the file name can keep it out of the result.
  WriteFile(HistoryDir() + "/notes.txt", "10:00:00\thttp://notes/\tNotes\n");
  // Cut mid-line by a crash, then a new visit of the same day.
  WriteFile(HistoryDir() + "/2014-03-04.log", "11:00:00\thttp://whole/\tWhole\n11:00:01\thttp://cut");
  {
    auto storage = Loaded();
    // The block ends right after this, and the file is read with no drain in between: ending the
    // storage has to finish the queued writes.
    storage->AddItem(Visit(Local(2014, 3, 4, 12), "http://after/", "After"));
  }
  EXPECT_EQ(DayFile("2014-03-04.log"),
            "11:00:00\thttp://whole/\tWhole\n11:00:01\thttp://cut\n12:00:00\thttp://after/\tAfter\n");
  auto storage = Loaded();
  std::vector<std::string> urls;
  for (const Item& item : storage->ItemsFromDate(platform::Calendar::DistantPast())) urls.push_back(item.url);
  // Days come in ascending order, and the visits of a day in the order of its file.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://whole/", "http://after/", "http://one/", "http://two/",
                                            "http://four/"}));
  // The unpadded file name still gives the plain midnight of 5 March.
  EXPECT_EQ(storage->DatesInStorage(), (std::vector<Date>{Local(2014, 3, 4), Local(2014, 3, 5)}));
  // The line cut short stays in the file but is no visit.
  EXPECT_EQ(storage->ItemsFromDate(Local(2014, 3, 4), Local(2014, 3, 5)).size(), 2u);
}

// Visits added after loading sit in the index beside the loaded ones, as
// given (the file holds the written form), however many are added.
TEST_F(HistoryTest, AddedVisitsReadBackBesideLoadedOnes) {
  std::filesystem::create_directories(HistoryDir());
  // The second line has an empty url and an empty title but both tabs, which makes it a valid
  // visit. It is also earlier than the first, so sorting by time would show up in the comparison.
  WriteFile(HistoryDir() + "/2014-03-05.log", "09:00:00\thttp://file/\tFile\n08:00:00\t\t\n");
  auto storage = Loaded();
  std::vector<Item> expected = {Visit(Local(2014, 3, 5, 9), "http://file/", "File"), Visit(Local(2014, 3, 5, 8), "", "")};
  // Each of these is changed on its way to the file: the tab is escaped, the line break dropped,
  // the 3,000 and 2,000 bytes cut. The index must still give them back unchanged.
  const Item odd[] = {Visit(Local(2014, 3, 5, 10), "http://tab/\there", "Two\nlines"), Visit(Local(2014, 3, 5, 10, 1), "", ""),
                      Visit(Local(2014, 3, 5, 10, 2), std::string(3000, 'u'), std::string(2000, 't'))};
  for (const Item& item : odd) {
    storage->AddItem(item);
    expected.push_back(item);
  }
  for (int i = 0; i < 200; ++i) {
    // One visit a second from 11:00:00 to 11:03:19, with titles of 0 to 199 bytes, so that entries
    // of many sizes follow each other in the index.
    Item item = Visit(Local(2014, 3, 5, 11, i / 60, i % 60), "http://many/" + std::to_string(i), std::string(i, 'x'));
    storage->AddItem(item);
    expected.push_back(item);
  }
  // A new day before the loaded one comes first.
  storage->AddItem(Visit(Local(2014, 3, 4, 7), "http://before/", "Before"));
  expected.insert(expected.begin(), Visit(Local(2014, 3, 4, 7), "http://before/", "Before"));
  EXPECT_EQ(storage->ItemsFromDate(platform::Calendar::DistantPast()), expected);
  storage->DrainFileQueue();
  // Only the number is compared, as the reloaded visits carry the written form: 2 loaded, 3 odd,
  // 200 in the loop and 1 of the day before make 206.
  EXPECT_EQ(Loaded()->ItemsFromDate(platform::Calendar::DistantPast()).size(), expected.size());
}

TEST_F(HistoryTest, DaylightSavingTimesReadBackExactly) {
  platform::SetTimeZoneForTesting("Europe/Berlin");
  // 30 March 2014: 02:00 became 03:00. 27 October 2013: 02:00-03:00 twice.
  const Date visits[] = {Local(2014, 3, 30, 1, 30), Local(2014, 3, 30, 3, 30), Local(2014, 3, 30, 23, 59, 59),
                         Local(2013, 10, 27, 1, 30), Local(2013, 10, 27, 2, 30), Local(2013, 10, 27, 4, 0)};
  // Guards the test's own data: if the zone had not taken effect, 01:30 and 03:30 would be two
  // hours apart.
  EXPECT_EQ(visits[1].seconds - visits[0].seconds, 3600);  // one real hour apart
  {
    auto storage = Loaded();
    for (Date d : visits) storage->AddItem(Visit(d, "http://dst/", "DST"));
  }
  // Lines hold the local clock time, not the seconds since midnight. Reading 03:30 as midnight
  // plus three and a half hours would give 04:30 on this day, so loading has to go through the
  // calendar.
  EXPECT_EQ(DayFile("2014-03-30.log"), "01:30:00\thttp://dst/\tDST\n03:30:00\thttp://dst/\tDST\n23:59:59\thttp://dst/\tDST\n");
  auto storage = Loaded();
  std::vector<Item> items = storage->ItemsFromDate(platform::Calendar::DistantPast());
  ASSERT_EQ(items.size(), std::size(visits));
  // Loaded oldest day first: the October day's three, then March's.
  const Date expected[] = {visits[3], visits[4], visits[5], visits[0], visits[1], visits[2]};
  // 02:30 on 27 October occurs twice, and the line does not say which one is meant. Exact equality
  // therefore needs loading to pick the same one the calendar picked when the visit was made.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].time.seconds, expected[i].seconds) << i;
}

TEST_F(HistoryTest, RangesQueriesAndRemoval) {
  SetWall(2014, 3, 12, 15, 0, 0);
  auto storage = Loaded();
  // Ten days with one visit each at 10:00, so counts of visits and counts of days are the same.
  for (int d = 3; d <= 12; ++d) storage->AddItem(Visit(Local(2014, 3, d, 10), "http://day" + std::to_string(d) + "/", ""));
  // Now minus 7 days at 15:00: today and the six days before.
  std::vector<Item> week = storage->ItemsFromDate(Date{HLTimeUtils::Now().seconds - 7 * 86400});
  // A day is taken whole when its midnight is not before the bound. The bound is 5 March 15:00, so
  // 5 March is out and 6 to 12 March make seven.
  ASSERT_EQ(week.size(), 7u);
  EXPECT_EQ(week.front().url, "http://day6/");
  // A bound inside today leaves today out; an inverted range is empty.
  EXPECT_TRUE(storage->ItemsFromDate(Local(2014, 3, 12, 10)).empty());
  EXPECT_TRUE(storage->ItemsFromDate(Local(2014, 3, 10), Local(2014, 3, 5)).empty());
  storage->RemoveItemsFromDate(Local(2014, 3, 10), Local(2014, 3, 5));
  // Removing an inverted range must leave all ten days alone, not swap the bounds.
  EXPECT_EQ(storage->DatesInStorage().size(), 10u);

  // The history directory is made by the queued writes, and WriteFile makes none, so the drain has
  // to come before notes.txt is written.
  storage->DrainFileQueue();
  WriteFile(HistoryDir() + "/notes.txt", "kept");
  // Removes 4 and 5 March and stops before 6 March, which leaves eight of the ten days.
  storage->RemoveItemsFromDate(Local(2014, 3, 4), Local(2014, 3, 6));
  storage->DrainFileQueue();
  EXPECT_EQ(storage->DatesInStorage().size(), 8u);
  EXPECT_FALSE(std::filesystem::exists(HistoryDir() + "/2014-03-04.log"));
  EXPECT_FALSE(std::filesystem::exists(HistoryDir() + "/2014-03-05.log"));
  EXPECT_TRUE(std::filesystem::exists(HistoryDir() + "/2014-03-03.log"));

  // Even the widest range removes day files only; a foreign file in the directory stays, and so
  // does the directory.
  storage->RemoveItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture());
  storage->DrainFileQueue();
  EXPECT_TRUE(storage->DatesInStorage().empty());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(HistoryDir())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

TEST_F(HistoryTest, VisitClearVisitKeepsOnlyTheLastOnDisk) {
  auto storage = Loaded();
  // Repeated because the order of work on the file queue is at stake: a removal that ran late
  // would delete the second visit, and one that ran early would leave the first.
  for (int round = 0; round < 20; ++round) {
    storage->AddItem(Visit(HLTimeUtils::Now(), "http://first/", "1"));
    storage->RemoveItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture());
    storage->AddItem(Visit(HLTimeUtils::Now(), "http://last/", "2"));
    storage->DrainFileQueue();
    ASSERT_EQ(DayFile("2014-03-05.log"), "12:00:00\thttp://last/\t2\n") << round;
    // Empties the day for the next round. No drain is needed, since later work queues up behind
    // it.
    storage->RemoveItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture());
  }
}

TEST_F(HistoryTest, ConcurrentVisitsAndMostVisited) {
  auto manager = HLBrowsingHistoryManager::Create(Locations());
  // The manager loads on another thread and drops visits until that is done, so without the wait
  // some of the 300 could be missing.
  ASSERT_TRUE(testing_ui::WaitFor([&] { return manager->IsReady(); }));
  std::atomic<bool> stop{false};
  std::atomic<size_t> answers{0};
  std::vector<std::thread> askers;
  // Four threads query while the main thread adds visits, so that reads meet an index that is
  // changing.
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      while (!stop) {
        auto top = manager->MostVisitedItems(7, 10, 1);
        for (const auto& entry : top) EXPECT_FALSE(entry.Url().empty());
        ++answers;
      }
    });
  }
  for (int i = 0; i < 300; ++i) manager->UpdateUrl("http://site" + std::to_string(i % 7) + "/", "Site");
  // The askers use the manager and the locals by reference, so they are stopped and joined before
  // the final counts are taken.
  stop = true;
  for (auto& t : askers) t.join();
  EXPECT_GT(answers.load(), 0u);
  auto top = manager->MostVisitedItems(7, 10, 1);
  ASSERT_EQ(top.size(), 7u);
  // 300 visits over 7 sites are 42 each with 6 left over, so sites 0 to 5 have 43 and site 6 has
  // 42.
  EXPECT_EQ(top.front().count, 43);
  manager->DrainFileQueue();
  std::string file = DayFile("2014-03-05.log");
  // One line for each visit: repeated visits to a url are counted together in answers but not on
  // disk.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 300);
}

TEST_F(HistoryTest, MigrationMovesRecentVisitsAndRemovesTheStore) {
  MakeOldStore({{10 * 86400.0, "http://recent/", "Recent"}, {100 * 86400.0, "http://old/", "Old"}}, true);
  // Makes sure the rows really sit in the log. Otherwise the test would pass without the migration
  // ever reading one.
  ASSERT_TRUE(std::filesystem::exists(OldStore() + "-wal"));
  auto storage = Loaded();
  // Ten days before 5 March is 23 February. The file is read without a drain, so migrated visits
  // have to be on disk by the time loading returns.
  EXPECT_EQ(DayFile("2014-02-23.log"), "12:00:00\thttp://recent/\tRecent\n");
  // The log and its index go together with the database. The visit of 100 days ago is not carried
  // over and ends with the store.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(OldStore() + suffix)) << suffix;
  auto items = storage->ItemsFromDate(platform::Calendar::DistantPast());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].url, "http://recent/");
}

TEST_F(HistoryTest, MigrationLeavesOldOnlyStoresAndMakesNone) {
  // No store: none is made.
  Loaded();
  // Opening a missing SQLite database for reading and writing can create it, so looking for an old
  // store must not leave one behind.
  EXPECT_FALSE(std::filesystem::exists(OldStore()));
  // Only visits past 90 days: the store stays, every start looks again.
  MakeOldStore({{91 * 86400.0, "http://old/", "Old"}});
  Loaded();
  Loaded();
  EXPECT_TRUE(std::filesystem::exists(OldStore()));
  // With nothing to move, no history directory is made either.
  EXPECT_FALSE(std::filesystem::exists(HistoryDir()));
  // Clearing the whole history takes the old store too.
  auto storage = Loaded();
  // The old store still holds visits, so clearing everything has to include it, although none of
  // them was ever in the index.
  storage->RemoveItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture());
  storage->DrainFileQueue();
  EXPECT_FALSE(std::filesystem::exists(OldStore()));
}

// Runs the migration of the old store at HISTORY_OLD_STORE into
// HISTORY_DIRECTORY, in UTC at the wall clock HISTORY_NOW (reference
// seconds), and is killed between the appends and the store's removal.
// A process of its own rather than a fork: the storage starts its file
// queue's thread, which a fork of the many-threaded test process must not.
TALVO_CHILD_MAIN(HistoryMigrationKilledBeforeRemoval) {
  const char* directory = getenv("HISTORY_DIRECTORY");
  const char* oldStore = getenv("HISTORY_OLD_STORE");
  const char* now = getenv("HISTORY_NOW");
  // An exit code of its own tells a badly started child from a killed one; the parent prints the
  // status when the signal is not the expected one.
  if (!directory || !oldStore || !now) return 101;
  platform::SetTimeZoneForTesting("UTC");
  testing_ui::SetFakeWallClock(strtod(now, nullptr));
  // The hook runs inside Create, after the day files are written and before the store is deleted.
  // SIGKILL cannot be caught, so no destructor or queue gets to tidy up.
  HLBrowsingHistoryStorage::Create({directory, oldStore}, [] { raise(SIGKILL); });
  return 0;  // not reached: the hook kills the child first
}

TEST_F(HistoryTest, MigrationKilledBeforeRemovalDoublesNothing) {
  MakeOldStore({{5 * 86400.0, "http://a/", "A"}, {5 * 86400.0 - 60, "http://b/", "B"}});
  // A child runs the migration and is killed between the appends and the
  // store's removal.
  testing_support::ChildProcess child;
  char now[64];
  // The child has its own clock, so it is given the parent's. With another time, the 90-day limit
  // would be counted from another day.
  snprintf(now, sizeof now, "%.6f", HLTimeUtils::Now().seconds);
  // Starts the running test binary again, and the argument picks the child main of that name.
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=HistoryMigrationKilledBeforeRemoval"},
                          testing_support::ChildProcess::kDiscardOutput,
                          {"HISTORY_DIRECTORY=" + HistoryDir(), "HISTORY_OLD_STORE=" + OldStore(),
                           std::string("HISTORY_NOW=") + now}));
  int status = 0;
  ASSERT_TRUE(child.WaitForExit(60000, &status));
  // If the child ended in another way, the state on disk would not be the half-finished one, and
  // the rest would prove nothing.
  ASSERT_EQ(child.ExitSignal(), SIGKILL) << "exit status " << status;
  std::string once = "12:00:00\thttp://a/\tA\n12:01:00\thttp://b/\tB\n";
  // Five days before noon on 5 March is noon on 28 February, and the second visit is 60 seconds
  // later. Both lines are there while the store still exists, which is the state a crash leaves.
  ASSERT_EQ(DayFile("2014-02-28.log"), once);
  ASSERT_TRUE(std::filesystem::exists(OldStore()));
  auto storage = Loaded();
  // The second migration finds the same two rows in the store and has to recognise them in the day
  // file: the bytes are unchanged, and only the store's removal is made good.
  EXPECT_EQ(DayFile("2014-02-28.log"), once);
  EXPECT_FALSE(std::filesystem::exists(OldStore()));
  EXPECT_EQ(storage->ItemsFromDate(platform::Calendar::DistantPast()).size(), 2u);
}

TEST_F(HistoryTest, CorruptOldStoreIsLoggedAndDayFilesLoad) {
  std::filesystem::create_directories(env.DataRoot() + "/caches");
  // 4,096 bytes of "x" lack the header of a SQLite database, so reading fails at the file itself
  // and not at a missing table.
  WriteFile(OldStore(), std::string(4096, 'x'));
  std::filesystem::create_directories(HistoryDir());
  WriteFile(HistoryDir() + "/2014-03-01.log", "10:00:00\thttp://kept/\tKept\n");
  std::vector<std::string> lines;
  std::mutex mutex;
  // The hook holds references to the two locals and may be called from other threads, hence the
  // lock. It has to be replaced before they go out of scope.
  auto old = platform::SetLogHook([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(line);
  });
  auto storage = Loaded();
  platform::SetLogHook(old);
  EXPECT_EQ(storage->ItemsFromDate(platform::Calendar::DistantPast()).size(), 1u);
  // One message for the whole failure, not one for each query that fails.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HLBrowsingHistoryStorage cannot read the old history store"), std::string::npos);
  // A store that cannot be read is kept, unlike one whose visits were moved.
  EXPECT_TRUE(std::filesystem::exists(OldStore()));
}

// The manager over a storage whose loading waits until the test lets it go
// (the migration's hook holds it).
class HistoryManagerTest : public HistoryTest {
 protected:
  // The base sets the zone and clock before any manager can exist. The factory then makes the
  // default manager use this test's directories and the waiting hook, and it is called only when
  // something first asks for the manager.
  void SetUp() override {
    HistoryTest::SetUp();
    platform::Environment::Current().SetFactory(typeid(HLBrowsingHistoryManager), [this] {
      return std::static_pointer_cast<void>(HLBrowsingHistoryManager::Create(Locations(), [this] {
        // Runs on the loading thread and keeps it there until Release. The condition is checked
        // before waiting, so a manager made after Release is not held at all.
        std::unique_lock<std::mutex> lock(m_holdMutex);
        m_holdCv.wait(lock, [this] { return !m_hold; });
      }));
    });
  }
  // Release comes first: a loading thread still waiting in the hook would never let the drain
  // finish. IfExists avoids making a manager just to end it.
  void TearDown() override {
    Release();
    // The loading thread lets go of the default manager before the test's
    // environment ends it.
    if (auto manager = platform::Singleton<HLBrowsingHistoryManager>::IfExists()) manager->DrainFileQueue();
    HistoryTest::TearDown();
  }
  // The flag changes under the same lock the hook waits with, so the wake-up cannot slip in
  // between its check and its wait.
  void Release() {
    std::lock_guard<std::mutex> lock(m_holdMutex);
    m_hold = false;
    m_holdCv.notify_all();
  }
  // Releases before asking for the manager, so it works whether the manager is already waiting or
  // is made by this call.
  std::shared_ptr<HLBrowsingHistoryManager> Ready() {
    Release();
    auto manager = HLBrowsingHistoryManager::DefaultManager();
    EXPECT_TRUE(testing_ui::WaitFor([&] { return manager->IsReady(); }));
    return manager;
  }
  // Visits: url and hours before now, each as one record.
  void Record(HLBrowsingHistoryManager& manager, const std::vector<std::pair<std::string, double>>& visits) {
    // Now is taken once, before the clock moves, because UpdateUrl stamps a visit with the wall
    // clock. Each visit sets the clock back by its own hours, and the end restores it so that
    // later queries count from the right time.
    Date now = HLTimeUtils::Now();
    for (const auto& [url, hoursAgo] : visits) {
      SetWallDate(Date{now.seconds - hoursAgo * 3600});
      manager.UpdateUrl(url, "title of " + url);
    }
    SetWallDate(now);
  }
  static std::vector<std::string> Urls(const std::vector<HLBrowsingHistoryCountedItem>& items) {
    std::vector<std::string> urls;
    for (const auto& item : items) urls.push_back(item.Url() + "*" + std::to_string(item.count));
    return urls;
  }

  std::mutex m_holdMutex;
  std::condition_variable m_holdCv;
  // Starts held. Only Release clears it, and nothing sets it again within a test.
  bool m_hold = true;
};

TEST_F(HistoryManagerTest, NothingAnswersBeforeLoadingEnds) {
  MakeOldStore({{86400.0, "http://stored/", "Stored"}});
  // The end of loading is posted on the loading thread.
  std::atomic<int> updates{0};
  // The observer is in place before the manager is made, so the end of loading cannot be missed.
  // The counter is atomic because that notification arrives on the loading thread.
  auto hub = platform::NotificationHub::Default();
  platform::Observation observation(
      hub, hub->Observe(nullptr, HLBrowsingHistoryManager::kUpdate, nullptr,
                        [&](const platform::Notification&) { ++updates; }));
  auto manager = HLBrowsingHistoryManager::DefaultManager();
  EXPECT_FALSE(manager->IsReady());
  // Visits and removals made too early are dropped, not kept for later: the stored visit is still
  // found below, although everything was removed here. Neither call posts an update.
  manager->UpdateUrl("http://early/", "Early");
  manager->RemoveItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture());
  EXPECT_TRUE(manager->Suggest("stored").empty());
  EXPECT_TRUE(manager->PastDays().empty());
  EXPECT_TRUE(manager->GetItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture()).empty());
  EXPECT_TRUE(manager->MostVisitedItems(30, 10, 1).empty());
  EXPECT_EQ(updates.load(), 0);
  // The blacklist works before.
  manager->AddUrlToMostVisitedItemsBlackList("http://hidden/");
  // Each entry is preceded by a line break, the first one too.
  EXPECT_EQ(manager->MostVisitedItemsBlackList(), "\nhttp://hidden/");
  Ready();
  // Waits, since the manager can be ready a moment before the notification has been delivered.
  EXPECT_TRUE(testing_ui::WaitFor([&] { return updates.load() == 1; }));
  EXPECT_EQ(Urls(manager->Suggest("STORED")), std::vector<std::string>{"http://stored/*1"});
  manager->RemoveItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture());
  // This removal posts its update before it returns, on the calling thread, so no wait is needed.
  EXPECT_EQ(updates.load(), 2);
  EXPECT_TRUE(manager->Suggest("stored").empty());
}

// The loading thread holds the manager while it posts the end of loading;
// once drained it holds it no more, so the manager ends with its last
// owner, on the owner's thread.
TEST_F(HistoryManagerTest, DrainedManagerEndsWithItsLastOwner) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::condition_variable changed;
    bool posted = false, go = false;
    auto hub = platform::NotificationHub::Default();
    platform::Observation observation(
        hub, hub->Observe(nullptr, HLBrowsingHistoryManager::kUpdate, nullptr, [&](const platform::Notification&) {
          // Keeps the loading thread inside the notification, where it still holds the manager,
          // until the test has seen it. The time limit lets the thread go on if the test gives up.
          std::unique_lock<std::mutex> lock(mutex);
          posted = true;
          changed.notify_all();
          changed.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
        }));
    // Made directly and without a hook, so the fixture's hold does not apply.
    auto manager = HLBrowsingHistoryManager::Create(Locations());
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return posted; }));
      go = true;
      changed.notify_all();
    }
    // Without the drain the loading thread could still be the last owner after the reset, and the
    // manager would end on that thread, or later than the check.
    manager->DrainFileQueue();
    std::weak_ptr<HLBrowsingHistoryManager> weak = manager;
    manager.reset();
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(HistoryManagerTest, AggregationAndSuggestions) {
  auto manager = Ready();
  // An empty url is not recorded, as the list of today below shows.
  manager->UpdateUrl("", "nothing");
  Record(*manager, {{"http://same.example/", 3}, {"http://Same.example/", 2.5}, {"http://same.example", 2.2},
                    {"http://same.example/", 2}, {"http://week.example/", 24 * 8}, {"http://yesterday.example/news", 24}});
  auto today = manager->GetItemsFromDate(HLTimeUtils::TodayMidnight(), HLTimeUtils::Now());
  // Urls are told apart byte by byte, so a capital letter or a missing final slash makes another
  // entry. The newest visit of each decides the order: 10:00, then 09:48, then 09:30.
  ASSERT_EQ(Urls(today), (std::vector<std::string>{"http://same.example/*2", "http://same.example*1",
                                                   "http://Same.example/*1"}));
  // The two visits at 09:00 and 10:00 count as one entry, which carries the later time.
  EXPECT_EQ(today[0].Time().seconds, HLTimeUtils::Now().seconds - 2 * 3600);
  struct Case {
    std::string text;
    std::vector<std::string> urls;
  };
  // An empty text suggests nothing, and matching ignores case, although the entries themselves
  // stay apart by case.
  const Case cases[] = {
      {"", {}},
      {"NEWS", {"http://yesterday.example/news*1"}},
      {"week", {}},  // eight days ago
      {"same", {"http://same.example/*2", "http://same.example*1", "http://Same.example/*1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Urls(manager->Suggest(c.text)), c.urls) << c.text;
}

TEST_F(HistoryManagerTest, MostVisitedAndBlacklist) {
  auto manager = Ready();
  // The visits lie 36 seconds apart, from 1 hour to at most 1.08 hours ago, so all fall on today.
  auto visits = [&](const std::string& url, int n) {
    for (int i = 0; i < n; ++i) Record(*manager, {{url, 1.0 + i * 0.01}});
  };
  visits("http://nine/", 9);
  visits("http://seven/", 7);
  visits("http://four/", 4);
  visits("http://three/", 3);
  struct Case {
    int count, minimal;
    std::vector<std::string> urls;
  };
  // The minimal number of visits filters first: with 5, only nine and seven remain although 12
  // were asked for. The count then cuts the list, and a count of 0 gives nothing.
  const Case cases[] = {
      {12, 5, {"http://nine/*9", "http://seven/*7"}},
      {2, 1, {"http://nine/*9", "http://seven/*7"}},
      {12, 1, {"http://nine/*9", "http://seven/*7", "http://four/*4", "http://three/*3"}},
      {0, 1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Urls(manager->MostVisitedItems(1, c.count, c.minimal)), c.urls) << c.count;
  // An empty url leaves the list as it was, without a bare line break.
  manager->AddUrlToMostVisitedItemsBlackList("");
  EXPECT_EQ(manager->MostVisitedItemsBlackList(), "");
  manager->AddUrlToMostVisitedItemsBlackList("http://nine/");
  manager->AddUrlToMostVisitedItemsBlackList("http://seven/more");
  EXPECT_EQ(manager->MostVisitedItemsBlackList(), "\nhttp://nine/\nhttp://seven/more");
  // The list is stored in the preferences in the same joined form.
  EXPECT_EQ(platform::Preferences::Standard()->GetString("HLMostVisitedBlackListUrlsSetting"),
            "\nhttp://nine/\nhttp://seven/more");
  // Hidden entries are left out before the count is applied, so the next site moves up and two are
  // still returned.
  EXPECT_EQ(Urls(manager->MostVisitedItems(1, 2, 1)), (std::vector<std::string>{"http://seven/*7", "http://four/*4"}));
  manager->ClearMostVisitedItemsBlackList();
  EXPECT_EQ(Urls(manager->MostVisitedItems(1, 1, 1)), std::vector<std::string>{"http://nine/*9"});
}

TEST_F(HistoryManagerTest, PastDaysAndTheHistoryFolder) {
  auto manager = Ready();
  Record(*manager, {{"http://lastweek/", 24 * 7}, {"http://yesterday/", 24}, {"http://today/a", 2},
                    {"http://today/b", 1}, {"http://today/a", 0.5}});
  // Newest day first, each as its midnight, and without today.
  EXPECT_EQ(manager->PastDays(), (std::vector<Date>{Local(2014, 3, 4), Local(2014, 2, 26)}));

  auto folder = HLHistoryBookmarkFolder::HistoryFolder();
  // Flattens the folder into strings: a link gives its url, a day folder gives the urls of its
  // links joined inside brackets. What is not a day folder is taken to be a link.
  auto shape = [](const HLBookmarkFolder& f) {
    std::vector<std::string> out;
    for (const auto& child : f.Children()) {
      auto sub = std::dynamic_pointer_cast<HLHistoryBookmarkFolder>(child);
      if (!sub) {
        out.push_back(std::static_pointer_cast<HLBookmarkLink>(child)->Url());
        continue;
      }
      std::string day = "[";
      for (const auto& link : sub->Children()) day += std::static_pointer_cast<HLBookmarkLink>(link)->Url();
      out.push_back(day + "]");
    }
    return out;
  };
  EXPECT_EQ(folder->Title(), "History");
  EXPECT_TRUE(folder->System());
  EXPECT_TRUE(folder->ReadOnly());
  // Links of today come straight in the folder, with the two visits to today/a as one, followed by
  // one folder for each past day.
  EXPECT_EQ(shape(*folder),
            (std::vector<std::string>{"http://today/a", "http://today/b", "[http://yesterday/]", "[http://lastweek/]"}));
  // Index 2 follows the two links of today, so it is the folder of 4 March, which spans one
  // midnight to the next.
  auto day = std::static_pointer_cast<HLHistoryBookmarkFolder>(folder->EntryAtIndex(2));
  EXPECT_EQ(day->StartDate(), Local(2014, 3, 4));
  EXPECT_EQ(day->EndDate(), Local(2014, 3, 5));
  EXPECT_EQ(day->Level(), 2u);
  EXPECT_TRUE(day->EntryAtIndex(0)->System() && day->EntryAtIndex(0)->ReadOnly());

  // Same day: same folder, today's part fresh.
  Record(*manager, {{"http://today/c", 0}});
  // The folder object is kept for the rest of the day, so holders of the pointer see new visits
  // through it.
  EXPECT_EQ(HLHistoryBookmarkFolder::HistoryFolder(), folder);
  // today/c has one visit and today/a two, yet c comes first: the time of the last visit decides,
  // not the count.
  EXPECT_EQ(shape(*folder), (std::vector<std::string>{"http://today/c", "http://today/a", "http://today/b",
                                                      "[http://yesterday/]", "[http://lastweek/]"}));
  // Clearing a day leaves its empty folder until the next rebuild.
  day->ClearHistory();
  // With three links of today in front, index 3 is the cleared day. The manager itself no longer
  // lists that day, as the next line checks.
  EXPECT_EQ(shape(*HLHistoryBookmarkFolder::HistoryFolder())[3], "[]");
  EXPECT_EQ(manager->PastDays().size(), 1u);

  // After midnight: a new folder, yesterday first.
  SetWall(2014, 3, 6, 0, 0, 1);
  auto next = HLHistoryBookmarkFolder::HistoryFolder();
  EXPECT_NE(next, folder);
  // The rebuild turns the links of 5 March into a day folder and leaves out the cleared 4 March.
  EXPECT_EQ(shape(*next), (std::vector<std::string>{"[http://today/chttp://today/ahttp://today/b]", "[http://lastweek/]"}));

  // On the top folder it clears the whole history, not just one day.
  next->ClearHistory();
  EXPECT_TRUE(next->Children().empty());
  EXPECT_TRUE(manager->GetItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture()).empty());
}

TEST_F(HistoryManagerTest, FolderWhileLoadingIsEmptyAndBuiltAgain) {
  MakeOldStore({{86400.0, "http://yesterday/", "Yesterday"}});  // the migration's hook holds loading
  // Asking for the folder makes the default manager, which is still held in its loading.
  auto first = HLHistoryBookmarkFolder::HistoryFolder();
  EXPECT_TRUE(first->Children().empty());
  auto manager = Ready();
  manager->UpdateUrl("http://now/", "Now");
  auto second = HLHistoryBookmarkFolder::HistoryFolder();
  // The folder built during loading must not be kept for the day, or the history would look empty
  // until midnight.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->EntryCount(), 2u);  // today's link and yesterday's folder
  // Once built from a loaded manager, the folder is kept and handed out again.
  EXPECT_EQ(HLHistoryBookmarkFolder::HistoryFolder(), second);
}

}  // namespace
}  // namespace talvo
