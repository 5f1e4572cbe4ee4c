#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SocketThread.h"
#include "base/thread/Lock.h"
#include "protocol/RepContext.h"
#include "protocol/RepMessage.h"
#include "protocol/RepObject.h"

namespace testing_support {

// A replication context without a connection, standing in for a rendering
// server's session: the test announces objects (with a type attribute in any
// encoding), sets their attributes, delivers packages in order, deletes them
// and disconnects, each on the context's own socket thread as a real session
// would; everything the device sends is recorded.
//
// Threads: the server-side calls may be made from any thread (they run on the
// socket thread and wait for it); the recorded events are read from any
// thread. Ownership: reference counted; Shutdown (also run by the
// destructor) deletes every object and stops the socket thread.
class FakeRepContext : public quorvex::RepContext {
 public:
  // What the device sent, in order.
  struct Sent {
    enum Kind { kCreate, kAttributes, kPackage, kDelete };
    Kind kind;
    uint32_t objectId = 0;
    quorvex::RepObject::AttributeMap attributes;  // kCreate, kAttributes
    std::vector<uint8_t> bytes;                    // kPackage
    unsigned int priority = 0;
    // kPackage: a copy of the profiling record it went with, if any.
    std::shared_ptr<const quorvex::RepMessageProfileData> profile;
  };

  static quorvex::SmartPointer<FakeRepContext> Create();

  // Server side; each returns once the socket thread has done it (false when
  // that did not happen within the bound).
  bool Announce(uint32_t objectId, const quorvex::PackValue& type,
                const std::map<int32_t, quorvex::PackValue>& attributes = {});
  // Number keys and named attributes alike.
  bool SetRemoteAttribute(uint32_t objectId, const quorvex::RepObject::Attribute& key, const quorvex::PackValue& value);
  // With split inside the bytes, the package arrives as two blocks cut there,
  // so that fields straddling blocks are read as well.
  bool DeliverPackage(uint32_t objectId, const std::vector<uint8_t>& bytes, size_t split = SIZE_MAX);
  bool DeleteRemote(uint32_t objectId);
  bool Disconnect(int reason);
  // Runs the function on the socket thread and waits for it.
  bool RunOnSocketThread(std::function<void()> function);

  std::vector<Sent> SentEvents() const;
  // Waits until at least count events were recorded.
  bool WaitForSent(size_t count, int timeoutMs = 10000) const;
  size_t ObserverCount() const;
  quorvex::SmartPointer<quorvex::RepObject> FindObject(uint32_t objectId);
  void Shutdown();

  // RepContext.
  bool Attach(quorvex::SocketStream*, bool) override { return true; }
  bool Start() override { return true; }
  bool Detach() override { return true; }
  bool Reattach(quorvex::SocketStream*) override { return true; }
  void TestConnection() override {}
  void SuspendConnection(bool) override {}
  void ShutdownConnection(quorvex::Closure done) override;
  void RegisterCallback(quorvex::RepContextCallback* callback) override;
  void UnregisterCallback(quorvex::RepContextCallback* callback) override;
  quorvex::SmartPointer<quorvex::RepObject> NewObject(int priority) override;
  quorvex::SmartPointer<quorvex::RepObject> NewSuspendedObject(int priority) override;
  quorvex::SmartPointer<quorvex::RepObject> GetObject(uint32_t objectId) override;
  ObjectList QueryObjectsByType(const quorvex::PackValue& type) override;
  void Flush() override {}
  quorvex::SocketThread* GetSocketThread() override { return m_thread.get(); }
  quorvex::SmartPointer<quorvex::SocketStream> GetSocketStream() override;

  void DirtyObject(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject> object) override;
  void SendObjectCreate(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject> object) override;
  void SendObjectPackage(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject> object, quorvex::BlockStream* package,
                         unsigned int priority, const quorvex::RepMessageProfileData* profile) override;
  void SendObjectDelete(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject> object) override;
  void InternalObjectDelete(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject> object) override;
  void SendObjectAddRef(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject>) override {}
  void SendObjectRelease(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject>) override {}
  void SyncObject(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject>) override {}

 protected:
  FakeRepContext();
  ~FakeRepContext() override;

 private:
  quorvex::SmartPointer<quorvex::RepObject> CreateObject(int priority, bool suspended);
  void Record(Sent event);
  void NotifyObjectCreated(quorvex::SmartPointer<quorvex::RepObject> object);

  quorvex::SmartPointer<quorvex::SocketThread> m_thread;
  // Observers are called with it held, as a real context does.
  mutable quorvex::Lock m_observerLock;
  std::vector<quorvex::RepContextCallback*> m_observers;
  mutable std::mutex m_objectsMutex;
  std::map<uint32_t, quorvex::SmartPointer<quorvex::RepObject>> m_objects;
  uint32_t m_nextLocalId = 1;
  mutable std::mutex m_sentMutex;
  mutable std::condition_variable m_sentChanged;
  std::vector<Sent> m_sent;
  bool m_shutDown = false;
};

}  // namespace testing_support
