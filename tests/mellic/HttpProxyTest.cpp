/*
 * Runs the local HTTP proxy over real sockets, from the request of a client to the answer of an
 * origin. A request passes through the chain of request handlers, the one that takes it supplies a
 * response handler and a content handler, and a channel then connects upstream and relays the body
 * through them. Origins are scripted sockets or nginx, upstream proxies are squid and tinyproxy.
 * The proxies work on one shared thread, so tests wait with WaitFor for its state to settle before
 * they read the counters. Tests that hold a FakeClock move the proxy's timers by hand.
 */
#include "mellic/HttpProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "mellic/HttpProxyChannel.h"
#include "mellic/HttpProxyHeads.h"
#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/HttpProxyTestHandlers.h"
#include "testing/servers/LoopbackHttp.h"
#include "testing/servers/Nginx.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/servers/Squid.h"
#include "testing/servers/Tinyproxy.h"

namespace {

using quorvex::HttpProxy;
using quorvex::HttpProxyBodyRelay;
using quorvex::HttpProxyChannel;
using quorvex::HttpProxyHeads;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::ProxySocketStream;
using quorvex::SmartPointer;
using quorvex::SockAddr;
using testing_support::ForwardRequestHandler;
using testing_support::HandlerCounts;
using testing_support::LocalAnswerHandler;
using testing_support::LogRecordingDelegate;
using testing_support::Nginx;
using testing_support::TempDir;

// An upper limit for a wait and not a delay: the waits end as soon as their condition holds, so it
// is used up only when something fails.
constexpr int kWaitMs = 60000;

// Uses the steady clock, so a change of the system time cannot shorten or stretch a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for predicate over the proxies' state, which changes on their
// shared thread (the predicate runs there).
template <class Predicate>
bool WaitFor(Predicate predicate) {
  // The predicate may read proxy state without a lock because it runs on the thread that changes
  // that state. For the same reason it must not block.
  return testing_support::WaitOnLoop(HttpProxy::GetThread(), predicate, kWaitMs);
}

// Connections, requests and answers through testing/servers/LoopbackHttp.h.
int ConnectTo(unsigned short port, const char* bindAddress = nullptr) {
  // A bind address sets the source of the connection, which lets a test appear as a peer that is
  // not loopback.
  return bindAddress ? testing_support::ConnectLoopbackFrom(inet_addr(bindAddress), port)
                     : testing_support::ConnectLoopback(port);
}
using testing_support::SendAll;
bool ReadToClose(int fd, std::string* out, int timeoutMs = kWaitMs) {
  return testing_support::ReadUntilClosed(fd, out, timeoutMs);
}
// An empty answer alone does not tell a connection closed at once from one that stayed silent
// until the time limit. Tests that need the difference pass closed.
std::string Fetch(unsigned short port, const std::string& request, bool* closed = nullptr) {
  return testing_support::FetchLoopback(port, request, closed, kWaitMs);
}
std::string HeadOf(const std::string& answer) { return testing_support::HeadOfAnswer(answer); }
std::string BodyOf(const std::string& answer) { return testing_support::BodyOfAnswer(answer); }

size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  // Moves on by one character after a hit, so overlapping pieces count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The same size and seed give the same bytes in each run, so a body that differs can be
// reproduced. The data has no repeating pattern in which a lost or doubled block could hide.
std::string RandomBytes(size_t size, uint64_t seed) {
  std::string data(size, '\0');
  // The state must not be zero, since the shifts below would keep it at zero for good. The added 1
  // takes care of seed 0.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The last step copies just what is left: for a size of 20 the block at 16 takes 4 bytes
    // instead of 8.
    std::memcpy(&data[i], &state, std::min<size_t>(8, size - i));
  }
  return data;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The Host line names the origin, and that is where the proxy connects. As in a real head, extra
// has to end with a line break of its own unless it is empty.
std::string Get(unsigned short originPort, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n" + extra +
         "\r\n";
}

// An origin the test scripts by hand: it accepts connections, records each
// request (head and announced body) and answers with what the test gives.
class ScriptedOrigin {
 public:
  // answer(request) returns the bytes to send; the connection is closed
  // after them.
  explicit ScriptedOrigin(std::function<std::string(const std::string&)> answer, bool ipv6 = false)
      : m_answer(std::move(answer)) {
    // The port stays 0 in both addresses, so the system picks a free one, and getsockname then
    // writes it back into the same structure.
    m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    sockaddr_in6 address6 = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    sockaddr* chosen = ipv6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address);
    // Read and written by getsockname, and therefore a variable that first holds the size of the
    // chosen family's structure.
    socklen_t length = ipv6 ? sizeof address6 : sizeof address;
    // Tests for IPv6 ask Ok() for this result and skip when the machine has no such address.
    m_ok = bind(m_fd, chosen, length) == 0 && getsockname(m_fd, chosen, &length) == 0 && listen(m_fd, 16) == 0;
    m_port = ntohs(ipv6 ? address6.sin6_port : address.sin_port);
    // Started in the constructor's body and not in its initializer list, because the stop flag,
    // the mutex and the request list are declared after m_thread and must exist before Serve uses
    // them.
    m_thread = std::thread([this] { Serve(); });
  }
  // The flag is set before shutdown, so the thread finds it when it wakes. The socket is closed
  // only after the join; closed earlier, its number could be given to another connection while
  // Serve still polls it.
  ~ScriptedOrigin() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
  }
  unsigned short Port() const { return m_port; }
  bool Ok() const { return m_ok; }
  // Counts accepted connections, even those that send nothing, so 0 shows that the proxy did not
  // so much as connect.
  int Connections() const { return m_connections.load(); }
  // Returns a copy, because the serving thread may append to the list as soon as the lock is
  // released.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

 private:
  // Serves one client after the other; a second connection waits in the backlog until the first
  // has been answered and closed.
  void Serve() {
    while (!m_stop) {
      pollfd entry = {m_fd, POLLIN, 0};
      // The short time limit brings the loop back to the stop flag ten times a second even when
      // nobody connects.
      if (poll(&entry, 1, 100) <= 0) continue;
      int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++m_connections;
      std::string request;
      char buffer[4096];
      // The total length of the request, unknown until its head is complete.
      size_t wanted = std::string::npos;
      const int64_t deadline = NowMs() + kWaitMs;
      while (NowMs() < deadline) {
        pollfd readable = {client, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
          HttpRequestHeader head;
          head.FromString(request.substr(0, end + 4));
          // Head plus announced body: a head of 60 bytes with Content-Length 4 gives 64. Without
          // the header strtoull reads an empty string as 0, and the request is complete at its
          // blank line.
          wanted = end + 4 + std::strtoull(head.QueryHeader("Content-Length").c_str(), nullptr, 10);
        }
        if (wanted != std::string::npos && request.size() >= wanted) break;
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the answer is sent, so a test that has read the answer will find the
        // request in the list.
        m_requests.push_back(request);
      }
      SendAll(client, m_answer(request));
      // For an answer without a Content-Length this close is what marks the end of the body.
      close(client);
    }
  }

  std::function<std::string(const std::string&)> m_answer;
  int m_fd = -1;
  bool m_ok = false;
  unsigned short m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
};

// Starts with two handlers, and their order matters because the first taker wins: paths under
// "/local" are answered at once, and "/" then takes the rest for forwarding. Tests start the proxy
// themselves, so they can still set a delegate or a watchdog period first.
class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_proxy = HttpProxy::Create();
    m_proxy->AddRequestHandler(new LocalAnswerHandler("/local", "HTTP/1.1 204 No Content"));
    m_proxy->AddRequestHandler(new ForwardRequestHandler(&m_counts, "/"));
  }
  void TearDown() override {
    if (m_proxy) {
      // Stopping is followed by a wait for the last channel, since channels still call handlers
      // that write to m_counts. Without the wait those calls could arrive after the fixture is
      // gone.
      m_proxy->Stop();
      WaitFor([&] { return m_proxy->GetChannelStatsForTesting().empty(); });
      m_proxy = nullptr;
    }
  }
  // The port is chosen by the system at each start, so tests must use the returned one. A failed
  // start is recorded, and the test goes on with whatever port the address reports.
  unsigned short StartProxy() {
    EXPECT_TRUE(m_proxy->Start());
    return m_proxy->GetListenAddress().Port();
  }
  bool NoChannels() { return m_proxy->GetChannelStatsForTesting().empty(); }

  // Declared before the proxy and so destroyed after it, as the handlers inside the proxy hold a
  // pointer to it.
  HandlerCounts m_counts;
  SmartPointer<HttpProxy> m_proxy;
};

