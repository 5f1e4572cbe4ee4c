// Connection caps, idle time-outs, the process's buffer budget and the
// accept back-off of the loopback HTTP server and proxy, tried as a hostile
// local client would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/Socket.h"
#include "mellic/HttpBufferBudget.h"
#include "mellic/HttpConnectionLimits.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyChannel.h"
#include "mellic/HttpServer.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/FreshProcess.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/HttpProxyTestHandlers.h"
#include "testing/servers/HttpServerTestHandlers.h"
#include "testing/servers/LoopbackHttp.h"
#include "testing/servers/Nginx.h"

namespace {

using quorvex::Closure;
using quorvex::HttpBufferBudget;
using quorvex::HttpProxy;
using quorvex::HttpProxyChannel;
using quorvex::HttpProxyRequestReader;
using quorvex::HttpRequestHeader;
using quorvex::HttpServer;
using quorvex::HttpServerContentHandler;
using quorvex::HttpServerRequestHandler;
using quorvex::SmartPointer;
using quorvex::SocketStream;
using quorvex::SocketThread;
using testing_support::FixedHeadContent;

constexpr int kWaitMs = 60000;

// The process's budget limit for one test; the old one comes back after.
class ScopedBudgetLimit {
 public:
  explicit ScopedBudgetLimit(uint64_t bytes) : m_previous(HttpBufferBudget::Global().GetLimit()) {
    HttpBufferBudget::Global().SetLimit(bytes);
  }
  ~ScopedBudgetLimit() { HttpBufferBudget::Global().SetLimit(m_previous); }

 private:
  uint64_t m_previous;
};

uint64_t BudgetUsed() { return HttpBufferBudget::Global().GetUsed(); }

// Stops server (Stop waits for its thread) and lets go of it here, which
// ends the shared thread before the next test.
void StopAndRelease(SmartPointer<HttpServer>& server) {
  server->Stop();
  server = nullptr;
}

// Connections and requests through testing/servers/LoopbackHttp.h.
int Connect(unsigned short port, int receiveBuffer = 0) { return testing_support::ConnectLoopback(port, receiveBuffer); }
using testing_support::SendAll;

// Sends what the connection takes without waiting.
void SendWhatFits(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// True once the peer closed (an end or a reset) within the bound; what came
// before goes to received.
bool WaitForClose(int fd, std::string* received = nullptr) {
  return testing_support::ReadUntilClosed(fd, received, kWaitMs);
}

// Reads every connection at once until each has closed; their answers, or
// empty ones past the bound.
std::vector<std::string> ReadAllToClose(const std::vector<int>& fds) {
  std::vector<std::string> answers(fds.size());
  std::vector<pollfd> entries;
  for (int fd : fds) entries.push_back({fd, POLLIN, 0});
  std::vector<char> buffer(1 << 16);
  size_t open = fds.size();
  while (open > 0) {
    if (poll(entries.data(), entries.size(), kWaitMs) <= 0) return {};
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].fd < 0 || !(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(entries[i].fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        answers[i].append(buffer.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != ECONNRESET) continue;
      entries[i].fd = -1;
      --open;
    }
  }
  return answers;
}

std::string BodyOf(const std::string& answer) { return testing_support::BodyOfAnswer(answer); }

size_t CountLines(const testing_support::LogCapture& log, const std::string& text) {
  const std::vector<std::string> lines = log.Lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

const std::string kHalfHead = "GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'p');

// ---------------------------------------------------------------------------
// The budget on its own

TEST(HttpBufferBudgetTest, ReservationsStayWithinTheLimitAndGiveBytesBack) {
  HttpBufferBudget budget(1000);
  {
    HttpBufferBudget::Reservation first(budget);
    HttpBufferBudget::Reservation second(budget);
    EXPECT_TRUE(first.Resize(600));
    // Refused growth keeps what was held.
    EXPECT_FALSE(second.Resize(500));
    EXPECT_EQ(second.Held(), 0u);
    EXPECT_TRUE(second.Resize(400));
    EXPECT_FALSE(second.Resize(401));
    EXPECT_EQ(second.Held(), 400u);
    EXPECT_EQ(budget.GetUsed(), 1000u);
    EXPECT_TRUE(first.Resize(100));
    EXPECT_EQ(budget.GetUsed(), 500u);
    // A lower limit takes nothing back, and nothing grows above it.
    budget.SetLimit(300);
    EXPECT_EQ(budget.GetUsed(), 500u);
    EXPECT_FALSE(first.Resize(101));
    EXPECT_TRUE(second.Resize(0));
    EXPECT_TRUE(first.Resize(300));
  }
  EXPECT_EQ(budget.GetUsed(), 0u);
}

TEST(HttpBufferBudgetTest, WaitersAreServedInOrderOnceTheirBytesFit) {
  HttpBufferBudget budget(1000);
  std::vector<std::string> ran;
  auto note = [&ran](const char* name) { return [&ran, name] { ran.push_back(name); }; };
  HttpBufferBudget::Reservation holder(budget);
  ASSERT_TRUE(holder.Resize(1000));
  HttpBufferBudget::Reservation big(budget);
  HttpBufferBudget::Reservation small(budget);
  HttpBufferBudget::Reservation gone(budget);
  {
    HttpBufferBudget::Reservation dies(budget);
    EXPECT_TRUE(big.WaitForRoom(300, note("big")));
    EXPECT_TRUE(small.WaitForRoom(100, note("small")));
    EXPECT_TRUE(gone.WaitForRoom(50, note("gone")));
    EXPECT_TRUE(dies.WaitForRoom(50, note("dies")));
    // Beyond the limit itself: nothing is kept.
    EXPECT_FALSE(HttpBufferBudget::Reservation(budget).WaitForRoom(1001, note("never")));
    EXPECT_EQ(budget.GetWaiterCountForTesting(), 4u);
  }
  gone.CancelWait();
  EXPECT_EQ(budget.GetWaiterCountForTesting(), 2u);
  // 200 free: the first waiter does not fit, so the one behind it waits too.
  ASSERT_TRUE(holder.Resize(800));
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(holder.Resize(600));
  EXPECT_EQ(ran, (std::vector<std::string>{"big", "small"}));
  // A wait with room now runs at once; a raised limit serves waiters.
  ran.clear();
  EXPECT_TRUE(small.WaitForRoom(400, note("now")));
  EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
  EXPECT_TRUE(big.WaitForRoom(1000, note("raised")));
  EXPECT_EQ(ran.size(), 1u);
  budget.SetLimit(1600);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "raised"}));
  EXPECT_EQ(budget.GetWaiterCountForTesting(), 0u);
  EXPECT_TRUE(big.Resize(1000));
  EXPECT_FALSE(big.IsWaiting());
}

