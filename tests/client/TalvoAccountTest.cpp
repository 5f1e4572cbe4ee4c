/*
 * Tests the account client end to end: how it splits server replies, logs in, retries, reports
 * changes and keeps its state on disk. The network tests run the real client against a local TLS
 * peer whose answers come from a JSON script file, which a test can rewrite while the peer runs. A
 * login result travels from the peer through the main run loop to a callback, then shows up in the
 * recorder, the credential store and the account file. The account is a process-wide singleton, so
 * tests reset it both to isolate themselves and to imitate a restart, which leaves the files in
 * place.
 */
#include "client/browser/TalvoAccount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/system/FileSystem.h"
#include "client/session/CorvelClient.h"
#include "client/session/LogManager.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using namespace std::chrono_literals;

// The peer accepts this password unless its answer is scripted.
constexpr const char* kPassword = "test-password";
constexpr const char* kKey = TalvoAccount::kKeyCredential;

// Keeps login status events in arrival order, so a test can check that an event was absent or not
// repeated as well as what it said.
struct Recorder : TalvoAccountDelegate {
  void OnTalvoAccountLoginStatusChanged(bool loggedIn, const std::string& email) override {
    changes.emplace_back(loggedIn, email);
  }
  std::vector<std::pair<bool, std::string>> changes;
};

// The text starts out empty and the outcome of the read is not reported, so callers judge by the
// content alone.
std::string Read(const FileSystem::PathString& path) {
  std::string text;
  FileSystem::Instance()->ReadWholeFile(path, 1 << 20, text);
  return text;
}

FileSystem::PathString CachesFile(const char* name) {
  return FileSystem::Instance()->GetSystemDirectory(FileSystem::kCachesDirectory).Append(name);
}

// Pins the splitting rules that reply parsing rests on. A delimiter at the very end adds no empty
// last piece, while two delimiters in a row do leave an empty piece between them. Half a delimiter
// is ordinary text: "ok\n" split on a blank line stays "ok\n", which is why such a reply does not
// count as "ok".
TEST(TalvoAccountSplitTest, BlocksAndLines) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", "\n\n", {}},
      {"ok", "\n\n", {"ok"}},
      {"ok\n", "\n\n", {"ok\n"}},
      {"ok\n\n", "\n\n", {"ok"}},
      {"ok\n\nGroup-EDU\nx", "\n\n", {"ok", "Group-EDU\nx"}},
      {"a\n\n\n\nb", "\n\n", {"a", "", "b"}},
      {"\n", "\n\n", {"\n"}},
      {"Group-EDU\nmore\n", "\n", {"Group-EDU", "more"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TalvoAccount::SplitText(c.text, c.delimiter), c.pieces) << c.text;
  }
}

class TalvoAccountTest : public ::testing::Test {
 protected:
  // Needs the certificates before a peer can start or an account can be pointed at its CA file.
  // The script path is only chosen here; SetScript creates the file.
  void SetUp() override {
    ResetAll();
    ASSERT_TRUE(testing_support::MakeTestCa(dir.path(), certs, {"localhost"}, {"127.0.0.1"}));
    script = dir.path() + "/script.json";
  }
  // Runs while the fixture's members still exist, so the account is reset before the recorder and
  // store it was given pointers to are destroyed.
  void TearDown() override { ResetAll(); }
  static void ResetAll() {
    TalvoAccount::ResetForTesting();
    CorvelClient::ResetForTesting();
    LogManager::ResetForTesting();
  }
  // Writes the script first because the peer is given its path at start. A failed ASSERT in this
  // helper leaves only the helper, not the calling test.
  void StartPeer(const std::string& scriptText) {
    SetScript(scriptText);
    ASSERT_TRUE(peer.Start({"account=127.0.0.1/account/tls"}, certs.serverCert, certs.serverKey,
                           script));
  }
  void SetScript(const std::string& text) {
    ASSERT_TRUE(testing_support::WriteTextFile(script, text));
  }
  // Call StartPeer first, since the host and port come from the running peer, and call this again
  // after each reset, because a new instance knows none of these settings. The device id and
  // locale contain a space and an ampersand on purpose, so that the query test can see them
  // encoded.
  TalvoAccount* Account() {
    TalvoAccount* account = TalvoAccount::Instance();
    account->SetDelegate(&recorder);
    account->SetCACertFile(certs.caCertDer);
    account->SetDeviceId("dev 1&x");
    account->SetLocale("en US");
    account->SetAccountHost(peer.HostPort("account"));
    account->SetCredentialStore(nullptr, &store);
    return account;
  }
  // Logs in and waits for the outcome text.
  std::string Login(TalvoAccount* account, const std::string& email, const std::string& key) {
    // An empty string means success, so the optional is what tells "succeeded" from "never
    // answered"; the latter comes back as "(none)".
    std::optional<std::string> result;
    account->Login(email, key, false, false, [&](const std::string& text) { result = text; });
    EXPECT_TRUE(RunLoop::Main().RunUntil([&] { return result.has_value(); }, 60s));
    // Lets work queued alongside the callback finish before the caller looks at the recorder,
    // store or file.
    RunLoop::Main().RunUntilIdle();
    return result.value_or("(none)");
  }

