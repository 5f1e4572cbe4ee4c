/*
 * Serves one storage area on the device for the server, passing its requests and changes to a
 * callback and sending the area's values back. Each package starts with a kind byte, and record
 * sets are parsed completely before they are stored or reported. The last full set from the server
 * is kept under a lock and announced by an event. Deletion from either side ends in the same
 * one-time teardown, which also drops the reference the object holds on itself.
 */
#include "app/RepDOMStorage.h"

#include <memory>
#include <utility>

#include "app/StoreWire.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

using store_wire::FieldReader;

// A removed entry is written without a value, so ReadFrom must see the flag before it decides
// whether a text follows.
void DOMStorageRecords::WriteTo(BlockStream& stream) const {
  stream << static_cast<int>(size());
  for (const auto& [key, entry] : *this) {
    store_wire::WriteText(stream, key);
    store_wire::WriteFlag(stream, entry.removed);
    if (!entry.removed) store_wire::WriteText(stream, entry.value);
  }
}

bool DOMStorageRecords::ReadFrom(BlockStream::Iterator& it) {
  FieldReader in(it);
  const int count = in.Raw<int>();
  DOMStorageRecords read;
  // A count beyond the entries present ends at the end of the bytes.
  for (int i = 0; i < count && !in.Failed(); ++i) {
    std::string key = in.Text();
    DOMStorageValue entry;
    entry.removed = in.Flag();
    if (!entry.removed) entry.value = in.Text();
    if (in.Failed()) break;
    read[std::move(key)] = std::move(entry);
  }
  if (in.Failed()) return false;
  // Swapping only after a complete read keeps the old contents on failure.
  swap(read);
  return true;
}

BlockStream& operator<<(BlockStream& stream, const DOMStorageRecords& records) {
  records.WriteTo(stream);
  return stream;
}

RepDOMStorage::RepDOMStorage(RepDOMStorageCallback* callback, SmartPointer<RepObject> object)
    : m_callback(callback), m_object(std::move(object)) {
  QV_DETACH_FROM_SEQUENCE(m_receiveSequence);
  {
    // The self reference is in place before the callbacks are registered, so a deletion reported
    // right afterwards finds it.
    ScopeLocker locker(m_lock);
    m_self = this;
  }
  m_object->SetPackageCallback(this, &RepDOMStorage::OnReceivePackage, nullptr);
  m_object->SetDeleteCallback(this, &RepDOMStorage::OnObjectDeleted, nullptr);
}

SmartPointer<RepDOMStorage> RepDOMStorage::NewFromRemote(RepDOMStorageCallback* callback,
                                                         SmartPointer<RepObject> object) {
  if (!object) return nullptr;
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  if (!type.IsString() || type.GetString() != s_typeName) return nullptr;
  return SmartPointer<RepDOMStorage>(new RepDOMStorage(callback, std::move(object)));
}

void RepDOMStorage::ReturnAllValues(const DOMStorageRecords& records) {
  auto* package = new BlockStream;
  *package << static_cast<unsigned char>(kAllValues) << records;
  m_object->SendPackage(package);
}

std::string RepDOMStorage::GetFileName() const {
  const PackValue name = m_object->GetAttribute(kFileNameAttribute);
  return name.IsString() ? name.GetString() : std::string();
}

// Returns a copy, because the socket thread may replace the records once the lock is released.
DOMStorageRecords RepDOMStorage::GetServerRecords() const {
  ScopeLocker locker(m_lock);
  return m_records;
}

void RepDOMStorage::Delete() {
  // The exchange lets a single caller through, whether the deletion starts here or arrives through
  // OnObjectDeleted.
  if (m_deleted.exchange(true, std::memory_order_acq_rel)) return;
  SmartPointer<RepDOMStorage> self;
  {
    ScopeLocker locker(m_lock);
    self = std::move(m_self);
  }
  // The callbacks are cut before the object is deleted, and the local reference keeps this
  // instance valid until the callback has returned.
  m_object->SetPackageCallback(RepObjectPackageCallback());
  m_object->SetDeleteCallback(RepObjectDeleteCallback());
  if (!m_object->IsDeleted()) m_object->Delete();
  if (m_callback) m_callback->OnDOMStorageIsDeleted(self);
}

void RepDOMStorage::OnReceivePackage(SmartPointer<RepObject>, BlockStream* package) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  std::unique_ptr<BlockStream> owned(package);
  BlockStream::Iterator it = owned->GetIterator();
  FieldReader in(it);
  const auto kind = in.Raw<unsigned char>();
  if (in.Failed()) return;
  // A callback may call Delete, which drops the self reference; this one keeps the instance alive
  // until the switch is done.
  SmartPointer<RepDOMStorage> self(this);
  switch (kind) {
    case kRequestAllValues:
      if (m_callback) m_callback->OnDOMStorageRequestAllValues(self);
      return;
    case kAllValues: {
      DOMStorageRecords records;
      if (!records.ReadFrom(it)) break;
      {
        ScopeLocker locker(m_lock);
        m_records = std::move(records);
      }
      // Set after the records are stored, so whoever sees HasServerRecords return true also finds
      // them.
      m_allValues.Set();
      return;
    }
    case kCommitChanges: {
      if (!m_callback) return;
      const bool clear = in.Flag();
      DOMStorageRecords changes;
      // Leaving by break leads to the log line below; the clear flag is not acted on when its
      // changes are incomplete.
      if (in.Failed() || !changes.ReadFrom(it)) break;
      m_callback->OnDOMStorageCommitChanges(self, clear, changes);
      return;
    }
    case kRemoveFile:
      if (m_callback) m_callback->OnDOMStorageRemoveFile(self);
      return;
    default:
      return;
  }
  DebugStringPrintf("WARNING! RepDOMStorage dropped a truncated package of kind %d.", kind);
}

void RepDOMStorage::OnObjectDeleted(SmartPointer<RepObject> object) {
  // The server's deletion comes with its packages (the object still knows
  // its context then); a closing context deletes its objects on the thread
  // that let its last reference go, which may be any.
  if (object->GetContext()) QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_receiveSequence);
  Delete();
}

}  // namespace quorvex
