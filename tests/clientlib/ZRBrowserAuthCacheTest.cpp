/*
 * Checks a saved-login cache that keeps user names in a property-list file and passwords in a
 * separate secret store. Each test opens caches over one path and one store, so opening another
 * acts as an application restart: what it finds must have come from the file and the store. The
 * tests follow a credential through saving, lookup and reopening, then check reset, unreadable
 * input and an entry the file cannot hold.
 */
#include "clientlib/ZRBrowserAuthCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/foundation/AtomicFile.h"
#include "testing/fakes/TempDir.h"

namespace talvo {
namespace {

class ZRBrowserAuthCacheTest : public ::testing::Test {
 protected:
  // The callback reads m_saving each time the cache asks, so a test can switch saving on an
  // already open cache. It captures the fixture, which must therefore outlive the cache.
  std::unique_ptr<ZRBrowserAuthCache> Open(bool saving = true) {
    auto cache = std::make_unique<ZRBrowserAuthCache>(m_path, m_secrets);
    cache->SetSavePasswordEnabledQuery([this, saving] { return saving && m_saving; });
    return cache;
  }
  std::string FileText() { return platform::ReadWholeFile(m_path).value_or("<missing>"); }

  // Declared first because the initializers of m_path and m_secrets call m_dir.path(), and members
  // are initialized in declaration order.
  testing_support::TempDir m_dir;
  std::string m_path = m_dir.path() + "/Documents/.browserAuthCache";
  std::shared_ptr<platform::FileSecretStore> m_secrets =
      std::make_shared<platform::FileSecretStore>(m_dir.path() + "/secrets.plist");
  bool m_saving = true;
};

TEST_F(ZRBrowserAuthCacheTest, StoresAndLooksUp) {
  // Order matters: bob comes after alice with the same host and realm, so the later lookup must
  // give bob and p2.
  struct Step {
    const char* what;
    bool saving;
    const char* user;
    const char* password;
    const char* host;
    const char* realm;
  } steps[] = {
      {"saving off is ignored", false, "off", "p0", "off.example", "r"},
      {"first", true, "alice", "p1", "a.example", "Realm"},
      {"replaced", true, "bob", "p2", "a.example", "Realm"},
      {"second realm", true, "carol", "p3", "a.example", "Other realm"},
      {"host with port", true, "dan", "p4", "a.example:8080", "Realm"},
  };
  auto cache = Open();
  for (const Step& s : steps) {
    m_saving = s.saving;
    cache->SetCredential(s.user, s.password, s.host, s.realm);
  }
  // The file key is host, tab, realm; the last query passes that whole key as the host and must
  // still miss.
  struct Query {
    const char* host;
    const char* realm;
    bool found;
    const char* user;
    const char* password;
  } queries[] = {
      {"off.example", "r", false, "untouched", "untouched"},
      {"a.example", "Realm", true, "bob", "p2"},
      {"a.example", "Other realm", true, "carol", "p3"},
      {"a.example:8080", "Realm", true, "dan", "p4"},
      {"A.example", "Realm", false, "untouched", "untouched"},  // exact host text only
      {"a.example", "realm", false, "untouched", "untouched"},
      {"a.example\tRealm", "", false, "untouched", "untouched"},
  };
  // Pass 0 asks the cache that took the credentials, pass 1 one reopened from disk.
  for (int restart = 0; restart < 2; ++restart) {
    for (const Query& q : queries) {
      SCOPED_TRACE(std::string(q.host) + " / " + q.realm + (restart ? " after a restart" : ""));
      // Preset so that a miss shows it left both outputs alone.
      std::string user = "untouched", password = "untouched";
      EXPECT_EQ(cache->Query(q.host, q.realm, &user, &password), q.found);
      EXPECT_EQ(user, q.user);
      EXPECT_EQ(password, q.password);
      EXPECT_EQ(cache->Query(q.host, q.realm, nullptr, nullptr), q.found);
    }
    cache = Open();
  }
  // Passwords live in the secret store only.
  std::string text = FileText();
  for (const char* password : {"p1", "p2", "p3", "p4"}) EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_NE(text.find("carol"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(m_path.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ZRBrowserAuthCacheTest, PythonReadsTheFile) {
  // The temporary cache is gone after this statement, so the entry must be on disk by then.
  Open()->SetCredential("alice", "secret", "a.example", "Realm");
  // Sorting makes the printed text independent of dictionary order.
  std::string command = "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
                        "print(sorted((k, sorted(v.items())) for k, v in d.items()))' '" + m_path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512] = {};
  size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  // A zero status means Python parsed the file without an exception.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(std::string(buffer, n), "[('a.example\\tRealm', [('username', 'alice')])]\n");
}

TEST_F(ZRBrowserAuthCacheTest, ResetEmptiesFileAndSecrets) {
  auto cache = Open();
  cache->SetCredential("alice", "p1", "a.example", "Realm");
  // A secret the cache did not store; it must be the one left after Reset.
  m_secrets->AddGeneric({"_quorvex_password_x", "", "", "kept"});
  cache->Reset();
  EXPECT_FALSE(cache->Query("a.example", "Realm", nullptr, nullptr));
  EXPECT_NE(FileText().find("<dict/>"), std::string::npos) << FileText();
  EXPECT_FALSE(Open()->Query("a.example", "Realm", nullptr, nullptr));
  std::vector<platform::GenericSecret> left;
  ASSERT_EQ(m_secrets->AllGeneric(&left), platform::SecretStatus::kOk);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].account, "_quorvex_password_x");
}

TEST_F(ZRBrowserAuthCacheTest, ACorruptOrMissingFileLoadsEmpty) {
  EXPECT_FALSE(Open()->Query("a.example", "Realm", nullptr, nullptr));
  ASSERT_TRUE(platform::MakeDirectories(m_dir.path() + "/Documents"));
  // Begins like a binary property list but has no valid body.
  ASSERT_TRUE(platform::WriteFileAtomically(m_path, "bplist00\x01garbage"));
  auto cache = Open();
  EXPECT_FALSE(cache->Query("a.example", "Realm", nullptr, nullptr));
  // Saving after a failed load must replace the bad file with a readable one.
  cache->SetCredential("alice", "p1", "a.example", "Realm");
  EXPECT_TRUE(Open()->Query("a.example", "Realm", nullptr, nullptr));
}

TEST_F(ZRBrowserAuthCacheTest, AnEntryThatCannotBeWrittenKeepsTheOthersInTheFile) {
  auto cache = Open();
  cache->SetCredential("alice", "p1", "a.example", "Realm");
  // The byte 0xff never occurs in valid UTF-8, so this realm stays in memory for the open cache
  // but is absent after reopening.
  cache->SetCredential("mallory", "p2", "b.example", std::string("bad \xff realm"));
  EXPECT_TRUE(cache->Query("b.example", "bad \xff realm", nullptr, nullptr));
  auto reopened = Open();
  EXPECT_TRUE(reopened->Query("a.example", "Realm", nullptr, nullptr));
  EXPECT_FALSE(reopened->Query("b.example", "bad \xff realm", nullptr, nullptr));
}

}  // namespace
}  // namespace talvo
