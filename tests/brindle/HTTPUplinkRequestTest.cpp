#include "brindle/HTTPUplinkRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakes/LogCapture.h"
#include "testing/process/SocketTestSupport.h"
#include "tests/brindle/TunnelTestSupport.h"

namespace quorvex {
namespace {

using namespace tunnel_test;

// Bytes queued by the test for the request to drain; records the reports.
class FakeUplinkDataStream : public HTTPUplinkDataStream, public DataStreamEvents {
 public:
  void HTTPUplinkDataStreamAddRef() override { AddRef(); }
  void HTTPUplinkDataStreamRelease() override { Release(); }
  void HTTPUplinkDataStreamNeedProxyAuth(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) override {
    Add("auth " + std::to_string(challenges.size()));
  }
  void HTTPUplinkDataStreamConnect() override { Add("connect"); }
  unsigned long HTTPUplinkDataStreamRead(void* buffer, unsigned long length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t count = std::min<size_t>(length, m_queued.size());
    memcpy(buffer, m_queued.data(), count);
    m_queued.erase(0, count);
    ++m_reads;
    return count;
  }
  bool HTTPUplinkDataStreamHasDataAvailable() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_queued.empty();
  }
  void HTTPUplinkDataStreamClose(long error) override { Add("close " + std::to_string(error)); }

  void Queue(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued += bytes;
  }

 private:
  std::string m_queued;
  int m_reads = 0;
};

// Splits a chunked body into its chunks; false for anything malformed, a
// zero-size chunk included (the uplink never sends one).
bool DecodeChunks(const std::string& body, std::vector<std::string>& chunks) {
  size_t at = 0;
  while (at < body.size()) {
    const size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) return false;
    const std::string sizeText = body.substr(at, lineEnd - at);
    if (sizeText.empty() || sizeText.find_first_not_of("0123456789abcdef") != std::string::npos ||
        sizeText[0] == '0') {
      return false;
    }
    const size_t size = std::stoul(sizeText, nullptr, 16);
    at = lineEnd + 2;
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0) return false;
    chunks.push_back(body.substr(at, size));
    at += size + 2;
  }
  return true;
}

TEST(HTTPUplinkRequestTest, RequestHeadIsByteExact) {
  const UrlParser url(
      "https://tunnel.example.net:443/uplink/00112233445566778899AABBCCDDEEFF/"
      "render.example.net:5900?type=1&group=33");
  EXPECT_EQ(
      "POST /uplink/00112233445566778899AABBCCDDEEFF/render.example.net:5900?type=1&group=33 "
      "HTTP/1.1\r\n"
      "Host: tunnel.example.net:443\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Connection: close\r\n"
      "User-Agent: BrindleUplink/0\r\n"
      "Accept: */*\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "\r\n",
      HTTPUplinkRequestImpl::BuildRequestHead(url));
}

class HTTPUplinkRequestSocketTest : public TunnelRequestSocketTest<HTTPUplinkRequest, FakeUplinkDataStream> {
 protected:
  HTTPUplinkRequestSocketTest() : TunnelRequestSocketTest("UplinkTest") {}

  void StartRequest(const std::string& url) {
    CreateRequest(url);
    ASSERT_TRUE(m_request->Start());
  }
  // Queues bytes and tells the request, as the tunnel stream does.
  void Queue(const std::string& bytes) {
    m_dataStream.Queue(bytes);
    m_request->HasDataAvailable();
  }
};

