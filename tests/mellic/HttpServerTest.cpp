#include "mellic/HttpServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread/WaitableEvent.h"
#include "testing/process/FreshProcess.h"
#include "testing/servers/HttpServerTestHandlers.h"
#include "testing/servers/LoopbackHttp.h"

namespace {

using quorvex::Closure;
using quorvex::HttpRequestHeader;
using quorvex::HttpResponseHeader;
using quorvex::HttpServer;
using quorvex::HttpServerContentHandler;
using quorvex::HttpServerRequestHandler;
using quorvex::SmartPointer;
using quorvex::SocketStream;
using quorvex::WaitableEvent;
using testing_support::BodyOfAnswer;
using testing_support::FetchLoopback;
using testing_support::FetchLoopbackFrom;
using testing_support::FixedHeadContent;
using testing_support::HeadOfAnswer;

constexpr int kWaitMs = 60000;

// What one request looked like to its content handler.
struct Seen {
  std::mutex mutex;
  std::string path;
  std::vector<std::string> contentBlocks;
};

// Answers with a fixed head and body; wants a body of bodyLength bytes first
// when asked to. A body block is delivered per ReadResponseContent call.
class ScriptedContent : public HttpServerContentHandler {
 public:
  ScriptedContent(std::shared_ptr<Seen> seen, std::string body, size_t bodyLength)
      : m_seen(std::move(seen)), m_body(std::move(body)), m_wantBody(bodyLength) {}

  int WriteRequestHeader(const HttpRequestHeader& request, HttpResponseHeader& response) override {
    {
      std::lock_guard<std::mutex> guard(m_seen->mutex);
      m_seen->path = request.GetRequestPath();
    }
    response.FromString("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) + "\r\n\r\n");
    return m_wantBody > 0 ? kWantContent : kResponseReady;
  }
  int WriteRequestContent(const char* data, unsigned long length, HttpResponseHeader&) override {
    std::lock_guard<std::mutex> guard(m_seen->mutex);
    m_seen->contentBlocks.emplace_back(data, length);
    m_received += length;
    return m_received >= m_wantBody ? kResponseReady : kWantContent;
  }
  void ReadResponseContent(char* buffer, unsigned long size, unsigned long* length, ResponseResultType* result,
                           Closure done) override {
    const size_t n = std::min<size_t>(size, m_body.size() - m_offset);
    std::copy(m_body.data() + m_offset, m_body.data() + m_offset + n, buffer);
    m_offset += n;
    *length = n;
    *result = n > 0 ? kResponseData : kResponseEnd;
    done();
  }

 private:
  std::shared_ptr<Seen> m_seen;
  std::string m_body;
  size_t m_offset = 0;
  size_t m_wantBody;
  size_t m_received = 0;
};

class PathHandler : public HttpServerRequestHandler {
 public:
  using Factory = std::function<SmartPointer<HttpServerContentHandler>(const HttpRequestHeader&)>;
  explicit PathHandler(Factory factory) : m_factory(std::move(factory)) {}
  int ProcessRequest(SocketStream*, HttpRequestHeader& request,
                     SmartPointer<HttpServerContentHandler>* content) override {
    *content = m_factory(request);
    return *content ? 1 : 0;
  }

 private:
  Factory m_factory;
};

// Sends the pieces one by one with Nagle off, then reads until the server
// closes.
std::string FetchInPieces(unsigned short port, const std::vector<std::string>& pieces) {
  std::string answer;
  const int fd = testing_support::ConnectLoopback(port);
  if (fd < 0) return answer;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const std::string& piece : pieces) testing_support::SendAll(fd, piece);
  testing_support::ReadUntilClosed(fd, &answer, kWaitMs);
  close(fd);
  return answer;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_seen = std::make_shared<Seen>();
    m_server = HttpServer::Create(nullptr);
    ASSERT_TRUE(m_server);
  }
  void TearDown() override {
    // Stop waits for the server's thread; the release then ends the shared
    // thread here, before the next test.
    if (m_server) m_server->Stop();
    m_server = nullptr;
  }
  unsigned short StartWith(PathHandler::Factory factory) {
    m_server->AddRequestHandler(SmartPointer<HttpServerRequestHandler>(new PathHandler(std::move(factory))));
    EXPECT_TRUE(m_server->Start());
    return m_server->GetLocalAddress().Port();
  }

