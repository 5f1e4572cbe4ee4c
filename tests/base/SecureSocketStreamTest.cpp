/*
 * Exercises a TLS stream over loopback, with openssl children or the stream's own other end as the
 * peer. The suite makes a CA, a server certificate and a PKCS#12 identity once, and each test gets
 * its own running socket thread. Stream calls mostly go through RunOnLoop onto that thread; when
 * one returns ERR_IO_PENDING, a helper waits on a CallbackLog, so a test sees one final result
 * whether or not the call finished at once. Streams stay referenced in m_streams until TearDown
 * drops them on the socket thread, before that thread is stopped.
 */
#include "base/net/SecureSocketStreamMac.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/CipherSuiteResolver.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/ChildProcess.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

// In milliseconds; the same span as the 60 seconds given to the timeout command in
// OpensslPeer::Start.
constexpr int kTimeoutMs = 60000;
constexpr unsigned long kLoopbackIp = 0x7F000001ul;

using testing_support::CallbackLog;
using testing_support::ChildProcess;
using testing_support::CountingProfiler;
using testing_support::Record;
using testing_support::RecordAndKeep;
using testing_support::RunOnLoop;
using testing_support::SyncLoop;

// An openssl s_server or s_client child with its stdin and output (stdout
// and stderr) on pipes. Bounded by the timeout command; killed with its
// process group when the object goes.
class OpensslPeer {
 public:
  ~OpensslPeer() { Stop(); }