// ---------------------------------------------------------------------------
// The same limits on the server and on the proxy

// One kind of loopback server under test. A whole request leaves its
// connection busy (past reading its request, waiting on something else);
// kHalfHead leaves it idle.
class Subject {
 public:
  virtual ~Subject() = default;
  virtual const char* Name() const = 0;
  // Starts listening; the port.
  virtual unsigned short Start(size_t maxConnections, int idleTimeoutMs) = 0;
  virtual SocketThread* Thread() = 0;
  // On Thread() only.
  virtual size_t Channels() = 0;
  virtual size_t BusyChannels() = 0;
  virtual uint64_t AcceptFailures() = 0;
  virtual std::string WholeRequest() = 0;
  virtual void Stop() = 0;

  template <class Predicate>
  bool WaitFor(Predicate predicate) {
    return testing_support::WaitOnLoop(Thread(), predicate, kWaitMs);
  }
};

// Answers every request with a head, then holds the body until released.
class HoldingContent : public FixedHeadContent {
 public:
  explicit HoldingContent(std::atomic<int>* held) : FixedHeadContent("HTTP/1.1 200 OK\r\n\r\n"), m_held(held) {}
  void ReadResponseContent(char*, unsigned long, unsigned long* length, ResponseResultType* result,
                           Closure done) override {
    *length = 0;
    *result = kResponseFailure;
    m_done = std::move(done);
    ++*m_held;
  }
  void Cancel() {
    if (Closure done = std::move(m_done)) done();
  }

 private:
  std::atomic<int>* m_held;
  Closure m_done;
};

class FixedAnswer : public FixedHeadContent {
 public:
  FixedAnswer() : FixedHeadContent("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") {}
  void ReadResponseContent(char* buffer, unsigned long, unsigned long* length, ResponseResultType* result,
                           Closure done) override {
    buffer[0] = 'o';
    buffer[1] = 'k';
    *length = m_done ? 0 : 2;
    *result = m_done ? kResponseEnd : kResponseData;
    m_done = true;
    done();
  }

