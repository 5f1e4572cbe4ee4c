/*
 * Exercises a process-wide table that maps server roles to lists of hosts, along with the cache
 * file that mirrors it. The first Instance() call fills the table from the cache file or the
 * built-in defaults; settings, single additions and answers from an address server then change it,
 * and the tests compare both the lists and the exact file text. Defaults, theme and host bound
 * therefore have to be set before that first call. The second fixture adds a local HTTPS server,
 * whose answer is written to a routes file before an update starts and whose result arrives while
 * the main run loop is pumped.
 */
#include "base/net/ServerAddressManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/system/FileSystem.h"
#include "base/thread/ThreadCheck.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using SAM = ServerAddressManager;

// These texts are searched for in the captured log, so a reworded message in the manager has to be
// changed here as well.
const char kInfoReset[] =
    "INFO: ServerAddressManager default settings updated. Reset to default value.";
const char kBadCache[] =
    "ERROR: ServerAddressManager detected bad cache file. Reset to default value.";
const char kBadPointer[] =
    "ERROR: ServerAddressManager get bad configuration from Pointer server. Ignore update.";
const char kBadCorvel[] =
    "ERROR: ServerAddressManager get bad configuration from Corvel server. Ignore update.";

// The cache file of the test table below, written out by hand: the revision
// line, then per role in ascending id every host as key, tab, host.
const char kGoldenLines[] =
    "pointer.t.example.com\taddr.example.net\n"
    "gd0.t.example.com\t10.0.0.1\n"
    "gd1.t.example.com\td1.example.net\n"
    "bn0.t.example.com\ttun.example.net\n"
    "corvel2.t.example.com\tc2.example.net\n"
    "corvel-ha0.t.example.com\tha0.example.net\n"
    "corvel-ha1.t.example.com\tha1.example.net\n"
    "quelt.t.example.com\tq.example.net\n"
    "collector.t.example.com\tcol.example.net\n"
    "tarsel.t.example.com\ttar.example.net\n"
    "myip.t.example.com\tmyip-host.example.net\n"
    "uniqush.t.example.com\tpush.example.net:8443\n";
// Revision 7 is what the manager writes for its built-in table. The host lines are kept apart from
// it because an address server's answer has the same lines without a revision.
const std::string kGolden = std::string("revision=7\n") + kGoldenLines;

std::string ReadFile(const std::string& path) {
  std::string content;
  FILE* file = fopen(path.c_str(), "rb");
  // The marker keeps an absent file distinct from an empty one when the two are compared as
  // strings.
  if (!file) return "<missing>";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  fclose(file);
  return content;
}

void WriteFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "wb");
  // A failed ASSERT leaves just this helper, not the test that called it, and it needs a function
  // returning void.
  ASSERT_NE(nullptr, file) << path;
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
}

// A closure that counts its runs in ran and its destruction (run or not) in
// deleted.
Closure Counting(int* ran, int* deleted) {
  // Holding the mark through a unique_ptr makes the closure move-only. However often the closure
  // is moved, one mark exists, so deleted rises by exactly one when the last holder is destroyed.
  struct DeleteMark {
    explicit DeleteMark(int* deleted) : deleted(deleted) {}
    ~DeleteMark() { ++*deleted; }
    int* deleted;
  };
  return [mark = std::make_unique<DeleteMark>(deleted), ran] { ++*ran; };
}

class ServerAddressManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dropping the old instance first lets the next Instance() call read the defaults set below.
    // The reset leaves the cache file on disk, which the tests that reload a saved table depend
    // on.
    SAM::ResetForTesting();
    ServerAddressDefaults& defaults = ServerAddressDefaults::Get();
    defaults.domains[0] = "t.example.com";
    defaults.helpHost = "help.example.org";
    defaults.builtIn[0] = {
        {SAM::kPointerServer, {"addr.example.net"}},
        {SAM::kDispatchServer, {"10.0.0.1", "d1.example.net"}},
        {SAM::kTunnelServer, {"tun.example.net"}},
        {SAM::kCorvel2Server, {"c2.example.net"}},
        {SAM::kCorvelHaServer, {"ha0.example.net", "ha1.example.net"}},
        {SAM::kQueltServer, {"q.example.net"}},
        {SAM::kCollectorServer, {"col.example.net"}},
        {SAM::kTarselServer, {"tar.example.net"}},
        {SAM::kMyIpServer, {"myip-host.example.net"}},
        {SAM::kUniqushServer, {"push.example.net:8443"}},
    };
  }
  void TearDown() override {
    SAM::ResetForTesting();
    // The defaults are global and tests edit them freely, so they are put back for whatever runs
    // next.
    ServerAddressDefaults::RestoreForTesting();
  }

  // The theme number is the file's suffix, so theme 0 uses "serveraddresses.0" and two themes
  // don't overwrite each other's cache.
  static std::string CachePath(int theme = 0) {
    return FileSystem::Instance()
        ->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
        .Append("serveraddresses." + std::to_string(theme))
        .GetString();
  }
};

TEST_F(ServerAddressManagerTest, MissingCacheFileIsWrittenFromTheBuiltInTable) {
  SAM* registry = SAM::Instance();
  EXPECT_EQ(kGolden, ReadFile(CachePath()));
  EXPECT_EQ(std::vector<std::string>({"10.0.0.1", "d1.example.net"}),
            registry->GetAllAddresses(SAM::kDispatchServer));
  EXPECT_EQ("*.t.example.com", registry->GetCertificateCommonNameForZEV());
  // Filling the table from the defaults is not an update, so no result has been recorded yet.
  EXPECT_EQ(SAM::kUpdateNone, registry->GetLastUpdateResult());
  EXPECT_EQ(registry, SAM::Instance());
}

