#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/memory/SmartPointer.h"
#include "protocol/RepObject.h"

namespace quorvex {

// Objects by id in one open-addressed array: a lookup reads one slot (id and
// pointer side by side) and then the object, with no node in between. Holds
// a reference on every object it lists. Ids handed out in order share lines
// of slots, so that objects visited in about that order read the table line
// after line.
//
// Not locked: its owner guards it, and it dies with its owner.
class RepObjectTable {
 public:
  RepObjectTable() = default;
  RepObjectTable(RepObjectTable&& other) noexcept { Swap(other); }
  RepObjectTable& operator=(RepObjectTable&& other) noexcept {
    RepObjectTable moved(std::move(other));
    Swap(moved);
    return *this;
  }
  RepObjectTable(const RepObjectTable&) = delete;
  RepObjectTable& operator=(const RepObjectTable&) = delete;

  // Null when the id is not listed. Inline: the receive path looks up every
  // object of a batch.
  RepObject* Find(uint32_t id) const {
    if (m_size == 0) return nullptr;
    return m_slots[Probe(id)].object.get();
  }
  bool Contains(uint32_t id) const { return Find(id) != nullptr; }
  // Starts loading the slot where a lookup of id begins; no effect on the
  // table.
  void PrefetchSlot(uint32_t id) const {
    if (m_capacity) __builtin_prefetch(&m_slots[Home(id)]);
  }
  // Lists the object under the id, replacing what was listed there. A null
  // object removes the id.
  void Set(uint32_t id, SmartPointer<RepObject> object);
  // The listed object, removed; null when there was none.
  SmartPointer<RepObject> Take(uint32_t id);
  size_t Size() const { return m_size; }
  bool IsEmpty() const { return m_size == 0; }
  void Clear();
  void Swap(RepObjectTable& other) noexcept;

  // Calls f(id, object) for every listed object, in no particular order; f
  // must not change the table.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < m_capacity; ++i) {
      if (m_slots[i].object) f(m_slots[i].id, m_slots[i].object);
    }
  }

 private:
  struct Slot {
    uint32_t id = 0;
    SmartPointer<RepObject> object;
  };

  // Slots per cache line.
  static constexpr uint32_t kGroup = 64 / sizeof(Slot);
  size_t Home(uint32_t id) const {
    // Ids are mostly handed out in order and often visited in about that
    // order: a run of kGroup consecutive ids shares one line of slots, and
    // the runs are scattered by Fibonacci hashing, so that a walk over ids
    // in order reads the table line after line.
    const size_t group = static_cast<size_t>(((id / kGroup) * 2654435769u) >> (32 - m_shift));
    return (group & ~size_t{kGroup - 1}) | (id & (kGroup - 1));
  }
  // The slot holding id, or the empty slot where it would go.
  size_t Probe(uint32_t id) const {
    size_t index = Home(id);
    while (m_slots[index].object && m_slots[index].id != id) index = (index + 1) & (m_capacity - 1);
    return index;
  }
  void Grow();
  void EraseAt(size_t index);

  std::unique_ptr<Slot[]> m_slots;
  size_t m_capacity = 0;  // a power of two, or 0
  size_t m_size = 0;
  unsigned m_shift = 0;  // log2 of the capacity
};

}  // namespace quorvex
