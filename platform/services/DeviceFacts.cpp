/*
 * Answers questions about the machine from /proc/meminfo, statvfs, uname and sysfs. The parsing
 * helpers take their text or directory as an argument, and the SystemDeviceFacts methods supply
 * the real sources. Facts read here are fetched anew on each call, and one that cannot be read
 * comes back as 0 or an empty string.
 */
#include "platform/services/DeviceFacts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MemoryStatus.h"

namespace platform::services {

std::shared_ptr<DeviceFacts> DeviceFacts::Shared() {
  // A factory set on Singleton<DeviceFacts> wins; else the system's facts.
  return std::static_pointer_cast<DeviceFacts>(Environment::Current().GetOrCreate(
      typeid(DeviceFacts), [] { return std::static_pointer_cast<void>(std::make_shared<SystemDeviceFacts>()); }));
}

// Compares the whole name before the colon and converts KiB to bytes: "MemTotal: 16384 kB" gives
// 16384 * 1024 = 16777216. The first line with that name decides, so an unreadable number there
// ends the search with nothing.
std::optional<uint64_t> ParseMeminfoBytes(std::string_view text, std::string_view field) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != field) continue;
    std::string_view rest = line.substr(colon + 1);
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(rest.data() + start, rest.data() + rest.size(), kib);
    if (ec != std::errc() || end == rest.data() + start) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

// Turns "aa:bb:cc:01:02:03" plus a newline into "AABBCC010203". Any other character, or a count
// other than 12 digits, gives an empty string.
std::string CompactMac(std::string_view address) {
  std::string out;
  for (char c : address) {
    if (c == ':' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return out.size() == 12 ? out : std::string();
}

std::string WifiMacUnder(const std::string& sysClassNet) {
  DIR* dir = opendir(sysClassNet.c_str());
  if (!dir) return {};
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the choice among several wireless interfaces
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st;
    std::string base = sysClassNet + "/" + name;
    // Either entry marks an interface as wireless. One whose address is missing or malformed is
    // passed over for the next.
    if (stat((base + "/wireless").c_str(), &st) != 0 && stat((base + "/phy80211").c_str(), &st) != 0) continue;
    if (auto address = ReadWholeFile(base + "/address")) {
      std::string mac = CompactMac(*address);
      if (!mac.empty()) return mac;
    }
  }
  return {};
}

namespace {

uint64_t Meminfo(std::string_view field) {
  auto text = ReadWholeFile("/proc/meminfo");
  return text ? ParseMeminfoBytes(*text, field).value_or(0) : 0;
}

struct statvfs DataRootFileSystem() {
  struct statvfs st = {};
  std::string path = AppDataRoot();
  // The data root may not exist yet: walk up to a directory that does.
  while (statvfs(path.c_str(), &st) != 0) {
    size_t slash = path.rfind('/');
    // Ends the walk when nothing is left to shorten; the zeroed result makes both disk figures 0.
    // For a missing "/data/app" the tries are "/data/app", "/data" and "/".
    if (slash == std::string::npos || path == "/") return {};
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return st;
}

}  // namespace

std::string SystemDeviceFacts::HardwareId() {
  utsname u;
  return uname(&u) == 0 ? u.machine : "";
}
uint64_t SystemDeviceFacts::PhysicalMemory() { return Meminfo("MemTotal"); }
uint64_t SystemDeviceFacts::AvailableMemory() { return Meminfo("MemAvailable"); }
uint64_t SystemDeviceFacts::ResidentSize() { return ReadMemorySnapshot().processResident; }
uint64_t SystemDeviceFacts::DiskSize() {
  struct statvfs st = DataRootFileSystem();
  // Block counts are in units of f_frsize. The cast makes the product 64 bits wide.
  return uint64_t(st.f_blocks) * st.f_frsize;
}
uint64_t SystemDeviceFacts::DiskAvailable() {
  struct statvfs st = DataRootFileSystem();
  // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
  // process can still use.
  return uint64_t(st.f_bavail) * st.f_frsize;
}
std::string SystemDeviceFacts::OsName() {
  utsname u;
  return uname(&u) == 0 ? u.sysname : "";
}
std::string SystemDeviceFacts::OsVersion() {
  utsname u;
  // This is the kernel's release, not the version of the distribution.
  return uname(&u) == 0 ? u.release : "";
}
std::string SystemDeviceFacts::WifiMac() { return WifiMacUnder("/sys/class/net"); }

}  // namespace platform::services
