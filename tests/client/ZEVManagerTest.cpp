/*
 * Drives the ZEVManager registry through its public calls and its testing hooks, with a fake clock
 * standing in for the time. Entries go in through AddZEV as candidates grouped by data centre,
 * come out ranked through GetTopZEV, and are kept apart in a list of used ones that serves when
 * fallback mode is on. The registry is a singleton that reads its storage file as it comes up, so
 * a test that cares about the file resets the registry, writes the file and only then calls
 * Instance(). Completions are posted to the main run loop, so those tests have to turn the loop
 * before counting runs.
 */
#include "client/session/ZEVManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "client/session/GDManager.h"
#include "client/session/LogManager.h"
#include "client/session/MonotonicStamp.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "tests/client/ClosureProbe.h"

namespace quorvex {
namespace {

using ZEVInfo = ZEVManager::ZEVInfo;
using ZEVList = ZEVManager::ZEVList;

// Every entry gets port 443, so in these tests two entries are the same address exactly when their
// host text is equal. The last two arguments are the batch time, which ranks first, and the answer
// time, which ranks within a batch.
SmartPointer<ZEVInfo> Info(const std::string& address, const std::string& dc, int64_t batch,
                           int64_t answer) {
  return SmartPointer<ZEVInfo>(new ZEVInfo(HostAddr(address, 443), dc, batch, answer));
}

// Keeps the list's order, so comparing the result checks the ranking as well as which entries are
// there.
std::vector<std::string> Addresses(const ZEVList& list) {
  std::vector<std::string> out;
  for (const auto& info : list) out.push_back(info->address.HostName());
  return out;
}

std::string Read(const FileSystem::PathString& path) {
  std::string text;
  FileSystem::Instance()->LoadFromFile(path, text);
  return text;
}

// The managers are singletons, so they are dropped on both sides of a test: before it, because an
// earlier test may have left one, and after it, so that no waiting completion or cached entry
// reaches the next.
class ZEVManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { ResetAll(); }
  static void ResetAll() {
    ZEVManager::ResetForTesting();
    GDManager::ResetForTesting();
    LogManager::ResetForTesting();
  }
  // The ASSERT leaves only this helper when saving fails; the calling test records the failure and
  // goes on.
  void WriteResponseTimes(const std::string& content) {
    ASSERT_TRUE(FileSystem::Instance()->SaveToFile(GDManager::StoragePath(), content));
  }

