/*
 * Resolves a standard directory to a path that exists when the call returns. Both public methods
 * go through one helper that looks up, creates and checks the directory on each call, since
 * nothing is cached.
 */
#include "ui/Utility/DirectoryLocations.h"

#include <sys/stat.h>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Log.h"

namespace talvo {

namespace {

std::string Locate(platform::StandardDirectory kind, const char* name) {
  std::string path = platform::StandardDirectoryPath(kind);
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes, while a plain file at the path
  // gives the empty string.
  if (!path.empty() && platform::MakeDirectories(path) && stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return path;
  }
  platform::LogWrite(std::string("Unable to find or create ") + name + " directory:\n" + path);
  return {};
}

}  // namespace

std::string DirectoryLocations::DocumentDirectory() {
  return Locate(platform::StandardDirectory::kDocuments, "document");
}

std::string DirectoryLocations::CachesDirectory() {
  return Locate(platform::StandardDirectory::kCaches, "caches");
}

}  // namespace talvo
