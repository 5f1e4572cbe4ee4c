#include "platform/net/UrlConnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/RunLoop.h"
#include "testing/servers/LoopbackServer.h"

using platform::RunLoop;
using platform::UrlConnection;
using platform::UrlError;
using namespace std::chrono_literals;

namespace {

// Counts the completion's runs and where they ran.
struct Completion {
  int runs = 0;
  bool onMainThread = false;

  platform::Closure Make() {
    return [this] {
      ++runs;
      onMainThread = RunLoop::IsMainThread();
    };
  }
};

std::shared_ptr<UrlConnection> NewConnection(const std::string& url) {
  auto connection = std::make_shared<UrlConnection>();
  connection->request.url = url;
  return connection;
}

TEST(UrlConnectionTest, FailuresFoundBeforeAnyByteIsSentCompleteOnceOnTheMainThread) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing_support::LoopbackServer::FreePort()) + "/";
  struct Case {
    const char* name;
    std::function<void(UrlConnection&)> setUp;
    UrlError::Kind kind;
  };
  const Case cases[] = {
      {"unreadable anchor", [](UrlConnection& c) { c.caFile = "/nonexistent/ca.der"; }, UrlError::kSecurity},
      {"method with a space", [](UrlConnection& c) { c.request.method = "GET X"; }, UrlError::kFailed},
      {"nobody listening", [](UrlConnection&) {}, UrlError::kFailed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::shared_ptr<UrlConnection> connection = NewConnection(closed);
    test.setUp(*connection);
    Completion completion;
    connection->SetCompletion(completion.Make());
    connection->AsyncStart();
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return completion.runs > 0; }, 30s));
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(1, completion.runs);
    EXPECT_TRUE(completion.onMainThread);
    EXPECT_TRUE(connection->hasError);
    EXPECT_EQ(test.kind, connection->error.kind);
    EXPECT_FALSE(connection->error.description.empty());
    EXPECT_FALSE(connection->hasResponse);
  }
}

TEST(UrlConnectionTest, CancelBeforeTheStartRunsSendsNothingAndDropsTheCompletion) {
  std::shared_ptr<UrlConnection> connection = NewConnection("http://127.0.0.1:9/");
  Completion completion;
  connection->SetCompletion(completion.Make());
  const int posted = UrlConnection::GetPostedCompletionCountForTesting();
  // Both reach the main loop in this order: the start finds the connection
  // cancelled.
  connection->AsyncStart();
  connection->Cancel();
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(0, completion.runs);
  EXPECT_EQ(posted, UrlConnection::GetPostedCompletionCountForTesting());
  EXPECT_FALSE(connection->hasError);
}

}  // namespace
