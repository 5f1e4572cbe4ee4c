#pragma once

#include <pthread.h>

#include "base/SmartPointer.h"

namespace quorvex {

// Recursive mutex shared by a Lock and every ScopeLocker on it, so that it
// outlives the Lock (and the object embedding it) while still held.
class LockCore : public SmartObjectBase {
 public:
  LockCore();
  ~LockCore() override;
  void Enter();
  void Leave();

 private:
  pthread_mutex_t m_mutex;
};

// Recursive lock embedded by value in the object it guards.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Enter() { m_core->Enter(); }
  void Leave() { m_core->Leave(); }
  LockCore* GetCore() const { return m_core.get(); }

 private:
  SmartPointer<LockCore> m_core;
};

// Holds a Lock for the scope's duration. The locker keeps its own reference
// on the core besides the one Enter takes, so the core outlives a Lock (and
// its owner) destroyed inside the scope until the locker's Leave has run.
class ScopeLocker {
 public:
  explicit ScopeLocker(const Lock& lock);
  ~ScopeLocker();
  ScopeLocker(const ScopeLocker&) = delete;
  ScopeLocker& operator=(const ScopeLocker&) = delete;

 private:
  LockCore* m_core;
};

}  // namespace quorvex