  bool Start(const std::vector<std::string>& arguments) {
    // The timeout command ends openssl after 60 seconds even if the test process never gets to
    // stop it.
    std::vector<std::string> argv = {"timeout", "60", "openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return m_process.Start(argv, ChildProcess::kStdoutAndStderr);
  }

  // A TLS server on a free loopback port, answering with the certificate.
  bool StartServer(const testing_support::TestCertificates& certs, const std::vector<std::string>& extra = {}) {
    // Port 0 lets the system pick a free port, which is then read from the output. With -naccept 1
    // the server serves one connection and ends, so each connect in a test needs its own server.
    std::vector<std::string> argv = {"s_server", "-accept", "127.0.0.1:0", "-cert", certs.serverCert,
                                     "-key",     certs.serverKey, "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!Start(argv) || !WaitForOutput("ACCEPT 127.0.0.1:") || !WaitForOutput("\n", Output().find("ACCEPT"))) {
      return false;
    }
    unsigned port = 0;
    // Parsing starts at the match, because other output may come before the ACCEPT line.
    if (sscanf(Output().c_str() + Output().find("ACCEPT 127.0.0.1:"), "ACCEPT 127.0.0.1:%u", &port) != 1) return false;
    m_port = static_cast<unsigned short>(port);
    return m_port != 0;
  }

  // True once the output (after offset) contains text.
  bool WaitForOutput(const std::string& text, size_t offset = 0, int timeoutMs = kTimeoutMs) {
    // Searches all output kept so far, so text that arrived before the call is found too; pass an
    // offset to look only at what follows it.
    return m_process.ReadUntil([&] { return Output().find(text, offset) != std::string::npos; }, timeoutMs);
  }

  // Waits for the child to end by itself; its exit status, or -1.
  int WaitForExit(int timeoutMs = kTimeoutMs) {
    // Reads to the end first: a child blocked on a full output pipe would never exit.
    m_process.ReadToEnd(timeoutMs);
    int status = -1;
    return m_process.WaitForExit(timeoutMs, &status) ? status : -1;
  }

  bool Write(const std::string& data) { return m_process.Write(data, kTimeoutMs); }

  // Also runs from the destructor, so a test may stop its peer early and let the object go later.
  void Stop() { m_process.Stop(0); }

  const std::string& Output() const { return m_process.Output(); }
  unsigned short Port() const { return m_port; }

 private:
  ChildProcess m_process;
  // Stays 0 until StartServer has read the port, and StartServer reports 0 as a failure.
  unsigned short m_port = 0;
};

// Holds the certificates shared by the whole suite, the thread and streams of one test, and the
// helpers that turn asynchronous calls into plain results.
class SecureSocketStreamTest : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so the two parameterized suites below make
  // their own certificates and overwrite the static members.
  static void SetUpTestSuite() {
    s_dir = new testing_support::TempDir;
    const std::string dir = s_dir->path() + "/ca";
    s_ok = testing_support::MakeTestCa(dir, s_certs, {"server.test", "localhost"}, {"127.0.0.1"}, &s_log) &&
           testing_support::RunCommand({"openssl", "pkcs12", "-export", "-inkey", s_certs.serverKey, "-in",
                                        s_certs.serverCert, "-certfile", s_certs.caCert, "-passout", "pass:", "-out",
                                        dir + "/nopass.p12"},
                                       &s_log);
    s_identity = dir + "/nopass.p12";
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_ok) << s_log;
    m_thread = SocketThread::Create("TlsStreamTest");
    ASSERT_TRUE(m_thread->Start());
  }
  // The order matters: streams and the entries that keep accepted streams are released on the
  // socket thread, the thread's queue is run through, and only then is the thread stopped.
  void TearDown() override {
    RunOnLoop(m_thread.get(), [this] {
      for (auto& stream : m_streams) {
        // A profiler is a local of the test body and is already gone here; the pointer is cleared
        // so that a closing stream cannot report to it.
        if (stream) stream->SetProfiler(nullptr);
      }
      m_streams.clear();
      m_callbacks.Clear();
      // Accepted streams are kept by these entries, so clearing them drops those references on the
      // socket thread as well.
      m_accepts.Clear();
    });
    // Lets work that the releases posted run while the loop still turns.
    SyncLoop(m_thread.get());
    m_thread->Stop(false);
    m_thread = nullptr;
    // Finishes what was posted to the main loop, so it does not run during the next test.
    platform::RunLoop::Main().RunUntilIdle();
  }

  // The raw pointer stays valid until TearDown, because m_streams holds a reference.
  SecureSocketStreamMac* NewClient() {
    SmartPointer<SecureSocketStreamMac> stream(SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kClientEndpoint));
    m_streams.push_back(stream);
    return stream.get();
  }

  // Connects a plain stream to the loopback port; the final result.
  long ConnectPlain(SocketStream* plain, unsigned short port) {
    CallbackLog log;
    long result = 0;
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] {
      result = plain->ConnectWithTimeout(HostAddr(SockAddr(kLoopbackIp, port)), kTimeoutMs, Record(&log, "connect"));
    }));
    // Any other value is already the final result, and the log is not consulted.
    if (result == SocketErrorCode::ERR_IO_PENDING) {
      // Stands for a callback that never came; the callers compare with 0, so they fail on it.
      if (!log.WaitForCount(1)) return -99999;
      result = log.Entries()[0].result;
    }
    return result;
  }

  // Connects stream to the loopback port; the final result of the connect.
  long ConnectTo(SecureSocketStreamMac* stream, unsigned short port, int timeoutMs = kTimeoutMs) {
    CallbackLog log;
    long result = 0;
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] {
      result = stream->ConnectWithTimeout(HostAddr(SockAddr(kLoopbackIp, port)), timeoutMs, Record(&log, "connect"));
    }));
    if (result == SocketErrorCode::ERR_IO_PENDING) {
      EXPECT_TRUE(log.WaitForCount(1));
      if (log.Count() == 0) return -99999;
      // The callback must come on the socket thread, although the test waits on its own.
      EXPECT_TRUE(log.Entries()[0].onSocketThread);
      result = log.Entries()[0].result;
    }
    return result;
  }

  // A client that trusts the test CA and expects name.
  SecureSocketStreamMac* PinnedClient(const std::string& name) {
    // The CA and the name are set before connecting, since the handshake follows the connect
    // without a further call from the test.
    SecureSocketStreamMac* stream = NewClient();
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] {
      EXPECT_TRUE(stream->UseCAFile(s_certs.caCertDer));
      EXPECT_TRUE(stream->SetPeerDomainName(name));
    }));
    return stream;
  }

  // Receives once on the socket thread: the direct result or the callback's.
  long ReceiveOnce(SocketStream* stream, char* buffer, unsigned long size, const std::function<void()>& whilePending = {}) {
    CallbackLog log;
    long result = 0;
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] { result = stream->Recv(buffer, size, Record(&log, "recv")); }));
    // A receive that completes at once returns here, and whilePending is then not run.
    if (result != SocketErrorCode::ERR_IO_PENDING) return result;
    // Runs on the test's thread once the receive is known to be pending, so the data, close or
    // shutdown it causes arrives while the receive waits.
    if (whilePending) whilePending();
    EXPECT_TRUE(log.WaitForCount(1));
    return log.Count() ? log.Entries()[0].result : -99999;
  }

  // The data is often a temporary in the caller's expression; it lives until this returns, which
  // covers the wait for a pending send.
  long SendOnce(SocketStream* stream, const std::string& data) {
    CallbackLog log;
    long result = 0;
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] { result = stream->Send(data.data(), data.size(), Record(&log, "send")); }));
    if (result != SocketErrorCode::ERR_IO_PENDING) return result;
    EXPECT_TRUE(log.WaitForCount(1));
    return log.Count() ? log.Entries()[0].result : -99999;
  }

  // A listening server end with the test identity; its port.
  unsigned short ListenServer() {
    SmartPointer<SecureSocketStreamMac> listener(
        SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kServerEndpoint));
    m_streams.push_back(listener);
    SockAddr bound;
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] {
      // The identity is set before listening, so it is in place for the first client.
      EXPECT_TRUE(listener->UsePrivateKeyFile(s_identity));
      // The accepted stream is kept in its log entry, which is how the tests reach the server end
      // of a connection.
      EXPECT_EQ(0, listener->Listen(SockAddr(kLoopbackIp, 0), RecordAndKeep(&m_accepts, "accept")));
      // Listening was on port 0; the port actually given is known only from the bound address.
      EXPECT_EQ(0, listener->GetSockName(bound));
    }));
    // A plain pointer without a reference of its own; m_streams keeps the listener alive.
    m_listener = listener.get();
    return bound.Port();
  }

  // The openssl client checks the server end in turn: it trusts the test CA, expects the name
  // localhost and, with -verify_return_error, ends the handshake if verification fails. Extra
  // options go last.
  bool StartClient(OpensslPeer& peer, unsigned short port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                     s_certs.caCert, "-verify_return_error", "-verify_hostname", "localhost",
                                     "-servername", "localhost", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return peer.Start(argv);
  }

  // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
  static testing_support::TempDir* s_dir;
  static testing_support::TestCertificates s_certs;
  // False if any certificate step failed; s_log then holds the text that SetUp prints.
  static bool s_ok;
  static std::string s_log;
  static std::string s_identity;

  SmartPointer<SocketThread> m_thread;
  // Every stream made by a helper or by an upgrade goes in here, so its last reference is dropped
  // on the socket thread.
  std::vector<SmartPointer<SecureSocketStreamMac>> m_streams;
  CallbackLog m_callbacks;
  CallbackLog m_accepts;
  // Set by ListenServer and null in tests that do not call it.
  SecureSocketStreamMac* m_listener = nullptr;
};

testing_support::TempDir* SecureSocketStreamTest::s_dir = nullptr;
testing_support::TestCertificates SecureSocketStreamTest::s_certs;
bool SecureSocketStreamTest::s_ok = false;
std::string SecureSocketStreamTest::s_log;
std::string SecureSocketStreamTest::s_identity;

// Client end against openssl s_server.

