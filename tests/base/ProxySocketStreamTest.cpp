#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/HttpAuth.h"
#include "base/net/ProxySocketStream.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/HostResolver.h"
#include "testing/Hex.h"
#include "testing/SourcePath.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeHostResolverBackend.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/process/ChildProcess.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/Tinyproxy.h"

namespace quorvex {
namespace {

using Setting = ProxySocketStream::ProxySetting;

constexpr int kWaitMs = 60000;
constexpr long kNoResult = 12345;

// The request of every CONNECT in these tests, written out from the request
// format with T as the target text.
std::string ExpectedConnect(const std::string& target, const std::string& authorizationLine = "") {
  return "CONNECT " + target + " HTTP/1.1\r\n" + "Host: " + target + "\r\n" + authorizationLine +
         "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_8_4) AppleWebKit/537.36 (KHTML, "
         "like Gecko) Chrome/29.0.1547.65 Safari/537.36\r\n"
         "Connection: keep-alive\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "\r\n";
}

const HostAddr kTarget("rs1.example.com", 443);

// --- Socket-thread helpers -------------------------------------------------

using testing_support::CallbackLog;
using testing_support::ChildProcess;
using testing_support::CountingProfiler;
using testing_support::FreeLoopbackPort;
using testing_support::FromHex;
using testing_support::Record;
using testing_support::RefusingPort;
using testing_support::RunOnLoop;
using testing_support::SyncLoop;

// Reads from a stream on its socket thread until it has `want` bytes,
// `chunk` bytes per receive at most; remembers what each receive returned.
class Reader : public SmartObjectBase {
 public:
  Reader(SocketStream* stream, size_t want, size_t chunk)
      : m_stream(stream), m_want(want), m_chunk(std::min(chunk, sizeof(m_buffer))) {}

  // Socket thread.
  void Pump() {
    while (Size() < m_want) {
      const long result =
          m_stream->Recv(m_buffer, m_chunk, BindSmart(this, &Reader::OnRecv));
      if (result == SocketErrorCode::ERR_IO_PENDING) return;
      if (!Take(result, true)) return;
    }
    Finish(0);
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_done; });
  }
  std::string Data() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  long Error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
  }
  // Per receive: the count, and whether it came back at once.
  std::vector<std::pair<long, bool>> Results() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }

 private:
  void OnRecv(SocketStream*, long result) {
    if (Take(result, false)) Pump();
  }
  bool Take(long result, bool immediate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.emplace_back(result, immediate);
    if (result <= 0) {
      m_error = result;
      m_done = true;
      m_changed.notify_all();
      return false;
    }
    m_data.append(m_buffer, static_cast<size_t>(result));
    return true;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data.size();
  }
  void Finish(long error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
    m_done = true;
    m_changed.notify_all();
  }

  SocketStream* m_stream;
  size_t m_want;
  char m_buffer[4096];
  size_t m_chunk;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_data;
  std::vector<std::pair<long, bool>> m_results;
  long m_error = 0;
  bool m_done = false;
};

// --- Peers -----------------------------------------------------------------

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One connection's step of testing/peers/proxy_stub.py.
struct Step {
  bool silent = false;  // sends nothing
  std::string reply;
  int pad = 0;
  std::vector<size_t> parts;
  std::string then = "close";

  std::string ToJson() const {
    std::string json = "{\"reply\": " + (silent ? std::string("null") : JsonString(reply));
    json += ", \"pad\": " + std::to_string(pad) + ", \"then\": " + JsonString(then);
    json += ", \"parts\": [";
    for (size_t i = 0; i < parts.size(); ++i) json += (i ? ", " : "") + std::to_string(parts[i]);
    return json + "]}";
  }
};

Step Reply(const std::string& reply, const std::string& then = "close") {
  Step step;
  step.reply = reply;
  step.then = then;
  return step;
}

Step Silent() {
  Step step;
  step.silent = true;
  return step;
}

