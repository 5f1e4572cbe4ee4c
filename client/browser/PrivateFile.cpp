#include "client/browser/PrivateFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system/PlatformUtil.h"

namespace quorvex {
namespace private_file {
namespace {

constexpr uint32_t kReadBlockSize = 65536;

// The directory part of path, empty when there is none.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind(FileSystem::kPathSeparator);
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

ReadResult Read(const FileSystem::PathString& path, uint64_t maxBytes, bool followLinks, BlockStream& out) {
  // Non-blocking, so that a FIFO planted at path is refused below instead of
  // waiting for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!followLinks) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    DebugStringPrintf("WARNING! PrivateFile could not open %s: errno %d.", path.c_str(), errno);
    return errno == ELOOP ? ReadResult::kRefused : ReadResult::kMissing;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    DebugStringPrintf("WARNING! PrivateFile refused %s: not a regular file or over %llu bytes.", path.c_str(),
                      static_cast<unsigned long long>(maxBytes));
    close(fd);
    return ReadResult::kRefused;
  }
  BlockStream read;
  uint64_t total = 0;
  bool failed = false;
  for (;;) {
    AutoBlock* block = BlockStream::NewBlock(kReadBlockSize, 0);
    if (!block) {
      failed = true;
      break;
    }
    ssize_t n;
    do {
      n = ::read(fd, block->GetMutableData(), kReadBlockSize);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      delete block;
      failed = n < 0;
      break;
    }
    total += static_cast<uint64_t>(n);
    // The file grew while it was read.
    if (total > maxBytes) {
      delete block;
      failed = true;
      break;
    }
    block->SetSize(static_cast<uint32_t>(n));
    read.PushBack(block);
  }
  close(fd);
  if (failed) {
    DebugStringPrintf("WARNING! PrivateFile could not read %s.", path.c_str());
    return ReadResult::kRefused;
  }
  out.PushBack(&read);
  return ReadResult::kRead;
}

bool Write(const FileSystem::PathString& path, BlockStream& bytes, bool followLinks) {
  FileSystem* files = FileSystem::Instance();
  const std::string directory = DirectoryOf(path.GetString());
  if (!directory.empty() && !files->ForceCreateDirectory(directory, kDirectoryMode)) {
    DebugStringPrintf("WARNING! PrivateFile could not make the directory of %s.", path.c_str());
    return false;
  }
  if (!followLinks) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && unlink(path.c_str()) != 0) {
        DebugStringPrintf("WARNING! PrivateFile could not remove the link at %s.", path.c_str());
        return false;
      }
      // A FIFO or device would be written in place (a FIFO without a reader
      // blocks); the client's own files are regular files only.
      if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
        DebugStringPrintf("WARNING! PrivateFile refused to write %s: not a regular file.", path.c_str());
        return false;
      }
    }
  }
  std::string content;
  content.reserve(bytes.GetSize());
  BlockStream::Iterator::StringWriter writer(content);
  BlockStream::Iterator it = bytes.GetIterator();
  if (bytes.GetSize() > 0) it.GetData(writer, bytes.GetSize());
  if (!files->SaveToFile(path, content, kFileMode)) {
    DebugStringPrintf("WARNING! PrivateFile could not write %s.", path.c_str());
    return false;
  }
  return true;
}

bool RemoveFilesIn(const FileSystem::PathString& directory) {
  int fd;
  do {
    fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    DebugStringPrintf("WARNING! PrivateFile could not open the directory %s: errno %d.", directory.c_str(), errno);
    return false;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool removedAll = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) continue;
    if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      DebugStringPrintf("WARNING! PrivateFile could not remove %s in %s: errno %d.", name.c_str(), directory.c_str(),
                        errno);
      removedAll = false;
    }
  }
  closedir(dir);
  return removedAll;
}

}  // namespace private_file
}  // namespace quorvex
