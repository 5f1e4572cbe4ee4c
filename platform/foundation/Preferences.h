#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/foundation/Value.h"

namespace platform {

// The user's settings: an XML property list (a dictionary) under application
// support, read at creation, over registered defaults that are never
// written. Typed getters coerce: a number is true when non-zero; a string
// reads as its leading number (else 0) and is true for "YES", "true" (any
// case) or a non-zero number; a missing key reads as zero, false or empty.
// Changes are written one second after the first unwritten change, at once
// on Flush (the application flushes on entering the background and on
// termination) and when the object dies; each write replaces the file
// atomically with mode 0600. A file that cannot be read as a dictionary is
// renamed to "<file>.bad", logged, and the store starts empty.
// Any thread. Standard() is owned by the Environment; others by whoever made
// them with make_shared (the delayed write holds it weakly).
class Preferences : public std::enable_shared_from_this<Preferences> {
 public:
  static constexpr double kCoalesceSeconds = 1.0;
  static constexpr const char* kFileName = "Preferences.plist";

  static std::shared_ptr<Preferences> Standard();
  // Application support / Preferences.plist.
  static std::string StandardPath();

  Preferences();  // at StandardPath()
  explicit Preferences(std::string path);
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // Merged over earlier defaults.
  void RegisterDefaults(const Dictionary& defaults);

  // The stored value, else the registered default, else null.
  Value Get(std::string_view key) const;
  bool Contains(std::string_view key) const { return !Get(key).IsNull(); }
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  double GetDouble(std::string_view key) const;
  // Strings as they are, numbers as text; else empty.
  std::string GetString(std::string_view key) const;
  Array GetArray(std::string_view key) const;
  Dictionary GetDictionary(std::string_view key) const;
  Bytes GetBytes(std::string_view key) const;

  // Null removes; a value a property list cannot hold is refused (false).
  bool Set(std::string_view key, Value value);
  void Remove(std::string_view key);
  // Writes unwritten changes now; false when the write failed (the changes
  // stay unwritten and are tried again later).
  bool Flush();
  bool HasUnwrittenChanges() const;
  const std::string& Path() const { return m_path; }

  // Coercions of one value as the typed getters read it.
  static bool CoerceBool(const Value& value);
  static int64_t CoerceInt(const Value& value);
  static double CoerceDouble(const Value& value);
  static std::string CoerceString(const Value& value);

 private:
  void Load();
  void ScheduleWrite();  // with m_mutex held

  const std::string m_path;
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, Value> m_values;
  std::unordered_map<std::string, Value> m_defaults;
  uint64_t m_changeCount = 0;
  uint64_t m_writtenCount = 0;
  bool m_writeScheduled = false;
  std::mutex m_writeMutex;  // one write at a time, in order
};

}  // namespace platform
