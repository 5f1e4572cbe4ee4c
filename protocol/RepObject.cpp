/*
 * Holds one replicated object's attributes, callbacks and waiting packages, and carries them
 * between its owner and the protocol layer. A local change is stored in the attribute table, noted
 * as unsent and reported to the context as dirty; ReplicateChanges later gathers the notes into
 * one message. What the peer sends enters through the Remote methods, which store it and hand it
 * to the registered callbacks. A recursive lock guards the state, and the less common parts of it
 * sit in Extras, made on first use. Every way of deleting marks the object deleted, lets go of the
 * context and drops the reference taken by the constructor, once.
 */
#include "protocol/RepObject.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "protocol/RepContext.h"
#include "protocol/RepDebug.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"

namespace quorvex {

RepObject::RecvPackage::RecvPackage(BlockStream& stream, const RepMessageProfileData* profile)
    : m_data(new BlockStream), m_profile(profile ? new RepMessageProfileData(*profile) : nullptr) {
  // Takes the bytes without copying them; the caller's stream gets the new, empty one's content in
  // exchange.
  m_data->Swap(stream);
}

RepObject::RecvPackage::~RecvPackage() {
  delete m_data;
  delete m_profile;
}

// Ownership of the stream passes to the caller. The pointer is cleared so that the destructor,
// which still runs for this package, deletes null instead of the stream.
BlockStream* RepObject::RecvPackage::TakeData() {
  BlockStream* data = m_data;
  m_data = nullptr;
  return data;
}

// The pointer leads into the table itself, so it holds only until the next store: spilling moves
// the in-place values, and an insertion into the sorted array can move its entries.
const PackValue* RepObject::AttributeTable::FindKey(int32_t key) const {
  // In place first: the spilled array (empty in place then) lies beyond the
  // lines an update reads.
  for (uint32_t i = 0; i < m_inPlaceCount; ++i) {
    if (m_inPlaceKeys[i] == key) return &m_inPlaceValues[i];
  }
  if (m_spilled) {
    // The spilled array is kept sorted by key, which this binary search depends on; lower_bound
    // gives the first key not less than the one sought, so equality must still be tested.
    auto it = std::lower_bound(m_spilled->begin(), m_spilled->end(), key,
                               [](const KeyEntry& entry, int32_t k) { return entry.key < k; });
    return it != m_spilled->end() && it->key == key ? &it->value : nullptr;
  }
  return nullptr;
}

const PackValue* RepObject::AttributeTable::Find(const Attribute& attribute) const {
  if (!attribute.IsNamed()) return FindKey(attribute.GetKey());
  if (!m_names) return nullptr;
  auto it = m_names->find(attribute.GetName());
  return it == m_names->end() ? nullptr : &it->second;
}

// True means the table changed. Storing an equal value gives false, and callers then neither note
// a change nor call a callback.
bool RepObject::AttributeTable::Store(const Attribute& attribute, const PackValue& value) {
  if (attribute.IsNamed()) return StoreName(attribute.GetName(), value);
  return StoreKey(attribute.GetKey(), value);
}

bool RepObject::AttributeTable::StoreName(const std::string& name, const PackValue& value) {
  if (!m_names) m_names = std::make_unique<std::map<std::string, PackValue>>();
  // try_emplace leaves an existing value alone, so the old value is still there to be compared
  // with the new one below.
  auto [it, inserted] = m_names->try_emplace(name, value);
  if (inserted) return true;
  if (it->second == value) return false;
  it->second = value;
  return true;
}

// For a key that is not in place: the append below does not look for it there, so a key already
// present would end up in two slots.
bool RepObject::AttributeTable::StoreKeyElsewhere(int32_t key, const PackValue& value) {
  if (m_spilled) {
    auto it = std::lower_bound(m_spilled->begin(), m_spilled->end(), key,
                               [](const KeyEntry& entry, int32_t k) { return entry.key < k; });
    if (it != m_spilled->end() && it->key == key) {
      if (it->value == value) return false;
      it->value = value;
      return true;
    }
    // Inserting at the position lower_bound found keeps the order: with keys 2, 5 and 9, a new key
    // 4 goes in before 5.
    m_spilled->insert(it, KeyEntry{key, value});
    return true;
  }
  if (m_inPlaceCount < kInPlace) {
    m_inPlaceKeys[m_inPlaceCount] = key;
    m_inPlaceValues[m_inPlaceCount] = value;
    ++m_inPlaceCount;
    return true;
  }
  // The in-place slots are full. All entries move to the array together, so that a key is in one
  // of the two places and never in both.
  m_spilled = std::make_unique<std::vector<KeyEntry>>();
  m_spilled->reserve(kInPlace * 2);
  // Moved-from values are null: the in-place slots hold nothing after.
  for (uint32_t i = 0; i < m_inPlaceCount; ++i) {
    m_spilled->push_back(KeyEntry{m_inPlaceKeys[i], std::move(m_inPlaceValues[i])});
  }
  m_inPlaceCount = 0;
  // The slots were filled in the order of storing, so the array has to be sorted before it can be
  // searched: 9 stored before 2 becomes 2 before 9.
  std::sort(m_spilled->begin(), m_spilled->end(), [](const KeyEntry& a, const KeyEntry& b) { return a.key < b.key; });
  auto it = std::lower_bound(m_spilled->begin(), m_spilled->end(), key,
                             [](const KeyEntry& entry, int32_t k) { return entry.key < k; });
  m_spilled->insert(it, KeyEntry{key, value});
  return true;
}

RepObject::RepObject(RepContext* context, bool local, uint32_t objectId, int priority, bool suspended)
    : m_objectId(objectId),
      m_suspended(suspended),
      m_priority(priority),
      m_maxPriority(priority),
      m_context(context) {
  // Kept until the object becomes deleted.
  AddRef();
  // The reference above comes first because the context is handed this object while it is still
  // being constructed; a reference taken and dropped there must not bring the count to zero. An
  // object that is not local announces nothing, and a suspended local one leaves that to Resume.
  if (local) {
    if (suspended) {
      m_createPending = true;
    } else if (m_context) {
      m_context->SendObjectCreate(RepObjectChannelKey(), this);
    }
  }
}

RepObject::~RepObject() = default;

RepObject::Extras& RepObject::ExtrasLocked() {
  // Code that only looks should test m_extras instead of calling this: once Extras exists,
  // RemoteSetAttributes no longer takes its short path for the object.
  if (!m_extras) m_extras = std::make_unique<Extras>();
  return *m_extras;
}

int RepObject::GetPriority() const {
  RecursiveLocker locker(m_lock);
  return m_priority;
}

int RepObject::GetMaxPriority() const {
  RecursiveLocker locker(m_lock);
  return m_maxPriority;
}

RepContext* RepObject::GetContext() const {
  RecursiveLocker locker(m_lock);
  return m_context;
}

uint64_t RepObject::GetQueuedSendBytes() const {
  // Asked under the lock, as packages are sent: the context cannot go
  // meanwhile.
  RecursiveLocker locker(m_lock);
  return m_context ? m_context->GetQueuedSendBytes() : 0;
}

bool RepObject::IsSuspended() const {
  RecursiveLocker locker(m_lock);
  return m_suspended;
}

void RepObject::SetPriority(RepObjectChannelKey, int priority) {
  RecursiveLocker locker(m_lock);
  m_priority = priority;
  // The maximum only rises. An object made with priority 3, then set to 8 and then to 2, has
  // priority 2 and maximum 8.
  if (priority > m_maxPriority) m_maxPriority = priority;
}

void RepObject::SetAttribute(const Attribute& attribute, const PackValue& value) {
  // A name of exactly kMaxAttributeNameLength bytes is still accepted.
  if (attribute.IsNamed() && attribute.GetName().size() > kMaxAttributeNameLength) {
    DebugStringPrintf("RepObject::SetAttribute() name too long. objectId=%u, length=%zu", m_objectId,
                      attribute.GetName().size());
    return;
  }
  RecursiveLocker locker(m_lock);
  if (IsDeleted()) return;
  if (!m_attributes.Store(attribute, value)) return;
  // Keyed by attribute, so repeated changes before the next ReplicateChanges collapse into the
  // latest value. A value going from 1 to 2 and back to 1 is still sent, as 1, since each step
  // changed the table.
  ExtrasLocked().changedAttributes[attribute] = value;
  // While suspended the changes only accumulate.
  if (!m_suspended && m_context) m_context->DirtyObject(RepObjectChannelKey(), this);
}

PackValue RepObject::GetAttribute(const Attribute& attribute) const {
  RecursiveLocker locker(m_lock);
  const PackValue* value = m_attributes.Find(attribute);
  // An absent attribute and one stored as null look the same here; HasAttribute tells them apart.
  return value ? *value : PackValue::Null();
}

bool RepObject::HasAttribute(const Attribute& attribute) const {
  RecursiveLocker locker(m_lock);
  return m_attributes.Find(attribute) != nullptr;
}

void RepObject::SendPackage(BlockStream* package) {
  SendPackage(package, static_cast<unsigned int>(GetPriority()), nullptr);
}

void RepObject::SendPackage(BlockStream* package, unsigned int priority) {
  SendPackage(package, priority, nullptr);
}

// Takes ownership of the package: it is deleted on each early return and otherwise handed to the
// context, so the caller must not touch it afterwards.
void RepObject::SendPackage(BlockStream* package, unsigned int priority, const RepMessageProfileData* profile) {
  if (!package) return;
  // A negative priority is caught here too: -1 arrives as 4294967295 after conversion to unsigned.
  if (priority > static_cast<unsigned int>(kMaxPriority)) {
    DebugStringPrintf("RepObject::SendPackage() invalid priority. objectId=%u, priority=%u", m_objectId, priority);
    delete package;
    return;
  }
  if (IsDeleted()) {
    delete package;
    return;
  }
  RecursiveLocker locker(m_lock);
  // Asked again under the lock, because another thread may have deleted the object since the check
  // above.
  if (IsDeleted() || !m_context) {
    delete package;
    return;
  }
  if (static_cast<int>(priority) > m_maxPriority) m_maxPriority = static_cast<int>(priority);
  m_context->SendObjectPackage(RepObjectChannelKey(), this, package, priority, profile);
}

// An empty callback unregisters. Callbacks are held by shared pointer, so one copied out under the
// lock outlives being replaced or removed while it runs.
void RepObject::SetAttributeCallback(const Attribute& attribute, RepObjectAttributeCallback newCallback) {
  RecursiveLocker locker(m_lock);
  if (!newCallback) {
    if (m_extras) m_extras->attributeCallbacks.erase(attribute);
    return;
  }
  auto callback = std::make_shared<RepObjectAttributeCallback>(std::move(newCallback));
  ExtrasLocked().attributeCallbacks[attribute] = callback;
  // A value that arrived before its owner registered is not missed.
  if (const PackValue* value = m_attributes.Find(attribute)) (*callback)(this, *value);
}

void RepObject::SetPackageCallback(RepObjectPackageCallback callback) {
  RecursiveLocker locker(m_lock);
  // Clearing a callback that was never set must not create Extras.
  if (!callback && !m_extras) return;
  const bool set = static_cast<bool>(callback);
  ExtrasLocked().packageCallback =
      set ? std::make_shared<RepObjectPackageCallback>(std::move(callback)) : nullptr;
  // Packages that came before the callback are delivered on the protocol thread, not from within
  // this call. If another package arrives first, RemoteSendPackage delivers the waiting ones with
  // it and the posted call finds nothing to do.
  if (set) PostClosureInProtocolThread(BindSmart(this, &RepObject::SendQueuedPackages));
}

void RepObject::SetDeleteCallback(RepObjectDeleteCallback callback) {
  RecursiveLocker locker(m_lock);
  if (!callback && !m_extras) return;
  const bool hadCallback = m_extras && m_extras->deleteCallback != nullptr;
  const bool set = static_cast<bool>(callback);
  ExtrasLocked().deleteCallback = set ? std::make_shared<RepObjectDeleteCallback>(std::move(callback)) : nullptr;
  // The deletion has already passed, so a callback registered late is told by a posted call.
  // Replacing an existing callback posts nothing.
  if (IsDeleted() && !hadCallback && set) {
    PostClosureInProtocolThread(BindSmart(this, &RepObject::InvokeDeleteCallback));
  }
}

void RepObject::InvokeDeleteCallback() {
  std::shared_ptr<RepObjectDeleteCallback> callback;
  {
    RecursiveLocker locker(m_lock);
    callback = DeleteCallbackLocked();
  }
  if (callback) (*callback)(this);
}

// Reads the context and the retired thread without locking, so the caller holds m_lock. The main
// thread serves when neither gives a thread.
void RepObject::PostClosureInProtocolThread(Closure closure) {
  SocketThread* thread = m_context ? m_context->GetSocketThread() : m_retiredThread.get();
  if (thread) {
    thread->PostClosure(FROM_HERE, std::move(closure));
  } else {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(closure));
  }
}