  // Waits for each of `attempts` requests after the `before` ones to be
  // judged, moving the clock on to the next retry in between.
  void DriveAttempts(TalvoAccount* account, testing_support::FakeClock& clock, size_t before,
                     int attempts) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      ASSERT_TRUE(RunLoop::Main().RunUntil(
          [&] {
            // The peer's count alone only shows that the request arrived. Waiting for no requests
            // in flight as well means the client has dealt with the reply, so the clock is not
            // moved before the retry is scheduled.
            return peer.Requests().size() == before + attempt &&
                   account->RequestsInFlightForTesting() == 0;
          },
          60s));
      RunLoop::Main().RunUntilIdle();
      // No step after the last attempt, as the caller expects no further retry. With 6 attempts
      // the clock moves 5 times.
      if (attempt < attempts) clock.AdvanceMillis(TalvoAccount::kRetryDelayMs);
    }
  }

  testing_support::TempDir dir;
  testing_support::TestCertificates certs;
  std::string script;
  testing_support::ServicePeer peer;
  testing_support::RecordingBrowserClientDelegate store;
  Recorder recorder;
};

// Runs each reply against a fresh account and checks the outcome everywhere it is visible:
// callback text, getters, delegate, credential store and file. The group comes from the first line
// of the second block only, so "Group-EDU\nmore lines" still gives 1, and an unknown group gives
// 0. A refusal hands back its blocks joined without the blank line, hence "refusedWrong password".
TEST_F(TalvoAccountTest, RepliesDecideTheLoginAndTheStoredPassword) {
  StartPeer("{}");
  struct Case {
    const char* body;
    bool loggedIn;
    int group;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"ok", true, 0, ""},
      {"ok\n\nGroup-EDU", true, 1, ""},
      {"ok\n\nGroup-EDU\nmore lines\n\nlast", true, 1, ""},
      {"ok\n\nGroup-Other", true, 0, ""},
      // The first block must be exactly "ok".
      {"ok\n", false, 0, "ok\n"},
      {"refused\n\nWrong password", false, 0, "refusedWrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The file has to go along with the instance, or the next account would load the previous
    // case's e-mail and the empty-e-mail check for refusals would fail.
    TalvoAccount::ResetForTesting();
    FileSystem::Instance()->RemoveFile(TalvoAccount::TalvoAccountFilePath());
    recorder.changes.clear();
    std::string body = c.body;
    std::string escaped;
    // A raw line break is not allowed inside a JSON string, so each one becomes a backslash
    // followed by n.
    for (char ch : body) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    SetScript(R"({"account": {"body": ")" + escaped + R"("}})");
    TalvoAccount* account = Account();
    EXPECT_EQ(Login(account, "user@example.com", "pw"), c.result);
    EXPECT_EQ(account->IsLoggedIn(), c.loggedIn);
    EXPECT_EQ(account->GetGroupType(), c.group);
    EXPECT_EQ(account->GetEmail(), c.loggedIn ? "user@example.com" : "");
    if (c.loggedIn) {
      EXPECT_EQ(recorder.changes,
                (std::vector<std::pair<bool, std::string>>{{true, "user@example.com"}}));
      EXPECT_EQ(store.Credentials()[kKey], "pw");
      EXPECT_EQ(Read(TalvoAccount::TalvoAccountFilePath()),
                "user@example.com\t\t" + std::to_string(c.group));
    } else {
      EXPECT_TRUE(recorder.changes.empty());
      // The store is shared by all cases and still held "pw" from the accepted ones, so a count of
      // zero shows that a refusal removes the password and not merely that none was saved.
      EXPECT_EQ(store.Credentials().count(kKey), 0u);
    }
  }
}

