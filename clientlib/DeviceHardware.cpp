/*
 * Reports the device's model, memory, disk size, network address and system version. The hardware
 * figures are asked for afresh on each call, and the model identifier is turned into a readable
 * name through a fixed table. The major system version is parsed once and kept in an atomic, on
 * which the iOS API checks rest.
 */
#include "clientlib/DeviceHardware.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/foundation/Device.h"
#include "platform/services/DeviceFacts.h"

namespace talvo {

namespace {

struct ModelName {
  std::string_view identifier;
  std::string_view name;
};

// The length is written out and has to follow the rows: too small does not compile, too large adds
// rows with empty identifiers.
constexpr std::array<ModelName, 32> kModelNames = {{
    {"iPad1,1", "iPad"},
    {"iPad2,1", "iPad 2"}, {"iPad2,2", "iPad 2"}, {"iPad2,3", "iPad 2"}, {"iPad2,4", "iPad 2"},
    {"iPad2,5", "iPad mini"}, {"iPad2,6", "iPad mini"}, {"iPad2,7", "iPad mini"},
    {"iPad3,1", "iPad 3rd Gen"}, {"iPad3,2", "iPad 3rd Gen"}, {"iPad3,3", "iPad 3rd Gen"},
    {"iPad3,4", "iPad 4th Gen"}, {"iPad3,5", "iPad 4th Gen"}, {"iPad3,6", "iPad 4th Gen"},
    {"iPad4,1", "iPad Air"}, {"iPad4,2", "iPad Air"},
    {"iPad4,4", "iPad mini (Retina/2nd Gen)"}, {"iPad4,5", "iPad mini (Retina/2nd Gen)"},
    {"iPhone1,2", "iPhone 3G"},
    {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4"}, {"iPhone3,3", "iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},
    {"iPhone5,1", "iPhone 5"}, {"iPhone5,2", "iPhone 5"},
    {"iPhone5,3", "iPhone 5c"}, {"iPhone5,4", "iPhone 5c"},
    {"iPhone6,1", "iPhone 5s"}, {"iPhone6,2", "iPhone 5s"},
    {"iPhone7,1", "iPhone 6 Plus"},
    {"iPhone7,2", "iPhone 6"},
    {"iPod2,1", "iPod touch (2nd Gen)"},
}};

// Zero stands for not yet known.
std::atomic<int> s_majorVersion{0};

}  // namespace

namespace DeviceHardware {

std::string Platform() { return platform::CurrentDeviceProfile().modelId; }

std::string PlatformDescriptionOf(std::string_view identifier) {
  // Identifiers must match exactly: "iPhone7,2" gives "iPhone 6 [iPhone7,2]", while one that is
  // not in the table comes back unchanged.
  for (const ModelName& entry : kModelNames) {
    if (entry.identifier == identifier) {
      return std::string(entry.name) + " [" + std::string(identifier) + "]";
    }
  }
  return std::string(identifier);
}

std::string PlatformDescription() { return PlatformDescriptionOf(Platform()); }

uint64_t TotalMemory() { return platform::services::DeviceFacts::Shared()->PhysicalMemory(); }
uint64_t FreeMemory() { return platform::services::DeviceFacts::Shared()->AvailableMemory(); }
uint64_t TotalDiskSpace() { return platform::services::DeviceFacts::Shared()->DiskSize(); }

std::optional<std::string> EthernetAddress() {
  std::string address = platform::services::DeviceFacts::Shared()->WifiMac();
  if (address.empty()) {
    std::puts("Error: if_nametoindex error");
    return std::nullopt;
  }
  return address;
}

}  // namespace DeviceHardware

int ZRPlatformUtils::MajorVersionOf(std::string_view systemVersion) {
  // Without a dot, find gives npos and the whole string is used. "7.1.2" gives 7, and an empty
  // string gives 0.
  std::string_view first = systemVersion.substr(0, systemVersion.find('.'));
  int value = 0;
  for (char c : first) {
    // The limit stops the loop before int can overflow: from 100000 one more digit makes at most
    // 1000009.
    if (c < '0' || c > '9' || value > 100000) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

int ZRPlatformUtils::MajorVersion() {
  int known = s_majorVersion.load(std::memory_order_relaxed);
  // Threads that arrive here together parse the same string and store the same number, so relaxed
  // order is enough. A version that parses to 0 is parsed again on each call.
  if (known != 0) return known;
  known = MajorVersionOf(platform::CurrentDeviceProfile().systemVersion);
  s_majorVersion.store(known, std::memory_order_relaxed);
  return known;
}

// Major versions are whole numbers, so above 4 means 5 or later. An unreadable version counts as 0
// and fails all three checks.
bool ZRPlatformUtils::iOS5APISupported() { return MajorVersion() > 4; }
bool ZRPlatformUtils::iOS6APISupported() { return MajorVersion() > 5; }
bool ZRPlatformUtils::iOS7APISupported() { return MajorVersion() > 6; }

void ZRPlatformUtils::ResetForTesting() { s_majorVersion.store(0, std::memory_order_relaxed); }

}  // namespace talvo