 private:
  bool m_done = false;
};

class ServerSubject : public Subject {
 public:
  class Handler : public HttpServerRequestHandler {
   public:
    explicit Handler(ServerSubject* owner) : m_owner(owner) {}
    int ProcessRequest(SocketStream*, HttpRequestHeader& request,
                       SmartPointer<HttpServerContentHandler>* content) override {
      if (request.GetRequestPath() == "/held") {
        SmartPointer<HoldingContent> holding(new HoldingContent(&m_owner->m_held));
        std::lock_guard<std::mutex> guard(m_owner->m_mutex);
        m_owner->m_holding.push_back(holding);
        *content = holding.get();
        return 1;
      }
      *content = new FixedAnswer();
      return 1;
    }

   private:
    ServerSubject* m_owner;
  };

  const char* Name() const override { return "HttpServer"; }
  unsigned short Start(size_t maxConnections, int idleTimeoutMs) override {
    m_server = HttpServer::Create(nullptr);
    m_server->SetMaxConnections(maxConnections);
    m_server->SetIdleTimeout(idleTimeoutMs);
    m_server->AddRequestHandler(new Handler(this));
    EXPECT_TRUE(m_server->Start());
    return m_server->GetLocalAddress().Port();
  }
  SocketThread* Thread() override { return m_server->GetThread(); }
  size_t Channels() override { return m_server->GetChannelCountForTesting(); }
  size_t BusyChannels() override { return static_cast<size_t>(m_held.load()); }
  uint64_t AcceptFailures() override { return m_server->GetAcceptFailureCountForTesting(); }
  std::string WholeRequest() override { return "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
  void Stop() override {
    if (!m_server) return;
    m_server->Stop();
    std::vector<SmartPointer<HoldingContent>> holding;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      holding.swap(m_holding);
    }
    for (const SmartPointer<HoldingContent>& content : holding) content->Cancel();
    WaitFor([&] { return Channels() == 0; });
    StopAndRelease(m_server);
  }

 private:
  SmartPointer<HttpServer> m_server;
  std::atomic<int> m_held{0};
  std::mutex m_mutex;
  std::vector<SmartPointer<HoldingContent>> m_holding;
};

// Forwards to an origin that takes connections into its backlog and never
// answers: a forwarded request waits for its response.
class ProxySubject : public Subject {
 public:
  ProxySubject() {
    m_origin = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(m_origin, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_origin, 64);
    getsockname(m_origin, reinterpret_cast<sockaddr*>(&address), &length);
    m_originPort = ntohs(address.sin_port);
  }
  ~ProxySubject() override { close(m_origin); }

  const char* Name() const override { return "HttpProxy"; }
  unsigned short Start(size_t maxConnections, int idleTimeoutMs) override {
    m_proxy = HttpProxy::Create();
    m_proxy->SetMaxConnections(maxConnections);
    m_proxy->SetWatchdogPeriod(idleTimeoutMs);
    m_proxy->AddRequestHandler(new testing_support::LocalAnswerHandler("/local", "HTTP/1.1 204 No Content"));
    m_proxy->AddRequestHandler(new testing_support::ForwardRequestHandler(&m_counts));
    EXPECT_TRUE(m_proxy->Start());
    return m_proxy->GetListenAddress().Port();
  }
  SocketThread* Thread() override { return HttpProxy::GetThread(); }
  size_t Channels() override { return m_proxy->GetChannelStatsForTesting().size(); }
  size_t BusyChannels() override {
    size_t busy = 0;
    for (const HttpProxy::ChannelStats& stats : m_proxy->GetChannelStatsForTesting()) {
      busy += stats.state == HttpProxyChannel::kReadingResponse ? 1 : 0;
    }
    return busy;
  }
  uint64_t AcceptFailures() override { return m_proxy->GetAcceptFailureCountForTesting(); }
  std::string WholeRequest() override {
    return "GET /held HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_originPort) + "\r\n\r\n";
  }
  void Stop() override {
    if (!m_proxy) return;
    m_proxy->Stop();
    WaitFor([&] { return Channels() == 0; });
    m_proxy = nullptr;
  }
  SmartPointer<HttpProxy> Proxy() const { return m_proxy; }