void RepObject::RetireContextLocked() {
  if (!m_context) return;
  // The thread is remembered before the context goes, so that closures posted after deletion still
  // reach the protocol thread. A second call returns above and leaves the remembered thread as it
  // is.
  m_retiredThread = m_context->GetSocketThread();
  m_context = nullptr;
}

// Unsent changes and waiting packages are dropped, but the callbacks stay: the delete callback is
// looked up after this.
void RepObject::MarkDeletedLocked() {
  m_deleted.store(true, std::memory_order_release);
  m_createPending = false;
  if (m_extras) {
    m_extras->changedAttributes.clear();
    m_extras->packages.clear();
  }
}

void RepObject::Delete() {
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted()) return;
    MarkDeletedLocked();
    // Needs the context, so it comes before the context is retired. The delete callback is not
    // called on this path.
    if (m_context) m_context->SendObjectDelete(RepObjectChannelKey(), this);
    RetireContextLocked();
  }
  // Releasing may destroy the object and its lock with it, so it happens after the locker's scope
  // has ended. The IsDeleted test under the lock lets only one of the deleting methods get here.
  Release();
}

void RepObject::Resume() {
  RecursiveLocker locker(m_lock);
  if (!m_suspended) return;
  m_suspended = false;
  // A deleted object never announces itself.
  if (IsDeleted() || !m_context) return;
  // An object not yet announced is created, not marked dirty; one already announced only needs its
  // accumulated changes sent.
  if (m_createPending) {
    m_createPending = false;
    m_context->SendObjectCreate(RepObjectChannelKey(), this);
  } else if (HasChangesLocked()) {
    m_context->DirtyObject(RepObjectChannelKey(), this);
  }
}

