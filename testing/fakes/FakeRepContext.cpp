/*
 * Plays the server side of a replication session and records what the device side sends. The
 * test's calls are packed into closures that run on the context's own socket thread, where they
 * change objects or call observers, while the caller waits. In the other direction, RepObject
 * calls the Send and Dirty methods, which turn the call into a Sent event and wake any waiter.
 * Announced and locally created objects share one map by id. Objects, observers and sent events
 * have separate locks, and the object lock is released before a stored object's own methods are
 * called.
 */
#include "testing/fakes/FakeRepContext.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/memory/BlockStream.h"
#include "base/net/SocketStream.h"
#include "base/thread/WaitableEvent.h"

namespace testing_support {

using quorvex::PackValue;
using quorvex::RepObject;
using quorvex::RepObjectChannelKey;
using quorvex::SmartPointer;

namespace {

// Bound on the wait for the socket thread: 60000 ms, which is one minute.
constexpr uint32_t kWaitMs = 60000;

// Shared by the waiting caller and the posted closure, so whichever finishes last frees it. After
// a timed-out wait the closure can still run and set the event.
struct Job {
  std::function<void()> function;
  quorvex::WaitableEvent done{true};
};

// Joins the stream's blocks into one contiguous copy. An empty stream skips the read, since data()
// of an empty vector may be null.
std::vector<uint8_t> Bytes(quorvex::BlockStream& stream) {
  std::vector<uint8_t> bytes(stream.GetSize());
  quorvex::BlockStream::Iterator it = stream.GetIterator();
  if (!bytes.empty()) it.GetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

}  // namespace

SmartPointer<FakeRepContext> FakeRepContext::Create() { return SmartPointer<FakeRepContext>(new FakeRepContext); }

FakeRepContext::FakeRepContext() : RepContext(CONTEXT_TYPE_CLIENT, 0) {
  m_thread = quorvex::SocketThread::Create("FakeRepSocket");
  m_thread->Start();
}

FakeRepContext::~FakeRepContext() { Shutdown(); }

void FakeRepContext::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  // Has to come before Stop, because the closure needs a running socket thread to execute it.
  RunOnSocketThread([this] {
    std::map<uint32_t, SmartPointer<RepObject>> objects;
    {
      std::lock_guard<std::mutex> lock(m_objectsMutex);
      // Empties the map under the lock and deletes from the local copy, so methods that take
      // m_objectsMutex, such as InternalObjectDelete, can be called during ContextDelete.
      objects.swap(m_objects);
    }
    for (auto& entry : objects) entry.second->ContextDelete(ChannelKey());
  });
  m_thread->Stop(false);
}

bool FakeRepContext::RunOnSocketThread(std::function<void()> function) {
  // Already on the socket thread, the function runs directly; posting and waiting here would block
  // the one thread that could run it until the wait expired.
  if (m_thread->IsCurrentThread()) {
    function();
    return true;
  }
  auto job = std::make_shared<Job>();
  job->function = std::move(function);
  if (!m_thread->PostClosure(FROM_HERE, [job] {
        job->function();
        job->done.Set();
      })) {
    return false;
  }
  // False means the wait ended first, not that the function was cancelled: it may still run later.
  // That is why the callers with parameters capture them by value.
  return job->done.WaitForTimeout(kWaitMs);
}

void FakeRepContext::NotifyObjectCreated(SmartPointer<RepObject> object) {
  quorvex::ScopeLocker locker(m_observerLock);
  // The loop walks a copy, so a change to m_observers made from within a call does not invalidate
  // the iteration.
  std::vector<quorvex::RepContextCallback*> observers = m_observers;
  for (quorvex::RepContextCallback* observer : observers) observer->OnObjectCreated(this, object);
}

bool FakeRepContext::Announce(uint32_t objectId, const PackValue& type,
                              const std::map<int32_t, PackValue>& attributes) {
  return RunOnSocketThread([=, this] {
    // The type and attributes are set before the object enters the map and observers hear of it,
    // so they see it complete.
    SmartPointer<RepObject> object = new RepObject(this, false, objectId, 0, false);
    object->RemoteSetAttribute(ChannelKey(), RepObject::kTypeAttribute, type, false);
    for (const auto& [key, value] : attributes) object->RemoteSetAttribute(ChannelKey(), key, value, false);
    {
      std::lock_guard<std::mutex> lock(m_objectsMutex);
      // Replaces an object already stored under this id. CreateObject takes its ids from the same
      // map counting up from 1, so a test should announce ids outside that range.
      m_objects[objectId] = object;
    }
    NotifyObjectCreated(object);
  });
}

bool FakeRepContext::SetRemoteAttribute(uint32_t objectId, const RepObject::Attribute& key, const PackValue& value) {
  return RunOnSocketThread([=, this] {
    // An unknown id changes nothing and the result is still true, since the result says just that
    // the function ran.
    if (SmartPointer<RepObject> object = FindObject(objectId)) object->RemoteSetAttribute(ChannelKey(), key, value, false);
  });
}

bool FakeRepContext::DeliverPackage(uint32_t objectId, const std::vector<uint8_t>& bytes, size_t split) {
  return RunOnSocketThread([=, this] {
    SmartPointer<RepObject> object = FindObject(objectId);
    if (!object) return;
    quorvex::BlockStream package;
    // With 10 bytes and split 4 the blocks hold 4 and 6 bytes. The default split is clamped to 10,
    // which leaves the second part empty.
    const size_t cut = std::min(split, bytes.size());
    package.PushBack(bytes.data(), static_cast<uint32_t>(cut));
    quorvex::BlockStream rest;
    rest.PushBack(bytes.data() + cut, static_cast<uint32_t>(bytes.size() - cut));
    package.PushBack(&rest);
    object->RemoteSendPackage(ChannelKey(), package, nullptr);
  });
}

bool FakeRepContext::DeleteRemote(uint32_t objectId) {
  return RunOnSocketThread([=, this] {
    SmartPointer<RepObject> object;
    {
      std::lock_guard<std::mutex> lock(m_objectsMutex);
      auto it = m_objects.find(objectId);
      if (it == m_objects.end()) return;
      // This reference keeps the object alive once its map entry is gone, so RemoteDelete can run
      // without the lock.
      object = it->second;
      m_objects.erase(it);
    }
    object->RemoteDelete(ChannelKey());
  });
}

bool FakeRepContext::Disconnect(int reason) {
  // Just tells the observers: the objects stay in the map and the socket thread keeps running.
  return RunOnSocketThread([=, this] {
    quorvex::ScopeLocker locker(m_observerLock);
    std::vector<quorvex::RepContextCallback*> observers = m_observers;
    for (quorvex::RepContextCallback* observer : observers) observer->OnContextDisconnected(this, reason);
  });
}

std::vector<FakeRepContext::Sent> FakeRepContext::SentEvents() const {
  std::lock_guard<std::mutex> lock(m_sentMutex);
  return m_sent;
}

bool FakeRepContext::WaitForSent(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_sentMutex);
  // The count is the total since creation, not since the last wait. If 3 events are already
  // recorded, waiting for 3 returns at once and waiting for the next one means passing 4.
  return m_sentChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_sent.size() >= count; });
}

