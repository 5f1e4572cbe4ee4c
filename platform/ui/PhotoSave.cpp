/*
 * Finds the pictures directory from the environment and writes an image under the first free
 * number there.
 */
#include "platform/ui/PhotoSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform::ui {

namespace {
constexpr int kMaxPhotos = 99999;
}

std::string PicturesDirectory() {
  if (const char* dir = getenv("XDG_PICTURES_DIR"); dir && *dir) return dir;
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/Pictures";
}

std::string SavePhoto(const Image& image) {
  std::string dir = PicturesDirectory();
  // mkdir makes one level only, so a missing parent directory ends in failure.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  for (int n = 1; n <= kMaxPhotos; ++n) {
    char name[32];
    snprintf(name, sizeof name, "/IMG_%04d.png", n);
    std::string path = dir + name;
    // Claims the name first, so a photo saved meanwhile is never overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    close(fd);
    if (image.WritePng(path)) return path;
    // Removes the claimed file, so that a failed write leaves no empty or partial picture behind
    // and the number is free again.
    unlink(path.c_str());
    return {};
  }
  return {};
}

}  // namespace platform::ui