TEST_F(SecureSocketStreamTest, RightNameHandshakesAndShortRecordCompletesLargerReceive) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  CountingProfiler profiler;
  // Set before the connect, so bytes counted during the handshake would show in the totals at the
  // end.
  RunOnLoop(m_thread.get(), [&] { client->SetProfiler(&profiler); });
  ASSERT_EQ(0, ConnectTo(client, server.Port()));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetNegotiatedVersionForTesting(), "TLSv1.3");

  EXPECT_EQ(6, SendOnce(client, "hello\n"));
  EXPECT_TRUE(server.WaitForOutput("hello\n"));

  // One 100-byte record completes a pending 4096-byte receive with 100.
  std::vector<char> buffer(4096);
  // The server writes only once the receive is pending, so the result comes through the callback
  // and not from data already there.
  const long received = ReceiveOnce(client, buffer.data(), buffer.size(),
                                    [&] { ASSERT_TRUE(server.Write(std::string(100, 'x'))); });
  EXPECT_EQ(100, received);
  EXPECT_EQ(std::string(buffer.data(), 100), std::string(100, 'x'));
  // The counts are plaintext: 6 for "hello" with its newline and 100 for the record, without
  // handshake or record overhead.
  EXPECT_EQ(profiler.sent.load(), 6u);
  EXPECT_EQ(profiler.received.load(), 100u);
}

// Records that arrived together are read ahead into the session at the
// first receive; each later receive returns the next one at once, although
// the socket is empty and will not turn readable for them.
TEST_F(SecureSocketStreamTest, RecordsReadAheadAreReceivedWithoutReadiness) {
  // The server end is a stream of this test, so that it decides where each record ends: one Send
  // for each.
  const unsigned short port = ListenServer();
  SecureSocketStreamMac* client = PinnedClient("localhost");
  ASSERT_EQ(0, ConnectTo(client, port));
  ASSERT_TRUE(m_accepts.WaitForCount(1));
  SocketStream* server = m_accepts.Entries()[0].kept.get();
  ASSERT_TRUE(server);
  const std::vector<std::string> records = {"one", "two", "three"};
  ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
    // Without this, a small record could be held back until the one before it is acknowledged.
    server->GetSocket().SetTcpNodelay(true);
    for (const std::string& record : records) {
      EXPECT_EQ(static_cast<long>(record.size()),
                server->Send(record.data(), record.size(), Record(&m_callbacks, "send")));
    }
    // Closes the sending side in the same task, so the client finds three records followed by the
    // end of the stream.
    server->Shutdown();
  }));
  // The end of the stream arrives after everything sent before it.
  pollfd fd = {client->GetSocket().GetHandle(), POLLRDHUP, 0};
  // Waits for the peer's end without reading anything, so all three records lie in the socket
  // before the first receive.
  ASSERT_EQ(1, poll(&fd, 1, kTimeoutMs));

  std::vector<std::string> received;
  std::vector<long> results;
  // Starts at -1 so that a failed ioctl does not pass for an empty socket.
  int queuedAfterFirst = -1;
  // All receives run in one task: the loop cannot handle a readiness event between them, so each
  // result must be available at once.
  ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
    char buffer[64];
    // One pass more than there are records: three return 3, 3 and 5 bytes, and the fourth finds
    // the end of the stream.
    for (size_t i = 0; i <= records.size(); ++i) {
      const long r = client->Recv(buffer, sizeof buffer, Record(&m_callbacks, "recv"));
      results.push_back(r);
      if (r > 0) received.emplace_back(buffer, static_cast<size_t>(r));
      // Asks after the first receive how many bytes are left in the socket; 0 means that the other
      // records were already taken into the session.
      if (i == 0) ioctl(client->GetSocket().GetHandle(), FIONREAD, &queuedAfterFirst);
    }
  }));
  EXPECT_EQ(queuedAfterFirst, 0);
  EXPECT_EQ(received, records);
  EXPECT_EQ(results.back(), SocketErrorCode::ERR_DISCONNECTED);
  // Each send and receive gave its result directly, so no callback may follow.
  EXPECT_EQ(0u, m_callbacks.Count());
}

TEST_F(SecureSocketStreamTest, AddressAsPeerNameHandshakes) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("127.0.0.1");
  EXPECT_EQ(0, ConnectTo(client, server.Port()));
}

TEST_F(SecureSocketStreamTest, WrongNameFailsWithSecurityError) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  // The CA is the right one, so only the name can cause the refusal.
  SecureSocketStreamMac* client = PinnedClient("wrong.test");
  testing_support::LogCapture log;
  EXPECT_EQ(SocketErrorCode::ERR_SECURITY, ConnectTo(client, server.Port()));
  EXPECT_TRUE(log.Contains("[SecureSocketStreamMac] Verify Certificate error: -9807")) << testing::PrintToString(log.Lines());
  // Runs through the socket thread's queue, so that closing work posted by the failure is finished
  // before the state is read.
  EXPECT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(SocketStream::STATE_CLOSED, client->GetState());
}

// Without a configured peer name the host connected to is checked: a
// certificate the trusted CA issued to another host is refused.
TEST_F(SecureSocketStreamTest, WithoutPeerNameTheConnectedHostIsChecked) {
  testing_support::TempDir dir;
  testing_support::TestCertificates elsewhere;
  // A separate CA whose certificate names only elsewhere.test and no address.
  ASSERT_TRUE(testing_support::MakeTestCa(dir.path() + "/elsewhere", elsewhere, {"elsewhere.test"}, {}));
  struct {
    const char* name;
    const testing_support::TestCertificates& certs;
    long result;
  } const kCases[] = {
      {"certificate for the address connected to", s_certs, 0},
      {"certificate for another host", elsewhere, SocketErrorCode::ERR_SECURITY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OpensslPeer server;
    ASSERT_TRUE(server.StartServer(c.certs));
    SecureSocketStreamMac* client = NewClient();
    // Each client trusts the CA behind its own server, so in the second case the certificate chain
    // is accepted and only the host differs.
    RunOnLoop(m_thread.get(), [&] { EXPECT_TRUE(client->UseCAFile(c.certs.caCertDer)); });
    EXPECT_EQ(c.result, ConnectTo(client, server.Port()));
  }
}

// An upgraded connection knows no host: without a peer name there is
// nothing to check the certificate against, and the handshake is refused.
TEST_F(SecureSocketStreamTest, UpgradeWithoutPeerNameFailsClosed) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SmartPointer<SocketStream> plain = SocketStream::Create(m_thread.get());
  ASSERT_EQ(0, ConnectPlain(plain.get(), server.Port()));
  CallbackLog handshakes;
  long result = 0;
  RunOnLoop(m_thread.get(), [&] {
    // The handle has to be read before Detach, which takes the descriptor away from the plain
    // stream. Both steps and the new TLS stream share one task, so nothing else on the thread sees
    // the socket without an owner.
    Socket socket(plain->GetSocket().GetHandle());
    plain->Detach();
    SmartPointer<SecureSocketStreamMac> tls = SecureSocketStreamMac::CreateFromSocket(
        socket, m_thread.get(), SecureSocketStreamMac::kClientEndpoint, SocketStream::STATE_CONNECTED);
    m_streams.push_back(tls);
    EXPECT_TRUE(tls->UseCAFile(s_certs.caCertDer));
    // The refusal is the direct return value, the stream is closed before ReInit returns, and the
    // callback is not used.
    result = tls->ReInit(SecureSocketStreamMac::kClientEndpoint, Record(&handshakes, "reinit"));
    EXPECT_EQ(SocketStream::STATE_CLOSED, tls->GetState());
  });
  EXPECT_EQ(SocketErrorCode::ERR_SECURITY, result);
  EXPECT_EQ(0u, handshakes.Count());
  // Gives up the plain stream on the thread it belongs to.
  RunOnLoop(m_thread.get(), [&] { plain = nullptr; });
}

