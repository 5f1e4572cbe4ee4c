/*
 * Keeps stored values and registered defaults in two maps under m_mutex and persists just the
 * stored ones. Set and Remove bump m_changeCount and arm a delayed task on the main run loop; that
 * task, a direct caller or the destructor ends up in Flush, which copies the values, writes the
 * copy without holding m_mutex and then advances m_writtenCount. The store has unwritten changes
 * exactly while the two counters differ. Typed getters fetch one Value through Get, which does the
 * locking, and then coerce it or copy out its container.
 */
#include "platform/foundation/Preferences.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Reads the longest numeric prefix, so "12abc" gives 12. Text without a number gives 0, and so do
// "nan", "inf" and an overflowing "1e999", because the result must be finite.
double LeadingDouble(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  double d = strtod(begin, &end);
  if (end == begin || !std::isfinite(d)) return 0;
  return d;
}

int64_t LeadingInt(const std::string& s) {
  // "3.9" reads 3 and "1e3" reads 1, as a leading integer does.
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(begin, &end, 10);
  // Nothing was consumed, as with "abc" or an empty string.
  if (end == begin) return 0;
  return static_cast<int64_t>(v);  // strtoll clamps on overflow
}

}  // namespace

std::shared_ptr<Preferences> Preferences::Standard() { return Singleton<Preferences>::Shared(); }

std::string Preferences::StandardPath() {
  return StandardDirectoryPath(StandardDirectory::kApplicationSupport) + "/" + kFileName;
}

Preferences::Preferences() : Preferences(StandardPath()) {}

Preferences::Preferences(std::string path) : m_path(std::move(path)) { Load(); }

Preferences::~Preferences() {
  bool unwritten;
  {
    // The lock has to end before Flush, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    unwritten = m_changeCount != m_writtenCount;
  }
  if (unwritten) Flush();
}

// Runs from the constructor, before another thread can reach the object, so it fills m_values
// without m_mutex. It leaves m_changeCount alone, so freshly loaded settings do not count as
// unwritten.
void Preferences::Load() {
  std::optional<std::string> bytes = ReadWholeFile(m_path);
  if (!bytes) return;  // no file yet
  std::string error;
  std::optional<Value> value = PropertyList::Parse(*bytes, &error);
  // The parse itself succeeded here and set no error, so the log needs a text for the wrong root
  // type.
  if (value && !value->DictionaryPtr()) error = "the root is not a dictionary";
  if (!value || !value->DictionaryPtr()) {
    std::string aside = m_path + ".bad";
    if (rename(m_path.c_str(), aside.c_str()) == 0) {
      LogWrite("Preferences: " + m_path + " is unreadable (" + error + "); set aside as " + aside +
               ", starting empty");
    } else {
      LogWrite("Preferences: " + m_path + " is unreadable (" + error + ") and could not be set aside (" +
               strerror(errno) + "); starting empty");
    }
    return;
  }
  for (const auto& [key, v] : *value->DictionaryPtr()) m_values[key] = v;
}

void Preferences::RegisterDefaults(const Dictionary& defaults) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& [key, v] : defaults) m_defaults[key] = v;
}

Value Preferences::Get(std::string_view key) const {
  std::string k(key);
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(k);
  if (it != m_values.end()) return it->second;
  auto d = m_defaults.find(k);
  return d != m_defaults.end() ? d->second : Value();
}

bool Preferences::CoerceBool(const Value& value) {
  if (const std::string* s = value.StringPtr()) {
    std::string t = Trimmed(*s);
    if (EqualsIgnoringCase(t, "yes") || EqualsIgnoringCase(t, "true")) return true;
    // Other words, such as "no", have no leading number and read as false. "0.5" is true because
    // the test is made on the double, not on an integer.
    return LeadingDouble(t) != 0;
  }
  return value.AsBool();
}

int64_t Preferences::CoerceInt(const Value& value) {
  if (const std::string* s = value.StringPtr()) return LeadingInt(Trimmed(*s));
  return value.AsInt();
}

double Preferences::CoerceDouble(const Value& value) {
  if (const std::string* s = value.StringPtr()) return LeadingDouble(Trimmed(*s));
  return value.AsDouble();
}

