/*
 * Runs logins through ZRTalvoAccount and the engine behind it, TalvoAccount, against a local peer
 * that answers over TLS. The authority and the peer are shared by the suite, while the engine's
 * singletons are reset around each case. A case writes the script that decides the peer's answer,
 * configures the fresh engine, logs in and then runs the main loop until the completion has
 * recorded its outcome. Configure has to follow each reset of the engine and come before the
 * login. Requests are counted from a mark taken in SetUp, because the peer's list keeps growing
 * across cases.
 */
#include "clientlib/ZRTalvoAccount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/system/FileSystem.h"
#include "client/session/CorvelClient.h"
#include "client/session/LogManager.h"
#include "client/browser/TalvoAccount.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"
#include "testing/servers/ProcessCertificates.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using platform::RunLoop;
using quorvex::TalvoAccount;

// What a completion saw; the marker's use count tells whether the
// completion (and its runner) is still held anywhere.
struct Outcome {
  // The outer optional tells whether the completion ran, the inner one holds the error text. A
  // success is therefore a set outer value with an empty inner one.
  std::optional<std::optional<std::string>> result;
  bool calledInsideLogin = false;
};

class ZRTalvoAccountTest : public ::testing::Test {
 protected:
  // One certificate authority and one peer for the suite: making them is
  // most of a case's time.
  static void SetUpTestSuite() {
    // Has to exist before the first fixture object is built, since the reference members below
    // bind to its parts.
    s_shared = new Shared;
    ASSERT_TRUE(testing_support::MakeTestCa(s_shared->dir.path(), s_shared->certs, {"localhost"}, {"127.0.0.1"}));
    // The script file and the certificates must be in place before the peer starts, which is given
    // both.
    s_shared->script = s_shared->dir.path() + "/script.json";
    ASSERT_TRUE(testing_support::WriteTextFile(s_shared->script, "{}"));
    ASSERT_TRUE(s_shared->peer.Start({"account=127.0.0.1/account/tls"}, s_shared->certs.serverCert,
                                     s_shared->certs.serverKey, s_shared->script));
  }
  static void TearDownTestSuite() {
    delete s_shared;
    s_shared = nullptr;
  }
  void SetUp() override {
    ResetAll();
    // Puts back an empty script, so that a case does not inherit the answers of the one before.
    Script("{}");
    m_requestsBefore = m_peer.Requests().size();
  }
  void TearDown() override { ResetAll(); }
  size_t Requests() const { return m_peer.Requests().size() - m_requestsBefore; }
  static void ResetAll() {
    TalvoAccount::ResetForTesting();
    quorvex::CorvelClient::ResetForTesting();
    quorvex::LogManager::ResetForTesting();
  }
  void Script(const std::string& text) { ASSERT_TRUE(testing_support::WriteTextFile(m_script, text)); }
  // The settings belong to the engine instance and are lost with it. The engine gets a plain
  // pointer to m_store, a member of the fixture, so the reset in TearDown has to come before the
  // fixture is destroyed.
  void Configure() {
    TalvoAccount* account = TalvoAccount::Instance();
    account->SetCACertFile(m_certs.caCertDer);
    account->SetDeviceId("dev1");
    account->SetAccountHost(m_peer.HostPort("account"));
    account->SetCredentialStore(nullptr, &m_store);
  }
  // The outcome is captured by reference and must outlive the login. The marker is captured by
  // value, so its use count falls back to 1 when the last copy of the completion is gone.
  ZRLoginCompletion Recording(Outcome& outcome, const std::shared_ptr<int>& marker) {
    return [&outcome, marker](const std::optional<std::string>& text) {
      EXPECT_TRUE(RunLoop::IsMainThread());
      // Assigning an empty text still sets the outer optional, which is what WaitFor looks at.
      outcome.result = text;
    };
  }
  bool WaitFor(const Outcome& outcome) {
    return RunLoop::Main().RunUntil([&] { return outcome.result.has_value(); }, 60s);
  }

  struct Shared {
    // Declared first and so destroyed last: the peer is gone before the directory with its script
    // is.
    testing_support::TempDir dir;
    testing_support::TestCertificates certs;
    std::string script;
    testing_support::ServicePeer peer;
  };
  static inline Shared* s_shared = nullptr;
  testing_support::TestCertificates& m_certs = s_shared->certs;
  std::string& m_script = s_shared->script;
  testing_support::ServicePeer& m_peer = s_shared->peer;
  size_t m_requestsBefore = 0;
  testing_support::RecordingBrowserClientDelegate m_store;
};

