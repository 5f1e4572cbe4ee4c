#include "platform/foundation/RunLoop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/foundation/Clock.h"

namespace platform {
namespace {

std::atomic<pid_t> g_mainTid{0};

// The calling thread's id, asked of the kernel once per thread: every check
// of the main thread (each post to it, each thread contract) reads it. A
// forked child runs on a new thread, so the copy it inherits is cleared.
thread_local pid_t t_tid = 0;

void ForgetTidInChild() { t_tid = 0; }

pid_t CurrentTid() {
  if (t_tid == 0) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, ForgetTidInChild); });
    t_tid = static_cast<pid_t>(syscall(SYS_gettid));
  }
  return t_tid;
}

struct Delayed {
  int64_t due;
  uint64_t seq;
  RunLoop::Closure task;
  bool operator>(const Delayed& other) const {
    return due != other.due ? due > other.due : seq > other.seq;
  }
};

struct Watch {
  int fd;
  short events;
  std::shared_ptr<RunLoop::FdCallback> callback;
};

}  // namespace

struct RunLoop::Impl {
  std::mutex mutex;
  // Swapped whole with a pass's batch, so both keep their capacity and a
  // post allocates nothing once they have grown.
  std::vector<Closure> ready;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>> delayed;
  uint64_t nextSeq = 0;
  std::map<WatchId, Watch> watches;
  WatchId nextWatch = 1;
  int wakeFd = -1;
  std::atomic<bool> quit{false};
  int nestedDepth = 0;
  int clockListener = 0;
  // The loop is in (or about to enter) a wait that only the wake-up
  // descriptor ends; a post writes it only then, and once per wait.
  bool sleeping = false;
  bool wakeWritten = false;
  // The batch of the outermost pass and one per level of nested passes (a
  // closure may run a pass), each kept with its capacity. Only the thread
  // running the loop touches them; a deque, so that a deeper level added
  // leaves the shallower ones where they are.
  std::vector<Closure> outerBatch;
  std::deque<std::vector<Closure>> nestedBatches;
  size_t passDepth = 0;
  // watches.size(), readable without the mutex: a pass that ran tasks and
  // has no descriptor to look at returns without another lock round.
  std::atomic<size_t> watchCount{0};
  // Told after each pass that ran something (main thread only).
  std::function<void(size_t)> passObserver;

  // With the mutex held: whether the caller must write the wake-up.
  bool NeedsWakeLocked() {
    if (!sleeping || wakeWritten) return false;
    wakeWritten = true;
    return true;
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t r;
    do {
      r = write(wakeFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
  }

  void DrainWake() {
    uint64_t value;
    while (read(wakeFd, &value, sizeof value) > 0) {
    }
  }

  // One pass: run what is ready (and due), then wait up to maxWaitMs for a
  // descriptor, a post or a timer, and dispatch descriptor events.
  // A done() that holds once the closures ran skips the wait.
  void RunOnce(int64_t maxWaitMs, const std::function<bool()>* done = nullptr) {
    const size_t depth = passDepth;
    if (depth > nestedBatches.size()) nestedBatches.emplace_back();
    std::vector<Closure>& batch = depth == 0 ? outerBatch : nestedBatches[depth - 1];
    struct Level {
      size_t& depth;
      ~Level() { --depth; }
    } level{++passDepth};
    const size_t dispatched = RunBatch(batch, maxWaitMs, done);
    if (dispatched > 0 && passObserver) passObserver(dispatched);
  }

  // Returns how many closures and descriptor callbacks the pass ran.
  size_t RunBatch(std::vector<Closure>& batch, int64_t maxWaitMs, const std::function<bool()>* done) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The clock is read only when a timer waits: a read costs more than a
      // task hand-over.
      const int64_t now = delayed.empty() ? 0 : Clock::NowMicros();
      while (!delayed.empty() && delayed.top().due <= now) {
        ready.push_back(std::move(const_cast<Delayed&>(delayed.top()).task));
        delayed.pop();
      }
      batch.swap(ready);
    }
    const bool ranTasks = !batch.empty();
    for (size_t i = 0; i < batch.size(); ++i) {
      // Run in place; its captures go as soon as it has run.
      batch[i]();
      batch[i].Reset();
      if (quit.load()) {
        // Keep the rest, in order, ahead of anything posted meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        ready.insert(ready.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                     std::make_move_iterator(batch.end()));
        batch.clear();
        return i + 1;
      }
    }
    const size_t ran = batch.size();
    batch.clear();
    if (done && (*done)()) return ran;
    // After tasks ran the caller looks at its condition again before any
    // wait: a task posted from this thread writes no wake-up.
    if (ranTasks && watchCount.load(std::memory_order_acquire) == 0) return ran;

    std::vector<pollfd> fds;
    std::vector<WatchId> ids;
    int timeout;
    {
      std::lock_guard<std::mutex> lock(mutex);
      int64_t wait = maxWaitMs;
      if (!ready.empty() || ranTasks) {
        wait = 0;
      } else if (!delayed.empty() && !Clock::IsFake()) {
        int64_t untilDue = (delayed.top().due - Clock::NowMicros() + 999) / 1000;
        if (untilDue < 0) untilDue = 0;
        if (wait < 0 || untilDue < wait) wait = untilDue;
      } else if (!delayed.empty() && delayed.top().due <= Clock::NowMicros()) {
        wait = 0;
      }
      timeout = wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
      sleeping = timeout != 0;
      wakeWritten = false;
      fds.push_back({wakeFd, POLLIN, 0});
      ids.push_back(0);
      for (auto& [id, w] : watches) {
        fds.push_back({w.fd, w.events, 0});
        ids.push_back(id);
      }
    }
    int n = poll(fds.data(), fds.size(), timeout);
    {
      std::lock_guard<std::mutex> lock(mutex);
      sleeping = false;
    }
    if (n <= 0) return ran;
    if (fds[0].revents) DrainWake();
    size_t callbacks = 0;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      std::shared_ptr<FdCallback> cb;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = watches.find(ids[i]);
        // A watch removed earlier in this pass gets no callback.
        if (it == watches.end()) continue;
        cb = it->second.callback;
      }
      (*cb)(fds[i].revents);
      ++callbacks;
      if (quit.load()) return ran + callbacks;
    }
    return ran + callbacks;
  }
};

