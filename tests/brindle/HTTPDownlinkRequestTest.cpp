/*
 * Tests the downlink request: the head it sends, its parsing of the response head and chunked
 * body, and how it reports and ends. The parser tests hand bytes straight to ReceiveForTesting, so
 * the cut between receives is exact, while the socket tests run Start and Stop against a local
 * server. Both observe the request through a fake data stream that turns callbacks into text
 * events and counts references. For a good response the expected order is an optional peer, then
 * connect, then data, with a close as the last event once the request has ended. A request that
 * has ended must also have released the data stream.
 */
#include "brindle/HTTPDownlinkRequest.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task/SequenceChecker.h"
#include "testing/process/SocketTestSupport.h"
#include "tests/brindle/TunnelTestSupport.h"

namespace quorvex {
namespace {

using namespace tunnel_test;

// Records what the request reports, merging adjacent body pieces.
class FakeDownlinkDataStream : public HTTPDownlinkDataStream, public DataStreamEvents {
 public:
  // The reference count lives in the DataStreamEvents base, so a test can ask through Refs()
  // whether the request still holds this object.
  void HTTPDownlinkDataStreamAddRef() override { AddRef(); }
  void HTTPDownlinkDataStreamRelease() override { Release(); }
  void HTTPDownlinkDataStreamNeedProxyAuth(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) override {
    Add("auth " + std::to_string(challenges.size()));
  }
  void HTTPDownlinkDataStreamUpdatePeerAddr(const HostAddr& address) override {
    Add("peer " + address.ToString());
  }
  void HTTPDownlinkDataStreamConnect() override { Add("connect"); }
  // Takes the lock itself because the write count and the event list have to change together. The
  // rfind call at position 0 is a starts-with test: if the last event is already a data event, the
  // new bytes are appended to it. Writes of "body" and then "end" therefore give the single event
  // "data bodyend", and the expected events do not depend on how the body was cut up. An event of
  // another kind in between starts a new data event.
  bool HTTPDownlinkDataStreamWrite(const void* data, unsigned long length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_writes;
    const std::string bytes(static_cast<const char*>(data), length);
    if (!m_events.empty() && m_events.back().rfind("data ", 0) == 0) {
      m_events.back() += bytes;
    } else {
      m_events.push_back("data " + bytes);
    }
    m_changed.notify_all();
    return true;
  }
  // The code is written as signed decimal, for example "close -1002", and the tests compare or
  // wait for exactly that text.
  void HTTPDownlinkDataStreamClose(long error) override { Add("close " + std::to_string(error)); }

  int Writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
  }

