#pragma once

#include "base/system/TickTimestamp.h"
#include "base/task/CallbackSet.h"

namespace quorvex {

class MemoryWarningObserver {
 public:
  virtual ~MemoryWarningObserver() = default;
  virtual void DidReceiveMemoryWarning() = 0;
};

// Process-wide registry through which the application's memory warnings
// reach engine objects. Observers are not owned and are told in the order
// they attached. Attach, Detach and DidReceiveMemoryWarning are called on
// the main thread (checked); the registry is never destroyed.
class MemoryWarning {
 public:
  // Repeat observers hear only of a warning that comes less than this long
  // after the previous one (or after the registry was made).
  static constexpr int64_t kRepeatIntervalMicros = 3 * 1000000;

  static MemoryWarning* Get();

  void Attach(MemoryWarningObserver* observer, bool onlyOnRepeat);
  // Removes observer from both sets; it hears of no later warning, even one
  // being delivered right now.
  void Detach(MemoryWarningObserver* observer);
  void DidReceiveMemoryWarning();
  // Observers attached now, both sets (main thread).
  size_t ObserverCount() const;

  // Test hook: forgets every observer and restarts the timer on the current
  // clock.
  void ResetForTesting();

 private:
  MemoryWarning();
  CallbackSet<MemoryWarningObserver> m_observers;
  CallbackSet<MemoryWarningObserver> m_repeatObservers;
  Timer m_timer;
};

}  // namespace quorvex