const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
const char kBasicCorp407[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The scripted proxy: reports the exact request head of every connection.
class StubProxy {
 public:
  bool Start(const std::vector<Step>& steps) {
    std::string script = "[";
    for (size_t i = 0; i < steps.size(); ++i) script += (i ? ", " : "") + steps[i].ToJson();
    script += "]";
    if (!m_process.Start({"/usr/bin/python3", testing_support::SourcePath("/testing/peers/proxy_stub.py"),
                          "--script", script, "--limit", "60"})) {
      return false;
    }
    if (!m_process.ReadUntil([&] { return !m_process.Lines().empty(); }, kWaitMs)) return false;
    return sscanf(m_process.Lines()[0].c_str(), "{\"port\": %d}", &m_port) == 1 && m_port > 0;
  }
  unsigned short Port() const { return static_cast<unsigned short>(m_port); }
  Setting AsSetting(int kind = 2, const std::string& user = "", const std::string& password = "") {
    Setting setting;
    setting.kind = kind;
    setting.host = "127.0.0.1";
    setting.port = m_port;
    setting.userName = user;
    setting.password = password;
    return setting;
  }
  // The request heads of the first count connections, in order.
  bool WaitForRequests(size_t count) {
    return m_process.ReadUntil([&] { return Requests().size() >= count; }, kWaitMs);
  }
  std::vector<std::string> Requests() const {
    std::vector<std::pair<int, std::string>> found;
    for (const std::string& line : m_process.Lines()) {
      int conn = -1;
      if (sscanf(line.c_str(), "{\"conn\": %d, ", &conn) != 1) continue;
      const size_t hex = line.find("\"hex\": \"");
      if (hex == std::string::npos) continue;
      const size_t start = hex + 8;
      found.emplace_back(conn, FromHex(line.substr(start, line.find('"', start) - start)));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> requests;
    for (auto& entry : found) requests.push_back(entry.second);
    return requests;
  }
  // Ends the stub: the number of connections it accepted, or -1.
  int Finish() {
    m_process.CloseStdin();
    int count = -1;
    m_process.ReadUntil(
        [&] {
          for (const std::string& line : m_process.Lines()) {
            if (sscanf(line.c_str(), "{\"connections\": %d}", &count) == 1) return true;
          }
          return false;
        },
        kWaitMs);
    m_process.Stop();
    return count;
  }

 private:
  ChildProcess m_process;
  int m_port = 0;
};

// A loopback echo server on its own thread; keeps every byte it received.
class EchoServer {
 public:
  bool Start() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listener, 16) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0) {
      return false;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Loop(); });
    return true;
  }
  ~EchoServer() {
    if (m_thread.joinable()) {
      const char byte = 0;
      EXPECT_EQ(1, write(m_wake[1], &byte, 1));
      m_thread.join();
    }
    for (int fd : {m_listener, m_wake[0], m_wake[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  unsigned short Port() const { return m_port; }
  std::string Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

 private:
  void Loop() {
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> entries = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
      for (int fd : clients) entries.push_back({fd, POLLIN, 0});
      if (poll(entries.data(), entries.size(), -1) < 0) continue;
      if (entries[0].revents) break;
      if (entries[1].revents & POLLIN) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back(fd);
      }
      for (size_t i = 2; i < entries.size(); ++i) {
        if (!entries[i].revents) continue;
        char buffer[65536];
        const ssize_t n = recv(entries[i].fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          close(entries[i].fd);
          clients.erase(std::find(clients.begin(), clients.end(), entries[i].fd));
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_received.append(buffer, static_cast<size_t>(n));
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w =
              send(entries[i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += w;
        }
      }
    }
    for (int fd : clients) close(fd);
  }

  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  unsigned short m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::string m_received;
};

using testing_support::Tinyproxy;

// --- Fixture ---------------------------------------------------------------

class ProxySocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UseFakeClock()) m_clock = std::make_unique<testing_support::FakeClock>();
    m_backend = std::make_shared<testing_support::FakeHostResolverBackend>();
    platform::HostResolver::SetBackendForTesting(m_backend);
    m_thread = SocketThread::Create("ProxyTest");
    ASSERT_TRUE(m_thread->Start());
  }
  void TearDown() override {
    RunOnLoop(m_thread.get(), [this] {
      if (m_stream) m_stream->Shutdown();
      m_stream = nullptr;
    });
    SyncLoop(m_thread.get());
    m_thread->Stop(false);
    m_thread = nullptr;
    platform::RunLoop::Main().RunUntilIdle();
    platform::HostResolver::SetBackendForTesting(nullptr);
    SetHttpAuthCnonceSourceForTesting(nullptr);
    m_clock.reset();
  }
  virtual bool UseFakeClock() const { return false; }

  long OnLoop(std::function<long()> function) {
    long result = kNoResult;
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] { result = function(); }));
    return result;
  }

  // A new stream over settings (the previous one shut down) and its connect
  // started on the socket thread; the immediate result.
  long StartConnect(const std::vector<Setting>& settings, const HostAddr& target = kTarget,
                    int timeoutMs = 0) {
    m_connects.Clear();
    return OnLoop([&] {
      if (m_stream) m_stream->Shutdown();
      m_stream = ProxySocketStream::Create(settings, m_thread.get());
      return m_stream->ConnectWithTimeout(target, timeoutMs, Record(&m_connects));
    });
  }
  // The connect callback's result.
  long WaitConnect() {
    if (!m_connects.WaitForCount(1)) return kNoResult;
    EXPECT_TRUE(SyncLoop(m_thread.get()));
    EXPECT_EQ(1u, m_connects.Count());
    const CallbackLog::Entry entry = m_connects.Entries()[0];
    EXPECT_EQ(m_stream.get(), entry.stream);
    EXPECT_TRUE(entry.onSocketThread);
    return entry.result;
  }
  long Connect(const std::vector<Setting>& settings, const HostAddr& target = kTarget,
               int timeoutMs = 0) {
    const long started = StartConnect(settings, target, timeoutMs);
    EXPECT_EQ(-1000, started);
    return started == -1000 ? WaitConnect() : started;
  }

  // Sends payload through the tunnel and reads as many bytes back.
  std::string RoundTrip(const std::string& payload) {
    EXPECT_EQ(static_cast<long>(payload.size()),
              OnLoop([&] { return m_stream->Send(payload.data(), payload.size(), nullptr); }));
    SmartPointer<Reader> reader(new Reader(m_stream.get(), payload.size(), 4096));
    RunOnLoop(m_thread.get(), [&] { reader->Pump(); });
    EXPECT_TRUE(reader->Wait());
    EXPECT_EQ(0, reader->Error());
    return reader->Data();
  }

  std::vector<ProxySocketStream::ProxyAuthRequest> AuthRequests() {
    std::vector<ProxySocketStream::ProxyAuthRequest> requests;
    RunOnLoop(m_thread.get(), [&] { requests = m_stream->GetProxyAuthRequests(); });
    return requests;
  }
  std::string AuthAnswer() {
    std::string answer;
    RunOnLoop(m_thread.get(), [&] { answer = m_stream->GetProxyAuthAnswer(); });
    return answer;
  }

  std::unique_ptr<testing_support::FakeClock> m_clock;
  std::shared_ptr<testing_support::FakeHostResolverBackend> m_backend;
  SmartPointer<SocketThread> m_thread;
  CallbackLog m_connects;
  SmartPointer<ProxySocketStream> m_stream;
};

