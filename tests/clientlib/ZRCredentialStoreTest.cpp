/*
 * Checks that credentials saved through ZRCredentialStore reach a backing secret store, can be
 * read back and can be removed, using a file in a temporary directory. The tests act through
 * m_store and then look into the same file through the CountingStore behind it, which tells an
 * answer held in memory from a stored one. The wrapper counts adds, updates and single removals,
 * and its failing flag makes the lookup, change and prefix calls for generic secrets fail without
 * touching the file. Log captures check the messages and that secret values stay out of them.
 */
#include "clientlib/ZRCredentialStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"

namespace talvo {
namespace {

using platform::GenericSecret;
using platform::SecretStatus;

// A file store that counts writes and can be made to fail.
class CountingStore final : public platform::SecretStore {
 public:
  explicit CountingStore(const std::string& path) : m_file(path) {}

  // The counters go up before failing is looked at, so they count attempts, refused ones included.
  // They are atomic because the two-thread test can reach this store from both threads.
  std::atomic<int> adds{0};
  std::atomic<int> updates{0};
  std::atomic<int> removes{0};
  std::atomic<bool> failing{false};

  SecretStatus FindGeneric(std::string_view account, GenericSecret* out) override {
    // While failing, out is left as it was, so a caller has to go by the status.
    return failing ? SecretStatus::kFailed : m_file.FindGeneric(account, out);
  }
  // Ignores failing, as do the proxy calls below; a test that needs these to fail has to extend
  // them first.
  SecretStatus AllGeneric(std::vector<GenericSecret>* out) override { return m_file.AllGeneric(out); }
  SecretStatus AddGeneric(const GenericSecret& item) override {
    ++adds;
    return failing ? SecretStatus::kFailed : m_file.AddGeneric(item);
  }
  SecretStatus UpdateGeneric(const GenericSecret& item) override {
    ++updates;
    return failing ? SecretStatus::kFailed : m_file.UpdateGeneric(item);
  }
  SecretStatus RemoveGeneric(std::string_view account) override {
    ++removes;
    return failing ? SecretStatus::kFailed : m_file.RemoveGeneric(account);
  }
  // Not counted in removes, which covers single removals only.
  SecretStatus RemoveGenericWithPrefix(std::string_view prefix, std::vector<std::string>* removed) override {
    return failing ? SecretStatus::kFailed : m_file.RemoveGenericWithPrefix(prefix, removed);
  }
  SecretStatus FindProxy(std::string_view s, int p, platform::ProxyProtocol pr, platform::ProxySecret* o) override {
    return m_file.FindProxy(s, p, pr, o);
  }
  SecretStatus AllProxies(std::vector<platform::ProxySecret>* out) override { return m_file.AllProxies(out); }
  SecretStatus AddProxy(const platform::ProxySecret& item) override { return m_file.AddProxy(item); }
  SecretStatus UpdateProxy(const platform::ProxySecret& item) override { return m_file.UpdateProxy(item); }
  SecretStatus RemoveProxy(std::string_view s, int p, platform::ProxyProtocol pr) override {
    return m_file.RemoveProxy(s, p, pr);
  }
  std::string InstallationUuid() override { return m_file.InstallationUuid(); }

  std::string Data(const std::string& account) {
    GenericSecret item;
    return m_file.FindGeneric(account, &item) == SecretStatus::kOk ? item.data : "<none>";
  }
  // Lets a test change the file without raising a counter and without m_store knowing.
  platform::FileSecretStore& File() { return m_file; }

