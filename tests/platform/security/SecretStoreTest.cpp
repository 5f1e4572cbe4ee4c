#include "platform/security/SecretStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#ifdef TALVO_LIBSECRET
#include "platform/security/LibsecretStore.h"
#endif
#include "testing/fakes/LogCapture.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"

namespace platform {
namespace {

using Status = SecretStatus;
constexpr auto kHttp = ProxyProtocol::kHttpProxy;
constexpr auto kHttps = ProxyProtocol::kHttpsProxy;

struct Backend {
  const char* name;
  // A store kept under key: the same key gives the same items.
  std::function<std::shared_ptr<SecretStore>(const std::string& key)> make;
  bool needsSecretService = false;
};

class SecretStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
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
  static inline int s_counter = 0;
  std::string m_path;
  std::shared_ptr<SecretStore> m_store;
};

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
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;

  ASSERT_EQ(s.FindGeneric(token.account, &found), Status::kOk);
  EXPECT_EQ(found, (GenericSecret{token.account, "l", "d", "new"}));
  ASSERT_EQ(s.FindGeneric(login.account, &found), Status::kOk);
  EXPECT_EQ(found, login);
  EXPECT_EQ(Accounts(s), (std::vector<std::string>{token.account, login.account}));
}

TEST_P(SecretStoreTest, PrefixRemovalTakesOnlyMatchingAccounts) {
  SecretStore& s = *m_store;
  for (const char* account : {"_quorvex_password_a", "_quorvex_download_x", "_quorvex_password_b",
                              "_quorvex_passwordless", "x_quorvex_password_c"}) {
    ASSERT_EQ(s.AddGeneric({account, "", "", "v"}), Status::kOk);
  }
  std::vector<std::string> removed;
  EXPECT_EQ(s.RemoveGenericWithPrefix("_quorvex_password_", &removed), Status::kOk);
  EXPECT_EQ(removed, (std::vector<std::string>{"_quorvex_password_a", "_quorvex_password_b"}));
  EXPECT_EQ(Accounts(s), (std::vector<std::string>{"_quorvex_download_x", "_quorvex_passwordless", "x_quorvex_password_c"}));
  EXPECT_EQ(s.RemoveGenericWithPrefix("_quorvex_auth_provider_", &removed), Status::kOk);
  EXPECT_TRUE(removed.empty());
}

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
  EXPECT_EQ(all.size(), 1u);
}

TEST_P(SecretStoreTest, TheInstallationUuidStaysTheSame) {
  std::string uuid = m_store->InstallationUuid();
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(m_store->InstallationUuid(), uuid);
  // A new instance over the same storage: what a restart sees.
  EXPECT_EQ(GetParam().make(m_path)->InstallationUuid(), uuid);
}

TEST_P(SecretStoreTest, WorkersShareOneStore) {
  constexpr int kThreads = 4, kItems = 20;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        std::string account = "w" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(m_store->AddGeneric({account, "", "", account}), Status::kOk);
        GenericSecret found;
        EXPECT_EQ(m_store->FindGeneric(account, &found), Status::kOk);
        EXPECT_EQ(found.data, account);
      }
      m_store->InstallationUuid();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(Accounts(*m_store).size(), size_t(kThreads * kItems));
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretStoreTest,
                         ::testing::Values(Backend{"File",
                                                   [](const std::string& path) {
                                                     return std::make_shared<FileSecretStore>(path);
                                                   }}
#ifdef TALVO_LIBSECRET
                                           ,
                                           // Each test scopes its items by an application name of its own.
                                           Backend{"Libsecret",
                                                   [](const std::string& path) {
                                                     return std::make_shared<LibsecretStore>("talvo-test:" + path);
                                                   },
                                                   true}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef TALVO_LIBSECRET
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
  EXPECT_EQ(ours.FindGeneric("_quorvex_password_a", &found), Status::kNotFound);
}
#endif

class FileSecretStoreTest : public ::testing::Test {
 protected:
  std::string m_path = AppDataRoot() + "/file-secrets/Library/Secrets/secrets.plist";
};

TEST_F(FileSecretStoreTest, TheFileIsPrivateAndHoldsNoSecretInItsLog) {
  testing_support::LogCapture log;
  FileSecretStore store(m_path);
  ASSERT_EQ(store.AddGeneric({"_quorvex_password_x", "", "", "s3cr3t-value"}), SecretStatus::kOk);
  ASSERT_EQ(store.AddProxy({"p", 8080, kHttps, "u", "pr0xy-pass"}), SecretStatus::kOk);
  struct stat st;
  ASSERT_EQ(stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((AppDataRoot() + "/file-secrets/Library/Secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("pr0xy"), std::string::npos) << line;
  }
}

TEST_F(FileSecretStoreTest, AnotherInstanceSeesChangesAndACorruptFileIsSetAside) {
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
  EXPECT_EQ(store.AddGeneric({"k", "", "", "v"}), SecretStatus::kFailed);
  EXPECT_EQ(store.FindGeneric("k", nullptr), SecretStatus::kNotFound);
  EXPECT_EQ(store.InstallationUuid(), "");
}

// Adds an item to the store named by SECRETS_TEST_PATH and is killed between
// writing the new file and renaming it over the old one.
TALVO_CHILD_MAIN(SecretStoreKilledBeforeRename) {
  const char* path = getenv("SECRETS_TEST_PATH");
  if (!path) return 101;
  FileSecretStore store(path);
  GenericSecret found;
  if (store.FindGeneric("kept", &found) != SecretStatus::kOk) return 102;
  SetAtomicWriteHookForTesting([](const std::string&) { raise(SIGKILL); });
  store.UpdateGeneric({"kept", "", "", "new"});
  return 0;  // not reached
}

TEST_F(FileSecretStoreTest, AKillBetweenWriteAndRenameLeavesTheOldFileWhole) {
  std::string uuid;
  {
    FileSecretStore store(m_path);
    ASSERT_EQ(store.AddGeneric({"kept", "", "", "old"}), SecretStatus::kOk);
    uuid = store.InstallationUuid();
  }
  std::string before = *ReadWholeFile(m_path);
  testing_support::ChildProcess child;
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=SecretStoreKilledBeforeRename"},
                          testing_support::ChildProcess::kDiscardOutput, {"SECRETS_TEST_PATH=" + m_path}));
  int status = 0;
  ASSERT_TRUE(child.WaitForExit(60000, &status));
  EXPECT_EQ(child.ExitSignal(), SIGKILL) << "exit status " << status;
  EXPECT_EQ(*ReadWholeFile(m_path), before);
  FileSecretStore reread(m_path);
  GenericSecret found;
  ASSERT_EQ(reread.FindGeneric("kept", &found), SecretStatus::kOk);
  EXPECT_EQ(found.data, "old");
  EXPECT_EQ(reread.InstallationUuid(), uuid);
}

}  // namespace
}  // namespace platform