// The maker runs inside the test and gets that test's own temporary directory, so the cases share
// no files.
struct CaFileCase {
  const char* name;
  std::function<std::string(const std::string& dir)> make;  // the CA file's path
};

// Adds the parameter to the ordinary fixture, so the helpers and certificates are available
// unchanged.
class SecureSocketStreamCaFileTest : public SecureSocketStreamTest,
                                     public ::testing::WithParamInterface<CaFileCase> {};

// A CA file that is missing, empty or no DER certificate fails closed.
TEST_P(SecureSocketStreamCaFileTest, UnusableCaFileFails) {
  testing_support::TempDir dir;
  const std::string path = GetParam().make(dir.path());
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = NewClient();
  RunOnLoop(m_thread.get(), [&] {
    // UseCAFile returns true even for a path that does not exist; an unusable file shows only when
    // the handshake fails.
    EXPECT_TRUE(client->UseCAFile(path));
    // The name matches the server's certificate, which leaves the CA file as the only cause of
    // failure.
    EXPECT_TRUE(client->SetPeerDomainName("server.test"));
  });
  testing_support::LogCapture log;
  EXPECT_EQ(SocketErrorCode::ERR_SECURITY, ConnectTo(client, server.Port()));
  // An unusable CA file is logged with -9808, while a wrong name under a good CA gives -9807, so
  // the log tells the two apart.
  EXPECT_TRUE(log.Contains("[SecureSocketStreamMac] Verify Certificate error: -9808")) << testing::PrintToString(log.Lines());
}

// Returns the path, so that a case can write its file and name it in one expression.
std::string WriteFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "wb");
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
  return path;
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecureSocketStreamCaFileTest,
    ::testing::Values(CaFileCase{"Missing", [](const std::string& dir) { return dir + "/missing.der"; }},
                      CaFileCase{"Empty", [](const std::string& dir) { return WriteFile(dir + "/empty.der", ""); }},
                      CaFileCase{"Garbage",
                                 [](const std::string& dir) { return WriteFile(dir + "/garbage.der", "not a cert"); }},
                      CaFileCase{"Unreadable",
                                 [](const std::string& dir) {
                                   // A directory where the file should be.
                                   const std::string path = dir + "/dir.der";
                                   // On Linux a directory can be opened for reading but not read,
                                   // so this fails at a later step than a missing file.
                                   mkdir(path.c_str(), 0700);
                                   return path;
                                 }}),
    [](const ::testing::TestParamInfo<CaFileCase>& info) { return std::string(info.param.name); });

TEST_F(SecureSocketStreamTest, PemCaFileIsNoDerCertificate) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = NewClient();
  RunOnLoop(m_thread.get(), [&] {
    // The same CA certificate as caCertDer but in PEM form; the file is read as DER only, so the
    // right certificate in this form does not help.
    EXPECT_TRUE(client->UseCAFile(s_certs.caCert));
    EXPECT_TRUE(client->SetPeerDomainName("server.test"));
  });
  EXPECT_EQ(SocketErrorCode::ERR_SECURITY, ConnectTo(client, server.Port()));
}

TEST_F(SecureSocketStreamTest, WithoutCaFileTheSystemAnchorsDecide) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = NewClient();
  // No CA file is given, so the server's certificate has to lead to a system anchor, and the test
  // CA is not one.
  RunOnLoop(m_thread.get(), [&] { EXPECT_TRUE(client->SetPeerDomainName("server.test")); });
  testing_support::LogCapture log;
  EXPECT_EQ(SocketErrorCode::ERR_SECURITY, ConnectTo(client, server.Port()));
  // The refusal comes without the "Verify Certificate" line that the tests with a CA file look
  // for.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("Verify Certificate"), std::string::npos) << line;
}

// The local debug setting lets a handshake through and logs every use.
TEST_F(SecureSocketStreamTest, IgnoredCertificateErrorsAreLogged) {
  // The caFile column is a key and not a path: "ca" selects the DER file, "pem" the PEM file, and
  // an empty string sets no CA file.
  struct {
    const char* caFile;
    const char* name;
    const char* line;
  } const kCases[] = {
      {"ca", "wrong.test", "[SecureSocketStreamMac] Verify Certificate error ignored: -9807"},
      {"pem", "server.test", "[SecureSocketStreamMac] Verify Certificate error ignored: -9808"},
      {"", "wrong.test", "[SecureSocketStreamMac] Verify Certificate error ignored: -9807"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.caFile) + " " + c.name);
    OpensslPeer server;
    ASSERT_TRUE(server.StartServer(s_certs));
    SecureSocketStreamMac* client = NewClient();
    testing_support::LogCapture log;
    RunOnLoop(m_thread.get(), [&] {
      if (std::string(c.caFile) == "ca") {
        EXPECT_TRUE(client->UseCAFile(s_certs.caCertDer));
      } else if (std::string(c.caFile) == "pem") {
        EXPECT_TRUE(client->UseCAFile(s_certs.caCert));
      }
      EXPECT_TRUE(client->SetPeerDomainName(c.name));
      client->SetIgnoreCertificateErrors(true);
    });
    // The same mismatches end in ERR_SECURITY elsewhere; with the setting on, the connect
    // succeeds.
    EXPECT_EQ(0, ConnectTo(client, server.Port()));
    // The line carries the code of the ignored error, so the log still tells a wrong name (-9807)
    // from an unusable CA file (-9808).
    EXPECT_TRUE(log.Contains(c.line)) << testing::PrintToString(log.Lines());
    // Besides the line for each ignored error, the setting itself must have been announced
    // somewhere in the log.
    bool announced = false;
    for (const std::string& line : log.Lines()) {
      announced |= line.find("certificate errors will be ignored") != std::string::npos;
    }
    EXPECT_TRUE(announced);
  }
}

