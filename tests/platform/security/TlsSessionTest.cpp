/*
 * Runs TlsSession through handshakes, reads and writes, certificate checks, identity loading,
 * cipher suite choice and process exit, with certificates issued by a test CA. The fixture makes
 * the certificates with the openssl tool and keeps them as bytes in static members, from which the
 * tests build their clients and servers. Sessions on the memory transport never touch a socket:
 * bytes move only when a test pumps them from one side to the other. The descriptor tests run the
 * same sessions over a loopback TCP pair, with both ends on one thread. Checks that depend on
 * process-wide library state or on exit run in a child process.
 */
#include "platform/security/TlsSession.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/ChildMain.h"
#include "testing/process/ChildProcess.h"
#include "testing/servers/ProcessCertificates.h"

namespace platform {
namespace {

using testing_support::RunCommand;

// A file that cannot be opened gives an empty string rather than an error, so a caller for whom
// that matters has to check the result itself.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waiting for the transport is neither success nor failure, which is what lets the handshake loops
// go on stepping. A default-made TlsResult must not count as failed either: HandshakeOverSockets
// uses one for a side that is already done.
bool Failed(const TlsResult& r) { return r.status != TlsStatus::kOk && !r.WouldBlock(); }

// A CA and a server identity for server.test and 127.0.0.1, made once for
// the suite.
class TlsSessionTest : public ::testing::Test {
 protected:
  // The derived fixtures inherit this and are test suites of their own to googletest, so it runs
  // again for each of them and refills the same statics. Nothing may therefore carry over from one
  // suite to the next.
  static void SetUpTestSuite() {
    s_dir = new testing_support::TempDir;
    const std::string dir = s_dir->path() + "/ca";
    // MakeTestCa comes first because it fills in s_certs, whose paths the openssl commands read.
    // The chain stops at the first step that fails, and s_log keeps the output for SetUp to print.
    s_ok = testing_support::MakeTestCa(dir, s_certs, {"server.test"}, {"127.0.0.1"}, &s_log) &&
           RunCommand({"openssl", "pkcs12", "-export", "-inkey", s_certs.serverKey, "-in", s_certs.serverCert,
                       "-certfile", s_certs.caCert, "-passout", "pass:", "-out", dir + "/nopass.p12"},
                      &s_log) &&
           RunCommand({"openssl", "x509", "-in", s_certs.serverCert, "-outform", "DER", "-out", dir + "/server.der"},
                      &s_log);
    testing_support::TestCertificates other;
    // Issued by the same CA as the main identity, so a client anchored at s_caDer accepts the
    // chain of both and only the host name tells them apart.
    s_ok = s_ok && testing_support::IssueServerCertificate(s_certs, "other", {"other.test"}, {}, other, &s_log) &&
           testing_support::ExportUnprotectedIdentity(other, dir + "/other-nopass.p12");
    // These reads run even when a step above failed. They may then yield empty strings, but no
    // test body sees them, because SetUp stops on s_ok first.
    s_identity = ReadFile(dir + "/nopass.p12");
    s_otherIdentity = ReadFile(dir + "/other-nopass.p12");
    s_caDer = ReadFile(s_certs.caCertDer);
    s_leafDer = ReadFile(dir + "/server.der");
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so a missing openssl tool shows
  // up as its log and not as a string of odd TLS errors.
  void SetUp() override { ASSERT_TRUE(s_ok) << s_log; }

  // With memory false the session has no transport yet, and the test must call SetDescriptor
  // before the handshake. The checks are EXPECT and not ASSERT because ASSERT can only be used in
  // functions that return void.
  static std::unique_ptr<TlsSession> MakeServer(bool memory = true, const std::string& identity = s_identity) {
    std::unique_ptr<TlsSession> server = TlsSession::Create(TlsSession::Side::kServer);
    EXPECT_TRUE(server);
    if (!server) return server;
    if (memory) server->UseMemoryTransport();
    EXPECT_TRUE(server->UsePkcs12Identity(identity.data(), identity.size()));
    return server;
  }

  // A client that trusts only anchor (when not empty) and records what its
  // verifier saw.
  std::unique_ptr<TlsSession> MakeClient(const std::string& host, const std::string& anchor, bool memory = true) {
    std::unique_ptr<TlsSession> client = TlsSession::Create(TlsSession::Side::kClient);
    EXPECT_TRUE(client);
    if (!client) return client;
    if (memory) client->UseMemoryTransport();
    EXPECT_TRUE(client->SetPeerHostName(host));
    // The verifier runs inside Handshake, long after MakeClient has returned, so anchor is
    // captured by value. It writes to the fixture through this: two clients made in one test would
    // share the recorded results, and the call count would add up over both.
    client->SetPeerVerifier([this, anchor](TlsPeerTrust& trust) {
      if (!anchor.empty()) {
        EXPECT_TRUE(trust.SetAnchorCertificate(anchor.data(), anchor.size()));
      }
      m_evaluation = trust.Evaluate();
      m_verifyError = trust.VerifyError();
      ++m_verifierCalls;
      // Anything but kProceed refuses the peer, so a recoverable failure ends the handshake just
      // as a fatal one does.
      return m_evaluation == TlsPeerTrust::Evaluation::kProceed;
    });
    return client;
  }

  // Moves bytes one way only, so an exchange takes a call in each direction. It repeats until
  // TakeOutgoing returns 0; output larger than the buffer simply takes several turns, for example
  // 20000 bytes as 16384 and then 3616 if each take fills the buffer.
  static void Pump(TlsSession& from, TlsSession& to) {
    char buffer[16384];
    while (size_t n = from.TakeOutgoing(buffer, sizeof buffer)) to.PutIncoming(buffer, n);
  }

  // Steps both handshakes over the memory transports until neither waits.
  static std::pair<TlsResult, TlsResult> Handshake(TlsSession& client, TlsSession& server) {
    TlsResult c, s;
    // The limit turns a handshake that stops making progress into a failed expectation instead of
    // a hang. A side that has finished is not stepped again, so its last result stays in c or s.
    for (int i = 0; i < 20; ++i) {
      if (!client.IsHandshakeComplete()) c = client.Handshake();
      Pump(client, server);
      if (!server.IsHandshakeComplete()) s = server.Handshake();
      Pump(server, client);
      // Failure is looked at only after both sides have stepped and both pumps have run. When the
      // client refuses the certificate, its alert is thereby carried over and read by the server
      // in the same round, and s reports it too.
      if (Failed(c) || Failed(s)) break;
      if (client.IsHandshakeComplete() && server.IsHandshakeComplete()) break;
    }
    // When the server fails, its alert has been pumped across but the loop ends before the client
    // reads it. This extra step lets the client see the alert, so that c holds a failure and not a
    // stale wait.
    if (!client.IsHandshakeComplete() && !Failed(c)) c = client.Handshake();
    return {c, s};
  }

  static testing_support::TempDir* s_dir;
  static testing_support::TestCertificates s_certs;
  static bool s_ok;
  static std::string s_log;
  static std::string s_identity;
  static std::string s_otherIdentity;  // other.test, same CA
  static std::string s_caDer;
  static std::string s_leafDer;

  // The starting values differ from what a successful check leaves (kProceed and X509_V_OK, which
  // is 0), so a verifier that was never called cannot pass for one that accepted.
  TlsPeerTrust::Evaluation m_evaluation = TlsPeerTrust::Evaluation::kFatalFailure;
  int m_verifyError = -1;
  int m_verifierCalls = 0;
};

testing_support::TempDir* TlsSessionTest::s_dir = nullptr;
testing_support::TestCertificates TlsSessionTest::s_certs;
bool TlsSessionTest::s_ok = false;
std::string TlsSessionTest::s_log;
std::string TlsSessionTest::s_identity;
std::string TlsSessionTest::s_otherIdentity;
std::string TlsSessionTest::s_caDer;
std::string TlsSessionTest::s_leafDer;

TEST_F(TlsSessionTest, HandshakeThenDataBothWays) {
  auto server = MakeServer();
  auto client = MakeClient("server.test", s_caDer);
  auto [c, s] = Handshake(*client, *server);
  ASSERT_EQ(c.status, TlsStatus::kOk);
  ASSERT_EQ(s.status, TlsStatus::kOk);
  EXPECT_EQ(m_verifierCalls, 1);
  EXPECT_EQ(client->GetNegotiatedVersion(), "TLSv1.3");
  EXPECT_NE(client->GetNegotiatedCipherSuite(), 0);

  // Write reports the 5 plaintext bytes as taken, but on the memory transport the encrypted record
  // only waits in the client. The server can read it once Pump has carried it over.
  TlsResult w = client->Write("hello", 5);
  ASSERT_EQ(w.status, TlsStatus::kOk);
  EXPECT_EQ(w.bytes, 5u);
  Pump(*client, *server);
  char buffer[64];
  TlsResult r = server->Read(buffer, sizeof buffer);
  ASSERT_EQ(r.status, TlsStatus::kOk);
  EXPECT_EQ(std::string(buffer, r.bytes), "hello");

  // Nothing more has arrived: the read waits for the transport.
  EXPECT_EQ(server->Read(buffer, sizeof buffer).status, TlsStatus::kWantRead);
}

TEST_F(TlsSessionTest, OneRecordIsDeliveredAsItArrives) {
  auto server = MakeServer();
  auto client = MakeClient("server.test", s_caDer);
  ASSERT_EQ(Handshake(*client, *server).first.status, TlsStatus::kOk);
  const std::string record(100, 'r');
  ASSERT_EQ(server->Write(record.data(), record.size()).bytes, 100u);
  Pump(*server, *client);

  // A larger buffer completes with the record's size.
  std::vector<char> buffer(4096);
  TlsResult r = client->Read(buffer.data(), buffer.size());
  ASSERT_EQ(r.status, TlsStatus::kOk);
  EXPECT_EQ(r.bytes, 100u);

  // A smaller one takes part; the rest waits inside the session.
  ASSERT_EQ(server->Write(record.data(), record.size()).bytes, 100u);
  Pump(*server, *client);
  r = client->Read(buffer.data(), 10);
  EXPECT_EQ(r.bytes, 10u);
  // Of the 100 bytes in the record 10 were handed out, so 90 remain. The next read returns those
  // 90 without another Pump and does not wait to fill its 4096-byte buffer.
  EXPECT_EQ(client->BufferedReadable(), 90u);
  r = client->Read(buffer.data(), buffer.size());
  EXPECT_EQ(r.bytes, 90u);
}

// One row of the verification table. The server presents the same certificate in every row, so the
// outcome depends only on the host the client expects and the anchor it sets.
struct VerifyCase {
  const char* name;
  const char* host;
  enum Anchor { kCa, kLeaf, kNone } anchor;
  TlsPeerTrust::Evaluation evaluation;
  int verifyError;
};

class TlsVerifyTest : public TlsSessionTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(TlsVerifyTest, VerifierDecides) {
  const VerifyCase& v = GetParam();
  // For kNone the string stays empty, which makes MakeClient's verifier skip SetAnchorCertificate
  // altogether.
  const std::string anchor = v.anchor == VerifyCase::kCa ? s_caDer : v.anchor == VerifyCase::kLeaf ? s_leafDer : "";
  auto server = MakeServer();
  auto client = MakeClient(v.host, anchor);
  auto [c, s] = Handshake(*client, *server);
  EXPECT_EQ(m_verifierCalls, 1);
  EXPECT_EQ(m_evaluation, v.evaluation);
  EXPECT_EQ(m_verifyError, v.verifyError);
  if (v.evaluation == TlsPeerTrust::Evaluation::kProceed) {
    EXPECT_EQ(c.status, TlsStatus::kOk);
    EXPECT_EQ(s.status, TlsStatus::kOk);
  } else {
    // The client's status is the same whatever the reason for the refusal. The reason itself is
    // available only inside the verifier, through VerifyError, which is why the fixture records it
    // there.
    EXPECT_EQ(c.status, TlsStatus::kVerifyFailed);
    // The server learns of it from the client's alert.
    EXPECT_EQ(s.status, TlsStatus::kProtocolError);
  }
}

// A host written as an IP address is compared with the certificate's address entries and has its
// own mismatch code, so names and addresses each get a right and a wrong row. The lambda at the
// end turns the name field into the test name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerifyTest,
    ::testing::Values(
        VerifyCase{"RightName", "server.test", VerifyCase::kCa, TlsPeerTrust::Evaluation::kProceed, X509_V_OK},
        VerifyCase{"RightAddress", "127.0.0.1", VerifyCase::kCa, TlsPeerTrust::Evaluation::kProceed, X509_V_OK},
        VerifyCase{"WrongName", "other.test", VerifyCase::kCa, TlsPeerTrust::Evaluation::kRecoverableFailure,
                   X509_V_ERR_HOSTNAME_MISMATCH},
        VerifyCase{"WrongAddress", "127.0.0.2", VerifyCase::kCa, TlsPeerTrust::Evaluation::kRecoverableFailure,
                   X509_V_ERR_IP_ADDRESS_MISMATCH},
        // The anchor need not be a root: pinning the leaf itself works.
        VerifyCase{"LeafPinned", "server.test", VerifyCase::kLeaf, TlsPeerTrust::Evaluation::kProceed, X509_V_OK},
        // Without an anchor the system's anchors apply, which do not know
        // the test CA the server sends along.
        VerifyCase{"SystemAnchors", "server.test", VerifyCase::kNone,
                   TlsPeerTrust::Evaluation::kRecoverableFailure, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// Feeds the verifier PEM text, DER with one byte too many, DER with one byte missing, and nothing
// at all. The final good call shows that refusals do not spoil the object: the handshake goes on
// to succeed. As the verifier appends six results per call, the comparison at the end also proves
// that it ran exactly once.
TEST_F(TlsSessionTest, AnchorMustBeExactlyOneDerCertificate) {
  auto server = MakeServer();
  auto client = TlsSession::Create(TlsSession::Side::kClient);
  client->UseMemoryTransport();
  ASSERT_TRUE(client->SetPeerHostName("server.test"));
  const std::string pem = ReadFile(s_certs.caCert);
  std::vector<bool> accepted;
  client->SetPeerVerifier([&](TlsPeerTrust& trust) {
    // The good bytes first, so that each bad variant follows them.
    accepted.push_back(trust.SetAnchorCertificate(s_caDer.data(), s_caDer.size()));
    accepted.push_back(trust.SetAnchorCertificate(pem.data(), pem.size()));
    const std::string trailing = s_caDer + "x";
    accepted.push_back(trust.SetAnchorCertificate(trailing.data(), trailing.size()));
    accepted.push_back(trust.SetAnchorCertificate(s_caDer.data(), s_caDer.size() - 1));
    accepted.push_back(trust.SetAnchorCertificate(nullptr, 0));
    accepted.push_back(trust.SetAnchorCertificate(s_caDer.data(), s_caDer.size()));
    return trust.Evaluate() == TlsPeerTrust::Evaluation::kProceed;
  });
  EXPECT_EQ(Handshake(*client, *server).first.status, TlsStatus::kOk);
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, false, false, true}));
}

// With no verifier set, the library's own decision is final. It does not know the test CA, and the
// client reports the same status as when a verifier refuses.
TEST_F(TlsSessionTest, WithoutVerifierTheLibraryChecksSystemAnchors) {
  auto server = MakeServer();
  auto client = TlsSession::Create(TlsSession::Side::kClient);
  client->UseMemoryTransport();
  ASSERT_TRUE(client->SetPeerHostName("server.test"));
  EXPECT_EQ(Handshake(*client, *server).first.status, TlsStatus::kVerifyFailed);
}

// The system's anchors are read at the first check that consults them, not
// when the first context is made: checks with their own anchor come first
// here, then the bundle is pointed at the test CA, and the library's own
// check trusts it (still checking the name). Run in a fresh process, where
// no earlier test has read the bundle.
TEST_F(TlsSessionTest, SystemAnchorsAreReadAtTheFirstCheckThatNeedsThem) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking, so
  // the child does not inherit a bundle that an earlier test caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bundle = s_certs.caCert;
  EXPECT_EXIT(
      {
        auto server = MakeServer();
        auto pinned = MakeClient("server.test", s_caDer);
        const bool pinnedOk = Handshake(*pinned, *server).first.status == TlsStatus::kOk;
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        const auto systemCheck = [](const char* host) {
          // No verifier is set here, so the result comes from the library's own check against the
          // bundle. The wrong-name run must fail although the CA is now trusted.
          auto server = MakeServer();
          auto client = TlsSession::Create(TlsSession::Side::kClient);
          client->UseMemoryTransport();
          client->SetPeerHostName(host);
          return Handshake(*client, *server).first.status;
        };
        const bool trusted = systemCheck("server.test") == TlsStatus::kOk;
        const bool nameChecked = systemCheck("other.test") == TlsStatus::kVerifyFailed;
        std::exit(pinnedOk && trusted && nameChecked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The server fails on its first step, in answer to the client's hello. The client learns of it
// only from the alert, through the extra step at the end of Handshake.
TEST_F(TlsSessionTest, ServerWithoutIdentityFails) {
  auto server = TlsSession::Create(TlsSession::Side::kServer);
  server->UseMemoryTransport();
  auto client = MakeClient("server.test", s_caDer);
  auto [c, s] = Handshake(*client, *server);
  EXPECT_EQ(s.status, TlsStatus::kProtocolError);
  EXPECT_EQ(c.status, TlsStatus::kProtocolError);
}

TEST_F(TlsSessionTest, Pkcs12NeedsNoPassphraseAndRealBytes) {
  auto server = TlsSession::Create(TlsSession::Side::kServer);
  const std::string withPassword = ReadFile(s_certs.pkcs12);
  // Empty input is refused as well, so without this check a file that could not be read would look
  // like a correctly refused passphrase.
  ASSERT_FALSE(withPassword.empty());
  EXPECT_FALSE(server->UsePkcs12Identity(withPassword.data(), withPassword.size()));
  EXPECT_FALSE(server->UsePkcs12Identity("garbage", 7));
  EXPECT_FALSE(server->UsePkcs12Identity(nullptr, 0));
  EXPECT_TRUE(server->UsePkcs12Identity(s_identity.data(), s_identity.size()));
  // Bad bytes after good ones are still bad.
  EXPECT_FALSE(server->UsePkcs12Identity(s_identity.data(), s_identity.size() - 1));
  EXPECT_FALSE(server->UsePkcs12Identity(withPassword.data(), withPassword.size()));
  EXPECT_TRUE(server->UsePkcs12Identity(s_identity.data(), s_identity.size()));
}

// Every server presents the identity of the bytes it was given, whichever
// was loaded before.
TEST_F(TlsSessionTest, EachServerPresentsItsOwnIdentity) {
  // The order matters. If the second step still presented the first identity, the client would
  // expect other.test, get server.test and fail. The mismatching steps prove the reverse: the name
  // really is checked against the certificate presented. Going back to s_identity afterwards shows
  // that the earlier one is found again.
  struct {
    const std::string* identity;
    const char* host;
    TlsStatus client;
  } const kSteps[] = {
      {&s_identity, "server.test", TlsStatus::kOk},
      {&s_otherIdentity, "other.test", TlsStatus::kOk},
      {&s_otherIdentity, "server.test", TlsStatus::kVerifyFailed},
      {&s_identity, "server.test", TlsStatus::kOk},
      {&s_identity, "other.test", TlsStatus::kVerifyFailed},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.host);
    auto server = MakeServer(true, *step.identity);
    auto client = MakeClient(step.host, s_caDer);
    EXPECT_EQ(Handshake(*client, *server).first.status, step.client);
  }
}

// Sessions share the library's setup; each still answers to its own
// verifier, also with handshakes interleaved.
TEST_F(TlsSessionTest, EachClientAsksItsOwnVerifier) {
  auto server1 = MakeServer();
  auto server2 = MakeServer();
  int refusing = 0;
  int accepting = 0;
  auto refused = TlsSession::Create(TlsSession::Side::kClient);
  auto trusted = TlsSession::Create(TlsSession::Side::kClient);
  for (auto* client : {refused.get(), trusted.get()}) {
    client->UseMemoryTransport();
    ASSERT_TRUE(client->SetPeerHostName("server.test"));
  }
  // Refuses without setting an anchor or calling Evaluate, so the outcome rests on the returned
  // value alone.
  refused->SetPeerVerifier([&](TlsPeerTrust&) {
    ++refusing;
    return false;
  });
  trusted->SetPeerVerifier([&](TlsPeerTrust& trust) {
    ++accepting;
    return trust.SetAnchorCertificate(s_caDer.data(), s_caDer.size()) &&
           trust.Evaluate() == TlsPeerTrust::Evaluation::kProceed;
  });
  TlsResult r, t;
  // Each round steps both pairs, so the two handshakes are under way at the same time. The loop
  // must not stop at the first failure, since one client is meant to fail while the other still
  // has to finish.
  for (int i = 0; i < 20 && !(Failed(r) && trusted->IsHandshakeComplete()); ++i) {
    if (!Failed(r)) r = refused->Handshake();
    if (!trusted->IsHandshakeComplete()) t = trusted->Handshake();
    Pump(*refused, *server1);
    Pump(*trusted, *server2);
    // The results of both servers are ignored: server1 is bound to fail once its client refuses,
    // and the test judges the clients only.
    server1->Handshake();
    server2->Handshake();
    Pump(*server1, *refused);
    Pump(*server2, *trusted);
  }
  EXPECT_EQ(r.status, TlsStatus::kVerifyFailed);
  EXPECT_TRUE(trusted->IsHandshakeComplete());
  // Exact counts, because a verifier called for the wrong session would show as 2 on one side and
  // 0 on the other even if the statuses happened to fit.
  EXPECT_EQ(refusing, 1);
  EXPECT_EQ(accepting, 1);
}

// A thread still looking suites up while the process exits finds them
// there: the catalog outlives the exit handlers.
TEST_F(TlsSessionTest, TheCipherSuiteCatalogOutlivesTheProcessExit) {
  EXPECT_EXIT(
      {
        TlsSession::SupportedCipherSuites();
        std::thread([] {
          // The thread is detached and never ends, so it is still looking suites up while
          // std::exit runs handlers and static destructors. If the catalog were destroyed there,
          // the child could die from a signal instead of exiting with 0.
          for (;;) (void)TlsSession::IsAcceptableCipherSuite(0xC02B);
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TlsSessionTest, CipherSuiteCatalog) {
  const std::vector<uint16_t>& supported = TlsSession::SupportedCipherSuites();
  ASSERT_FALSE(supported.empty());
  // TLS 1.3 suites have 0x13 as their high byte, as in 0x1301 >> 8 == 0x13, while 0xC02B gives
  // 0xC0. None of them may appear in the catalog.
  for (uint16_t suite : supported) EXPECT_NE(suite >> 8, 0x13) << std::hex << suite;
  struct {
    uint16_t suite;
    bool acceptable;
  } const kCases[] = {
      {0xC02B, true},   // ECDHE-ECDSA-AES128-GCM-SHA256
      {0x009C, true},   // AES128-GCM-SHA256
      {0xC013, true},   // ECDHE-RSA-AES128-SHA
      {0x0002, false},  // NULL-SHA: no encryption
      {0x0001, false},  // NULL-MD5
      {0x0034, false},  // ADH-AES128-SHA: anonymous
      {0xC018, false},  // AECDH-AES128-SHA: anonymous
      {0x1301, false},  // TLS 1.3 suites are not governed by the list
      {0x1234, false},  // unknown
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TlsSession::IsAcceptableCipherSuite(c.suite), c.acceptable) << std::hex << c.suite;
  }
}

TEST_F(TlsSessionTest, WeakSuitesAreRefusedAndLogged) {
  auto client = TlsSession::Create(TlsSession::Side::kClient);
  testing_support::LogCapture log;
  // A list with nothing acceptable in it fails as a whole and logs one line per refused suite plus
  // a closing one. Further down, a single good suite among bad ones is enough for success, and
  // then only the refusals are logged.
  EXPECT_FALSE(client->SetEnabledCipherSuites({0x0002}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"TLS: cipher suite 0x0002 refused",
                                                    "TLS: no acceptable cipher suite in the list"}));
  log.Clear();
  EXPECT_TRUE(client->SetEnabledCipherSuites({0x0002, 0xC02B, 0x1234}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"TLS: cipher suite 0x0002 refused",
                                                    "TLS: cipher suite 0x1234 refused"}));
  EXPECT_FALSE(client->SetEnabledCipherSuites({}));
}

// The suites a session starts with, or is given later, decide a TLS 1.2
// negotiation: the server takes the client's first suite it also offers.
TEST_F(TlsSessionTest, EnabledSuitesDecideTls12Negotiation) {
  // The server is plain OpenSSL so that it can be held to TLS 1.2; under TLS 1.3 the list would
  // not decide the suite. Both of its suites authenticate with ECDSA, so the test CA has to issue
  // a server certificate with an EC key.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ASSERT_TRUE(context);
  ASSERT_EQ(1, SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION));
  ASSERT_EQ(1, SSL_CTX_set_cipher_list(context, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"));
  ASSERT_EQ(1, SSL_CTX_use_certificate_file(context, s_certs.serverCert.c_str(), SSL_FILETYPE_PEM));
  ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(context, s_certs.serverKey.c_str(), SSL_FILETYPE_PEM));
  // Negotiated suite of a client made with made (none: the library's
  // defaults), then given later (none: left alone).
  auto negotiate = [&](const std::vector<uint16_t>& made, const std::vector<uint16_t>& later) -> uint16_t {
    auto client = made.empty() ? TlsSession::Create(TlsSession::Side::kClient)
                               : TlsSession::Create(TlsSession::Side::kClient, made);
    client->UseMemoryTransport();
    EXPECT_TRUE(client->SetPeerHostName("server.test"));
    // Needs no capture, since s_caDer is a static member.
    client->SetPeerVerifier([](TlsPeerTrust& trust) {
      return trust.SetAnchorCertificate(s_caDer.data(), s_caDer.size()) &&
             trust.Evaluate() == TlsPeerTrust::Evaluation::kProceed;
    });
    if (!later.empty()) {
      EXPECT_TRUE(client->SetEnabledCipherSuites(later));
    }
    SSL* server = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs, so SSL_free releases them and they must not be
    // freed separately. They are named from the server's side: the client's bytes are written to
    // in, and the server's answers are read from out.
    SSL_set_bio(server, in, out);
    SSL_set_accept_state(server);
    char buffer[16384];
    for (int i = 0; i < 20 && !client->IsHandshakeComplete(); ++i) {
      if (Failed(client->Handshake())) break;
      while (size_t n = client->TakeOutgoing(buffer, sizeof buffer)) BIO_write(in, buffer, static_cast<int>(n));
      // The return value is ignored because a server waiting for more input also returns an error
      // here. Progress is judged by the client and bounded by the loop.
      SSL_do_handshake(server);
      // Signed, because BIO_read returns zero or a negative value when the BIO is empty, and that
      // is what ends the loop below.
      int n;
      while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) client->PutIncoming(buffer, static_cast<size_t>(n));
    }
    SSL_free(server);
    EXPECT_TRUE(client->IsHandshakeComplete());
    return client->GetNegotiatedCipherSuite();
  };
  constexpr uint16_t k128 = 0xC02B, k256 = 0xC02C;
  // A later list replaces the first one. In the third row the client is made preferring 0xC02C but
  // is then given only 0xC02B, and 0xC02B is negotiated. In the last row 0xC02B is merely added
  // behind 0xC02C, which therefore still wins.
  struct {
    std::vector<uint16_t> made, later;
    uint16_t negotiated;
  } const kCases[] = {
      {{k256, k128}, {}, k256},
      {{k128, k256}, {}, k128},
      {{k256, k128}, {k128}, k128},
      {{k128}, {k128}, k128},
      {{}, {k256, k128}, k256},
      {{k256}, {k256, k128}, k256},
  };
  for (const auto& c : kCases) EXPECT_EQ(negotiate(c.made, c.later), c.negotiated);
  // Many lists (each with a suite the server does not offer behind its
  // first): every session still starts with its own.
  const std::vector<uint16_t> fillers = {0xC009, 0xC00A, 0xC023, 0xC024, 0x009C, 0x009D, 0xC02F, 0xC030, 0xC013, 0xC014};
  // The preferred suite alternates, so a session that picked up its predecessor's list would
  // negotiate the wrong one. For i = 0 the list is 0xC02C, 0xC009, 0xC02B and must give 0xC02C;
  // for i = 1 it is 0xC02B, 0xC00A, 0xC02C and must give 0xC02B.
  for (size_t i = 0; i < fillers.size(); ++i) {
    const uint16_t first = i % 2 ? k128 : k256;
    EXPECT_EQ(negotiate({first, fillers[i], first == k128 ? k256 : k128}, {}), first) << i;
  }
  SSL_CTX_free(context);
}

// Descriptor transport over a loopback TCP pair.
class TlsDescriptorTest : public TlsSessionTest {
 protected:
  void SetUp() override {
    TlsSessionTest::SetUp();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 1));
    // The address was bound with port 0, so the kernel chose a free port. It is read back here for
    // the client to connect to, which keeps parallel test runs from clashing.
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    m_clientFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection into the listener's backlog, so this blocking connect
    // returns before accept4 is called and one thread can do both.
    ASSERT_EQ(0, connect(m_clientFd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    m_serverFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(m_serverFd, 0);
    // Set only once the pair is connected. From here on both ends are driven by the same thread,
    // and a blocking read would wait for a peer that cannot run.
    fcntl(m_clientFd, F_SETFL, O_NONBLOCK);
    fcntl(m_serverFd, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    // The fixture closes the descriptors, not the sessions. A test that closes one early must set
    // the member to -1, or this would close the same number a second time.
    if (m_clientFd >= 0) close(m_clientFd);
    if (m_serverFd >= 0) close(m_serverFd);
  }

  // Both ends on this thread: each step moves what the sockets hold.
  bool HandshakeOverSockets(TlsSession& client, TlsSession& server) {
    for (int i = 0; i < 200; ++i) {
      TlsResult c = client.IsHandshakeComplete() ? TlsResult() : client.Handshake();
      TlsResult s = server.IsHandshakeComplete() ? TlsResult() : server.Handshake();
      if (Failed(c) || Failed(s)) return false;
      if (client.IsHandshakeComplete() && server.IsHandshakeComplete()) return true;
      pollfd fds[2] = {{m_clientFd, POLLIN, 0}, {m_serverFd, POLLIN, 0}};
      // Sleeps until either side has something to read, for at most a second. The result is
      // ignored since the next round tries both sides anyway.
      poll(fds, 2, 1000);
    }
    return false;
  }

  int m_clientFd = -1;
  int m_serverFd = -1;
};

TEST_F(TlsDescriptorTest, PeerCloseReadsAsClosed) {
  auto server = MakeServer(false);
  auto client = MakeClient("server.test", s_caDer, false);
  server->SetDescriptor(m_serverFd);
  client->SetDescriptor(m_clientFd);
  ASSERT_TRUE(HandshakeOverSockets(*client, *server));
  ASSERT_EQ(server->Write("x", 1).bytes, 1u);
  pollfd fd = {m_clientFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&fd, 1, 5000));
  char buffer[16];
  TlsResult r = client->Read(buffer, sizeof buffer);
  ASSERT_EQ(r.status, TlsStatus::kOk);
  EXPECT_EQ(r.bytes, 1u);

  // End of stream without a close alert.
  close(m_serverFd);
  m_serverFd = -1;
  ASSERT_EQ(1, poll(&fd, 1, 5000));
  // The bare end of the stream gives the same status as the close alert does in the next test.
  EXPECT_EQ(client->Read(buffer, sizeof buffer).status, TlsStatus::kClosed);
}

TEST_F(TlsDescriptorTest, CloseAlertReadsAsClosed) {
  auto server = MakeServer(false);
  auto client = MakeClient("server.test", s_caDer, false);
  server->SetDescriptor(m_serverFd);
  client->SetDescriptor(m_clientFd);
  ASSERT_TRUE(HandshakeOverSockets(*client, *server));
  // The socket stays open, so the kClosed expected below can only come from the alert and not from
  // the end of the TCP stream.
  server->SendCloseAlert();
  pollfd fd = {m_clientFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&fd, 1, 5000));
  char buffer[16];
  TlsResult r;
  // TLS 1.3 session tickets may come first; they are consumed silently.
  for (int i = 0; i < 5; ++i) {
    r = client->Read(buffer, sizeof buffer);
    if (!r.WouldBlock()) break;
    poll(&fd, 1, 1000);
  }
  EXPECT_EQ(r.status, TlsStatus::kClosed);
}

TEST_F(TlsDescriptorTest, ResetReadsAsReset) {
  auto server = MakeServer(false);
  auto client = MakeClient("server.test", s_caDer, false);
  server->SetDescriptor(m_serverFd);
  client->SetDescriptor(m_clientFd);
  ASSERT_TRUE(HandshakeOverSockets(*client, *server));
  // Lingering switched on with a timeout of zero makes close send a reset instead of an orderly
  // end of stream.
  linger abortive = {1, 0};
  ASSERT_EQ(0, setsockopt(m_serverFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive));
  close(m_serverFd);
  m_serverFd = -1;
  pollfd fd = {m_clientFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&fd, 1, 5000));
  char buffer[16];
  TlsResult r = client->Read(buffer, sizeof buffer);
  EXPECT_EQ(r.status, TlsStatus::kReset);
  EXPECT_EQ(r.sysError, ECONNRESET);
}

// A read takes every record the socket holds: the ones after the first are
// delivered from the session's buffer while the socket itself is empty, and
// the close alert behind them too.
TEST_F(TlsDescriptorTest, RecordsReadAheadAreDeliveredWithoutTheSocket) {
  auto server = MakeServer(false);
  auto client = MakeClient("server.test", s_caDer, false);
  server->SetDescriptor(m_serverFd);
  client->SetDescriptor(m_clientFd);
  ASSERT_TRUE(HandshakeOverSockets(*client, *server));
  const std::vector<std::string> records = {"one", "two", "three"};
  for (const std::string& record : records) {
    ASSERT_EQ(server->Write(record.data(), record.size()).bytes, record.size());
  }
  server->SendCloseAlert();
  ASSERT_EQ(0, shutdown(m_serverFd, SHUT_WR));
  // The end of the stream arrives after everything before it.
  pollfd fd = {m_clientFd, POLLRDHUP, 0};
  ASSERT_EQ(1, poll(&fd, 1, 5000));
  int queued = 0;
  ASSERT_EQ(0, ioctl(m_clientFd, FIONREAD, &queued));
  // Each record carries a 5-byte header, its content type and a 16-byte tag;
  // the alert two bytes.
  size_t expected = 2 + 22;
  for (const std::string& record : records) expected += record.size() + 22;
  ASSERT_EQ(static_cast<size_t>(queued), expected);

  char buffer[64];
  std::vector<std::string> read;
  TlsResult r = client->Read(buffer, sizeof buffer);
  ASSERT_EQ(r.status, TlsStatus::kOk);
  read.emplace_back(buffer, r.bytes);
  // One Read handed out 3 bytes yet emptied the socket of all 101. A caller that waits on the
  // descriptor must therefore first read until the session has nothing left to give.
  ASSERT_EQ(0, ioctl(m_clientFd, FIONREAD, &queued));
  EXPECT_EQ(queued, 0);
  while ((r = client->Read(buffer, sizeof buffer)).status == TlsStatus::kOk) read.emplace_back(buffer, r.bytes);
  EXPECT_EQ(r.status, TlsStatus::kClosed);
  EXPECT_EQ(read, records);
}

// A missing descriptor must come back as an error at once. Reported as a wait, it would leave the
// caller polling for something that can never arrive.
TEST_F(TlsDescriptorTest, NoDescriptorIsAnIoError) {
  auto client = MakeClient("server.test", s_caDer, false);
  client->SetDescriptor(-1);
  TlsResult r = client->Handshake();
  EXPECT_EQ(r.status, TlsStatus::kIoError);
  EXPECT_EQ(r.sysError, EBADF);
}

// Creating a session first makes the outcome independent of which tests ran before. Even null
// functions are refused at that point, since memory already handed out has to be released by the
// allocator it came from.
TEST(TlsAllocatorTest, RefusedOnceTheLibraryHasAllocated) {
  auto session = TlsSession::Create(TlsSession::Side::kClient);
  ASSERT_TRUE(session);
  EXPECT_FALSE(SetTlsAllocator(nullptr, nullptr, nullptr));
  EXPECT_FALSE(SetTlsAllocator(std::malloc, std::realloc, std::free));
}

// A socket thread that ends by itself is waited for by nobody, so it may
// still be making or releasing its TLS state while the process exits. This
// handler is registered before the library's first use, so it runs after any
// exit handler the library registers; its thread finds the library whole.
int g_lateThreadResult = -1;

TALVO_CHILD_MAIN(TlsUsedWhileExiting) {
  std::atexit([] {
    std::thread late([] {
      const bool made = TlsSession::Create(TlsSession::Side::kServer) != nullptr;
      // The session made above was a temporary and is already destroyed, so the thread releases
      // its state with no session of its own left.
      ReleaseTlsThreadState();
      g_lateThreadResult = made ? 0 : 3;
    });
    late.join();
    // Sets the exit status from inside the handler, where exit must not be called again, and skips
    // whatever handlers remain.
    _exit(g_lateThreadResult);
  });
  return TlsSession::Create(TlsSession::Side::kClient) ? 0 : 2;
}

TEST(TlsLibraryTest, StaysWholeForThreadsStillEndingAtExit) {
  testing_support::ChildProcess child;
  // Starts this same test binary again; the name after --child= must match the one given to
  // TALVO_CHILD_MAIN. A fresh process is needed because the handler has to be registered before
  // the library's first use.
  ASSERT_TRUE(child.Start({"/proc/self/exe", "--child=TlsUsedWhileExiting"},
                          testing_support::ChildProcess::kDiscardOutput));
  int status = -1;
  ASSERT_TRUE(child.WaitForExit(60000, &status));
  EXPECT_EQ(status, 0) << "ended by signal " << child.ExitSignal();
}

}  // namespace
}  // namespace platform
