/*
 * Runs the same scripts of calls against each secret store backend, then tests what only the file
 * store promises. The parameterised tests get a fresh store from a backend's factory and compare
 * the status of every step, and then what is left in the store. The file tests open several
 * FileSecretStore instances over one path, so that what passes between them goes through the file
 * alone: changes by another instance, a process killed in mid-write, flipped bytes, an older
 * layout. Damage is judged by three things together: the items still read, the copies set aside
 * beside the file, and the log.
 */
#include "platform/security/SecretStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#ifdef TALVO_LIBSECRET
#include "platform/security/LibsecretStore.h"
#endif
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"

namespace platform {
namespace {

using Status = SecretStatus;
constexpr auto kHttp = ProxyProtocol::kHttpProxy;
constexpr auto kHttps = ProxyProtocol::kHttpsProxy;

// One row of the parameterised suite. The key given to make is all that ties a store to its items,
// so calling make again with it stands in for a restart.
struct Backend {
  const char* name;
  // A store kept under key: the same key gives the same items.
  std::function<std::shared_ptr<SecretStore>(const std::string& key)> make;
  // When true, SetUp first probes the store and skips the test if no service answers. Backends
  // that leave it false can run anywhere.
  bool needsSecretService = false;
};

class SecretStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Gives each test a key of its own, so items left by one test are not seen by the next. The
  // environment is looked at before the store is asked, so without a bus address no call is made.
  // AllGeneric is passed null because only its status matters here, and the capture lasts for the
  // probe alone.
  void SetUp() override {
    m_path = AppDataRoot() + "/secrets-" + std::to_string(++s_counter) + "/store.plist";
    m_store = GetParam().make(m_path);
    if (GetParam().needsSecretService) {
      testing_support::LogCapture quiet;
      if (!getenv("DBUS_SESSION_BUS_ADDRESS") || m_store->AllGeneric(nullptr) != Status::kOk) {
        GTEST_SKIP() << "no secret service on the session bus (the libsecret run provides one)";
      }
    }
  }
  // Shared by all tests of the process and raised before use, so the first test gets
  // "/secrets-1/store.plist".
  static inline int s_counter = 0;
  std::string m_path;
  std::shared_ptr<SecretStore> m_store;
};

// Keeps the order in which the store lists its items. Callers compare the result with a literal
// list, so they also check that items come back in the order they were added.
std::vector<std::string> Accounts(SecretStore& store) {
  std::vector<GenericSecret> all;
  EXPECT_EQ(store.AllGeneric(&all), Status::kOk);
  std::vector<std::string> accounts;
  for (auto& g : all) accounts.push_back(g.account);
  return accounts;
}

// One script of calls, each step with the status it must give, run against
// every backend.
TEST_P(SecretStoreTest, GenericItemsFollowTheTable) {
  // The steps share one store and run from top to bottom, each relying on what the earlier ones
  // left behind: "add again" is a duplicate only because "add" came before it. Do not reorder them
  // or insert steps without following the state through. The last step asks for the beginning of
  // the login item's account, and must not find it, since lookups match whole accounts.
  SecretStore& s = *m_store;
  GenericSecret found;
  const GenericSecret token{"_quorvex_talvo_sync_auth_token", "", "", "t0ken\xC3\xA9"};
  const GenericSecret login{"_quorvex_password_site", "label", "desc", "hunter2"};
  const GenericSecret other{"_quorvex_download_dropbox", "", "", "dbx"};
  struct Step {
    const char* what;
    std::function<Status()> call;
    Status expected;
  } steps[] = {
      {"find in an empty store", [&] { return s.FindGeneric(token.account, &found); }, Status::kNotFound},
      {"update a missing item", [&] { return s.UpdateGeneric(token); }, Status::kNotFound},
      {"remove a missing item", [&] { return s.RemoveGeneric(token.account); }, Status::kNotFound},
      {"add", [&] { return s.AddGeneric(token); }, Status::kOk},
      {"add again", [&] { return s.AddGeneric(token); }, Status::kDuplicate},
      {"add a second", [&] { return s.AddGeneric(login); }, Status::kOk},
      {"add a third", [&] { return s.AddGeneric(other); }, Status::kOk},
      {"find", [&] { return s.FindGeneric(token.account, &found); }, Status::kOk},
      {"update", [&] { return s.UpdateGeneric({token.account, "l", "d", "new"}); }, Status::kOk},
      {"remove", [&] { return s.RemoveGeneric(other.account); }, Status::kOk},
      {"find the removed", [&] { return s.FindGeneric(other.account, &found); }, Status::kNotFound},
      {"find a prefix of an account", [&] { return s.FindGeneric("_quorvex_password_", &found); }, Status::kNotFound},
  };
  // EXPECT lets the script run on after a wrong status, and the step's text tells which one
  // failed. One failure may therefore bring others after it.
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;

  // The update must have replaced label, description and data together, left the login item alone
  // and kept the token in its first place. The third item was removed by the script, so two
  // accounts remain.
  ASSERT_EQ(s.FindGeneric(token.account, &found), Status::kOk);
  EXPECT_EQ(found, (GenericSecret{token.account, "l", "d", "new"}));
  ASSERT_EQ(s.FindGeneric(login.account, &found), Status::kOk);
  EXPECT_EQ(found, login);
  EXPECT_EQ(Accounts(s), (std::vector<std::string>{token.account, login.account}));
}

TEST_P(SecretStoreTest, PrefixRemovalTakesOnlyMatchingAccounts) {
  SecretStore& s = *m_store;
  // Two of the five are near misses: "_quorvex_passwordless" lacks the final underscore of the
  // prefix, and "x_quorvex_password_c" contains the prefix but does not start with it.
  for (const char* account : {"_quorvex_password_a", "_quorvex_download_x", "_quorvex_password_b",
                              "_quorvex_passwordless", "x_quorvex_password_c"}) {
    ASSERT_EQ(s.AddGeneric({account, "", "", "v"}), Status::kOk);
  }
  std::vector<std::string> removed;
  EXPECT_EQ(s.RemoveGenericWithPrefix("_quorvex_password_", &removed), Status::kOk);
  EXPECT_EQ(removed, (std::vector<std::string>{"_quorvex_password_a", "_quorvex_password_b"}));
  EXPECT_EQ(Accounts(s), (std::vector<std::string>{"_quorvex_download_x", "_quorvex_passwordless", "x_quorvex_password_c"}));
  // Matching nothing is still kOk. The vector comes in holding the two names of the first call, so
  // the store has to empty it and not just append.
  EXPECT_EQ(s.RemoveGenericWithPrefix("_quorvex_auth_provider_", &removed), Status::kOk);
  EXPECT_TRUE(removed.empty());
}

// An item is identified by server, port and protocol together. The account is not part of the key:
// the update to "carol" succeeds on the item added for "alice" and changes its user name along
// with the password.
TEST_P(SecretStoreTest, ProxyPasswordsAreKeptPerProtocol) {
  SecretStore& s = *m_store;
  ProxySecret found;
  const ProxySecret http{"proxy.example", 3128, kHttp, "alice", "pw-http"};
  struct Step {
    const char* what;
    std::function<Status()> call;
    Status expected;
  } steps[] = {
      {"find in an empty store", [&] { return s.FindProxy("proxy.example", 3128, kHttp, &found); }, Status::kNotFound},
      {"add http", [&] { return s.AddProxy(http); }, Status::kOk},
      {"add http again", [&] { return s.AddProxy(http); }, Status::kDuplicate},
      {"find under https", [&] { return s.FindProxy("proxy.example", 3128, kHttps, &found); }, Status::kNotFound},
      {"find under another port", [&] { return s.FindProxy("proxy.example", 3129, kHttp, &found); }, Status::kNotFound},
      {"find under another host", [&] { return s.FindProxy("proxy.example.org", 3128, kHttp, &found); }, Status::kNotFound},
      {"update under https", [&] { return s.UpdateProxy({"proxy.example", 3128, kHttps, "bob", "x"}); }, Status::kNotFound},
      {"add https", [&] { return s.AddProxy({"proxy.example", 3128, kHttps, "bob", "pw-https"}); }, Status::kOk},
      {"update http", [&] { return s.UpdateProxy({"proxy.example", 3128, kHttp, "carol", "pw2"}); }, Status::kOk},
      {"remove https", [&] { return s.RemoveProxy("proxy.example", 3128, kHttps); }, Status::kOk},
      {"remove https again", [&] { return s.RemoveProxy("proxy.example", 3128, kHttps); }, Status::kNotFound},
  };
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;
  ASSERT_EQ(s.FindProxy("proxy.example", 3128, kHttp, &found), Status::kOk);
  EXPECT_EQ(found, (ProxySecret{"proxy.example", 3128, kHttp, "carol", "pw2"}));
  std::vector<ProxySecret> all;
  ASSERT_EQ(s.AllProxies(&all), Status::kOk);
  // The https item was added and removed again by the script, so only the http one is left.
  EXPECT_EQ(all.size(), 1u);
}

TEST_P(SecretStoreTest, TheInstallationUuidStaysTheSame) {
  std::string uuid = m_store->InstallationUuid();
  // The usual text form of a UUID has 32 hex digits and 4 dashes, 36 characters in all, with the
  // first dash at index 8.
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(m_store->InstallationUuid(), uuid);
  // A new instance over the same storage: what a restart sees.
  EXPECT_EQ(GetParam().make(m_path)->InstallationUuid(), uuid);
}

// Adds from several threads go to one store object without any lock in the test. Accounts carry
// the thread and item number, such as "w2_17", so no add may report a duplicate, and each thread
// must find its own item straight after adding it.
TEST_P(SecretStoreTest, WorkersShareOneStore) {
  constexpr int kThreads = 4, kItems = 20;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy because the loop goes on changing t while the workers
    // run. The rest is captured by reference, which holds because all workers are joined before
    // the test returns.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        std::string account = "w" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(m_store->AddGeneric({account, "", "", account}), Status::kOk);
        GenericSecret found;
        EXPECT_EQ(m_store->FindGeneric(account, &found), Status::kOk);
        EXPECT_EQ(found.data, account);
      }
      // Nothing has asked for the UUID before, so the workers may arrive here together while it
      // does not exist yet.
      m_store->InstallationUuid();
    });
  }
  for (auto& w : workers) w.join();
  // 4 threads with 20 items each make 80. An add that overwrote another thread's change would
  // leave fewer.
  EXPECT_EQ(Accounts(*m_store).size(), size_t(kThreads * kItems));
}

