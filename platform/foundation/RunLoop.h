#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/foundation/Closure.h"

namespace platform {

// The process's one main run loop: posted closures run in order on the main
// thread, delayed closures on the monotonic Clock, and file-descriptor
// watches are polled between them.
class RunLoop {
 public:
  // Move-only: closures may own what they capture.
  using Closure = platform::Closure;
  using FdCallback = std::function<void(short revents)>;
  using WatchId = int;

  static RunLoop& Main();

  // True on the process's main thread (the thread that runs main(), unless
  // BindToCurrentThread moved it).
  static bool IsMainThread();
  // Makes the calling thread the main thread.
  void BindToCurrentThread();

  // Any thread. Closures run in posting order.
  void Post(Closure task);
  // Any thread. Runs no sooner than delayMs later on Clock; a delay of 0 is
  // not reordered before closures already queued.
  void PostDelayed(Closure task, uint32_t delayMs);

  // Any thread; the callback runs on the main thread with poll()'s revents.
  // A watch removed while a pass is dispatching gets no later callback.
  WatchId WatchFd(int fd, short events, FdCallback callback);
  void UnwatchFd(WatchId id);

  // Runs until Quit (main thread only).
  void Run();
  // Any thread: makes the innermost Run (or RunUntil) return.
  void Quit();
  // Runs until predicate() holds or timeout passes (real time, counted once
  // the closures ready at the call have run); returns whether the predicate
  // held. Main thread only.
  bool RunUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
  // Runs every closure that is ready now, then returns.
  void RunUntilIdle();
  // Runs the loop from inside a closure of it until predicate() holds (for a
  // modal wait; the predicate must be made true by work this loop runs).
  // Returns false at once when kMaxNestedDepth runs are already nested, and
  // the predicate's value when Quit ends the wait. Main thread only.
  bool RunNested(const std::function<bool()>& predicate);
  static constexpr int kMaxNestedDepth = 4;
  int NestingDepth() const;
  // Main thread only. Called on the loop's thread after every pass (of Run,
  // RunUntil, RunUntilIdle or RunNested) that ran at least one closure or
  // descriptor callback, with how many it ran; one observer at a time (the
  // application's run keeps its screen fresh with it), empty to remove.
  void SetPassObserver(std::function<void(size_t dispatched)> observer);
  // Due time (Clock micros) of the earliest delayed closure, or -1 when none.
  int64_t NextDelayedDueMicros() const;
  // Whether closures are ready to run now (delayed ones included once due).
  bool HasReadyWork() const;

  ~RunLoop();

 private:
  RunLoop();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