TEST_F(HTTPUplinkRequestSocketTest, HeadThenOneChunkPerPassOfAtMost16384Bytes) {
  RawServer server;
  const std::string port = std::to_string(server.Port());
  StartRequest("http://127.0.0.1:" + port + "/uplink/00112233445566778899AABBCCDDEEFF/10.0.0.2:5900?type=1&group=33");
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ("POST /uplink/00112233445566778899AABBCCDDEEFF/10.0.0.2:5900?type=1&group=33 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + port + "\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: close\r\n"
            "User-Agent: BrindleUplink/0\r\n"
            "Accept: */*\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "\r\n",
            server.ReadHead());
  // Connected with the head sent, before the server has said anything.
  ASSERT_TRUE(m_dataStream.WaitFor("connect"));

  Queue("hello");
  EXPECT_EQ("5\r\nhello\r\n", server.Read(10));

  // A notice with nothing queued sends nothing: the next bytes on the wire
  // are the next chunk.
  m_request->HasDataAvailable();
  const std::string big = RandomBytes(20000, 3);
  Queue(big);
  const std::string expected =
      "4000\r\n" + big.substr(0, 16384) + "\r\n" + "e20\r\n" + big.substr(16384) + "\r\n";
  EXPECT_EQ(expected, server.Read(expected.size()));

  // Stop with no send outstanding: the next pass reports the end.
  EXPECT_TRUE(m_request->Stop());
  ASSERT_TRUE(m_dataStream.WaitFor("close -1004"));
  EXPECT_TRUE(Released());
  EXPECT_TRUE(server.WaitClosed());
  EXPECT_EQ((std::vector<std::string>{"connect", "close -1004"}), m_dataStream.Events());
}

TEST_F(HTTPUplinkRequestSocketTest, PartialSendsKeepTheOrderOfTheChunks) {
  RawServer server;
  StartRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/uplink/00");
  ASSERT_TRUE(server.Accept());
  server.ReadHead();
  ASSERT_TRUE(m_dataStream.WaitFor("connect"));
  // Far more than the socket buffers hold while the server does not read:
  // sends go out in part and wait; new bytes keep arriving meanwhile.
  const std::string payload = RandomBytes(6 * 1024 * 1024, 11);
  const size_t pieces = 24;
  const size_t piece = payload.size() / pieces;
  for (size_t i = 0; i < pieces; ++i) Queue(payload.substr(i * piece, piece));
  // Every chunk carries 1 to 16384 bytes; a size line is at most "4000".
  const size_t framed = payload.size() + (payload.size() / 16384 + pieces + 1) * 8;
  std::string body;
  std::vector<std::string> chunks;
  std::string joined;
  const int64_t deadline = NowMs() + kWaitMs;
  while (joined.size() < payload.size() && NowMs() < deadline) {
    const std::string more = server.Read(65536, 1000);
    body += more;
    ASSERT_LT(body.size(), framed);
    // Decodes once the last chunk is complete.
    chunks.clear();
    joined.clear();
    if (!more.empty() && body.size() > payload.size() && DecodeChunks(body, chunks)) {
      for (const std::string& chunk : chunks) joined += chunk;
    }
  }
  ASSERT_FALSE(chunks.empty());
  for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), 16384u);
  EXPECT_TRUE(joined == payload);
  m_request->Stop();
  EXPECT_TRUE(Released());
}

TEST_F(HTTPUplinkRequestSocketTest, ServerThatNeverAnswersDoesNotDelayTheUplink) {
  RawServer server;
  StartRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/uplink/00");
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(m_dataStream.WaitFor("connect"));
  Queue("abc");
  server.ReadHead();
  EXPECT_EQ("3\r\nabc\r\n", server.Read(8));
  m_request->Stop();
  EXPECT_TRUE(Released());
}

