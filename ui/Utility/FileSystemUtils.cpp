/*
 * Joins a named bundle's root and a file name with a slash; the name is not checked.
 */
#include "ui/Utility/FileSystemUtils.h"

#include "platform/foundation/Bundle.h"

namespace talvo {

std::string FileSystemUtils::PathOfFileInBundle(const std::string& file, const std::string& bundle) {
  return platform::Bundle::Named(bundle).Root() + "/" + file;
}

}  // namespace talvo
