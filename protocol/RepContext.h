#pragma once

#include <cstdint>
#include <list>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"

namespace quorvex {

class BlockStream;
class PackValue;
class RepContext;
class RepMessageProfileData;
class RepObject;
class SocketStream;
class SocketThread;

// How a context announces new objects, the loss or suspension of its
// connection and round-trip measurements. Called on the thread where the
// event happened with the context's observer lock held: observers re-post,
// never block.
class RepContextCallback : public CommonBase {
 public:
  // The peer created an object in this context; its attributes are set.
  virtual void OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) = 0;
  // A negative socket or protocol error, or the reason of the peer's
  // disconnect message (-1100 for an orderly close).
  virtual void OnContextDisconnected(RepContext* context, int error) = 0;
  virtual void OnContextSuspended(RepContext* context, bool suspended) = 0;
  virtual void OnContextUpdateRoundTripDelay(RepContext* context, int milliseconds) = 0;

 protected:
  ~RepContextCallback() = default;
};

// Makes the contexts of new sessions. One factory is installed per process.
class RepContextFactory {
 public:
  virtual SmartPointer<RepContext> CreateServerContext() = 0;
  virtual SmartPointer<RepContext> CreateClientContext() = 0;

 protected:
  ~RepContextFactory() = default;
};

// The pass-key of the channel between replicated objects and their context:
// the context's entry points on RepObject and the object's reports to the
// context take one, and only those two ends can make it (a context class
// through RepContext::ChannelKey). Keeps the channel out of everyone else's
// reach without making the two classes friends of each other's internals.
class RepObjectChannelKey {
 private:
  friend class RepContext;
  friend class RepObject;
  RepObjectChannelKey() = default;
};

// The object store of one replication session: owns the session's replicated
// objects, sends their changes and applies the peer's.
//
// Threads: any thread may call it; what the peer sends is applied on the
// attached stream's socket thread. Reference counted (the session and every
// object's owner hold it); an implementation says on which thread it dies.
class RepContext : public SmartObjectBase {
 public:
  enum ContextType : int32_t {
    // The only kind this system creates. Other kinds (0, 2 to 5) only keep
    // their own id rule.
    CONTEXT_TYPE_CLIENT = 1,
  };

  using ObjectList = std::list<SmartPointer<RepObject>>;

  RepContext(ContextType type, int replicationInterval);

  // Installs the process-wide factory (replacing an earlier one); the caller
  // keeps it alive while sessions exist. Null uninstalls it.
  static void SetFactory(RepContextFactory* factory);
  static RepContextFactory* GetFactory();
  // Test hook: forgets the installed factory, so that a test may install its
  // own (or none) regardless of what ran before.
  static void ResetFactoryForTesting();

  ContextType GetContextType() const { return m_contextType; }
  int GetReplicationInterval() const { return m_replicationInterval; }

  // Binds the context to a connected stream; with autoStart also Start.
  virtual bool Attach(SocketStream* stream, bool autoStart) = 0;
  virtual bool Start() = 0;
  // Unbinds from the stream, keeping every object.
  virtual bool Detach() = 0;
  // Moves a started context to another stream.
  virtual bool Reattach(SocketStream* stream) = 0;
  // Queues a heartbeat.
  virtual void TestConnection() = 0;
  virtual void SuspendConnection(bool suspend) = 0;
  // Sends a disconnect message with reason -1100 and runs done once it is
  // sent (done belongs to the context from the call on).
  virtual void ShutdownConnection(Closure done) = 0;
  virtual void RegisterCallback(RepContextCallback* callback) = 0;
  virtual void UnregisterCallback(RepContextCallback* callback) = 0;
  virtual SmartPointer<RepObject> NewObject(int priority) = 0;
  virtual SmartPointer<RepObject> NewSuspendedObject(int priority) = 0;
  virtual SmartPointer<RepObject> GetObject(uint32_t objectId) = 0;
  virtual ObjectList QueryObjectsByType(const PackValue& type) = 0;
  virtual void Flush() = 0;
  virtual SocketThread* GetSocketThread() = 0;
  virtual SmartPointer<SocketStream> GetSocketStream() = 0;
  // Bytes this side has handed over to send and that have not left yet
  // (packages waiting for a batch or held while the peer is suspended,
  // messages and deflated output in the send queues): what a producer that
  // outside input drives weighs before it adds more. Any thread.
  virtual uint64_t GetQueuedSendBytes() { return 0; }

  // How a RepObject reports its changes (the channel's key: only objects
  // and contexts call these).
  virtual void DirtyObject(RepObjectChannelKey key, SmartPointer<RepObject> object) = 0;
  virtual void SendObjectCreate(RepObjectChannelKey key, SmartPointer<RepObject> object) = 0;
  // The package belongs to the context from the call on.
  virtual void SendObjectPackage(RepObjectChannelKey key, SmartPointer<RepObject> object,
                                 BlockStream* package, unsigned int priority,
                                 const RepMessageProfileData* profile) = 0;
  virtual void SendObjectDelete(RepObjectChannelKey key, SmartPointer<RepObject> object) = 0;
  virtual void InternalObjectDelete(RepObjectChannelKey key, SmartPointer<RepObject> object) = 0;
  virtual void SendObjectAddRef(RepObjectChannelKey key, SmartPointer<RepObject> object) = 0;
  virtual void SendObjectRelease(RepObjectChannelKey key, SmartPointer<RepObject> object) = 0;
  virtual void SyncObject(RepObjectChannelKey key, SmartPointer<RepObject> object) = 0;

 protected:
  ~RepContext() override = default;

  // The channel's key, for the context classes.
  static RepObjectChannelKey ChannelKey() { return RepObjectChannelKey(); }

  // The next object id of this context's kind: client ids count 1, 2, 3, ...
  // with bit 31 clear; the other kinds set bit 31, so the two sides' ids
  // never collide. Not synchronised: callers hold their own lock.
  uint32_t GenerateObjectId();
  void SetNextObjectIdForTesting(uint32_t nextId) { m_nextId = nextId; }

 private:
  const int m_replicationInterval;
  const ContextType m_contextType;
  uint32_t m_nextId = 1;
};

}  // namespace quorvex