// A 50 MiB file in a document root served by nginx.
class HttpProxyNginxTest : public HttpProxyTest {
 protected:
  // 50 << 20 is 52428800, the total that appears in the Content-Range check below.
  static constexpr size_t kFileSize = 50u << 20;
  void SetUp() override {
    HttpProxyTest::SetUp();
    m_file = RandomBytes(kFileSize, 22);
    WriteFile(m_dir.path() + "/big.bin", m_file);
    WriteFile(m_dir.path() + "/small.txt", "hello through the proxy\n");
    Nginx::Options options;
    options.root = m_dir.path();
    ASSERT_TRUE(m_nginx.Start(m_dir.path(), options));
  }
  // Declared before nginx, so the server is destroyed first and its document root still exists
  // until then.
  TempDir m_dir;
  std::string m_file;
  Nginx m_nginx;
};

// ---------------------------------------------------------------------------
// Checks without sockets

TEST(HttpProxyChecksTest, HostAndPort) {
  // The port defaults to 80, or to 443 for a secure request, and a written one must lie between 1
  // and 65535; 65536 would wrap to 0 in 16 bits. An IPv6 address needs its brackets, since in
  // "::1" no colon can be told apart as the one before a port. The brackets do not become part of
  // the name.
  struct Case {
    const char* host;
    bool secure;
    bool ok;
    const char* name;
    unsigned short port;
  } cases[] = {
      {"example.com", false, true, "example.com", 80},
      {"example.com", true, true, "example.com", 443},
      {"example.com:8080", false, true, "example.com", 8080},
      {"127.0.0.1:65535", false, true, "127.0.0.1", 65535},
      {"[::1]", true, true, "::1", 443},
      {"[::1]:8443", false, true, "::1", 8443},
      {"[2001:db8::1]:80", false, true, "2001:db8::1", 80},
      {"", false, false, "", 0},
      {"example.com:", false, false, "", 0},
      {"example.com:http", false, false, "", 0},
      {"example.com:65536", false, false, "", 0},
      {"example.com:0", false, false, "", 0},
      {"::1", false, false, "", 0},
      {"[::1", false, false, "", 0},
      {"[::1]x", false, false, "", 0},
      {"[not-v6]:80", false, false, "", 0},
      {"user@example.com", false, false, "", 0},
      {"exa mple.com", false, false, "", 0},
      {"example.com/path", false, false, "", 0},
      {"example.com\r\nX: y", false, false, "", 0},
  };
  for (const Case& c : cases) {
    std::string name;
    unsigned short port = 0;
    EXPECT_EQ(HttpProxyHeads::ParseHostPort(c.host, c.secure, &name, &port), c.ok) << c.host;
    // A refused host promises nothing about the two outputs, so they are compared only on success.
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.host;
      EXPECT_EQ(port, c.port) << c.host;
    }
  }
}

