#include "remote/elements/RxExternalObject.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <tuple>
#include <vector>

#include "base/system/FileSystem.h"
#include "base/system/PlatformUtil.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "remote/context/RxAttributeValue.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxPackageReader.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

namespace {

std::atomic<RxExternalObjectRemoteDelegateFactory*> s_delegateFactory{nullptr};

// Removes the regular file name in dirFd unless a writer holds it (its
// descriptor's lock): the lock is taken on the file found under the name,
// and the name is removed only while it still names that file. True when
// the name is gone.
bool RemoveUnlessWritten(int dirFd, const std::string& name) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Not one of the writers' files (they can all be read): removed as any.
    return errno == ENOENT || unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  bool removed = false;
  struct stat held;
  struct stat named;
  // A file system without locks removes as if nobody wrote.
  const bool written = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!written && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    removed = unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  close(fd);  // lets go of the lock
  return removed;
}

// Locks a new document file for its writer; false when it lost its name
// before the lock was taken.
bool HoldWhileWritten(int fd) {
  // Another writer making room may have found the new file before the lock
  // and removed it: then it has no name left.
  // A file system without locks writes unprotected, as before.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The longest name most file systems take.
constexpr size_t kMaxNameBytes = 255;

}  // namespace

void RxExternalObject::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxExternalObjectRemote(std::move(repObject));
}

void RxExternalObjectRemote::SetDelegateFactory(RxExternalObjectRemoteDelegateFactory* factory) {
  s_delegateFactory.store(factory, std::memory_order_release);
}

RxExternalObjectRemote::RxExternalObjectRemote(SmartPointer<RepObject> repObject)
    : RxExternalObject(std::move(repObject)) {
  // Posted before anything is registered, so that create precedes every
  // other delegate call.
  PostToMain([](RxExternalObjectRemote* self) { self->DelegateCreate(); });
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  ThreadTaskRunner* runner = RxContext::SharedTaskRunner();
  rep->SetAttributeCallback(kParentFrameAttribute, this, &RxExternalObjectRemote::OnSetParentFrame, runner);
  rep->SetAttributeCallback(kFrameRectAttribute, this, &RxExternalObjectRemote::OnSetFrameRect, runner);
  rep->SetAttributeCallback(kFocusedAttribute, this, &RxExternalObjectRemote::OnSetFocused, runner);
  rep->SetAttributeCallback(kVisibleAttribute, this, &RxExternalObjectRemote::OnSetVisible, runner);
  RxReceiveOnContextRunner(rep, this, &RxExternalObjectRemote::OnMessage, this, &RxExternalObjectRemote::OnDelete);
}

template <class F>
void RxExternalObjectRemote::PostToMain(F half) {
  SmartPointer<RxExternalObjectRemote> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, half = std::move(half)]() mutable { half(self.get()); });
}

template <class F>
void RxExternalObjectRemote::Tell(F call) {
  PostToMain([call = std::move(call)](RxExternalObjectRemote* self) mutable {
    QV_ASSERT_MAIN_THREAD();
    if (self->m_delegate) call(self, self->m_delegate);
  });
}

std::string RxExternalObjectRemote::GetFilename() const {
  ScopeLocker locker(m_nameLock);
  return m_filename;
}

std::string RxExternalObjectRemote::GetSafeFilename() const { return SafeBasename(GetFilename()); }

std::string RxExternalObjectRemote::SafeBasename(const std::string& name) {
  std::string clean;
  clean.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    // Either separator starts a new component; only the last one counts.
    if (c == '/' || c == '\\') {
      clean.clear();
      continue;
    }
    // A run of dots becomes one, so no ".." is left.
    if (c == '.' && !clean.empty() && clean.back() == '.') continue;
    clean.push_back(c);
  }
  size_t start = 0;
  while (start < clean.size() && clean[start] == '.') ++start;
  clean.erase(0, start);
  if (clean.size() > kMaxNameBytes) {
    size_t cut = kMaxNameBytes;
    // Never inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean;
}

std::string RxExternalObjectRemote::DocumentDirectory() {
  const FileSystem::PathString caches = FileSystem::Instance()->GetSystemDirectory(FileSystem::kCachesDirectory);
  return caches.empty() ? std::string() : caches.GetString() + "/documents";
}

bool RxExternalObjectRemote::MakeRoomForDocument(const std::string& directory, const std::string& path,
                                                 uint64_t bytes, const DocumentBounds& bounds) {
  if (bytes > bounds.bytes) {
    DebugStringPrintf("WARNING! A document of %llu bytes passes the %llu bytes all documents may take; refused.",
                      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(bounds.bytes));
    return false;
  }
  const std::string own = path.empty() ? std::string() : path.substr(path.rfind('/') + 1);
  const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return false;
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return false;
  }
  struct Entry {
    timespec modified;
    std::string name;
    uint64_t size;
  };
  std::vector<Entry> others;
  uint64_t total = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    others.push_back({st.st_mtim, name, size});
    total += size;
  }
  // Newest last; the oldest are removed from the front.
  std::sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
  });
  size_t count = others.size();
  // The document itself is one of the files.
  for (const Entry& oldest : others) {
    if (count + 1 <= bounds.files && total <= bounds.bytes - bytes) break;
    // The name is removed, never what a link there might point at, and
    // never a file another document is still being written to.
    if (RemoveUnlessWritten(dirFd, oldest.name)) {
      --count;
      total -= oldest.size;
    }
  }
  closedir(dir);
  if (count + 1 > bounds.files || total > bounds.bytes - bytes) {
    DebugStringPrintf("WARNING! No room for a document in %s: older files there could not be removed.",
                      directory.c_str());
    return false;
  }
  return true;
}

