#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// What the client library asks of the device's hardware: its model
// identifier and marketing name, memory, disk and the Wi-Fi hardware
// address. Figures are 64-bit bytes (0 when unreadable); free memory is what
// can be had without swapping.
// Threads: any; every answer is read anew from the device profile and the
// kit's device facts.
namespace DeviceHardware {

// The model identifier the client reports (the device profile's).
std::string Platform();
// "<name> [<identifier>]" for a known identifier, else the identifier.
std::string PlatformDescription();
std::string PlatformDescriptionOf(std::string_view identifier);
uint64_t TotalMemory();
uint64_t FreeMemory();
// Size of the file system holding the data root.
uint64_t TotalDiskSpace();
// Twelve upper-case hexadecimal digits; nothing without a Wi-Fi interface
// (a line goes to the standard output then, as the callers expect).
std::optional<std::string> EthernetAddress();

}  // namespace DeviceHardware

// Whether the running system's major version is above 4, 5 or 6. The major
// version is the integer before the first full stop of the device's system
// version, read once; a version without a leading number counts as not yet
// known and is read again on every check (all answers are then false).
// Threads: any.
class ZRPlatformUtils {
 public:
  static bool iOS5APISupported();
  static bool iOS6APISupported();
  static bool iOS7APISupported();
  // The integer before the first full stop; 0 when there is none.
  static int MajorVersionOf(std::string_view systemVersion);
  // Forgets the kept major version (a test changes the device profile).
  static void ResetForTesting();

 private:
  static int MajorVersion();
};

}  // namespace talvo