RepObject::AttributeMap RepObject::TakeChangedAttributes(RepObjectChannelKey) {
  RecursiveLocker locker(m_lock);
  AttributeMap changes;
  // The map is left empty, so whoever takes the changes has to send them: ReplicateChanges will
  // not see them again.
  if (m_extras) changes.swap(m_extras->changedAttributes);
  return changes;
}

// Call it only after the table took the peer's value. With an unsent local 5 and a peer's 7, the
// table holds 7 and the 5 is never sent. Returns the callback to call once the lock is released,
// or null.
std::shared_ptr<RepObjectAttributeCallback> RepObject::PeerValueStoredLocked(const Attribute& attribute) {
  if (!m_extras) return nullptr;
  // The peer's value stands over a local change not yet sent.
  if (!m_extras->changedAttributes.empty()) m_extras->changedAttributes.erase(attribute);
  if (m_extras->attributeCallbacks.empty()) return nullptr;
  auto it = m_extras->attributeCallbacks.find(attribute);
  return it == m_extras->attributeCallbacks.end() ? nullptr : it->second;
}

void RepObject::RemoteSetAttribute(RepObjectChannelKey, const Attribute& attribute, const PackValue& value,
                                   bool replicate) {
  std::shared_ptr<RepObjectAttributeCallback> callback;
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted()) return;
    if (!m_attributes.Store(attribute, value)) return;
    if (replicate) {
      // With replicate the peer's value is treated like a local change and noted for sending on,
      // whereas the other branch removes such a note.
      ExtrasLocked().changedAttributes[attribute] = value;
      if (!m_suspended && m_context) m_context->DirtyObject(RepObjectChannelKey(), this);
      if (!m_extras->attributeCallbacks.empty()) {
        auto it = m_extras->attributeCallbacks.find(attribute);
        if (it != m_extras->attributeCallbacks.end()) callback = it->second;
      }
    } else {
      callback = PeerValueStoredLocked(attribute);
    }
  }
  // Outside the lock, as every callback.
  if (callback) (*callback)(this, value);
}

