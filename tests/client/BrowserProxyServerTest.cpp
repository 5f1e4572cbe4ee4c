/*
 * Runs the browser proxy fetcher against real local servers and checks the bytes and the end code
 * it reports to a delegate. A request goes through BeginRequest, SendRequest and EndRequest; the
 * delegate then collects the response and one end, 0 for success and -1 for failure. Where
 * possible, the expected bytes are what ncat receives for the same request. Name lookups are
 * answered on the main run loop, so tests waiting for a named host must pump it. The resolver
 * backend is process-wide and is reset by the tests that install one.
 */
#include "client/browser/BrowserProxyServerImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/WaitableEvent.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/HostResolver.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeHostResolverBackend.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/servers/LoopbackServer.h"
#include "testing/servers/Nginx.h"

namespace quorvex {
namespace {

using testing_support::FromHex;
using testing_support::ToHex;

// An HTTP server for the tests: for each connection it reads the request
// head, then sends what the query asks for: "parts" (hex pieces separated
// by '.', sent apart so that they tend to arrive in separate reads), or
// "big" bytes of body framed by "mode" (length, chunked or close). It then
// half-closes unless "close=0", and keeps the connection until the client
// goes. With "stall=1" it reads nothing after the head and answers nothing
// for a minute.
const char kServerScript[] = R"PY(
import binascii, select, socket, sys, threading, time
port = int(sys.argv[1])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', port))
srv.listen(128)
def body(n):
    return bytes((i * 7) & 0xFF for i in range(n))
def serve(c):
    try:
        data = b''
        while b'\r\n\r\n' not in data:
            piece = c.recv(65536)
            if not piece:
                return
            data += piece
        path = data.split(b'\r\n', 1)[0].split(b' ')[1].decode()
        query = path.split('?', 1)[1] if '?' in path else ''
        params = dict(p.split('=', 1) for p in query.split('&') if '=' in p)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if 'stall' in params:
            # Reads and answers nothing, holding the connection until the
            # client lets go of it (bounded).
            waiter = select.poll()
            waiter.register(c, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            waiter.poll(600000)
            return
        if 'big' in params:
            b = body(int(params['big']))
            mode = params.get('mode', 'length')
            if mode == 'length':
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(b) + b)
            elif mode == 'chunked':
                c.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
                for i in range(0, len(b), 70000):
                    part = b[i:i + 70000]
                    c.sendall(b'%x\r\n' % len(part) + part + b'\r\n')
                c.sendall(b'0\r\n\r\n')
            else:
                c.sendall(b'HTTP/1.1 200 OK\r\n\r\n' + b)
        else:
            parts = [binascii.unhexlify(p) for p in params.get('parts', '').split('.') if p]
            for i, p in enumerate(parts):
                if i:
                    time.sleep(0.02)
                c.sendall(p)
        if params.get('close', '1') == '1':
            c.shutdown(socket.SHUT_WR)
        while c.recv(65536):
            pass
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Sends the request bytes with ncat and writes what came back to a file.
const char kNcatScript[] = R"PY(
import binascii, subprocess, sys
port, request, path = sys.stdin.read().split()
out = subprocess.run(['/usr/bin/ncat', '--no-shutdown', '127.0.0.1', port],
                     input=binascii.unhexlify(request), stdout=subprocess.PIPE, timeout=20).stdout
open(path, 'wb').write(out)
)PY";

// Collects what the fetcher reports, by request id. The reports come from another thread than the
// test's, so the map and the counter are reached under the mutex, and results are handed out as
// copies.
class RecordingDelegate : public BrowserProxyServerDelegate {
 public:
  struct Response {
    std::string bytes;
    // A list and not a single code, so that an end reported twice for one id shows up in a
    // comparison.
    std::vector<int> ends;
  };
  void OnProxySendResponse(long long id, const char* data, unsigned long length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responses[id].bytes.append(data, length);
  }
  void OnProxyEndResponse(long long id, int code) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responses[id].ends.push_back(code);
    ++m_ended;
    m_changed.notify_all();
  }
  // Waits for the end of id, pumping the main run loop (name lookups answer
  // there).
  Response WaitForEnd(long long id) {
    // Takes the lock for the look alone. Holding it while the run loop waits would keep the
    // fetcher from recording the very end being waited for.
    auto ended = [&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Indexing creates an empty entry for an id that has had no report yet, which reads as not
      // ended.
      return !m_responses[id].ends.empty();
    };
    // The result is not checked: after 60 seconds the response is returned as it stands, with no
    // end in it, and the caller's comparison fails.
    platform::RunLoop::Main().RunUntil(ended, std::chrono::seconds(60));
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_responses[id];
  }
  bool WaitForEndCount(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Blocks without pumping the main run loop, so it suits requests that need no name lookup. The
    // count covers all ids and keeps growing for the life of the delegate.
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_ended >= count; });
  }
  size_t EndCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
  }
  Response Get(long long id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_responses[id];
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<long long, Response> m_responses;
  // Counts ends and not ids: an id used for two requests adds two.
  size_t m_ended = 0;
};

std::string Get(const std::string& path, const std::string& method = "GET") {
  // Asks the origin to close, which lets ncat finish on servers that would otherwise keep the
  // connection.
  return method + " " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
}

// Builds the query the test server understands: {"a", "b"} becomes "/r?parts=61.62". Without the
// close, "&close=0" is appended and the server holds the connection open after the last part, so
// the fetcher has to find the end of the response by its framing.
std::string PartsPath(const std::vector<std::string>& parts, bool close = true) {
  std::string path = "/r?parts=";
  for (size_t i = 0; i < parts.size(); ++i) path += (i ? "." : "") + ToHex(parts[i]);
  if (!close) path += "&close=0";
  return path;
}