  std::shared_ptr<Seen> m_seen;
  SmartPointer<HttpServer> m_server;
};

TEST_F(HttpServerTest, ServesTheHandlersAnswerAndClosesAfterIt) {
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const unsigned short port = StartWith([&](const HttpRequestHeader&) {
    return SmartPointer<HttpServerContentHandler>(new ScriptedContent(m_seen, body, 0));
  });
  ASSERT_NE(port, 0);
  EXPECT_EQ(m_server->GetLocalAddress().ToString().rfind("127.0.0.1", 0), 0u);
  bool closed = false;
  const std::string answer = FetchLoopback(port, "GET /a/b.ts HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  EXPECT_TRUE(closed);
  // The head exactly as the handler set it, nothing added.
  EXPECT_EQ(HeadOfAnswer(answer), "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n");
  EXPECT_TRUE(BodyOfAnswer(answer) == body);
  EXPECT_EQ(m_seen->path, "/a/b.ts");
}

TEST_F(HttpServerTest, HeadInPiecesWithBodyBytesReachesTheHandlerInOrder) {
  const unsigned short port = StartWith([&](const HttpRequestHeader&) {
    return SmartPointer<HttpServerContentHandler>(new ScriptedContent(m_seen, "ok", 10));
  });
  const std::string answer = FetchInPieces(
      port, {"POST /p HT", "TP/1.1\r\nContent-Length: 10\r", "\n\r", "\nabcd", "efghij"});
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string joined;
  for (const std::string& block : m_seen->contentBlocks) joined += block;
  EXPECT_EQ(joined, "abcdefghij");
  ASSERT_FALSE(m_seen->contentBlocks.empty());
  EXPECT_EQ(m_seen->contentBlocks.front().compare(0, 4, "abcd"), 0);
}

TEST_F(HttpServerTest, RequestsThatEndWithoutAnAnswer) {
  // No handler takes "/nobody"; "/broken" answers with a failure body.
  class FailingBody : public ScriptedContent {
   public:
    using ScriptedContent::ScriptedContent;
    void ReadResponseContent(char* buffer, unsigned long, unsigned long* length, ResponseResultType* result,
                             Closure done) override {
      buffer[0] = 'X';
      *length = 1;
      *result = m_calls++ == 0 ? kResponseEnd : kResponseFailure;
      done();
    }
    int m_calls = 0;
  };
  const unsigned short port = StartWith([&](const HttpRequestHeader& request) {
    if (request.GetRequestPath() == "/nobody") return SmartPointer<HttpServerContentHandler>();
    return SmartPointer<HttpServerContentHandler>(new FailingBody(m_seen, "", 0));
  });
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"GET /nobody HTTP/1.1\r\n\r\n", ""},
      // The end is reported with a byte in the buffer: the byte is not sent.
      {"GET /end HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    bool closed = false;
    EXPECT_EQ(FetchLoopback(port, c.request, &closed), c.answer) << c.request;
    EXPECT_TRUE(closed) << c.request;
  }
  // A head that never ends is cut off at the bound.
  bool closed = false;
  FetchLoopback(port, "GET /x HTTP/1.1\r\nX: " + std::string(quorvex::HttpServerChannel::kMaxHeadBytes, 'a'),
                &closed);
  EXPECT_TRUE(closed);
}

// Delivers one block, then holds the next completion until released.
class HeldBody : public FixedHeadContent {
 public:
  HeldBody() : FixedHeadContent("HTTP/1.1 200 OK\r\n\r\n") {}
  void ReadResponseContent(char* buffer, unsigned long, unsigned long* length, ResponseResultType* result,
                           Closure done) override {
    if (m_calls++ == 0) {
      buffer[0] = 'A';
      *length = 1;
      *result = kResponseData;
      done();
      return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_buffer = buffer;
    m_length = length;
    m_result = result;
    m_done = std::move(done);
    m_held.Set();
  }
  // Completes the held call with more data, from another thread.
  void Release() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_buffer[0] = 'B';
    *m_length = 1;
    *m_result = kResponseData;
    Closure done = std::move(m_done);
    std::thread([done = std::move(done)]() mutable { done(); }).join();
  }
  // Lets go of the held call without completing it, from another thread.
  void Drop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::thread([done = std::move(m_done)]() mutable { done = nullptr; }).join();
  }
  WaitableEvent m_held{true};

 private:
  std::mutex m_mutex;
  int m_calls = 0;
  char* m_buffer = nullptr;
  unsigned long* m_length = nullptr;
  ResponseResultType* m_result = nullptr;
  Closure m_done;
};

