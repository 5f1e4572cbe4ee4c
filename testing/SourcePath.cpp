/*
 * Appends `relative` to the compiled-in root as is, adding no separator.
 */
#include "testing/SourcePath.h"

namespace testing_support {

std::string SourcePath(std::string_view relative) {
  std::string path = TALVO_SOURCE_DIR;
  path.append(relative);
  return path;
}

}  // namespace testing_support
