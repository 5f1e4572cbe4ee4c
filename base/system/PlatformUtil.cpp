/*
 * Gives engine code plain functions for logging, text conversion, device queries, bundle paths,
 * UUIDs, local time and memory figures, mostly by forwarding to the platform layer and converting
 * its results to engine types. The functions can be called in any order. Both log functions pass
 * on only valid UTF-8 and log a placeholder otherwise. The two time zone functions read the same
 * platform clock, so name and offset follow one notion of now.
 */
#include "base/system/PlatformUtil.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MemoryStatus.h"
#include "platform/foundation/Uuid.h"

namespace quorvex {

// Formats in two passes, first to measure and then into a heap buffer of that size, so long
// messages are not cut. A negative length means formatting failed, and nothing is logged.
void DebugStringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // vsnprintf uses up the list it is given, so measuring works on a copy and args stays fresh for
  // the second pass.
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len < 0) {
    va_end(args);
    return;
  }
  // One extra byte holds the terminator: "%d" with 1234 measures 4 and needs 5. The view below
  // leaves it out.
  std::vector<char> buffer(static_cast<size_t>(len) + 1);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  std::string_view text(buffer.data(), static_cast<size_t>(len));
  platform::LogWrite(platform::IsValidUtf8(text) ? text : std::string_view("(null)"));
}

void DebugStringPrint(const char* text) {
  if (!text || !platform::IsValidUtf8(text)) {
    platform::LogWrite("(null)");
    return;
  }
  platform::LogWrite(text);
}

platform::String ToNSString(const std::string& text) {
  platform::String converted = platform::String::FromUtf8(text);
  return converted.IsNil() ? platform::String::FromUtf8("") : converted;
}

platform::String ToNSString(const char* text) {
  return platform::String::FromUtf8(text ? text : "");
}

std::string ToString(const platform::String& text) { return text.Utf8(); }

bool IsIPad() { return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad; }

bool IsIPhone() { return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPhone; }

bool IsRetinaDisplay() { return platform::CurrentDeviceProfile().screenScale >= 2.0; }

std::string GetFilePathInBundle(const std::string& fileName, const std::string& bundleName) {
  std::string bundle = platform::ResourcesDirectory() + "/" + bundleName + ".bundle";
  struct stat st;
  // The empty name is rejected before stat runs; a plain file with the bundle's name fails the
  // directory test.
  if (bundleName.empty() || stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::string();
  // Appended as one path component: no doubled separator, nothing for an
  // empty name.
  size_t start = fileName.find_first_not_of('/');
  // An empty name, or one made only of slashes, yields the bundle directory itself.
  if (start == std::string::npos) return bundle;
  return bundle + "/" + fileName.substr(start);
}

// The configured system version of the device profile (the kernel release
// says nothing about what the client claims to be).
std::string GetiOSVersion() { return platform::CurrentDeviceProfile().systemVersion; }

bool GenerateUUID(unsigned char out[16]) {
  platform::GenerateUuid(out);
  return true;
}

bool GenerateUUIDInHexString(std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned char bytes[16];
  GenerateUUID(bytes);
  out.clear();
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High half first, so 0xA7 becomes "A7"; 16 bytes give 32 characters without dashes.
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return true;
}

platform::String CreateUUID() {
  unsigned char bytes[16];
  platform::GenerateUuid(bytes);
  return platform::String::FromUtf8(platform::UuidToText(bytes));
}

namespace {
// The platform's wall clock, which tests may fake, rather than time().
time_t WallSeconds() { return static_cast<time_t>(platform::Clock::WallMicros() / 1000000); }
}  // namespace

std::string GetTimezoneName() {
  // Re-read TZ so that a changed zone is seen (localtime_r alone may not).
  tzset();
  time_t now = WallSeconds();
  tm local;
  if (!localtime_r(&now, &local) || !local.tm_zone) return std::string();
  return local.tm_zone;
}

int GetTimezoneOffset() {
  tzset();
  time_t now = WallSeconds();
  tm local;
  if (!localtime_r(&now, &local)) return 0;
  // Seconds east of UTC with daylight saving included, so UTC+2 gives 7200. The failure value 0
  // looks the same as UTC.
  return static_cast<int>(local.tm_gmtoff);
}

MemoryStatus GetMemoryStatus() {
  platform::MemorySnapshot snapshot = platform::ReadMemorySnapshot();
  MemoryStatus status;
  status.used = snapshot.used;
  status.free = snapshot.free;
  status.processResident = snapshot.processResident;
  status.physical = snapshot.physical;
  return status;
}

}  // namespace quorvex
