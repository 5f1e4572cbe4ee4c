#pragma once

#include <cstdint>

#include "base/memory/SmartObjectBase.h"
#include "base/thread/WaitableEvent.h"

namespace quorvex {

// A shared manual-reset event: the waiter and the task that signals it each
// hold a reference, so whichever finishes last frees it.
class CompletionEvent : public SmartObjectBase {
 public:
  CompletionEvent() : m_event(true) {}

  void Set() { m_event.Set(); }
  bool Wait() { return m_event.Wait(); }
  bool WaitForTimeout(uint32_t ms) { return m_event.WaitForTimeout(ms); }
  bool IsSignaled() const { return m_event.IsSignaled(); }

 private:
  WaitableEvent m_event;
};

}  // namespace quorvex
