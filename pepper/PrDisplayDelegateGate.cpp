/*
 * Counts the calls under way into a replaceable delegate and lets a thread wait until those of
 * other threads have ended. Each counted Call also links itself into a per-thread chain, from
 * which WaitForCalls learns how many are the waiter's own.
 */
#include "pepper/PrDisplayDelegateGate.h"

#include <algorithm>

namespace quorvex {

namespace {

thread_local const PrDisplayDelegateGate::Call* t_innermostCall = nullptr;

}  // namespace

PrDisplayDelegateGate::Call::Call(PrDisplayDelegateGate& gate) : m_gate(gate), m_outer(t_innermostCall) {
  ScopeLocker locker(m_gate.m_lock);
  m_delegate = m_gate.m_closed ? nullptr : m_gate.m_delegate;
  if (!m_delegate) return;
  ++m_gate.m_calls;
  t_innermostCall = this;
}

PrDisplayDelegateGate::Call::~Call() {
  if (!m_delegate) return;
  t_innermostCall = m_outer;
  m_gate.EndCall();
}

void PrDisplayDelegateGate::EndCall() {
  ScopeLocker locker(m_lock);
  --m_calls;
  // Set under the lock because the events live on the waiters' stacks: a waiter takes its event
  // out under the same lock before it returns.
  for (WaitableEvent* waiter : m_waiters) waiter->Set();
}

void PrDisplayDelegateGate::Set(PrDisplayRemoteDelegate* delegate) {
  {
    ScopeLocker locker(m_lock);
    if (!m_closed) m_delegate = delegate;
  }
  WaitForCalls();
}

PrDisplayRemoteDelegate* PrDisplayDelegateGate::Close() {
  PrDisplayRemoteDelegate* delegate = nullptr;
  {
    ScopeLocker locker(m_lock);
    if (!m_closed) delegate = m_delegate;
    m_closed = true;
    m_delegate = nullptr;
  }
  WaitForCalls();
  return delegate;
}

void PrDisplayDelegateGate::WaitForCalls() {
  // The waiting thread's own calls cannot end while it waits.
  int own = 0;
  for (const Call* call = t_innermostCall; call; call = call->m_outer) {
    if (&call->m_gate == this) ++own;
  }
  WaitableEvent woken(false);
  bool registered = false;
  for (;;) {
    {
      ScopeLocker locker(m_lock);
      // If a delegate closes the gate from within its call while another thread is in one, m_calls
      // is 2 and own is 1; the wait ends at 1.
      if (m_calls <= own) {
        if (registered) m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &woken));
        return;
      }
      if (!registered) m_waiters.push_back(&woken);
      registered = true;
    }
    woken.Wait();
  }
}

}  // namespace quorvex