// Follows one account through login, a change of e-mail, a relogin and a refusal. Relogin returns
// whether it had a password to try: false before the first login and again after the refusal, and
// then its callback must not run.
TEST_F(TalvoAccountTest, RefusalAfterLoginForgetsThePasswordAndNotifies) {
  StartPeer("{}");
  TalvoAccount* account = Account();
  EXPECT_FALSE(account->Relogin([](const std::string&) { ADD_FAILURE(); }));
  EXPECT_EQ(Login(account, "a@example.com", kPassword), "");
  // The same e-mail again tells nobody; another one does.
  EXPECT_EQ(Login(account, "a@example.com", kPassword), "");
  EXPECT_EQ(Login(account, "b@example.com", kPassword), "");
  EXPECT_EQ(recorder.changes, (std::vector<std::pair<bool, std::string>>{
                                  {true, "a@example.com"}, {true, "b@example.com"}}));
  std::optional<std::string> relogin;
  EXPECT_TRUE(account->Relogin([&](const std::string& text) { relogin = text; }));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return relogin.has_value(); }, 60s));
  EXPECT_EQ(*relogin, "");
  EXPECT_EQ(store.Credentials()[kKey], kPassword);

  EXPECT_EQ(Login(account, "b@example.com", "wrong"), "refusedWrong password");
  EXPECT_FALSE(account->IsLoggedIn());
  // The e-mail outlives the refusal even though the event carries an empty one; only the password
  // and the logged-in state are dropped.
  EXPECT_EQ(account->GetEmail(), "b@example.com");
  EXPECT_EQ(recorder.changes.back(), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(store.Credentials().count(kKey), 0u);
  EXPECT_EQ(store.Calls().back(), "Delete(" + std::string(kKey) + ")");
  EXPECT_FALSE(account->Relogin(nullptr));

  // The request carried every value, encoded.
  std::vector<std::string> requests = peer.Requests();
  ASSERT_FALSE(requests.empty());
  // The two false arguments of Login appear as reset_n_mail=0 and edu=0. In the values, "@"
  // becomes %40, a space %20 and "&" %26, so the device id cannot be cut short at its ampersand.
  EXPECT_NE(requests.back().find("\"query\": \"email=b%40example.com&pid=&pass=wrong&reset_n_mail=0"
                                 "&edu=0&did=dev%201%26x&locale=en%20US\""),
            std::string::npos)
      << requests.back();
}

TEST_F(TalvoAccountTest, ServerErrorsRetryFiveTimesThreeSecondsApart) {
  // Created before the login so that the retry delays are measured on it and the test does not
  // wait them out in real time.
  testing_support::FakeClock clock;
  StartPeer(R"({"account": {"status": 503, "body": "busy"}})");
  TalvoAccount* account = Account();
  // Both rounds use the same account. The first succeeds on the sixth request; the second fails on
  // all six, yet the account stays logged in from the first round, because server errors are not a
  // refusal.
  for (bool recovers : {true, false}) {
    SCOPED_TRACE(recovers);
    SetScript(R"({"account": {"status": 503, "body": "busy"}})");
    size_t before = peer.Requests().size();
    std::optional<std::string> result;
    account->Login("e@example.com", kPassword, true, true,
                   [&](const std::string& text) { result = text; });
    for (int attempt = 1; attempt <= 6; ++attempt) {
      ASSERT_TRUE(RunLoop::Main().RunUntil(
          [&] {
            return peer.Requests().size() == before + attempt &&
                   account->RequestsInFlightForTesting() == 0;
          },
          60s));
      RunLoop::Main().RunUntilIdle();
      if (attempt == 6) break;
      // Changed after the fifth failure but before the clock moves, so the sixth request is the
      // first to meet the accepting script.
      if (recovers && attempt == 5) SetScript("{}");
      // Checks the delay from both sides: one millisecond short starts nothing, and the last
      // millisecond starts exactly one request. The client's own counter is used because the
      // peer's rises only once the request has arrived.
      size_t started = account->RequestsStartedForTesting();
      clock.AdvanceMillis(TalvoAccount::kRetryDelayMs - 1);
      RunLoop::Main().RunUntilIdle();
      EXPECT_EQ(account->RequestsStartedForTesting(), started);
      clock.AdvanceMillis(1);
      RunLoop::Main().RunUntilIdle();
      EXPECT_EQ(account->RequestsStartedForTesting(), started + 1);
    }
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return result.has_value(); }, 60s));
    EXPECT_EQ(*result, recovers ? "" : TalvoAccount::kTooManyErrors);
    EXPECT_EQ(account->IsLoggedIn(), true);
    EXPECT_EQ(peer.Requests().size(), before + 6);
    // The last request is a retry, so this also shows that retries keep the flags of the original
    // call.
    EXPECT_NE(peer.Requests().back().find("&reset_n_mail=1&edu=1"), std::string::npos);
  }
}

