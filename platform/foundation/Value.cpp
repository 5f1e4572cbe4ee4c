/*
 * Implements conversions, comparison and printing for the variant-based Value, and the lookup
 * structure behind Dictionary. Entries live in a vector in insertion order; once there are more
 * than kIndexedAbove, m_slots maps key hashes to positions in that vector by linear probing. Find,
 * Get, Set and Remove all go through IndexOf, which picks the linear scan or the index by whether
 * m_slots is empty. Set and Remove change the entries first and then bring the index in line, so
 * the index helpers expect m_entries to be already updated.
 */
#include "platform/foundation/Value.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

namespace platform {
namespace {
// Gives lookups that miss a reference to return. It is never destroyed, so such a reference stays
// valid even during static destruction.
const Value& NullValue() {
  static const Value* null = new Value;
  return *null;
}
}  // namespace

// One null, object or opaque value at any depth makes the whole container unpersistable; empty
// containers pass.
bool Value::IsPersistable() const {
  switch (GetType()) {
    case Type::kNull:
    case Type::kObject:
    case Type::kOpaque:
      return false;
    case Type::kArray:
      for (const Value& v : *ArrayPtr())
        if (!v.IsPersistable()) return false;
      return true;
    case Type::kDictionary:
      for (const auto& [k, v] : *DictionaryPtr())
        if (!v.IsPersistable()) return false;
      return true;
    default:
      return true;
  }
}

int64_t Value::AsInt() const {
  if (auto* b = std::get_if<bool>(&m_data)) return *b ? 1 : 0;
  if (auto* i = std::get_if<int64_t>(&m_data)) return *i;
  if (auto* d = std::get_if<double>(&m_data)) {
    if (!std::isfinite(*d)) return 0;
    // The constant is 2 to the 63rd, one more than INT64_MAX, which a double cannot hold exactly.
    // Casting a double outside the integer's range is undefined, so both ends are clamped first.
    if (*d >= 9.2233720368547758e18) return INT64_MAX;
    if (*d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return 0;
}

double Value::AsDouble() const {
  if (auto* b = std::get_if<bool>(&m_data)) return *b ? 1 : 0;
  if (auto* i = std::get_if<int64_t>(&m_data)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&m_data)) return *d;
  return 0;
}

bool Value::AsBool() const {
  if (auto* b = std::get_if<bool>(&m_data)) return *b;
  if (auto* i = std::get_if<int64_t>(&m_data)) return *i != 0;
  if (auto* d = std::get_if<double>(&m_data)) return *d != 0;
  return false;
}

ObjectRef Value::ObjectValue() const {
  auto* p = std::get_if<ObjectRef>(&m_data);
  return p ? *p : nullptr;
}

bool Value::operator==(const Value& other) const {
  // No conversion between types: integer 1 and double 1.0 differ.
  if (GetType() != other.GetType()) return false;
  switch (GetType()) {
    // Containers are compared by content; the variant's own comparison would only compare their
    // shared pointers.
    case Type::kArray:
      return *ArrayPtr() == *other.ArrayPtr();
    case Type::kDictionary:
      return *DictionaryPtr() == *other.DictionaryPtr();
    default:
      return m_data == other.m_data;
  }
}

std::string Value::Describe() const {
  std::ostringstream out;
  switch (GetType()) {
    case Type::kNull: out << "null"; break;
    case Type::kBool: out << (std::get<bool>(m_data) ? "true" : "false"); break;
    case Type::kInt: out << std::get<int64_t>(m_data); break;
    case Type::kDouble: {
      char buf[64];
      // 17 significant digits tell any two doubles apart, so 0.1 prints as 0.10000000000000001.
      snprintf(buf, sizeof buf, "%.17g", std::get<double>(m_data));
      out << buf;
      break;
    }
    case Type::kString: out << '"' << std::get<std::string>(m_data) << '"'; break;
    case Type::kBytes: out << "<" << std::get<Bytes>(m_data).size() << " bytes>"; break;
    case Type::kDate: out << "date(" << std::get<Date>(m_data).seconds << ")"; break;
    case Type::kArray: {
      out << "[";
      bool first = true;
      for (const Value& v : *ArrayPtr()) {
        out << (first ? "" : ", ") << v.Describe();
        first = false;
      }
      out << "]";
      break;
    }
    case Type::kDictionary: {
      out << "{";
      bool first = true;
      for (const auto& [k, v] : *DictionaryPtr()) {
        out << (first ? "" : ", ") << k << ": " << v.Describe();
        first = false;
      }
      out << "}";
      break;
    }
    case Type::kObject: {
      ObjectRef o = ObjectValue();
      out << "<" << (o ? o->Kind() : std::string("nil")) << ">";
      break;
    }
    case Type::kOpaque: out << "<opaque " << std::get<Opaque>(m_data).tag << ">"; break;
  }
  return out.str();
}

const Value& Array::At(size_t index) const {
  return index < m_values.size() ? m_values[index] : NullValue();
}

Dictionary::Dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
  // A repeated key keeps its first place and takes the last value.
  for (const auto& [k, v] : entries) Set(k, v);
}

uint32_t Dictionary::HashOf(std::string_view key) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
}

