#include "base/thread/Lock.h"

#include "base/system/PlatformUtil.h"

namespace quorvex {

LockCore::LockCore() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

LockCore::~LockCore() { pthread_mutex_destroy(&m_mutex); }

void LockCore::ReportEnterError(int err) {
  DebugStringPrintf("[ERROR::LockCore] Enter() pthread_mutex_lock error:%d", err);
}

void LockCore::ReportLeaveError(int err) {
  DebugStringPrintf("[ERROR::LockCore] Leave() pthread_mutex_unlock error:%d", err);
}

void LockCore::Enter() {
  int err = pthread_mutex_lock(&m_mutex);
  if (err != 0) ReportEnterError(err);
  AddRef();
}

void LockCore::Leave() {
  int err = pthread_mutex_unlock(&m_mutex);
  if (err != 0) {
    // Not held by this thread (an unmatched Leave): no Enter reference to
    // drop, and dropping one anyway could destroy the core under its Lock.
    ReportLeaveError(err);
    return;
  }
  Release();
}

Lock::Lock() : m_core(new LockCore) {}
Lock::~Lock() = default;

// The locker holds a reference of its own besides Enter's.
ScopeLocker::ScopeLocker(const Lock& lock) : m_core(lock.GetCore()) {
  m_core->AddRef();
  m_core->Enter();
}
ScopeLocker::~ScopeLocker() {
  m_core->Leave();
  m_core->Release();
}

}  // namespace quorvex
