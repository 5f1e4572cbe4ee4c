/*
 * Tests that a BrowserCookieKeeper holds a cookie list in memory, stores its persistent part in
 * one binary file and uploads a loaded list through a RepCookieStore. Expected files and packages
 * are spelled out as hex text, so a change of the byte layout fails here even if writing and
 * reading still agree with each other. Changes reach the keeper by direct calls or as packages
 * delivered to the store, and the delayed save is driven by a fake clock plus the main run loop. A
 * load may be given no store, which lets the file-handling cases run without a context.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/browser/BrowserCookieKeeper.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "tests/client/PersistTestSupport.h"

namespace quorvex {
namespace {

using namespace persist_test;
using platform::RunLoop;

// Ten bytes with the closing zero, followed in files and uploads by a four-byte count, low byte
// first: together the 14-byte list head used in the size arithmetic further down. The text ends in
// a blank because such pieces are simply joined and compared with Hex(), whose text ends the same
// way.
constexpr char kSignature[] = "63 6F 6F 6B 69 65 73 56 33 00 ";  // "cookiesV3", 0
// Microseconds counted from the start of 1601: 13644473600 seconds less the 11644473600 up to 1970
// leave Unix time 2000000000.
constexpr long long kLater = 13644473600000000LL;  // 2033

// time1 is copied into time2, so Describe() prints the same number twice unless a test sets the
// access time itself. The value and the default domain and path are spelled out again in Record();
// changing one here breaks the hex comparisons.
Cookie MakeCookie(const std::string& name, long long time1, bool persistent = true, long long expiry = kLater,
                  const std::string& domain = "d.com", const std::string& path = "/") {
  Cookie cookie;
  cookie.name = name;
  cookie.value = "1";
  cookie.domain = domain;
  cookie.path = path;
  cookie.time1 = time1;
  cookie.time2 = time1;
  cookie.expiry = expiry;
  cookie.persistent = persistent;
  return cookie;
}

// Cookie "a"="1" on "d.com" "/", times 0x11, 0x22 and 2033, flags 1 0 1.
constexpr char kRecordA[] =
    "0B 01 61 0B 01 31 0B 05 64 2E 63 6F 6D 0B 01 2F 0B 00 0B 00 "
    "11 00 00 00 00 00 00 00 22 00 00 00 00 00 00 00 00 40 13 92 93 79 30 00 "
    "01 00 01 ";

// The record of MakeCookie(name of one letter, time1 of one byte, ...,
// expiry as 8 hex bytes, persistent flag).
std::string Record(char name, int time1, const std::string& expiryHex, bool persistent) {
  // Turns each half byte into a digit: 'e' is 0x65 and gives "65". The one time1 serves for both
  // times and must stay below 256. expiryHex comes without a trailing blank, as one is added here.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string t = std::string(1, kDigits[time1 >> 4]) + kDigits[time1 & 15] + " 00 00 00 00 00 00 00 ";
  std::string n = std::string(1, kDigits[name >> 4]) + kDigits[name & 15];
  return "0B 01 " + n + " 0B 01 31 0B 05 64 2E 63 6F 6D 0B 01 2F 0B 00 0B 00 " + t + t + expiryHex + " " +
         (persistent ? "01" : "00") + " 00 00 ";
}

// Shows the order, the names, paths and both times, but not the domain, value or flags; a test
// that depends on those needs another check.
std::string Describe(const Cookies& cookies) {
  std::string text;
  for (const Cookie& c : cookies) {
    text += c.name + "@" + c.path + ":" + std::to_string(c.time1) + "/" + std::to_string(c.time2) + ";";
  }
  return text;
}

// Gives each test its own directory, a fake clock and a keeper that has loaded nothing yet. The
// profile directory is not made here: a test that plants a file must create it first, while a save
// makes it by itself.
class CookieKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { m_keeper = std::make_unique<BrowserCookieKeeper>(&m_delegate, nullptr, m_file); }
  void TearDown() override {
    // The store's object goes first: the keeper is its callback.
    if (m_context) m_context->Shutdown();
    m_keeper.reset();
  }

  // Makes the context on first use, so tests without a store have none and TearDown() has to check
  // for it. The keeper goes in as a raw pointer and must outlive the store's object.
  SmartPointer<RepCookieStore> NewStore() {
    if (!m_context) m_context = testing_support::FakeRepContext::Create();
    return RepCookieStore::NewFromLocal(m_keeper.get(), m_context.get());
  }
  // Keeps only the packages of this store's object, in the order they were recorded. The first
  // byte of each string is the package kind.
  std::vector<std::string> PackagesOf(const SmartPointer<RepCookieStore>& store) const {
    std::vector<std::string> packages;
    for (const auto& sent : m_context->SentEvents()) {
      if (sent.kind == testing_support::FakeRepContext::Sent::kPackage &&
          sent.objectId == store->GetRepObject()->GetObjectId()) {
        packages.push_back(Hex(sent.bytes));
      }
    }
    return packages;
  }
  // A save puts a new file in place of the old one, so a changed inode number reveals a write.
  // Gives 0 while there is no file.
  ino_t InodeOfFile() const {
    struct stat st;
    return stat(m_file.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testing_support::FakeClock m_clock;
  testing_support::TempDir m_dir;
  // Members are initialised in the order of their declaration, so this path must stay below m_dir
  // and above m_file, which is built from it.
  const std::string m_profile = m_dir.path() + "/profile";
  const std::string m_file = m_profile + "/cookies.dat";
  testing_support::RecordingBrowserClientDelegate m_delegate;
  std::unique_ptr<BrowserCookieKeeper> m_keeper;
  SmartPointer<testing_support::FakeRepContext> m_context;
};

// The session cookie is added first, so a count of 1 followed by the record of "a" shows that it
// was skipped. The differing times 0x11 and 0x22, and a third flag set beside an unset second one,
// would expose swapped fields.
TEST_F(CookieKeeperTest, FileHoldsOnlyPersistentCookiesAsWrittenByHand) {
  Cookie a = MakeCookie("a", 0x11);
  a.time2 = 0x22;
  a.flag3 = true;
  m_keeper->OnAddCookie(MakeCookie("session", 0x33, false));
  m_keeper->OnAddCookie(a);
  ASSERT_TRUE(m_keeper->SaveCookie());
  EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "01 00 00 00 " + kRecordA);
  EXPECT_EQ(ModeOf(m_file), 0600);
  EXPECT_EQ(ModeOf(m_profile), 0700);
  // The session cookie stays in memory.
  EXPECT_EQ(m_keeper->GetCookies().size(), 2u);

  // Clearing rewrites the file at once, without a SaveCookie() call: the signature stays and the
  // count becomes 0.
  m_keeper->ClearCookies();
  EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "00 00 00 00 ");
  EXPECT_TRUE(m_keeper->GetCookies().empty());
}

// The list shrinks in stages: five records in the file, three once "e" (expiry equal to now) and
// "s" (not persistent) are dropped, two after the delegate takes out "g". The upload and the list
// in memory must both carry the delegate's result.
TEST_F(CookieKeeperTest, LoadDropsSessionAndExpiredCookiesThenTheDelegateThenUploads) {
  ASSERT_EQ(mkdir(m_profile.c_str(), 0700), 0);
  // Stored low byte first. This time is 0xF4240, or 1000000 microseconds, above the next one,
  // which equals the fake clock's present.
  const std::string inOneSecond = "40 A2 B6 58 6D 6C 2F 00";
  const std::string now = "00 60 A7 58 6D 6C 2F 00";
  WriteBytes(m_file, Bytes(std::string(kSignature) + "05 00 00 00 " + kRecordA +
                           Record('e', 2, now, true) +           // expires right now
                           Record('f', 3, inOneSecond, true) +   // a second left
                           Record('s', 4, inOneSecond, false) +  // a session cookie
                           Record('g', 5, inOneSecond, true)));
  // The delegate takes one out.
  m_delegate.SetCookieHook([](Cookies& cookies) { cookies.pop_back(); });
  SmartPointer<RepCookieStore> store = NewStore();
  ASSERT_TRUE(store);
  m_keeper->LoadCookie(store.get());
  EXPECT_EQ(m_delegate.Calls(), std::vector<std::string>{"BeforeUpload(3)"});
  // Two events are awaited though one package is expected: PackagesOf() leaves out the other
  // event.
  ASSERT_TRUE(m_context->WaitForSent(2));
  EXPECT_EQ(PackagesOf(store), std::vector<std::string>{"03 " + std::string(kSignature) + "02 00 00 00 " + kRecordA +
                                                        Record('f', 3, inOneSecond, true)});
  EXPECT_EQ(Describe(m_keeper->GetCookies()), "a@/:17/34;f@/:3/3;");
}

TEST_F(CookieKeeperTest, ASessionCookieReachesNeitherTheNextSessionNorTheFile) {
  m_keeper->LoadCookie(nullptr);
  m_keeper->OnAddCookie(MakeCookie("s", 1, false));
  EXPECT_EQ(m_keeper->GetCookies().size(), 1u);
  ASSERT_TRUE(m_keeper->SaveCookie());
  EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "00 00 00 00 ");
  SmartPointer<RepCookieStore> store = NewStore();
  // This second load plays the next session: it replaces the list in memory by what the file
  // holds, so "s" vanishes and an empty list is uploaded.
  m_keeper->LoadCookie(store.get());
  ASSERT_TRUE(m_context->WaitForSent(2));
  EXPECT_EQ(PackagesOf(store), std::vector<std::string>{"03 " + std::string(kSignature) + "00 00 00 00 "});
  EXPECT_TRUE(m_keeper->GetCookies().empty());
}

// An add matches on name, domain and path, while a delete or an update matches on time1 alone.
// Hence the name "?" still finds its cookies by time, and a delete that names "a" but has another
// time finds nothing.
TEST_F(CookieKeeperTest, ChangesFollowTheEquivalenceAndTimeRules) {
  struct Step {
    char op;  // 'a' add, 'd' delete, 'u' update
    Cookie cookie;
  };
  Cookie newerA = MakeCookie("a", 9);
  newerA.value = "2";
  Cookie otherPath = MakeCookie("a", 8, true, kLater, "d.com", "/x");
  Cookie otherDomain = MakeCookie("a", 7, true, kLater, "e.com");
  Cookie touch = MakeCookie("?", 5);
  touch.time2 = 99;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"an equivalent add replaces and goes last",
       {{'a', MakeCookie("a", 1)}, {'a', MakeCookie("b", 2)}, {'a', newerA}},
       "b@/:2/2;a@/:9/9;"},
      {"a path or domain apart is another cookie",
       {{'a', MakeCookie("a", 1)}, {'a', otherPath}, {'a', otherDomain}},
       "a@/:1/1;a@/x:8/8;a@/:7/7;"},
      {"a delete takes every cookie of that first time",
       {{'a', MakeCookie("a", 5)}, {'a', MakeCookie("b", 6)}, {'a', MakeCookie("c", 5)}, {'d', MakeCookie("?", 5)}},
       "b@/:6/6;"},
      {"an update sets the access time of every cookie of that first time",
       {{'a', MakeCookie("a", 5)}, {'a', MakeCookie("b", 6)}, {'a', MakeCookie("c", 5)}, {'u', touch}},
       "a@/:5/99;b@/:6/6;c@/:5/99;"},
      {"a delete of an unknown time changes nothing",
       {{'a', MakeCookie("a", 1)}, {'d', MakeCookie("a", 2)}},
       "a@/:1/1;"},
  };
  for (const Case& c : cases) {
    // A new keeper for each case starts with an empty list, and as nothing is saved here, no file
    // carries over to the next case.
    BrowserCookieKeeper keeper(&m_delegate, nullptr, m_file);
    for (const Step& step : c.steps) {
      if (step.op == 'a') keeper.OnAddCookie(step.cookie);
      if (step.op == 'd') keeper.OnDeleteCookie(step.cookie);
      if (step.op == 'u') keeper.OnUpdateCookie(step.cookie);
    }
    EXPECT_EQ(Describe(keeper.GetCookies()), c.expected) << c.name;
  }
}

// The first change starts a delay of 5000 ms that later changes do not restart. With changes at 0
// and 3000 ms, a restarted delay would write at 8000, so a file at 5000 proves the rule.
TEST_F(CookieKeeperTest, FiveReportsWithinTheDelayMakeOneWrite) {
  m_keeper->SetPersistOnChange(true);
  SmartPointer<RepCookieStore> store = NewStore();
  ASSERT_TRUE(store);
  const uint32_t id = store->GetRepObject()->GetObjectId();
  // Kind 0 add (cookies 'a' 1, 'b' 2, 'c' 3), then 3000 ms later kind 2
  // update of time 1 and kind 1 delete of time 2, from the server on the
  // socket thread. The write comes 5000 ms after the first of them.
  const std::string future = "00 40 13 92 93 79 30 00";
  // Packages arrive on the socket thread but the list is changed from the main run loop, so the
  // loop has to run until the expected text appears. A failed ASSERT in here ends the lambda, not
  // the test.
  auto deliver = [&](const std::vector<std::string>& packages, const std::string& after) {
    for (const std::string& package : packages) {
      ASSERT_TRUE(m_context->DeliverPackage(id, testing_support::HexBytes(package)));
    }
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return Describe(m_keeper->GetCookies()) == after; },
                                         std::chrono::seconds(10)));
  };
  deliver({"00 " + Record('a', 1, future, true), "00 " + Record('b', 2, future, true),
           "00 " + Record('c', 3, future, true)},
          "a@/:1/1;b@/:2/2;c@/:3/3;");
  EXPECT_TRUE(m_keeper->IsSavePending());
  m_clock.AdvanceMillis(3000);
  RunLoop::Main().RunUntilIdle();
  // This update has an empty value, domain and path and flags of 0. Just its second time, 7, may
  // reach cookie "a"; the file check below shows that the rest of the record stays as it was.
  deliver({"02 0B 01 3F 0B 00 0B 00 0B 00 0B 00 0B 00 01 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 " + future +
               " 00 00 00",
           "01 " + Record('?', 2, future, false)},
          "a@/:1/7;c@/:3/3;");
  // 3000 + 1999 = 4999 ms, one short of the delay; the single millisecond further down completes
  // it.
  m_clock.AdvanceMillis(1999);
  RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(Exists(m_file));
  m_clock.AdvanceMillis(1);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return Exists(m_file); }, std::chrono::seconds(10)));
  EXPECT_FALSE(m_keeper->IsSavePending());
  const std::string a =
      "0B 01 61 0B 01 31 0B 05 64 2E 63 6F 6D 0B 01 2F 0B 00 0B 00 "
      "01 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 " +
      future + " 01 00 00 ";
  EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "02 00 00 00 " + a + Record('c', 3, future, true));
  // No second write of the same changes; a later change makes its own.
  const ino_t written = InodeOfFile();
  // Four times the delay: a timer that started itself again would have replaced the file by now
  // and changed the inode.
  m_clock.AdvanceMillis(20000);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(InodeOfFile(), written);
  m_keeper->OnAddCookie(MakeCookie("d", 4));
  m_clock.AdvanceMillis(5000);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return InodeOfFile() != written; }, std::chrono::seconds(10)));
}

TEST_F(CookieKeeperTest, WithoutPersistOnChangeNothingIsWrittenUntilASave) {
  m_keeper->OnAddCookie(MakeCookie("a", 1));
  EXPECT_FALSE(m_keeper->IsSavePending());
  // Twice the delay of the test above, so a save scheduled in spite of the setting would have
  // shown up.
  m_clock.AdvanceMillis(10000);
  RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(Exists(m_file));
}

// Loading is all or nothing: in the third case the first record is whole, yet the missing second
// one leaves the list empty too.
TEST_F(CookieKeeperTest, ACorruptShortOrForeignFileLoadsAsEmptyWithALogLine) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"another signature", Bytes("63 6F 6F 6B 69 65 73 56 32 00 00 00 00 00"), "BrowserCookieKeeper ignored"},
      {"cut inside the signature", Bytes("63 6F 6F 6B"), "BrowserCookieKeeper ignored"},
      {"a count past the records", Bytes(std::string(kSignature) + "02 00 00 00 " + kRecordA),
       "BrowserCookieKeeper ignored"},
      {"a record cut short", Bytes(std::string(kSignature) + "01 00 00 00 0B 01 61 0B"), "BrowserCookieKeeper ignored"},
  };
  ASSERT_EQ(mkdir(m_profile.c_str(), 0700), 0);
  for (const Case& c : cases) {
    WriteBytes(m_file, c.bytes);
    // Captured anew for each case, so a line logged for one file cannot satisfy the check for the
    // next.
    testing_support::LogCapture log;
    BrowserCookieKeeper keeper(&m_delegate, nullptr, m_file);
    keeper.LoadCookie(nullptr);
    EXPECT_TRUE(keeper.GetCookies().empty()) << c.name;
    EXPECT_TRUE(Logged(log, c.logged)) << c.name;
  }
  // A directory where the file should be is refused, not read.
  ASSERT_EQ(unlink(m_file.c_str()), 0);
  ASSERT_EQ(mkdir(m_file.c_str(), 0700), 0);
  testing_support::LogCapture log;
  BrowserCookieKeeper keeper(&m_delegate, nullptr, m_file);
  keeper.LoadCookie(nullptr);
  EXPECT_TRUE(keeper.GetCookies().empty());
  EXPECT_TRUE(Logged(log, "PrivateFile refused"));
  // Nor is it written over: the list stays for a later save.
  keeper.OnAddCookie(MakeCookie("a", 1));
  EXPECT_FALSE(keeper.SaveCookie());
  EXPECT_EQ(keeper.GetCookies().size(), 1u);
}

// The target holds a well-formed list, so following the link would show up as a loaded cookie "a"
// and not pass for a parse failure. The save treats the two kinds differently: a link is replaced,
// a FIFO makes it fail.
TEST_F(CookieKeeperTest, LinksAndFifosAreNeitherReadNorWrittenThrough) {
  ASSERT_EQ(mkdir(m_profile.c_str(), 0700), 0);
  const std::string target = m_dir.path() + "/target";
  const std::string targetBytes = Bytes(std::string(kSignature) + "01 00 00 00 " + kRecordA);
  for (const Planted& c : kLinkAndFifo) {
    PlantLinkOrFifo(m_file, target, targetBytes, c.link);
    testing_support::LogCapture log;
    BrowserCookieKeeper keeper(&m_delegate, nullptr, m_file);
    // Read neither through the link nor from the FIFO (which would block).
    keeper.LoadCookie(nullptr);
    EXPECT_TRUE(keeper.GetCookies().empty()) << c.name;
    keeper.OnAddCookie(MakeCookie("b", 2));
    if (c.link) {
      // The save replaces the link with a file of its own.
      EXPECT_TRUE(keeper.SaveCookie());
      EXPECT_EQ(ModeOf(m_file), 0600);  // a regular file now (lstat)
      BrowserCookieKeeper next(&m_delegate, nullptr, m_file);
      next.LoadCookie(nullptr);
      EXPECT_EQ(Describe(next.GetCookies()), "b@/:2/2;");
    } else {
      EXPECT_FALSE(keeper.SaveCookie());
      EXPECT_TRUE(Logged(log, "not a regular file")) << c.name;
    }
    EXPECT_EQ(ReadBytes(target), targetBytes) << c.name;
    EXPECT_EQ(ModeOf(target), 0644) << c.name;
    // Frees the name for the next round; by now it is the saved file or the FIFO.
    ASSERT_EQ(unlink(m_file.c_str()), 0);
  }
}

TEST_F(CookieKeeperTest, TheListIsBoundedOldestFirst) {
  BrowserCookieKeeperOptions options;
  options.maxCookies = 2;
  BrowserCookieKeeper keeper(&m_delegate, nullptr, m_file, options);
  testing_support::LogCapture log;
  // i starts at 1, so the names are "b", "c" and "d". The third add passes the bound of 2 and
  // pushes out "b".
  for (int i = 1; i <= 3; ++i) keeper.OnAddCookie(MakeCookie(std::string(1, static_cast<char>('a' + i)), i));
  EXPECT_EQ(Describe(keeper.GetCookies()), "c@/:2/2;d@/:3/3;");
  EXPECT_TRUE(Logged(log, "the oldest goes"));
}

TEST_F(CookieKeeperTest, TheFileWrittenAlwaysLoadsOldestPersistentCookiesGoFirst) {
  // Each cookie of a 200-byte value takes 246 record bytes; the file bound
  // leaves room for four after the 14-byte list head.
  BrowserCookieKeeperOptions options;
  // This makes 1098 bytes. Four records and the head take 998, five would take 1244; the spare 100
  // bytes are less than one record.
  options.maxFileBytes = 14 + 4 * 246 + 100;
  const std::string value(200, 'v');
  auto big = [&value](const std::string& name, long long time1, bool persistent) {
    Cookie cookie = MakeCookie(name, time1, persistent);
    cookie.value = value;
    return cookie;
  };
  // A record with a one-byte value, like kRecordA, takes 47 bytes, and 199 more value bytes make
  // 246. If the layout changes, this stops the test before the cases fail in less obvious ways.
  ASSERT_EQ(big("a", 1, true).RecordBytes(), 246u);
  struct Case {
    const char* name;
    std::vector<Cookie> adds;
    const char* kept;
  };
  // Session cookies count towards the bound although the file leaves them out, so the list stays
  // at four records with "s" among them.
  const std::vector<Case> cases = {
      {"within the bound", {big("a", 1, true), big("b", 2, true)}, "a@/:1/1;b@/:2/2;"},
      {"persistent ones go oldest first",
       {big("a", 1, true), big("b", 2, true), big("c", 3, true), big("d", 4, true), big("e", 5, true),
        big("f", 6, true)},
       "c@/:3/3;d@/:4/4;e@/:5/5;f@/:6/6;"},
      {"a session cookie stays while a persistent one can go",
       {big("s", 1, false), big("a", 2, true), big("b", 3, true), big("c", 4, true), big("d", 5, true)},
       "s@/:1/1;b@/:3/3;c@/:4/4;d@/:5/5;"},
      {"session cookies go when no persistent one is left",
       {big("s", 1, false), big("t", 2, false), big("u", 3, false), big("v", 4, false), big("w", 5, false)},
       "t@/:2/2;u@/:3/3;v@/:4/4;w@/:5/5;"},
      {"one cookie above the bound is refused",
       {big("a", 1, true), [] {
          Cookie huge = MakeCookie("h", 2);
          // The value alone exceeds the 1098 bytes, so dropping other cookies could not make room;
          // the add is refused and "a" stays.
          huge.value.assign(2000, 'h');
          return huge;
        }()},
       "a@/:1/1;"},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture log;
    {
      // The inner scope ends this keeper before the next one opens the same file.
      BrowserCookieKeeper keeper(&m_delegate, nullptr, m_file, options);
      for (const Cookie& cookie : c.adds) keeper.OnAddCookie(cookie);
      EXPECT_EQ(Describe(keeper.GetCookies()), c.kept) << c.name;
      ASSERT_TRUE(keeper.SaveCookie()) << c.name;
    }
    // The file is within the read bound, and the next start reads it whole.
    EXPECT_LE(ReadBytes(m_file).size(), options.maxFileBytes) << c.name;
    BrowserCookieKeeper next(&m_delegate, nullptr, m_file, options);
    next.LoadCookie(nullptr);
    std::string persistent;
    // Derives the expected reload from the kept text, leaving out evicted and session cookies: for
    // the case with "s" it gives b, c and d, for session cookies alone an empty text. Searching
    // for the name plus "@" works because the names are single letters, distinct within a case.
    for (const Cookie& cookie : c.adds) {
      if (cookie.persistent && std::string(c.kept).find(cookie.name + "@") != std::string::npos) {
        persistent += cookie.name + "@/:" + std::to_string(cookie.time1) + "/" + std::to_string(cookie.time1) + ";";
      }
    }
    EXPECT_EQ(Describe(next.GetCookies()), persistent) << c.name;
  }
}

// Without a browser client the file alone is cleared: an empty list in its
// place whatever stood there, a link replaced rather than written through.
TEST_F(CookieKeeperTest, ClearFileLeavesAnEmptyListNeverWritingThroughALink) {
  // The shared helper takes the clearing call as a function, along with the bytes of a filled list
  // and the hex text of the empty one it must leave.
  ExpectClearLeavesAnEmptyList(m_dir.path(), m_file, Bytes(std::string(kSignature) + "01 00 00 00 " + kRecordA),
                               std::string(kSignature) + "00 00 00 00 ",
                               [](const std::string& file) { return BrowserCookieKeeper::ClearFile(file); });
}

}  // namespace
}  // namespace quorvex
