#include "platform/foundation/Value.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace platform {
namespace {
const Value& NullValue() {
  static const Value* null = new Value;
  return *null;
}
}  // namespace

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
  if (GetType() != other.GetType()) return false;
  switch (GetType()) {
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
  for (const auto& [k, v] : entries) Set(k, v);
}

ptrdiff_t Dictionary::IndexOf(std::string_view key) const {
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].first == key) return static_cast<ptrdiff_t>(i);
  return -1;
}

const Value* Dictionary::Find(std::string_view key) const {
  ptrdiff_t i = IndexOf(key);
  return i < 0 ? nullptr : &m_entries[static_cast<size_t>(i)].second;
}

const Value& Dictionary::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : NullValue();
}

void Dictionary::Set(std::string key, Value value) {
  ptrdiff_t i = IndexOf(key);
  if (i >= 0)
    m_entries[static_cast<size_t>(i)].second = std::move(value);
  else
    m_entries.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::Remove(std::string_view key) {
  ptrdiff_t i = IndexOf(key);
  if (i < 0) return false;
  m_entries.erase(m_entries.begin() + i);
  return true;
}

bool Dictionary::operator==(const Dictionary& other) const {
  if (Size() != other.Size()) return false;
  for (const auto& [k, v] : m_entries) {
    const Value* o = other.Find(k);
    if (!o || *o != v) return false;
  }
  return true;
}

}  // namespace platform