 private:
  int m_origin = -1;
  unsigned short m_originPort = 0;
  testing_support::HandlerCounts m_counts;
  SmartPointer<HttpProxy> m_proxy;
};

std::vector<std::unique_ptr<Subject>> AllSubjects() {
  std::vector<std::unique_ptr<Subject>> subjects;
  subjects.push_back(std::make_unique<ServerSubject>());
  subjects.push_back(std::make_unique<ProxySubject>());
  return subjects;
}

TEST(HttpConnectionCapTest, ANewConnectionClosesTheOneIdleLongestOrIsRefusedWhenNoneIsIdle) {
  for (const std::unique_ptr<Subject>& subject : AllSubjects()) {
    SCOPED_TRACE(subject->Name());
    testing_support::LogCapture log;
    const unsigned short port = subject->Start(8, HttpServer::kDefaultIdleTimeoutMs);
    std::vector<int> busy;
    for (int i = 0; i < 7; ++i) {
      busy.push_back(Connect(port));
      ASSERT_TRUE(SendAll(busy.back(), subject->WholeRequest()));
      ASSERT_TRUE(subject->WaitFor([&] { return subject->BusyChannels() == busy.size(); }));
    }
    const int idle = Connect(port);
    ASSERT_TRUE(SendAll(idle, kHalfHead));
    ASSERT_TRUE(subject->WaitFor([&] { return subject->Channels() == 8; }));

    // At the cap: the idle one makes room, not a busy one.
    busy.push_back(Connect(port));
    ASSERT_TRUE(SendAll(busy.back(), subject->WholeRequest()));
    std::string got;
    EXPECT_TRUE(WaitForClose(idle, &got));
    EXPECT_EQ(got, "");
    close(idle);
    ASSERT_TRUE(subject->WaitFor([&] { return subject->BusyChannels() == 8 && subject->Channels() == 8; }));

    // None idle: the newcomer is closed unanswered.
    const int refused = Connect(port);
    ASSERT_GE(refused, 0);
    SendAll(refused, subject->WholeRequest());
    EXPECT_TRUE(WaitForClose(refused, &got));
    EXPECT_EQ(got, "");
    close(refused);
    EXPECT_EQ(subject->Channels(), 8u);
    EXPECT_EQ(CountLines(log, "closing the one idle longest"), 1u);
    EXPECT_EQ(CountLines(log, "none idle: refused a new one"), 1u);
    subject->Stop();
    for (int fd : busy) close(fd);
  }
}

// A thousand clients that each send half a request head and stop: the cap
// keeps eight of them, the time-out closes those, and every byte they held
// goes back to the budget.
TEST(HttpConnectionCapTest, AThousandHalfSentHeadsAreClosedAndGiveTheirBytesBack) {
  if (!testing_support::InFreshProcess()) return;
  testing_support::FakeClock clock;
  constexpr size_t kCap = 8;
  constexpr int kClients = 1000;
  constexpr int kIdleMs = 5000;
  for (const std::unique_ptr<Subject>& subject : AllSubjects()) {
    SCOPED_TRACE(subject->Name());
    testing_support::LogCapture log;
    const unsigned short port = subject->Start(kCap, kIdleMs);
    std::deque<int> open;
    for (int i = 0; i < kClients; ++i) {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0) << i;
      ASSERT_TRUE(SendAll(fd, kHalfHead));
      open.push_back(fd);
      if (open.size() <= kCap) {
        ASSERT_TRUE(subject->WaitFor([&] { return subject->Channels() == open.size(); })) << i;
        continue;
      }
      // The earliest of the equally idle ones makes room.
      ASSERT_TRUE(WaitForClose(open.front())) << i;
      close(open.front());
      open.pop_front();
    }
    EXPECT_EQ(subject->Channels(), kCap);
    EXPECT_GT(BudgetUsed(), 0u);
    EXPECT_EQ(CountLines(log, "closing the one idle longest"), static_cast<size_t>(kClients) - kCap);

    // The last connections' heads are already in the server's socket
    // buffers, but a busy server may not have read them yet: a read after
    // the clock moved would restart that channel's idle time. Loop passes
    // until one changes nothing (reading a head changes the budget held).
    for (int pass = 0; pass < 100; ++pass) {
      const uint64_t before = BudgetUsed();
      ASSERT_TRUE(testing_support::SyncLoop(subject->Thread()));
      if (BudgetUsed() == before) break;
    }
    clock.AdvanceMillis(kIdleMs - 1);
    testing_support::SyncPasses(subject->Thread());
    EXPECT_EQ(subject->Channels(), kCap);
    clock.AdvanceMillis(1);
    for (int fd : open) {
      EXPECT_TRUE(WaitForClose(fd));
      close(fd);
    }
    EXPECT_TRUE(subject->WaitFor([&] { return subject->Channels() == 0 && BudgetUsed() == 0; }));
    subject->Stop();
  }
}