// One test server serves the whole suite, while each test gets its own delegate and fetcher.
class BrowserProxyServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new testing_support::TempDir;
    const std::string script = s_dir->path() + "/server.py";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before the server starts.
    std::ofstream(script) << kServerScript;
    s_port = testing_support::LoopbackServer::FreePort();
    s_server = new testing_support::LoopbackServer;
    ASSERT_TRUE(s_server->Start({"/usr/bin/python3", script, std::to_string(s_port)}, {s_port}, 20000));
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_dir;
  }
  void SetUp() override { Make({}); }
  void TearDown() override {
    // The fetcher holds a pointer to the delegate member, so it is shut down before the fixture
    // goes. The pointer may be null, as one test releases the fetcher itself.
    if (m_fetcher) m_fetcher->Shutdown();
  }
  void Make(BrowserProxyServerSettings settings, bool loopback = true) {
    if (m_fetcher) m_fetcher->Shutdown();
    settings.allowLoopback = loopback;
    m_fetcher = BrowserProxyServerImpl::Create(settings);
    ASSERT_TRUE(m_fetcher->Initialize(&m_delegate));
  }
  // A resolver, installed for the process until the test removes it, whose
  // look-ups of host wait until the test releases them.
  static std::shared_ptr<testing_support::FakeHostResolverBackend> HoldLookupsOf(const std::string& host) {
    auto resolver = std::make_shared<testing_support::FakeHostResolverBackend>();
    resolver->SetHold(host);
    platform::HostResolver::SetBackendForTesting(resolver);
    return resolver;
  }
  // Sends the request in one piece and waits for its end.
  RecordingDelegate::Response Fetch(long long id, const std::string& request, unsigned short port = 0,
                                    const std::string& host = "127.0.0.1") {
    // Port 0 stands for the suite's own server.
    EXPECT_TRUE(m_fetcher->BeginRequest(id, "http", host, port ? port : s_port));
    EXPECT_TRUE(m_fetcher->SendRequest(id, request.data(), request.size()));
    EXPECT_TRUE(m_fetcher->EndRequest(id, 0));
    return m_delegate.WaitForEnd(id);
  }
  // What ncat receives for the same request bytes. A response the test
  // server would keep open is asked for with a close, which ends ncat.
  static std::string Ncat(std::string request, unsigned short port = 0) {
    const size_t keep = request.find("&close=0");
    // Removes the eight characters of "&close=0" so the server half-closes. The response bytes
    // stay the same; just the way the connection ends differs from what the fetcher saw.
    if (keep != std::string::npos) request.erase(keep, 8);
    const std::string path = s_dir->path() + "/ncat.out";
    std::string output;
    EXPECT_TRUE(testing_support::RunPython(
        kNcatScript, std::to_string(port ? port : s_port) + " " + ToHex(request) + " " + path, output, 30));
    // Read in binary, as the output is compared byte for byte.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  static testing_support::TempDir* s_dir;
  static testing_support::LoopbackServer* s_server;
  static unsigned short s_port;
  RecordingDelegate m_delegate;
  SmartPointer<BrowserProxyServerImpl> m_fetcher;
};

testing_support::TempDir* BrowserProxyServerTest::s_dir = nullptr;
testing_support::LoopbackServer* BrowserProxyServerTest::s_server = nullptr;
unsigned short BrowserProxyServerTest::s_port = 0;

// The reference is a plain TCP client, so the relay has to pass on status line, headers and chunk
// framing unchanged and add nothing of its own.
TEST_F(BrowserProxyServerTest, RelaysWhatNcatReceives) {
  // The first chunk size is 1a, 26 letters, and the second carries an extension after its 3, which
  // must be skipped when the size is read.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3;x=1\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int end;
  };
  // Where the connection is kept, the end has to come from the message itself: a length, the last
  // chunk, or a response that has no body. The 304 announces 9 bytes and the HEAD answer 100, and
  // waiting for them would hang. A 100 Continue is followed by the real head, in the same read or
  // a later one, and both are relayed.
  const std::vector<Case> cases = {
      {"content length", Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"})), 0},
      {"content length, connection kept",
       Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false)), 0},
      {"chunked", Get(PartsPath({chunked})), 0},
      {"chunked, connection kept", Get(PartsPath({chunked}, false)), 0},
      {"close-delimited", Get(PartsPath({"HTTP/1.1 200 OK\r\n\r\nuntil ", "the close"})), 0},
      {"204", Get(PartsPath({"HTTP/1.1 204 No Content\r\nServer: t\r\n\r\n"}, false)), 0},
      {"304 with a length", Get(PartsPath({"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"}, false)), 0},
      {"HEAD", Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, false), "HEAD"), 0},
      {"100 Continue", Get(PartsPath({"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})),
       0},
      {"100 Continue in one read",
       Get(PartsPath({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false)), 0},
      {"head ending at a read boundary",
       Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "body"}, false)), 0},
      {"lower-case header names", Get(PartsPath({"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"}, false)), 0},
      {"status line without a reason", Get(PartsPath({"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"}, false)), 0},
      {"more body than the length", Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokextra"})), 0},
      {"body over 1 MiB, length", Get("/r?big=3000000&mode=length"), 0},
      {"body over 1 MiB, chunked", Get("/r?big=3000000&mode=chunked"), 0},
      {"body over 1 MiB, close-delimited", Get("/r?big=3000000&mode=close"), 0},
  };
  long long id = 1;
  for (const Case& c : cases) {
    const RecordingDelegate::Response response = Fetch(id++, c.request);
    const std::string expected = Ncat(c.request);
    EXPECT_EQ(response.ends, std::vector<int>{c.end}) << c.name;
    // Sizes first, then a plain truth test on the contents: a mismatch in a body of 3,000,000
    // bytes prints two numbers and not the bodies.
    EXPECT_EQ(response.bytes.size(), expected.size()) << c.name;
    EXPECT_TRUE(response.bytes == expected) << c.name;
  }
  // Ended requests must have left the fetcher's table, whichever way their bodies were framed.
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
}

