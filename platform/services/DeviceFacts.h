#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::services {

// What the device is: its hardware, memory, disk and system. Counts are
// 64-bit bytes; one that cannot be read is 0 (a text is empty).
// Any thread. Shared() is owned by the Environment (SetFactory of
// Singleton<DeviceFacts> picks a fake in tests).
class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;
  static std::shared_ptr<DeviceFacts> Shared();

  // The machine's hardware identifier (the kernel's machine name).
  virtual std::string HardwareId() = 0;
  virtual uint64_t PhysicalMemory() = 0;   // MemTotal
  virtual uint64_t AvailableMemory() = 0;  // MemAvailable: what can be had without swapping
  virtual uint64_t ResidentSize() = 0;     // this process's resident set
  // Size of the file system holding the data root.
  virtual uint64_t DiskSize() = 0;
  virtual uint64_t DiskAvailable() = 0;
  virtual std::string OsName() = 0;     // "Linux"
  virtual std::string OsVersion() = 0;  // the kernel's release
  // The Wi-Fi interface's hardware address as twelve upper-case hexadecimal
  // digits; empty without one.
  virtual std::string WifiMac() = 0;
};

// The Linux answers: /proc/meminfo, /proc/self/statm, statvfs, uname and
// /sys/class/net.
class SystemDeviceFacts final : public DeviceFacts {
 public:
  std::string HardwareId() override;
  uint64_t PhysicalMemory() override;
  uint64_t AvailableMemory() override;
  uint64_t ResidentSize() override;
  uint64_t DiskSize() override;
  uint64_t DiskAvailable() override;
  std::string OsName() override;
  std::string OsVersion() override;
  std::string WifiMac() override;
};

// A field of /proc/meminfo ("MemAvailable") in bytes; nothing when absent.
std::optional<uint64_t> ParseMeminfoBytes(std::string_view text, std::string_view field);
// "aa:bb:cc:0d:0e:0f" as "AABBCC0D0E0F"; empty when malformed.
std::string CompactMac(std::string_view address);
// The first wireless interface's address under a /sys/class/net directory.
std::string WifiMacUnder(const std::string& sysClassNet);

}  // namespace platform::services