RunLoop& RunLoop::Main() {
  // Never destroyed: worker threads may still post while the process exits.
  static RunLoop* loop = new RunLoop;
  return *loop;
}

RunLoop::RunLoop() : m_impl(std::make_unique<Impl>()) {
  m_impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Impl* impl = m_impl.get();
  // A jump of a test clock wakes only a loop in a wait: one that is running
  // reads the clock again, under the mutex, before it next waits.
  m_impl->clockListener = Clock::AddAdvanceListener([impl] {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      wake = impl->NeedsWakeLocked();
    }
    if (wake) impl->Wake();
  });
}

RunLoop::~RunLoop() {
  Clock::RemoveAdvanceListener(m_impl->clockListener);
  if (m_impl->wakeFd >= 0) close(m_impl->wakeFd);
}

bool RunLoop::IsMainThread() {
  pid_t bound = g_mainTid.load(std::memory_order_acquire);
  pid_t self = CurrentTid();
  return bound != 0 ? self == bound : self == getpid();
}

void RunLoop::BindToCurrentThread() { g_mainTid.store(CurrentTid(), std::memory_order_release); }

void RunLoop::Post(Closure task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->ready.push_back(std::move(task));
    wake = m_impl->NeedsWakeLocked();
  }
  if (wake) m_impl->Wake();
}

void RunLoop::PostDelayed(Closure task, uint32_t delayMs) {
  if (delayMs == 0) {
    Post(std::move(task));
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->delayed.push(Delayed{Clock::NowMicros() + static_cast<int64_t>(delayMs) * 1000,
                                 m_impl->nextSeq++, std::move(task)});
    wake = m_impl->NeedsWakeLocked();
  }
  if (wake) m_impl->Wake();
}

RunLoop::WatchId RunLoop::WatchFd(int fd, short events, FdCallback callback) {
  WatchId id;
  {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    id = m_impl->nextWatch++;
    m_impl->watches[id] =
        Watch{fd, events, std::make_shared<FdCallback>(std::move(callback))};
    m_impl->watchCount.store(m_impl->watches.size(), std::memory_order_release);
  }
  m_impl->Wake();
  return id;
}

void RunLoop::UnwatchFd(WatchId id) {
  {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->watches.erase(id);
    m_impl->watchCount.store(m_impl->watches.size(), std::memory_order_release);
  }
  m_impl->Wake();
}

void RunLoop::Run() {
  while (!m_impl->quit.load()) m_impl->RunOnce(-1);
  m_impl->quit.store(false);
}

void RunLoop::Quit() {
  m_impl->quit.store(true);
  m_impl->Wake();
}

bool RunLoop::RunUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  if (predicate()) return true;
  if (m_impl->quit.load()) {
    m_impl->quit.store(false);
    return predicate();
  }
  if (timeout.count() <= 0) return predicate();
  // A first pass that only runs what is ready needs no clock (a read costs
  // more than the hand-over itself), nor does a predicate it made true; the
  // time-out counts from its end.
  m_impl->RunOnce(0);
  if (predicate()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool first = true;
  while (true) {
    if (!first && predicate()) return true;
    if (m_impl->quit.load()) {
      m_impl->quit.store(false);
      return predicate();
    }
    auto left = first ? std::chrono::ceil<std::chrono::milliseconds>(timeout)
                      : std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    first = false;
    if (left.count() <= 0) return predicate();
    // Short slices so a predicate changed by another thread is seen promptly.
    m_impl->RunOnce(std::min<int64_t>(left.count(), 10));
  }
}

void RunLoop::RunUntilIdle() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(m_impl->mutex);
      bool due = !m_impl->delayed.empty() && m_impl->delayed.top().due <= Clock::NowMicros();
      if (m_impl->ready.empty() && !due) break;
    }
    m_impl->RunOnce(0);
    if (m_impl->quit.load()) break;
  }
  m_impl->RunOnce(0);
}

bool RunLoop::RunNested(const std::function<bool()>& predicate) {
  if (m_impl->nestedDepth >= kMaxNestedDepth) return false;
  ++m_impl->nestedDepth;
  bool held;
  while (!(held = predicate())) {
    if (m_impl->quit.load()) {
      m_impl->quit.store(false);
      held = predicate();
      break;
    }
    m_impl->RunOnce(-1, &predicate);
  }
  --m_impl->nestedDepth;
  return held;
}

void RunLoop::SetPassObserver(std::function<void(size_t dispatched)> observer) {
  m_impl->passObserver = std::move(observer);
}

int RunLoop::NestingDepth() const { return m_impl->nestedDepth; }

int64_t RunLoop::NextDelayedDueMicros() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->delayed.empty() ? -1 : m_impl->delayed.top().due;
}

bool RunLoop::HasReadyWork() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return !m_impl->ready.empty() ||
         (!m_impl->delayed.empty() && m_impl->delayed.top().due <= Clock::NowMicros());
}

}  // namespace platform
