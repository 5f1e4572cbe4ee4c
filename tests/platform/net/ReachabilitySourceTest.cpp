#include "platform/net/ReachabilitySource.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "tests/platform/net/TestNetns.h"

using testing_support::FakeReachabilityNetwork;
using platform::ReachabilitySource;
using platform::RunLoop;
using namespace std::chrono_literals;

namespace {

void Flush() {
  bool reached = false;
  RunLoop::Main().Post([&] { reached = true; });
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return reached; }, 5s));
}

TEST(FakeReachabilityTest, FlagsAndNoticesComeFromTheFakeNetwork) {
  FakeReachabilityNetwork network;
  network.SetFlags(0x2 | 0x40000);
  std::unique_ptr<ReachabilitySource> source = ReachabilitySource::Create();
  ASSERT_TRUE(source);
  uint32_t flags = 0;
  ASSERT_TRUE(source->GetFlags(&flags));
  EXPECT_EQ(flags, 0x40002u);
  network.SetFlagsReadable(false);
  EXPECT_FALSE(source->GetFlags(&flags));

  int notices = 0;
  ASSERT_TRUE(source->Schedule([&] { ++notices; }));
  EXPECT_EQ(network.ScheduledCount(), 1);
  network.Notify();
  network.Notify();
  EXPECT_EQ(notices, 0);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return notices == 2; }, 5s));

  // A notice already posted when the source is unscheduled is dropped.
  network.Notify();
  source->Unschedule();
  EXPECT_EQ(network.ScheduledCount(), 0);
  Flush();
  EXPECT_EQ(notices, 2);
}

TEST(FakeReachabilityTest, SourceMayBeDestroyedInsideItsNotice) {
  FakeReachabilityNetwork network;
  std::unique_ptr<ReachabilitySource> source = ReachabilitySource::Create();
  bool called = false;
  ASSERT_TRUE(source->Schedule([&] {
    called = true;
    source.reset();
  }));
  network.Notify();
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return called; }, 5s));
  EXPECT_FALSE(source);
  EXPECT_EQ(network.ScheduledCount(), 0);
}

TEST(FakeReachabilityTest, CreateFailsOnRequestAndScheduleNeedsTheMainThread) {
  FakeReachabilityNetwork network;
  network.SetCreateFails(true);
  EXPECT_FALSE(ReachabilitySource::Create());
  network.SetCreateFails(false);
  std::unique_ptr<ReachabilitySource> source = ReachabilitySource::Create();
  ASSERT_TRUE(source);
  bool scheduled = true;
  std::thread([&] { scheduled = source->Schedule([] {}); }).join();
  EXPECT_FALSE(scheduled);
  EXPECT_EQ(network.ScheduledCount(), 0);
}

// The system source, run against the routing tables of a namespace this test
// makes, so the machine's own routes are never touched.
class NetlinkReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_netns.created()) << m_netns.error();
    ASSERT_TRUE(m_netns.AddVethPair()) << m_netns.error();
    ASSERT_TRUE(m_netns.RunInside([&] {
      m_source = ReachabilitySource::Create();
      if (m_source) m_scheduled = m_source->Schedule([this] { ++m_notices; });
    })) << m_netns.error();
    ASSERT_TRUE(m_source);
    ASSERT_TRUE(m_scheduled);
  }
  void TearDown() override { m_source.reset(); }

  uint32_t Flags() {
    uint32_t flags = 0xdead;
    EXPECT_TRUE(m_source->GetFlags(&flags));
    return flags;
  }
  bool WaitForNotices(int count) {
    return RunLoop::Main().RunUntil([&] { return m_notices >= count; }, 10s);
  }

  test_netns::Netns m_netns;
  std::unique_ptr<ReachabilitySource> m_source;
  bool m_scheduled = false;
  int m_notices = 0;
};

TEST_F(NetlinkReachabilityTest, DefaultRouteOverAnUpLinkIsReachable) {
  EXPECT_EQ(Flags(), 0u);

  ASSERT_TRUE(m_netns.Ip("route add default via 10.200.0.2 dev veth0")) << m_netns.error();
  ASSERT_TRUE(WaitForNotices(1));
  EXPECT_EQ(Flags(), 0x2u);

  ASSERT_TRUE(m_netns.Ip("route del default")) << m_netns.error();
  ASSERT_TRUE(WaitForNotices(2));
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(m_notices, 2);
}

TEST_F(NetlinkReachabilityTest, DefaultRoutesThatLeadNowhereAreNotReachable) {
  // The kernel queues its change messages before `ip` returns, so one pass of
  // the loop handles them: changes that keep the flags give no notice.
  ASSERT_TRUE(m_netns.Ip("route add blackhole default")) << m_netns.error();
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Flags(), 0u);
  ASSERT_TRUE(m_netns.Ip("route del blackhole default")) << m_netns.error();
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(m_notices, 0);

  // veth2 never had a carrier: its peer veth3 has not been up.
  ASSERT_TRUE(m_netns.Ip("link add veth2 type veth peer name veth3")) << m_netns.error();
  ASSERT_TRUE(m_netns.Ip("addr add 10.201.0.1/24 dev veth2")) << m_netns.error();
  ASSERT_TRUE(m_netns.Ip("link set veth2 up")) << m_netns.error();
  ASSERT_TRUE(m_netns.Ip("route add default via 10.201.0.2 dev veth2")) << m_netns.error();
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(m_notices, 0);

  ASSERT_TRUE(m_netns.Ip("link set veth3 up")) << m_netns.error();
  ASSERT_TRUE(WaitForNotices(1));
  EXPECT_EQ(Flags(), 0x2u);

  // Taking the link down removes its routes.
  ASSERT_TRUE(m_netns.Ip("link set veth2 down")) << m_netns.error();
  ASSERT_TRUE(WaitForNotices(2));
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(m_notices, 2);
}

TEST_F(NetlinkReachabilityTest, NoNoticesAfterUnschedule) {
  m_source->Unschedule();
  ASSERT_TRUE(m_netns.Ip("route add default via 10.200.0.2 dev veth0")) << m_netns.error();
  // The carrier of a new veth pair comes up shortly after the links do.
  EXPECT_TRUE(RunLoop::Main().RunUntil([&] { return Flags() == 0x2u; }, 10s));
  // Give a notice that should not come the loop passes it would need.
  RunLoop::Main().RunUntil([&] { return m_notices != 0; }, 300ms);
  EXPECT_EQ(m_notices, 0);
}

}  // namespace
