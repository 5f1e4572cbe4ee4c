#pragma once

#include <string>

namespace talvo {

// Paths of the app's resources. Stateless; any thread.
class FileSystemUtils {
 public:
  // The path of file inside the resource bundle "<bundle>.bundle", whether or
  // not the file exists.
  static std::string PathOfFileInBundle(const std::string& file, const std::string& bundle);
};

}  // namespace talvo