// An IPv4 address of an interface that is up and not loopback (network
// order), or INADDR_ANY when there is none.
in_addr_t NonLoopbackLocalAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return htonl(INADDR_ANY);
  in_addr_t found = htonl(INADDR_ANY);
  for (ifaddrs* entry = list; entry && found == htonl(INADDR_ANY); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP) ||
        (entry->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const in_addr_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(address) >> 24) != 127) found = address;
  }
  freeifaddrs(list);
  return found;
}

// The listener is bound to 127.0.0.1, yet a socket bound to an address of
// another interface of this machine still reaches it: the server closes
// such a peer without asking a handler.
TEST_F(HttpServerTest, PeersThatAreNotLoopbackAreClosedUnanswered) {
  const in_addr_t outside = NonLoopbackLocalAddress();
  if (outside == htonl(INADDR_ANY)) GTEST_SKIP() << "no interface with an address that is not loopback";
  std::atomic<int> asked{0};
  const unsigned short port = StartWith([&](const HttpRequestHeader&) {
    ++asked;
    return SmartPointer<HttpServerContentHandler>(new ScriptedContent(m_seen, "hi", 0));
  });
  struct Case {
    const char* source;
    in_addr_t address;
    const char* answer;
  } cases[] = {
      {"127.0.0.2", htonl(0x7f000002), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
      {"an address of another interface", outside, ""},
  };
  for (const Case& c : cases) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &c.address, text, sizeof text);
    SCOPED_TRACE(std::string(c.source) + " " + text);
    bool closed = false;
    EXPECT_EQ(FetchLoopbackFrom(c.address, port, "GET / HTTP/1.1\r\n\r\n", &closed), c.answer);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(m_server->GetChannelCountForTesting(), 0u);
}

TEST_F(HttpServerTest, StopWhileStreamingClosesAndALateCompletionDoesNothing) {
  SmartPointer<HeldBody> held(new HeldBody);
  const unsigned short port = StartWith([&](const HttpRequestHeader&) {
    return SmartPointer<HttpServerContentHandler>(held.get());
  });
  std::string answer;
  bool closed = false;
  std::thread client([&] { answer = FetchLoopback(port, "GET / HTTP/1.1\r\n\r\n", &closed); });
  ASSERT_TRUE(held->m_held.WaitForTimeout(kWaitMs));
  m_server->Stop();
  client.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\nA");
  held->Release();
  EXPECT_EQ(m_server->GetChannelCountForTesting(), 0u);
  EXPECT_FALSE(m_server->IsListening());
}

TEST_F(HttpServerTest, CancelTasksEndsConnectionsAndKeepsListening) {
  SmartPointer<HeldBody> held(new HeldBody);
  const unsigned short port = StartWith([&](const HttpRequestHeader&) {
    return SmartPointer<HttpServerContentHandler>(held.get());
  });
  bool closed = false;
  std::thread client([&] { FetchLoopback(port, "GET / HTTP/1.1\r\n\r\n", &closed); });
  ASSERT_TRUE(held->m_held.WaitForTimeout(kWaitMs));
  m_server->CancelTasks();
  client.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(m_server->IsListening());
  held->Release();
}