TEST_F(BrowserProxyServerTest, ChunkedBodySplitAtEveryByte) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nabc\r\n0\r\n\r\n";
  // Steps over the blank line, so the head arrives whole and the cuts fall in the chunked body.
  const size_t bodyStart = response.find("\r\n\r\n") + 4;
  long long id = 100;
  // Each pass cuts the response in two at another place, inside a size line, between CR and LF,
  // inside data or in the closing chunk. The last cut leaves one byte for the second part. The
  // connection stays open, so a parser that lost its place would wait and not be rescued by the
  // close.
  for (size_t split = bodyStart + 1; split < response.size(); ++split) {
    const RecordingDelegate::Response got =
        Fetch(id++, Get(PartsPath({response.substr(0, split), response.substr(split)}, false)));
    EXPECT_EQ(got.ends, std::vector<int>{0}) << split;
    EXPECT_EQ(got.bytes, response) << split;
  }
}

// Covers failures in the response, in the request's first word and in the destination. They reach
// the caller the same way, as a single end of -1.
TEST_F(BrowserProxyServerTest, FailuresEndWithMinusOne) {
  struct Case {
    const char* name;
    std::string request;
  };
  // The head is over 70000 bytes against a limit of 65536. The next two stop early, with 5 bytes
  // of 9 and 2 bytes of a chunk of 5. An empty parts list makes the server close without a byte.
  // "zz" is no hex number, and the connection is kept there, so the failure comes from the parsing
  // and not from a close.
  const std::vector<Case> cases = {
      {"head over 64 KiB", Get(PartsPath({"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n"}))},
      {"close before the length", Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"}))},
      {"close inside a chunk",
       Get(PartsPath({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}))},
      {"close before any head", Get(PartsPath({}))},
      {"malformed chunk size", Get(PartsPath({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, false))},
  };
  long long id = 300;
  for (const Case& c : cases) {
    EXPECT_EQ(Fetch(id++, c.request).ends, std::vector<int>{-1}) << c.name;
  }
  testing_support::LogCapture log;
  // Refused as its bytes are written: its end may find it gone.
  const std::string lowerCase = Get(PartsPath({}), "get");
  ASSERT_TRUE(m_fetcher->BeginRequest(id, "http", "127.0.0.1", s_port));
  ASSERT_TRUE(m_fetcher->SendRequest(id, lowerCase.data(), lowerCase.size()));
  // The id is used for this wait and then moved on, so each request below has a fresh one.
  const RecordingDelegate::Response lower = m_delegate.WaitForEnd(id++);
  EXPECT_EQ(lower.ends, std::vector<int>{-1});
  EXPECT_TRUE(lower.bytes.empty());
  EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer::DoSend process not supported HTTP request 'get'"));
  // Another protocol, a port out of range.
  ASSERT_TRUE(m_fetcher->BeginRequest(id, "https", "127.0.0.1", s_port));
  EXPECT_EQ(m_delegate.WaitForEnd(id++).ends, std::vector<int>{-1});
  ASSERT_TRUE(m_fetcher->BeginRequest(id, "http", "127.0.0.1", 70000));
  EXPECT_EQ(m_delegate.WaitForEnd(id++).ends, std::vector<int>{-1});
  // Nothing listens there.
  const unsigned short unused = testing_support::LoopbackServer::FreePort();
  ASSERT_TRUE(m_fetcher->BeginRequest(id, "http", "127.0.0.1", unused));
  EXPECT_EQ(m_delegate.WaitForEnd(id++).ends, std::vector<int>{-1});
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
}

// The limit holds for all three kinds of framing. A declared length can be judged from the head,
// while the other two have to be counted as they arrive.
TEST_F(BrowserProxyServerTest, BodiesPastTheLimitFail) {
  constexpr int64_t kLimit = 100000;
  BrowserProxyServerSettings settings;
  settings.maxBodyBytes = kLimit;
  Make(settings);
  struct Case {
    const char* name;
    std::string path;
    int end;
  };
  const std::vector<Case> cases = {
      {"length at the limit", "/r?big=100000&mode=length", 0},
      {"length one past the limit", "/r?big=100001&mode=length", -1},
      {"chunked past the limit", "/r?big=300000&mode=chunked", -1},
      {"close-delimited past the limit", "/r?big=300000&mode=close", -1},
  };
  long long id = 400;
  testing_support::LogCapture log;
  for (const Case& c : cases) {
    const RecordingDelegate::Response response = Fetch(id++, Get(c.path));
    EXPECT_EQ(response.ends, std::vector<int>{c.end}) << c.name;
    // What was relayed: a short head and at most the limit of body.
    EXPECT_LE(response.bytes.size(), static_cast<size_t>(kLimit) + 100) << c.name;
    if (c.end == 0) {
      EXPECT_EQ(response.bytes, Ncat(Get(c.path))) << c.name;
    }
  }
  // The limit is logged in whole MiB, and 100000 / 1048576 is 0.
  EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer response body over the limit (0 MiB)."));
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
}

TEST_F(BrowserProxyServerTest, RequestBytesPastTheLimitWhileConnectingFail) {
  // With the lookup held the request cannot leave the connecting state, so its bytes have to be
  // buffered.
  auto resolver = HoldLookupsOf("held.test");
  BrowserProxyServerSettings settings;
  settings.maxPendingRequestBytes = 16;
  Make(settings);
  testing_support::LogCapture log;
  ASSERT_TRUE(m_fetcher->BeginRequest(1, "http", "held.test", s_port));
  // Exactly 16 bytes, filling the buffer to its limit. The single "H" after it makes 17 and fails
  // the request, though that call still returns true: the failure is told through the delegate.
  ASSERT_TRUE(m_fetcher->SendRequest(1, "GET / HTTP/1.1\r\n", 16));
  ASSERT_TRUE(m_fetcher->SendRequest(1, "H", 1));
  const RecordingDelegate::Response response = m_delegate.WaitForEnd(1);
  EXPECT_EQ(response.ends, std::vector<int>{-1});
  EXPECT_TRUE(response.bytes.empty());
  EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer request over 16 bytes while connecting."));
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
  // The backend is set for the whole process, and leaving it would route later tests' lookups to
  // this one.
  platform::HostResolver::SetBackendForTesting(nullptr);
}

// A non-zero end code drops the request, connecting or connected: it leaves
// the table and nothing more is reported for it.
TEST_F(BrowserProxyServerTest, AnEndWithACodeDropsTheRequestSilently) {
  auto resolver = HoldLookupsOf("held.test");
  BrowserProxyServerSettings settings;
  settings.allowPrivateAddresses = true;
  Make(settings);
  const std::string request = Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false));
  // Connected, the request partly written.
  ASSERT_TRUE(m_fetcher->BeginRequest(1, "http", "127.0.0.1", s_port));
  // State 2 is connected. Waiting for it makes sure the drop meets an open connection and not a
  // pending connect.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_fetcher->GetRequestStateForTesting(1) == 2; },
                                                  std::chrono::seconds(60)));
  ASSERT_TRUE(m_fetcher->SendRequest(1, request.data(), 10));
  // The codes 1 and -5 show that the sign makes no difference, just being other than zero.
  ASSERT_TRUE(m_fetcher->EndRequest(1, 1));
  // Still connecting.
  ASSERT_TRUE(m_fetcher->BeginRequest(2, "http", "held.test", s_port));
  ASSERT_TRUE(m_fetcher->SendRequest(2, request.data(), request.size()));
  ASSERT_TRUE(m_fetcher->EndRequest(2, -5));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_fetcher->GetRequestCountForTesting() == 0; },
                                                  std::chrono::seconds(60)));
  // A lookup answered after the drop finds nothing to connect.
  platform::RunLoop::Main().RunUntilIdle();
  resolver->CompleteHeld("held.test", {"127.0.0.1"});
  // Both ids are gone from the table, so further calls for them are refused like calls for an
  // unknown id.
  EXPECT_FALSE(m_fetcher->SendRequest(1, "x", 1));
  EXPECT_FALSE(m_fetcher->EndRequest(2, 0));
  // A later request on the same fetcher still runs to its end, and nothing
  // was reported for the dropped ones.
  EXPECT_EQ(Fetch(3, request).ends, std::vector<int>{0});
  // The closure is queued on the fetcher's thread behind the work already posted there. Once it
  // has run, a late report for a dropped request would have been made and would show in the count.
  WaitableEvent drained(true);
  BrowserProxyServerImpl::GetSocketThread()->PostClosure(FROM_HERE, [&] { drained.Set(); });
  ASSERT_TRUE(drained.WaitForTimeout(60000));
  // The one end belongs to request 3.
  EXPECT_EQ(m_delegate.EndCount(), 1u);
  EXPECT_TRUE(m_delegate.Get(1).bytes.empty());
  EXPECT_TRUE(m_delegate.Get(2).bytes.empty());
  platform::HostResolver::SetBackendForTesting(nullptr);
}

