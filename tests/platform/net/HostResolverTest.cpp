#include "platform/net/HostResolver.h"
#include "testing/fakes/FakeHostResolverBackend.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"

using testing_support::FakeHostResolverBackend;
using platform::HostResolver;
using platform::RunLoop;
using platform::SocketAddress;
using namespace std::chrono_literals;

namespace {

// The answer of one request, as seen by its callback.
struct Answer {
  int calls = 0;
  bool onMainThread = false;
  std::vector<SocketAddress> addresses;

  HostResolver::Callback Callback() {
    return [this](std::vector<SocketAddress> found) {
      ++calls;
      onMainThread = RunLoop::IsMainThread();
      addresses = std::move(found);
    };
  }
};

std::vector<std::string> Texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> texts;
  for (const SocketAddress& address : addresses) texts.push_back(address.ToString());
  return texts;
}

// Runs the main loop until everything posted so far has run: answers already
// on their way are delivered by then.
void Flush() {
  bool reached = false;
  RunLoop::Main().Post([&] { reached = true; });
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return reached; }, 5s));
}

class HostResolverFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fake = std::make_shared<FakeHostResolverBackend>();
    HostResolver::SetBackendForTesting(m_fake);
  }
  void TearDown() override { HostResolver::SetBackendForTesting(nullptr); }

  std::shared_ptr<FakeHostResolverBackend> m_fake;
};

TEST_F(HostResolverFakeTest, AnswersArriveOnTheMainThreadNeverInsideStart) {
  m_fake->SetAddresses("two.test", {"10.0.0.1", "2001:db8::1"});
  m_fake->SetNoAddress("none.test");
  struct Case {
    const char* name;
    std::vector<std::string> expected;
  } cases[] = {
      {"two.test", {"10.0.0.1", "2001:db8::1"}},
      {"none.test", {}},
      {"unlisted.test", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    HostResolver::RequestId id = HostResolver::Start(c.name, answer.Callback());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(answer.calls, 0);
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return answer.calls > 0; }, 5s));
    Flush();
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.onMainThread);
    EXPECT_EQ(Texts(answer.addresses), c.expected);
  }
}

TEST_F(HostResolverFakeTest, AddressesKeepTheirFamilyAndLength) {
  m_fake->SetAddresses("mixed.test", {"2001:db8::5", "192.0.2.7"});
  Answer answer;
  ASSERT_NE(HostResolver::Start("mixed.test", answer.Callback()), 0u);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return answer.calls > 0; }, 5s));
  ASSERT_EQ(answer.addresses.size(), 2u);
  EXPECT_EQ(answer.addresses[0].Family(), AF_INET6);
  EXPECT_EQ(answer.addresses[0].length, sizeof(sockaddr_in6));
  EXPECT_EQ(answer.addresses[1].Family(), AF_INET);
  EXPECT_EQ(answer.addresses[1].length, sizeof(sockaddr_in));
}

TEST_F(HostResolverFakeTest, StartedOnAnotherThreadAnswersOnTheMainThread) {
  m_fake->SetAddresses("far.test", {"10.1.2.3"});
  Answer answer;
  std::atomic<HostResolver::RequestId> id{0};
  std::thread([&] { id = HostResolver::Start("far.test", answer.Callback()); }).join();
  ASSERT_NE(id.load(), 0u);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return answer.calls > 0; }, 5s));
  EXPECT_TRUE(answer.onMainThread);
  EXPECT_EQ(Texts(answer.addresses), std::vector<std::string>{"10.1.2.3"});
}

TEST_F(HostResolverFakeTest, CancelBeforeTheAnswerMeansNoCallbackAndDropsIt) {
  m_fake->SetAddresses("quick.test", {"10.0.0.9"});
  auto token = std::make_shared<int>(0);
  bool called = false;
  HostResolver::RequestId id =
      HostResolver::Start("quick.test", [&called, token](std::vector<SocketAddress>) { called = true; });
  ASSERT_NE(id, 0u);
  // The fake has already answered: the delivery is queued on the main loop.
  HostResolver::Cancel(id);
  EXPECT_EQ(token.use_count(), 1);
  Flush();
  EXPECT_FALSE(called);
  HostResolver::Cancel(id);
}

TEST_F(HostResolverFakeTest, CancelledLookupThatFinishesLaterIsNotDelivered) {
  m_fake->SetHold("slow.test");
  Answer cancelled, kept;
  HostResolver::RequestId first = HostResolver::Start("slow.test", cancelled.Callback());
  HostResolver::RequestId second = HostResolver::Start("slow.test", kept.Callback());
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  HostResolver::Cancel(first);
  EXPECT_EQ(m_fake->CompleteHeld("slow.test", {"10.0.0.2"}), 2);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return kept.calls > 0; }, 5s));
  Flush();
  EXPECT_EQ(cancelled.calls, 0);
  EXPECT_EQ(kept.calls, 1);
  EXPECT_EQ(Texts(kept.addresses), std::vector<std::string>{"10.0.0.2"});
}

