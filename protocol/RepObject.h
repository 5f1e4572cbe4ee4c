#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SocketThread.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "base/thread/RecursiveLock.h"
#include "protocol/RepContext.h"
#include "protocol/RepObjectCallbackImpl.h"

namespace quorvex {

class RepContext;
class RepMessageController;
struct RepAttributeRecord;
class RepMessageProfileData;

// This side's copy of one replicated object: attributes replicated to the
// peer, packages exchanged with it, and callbacks that tell the object's
// owner of the peer's changes. Only a context constructs objects.
//
// Threads: every public operation may be called from any thread (under
// m_lock); the context's entry points come from the socket thread. Callbacks
// are called outside the lock (the delete callback excepted, which is called
// as the object becomes deleted), on the reporting thread or posted to the
// runner given with them. A live object holds a reference on itself, which it
// gives up when it becomes deleted; the last reference frees it.
class RepObject : public SmartObjectBase {
 public:
  // An attribute key: a signed 32-bit number or a name. Numbers sort before
  // names; numbers by signed value, names byte-wise.
  class Attribute {
   public:
    Attribute(int32_t key) : m_named(0), m_key(key) {}
    Attribute(const std::string& name) : m_named(1), m_name(name) {}
    Attribute(const char* name) : m_named(1), m_name(name ? name : "") {}

    bool IsNamed() const { return m_named != 0; }
    int32_t GetKey() const { return m_key; }
    const std::string& GetName() const { return m_name; }

    bool operator<(const Attribute& other) const {
      if (m_named != other.m_named) return m_named < other.m_named;
      if (m_named == 0) return m_key < other.m_key;
      return m_name.compare(other.m_name) < 0;
    }
    bool operator==(const Attribute& other) const { return !(*this < other) && !(other < *this); }

   private:
    uint32_t m_named;
    // Meaningful only for number keys; never compared for names.
    int32_t m_key = 0;
    std::string m_name;
  };

  // The object's type; what it holds belongs to the type's owner.
  static constexpr int32_t kTypeAttribute = -1;
  // Attribute names are written with a one-byte length.
  static constexpr size_t kMaxAttributeNameLength = 255;
  static constexpr int kMaxPriority = 31;

  using AttributeMap = std::map<Attribute, PackValue>;

  // One received package waiting for a package callback. Owns both parts.
  class RecvPackage {
   public:
    // Takes the stream's blocks; copies the record when there is one.
    RecvPackage(BlockStream& stream, const RepMessageProfileData* profile);
    ~RecvPackage();
    RecvPackage(const RecvPackage&) = delete;
    RecvPackage& operator=(const RecvPackage&) = delete;

    BlockStream* TakeData();
    RepMessageProfileData* GetProfileData() const { return m_profile; }

   private:
    BlockStream* m_data;
    RepMessageProfileData* m_profile;
  };

  // local: made on this device (its create message is queued at once unless
  // it starts suspended).
  RepObject(RepContext* context, bool local, uint32_t objectId, int priority, bool suspended);

  uint32_t GetObjectId() const { return m_objectId; }
  // Starts loading what an update of a stored number key reads and writes
  // (the lock, the flags, the keys and their values: the object's first 128
  // bytes, on two or three cache lines) for an update soon; no effect on
  // the object.
  void Prefetch() const {
    const char* bytes = reinterpret_cast<const char*>(this);
    __builtin_prefetch(bytes, 1);
    __builtin_prefetch(bytes + 64, 1);
    __builtin_prefetch(bytes + 127, 1);
  }
  int GetPriority() const;
  // The largest priority any package of this object was sent with.
  int GetMaxPriority() const;
  // Null once the object's context has gone, and once the object is deleted.
  RepContext* GetContext() const;

  // Stores the value here and replicates it with the context's next batch;
  // a value equal to the stored one is no change. Names longer than 255
  // bytes cannot be replicated and are refused.
  void SetAttribute(const Attribute& attribute, const PackValue& value);
  template <class T>
  void SetAttribute(const Attribute& attribute, const T& value) {
    SetAttribute(attribute, PackValue(value));
  }
  // A copy of the stored value, or null.
  PackValue GetAttribute(const Attribute& attribute) const;
  bool HasAttribute(const Attribute& attribute) const;

  // The package belongs to the object from the call on. Priorities above 31
  // are refused (the package is freed).
  void SendPackage(BlockStream* package);
  void SendPackage(BlockStream* package, unsigned int priority);
  void SendPackage(BlockStream* package, unsigned int priority, const RepMessageProfileData* profile);
  // What the object's session has queued to send and not sent yet
  // (RepContext::GetQueuedSendBytes); 0 without a context.
  uint64_t GetQueuedSendBytes() const;

  // Sends a package of kind followed by value when value differs from last,
  // which then takes value.
  template <class T>
  void SendPackageIfChange(uint8_t kind, T& last, const T& value) {
    if (last == value) return;
    last = value;
    BlockStream* package = new BlockStream;
    *package << kind << value;
    SendPackage(package);
  }

