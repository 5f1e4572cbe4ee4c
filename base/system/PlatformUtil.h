#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/String.h"

namespace quorvex {

// The engine's log line: printf formatting, any length, one line per call.
void DebugStringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugStringPrint(const char* text);

// Engine text (UTF-8) to and from the platform's string object.
platform::String ToNSString(const std::string& text);  // empty when not UTF-8
platform::String ToNSString(const char* text);         // empty for null, nil when not UTF-8
std::string ToString(const platform::String& text);   // empty for nil

// Device questions, answered from the configured device profile.
bool IsIPad();
bool IsIPhone();
bool IsRetinaDisplay();

// Path of file name inside the resource bundle "<bundle>.bundle"; empty when
// that bundle does not exist.
std::string GetFilePathInBundle(const std::string& fileName, const std::string& bundleName);
std::string GetiOSVersion();

bool GenerateUUID(unsigned char out[16]);
bool GenerateUUIDInHexString(std::string& out);
platform::String CreateUUID();

std::string GetTimezoneName();
int GetTimezoneOffset();

struct MemoryStatus {
  uint64_t used = 0;
  uint64_t free = 0;
  uint64_t processResident = 0;
  uint64_t physical = 0;
};
MemoryStatus GetMemoryStatus();

}  // namespace quorvex
