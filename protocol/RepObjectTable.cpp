#include "protocol/RepObjectTable.h"

#include <utility>

namespace quorvex {

namespace {
constexpr size_t kMinCapacity = 16;
}

void RepObjectTable::Set(uint32_t id, SmartPointer<RepObject> object) {
  if (!object) {
    Take(id);
    return;
  }
  // At most three quarters full, so that a probe stays short.
  if ((m_size + 1) * 4 > m_capacity * 3) Grow();
  Slot& slot = m_slots[Probe(id)];
  if (!slot.object) {
    slot.id = id;
    ++m_size;
  }
  slot.object = std::move(object);
}

SmartPointer<RepObject> RepObjectTable::Take(uint32_t id) {
  if (m_size == 0) return nullptr;
  const size_t index = Probe(id);
  SmartPointer<RepObject> object = std::move(m_slots[index].object);
  if (object) EraseAt(index);
  return object;
}

void RepObjectTable::EraseAt(size_t hole) {
  // Backward shift: every entry after the hole that could live in it moves
  // up, so that no probe ever meets a gap before its entry.
  --m_size;
  const size_t mask = m_capacity - 1;
  for (size_t next = (hole + 1) & mask; m_slots[next].object; next = (next + 1) & mask) {
    const size_t home = Home(m_slots[next].id);
    // The entry stays when its home lies cyclically in (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    m_slots[hole] = std::move(m_slots[next]);
    hole = next;
  }
  m_slots[hole].object = nullptr;
}

void RepObjectTable::Grow() {
  const size_t capacity = m_capacity ? m_capacity * 2 : kMinCapacity;
  std::unique_ptr<Slot[]> old = std::move(m_slots);
  const size_t oldCapacity = m_capacity;
  m_slots = std::make_unique<Slot[]>(capacity);
  m_capacity = capacity;
  m_shift = 0;
  while ((size_t{1} << m_shift) < capacity) ++m_shift;
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (!old[i].object) continue;
    Slot& slot = m_slots[Probe(old[i].id)];
    slot.id = old[i].id;
    slot.object = std::move(old[i].object);
  }
}

void RepObjectTable::Clear() {
  RepObjectTable empty;
  Swap(empty);
}

void RepObjectTable::Swap(RepObjectTable& other) noexcept {
  std::swap(m_slots, other.m_slots);
  std::swap(m_capacity, other.m_capacity);
  std::swap(m_size, other.m_size);
  std::swap(m_shift, other.m_shift);
}

}  // namespace quorvex
