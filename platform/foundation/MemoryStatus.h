#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Byte counts of the system's and this process's memory; a count stays 0
// when its source cannot be read.
struct MemorySnapshot {
  uint64_t used = 0;             // active + inactive + unevictable/kernel pages
  uint64_t free = 0;             // free pages
  uint64_t processResident = 0;  // this process's resident set
  uint64_t physical = 0;         // installed RAM
};

MemorySnapshot ReadMemorySnapshot();

// Parsers of the procfs texts the snapshot reads, exposed for tests.
// /proc/meminfo: fills used and free; false when a needed field is missing.
bool ParseMeminfo(std::string_view text, uint64_t* used, uint64_t* free);
// /proc/self/statm: the resident bytes; false when malformed.
bool ParseStatm(std::string_view text, uint64_t pageSize, uint64_t* resident);

}  // namespace platform
