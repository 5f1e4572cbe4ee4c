// Socket thread against a bare poll loop woken the same way (one byte on an
// AF_UNIX datagram pair when its queue goes from empty to non-empty) and
// running the same heap tasks: wake-up round trip (post, run, answer on a
// reply pair) and tasks per second for bursts of posts. Prints "ratio" lines
// of our time over the bare loop's, medians of five repetitions.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/SocketThread.h"
#include "bench/BenchRatio.h"

namespace {

using quorvex::Closure;
using quorvex::SocketThread;
using quorvex::SmartPointer;
using quorvex::TaskRunner;

constexpr int kBurst = 10000;

// The answer channel: the loop writes a byte, the benchmark thread blocks on
// it for at most 10 s.
class ReplyPair {
 public:
  ReplyPair() {
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, m_fds) != 0) return;
    timeval limit{10, 0};
    setsockopt(m_fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~ReplyPair() {
    if (m_fds[0] >= 0) close(m_fds[0]);
    if (m_fds[1] >= 0) close(m_fds[1]);
  }
  void Signal() { send(m_fds[1], "r", 1, MSG_NOSIGNAL); }
  // False when no answer came in time (or the pair could not be made).
  bool Wait() {
    char byte;
    return recv(m_fds[0], &byte, 1, 0) == 1;
  }

 private:
  int m_fds[2] = {-1, -1};
};

// A minimal loop: a locked vector of task pointers and a datagram pair.
class RawPollLoop {
 public:

  RawPollLoop() {
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, m_wake);
    m_thread = std::thread([this] { Loop(); });
  }
  ~RawPollLoop() {
    Post(Closure());
    m_thread.join();
    close(m_wake[0]);
    close(m_wake[1]);
  }
  // An empty closure ends the loop.
  void Post(Closure closure) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      wasEmpty = m_queue.empty();
      m_queue.push_back(std::move(closure));
    }
    if (wasEmpty) send(m_wake[1], "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  void Loop() {
    std::vector<Closure> batch;
    for (;;) {
      pollfd entry = {m_wake[0], POLLIN, 0};
      if (poll(&entry, 1, -1) <= 0) continue;
      char buffer[16];
      recv(m_wake[0], buffer, sizeof(buffer), 0);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_queue);
      }
      for (Closure& closure : batch) {
        if (!closure) return;
        closure();
      }
      batch.clear();
    }
  }

  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;
  std::vector<Closure> m_queue;
  std::thread m_thread;
};

Closure Signal(ReplyPair* reply) {
  return [reply] { reply->Signal(); };
}

Closure Count(long* counter) {
  return [counter] { ++*counter; };
}

void BM_SocketThreadWakeUp(benchmark::State& state) {
  SmartPointer<SocketThread> thread = SocketThread::Create("BenchSocket");
  thread->Start();
  ReplyPair reply;
  for (auto _ : state) {
    if (!thread->PostClosure(FROM_HERE, Signal(&reply)) || !reply.Wait()) {
      state.SkipWithError("no answer from the socket thread");
      break;
    }
  }
  thread->Stop(false);
}
BENCHMARK(BM_SocketThreadWakeUp)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawPollWakeUp(benchmark::State& state) {
  // The loop goes first: what it still runs may answer on the pair.
  ReplyPair reply;
  RawPollLoop loop;
  for (auto _ : state) {
    loop.Post(Signal(&reply));
    if (!reply.Wait()) {
      state.SkipWithError("no answer from the loop");
      break;
    }
  }
}
BENCHMARK(BM_RawPollWakeUp)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SocketThreadTasks(benchmark::State& state) {
  SmartPointer<SocketThread> thread = SocketThread::Create("BenchSocket");
  thread->Start();
  ReplyPair reply;
  long counter = 0;
  for (auto _ : state) {
    bool posted = true;
    for (int i = 0; i < kBurst; ++i) posted = thread->PostClosure(FROM_HERE, Count(&counter)) && posted;
    if (!posted || !thread->PostClosure(FROM_HERE, Signal(&reply)) || !reply.Wait()) {
      state.SkipWithError("the socket thread refused a closure or did not answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  thread->Stop(false);
}
BENCHMARK(BM_SocketThreadTasks)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawPollTasks(benchmark::State& state) {
  // The loop goes first: what it still runs may answer on the pair.
  ReplyPair reply;
  RawPollLoop loop;
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) loop.Post(Count(&counter));
    loop.Post(Signal(&reply));
    if (!reply.Wait()) {
      state.SkipWithError("no answer from the loop");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_RawPollTasks)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter(bench_support::RatioReporter::kMedians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Wake-up latency, and the time of a burst of tasks.
  reporter.PrintRatio("BM_SocketThreadWakeUp", "BM_RawPollWakeUp");
  reporter.PrintRatio("BM_SocketThreadTasks", "BM_RawPollTasks");
  benchmark::Shutdown();
  return 0;
}