class ProxySocketStreamFakeClockTest : public ProxySocketStreamTest {
 protected:
  bool UseFakeClock() const override { return true; }
};

// --- CONNECT and the tunnel ------------------------------------------------

TEST_F(ProxySocketStreamTest, SendsTheExactConnectRequestAndCarriesTheTunnel) {
  // The same request for both proxy kinds asked with CONNECT.
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    StubProxy stub;
    ASSERT_TRUE(stub.Start({Reply(kEstablished, "echo")}));
    ASSERT_EQ(0, Connect({stub.AsSetting(kind, "Aladdin", "open sesame")}));
    ASSERT_TRUE(stub.WaitForRequests(1));
    // No credentials until the proxy asks for them.
    EXPECT_EQ(
        "CONNECT rs1.example.com:443 HTTP/1.1\r\n"
        "Host: rs1.example.com:443\r\n"
        "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_8_4) AppleWebKit/537.36 (KHTML, "
        "like Gecko) Chrome/29.0.1547.65 Safari/537.36\r\n"
        "Connection: keep-alive\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "\r\n",
        stub.Requests()[0]);
    EXPECT_EQ(3, OnLoop([&] { return m_stream->GetState(); }));
    EXPECT_EQ(1, OnLoop([&] { return m_stream->IsConnected() ? 1 : 0; }));
    HostAddr peer;
    EXPECT_EQ(0, OnLoop([&] { return m_stream->GetPeerName(peer); }));
    EXPECT_EQ("rs1.example.com", peer.HostName());
    EXPECT_EQ(443, peer.Port());
    SockAddr local;
    EXPECT_EQ(0, OnLoop([&] { return m_stream->GetSockName(local); }));
    EXPECT_EQ("127.0.0.1", HostAddr(local).HostName());
    // The target's name is the proxy's business: nothing is looked up here.
    EXPECT_TRUE(m_backend->LookedUp().empty());
    EXPECT_EQ("through the tunnel", RoundTrip("through the tunnel"));
    EXPECT_EQ(1, stub.Finish());
  }
}

TEST_F(ProxySocketStreamTest, Ipv6TargetIsBracketedInTheRequest) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Reply(kEstablished, "hold")}));
  ASSERT_EQ(0, Connect({stub.AsSetting()}, HostAddr("2001:db8::1", 8443)));
  ASSERT_TRUE(stub.WaitForRequests(1));
  EXPECT_EQ(ExpectedConnect("[2001:db8::1]:8443"), stub.Requests()[0]);
}