TEST_F(HostResolverFakeTest, NeverAnsweredNameStaysPending) {
  m_fake->SetHold("silent.test");
  m_fake->SetAddresses("other.test", {"10.0.0.3"});
  Answer silent, other;
  HostResolver::RequestId id = HostResolver::Start("silent.test", silent.Callback());
  ASSERT_NE(id, 0u);
  ASSERT_NE(HostResolver::Start("other.test", other.Callback()), 0u);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return other.calls > 0; }, 5s));
  EXPECT_FALSE(RunLoop::Main().RunUntil([&] { return silent.calls > 0; }, 300ms));
  HostResolver::Cancel(id);
}

TEST_F(HostResolverFakeTest, LookupThatCannotStartGivesZeroAndNoCallback) {
  m_fake->SetFailToStart("broken.test");
  auto token = std::make_shared<int>(0);
  bool called = false;
  EXPECT_EQ(HostResolver::Start("broken.test", [&called, token](std::vector<SocketAddress>) { called = true; }),
            0u);
  EXPECT_EQ(token.use_count(), 1);
  Flush();
  EXPECT_FALSE(called);
  EXPECT_EQ(m_fake->LookedUp(), std::vector<std::string>{"broken.test"});
}

TEST_F(HostResolverFakeTest, CallbackMayStartAnotherLookup) {
  m_fake->SetAddresses("a.test", {"10.0.0.1"});
  m_fake->SetAddresses("b.test", {"10.0.0.2"});
  Answer second;
  bool firstDone = false;
  ASSERT_NE(HostResolver::Start("a.test",
                                [&](std::vector<SocketAddress>) {
                                  firstDone = true;
                                  HostResolver::Start("b.test", second.Callback());
                                }),
            0u);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return second.calls > 0; }, 5s));
  EXPECT_TRUE(firstDone);
  EXPECT_EQ(Texts(second.addresses), std::vector<std::string>{"10.0.0.2"});
}

TEST(SocketAddressTest, NumericTextOnly) {
  EXPECT_EQ(SocketAddress::FromNumeric("127.0.0.1").length, sizeof(sockaddr_in));
  EXPECT_EQ(SocketAddress::FromNumeric("::1").length, sizeof(sockaddr_in6));
  EXPECT_EQ(SocketAddress::FromNumeric("::1").ToString(), "::1");
  for (const char* text : {"", "localhost", "[::1]", "10.0.0.1:80", "256.0.0.1"}) {
    EXPECT_EQ(SocketAddress::FromNumeric(text).length, 0u) << text;
  }
}

// The system backend, on names that never reach a name server.
TEST(HostResolverSystemTest, LocalhostResolvesToLoopback) {
  Answer answer;
  ASSERT_NE(HostResolver::Start("localhost", answer.Callback()), 0u);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return answer.calls > 0; }, 10s));
  EXPECT_TRUE(answer.onMainThread);
  ASSERT_FALSE(answer.addresses.empty());
  for (const SocketAddress& address : answer.addresses) {
    std::string text = address.ToString();
    EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    if (address.Family() == AF_INET) {
      EXPECT_EQ(address.length, sizeof(sockaddr_in));
    } else {
      EXPECT_EQ(address.length, sizeof(sockaddr_in6));
    }
  }
}

TEST(HostResolverSystemTest, InvalidNamesFailPromptly) {
  for (const char* name : {"nothing.invalid", "x.y.INVALID.", "invalid"}) {
    SCOPED_TRACE(name);
    Answer answer;
    ASSERT_NE(HostResolver::Start(name, answer.Callback()), 0u);
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return answer.calls > 0; }, 10s));
    EXPECT_TRUE(answer.addresses.empty());
  }
}

TEST(HostResolverSystemTest, EmptyNameCannotStart) {
  EXPECT_EQ(HostResolver::Start("", [](std::vector<SocketAddress>) {}), 0u);
}

TEST(HostResolverSystemTest, ManyLookupsWithSomeCancelled) {
  constexpr int kRequests = 20;
  std::vector<Answer> answers(kRequests);
  std::vector<HostResolver::RequestId> ids;
  for (Answer& answer : answers) ids.push_back(HostResolver::Start("localhost", answer.Callback()));
  for (int i = 1; i < kRequests; i += 2) HostResolver::Cancel(ids[i]);
  ASSERT_TRUE(RunLoop::Main().RunUntil(
      [&] {
        for (int i = 0; i < kRequests; i += 2) {
          if (answers[i].calls == 0) return false;
        }
        return true;
      },
      20s));
  Flush();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(answers[i].calls, i % 2 == 0 ? 1 : 0) << i;
  }
}

}  // namespace
