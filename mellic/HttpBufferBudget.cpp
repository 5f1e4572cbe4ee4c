/*
 * Shares one byte limit among Reservations, which grow or shrink their part with Resize and, when
 * refused, can queue a closure with WaitForRoom. Whatever may free room calls TakeReadyLocked
 * under m_lock to collect the waiters that now fit, then calls Run after unlocking. A closure is
 * only a signal to try again: no bytes are set aside for it.
 */
#include "mellic/HttpBufferBudget.h"

#include <algorithm>

namespace quorvex {

HttpBufferBudget::~HttpBufferBudget() = default;

HttpBufferBudget& HttpBufferBudget::Global() {
  // Never destroyed: connections on socket threads may still give bytes back
  // while the process exits.
  static HttpBufferBudget* const s_global = new HttpBufferBudget();
  return *s_global;
}

void HttpBufferBudget::SetLimit(uint64_t bytes) {
  std::deque<Closure> ready;
  {
    ScopeLocker locker(m_lock);
    m_limit = bytes;
    TakeReadyLocked(ready);
  }
  Run(ready);
}

uint64_t HttpBufferBudget::GetLimit() const {
  ScopeLocker locker(m_lock);
  return m_limit;
}

uint64_t HttpBufferBudget::GetUsed() const {
  ScopeLocker locker(m_lock);
  return m_used;
}

size_t HttpBufferBudget::GetWaiterCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_waiters.size();
}

void HttpBufferBudget::TakeReadyLocked(std::deque<Closure>& ready) {
  // Only the local count shrinks here, not the budget. The queue is strictly first come, first
  // served: with 40 free and waiters for 30, 20 and 5, the first is taken, 10 remain, and the 5
  // stays behind the 20, so small requests cannot starve a large one.
  uint64_t free = m_used < m_limit ? m_limit - m_used : 0;
  while (!m_waiters.empty() && m_waiters.front().wanted <= free) {
    free -= m_waiters.front().wanted;
    ready.push_back(std::move(m_waiters.front().ready));
    m_waiters.pop_front();
  }
}

void HttpBufferBudget::Run(std::deque<Closure>& ready) {
  // Called without m_lock, because a closure that calls Resize takes that lock again.
  for (Closure& closure : ready) closure();
}

HttpBufferBudget::Reservation::~Reservation() {
  // Never bound to a sequence when it held nothing and never waited.
  if (m_held == 0 && !m_waiting) return;
  std::deque<Closure> ready;
  // Declared outside the locked block so that the unused closure, and whatever it holds, is
  // destroyed after the lock is released.
  Closure dropped;
  {
    ScopeLocker locker(m_budget->m_lock);
    m_budget->m_used -= m_held;
    m_held = 0;
    auto& waiters = m_budget->m_waiters;
    auto mine = std::find_if(waiters.begin(), waiters.end(), [this](const Waiter& w) { return w.owner == this; });
    if (mine != waiters.end()) {
      dropped = std::move(mine->ready);
      waiters.erase(mine);
    }
    m_budget->TakeReadyLocked(ready);
  }
  Run(ready);
}

bool HttpBufferBudget::Reservation::Resize(uint64_t bytes) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (bytes == m_held) {
    if (m_waiting) CancelWait();
    return true;
  }
  std::deque<Closure> ready;
  Closure dropped;
  {
    ScopeLocker locker(m_budget->m_lock);
    // A refused growth returns before anything changes, so the held bytes and a pending wait stay
    // as they were.
    if (bytes > m_held) {
      const uint64_t more = bytes - m_held;
      if (m_budget->m_used + more > m_budget->m_limit) return false;
      m_budget->m_used += more;
    } else {
      m_budget->m_used -= m_held - bytes;
    }
    m_held = bytes;
    if (m_waiting) {
      auto& waiters = m_budget->m_waiters;
      auto mine =
          std::find_if(waiters.begin(), waiters.end(), [this](const Waiter& w) { return w.owner == this; });
      if (mine != waiters.end()) {
        dropped = std::move(mine->ready);
        waiters.erase(mine);
      }
      m_waiting = false;
    }
    // Needed after growth too: removing this reservation's own waiter from the front may let later
    // ones through.
    m_budget->TakeReadyLocked(ready);
  }
  Run(ready);
  return true;
}

bool HttpBufferBudget::Reservation::WaitForRoom(uint64_t bytes, Closure ready) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  CancelWait();
  std::deque<Closure> now;
  {
    ScopeLocker locker(m_budget->m_lock);
    // More than the whole limit could not fit even with nothing in use. The earlier wait is
    // already cancelled by then.
    if (bytes > m_budget->m_limit) return false;
    // The argument is the total size wanted, so holding 30 and asking for 50 queues for 20.
    const uint64_t wanted = bytes > m_held ? bytes - m_held : 0;
    m_budget->m_waiters.push_back(Waiter{this, wanted, std::move(ready)});
    m_waiting = true;
    // Room may have come back between the failed resize and this wait.
    m_budget->TakeReadyLocked(now);
  }
  // This may run the new closure before WaitForRoom returns; otherwise it runs on whichever thread
  // makes the room.
  Run(now);
  return true;
}

void HttpBufferBudget::Reservation::CancelWait() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (!m_waiting) return;
  m_waiting = false;
  Closure dropped;
  std::deque<Closure> ready;
  {
    ScopeLocker locker(m_budget->m_lock);
    auto& waiters = m_budget->m_waiters;
    auto mine = std::find_if(waiters.begin(), waiters.end(), [this](const Waiter& w) { return w.owner == this; });
    // TakeReadyLocked removes a waiter without clearing m_waiting, so the entry may be gone; its
    // closure has then run or may still run despite the cancel.
    if (mine == waiters.end()) return;
    dropped = std::move(mine->ready);
    const bool wasFirst = mine == waiters.begin();
    waiters.erase(mine);
    // A first waiter that did not fit may have held back others that do.
    if (wasFirst) m_budget->TakeReadyLocked(ready);
  }
  Run(ready);
}

}  // namespace quorvex