TEST_F(ProxySocketStreamTest, BytesAfterTheAnswerReachTheFirstReceives) {
  struct Case {
    size_t chunk;
    std::vector<long> immediate;  // what the first receives return at once
  };
  const Case cases[] = {{64, {5}}, {2, {2, 2, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    StubProxy stub;
    ASSERT_TRUE(stub.Start({Reply(std::string(kEstablished) + "HELLO", "echo")}));
    ASSERT_EQ(0, Connect({stub.AsSetting()}));
    CountingProfiler profiler;
    OnLoop([&] {
      m_stream->SetProfiler(&profiler);
      return 0;
    });
    SmartPointer<Reader> reader(new Reader(m_stream.get(), 5, c.chunk));
    RunOnLoop(m_thread.get(), [&] { reader->Pump(); });
    ASSERT_TRUE(reader->Wait());
    EXPECT_EQ("HELLO", reader->Data());
    std::vector<long> immediate;
    for (const auto& result : reader->Results()) {
      EXPECT_TRUE(result.second);
      immediate.push_back(result.first);
    }
    EXPECT_EQ(c.immediate, immediate);
    // Later bytes follow in order, from the inner stream.
    EXPECT_EQ("ping", RoundTrip("ping"));
    EXPECT_EQ(9, OnLoop([&] { return static_cast<long>(profiler.received.load()); }));
    EXPECT_EQ(4, OnLoop([&] { return static_cast<long>(profiler.sent.load()); }));
    OnLoop([&] {
      m_stream->SetProfiler(nullptr);
      return 0;
    });
  }
}

TEST_F(ProxySocketStreamTest, ContentLengthBodyBelongsToTheAnswer) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
  StubProxy stub;
  Step step = Reply(head + "abcdeTAIL", "echo");
  // The body comes in a later write: the tunnel must wait for it.
  step.parts = {head.size()};
  ASSERT_TRUE(stub.Start({step}));
  ASSERT_EQ(0, Connect({stub.AsSetting()}));
  char buffer[64];
  EXPECT_EQ(4, OnLoop([&] { return m_stream->Recv(buffer, sizeof(buffer), nullptr); }));
  EXPECT_EQ("TAIL", std::string(buffer, 4));
  EXPECT_EQ("x", RoundTrip("x"));
}

// --- Authentication --------------------------------------------------------

TEST_F(ProxySocketStreamTest, AnswersA407OnceWithBasicCredentials) {
  const std::string basicLine = "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    long result;
    size_t connections;
    std::vector<std::string> authorizationLines;  // per connection
    std::vector<std::string> realms;              // records
    std::string answer;                           // the refusal kept
  };
  const std::string noChallenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
  const std::string ntlmOnly =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n";
  const std::string lowerCaseName =
      "HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: Basic "
      "realm=\"corp\"\r\n\r\n";
  const std::string withPage =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
      "Content-Length: 6\r\n\r\ndenied";
  const Case cases[] = {
      {"retry succeeds",
       {Reply(kBasicCorp407), Reply(kEstablished, "hold")},
       0,
       2,
       {"", basicLine},
       {},
       ""},
      {"second 407",
       {Reply(kBasicCorp407), Reply(withPage)},
       -1010,
       2,
       {"", basicLine},
       {"corp"},
       withPage},
      {"no challenge", {Reply(noChallenge)}, -1010, 1, {""}, {""}, noChallenge},
      {"unsupported scheme", {Reply(ntlmOnly)}, -1010, 1, {""}, {""}, ntlmOnly},
      {"header name in lower case",
       {Reply(lowerCaseName), Reply(kEstablished, "hold")},
       0,
       2,
       {"", basicLine},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubProxy stub;
    ASSERT_TRUE(stub.Start(c.steps));
    EXPECT_EQ(c.result, Connect({stub.AsSetting(2, "Aladdin", "open sesame")}));
    ASSERT_TRUE(stub.WaitForRequests(c.connections));
    const std::vector<std::string> requests = stub.Requests();
    ASSERT_EQ(c.connections, requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(ExpectedConnect("rs1.example.com:443", c.authorizationLines[i]), requests[i]);
    }
    const auto records = AuthRequests();
    ASSERT_EQ(c.realms.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(2, records[i].kind);
      EXPECT_EQ("127.0.0.1", records[i].host);
      EXPECT_EQ(stub.Port(), records[i].port);
      EXPECT_EQ(c.realms[i], records[i].realm);
    }
    EXPECT_EQ(c.answer, AuthAnswer());
    EXPECT_EQ(c.result == 0 ? 3 : 0, OnLoop([&] { return m_stream->GetState(); }));
    EXPECT_EQ(static_cast<int>(c.connections), stub.Finish());
  }
}

bool FixedCnonce(uint32_t* value) {
  *value = 0x2a;
  return true;
}

TEST_F(ProxySocketStreamTest, DigestIsPreferredOverBasicInEitherOrder) {
  const std::string basic = "Proxy-Authenticate: Basic realm=\"corp\"\r\n";
  const std::string digest =
      "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"abc123\", qop=\"auth\"\r\n";
  // RFC 2617 with qop auth, computed by Python's hashlib.
  std::string response;
  ASSERT_TRUE(testing_support::RunPython(
      "import hashlib\n"
      "md5 = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
      "ha1 = md5('Aladdin:corp:open sesame')\n"
      "ha2 = md5('CONNECT:rs1.example.com:443')\n"
      "print(md5(':'.join([ha1, 'abc123', '00000001', '0000002a', 'auth', ha2])), end='')\n",
      "", response));
  ASSERT_EQ(32u, response.size());
  const std::string line =
      "Proxy-Authorization: Digest username=\"Aladdin\",realm=\"corp\",nonce=\"abc123\","
      "uri=\"rs1.example.com:443\",qop=auth,nc=00000001,cnonce=\"0000002a\",response=\"" +
      response + "\"\r\n";
  SetHttpAuthCnonceSourceForTesting(&FixedCnonce);
  for (const std::string& challenges : {basic + digest, digest + basic}) {
    ResetHttpAuthNonceCountForTesting();
    StubProxy stub;
    ASSERT_TRUE(stub.Start({Reply("HTTP/1.1 407 Proxy Authentication Required\r\n" + challenges +
                                  "Content-Length: 0\r\n\r\n"),
                            Reply(kEstablished, "hold")}));
    EXPECT_EQ(0, Connect({stub.AsSetting(2, "Aladdin", "open sesame")}));
    ASSERT_TRUE(stub.WaitForRequests(2));
    EXPECT_EQ(ExpectedConnect("rs1.example.com:443", line), stub.Requests()[1]);
  }
}

TEST_F(ProxySocketStreamTest, CredentialsStayWithTheProxyThatAskedForThem) {
  StubProxy first;
  ASSERT_TRUE(first.Start({Reply(kBasicCorp407), Reply(kBasicCorp407)}));
  StubProxy second;
  ASSERT_TRUE(second.Start({Reply(kEstablished, "echo")}));
  // The first choice's credentials fail; the second proxy asks for none.
  EXPECT_EQ(0, Connect({first.AsSetting(2, "Aladdin", "open sesame"),
                        second.AsSetting(1, "other", "secret2")}));
  ASSERT_TRUE(second.WaitForRequests(1));
  EXPECT_EQ(ExpectedConnect("rs1.example.com:443"), second.Requests()[0]);
  // The failed choice's record stays after the later success.
  const auto records = AuthRequests();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(first.Port(), records[0].port);
  EXPECT_EQ("corp", records[0].realm);
  EXPECT_EQ("payload", RoundTrip("payload"));
  EXPECT_EQ(2, first.Finish());
  EXPECT_EQ(1, second.Finish());
}

// --- Bad answers and choices ----------------------------------------------

TEST_F(ProxySocketStreamTest, BadAnswersFailTheAttempt) {
  struct Case {
    const char* name;
    Step step;
    long result;
  };
  Step oversized = Reply("HTTP/1.1 200 OK\r\nX-Fill: ", "hold");
  oversized.pad = 300000;
  const Case cases[] = {
      {"oversized", oversized, -1002},
      {"HTTP/0.9", Reply("HTTP/0.9 200 OK\r\n\r\n", "hold"), -1002},
      {"not HTTP", Reply("FTP/1.0 200 OK\r\n\r\n", "hold"), -1002},
      {"no status", Reply("HTTP/1.1\r\n\r\n", "hold"), -1002},
      {"closed before the head ended", Reply("HTTP/1.1 200 OK\r\n"), -1002},
      {"closed before the body ended", Reply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
       -1002},
      {"refused", Reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "hold"), -1009},
      {"HTTP/1.0 success", Reply("HTTP/1.0 299 Fine\r\n\r\n", "hold"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubProxy stub;
    ASSERT_TRUE(stub.Start({c.step}));
    EXPECT_EQ(c.result, Connect({stub.AsSetting()}));
    EXPECT_EQ(c.result == 0 ? 3 : 0, OnLoop([&] { return m_stream->GetState(); }));
    EXPECT_TRUE(AuthRequests().empty());
  }
}

TEST_F(ProxySocketStreamTest, ChoicesAreTriedInOrder) {
  EchoServer echo;
  ASSERT_TRUE(echo.Start());
  const HostAddr target("127.0.0.1", echo.Port());
  RefusingPort refusing;
  Setting refused;
  refused.kind = 2;
  refused.host = "127.0.0.1";
  refused.port = refusing.Port();
  Setting direct;
  Setting unsupported;
  unsupported.kind = 3;
  unsupported.host = "127.0.0.1";
  unsupported.port = 8080;
  Setting noHost = refused;
  noHost.host = "";
  Setting badPort = refused;
  badPort.port = 65536 + refusing.Port();
  struct Case {
    const char* name;
    std::vector<Setting> settings;
    long result;
  };
  const Case cases[] = {
      {"direct", {direct}, 0},
      {"refused proxy, then direct", {refused, direct}, 0},
      {"unsupported kind, then direct", {unsupported, direct}, 0},
      {"unsupported kind", {unsupported}, -1009},
      {"refused proxy", {refused}, -1002},
      {"proxy without host", {noHost}, -1002},
      {"port beyond 16 bits", {badPort}, -1002},
      {"unsupported kind last", {refused, unsupported}, -1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, Connect(c.settings, target));
    if (c.result == 0) {
      HostAddr peer;
      EXPECT_EQ(0, OnLoop([&] { return m_stream->GetPeerName(peer); }));
      EXPECT_EQ(target, peer);
      EXPECT_EQ("direct", RoundTrip("direct"));
    } else {
      EXPECT_EQ(0, OnLoop([&] { return m_stream->GetState(); }));
      // A stream connects once.
      EXPECT_EQ(-1002, OnLoop([&] {
        return m_stream->ConnectWithTimeout(target, 0, Record(&m_connects));
      }));
    }
  }
  // The direct choices sent nothing of their own to the target.
  EXPECT_EQ("directdirectdirect", echo.Received());
}

TEST_F(ProxySocketStreamTest, ProxyNameIsResolvedAndTheTargetNameIsNot) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Reply(kEstablished, "hold")}));
  m_backend->SetAddresses("proxy.test", {"127.0.0.1"});
  Setting setting = stub.AsSetting();
  setting.host = "proxy.test";
  ASSERT_EQ(-1000, StartConnect({setting}));
  // Name resolution answers on the main run loop.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_connects.Count() > 0; },
                                                 std::chrono::milliseconds(kWaitMs)));
  EXPECT_EQ(0, WaitConnect());
  EXPECT_EQ(std::vector<std::string>{"proxy.test"}, m_backend->LookedUp());
}