TEST_F(HttpServerTest, RestartKeepsAFreePortAndStartTwiceIsRefused) {
  const unsigned short port = StartWith([&](const HttpRequestHeader&) {
    return SmartPointer<HttpServerContentHandler>(new ScriptedContent(m_seen, "hi", 0));
  });
  EXPECT_FALSE(m_server->Start());
  ASSERT_TRUE(m_server->Restart());
  // Restart is posted; the next request on the same port is served once it ran.
  std::string answer;
  for (int i = 0; i < 1000 && answer.empty(); ++i) {
    answer = FetchLoopback(port, "GET / HTTP/1.1\r\n\r\n");
    if (answer.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(BodyOfAnswer(answer), "hi");
  EXPECT_EQ(m_server->GetLocalAddress().Port(), port);
}

TEST(HttpServerThreadTest, ServersWithoutAThreadShareOneThatEndsWithTheLast) {
  // A server an earlier test of this process left running would keep the
  // shared thread.
  if (!testing_support::InFreshProcess()) return;
  ASSERT_FALSE(HttpServer::GetSharedThreadForTesting());
  SmartPointer<HttpServer> first = HttpServer::Create(nullptr);
  SmartPointer<HttpServer> second = HttpServer::Create(nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetThread(), second->GetThread());
  SmartPointer<quorvex::SocketThread> shared = HttpServer::GetSharedThreadForTesting();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->GetName(), "HttpServer");
  ASSERT_TRUE(first->Start());
  first->Stop();
  first = nullptr;
  EXPECT_FALSE(shared->IsStopped());
  // The last one ends the thread before its release returns.
  second = nullptr;
  EXPECT_TRUE(shared->IsStopped());
  EXPECT_FALSE(HttpServer::GetSharedThreadForTesting());
  SmartPointer<HttpServer> third = HttpServer::Create(nullptr);
  EXPECT_NE(third->GetThread(), shared.get());
}

// A content handler may hold a channel's completion past its server's
// stop. Once the owner stopped the server and let go of it, the server is
// gone and the shared thread has ended, before the release returns: nothing
// on that thread holds the server to end it there later (when the process
// may be exiting). What the handler does with the completion afterwards,
// running it from another thread or dropping it, reaches neither: the post
// is refused, and the channel lets go of the handler.
TEST(HttpServerThreadTest, AHeldCompletionKeepsNeitherTheServerNorItsThread) {
  if (!testing_support::InFreshProcess()) return;
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "run late" : "dropped");
    ASSERT_FALSE(HttpServer::GetSharedThreadForTesting());
    SmartPointer<HeldBody> held(new HeldBody);
    SmartPointer<HttpServer> server = HttpServer::Create(nullptr);
    ASSERT_TRUE(server);
    server->AddRequestHandler(SmartPointer<HttpServerRequestHandler>(new PathHandler(
        [&](const HttpRequestHeader&) { return SmartPointer<HttpServerContentHandler>(held.get()); })));
    ASSERT_TRUE(server->Start());
    SmartPointer<quorvex::SocketThread> shared = HttpServer::GetSharedThreadForTesting();
    ASSERT_TRUE(shared);
    std::string answer;
    std::thread client([&] { answer = FetchLoopback(server->GetLocalAddress().Port(), "GET / HTTP/1.1\r\n\r\n"); });
    // The second call of the handler holds the channel's completion.
    const bool holding = held->m_held.WaitForTimeout(kWaitMs);
    server->Stop();
    client.join();
    ASSERT_TRUE(holding);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\nA");

    server = nullptr;
    EXPECT_FALSE(HttpServer::GetSharedThreadForTesting());
    EXPECT_TRUE(shared->IsStopped());
    if (run) {
      held->Release();
    } else {
      held->Drop();
    }
    // Only this reference is left: the channel went with its completion.
    EXPECT_FALSE(held->HasOtherReferences());
  }
}

// When the last server dies on the shared thread, the thread can only be
// asked to end; the next server made waits for that end before it gets a
// thread of its own, so no retired thread runs on unwatched.
TEST(HttpServerThreadTest, ANewSharedThreadWaitsForTheRetiredOneToEnd) {
  if (!testing_support::InFreshProcess()) return;
  ASSERT_FALSE(HttpServer::GetSharedThreadForTesting());
  SmartPointer<HttpServer> server = HttpServer::Create(nullptr);
  ASSERT_TRUE(server && server->Start());
  SmartPointer<quorvex::SocketThread> retired = HttpServer::GetSharedThreadForTesting();
  ASSERT_TRUE(retired);
  // An owner on the thread stops the server and lets go of it there.
  retired->PostClosure(FROM_HERE, [server = std::move(server)]() mutable {
    server->Stop();
    server = nullptr;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (HttpServer::GetSharedThreadForTesting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(HttpServer::GetSharedThreadForTesting());
  SmartPointer<HttpServer> next = HttpServer::Create(nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE(retired->IsStopped());
  EXPECT_TRUE(retired->GetWaitableThread()->IsTerminated());
  EXPECT_NE(next->GetThread(), retired.get());
}

}  // namespace
