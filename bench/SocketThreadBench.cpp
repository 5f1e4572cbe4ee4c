// Socket thread against a bare poll loop woken the same way (one byte on an
// AF_UNIX datagram pair when its queue goes from empty to non-empty) and
// running the same heap tasks: wake-up round trip (post, run, answer on a
// reply pair) and tasks per second for bursts of posts. Prints our time over
// the bare loop's.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/SocketThread.h"
#include "bench/BenchRatio.h"

namespace {

using quorvex::Closure;
using quorvex::SocketThread;
using quorvex::SmartPointer;
using quorvex::TaskRunner;

constexpr int kBurst = 10000;

// The answer channel: the loop writes a byte, the benchmark thread blocks on it.
class ReplyPair {
 public:
  ReplyPair() { socketpair(AF_UNIX, SOCK_DGRAM, 0, m_fds); }
  ~ReplyPair() {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  void Signal() { send(m_fds[1], "r", 1, MSG_NOSIGNAL); }
  void Wait() {
    char byte;
    recv(m_fds[0], &byte, 1, 0);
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
    thread->PostClosure(FROM_HERE, Signal(&reply));
    reply.Wait();
  }
  thread->Stop(false);
}
BENCHMARK(BM_SocketThreadWakeUp)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawPollWakeUp(benchmark::State& state) {
  RawPollLoop loop;
  ReplyPair reply;
  for (auto _ : state) {
    loop.Post(Signal(&reply));
    reply.Wait();
  }
}
BENCHMARK(BM_RawPollWakeUp)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SocketThreadTasks(benchmark::State& state) {
  SmartPointer<SocketThread> thread = SocketThread::Create("BenchSocket");
  thread->Start();
  ReplyPair reply;
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) thread->PostClosure(FROM_HERE, Count(&counter));
    thread->PostClosure(FROM_HERE, Signal(&reply));
    reply.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  thread->Stop(false);
}
BENCHMARK(BM_SocketThreadTasks)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawPollTasks(benchmark::State& state) {
  RawPollLoop loop;
  ReplyPair reply;
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) loop.Post(Count(&counter));
    loop.Post(Signal(&reply));
    reply.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_RawPollTasks)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter(bench_support::RatioReporter::kMedians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto print = [&](const char* what, const char* ours, const char* reference) {
    if (const auto ratio = reporter.Ratio(ours, reference)) {
      std::printf("%s: socket thread / raw poll loop time ratio = %.2f\n", what, *ratio);
    }
  };
  print("wake-up latency", "BM_SocketThreadWakeUp", "BM_RawPollWakeUp");
  print("tasks per second (inverse)", "BM_SocketThreadTasks", "BM_RawPollTasks");
  benchmark::Shutdown();
  return 0;
}
