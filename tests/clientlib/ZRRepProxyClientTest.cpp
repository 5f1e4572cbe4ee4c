// The request-channel client over a fake session: what goes out for each
// request method, responses on the main thread with their ids cut to 32
// bits, the delegate's answered methods, no session, a replaced channel,
// the client dying mid-response, and the bound on bytes waiting for the
// main thread.
#include "clientlib/ZRRepProxyClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "testing/Hex.h"
#include "testing/clientlib/RecordingBridgeViews.h"
#include "testing/fakes/FakeRepContext.h"

namespace talvo {
namespace {

using platform::RunLoop;
using quorvex::RxContext;
using testing_support::FakeRepContext;
using testing_support::RecordingRepProxyDelegate;
using testing_support::SpacedHex;
using Sent = FakeRepContext::Sent;
using Answered = ZRRepProxyClientDelegate::Answered;

// Joins a client under test to a fake session: requests made through the client show up in the
// fake's list of sent events, and the helpers feed packages back in as the server would.
class RepProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_context = FakeRepContext::Create();
    // The context is process-wide, so whatever an earlier test left in it goes before the fake is
    // installed.
    RxContext::Instance()->ResetForTesting();
    RxContext::Instance()->InitRemote(m_context.get(), quorvex::HostAddr(), {}, quorvex::FileSystem::PathString(), 0);
  }
  void TearDown() override {
    // The client goes first, while its session is still installed, so that it can still delete its
    // channel. The loop is drained before the reset and again after the shutdown, so that nothing
    // posted here runs in the next test.
    m_client.reset();
    RunLoop::Main().RunUntilIdle();
    RxContext::Instance()->ResetForTesting();
    m_context->Shutdown();
    RunLoop::Main().RunUntilIdle();
  }

  // The fixture keeps its own reference to the delegate, so the log stays readable after the
  // client is gone. With the default answers all three kinds of response are delivered.
  void MakeClient(Answered answers = {}) {
    m_delegate = platform::Make<RecordingRepProxyDelegate>(answers);
    m_client = ZRRepProxyClient::Create(m_delegate);
  }
  // The objects the device created, in order.
  std::vector<uint32_t> Channels() const {
    // Read from the record of creations, so a channel deleted since then still counts: after a
    // replacement the list holds both ids, the old one first.
    std::vector<uint32_t> ids;
    for (const Sent& sent : m_context->SentEvents()) {
      if (sent.kind == Sent::kCreate) ids.push_back(sent.objectId);
    }
    return ids;
  }
  std::vector<std::string> Packages(uint32_t id) const {
    std::vector<std::string> out;
    for (const Sent& sent : m_context->SentEvents()) {
      // SpacedHex puts a space after each byte, the last one included, which is why the expected
      // strings end in a space.
      if (sent.kind == Sent::kPackage && sent.objectId == id) out.push_back(SpacedHex(sent.bytes));
    }
    return out;
  }
  bool DeletedByDevice(uint32_t id) const {
    for (const Sent& sent : m_context->SentEvents()) {
      if (sent.kind == Sent::kDelete && sent.objectId == id) return true;
    }
    return false;
  }
  void Deliver(uint32_t id, const std::string& hex) {
    // A failed ASSERT leaves just this helper; the calling test goes on with its next line.
    ASSERT_TRUE(m_context->DeliverPackage(id, testing_support::HexBytes(hex)));
  }
  bool RunUntilCalls(size_t count) {
    // Returns as soon as enough calls are logged, so surplus calls show only in a later comparison
    // of the whole log. The 60 seconds merely turn a hang into a failure.
    return RunLoop::Main().RunUntil([&] { return m_delegate->log.Count() >= count; }, std::chrono::seconds(60));
  }

  quorvex::SmartPointer<FakeRepContext> m_context;
  std::shared_ptr<RecordingRepProxyDelegate> m_delegate;
  std::shared_ptr<ZRRepProxyClient> m_client;
};

