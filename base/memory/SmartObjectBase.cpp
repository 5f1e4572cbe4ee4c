/*
 * Implements the atomic counter helpers and the intrusive reference count built on them: AddRef
 * and Release move the count, and the Release that brings it to 0 calls the virtual DeleteThis.
 */
#include "base/memory/SmartObjectBase.h"

#include <atomic>
#include <climits>

namespace quorvex {

int AtomicIncrease(int& value) {
  return std::atomic_ref<int>(value).fetch_add(1, std::memory_order_seq_cst);
}

unsigned int AtomicIncrease(unsigned int& value) {
  return std::atomic_ref<unsigned int>(value).fetch_add(1u, std::memory_order_seq_cst);
}

int AtomicDecrease(int& value) {
  // Wraps like the hardware add: INT_MIN - 1 is INT_MAX, not overflow.
  int before = std::atomic_ref<int>(value).fetch_sub(1, std::memory_order_seq_cst);
  return static_cast<int>(static_cast<unsigned int>(before) - 1u);
}

void SmartObjectBase::AddRef() const { AtomicIncrease(m_refCount); }

bool SmartObjectBase::TryAddRef() const {
  std::atomic_ref<int> count(m_refCount);
  int current = count.load(std::memory_order_relaxed);
  while (current > 0) {
    // A failed exchange reloads current, so the loop condition tests the fresh count and gives up
    // once it is no longer positive.
    if (count.compare_exchange_weak(current, current + 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

void SmartObjectBase::Release() const {
  if (AtomicDecrease(m_refCount) != 0) return;
  // Must come before DeleteThis: an AddRef and Release pair during destruction then goes to
  // INT_MIN + 1 and back, which isn't 0, so no second deletion starts.
  std::atomic_ref<int>(m_refCount).store(INT_MIN, std::memory_order_relaxed);
  DeleteThis();
}

bool SmartObjectBase::HasOtherReferences() const {
  return std::atomic_ref<int>(m_refCount).load(std::memory_order_acquire) > 1;
}

int SmartObjectBase::GetRefCountForTesting() const {
  return std::atomic_ref<int>(m_refCount).load(std::memory_order_relaxed);
}

void SmartObjectBase::DeleteThis() const { delete this; }

}  // namespace quorvex