TEST_F(ServerAddressManagerTest, PlaceholderListsHaveTheSizesOfEachTheme) {
  // SetUp has replaced theme 0 with the test table; this brings back the original lists that the
  // test wants to measure.
  ServerAddressDefaults::RestoreForTesting();
  const ServerAddressDefaults& defaults = ServerAddressDefaults::Get();
  // Rows are themes and columns are role ids. For example, sizes[1][2] is 2, so theme 1 needs two
  // tunnel hosts, and a 0 stands for a role that is either missing or has an empty list.
  const size_t sizes[2][10] = {{1, 6, 6, 1, 4, 1, 1, 1, 0, 1}, {1, 4, 2, 1, 4, 1, 1, 1, 0, 0}};
  for (int theme = 0; theme < 2; ++theme) {
    const std::string& domain = defaults.domains[theme];
    // The 12 is the length of ".example.com", leading dot included.
    EXPECT_EQ(".example.com", domain.substr(domain.size() - 12)) << domain;
    for (int id = 0; id < 10; ++id) {
      auto it = defaults.builtIn[theme].find(id);
      size_t size = it == defaults.builtIn[theme].end() ? 0 : it->second.size();
      EXPECT_EQ(sizes[theme][id], size) << "theme " << theme << " role " << id;
      if (size == 0) continue;
      for (const std::string& host : it->second) {
        // The compared tail takes in the dot before the domain, so a host that merely ends in the
        // same letters, without a label boundary, does not pass.
        EXPECT_EQ("." + domain, host.substr(host.size() - domain.size() - 1));
        EXPECT_TRUE(SAM::IsValidHost(host)) << host;
      }
    }
  }
}

TEST_F(ServerAddressManagerTest, ThemeChoosesDomainAndCacheFile) {
  ServerAddressDefaults::Get().domains[1] = "u.example.com";
  ServerAddressDefaults::Get().builtIn[1] = {{SAM::kPointerServer, {"p1.example.net"}},
                                             {SAM::kDispatchServer, {"g1.example.net"}}};
  // The theme is picked up when the instance is created, so this has to come before Instance().
  SAM::InitWithAddressTheme(SAM::kAddressTheme1);
  SAM* registry = SAM::Instance();
  SAM::InitWithAddressTheme(SAM::kAddressTheme0);  // too late: no effect
  EXPECT_EQ("*.u.example.com", registry->GetCertificateCommonNameForZEV());
  EXPECT_EQ("revision=7\npointer.u.example.com\tp1.example.net\ngd0.u.example.com\tg1.example.net\n",
            ReadFile(CachePath(1)));
  EXPECT_EQ("<missing>", ReadFile(CachePath(0)));

  // A theme without a domain has an empty table.
  SAM::ResetForTesting();
  SAM::InitWithAddressTheme(static_cast<SAM::AddressTheme>(5));
  registry = SAM::Instance();
  // With an empty domain the common name is just the "*." prefix. The empty table is still saved,
  // as a revision line with nothing after it.
  EXPECT_EQ("*.", registry->GetCertificateCommonNameForZEV());
  EXPECT_EQ("", registry->GetAddress(SAM::kPointerServer));
  EXPECT_EQ("revision=7\n", ReadFile(CachePath(5)));
}

