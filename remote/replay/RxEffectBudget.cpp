/*
 * Keeps two separate tallies for a replay: offscreen surfaces, charged in bytes and depth, and
 * open graphics states. A successful Acquire or AcquireState is paired with its Release
 * counterpart, while a refusal charges nothing and so must not be released. StartReplay comes
 * first on the drawing thread, because it rebinds the sequence check and restarts the statistics.
 */
#include "remote/replay/RxEffectBudget.h"

#include <algorithm>
#include <atomic>

#include "base/system/PlatformUtil.h"

namespace quorvex {

namespace {

// The three values are independent relaxed atomics: a read that races with SetDefaultLimits sees
// no torn value but may combine old and new limits.
std::atomic<uint64_t> g_defaultMaxBytes{RxEffectBudget::kDefaultMaxBytes};
std::atomic<uint32_t> g_defaultMaxDepth{RxEffectBudget::kDefaultMaxDepth};
std::atomic<uint32_t> g_defaultMaxStates{RxEffectBudget::kDefaultMaxStates};

}  // namespace

RxEffectBudget::Limits RxEffectBudget::DefaultLimits() {
  Limits limits;
  limits.maxBytes = g_defaultMaxBytes.load(std::memory_order_relaxed);
  limits.maxDepth = g_defaultMaxDepth.load(std::memory_order_relaxed);
  limits.maxStates = g_defaultMaxStates.load(std::memory_order_relaxed);
  return limits;
}

void RxEffectBudget::SetDefaultLimits(const Limits& limits) {
  g_defaultMaxBytes.store(limits.maxBytes, std::memory_order_relaxed);
  g_defaultMaxDepth.store(limits.maxDepth, std::memory_order_relaxed);
  g_defaultMaxStates.store(limits.maxStates, std::memory_order_relaxed);
}

SmartPointer<RxEffectBudget> RxEffectBudget::Create(const Limits& limits) {
  return SmartPointer<RxEffectBudget>(new RxEffectBudget(limits));
}

RxEffectBudget::RxEffectBudget(const Limits& limits) : m_limits(limits) {
  // Made wherever a render context is; bound by the first replay's thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

void RxEffectBudget::SetLimits(const Limits& limits) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_limits = limits;
}

void RxEffectBudget::StartReplay() {
  // Each replay may run on another drawing thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Peaks restart at what is still held, not at zero, since surfaces left open by an earlier
  // replay remain charged.
  m_peakBytes = m_usedBytes;
  m_peakDepth = m_depth;
  m_refusals = 0;
  m_stateRefusals = 0;
}

bool RxEffectBudget::Acquire(uint64_t bytes, const char* what) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // The middle test keeps the subtraction from wrapping when SetLimits has lowered maxBytes below
  // the bytes in use, and comparing with the remainder avoids an overflowing sum. With a limit of
  // 100 and 70 used, 30 fits and 31 is refused.
  const bool fits = m_depth < m_limits.maxDepth && m_usedBytes <= m_limits.maxBytes &&
                    bytes <= m_limits.maxBytes - m_usedBytes;
  if (!fits) {
    if (m_refusals++ == 0) {
      DebugStringPrintf(
          "WARNING! Render replay over its effect budget (%llu bytes, %u deep): a %s of %llu bytes at depth %u, "
          "and every other effect beyond the budget in this replay, is drawn without its effect.",
          static_cast<unsigned long long>(m_limits.maxBytes), m_limits.maxDepth, what,
          static_cast<unsigned long long>(bytes), m_depth + 1);
    }
    return false;
  }
  m_usedBytes += bytes;
  ++m_depth;
  m_peakBytes = std::max(m_peakBytes, m_usedBytes);
  m_peakDepth = std::max(m_peakDepth, m_depth);
  return true;
}

void RxEffectBudget::Release(uint64_t bytes) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Returning more than is charged stops at zero; an unsigned wrap here would make later calls to
  // Acquire fail.
  m_usedBytes -= std::min(m_usedBytes, bytes);
  if (m_depth > 0) --m_depth;
}

bool RxEffectBudget::AcquireState() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_states >= m_limits.maxStates) {
    if (m_stateRefusals++ == 0) {
      DebugStringPrintf(
          "WARNING! Render replay over its graphics-state depth (%u): the saves, transparency layers and filter "
          "effects beyond it in this replay are not opened, and their ends do nothing.",
          m_limits.maxStates);
    }
    return false;
  }
  ++m_states;
  return true;
}

void RxEffectBudget::ReleaseState() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_states > 0) --m_states;
}

}  // namespace quorvex
