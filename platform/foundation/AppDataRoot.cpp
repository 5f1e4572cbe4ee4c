/*
 * Builds directory paths from environment variables and the running program's own path, without
 * creating anything. The data root is worked out anew on each call, with a test's override,
 * guarded by a mutex, ahead of the environment, and the standard directories hang below it.
 * Resources are found apart from the data root, beside the executable unless a variable names
 * another place.
 */
#include "platform/foundation/AppDataRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
// Built on first use, so it does not depend on the order in which static objects are initialized.
// Callers hold g_mutex.
std::string& TestRoot() {
  static std::string root;
  return root;
}
std::string ExecutablePath() {
  // Read once: the program's file does not move while it runs, and every
  // resource lookup (each localized text among them) asks.
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminating zero, so the length it returned sets the end of the string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}
}  // namespace

std::string AppDataRoot() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!TestRoot().empty()) return TestRoot();
  }
  // A variable that is set but empty counts as unset here and below.
  if (const char* home = getenv("TALVO_HOME"); home && *home) return home;
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/talvo";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/talvo";
}

void SetAppDataRootForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  TestRoot() = path;
}

std::string StandardDirectoryPath(StandardDirectory kind) {
  const char* sub = nullptr;
  switch (kind) {
    case StandardDirectory::kApplicationSupport: sub = "Library/Application Support"; break;
    case StandardDirectory::kDocuments: sub = "Documents"; break;
    case StandardDirectory::kCaches: sub = "Library/Caches"; break;
    case StandardDirectory::kMovies: sub = "Movies"; break;
    case StandardDirectory::kMusic: sub = "Music"; break;
    case StandardDirectory::kPictures: sub = "Pictures"; break;
  }
  // A value outside the enum matches no case and gives an empty path.
  if (!sub) return std::string();
  return AppDataRoot() + "/" + sub;
}

std::string ExecutableName() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  // For /opt/app/tool this gives /opt/app, and ExecutableName gives tool. If the path could not be
  // read, the directory is "." and the name is empty.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string ResourcesDirectory() {
  if (const char* dir = getenv("TALVO_RESOURCES"); dir && *dir) return dir;
  return ExecutableDirectory();
}

}  // namespace platform