ptrdiff_t Dictionary::IndexOf(std::string_view key, uint32_t hash) const {
  if (m_slots.empty()) {
    for (size_t i = 0; i < m_entries.size(); ++i)
      if (m_entries[i].first == key) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  const size_t mask = m_slots.size() - 1;
  // The probe ends at a free slot, and there is one because at most half the slots are in use.
  for (size_t s = hash & mask; m_slots[s].position != 0; s = (s + 1) & mask) {
    const size_t i = m_slots[s].position - 1;
    if (m_slots[s].hash == hash && m_entries[i].first == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

void Dictionary::BuildIndex() {
  // A power of two, so that masking can replace the modulo. 13 entries get 32 slots, 17 get 64.
  size_t capacity = 32;
  while (capacity < 2 * m_entries.size()) capacity *= 2;
  m_slots.assign(capacity, Slot{});
  for (size_t i = 0; i < m_entries.size(); ++i) AddToIndex(HashOf(m_entries[i].first), i);
}

void Dictionary::AddToIndex(uint32_t hash, size_t position) {
  const size_t mask = m_slots.size() - 1;
  size_t s = hash & mask;
  while (m_slots[s].position != 0) s = (s + 1) & mask;
  m_slots[s] = Slot{static_cast<uint32_t>(position + 1), hash};
}

// Frees the slot of the entry at position (already erased from m_entries),
// moving later slots of its probe run back so no lookup stops early, and
// renumbers the entries that followed it.
void Dictionary::RemoveFromIndex(size_t position) {
  const size_t mask = m_slots.size() - 1;
  // The entry's key is already gone, so its slot is found by the stored position instead of by
  // hash.
  size_t hole = 0;
  while (m_slots[hole].position != position + 1) ++hole;
  for (size_t s = (hole + 1) & mask; m_slots[s].position != 0; s = (s + 1) & mask) {
    // A slot may fill the hole unless its home lies after the hole (seen
    // cyclically from s).
    const size_t home = m_slots[s].hash & mask;
    // Both sides are distances back from s. With the hole at 5, a slot at 6 whose home is 5 gives
    // 1 >= 1 and moves; the hole is then 6, and a slot at 7 whose home is 7 gives 0 >= 1 and
    // stays.
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      m_slots[hole] = m_slots[s];
      hole = s;
    }
  }
  m_slots[hole] = Slot{};
  for (Slot& slot : m_slots)
    if (slot.position > position + 1) --slot.position;
}

const Value* Dictionary::Find(std::string_view key) const {
  ptrdiff_t i = IndexOf(key, m_slots.empty() ? 0 : HashOf(key));
  return i < 0 ? nullptr : &m_entries[static_cast<size_t>(i)].second;
}

const Value& Dictionary::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : NullValue();
}

void Dictionary::Set(std::string key, Value value) {
  // Without an index the hash goes unused: IndexOf scans, and BuildIndex computes its own hashes.
  const uint32_t hash = m_slots.empty() ? 0 : HashOf(key);
  ptrdiff_t i = IndexOf(key, hash);
  if (i >= 0) {
    m_entries[static_cast<size_t>(i)].second = std::move(value);
    return;
  }
  m_entries.emplace_back(std::move(key), std::move(value));
  // The 13th entry builds the index and the 17th doubles it. A rebuild already covers the entry
  // just appended, so it is not added again.
  if (m_slots.empty() ? m_entries.size() > kIndexedAbove : 2 * m_entries.size() > m_slots.size())
    BuildIndex();
  else if (!m_slots.empty())
    AddToIndex(hash, m_entries.size() - 1);
}

bool Dictionary::Remove(std::string_view key) {
  ptrdiff_t i = IndexOf(key, m_slots.empty() ? 0 : HashOf(key));
  if (i < 0) return false;
  m_entries.erase(m_entries.begin() + i);
  // Back at the threshold the index is dropped, and lookups scan again.
  if (m_entries.size() <= kIndexedAbove)
    m_slots = {};
  else if (!m_slots.empty())
    RemoveFromIndex(static_cast<size_t>(i));
  return true;
}

bool Dictionary::operator==(const Dictionary& other) const {
  if (Size() != other.Size()) return false;
  // Keys are unique and the sizes match, so looking up one side's keys in the other is enough.
  for (const auto& [k, v] : m_entries) {
    const Value* o = other.Find(k);
    if (!o || *o != v) return false;
  }
  return true;
}

}  // namespace platform