TEST_F(ProxySocketStreamTest, BadCallsAreRefused) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Reply(kEstablished, "hold")}));
  const std::vector<Setting> settings = {stub.AsSetting()};
  char buffer[8];
  OnLoop([&] {
    SmartPointer<ProxySocketStream> empty = ProxySocketStream::Create({}, m_thread.get());
    EXPECT_EQ(-1003, empty->ConnectWithTimeout(kTarget, 0, Record(&m_connects)));
    m_stream = ProxySocketStream::Create(settings, m_thread.get());
    EXPECT_EQ(-1003, m_stream->ConnectWithTimeout(kTarget, 0, nullptr));
    // A target that would break the request line or add header lines.
    EXPECT_EQ(-1003, m_stream->ConnectWithTimeout(HostAddr("a.example\r\nX-Evil: 1", 443), 0,
                                                  Record(&m_connects)));
    EXPECT_EQ(-1003, m_stream->ConnectWithTimeout(HostAddr("a b", 443), 0, Record(&m_connects)));
    EXPECT_EQ(-1003, m_stream->ConnectWithTimeout(HostAddr(), 0, Record(&m_connects)));
    // Before the tunnel stands.
    EXPECT_EQ(0, m_stream->GetState());
    EXPECT_EQ(-1004, m_stream->Send("x", 1, Record(&m_connects)));
    EXPECT_EQ(-1004, m_stream->Recv(buffer, sizeof(buffer), Record(&m_connects)));
    HostAddr peer;
    EXPECT_EQ(-1004, m_stream->GetPeerName(peer));
    EXPECT_FALSE(m_stream->IsSendBusy());
    EXPECT_FALSE(m_stream->IsRecvBusy());
    EXPECT_FALSE(m_stream->GetSocket().IsValid());
    EXPECT_EQ(-1002, m_stream->Listen(SockAddr(0x7F000001ul, 0), Record(&m_connects)));
    EXPECT_EQ(-1002, m_stream->Accept(Record(&m_connects)));
    // The one accepted connect; a time-out still armed refuses another.
    EXPECT_EQ(-1000, m_stream->ConnectWithTimeout(kTarget, 60000, Record(&m_connects)));
    EXPECT_EQ(-1001, m_stream->ConnectWithTimeout(kTarget, 0, Record(&m_connects)));
    return 0;
  });
  EXPECT_EQ(0, WaitConnect());
  EXPECT_EQ(-1002,
            OnLoop([&] { return m_stream->ConnectWithTimeout(kTarget, 0, Record(&m_connects)); }));
  EXPECT_EQ(-1002, OnLoop([&] { return m_stream->Listen(SockAddr(0x7F000001ul, 0), nullptr); }));
  EXPECT_EQ(1u, m_connects.Count());
}