// FromString takes all of these heads, as the ASSERT shows, so IsCleanHead is the check that keeps
// control characters, bare line breaks, malformed names and continued lines from going upstream. A
// tab inside a value is allowed.
TEST(HttpProxyChecksTest, CleanHeads) {
  struct Case {
    const char* head;
    bool clean;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Tab: a\tb\r\n\r\n", true},
      {"GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\nb: c\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n continued: v\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    HttpRequestHeader head;
    ASSERT_TRUE(head.FromString(c.head)) << c.head;
    EXPECT_EQ(HttpProxyHeads::IsCleanHead(head), c.clean) << c.head;
  }
  // A value a handler decoded into a line break is caught after the rewrite.
  HttpRequestHeader head;
  ASSERT_TRUE(head.FromString("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  head.SetHeader("Cookie", "a=b\r\nX-Injected: 1");
  EXPECT_FALSE(HttpProxyHeads::IsCleanHead(head));
  // The length is given explicitly, because a string built from the bare literal would end at the
  // zero byte and hold just "a=b".
  head.SetHeader("Cookie", std::string("a=b\0c", 5));
  EXPECT_FALSE(HttpProxyHeads::IsCleanHead(head));
}

// Every move a channel may make, and nothing else; the finer states report
// the step they refine.
TEST(HttpProxyChecksTest, ChannelStatesMoveOnlyAlongARequestsWay) {
  using S = quorvex::HttpProxyChannelStates;
  // The way runs from reading the request through connecting, sending and relaying to the finish.
  // The moves back to kConnecting are further upstream attempts; once the response is being sent
  // there is none, since the client already has part of an answer.
  const std::set<std::pair<int, int>> allowed = {
      {S::kConstructed, S::kReadingRequest},
      {S::kReadingRequest, S::kConnecting},
      {S::kReadingRequest, S::kSendingLocalAnswer},
      {S::kReadingRequest, S::kSendingRefusal},
      {S::kConnecting, S::kConnecting},
      {S::kConnecting, S::kSendingRequest},
      {S::kConnecting, S::kReadingResponse},
      {S::kConnecting, S::kSendingRefusal},
      {S::kSendingRequest, S::kReadingResponse},
      {S::kSendingRequest, S::kConnecting},
      {S::kReadingResponse, S::kSendingResponse},
      {S::kReadingResponse, S::kConnecting},
      {S::kSendingResponse, S::kRelayingBody},
      {S::kRelayingBody, S::kSendingRestOfBody},
      {S::kSendingRestOfBody, S::kFinished},
      {S::kSendingLocalAnswer, S::kFinished},
      {S::kSendingRefusal, S::kDrainingClient},
      {S::kDrainingClient, S::kFinished},
  };
  // Tries all pairs in the range, so a new move in the code fails here until it is added to the
  // table. The loops count through the enumerators and rely on kConstructed being the first and
  // kDrainingClient the last.
  for (int from = S::kConstructed; from <= S::kDrainingClient; ++from) {
    for (int to = S::kConstructed; to <= S::kDrainingClient; ++to) {
      // Shutting down is possible from all other states and is final: no pair in the table starts
      // with kShutDown.
      const bool expected = (to == S::kShutDown && from != S::kShutDown) || allowed.count({from, to}) > 0;
      EXPECT_EQ(S::CanMove(static_cast<S::State>(from), static_cast<S::State>(to)), expected)
          << from << " -> " << to;
    }
  }
  // kSendingLocalAnswer, kSendingRefusal and kDrainingClient all report kSendingResponse, so code
  // that asks for the step need not know the finer states.
  const std::pair<S::State, S::State> steps[] = {
      {S::kReadingResponse, S::kReadingResponse}, {S::kSendingRestOfBody, S::kRelayingBody},
      {S::kSendingLocalAnswer, S::kSendingResponse}, {S::kSendingRefusal, S::kSendingResponse},
      {S::kDrainingClient, S::kSendingResponse},  {S::kShutDown, S::kShutDown},
  };
  for (const auto& [state, step] : steps) EXPECT_EQ(S::Step(state), step) << state;
}

TEST(HttpProxyChecksTest, LoopbackAddresses) {
  SockAddr v6loop;
  v6loop.FromString("[::1]:80");
  SockAddr v6other;
  v6other.FromString("[2001:db8::1]:80");
  SockAddr mapped;
  mapped.FromString("[::ffff:127.0.0.1]:80");
  SockAddr mappedOther;
  mappedOther.FromString("[::ffff:10.0.0.1]:80");
  EXPECT_TRUE(HttpProxy::IsLoopbackAddress(SockAddr(0x7f000001, 1)));
  EXPECT_TRUE(HttpProxy::IsLoopbackAddress(SockAddr(0x7f000102, 1)));
  EXPECT_FALSE(HttpProxy::IsLoopbackAddress(SockAddr(0, 1)));
  EXPECT_FALSE(HttpProxy::IsLoopbackAddress(SockAddr(0x0a000001, 1)));
  EXPECT_TRUE(HttpProxy::IsLoopbackAddress(v6loop));
  EXPECT_FALSE(HttpProxy::IsLoopbackAddress(v6other));
  EXPECT_TRUE(HttpProxy::IsLoopbackAddress(mapped));
  EXPECT_FALSE(HttpProxy::IsLoopbackAddress(mappedOther));
  EXPECT_FALSE(HttpProxy::IsLoopbackAddress(SockAddr()));
}

// Records which handler ran and what it found in the slots.
class ChainHandler : public quorvex::HttpProxyRequestHandler {
 public:
  ChainHandler(int result, bool fill, std::vector<std::string>* log, std::string name)
      : m_result(result), m_fill(fill), m_log(log), m_name(std::move(name)) {}
  int ProcessRequest(HttpRequestHeader&, HttpResponseHeader&,
                     SmartPointer<quorvex::HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<quorvex::HttpProxyContentHandler>* contentHandler) override {
    // The response slot is looked at before this handler fills it, so "+slot" means that an
    // earlier handler left something there.
    m_log->push_back(m_name + (*responseHandler ? "+slot" : ""));
    if (m_fill) {
      *responseHandler = new testing_support::PassResponseHandler(&m_counts);
      *contentHandler = new testing_support::CopyContentHandler(&m_counts);
    }
    return m_result;
  }

 private:
  int m_result;
  bool m_fill;
  std::vector<std::string>* m_log;
  std::string m_name;
  HandlerCounts m_counts;
};

// Handler a fills the slots but returns 0, b finds them filled and takes the request with 1, and c
// is not asked. The caller receives what a put in, although b was the one to take the request.
TEST(HttpProxyChainTest, FirstTakerWinsAndSlotsCarryOver) {
  std::vector<std::string> log;
  SmartPointer<HttpProxy> proxy = HttpProxy::Create();
  proxy->AddRequestHandler(new ChainHandler(0, true, &log, "a"));
  proxy->AddRequestHandler(new ChainHandler(1, false, &log, "b"));
  proxy->AddRequestHandler(new ChainHandler(1, true, &log, "c"));
  HttpRequestHeader request;
  HttpResponseHeader response;
  SmartPointer<quorvex::HttpProxyResponseHandler> responseHandler;
  SmartPointer<quorvex::HttpProxyContentHandler> contentHandler;
  int result = -1;
  // The chain is run on the proxies' own thread, as it would be for a real request. RunOnLoop has
  // finished by the time result is read.
  ASSERT_TRUE(testing_support::RunOnLoop(HttpProxy::GetThread(), [&] {
    result = proxy->ProcessRequest(request, response, &responseHandler, &contentHandler);
  }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b+slot"}));
  EXPECT_TRUE(responseHandler);
  EXPECT_TRUE(contentHandler);

  // Nobody takes it: the caller's slots stay as they were.
  std::vector<std::string> log2;
  // Here x fills its slots and still declines. Handlers from a request that nobody took must not
  // reach the caller.
  SmartPointer<HttpProxy> idle = HttpProxy::Create();
  idle->AddRequestHandler(new ChainHandler(0, true, &log2, "x"));
  SmartPointer<quorvex::HttpProxyResponseHandler> untouched;
  SmartPointer<quorvex::HttpProxyContentHandler> untouchedContent;
  ASSERT_TRUE(testing_support::RunOnLoop(HttpProxy::GetThread(), [&] {
    result = idle->ProcessRequest(request, response, &untouched, &untouchedContent);
  }));
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(untouched);
  EXPECT_FALSE(untouchedContent);
}

// ---------------------------------------------------------------------------
// Listening

TEST_F(HttpProxyTest, ListensOnLoopbackOnlyWithAnAssignedPort) {
  // Address 0 would listen on all interfaces and open the proxy to the network, so Start refuses
  // it and stays stopped.
  EXPECT_FALSE(m_proxy->Start(SockAddr(0, 0)));
  EXPECT_FALSE(m_proxy->IsStarted());
  const unsigned short port = StartProxy();
  EXPECT_NE(port, 0);
  EXPECT_EQ(m_proxy->GetListenAddress().IPAddrString(), "127.0.0.1");
  // Starting twice fails and leaves the first listener on its port.
  EXPECT_FALSE(m_proxy->Start());
  EXPECT_EQ(m_proxy->GetListenAddress().Port(), port);

  // An idle local connection is closed by Stop.
  int idle = ConnectTo(port);
  ASSERT_GE(idle, 0);
  // A connect succeeds as soon as the system has queued the connection. Waiting for the channel
  // makes sure that Stop meets an accepted one.
  ASSERT_TRUE(WaitFor([&] { return m_proxy->GetChannelStatsForTesting().size() == 1; }));
  m_proxy->Stop();
  // The stopping itself happens on the proxy's thread, so it is waited for.
  ASSERT_TRUE(WaitFor([&] { return !m_proxy->IsStarted(); }));
  std::string nothing;
  EXPECT_TRUE(ReadToClose(idle, &nothing));
  close(idle);
  EXPECT_EQ(nothing, "");
  EXPECT_FALSE(testing_support::LoopbackServer::CanConnect(port));
  // A stopped proxy can be started again and gets a port of its own choosing as before.
  EXPECT_TRUE(m_proxy->Start());
  EXPECT_NE(m_proxy->GetListenAddress().Port(), 0);
}

TEST_F(HttpProxyTest, ListensOnIpv6Loopback) {
  SockAddr address;
  address.FromString("[::1]:0");
  // On a machine without IPv6 loopback the listener cannot be opened, and the test is skipped
  // instead of failing.
  if (address.IsEmpty() || !m_proxy->Start(address)) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_NE(m_proxy->GetListenAddress().Port(), 0);
  EXPECT_EQ(m_proxy->GetListenAddress().GetFamily(), AF_INET6);
}

TEST_F(HttpProxyTest, RestartKeepsThePortOrTakesANewOneWhenItIsTaken) {
  const unsigned short port = StartProxy();
  m_proxy->Restart();
  ASSERT_TRUE(WaitFor([&] { return m_proxy->IsStarted() && m_proxy->GetListenAddress().Port() != 0; }));
  EXPECT_EQ(m_proxy->GetListenAddress().Port(), port);

  // Something else grabs the port while the proxy is between listeners.
  int blocker = -1;
  // The hook runs after the old listener has closed and before the new one opens. Binding the old
  // port at that moment makes it unavailable, so Restart has to fall back to a port the system
  // picks.
  m_proxy->SetRestartHookForTesting([&](unsigned short oldPort) {
    blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(oldPort);
    bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(blocker, 1);
  });
  std::atomic<bool> restarted{false};
  std::atomic<bool> result{false};
  // The closure keeps this copy, so the proxy lives until the posted call has run.
  quorvex::SmartPointer<HttpProxy> proxy = m_proxy;
  HttpProxy::GetThread()->PostClosure(FROM_HERE, [&, proxy] {
    // The result is stored before the flag, so once the flag is seen the result belongs to this
    // call.
    result = proxy->Restart();
    restarted = true;
  });
  ASSERT_TRUE(WaitFor([&] { return restarted.load(); }));
  EXPECT_TRUE(result);
  EXPECT_TRUE(m_proxy->IsStarted());
  EXPECT_NE(m_proxy->GetListenAddress().Port(), port);
  EXPECT_NE(m_proxy->GetListenAddress().Port(), 0);
  close(blocker);

  // A stopped proxy does not restart.
  m_proxy->SetRestartHookForTesting(nullptr);
  m_proxy->Stop();
  ASSERT_TRUE(WaitFor([&] { return !m_proxy->IsStarted(); }));
  // Cleared before posting; otherwise the wait below would end at once on the flag of the previous
  // restart.
  restarted = false;
  HttpProxy::GetThread()->PostClosure(FROM_HERE, [&, proxy] {
    result = proxy->Restart();
    restarted = true;
  });
  ASSERT_TRUE(WaitFor([&] { return restarted.load(); }));
  EXPECT_FALSE(result);
}

TEST_F(HttpProxyTest, RefusesPeersThatAreNotLoopback) {
  const unsigned short port = StartProxy();
  // A local address of another interface, as a source for a connection to
  // the loopback listener.
  std::string other;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      other = text;
      break;
    }
    freeifaddrs(list);
  }
  if (other.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  int fd = ConnectTo(port, other.c_str());
  if (fd < 0) GTEST_SKIP() << "cannot reach loopback from " << other;
  // The result is not checked, because the proxy may have closed the connection before the request
  // is out.
  SendAll(fd, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  // The peer gets no status line, only the close, and no handler hears of it.
  EXPECT_EQ(answer, "");
  EXPECT_EQ(m_counts.requests.load(), 0);
}

// ---------------------------------------------------------------------------
// Requests that never go upstream

TEST_F(HttpProxyTest, UntakenRequestClosesWithNothingAndLocalAnswerIsExactlyItsHead) {
  ScriptedOrigin origin([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  // A separate proxy without the handler for "/", so that some requests find no taker.
  SmartPointer<HttpProxy> picky = HttpProxy::Create();
  picky->AddRequestHandler(new LocalAnswerHandler("/local", "HTTP/1.1 204 No Content"));
  ASSERT_TRUE(picky->Start());
  const unsigned short port = picky->GetListenAddress().Port();

  bool closed = false;
  EXPECT_EQ(Fetch(port, Get(origin.Port(), "/elsewhere"), &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(Fetch(port, Get(origin.Port(), "/local/a")),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  // The origin was named as Host in both requests. Its count of 0 shows that neither an untaken
  // request nor a local answer opens a connection upstream.
  EXPECT_EQ(origin.Connections(), 0);
  picky->Stop();
}

TEST_F(HttpProxyTest, UnsafeRequestsAreRefusedWithAStatusAndNeverForwarded) {
  ScriptedOrigin origin([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  const unsigned short port = StartProxy();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n";
  // The second 431 case has no end to its head, so the limit must work while reading and not just
  // on a complete head. The body announced for 413 is not sent either, so that refusal rests on
  // the header alone. Two equal Host lines are refused as well, even though they agree.
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /big HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"GET /never-ending HTTP/1.1\r\n" + host + "X-Big: " + std::string(300000, 'a'), "431"},
      {"GET /a HTTP/1.1\r\nHost: 127.0.0.1:notaport\r\n\r\n", "400"},
      {"GET /a HTTP/1.1\r\nHost: user@127.0.0.1\r\n\r\n", "400"},
      {"GET /a HTTP/1.1\r\n\r\n", "400"},
      {"GET /a HTTP/1.1\r\n" + host + host + "\r\n", "400"},
      {"GET /a\x01 HTTP/1.1\r\n" + host + "\r\n", "400"},
      {"GET /a HTTP/1.1\r\n" + host + "X: a\x1b" + "b\r\n\r\n", "400"},
      {"GET /a HTTP/1.1\r\n" + host + "X: a\nY: b\r\n\r\n", "400"},
      {std::string("GET /a HTTP/1.1\r\n") + host + "X: a" + std::string(1, '\0') + "b\r\n\r\n", "400"},
      {"POST /a HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
      {"POST /a HTTP/1.1\r\n" + host + "Content-Length: 99999999\r\n\r\n", "413"},
      {"POST /a HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    const std::string answer = Fetch(port, c.request);
    // "HTTP/1.1 " has 9 characters, so the first 12 end with the three digits of the status.
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request.substr(0, 60);
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
  }
  EXPECT_EQ(origin.Connections(), 0);
  EXPECT_EQ(m_counts.begins.load(), 0);
}

TEST_F(HttpProxyTest, RequestHeadInSmallPiecesIsAssembled) {
  ScriptedOrigin origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\npiece");
  });
  const unsigned short port = StartProxy();
  const std::string request = Get(origin.Port(), "/pieces", "X-Long: " + std::string(9000, 'p') + "\r\n");
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  int one = 1;
  // Without this option the system could hold back small writes and merge them, and the proxy
  // would see fewer pieces.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Seven bytes at a time cut the head of more than 9000 bytes into over 1280 writes, with breaks
  // inside names, values and line ends.
  for (size_t at = 0; at < request.size(); at += 7) ASSERT_TRUE(SendAll(fd, request.substr(at, 7)));
  std::string answer;
  ASSERT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  EXPECT_EQ(BodyOf(answer), "piece");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_NE(origin.Requests()[0].find(std::string(9000, 'p')), std::string::npos);
}

TEST_F(HttpProxyTest, RequestBodyIsRelayedWhole) {
  ScriptedOrigin origin([](const std::string&) {
    return std::string("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  });
  const unsigned short port = StartProxy();
  // At 300000 bytes the body takes five writes below, four of 70000 and one of 20000, so it cannot
  // reach the proxy together with the head.
  const std::string body = RandomBytes(300000, 5);
  const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  // The head and the body in separate writes, the body in pieces.
  ASSERT_TRUE(SendAll(fd, request));
  for (size_t at = 0; at < body.size(); at += 70000) ASSERT_TRUE(SendAll(fd, body.substr(at, 70000)));
  std::string answer;
  ASSERT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 201");
  EXPECT_EQ(BodyOf(answer), "ok");
  const std::vector<std::string> seen = origin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(BodyOf(seen[0]), body);
  // The proxy asks the origin to close after its answer, so an upstream connection serves a single
  // request.
  EXPECT_NE(HeadOf(seen[0]).find("Connection: close\r\n"), std::string::npos);
}

TEST_F(HttpProxyTest, ExpectContinueIsAnsweredLocallyAndInterimAnswersAreDropped) {
  ScriptedOrigin origin([](const std::string&) {
    return std::string(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const unsigned short port = StartProxy();
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "PUT /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                              "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The body follows only once the proxy said so.
  std::string interim;
  const int64_t deadline = NowMs() + kWaitMs;
  char buffer[256];
  // Reads by hand up to the blank line, because ReadToClose would wait for an end that comes only
  // after the body has been sent.
  while (interim.find("\r\n\r\n") == std::string::npos && NowMs() < deadline) {
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    interim.append(buffer, static_cast<size_t>(n));
  }
  // This answer can only be the proxy's own: the origin waits for all four body bytes before it
  // says anything.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(fd, "data"));
  std::string answer;
  ASSERT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  // The origin sent 100 and 102 ahead of its 200. The client has had its one interim answer, so
  // the final status must come next.
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(answer), "ok");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(BodyOf(origin.Requests()[0]), "data");
  // The expectation was met locally, so the header is not passed on.
  EXPECT_EQ(origin.Requests()[0].find("Expect"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Responses

TEST_F(HttpProxyNginxTest, LargeFileIsByteIdenticalWithOneConnectionClose) {
  const unsigned short port = StartProxy();
  const std::string answer = Fetch(port, Get(m_nginx.Port(), "/big.bin", "Connection: keep-alive\r\n"));
  const std::string head = HeadOf(answer);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  // The client asked for keep-alive and the origin has a header of its own, yet the client must
  // see just the one line that announces the close.
  EXPECT_EQ(CountOf(head, "Connection:"), 1u) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kFileSize)), std::string::npos);
  // Compared inside EXPECT_TRUE, so a failure prints the size and not two bodies of 50 MiB.
  EXPECT_TRUE(BodyOf(answer) == m_file) << "body of " << BodyOf(answer).size() << " bytes differs";
  // The client can see the end of the body before the channel is done, so the counters are read
  // only once the channel has gone.
  ASSERT_TRUE(WaitFor([&] { return NoChannels(); }));
  EXPECT_EQ(m_counts.ends.load(), 1);
  // Cancel is called after a normal end too: it is the one last call a content handler gets, and
  // EndContent alone tells a complete body from a broken one.
  EXPECT_EQ(m_counts.cancels.load(), 1);
}

TEST_F(HttpProxyNginxTest, RangeRequestGivesPartialContent) {
  const unsigned short port = StartProxy();
  const uint64_t first = 40000000, last = 40100000;
  const std::string answer = Fetch(port, Get(m_nginx.Port(), "/big.bin",
                                             "Range: bytes=" + std::to_string(first) + "-" +
                                                 std::to_string(last) + "\r\n"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 206");
  EXPECT_NE(HeadOf(answer).find("Content-Range: bytes 40000000-40100000/52428800"), std::string::npos);
  // Both ends of a byte range are included, so 40000000 to 40100000 is 100001 bytes, hence the +
  // 1.
  EXPECT_TRUE(BodyOf(answer) == m_file.substr(first, last - first + 1));
}

// The answer to HEAD announces the full length but has no body. A relay that went by
// Content-Length alone would wait for 50 MiB that do not come. The content handler still sees its
// end.
TEST_F(HttpProxyNginxTest, HeadRequestEndsWithoutWaitingForABody) {
  const unsigned short port = StartProxy();
  const std::string answer =
      Fetch(port, "HEAD /big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nginx.Port()) + "\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(answer), "");
  EXPECT_EQ(m_counts.ends.load(), 1);
}

TEST_F(HttpProxyNginxTest, SlowClientPausesOriginReadsWithBoundedMemory) {
  const unsigned short port = StartProxy();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 64 * 1024;
  // Set before connecting, as the window is agreed on with the connection. A small receive buffer
  // keeps the system from taking in much of the file for a client that does not read.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(SendAll(fd, Get(m_nginx.Port(), "/big.bin")));

  // The client reads nothing: the relay must stop reading the origin.
  HttpProxy::ChannelStats stats;
  ASSERT_TRUE(WaitFor([&] {
    auto all = m_proxy->GetChannelStatsForTesting();
    if (all.size() != 1) return false;
    // Copied on the proxy's thread, so the checks below look at the same moment in which the pause
    // was seen.
    stats = all[0];
    return stats.backPressurePauses > 0;
  }));
  // Reading pauses only after the limit has been passed. What waits can therefore exceed
  // kMaxWaitingBytes, but by no more than one content buffer.
  EXPECT_GT(stats.waitingBytes, HttpProxyBodyRelay::kMaxWaitingBytes);
  EXPECT_LE(stats.waitingBytes, HttpProxyBodyRelay::kMaxWaitingBytes + HttpProxyBodyRelay::kContentBufferSize);
  EXPECT_LT(stats.contentReceived, kFileSize);
  // Still bounded while the client stays put.
  auto again = m_proxy->GetChannelStatsForTesting();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_LE(again[0].waitingBytes, HttpProxyBodyRelay::kMaxWaitingBytes + HttpProxyBodyRelay::kContentBufferSize);
  EXPECT_LT(again[0].contentReceived, kFileSize);

  std::string answer;
  // As the client reads, the waiting bytes drain and the relay has to resume the origin. If it
  // stayed paused, this would run into the time limit.
  ASSERT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  EXPECT_TRUE(BodyOf(answer) == m_file);
}

TEST_F(HttpProxyTest, OriginClosingMidBodyClosesTheClientAndCancelsOnce) {
  // Announces 100000 bytes, sends 40000 and closes.
  ScriptedOrigin origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n") + std::string(40000, 'x');
  });
  const unsigned short port = StartProxy();
  bool closed = false;
  const std::string answer = Fetch(port, Get(origin.Port(), "/cut"), &closed);
  EXPECT_TRUE(closed);
  // What did arrive is passed on, and the early close is how the client learns that the body is
  // short.
  EXPECT_EQ(BodyOf(answer).size(), 40000u);
  ASSERT_TRUE(WaitFor([&] { return NoChannels(); }));
  EXPECT_EQ(m_counts.begins.load(), 1);
  // No EndContent for a body that was cut off, so a handler does not take it for complete; the
  // cancel is its only end.
  EXPECT_EQ(m_counts.ends.load(), 0);
  EXPECT_EQ(m_counts.cancels.load(), 1);
}

TEST_F(HttpProxyTest, BodyEndsAtContentLengthOrAtCloseWithoutOne) {
  // "/counted" has a length, and the five bytes after it are left out. "/open" has none, so its
  // body runs until the origin closes, in spite of the keep-alive it announces.
  ScriptedOrigin origin([](const std::string& request) {
    if (request.find("/counted") != std::string::npos) {
      // More than announced: the extra bytes are not part of the body.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") + std::string(1000, 'a') +
             "EXTRA";
    }
    return std::string("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nX: y\r\nconnection: Upgrade\r\n\r\n") +
           std::string(5000, 'b');
  });
  const unsigned short port = StartProxy();
  EXPECT_EQ(BodyOf(Fetch(port, Get(origin.Port(), "/counted"))), std::string(1000, 'a'));
  const std::string open = Fetch(port, Get(origin.Port(), "/open"));
  EXPECT_EQ(BodyOf(open), std::string(5000, 'b'));
  // Both of the origin's Connection headers give way to one.
  EXPECT_EQ(CountOf(HeadOf(open), "Connection"), 1u) << HeadOf(open);
  ASSERT_TRUE(WaitFor([&] { return NoChannels(); }));
  // Both ways of ending count as a complete body.
  EXPECT_EQ(m_counts.ends.load(), 2);
}

TEST_F(HttpProxyTest, Ipv6LiteralHostReachesAnIpv6Origin) {
  ScriptedOrigin origin([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"); },
                        true);
  if (!origin.Ok()) GTEST_SKIP() << "no IPv6 loopback";
  const unsigned short port = StartProxy();
  const std::string answer =
      Fetch(port, "GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(origin.Port()) + "\r\n\r\n");
  EXPECT_EQ(BodyOf(answer), "v6");
  ASSERT_EQ(origin.Requests().size(), 1u);
  // The brackets are taken off to connect but stay in the Host line that goes upstream.
  EXPECT_NE(origin.Requests()[0].find("Host: [::1]:"), std::string::npos);
}

TEST_F(HttpProxyTest, UnreachableOriginAsksTheResponseHandlerAndCloses) {
  // A port on which nothing listens, so the connection is refused at once and no time limit is
  // involved.
  const unsigned short dead = testing_support::LoopbackServer::FreePort();
  const unsigned short port = StartProxy();
  bool closed = false;
  EXPECT_EQ(Fetch(port, Get(dead, "/x"), &closed), "");
  EXPECT_TRUE(closed);
  // The response handler is asked once, which is its chance to offer another server. This one does
  // not, and the client sees just the close.
  EXPECT_EQ(m_counts.responseErrors.load(), 1);
}

// A client that goes away while its request waits for upstream ends the
// channel at once, whatever it sent past its request: the attempt goes and
// the content handler is cancelled. The clock stands still, so no time-out
// is what ends it.
TEST_F(HttpProxyTest, AClientThatLeavesWhileUpstreamWorksEndsTheChannel) {
  testing_support::FakeClock clock;
  // An origin that takes connections into its backlog and never answers.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The socket listens but nothing accepts. The system still completes the connection, so the
  // proxy can send its request and then waits for an answer.
  ASSERT_TRUE(silent >= 0 && bind(silent, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length) == 0 && listen(silent, 16) == 0);
  const unsigned short port = StartProxy();
  // The second round leaves bytes after the request. If they stayed unread in front of the
  // client's close, the close could go unnoticed.
  for (const std::string& past : {std::string(), std::string("GET /pipelined HTTP/1.1\r\n\r\n")}) {
    // The counters run on through both rounds, so each one compares with its own starting value.
    const int cancels = m_counts.cancels.load();
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, Get(ntohs(address.sin_port), "/held") + past);
    const bool waiting = WaitFor([&] {
      const std::vector<HttpProxy::ChannelStats> all = m_proxy->GetChannelStatsForTesting();
      // Waits until the request is upstream; a client that closed earlier would test another
      // state.
      return all.size() == 1 && all[0].state == HttpProxyChannel::kReadingResponse;
    });
    // Closing comes before the ASSERT, so the descriptor is released even when the wait has
    // failed.
    close(fd);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(WaitFor([&] { return NoChannels(); })) << past;
    EXPECT_EQ(m_counts.cancels.load(), cancels + 1) << past;
  }
  // The client left and the origin did nothing wrong, so the response handler is not asked for
  // another server.
  EXPECT_EQ(m_counts.responseErrors.load(), 0);
  close(silent);
}

// Retries the first failure with a Host that names nothing.
class BadRetryHandler : public quorvex::HttpProxyRequestHandler {
 public:
  // Holds the state for one request: it asks for a single retry and rejects after that, so a
  // failing retry cannot go round forever.
  class Response : public testing_support::PassResponseHandler {
   public:
    using PassResponseHandler::PassResponseHandler;
    int ProcessResponseError(HttpRequestHeader& request) override {
      // Called for its counting, which the test reads; the result is replaced by the ones below.
      PassResponseHandler::ProcessResponseError(request);
      if (m_retried) return kReject;
      m_retried = true;
      // Blanks are not allowed in a host name, so the retry fails at the check of the host and not
      // at a lookup.
      request.SetHeader("Host", "no such host");
      return kRetry;
    }

   private:
    bool m_retried = false;
  };
  explicit BadRetryHandler(HandlerCounts* counts) : m_counts(counts) {}
  int ProcessRequest(HttpRequestHeader&, HttpResponseHeader&,
                     SmartPointer<quorvex::HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<quorvex::HttpProxyContentHandler>* contentHandler) override {
    *responseHandler = new Response(m_counts);
    *contentHandler = new testing_support::CopyContentHandler(m_counts);
    return kForward;
  }

 private:
  HandlerCounts* m_counts;
};

// A retry that can no longer go anywhere is refused as a first request
// would be, while the client is watched for leaving: it gets the status,
// then its end of the connection ends the channel.
TEST(HttpProxyRetryTest, ARetryWithABadHostIsRefusedWithAStatus) {
  HandlerCounts counts;
  SmartPointer<HttpProxy> proxy = HttpProxy::Create();
  proxy->AddRequestHandler(new BadRetryHandler(&counts));
  ASSERT_TRUE(proxy->Start());
  bool closed = false;
  const std::string answer =
      Fetch(proxy->GetListenAddress().Port(), Get(testing_support::LoopbackServer::FreePort(), "/x"), &closed);
  EXPECT_TRUE(closed);
  // The same form as the refusal of a bad first request. It is still possible because nothing of
  // an answer has gone to the client yet.
  EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The refused retry does not count as a second failure, so the response handler is asked no
  // further.
  EXPECT_EQ(counts.responseErrors.load(), 1);
  EXPECT_EQ(counts.begins.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return proxy->GetChannelStatsForTesting().empty(); }));
  proxy->Stop();
}

TEST_F(HttpProxyTest, WatchdogClosesAChannelWithoutProgress) {
  testing_support::FakeClock clock;
  // Set before the proxy starts, so it already holds for the first channel.
  m_proxy->SetWatchdogPeriod(5000);
  const unsigned short port = StartProxy();
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return m_proxy->GetChannelStatsForTesting().size() == 1; }));
  clock.AdvanceMillis(4000);
  // Not yet: the period has not passed.
  testing_support::SyncLoop(HttpProxy::GetThread());
  EXPECT_EQ(m_proxy->GetChannelStatsForTesting().size(), 1u);
  // 4000 + 1000 reaches the period of 5000 ms, and the channel, which has not seen a byte, is
  // closed without an answer.
  clock.AdvanceMillis(1000);
  std::string answer;
  EXPECT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(WaitFor([&] { return NoChannels(); }));
}

TEST_F(HttpProxyNginxTest, ManyParallelChannelsWithRandomStops) {
  const unsigned short port = StartProxy();
  constexpr int kClients = 200;
  // A fixed seed, so each run has the same mix of clients.
  std::mt19937 generator(2026);
  struct Client {
    int fd = -1;
    size_t stopAfter = 0;
    size_t received = 0;
  };
  std::vector<Client> clients(kClients);
  const std::string request = Get(m_nginx.Port(), "/big.bin");
  for (Client& client : clients) {
    client.fd = ConnectTo(port);
    ASSERT_GE(client.fd, 0);
    // One thread reads for all 200 clients, so no read may block; a client with nothing to read
    // gives EAGAIN and the loop goes on.
    fcntl(client.fd, F_SETFL, O_NONBLOCK);
    // Some stop before the head, some in the body, some read a lot.
    const int kind = static_cast<int>(generator() % 4);
    // One kind in four stops at 0 bytes, one after 100 to 1099, and the other two anywhere below 1
    // MiB.
    client.stopAfter = kind == 0 ? 0 : kind == 1 ? 100 + generator() % 1000 : generator() % (1u << 20);
    // Clients that expect data must send a request. Of those that stop at 0 about half send one,
    // so some channels end before a handler was asked.
    if (client.stopAfter > 0 || generator() % 2) SendAll(client.fd, request);
  }
  std::vector<char> buffer(1 << 16);
  const int64_t deadline = NowMs() + kWaitMs;
  int open = kClients;
  while (open > 0 && NowMs() < deadline) {
    std::vector<pollfd> entries;
    for (Client& client : clients) {
      if (client.fd >= 0) entries.push_back({client.fd, POLLIN, 0});
    }
    // Only a pause until something can be read: the loop below tries all open clients and does not
    // look at the results.
    poll(entries.data(), entries.size(), 100);
    for (Client& client : clients) {
      if (client.fd < 0) continue;
      // Checked before reading, so a client with a limit of 0 closes in the first round without
      // receiving anything.
      if (client.received >= client.stopAfter) {
        close(client.fd);
        client.fd = -1;
        --open;
        continue;
      }
      ssize_t n = recv(client.fd, buffer.data(), buffer.size(), 0);
      if (n > 0) client.received += static_cast<size_t>(n);
      // The end of the stream or a real error also finishes a client, so open counts down in both
      // places and the loop can end.
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        close(client.fd);
        client.fd = -1;
        --open;
      }
    }
  }
  EXPECT_EQ(open, 0);
  ASSERT_TRUE(WaitFor([&] { return NoChannels(); }));
  // Every channel that took a request cancelled its handler exactly once.
  EXPECT_EQ(m_counts.cancels.load(), m_counts.requests.load());
}

TEST_F(HttpProxyNginxTest, CancelTasksEndsTransfersAndKeepsListening) {
  const unsigned short port = StartProxy();
  int fd = ConnectTo(port);
  ASSERT_TRUE(SendAll(fd, Get(m_nginx.Port(), "/big.bin")));
  ASSERT_TRUE(WaitFor([&] {
    auto all = m_proxy->GetChannelStatsForTesting();
    // The client reads nothing yet, so the transfer of 50 MiB is still under way when this state
    // is seen.
    return all.size() == 1 && all[0].state == HttpProxyChannel::kRelayingBody;
  }));
  m_proxy->CancelTasks();
  std::string answer;
  EXPECT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  // The answer includes its head and is still smaller than the file, so the transfer was cut off.
  EXPECT_LT(answer.size(), kFileSize);
  EXPECT_EQ(m_counts.cancels.load(), 1);
  // The listener is untouched: the same port serves a new request from start to end.
  EXPECT_EQ(BodyOf(Fetch(port, Get(m_nginx.Port(), "/small.txt"))), "hello through the proxy\n");
}

// Sends the first answer's request to a second origin as a fallback, and
// detaches or passes the second one; the content handler takes half of every
// offer.
class FallbackHandlers : public quorvex::HttpProxyRequestHandler {
 public:
  // Keeps a bare pointer to its owner, so the owner must outlive the request; the tests hold it in
  // a smart pointer of their own.
  class Response : public quorvex::HttpProxyResponseHandler {
   public:
    Response(FallbackHandlers* owner) : m_owner(owner) {}
    int ProcessResponse(HttpRequestHeader& request, HttpResponseHeader&) override {
      // The flag travels with the request. It marks the second round, and without it the answer of
      // the fallback origin would be sent round again.
      if (!request.IsFallback()) {
        request.SetHeader("Host", "127.0.0.1:" + std::to_string(m_owner->fallbackPort));
        request.SetFallback(true);
        return kRetry;
      }
      return m_owner->detach ? kDetach : kPass;
    }

   private:
    FallbackHandlers* m_owner;
  };
  class HalfContent : public testing_support::CopyContentHandler {
   public:
    using CopyContentHandler::CopyContentHandler;
    bool ProcessContent(const uint8_t* data, size_t length, size_t* consumed, const uint8_t** output,
                        size_t* outputLength) override {
      // A single byte is taken whole, since half of it would be 0 and the relay would make no
      // progress. From an offer of 10 bytes 5 are taken, and the rest has to be offered again
      // together with what follows.
      const size_t half = length > 1 ? length / 2 : length;
      CopyContentHandler::ProcessContent(data, half, consumed, output, outputLength);
      return true;
    }
  };

  int ProcessRequest(HttpRequestHeader&, HttpResponseHeader&,
                     SmartPointer<quorvex::HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<quorvex::HttpProxyContentHandler>* contentHandler) override {
    ++counts.requests;
    *responseHandler = new Response(this);
    *contentHandler = new HalfContent(&counts);
    return kForward;
  }

  // The two settings are read on the proxy's thread, so tests fill them in before they start the
  // proxy.
  unsigned short fallbackPort = 0;
  bool detach = false;
  HandlerCounts counts;
};

TEST(HttpProxyRelayTest, RetryGoesToTheFallbackAndAHalfConsumingHandlerStillGetsEveryByte) {
  const std::string body = RandomBytes(1500000, 3);
  ScriptedOrigin first([](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\n\r\n"); });
  ScriptedOrigin fallback([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  SmartPointer<FallbackHandlers> handlers(new FallbackHandlers());
  handlers->fallbackPort = fallback.Port();
  // Declared before the proxy, which is given only its address, and so destroyed after it.
  LogRecordingDelegate delegate;
  SmartPointer<HttpProxy> proxy = HttpProxy::Create();
  proxy->SetDelegate(&delegate);
  proxy->AddRequestHandler(handlers.get());
  ASSERT_TRUE(proxy->Start());
  const std::string answer = Fetch(proxy->GetListenAddress().Port(), Get(first.Port(), "/media?id=1"));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  // The handler left half of its offers unread, so an equal body shows that the relay kept the
  // remainder in order and lost nothing at the end.
  EXPECT_TRUE(BodyOf(answer) == body);
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_EQ(fallback.Connections(), 1);
  ASSERT_EQ(fallback.Requests().size(), 1u);
  EXPECT_NE(fallback.Requests()[0].find("Host: 127.0.0.1:" + std::to_string(fallback.Port())), std::string::npos);
  // The line names the URL of the first origin, where the request was meant to go, and not the
  // fallback it is sent to.
  EXPECT_EQ(delegate.Lines(), (std::vector<std::string>{"fallback to mellic http://127.0.0.1:" +
                                                        std::to_string(first.Port()) + "/media?id=1"}));
  proxy->Stop();
}

TEST(HttpProxyRelayTest, DetachSendsTheHeadThenFeedsTheWholeBodyToTheHandlerAlone) {
  const std::string body = RandomBytes(800000, 4);
  ScriptedOrigin first([](const std::string&) { return std::string("HTTP/1.1 503 Busy\r\n\r\n"); });
  ScriptedOrigin fallback([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  SmartPointer<FallbackHandlers> handlers(new FallbackHandlers());
  handlers->fallbackPort = fallback.Port();
  // The only difference to the test above: the second answer detaches the client instead of being
  // passed on.
  handlers->detach = true;
  SmartPointer<HttpProxy> proxy = HttpProxy::Create();
  proxy->AddRequestHandler(handlers.get());
  ASSERT_TRUE(proxy->Start());
  const std::string answer = Fetch(proxy->GetListenAddress().Port(), Get(first.Port(), "/d"));
  EXPECT_EQ(BodyOf(answer), "");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  // The client is closed after the head, so Fetch returns while the body is still arriving. The
  // cancel comes when the channel ends, and only then are the other counters final.
  ASSERT_TRUE(WaitFor([&] { return handlers->counts.cancels.load() == 1; }));
  EXPECT_EQ(handlers->counts.bodyBytes.load(), static_cast<long long>(body.size()));
  EXPECT_EQ(handlers->counts.ends.load(), 1);
  proxy->Stop();
}

// Takes nothing while held, then everything; records the size of each offer.
class HoldingContent : public testing_support::CopyContentHandler {
 public:
  using CopyContentHandler::CopyContentHandler;
  bool ProcessContent(const uint8_t* data, size_t length, size_t* consumed, const uint8_t** output,
                      size_t* outputLength) override {
    {
      // Offers arrive on the proxy's thread while the test reads the list on its own.
      std::lock_guard<std::mutex> lock(mutex);
      offers.push_back(length);
    }
    if (hold) {
      *consumed = 0;
      *output = nullptr;
      *outputLength = 0;
      // True with nothing consumed is no error. It tells the relay to keep the bytes and offer
      // them again.
      return true;
    }
    return CopyContentHandler::ProcessContent(data, length, consumed, output, outputLength);
  }
  std::vector<size_t> Offers() {
    std::lock_guard<std::mutex> lock(mutex);
    return offers;
  }
  std::atomic<bool> hold{true};
  std::mutex mutex;
  std::vector<size_t> offers;
};

// Gives its one content handler to the request, so that the test can watch the offers and release
// the hold from outside. This suits a single request at a time.
class HoldingHandler : public quorvex::HttpProxyRequestHandler {
 public:
  int ProcessRequest(HttpRequestHeader&, HttpResponseHeader&,
                     SmartPointer<quorvex::HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<quorvex::HttpProxyContentHandler>* contentHandler) override {
    *responseHandler = new testing_support::PassResponseHandler(&counts);
    *contentHandler = content.get();
    return kForward;
  }
  HandlerCounts counts;
  SmartPointer<HoldingContent> content{new HoldingContent(&counts)};
};

TEST(HttpProxyRelayTest, FullBufferIsOfferedAgainEverySecondUntilTheHandlerTakesIt) {
  testing_support::FakeClock clock;
  // Larger than the content buffer, so that the buffer can fill up while the handler takes
  // nothing.
  const std::string body = RandomBytes(600000, 9);
  ScriptedOrigin origin([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  SmartPointer<HoldingHandler> handler(new HoldingHandler());
  SmartPointer<HttpProxy> proxy = HttpProxy::Create();
  proxy->AddRequestHandler(handler.get());
  ASSERT_TRUE(proxy->Start());
  int fd = ConnectTo(proxy->GetListenAddress().Port());
  ASSERT_TRUE(SendAll(fd, Get(origin.Port(), "/held")));
  const size_t full = HttpProxyBodyRelay::kContentBufferSize;
  ASSERT_TRUE(WaitFor([&] {
    auto offers = handler->content->Offers();
    // Earlier offers may be smaller while the body arrives. A full one means that the relay can
    // read no more from the origin.
    return !offers.empty() && offers.back() == full;
  }));
  const size_t before = handler->content->Offers().size();
  testing_support::SyncLoop(HttpProxy::GetThread());
  // The clock stands still, so the count may not grow. A relay that offered the same bytes again
  // at once would keep the thread busy.
  EXPECT_EQ(handler->content->Offers().size(), before);
  clock.AdvanceMillis(1000);
  // One second brings exactly one new offer, again with the full buffer.
  ASSERT_TRUE(WaitFor([&] { return handler->content->Offers().size() == before + 1; }));
  EXPECT_EQ(handler->content->Offers().back(), full);

  // Released first, then the clock moves, so the next timed offer finds a handler that takes it.
  // The rest of the body flows on from there.
  handler->content->hold = false;
  clock.AdvanceMillis(1000);
  std::string answer;
  ASSERT_TRUE(ReadToClose(fd, &answer));
  close(fd);
  EXPECT_TRUE(BodyOf(answer) == body);
  proxy->Stop();
}

// ---------------------------------------------------------------------------
// Upstream proxies and TLS

// Hands out settings from a script, counting prompts.
class ScriptedDelegate : public quorvex::HttpProxyDelegate {
 public:
  std::vector<ProxySocketStream::ProxySetting> OnHttpProxyQueryProxySettings(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mutex);
    urls.push_back(url);
    return settings;
  }
  // Changes the password in all settings, as a user would in a dialog. The corrected ones reach
  // the proxy through the settings, so the failed request can be tried again.
  void OnHttpProxyNeedProxyAuthentication(const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++prompts;
    if (!requests.empty()) realm = requests[0].realm;
    for (auto& setting : settings) setting.password = passwordAfterPrompt;
  }
  void OnHttpProxyNeedLogMsg(const std::string&, const std::string&) override {}

  // The callbacks come from the proxy's thread, and the mutex keeps them from touching these
  // fields at the same time.
  std::mutex mutex;
  std::vector<ProxySocketStream::ProxySetting> settings;
  std::string passwordAfterPrompt;
  int prompts = 0;
  std::string realm;
  std::vector<std::string> urls;
};

// Squid and tinyproxy are started with the user "media" in these tests, so only the password
// decides whether the setting works.
ProxySocketStream::ProxySetting HttpProxySetting(unsigned short port, const std::string& password) {
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
  setting.host = "127.0.0.1";
  setting.port = port;
  setting.userName = "media";
  setting.password = password;
  return setting;
}

TEST_F(HttpProxyNginxTest, ProxyAuthenticationFromSettingsThenDelegateThenClient) {
  TempDir squidDir;
  testing_support::Squid squid;
  ASSERT_TRUE(squid.Start(squidDir.path(), "media", "s3cret"));
  ScriptedDelegate delegate;
  m_proxy->SetDelegate(&delegate);
  const unsigned short port = StartProxy();

  // Right credentials in the settings: answered without a prompt.
  delegate.settings = {HttpProxySetting(squid.Port(), "s3cret")};
  // The origin's port is named as Host, but the request goes through squid, as the settings say.
  std::string answer = Fetch(port, Get(m_nginx.Port(), "/small.txt"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(BodyOf(answer), "hello through the proxy\n");
  EXPECT_EQ(delegate.prompts, 0);
  // The delegate is asked with the full URL of the request and could choose a proxy by it.
  EXPECT_EQ(delegate.urls.front(), "http://127.0.0.1:" + std::to_string(m_nginx.Port()) + "/small.txt");

  // Wrong ones: the second 407 asks the delegate, which fixes them.
  delegate.settings = {HttpProxySetting(squid.Port(), "wrong")};
  delegate.passwordAfterPrompt = "s3cret";
  answer = Fetch(port, Get(m_nginx.Port(), "/small.txt"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(delegate.prompts, 1);

  // Still wrong after the prompt: the third 407 reaches the client.
  delegate.settings = {HttpProxySetting(squid.Port(), "wrong")};
  delegate.passwordAfterPrompt = "still wrong";
  answer = Fetch(port, Get(m_nginx.Port(), "/small.txt"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 407");
  EXPECT_EQ(CountOf(HeadOf(answer), "Connection: close"), 1u);
  // The count runs on from the case before, so 2 means one more prompt. A wrong password leads to
  // a single question and not to a loop of them.
  EXPECT_EQ(delegate.prompts, 2);
  EXPECT_EQ(delegate.realm, "talvo-test");
}

// Adds a second proxy whose handler marks requests as secure. Clients still speak plain HTTP to
// it, and TLS is used only on the way to the origin.
class HttpProxyTlsTest : public HttpProxyTest {
 protected:
  // One CA per process: the TLS library reads the system anchors once.
  static void SetUpTestSuite() {
    s_certificates = testing_support::ProcessTestCertificates();
    // Tested for null first, because the issuing call uses the certificates. The second one comes
    // from the same authority but names another host.
    s_ready = s_certificates &&
              testing_support::IssueServerCertificate(*s_certificates, "other", {"other.example"}, {},
                                                      s_other);
  }
  void SetUp() override {
    // Without certificates nothing below makes sense, so the test stops here.
    ASSERT_TRUE(s_ready);
    HttpProxyTest::SetUp();
    m_file = RandomBytes(3u << 20, 7);
    WriteFile(m_dir.path() + "/file.bin", m_file);
    m_secure = SmartPointer<HttpProxy>(HttpProxy::Create());
    m_secure->AddRequestHandler(new ForwardRequestHandler(&m_counts, "/", true));
  }
  // The certificate is the test's choice, either the one that fits the origin or the one for
  // another name.
  void StartNginx(const std::string& chain, const std::string& key) {
    Nginx::Options options;
    options.root = m_dir.path();
    options.certificate = chain;
    options.key = key;
    ASSERT_TRUE(m_nginx.Start(m_dir.path(), options));
  }
  void TearDown() override {
    if (m_secure) m_secure->Stop();
    HttpProxyTest::TearDown();
  }
  static inline const testing_support::TestCertificates* s_certificates = nullptr;
  static inline testing_support::TestCertificates s_other;
  static inline bool s_ready = false;
  TempDir m_dir;
  std::string m_file;
  Nginx m_nginx;
  SmartPointer<HttpProxy> m_secure;
};

TEST_F(HttpProxyTlsTest, VerifiedTlsUpstreamDirectAndThroughConnect) {
  StartNginx(s_certificates->serverChain, s_certificates->serverKey);
  ASSERT_TRUE(m_secure->Start());
  const unsigned short port = m_secure->GetListenAddress().Port();
  // The certificate names localhost and 127.0.0.1.
  std::string answer =
      Fetch(port, "GET /file.bin HTTP/1.1\r\nHost: localhost:" + std::to_string(m_nginx.TlsPort()) + "\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(BodyOf(answer) == m_file);

  testing_support::Tinyproxy tinyproxy;
  ASSERT_TRUE(tinyproxy.Start(m_nginx.TlsPort(), "media", "s3cret"));
  ScriptedDelegate delegate;
  delegate.settings = {HttpProxySetting(tinyproxy.Port(), "s3cret")};
  m_secure->SetDelegate(&delegate);
  // This request goes through tinyproxy, which opens a tunnel to the TLS port; inside it the
  // certificate is checked against 127.0.0.1.
  answer = Fetch(port, Get(m_nginx.TlsPort(), "/file.bin"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(BodyOf(answer) == m_file);
  // The scheme is https although the client sent a plain request, because the handler marked it as
  // secure.
  EXPECT_EQ(delegate.urls.back(), "https://127.0.0.1:" + std::to_string(m_nginx.TlsPort()) + "/file.bin");
  EXPECT_EQ(delegate.prompts, 0);
}

TEST_F(HttpProxyTlsTest, ConnectAuthenticationFromSettingsThenDelegateThenClient) {
  StartNginx(s_certificates->serverChain, s_certificates->serverKey);
  ASSERT_TRUE(m_secure->Start());
  const unsigned short port = m_secure->GetListenAddress().Port();
  // Unlike tinyproxy, squid answers wrong credentials with 407 again.
  TempDir squidDir;
  testing_support::Squid squid;
  ASSERT_TRUE(squid.Start(squidDir.path(), "media", "s3cret"));
  ScriptedDelegate delegate;
  m_secure->SetDelegate(&delegate);

  // Wrong credentials in the settings: the failed tunnel asks the delegate,
  // which fixes them.
  delegate.settings = {HttpProxySetting(squid.Port(), "wrong")};
  delegate.passwordAfterPrompt = "s3cret";
  // The 407 now answers the CONNECT and not the request itself, since nothing can be sent to the
  // origin before the tunnel stands.
  std::string answer = Fetch(port, Get(m_nginx.TlsPort(), "/file.bin"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(BodyOf(answer) == m_file);
  EXPECT_EQ(delegate.prompts, 1);

  // Still wrong after the prompt: the proxy's 407 reaches the client.
  delegate.settings = {HttpProxySetting(squid.Port(), "wrong")};
  delegate.passwordAfterPrompt = "still wrong";
  bool closed = false;
  answer = Fetch(port, Get(m_nginx.TlsPort(), "/file.bin"), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 407");
  // The client needs the challenge as well as the status, or it could not ask its user for the
  // right credentials.
  EXPECT_NE(HeadOf(answer).find("Proxy-Authenticate: Basic realm=\"talvo-test\""), std::string::npos);
  EXPECT_EQ(CountOf(HeadOf(answer), "Connection: close"), 1u);
  // Its page came whole with it.
  EXPECT_NE(BodyOf(answer).find("</html>"), std::string::npos);
  EXPECT_EQ(delegate.prompts, 2);
  EXPECT_EQ(delegate.realm, "talvo-test");
}

TEST_F(HttpProxyTlsTest, CertificateForAnotherNameIsRefused) {
  // The certificate is from the test authority but names other.example, so only the comparison
  // with the host can turn it down.
  StartNginx(s_other.serverChain, s_other.serverKey);
  ASSERT_TRUE(m_secure->Start());
  const unsigned short port = m_secure->GetListenAddress().Port();
  bool closed = false;
  const std::string answer = Fetch(port, Get(m_nginx.TlsPort(), "/file.bin"), &closed);
  EXPECT_TRUE(closed);
  // The client gets no byte of an answer. The failed handshake is treated like an origin that
  // cannot be reached: the response handler is asked once and no content is begun.
  EXPECT_EQ(answer, "");
  EXPECT_EQ(m_counts.responseErrors.load(), 1);
  EXPECT_EQ(m_counts.begins.load(), 0);
}

}  // namespace