// Each refusal here is a false return, with no report to the delegate: a fetcher not yet
// initialised, a null delegate, a second Initialize, and calls for an id that was never begun.
TEST_F(BrowserProxyServerTest, CallsRefusedByState) {
  SmartPointer<BrowserProxyServerImpl> idle = BrowserProxyServerImpl::Create();
  EXPECT_FALSE(idle->BeginRequest(1, "http", "127.0.0.1", s_port));
  EXPECT_FALSE(idle->Initialize(nullptr));
  EXPECT_FALSE(m_fetcher->Initialize(&m_delegate));
  EXPECT_FALSE(m_fetcher->SendRequest(5, "x", 1));
  EXPECT_FALSE(m_fetcher->EndRequest(5, 0));
  // A second begin of an id under way leaves the first alone.
  const std::string request = Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
  ASSERT_TRUE(m_fetcher->BeginRequest(5, "http", "127.0.0.1", s_port));
  // Aimed at port 1 on purpose. If it took over the id, the request below would go there and not
  // end with 0.
  EXPECT_FALSE(m_fetcher->BeginRequest(5, "http", "127.0.0.1", 1));
  ASSERT_TRUE(m_fetcher->SendRequest(5, request.data(), request.size()));
  ASSERT_TRUE(m_fetcher->EndRequest(5, 0));
  ASSERT_TRUE(m_delegate.WaitForEndCount(1));
  EXPECT_EQ(m_delegate.Get(5).ends, std::vector<int>{0});
  // Ended requests leave the table: the id may be used again.
  ASSERT_TRUE(m_fetcher->BeginRequest(5, "http", "127.0.0.1", s_port));
  ASSERT_TRUE(m_fetcher->SendRequest(5, request.data(), request.size()));
  ASSERT_TRUE(m_fetcher->EndRequest(5, 0));
  // Waits for a second end by count. Waiting for the end of id 5 would return at once, since its
  // first end is already recorded.
  ASSERT_TRUE(m_delegate.WaitForEndCount(2));
  EXPECT_EQ(m_delegate.Get(5).ends, (std::vector<int>{0, 0}));
}

