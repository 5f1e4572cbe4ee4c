/*
 * Hands a shared graphics context between threads by swapping the pointer under a lock. Both
 * writers move the old pointer into a local declared outside the locked block, so its release runs
 * after the lock is left.
 */
#include "clientlib/ZRGraphicsContextSlot.h"

#include <utility>

#include "platform/foundation/MainThread.h"

namespace talvo {

using quorvex::HeldScopeLocker;
using quorvex::RxGraphicsContextCG;
using quorvex::SmartPointer;

SmartPointer<RxGraphicsContextCG> ZRGraphicsContextSlot::Get() const {
  // The copy made under the lock gives the caller a reference of its own, so a later Set or Clear
  // cannot end a context still in use.
  HeldScopeLocker hold(m_lock);
  return m_context;
}

bool ZRGraphicsContextSlot::Set(SmartPointer<RxGraphicsContextCG> context) {
  PLATFORM_MAIN_ONLY();
  SmartPointer<RxGraphicsContextCG> previous;
  {
    HeldScopeLocker hold(m_lock);
    if (context == m_context) return false;
    previous = std::move(m_context);
    m_context = std::move(context);
  }
  return true;
}

void ZRGraphicsContextSlot::Clear() {
  SmartPointer<RxGraphicsContextCG> previous;
  {
    HeldScopeLocker hold(m_lock);
    previous = std::move(m_context);
    m_context = nullptr;
  }
}

}  // namespace talvo