// Inlined: the peer's usual change is one record, where a call costs as much.
[[gnu::always_inline]] inline void RepObject::StoreRecordsLocked(const RepAttributeRecord* records, size_t count) {
  // Leaves callbacks and unsent changes alone, so it suits only objects that have neither.
  for (size_t i = 0; i < count; ++i) {
    const RepAttributeRecord& record = records[i];
    if (record.named) {
      m_attributes.StoreName(record.name, record.value);
    } else {
      m_attributes.PutKey(record.key, record.value);
    }
  }
}

void RepObject::RemoteSetAttributes(RepObjectChannelKey, const RepAttributeRecord* records, size_t count) {
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted()) return;
    if (!m_extras) {
      // Nobody observes the object and nothing of it waits to be sent (the
      // peer's objects without observers): the values are only stored.
      StoreRecordsLocked(records, count);
      return;
    }
  }
  // Nothing was stored above: the records go in as if they had come now.
  RemoteSetObservedAttributes(records, count);
}

void RepObject::RemoteSetObservedAttributes(const RepAttributeRecord* records, size_t count) {
  // The callbacks to call, with the record each is for.
  std::vector<std::pair<std::shared_ptr<RepObjectAttributeCallback>, const RepAttributeRecord*>> calls;
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted()) return;
    for (size_t i = 0; i < count; ++i) {
      const RepAttributeRecord& record = records[i];
      if (record.named) {
        if (!m_attributes.StoreName(record.name, record.value)) continue;
        if (auto callback = PeerValueStoredLocked(Attribute(record.name))) calls.emplace_back(std::move(callback), &record);
      } else {
        if (!m_attributes.StoreKey(record.key, record.value)) continue;
        if (auto callback = PeerValueStoredLocked(Attribute(record.key))) calls.emplace_back(std::move(callback), &record);
      }
    }
  }
  // Outside the lock, as every callback.
  for (const auto& [callback, record] : calls) (*callback)(this, record->value);
}

