#pragma once

#include <vector>

#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/WaitableEvent.h"

namespace quorvex {

class PrDisplayRemoteDelegate;

// Hands a plug-in display's delegate to calls made without any lock held,
// and lets the display replace or let go of the delegate only once no call
// that took the old one is under way: once Set or Close has returned, the
// old delegate is not called again.
//
// A call is a Call object: it takes the delegate (null once closed or
// without one) and counts until it goes. Set and Close wait for the calls of
// other threads; calls under way on the waiting thread itself (a delegate
// letting go of the display from within a call) are not waited for.
//
// Threads: any. Ownership: a member of the display it serves; destroyed
// with it, when no call can be under way.
class PrDisplayDelegateGate {
 public:
  explicit PrDisplayDelegateGate(PrDisplayRemoteDelegate* delegate) : m_delegate(delegate) {}
  PrDisplayDelegateGate(const PrDisplayDelegateGate&) = delete;
  PrDisplayDelegateGate& operator=(const PrDisplayDelegateGate&) = delete;

  class Call {
   public:
    explicit Call(PrDisplayDelegateGate& gate);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit operator bool() const { return m_delegate != nullptr; }
    PrDisplayRemoteDelegate* operator->() const { return m_delegate; }

   private:
    friend class PrDisplayDelegateGate;
    PrDisplayDelegateGate& m_gate;
    PrDisplayRemoteDelegate* m_delegate;
    // The calls under way on this thread, innermost first.
    const Call* m_outer;
  };

  // Replaces the delegate (a closed gate keeps none) and waits for the
  // calls that may hold the old one.
  void Set(PrDisplayRemoteDelegate* delegate);
  // Lets no call take the delegate any more and waits for the calls under
  // way. Answers the delegate the first time (null after).
  PrDisplayRemoteDelegate* Close();
  // Waits for the calls under way (the waiting thread's own excepted).
  void WaitForCalls();

 private:
  void EndCall();

  Lock m_lock;
  PrDisplayRemoteDelegate* m_delegate GUARDED_BY(m_lock);
  bool m_closed GUARDED_BY(m_lock) = false;
  int m_calls GUARDED_BY(m_lock) = 0;
  // One event per waiting thread, set whenever a call ends.
  std::vector<WaitableEvent*> m_waiters GUARDED_BY(m_lock);
};

}  // namespace quorvex