// Running out of descriptors leaves the connection in the backlog and the
// listener readable: the accept is retried after the delay, not at every
// pass of the loop.
TEST(HttpAcceptBackoffTest, AcceptOutOfDescriptorsWaitsForTheRetryDelay) {
  testing_support::FakeClock clock;
  constexpr int kRetryMs = 500;
  struct AcceptFails {
    explicit AcceptFails(int error) { quorvex::Socket::SetAcceptErrorForTesting(error); }
    ~AcceptFails() { quorvex::Socket::SetAcceptErrorForTesting(0); }
  };
  struct Case {
    int error;
    const char* logged;
  } cases[] = {{EMFILE, "out of descriptors (EMFILE)"}, {ENFILE, "out of descriptors (ENFILE)"}};
  for (const std::unique_ptr<Subject>& subject : AllSubjects()) {
    const unsigned short port = subject->Start(8, HttpServer::kDefaultIdleTimeoutMs);
    const std::string request = subject->Name() == std::string("HttpServer")
                                    ? "GET /answer HTTP/1.1\r\n\r\n"
                                    : "GET /local HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    uint64_t failures = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(subject->Name()) + " " + c.logged);
      testing_support::LogCapture log;
      int client = -1;
      {
        AcceptFails fails(c.error);
        client = Connect(port);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SendAll(client, request));
        ASSERT_TRUE(subject->WaitFor([&] { return subject->AcceptFailures() >= failures + 1; }));
        // Passes of the loop while the clock stands still retry nothing.
        for (int i = 0; i < 3; ++i) testing_support::SyncPasses(subject->Thread());
        EXPECT_EQ(subject->AcceptFailures(), failures + 1);
      }
      ++failures;
      testing_support::SyncPasses(subject->Thread());
      EXPECT_EQ(subject->Channels(), 0u);

      clock.AdvanceMillis(kRetryMs);
      std::string answer;
      EXPECT_TRUE(WaitForClose(client, &answer));
      close(client);
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
      EXPECT_EQ(subject->AcceptFailures(), failures);
      EXPECT_EQ(CountLines(log, c.logged), 1u);
    }
    subject->Stop();
  }
}

// ---------------------------------------------------------------------------
// The server

class HttpServerLimitsTest : public ::testing::Test {
 protected:
  void TearDown() override { m_subject.Stop(); }
  ServerSubject m_subject;
};

// The time-out counts from the client's last byte, and not while the
// handler works on the answer.
TEST_F(HttpServerLimitsTest, IdleTimeOutCountsFromTheLastProgressNotWhileTheHandlerWorks) {
  testing_support::FakeClock clock;
  const unsigned short port = m_subject.Start(8, 5000);
  const int waiting = Connect(port);
  ASSERT_TRUE(SendAll(waiting, m_subject.WholeRequest()));
  ASSERT_TRUE(m_subject.WaitFor([&] { return m_subject.BusyChannels() == 1; }));
  const int fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, "GET /trickle HTTP/1.1\r\n"));
  ASSERT_TRUE(m_subject.WaitFor([&] { return m_subject.Channels() == 2; }));
  clock.AdvanceMillis(4000);
  // A byte is progress: the time-out counts again from here.
  ASSERT_TRUE(SendAll(fd, "X"));
  testing_support::SyncPasses(m_subject.Thread());
  clock.AdvanceMillis(4000);
  testing_support::SyncPasses(m_subject.Thread());
  EXPECT_EQ(m_subject.Channels(), 2u);
  clock.AdvanceMillis(1000);
  EXPECT_TRUE(WaitForClose(fd));
  close(fd);
  EXPECT_TRUE(m_subject.WaitFor([&] { return m_subject.Channels() == 1; }));
  clock.AdvanceMillis(20000);
  testing_support::SyncPasses(m_subject.Thread());
  EXPECT_EQ(m_subject.Channels(), 1u);
  m_subject.Stop();
  close(waiting);
}

