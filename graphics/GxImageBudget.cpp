/*
 * Counts image bytes against a capacity in one atomic counter and hands each granted amount to a
 * GxImageCharge, whose Reset returns it. A thread-local pointer names the innermost Scope, which
 * is how ChargeCurrent finds a budget without being passed one.
 */
#include "graphics/GxImageBudget.h"

#include <cstdlib>
#include <utility>

namespace quorvex {

namespace {

thread_local GxImageBudget::Scope* t_scope = nullptr;

}  // namespace

GxImageBudget::~GxImageBudget() {
  // Charges hold references: a budget that dies charged was over-released.
  if (m_charged.load(std::memory_order_relaxed) != 0) std::abort();
}

uint64_t GxImageBudget::GetRemaining() const {
  const uint64_t capacity = GetCapacity();
  const uint64_t charged = GetCharged();
  return charged < capacity ? capacity - charged : 0;
}

bool GxImageBudget::Charge(uint64_t bytes, GxImageCharge* charge) {
  charge->Reset();
  uint64_t charged = m_charged.load(std::memory_order_relaxed);
  // A failed exchange reloads charged, so the limit is tested again on the fresh count. Comparing
  // with the difference avoids a sum that could wrap: capacity 100 with 70 charged refuses 31.
  do {
    const uint64_t capacity = GetCapacity();
    if (charged > capacity || bytes > capacity - charged) return false;
  } while (!m_charged.compare_exchange_weak(charged, charged + bytes, std::memory_order_relaxed));
  charge->m_budget = this;
  charge->m_bytes = bytes;
  return true;
}

void GxImageBudget::GiveBack(uint64_t bytes) {
  const uint64_t before = m_charged.fetch_sub(bytes, std::memory_order_relaxed);
  if (before < bytes) std::abort();
}

bool GxImageBudget::ChargeCurrent(uint64_t bytes, GxImageCharge* charge) {
  Scope* scope = t_scope;
  if (!scope || !scope->m_budget) {
    charge->Reset();
    return true;
  }
  if (scope->m_budget->Charge(bytes, charge)) return true;
  scope->m_refused = true;
  return false;
}

// Scopes nest as a linked list through m_outer, so they must close in the reverse order of
// opening.
GxImageBudget::Scope::Scope(GxImageBudget* budget) : m_budget(budget), m_outer(t_scope) { t_scope = this; }

GxImageBudget::Scope::~Scope() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  t_scope = m_outer;
}

GxImageCharge::GxImageCharge(GxImageCharge&& other) noexcept
    : m_budget(std::move(other.m_budget)), m_bytes(std::exchange(other.m_bytes, 0)) {}

GxImageCharge& GxImageCharge::operator=(GxImageCharge&& other) noexcept {
  if (this != &other) {
    Reset();
    m_budget = std::move(other.m_budget);
    m_bytes = std::exchange(other.m_bytes, 0);
  }
  return *this;
}

void GxImageCharge::Reset() {
  // The local reference keeps the budget alive through GiveBack even when this charge held the
  // last one.
  SmartPointer<GxImageBudget> budget = std::move(m_budget);
  const uint64_t bytes = std::exchange(m_bytes, 0);
  if (budget) budget->GiveBack(bytes);
}

}  // namespace quorvex