size_t FakeRepContext::ObserverCount() const {
  quorvex::ScopeLocker locker(m_observerLock);
  return m_observers.size();
}

SmartPointer<RepObject> FakeRepContext::FindObject(uint32_t objectId) {
  std::lock_guard<std::mutex> lock(m_objectsMutex);
  auto it = m_objects.find(objectId);
  return it == m_objects.end() ? nullptr : it->second;
}

void FakeRepContext::Record(Sent event) {
  std::lock_guard<std::mutex> lock(m_sentMutex);
  m_sent.push_back(std::move(event));
  m_sentChanged.notify_all();
}

void FakeRepContext::ShutdownConnection(quorvex::Closure done) {
  if (done) done();
}

void FakeRepContext::RegisterCallback(quorvex::RepContextCallback* callback) {
  quorvex::ScopeLocker locker(m_observerLock);
  // Null and repeated registrations are ignored, so one UnregisterCallback removes an observer
  // however often it was registered.
  if (callback && std::find(m_observers.begin(), m_observers.end(), callback) == m_observers.end()) {
    m_observers.push_back(callback);
  }
}

void FakeRepContext::UnregisterCallback(quorvex::RepContextCallback* callback) {
  quorvex::ScopeLocker locker(m_observerLock);
  m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), callback), m_observers.end());
}

