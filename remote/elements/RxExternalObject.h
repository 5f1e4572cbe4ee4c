#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "remote/context/RxObject.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RxExternalObjectRemote;

// A page element whose content the device shows from a file the server
// streams to it (type 1012): the server names the file, sends its bytes in
// packages and marks it complete, and places the element with attributes.
// Threads, ownership and death as RxObject.
class RxExternalObject : public RxObjectImpl<RxContextType::kExternalObject> {
 public:
  enum Package : uint8_t {
    kDataPackage = 0,
    kCompletePackage = 1,
    kFilenamePackage = 2,
  };

  enum Attribute : int32_t {
    kParentFrameAttribute = 2,
    kFrameRectAttribute = 3,
    kFocusedAttribute = 4,
    kVisibleAttribute = 5,
  };

  static void CreateRemote(SmartPointer<RepObject> repObject);

 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxExternalObject() override = default;
};

// The document view of an external object, implemented by the client
// library. Every call comes on the main thread; create comes first and
// will-delete last, once each. The element never destroys its delegate; a
// delegate that owns itself lets go in RxExternalObjectRemoteWillDelete.
class RxExternalObjectRemoteDelegate {
 public:
  virtual void RxExternalObjectRemoteDidCreate(RxExternalObjectRemote*) {}
  // One chunk of the file: length bytes from data, to be taken during the
  // call (the package is freed when it returns). A file written under the
  // element's name takes RxExternalObjectRemote::GetSafeFilename.
  virtual void RxExternalObjectRemoteDidReceiveData(RxExternalObjectRemote*, BlockStream::Iterator /*data*/,
                                                    uint32_t /*length*/) {}
  virtual void RxExternalObjectRemoteDidCompleteData(RxExternalObjectRemote*) {}
  virtual void RxExternalObjectRemoteDidSetParentFrame(RxExternalObjectRemote*, uint32_t /*frameId*/) {}
  virtual void RxExternalObjectRemoteDidSetFrameRect(RxExternalObjectRemote*, RxIntRect) {}
  virtual void RxExternalObjectRemoteDidSetFocused(RxExternalObjectRemote*, bool) {}
  virtual void RxExternalObjectRemoteDidSetVisible(RxExternalObjectRemote*, bool) {}
  virtual void RxExternalObjectRemoteWillDelete(RxExternalObjectRemote*) {}

 protected:
  ~RxExternalObjectRemoteDelegate() = default;
};

// Makes one delegate per element; registered once at start-up, not owned.
// Called on the main thread.
class RxExternalObjectRemoteDelegateFactory {
 public:
  virtual RxExternalObjectRemoteDelegate* CreateRxExternalObjectRemoteDelegate() = 0;

 protected:
  ~RxExternalObjectRemoteDelegateFactory() = default;
};

// Bounds on the document files across their directory. Every regular file
// directly in it counts (links, directories and the like are left alone,
// never followed and never counted); to make room the oldest go first, by
// modification time, except files still being written (see
// CreateDocumentFile), which are never removed for another document.
constexpr size_t kMaxDocumentFiles = 64;
constexpr uint64_t kMaxDocumentDirectoryBytes = 256ull << 20;
struct DocumentBounds {
  size_t files = kMaxDocumentFiles;
  uint64_t bytes = kMaxDocumentDirectoryBytes;
};

// The device mirror of an external object: keeps the file name and hands
// the file's chunks, its completion and the element's attributes to its
// delegate on the main thread, in arrival order.
//
// Threads: replication callbacks on the "RxContext" runner; the delegate on
// the main thread; the file name is written on the runner and read on any
// thread under the name lock. The delegate pointer and the deleted flag
// belong to the main thread. Ownership: holds one reference on itself until
// the main-thread half of the server's deletion gives it up; every posted
// task holds one, and a chunk's task owns its package, freed when the task
// runs or is dropped. Death as RxObject.
class RxExternalObjectRemote : public RxExternalObject {
 public:
  explicit RxExternalObjectRemote(SmartPointer<RepObject> repObject);

  // Set once at start-up, before any element exists; null removes it.
  static void SetDelegateFactory(RxExternalObjectRemoteDelegateFactory* factory);

  // The name as the server sent it (empty when it sent none or not a
  // string). Never a path to write to: see GetSafeFilename.
  std::string GetFilename() const;
  // The name every writer of the file must use: the last component of the
  // server's name without control characters, NUL, runs of dots or a
  // leading dot, at most 255 bytes; empty when nothing is left, and the
  // caller picks a name of its own.
  std::string GetSafeFilename() const;
  static std::string SafeBasename(const std::string& name);

  // Where document files are written: a directory of their own under the
  // caches ("documents"), apart from every file of the client's own.
  static std::string DocumentDirectory();
  // Makes a new file for a document in directory (made 0700 when missing;
  // refused when it is not a plain directory, a link included): named
  // safeName, or "document-<object id in hex>" when that is empty; a name
  // that exists already (a file, a link, anything) gets "-1", "-2", ...
  // before its extension. Made with exclusive create, mode 0600, never
  // through a link, so no file is replaced. Room is made first for one more
  // file within bounds. The open descriptor, its path in path; -1 (errno
  // set) when no file could be made. The descriptor holds an exclusive lock
  // (flock) on the file until it is closed: while it is held, no other
  // document's room is made by removing this file. Any thread.
  static int CreateDocumentFile(const std::string& directory, const std::string& safeName, uint32_t objectId,
                                std::string* path, const DocumentBounds& bounds = {});
  // Before the document at path (in directory) grows to bytes: removes the
  // oldest other files until it fits within bounds beside them. False (one
  // log line, nothing removed) when the document alone passes the byte
  // bound, or the directory cannot be read; the caller then removes its
  // file. Reads the whole directory: a writer calls it in steps, not per
  // chunk. Any thread.
  static bool MakeRoomForDocument(const std::string& directory, const std::string& path, uint64_t bytes,
                                  const DocumentBounds& bounds = {});

  // Main thread.
  RxExternalObjectRemoteDelegate* GetDelegate() const;

 protected:
  ~RxExternalObjectRemote() override = default;

 private:
  template <class F>
  void PostToMain(F half);
  // Posts call(delegate) to the main thread, run only while a delegate is set.
  template <class F>
  void Tell(F call);

  // "RxContext" runner.
  void OnMessage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnSetParentFrame(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnSetFrameRect(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnSetFocused(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnSetVisible(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnDelete(SmartPointer<RepObject> repObject);

  // Main-thread halves.
  void DelegateCreate();
  void DelegateDelete();

  mutable Lock m_nameLock;
  std::string m_filename GUARDED_BY(m_nameLock);

  // Main thread.
  RxExternalObjectRemoteDelegate* m_delegate = nullptr;
  bool m_deleted = false;
};

}  // namespace quorvex
