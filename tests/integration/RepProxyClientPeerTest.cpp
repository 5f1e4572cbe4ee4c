// The client library's request-channel client against the rendering peer:
// a mebibyte answer arrives whole, in order and on the main thread, and a
// client that goes mid-response hears nothing after its end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "clientlib/ZRRepProxyClient.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/RecordingBridgeViews.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using testing_support::RecordingRepProxyDelegate;

// The peer's scripted answer: the head, then body byte i = i mod 251.
std::string ScriptedResponse(int bodyBytes) {
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
  for (int i = 0; i < bodyBytes; ++i) response += static_cast<char>(i % 251);
  return response;
}

class RepProxyClientPeerTest : public integration_test::RemotePeerSessionTest {
 protected:
  RepProxyClientPeerTest() : RemotePeerSessionTest("talvo-device") {}

  bool RunUntil(const std::function<bool()>& predicate) {
    return platform::RunLoop::Main().RunUntil(predicate, std::chrono::seconds(60));
  }
  static bool Ended(const RecordingRepProxyDelegate& delegate, int32_t id) {
    for (const std::string& call : delegate.log.Calls()) {
      if (call.rfind("EndResponse(" + std::to_string(id) + "|", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(RepProxyClientPeerTest, AMebibyteAnswerArrivesWholeInOrderOnTheMainThread) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(Command(R"({"cmd":"proxy_server","body_size":1048576,"chunk":16384})"));
  auto delegate = platform::Make<RecordingRepProxyDelegate>();
  auto client = talvo::ZRRepProxyClient::Create(delegate);
  ASSERT_TRUE(client->BeginRequest(9, "https", "h.test", 443));
  ASSERT_TRUE(client->SendRequest(9, "GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client->EndRequest(9, 0));
  std::string request;
  ASSERT_TRUE(WaitForEvent({"\"event\":\"proxy_request\"", "\"request\":9,"}, &request));
  EXPECT_NE(request.find("\"protocol\":\"https\",\"host\":\"h.test\",\"port\":443"), std::string::npos) << request;
  EXPECT_NE(request.find("\"data_size\":18"), std::string::npos) << request;
  ASSERT_TRUE(RunUntil([&] { return Ended(*delegate, 9); }));
  const std::string expected = ScriptedResponse(1048576);
  EXPECT_EQ(delegate->log.Calls().front(), "BeginResponse(9)");
  EXPECT_EQ(delegate->log.Calls().back(), "EndResponse(9|0)");
  EXPECT_EQ(delegate->chunks[9], static_cast<int>((expected.size() + 16383) / 16384));
  EXPECT_TRUE(delegate->bytes[9] == expected) << delegate->bytes[9].size() << " bytes";
  EXPECT_EQ(delegate->offMainCalls, 0);
}

TEST_F(RepProxyClientPeerTest, AClientGoneMidResponseHearsNothingAfterItsEnd) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(Command(R"({"cmd":"proxy_server","body_size":4194304,"chunk":4096})"));
  auto delegate = platform::Make<RecordingRepProxyDelegate>();
  auto client = talvo::ZRRepProxyClient::Create(delegate);
  ASSERT_TRUE(client->BeginRequest(1, "http", "h.test", 80));
  ASSERT_TRUE(client->EndRequest(1, 0));
  ASSERT_TRUE(RunUntil([&] { return delegate->chunks[1] > 0; }));
  client.reset();
  const size_t heard = delegate->log.Count();
  // A second client's exchange follows the first answer on the session:
  // once it ended, whatever of the first answer was coming has come.
  auto second = platform::Make<RecordingRepProxyDelegate>();
  auto next = talvo::ZRRepProxyClient::Create(second);
  ASSERT_TRUE(Command(R"({"cmd":"proxy_server","body_size":10})"));
  ASSERT_TRUE(next->BeginRequest(2, "http", "h.test", 80));
  ASSERT_TRUE(next->EndRequest(2, 0));
  ASSERT_TRUE(RunUntil([&] { return Ended(*second, 2); }));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(delegate->log.Count(), heard);
  EXPECT_FALSE(Ended(*delegate, 1));
}

}  // namespace
}  // namespace quorvex
