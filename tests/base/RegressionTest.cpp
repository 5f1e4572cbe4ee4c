// Regression tests for faults found in review of the base runtime.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/net/ProxySocketStream.h"
#include "base/net/SockAddr.h"
#include "base/net/Socket.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/HostResolver.h"
#include "testing/fakes/FakeHostResolverBackend.h"

namespace quorvex {
namespace {

bool IsCloseOnExec(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// An accepted connection must not be inherited by a child process started
// later (a test peer, say), or closing it here would not end the connection.
TEST(SocketAcceptTest, AcceptedDescriptorIsCloseOnExec) {
  Socket listener(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  ASSERT_TRUE(listener.IsValid());
  ASSERT_EQ(0, listener.Bind(SockAddr(INADDR_LOOPBACK, 0)));
  ASSERT_EQ(0, listener.Listen(1));
  SockAddr bound;
  ASSERT_EQ(0, listener.GetSockName(bound));

  Socket client(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  ASSERT_TRUE(client.IsValid());
  // A blocking connect to a listening loopback socket completes at once
  // (the backlog takes it), so Accept below does not wait.
  ASSERT_EQ(0, client.Connect(bound));

  SockAddr from;
  Socket accepted;
  ASSERT_EQ(0, listener.Accept(from, accepted));
  ASSERT_TRUE(accepted.IsValid());
  EXPECT_TRUE(IsCloseOnExec(accepted.GetHandle()));
}

constexpr auto kWait = std::chrono::seconds(10);

// Runs fn on the socket thread and waits (bounded) until it has run.
bool RunOnThread(SocketThread* thread, std::function<void()> fn) {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  thread->PostClosure(FROM_HERE, [fn = std::move(fn), state] {
    fn();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  return state->changed.wait_for(lock, kWait, [&] { return state->done; });
}

// A plain stream that reports its destruction.
class ProbeStream : public SocketStream {
 public:
  ProbeStream(SocketThread* thread, std::atomic<bool>* destroyed)
      : SocketStream(thread), m_destroyed(destroyed) {}

 protected:
  ~ProbeStream() override { m_destroyed->store(true); }

 private:
  std::atomic<bool>* m_destroyed;
};

class StoppedThreadTest : public ::testing::TestWithParam<bool> {};

// Shutdown and Detach called elsewhere once the socket thread has stopped
// take effect at once: posted to a loop that no longer runs, they would
// never run, and the task's reference would keep the stream, its
// descriptor and the thread object alive for good.
TEST_P(StoppedThreadTest, ShutdownOrDetachAfterTheLoopStoppedActsAtOnce) {
  const bool detach = GetParam();
  SmartPointer<SocketThread> thread = SocketThread::Create("StoppedLoop");
  ASSERT_TRUE(thread->Start());
  std::atomic<bool> destroyed{false};
  SmartPointer<SocketStream> stream(new ProbeStream(thread.get(), &destroyed));

  long listened = -1;
  SockAddr bound;
  ASSERT_TRUE(RunOnThread(thread.get(), [&] {
    listened = stream->Listen(SockAddr(INADDR_LOOPBACK, 0), nullptr);
    stream->GetSockName(bound);
  }));
  ASSERT_EQ(0, listened);
  const int descriptor = stream->GetSocket().GetHandle();
  ASSERT_GE(descriptor, 0);
  ASSERT_TRUE(thread->Stop(false));

  if (detach) {
    stream->Detach();
    EXPECT_EQ(-1, stream->GetSocket().GetHandle());
    // The descriptor was given up, not closed: it is the caller's to close.
    EXPECT_EQ(0, close(descriptor));
  } else {
    stream->Shutdown();
    EXPECT_EQ(-1, stream->GetSocket().GetHandle());
    // The listening socket is closed: nothing accepts there any more.
    Socket client(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_TRUE(client.IsValid());
    EXPECT_NE(0, client.Connect(bound));
  }
  stream = nullptr;
  EXPECT_TRUE(destroyed.load());
}

INSTANTIATE_TEST_SUITE_P(ShutdownAndDetach, StoppedThreadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Detach" : "Shutdown";
                         });

// A proxied stream that reports its destruction.
class ProbeProxyStream : public ProxySocketStream {
 public:
  ProbeProxyStream(const std::vector<ProxySetting>& settings, SocketThread* thread,
                   std::atomic<bool>* destroyed)
      : ProxySocketStream(settings, thread), m_destroyed(destroyed) {}

 protected:
  ~ProbeProxyStream() override { m_destroyed->store(true); }

 private:
  std::atomic<bool>* m_destroyed;
};

class ConnectResult : public SmartObjectBase {
 public:
  void OnConnected(SocketStream*, long result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(result);
    m_changed.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kWait, [&] { return m_results.size() >= count; });
  }
  std::vector<long> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<long> m_results;
};

// An established tunnel shut down from another thread after its loop stopped
// closes its connection and is released (its close would otherwise post the
// failing of pending operations to the dead loop).
TEST(StoppedThreadProxyTest, ShutdownOfAnEstablishedTunnelAfterTheLoopStopped) {
  Socket listener(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  ASSERT_TRUE(listener.IsValid());
  ASSERT_EQ(0, listener.Bind(SockAddr(INADDR_LOOPBACK, 0)));
  ASSERT_EQ(0, listener.Listen(1));
  SockAddr target;
  ASSERT_EQ(0, listener.GetSockName(target));

  SmartPointer<SocketThread> thread = SocketThread::Create("StoppedProxy");
  ASSERT_TRUE(thread->Start());
  std::atomic<bool> destroyed{false};
  ProxySocketStream::ProxySetting direct;
  direct.kind = ProxySocketStream::KIND_DIRECT;
  SmartPointer<SocketStream> stream(new ProbeProxyStream({direct}, thread.get(), &destroyed));
  SmartPointer<ConnectResult> connected(new ConnectResult);
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            stream->ConnectWithTimeout(HostAddr(target), 5000, BindSmart(connected, &ConnectResult::OnConnected)));
  ASSERT_TRUE(connected->WaitFor(1));
  ASSERT_EQ(std::vector<long>{0}, connected->Results());

  SockAddr from;
  Socket peer;
  ASSERT_EQ(0, listener.Accept(from, peer));
  ASSERT_TRUE(thread->Stop(false));

  stream->Shutdown();
  stream = nullptr;
  EXPECT_TRUE(destroyed.load());
  pollfd entry = {peer.GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, poll(&entry, 1, 10000));
  char byte;
  EXPECT_EQ(0, peer.Recv(&byte, 1, 0));
}

// A name answered after the socket thread stopped ends nowhere: the answer
// is not posted to the dead loop, where its task would keep the stream (and
// the thread) alive for good.
TEST(StoppedThreadResolveTest, AnswerArrivingAfterTheLoopStoppedReleasesTheStream) {
  auto backend = std::make_shared<testing_support::FakeHostResolverBackend>();
  backend->SetHold("late.test");
  platform::HostResolver::SetBackendForTesting(backend);

  SmartPointer<SocketThread> thread = SocketThread::Create("StoppedResolve");
  ASSERT_TRUE(thread->Start());
  std::atomic<bool> destroyed{false};
  SmartPointer<SocketStream> stream(new ProbeStream(thread.get(), &destroyed));
  SmartPointer<ConnectResult> connected(new ConnectResult);
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            stream->ConnectWithTimeout(HostAddr("late.test", 9), 60000, BindSmart(connected, &ConnectResult::OnConnected)));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return !backend->LookedUp().empty(); },
                                                 kWait));
  ASSERT_TRUE(thread->Stop(false));

  EXPECT_EQ(1, backend->CompleteHeld("late.test", {"127.0.0.1"}));
  platform::RunLoop::Main().RunUntilIdle();
  stream = nullptr;
  EXPECT_TRUE(destroyed.load());
  platform::HostResolver::SetBackendForTesting(nullptr);
}

}  // namespace
}  // namespace quorvex