  // Each replaces the callback set before (an empty one removes it). A new
  // attribute callback is called at once with a value the attribute already
  // has; a new package callback receives the packages queued so far. A
  // callback is called once per event, possibly many times.
  void SetAttributeCallback(const Attribute& attribute, RepObjectAttributeCallback callback);
  void SetPackageCallback(RepObjectPackageCallback callback);
  void SetDeleteCallback(RepObjectDeleteCallback callback);

  template <class T>
  void SetAttributeCallback(const Attribute& attribute, T* owner,
                            void (T::*method)(SmartPointer<RepObject>, const PackValue&), TaskRunner* runner) {
    SetAttributeCallback(attribute, MakeRepObjectAttributeCallback(owner, method, runner));
  }
  template <class T>
  void SetPackageCallback(T* owner, void (T::*method)(SmartPointer<RepObject>, BlockStream*), TaskRunner* runner) {
    SetPackageCallback(MakeRepObjectPackageCallback(owner, method, runner));
  }
  template <class T>
  void SetDeleteCallback(T* owner, void (T::*method)(SmartPointer<RepObject>), TaskRunner* runner) {
    SetDeleteCallback(MakeRepObjectDeleteCallback(owner, method, runner));
  }

  // Deletes the object on both sides; the delete callback is not called and
  // the attributes stay readable.
  void Delete();
  bool IsDeleted() const { return m_deleted.load(std::memory_order_acquire); }
  bool IsSuspended() const;
  // Ends the suspension of an object made suspended: its create message
  // (with the attributes set meanwhile) or its changes go out.
  void Resume();

  // Takes the profiling record of the package being delivered (the caller
  // owns the copy); null when there is none.
  RepMessageProfileData* CopyCurrentMessageProfileData();
  // Hands back a record taken above once its package has been handled.
  void ReturnMessageProfileData(RepMessageProfileData* profile);

  // Entry points for the context, on the protocol thread; only a context
  // (or the object itself) holds the channel's key.
  void RemoteSetAttribute(RepObjectChannelKey key, const Attribute& attribute, const PackValue& value,
                          bool replicate);
  // The peer's records of one message, stored under one lock; the callbacks
  // of the changed attributes are then called in record order.
  void RemoteSetAttributes(RepObjectChannelKey key, const RepAttributeRecord* records, size_t count);
  // The peer's create records and priority for an object its context has
  // just made and not yet listed, so that no other thread can reach it and
  // nobody observes it: stored without the lock and without callbacks, as
  // RemoteSetAttributes and SetPriority would have stored them.
  // Unlocked on purpose: the analysis cannot see that the object is unlisted.
  void RemoteFillUnlisted(RepObjectChannelKey key, int priority, const RepAttributeRecord* records, size_t count)
      NO_THREAD_SAFETY_ANALYSIS;
  // Takes the stream's blocks unless the object is deleted.
  void RemoteSendPackage(RepObjectChannelKey key, BlockStream& package, RepMessageProfileData* profile);
  void RemoteDelete(RepObjectChannelKey key);
  void RemoteObjectAddRef(RepObjectChannelKey key);
  void RemoteObjectRelease(RepObjectChannelKey key);
  // The context is going away.
  void ContextDelete(RepObjectChannelKey key);
  // Sends the changed attributes as one attribute message.
  void ReplicateChanges(RepObjectChannelKey key, RepMessageController* controller);
  void SetPriority(RepObjectChannelKey key, int priority);
  // The changes not yet sent, which the object forgets; for the create
  // message.
  AttributeMap TakeChangedAttributes(RepObjectChannelKey key);

  int GetRemoteRefCountForTesting() const;
  size_t GetQueuedPackageCountForTesting() const;

 protected:
  ~RepObject() override;

 private:
  using PackageQueue = std::list<std::unique_ptr<RecvPackage>>;

  // The stored values inside the object: the first few number keys in place,
  // all of them in a sorted array once there are more; names (rare) in a map
  // made on first use.
  class AttributeTable {
   public:
    AttributeTable() = default;
    AttributeTable(const AttributeTable&) = delete;
    AttributeTable& operator=(const AttributeTable&) = delete;

    // Null when the attribute has no value.
    const PackValue* Find(const Attribute& attribute) const;
    // False when an equal value was stored already.
    bool Store(const Attribute& attribute, const PackValue& value);
    bool StoreName(const std::string& name, const PackValue& value);
    // Inline for the usual update of a key stored in place.
    bool StoreKey(int32_t key, const PackValue& value) {
      for (uint32_t i = 0; i < m_inPlaceCount; ++i) {
        if (m_inPlaceKeys[i] != key) continue;
        if (m_inPlaceValues[i] == value) return false;
        m_inPlaceValues[i] = value;
        return true;
      }
      // A new key while there is room in place (an object's first keys).
      if (m_inPlaceCount < kInPlace && !m_spilled) {
        m_inPlaceKeys[m_inPlaceCount] = key;
        m_inPlaceValues[m_inPlaceCount] = value;
        ++m_inPlaceCount;
        return true;
      }
      return StoreKeyElsewhere(key, value);
    }
    // StoreKey without comparing with the value stored, for a store nobody
    // is told of: a string stored over a string only reuses its room.
    void PutKey(int32_t key, const PackValue& value) {
      for (uint32_t i = 0; i < m_inPlaceCount; ++i) {
        if (m_inPlaceKeys[i] == key) {
          m_inPlaceValues[i] = value;
          return;
        }
      }
      StoreKey(key, value);
    }