  // Built before SetUp and destroyed after TearDown, so both resets run under the fake time. Time
  // stands still unless a test moves it, which lets a test compute exact ages from one reading.
  testing_support::FakeClock clock;
};

// A has the lowest recorded time, 50 against 80 for B, and C has none. Of three picks A gives two
// and B one, while C is passed over although its entry is as recent. Inside a data centre the
// lower answer time goes first.
TEST_F(ZEVManagerTest, RankingPrefersTheFastestDataCentreThenTakesTurns) {
  WriteResponseTimes("A\t50\nB\t80\n");
  ZEVManager* zev = ZEVManager::Instance();
  int64_t t = WallClockMillis();
  zev->AddZEV({Info("10.0.0.1", "A", t, t), Info("10.0.0.2", "A", t, t + 1),
               Info("10.0.0.3", "A", t, t + 2), Info("10.0.1.1", "B", t, t),
               Info("10.0.1.2", "B", t, t + 1), Info("10.0.2.1", "C", t, t)});
  EXPECT_EQ(zev->GetZEVCount(), 6u);
  ZEVList top = zev->GetTopZEV(3);
  EXPECT_EQ(Addresses(top), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.1.1"}));
  // Picking removes: the three entries handed out are gone from the cache and the other three
  // stay.
  auto cached = zev->GetCachedForTesting();
  EXPECT_EQ(Addresses(cached["A"]), std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(Addresses(cached["B"]), std::vector<std::string>{"10.0.1.2"});
  EXPECT_EQ(Addresses(cached["C"]), std::vector<std::string>{"10.0.2.1"});
}

TEST_F(ZEVManagerTest, SelectionAndTakeAll) {
  ZEVManager* zev = ZEVManager::Instance();
  int64_t t = WallClockMillis();
  ZEVList five;
  for (int i = 0; i < 5; ++i) five.push_back(Info("10.1.0." + std::to_string(i), "D", t, t + i));
  zev->AddZEV(five);
  EXPECT_EQ(Addresses(zev->GetTopZEV(3)),
            (std::vector<std::string>{"10.1.0.0", "10.1.0.1", "10.1.0.2"}));
  // Two left, plus one in another data centre: exactly three, all taken.
  zev->AddZEV({Info("10.2.0.1", "E", t, t)});
  ZEVList all = zev->GetTopZEV(3);
  EXPECT_EQ(Addresses(all), (std::vector<std::string>{"10.1.0.3", "10.1.0.4", "10.2.0.1"}));
  // Here the map itself is empty: once everything is taken, not even the keys of D and E are left.
  EXPECT_TRUE(zev->GetCachedForTesting().empty());
  // Never more than asked for, even below two.
  zev->AddZEV(five);
  EXPECT_EQ(zev->GetTopZEV(1).size(), 1u);
}

TEST_F(ZEVManagerTest, NewerBatchesComeFirstAndSameAddressIsReplaced) {
  ZEVManager* zev = ZEVManager::Instance();
  int64_t t = WallClockMillis();
  zev->AddZEV({Info("10.0.0.1", "A", t - 5000, t - 5000), Info("10.0.0.2", "A", t - 5000, t - 4999)});
  zev->AddZEV({Info("10.0.0.3", "A", t, t), Info("10.0.0.1", "A", t, t + 1)});
  auto cached = zev->GetCachedForTesting();
  EXPECT_EQ(Addresses(cached["A"]),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  // The surviving entry carries the new batch time, so it is the later entry and not the old one
  // moved.
  EXPECT_EQ(cached["A"][1]->batchTime, t);
}

TEST_F(ZEVManagerTest, FallbackRotatesTheUsedList) {
  ZEVManager* zev = ZEVManager::Instance();
  int64_t t = WallClockMillis();
  zev->AddUsedZEV(Info("10.9.0.2", "B", t, t));  // Y
  zev->AddUsedZEV(Info("10.9.0.1", "A", t, t));  // X, now first
  // Without fallback mode the used list is not a source: nothing is cached, so nothing is
  // returned.
  EXPECT_TRUE(zev->GetTopZEV(3).empty());
  zev->EnableFallbackMode(true);
  // Each pick takes the front of the used list and sends it to the back. From [.1, .2] the first
  // pick leaves [.2, .1], the second [.1, .2] and the third [.2, .1], so a request for three is
  // met from two entries by repeating one.
  EXPECT_EQ(Addresses(zev->GetTopZEV(3)),
            (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.1"}));
  EXPECT_EQ(Addresses(zev->GetUsedForTesting()), (std::vector<std::string>{"10.9.0.2", "10.9.0.1"}));
}

TEST_F(ZEVManagerTest, UsedListKeeps32MostRecent) {
  ZEVManager* zev = ZEVManager::Instance();
  int64_t t = WallClockMillis();
  for (int i = 0; i < 33; ++i) zev->AddUsedZEV(Info("10.3.0." + std::to_string(i), "A", t, t));
  ZEVList used = zev->GetUsedForTesting();
  ASSERT_EQ(used.size(), 32u);
  EXPECT_EQ(used.front()->address.HostName(), "10.3.0.32");
  EXPECT_EQ(used.back()->address.HostName(), "10.3.0.1");
  // An address already in the list moves to the front instead of being added twice, so nothing
  // else is pushed out and the size stays 32.
  zev->AddUsedZEV(Info("10.3.0.5", "A", t, t));
  used = zev->GetUsedForTesting();
  ASSERT_EQ(used.size(), 32u);
  EXPECT_EQ(used.front()->address.HostName(), "10.3.0.5");
  EXPECT_TRUE(used.front()->inUse);
}

TEST_F(ZEVManagerTest, PurgeBoundaryAndOldOrFutureBatches) {
  ZEVManager* zev = ZEVManager::Instance();
  int64_t now = WallClockMillis();
  // The limit is 86400000 ms, one day, and is inclusive: a batch exactly that old stays and one a
  // millisecond older goes. The 25 day offset is 2160000000 ms, more than a signed 32-bit value
  // holds, so the LL keeps the product from overflowing and the age itself needs 64 bits. A batch
  // one second in the future is dropped as well.
  zev->AddZEV({Info("10.4.0.1", "A", now - 86400000, now), Info("10.4.0.2", "A", now - 86400001, now),
               Info("10.4.0.3", "B", now - 25LL * 86400000, now),
               Info("10.4.0.4", "C", now + 1000, now)});
  zev->PurgeCache();
  auto cached = zev->GetCachedForTesting();
  EXPECT_EQ(Addresses(cached["A"]), std::vector<std::string>{"10.4.0.1"});
  EXPECT_TRUE(cached["B"].empty());
  EXPECT_TRUE(cached["C"].empty());
  EXPECT_EQ(cached.size(), 3u);  // emptied keys stay
  // One more millisecond takes the entry that sat on the limit past it.
  clock.AdvanceMillis(1);
  zev->PurgeCache();
  EXPECT_EQ(zev->GetZEVCount(), 0u);
}

// The registry holds at most one completion. It leaves by being posted on the next AddZEV, by
// CancelWait or together with the registry, and only the first of these runs it.
TEST_F(ZEVManagerTest, WaitIsWokenByTheNextAddEvenWhenEmpty) {
  ZEVManager* zev = ZEVManager::Instance();
  ClosureProbe first, second;
  ASSERT_TRUE(zev->WaitForZEVReady(first.Make()));
  // Refused while another waits: destroyed unrun, the first stays.
  EXPECT_FALSE(zev->WaitForZEVReady(second.Make()));
  EXPECT_EQ(second.releases, 1);
  EXPECT_TRUE(zev->IsWaitingForTesting());
  // Turning the loop first shows that waiting alone posts nothing; the wake has to come from
  // AddZEV.
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(first.runs, 0);
  zev->AddZEV({});
  EXPECT_FALSE(zev->IsWaitingForTesting());
  EXPECT_EQ(first.runs, 0);  // posted, never inside AddZEV
  EXPECT_TRUE(platform::RunLoop::Main().RunUntil([&] { return first.runs == 1; },
                                                 std::chrono::seconds(30)));
  EXPECT_EQ(second.runs, 0);

  ClosureProbe cancelled;
  ASSERT_TRUE(zev->WaitForZEVReady(cancelled.Make()));
  // Cancelling destroys the completion at once, before any later add, so the following AddZEV
  // finds nothing to post.
  zev->CancelWait();
  EXPECT_EQ(cancelled.releases, 1);
  zev->AddZEV({});
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(cancelled.runs, 0);
}

// A waiter that goes away before the registry wakes it: its weakly bound
// completion is posted but runs nothing.
TEST_F(ZEVManagerTest, CompletionOfAWaiterGoneBeforeTheWakeIsDropped) {
  // Counts through a pointer to an int outside the object, so that the count can still be read
  // after the waiter is destroyed.
  struct Waiter : WeakReceiver {
    explicit Waiter(int* woken) : woken(woken) {}
    void OnReady() { ++*woken; }
    int* woken;
  };
  int woken = 0;
  ZEVManager* zev = ZEVManager::Instance();
  {
    Waiter kept(&woken);
    auto gone = std::make_unique<Waiter>(&woken);
    ASSERT_TRUE(zev->WaitForZEVReady(BindWeak(gone.get(), &Waiter::OnReady)));
    // The waiter dies while the registry still holds its completion, and only then does the add
    // post it. RunUntilIdle gives the posted closure its chance to run before the count is
    // checked.
    gone.reset();
    zev->AddZEV({});
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(woken, 0);
    // The same path with the waiter alive does run: the drop above is the
    // weak binding's, not a lost post.
    ASSERT_TRUE(zev->WaitForZEVReady(BindWeak(&kept, &Waiter::OnReady)));
    zev->AddZEV({});
    EXPECT_TRUE(platform::RunLoop::Main().RunUntil([&] { return woken == 1; },
                                                   std::chrono::seconds(30)));
  }
}

// The registry dropped with a completion waiting (its only way to die)
// destroys it unrun: nothing later runs it.
TEST_F(ZEVManagerTest, RegistryDroppedWithAWaitingCompletionReleasesItUnrun) {
  ClosureProbe probe;
  ASSERT_TRUE(ZEVManager::Instance()->WaitForZEVReady(probe.Make()));
  // Dropping the registry must release the closure itself; the add on the next instance then shows
  // that the wait did not carry over.
  ZEVManager::ResetForTesting();
  EXPECT_EQ(probe.releases, 1);
  ZEVManager::Instance()->AddZEV({});
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(probe.runs, 0);
}

TEST_F(ZEVManagerTest, StorageWritesThePartLinesAndReloads) {
  ZEVManager* zev = ZEVManager::Instance();
  int64_t t = 1704067200000;  // beyond 32 bits
  // Storage lines are fields parted by single blanks. A data centre name with blanks around it or
  // an empty one could not be read back as one such field, and the expected text below has no line
  // for either entry.
  zev->AddZEV({Info("10.5.0.1", "east", t, t + 7), Info("10.5.0.2", "east", t, t + 8),
               Info("10.5.0.3", " spaced ", t, t), Info("10.5.0.4", "", t, t)});
  zev->AddUsedZEV(Info("10.5.1.1", "west", t - 10, t - 9));
  // A line holds address, data centre, batch time, answer time and a closing 33. Used entries
  // follow the cached ones and are marked by a leading star.
  EXPECT_EQ(Read(ZEVManager::StoragePath()),
            "10.5.0.1 east 1704067200000 1704067200007 33\n"
            "10.5.0.2 east 1704067200000 1704067200008 33\n"
            "*10.5.1.1 west 1704067199990 1704067199991 33\n");
  ZEVManager::ResetForTesting();
  zev = ZEVManager::Instance();
  auto cached = zev->GetCachedForTesting();
  EXPECT_EQ(Addresses(cached["east"]), (std::vector<std::string>{"10.5.0.1", "10.5.0.2"}));
  EXPECT_EQ(cached["east"][1]->answerTime, t + 8);
  ZEVList used = zev->GetUsedForTesting();
  ASSERT_EQ(used.size(), 1u);
  EXPECT_TRUE(used[0]->inUse);
  // The port is not in the file, so the reader has to supply 443 itself.
  EXPECT_EQ(used[0]->address.Port(), 443);
}

TEST_F(ZEVManagerTest, FileReaderSkipsOtherVersionsAndWipesOnShortLines) {
  int64_t t = WallClockMillis();
  std::string ts = std::to_string(t);
  FileSystem* fs = FileSystem::Instance();
  // A leftover file under this name in the caches directory is removed when the registry comes up;
  // it is not the file the registry reads.
  FileSystem::PathString old = fs->GetSystemDirectory(FileSystem::kCachesDirectory).Append("zev_data");
  ASSERT_TRUE(fs->SaveToFile(old, "stale"));
  // Three lines, of which only the middle one counts: the first ends in 32 instead of 33 and the
  // last has no fifth field.
  ASSERT_TRUE(fs->SaveToFile(ZEVManager::StoragePath(),
                             "10.6.0.1 A " + ts + " " + ts + " 32\n10.6.0.2 A " + ts + " " + ts +
                                 " 33\n10.6.0.3 A " + ts + " " + ts + "\n"));
  ZEVManager* zev = ZEVManager::Instance();
  EXPECT_FALSE(fs->IsFileExist(old));
  EXPECT_EQ(Addresses(zev->GetCachedForTesting()["A"]), std::vector<std::string>{"10.6.0.2"});

  ZEVManager::ResetForTesting();
  // An empty line between two well-formed ones costs the whole file. The used entry read before it
  // is discarded too, and the file is removed.
  ASSERT_TRUE(fs->SaveToFile(ZEVManager::StoragePath(),
                             "*10.6.1.1 A " + ts + " " + ts + " 33\n\n10.6.0.2 A " + ts + " " + ts +
                                 " 33\n"));
  zev = ZEVManager::Instance();
  EXPECT_EQ(zev->GetZEVCount(), 0u);
  EXPECT_TRUE(zev->GetUsedForTesting().empty());
  EXPECT_FALSE(fs->IsFileExist(ZEVManager::StoragePath()));
}

// Times at the ends of the 64-bit range age without overflow: a batch from
// the distant past has expired, one from the distant future counts as
// expired too.
TEST_F(ZEVManagerTest, ExtremeTimesInTheFileAgeWithoutOverflow) {
  const std::string now = std::to_string(WallClockMillis());
  // Taking the lowest 64-bit value from the current time would exceed the signed range, so the age
  // cannot be a plain subtraction. The used line has the same extreme batch time and is still
  // kept, as expiry does not apply to the used list at load.
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(
      ZEVManager::StoragePath(), "10.7.0.1 A -9223372036854775808 -9223372036854775808 33\n"
                                 "10.7.0.2 A 9223372036854775807 9223372036854775807 33\n"
                                 "10.7.0.3 A " + now + " " + now + " 33\n"
                                 "*10.7.1.1 A -9223372036854775808 9223372036854775807 33\n"));
  ZEVManager* zev = ZEVManager::Instance();
  EXPECT_EQ(Addresses(zev->GetCachedForTesting()["A"]), std::vector<std::string>{"10.7.0.3"});
  EXPECT_EQ(Addresses(zev->GetUsedForTesting()), std::vector<std::string>{"10.7.1.1"});
  // The same two extremes again, this time through AddZEV and PurgeCache instead of the file.
  zev->AddZEV({Info("10.7.0.4", "B", std::numeric_limits<int64_t>::min(), 0),
               Info("10.7.0.5", "B", std::numeric_limits<int64_t>::max(), 0)});
  zev->PurgeCache();
  EXPECT_TRUE(zev->GetCachedForTesting()["B"].empty());
}

// The file's entries are read up to the bounds (the cached bound is a
// setting, the used list keeps its 32), and no further than the lines such
// a file can hold; what is left is told in one line.
TEST_F(ZEVManagerTest, FileEntriesAreReadUpToTheBounds) {
  const std::string now = std::to_string(WallClockMillis());
  // Sixty lines, the 20 cached ones first. With a bound of 8 the reader stops after 8 + 32 = 40
  // lines, which are the 20 cached and the first 20 used. With a bound of 60 the limit is 92
  // lines, so the whole file is read and only the 8 used entries past 32 are left out.
  std::string content;
  for (int i = 0; i < 20; ++i) content += "10.8.0." + std::to_string(i) + " A " + now + " " + now + " 33\n";
  for (int i = 0; i < 40; ++i) content += "*10.8.1." + std::to_string(i) + " A " + now + " " + now + " 33\n";
  struct Case {
    size_t maxCached;
    size_t cached;
    size_t used;
    size_t notes;
  } cases[] = {
      {ZEVManager::kDefaultMaxCached, 20, 32, 1},
      // Eight cached lines kept, twelve dropped: the forty lines read leave
      // room for twenty used ones.
      {8, 8, 20, 1},
      {60, 20, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxCached);
    ZEVManager::ResetForTesting();
    // The file is removed before Instance() so that the registry starts empty. The bound has to be
    // set before the content is loaded, hence the explicit LoadFromStorage below instead of the
    // load at start.
    FileSystem::Instance()->RemoveFile(ZEVManager::StoragePath());
    ZEVManager* zev = ZEVManager::Instance();
    zev->SetMaxCachedEntries(c.maxCached);
    ASSERT_TRUE(FileSystem::Instance()->SaveToFile(ZEVManager::StoragePath(), content));
    testing_support::LogCapture capture;
    ASSERT_TRUE(zev->LoadFromStorage());
    EXPECT_EQ(zev->GetZEVCount(), c.cached);
    EXPECT_EQ(zev->GetUsedForTesting().size(), c.used);
    size_t notes = 0;
    for (const std::string& line : capture.Lines()) notes += line.find("the rest was left") != std::string::npos;
    EXPECT_EQ(notes, c.notes);
  }
}

// Answers past the bound keep the newest batches' entries.
TEST_F(ZEVManagerTest, CachedEntriesKeepTheirBound) {
  ZEVManager* zev = ZEVManager::Instance();
  zev->SetMaxCachedEntries(3);
  int64_t t = WallClockMillis();
  zev->AddZEV({Info("10.9.0.1", "A", t - 30, t), Info("10.9.0.2", "B", t - 20, t)});
  testing_support::LogCapture capture;
  // Five entries against a bound of 3: the two oldest batches, t - 30 and t - 20, go, one from
  // each data centre. Both drops are told in a single log line.
  zev->AddZEV({Info("10.9.0.3", "A", t - 10, t), Info("10.9.0.4", "B", t, t), Info("10.9.0.5", "B", t, t + 1)});
  auto cached = zev->GetCachedForTesting();
  EXPECT_EQ(Addresses(cached["A"]), std::vector<std::string>{"10.9.0.3"});
  EXPECT_EQ(Addresses(cached["B"]), (std::vector<std::string>{"10.9.0.4", "10.9.0.5"}));
  size_t notes = 0;
  for (const std::string& line : capture.Lines()) notes += line.find("past the bound of 3") != std::string::npos;
  EXPECT_EQ(notes, 1u);
}

// Answers naming a new data centre each leave no emptied ones behind past
// the bound: the data centres kept stay within it.
TEST_F(ZEVManagerTest, DataCentresKeepTheBoundOfTheEntries) {
  ZEVManager* zev = ZEVManager::Instance();
  zev->SetMaxCachedEntries(3);
  int64_t t = WallClockMillis();
  for (int i = 0; i < 10; ++i) {
    // Each add brings a newer batch under a new name, so from the fourth on the oldest data centre
    // loses its only entry. Its key has to go too, or ten names would pile up for three entries.
    zev->AddZEV({Info("10.7.0." + std::to_string(i), "dc" + std::to_string(i), t + i, t)});
  }
  std::vector<std::string> names;
  for (const auto& [dataCenter, list] : zev->GetCachedForTesting()) names.push_back(dataCenter);
  EXPECT_EQ(names, (std::vector<std::string>{"dc7", "dc8", "dc9"}));
  EXPECT_EQ(zev->GetZEVCount(), 3u);
}

// The registry's lists as adding the entries one at a time leaves them:
// each takes its address's place at the front and the list is stable-sorted;
// then the oldest past the bound go, the last of the list ranked last first.
std::map<std::string, ZEVList> AddOneAtATime(std::map<std::string, ZEVList> cached, const ZEVList& list,
                                             size_t bound) {
  for (const auto& info : list) {
    if (info->inUse) continue;
    ZEVList& entries = cached[info->dataCenter];
    std::erase_if(entries, [&](const SmartPointer<ZEVInfo>& e) { return e->address == info->address; });
    // Inserting at the front before a stable sort puts the later of two equally ranked entries
    // first. Adding .2 and then .3 to a list holding .1, all of equal rank, gives .3, .2, .1.
    entries.insert(entries.begin(), info);
    std::stable_sort(entries.begin(), entries.end(), &ZEVManager::ZEVCompare);
  }
  size_t count = 0;
  for (const auto& [dc, entries] : cached) count += entries.size();
  // The bound applies only after the whole list is in. With a bound of 1, .1 at t, and .2 at t - 5
  // and .1 at t - 9 added, .2 must remain; trimming after each entry would drop .2 first and keep
  // .1.
  for (; count > bound; --count) {
    ZEVList* last = nullptr;
    for (auto& [dc, entries] : cached) {
      // Each list is sorted, so the overall last entry is one of the tails. A tail replaces the
      // candidate only if the candidate ranks ahead of it. While the count is above the bound some
      // list is not empty, so the pointer is set by the end of the loop.
      if (!entries.empty() && (!last || ZEVManager::ZEVCompare(last->back(), entries.back()))) last = &entries;
    }
    last->pop_back();
  }
  // Emptied data centres are erased only when there are more keys than the bound. In the case
  // trimmed across data centres C loses its one entry, but three keys do not exceed 3, so C stays
  // with an empty list.
  if (cached.size() > bound) std::erase_if(cached, [](const auto& entry) { return entry.second.empty(); });
  return cached;
}

// Compares by address instead of by pointer and prints readably on failure. Data centres with
// empty lists keep their key, so a difference in emptied keys shows as well.
std::map<std::string, std::vector<std::string>> Listed(const std::map<std::string, ZEVList>& cached) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [dc, entries] : cached) out[dc] = Addresses(entries);
  return out;
}

TEST_F(ZEVManagerTest, AListLandsAsItsEntriesOneAtATime) {
  const int64_t t = WallClockMillis();
  struct Case {
    const char* name;
    ZEVList before;
    ZEVList added;
    size_t bound;
  };
  // An entry marked as used, which AddZEV must leave out of the cache.
  auto used = [&](const std::string& address) {
    SmartPointer<ZEVInfo> info = Info(address, "A", t, t);
    info->inUse = true;
    return info;
  };
  const std::vector<Case> cases = {
      {"new batch ahead of the old", {Info("1.0.0.1", "A", t - 5, t), Info("1.0.0.2", "A", t - 5, t + 1)},
       {Info("1.0.0.3", "A", t, t), Info("1.0.0.4", "A", t, t + 1)}, 512},
      {"equal ranks: the later first, new before old",
       {Info("1.0.0.1", "A", t, t)},
       {Info("1.0.0.2", "A", t, t), Info("1.0.0.3", "A", t, t), Info("1.0.0.4", "A", t - 1, t)}, 512},
      {"an address again: the last one stands",
       {Info("1.0.0.1", "A", t - 9, t), Info("1.0.0.2", "A", t - 9, t + 1)},
       {Info("1.0.0.2", "A", t, t + 3), Info("1.0.0.5", "A", t, t + 1), Info("1.0.0.2", "A", t - 20, t)}, 512},
      {"several data centres and used entries",
       {Info("1.0.0.1", "B", t - 1, t)},
       {Info("1.0.0.9", "A", t, t + 2), used("1.0.0.7"), Info("1.0.0.8", "B", t, t), Info("1.0.0.1", "C", t, t)},
       512},
      {"past the bound, across data centres",
       {Info("1.0.0.1", "A", t - 3, t), Info("1.0.0.2", "B", t - 2, t), Info("1.0.0.3", "B", t - 2, t + 1)},
       {Info("1.0.0.4", "A", t, t + 1), Info("1.0.0.5", "A", t, t), Info("1.0.0.6", "B", t - 1, t),
        Info("1.0.0.7", "C", t - 4, t), Info("1.0.0.4", "A", t - 9, t)},
       3},
      {"a replacement after its address was ranked out",
       {Info("1.0.0.1", "A", t, t)}, {Info("1.0.0.2", "A", t - 5, t), Info("1.0.0.1", "A", t - 9, t)}, 1},
      {"many in one data centre past the bound", {},
       [&] {
         ZEVList many;
         // The multipliers spread 600 entries over 11 batch times and 7 answer times, at most 77
         // ranks, so ties are frequent and the order among equals matters. The bound of 512 then
         // cuts 88 entries, which may fall inside a group of equals.
         for (int i = 0; i < 600; ++i) {
           many.push_back(Info("2.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "A",
                               t - (i * 37) % 11, t + (i * 13) % 7));
         }
         return many;
       }(),
       512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    // The reset comes first and the removal second, so the new registry cannot load what the
    // previous case stored.
    FileSystem::Instance()->RemoveFile(ZEVManager::StoragePath());
    ZEVManager* zev = ZEVManager::Instance();
    zev->SetMaxCachedEntries(c.bound);
    if (!c.before.empty()) zev->AddZEV(c.before);
    // The model starts from the registry's own state after the first add, so it has to be worked
    // out before the second add changes that state.
    const std::map<std::string, ZEVList> expected = AddOneAtATime(zev->GetCachedForTesting(), c.added, c.bound);
    zev->AddZEV(c.added);
    EXPECT_EQ(Listed(zev->GetCachedForTesting()), Listed(expected));
  }
}

// A dispatch answer of thousands of addresses costs one sort: four times
// the addresses cost about four times the comparisons, where sorting once
// per address would cost sixteen times as many.
TEST_F(ZEVManagerTest, ManyAddressesAreSortedOnce) {
  const int64_t t = WallClockMillis();
  auto comparisons = [&](int count, size_t bound) {
    ResetAll();
    FileSystem::Instance()->RemoveFile(ZEVManager::StoragePath());
    ZEVManager* zev = ZEVManager::Instance();
    zev->SetMaxCachedEntries(bound);
    ZEVList list;
    for (int i = 0; i < count; ++i) {
      list.push_back(Info("3." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                              std::to_string(i % 256),
                          "A", t, t + i));
    }
    // The counter runs on across registries, so the cost of one add is the difference between two
    // readings around it.
    const uint64_t first = ZEVManager::GetComparisonsForTesting();
    zev->AddZEV(list);
    EXPECT_EQ(zev->GetZEVCount(), std::min<size_t>(static_cast<size_t>(count), bound));
    return ZEVManager::GetComparisonsForTesting() - first;
  };
  const uint64_t small = comparisons(1000, 1000000);
  const uint64_t large = comparisons(4000, 1000000);
  EXPECT_GT(small, 0u);
  // Sorting grows slightly faster than the list: 4000 entries cost about 4 * 12 / 10 = 4.8 times
  // as much as 1000, which the factor 6 leaves room for, while a sort per address would come to
  // about 16.
  EXPECT_LT(large, 6 * small) << small << " then " << large;
  // Past the bound the list is trimmed before it is sorted.
  const uint64_t trimmed = comparisons(40000, ZEVManager::kDefaultMaxCached);
  EXPECT_LT(trimmed, 40000u * 16) << trimmed;
}

}  // namespace
}  // namespace quorvex