SmartPointer<RepObject> FakeRepContext::CreateObject(int priority, bool suspended) {
  SmartPointer<RepObject> object;
  {
    std::lock_guard<std::mutex> lock(m_objectsMutex);
    const uint32_t objectId = m_nextLocalId++;
    // Constructed with m_objectsMutex held, so RepObject's constructor must not call back into a
    // method that takes it.
    object = new RepObject(this, true, objectId, priority, suspended);
    m_objects[objectId] = object;
  }
  return object;
}

SmartPointer<RepObject> FakeRepContext::NewObject(int priority) { return CreateObject(priority, false); }

SmartPointer<RepObject> FakeRepContext::NewSuspendedObject(int priority) { return CreateObject(priority, true); }

SmartPointer<RepObject> FakeRepContext::GetObject(uint32_t objectId) { return FindObject(objectId); }

quorvex::RepContext::ObjectList FakeRepContext::QueryObjectsByType(const PackValue& type) {
  std::map<uint32_t, SmartPointer<RepObject>> objects;
  {
    std::lock_guard<std::mutex> lock(m_objectsMutex);
    // The copy holds a reference to each object, so the attributes can be compared without the
    // lock. Matches come out in ascending id order.
    objects = m_objects;
  }
  ObjectList result;
  for (auto& entry : objects) {
    if (entry.second->GetAttribute(RepObject::kTypeAttribute) == type) result.push_back(entry.second);
  }
  return result;
}

SmartPointer<quorvex::SocketStream> FakeRepContext::GetSocketStream() { return nullptr; }

void FakeRepContext::DirtyObject(RepObjectChannelKey, SmartPointer<RepObject> object) {
  Sent event{Sent::kAttributes, object->GetObjectId(), object->TakeChangedAttributes(ChannelKey()), {}, 0, nullptr};
  Record(std::move(event));
}

void FakeRepContext::SendObjectCreate(RepObjectChannelKey, SmartPointer<RepObject> object) {
  Sent event{Sent::kCreate, object->GetObjectId(), object->TakeChangedAttributes(ChannelKey()), {}, 0, nullptr};
  event.priority = static_cast<unsigned int>(object->GetPriority());
  Record(std::move(event));
}

void FakeRepContext::SendObjectPackage(RepObjectChannelKey, SmartPointer<RepObject> object, quorvex::BlockStream* package,
                                       unsigned int priority, const quorvex::RepMessageProfileData* profile) {
  // The package belongs to this method, which deletes it after copying the bytes. The profile is
  // copied as well, so the event does not depend on how long the caller keeps its record.
  Sent event{Sent::kPackage, object->GetObjectId(), {}, Bytes(*package), priority, nullptr};
  if (profile) event.profile = std::make_shared<const quorvex::RepMessageProfileData>(*profile);
  delete package;
  Record(std::move(event));
}

void FakeRepContext::SendObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) {
  {
    std::lock_guard<std::mutex> lock(m_objectsMutex);
    // Removed before the event is recorded, so a thread woken by WaitForSent for this delete no
    // longer finds the object.
    m_objects.erase(object->GetObjectId());
  }
  Record(Sent{Sent::kDelete, object->GetObjectId(), {}, {}, 0, nullptr});
}

// Drops the map entry without recording an event, unlike SendObjectDelete.
void FakeRepContext::InternalObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) {
  std::lock_guard<std::mutex> lock(m_objectsMutex);
  m_objects.erase(object->GetObjectId());
}

}  // namespace testing_support