// Streams a body of size bytes in blocks of what the channel asks for.
class StreamedBody : public FixedHeadContent {
 public:
  StreamedBody(size_t size, std::atomic<int>* started)
      : FixedHeadContent("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"),
        m_size(size),
        m_started(started) {}
  void ReadResponseContent(char* buffer, unsigned long size, unsigned long* length, ResponseResultType* result,
                           Closure done) override {
    if (m_sent == 0) ++*m_started;
    const size_t n = std::min<size_t>(size, m_size - m_sent);
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((m_sent + i) * 31 + 7);
    m_sent += n;
    *length = n;
    *result = n > 0 ? kResponseData : kResponseEnd;
    done();
  }

 private:
  size_t m_size;
  size_t m_sent = 0;
  std::atomic<int>* m_started;
};

// Clients that stop reading: the channels that cannot hold a body buffer
// within the budget do not ask their handler for the body until one comes
// back.
TEST(HttpServerBudgetTest, ResponsesWaitForTheBudgetAndGoOnWhenItDrains) {
  if (!testing_support::InFreshProcess()) return;
  constexpr size_t kBody = 1 << 20;
  constexpr int kClients = 4;
  // Three body buffers with their heads, and room for request heads.
  ScopedBudgetLimit limit(3 * (quorvex::HttpServerChannel::kResponseBufferSize + 64) + 8192);
  std::atomic<int> started{0};
  class Handler : public HttpServerRequestHandler {
   public:
    explicit Handler(std::atomic<int>* started) : m_started(started) {}
    int ProcessRequest(SocketStream* stream, HttpRequestHeader&,
                       SmartPointer<HttpServerContentHandler>* content) override {
      // Little room in the kernel, so that a body stalls at the client.
      const int small = 4096;
      setsockopt(stream->GetSocket().GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      *content = new StreamedBody(kBody, m_started);
      return 1;
    }
    std::atomic<int>* m_started;
  };
  SmartPointer<HttpServer> server = HttpServer::Create(nullptr);
  server->AddRequestHandler(new Handler(&started));
  ASSERT_TRUE(server->Start());
  const unsigned short port = server->GetLocalAddress().Port();
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(port, 4096));
    ASSERT_TRUE(SendAll(clients.back(), "GET /big HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(testing_support::WaitOnLoop(server->GetThread(), [&] {
    return started.load() == kClients - 1 && HttpBufferBudget::Global().GetWaiterCountForTesting() == 1;
  }));
  EXPECT_LE(BudgetUsed(), HttpBufferBudget::Global().GetLimit());

  // Read every answer to its end: the waiting one goes on once another
  // finished.
  std::string expected(kBody, '\0');
  for (size_t i = 0; i < kBody; ++i) expected[i] = static_cast<char>(i * 31 + 7);
  const std::vector<std::string> answers = ReadAllToClose(clients);
  for (int fd : clients) close(fd);
  ASSERT_EQ(answers.size(), clients.size());
  for (const std::string& answer : answers) EXPECT_TRUE(BodyOf(answer) == expected);
  EXPECT_EQ(started.load(), kClients);
  EXPECT_TRUE(testing_support::WaitOnLoop(server->GetThread(), [&] {
    return server->GetChannelCountForTesting() == 0 && BudgetUsed() == 0;
  }));
  StopAndRelease(server);
}

// ---------------------------------------------------------------------------
// The proxy

