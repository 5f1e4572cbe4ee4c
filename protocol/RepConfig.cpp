/*
 * Loads a small key/value text file into a map and answers typed lookups from it. Instance()
 * builds the one shared table under a mutex on first use, and ResetForTesting() swaps in another
 * under the same mutex. The int and bool queries both go through the string query.
 */
#include "protocol/RepConfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvex {

namespace {
constexpr const char* kDefaultConfigFileName = "/etc/zev-protocol.conf";

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<RepConfig>& InstanceSlot() {
  static std::unique_ptr<RepConfig> instance;
  return instance;
}
}  // namespace

const char* s_configFileName = kDefaultConfigFileName;

RepConfig::RepConfig(const char* fileName) {
  FILE* file = fileName ? fopen(fileName, "r") : nullptr;
  if (!file) return;
  char line[1024];
  while (fgets(line, sizeof(line), file)) {
    char* state = nullptr;
    // Tokens end at blanks, tabs, newlines and '=', so "interval = 50 ms" stores "50" under
    // "interval" and drops the rest; a repeated key keeps its last value.
    const char* key = strtok_r(line, " \t\n=", &state);
    if (!key) continue;
    const char* value = strtok_r(nullptr, " \t\n=", &state);
    if (!value) continue;
    m_table[key] = value;
  }
  fclose(file);
}

RepConfig* RepConfig::Instance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  std::unique_ptr<RepConfig>& slot = InstanceSlot();
  if (!slot) slot = std::make_unique<RepConfig>(s_configFileName);
  return slot.get();
}

// Destroys the previous instance, so pointers that Instance() returned earlier dangle afterwards.
void RepConfig::ResetForTesting(const char* fileName) {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  s_configFileName = fileName ? fileName : kDefaultConfigFileName;
  InstanceSlot() = std::make_unique<RepConfig>(s_configFileName);
}

bool RepConfig::Query(const char* key, std::string& value) const {
  if (!key) return false;
  auto it = m_table.find(key);
  if (it == m_table.end()) return false;
  value = it->second;
  return true;
}

bool RepConfig::Query(const char* key, int& value) const {
  std::string text;
  if (!Query(key, text)) return false;
  value = atoi(text.c_str());
  return true;
}

bool RepConfig::Query(const char* key, bool& value) const {
  std::string text;
  if (!Query(key, text)) return false;
  // Only the first character counts: "No" and "0.5" give false, "off" gives true.
  char first = text.empty() ? '\0' : text[0];
  value = !(first == 'N' || first == 'n' || first == '0');
  return true;
}

}  // namespace quorvex
