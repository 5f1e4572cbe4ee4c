/*
 * Passes a memory warning on to registered observers, using one timer to tell whether it came soon
 * after the previous one. Observers are held as plain pointers in two sets, so each must detach
 * before it is destroyed.
 */
#include "base/MemoryWarning.h"

#include <vector>

#include "base/Lock.h"

namespace quorvex {

MemoryWarning::MemoryWarning() { m_timer.Start(); }

MemoryWarning* MemoryWarning::Get() {
  // Never deleted, so the lock stays usable while static objects are destroyed at exit.
  static Lock* lock = new Lock();
  static MemoryWarning* instance = nullptr;
  ScopeLocker locker(*lock);
  if (!instance) instance = new MemoryWarning();
  return instance;
}

void MemoryWarning::Attach(MemoryWarningObserver* observer, bool onlyOnRepeat) {
  if (!observer) return;
  (onlyOnRepeat ? m_repeatObservers : m_observers).insert(observer);
}

void MemoryWarning::Detach(MemoryWarningObserver* observer) {
  m_observers.erase(observer);
  m_repeatObservers.erase(observer);
}

void MemoryWarning::DidReceiveMemoryWarning() {
  m_timer.Stop();
  // The timer also starts in the constructor, so an early first warning counts as repeated.
  bool repeated = m_timer.GetElapsedTime() < kRepeatIntervalMicros;
  if (repeated) Notify(m_repeatObservers);
  // Told on every warning; an observer in both sets is told twice on a repeated one.
  Notify(m_observers);
  m_timer.Start();
}

void MemoryWarning::Notify(const std::set<MemoryWarningObserver*>& live) {
  // Observers may detach themselves or others (or be destroyed) while being
  // told: walk a copy and skip whoever has left the set meanwhile.
  std::vector<MemoryWarningObserver*> snapshot(live.begin(), live.end());
  for (MemoryWarningObserver* observer : snapshot) {
    if (live.count(observer)) observer->DidReceiveMemoryWarning();
  }
}

void MemoryWarning::ResetForTesting() {
  m_observers.clear();
  m_repeatObservers.clear();
  m_timer.Stop();
  m_timer.Start();
}

}  // namespace quorvex