void RepObject::RemoteFillUnlisted(RepObjectChannelKey, int priority, const RepAttributeRecord* records,
                                   size_t count) {
  // No lock is taken and deletion is not checked, so the caller must have the object to itself; no
  // callback runs either.
  StoreRecordsLocked(records, count);
  m_priority = priority;
  if (priority > m_maxPriority) m_maxPriority = priority;
}

void RepObject::RemoteSendPackage(RepObjectChannelKey, BlockStream& package, RepMessageProfileData* profile) {
  std::shared_ptr<RepObjectPackageCallback> callback;
  PackageQueue batch;
  bool direct = false;
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted()) return;
    Extras& extras = ExtrasLocked();
    // The direct way is open only when nothing waits; otherwise this package would overtake older
    // ones.
    if (extras.packageCallback && extras.packages.empty()) {
      direct = true;
      callback = extras.packageCallback;
    } else {
      extras.packages.push_back(std::make_unique<RecvPackage>(package, profile));
      if (extras.packageCallback) {
        callback = extras.packageCallback;
        // With packages 1 and 2 waiting, package 3 joins the queue and the batch delivers 1, 2, 3.
        // Swapping the queue out lets the callbacks run without the lock.
        batch.swap(extras.packages);
      }
    }
  }
  if (direct) {
    BlockStream* data = new BlockStream;
    data->Swap(package);
    // The profile is the caller's own here, not a copy, and has to last until the callback
    // returns.
    DeliverPackage(callback, data, profile);
    return;
  }
  for (auto& queued : batch) DeliverPackage(callback, queued->TakeData(), queued->GetProfileData());
}

void RepObject::SendQueuedPackages() {
  std::shared_ptr<RepObjectPackageCallback> callback;
  PackageQueue batch;
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted() || !m_extras || !m_extras->packageCallback || m_extras->packages.empty()) return;
    callback = m_extras->packageCallback;
    batch.swap(m_extras->packages);
  }
  for (auto& queued : batch) DeliverPackage(callback, queued->TakeData(), queued->GetProfileData());
}

void RepObject::DeliverPackage(const std::shared_ptr<RepObjectPackageCallback>& callback, BlockStream* package,
                               RepMessageProfileData* profile) {
  {
    RecursiveLocker locker(m_lock);
    // Lets the callback fetch the profile through CopyCurrentMessageProfileData while it runs.
    ExtrasLocked().currentProfile = profile;
  }
  if (profile) {
    // The size is read before the callback, which receives the package and may no longer leave it
    // readable.
    profile->SetSize(package->GetSize());
    profile->SetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_CALLBACK, GetTickTimestamp());
  }
  (*callback)(this, package);
  RepMessageProfileData* untaken = nullptr;
  {
    RecursiveLocker locker(m_lock);
    // Still set means that the callback took no copy, so the record is finished here. If it took
    // one, the record is finished by ReturnMessageProfileData instead and is not added twice.
    untaken = ExtrasLocked().currentProfile;
    m_extras->currentProfile = nullptr;
  }
  if (untaken) {
    untaken->SetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_HANDLED, GetTickTimestamp());
    RepDebug::Instance()->AddProfileData(*untaken);
  }
}

