#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

class Value;
class Array;
class Dictionary;

using Bytes = std::vector<uint8_t>;

// A point in time as seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double seconds = 0;
  bool operator==(const Date& other) const { return seconds == other.seconds; }
};

// A strong reference to a kit object carried in a value (never persisted).
using ObjectRef = std::shared_ptr<Object>;

// A pointer with a tag saying what it points at (never persisted). The
// carrier owns nothing.
struct Opaque {
  void* pointer = nullptr;
  std::string tag;
  bool operator==(const Opaque& other) const {
    return pointer == other.pointer && tag == other.tag;
  }
};

// A property-list-like value: null, bool, 64-bit integer, double, UTF-8
// string, bytes, date, array, insertion-ordered dictionary; and, never
// persisted, an object reference or an opaque pointer. A value is immutable
// and cheap to copy (arrays and dictionaries are shared). Any thread.
class Value {
 public:
  enum class Type { kNull, kBool, kInt, kDouble, kString, kBytes, kDate, kArray, kDictionary, kObject, kOpaque };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : m_data(b) {}
  Value(int i) : m_data(static_cast<int64_t>(i)) {}
  Value(unsigned i) : m_data(static_cast<int64_t>(i)) {}
  Value(long i) : m_data(static_cast<int64_t>(i)) {}
  Value(long long i) : m_data(static_cast<int64_t>(i)) {}
  // Values above INT64_MAX wrap, as a property list's integer does.
  Value(unsigned long i) : m_data(static_cast<int64_t>(i)) {}
  Value(float d) : m_data(static_cast<double>(d)) {}
  Value(double d) : m_data(d) {}
  Value(const char* s) : m_data(std::string(s ? s : "")) {}
  Value(std::string s) : m_data(std::move(s)) {}
  Value(std::string_view s) : m_data(std::string(s)) {}
  Value(Bytes b) : m_data(std::move(b)) {}
  Value(Date d) : m_data(d) {}
  Value(Array a);
  Value(Dictionary d);
  template <class T, class = std::enable_if_t<std::is_base_of_v<::platform::Object, T>>>
  Value(std::shared_ptr<T> object) : m_data(ObjectRef(std::move(object))) {}
  Value(Opaque o) : m_data(std::move(o)) {}

  Type GetType() const { return static_cast<Type>(m_data.index()); }
  bool IsNull() const { return GetType() == Type::kNull; }
  bool IsNumber() const {
    Type t = GetType();
    return t == Type::kBool || t == Type::kInt || t == Type::kDouble;
  }
  // Whether a property list can hold this value (and everything inside it).
  bool IsPersistable() const;

  // Any number (bool as 0 or 1, double truncated toward zero); else 0 / false.
  int64_t AsInt() const;
  double AsDouble() const;
  bool AsBool() const;

  // The value when it has exactly this type.
  template <class T>
  std::optional<T> Get() const;

  // Borrowed views, null when the type differs.
  const std::string* StringPtr() const { return std::get_if<std::string>(&m_data); }
  const Array* ArrayPtr() const;
  const Dictionary* DictionaryPtr() const;
  ObjectRef ObjectValue() const;

  // Text for logs and test failures.
  std::string Describe() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Date,
               std::shared_ptr<const Array>, std::shared_ptr<const Dictionary>, ObjectRef, Opaque>
      m_data;
};

// An ordered list of values.
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> values) : m_values(values) {}
  explicit Array(std::vector<Value> values) : m_values(std::move(values)) {}

  size_t Size() const { return m_values.size(); }
  bool Empty() const { return m_values.empty(); }
  // Null for an index out of range.
  const Value& At(size_t index) const;
  const Value& operator[](size_t index) const { return At(index); }
  void Append(Value value) { m_values.push_back(std::move(value)); }
  auto begin() const { return m_values.begin(); }
  auto end() const { return m_values.end(); }
  bool operator==(const Array& other) const { return m_values == other.m_values; }

 private:
  std::vector<Value> m_values;
};

// String keys to values, kept in insertion order; setting an existing key
// keeps its place. Past kIndexedAbove entries a hash index of positions,
// which every mutator keeps in step, finds keys; smaller dictionaries are
// searched in order. Lookups never change the dictionary, so a shared const
// one may be read from any thread.
class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(std::initializer_list<std::pair<std::string, Value>> entries);

  size_t Size() const { return m_entries.size(); }
  bool Empty() const { return m_entries.empty(); }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Null when absent.
  const Value& Get(std::string_view key) const;
  const Value& operator[](std::string_view key) const { return Get(key); }
  const Value* Find(std::string_view key) const;
  void Set(std::string key, Value value);
  bool Remove(std::string_view key);
  auto begin() const { return m_entries.begin(); }
  auto end() const { return m_entries.end(); }
  // Same entries, in any order.
  bool operator==(const Dictionary& other) const;

  static constexpr size_t kIndexedAbove = 12;

 private:
  // An open-addressing slot of the index: the entry's position plus one (0
  // when the slot is free) and the low 32 bits of its key's hash, which also
  // give its home slot. Positions fit 32 bits: four billion entries would
  // not fit in memory.
  struct Slot {
    uint32_t position = 0;
    uint32_t hash = 0;
  };
  static uint32_t HashOf(std::string_view key);
  ptrdiff_t IndexOf(std::string_view key, uint32_t hash) const;
  void BuildIndex();
  void AddToIndex(uint32_t hash, size_t position);
  void RemoveFromIndex(size_t position);

  std::vector<std::pair<std::string, Value>> m_entries;
  // Empty while Size() <= kIndexedAbove; else a power of two of slots, at
  // least twice as many as entries.
  std::vector<Slot> m_slots;
};

inline Value::Value(Array a) : m_data(std::make_shared<const Array>(std::move(a))) {}
inline Value::Value(Dictionary d) : m_data(std::make_shared<const Dictionary>(std::move(d))) {}
inline const Array* Value::ArrayPtr() const {
  auto* p = std::get_if<std::shared_ptr<const Array>>(&m_data);
  return p ? p->get() : nullptr;
}
inline const Dictionary* Value::DictionaryPtr() const {
  auto* p = std::get_if<std::shared_ptr<const Dictionary>>(&m_data);
  return p ? p->get() : nullptr;
}

template <class T>
std::optional<T> Value::Get() const {
  if constexpr (std::is_same_v<T, Array>) {
    if (const Array* a = ArrayPtr()) return *a;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, Dictionary>) {
    if (const Dictionary* d = DictionaryPtr()) return *d;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long> ||
                       std::is_same_v<T, long long>) {
    if (auto* p = std::get_if<int64_t>(&m_data)) return static_cast<T>(*p);
    return std::nullopt;
  } else {
    if (auto* p = std::get_if<T>(&m_data)) return *p;
    return std::nullopt;
  }
}

}  // namespace platform