// Loads hand-written files, then checks a save and reload. The accepted form is e-mail, tab, empty
// field, tab, group digit, with an optional final newline. Anything else, such as a broken escape,
// a word for the group, an extra tab or a field one byte too long, is dropped as a whole: the
// e-mail is empty and the group 0, even where one part was readable.
TEST_F(TalvoAccountTest, AccountFileForms) {
  struct Case {
    std::string file;
    std::string email;
    int group;
  };
  const std::vector<Case> cases = {
      {"\t\t0", "", 0},
      {"a@example.com\t\t1", "a@example.com", 1},
      {"a%20b%09c@x\t\t0", "a b\tc@x", 0},
      {"a@example.com\t\t1\n", "a@example.com", 1},
      {"a@example.com 1", "", 0},
      {"a@example.com\t\tone", "", 0},
      {"a%2@example.com\t\t1", "", 0},
      {"a@example.com\t\t1\t", "", 0},
      {std::string(TalvoAccount::kMaxFieldBytes + 1, 'a') + "\t\t0", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TalvoAccount::ResetForTesting();
    ASSERT_TRUE(FileSystem::Instance()->SaveToFile(TalvoAccount::TalvoAccountFilePath(), c.file));
    TalvoAccount* account = TalvoAccount::Instance();
    EXPECT_EQ(account->GetEmail(), c.email);
    EXPECT_EQ(account->GetGroupType(), c.group);
    // A remembered e-mail is not a login; that takes an accepted reply.
    EXPECT_FALSE(account->IsLoggedIn());
  }

  // Any e-mail survives a save; the file is the user's alone.
  StartPeer("{}");
  TalvoAccount::ResetForTesting();
  FileSystem::Instance()->RemoveFile(TalvoAccount::TalvoAccountFilePath());
  EXPECT_EQ(Login(Account(), "a b\tc%@x", kPassword), "");
  // The tab has to be escaped because it separates the fields, and the percent sign because it
  // starts an escape. Unlike in the query, "@" is written as it is.
  EXPECT_EQ(Read(TalvoAccount::TalvoAccountFilePath()), "a%20b%09c%25@x\t\t0");
  struct stat st {};
  ASSERT_EQ(stat(TalvoAccount::TalvoAccountFilePath().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TalvoAccount::ResetForTesting();
  testing_support::RecordingBrowserClientDelegate other;
  other.SetCredential(kKey, kPassword);
  TalvoAccount* account = TalvoAccount::Instance();
  EXPECT_EQ(account->GetEmail(), "a b\tc%@x");
  // The password comes back from the credential store.
  account->SetCredentialStore(nullptr, &other);
  // Exactly one load, with no save or delete: reading the password back must not write to the
  // store.
  EXPECT_EQ(other.Calls(), std::vector<std::string>{"Load(" + std::string(kKey) + ")"});
  // Only the return value matters here: true means a password was at hand. A null callback is
  // accepted.
  EXPECT_TRUE(account->Relogin(nullptr));
}

// Covers three older layouts in turn. A password found on disk is taken out of the files as soon
// as the instance is created, but can be handed over only when a store is set, so the account
// holds it in memory in between.
TEST_F(TalvoAccountTest, OlderFilesMoveThePasswordToTheCredentialStore) {
  // The three older files: consumed, deleted, and the new file written.
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CachesFile("talvo_account_email"), "old@example.com"));
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CachesFile("talvo_account_key"), "legacy-pw"));
  // The older group file holds the raw byte 1, not the character "1"; the new file writes it as a
  // digit.
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CachesFile("talvo_account_group_type"), "\x01"));
  TalvoAccount* account = TalvoAccount::Instance();
  EXPECT_EQ(account->GetEmail(), "old@example.com");
  EXPECT_EQ(account->GetGroupType(), 1);
  for (const char* name : {"talvo_account_email", "talvo_account_key", "talvo_account_group_type"}) {
    EXPECT_FALSE(FileSystem::Instance()->IsFileExist(CachesFile(name))) << name;
  }
  EXPECT_EQ(Read(TalvoAccount::TalvoAccountFilePath()), "old@example.com\t\t1");
  EXPECT_TRUE(store.Calls().empty());
  account->SetCredentialStore(nullptr, &store);
  EXPECT_EQ(store.Credentials()[kKey], "legacy-pw");

  // An account file from a build that kept the password in it gives it up.
  TalvoAccount::ResetForTesting();
  testing_support::RecordingBrowserClientDelegate other;
  // The password sits in the middle field, which the current form leaves empty. Loading rewrites
  // the file at once, before any store is known.
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(TalvoAccount::TalvoAccountFilePath(),
                                                 "old@example.com\tfile-pw\t0"));
  account = TalvoAccount::Instance();
  EXPECT_EQ(Read(TalvoAccount::TalvoAccountFilePath()), "old@example.com\t\t0");
  account->SetCredentialStore(nullptr, &other);
  EXPECT_EQ(other.Credentials()[kKey], "file-pw");
  EXPECT_TRUE(account->Relogin(nullptr));

  // A group-type file alone (empty) still counts as the older form.
  TalvoAccount::ResetForTesting();
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(CachesFile("talvo_account_group_type"), ""));
  account = TalvoAccount::Instance();
  EXPECT_EQ(account->GetEmail(), "");
  EXPECT_FALSE(FileSystem::Instance()->IsFileExist(CachesFile("talvo_account_group_type")));
  EXPECT_EQ(Read(TalvoAccount::TalvoAccountFilePath()), "\t\t0");
}