TEST_F(RepProxyClientTest, RequestsGoOutOnOneChannelWithTheirIdsWidenedWithTheirSign) {
  MakeClient();
  EXPECT_TRUE(m_client->BeginRequest(-1, "https", "h.test", 443));
  EXPECT_TRUE(m_client->SendRequest(-1, "GET"));
  EXPECT_TRUE(m_client->SendRequest(-1, ""));
  EXPECT_TRUE(m_client->EndRequest(-1, 0));
  // Request 0x7FFFFFFF was never begun, yet its end goes out: the client does not check ids
  // against the requests it started.
  EXPECT_TRUE(m_client->EndRequest(0x7FFFFFFF, -2));
  ASSERT_EQ(Channels().size(), 1u);
  const uint32_t id = Channels()[0];
  // Numbers are little-endian. Id -1 widens to eight FF bytes, while 0x7FFFFFFF gets four zero
  // bytes on top. Port 443 is 0x01BB, sent as BB 01 00 00, and result -2 as FE FF FF FF. The 05
  // before "https" is its length; body bytes such as 47 45 54 for "GET" carry no length and run to
  // the end of the package.
  EXPECT_EQ(Packages(id), (std::vector<std::string>{
                              // begin: kind 0, id, protocol and host as tagged strings, port
                              "00 FF FF FF FF FF FF FF FF 0B 05 68 74 74 70 73 0B 06 68 2E 74 65 73 74 BB 01 00 00 ",
                              "01 FF FF FF FF FF FF FF FF 47 45 54 ",
                              // empty data: a body package without bytes
                              "01 FF FF FF FF FF FF FF FF ",
                              "02 FF FF FF FF FF FF FF FF 00 00 00 00 ",
                              "02 FF FF FF 7F 00 00 00 00 FE FF FF FF ",
                          }));
}

TEST_F(RepProxyClientTest, RefusalsSendNothing) {
  MakeClient();
  struct Row {
    const char* name;
    std::function<bool()> call;
  };
  // Each row has a single bad argument, so a refusal can be put down to the one it names.
  const std::vector<Row> rows = {
      {"empty protocol", [&] { return m_client->BeginRequest(1, "", "h.test", 80); }},
      {"empty host", [&] { return m_client->BeginRequest(1, "http", "", 80); }},
  };
  for (const Row& row : rows) EXPECT_FALSE(row.call()) << row.name;
  // Not even a creation is recorded, so the arguments are checked before a channel is made.
  EXPECT_TRUE(m_context->SentEvents().empty());

  // No session: every method answers false and nothing is made.
  RxContext::Instance()->ResetForTesting();
  // This client was made while a session existed, so the refusal has to come from looking at the
  // session during the call.
  EXPECT_FALSE(m_client->BeginRequest(1, "http", "h.test", 80));
  EXPECT_FALSE(m_client->SendRequest(1, "x"));
  EXPECT_FALSE(m_client->EndRequest(1, 0));
  EXPECT_TRUE(m_context->SentEvents().empty());
}

TEST_F(RepProxyClientTest, ResponsesReachTheDelegateOnTheMainThreadInOrderWithIdsCutTo32Bits) {
  MakeClient();
  // Making a client creates no channel; the first accepted request does. Without it Channels()
  // would be empty and there would be no object to deliver to.
  ASSERT_TRUE(m_client->BeginRequest(1, "http", "h.test", 80));
  const uint32_t id = Channels()[0];
  // 2^32 + 1, then 1: both arrive as request 1.
  Deliver(id, "03 01 00 00 00 01 00 00 00");
  // After the kind byte and the eight bytes of the id, the rest is body: 61 62 is "ab". The upper
  // half of the id, 01 00 00 00, is cut off.
  Deliver(id, "04 01 00 00 00 01 00 00 00 61 62");
  Deliver(id, "04 01 00 00 00 00 00 00 00 63");
  Deliver(id, "04 01 00 00 00 00 00 00 00");
  // The last four bytes are the result, read as signed: FF FF FF FF arrives as -1.
  Deliver(id, "05 01 00 00 00 01 00 00 00 FF FF FF FF");
  // Nothing before the main thread runs.
  EXPECT_EQ(m_delegate->log.Count(), 0u);
  ASSERT_TRUE(RunUntilCalls(5));
  EXPECT_EQ(m_delegate->log.Calls(), (std::vector<std::string>{"BeginResponse(1)", "ReceiveResponse(1|2)",
                                                                "ReceiveResponse(1|1)", "ReceiveResponse(1|0)",
                                                                "EndResponse(1|-1)"}));
  // "ab", "c" and the empty chunk add up under one key although the first came with a wider id.
  // The empty chunk still made a call of its own, with size 0.
  EXPECT_EQ(m_delegate->bytes[1], "abc");
  EXPECT_EQ(m_delegate->offMainCalls, 0);
}

