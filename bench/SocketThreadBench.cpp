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
    Post(nullptr);
    m_thread.join();
    close(m_wake[0]);
    close(m_wake[1]);
  }
  // Null ends the loop.
  void Post(TaskRunner::Task* task) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      wasEmpty = m_queue.empty();
      m_queue.push_back(task);
    }
    if (wasEmpty) send(m_wake[1], "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  void Loop() {
    std::vector<TaskRunner::Task*> batch;
    for (;;) {
      pollfd entry = {m_wake[0], POLLIN, 0};
      if (poll(&entry, 1, -1) <= 0) continue;
      char buffer[16];
      recv(m_wake[0], buffer, sizeof(buffer), 0);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_queue);
      }
      for (TaskRunner::Task* task : batch) {
        if (!task) return;
        task->Run();
        delete task;
      }
      batch.clear();
    }
  }

  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;
  std::vector<TaskRunner::Task*> m_queue;
  std::thread m_thread;
};

class SignalTask : public TaskRunner::Task {
 public:
  explicit SignalTask(ReplyPair* reply) : m_reply(reply) {}
  void Run() override { m_reply->Signal(); }

 private:
  ReplyPair* m_reply;
};

class CountTask : public TaskRunner::Task {
 public:
  explicit CountTask(long* counter) : m_counter(counter) {}
  void Run() override { ++*m_counter; }

 private:
  long* m_counter;
};

void BM_SocketThreadWakeUp(benchmark::State& state) {
  SmartPointer<SocketThread> thread = SocketThread::Create("BenchSocket");
  thread->Start();
  ReplyPair reply;
  for (auto _ : state) {
    thread->PostTask(FROM_HERE, new SignalTask(&reply));
    reply.Wait();
  }
  thread->Stop(false);
}
BENCHMARK(BM_SocketThreadWakeUp)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawPollWakeUp(benchmark::State& state) {
  RawPollLoop loop;
  ReplyPair reply;
  for (auto _ : state) {
    loop.Post(new SignalTask(&reply));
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
    for (int i = 0; i < kBurst; ++i) thread->PostTask(FROM_HERE, new CountTask(&counter));
    thread->PostTask(FROM_HERE, new SignalTask(&reply));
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
    for (int i = 0; i < kBurst; ++i) loop.Post(new CountTask(&counter));
    loop.Post(new SignalTask(&reply));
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