// Request bytes in two pieces and the end all arrive before there is a connection. They must be
// kept in order and applied once the lookup is answered.
TEST_F(BrowserProxyServerTest, RequestBytesAndCompletionWhileConnectingAreApplied) {
  auto resolver = HoldLookupsOf("held.test");
  BrowserProxyServerSettings settings;
  settings.allowPrivateAddresses = true;
  Make(settings);
  const std::string request = Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false));
  ASSERT_TRUE(m_fetcher->BeginRequest(9, "http", "held.test", s_port));
  ASSERT_TRUE(m_fetcher->SendRequest(9, request.data(), 10));
  ASSERT_TRUE(m_fetcher->SendRequest(9, request.data() + 10, request.size() - 10));
  ASSERT_TRUE(m_fetcher->EndRequest(9, 0));
  // Waits until the lookup has reached the resolver, as there is nothing to release before that.
  // The release then reports one waiting lookup.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return resolver->LookedUp().size() == 1; },
                                                  std::chrono::seconds(60)));
  EXPECT_EQ(resolver->CompleteHeld("held.test", {"127.0.0.1"}), 1);
  const RecordingDelegate::Response response = m_delegate.WaitForEnd(9);
  EXPECT_EQ(response.ends, std::vector<int>{0});
  EXPECT_EQ(response.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  platform::HostResolver::SetBackendForTesting(nullptr);
}

TEST_F(BrowserProxyServerTest, MethodSplitOverPackagesAfterTheConnect) {
  const std::string request = Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false));
  ASSERT_TRUE(m_fetcher->BeginRequest(3, "http", "127.0.0.1", s_port));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_fetcher->GetRequestStateForTesting(3) == 2; },
                                                  std::chrono::seconds(60)));
  // Pieces of two bytes make the method arrive as "GE" and then "T ", so it cannot be judged from
  // the first package. The minimum covers a last piece of one byte.
  for (size_t at = 0; at < request.size(); at += 2) {
    ASSERT_TRUE(m_fetcher->SendRequest(3, request.data() + at, std::min<size_t>(2, request.size() - at)));
  }
  ASSERT_TRUE(m_fetcher->EndRequest(3, 0));
  const RecordingDelegate::Response response = m_delegate.WaitForEnd(3);
  EXPECT_EQ(response.ends, std::vector<int>{0});
  EXPECT_EQ(response.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // A request that ends inside its first word is refused at its end.
  ASSERT_TRUE(m_fetcher->BeginRequest(4, "http", "127.0.0.1", s_port));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_fetcher->GetRequestStateForTesting(4) == 2; },
                                                  std::chrono::seconds(60)));
  // "GE" could still become "GET", so it is not refused when sent; the end settles that no more is
  // coming.
  ASSERT_TRUE(m_fetcher->SendRequest(4, "GE", 2));
  ASSERT_TRUE(m_fetcher->EndRequest(4, 0));
  EXPECT_EQ(m_delegate.WaitForEnd(4).ends, std::vector<int>{-1});
}

TEST_F(BrowserProxyServerTest, RefusedUnresolvedAndTimedOutDestinations) {
  // Three kinds of host: one whose lookup hangs, one without an address, and one that resolves to
  // the loopback address.
  auto resolver = HoldLookupsOf("slow.test");
  resolver->SetNoAddress("nowhere.test");
  resolver->SetAddresses("loop.test", {"127.0.0.1"});
  // Loopback is not allowed here, so both the literal address and the name resolving to it are
  // refused. The check applies to the resolved address, not to the name.
  Make({}, false);
  testing_support::LogCapture log;
  // The request may end before its bytes arrive: only the begin is checked.
  ASSERT_TRUE(m_fetcher->BeginRequest(1, "http", "127.0.0.1", s_port));
  ASSERT_TRUE(m_fetcher->BeginRequest(2, "http", "loop.test", s_port));
  ASSERT_TRUE(m_fetcher->BeginRequest(3, "http", "nowhere.test", s_port));
  for (long long id : {1, 2, 3}) EXPECT_EQ(m_delegate.WaitForEnd(id).ends, std::vector<int>{-1}) << id;
  bool refusalLogged = false;
  for (const std::string& line : log.Lines()) {
    if (line.find("refused request 2 to loop.test (127.0.0.1): loopback address") != std::string::npos) {
      refusalLogged = true;
    }
  }
  EXPECT_TRUE(refusalLogged);
  bool lookupFailureLogged = false;
  for (const std::string& line : log.Lines()) {
    // The text after the colon is the reason for the failed lookup and is left open; "(-)" stands
    // where the address would be.
    lookupFailureLogged |= line.starts_with("WARNING! BrowserProxyServer refused request 3 to nowhere.test (-): ");
  }
  EXPECT_TRUE(lookupFailureLogged);
  {
    // Installed before the begin, so that the connect timer of request 4 is set on this clock. The
    // scope ends before the resolver is removed.
    testing_support::FakeClock clock;
    ASSERT_TRUE(m_fetcher->BeginRequest(4, "http", "slow.test", 80));
    // Three lookups in all: loop.test, nowhere.test and slow.test. Request 1 gave a literal
    // address and needed none.
    ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return resolver->LookedUp().size() == 3; },
                                                    std::chrono::seconds(60)));
    // The two steps add up to 30000 ms, the default time allowed for connecting.
    clock.AdvanceMillis(29999);
    clock.AdvanceMillis(1);
    EXPECT_EQ(m_delegate.WaitForEnd(4).ends, std::vector<int>{-1});
    EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer request 4 timed out connecting."));
  }
  platform::HostResolver::SetBackendForTesting(nullptr);
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
}