// Takes the password through an accepted login, a refusal and a run of server errors, then
// searches the captured log and the files under the app data root. The search is for "S3cret", the
// part before the space and ampersand, because it reads the same whether the password is plain or
// percent-encoded.
TEST_F(TalvoAccountTest, ThePasswordIsInNoLogAndNoFile) {
  const std::string secret = "S3cret pa55&word";
  testing_support::LogCapture logs;
  StartPeer(R"({"account": {"body": "ok"}})");
  TalvoAccount* account = Account();
  EXPECT_EQ(Login(account, "s@example.com", secret), "");
  SetScript(R"({"account": {"body": "refused"}})");
  EXPECT_EQ(Login(account, "s@example.com", secret), "refused");
  SetScript(R"({"account": {"status": 500}})");
  {
    // Lives only in this block, so the fake time covers the retries and nothing after them.
    testing_support::FakeClock clock;
    std::optional<std::string> result;
    size_t before = peer.Requests().size();
    account->Login("s@example.com", secret, false, false,
                   [&](const std::string& text) { result = text; });
    DriveAttempts(account, clock, before, TalvoAccount::kLoginRetries + 1);
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return result.has_value(); }, 60s));
    EXPECT_EQ(*result, TalvoAccount::kTooManyErrors);
  }
  // Saves and flushes the log first, so that what was logged is on disk when the directory is
  // scanned.
  LogManager::Instance()->SaveLog(true);
  LogManager::FlushForTesting();

  // The password did reach the server.
  bool sent = false;
  for (const std::string& line : peer.Requests()) {
    sent |= line.find("\"pass\": \"" + secret + "\"") != std::string::npos;
  }
  EXPECT_TRUE(sent);
  // Guards the search below against passing for lack of input: the request must have been logged,
  // with its password masked.
  bool loggedRequest = false;
  for (const std::string& line : logs.Lines()) {
    loggedRequest |= line.find("Login send request") != std::string::npos &&
                     line.find("&pass=<hidden>&") != std::string::npos;
  }
  EXPECT_TRUE(loggedRequest);
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::AppDataRoot())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string content = Read(entry.path().string());
    EXPECT_EQ(content.find("S3cret"), std::string::npos) << entry.path();
  }
  // Does the same for the scan, which would find nothing wrong in an empty directory; at least two
  // files must have been read.
  EXPECT_GT(files, 1u);
}

}  // namespace
}  // namespace quorvex