RepMessageProfileData* RepObject::CopyCurrentMessageProfileData() {
  RecursiveLocker locker(m_lock);
  if (!m_extras || !m_extras->currentProfile) return nullptr;
  RepMessageProfileData* copy = new RepMessageProfileData(*m_extras->currentProfile);
  // Marks the profile as taken: a second call during the same callback gets null. The caller owns
  // the copy and passes it to ReturnMessageProfileData when done.
  m_extras->currentProfile = nullptr;
  return copy;
}

void RepObject::ReturnMessageProfileData(RepMessageProfileData* profile) {
  if (!profile) return;
  // Held for PostClosureInProtocolThread, which reads the context and the retired thread.
  RecursiveLocker locker(m_lock);
  // The record finishes on the protocol thread; dropped unrun, it is freed.
  PostClosureInProtocolThread([profile = std::unique_ptr<RepMessageProfileData>(profile)] {
    profile->SetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_HANDLED, GetTickTimestamp());
    RepDebug::Instance()->AddProfileData(*profile);
  });
}

void RepObject::RemoteDelete(RepObjectChannelKey) {
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted()) return;
    MarkDeletedLocked();
    // The callback finds the object already marked deleted but its context still in place, as that
    // is retired only afterwards.
    if (std::shared_ptr<RepObjectDeleteCallback> callback = DeleteCallbackLocked()) (*callback)(this);
    RetireContextLocked();
  }
  Release();
}

void RepObject::RemoteObjectAddRef(RepObjectChannelKey) {
  RecursiveLocker locker(m_lock);
  if (!IsDeleted()) ++m_remoteRefCount;
}

void RepObject::RemoteObjectRelease(RepObjectChannelKey) {
  {
    RecursiveLocker locker(m_lock);
    if (IsDeleted()) return;
    --m_remoteRefCount;
    // Only a release that brings the count to exactly 0 deletes; one below
    // 0 (a release without addref) deletes nothing.
    if (m_remoteRefCount != 0) return;
    MarkDeletedLocked();
    if (std::shared_ptr<RepObjectDeleteCallback> callback = DeleteCallbackLocked()) (*callback)(this);
    // The context is tested after the callback, which ran before this and may have led to its
    // being retired.
    if (m_context) m_context->InternalObjectDelete(RepObjectChannelKey(), this);
    RetireContextLocked();
  }
  Release();
}

void RepObject::ContextDelete(RepObjectChannelKey) {
  {
    RecursiveLocker locker(m_lock);
    // Comes before the deleted check so that no object keeps a pointer to the departing context.
    // The delete callback therefore finds no context here, unlike in RemoteDelete.
    RetireContextLocked();
    if (IsDeleted()) return;
    MarkDeletedLocked();
    if (std::shared_ptr<RepObjectDeleteCallback> callback = DeleteCallbackLocked()) (*callback)(this);
  }
  Release();
}

void RepObject::ReplicateChanges(RepObjectChannelKey, RepMessageController* controller) {
  RecursiveLocker locker(m_lock);
  // A suspended object keeps its changes; Resume marks it dirty again.
  if (IsDeleted() || m_suspended || !HasChangesLocked()) return;
  // One message carries all the accumulated changes, each attribute once with its latest value, at
  // the object's current priority.
  SmartPointer<RepSendAttributeMessage> message = new RepSendAttributeMessage(m_priority, m_objectId);
  for (const auto& [attribute, value] : m_extras->changedAttributes) {
    if (attribute.IsNamed()) {
      message->SetAttribute(attribute.GetName(), value);
    } else {
      message->SetAttribute(attribute.GetKey(), value);
    }
  }
  if (m_context) m_context->SyncObject(RepObjectChannelKey(), this);
  if (controller) controller->SendMessage(message);
  m_extras->changedAttributes.clear();
}

int RepObject::GetRemoteRefCountForTesting() const {
  RecursiveLocker locker(m_lock);
  return m_remoteRefCount;
}

size_t RepObject::GetQueuedPackageCountForTesting() const {
  RecursiveLocker locker(m_lock);
  return m_extras ? m_extras->packages.size() : 0;
}

}  // namespace quorvex
