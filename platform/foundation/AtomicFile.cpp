/*
 * Writes and reads whole files through POSIX calls. WriteFileAtomically makes the parent
 * directories, fills and flushes a temporary file, and renames it over the target; WriteNewFile
 * instead claims an unused name by exclusive create. Both send their bytes through WriteAll and
 * unlink their file on failure, saving errno before later calls can change it. ReadWholeFile
 * checks the size limit before reading and again as data arrives.
 */
#include "platform/foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_hookMutex;
// Never freed, so it outlasts static destruction. Callers hold g_hookMutex.
std::function<void(const std::string&)>& Hook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

void SetError(std::string* error, const std::string& what, int err) {
  if (error) *error = what + ": " + strerror(err);
}

// "a/b" gives "a", "f" gives "." and "/f" gives "/", so the result can always be opened as a
// directory.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, or the loop could spin without progress.
    if (n <= 0) return false;
    // If 4 of 10 bytes were taken, the next turn writes 6 from offset 4.
    done += static_cast<size_t>(n);
  }
  return true;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = DirectoryOf(path);
  // Parents come first: with only /a present, /a/b/c makes /a/b and then itself. The tests for "."
  // and "/" end the recursion.
  if (parent != path && parent != "." && parent != "/" && !MakeDirectories(parent)) return false;
  // Another thread or process may have made the directory since the stat, so EEXIST counts as
  // success.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
  std::string dir = DirectoryOf(path);
  if (!MakeDirectories(dir)) {
    SetError(error, "cannot make directory " + dir, errno);
    return false;
  }
  // Beside the target, since rename replaces a file atomically only within one file system.
  // mkostemp writes the chosen name over the X's, hence the writable, zero-terminated copy below.
  std::string temp = path + ".tmp-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot create a temporary file beside " + path, errno);
    return false;
  }
  temp = name.data();
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, bytes);
  // Must come before the rename: otherwise a crash could leave path naming a file whose contents
  // never reached the disk.
  if (ok) ok = fsync(fd) == 0;
  int err = errno;
  // close can report a late write error. It counts only if nothing failed before, so the first
  // error is the one reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    SetError(error, "cannot write " + temp, err);
    unlink(temp.c_str());
    return false;
  }
  {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(g_hookMutex);
      // Copied so that the hook runs without the lock and may itself set or clear the hook.
      hook = Hook();
    }
    if (hook) hook(temp);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    SetError(error, "cannot rename " + temp + " to " + path, errno);
    unlink(temp.c_str());
    return false;
  }
  // Flushing the directory makes the rename itself last through a crash. The new file is already
  // in place by now, so a failure here does not change the result.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

bool WriteNewFile(const std::string& path, std::string_view bytes) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(path.c_str());
    // unlink may have changed errno; callers get the error of the write or close.
    errno = err;
  }
  return ok;
}

std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t maxBytes, bool followLinks) {
  // Non-blocking, so that a FIFO is refused below rather than waited on.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!followLinks) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    errno = EFBIG;
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file grew while it was read (or reports no size, as /proc does).
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

void SetAtomicWriteHookForTesting(std::function<void(const std::string& tempPath)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  Hook() = std::move(hook);
}

}  // namespace platform
