#pragma once

#include <pthread.h>

#include "base/memory/SmartPointer.h"
#include "base/thread/ThreadAnnotations.h"

namespace quorvex {

// Recursive mutex shared by a Lock and every ScopeLocker on it, so that it
// outlives the Lock (and the object embedding it) while still held.
class LockCore : public SmartObjectBase {
 public:
  LockCore();
  ~LockCore() override;
  void Enter();
  void Leave();
  // As Enter and Leave without the entry's reference: for a holder that
  // keeps the core alive itself until its Leave has run.
  void EnterUnreferenced() {
    if (int err = pthread_mutex_lock(&m_mutex)) ReportEnterError(err);
  }
  void LeaveUnreferenced() {
    if (int err = pthread_mutex_unlock(&m_mutex)) ReportLeaveError(err);
  }

 private:
  static void ReportEnterError(int err);
  static void ReportLeaveError(int err);

  pthread_mutex_t m_mutex;
};

// Recursive lock embedded by value in the object it guards. A capability for
// clang's thread-safety analysis: fields name it in GUARDED_BY, functions
// that need it held in REQUIRES.
class CAPABILITY("mutex") Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Enter() ACQUIRE() { m_core->Enter(); }
  void Leave() RELEASE() { m_core->Leave(); }
  LockCore* GetCore() const { return m_core.get(); }

 private:
  SmartPointer<LockCore> m_core;
};

// Holds a Lock for the scope's duration. The locker keeps its own reference
// on the core besides the one Enter takes, so the core outlives a Lock (and
// its owner) destroyed inside the scope until the locker's Leave has run.
class SCOPED_CAPABILITY ScopeLocker {
 public:
  explicit ScopeLocker(const Lock& lock) ACQUIRE(lock);
  ~ScopeLocker() RELEASE();
  ScopeLocker(const ScopeLocker&) = delete;
  ScopeLocker& operator=(const ScopeLocker&) = delete;

 private:
  LockCore* m_core;
};

// Holds a Lock for the scope's duration when nothing in the scope can
// destroy the Lock (its owner is kept alive by the caller): the same
// recursive mutex, without a ScopeLocker's reference traffic on the core.
// For hot paths; any thread; lives on the stack of the thread that holds.
class SCOPED_CAPABILITY HeldScopeLocker {
 public:
  explicit HeldScopeLocker(const Lock& lock) ACQUIRE(lock) : m_core(lock.GetCore()) {
    m_core->EnterUnreferenced();
  }
  ~HeldScopeLocker() RELEASE() { m_core->LeaveUnreferenced(); }
  HeldScopeLocker(const HeldScopeLocker&) = delete;
  HeldScopeLocker& operator=(const HeldScopeLocker&) = delete;

 private:
  LockCore* m_core;
};

}  // namespace quorvex