TEST_F(BrowserProxyServerTest, SilentServerTimesOut) {
  testing_support::FakeClock clock;
  ASSERT_TRUE(m_fetcher->BeginRequest(1, "http", "127.0.0.1", s_port));
  // No parts and no close: the server reads the request and then stays silent with the connection
  // open.
  const std::string request = Get(PartsPath({}, false));
  ASSERT_TRUE(m_fetcher->SendRequest(1, request.data(), request.size()));
  ASSERT_TRUE(m_fetcher->EndRequest(1, 0));
  // Reading the response (state 3), which never comes.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_fetcher->GetRequestStateForTesting(1) == 3; },
                                                  std::chrono::seconds(60)));
  testing_support::LogCapture log;
  // 120000 ms of silence in two steps.
  clock.AdvanceMillis(60000);
  clock.AdvanceMillis(60000);
  EXPECT_EQ(m_delegate.WaitForEnd(1).ends, std::vector<int>{-1});
  EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer request 1 timed out waiting for the response."));
}

// A delegate under which every byte reported stays queued until the test
// drains it.
class QueueingDelegate : public RecordingDelegate {
 public:
  void OnProxySendResponse(long long id, const char* data, unsigned long length) override {
    // Counts the bytes before handing them to the base class to be recorded, so the queued figure
    // already includes a piece by the time it is seen in the response.
    m_reported += length;
    RecordingDelegate::OnProxySendResponse(id, data, length);
  }
  // The fetcher asks this to decide whether it may go on reading. Queued below gives the test the
  // same figure.
  uint64_t GetQueuedResponseBytes() override { return m_reported - m_drained; }
  uint64_t Queued() const { return m_reported - m_drained; }
  // Treats everything reported so far as taken by the receiver, which brings the queued count back
  // to zero.
  void Drain() { m_drained = m_reported.load(); }

 private:
  // Atomic because the fetcher's thread reports and asks while the test's thread drains.
  std::atomic<uint64_t> m_reported{0};
  std::atomic<uint64_t> m_drained{0};
};

// Checks back-pressure: the fetcher must stop reading from the origin when the delegate's queue
// reaches the budget and go on after it empties, losing nothing of a body more than ten times as
// large.
TEST_F(BrowserProxyServerTest, ResponsesWaitWhileTheQueueIsFull) {
  constexpr uint64_t kBudget = 256 * 1024;
  constexpr int kBody = 3000000;
  struct Case {
    const char* mode;
    int end;
  };
  // Without a length the body ends with the orderly close (code 0).
  const std::vector<Case> cases = {{"length", 0}, {"chunked", 0}, {"close", 0}};
  long long id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Made before the fetcher is used, since its looks at a full queue are timed and advance when
    // the test says so.
    testing_support::FakeClock clock;
    QueueingDelegate delegate;
    BrowserProxyServerSettings settings;
    settings.allowLoopback = true;
    settings.maxQueuedResponseBytes = kBudget;
    SmartPointer<BrowserProxyServerImpl> fetcher = BrowserProxyServerImpl::Create(settings);
    ASSERT_TRUE(fetcher->Initialize(&delegate));
    const std::string request = Get("/r?big=" + std::to_string(kBody) + "&mode=" + c.mode);
    ++id;
    ASSERT_TRUE(fetcher->BeginRequest(id, "http", "127.0.0.1", s_port));
    ASSERT_TRUE(fetcher->SendRequest(id, request.data(), request.size()));
    ASSERT_TRUE(fetcher->EndRequest(id, 0));
    int rounds = 0;
    // Each round waits for a full stop, checks the budget, drains and moves the clock by one poll
    // interval. The bound of 1000 turns a request that never ends into a failure and not a hang.
    for (; rounds < 1000; ++rounds) {
      // The request stops reading with the queue at the budget (or ends).
      ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
          [&] { return !delegate.Get(id).ends.empty() || fetcher->GetWaitingCountForTesting() == 1; },
          std::chrono::seconds(60)));
      EXPECT_LE(delegate.Queued(), kBudget);
      if (!delegate.Get(id).ends.empty()) break;
      // The server takes what is queued; the next look finds room.
      delegate.Drain();
      clock.AdvanceMillis(BrowserProxyServerImpl::kQueuePollMs);
    }
    // 3000000 / 262144 is 11 in whole numbers, so fewer rounds would mean that more than the
    // budget was let through at once. The fetcher's own count of waits has to agree.
    EXPECT_GE(rounds, static_cast<int>(kBody / kBudget));
    EXPECT_GE(fetcher->GetWaitsForTesting(), static_cast<uint64_t>(kBody / kBudget));
    const RecordingDelegate::Response response = delegate.WaitForEnd(id);
    EXPECT_EQ(response.ends, std::vector<int>{c.end});
    const size_t head = response.bytes.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    // A chunked body has size lines in between, so the plain offsets below would not fit it.
    if (std::string(c.mode) != "chunked") {
      ASSERT_EQ(response.bytes.size(), head + 4 + kBody);
      // Samples the pattern the server writes, byte i being i * 7 modulo 256. The step is 16 * 256
      // + 3, so successive samples fall at different places in the repeating pattern and a lost or
      // doubled piece would show.
      for (size_t i = 0; i < static_cast<size_t>(kBody); i += 4099) {
        ASSERT_EQ(static_cast<unsigned char>(response.bytes[head + 4 + i]), (i * 7) & 0xFF) << i;
      }
    }
    // The delegate is a local of this pass, so the fetcher has to stop reporting before it goes.
    fetcher->Shutdown();
  }
}