   private:
    struct KeyEntry {
      int32_t key = 0;
      PackValue value;
    };
    static constexpr uint32_t kInPlace = 4;

    const PackValue* FindKey(int32_t key) const;
    // StoreKey of a key not stored in place.
    bool StoreKeyElsewhere(int32_t key, const PackValue& value);

    // Keys apart from their values: a lookup reads one line of keys, then
    // the value it found.
    int32_t m_inPlaceKeys[kInPlace] = {};
    uint32_t m_inPlaceCount = 0;
    PackValue m_inPlaceValues[kInPlace];
    // Every number key, sorted, once more than kInPlace were stored (the
    // in-place ones are then empty).
    std::unique_ptr<std::vector<KeyEntry>> m_spilled;
    std::unique_ptr<std::map<std::string, PackValue>> m_names;
  };

  // What many objects never use (the peer's objects without observers):
  // made on first need, under the lock.
  struct Extras {
    PackageQueue packages;
    RepMessageProfileData* currentProfile = nullptr;
    AttributeMap changedAttributes;
    // Shared, so that a call goes on outside the lock while the callback is
    // replaced.
    std::map<Attribute, std::shared_ptr<RepObjectAttributeCallback>> attributeCallbacks;
    std::shared_ptr<RepObjectDeleteCallback> deleteCallback;
    std::shared_ptr<RepObjectPackageCallback> packageCallback;
  };

  // Lock held.
  Extras& ExtrasLocked() REQUIRES(m_lock);
  std::shared_ptr<RepObjectDeleteCallback> DeleteCallbackLocked() const REQUIRES(m_lock) {
    return m_extras ? m_extras->deleteCallback : nullptr;
  }
  bool HasChangesLocked() const REQUIRES(m_lock) { return m_extras && !m_extras->changedAttributes.empty(); }

  // Posts to the attached stream's thread, or to the main thread when no
  // stream is attached. Called with the lock held.
  void PostClosureInProtocolThread(Closure closure) REQUIRES(m_lock);
  // After the object became deleted: remembers where later tasks go and
  // forgets the context, which may be destroyed from now on. Lock held.
  void RetireContextLocked() REQUIRES(m_lock);
  // Marks the object deleted and drops what it would still send or deliver.
  void MarkDeletedLocked() REQUIRES(m_lock);
  // Stores the peer's records, telling nobody. Lock held, or the object not
  // listed yet (RemoteFillUnlisted).
  void StoreRecordsLocked(const RepAttributeRecord* records, size_t count) REQUIRES(m_lock);
  // RemoteSetAttributes for an object with extras (which it keeps once
  // made): stores the records under the lock, then calls the callbacks of
  // the changed attributes in record order.
  void RemoteSetObservedAttributes(const RepAttributeRecord* records, size_t count);
  // After the peer's value of attribute was stored: forgets a local change
  // of it not yet sent, and returns its callback, if any. Lock held.
  std::shared_ptr<RepObjectAttributeCallback> PeerValueStoredLocked(const Attribute& attribute) REQUIRES(m_lock);
  void SendQueuedPackages();
  void InvokeDeleteCallback();
  void DeliverPackage(const std::shared_ptr<RepObjectPackageCallback>& callback, BlockStream* package,
                      RepMessageProfileData* profile);

  // Laid out so that an update of a stored number key touches only the
  // first 128 bytes: the first 64 hold the count, the id, the lock, the
  // flags, the extras and the in-place keys, the next 64 the in-place
  // values. What updates do not read comes after.
  //
  // First: it fills the room the base leaves after its count.
  const uint32_t m_objectId;
  // Every call into the context is made with this lock held, so that
  // ContextDelete (which takes it) cannot overlap one. Recursive: callbacks
  // run under it may call back into the object.
  mutable RecursiveLock m_lock;
  std::atomic<bool> m_deleted{false};
  bool m_suspended GUARDED_BY(m_lock);
  bool m_createPending GUARDED_BY(m_lock) = false;
  int m_priority GUARDED_BY(m_lock);
  std::unique_ptr<Extras> m_extras GUARDED_BY(m_lock);
  AttributeTable m_attributes GUARDED_BY(m_lock);
  int m_maxPriority GUARDED_BY(m_lock);
  int m_remoteRefCount GUARDED_BY(m_lock) = 0;
  RepContext* m_context GUARDED_BY(m_lock);
  // Where tasks go once the object is deleted and has forgotten its context.
  SmartPointer<SocketThread> m_retiredThread GUARDED_BY(m_lock);
};

}  // namespace quorvex
