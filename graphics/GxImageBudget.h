#pragma once

#include <atomic>
#include <cstdint>

#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"

namespace quorvex {

class GxImageCharge;

// The bytes of decoded image memory one session may hold at once. Memory is
// charged before it is asked for and given back when the image that holds
// it goes; a charge beyond what is left is refused, so images that each pass
// their own caps still cannot add up past the budget.
//
// A Scope binds a budget to the calling thread for one decode: every bitmap
// made on that thread meanwhile (GxBitmap, owned GxYuvBitmap planes, the
// decoders' whole-image work buffers) is charged to it and holds its charge.
// Outside every scope nothing is charged.
//
// Threads: the budget and charges from any thread (the counts are atomic);
// a Scope only on the thread that opened it (checked). Ownership:
// reference-counted; every charge holds a reference, so the budget dies only
// after its last charge was given back.
class GxImageBudget : public SmartObjectBase {
 public:
  explicit GxImageBudget(uint64_t capacityBytes) : m_capacity(capacityBytes) {}

  uint64_t GetCapacity() const { return m_capacity.load(std::memory_order_relaxed); }
  // Charges already taken stay when the capacity drops below them; new ones
  // are refused until enough is given back.
  void SetCapacity(uint64_t bytes) { m_capacity.store(bytes, std::memory_order_relaxed); }
  uint64_t GetCharged() const { return m_charged.load(std::memory_order_relaxed); }
  uint64_t GetRemaining() const;

  // Moves bytes from the budget into *charge (giving back what it held
  // first); false, with *charge empty, when fewer bytes are left.
  bool Charge(uint64_t bytes, GxImageCharge* charge);

  class Scope {
   public:
    // A null budget charges nothing (it hides an outer scope).
    explicit Scope(GxImageBudget* budget);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // A charge under this scope was refused.
    bool Refused() const { return m_refused; }

   private:
    friend class GxImageBudget;
    GxImageBudget* m_budget;
    Scope* m_outer;
    bool m_refused = false;
    QV_SEQUENCE_CHECKER(m_sequence);
  };

  // Charges the budget of the calling thread's innermost scope, recording a
  // refusal there; outside every scope *charge is emptied and it succeeds.
  static bool ChargeCurrent(uint64_t bytes, GxImageCharge* charge);

 protected:
  ~GxImageBudget() override;

 private:
  friend class GxImageCharge;
  void GiveBack(uint64_t bytes);

  std::atomic<uint64_t> m_capacity;
  std::atomic<uint64_t> m_charged{0};
};

// Bytes taken from one budget, given back exactly once: when the charge is
// destroyed or reset. Move-only; a moved-from charge holds nothing.
class GxImageCharge {
 public:
  GxImageCharge() = default;
  GxImageCharge(GxImageCharge&& other) noexcept;
  GxImageCharge& operator=(GxImageCharge&& other) noexcept;
  GxImageCharge(const GxImageCharge&) = delete;
  GxImageCharge& operator=(const GxImageCharge&) = delete;
  ~GxImageCharge() { Reset(); }

  void Reset();
  uint64_t GetBytes() const { return m_bytes; }

 private:
  friend class GxImageBudget;
  SmartPointer<GxImageBudget> m_budget;
  uint64_t m_bytes = 0;
};

}  // namespace quorvex