// Finish: the bytes handed over leave after those read before, then the
// sending direction closes; the request reads (and drops) until the server
// closes, or stops by itself at the time-out.
TEST_F(HTTPUplinkRequestSocketTest, FinishSendsTheRestThenClosesItsSendingDirection) {
  struct Case {
    const char* name;
    bool serverCloses;
    int timeoutMs;
  };
  const Case cases[] = {
      {"the server closes", true, kWaitMs * 2},
      {"a server that never closes", false, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUplinkDataStream dataStream;
    RawServer server;
    m_request = HTTPUplinkRequest::Create();
    m_request->SetDataStream(&dataStream);
    m_request->SetRequestURL("http://127.0.0.1:" + std::to_string(server.Port()) + "/uplink/00");
    m_request->SetThread(m_thread.get());
    ASSERT_TRUE(m_request->Start());
    ASSERT_TRUE(server.Accept());
    server.ReadHead();
    ASSERT_TRUE(dataStream.WaitFor("connect"));
    dataStream.Queue("abc");
    m_request->HasDataAvailable();
    const std::string rest = RandomBytes(20000, 12);
    ASSERT_TRUE(m_request->Finish(rest, c.timeoutMs));
    const std::string expected = "3\r\nabc\r\n4000\r\n" + rest.substr(0, 16384) + "\r\ne20\r\n" + rest.substr(16384) + "\r\n";
    // Read one byte past: the end of the sending direction cuts it short.
    EXPECT_TRUE(server.Read(expected.size() + 1) == expected);
    if (c.serverCloses) {
      // Still open until the server closes; what it sends meanwhile is
      // read and dropped.
      EXPECT_EQ((std::vector<std::string>{"connect"}), dataStream.Events());
      EXPECT_TRUE(server.Write("HTTP/1.1 200 OK\r\n\r\n"));
      server.CloseClient();
    }
    ASSERT_TRUE(dataStream.WaitFor("close -1004"));
    EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] { return dataStream.Refs() == 0; }));
    if (!c.serverCloses) {
      EXPECT_TRUE(server.WaitClosed());
    }
    EXPECT_EQ((std::vector<std::string>{"connect", "close -1004"}), dataStream.Events());
    m_request = nullptr;
  }
}

TEST_F(HTTPUplinkRequestSocketTest, FinishBeforeStartDoesNothing) {
  m_request = HTTPUplinkRequest::Create();
  m_request->SetDataStream(&m_dataStream);
  m_request->SetThread(m_thread.get());
  EXPECT_FALSE(m_request->Finish("abc", 100));
  m_request->SetDataStream(nullptr);
  EXPECT_EQ(0, m_dataStream.Refs());
  EXPECT_TRUE(m_dataStream.Events().empty());
}

TEST_F(HTTPUplinkRequestSocketTest, ConnectFailureIsTheEnd) {
  // Bound but not listening, so no other test can take the port meanwhile.
  testing_support::RefusingPort refusing;
  StartRequest("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/uplink/00");
  ASSERT_TRUE(Released());
  EXPECT_EQ((std::vector<std::string>{"close -1002"}), m_dataStream.Events());
}

TEST_F(HTTPUplinkRequestSocketTest, StopBeforeTheConnectionStandsEndsWithShutdown) {
  // Connects that the listener never accepts stay in its backlog; the head
  // goes into the kernel's buffers, so stop before anything runs.
  RawServer server;
  CreateRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/uplink/00");
  ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
    EXPECT_TRUE(m_request->Start());
    EXPECT_TRUE(m_request->Stop());
  }));
  ASSERT_TRUE(Released());
  EXPECT_EQ((std::vector<std::string>{"close -1008"}), m_dataStream.Events());
}

TEST(HTTPUplinkRequestStartTest, ProxiesOnlyForHttpsUrls) {
  testing_support::LogCapture log;
  SmartPointer<SocketThread> thread = SocketThread::Create("UplinkStart");
  FakeUplinkDataStream dataStream;
  SmartPointer<HTTPUplinkRequest> request = HTTPUplinkRequest::Create();
  request->SetDataStream(&dataStream);
  request->SetThread(thread.get());
  request->SetRequestURL("http://127.0.0.1:1/uplink/00");
  ProxySocketStream::ProxySetting proxy;
  proxy.kind = ProxySocketStream::KIND_HTTP_PROXY;
  proxy.host = "127.0.0.1";
  proxy.port = 3128;
  request->SetProxySettings({proxy});
  EXPECT_FALSE(request->Start());
  EXPECT_TRUE(log.Contains(
      "ERROR! Not yet implement HTTP request via Proxy in HTTPUplinkRequestImpl. Abort."));
  request->SetDataStream(nullptr);
}

}  // namespace
}  // namespace quorvex