TEST_F(SecureSocketStreamTest, UpgradeOfPlainConnectionHandshakes) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SmartPointer<SocketStream> plain = SocketStream::Create(m_thread.get());
  ASSERT_EQ(0, ConnectPlain(plain.get(), server.Port()));

  CallbackLog handshakes;
  SmartPointer<SecureSocketStreamMac> tls;
  long result = 0;
  RunOnLoop(m_thread.get(), [&] {
    // As in the refused upgrade, the handle is taken before Detach and passed on within one task.
    Socket socket(plain->GetSocket().GetHandle());
    plain->Detach();
    tls = SecureSocketStreamMac::CreateFromSocket(socket, m_thread.get(), SecureSocketStreamMac::kClientEndpoint,
                                                  SocketStream::STATE_CONNECTED);
    m_streams.push_back(tls);
    EXPECT_TRUE(tls->UseCAFile(s_certs.caCertDer));
    EXPECT_TRUE(tls->SetPeerDomainName("server.test"));
    result = tls->ReInit(SecureSocketStreamMac::kClientEndpoint, Record(&handshakes, "reinit"));
    // ReInit may finish at once or wait for the peer, and the state has to agree with what it
    // returned: connected for 0, connecting while pending.
    EXPECT_EQ(result == 0 ? SocketStream::STATE_CONNECTED : SocketStream::STATE_CONNECTING, tls->GetState());
  });
  if (result == SocketErrorCode::ERR_IO_PENDING) {
    ASSERT_TRUE(handshakes.WaitForCount(1));
    result = handshakes.Entries()[0].result;
  }
  // Fatal, because the send below needs a finished handshake.
  ASSERT_EQ(0, result);
  EXPECT_TRUE(tls->IsConnected());
  EXPECT_EQ(9, SendOnce(tls.get(), "upgraded\n"));
  EXPECT_TRUE(server.WaitForOutput("upgraded\n"));
  RunOnLoop(m_thread.get(), [&] { plain = nullptr; });
}

TEST_F(SecureSocketStreamTest, ConnectFromAnotherThreadHandshakesOnTheSocketThread) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  CallbackLog log;
  // Called directly from the test's thread, so the result can only be pending; the real one comes
  // through the callback.
  EXPECT_EQ(SocketErrorCode::ERR_IO_PENDING,
            client->Connect(HostAddr(SockAddr(kLoopbackIp, server.Port())), Record(&log, "connect")));
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(0, log.Entries()[0].result);
  EXPECT_TRUE(log.Entries()[0].onSocketThread);
  // The state noted during the callback: the stream is already connected when the caller hears of
  // it.
  EXPECT_EQ(SocketStream::STATE_CONNECTED, log.Entries()[0].state);
  EXPECT_NE(0, client->GetNegotiatedCipherSuiteForTesting());
}

TEST_F(SecureSocketStreamTest, DetachGivesTheDescriptorAway) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  ASSERT_EQ(0, ConnectTo(client, server.Port()));
  int handle = -1;
  // Read before Detach, as the stream no longer knows the descriptor afterwards.
  RunOnLoop(m_thread.get(), [&] { handle = client->GetSocket().GetHandle(); });
  client->Detach();  // from this thread: carried out on the socket thread
  // Detach was only posted, so the queue must run through before the stream is looked at.
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  long result = 0;
  RunOnLoop(m_thread.get(), [&] { result = client->Send("x", 1, nullptr); });
  // A stream that was connected and then detached gives ERR_FAILED; one that was never connected
  // gives ERR_DISCONNECTED, as MisuseResults checks.
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, result);
  EXPECT_EQ(SocketStream::STATE_CLOSED, client->GetState());
  // The descriptor is still open and now ours.
  EXPECT_EQ(0, fcntl(handle, F_GETFD) & ~FD_CLOEXEC);
  // The descriptor belongs to the test after Detach, so nobody else will close it.
  close(handle);
}

TEST_F(SecureSocketStreamTest, ReInitOfUnconnectedStreamStartsNothing) {
  SecureSocketStreamMac* client = NewClient();
  CallbackLog log;
  RunOnLoop(m_thread.get(), [&] {
    // Returns 0 although no handshake took place; a caller has to look at the state, which stays
    // closed.
    EXPECT_EQ(0, client->ReInit(SecureSocketStreamMac::kClientEndpoint, Record(&log, "reinit")));
    EXPECT_EQ(SocketStream::STATE_CLOSED, client->GetState());
  });
  EXPECT_TRUE(SyncLoop(m_thread.get()));
  // Checked after the queue has run, so a callback posted late would be seen.
  EXPECT_EQ(0u, log.Count());
}

TEST_F(SecureSocketStreamTest, PeerCloseEndsPendingReceive) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  ASSERT_EQ(0, ConnectTo(client, server.Port()));
  // Once the server has read all the handshake its end closes with FIN
  // (unread bytes would make it a reset).
  ASSERT_TRUE(server.WaitForOutput("CIPHER is"));
  char buffer[64];
  // The server is stopped only while the receive is pending. An end caused by the peer gives
  // ERR_DISCONNECTED, a local Shutdown ERR_SHUTDOWN.
  EXPECT_EQ(SocketErrorCode::ERR_DISCONNECTED, ReceiveOnce(client, buffer, sizeof buffer, [&] { server.Stop(); }));
  EXPECT_EQ(SocketStream::STATE_CLOSED, client->GetState());
}

