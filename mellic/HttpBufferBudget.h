#pragma once

#include <cstdint>
#include <deque>

#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"

namespace quorvex {

// The bytes that the process's HTTP servers and proxies hold for their
// connections (request heads and bodies, response heads, bodies waiting for
// a slow reader), counted against one limit. Each connection is bounded on
// its own too; this bounds their sum, so that many connections each within
// its own bounds cannot add up to an exhausted machine. A connection that
// finds no room stops reading and waits until bytes come back.
//
// Threads: any thread; one lock guards the count and the waiters, and no
// waiter's closure runs under it. Global() lives until the process exits; a
// budget made elsewhere must outlive its reservations.
class HttpBufferBudget {
 public:
  // Well above what honest use holds: a slow player's relay waits with at
  // most 8 MiB queued, and a browser opens at most six connections to one
  // host; a dozen such relays stalled at once still fit.
  static constexpr uint64_t kDefaultLimitBytes = 128ull << 20;

  class Reservation;

  explicit HttpBufferBudget(uint64_t limitBytes = kDefaultLimitBytes) : m_limit(limitBytes) {}
  HttpBufferBudget(const HttpBufferBudget&) = delete;
  HttpBufferBudget& operator=(const HttpBufferBudget&) = delete;
  ~HttpBufferBudget();

  static HttpBufferBudget& Global();

  // A lower limit takes nothing back: reservations above it keep their
  // bytes and no reservation grows until the count is under it again.
  void SetLimit(uint64_t bytes);
  uint64_t GetLimit() const;
  uint64_t GetUsed() const;
  size_t GetWaiterCountForTesting() const;

  // Bytes of one connection, returned when it is resized down or dies.
  //
  // Threads: one thread at a time (the connection's); the waiting closure
  // runs on whichever thread gave bytes back. Owned by value by its
  // connection; it must not outlive its budget.
  class Reservation {
   public:
    explicit Reservation(HttpBufferBudget& budget = Global()) : m_budget(&budget) {
      QV_DETACH_FROM_SEQUENCE(m_sequence);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // Holds exactly bytes. Shrinking always succeeds; growing fails (and
    // the reservation keeps what it held) when the limit would be passed.
    // Success ends a wait.
    bool Resize(uint64_t bytes);
    uint64_t Held() const { return m_held; }
    // Runs ready once (on the releasing thread, or at once on this one when
    // there is room now) when the budget may have room for bytes: the first
    // waiter is served first. One wait at a time: a new one replaces it.
    // False, with nothing kept, when bytes is beyond the limit itself.
    bool WaitForRoom(uint64_t bytes, Closure ready);
    void CancelWait();
    bool IsWaiting() const { return m_waiting; }

   private:
    HttpBufferBudget* m_budget;
    uint64_t m_held = 0;
    bool m_waiting = false;
    QV_SEQUENCE_CHECKER(m_sequence);
  };

 private:
  struct Waiter {
    const Reservation* owner;
    uint64_t wanted;
    Closure ready;
  };

  // Takes out the first waiters that fit in what is free, in order.
  void TakeReadyLocked(std::deque<Closure>& ready) REQUIRES(m_lock);
  static void Run(std::deque<Closure>& ready);

  mutable Lock m_lock;
  uint64_t m_limit GUARDED_BY(m_lock);
  uint64_t m_used GUARDED_BY(m_lock) = 0;
  std::deque<Waiter> m_waiters GUARDED_BY(m_lock);
};

}  // namespace quorvex
