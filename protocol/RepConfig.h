#pragma once

#include <map>
#include <string>

namespace quorvex {

// The protocol configuration file's path.
extern const char* s_configFileName;

// Optional key/value overrides of the protocol (replication interval,
// compression, socket options), read once from s_configFileName. Each line
// holds a key and a value separated by blanks, tabs or '='; there is no
// comment syntax. Queries never re-read the file.
class RepConfig {
 public:
  // Reads the file; an unreadable file leaves the table empty.
  explicit RepConfig(const char* fileName);

  // The process-wide instance, built from s_configFileName on first use.
  static RepConfig* Instance();
  // Test hook: points s_configFileName at fileName (null restores the real
  // path) and rebuilds the instance from it. Not for concurrent use.
  static void ResetForTesting(const char* fileName);

  // True and the stored value when the key is present; otherwise false and
  // value untouched.
  bool Query(const char* key, std::string& value) const;
  // The value as atoi reads it (0 when it does not start with a number).
  bool Query(const char* key, int& value) const;
  // False when the value starts with 'N', 'n' or '0', true otherwise.
  bool Query(const char* key, bool& value) const;

 private:
  std::map<std::string, std::string> m_table;
};

}  // namespace quorvex