TEST_F(SecureSocketStreamTest, ShutdownEndsPendingReceiveAndSendsCloseAlert) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  ASSERT_EQ(0, ConnectTo(client, server.Port()));
  char buffer[64];
  // Shutdown is called from the test's thread while the receive waits on the socket thread, and
  // the receive must still get its callback.
  EXPECT_EQ(SocketErrorCode::ERR_SHUTDOWN, ReceiveOnce(client, buffer, sizeof buffer, [&] { client->Shutdown(); }));
  // s_server reports the orderly end.
  EXPECT_TRUE(server.WaitForOutput("DONE"));
  long result = 0;
  RunOnLoop(m_thread.get(), [&] { result = client->Send("x", 1, nullptr); });
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, result);
}

TEST_F(SecureSocketStreamTest, MisuseResults) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  char buffer[16];
  CallbackLog log;
  RunOnLoop(m_thread.get(), [&] {
    // Not connected yet: both calls fail directly, and their callbacks must not be used, or the
    // log would hold more than the one entry read at the end.
    EXPECT_EQ(SocketErrorCode::ERR_DISCONNECTED, client->Send("x", 1, Record(&log, "send")));
    EXPECT_EQ(SocketErrorCode::ERR_DISCONNECTED, client->Recv(buffer, sizeof buffer, Record(&log, "recv")));
  });
  ASSERT_EQ(0, ConnectTo(client, server.Port()));
  RunOnLoop(m_thread.get(), [&] {
    // A receive of size 0 is refused even though a callback is given.
    EXPECT_EQ(SocketErrorCode::ERR_INVALIDARG, client->Recv(buffer, 0, Record(&log, "recv0")));
    // Nothing has arrived and there is no callback to wait with.
    EXPECT_EQ(SocketErrorCode::ERR_INVALIDARG, client->Recv(buffer, sizeof buffer, nullptr));
    // An empty send succeeds with 0 and needs no callback.
    EXPECT_EQ(0, client->Send("", 0, nullptr));
    EXPECT_EQ(SocketErrorCode::ERR_IO_PENDING, client->Recv(buffer, sizeof buffer, Record(&log, "recv")));
    // Only one receive may wait at a time; the second is refused and the first stays in place.
    EXPECT_EQ(SocketErrorCode::ERR_BUSY, client->Recv(buffer, sizeof buffer, Record(&log, "recv2")));
    // Accept is for streams over accepted sockets only.
    EXPECT_EQ(SocketErrorCode::ERR_FAILED, client->Accept(Record(&log, "accept")));
  });
  ASSERT_TRUE(server.Write("yz"));
  // Of all the calls above only the first waiting receive reports back, with the two bytes "yz".
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(log.Entries()[0].tag, "recv");
  EXPECT_EQ(log.Entries()[0].result, 2);
}

TEST_F(SecureSocketStreamTest, IteratorSendMovesByTheCountSent) {
  OpensslPeer server;
  ASSERT_TRUE(server.StartServer(s_certs));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  ASSERT_EQ(0, ConnectTo(client, server.Port()));
  BlockStream stream;
  // 3000 letters and the four bytes of the end mark make 3004 bytes.
  const std::string payload = std::string(3000, 'i') + "END\n";
  ASSERT_TRUE(stream.PushBack(payload.data(), payload.size()));
  BlockStream::Iterator iterator = stream.GetIterator();
  ASSERT_TRUE(iterator.Move(1000));
  CallbackLog log;
  long sent = 0;
  // Sends 500 bytes from offset 1000 and moves the iterator to 1500, which leaves 3004 - 1500 =
  // 1504.
  RunOnLoop(m_thread.get(), [&] { sent = client->Send(iterator, 500, Record(&log, "send")); });
  ASSERT_EQ(500, sent);
  EXPECT_EQ(iterator.GetRemainSize(), payload.size() - 1500);
  // count 0: everything after the iterator.
  RunOnLoop(m_thread.get(), [&] { sent = client->Send(iterator, 0, Record(&log, "send")); });
  ASSERT_EQ(static_cast<long>(payload.size() - 1500), sent);
  EXPECT_TRUE(iterator.IsEnd());
  // 500 letters from the first send and 1500 from the second must join up as 2000 before the end
  // mark; a wrong move of the iterator would lose some.
  EXPECT_TRUE(server.WaitForOutput(std::string(2000, 'i') + "END\n"));
}

TEST_F(SecureSocketStreamTest, ConnectTimeoutBoundsTheHandshake) {
  // A listener that never speaks: TCP connects, the handshake waits.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SockAddr any(kLoopbackIp, 0);
  ASSERT_EQ(0, bind(listener, any.GetSockAddr(), any.GetLength()));
  // The kernel completes connections from the backlog without an accept, so the client gets past
  // TCP and waits for a server hello.
  ASSERT_EQ(0, listen(listener, 4));
  SockAddr bound;
  socklen_t length = SockAddr::kMaxLength;
  getsockname(listener, bound.GetMutableSockAddr(), &length);
  SecureSocketStreamMac* client = PinnedClient("server.test");
  // The 300 ms given to the connect also cover the handshake: the TCP part is over at once, yet
  // the call ends with a timeout.
  EXPECT_EQ(SocketErrorCode::ERR_TIMEOUT, ConnectTo(client, bound.Port(), 300));
  EXPECT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(SocketStream::STATE_CLOSED, client->GetState());
  close(listener);
}

TEST_F(SecureSocketStreamTest, RefusedConnectFails) {
  // Bound but never listening: the port is held so that no other process can answer on it, and a
  // connect is refused.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SockAddr any(kLoopbackIp, 0);
  ASSERT_EQ(0, bind(holder, any.GetSockAddr(), any.GetLength()));
  SockAddr bound;
  socklen_t length = SockAddr::kMaxLength;
  getsockname(holder, bound.GetMutableSockAddr(), &length);
  SecureSocketStreamMac* client = PinnedClient("server.test");
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, ConnectTo(client, bound.Port()));
  close(holder);
}

