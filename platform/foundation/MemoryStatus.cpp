/*
 * Gathers memory figures on Linux from /proc/meminfo, /proc/self/statm and sysinfo.
 * ReadMemorySnapshot reads the files and hands their text to the two parsers, which do no I/O
 * themselves. Each source can fail on its own, which leaves just its own fields at 0.
 */
#include "platform/foundation/MemoryStatus.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace platform {
namespace {

// An unreadable file gives an empty string, which both parsers reject.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// from_chars does not skip blanks, so they are skipped first. Whatever follows the digits, such as
// " kB", is ignored.
bool ParseUnsigned(std::string_view text, uint64_t* value) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  const char* begin = text.data() + i;
  const char* end = text.data() + text.size();
  auto result = std::from_chars(begin, end, *value);
  return result.ec == std::errc() && result.ptr != begin;
}

}  // namespace

bool ParseMeminfo(std::string_view text, uint64_t* used, uint64_t* free) {
  // Lines look like "Active:          123456 kB".
  std::map<std::string_view, uint64_t> kib;
  // The map's keys are views into the caller's text, so nothing is copied. Lines without a colon
  // or a number are skipped.
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t colon = line.find(':');
    uint64_t value = 0;
    if (colon == std::string_view::npos || !ParseUnsigned(line.substr(colon + 1), &value)) continue;
    kib[line.substr(0, colon)] = value;
  }
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = kib.find(key);
    return it == kib.end() ? 0 : it->second;
  };
  // These three fields are required; the ones summed below count as 0 when absent.
  if (!kib.count("MemFree") || !kib.count("Active") || !kib.count("Inactive")) return false;
  // Pages that cannot be reclaimed (locked user pages and the kernel's own)
  // stand for the wired pages.
  uint64_t wired = get("Unevictable") + get("SUnreclaim") + get("KernelStack") + get("PageTables");
  *used = (get("Active") + get("Inactive") + wired) * 1024;
  *free = get("MemFree") * 1024;
  return true;
}

// With 4096-byte pages, "2500 600 ..." gives 600 * 4096 = 2457600 bytes.
bool ParseStatm(std::string_view text, uint64_t pageSize, uint64_t* resident) {
  // Fields: size resident shared text lib data dt (in pages).
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  uint64_t pages = 0;
  if (!ParseUnsigned(text.substr(space + 1), &pages)) return false;
  *resident = pages * pageSize;
  return true;
}

MemorySnapshot ReadMemorySnapshot() {
  MemorySnapshot snapshot;
  long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t used = 0, free = 0;
  if (ParseMeminfo(ReadSmallFile("/proc/meminfo"), &used, &free)) {
    snapshot.used = used;
    snapshot.free = free;
  }
  uint64_t resident = 0;
  // sysconf returns -1 on failure, which would turn into a huge unsigned page size.
  if (pageSize > 0 &&
      ParseStatm(ReadSmallFile("/proc/self/statm"), static_cast<uint64_t>(pageSize), &resident))
    snapshot.processResident = resident;
  struct sysinfo info;
  // totalram is counted in units of mem_unit bytes.
  if (sysinfo(&info) == 0)
    snapshot.physical = static_cast<uint64_t>(info.totalram) * (info.mem_unit ? info.mem_unit : 1);
  return snapshot;
}

}  // namespace platform
