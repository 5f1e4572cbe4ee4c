#pragma once

#include <cstdint>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"

namespace quorvex {

// The offscreen surfaces one replay may hold open at once: transparency
// layers, filter canvases and the layers that cast drop shadows, counted
// together in bytes and in nesting depth. A surface that would pass either
// limit is not made and its content is drawn straight into the current
// target; the first refusal of a replay logs one line. A surface's bytes
// come back when it closes.
//
// Also the graphics states the replay's trace holds open at once (saves,
// transparency layers and filter effects, counted alike): a state beyond the
// limit is not opened, and the first refusal of a replay logs its own line.
//
// Threads: the thread replaying into the render contexts that share it, one
// replay at a time; StartReplay binds it to the calling thread (checked).
// The default limits may be read and set from any thread. Ownership:
// reference counted; held by every render context that charges it and by
// every open surface it paid for, so a surface closed after its replay still
// returns its bytes. Death: with the last of those references.
class RxEffectBudget : public SmartObjectBase {
 public:
  // Twelve nested layers over a whole 1080 x 2400 pixel view, or forty over
  // a 768 x 768 pixel tile: pages nest a handful.
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{128} << 20;
  // Pages nest a handful of opacity groups and filters; a few dozen is
  // already rare.
  static constexpr uint32_t kDefaultMaxDepth = 64;
  // Each open state holds a copy of the paint state on the device and on the
  // platform context, some kilobytes together, so that this bounds a trace of
  // nested saves to tens of megabytes; pages nest a few dozen.
  static constexpr uint32_t kDefaultMaxStates = 4096;

  struct Limits {
    // Bytes of surface memory open at once.
    uint64_t maxBytes = kDefaultMaxBytes;
    // Surfaces open at once (each nests inside the ones before).
    uint32_t maxDepth = kDefaultMaxDepth;
    // Graphics states open at once.
    uint32_t maxStates = kDefaultMaxStates;
  };

  // The limits budgets made from now on take.
  static Limits DefaultLimits();
  static void SetDefaultLimits(const Limits& limits);

  static SmartPointer<RxEffectBudget> Create() { return Create(DefaultLimits()); }
  static SmartPointer<RxEffectBudget> Create(const Limits& limits);

  const Limits& GetLimits() const { return m_limits; }
  // Applies to surfaces opened afterwards; open ones stay charged.
  void SetLimits(const Limits& limits);

  // A new replay begins: the peaks, the refusal count and the log line start
  // over; surfaces still open stay charged.
  void StartReplay();
  // Charges one more nested surface of the given size; false, charging
  // nothing, when that would pass either limit. what names the surface in
  // the replay's one log line.
  bool Acquire(uint64_t bytes, const char* what);
  // Returns the bytes of a surface that Acquire charged.
  void Release(uint64_t bytes);

  // Charges one more open graphics state; false, charging nothing, at the
  // limit.
  bool AcquireState();
  // Returns a state that AcquireState charged.
  void ReleaseState();

  uint64_t GetUsedBytes() const { return m_usedBytes; }
  uint32_t GetDepth() const { return m_depth; }
  // Since StartReplay (or creation).
  uint64_t GetPeakBytes() const { return m_peakBytes; }
  uint32_t GetPeakDepth() const { return m_peakDepth; }
  uint32_t GetRefusals() const { return m_refusals; }
  uint32_t GetStates() const { return m_states; }
  // Since StartReplay (or creation).
  uint32_t GetStateRefusals() const { return m_stateRefusals; }

 private:
  explicit RxEffectBudget(const Limits& limits);
  ~RxEffectBudget() override = default;

  Limits m_limits;
  uint64_t m_usedBytes = 0;
  uint32_t m_depth = 0;
  uint64_t m_peakBytes = 0;
  uint32_t m_peakDepth = 0;
  uint32_t m_refusals = 0;
  uint32_t m_states = 0;
  uint32_t m_stateRefusals = 0;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
