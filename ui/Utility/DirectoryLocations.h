#pragma once

#include <string>

namespace talvo {

// The app's documents and caches directories under the data root, each made
// (0700, parents too) when missing. Empty when that fails, after the log line
// "Unable to find or create document directory:\n<path>" or
// "Unable to find or create caches directory:\n<path>".
// Stateless; any thread.
class DirectoryLocations {
 public:
  static std::string DocumentDirectory();
  static std::string CachesDirectory();
};

}  // namespace talvo