// Clients that announce a 1 MiB body and send all but its last byte: a body
// is held whole or not read at all, the cap closes the ones idle longest,
// the watchdog the rest, and the budget gets every byte back.
TEST(HttpProxyBudgetTest, RequestBodiesWaitForTheBudgetAndGiveItBack) {
  if (!testing_support::InFreshProcess()) return;
  testing_support::FakeClock clock;
  constexpr size_t kCap = 8;
  constexpr int kClients = 24;
  constexpr uint64_t kLimit = 3u << 20;
  constexpr size_t kBody = HttpProxyRequestReader::kMaxRequestBodyBytes;
  ScopedBudgetLimit limit(kLimit);
  ProxySubject subject;
  const unsigned short port = subject.Start(kCap, 5000);
  const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: " +
                              std::to_string(kBody) + "\r\n\r\n" + std::string(kBody - 1, 'b');
  std::deque<int> open;
  for (int i = 0; i < kClients; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    SendWhatFits(fd, request);
    open.push_back(fd);
    if (open.size() <= kCap) {
      ASSERT_TRUE(subject.WaitFor([&] { return subject.Channels() == open.size(); })) << i;
    } else {
      ASSERT_TRUE(WaitForClose(open.front())) << i;
      close(open.front());
      open.pop_front();
    }
    EXPECT_LE(BudgetUsed(), kLimit) << i;
  }
  // Two whole bodies fit; the other channels hold only their heads and wait.
  ASSERT_TRUE(subject.WaitFor([&] {
    size_t bodies = 0;
    size_t waiting = 0;
    for (const HttpProxy::ChannelStats& stats : subject.Proxy()->GetChannelStatsForTesting()) {
      bodies += stats.budgetHeld > kBody ? 1 : 0;
      waiting += stats.waitingForBudget ? 1 : 0;
    }
    return bodies == 2 && waiting == kCap - 2;
  }));
  EXPECT_LE(BudgetUsed(), kLimit);

  clock.AdvanceMillis(5000);
  for (int fd : open) {
    EXPECT_TRUE(WaitForClose(fd));
    close(fd);
  }
  EXPECT_TRUE(subject.WaitFor([&] { return subject.Channels() == 0 && BudgetUsed() == 0; }));
  subject.Stop();
}

// Clients that ask for a large file and read nothing: the relays together
// stop reading the origin at the budget, and finish byte-identical once the
// clients read.
TEST(HttpProxyBudgetTest, ClientsThatStopReadingHoldNoMoreThanTheBudget) {
  if (!testing_support::InFreshProcess()) return;
  constexpr size_t kFileSize = 16u << 20;
  constexpr int kClients = 6;
  constexpr uint64_t kLimit = 4u << 20;
  ScopedBudgetLimit limit(kLimit);
  testing_support::TempDir dir;
  std::string file(kFileSize, '\0');
  for (size_t i = 0; i < kFileSize; ++i) file[i] = static_cast<char>((i * 131) ^ (i >> 11));
  {
    FILE* out = std::fopen((dir.path() + "/big.bin").c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  }
  testing_support::Nginx nginx;
  testing_support::Nginx::Options options;
  options.root = dir.path();
  ASSERT_TRUE(nginx.Start(dir.path(), options));
  testing_support::HandlerCounts counts;
  SmartPointer<HttpProxy> proxy = HttpProxy::Create();
  proxy->AddRequestHandler(new testing_support::ForwardRequestHandler(&counts));
  ASSERT_TRUE(proxy->Start());
  const unsigned short port = proxy->GetListenAddress().Port();
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(port, 4096));
    ASSERT_TRUE(SendAll(clients.back(), "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(nginx.Port()) + "\r\n\r\n"));
  }
  ASSERT_TRUE(testing_support::WaitOnLoop(HttpProxy::GetThread(), [&] {
    const std::vector<HttpProxy::ChannelStats> all = proxy->GetChannelStatsForTesting();
    return all.size() == kClients &&
           std::all_of(all.begin(), all.end(), [](const HttpProxy::ChannelStats& s) { return s.waitingForBudget; });
  }, kWaitMs));
  EXPECT_LE(BudgetUsed(), kLimit);
  uint64_t waiting = 0;
  for (const HttpProxy::ChannelStats& stats : proxy->GetChannelStatsForTesting()) waiting += stats.waitingBytes;
  EXPECT_LE(waiting, kLimit);

  const std::vector<std::string> answers = ReadAllToClose(clients);
  for (int fd : clients) close(fd);
  ASSERT_EQ(answers.size(), clients.size());
  for (const std::string& answer : answers) EXPECT_TRUE(BodyOf(answer) == file);
  EXPECT_TRUE(testing_support::WaitOnLoop(HttpProxy::GetThread(), [&] {
    return proxy->GetChannelStatsForTesting().empty() && BudgetUsed() == 0;
  }, kWaitMs));
  proxy->Stop();
}

}  // namespace