TEST_F(ZRTalvoAccountTest, OutcomesReachTheCompletionOnTheMainThreadInALaterTurn) {
  Configure();
  auto account = ZRTalvoAccount::SharedInstance();
  struct Case {
    const char* script;
    std::optional<std::string> outcome;
    bool loggedIn;
    bool education;
  } cases[] = {
      {R"({"account": {"body": "ok"}})", std::nullopt, true, false},
      {R"({"account": {"body": "ok\n\nGroup-EDU"}})", std::nullopt, true, true},
      {R"({"account": {"body": "refused\n\nWrong password"}})", "refusedWrong password", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TalvoAccount::ResetForTesting();
    // A successful login leaves an account file that a new engine reads back; left in place, it
    // would carry one row's account into the next.
    quorvex::FileSystem::Instance()->RemoveFile(TalvoAccount::TalvoAccountFilePath());
    Configure();
    Script(c.script);
    Outcome outcome;
    auto marker = std::make_shared<int>(0);
    account->Login("user@example.com", "pw", false, false, Recording(outcome, marker));
    EXPECT_FALSE(outcome.result.has_value());  // never inside the call
    ASSERT_TRUE(WaitFor(outcome));
    EXPECT_EQ(*outcome.result, c.outcome);
    EXPECT_EQ(account->IsLoggedIn(), c.loggedIn);
    EXPECT_EQ(account->IsEducationAccount(), c.education);
    EXPECT_EQ(account->Email(), c.loggedIn ? "user@example.com" : "");
    // The completion has run, but the turn that called it may still hold it, so the loop is
    // drained before the marker is counted.
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(marker.use_count(), 1) << "the runner and its completion outlived the login";
  }
}

TEST_F(ZRTalvoAccountTest, SixServerErrorsGiveTheEnginesText) {
  // Retry delays pass when this clock is advanced, not in real time.
  testing_support::FakeClock clock;
  Configure();
  Script(R"({"account": {"status": 503, "body": "busy"}})");
  Outcome outcome;
  auto marker = std::make_shared<int>(0);
  ZRTalvoAccount::SharedInstance()->Login("user@example.com", "pw", true, false, Recording(outcome, marker));
  TalvoAccount* engine = TalvoAccount::Instance();
  for (int attempt = 1; attempt <= 6; ++attempt) {
    // Waits until the peer has seen this attempt and the engine has no request open. Advancing the
    // clock sooner could miss the retry, which would then not be due yet.
    ASSERT_TRUE(RunLoop::Main().RunUntil(
        [&] { return Requests() == size_t(attempt) && engine->RequestsInFlightForTesting() == 0; },
        60s));
    RunLoop::Main().RunUntilIdle();
    // No time passes after the sixth answer, so the failure has to be reported without a further
    // delay.
    if (attempt < 6) clock.AdvanceMillis(TalvoAccount::kRetryDelayMs);
  }
  ASSERT_TRUE(WaitFor(outcome));
  EXPECT_EQ(*outcome.result, std::optional<std::string>(TalvoAccount::kTooManyErrors));
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(marker.use_count(), 1);
}

TEST_F(ZRTalvoAccountTest, WithoutACompletionTheLoginStillRuns) {
  Configure();
  Script(R"({"account": {"body": "ok"}})");
  ZRTalvoAccount::SharedInstance()->Login("user@example.com", "pw", false, false, nullptr);
  // With no completion to wait for, the engine's own state shows that the login is through.
  ASSERT_TRUE(RunLoop::Main().RunUntil([] { return TalvoAccount::Instance()->IsLoggedIn(); }, 60s));
  EXPECT_EQ(Requests(), 1u);

  // Now something is stored: a repeated login runs and completes.
  Outcome outcome;
  auto marker = std::make_shared<int>(0);
  // True means that a login was started: the address and password stored by the first one are used
  // again, giving the second request.
  EXPECT_TRUE(ZRTalvoAccount::SharedInstance()->ReloginWithCompletion(Recording(outcome, marker)));
  ASSERT_TRUE(WaitFor(outcome));
  EXPECT_EQ(*outcome.result, std::nullopt);
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(ZRTalvoAccountTest, ARepeatWithNothingStoredNeverCalls) {
  Configure();
  Outcome outcome;
  auto marker = std::make_shared<int>(0);
  EXPECT_FALSE(ZRTalvoAccount::SharedInstance()->ReloginWithCompletion(Recording(outcome, marker)));
  // Checked before the loop runs, so the completion must be released within the call and not in a
  // later turn.
  EXPECT_EQ(marker.use_count(), 1) << "the dropped completion is freed at once";
  RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(outcome.result.has_value());
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(ZRTalvoAccountTest, OnlyGroupOneIsEducation) {
  // 2 and 7 are there to show that the group is compared with 1 and not just tested for being
  // non-zero.
  for (int group : {0, 1, 2, 7}) {
    SCOPED_TRACE(group);
    TalvoAccount::ResetForTesting();
    // Tab-separated fields, with the group in the third. File and password are written before
    // Configure creates the engine, so the account is restored from them without a login.
    ASSERT_TRUE(testing_support::WriteTextFile(TalvoAccount::TalvoAccountFilePath().c_str(),
                                               "user@example.com\t\t" + std::to_string(group)));
    m_store.SetCredential(TalvoAccount::kKeyCredential, "pw");
    Configure();
    EXPECT_EQ(ZRTalvoAccount::SharedInstance()->IsEducationAccount(), group == 1);
  }
}

}  // namespace
}  // namespace talvo
