/*
 * Wraps POSIX file calls in small methods that report failure through their result. The methods
 * keep no state in the object; the process-wide data here are the instance itself and the counter
 * behind temporary names. GetSystemDirectory creates what it returns through ForceCreateDirectory,
 * which calls itself for missing ancestors. SaveToFile prepares a complete temporary file with the
 * helpers at the top and only then renames it over the target.
 */
#include "base/system/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/AppDataRoot.h"

namespace quorvex {
namespace {

constexpr unsigned kPrivateDirectoryMode = 0700;

// stat follows links, so a link to a regular file counts as one. A path that cannot be examined
// gives false.
bool StatIs(const char* path, mode_t type) {
  struct stat st;
  return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool WriteAll(int fd, const std::string& content) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    // write may take only part of the data, so the loop moves on by what was accepted. An
    // interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
    // spinning.
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Creates a new, empty file beside target with a name no one else uses.
int CreateTempBeside(const std::string& target, std::string& tempPath, mode_t mode) {
  // Separates threads and successive calls, while the process id separates processes. Only
  // uniqueness matters, so relaxed ordering is enough.
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // Kept short enough that the suffix never pushes the name past NAME_MAX.
  std::string base = (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "/d/a.txt", process 42 and counter 0 this is "/d/.a.txt.tmp-42-0". Staying in the
    // target's directory lets the later rename replace the target in one step.
    tempPath = dir + "." + base + ".tmp-" + std::to_string(getpid()) + "-" +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // O_EXCL refuses a name that already exists, even as a link. Only that case tries the next
    // number; other errors go straight back as -1.
    int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

FileSystem::PathString FileSystem::PathString::Append(const PathString& other) const {
  std::string joined = m_path;
  // An empty path also gets the separator, so appending "a" to it gives "/a". A leading slash in
  // other is kept: "/d" and "/a" give "/d//a".
  if (joined.empty() || joined.back() != kPathSeparator) joined += kPathSeparator;
  joined += other.m_path;
  return PathString(std::move(joined));
}

FileSystem* FileSystem::Instance() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static FileSystem* instance = new FileSystem();
  return instance;
}

FileSystem::PathString FileSystem::PathJoin(const std::vector<PathString>& parts) const {
  if (parts.empty()) return PathString();
  // Starting from the first element, not from an empty path, keeps a relative first part relative.
  PathString joined = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) joined = joined.Append(parts[i]);
  return joined;
}

FileSystem::PathString FileSystem::GetSystemDirectory(DirectoryType type) const {
  if (type < kApplicationSupportDirectory || type > kPicturesDirectory) return PathString();
  // The number is passed on unchanged, so both enums must keep the same numbering.
  std::string path = platform::StandardDirectoryPath(static_cast<platform::StandardDirectory>(type));
  if (path.empty()) return PathString();
  if (type == kApplicationSupportDirectory) {
    path += '/';
    path += platform::ExecutableName();
  }
  // The data root and everything in it are the user's alone.
  ForceCreateDirectory(path, kPrivateDirectoryMode);
  return PathString(std::move(path));
}

bool FileSystem::IsFileExist(const PathString& path) const {
  return StatIs(path.c_str(), S_IFREG);
}

bool FileSystem::IsDirectoryExist(const PathString& path) const {
  return StatIs(path.c_str(), S_IFDIR);
}

uint32_t FileSystem::GetFileSize(const PathString& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // A file of 4294967301 bytes reports 5. A result of 0 can mean an empty file, a missing one or
  // something that is not a regular file.
  return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
}

bool FileSystem::RemoveFile(const PathString& path) const { return remove(path.c_str()) == 0; }

FILE* FileSystem::OpenMovedFile(DirectoryType movedFrom, const char* name, const PathString& path,
                                const char* mode) const {
  const PathString old = GetSystemDirectory(movedFrom).Append(name);
  // The check keeps remove from deleting an empty directory of that name. Removal comes before
  // opening, so path must not name the old file itself.
  if (IsFileExist(old)) RemoveFile(old);
  return FileOpen(path, mode);
}

std::vector<FileSystem::PathString> FileSystem::GetFilesInDirectory(
    const PathString& directory) const {
  std::vector<PathString> names;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(std::string(entry->d_name));
  }
  closedir(dir);
  return names;
}

void FileSystem::RemoveAllFilesInDirectory(const PathString& directory) const {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    // Following ".." would climb out of the directory and delete its siblings.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string full = directory.GetString() + "/" + entry->d_name;
    // lstat: a link to a directory elsewhere is removed as a link, its
    // target's tree is left alone.
    struct stat st;
    // A subdirectory must be emptied first, because remove only deletes an empty one.
    if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveAllFilesInDirectory(full);
    remove(full.c_str());
  }
  closedir(dir);
}

bool FileSystem::ForceCreateDirectory(const PathString& path, unsigned mode) const {
  const std::string& text = path.GetString();
  if (text.empty()) return false;
  struct stat st;
  // A file in the way is never deleted to make room.
  if (stat(text.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (lstat(text.c_str(), &st) == 0) return false;  // a dangling link
  // Ancestors come first: with only "/a" present, "/a/b/c" makes "/a/b" with 0700 and then "c"
  // with mode. The recursion ends at an existing directory, at the root slash or at a name without
  // a slash.
  size_t slash = text.rfind(kPathSeparator);
  if (slash != std::string::npos && slash > 0 &&
      !ForceCreateDirectory(PathString(text.substr(0, slash)), kPrivateDirectoryMode))
    return false;
  if (mkdir(text.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // Someone else may have made it meanwhile (or the path ends with a slash).
  return errno == EEXIST && StatIs(text.c_str(), S_IFDIR);
}

FILE* FileSystem::FileOpen(const PathString& path, const char* mode) const {
  return fopen(path.c_str(), mode);
}

bool FileSystem::SaveToFile(const PathString& path, const std::string& content, int mode) const {
  // A link is written through, as opening it for writing would, so that the
  // link itself stays.
  std::string target = path.GetString();
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // realpath allocates the buffer it returns, so it is freed once copied.
    if (char* resolved = realpath(target.c_str(), nullptr)) {
      target = resolved;
      free(resolved);
    }
  }
  // Refills st, which described the link itself until here; the type and mode used below are the
  // target's.
  bool hadOld = stat(target.c_str(), &st) == 0;
  // What could not be opened for writing is not replaced either.
  if (hadOld && (S_ISDIR(st.st_mode) || access(target.c_str(), W_OK) != 0)) return false;
  if (hadOld && !S_ISREG(st.st_mode)) {
    // A device or pipe is written in place; replacing it would be wrong.
    int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, content);
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    return close(fd) == 0 && ok;
  }

  std::string tempPath;
  // open applies the umask to this mode: 0666 under umask 022 gives 0644, which a new file keeps
  // when no mode was asked for.
  int fd = CreateTempBeside(target, tempPath, mode >= 0 ? (mode & 0777) : 0666);
  if (fd < 0) return false;
  bool ok = true;
  if (mode >= 0) {
    // fchmod ignores the umask, so the file gets exactly the requested bits.
    ok = fchmod(fd, mode & 0777) == 0;
  } else if (hadOld) {
    ok = fchmod(fd, st.st_mode & 0777) == 0;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  ok = ok && WriteAll(fd, content) && fsync(fd) == 0;
  // close can report a late write error, so it is checked before the rename.
  if (close(fd) != 0) ok = false;
  if (ok && rename(tempPath.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    // The target has not been touched at this point, so only the temporary file needs removing.
    unlink(tempPath.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself last through a crash. A failure here does not
  // change the result, since the new content is already in place.
  SyncDirectoryOf(target);
  return true;
}

bool FileSystem::LoadFromFile(const PathString& path, std::string& out) const {
  FILE* file = FileOpen(path, "r");
  if (!file) return false;
  std::string content;
  // fgets keeps one byte for the terminator, so a line of 2000 bytes arrives as chunks of 1023 and
  // 977.
  char buffer[1024];
  while (fgets(buffer, sizeof buffer, file)) content.append(buffer, strlen(buffer));
  // A read error (a directory opens but cannot be read) is a failure, not an
  // empty file.
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) return false;
  out = std::move(content);
  return true;
}

bool FileSystem::ReadWholeFile(const PathString& path, size_t maxBytes, std::string& out) const {
  FILE* file = FileOpen(path, "rb");
  if (!file) return false;
  struct stat st;
  // Examining the open file, not the path, ties the checks to the very file that is read. The
  // limit is tested before memory is allocated, and a size equal to maxBytes passes.
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > maxBytes) {
    fclose(file);
    return false;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t read = content.empty() ? 0 : fread(content.data(), 1, content.size(), file);
  fclose(file);
  // Fewer bytes arrive if the file shrank after its size was taken. If it grew, only the first
  // st_size bytes are returned.
  if (read != content.size()) return false;
  out = std::move(content);
  return true;
}

}  // namespace quorvex