int RxExternalObjectRemote::CreateDocumentFile(const std::string& directory, const std::string& safeName,
                                               uint32_t objectId, std::string* path, const DocumentBounds& bounds) {
  // Names tried with a counted suffix before one made unique at random.
  constexpr int kNumberedNames = 1000;
  if (directory.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (!MakeRoomForDocument(directory, std::string(), 0, bounds)) return -1;
  std::string name = safeName;
  if (name.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "document-%08x", objectId);
    name = fallback;
  }
  // The suffix goes before the extension: "notes-1.txt".
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  std::string stem = name.substr(0, name.size() - extension.size());
  auto fits = [&](const std::string& suffix) {
    // A component is at most 255 bytes; the stem gives way, whole UTF-8
    // sequences at a time.
    std::string cut = stem;
    while (cut.size() + suffix.size() + extension.size() > 255 && !cut.empty()) {
      cut.pop_back();
      while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
      if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0xC0) cut.pop_back();
    }
    return cut + suffix;
  };
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int n = 0; n < kNumberedNames; ++n) {
    const std::string candidate =
        directory + "/" + (n == 0 ? fits("") : fits("-" + std::to_string(n))) + extension;
    int fd;
    do {
      fd = open(candidate.c_str(), kFlags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      if (HoldWhileWritten(fd)) {
        if (path) *path = candidate;
        return fd;
      }
      close(fd);
      continue;  // made room for another in the moment between: try again
    }
    if (errno != EEXIST) return -1;
  }
  // Every numbered name is taken: one no other file has.
  std::string unique = directory + "/" + fits("-XXXXXX") + extension;
  const int fd = mkostemps(unique.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0) return -1;
  fchmod(fd, 0600);
  if (!HoldWhileWritten(fd)) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  if (path) *path = unique;
  return fd;
}

RxExternalObjectRemoteDelegate* RxExternalObjectRemote::GetDelegate() const {
  QV_ASSERT_MAIN_THREAD();
  return m_delegate;
}

// Replication callbacks ("RxContext" runner).

void RxExternalObjectRemote::OnMessage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind)) return;
  switch (kind) {
    case kDataPackage: {
      const BlockStream::Iterator data = reader.It();
      const uint32_t length = data.GetRemainSize();
      // The chunk's task owns the package from here; dropped unrun, it
      // still frees it.
      std::unique_ptr<BlockStream> owned = reader.TakePackage();
      Tell([owned = std::move(owned), data, length](RxExternalObjectRemote* self, RxExternalObjectRemoteDelegate* delegate) {
        delegate->RxExternalObjectRemoteDidReceiveData(self, data, length);
      });
      break;
    }
    case kCompletePackage:
      Tell([](RxExternalObjectRemote* self, RxExternalObjectRemoteDelegate* delegate) {
        delegate->RxExternalObjectRemoteDidCompleteData(self);
      });
      break;
    case kFilenamePackage: {
      PackValue name;
      reader.It() >> name;
      if (!reader.Whole("RxExternalObject", ObjectId(), kind)) break;
      ScopeLocker locker(m_nameLock);
      m_filename = RxAttributeString(name);
      break;
    }
    default:
      break;
  }
}

void RxExternalObjectRemote::OnSetParentFrame(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const uint32_t frameId = RxAttributeUnsigned(value);
  Tell([frameId](RxExternalObjectRemote* self, RxExternalObjectRemoteDelegate* delegate) {
    const SmartPointer<RepObject>& rep = self->GetRepObject();
    if (RxRenderContextCG::IsFrameDeleted(rep ? rep->GetContext() : nullptr, frameId)) return;
    delegate->RxExternalObjectRemoteDidSetParentFrame(self, frameId);
  });
}

void RxExternalObjectRemote::OnSetFrameRect(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const RxIntRect rect = value.As<RxIntRect>();
  Tell([rect](RxExternalObjectRemote* self, RxExternalObjectRemoteDelegate* delegate) {
    delegate->RxExternalObjectRemoteDidSetFrameRect(self, rect);
  });
}

void RxExternalObjectRemote::OnSetFocused(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const bool focused = RxAttributeBool(value);
  Tell([focused](RxExternalObjectRemote* self, RxExternalObjectRemoteDelegate* delegate) {
    delegate->RxExternalObjectRemoteDidSetFocused(self, focused);
  });
}

void RxExternalObjectRemote::OnSetVisible(SmartPointer<RepObject>, const PackValue& value) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  const bool visible = RxAttributeBool(value);
  Tell([visible](RxExternalObjectRemote* self, RxExternalObjectRemoteDelegate* delegate) {
    delegate->RxExternalObjectRemoteDidSetVisible(self, visible);
  });
}

void RxExternalObjectRemote::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Decided on the main thread, after a creation task still queued there.
  PostToMain([](RxExternalObjectRemote* self) { self->DelegateDelete(); });
}

// Main-thread halves.

void RxExternalObjectRemote::DelegateCreate() {
  QV_ASSERT_MAIN_THREAD();
  if (m_deleted) return;
  if (!m_delegate) {
    if (RxExternalObjectRemoteDelegateFactory* factory = s_delegateFactory.load(std::memory_order_acquire)) {
      m_delegate = factory->CreateRxExternalObjectRemoteDelegate();
    }
  }
  if (m_delegate) m_delegate->RxExternalObjectRemoteDidCreate(this);
}

void RxExternalObjectRemote::DelegateDelete() {
  QV_ASSERT_MAIN_THREAD();
  if (m_deleted) return;
  m_deleted = true;
  RxExternalObjectRemoteDelegate* delegate = m_delegate;
  m_delegate = nullptr;
  if (delegate) delegate->RxExternalObjectRemoteWillDelete(this);
  Release();
}

}  // namespace quorvex
