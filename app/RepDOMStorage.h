#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "base/thread/WaitableEvent.h"
#include "protocol/RepObject.h"

namespace quorvex {

struct DOMStorageValue {
  std::string value;
  // In a set of changes: the key is removed (its value is then empty).
  bool removed = false;
  bool operator==(const DOMStorageValue&) const = default;
};

// One storage area's contents, or a set of changes to it, by key in byte
// order. Stream form: an int32 count, then per entry the key, a removed
// byte and, unless removed, the value.
class DOMStorageRecords : public std::map<std::string, DOMStorageValue> {
 public:
  DOMStorageRecords() = default;

  void WriteTo(BlockStream& stream) const;
  // Replaces the contents with the entries read (a key given twice keeps the
  // last); false, changing nothing, when the bytes end before the count does.
  bool ReadFrom(BlockStream::Iterator& it);
};

BlockStream& operator<<(BlockStream& stream, const DOMStorageRecords& records);

class RepDOMStorageCallback;

// The server's handle on one web-storage area kept on the device: it asks
// for all values, commits changes and removes the area; the browser client
// does the file work. The area's file name is the server's text (attribute
// 0), reported as it is; mapping it to a safe file is the browser client's.
//
// Threads: ReturnAllValues and Delete from any thread. Packages and the
// server's deletion arrive on the session's socket thread (checked), where
// the callback's package operations are called with no lock held (the
// deletion by a closing context on the thread that let it go);
// OnDOMStorageIsDeleted is called on the thread that deletes. Ownership:
// reference counted; the object holds one reference on itself until Delete.
// The callback is not owned and must outlive the object's deletion.
class RepDOMStorage : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "dom_storage";
  static constexpr int32_t kFileNameAttribute = 0;

  enum PackageKind : uint8_t { kRequestAllValues = 0, kAllValues = 1, kCommitChanges = 2, kRemoveFile = 3 };

  // Null, registering nothing, unless the object's type is "dom_storage".
  static SmartPointer<RepDOMStorage> NewFromRemote(RepDOMStorageCallback* callback, SmartPointer<RepObject> object);

  // The answer to a request for all values (kind 1).
  void ReturnAllValues(const DOMStorageRecords& records);
  // Once: deletes the object unless it is deleted, tells the callback and
  // lets go of the self reference.
  void Delete();
  bool IsDeleted() const { return m_deleted.load(std::memory_order_acquire); }
  // Attribute 0; empty when missing or not a string.
  std::string GetFileName() const;
  // The last full set of values the server sent, and whether one came.
  DOMStorageRecords GetServerRecords() const;
  bool HasServerRecords() const { return m_allValues.IsSignaled(); }

  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }

 protected:
  RepDOMStorage(RepDOMStorageCallback* callback, SmartPointer<RepObject> object);
  ~RepDOMStorage() override = default;

 private:
  void OnReceivePackage(SmartPointer<RepObject> object, BlockStream* package);
  void OnObjectDeleted(SmartPointer<RepObject> object);

  RepDOMStorageCallback* const m_callback;
  const SmartPointer<RepObject> m_object;
  std::atomic<bool> m_deleted{false};
  WaitableEvent m_allValues{true};
  mutable Lock m_lock;
  DOMStorageRecords m_records GUARDED_BY(m_lock);
  SmartPointer<RepDOMStorage> m_self GUARDED_BY(m_lock);
  QV_SEQUENCE_CHECKER(m_receiveSequence);
};

// What the server asks of a storage area. Implementations are not deleted
// through this interface.
class RepDOMStorageCallback {
 public:
  // Answer with ReturnAllValues.
  virtual void OnDOMStorageRequestAllValues(SmartPointer<RepDOMStorage> storage) = 0;
  // clear: empty the area before applying the changes.
  virtual void OnDOMStorageCommitChanges(SmartPointer<RepDOMStorage> storage, bool clear,
                                         const DOMStorageRecords& changes) = 0;
  virtual void OnDOMStorageRemoveFile(SmartPointer<RepDOMStorage> storage) = 0;
  virtual void OnDOMStorageIsDeleted(SmartPointer<RepDOMStorage> storage) = 0;

 protected:
  ~RepDOMStorageCallback() = default;
};

}  // namespace quorvex