// Configuration.

TEST_F(SecureSocketStreamTest, ProtocolFloorIsTls12) {
  SecureSocketStreamMac* client = NewClient();
  testing_support::LogCapture log;
  RunOnLoop(m_thread.get(), [&] {
    EXPECT_FALSE(client->SetProtocolVersionMin(SecureSocketStreamMac::kSSLProtocol3));
    EXPECT_FALSE(client->SetProtocolVersionMin(SecureSocketStreamMac::kTLSProtocol11));
    // A value other than the named ones used here is refused too.
    EXPECT_FALSE(client->SetProtocolVersionMin(static_cast<SecureSocketStreamMac::ProtocolVersion>(4)));
    EXPECT_TRUE(client->SetProtocolVersionMin(SecureSocketStreamMac::kTLSProtocol12));
  });
  // The exact list shows that the value 4 is refused without a line, and that accepting TLS 1.2
  // logs nothing.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[SecureSocketStreamMac] minimum protocol version 0 refused: TLS 1.2 is the floor",
                "[SecureSocketStreamMac] minimum protocol version 2 refused: TLS 1.2 is the floor"}));
}

TEST_F(SecureSocketStreamTest, WeakSuitesAreRefused) {
  SecureSocketStreamMac* client = NewClient();
  testing_support::LogCapture log;
  RunOnLoop(m_thread.get(), [&] {
    // Nothing is left of the list once the weak suite is refused, so the call fails.
    EXPECT_FALSE(client->SetCipherList("NULL-SHA"));
    // In this syntax "!" removes a suite for good, so naming it again afterwards adds nothing and
    // the list stays empty.
    EXPECT_FALSE(client->SetCipherList("!RC4:RC4"));
    // A refused suite is dropped and the rest of the list is used, so one acceptable entry is
    // enough.
    EXPECT_TRUE(client->SetCipherList("NULL-SHA:ECDHE-ECDSA-AES128-GCM-SHA256"));
  });
  EXPECT_TRUE(log.Contains("TLS: cipher suite 0x0002 refused"));
}

// An empty clientList leaves the stream's default list in place, and negotiated is 0 where the
// handshake is expected to fail.
struct CipherCase {
  const char* name;
  const char* serverCiphers;  // what s_server offers (TLS 1.2 only)
  const char* clientList;
  long result;
  uint16_t negotiated;
};

class SecureSocketStreamCipherTest : public SecureSocketStreamTest,
                                     public ::testing::WithParamInterface<CipherCase> {};

TEST_P(SecureSocketStreamCipherTest, NegotiationFollowsEnabledOrder) {
  if (LeadingVersionNumber(GetiOSVersion()) <= 5) GTEST_SKIP() << "no elliptic-curve suites on this system version";
  const CipherCase& c = GetParam();
  OpensslPeer server;
  // The server is held to TLS 1.2 because its -cipher option does not govern the suites of TLS
  // 1.3.
  ASSERT_TRUE(server.StartServer(s_certs, {"-tls1_2", "-cipher", c.serverCiphers}));
  SecureSocketStreamMac* client = PinnedClient("server.test");
  if (c.clientList[0]) {
    RunOnLoop(m_thread.get(), [&] { EXPECT_TRUE(client->SetCipherList(c.clientList)); });
  }
  EXPECT_EQ(c.result, ConnectTo(client, server.Port()));
  // Also checked after a failed handshake, where no suite may be reported.
  EXPECT_EQ(c.negotiated, client->GetNegotiatedCipherSuiteForTesting());
  if (c.result == 0) {
    EXPECT_EQ(client->GetNegotiatedVersionForTesting(), "TLSv1.2");
  }
}