 private:
  platform::FileSecretStore m_file;
};

class ZRCredentialStoreTest : public ::testing::Test {
 protected:
  // The order of these members matters: m_backing takes its path from m_dir, and m_store takes
  // m_backing. Destruction runs the other way, so the directory outlives both stores.
  testing_support::TempDir m_dir;
  std::shared_ptr<CountingStore> m_backing = std::make_shared<CountingStore>(m_dir.path() + "/secrets.plist");
  ZRCredentialStore m_store{m_backing};
};

TEST_F(ZRCredentialStoreTest, SavesLoadsAndDeletesSlots) {
  testing_support::LogCapture log;
  m_store.SaveCredential("s3cret-token", "_quorvex_talvo_sync_auth_token");
  EXPECT_EQ(m_backing->Data("_quorvex_talvo_sync_auth_token"), "s3cret-token");
  EXPECT_EQ(m_store.LoadCredential("_quorvex_talvo_sync_auth_token"), "s3cret-token");
  // A second store over the same file reads what the first wrote.
  ZRCredentialStore other(m_backing);
  EXPECT_EQ(other.LoadCredential("_quorvex_talvo_sync_auth_token"), "s3cret-token");

  m_store.DeleteCredential("_quorvex_talvo_sync_auth_token");
  // A slot left in memory after the delete would still give the token here, even with the file
  // entry gone.
  EXPECT_EQ(m_store.LoadCredential("_quorvex_talvo_sync_auth_token"), "");
  EXPECT_EQ(m_backing->Data("_quorvex_talvo_sync_auth_token"), "<none>");
  // Looks for the first six characters only, so a token cut short in the log is caught too.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(ZRCredentialStoreTest, SavingTheSameCredentialTwiceWritesOnce) {
  m_store.SaveCredential("a", "_quorvex_password_1");
  m_store.SaveCredential("a", "_quorvex_password_1");
  EXPECT_EQ(m_backing->adds, 1);
  EXPECT_EQ(m_backing->updates, 0);
  // A new value for a stored account is an update: adds stays at 1 and updates goes from 0 to 1.
  m_store.SaveCredential("b", "_quorvex_password_1");
  EXPECT_EQ(m_backing->adds, 1);
  EXPECT_EQ(m_backing->updates, 1);
  EXPECT_EQ(m_backing->Data("_quorvex_password_1"), "b");
}

TEST_F(ZRCredentialStoreTest, AnEmptyCredentialChangesNothing) {
  m_store.SaveCredential("", "_quorvex_password_new");
  EXPECT_EQ(m_backing->adds, 0);
  EXPECT_EQ(m_backing->Data("_quorvex_password_new"), "<none>");

  m_store.SaveCredential("kept", "_quorvex_password_old");
  // Saving an empty string is no way to delete: the old value stays both in the file and in what a
  // load returns.
  m_store.SaveCredential("", "_quorvex_password_old");
  EXPECT_EQ(m_backing->Data("_quorvex_password_old"), "kept");
  EXPECT_EQ(m_store.LoadCredential("_quorvex_password_old"), "kept");
}

TEST_F(ZRCredentialStoreTest, AnUnsavedLoadCachesNothing) {
  EXPECT_EQ(m_store.LoadCredential("_quorvex_download_dropbox"), "");
  // Saved behind the store's back: a cached empty slot would hide it.
  ASSERT_EQ(m_backing->File().AddGeneric({"_quorvex_download_dropbox", "", "", "tok"}), SecretStatus::kOk);
  EXPECT_EQ(m_store.LoadCredential("_quorvex_download_dropbox"), "tok");
}

TEST_F(ZRCredentialStoreTest, PrefixRemovalTakesOnlyThatPrefix) {
  m_store.SaveCredential("p1", "_quorvex_password_a");
  m_store.SaveCredential("p2", "_quorvex_password_b");
  m_store.SaveCredential("d", "_quorvex_download_dropbox");
  // This name is the removed prefix without its last two characters. A comparison made the wrong
  // way round, or only over the shorter length, would remove it as well.
  m_store.SaveCredential("x", "_quorvex_passwor");
  // Starts after the saves, so the exact comparison below sees the removal lines alone.
  testing_support::LogCapture log;
  m_store.RemoveItemsWithPrefix("_quorvex_password_");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Remove keychain item [_quorvex_password_a]",
                                                   "Remove keychain item [_quorvex_password_b]"}));
  // Cached slots of the prefix are gone too: the erased secrets never come back.
  EXPECT_EQ(m_store.LoadCredential("_quorvex_password_a"), "");
  EXPECT_EQ(m_store.LoadCredential("_quorvex_password_b"), "");
  EXPECT_EQ(m_store.LoadCredential("_quorvex_download_dropbox"), "d");
  EXPECT_EQ(m_store.LoadCredential("_quorvex_passwor"), "x");
}

TEST_F(ZRCredentialStoreTest, StoreFailuresReadAsEmptyAndAreLogged) {
  m_backing->failing = true;
  testing_support::LogCapture log;
  m_store.SaveCredential("never-logged", "_quorvex_auth_provider_x");
  // Uses an account other than the saved one, so nothing the failed save may have left in memory
  // can answer. A failed read and a missing item both give an empty string.
  EXPECT_EQ(m_store.LoadCredential("_quorvex_auth_provider_y"), "");
  m_store.DeleteCredential("_quorvex_auth_provider_y");
  EXPECT_TRUE(log.Contains("Couldn't add the Keychain Item. failed")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("Problem deleting current dictionary."));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("never-logged"), std::string::npos) << line;
}

TEST_F(ZRCredentialStoreTest, TwoThreadsSaveLoadAndDelete) {
  // Each thread has an account of its own, where a load must return the value just saved. The
  // shared account is written by both, so its value is not checked inside the loop.
  auto work = [this](const std::string& own) {
    for (int i = 0; i < 20; ++i) {
      m_store.SaveCredential("v" + std::to_string(i), own);
      EXPECT_EQ(m_store.LoadCredential(own), "v" + std::to_string(i));
      m_store.SaveCredential("shared" + std::to_string(i % 3), "_quorvex_password_shared");
      (void)m_store.LoadCredential("_quorvex_password_shared");
      // Deletes at i = 9 and i = 19. The save at i = 10 therefore has to work on a removed
      // account, and the last pass leaves the account deleted, as the checks after the joins
      // expect.
      if (i % 10 == 9) m_store.DeleteCredential(own);
    }
  };
  std::thread a(work, "_quorvex_password_a");
  std::thread b(work, "_quorvex_password_b");
  a.join();
  b.join();
  EXPECT_EQ(m_store.LoadCredential("_quorvex_password_a"), "");
  EXPECT_EQ(m_store.LoadCredential("_quorvex_password_b"), "");
  // Both threads end at i = 19, and 19 % 3 is 1, so the last value saved is shared1 whichever
  // thread comes last. Memory and file must agree on it.
  EXPECT_EQ(m_store.LoadCredential("_quorvex_password_shared"), m_backing->Data("_quorvex_password_shared"));
}

}  // namespace
}  // namespace talvo