TEST_F(BrowserProxyServerTest, ARequestEndsAfterItsTotalTime) {
  testing_support::FakeClock clock;
  BrowserProxyServerSettings settings;
  // The origin trickles: its silences never reach the idle limit.
  settings.idleTimeoutMs = 24 * 3600 * 1000;
  settings.maxRequestMs = 300000;
  Make(settings);
  // Promises 100 bytes, sends 4 and keeps the connection open, so the response stays unfinished.
  const std::string request = Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "part"}, false));
  ASSERT_TRUE(m_fetcher->BeginRequest(1, "http", "127.0.0.1", s_port));
  ASSERT_TRUE(m_fetcher->SendRequest(1, request.data(), request.size()));
  ASSERT_TRUE(m_fetcher->EndRequest(1, 0));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] { return m_delegate.Get(1).bytes.ends_with("part"); }, std::chrono::seconds(60)));
  testing_support::LogCapture log;
  // 200000 and 100000 ms reach the limit of 300000 exactly.
  clock.AdvanceMillis(200000);
  clock.AdvanceMillis(100000);
  const RecordingDelegate::Response response = m_delegate.WaitForEnd(1);
  EXPECT_EQ(response.ends, std::vector<int>{-1});
  EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer request 1 ended after 300000 ms under way."));
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
}

// The limit on waiting request bytes also holds once connected. The buffer then fills because the
// origin does not read, where the earlier test filled it by holding the lookup.
TEST_F(BrowserProxyServerTest, RequestBytesPastTheLimitAfterTheConnectFail) {
  BrowserProxyServerSettings settings;
  settings.maxPendingRequestBytes = 1 << 20;
  Make(settings);
  testing_support::LogCapture log;
  // The large Content-Length makes the body that follows legitimate, and "stall=1" makes the
  // server read nothing past the head.
  const std::string head = "POST /r?stall=1 HTTP/1.1\r\nHost: test\r\nContent-Length: 100000000\r\n\r\n";
  ASSERT_TRUE(m_fetcher->BeginRequest(1, "http", "127.0.0.1", s_port));
  ASSERT_TRUE(m_fetcher->SendRequest(1, head.data(), head.size()));
  // Connected: what follows is written behind the writes in flight.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_fetcher->GetRequestStateForTesting(1) == 2; },
                                                  std::chrono::seconds(60)));
  // The origin reads none of it: past what the socket takes, the bytes
  // queue up to the limit and the request fails.
  const std::string piece(256 * 1024, 'b');
  // Stops when a send is refused, which is how the failed request becomes visible here, or after
  // 64 MiB. How much is accepted depends on the socket buffers, so the amount itself is not
  // checked.
  size_t sent = 0;
  while (sent < (size_t{64} << 20) && m_fetcher->SendRequest(1, piece.data(), piece.size())) sent += piece.size();
  EXPECT_EQ(m_delegate.WaitForEnd(1).ends, std::vector<int>{-1});
  EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer request over 1048576 bytes waiting to be written."));
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
}

// Checks the destination rules by themselves, without a connection. The order of the rules shows
// in the rows where several flags are set.
TEST(BrowserProxyServerDestinationTest, Table) {
  using D = BrowserProxyServerImpl::Destination;
  struct Case {
    const char* address;
    bool listed;
    bool allowPrivate;
    bool allowLoopback;
    D expected;
  };
  const std::vector<Case> cases = {
      {"93.184.216.34", false, false, false, D::kAllowed},
      {"127.0.0.1", false, false, false, D::kLoopback},
      {"127.8.9.10", true, true, false, D::kLoopback},
      {"127.0.0.1", false, false, true, D::kAllowed},
      {"169.254.1.1", true, true, true, D::kLinkLocal},
      {"224.0.0.1", false, false, false, D::kMulticast},
      {"255.255.255.255", false, false, false, D::kMulticast},
      {"0.0.0.0", false, false, false, D::kUnspecified},
      {"10.1.2.3", false, false, false, D::kPrivate},
      {"172.16.0.1", false, false, false, D::kPrivate},
      {"172.32.0.1", false, false, false, D::kAllowed},
      {"192.168.1.1", false, false, false, D::kPrivate},
      {"192.168.1.1", true, false, false, D::kAllowed},
      {"10.0.0.1", false, true, false, D::kAllowed},
      {"::1", false, false, false, D::kLoopback},
      {"::", false, false, false, D::kUnspecified},
      {"fe80::1", false, false, false, D::kLinkLocal},
      {"ff02::1", false, false, false, D::kMulticast},
      {"fd00::1", false, false, false, D::kPrivate},
      {"fd00::1", true, false, false, D::kAllowed},
      {"::ffff:127.0.0.1", false, false, false, D::kLoopback},
      {"::ffff:10.0.0.1", false, false, false, D::kPrivate},
      {"2001:db8::1", false, false, false, D::kAllowed},
      // IPv4-compatible, NAT64 and 6to4 forms go by the IPv4 address inside.
      {"::127.0.0.1", false, false, false, D::kLoopback},
      {"::10.1.2.3", false, false, false, D::kPrivate},
      {"::10.1.2.3", true, false, false, D::kAllowed},
      {"::169.254.169.254", true, true, true, D::kLinkLocal},
      {"::2", false, false, false, D::kUnspecified},
      {"::93.184.216.34", false, false, false, D::kAllowed},
      {"64:ff9b::7f00:1", false, false, false, D::kLoopback},
      {"64:ff9b::192.168.0.1", false, false, false, D::kPrivate},
      {"64:ff9b::a9fe:a9fe", false, true, true, D::kLinkLocal},
      {"64:ff9b::93.184.216.34", false, false, false, D::kAllowed},
      {"2002:7f00:1::1", false, false, false, D::kLoopback},
      {"2002:a00:1::", false, false, false, D::kPrivate},
      {"2002:ac10:1:2::3", false, false, false, D::kPrivate},
      {"2002:e000:1::", false, false, false, D::kMulticast},
      {"2002:a9fe:1::1", true, true, true, D::kLinkLocal},
      {"2002:5db8:d822::1", false, false, false, D::kAllowed},
      {"2003:a00:1::", false, false, false, D::kAllowed},
  };
  for (const Case& c : cases) {
    SockAddr address;
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes
    // "[::1]:80".
    address.FromString(std::string(std::string(c.address).find(':') != std::string::npos ? "[" : "") + c.address +
                       (std::string(c.address).find(':') != std::string::npos ? "]" : "") + ":80");
    // An address that failed to parse would be empty and be judged as unresolved, so the row stops
    // here instead.
    ASSERT_FALSE(address.IsEmpty()) << c.address;
    BrowserProxyServerSettings settings;
    settings.allowPrivateAddresses = c.allowPrivate;
    settings.allowLoopback = c.allowLoopback;
    EXPECT_EQ(BrowserProxyServerImpl::CheckDestination(address, c.listed, settings), c.expected) << c.address;
  }
  // An empty address is unresolved even when the host is listed.
  EXPECT_EQ(BrowserProxyServerImpl::CheckDestination(SockAddr(), true, {}), D::kUnresolved);
}