// The two ClientOrder cases give the server both suites in the opposite order to the client's, and
// the client's first choice wins: 0xC02C with AES256 first, 0xC02B with AES128 first. In
// MovedToEnd, "+AESGCM" puts the GCM suites last, so the server's AES128-SHA is chosen (0xC009)
// although it also has a GCM suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecureSocketStreamCipherTest,
    ::testing::Values(
        CipherCase{"OneOfferedSuiteEnabled", "ECDHE-ECDSA-AES128-GCM-SHA256",
                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256", 0, 0xC02B},
        CipherCase{"OneOfferedSuiteNotEnabled", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                   SocketErrorCode::ERR_SECURITY, 0},
        CipherCase{"ClientOrder256First", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256", 0, 0xC02C},
        CipherCase{"ClientOrder128First", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
                   "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", 0, 0xC02B},
        CipherCase{"MovedToEnd", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA",
                   "EECDH+AES:+AESGCM", 0, 0xC009},
        // The default list puts AES-GCM with ephemeral ECDH first.
        CipherCase{"DefaultList", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384", "", 0, 0xC02C}),
    [](const ::testing::TestParamInfo<CipherCase>& info) { return std::string(info.param.name); });

// Server end.

TEST_F(SecureSocketStreamTest, ServerEndAcceptsOpensslClient) {
  const unsigned short port = ListenServer();
  OpensslPeer client;
  ASSERT_TRUE(StartClient(client, port));
  // Written without waiting for the accept; the bytes wait in the pipe or the socket until the
  // handshake is over.
  ASSERT_TRUE(client.Write("ping\n"));
  ASSERT_TRUE(m_accepts.WaitForCount(1));
  // A copy of the entry. m_accepts still holds a reference to the stream, so the last one is
  // dropped in TearDown on the socket thread and not at the end of this body.
  CallbackLog::Entry accepted = m_accepts.Entries()[0];
  EXPECT_EQ(0, accepted.result);
  EXPECT_TRUE(accepted.onSocketThread);
  EXPECT_EQ(SocketStream::STATE_CONNECTED, accepted.state);
  char buffer[64];
  EXPECT_EQ(5, ReceiveOnce(accepted.kept.get(), buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer, 5), "ping\n");
  EXPECT_EQ(5, SendOnce(accepted.kept.get(), "pong\n"));
  EXPECT_TRUE(client.WaitForOutput("pong\n"));
  // Accepting a connection leaves the listener as it was, ready for the next client.
  EXPECT_EQ(m_listener->GetState(), SocketStream::STATE_LISTENING);
}

TEST_F(SecureSocketStreamTest, FailedServerHandshakeMakesNoCallbackAndListenerKeepsAccepting) {
  const unsigned short port = ListenServer();
  // Plain text instead of a client hello: the handshake fails and the
  // server end closes the connection.
  int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SockAddr address(kLoopbackIp, port);
  ASSERT_EQ(0, connect(raw, address.GetSockAddr(), address.GetLength()));
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  // The terminating zero of the literal is not sent. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a signal that would end the test process.
  ASSERT_EQ(static_cast<ssize_t>(sizeof request - 1), send(raw, request, sizeof request - 1, MSG_NOSIGNAL));
  pollfd fd = {raw, POLLIN, 0};
  char buffer[256];
  // Starts above zero so that the loop is entered; it then reads whatever the server end sends
  // before closing.
  ssize_t n = 1;
  while (n > 0 && poll(&fd, 1, kTimeoutMs) == 1) n = recv(raw, buffer, sizeof buffer, 0);
  // Either 0 for an orderly end or -1 for a reset will do. If the wait times out, n is still
  // positive and the check fails.
  EXPECT_LE(n, 0);  // closed by the server end
  close(raw);

  // A client below the protocol floor fails too.
  OpensslPeer old;
  // Lowering openssl's security level lets the client offer TLS 1.1 at all; otherwise it could
  // fail by itself and never test the server end.
  ASSERT_TRUE(StartClient(old, port, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}));
  EXPECT_NE(0, old.WaitForExit());
  EXPECT_TRUE(SyncLoop(m_thread.get()));
  // Neither failed handshake may have reached the accept callback; the queue was run through
  // first, so a late one would count.
  EXPECT_EQ(0u, m_accepts.Count());

  OpensslPeer client;
  ASSERT_TRUE(StartClient(client, port));
  // The first entry in the log belongs to the good client, which shows that the two failures did
  // not stop the listener.
  ASSERT_TRUE(m_accepts.WaitForCount(1));
  EXPECT_EQ(0, m_accepts.Entries()[0].result);
  EXPECT_EQ(m_listener->GetState(), SocketStream::STATE_LISTENING);
}

TEST_F(SecureSocketStreamTest, AcceptedSocketUpgradedAsServerEnd) {
  // A plain listener; the accepted connection becomes a TLS server end.
  SmartPointer<SocketStream> listener = SocketStream::Create(m_thread.get());
  CallbackLog plainAccepts;
  SockAddr bound;
  RunOnLoop(m_thread.get(), [&] {
    ASSERT_EQ(0, listener->Listen(SockAddr(kLoopbackIp, 0), RecordAndKeep(&plainAccepts, "accept")));
    listener->GetSockName(bound);
  });
  OpensslPeer client;
  ASSERT_TRUE(StartClient(client, bound.Port()));
  // The plain listener reports the connection without any handshake; the client's hello waits in
  // the socket until the upgrade reads it.
  ASSERT_TRUE(plainAccepts.WaitForCount(1));
  CallbackLog handshakes;
  long result = 0;
  SmartPointer<SecureSocketStreamMac> tls;
  RunOnLoop(m_thread.get(), [&] {
    SmartPointer<SocketStream> plain = plainAccepts.Entries()[0].kept;
    Socket socket(plain->GetSocket().GetHandle());
    // The plain stream gives up the descriptor before the TLS stream is created over it, so that
    // only one of them will close it.
    plain->Detach();
    tls = SecureSocketStreamMac::CreateFromSocket(socket, m_thread.get(), SecureSocketStreamMac::kServerEndpoint,
                                                  SocketStream::STATE_CONNECTED);
    m_streams.push_back(tls);
    // The identity has to be set before ReInit, which starts the handshake as the server end.
    EXPECT_TRUE(tls->UsePrivateKeyFile(s_identity));
    result = tls->ReInit(SecureSocketStreamMac::kServerEndpoint, Record(&handshakes, "reinit"));
  });
  // The handshake may be finished at once if the client's messages are already there; otherwise
  // the callback brings the result.
  if (result == SocketErrorCode::ERR_IO_PENDING) {
    ASSERT_TRUE(handshakes.WaitForCount(1));
    result = handshakes.Entries()[0].result;
  }
  EXPECT_EQ(0, result);
  EXPECT_EQ(5, SendOnce(tls.get(), "pong\n"));
  EXPECT_TRUE(client.WaitForOutput("pong\n"));
  RunOnLoop(m_thread.get(), [&] {
    listener->Shutdown();
    listener = nullptr;
    // The entry still holds the detached plain stream; clearing it here drops that reference on
    // the socket thread, before the log goes out of scope.
    plainAccepts.Clear();
  });
}

TEST_F(SecureSocketStreamTest, PrivateKeyFileMustHoldAnIdentity) {
  SmartPointer<SecureSocketStreamMac> server(
      SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kServerEndpoint));
  // Kept like the other streams, so that TearDown releases it on the socket thread.
  m_streams.push_back(server);
  RunOnLoop(m_thread.get(), [&] {
    EXPECT_FALSE(server->UsePrivateKeyFile(s_certs.dir + "/missing.p12"));
    // An existing file, but a bare private key and not a PKCS#12 file, so it is refused like the
    // missing one.
    EXPECT_FALSE(server->UsePrivateKeyFile(s_certs.serverKey));
    EXPECT_FALSE(server->UsePrivateKeyFile(s_certs.pkcs12));  // has a passphrase
    // The earlier refusals do not stick: the same stream still accepts a usable identity.
    EXPECT_TRUE(server->UsePrivateKeyFile(s_identity));
    EXPECT_TRUE(server->UseCertificateFile(s_certs.serverCert));
  });
}

}  // namespace
}  // namespace quorvex