TEST_F(ProxySocketStreamTest, ConnectFromAnotherThread) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Reply(kEstablished, "echo")}));
  OnLoop([&] {
    m_stream = ProxySocketStream::Create({stub.AsSetting()}, m_thread.get());
    return 0;
  });
  EXPECT_EQ(-1000, m_stream->ConnectWithTimeout(kTarget, 60000, Record(&m_connects)));
  EXPECT_EQ(0, WaitConnect());
  EXPECT_EQ("abc", RoundTrip("abc"));
}

// --- Ending ----------------------------------------------------------------

TEST_F(ProxySocketStreamTest, ShutdownEndsTransfersAndTheTunnel) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Reply(kEstablished, "echo")}));
  ASSERT_EQ(0, Connect({stub.AsSetting()}));
  CallbackLog recvs;
  static char buffer[16];
  EXPECT_EQ(-1000, OnLoop([&] { return m_stream->Recv(buffer, sizeof(buffer), Record(&recvs)); }));
  EXPECT_EQ(1, OnLoop([&] { return m_stream->IsRecvBusy() ? 1 : 0; }));
  // From another thread: it takes effect on the socket thread.
  m_stream->Shutdown();
  ASSERT_TRUE(recvs.WaitForCount(1));
  EXPECT_EQ(-1008, recvs.Entries()[0].result);
  // Transfer callbacks see the inner stream.
  EXPECT_NE(m_stream.get(), recvs.Entries()[0].stream);
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(0, OnLoop([&] { return m_stream->GetState(); }));
  EXPECT_EQ(-1004, OnLoop([&] { return m_stream->Send("x", 1, nullptr); }));
  SockAddr local;
  EXPECT_EQ(-1004, OnLoop([&] { return m_stream->GetSockName(local); }));
  // The connect callback had already run: nothing more.
  EXPECT_EQ(1u, m_connects.Count());
  EXPECT_EQ(1, stub.Finish());
}