TEST_F(RepProxyClientTest, ADelegateAnsweringOnlyTheEndGetsOnlyEnds) {
  // The flags stand for begin, receive and end, in that order.
  MakeClient(Answered{false, false, true});
  ASSERT_TRUE(m_client->BeginRequest(1, "http", "h.test", 80));
  const uint32_t id = Channels()[0];
  Deliver(id, "03 01 00 00 00 00 00 00 00");
  Deliver(id, "04 01 00 00 00 00 00 00 00 61 62");
  Deliver(id, "05 01 00 00 00 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(RunUntilCalls(1));
  // The wait above stops at the first call; draining the loop lets any unwanted call show up
  // before the log is compared.
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(m_delegate->log.Calls(), std::vector<std::string>{"EndResponse(1|0)"});
}

TEST_F(RepProxyClientTest, AChannelTheServerDeletedIsReplacedByTheNextRequest) {
  MakeClient();
  ASSERT_TRUE(m_client->BeginRequest(1, "http", "h.test", 80));
  const uint32_t first = Channels()[0];
  ASSERT_TRUE(m_context->DeleteRemote(first));
  EXPECT_TRUE(m_client->BeginRequest(2, "http", "h.test", 80));
  ASSERT_EQ(Channels().size(), 2u);
  // Just the package of request 2 is on the new channel; request 1 is not sent again.
  EXPECT_EQ(Packages(Channels()[1]).size(), 1u);
}

TEST_F(RepProxyClientTest, AClientDestroyedMidResponseHearsNothingMoreAndDeletesItsChannel) {
  MakeClient();
  ASSERT_TRUE(m_client->BeginRequest(1, "http", "h.test", 80));
  const uint32_t id = Channels()[0];
  Deliver(id, "03 01 00 00 00 00 00 00 00");
  Deliver(id, "04 01 00 00 00 00 00 00 00 61 62");
  // Posted to the main thread, not yet delivered, when the client goes.
  m_client.reset();
  // Checked before the loop runs, so the deletion has to go out during the reset itself.
  EXPECT_TRUE(DeletedByDevice(id));
  // A late end from the server reaches nothing (the object may be gone).
  m_context->DeliverPackage(id, testing_support::HexBytes("05 01 00 00 00 00 00 00 00 00 00 00 00"));
  RunLoop::Main().RunUntilIdle();
  // The delegate is still alive here, held by the fixture, so the silence is due to the client's
  // end and not to a missing receiver.
  EXPECT_TRUE(m_delegate->log.Calls().empty());
}

// The bridge alone, fed as the channel feeds it.
class RepProxyBridgeTest : public ::testing::Test {
 protected:
  static void Push(quorvex::BlockStream& stream, const std::string& bytes) {
    stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
};

TEST_F(RepProxyBridgeTest, BytesNobodyAnswersForAreLeftUnread) {
  // Begin and end are answered but receive is not, so the bridge has nobody to hand the body to.
  auto delegate = platform::Make<RecordingRepProxyDelegate>(Answered{true, false, true});
  quorvex::ZRRepProxyClientBridge bridge(delegate);
  quorvex::BlockStream stream;
  Push(stream, "abcdef");
  quorvex::BlockStream::Iterator it = stream.GetIterator();
  bridge.OnProxyReceiveResponse(nullptr, 3, it);
  // All six bytes are still there: the bridge looks at the delegate's answers before it reads.
  EXPECT_EQ(it.GetRemainSize(), 6u);
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(delegate->log.Calls().empty());
}

TEST_F(RepProxyBridgeTest, AResponseBeyondTheBoundOnWaitingBytesLosesTheRestAndEndsFailed) {
  auto delegate = platform::Make<RecordingRepProxyDelegate>();
  // The second argument is the bound, 8 bytes here, shared by all requests of the bridge and not
  // counted for each one.
  quorvex::ZRRepProxyClientBridge bridge(delegate, 8);
  auto chunk = [&](long long id, const std::string& bytes) {
    // The stream dies when the lambda returns, before the loop delivers anything, so the bridge
    // has to take what it needs during the call.
    quorvex::BlockStream stream;
    Push(stream, bytes);
    quorvex::BlockStream::Iterator it = stream.GetIterator();
    bridge.OnProxyReceiveResponse(nullptr, id, it);
  };
  chunk(1, "12345");
  // 5 + 3 = 8 fills the bound exactly and is still accepted; the next byte is the first one too
  // many.
  chunk(2, "678");
  chunk(1, "9");  // over the bound: request 1 is cut
  chunk(2, "x");  // over the bound as well: request 2 is cut
  // The server reports success with 0, but both requests lost bytes, so the delegate must see -1
  // for each.
  bridge.OnProxyEndResponse(nullptr, 1, 0);
  bridge.OnProxyEndResponse(nullptr, 2, 0);
  RunLoop::Main().RunUntilIdle();
  // Once delivered, the bytes no longer count: request 3 goes through.
  chunk(3, "abcdefgh");
  bridge.OnProxyEndResponse(nullptr, 3, 0);
  RunLoop::Main().RunUntilIdle();
  // Bytes accepted before the cut are still delivered, ahead of the failed end. Request 3 fills
  // the bound again with 8 bytes and keeps its result of 0.
  EXPECT_EQ(delegate->log.Calls(),
            (std::vector<std::string>{"ReceiveResponse(1|5)", "ReceiveResponse(2|3)", "EndResponse(1|-1)",
                                      "EndResponse(2|-1)", "ReceiveResponse(3|8)", "EndResponse(3|0)"}));
}

}  // namespace
}  // namespace talvo