// A cached table is kept when its revision is at least the built-in 7. A lower, missing or
// non-numeric revision makes the manager discard the hosts, write the built-in table over the file
// and log the reset.
TEST_F(ServerAddressManagerTest, CacheRevisionDecidesBetweenFileAndBuiltInTable) {
  const std::string hosts = "pointer.t.example.com\tp9.example.net\ngd0.t.example.com\tg9.example.net\n";
  struct Case {
    const char* name;
    std::string file;
    bool keepsFile;
  };
  const Case cases[] = {
      {"older revision", "revision=6\n" + hosts, false},
      {"no revision line", hosts, false},
      {"unreadable revision", "revision=x\n" + hosts, false},
      {"newer revision", "revision=9\n" + hosts, true},
      {"same revision", "revision=7\n" + hosts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SAM::ResetForTesting();
    WriteFile(CachePath(), c.file);
    LogCapture capture;
    SAM* registry = SAM::Instance();
    if (c.keepsFile) {
      EXPECT_EQ(c.file, ReadFile(CachePath()));
      EXPECT_EQ("p9.example.net", registry->GetAddress(SAM::kPointerServer));
      // A kept file is the whole table. A role it doesn't mention stays empty and is not filled up
      // from the defaults.
      EXPECT_EQ(std::vector<std::string>(), registry->GetAllAddresses(SAM::kTunnelServer));
      EXPECT_FALSE(capture.Contains(kInfoReset));
    } else {
      EXPECT_EQ(kGolden, ReadFile(CachePath()));
      EXPECT_EQ("addr.example.net", registry->GetAddress(SAM::kPointerServer));
      EXPECT_TRUE(capture.Contains(kInfoReset));
    }
  }
}

TEST_F(ServerAddressManagerTest, NewerRevisionIsWrittenBackOnTheNextSave) {
  WriteFile(CachePath(), "revision=9\npointer.t.example.com\tp9.example.net\n"
                         "gd0.t.example.com\tg9.example.net\n");
  // The save this triggers keeps the revision that was loaded, 9, rather than lowering it to 7.
  // Otherwise a build that knows a newer table would find its own cache marked as older. Reset()
  // below does go back to 7, since it restores the built-in table.
  SAM::Instance()->UpdateFromCorvelSetting("bn0.t.example.com=b9.example.net");
  EXPECT_EQ("revision=9\npointer.t.example.com\tp9.example.net\ngd0.t.example.com\tg9.example.net\n"
            "bn0.t.example.com\tb9.example.net\n",
            ReadFile(CachePath()));
  SAM::Instance()->Reset();
  EXPECT_EQ(kGolden, ReadFile(CachePath()));
}

TEST_F(ServerAddressManagerTest, SavedTableComesBackUnchanged) {
  // Roles without a stem write every host under one key; a stem role with
  // more than ten hosts has keys whose byte order is not the list's.
  std::string setting = "pointer.t.example.com=p2.example.net&corvel2.t.example.com=c3.example.net"
                        "&uniqush.t.example.com=u2.example.net";
  // Eleven more hosts, 2 to 12, join the two built-in ones and make 13. The saved keys then run
  // from gd0 to gd12, and as bytes gd10 sorts before gd2, so a reload that sorted keys would
  // shuffle the list.
  for (int i = 2; i < 13; ++i) {
    setting += "&gd" + std::to_string(i) + ".t.example.com=g" + std::to_string(i) + ".example.net";
  }
  SAM::Instance()->UpdateFromCorvelSetting(setting);
  const std::string saved = ReadFile(CachePath());
  std::map<int, std::vector<std::string>> before;
  for (int id = SAM::kPointerServer; id <= SAM::kUniqushServer; ++id) {
    before[id] = SAM::Instance()->GetAllAddresses(static_cast<SAM::ServerId>(id));
  }
  EXPECT_EQ(2u, before[SAM::kPointerServer].size());
  EXPECT_EQ(2u, before[SAM::kCorvel2Server].size());
  EXPECT_EQ(13u, before[SAM::kDispatchServer].size());

  // Only the instance goes away here. The file stays, so the next Instance() has to rebuild the
  // lists from it.
  SAM::ResetForTesting();
  SAM* reloaded = SAM::Instance();
  for (int id = SAM::kPointerServer; id <= SAM::kUniqushServer; ++id) {
    EXPECT_EQ(before[id], reloaded->GetAllAddresses(static_cast<SAM::ServerId>(id))) << id;
  }
  // Saving the reloaded table writes the same file.
  reloaded->UpdateFromCorvelSetting("");
  EXPECT_EQ(saved, ReadFile(CachePath()));
}

TEST_F(ServerAddressManagerTest, CacheFileIsPrivateToTheUser) {
  // A file left readable by an earlier version is tightened on the next save.
  WriteFile(CachePath(), kGolden);
  ASSERT_EQ(0, chmod(CachePath().c_str(), 0644));
  // Reset() saves the table, and that save is what has to narrow the mode from 0644 to 0600.
  SAM::Instance()->Reset();
  struct stat st;
  ASSERT_EQ(0, stat(CachePath().c_str(), &st));
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // A new file is private from the start.
  SAM::ResetForTesting();
  // The instance was dropped before the file is removed, so the next Instance() finds no file and
  // has to create one.
  ASSERT_EQ(0, unlink(CachePath().c_str()));
  SAM::Instance();
  ASSERT_EQ(0, stat(CachePath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// A usable cache needs at least one accepted host for both the pointer and the dispatch role. With
// either one empty, the built-in table replaces the cache in memory and on disk.
TEST_F(ServerAddressManagerTest, CacheWithoutPointerOrDispatchHostsIsReset) {
  const std::string pointer = "pointer.t.example.com\tp.example.net\n";
  const std::string dispatch = "gd0.t.example.com\tg.example.net\n";
  for (const std::string& body :
       {pointer, dispatch, std::string("bn0.t.example.com\tb.example.net\n"),
        // Hosts that are refused do not count.
        pointer + "gd0.t.example.com\tbad_host!\n"}) {
    SCOPED_TRACE(body);
    SAM::ResetForTesting();
    // Revision 8 is newer than the built-in 7, so the revision check lets the file through and the
    // reset can only come from the missing hosts.
    WriteFile(CachePath(), "revision=8\n" + body);
    LogCapture capture;
    SAM* registry = SAM::Instance();
    EXPECT_TRUE(capture.Contains(kBadCache));
    EXPECT_EQ(kGolden, ReadFile(CachePath()));
    EXPECT_EQ("addr.example.net", registry->GetAddress(SAM::kPointerServer));
  }
}

TEST_F(ServerAddressManagerTest, MalformedCacheLinesAreIgnored) {
  const std::string longHost(5000, 'a');
  // The first two fields of a line are the key and the host, and anything after them is dropped.
  // Spaces separate fields as a tab does, and a carriage return at the end is not part of the
  // host, which is why the gd0 line counts.
  std::string file = "revision=7\n"
                     "pointer.t.example.com\tp.example.net\textra fields\n"
                     "gd0.t.example.com   g0.example.net\r\n"
                     "gd1.t.example.com\n"                              // one field
                     "gd2.t.example.com\t" + longHost + ".example.net\n"  // overlong
                     "gd3.t.example.com\tho\x01st.example.net\n"
                     "gd4.t.example.com\tevil.example.net/path\n"
                     "gd5.t.example.com\t-dash.example.net\n"
                     "gd6.t.example.com\t1.2.3.4.5\n"
                     "gd7.other.example.com\tother.example.net\n"       // other domain
                     "pointer2.t.example.com\tp2.example.net\n"         // no such role
                     + longHost + ".t.example.com\tx.example.net\n"
                     "gd8.t.example.com\t[::1]:8443\n"
                     "gd9.t.example.com\t192.0.2.7:80\n";
  // A line ends at a zero byte, as a C string would.
  file += std::string("gd10.t.example.com\tafter\0zero.example.net\n", 42);
  // The last line was built with an explicit length because a plain literal would stop at its zero
  // byte: 18 for the key, 1 for the tab, 5 for "after", 1 for the zero, 16 for the rest and 1 for
  // the newline make 42.
  WriteFile(CachePath(), file);
  SAM* registry = SAM::Instance();
  EXPECT_EQ(std::vector<std::string>({"p.example.net"}),
            registry->GetAllAddresses(SAM::kPointerServer));
  // In file order.
  EXPECT_EQ(std::vector<std::string>({"g0.example.net", "[::1]:8443", "192.0.2.7:80",
                                      "after"}),
            registry->GetAllAddresses(SAM::kDispatchServer));
}

TEST_F(ServerAddressManagerTest, HostValidation) {
  struct Case {
    // A std::string rather than a C string, so that the case with an embedded zero byte reaches
    // the check at its full length of five.
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},
      {"a-b.c1.example.com", true},
      {"localhost", true},
      {"localhost:8443", true},
      {"192.0.2.1", true},
      {"192.0.2.1:443", true},
      {"[2001:db8::1]", true},
      {"[2001:db8::1]:443", true},
      {"", false},
      {"host name.example", false},
      {"host\tname", false},
      {"ho\nst", false},
      {std::string("ho\0st", 5), false},
      {"ho\x7fst.example", false},
      {"host/path", false},
      {"host?x", false},
      {"user@host", false},
      {"host;x", false},
      {"a..b", false},
      {".a.b", false},
      {"a.b.", false},
      {"-a.b", false},
      {"a-.b", false},
      {"under_score.example", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(300, 'a'), false},
      {"1.2.3", false},
      {"256.1.1.1", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:", false},
      {"host:1:2", false},
      {"2001:db8::1", false},
      {"[2001:db8::1", false},
      {"[not-v6]", false},
      {"[::1]x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, SAM::IsValidHost(c.host)) << c.host;
  }
}

// Some roles are matched by a stem and accept any ending, so "gd", "gd17" and "gdx" are all role
// 1. Others need the exact word, so "pointer2" is unknown. In both cases the domain has to follow
// after a dot and end the key; anything else gives -1.
TEST_F(ServerAddressManagerTest, KeysNameRolesInTableOrder) {
  SAM* registry = SAM::Instance();
  struct Case {
    const char* key;
    int id;
  };
  const Case cases[] = {
      {"pointer.t.example.com", 0},
      {"gd.t.example.com", 1},
      {"gd17.t.example.com", 1},
      {"gdx.t.example.com", 1},
      {"bn0.t.example.com", 2},
      {"corvel2.t.example.com", 3},
      {"corvel-ha3.t.example.com", 4},
      {"quelt.t.example.com", 5},
      {"collector.t.example.com", 6},
      {"tarsel.t.example.com", 7},
      {"myip.t.example.com", 8},
      {"uniqush.t.example.com", 9},
      {"pointer2.t.example.com", -1},
      {"corvel.t.example.com", -1},
      {"pointer.t.example.com.evil", -1},
      {"pointert.example.com", -1},
      {".t.example.com", -1},
      {"t.example.com", -1},
      {"x.t.example.com.t.example.com", -1},
      {"pointer.other.example.com", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id, registry->ServerNameToId(c.key)) << c.key;

  // The index becomes part of the key for a stem role and is dropped for an exact one, which is
  // why pointer with index 5 has no number. An unknown id gives an empty string.
  EXPECT_EQ("gd3.t.example.com", registry->ServerIdToName(SAM::kDispatchServer, 3));
  EXPECT_EQ("corvel-ha0.t.example.com", registry->ServerIdToName(SAM::kCorvelHaServer, 0));
  EXPECT_EQ("pointer.t.example.com", registry->ServerIdToName(SAM::kPointerServer, 5));
  EXPECT_EQ("", registry->ServerIdToName(static_cast<SAM::ServerId>(42), 0));
}

TEST_F(ServerAddressManagerTest, AddressesRotateFromARandomStart) {
  ServerAddressDefaults::Get().builtIn[0][SAM::kDispatchServer] = {"a.example.net",
                                                                   "b.example.net",
                                                                   "c.example.net"};
  SAM* registry = SAM::Instance();
  std::vector<std::string> hosts = registry->GetAllAddresses(SAM::kDispatchServer);
  // The start is random, so the test takes the first pick as its origin and checks the later ones
  // relative to it. Four more picks go past the end of the three hosts, so the wrap is covered
  // from whichever start.
  std::string first = registry->GetAddress(SAM::kDispatchServer);
  size_t start = std::find(hosts.begin(), hosts.end(), first) - hosts.begin();
  // Had the pick not been in the list, find() would have returned end() and start would be 3.
  // Stopping here keeps the loop from measuring against a false origin.
  ASSERT_LT(start, hosts.size());
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(hosts[(start + i) % 3], registry->GetAddress(SAM::kDispatchServer));
  }
  // Indexed access, the index taken as unsigned.
  EXPECT_EQ("b.example.net", registry->GetAddress(SAM::kDispatchServer, 4));
  // The index -1 becomes 4294967295 as unsigned, which is divisible by 3 and so selects the first
  // host. A signed remainder would be negative. The index 4 above selects 4 % 3 = 1, the second
  // host.
  EXPECT_EQ(hosts[static_cast<unsigned>(-1) % 3], registry->GetAddress(SAM::kDispatchServer, -1));
  // One host; no host.
  EXPECT_EQ("tun.example.net", registry->GetAddress(SAM::kTunnelServer));
  ServerAddressDefaults::Get().builtIn[0].erase(SAM::kTunnelServer);
  // The defaults were edited after the instance was made, so the table has to be refilled before
  // the missing role shows.
  registry->Reset();
  EXPECT_EQ("", registry->GetAddress(SAM::kTunnelServer));
  EXPECT_EQ("", registry->GetAddress(SAM::kTunnelServer, 0));
}

// Look-ups and updates from several threads at once share one rotation: each
// thread's picks, taken together, go round the list evenly.
TEST_F(ServerAddressManagerTest, LookupsFromSeveralThreadsShareTheRotation) {
  ServerAddressDefaults::Get().builtIn[0][SAM::kDispatchServer] = {"a.example.net",
                                                                   "b.example.net",
                                                                   "c.example.net"};
  SAM* registry = SAM::Instance();
  constexpr int kThreads = 4;
  constexpr int kPicks = 300;
  // Each thread writes to its own map, and the vector has its full size before the threads start,
  // so the counting needs no lock.
  std::vector<std::map<std::string, int>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPicks; ++i) ++counts[t][registry->GetAddress(SAM::kDispatchServer)];
      // Updates go in while other threads may still be picking, which mixes reads and writes of
      // the table.
      registry->UpdateServerAddress("bn" + std::to_string(t) + ".t.example.com", "x.example.net");
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::map<std::string, int> total;
  for (const auto& perThread : counts) {
    for (const auto& [host, count] : perThread) total[host] += count;
  }
  // Four threads with 300 picks make 1200, or 400 for each of three hosts. As 1200 is a multiple
  // of 3, the random start makes no difference, while a pick that was lost or handed out twice
  // would upset the totals.
  const int each = kThreads * kPicks / 3;
  EXPECT_EQ((std::map<std::string, int>{{"a.example.net", each}, {"b.example.net", each}, {"c.example.net", each}}),
            total);
  // One built-in tunnel host plus one from each of four threads. The added hosts have the same
  // name, so this also shows that duplicates are kept.
  EXPECT_EQ(5u, registry->GetAllAddresses(SAM::kTunnelServer).size());
}

#if QV_THREAD_CHECKS_ENABLED
using ServerAddressManagerDeathTest = ServerAddressManagerTest;

// Starting and cancelling an update are both bound to the main thread, so each is called from a
// new thread and has to abort. GoogleTest runs suites whose names end in DeathTest before the
// others, hence the alias for the fixture.
TEST_F(ServerAddressManagerDeathTest, AddressServerUpdateRunsOnTheMainThread) {
  SAM* registry = SAM::Instance();
  EXPECT_DEATH(std::thread([registry] { registry->UpdateFromPointerServer(nullptr); }).join(),
               "Thread check failed at .*ServerAddressManager.cpp:[0-9]+: must run on the main thread");
  EXPECT_DEATH(std::thread([registry] { registry->CancelUpdate(); }).join(),
               "Thread check failed at .*ServerAddressManager.cpp:[0-9]+: must run on the main thread");
}
#endif

TEST_F(ServerAddressManagerTest, HelpSiteRoleIsFixed) {
  SAM* registry = SAM::Instance();
  // The table still holds the configured host for this role and lists it, but a single look-up
  // ignores the list and returns helpHost from the defaults.
  EXPECT_EQ(std::vector<std::string>({"myip-host.example.net"}),
            registry->GetAllAddresses(SAM::kMyIpServer));
  EXPECT_EQ("help.example.org", registry->GetAddress(SAM::kMyIpServer));
}

TEST_F(ServerAddressManagerTest, ConfigurationSettingAddsHostsAfterExistingOnes) {
  SAM* registry = SAM::Instance();
  LogCapture capture;
  // The setting is a chain of key=host parts joined by "&". The number in a key picks no position:
  // gd0 is already taken, yet its host is appended as the third one. A refused host or an unknown
  // key skips just that part, and the parts after it still count.
  registry->UpdateFromCorvelSetting(
      "gd0.t.example.com=h.example.net&bn5.t.example.com=b.example.net"
      "&gd1.t.example.com=bad host&nope.t.example.com=n.example.net"
      "&gd2.t.example.com=" + std::string(2000, 'x') + "&tarsel.t.example.com=t2.example.net");
  EXPECT_EQ(std::vector<std::string>({"10.0.0.1", "d1.example.net", "h.example.net"}),
            registry->GetAllAddresses(SAM::kDispatchServer));
  EXPECT_EQ(std::vector<std::string>({"tun.example.net", "b.example.net"}),
            registry->GetAllAddresses(SAM::kTunnelServer));
  EXPECT_EQ(std::vector<std::string>({"tar.example.net", "t2.example.net"}),
            registry->GetAllAddresses(SAM::kTarselServer));
  EXPECT_FALSE(capture.Contains(kBadCorvel));
  std::string expected = kGolden;
  // New hosts are written after their role's old lines and numbered by position, so the host that
  // came in as gd0 is saved as gd2 and the one from bn5 as bn1. Each insert goes before the first
  // line of the role that follows in id order.
  expected.insert(expected.find("bn0."), "gd2.t.example.com\th.example.net\n");
  expected.insert(expected.find("corvel2."), "bn1.t.example.com\tb.example.net\n");
  expected.insert(expected.find("myip."), "tarsel.t.example.com\tt2.example.net\n");
  EXPECT_EQ(expected, ReadFile(CachePath()));
}

TEST_F(ServerAddressManagerTest, ConfigurationSettingStopsAtAMissingPart) {
  SAM* registry = SAM::Instance();
  // The middle part has no "=", which ends the reading. The bn1 host before it stays, and the bn3
  // host after it is never reached.
  registry->UpdateFromCorvelSetting("bn1.t.example.com=b1.example.net&bn2.t.example.com"
                                    "&bn3.t.example.com=b3.example.net");
  EXPECT_EQ(std::vector<std::string>({"tun.example.net", "b1.example.net"}),
            registry->GetAllAddresses(SAM::kTunnelServer));
}

TEST_F(ServerAddressManagerTest, ConfigurationSettingWithoutPointerIsUndone) {
  // Without a pointer host the table can't pass the check made after a setting, even though the
  // setting itself is well formed. The dispatch host it added has to be taken out again, and the
  // file must stay as it was.
  ServerAddressDefaults::Get().builtIn[0].erase(SAM::kPointerServer);
  SAM* registry = SAM::Instance();
  std::string before = ReadFile(CachePath());
  LogCapture capture;
  registry->UpdateFromCorvelSetting("gd0.t.example.com=h.example.net");
  EXPECT_TRUE(capture.Contains(kBadCorvel));
  EXPECT_EQ(std::vector<std::string>({"10.0.0.1", "d1.example.net"}),
            registry->GetAllAddresses(SAM::kDispatchServer));
  EXPECT_EQ(before, ReadFile(CachePath()));
}

// Counts log lines that contain the text, not its occurrences, so the tests can show that a whole
// batch of dropped hosts gives a single line.
size_t CountLines(const LogCapture& capture, const std::string& part) {
  size_t count = 0;
  for (const std::string& line : capture.Lines()) count += line.find(part) != std::string::npos;
  return count;
}

// Hosts past the per-role bound are left out of the cache file and of a
// setting, with one line for each; other roles are filled as before.
TEST_F(ServerAddressManagerTest, HostsPastTheBoundPerRoleAreLeftOut) {
  // The bound has to be in place before Instance(), as it already applies while the cache file is
  // read. Of the 100 dispatch hosts the first 4 stay and 96 are left out.
  SAM::SetMaxHostsPerRole(4);
  std::string file = "revision=7\npointer.t.example.com\tp.example.net\n";
  for (int i = 0; i < 100; ++i) file += "gd" + std::to_string(i) + ".t.example.com\tg" + std::to_string(i) + ".example.net\n";
  WriteFile(CachePath(), file);
  LogCapture capture;
  SAM* registry = SAM::Instance();
  EXPECT_EQ(std::vector<std::string>({"g0.example.net", "g1.example.net", "g2.example.net", "g3.example.net"}),
            registry->GetAllAddresses(SAM::kDispatchServer));
  EXPECT_EQ(std::vector<std::string>({"p.example.net"}), registry->GetAllAddresses(SAM::kPointerServer));
  EXPECT_EQ(1u, CountLines(capture, "left out 96 hosts of the cache file past 4 per role"));

  capture.Clear();
  // The cache file has no tunnel hosts, so this role starts empty. The first 4 of the 10 hosts
  // fill it and 6 are left out.
  std::string setting = "bn0.t.example.com=b0.example.net";
  for (int i = 1; i < 10; ++i) setting += "&bn" + std::to_string(i) + ".t.example.com=b" + std::to_string(i) + ".example.net";
  registry->UpdateFromCorvelSetting(setting);
  EXPECT_EQ(std::vector<std::string>({"b0.example.net", "b1.example.net", "b2.example.net", "b3.example.net"}),
            registry->GetAllAddresses(SAM::kTunnelServer));
  EXPECT_EQ(1u, CountLines(capture, "left out 6 hosts of the setting past 4 per role"));
  // The dispatch role is already full from the cache file, so a single addition is refused and the
  // caller is told by the return value.
  EXPECT_FALSE(registry->UpdateServerAddress("gd0.t.example.com", "more.example.net"));
  EXPECT_EQ(1u, CountLines(capture, "left out 1 hosts of the caller"));
}

// The address-server update against the HTTPS test server, which answers
// "/address/" from a routes file the test writes.
class ServerAddressUpdateTest : public ServerAddressManagerTest {
 protected:
  static void SetUpTestSuite() {
    // The certificates and the server are made once and shared by the suite. What differs between
    // tests is the content of the routes file and the fresh manager instance.
    s_dir = new testing_support::TempDir;
    std::string log;
    s_ready = testing_support::MakeTestCa(s_dir->path() + "/ca", s_certs, {"localhost"},
                                          {"127.0.0.1"}, &log);
    // s_ready stays false when the certificates or the server fail, and SetUp() then fails the
    // test instead of letting it wait for a server that isn't there.
    if (!s_ready) {
      fprintf(stderr, "test CA failed: %s\n", log.c_str());
      return;
    }
    s_server = new testing_support::HttpsTestServer;
    s_ready = s_server->Start(s_certs.serverCert, s_certs.serverKey, Routes(), 600);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, which holds the certificates and the routes file it
    // works with.
    delete s_server;
    s_server = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_ready);
    ServerAddressManagerTest::SetUp();
    m_pointer = "localhost:" + std::to_string(s_server->httpsPort());
    // This comes after the base SetUp(), which assigns the whole table and would overwrite it. The
    // port is known only once the server runs, so the pointer host can't be a constant; it uses
    // "localhost", the name given to the test certificates.
    ServerAddressDefaults::Get().builtIn[0][SAM::kPointerServer] = {m_pointer};
  }

  static std::string Routes() { return s_dir->path() + "/routes.json"; }

  static std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // Six characters and the terminating zero need seven bytes.
        char escape[8];
        snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  static void Answer(int status, const std::string& body) {
    // The file is replaced as a whole, so the latest call decides the answer. Tests call this
    // before they start the update it is meant for.
    WriteFile(Routes(), "{\"/address/\": {\"status\": " + std::to_string(status) +
                            ", \"headers\": [[\"Content-Type\", \"text/plain\"]], \"body\": " +
                            JsonString(body) + "}}");
  }

  // The table as the address server would send it.
  std::string CurrentAnswer() const {
    // The first golden line names the built-in pointer host, which this fixture has replaced with
    // the local server. It is swapped for the real one, and the rest, starting at that line's
    // newline, is kept. There is no revision line, as an answer carries none.
    std::string lines = kGoldenLines;
    size_t end = lines.find('\n');
    return "pointer.t.example.com\t" + m_pointer + lines.substr(end);
  }

  // The real server answers at once, but a busy machine can starve both ends
  // for seconds: the update may wait far longer than its usual 8 s without
  // progress, and the test longer still.
  static constexpr long kUpdateTimeoutMs = 60000;
  static constexpr std::chrono::seconds kUpdateWait{120};
  static void GenerousTimeout(SAM* registry) { registry->SetUpdateTimeoutForTesting(kUpdateTimeoutMs); }

  // Runs one update to its end; the result it gave.
  SAM::UpdateResult RunUpdate(SAM* registry) {
    int ran = 0, deleted = 0;
    // The timeout is set before the update starts, so that it applies to this one.
    GenerousTimeout(registry);
    EXPECT_TRUE(registry->UpdateFromPointerServer(Counting(&ran, &deleted)));
    // The closure runs from the main run loop, so the test has to pump it; merely sleeping would
    // never see the update end.
    EXPECT_TRUE(platform::RunLoop::Main().RunUntil([&] { return ran == 1; }, kUpdateWait));
    // The closure must also be destroyed by now, rather than held until the next update.
    EXPECT_EQ(1, deleted);
    return registry->GetLastUpdateResult();
  }

  static testing_support::TempDir* s_dir;
  static testing_support::TestCertificates s_certs;
  static testing_support::HttpsTestServer* s_server;
  static bool s_ready;
  std::string m_pointer;
};

testing_support::TempDir* ServerAddressUpdateTest::s_dir = nullptr;
testing_support::TestCertificates ServerAddressUpdateTest::s_certs;
testing_support::HttpsTestServer* ServerAddressUpdateTest::s_server = nullptr;
bool ServerAddressUpdateTest::s_ready = false;

TEST_F(ServerAddressUpdateTest, IdenticalAnswerLeavesTheFileUntouched) {
  SAM* registry = SAM::Instance();
  // The test server's certificate comes from the test's own authority, so without this file the
  // update fails, as the untrusted case further down shows.
  registry->SetCACertificateFile(s_certs.caCertDer);
  std::string before = ReadFile(CachePath());
  struct stat old;
  ASSERT_EQ(0, stat(CachePath().c_str(), &old));
  Answer(200, CurrentAnswer());
  EXPECT_EQ(SAM::kUpdateUnchanged, RunUpdate(registry));
  EXPECT_FALSE(SAM::IsUpdateFailed(SAM::kUpdateUnchanged));
  struct stat now;
  ASSERT_EQ(0, stat(CachePath().c_str(), &now));
  // Equal content would not reveal a rewrite with the same bytes. A changed inode would show a
  // file swapped in by rename, and a changed modification time a write in place.
  EXPECT_EQ(old.st_ino, now.st_ino);
  EXPECT_EQ(old.st_mtim.tv_sec, now.st_mtim.tv_sec);
  EXPECT_EQ(old.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
  EXPECT_EQ(before, ReadFile(CachePath()));
}

TEST_F(ServerAddressUpdateTest, ChangedAnswerReplacesTableAndFile) {
  SAM* registry = SAM::Instance();
  registry->SetCACertificateFile(s_certs.caCertDer);
  // Lines with a refused host or an unknown key are dropped; the rest counts.
  Answer(200, "pointer.t.example.com\t" + m_pointer + "\n"
              "gd0.t.example.com\tn0.example.net\n"
              "gd1.t.example.com\t" + std::string(5000, 'h') + ".example.net\n"
              "gd2.t.example.com\tbad\x01host.example.net\n"
              "gd3.t.example.com\t[::1\n"
              "junk\n"
              "bn0.other.example.com\tother.example.net\n"
              "gd4.t.example.com\tn4.example.net\n");
  EXPECT_EQ(SAM::kUpdateChanged, RunUpdate(registry));
  // Dropped lines leave no gap: the host sent as gd4 becomes the second in the list and is saved
  // as gd1.
  EXPECT_EQ(std::vector<std::string>({"n0.example.net", "n4.example.net"}),
            registry->GetAllAddresses(SAM::kDispatchServer));
  // The answer replaces the table instead of being merged into it, so a role it leaves out loses
  // its hosts.
  EXPECT_EQ(std::vector<std::string>(), registry->GetAllAddresses(SAM::kTunnelServer));
  EXPECT_EQ("revision=7\npointer.t.example.com\t" + m_pointer +
                "\ngd0.t.example.com\tn0.example.net\ngd1.t.example.com\tn4.example.net\n",
            ReadFile(CachePath()));
}

TEST_F(ServerAddressUpdateTest, AnswerMovingAListToAnotherRoleIsAChange) {
  ServerAddressDefaults::Get().builtIn[0] = {{SAM::kPointerServer, {m_pointer}},
                                             {SAM::kDispatchServer, {"g.example.net"}},
                                             {SAM::kQueltServer, {"x.example.net"}}};
  SAM* registry = SAM::Instance();
  registry->SetCACertificateFile(s_certs.caCertDer);
  // As many roles with the same lists in id order, but "quelt" became
  // "collector".
  Answer(200, "pointer.t.example.com\t" + m_pointer + "\ngd0.t.example.com\tg.example.net\n"
              "collector.t.example.com\tx.example.net\n");
  // Both tables have three roles, and read in id order their lists are the same: the pointer host,
  // g and x. Comparing lists without their role ids would report no change and leave the host
  // under the old role.
  EXPECT_EQ(SAM::kUpdateChanged, RunUpdate(registry));
  EXPECT_EQ(std::vector<std::string>(), registry->GetAllAddresses(SAM::kQueltServer));
  EXPECT_EQ(std::vector<std::string>({"x.example.net"}),
            registry->GetAllAddresses(SAM::kCollectorServer));
  EXPECT_EQ("revision=7\npointer.t.example.com\t" + m_pointer +
                "\ngd0.t.example.com\tg.example.net\ncollector.t.example.com\tx.example.net\n",
            ReadFile(CachePath()));
}

// Each case ends in a failure result and must leave the lists and the cache file as they were. The
// answers name x.example.net, so a table that had taken one over would show in the checks at the
// end.
TEST_F(ServerAddressUpdateTest, FailedUpdatesKeepTheTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // When false, the certificate file is not set, and the connection fails because the server's
    // certificate can't be verified.
    bool pinned;
    SAM::UpdateResult result;
    // Null where the case makes no claim about the log.
    const char* log;
  };
  const Case cases[] = {
      {"status 500", 500, "pointer.t.example.com\tx.example.net\n", true, SAM::kUpdateBadStatus,
       nullptr},
      {"empty answer", 200, "", true, SAM::kUpdateEmpty, nullptr},
      {"no dispatch role", 200, "pointer.t.example.com\tx.example.net\n", true,
       SAM::kUpdateFailed, kBadPointer},
      {"no pointer role", 200, "gd0.t.example.com\tx.example.net\n", true, SAM::kUpdateFailed,
       kBadPointer},
      {"only refused hosts", 200,
       "pointer.t.example.com\tx_y\ngd0.t.example.com\t" + std::string(300, 'z') + "\n", true,
       SAM::kUpdateFailed, kBadPointer},
      {"untrusted server", 200, "pointer.t.example.com\tx.example.net\n", false,
       SAM::kUpdateFailed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case keeps the certificate file set by earlier cases from reaching
    // the unpinned one.
    SAM::ResetForTesting();
    SAM* registry = SAM::Instance();
    if (c.pinned) registry->SetCACertificateFile(s_certs.caCertDer);
    std::string before = ReadFile(CachePath());
    Answer(c.status, c.body);
    LogCapture capture;
    EXPECT_EQ(c.result, RunUpdate(registry));
    EXPECT_TRUE(SAM::IsUpdateFailed(c.result));
    if (c.log) {
      EXPECT_TRUE(capture.Contains(c.log));
    }
    EXPECT_EQ(before, ReadFile(CachePath()));
    EXPECT_EQ(std::vector<std::string>({"10.0.0.1", "d1.example.net"}),
              registry->GetAllAddresses(SAM::kDispatchServer));
    EXPECT_EQ(m_pointer, registry->GetAddress(SAM::kPointerServer));
  }
}

TEST_F(ServerAddressUpdateTest, OnlyOneUpdateRunsAtATime) {
  SAM* registry = SAM::Instance();
  registry->SetCACertificateFile(s_certs.caCertDer);
  Answer(200, CurrentAnswer());
  // Separate counters for the two closures show which one ran and which was merely destroyed.
  int ran = 0, deleted = 0, ran2 = 0, deleted2 = 0;
  GenerousTimeout(registry);
  ASSERT_TRUE(registry->UpdateFromPointerServer(Counting(&ran, &deleted)));
  // Refused: the closure is destroyed unrun.
  EXPECT_FALSE(registry->UpdateFromPointerServer(Counting(&ran2, &deleted2)));
  EXPECT_EQ(1, deleted2);
  EXPECT_EQ(0, ran2);
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return ran == 1; }, kUpdateWait));
  EXPECT_EQ(SAM::kUpdateUnchanged, registry->GetLastUpdateResult());
  // Another update may start once the first has ended.
  EXPECT_EQ(SAM::kUpdateUnchanged, RunUpdate(registry));
}

TEST_F(ServerAddressUpdateTest, CancelledUpdateDeletesItsTaskAndKeepsTheResult) {
  SAM* registry = SAM::Instance();
  registry->SetCACertificateFile(s_certs.caCertDer);
  // This answer would move the pointer role to x.example.net, so any effect of the cancelled
  // update would show in the checks below.
  Answer(200, "pointer.t.example.com\tx.example.net\ngd0.t.example.com\ty.example.net\n");
  int ran = 0, deleted = 0;
  ASSERT_TRUE(registry->UpdateFromPointerServer(Counting(&ran, &deleted)));
  registry->CancelUpdate();
  // The closure is destroyed by the time CancelUpdate() returns, without the run loop having to
  // turn.
  EXPECT_EQ(1, deleted);
  // An update started after the cancel runs to its end on its own.
  Answer(200, CurrentAnswer());
  // Unchanged means that the new answer matched the table, so the cancelled update left nothing
  // behind in it. The first closure still hasn't run after the loop has been pumped for the
  // second.
  EXPECT_EQ(SAM::kUpdateUnchanged, RunUpdate(registry));
  EXPECT_EQ(0, ran);
  EXPECT_EQ(m_pointer, registry->GetAddress(SAM::kPointerServer));
}

// An address answer is bounded per role like the cache file.
TEST_F(ServerAddressUpdateTest, AnswerHostsPastTheBoundPerRoleAreLeftOut) {
  // A bound of 2 still fits the two built-in dispatch hosts. Of the three in the answer, the first
  // two are taken and one is left out, and the answer as a whole is still accepted.
  SAM::SetMaxHostsPerRole(2);
  SAM* registry = SAM::Instance();
  registry->SetCACertificateFile(s_certs.caCertDer);
  Answer(200, "pointer.t.example.com\t" + m_pointer + "\ngd0.t.example.com\tn0.example.net\n"
              "gd1.t.example.com\tn1.example.net\ngd2.t.example.com\tn2.example.net\n");
  LogCapture capture;
  EXPECT_EQ(SAM::kUpdateChanged, RunUpdate(registry));
  EXPECT_EQ(std::vector<std::string>({"n0.example.net", "n1.example.net"}),
            registry->GetAllAddresses(SAM::kDispatchServer));
  EXPECT_EQ(1u, CountLines(capture, "left out 1 hosts of the address answer past 2 per role"));
}

}  // namespace
}  // namespace quorvex