TEST_F(ProxySocketStreamTest, DetachHandsTheTunnelsDescriptorOver) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Reply(kEstablished, "echo")}));
  ASSERT_EQ(0, Connect({stub.AsSetting()}));
  const int fd = static_cast<int>(OnLoop([&] {
    const int handle = m_stream->GetSocket().GetHandle();
    m_stream->Detach();
    return handle;
  }));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(0, OnLoop([&] { return m_stream->GetState(); }));
  // The descriptor is still open and still the tunnel.
  ASSERT_EQ(4, send(fd, "raw!", 4, MSG_NOSIGNAL));
  pollfd entry = {fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&entry, 1, kWaitMs));
  char buffer[8];
  ASSERT_EQ(4, recv(fd, buffer, sizeof(buffer), 0));
  EXPECT_EQ("raw!", std::string(buffer, 4));
  close(fd);
}

TEST_F(ProxySocketStreamFakeClockTest, SilentProxyTimesOut) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Silent()}));
  ASSERT_EQ(-1000, StartConnect({stub.AsSetting()}, kTarget, 5000));
  ASSERT_TRUE(stub.WaitForRequests(1));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  m_clock->AdvanceMillis(4999);
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(0u, m_connects.Count());
  m_clock->AdvanceMillis(1);
  EXPECT_EQ(-1007, WaitConnect());
  // The callback saw the connect still in progress; then the stream shut.
  EXPECT_EQ(1, m_connects.Entries()[0].state);
  EXPECT_EQ(0, OnLoop([&] { return m_stream->GetState(); }));
  EXPECT_EQ(1, stub.Finish());
}