// Uses a scheme the fetcher does not serve, so 100000 requests can run through the table without
// opening a connection.
TEST_F(BrowserProxyServerTest, ManyRequestsLeaveTheTableBounded) {
  constexpr long long kRequests = 100000;
  constexpr long long kBatch = 200;
  for (long long first = 0; first < kRequests; first += kBatch) {
    for (long long id = first; id < first + kBatch; ++id) ASSERT_TRUE(m_fetcher->BeginRequest(id, "ftp", "h", 21));
    // At most one batch of 200 may be present, so entries of earlier batches that stayed behind
    // would show here.
    ASSERT_LE(m_fetcher->GetRequestCountForTesting(), static_cast<size_t>(kBatch));
    // The end count is cumulative, so each batch waits for all requests up to its own last id.
    ASSERT_TRUE(m_delegate.WaitForEndCount(static_cast<size_t>(first + kBatch)));
  }
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
  // Beyond the limit of requests under way, a begin is refused.
  BrowserProxyServerSettings settings;
  settings.maxActiveRequests = 2;
  Make(settings);
  const std::string request = Get(PartsPath({}, false));
  // The two requests get no bytes and no end, so they stay under way and hold both places. The
  // third begin returns false at once and not through the delegate.
  for (long long id : {1, 2}) ASSERT_TRUE(m_fetcher->BeginRequest(id, "http", "127.0.0.1", s_port));
  EXPECT_FALSE(m_fetcher->BeginRequest(3, "http", "127.0.0.1", s_port));
}

// Shuts down with fifty requests in whatever state they have reached. None can finish normally, as
// each response promises 100 bytes and delivers 4 on an open connection.
TEST_F(BrowserProxyServerTest, ShutdownDuringRequestsReportsNothingMore) {
  const std::string request = Get(PartsPath({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"}, false));
  for (long long id = 0; id < 50; ++id) {
    ASSERT_TRUE(m_fetcher->BeginRequest(id, "http", "127.0.0.1", s_port));
    ASSERT_TRUE(m_fetcher->SendRequest(id, request.data(), request.size()));
    ASSERT_TRUE(m_fetcher->EndRequest(id, 0));
  }
  m_fetcher->Shutdown();
  // Taken after Shutdown returns: ends reported before that are allowed, and the count must not
  // move from here on.
  const size_t ends = m_delegate.EndCount();
  EXPECT_EQ(m_fetcher->GetRequestCountForTesting(), 0u);
  EXPECT_FALSE(m_fetcher->BeginRequest(99, "http", "127.0.0.1", s_port));
  // Whatever the fetcher thread still does for them reports nothing.
  WaitableEvent drained(true);
  BrowserProxyServerImpl::GetSocketThread()->PostClosure(FROM_HERE, [&] { drained.Set(); });
  ASSERT_TRUE(drained.WaitForTimeout(60000));
  EXPECT_EQ(m_delegate.EndCount(), ends);
  // Released here, which TearDown allows for by checking the pointer.
  m_fetcher = nullptr;
}

TEST_F(BrowserProxyServerTest, RelaysLargeFilesFromNginx) {
  testing_support::TempDir root;
  // 5242897 bytes, a size that is no multiple of a round buffer, so the last read is a partial
  // one.
  std::string body(5 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  // As a temporary the stream is closed at once, so the file is complete before nginx serves it.
  std::ofstream(root.path() + "/big.bin", std::ios::binary) << body;
  std::ofstream(root.path() + "/small.txt") << "small";
  testing_support::TempDir dir;
  testing_support::Nginx nginx;
  testing_support::Nginx::Options options;
  options.root = root.path();
  ASSERT_TRUE(nginx.Start(dir.path(), options));
  long long id = 1;
  // The missing file gives an error page, which is relayed like other responses and ends with 0:
  // the code tells about the transfer, not about the HTTP status.
  for (const char* path : {"/big.bin", "/small.txt", "/missing"}) {
    const std::string request = Get(path);
    const RecordingDelegate::Response response = Fetch(id++, request, nginx.Port());
    EXPECT_EQ(response.ends, std::vector<int>{0}) << path;
    const std::string expected = Ncat(request, nginx.Port());
    // The Date header may tick between the two fetches: compare from the body.
    const size_t got = response.bytes.find("\r\n\r\n");
    const size_t want = expected.find("\r\n\r\n");
    // Both positions are used in arithmetic below, which would be meaningless with npos.
    ASSERT_NE(got, std::string::npos) << path;
    ASSERT_NE(want, std::string::npos) << path;
    // Rearranged, this says that what follows each head has the same length, whatever the lengths
    // of the two heads.
    EXPECT_EQ(response.bytes.size(), expected.size() - want + got) << path;
    EXPECT_TRUE(response.bytes.compare(got, std::string::npos, expected, want, std::string::npos) == 0) << path;
  }
}

}  // namespace
}  // namespace quorvex
