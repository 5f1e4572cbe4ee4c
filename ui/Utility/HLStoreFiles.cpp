/*
 * Finds, reads and quarantines store files, and lets a caller wait for a serial queue to catch up.
 */
#include "ui/Utility/HLStoreFiles.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Log.h"

namespace talvo {

bool HLStoreFiles::Exists(const std::string& path) {
  struct stat st;
  // lstat examines a link itself, so a dangling link counts as existing and ReadOrSetAside moves
  // it aside.
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> HLStoreFiles::Read(const std::string& path, uint64_t maxBytes) {
  return platform::ReadWholeFile(path, maxBytes, false);
}

void HLStoreFiles::SetAside(const std::string& path, const char* owner) {
  std::string aside = path + ".bad";
  // rename replaces an earlier ".bad" file, so only the latest is kept.
  if (rename(path.c_str(), aside.c_str()) == 0) {
    platform::LogWrite(std::string(owner) + " cannot read " + path + "; kept as " + aside);
  } else {
    platform::LogWrite(std::string(owner) + " cannot read " + path);
  }
}

void HLStoreFiles::Drain(platform::SerialQueue& queue) {
  // Waiting here would block the very queue that must run the closure.
  if (queue.IsCurrent()) return;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  queue.Post([&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    // Notifying under the lock keeps Drain from returning and destroying cv during the call.
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return done; });
}

}  // namespace talvo
