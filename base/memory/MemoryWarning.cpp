/*
 * Fans a memory warning out to attached observers, with a second set reserved for warnings that
 * follow closely on the last. One timer, started at construction and restarted after each
 * delivery, decides whether that second set is told.
 */
#include "base/memory/MemoryWarning.h"

#include "base/thread/Lock.h"
#include "base/thread/ThreadCheck.h"

namespace quorvex {

MemoryWarning::MemoryWarning() { m_timer.Start(); }

MemoryWarning* MemoryWarning::Get() {
  static Lock* lock = new Lock();
  static MemoryWarning* instance = nullptr;
  ScopeLocker locker(*lock);
  if (!instance) instance = new MemoryWarning();
  return instance;
}

void MemoryWarning::Attach(MemoryWarningObserver* observer, bool onlyOnRepeat) {
  QV_ASSERT_MAIN_THREAD();
  (onlyOnRepeat ? m_repeatObservers : m_observers).Register(observer);
}

void MemoryWarning::Detach(MemoryWarningObserver* observer) {
  QV_ASSERT_MAIN_THREAD();
  // Which set holds the observer isn't recorded, so both are asked to drop it.
  m_observers.Unregister(observer);
  m_repeatObservers.Unregister(observer);
}

size_t MemoryWarning::ObserverCount() const {
  QV_ASSERT_MAIN_THREAD();
  return m_observers.Size() + m_repeatObservers.Size();
}

void MemoryWarning::DidReceiveMemoryWarning() {
  QV_ASSERT_MAIN_THREAD();
  m_timer.Stop();
  // A gap of 2 seconds counts as repeated; one of exactly 3 seconds does not.
  bool repeated = m_timer.GetElapsedTime() < kRepeatIntervalMicros;
  // Observers may detach themselves or others (or be destroyed) while being
  // told; whoever has left is not called.
  if (repeated) m_repeatObservers.Invoke(&MemoryWarningObserver::DidReceiveMemoryWarning);
  m_observers.Invoke(&MemoryWarningObserver::DidReceiveMemoryWarning);
  m_timer.Start();
}

void MemoryWarning::ResetForTesting() {
  m_observers.Clear();
  m_repeatObservers.Clear();
  m_timer.Stop();
  m_timer.Start();
}

}  // namespace quorvex
