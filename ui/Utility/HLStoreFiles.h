#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/SerialQueue.h"

namespace talvo {

// What the small stores share when they read their files.
class HLStoreFiles {
 public:
  // The file's bytes (read without following links, at most maxBytes), or
  // nothing when there is no file. A file that exists but cannot be read,
  // or that valid() refuses, is renamed "<path>.bad" with one log line
  // naming owner, and reads as nothing.
  template <class Valid>
  static std::optional<std::string> ReadOrSetAside(const std::string& path, const char* owner, uint64_t maxBytes,
                                                   Valid valid) {
    if (!Exists(path)) return std::nullopt;
    std::optional<std::string> bytes = Read(path, maxBytes);
    if (bytes && valid(*bytes)) return bytes;
    SetAside(path, owner);
    return std::nullopt;
  }

  static bool Exists(const std::string& path);
  static std::optional<std::string> Read(const std::string& path, uint64_t maxBytes);
  static void SetAside(const std::string& path, const char* owner);
  // Waits until the closures posted to queue so far have run (at once when
  // called on the queue itself).
  static void Drain(platform::SerialQueue& queue);
};

}  // namespace talvo