std::string Preferences::CoerceString(const Value& value) {
  switch (value.GetType()) {
    case Value::Type::kString: return *value.StringPtr();
    case Value::Type::kBool: return value.AsBool() ? "1" : "0";
    case Value::Type::kInt: return std::to_string(value.AsInt());
    case Value::Type::kDouble: {
      char buf[64];
      // Fifteen significant digits hide binary rounding noise: the sum of 0.1 and 0.2 becomes
      // "0.3".
      snprintf(buf, sizeof buf, "%.15g", value.AsDouble());
      return buf;
    }
    default: return std::string();
  }
}

bool Preferences::GetBool(std::string_view key) const { return CoerceBool(Get(key)); }
int64_t Preferences::GetInt(std::string_view key) const { return CoerceInt(Get(key)); }
double Preferences::GetDouble(std::string_view key) const { return CoerceDouble(Get(key)); }
std::string Preferences::GetString(std::string_view key) const { return CoerceString(Get(key)); }

Array Preferences::GetArray(std::string_view key) const {
  // Held in a local so that the pointer taken from it stays valid until the array is copied out.
  Value v = Get(key);
  const Array* a = v.ArrayPtr();
  return a ? *a : Array();
}

Dictionary Preferences::GetDictionary(std::string_view key) const {
  Value v = Get(key);
  const Dictionary* d = v.DictionaryPtr();
  return d ? *d : Dictionary();
}

Bytes Preferences::GetBytes(std::string_view key) const { return Get(key).Get<Bytes>().value_or(Bytes()); }

bool Preferences::Set(std::string_view key, Value value) {
  if (value.IsNull()) {
    // Must come before m_mutex is taken, since Remove locks it too.
    Remove(key);
    return true;
  }
  if (!value.IsPersistable()) {
    LogWrite("Preferences: refused to store " + value.Describe() + " under \"" + std::string(key) + "\"");
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(std::string(key));
  // Storing an equal value is no change and causes no write. Only stored values are compared, so
  // setting a key to its registered default still records it.
  if (it != m_values.end() && it->second == value) return true;
  m_values[std::string(key)] = std::move(value);
  ++m_changeCount;
  ScheduleWrite();
  return true;
}

void Preferences::Remove(std::string_view key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Once a key is erased, Get falls back to its registered default, if it has one.
  if (m_values.erase(std::string(key)) == 0) return;
  ++m_changeCount;
  ScheduleWrite();
}

// Arms at most one delayed write. The first change starts the delay and later ones join it, so
// changes at 0, 0.4 and 0.9 seconds go out together at about 1.0 second.
void Preferences::ScheduleWrite() {
  if (m_writeScheduled) return;
  std::weak_ptr<Preferences> weak = weak_from_this();
  if (weak.expired()) return;  // not shared: written on Flush and at death
  m_writeScheduled = true;
  RunLoop::Main().PostDelayed(
      [weak] {
        if (auto self = weak.lock()) {
          {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // Cleared before Flush takes its snapshot, so a change made during the file write arms
            // a new one. The inner scope releases m_mutex, which Flush locks again.
            self->m_writeScheduled = false;
          }
          self->Flush();
        }
      },
      static_cast<uint32_t>(kCoalesceSeconds * 1000));
}

bool Preferences::HasUnwrittenChanges() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_changeCount != m_writtenCount;
}

bool Preferences::Flush() {
  // Lock order is m_writeMutex, then m_mutex. Holding m_mutex just for the copy and the counters
  // keeps getters and setters from waiting for the disk.
  std::lock_guard<std::mutex> writeLock(m_writeMutex);
  Dictionary snapshot;
  uint64_t version;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_changeCount == m_writtenCount) return true;
    // Remembers which state the snapshot holds. If the count is 5 here and a Set makes it 6 during
    // the write, m_writtenCount becomes 5 and the newer change still counts as unwritten.
    version = m_changeCount;
    // Sorted keys keep the file stable from one write to the next.
    std::map<std::string, Value> sorted(m_values.begin(), m_values.end());
    for (auto& [key, v] : sorted) snapshot.Set(key, v);
  }
  std::string error;
  if (!PropertyList::WriteFileAtomically(m_path, Value(std::move(snapshot)), PropertyList::Format::kXml,
                                         &error)) {
    LogWrite("Preferences: cannot write " + m_path + ": " + error);
    // m_writtenCount stays behind, so the next Flush tries again.
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_writtenCount = std::max(m_writtenCount, version);
  return true;
}

}  // namespace platform