 private:
  // Number of write calls, guarded by m_mutex. The merged events cannot show it: an empty write
  // followed by "hello" would still read "data hello".
  int m_writes = 0;
};

// The cast is unchecked and gives access to the ForTesting methods, so it holds only while Create
// returns an HTTPDownlinkRequestImpl. No URL or thread is set, which is enough for feeding the
// parser but not for Start.
SmartPointer<HTTPDownlinkRequestImpl> NewRequest(FakeDownlinkDataStream* dataStream) {
  SmartPointer<HTTPDownlinkRequest> request = HTTPDownlinkRequest::Create();
  request->SetDataStream(dataStream);
  return SmartPointer<HTTPDownlinkRequestImpl>(static_cast<HTTPDownlinkRequestImpl*>(request.get()));
}

// Carries no X-Host line, so tests using it expect "connect" without a "peer" event before it.
const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The path is expected unchanged, including the second host and port inside it and the query. Host
// keeps its port even though 443 is the default for https.
TEST(HTTPDownlinkRequestTest, RequestHeadIsByteExact) {
  const UrlParser url(
      "https://tunnel.example.net:443/downlink/00112233445566778899AABBCCDDEEFF/"
      "render.example.net:5900?type=1&group=33");
  EXPECT_EQ(
      "GET /downlink/00112233445566778899AABBCCDDEEFF/render.example.net:5900?type=1&group=33 "
      "HTTP/1.1\r\n"
      "Host: tunnel.example.net:443\r\n"
      "Connection: keep-alive\r\n"
      "User-Agent: BrindleDownlink/0\r\n"
      "Accept: */*\r\n"
      "X-Transfer-Encoding: chunked\r\n"
      "\r\n",
      HTTPDownlinkRequestImpl::BuildRequestHead(url));
}

// The response parser, fed in the pieces given, one receive each.
TEST(HTTPDownlinkRequestTest, ResponseParserTable) {
  const std::string fiveHundred = RandomBytes(500, 7);
  const std::string head = kChunkedHead;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
    // The state expected after the last piece. It stays at CHUNK_SIZE_LINE when the body is not
    // chunked or the head is refused, since no size line is parsed then.
    HTTPDownlinkRequestImpl::ChunkState state;
    // Bytes expected to remain in the receive buffer after the last piece.
    size_t unconsumed;
  };
  // Sizes are hexadecimal: "10" announces 16 bytes and "0000001F" 31, while "100000000" is 2 to
  // the power of 32 and just too large for 32 bits. After a framing error the count still includes
  // what was parsed in that receive: in the bad trailer row, "5\r\n" is 3 bytes, "hello" 5 and
  // "XY3\r\nabc\r\n" 10, which makes 18, although "hello" was already handed on. When parsing
  // merely pauses, only the undecided bytes stay, such as the lone "\r".
  const Case cases[] = {
      {"head, peer and body in one receive",
       {"HTTP/1.1 200 OK\r\nX-Host: 10.0.0.2:5900\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
       {"peer 10.0.0.2:5900", "connect", "data hello"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE,
       0},
      {"head split over three receives",
       {"HTTP/1.1 200 OK\r\nTransfer-Enc", "oding: chunked\r\n\r", "\n3\r\nabc\r\n"},
       {"connect", "data abc"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE,
       0},
      {"size line split over two receives", {head + "1", "0\r\n0123456789abcdef", "\r\n"},
       {"connect", "data 0123456789abcdef"}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"line end of a size line split", {head + "3\r", "\nxyz\r\n"}, {"connect", "data xyz"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"chunk extension", {head + "1f4;name=value\r\n" + fiveHundred + "\r\n"},
       {"connect", "data " + fiveHundred}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"leading blanks, zeros and upper-case digits", {head + " 0000001F\r\n" + std::string(31, 'u') + "\r\n"},
       {"connect", "data " + std::string(31, 'u')}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"zero-size chunk does not end the body", {head + "0\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n2\r\nde\r\n"},
       {"connect", "data abcde"}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"chunk data split over receives", {head + "a\r\n01234", "567", "89\r\n"},
       {"connect", "data 0123456789"}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"several chunks in one receive", {head + "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n"},
       {"connect", "data abcdef"}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"stops inside a chunk", {head + "8\r\nabc"}, {"connect", "data abc"},
       HTTPDownlinkRequestImpl::CHUNK_DATA, 0},
      {"stops before the data's line end", {head + "3\r\nabc\r"}, {"connect", "data abc"},
       HTTPDownlinkRequestImpl::CHUNK_DATA_END, 1},
      {"bad trailer after the data", {head + "5\r\nhelloXY3\r\nabc\r\n"},
       {"connect", "data hello", "close -1002"}, HTTPDownlinkRequestImpl::CHUNK_DATA_END, 18},
      {"size line without a digit", {head + "zz\r\nabc"}, {"connect", "close -1002"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 7},
      {"size beyond 32 bits", {head + "100000000\r\n"}, {"connect", "close -1002"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 11},
      {"transfer coding in mixed case",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n2\r\nok\r\n"}, {"connect", "data ok"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"no transfer coding passes the body on", {"HTTP/1.1 200 OK\r\n\r\n2\r\nok", "\r\n"},
       {"connect", "data 2\r\nok\r\n"}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"another transfer coding passes the body on",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw"}, {"connect", "data raw"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"empty X-Host", {"HTTP/1.1 200 OK\r\nX-Host:\r\n\r\n"}, {"connect"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"X-Host without a host", {"HTTP/1.1 200 OK\r\nX-Host: :5900\r\n\r\n"}, {"connect"},
       HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"status other than 200", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
       {"close -1002"}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
      {"407 from the tunnel server",
       {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n\r\n"},
       {"close -1002"}, HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the request so that it is destroyed after it; the request may hold a pointer
    // to it until then.
    FakeDownlinkDataStream dataStream;
    SmartPointer<HTTPDownlinkRequestImpl> request = NewRequest(&dataStream);
    for (const std::string& piece : c.pieces) {
      // False means the request has ended, so later pieces are not fed.
      if (!request->ReceiveForTesting(piece.data(), piece.size())) break;
    }
    EXPECT_EQ(c.events, dataStream.Events());
    EXPECT_EQ(c.state, request->GetChunkStateForTesting());
    EXPECT_EQ(c.unconsumed, request->GetUnconsumedForTesting());
    // An ended request has let go of its data stream; a running one holds it.
    const bool ended = !c.events.empty() && c.events.back().rfind("close", 0) == 0;
    EXPECT_EQ(ended ? 0 : 1, dataStream.Refs());
    // A request that is still running holds a reference to this local object and has to give it up
    // before the next round.
    request->SetDataStream(nullptr);
  }
}

// The size line is complete, so the state already moves to CHUNK_DATA, but there are no data bytes
// yet and an empty write must not be made.
TEST(HTTPDownlinkRequestTest, SizeLineEndingTheReceiveHandsNothingOnUntilTheDataCame) {
  FakeDownlinkDataStream dataStream;
  SmartPointer<HTTPDownlinkRequestImpl> request = NewRequest(&dataStream);
  const std::string first = std::string(kChunkedHead) + "5\r\n";
  ASSERT_TRUE(request->ReceiveForTesting(first.data(), first.size()));
  EXPECT_EQ(0, dataStream.Writes());
  EXPECT_EQ(HTTPDownlinkRequestImpl::CHUNK_DATA, request->GetChunkStateForTesting());
  ASSERT_TRUE(request->ReceiveForTesting("hello\r\n", 7));
  // Checked by count because merging would hide an extra empty write in the events.
  EXPECT_EQ(1, dataStream.Writes());
  EXPECT_EQ((std::vector<std::string>{"connect", "data hello"}), dataStream.Events());
  request->SetDataStream(nullptr);
}

// The five bytes are the size line "0\r\n" and the line end after the empty data. The parser then
// expects another size line, which is what lets the body go on after such a chunk.
TEST(HTTPDownlinkRequestTest, ZeroSizeChunkConsumesFiveBytesAndHandsNothingOn) {
  FakeDownlinkDataStream dataStream;
  SmartPointer<HTTPDownlinkRequestImpl> request = NewRequest(&dataStream);
  // strlen leaves out the terminating null, which would otherwise land in the buffer as the start
  // of the next size line.
  ASSERT_TRUE(request->ReceiveForTesting(kChunkedHead, strlen(kChunkedHead)));
  ASSERT_TRUE(request->ReceiveForTesting("0\r\n\r\n", 5));
  EXPECT_EQ(0, dataStream.Writes());
  EXPECT_EQ(0u, request->GetUnconsumedForTesting());
  EXPECT_EQ(HTTPDownlinkRequestImpl::CHUNK_SIZE_LINE, request->GetChunkStateForTesting());
  request->SetDataStream(nullptr);
}

TEST(HTTPDownlinkRequestTest, HeadFillingTheWholeBufferFails) {
  // 65536 bytes of header lines and no blank line.
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() < HTTPDownlinkRequestImpl::kReceiveBufferSize) head += "X-Filler: aaaaaaaa\r\n";
  // The loop overshoots: 17 bytes of status line and 3276 lines of 20 bytes make 65537, so this
  // cuts off one byte.
  head.resize(HTTPDownlinkRequestImpl::kReceiveBufferSize);
  FakeDownlinkDataStream dataStream;
  SmartPointer<HTTPDownlinkRequestImpl> request = NewRequest(&dataStream);
  // One byte short of full, the parser can still wait for the rest of the head.
  EXPECT_TRUE(request->ReceiveForTesting(head.data(), head.size() - 1));
  // The value of this byte does not matter, as it cannot complete a blank line. It fills the
  // buffer, and a head that has not ended by then can never do so.
  EXPECT_FALSE(request->ReceiveForTesting(head.data(), 1));
  EXPECT_EQ((std::vector<std::string>{"close -1002"}), dataStream.Events());
  EXPECT_EQ(0, dataStream.Refs());
  // Nothing reaches the data stream after the end.
  EXPECT_FALSE(request->ReceiveForTesting("\r\n\r\n", 4));
  EXPECT_EQ(1u, dataStream.Events().size());
}

TEST(HTTPDownlinkRequestTest, SizeLineFillingTheWholeBufferFails) {
  FakeDownlinkDataStream dataStream;
  SmartPointer<HTTPDownlinkRequestImpl> request = NewRequest(&dataStream);
  ASSERT_TRUE(request->ReceiveForTesting(kChunkedHead, strlen(kChunkedHead)));
  // The line has no line end, so its size is never complete. It can take up the whole buffer
  // because the head was consumed by the receive before.
  const std::string line(HTTPDownlinkRequestImpl::kReceiveBufferSize, '1');
  EXPECT_FALSE(request->ReceiveForTesting(line.data(), line.size()));
  EXPECT_EQ((std::vector<std::string>{"connect", "close -1002"}), dataStream.Events());
}

// Over a real (plain) connection: the head the request sends, the order of
// the reports, and the end.
class HTTPDownlinkRequestSocketTest
    : public TunnelRequestSocketTest<HTTPDownlinkRequest, FakeDownlinkDataStream> {
 protected:
  HTTPDownlinkRequestSocketTest() : TunnelRequestSocketTest("DownlinkTest") {}

  // The second Start must be refused while the first is in effect. A failed ASSERT here only
  // leaves this helper, and the calling test carries on.
  void StartRequest(const std::string& url) {
    CreateRequest(url);
    ASSERT_TRUE(m_request->Start());
    EXPECT_FALSE(m_request->Start());
  }
};

TEST_F(HTTPDownlinkRequestSocketTest, SendsItsHeadAndReportsHeadAndBodyInOrder) {
  RawServer server;
  const std::string port = std::to_string(server.Port());
  StartRequest("http://127.0.0.1:" + port + "/downlink/ABCDEF0123456789ABCDEF0123456789?type=1");
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ("GET /downlink/ABCDEF0123456789ABCDEF0123456789?type=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + port + "\r\n"
            "Connection: keep-alive\r\n"
            "User-Agent: BrindleDownlink/0\r\n"
            "Accept: */*\r\n"
            "X-Transfer-Encoding: chunked\r\n"
            "\r\n",
            server.ReadHead());
  ASSERT_TRUE(server.Write(
      "HTTP/1.1 200 OK\r\nX-Host: 10.1.2.3:5900\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n"));
  // Has to come before the next write, because merging then changes this event to "data bodyend".
  ASSERT_TRUE(m_dataStream.WaitFor("data body"));
  ASSERT_TRUE(server.Write("0\r\n\r\n3\r\nend\r\n"));
  ASSERT_TRUE(m_dataStream.WaitFor("data bodyend"));
  // The server's close is the end of the downlink.
  server.CloseClient();
  ASSERT_TRUE(m_dataStream.WaitFor("close -1004"));
  EXPECT_EQ((std::vector<std::string>{"peer 10.1.2.3:5900", "connect", "data bodyend", "close -1004"}),
            m_dataStream.Events());
  EXPECT_TRUE(Released());
}

TEST_F(HTTPDownlinkRequestSocketTest, StopEndsAWaitingReceiveWithShutdown) {
  RawServer server;
  StartRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/downlink/00");
  ASSERT_TRUE(server.Accept());
  server.ReadHead();
  ASSERT_TRUE(server.Write(std::string(kChunkedHead)));
  // Waiting for the head to be reported makes sure that Stop meets a receive waiting for body
  // bytes and not an earlier step. The end is then -1008, unlike the -1004 reported when the
  // server closes.
  ASSERT_TRUE(m_dataStream.WaitFor("connect"));
  EXPECT_TRUE(m_request->Stop());
  ASSERT_TRUE(m_dataStream.WaitFor("close -1008"));
  EXPECT_TRUE(Released());
  EXPECT_TRUE(server.WaitClosed());
}

TEST_F(HTTPDownlinkRequestSocketTest, ConnectFailureIsTheEnd) {
  // Bound but not listening, so no other test can take the port meanwhile.
  testing_support::RefusingPort refusing;
  // Start still returns true here, as the helper asserts. The refused connection is reported later
  // through the close event, with no "connect" before it.
  StartRequest("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/downlink/00");
  ASSERT_TRUE(Released());
  EXPECT_EQ((std::vector<std::string>{"close -1002"}), m_dataStream.Events());
}

TEST_F(HTTPDownlinkRequestSocketTest, MalformedFramingEndsAndClosesTheConnection) {
  RawServer server;
  StartRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/downlink/00");
  ASSERT_TRUE(server.Accept());
  server.ReadHead();
  // "XX" stands where the line end after the two data bytes belongs. The server keeps its side
  // open, so the close it sees further down comes from the request.
  ASSERT_TRUE(server.Write(std::string(kChunkedHead) + "2\r\nokXX"));
  ASSERT_TRUE(m_dataStream.WaitFor("close -1002"));
  EXPECT_TRUE(Released());
  EXPECT_TRUE(server.WaitClosed());
}

// Start is refused first without a data stream and then without a thread, and Stop returns false
// for a request that never started. The refused Start leaves the data stream set, so the test has
// to detach it before the count reaches zero.
TEST(HTTPDownlinkRequestStartTest, StartNeedsDataStreamAndThread) {
  FakeDownlinkDataStream dataStream;
  SmartPointer<HTTPDownlinkRequest> request = HTTPDownlinkRequest::Create();
  request->SetRequestURL("https://127.0.0.1:1/downlink/00");
  EXPECT_FALSE(request->Start());
  request->SetDataStream(&dataStream);
  EXPECT_FALSE(request->Start());
  EXPECT_FALSE(request->Stop());
  request->SetDataStream(nullptr);
  EXPECT_EQ(0, dataStream.Refs());
}

#if QV_THREAD_CHECKS_ENABLED
// The parser belongs to the thread of the request's first step (the socket
// thread once started); bytes handed in from another thread abort.
TEST(HTTPDownlinkRequestDeathTest, ParsingOffTheRequestsThreadAborts) {
  // This style runs the test binary anew for the dying process instead of continuing in a plain
  // fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeDownlinkDataStream dataStream;
        SmartPointer<HTTPDownlinkRequestImpl> request = NewRequest(&dataStream);
        request->ReceiveForTesting(kChunkedHead, strlen(kChunkedHead));
        std::thread([&] { request->ReceiveForTesting("5\r\nhello\r\n", 10); }).join();
      },
      "Thread check failed at .*HTTPDownlinkRequest.cpp:[0-9]+: must run on the sequence of "
      "m_sequence");
}
#endif

}  // namespace
}  // namespace quorvex