// The last argument names each instance after its backend, so test names end in "/File" or
// "/Libsecret". Names must therefore be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Backends, SecretStoreTest,
                         ::testing::Values(Backend{"File",
                                                   [](const std::string& path) {
                                                     // Here the key is the path of the store's file.
                                                     return std::make_shared<FileSecretStore>(path);
                                                   }}
#ifdef TALVO_LIBSECRET
                                           ,
                                           // Each test scopes its items by an application name of its own.
                                           Backend{"Libsecret",
                                                   [](const std::string& path) {
                                                     // Here the key is only part of an application name,
                                                     // and no file is made at that path.
                                                     return std::make_shared<LibsecretStore>("talvo-test:" + path);
                                                   },
                                                   true}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef TALVO_LIBSECRET
// Both stores hold an item under the same account and differ only in application name. A removal
// that matched accounts alone would take both.
TEST(LibsecretStoreTest, PrefixRemovalNeverReachesAnotherApplicationsItems) {
  std::string base = "talvo-test:" + AppDataRoot();
  LibsecretStore ours(base + "/ours"), theirs(base + "/theirs");
  {
    testing_support::LogCapture quiet;
    if (!getenv("DBUS_SESSION_BUS_ADDRESS") || ours.AllGeneric(nullptr) != Status::kOk) {
      GTEST_SKIP() << "no secret service on the session bus (the libsecret run provides one)";
    }
  }
  ASSERT_EQ(theirs.AddGeneric({"_quorvex_password_a", "", "", "theirs"}), Status::kOk);
  ASSERT_EQ(ours.AddGeneric({"_quorvex_password_a", "", "", "ours"}), Status::kOk);
  std::vector<std::string> removed;
  EXPECT_EQ(ours.RemoveGenericWithPrefix("_quorvex_password_", &removed), Status::kOk);
  EXPECT_EQ(removed, std::vector<std::string>{"_quorvex_password_a"});
  GenericSecret found;
  ASSERT_EQ(theirs.FindGeneric("_quorvex_password_a", &found), Status::kOk);
  EXPECT_EQ(found.data, "theirs");
  // The other application's item still exists under this very account, so this also shows that a
  // lookup stays within its own application.
  EXPECT_EQ(ours.FindGeneric("_quorvex_password_a", &found), Status::kNotFound);
}
#endif

class FileSecretStoreTest : public ::testing::Test {
 protected:
  // The tests that write here each use different accounts, so an item left behind by one cannot
  // turn another's add into a duplicate.
  std::string m_path = AppDataRoot() + "/file-secrets/Library/Secrets/secrets.plist";
};

TEST_F(FileSecretStoreTest, TheFileIsPrivateAndHoldsNoSecretInItsLog) {
  // Set up before the store is made, so that lines logged while it opens are caught as well.
  testing_support::LogCapture log;
  FileSecretStore store(m_path);
  ASSERT_EQ(store.AddGeneric({"_quorvex_password_x", "", "", "s3cr3t-value"}), SecretStatus::kOk);
  ASSERT_EQ(store.AddProxy({"p", 8080, kHttps, "u", "pr0xy-pass"}), SecretStatus::kOk);
  struct stat st;
  ASSERT_EQ(stat(m_path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((AppDataRoot() + "/file-secrets/Library/Secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the first part of each secret is searched for, so a log line holding a shortened secret
  // would be caught too.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("pr0xy"), std::string::npos) << line;
  }
}

TEST_F(FileSecretStoreTest, AnotherInstanceSeesChangesAndACorruptFileIsSetAside) {
  // Both instances stay open over one file while each reads what the other wrote. An instance that
  // answered from what it had read earlier would fail at the third step, where a must see "2"
  // after having written "1" itself.
  FileSecretStore a(m_path), b(m_path);
  ASSERT_EQ(a.AddGeneric({"k", "", "", "1"}), SecretStatus::kOk);
  GenericSecret found;
  ASSERT_EQ(b.FindGeneric("k", &found), SecretStatus::kOk);
  EXPECT_EQ(found.data, "1");
  ASSERT_EQ(b.UpdateGeneric({"k", "", "", "2"}), SecretStatus::kOk);
  ASSERT_EQ(a.FindGeneric("k", &found), SecretStatus::kOk);
  EXPECT_EQ(found.data, "2");

  ASSERT_TRUE(WriteFileAtomically(m_path, "not a property list, and longer than before"));
  testing_support::LogCapture log;
  // A file from which nothing can be read counts as an empty store, so the answer is kNotFound and
  // not kFailed. The old bytes are not lost: they are found under the ".bad" name, and a single
  // log line reports it.
  EXPECT_EQ(a.FindGeneric("k", &found), SecretStatus::kNotFound);
  EXPECT_EQ(*ReadWholeFile(m_path + ".bad"), "not a property list, and longer than before");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("set aside"), std::string::npos);
}

TEST_F(FileSecretStoreTest, AnUnwritableDirectoryFailsDistinctlyFromNotFound) {
  // A file where the directory should be fails for any user, root included.
  std::string blocker = AppDataRoot() + "/blocked";
  ASSERT_TRUE(WriteFileAtomically(blocker, "a file where a directory should be"));
  testing_support::LogCapture log;
  FileSecretStore store(blocker + "/Secrets/secrets.plist");
  // Adding needs the directory, which cannot be made below a plain file, so it fails. Looking up
  // only finds that there is no file, which is the same as an empty store.
  EXPECT_EQ(store.AddGeneric({"k", "", "", "v"}), SecretStatus::kFailed);
  EXPECT_EQ(store.FindGeneric("k", nullptr), SecretStatus::kNotFound);
  // An empty string is the answer when no UUID can be kept. Returning a fresh one would give a
  // different identity at each call.
  EXPECT_EQ(store.InstallationUuid(), "");
}

// Adds an item to the store named by SECRETS_TEST_PATH and is killed between
// writing the new file and renaming it over the old one.
TALVO_CHILD_MAIN(SecretStoreKilledBeforeRename) {
  // The exit codes tell the parent which preparation failed: 101 for a missing variable, 102 when
  // the parent's item cannot be read.
  const char* path = getenv("SECRETS_TEST_PATH");
  if (!path) return 101;
  FileSecretStore store(path);
  GenericSecret found;
  if (store.FindGeneric("kept", &found) != SecretStatus::kOk) return 102;
  // Installed only now, so that the write it interrupts is the update's. SIGKILL cannot be caught,
  // so no destructor or exit handler gets to tidy up, much as in a real crash.
  SetAtomicWriteHookForTesting([](const std::string&) { raise(SIGKILL); });
  store.UpdateGeneric({"kept", "", "", "new"});
  return 0;  // not reached
}

TEST_F(FileSecretStoreTest, AKillBetweenWriteAndRenameLeavesTheOldFileWhole) {
  std::string uuid;
  {
    FileSecretStore store(m_path);
    ASSERT_EQ(store.AddGeneric({"kept", "", "", "old"}), SecretStatus::kOk);
    // Asked for before the file's bytes are taken below, because creating the UUID changes the
    // file.
    uuid = store.InstallationUuid();
  }
  std::string before = *ReadWholeFile(m_path);
  testing_support::ChildProcess child;
  // Starts this same test program again; the --child argument selects the function above in place
  // of the tests.
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=SecretStoreKilledBeforeRename"},
                          testing_support::ChildProcess::kDiscardOutput, {"SECRETS_TEST_PATH=" + m_path}));
  int status = 0;
  ASSERT_TRUE(child.WaitForExit(60000, &status));
  // Without this check the test could pass for the wrong reason: a child that left early with 101
  // or 102 would also leave the file unchanged.
  EXPECT_EQ(child.ExitSignal(), SIGKILL) << "exit status " << status;
  EXPECT_EQ(*ReadWholeFile(m_path), before);
  FileSecretStore reread(m_path);
  GenericSecret found;
  ASSERT_EQ(reread.FindGeneric("kept", &found), SecretStatus::kOk);
  EXPECT_EQ(found.data, "old");
  EXPECT_EQ(reread.InstallationUuid(), uuid);
}

// A store of a fresh directory of its own, with three generic items, a
// proxy item and the UUID.
class DamagedSecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSecretStore store(m_path);
    for (const GenericSecret& g : kGeneric) ASSERT_EQ(store.AddGeneric(g), SecretStatus::kOk);
    ASSERT_EQ(store.AddProxy(kProxy), SecretStatus::kOk);
    m_uuid = store.InstallationUuid();
    ASSERT_EQ(m_uuid.size(), 36u);
    // Taken after the last change, so these bytes hold all three generic items, the proxy item and
    // the UUID. The tests below damage copies of them.
    m_bytes = *ReadWholeFile(m_path);
  }
  // The names of the set-aside copies, sorted.
  std::vector<std::string> Aside() const {
    // A directory that cannot be opened gives an empty list. Sorting is needed because readdir
    // promises no order.
    std::vector<std::string> names;
    DIR* dir = opendir(m_dir.path().c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      if (std::string(entry->d_name).starts_with("secrets.bad")) names.push_back(entry->d_name);
    }
    if (dir) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The second secret has a zero byte inside. Its length of 8 is given explicitly (6 letters, the
  // zero, one letter), since a plain literal would end at "secret".
  const std::vector<GenericSecret> kGeneric = {
      {"_quorvex_password_a", "label a", "", "secret-a"},
      {"_quorvex_password_b", "", "description b", std::string("secret\0b", 8)},
      {"token_c", "", "", std::string(40, 'c')},
  };
  const ProxySecret kProxy{"proxy.example", 8080, ProxyProtocol::kHttpsProxy, "user", "proxy-pass"};
  // Must stay above m_path, which is built from it: members are initialised in the order they are
  // declared.
  testing_support::TempDir m_dir;
  const std::string m_path = m_dir.path() + "/secrets";
  std::string m_uuid;
  std::string m_bytes;
};

TEST_F(DamagedSecretFileTest, EachByteFlipCostsAtMostTheOneItemItTouches) {
  // Every third byte (each write back is flushed to disk, which takes its
  // time): marks, lengths, checksums and payloads of every record alike.
  constexpr size_t kStride = 3;
  // Counts the rounds in which the stored UUID survived, to be compared after the loop with the
  // number of flips that fell outside its record.
  int uuidKept = 0;
  for (size_t i = 0; i < m_bytes.size(); i += kStride) {
    std::string damaged = m_bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    {
      std::FILE* file = std::fopen(m_path.c_str(), "wb");
      ASSERT_TRUE(file);
      ASSERT_EQ(std::fwrite(damaged.data(), 1, damaged.size(), file), damaged.size());
      std::fclose(file);
    }
    testing_support::LogCapture log;
    FileSecretStore store(m_path);
    std::vector<GenericSecret> generic;
    std::vector<ProxySecret> proxies;
    ASSERT_EQ(store.AllGeneric(&generic), SecretStatus::kOk) << i;
    ASSERT_EQ(store.AllProxies(&proxies), SecretStatus::kOk) << i;
    const std::string uuid = store.InstallationUuid();
    // Whatever is read is an item as it was, never a damaged one.
    for (const GenericSecret& g : generic) {
      EXPECT_NE(std::find(kGeneric.begin(), kGeneric.end(), g), kGeneric.end()) << i;
    }
    for (const ProxySecret& p : proxies) EXPECT_EQ(p, kProxy) << i;
    // Counts what is missing out of three generic items, one proxy item and the UUID. With
    // everything read it is 3 + 1 - 3 - 1 + 0 = 0; with the proxy item gone, 3 + 1 - 3 - 0 + 0 =
    // 1. A UUID that differs from the stored one counts as lost.
    const size_t lost = kGeneric.size() + 1 - generic.size() - proxies.size() + (uuid == m_uuid ? 0 : 1);
    EXPECT_LE(lost, 1u) << "flip at " << i;
    if (uuid == m_uuid) ++uuidKept;
    // The removal must succeed, so a file has to be there again after the store dealt with the
    // damage. The set-aside copies go as well, so each round starts with an empty directory and
    // they do not pile up.
    ASSERT_EQ(std::remove(m_path.c_str()), 0);
    for (const std::string& name : Aside()) std::remove((m_dir.path() + "/" + name).c_str());
  }
  // Only the flips inside the UUID's record, the first after the 11-byte
  // header, cost it.
  const size_t second = m_bytes.find("\xA7QSR", 12);
  // The search starts at 12, one byte past the start of the UUID's record at 11, so it passes over
  // that record's own mark and finds where the next one begins.
  ASSERT_NE(second, std::string::npos);
  int outsideUuid = 0;
  // Steps through the same offsets as the loop above. Offsets 0, 3, 6 and 9 lie in the header and
  // count as outside; 12 is the first one inside the record.
  for (size_t i = 0; i < m_bytes.size(); i += kStride) outsideUuid += (i < 11 || i >= second) ? 1 : 0;
  // Equality says two things at once: a flip elsewhere, the header included, leaves the UUID
  // alone, and a flip within its record does not go unnoticed.
  EXPECT_EQ(uuidKept, outsideUuid);
}

TEST_F(DamagedSecretFileTest, EachDamageIsSetAsideUnderANameOfItsOwnAndTheWholeItemsWrittenBack) {
  std::vector<std::string> damagedCopies;
  // Each round damages the file the previous one left. That works only because the proxy item is
  // added back at the end of a round, which makes its record the last in the file again.
  for (int round = 0; round < 3; ++round) {
    std::string damaged = *ReadWholeFile(m_path);
    // The last byte belongs to the proxy item's record.
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    // Kept to show at the end that every set-aside copy still has the bytes of its own round.
    damagedCopies.push_back(damaged);
    ASSERT_TRUE(WriteFileAtomically(m_path, damaged));
    testing_support::LogCapture log;
    FileSecretStore store(m_path);
    std::vector<GenericSecret> generic;
    ASSERT_EQ(store.AllGeneric(&generic), SecretStatus::kOk);
    EXPECT_EQ(generic, kGeneric) << round;
    EXPECT_EQ(store.InstallationUuid(), m_uuid) << round;
    EXPECT_EQ(store.FindProxy(kProxy.server, kProxy.port, kProxy.protocol, nullptr), SecretStatus::kNotFound);
    // One line for one damage, although the store was asked three times: the first read already
    // put the file right. The number in it covers the three generic items and leaves out the UUID.
    ASSERT_EQ(log.Lines().size(), 1u) << round;
    EXPECT_NE(log.Lines()[0].find("3 items read back whole"), std::string::npos) << log.Lines()[0];
    // The file now holds the whole items: read again, nothing is set aside.
    ASSERT_EQ(store.AddProxy(kProxy), SecretStatus::kOk);
    FileSecretStore again(m_path);
    EXPECT_EQ(again.InstallationUuid(), m_uuid);
  }
  EXPECT_EQ(Aside(), (std::vector<std::string>{"secrets.bad", "secrets.bad-1", "secrets.bad-2"}));
  // The first copy keeps the plain name and later ones get a number, so no damage overwrites the
  // evidence of an earlier one.
  EXPECT_EQ(*ReadWholeFile(m_path + ".bad"), damagedCopies[0]);
  EXPECT_EQ(*ReadWholeFile(m_path + ".bad-1"), damagedCopies[1]);
  EXPECT_EQ(*ReadWholeFile(m_path + ".bad-2"), damagedCopies[2]);
}

TEST_F(DamagedSecretFileTest, AFileOfTheFirstFormKeepsItsWholeItemsAndItsUuid) {
  // One property list of everything, one generic item without its account.
  Array generic;
  generic.Append(Dictionary{{"account", "kept"}, {"label", ""}, {"description", ""}, {"data", Bytes{'v'}}});
  generic.Append(Dictionary{{"label", "no account"}});
  Array proxies;
  proxies.Append(Dictionary{{"server", "p"}, {"port", 1}, {"protocol", 7}, {"account", ""}, {"data", Bytes{}}});
  const Value root(Dictionary{{"version", 1}, {"generic", std::move(generic)}, {"proxy", std::move(proxies)},
                              {"uuid", "11111111-2222-3333-4444-555555555555"}});
  // Replaces the file SetUp wrote, so none of the fixture's own items can show up below.
  ASSERT_TRUE(PropertyList::WriteFileAtomically(m_path, root, PropertyList::Format::kBinary));
  testing_support::LogCapture log;
  FileSecretStore store(m_path);
  std::vector<GenericSecret> found;
  ASSERT_EQ(store.AllGeneric(&found), SecretStatus::kOk);
  // Only the item with an account survives; the one without is dropped and does not spoil the
  // rest. The UUID is carried over too, and the file as it was stays available as "secrets.bad".
  EXPECT_EQ(found, (std::vector<GenericSecret>{{"kept", "", "", "v"}}));
  EXPECT_EQ(store.InstallationUuid(), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(Aside(), std::vector<std::string>{"secrets.bad"});
}

TEST_F(DamagedSecretFileTest, ALinkAFifoOrAnOversizedFileIsNeitherReadNorReplaced) {
  const std::string target = m_dir.path() + "/elsewhere";
  // The link's target is a valid store that does contain "token_c". A store that followed the link
  // would find the item, so kFailed below shows that it did not.
  ASSERT_TRUE(WriteFileAtomically(target, m_bytes));
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Each case puts something other than a readable store file at the path. The fifo has no writer,
  // so a plain blocking open for reading would hang the test instead of failing it.
  const std::vector<Case> cases = {
      {"link", [&] { ASSERT_EQ(symlink(target.c_str(), m_path.c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0); }},
      {"oversized", [&] {
         ASSERT_TRUE(WriteFileAtomically(m_path, ""));
         // Extends the empty file to 16777217 bytes, one more than 16 MiB, without writing them
         // out.
         ASSERT_EQ(truncate(m_path.c_str(), (16 << 20) + 1), 0);
       }},
  };
  for (const Case& c : cases) {
    // Clears the path for the next case, first of the store from SetUp and then of what the
    // previous case planted. Removing a link leaves its target in place.
    ASSERT_EQ(std::remove(m_path.c_str()), 0) << c.name;
    c.plant();
    testing_support::LogCapture log;
    FileSecretStore store(m_path);
    // The answer must be kFailed and not kNotFound: a caller told that the item is missing might
    // go on to add it. The add is refused for the same reason, and what lies at the path is not
    // moved aside either.
    EXPECT_EQ(store.FindGeneric("token_c", nullptr), SecretStatus::kFailed) << c.name;
    EXPECT_EQ(store.InstallationUuid(), "") << c.name;
    EXPECT_EQ(store.AddGeneric({"new", "", "", "x"}), SecretStatus::kFailed) << c.name;
    EXPECT_EQ(*ReadWholeFile(target), m_bytes) << c.name;
    EXPECT_TRUE(Aside().empty()) << c.name;
  }
}

}  // namespace
}  // namespace platform