TEST_F(ProxySocketStreamFakeClockTest, NoTimeOutWithoutOneAndShutdownEndsTheConnect) {
  StubProxy stub;
  ASSERT_TRUE(stub.Start({Silent()}));
  ASSERT_EQ(-1000, StartConnect({stub.AsSetting()}, kTarget, 0));
  ASSERT_TRUE(stub.WaitForRequests(1));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  m_clock->AdvanceMillis(3600 * 1000);
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(0u, m_connects.Count());
  EXPECT_EQ(1, OnLoop([&] { return m_stream->GetState(); }));
  OnLoop([&] {
    m_stream->Shutdown();
    return 0;
  });
  EXPECT_EQ(-1008, WaitConnect());
  // Nothing is tried after the shutdown.
  EXPECT_EQ(1, stub.Finish());
}

// Reports its destruction.
class ObservedProxyStream : public ProxySocketStream {
 public:
  ObservedProxyStream(const std::vector<Setting>& settings, SocketThread* thread,
                      std::atomic<bool>* destroyed)
      : ProxySocketStream(settings, thread), m_destroyed(destroyed) {}
  ~ObservedProxyStream() override { *m_destroyed = true; }

 private:
  std::atomic<bool>* m_destroyed;
};

// An earlier inner connection's completions do nothing. A shutdown while the
// answer is awaited ends that read with ERR_SHUTDOWN from the released inner
// stream: it neither reports again nor tries the next choice, and nothing
// bound to that connection keeps the stream alive. A 407 retry leaves the
// first connection open, yet only the second one's outcome is reported.
TEST_F(ProxySocketStreamTest, AStaleInnerCompletionOfAnEarlierAttemptDoesNothing) {
  {
    StubProxy silent, next;
    ASSERT_TRUE(silent.Start({Silent()}));
    ASSERT_TRUE(next.Start({Reply(kEstablished)}));
    std::atomic<bool> destroyed{false};
    CallbackLog connects;
    SmartPointer<ProxySocketStream> stream;
    ASSERT_EQ(-1000, OnLoop([&] {
      stream = new ObservedProxyStream({silent.AsSetting(), next.AsSetting()}, m_thread.get(),
                                       &destroyed);
      return stream->ConnectWithTimeout(kTarget, 0, Record(&connects, "connect"));
    }));
    ASSERT_TRUE(silent.WaitForRequests(1));
    ASSERT_TRUE(SyncLoop(m_thread.get()));
    OnLoop([&] {
      stream->Shutdown();
      stream = nullptr;
      return 0;
    });
    ASSERT_TRUE(SyncLoop(m_thread.get()));
    EXPECT_EQ(std::vector<std::string>{"connect:-1008"}, connects.Summary());
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(1, silent.Finish());
    EXPECT_EQ(0, next.Finish());
  }
  {
    StubProxy stub;
    ASSERT_TRUE(stub.Start({Reply(kBasicCorp407, "hold"), Reply(kEstablished)}));
    EXPECT_EQ(0, Connect({stub.AsSetting(2, "user", "secret")}));
    ASSERT_TRUE(SyncLoop(m_thread.get()));
    EXPECT_EQ(1u, m_connects.Count());
    EXPECT_EQ(1, OnLoop([&] { return m_stream->IsConnected() ? 1 : 0; }));
    EXPECT_EQ(2, stub.Finish());
  }
}

// --- A real proxy ----------------------------------------------------------

TEST_F(ProxySocketStreamTest, ThroughTinyproxyToAnEchoServer) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
  };
  const Case cases[] = {{"no authentication", "", ""}, {"basic authentication", "alice", "s3cret"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer echo;
    ASSERT_TRUE(echo.Start());
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.Start(echo.Port(), c.user, c.password));
    Setting setting;
    setting.kind = 2;
    setting.host = "127.0.0.1";
    setting.port = proxy.Port();
    setting.userName = c.user;
    setting.password = c.password;
    ASSERT_EQ(0, Connect({setting}, HostAddr("127.0.0.1", echo.Port())));
    const std::string payload(3000, 'p');
    EXPECT_EQ(payload, RoundTrip(payload));
    EXPECT_EQ("tail", RoundTrip("tail"));
    // The target saw the tunnel's bytes and nothing else.
    EXPECT_EQ(payload + "tail", echo.Received());
    EXPECT_TRUE(AuthRequests().empty());
    OnLoop([&] {
      m_stream->Shutdown();
      m_stream = nullptr;
      return 0;
    });
  }
}

}  // namespace
}  // namespace quorvex
