#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/CallbackSet.h"
#include "base/task/SequenceChecker.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "protocol/RepContext.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepMessageQueue.h"
#include "protocol/RepObject.h"
#include "protocol/RepObjectTable.h"

namespace quorvex {

// The replication context of a session over a socket stream: the table of the
// session's objects, the batching of everything this side sends (one batch
// per replication interval; priority-0 packages go at once), and the
// dispatcher of what the peer sends, from parsed messages to objects and
// observers.
//
// Threads: the RepContext calls may come from any thread; the batches and
// the RepMessageController callbacks run on the attached stream's socket
// thread (the default socket thread while detached), the batches checked by
// m_sequence, which follows each attachment. Reference counted; contexts die
// on their socket thread: the last release closes the context at once (every
// object is context-deleted, nothing more is sent) and frees it with a
// closure on that thread, after whatever was already posted there.
class RepSocketContext : public RepContext, public RepMessageControllerCallback {
 public:
  // Bit 0 of CreateSocketClientContext's flags.
  static constexpr int kFlagNoDataCompression = 1;
  static constexpr int kDefaultReplicationInterval = 10;
  // Reason of the disconnect message of ShutdownConnection.
  static constexpr int32_t kShutdownReason = -1100;
  // Priority of an object the peer sent data for before its create.
  static constexpr int kPlaceholderPriority = 1;

  // A client context with the configured replication interval
  // ("REPLICATION_INTERVAL", 10 ms when absent) and compression (off when
  // flags has bit 0 set, unless "NO_DATA_COMPRESSION" says otherwise). The
  // caller wraps it in a SmartPointer.
  static RepSocketContext* CreateSocketClientContext(int flags);

  RepSocketContext(ContextType type, int replicationInterval, bool noCompression);

  // RepContext
  bool Attach(SocketStream* stream, bool autoStart) override;
  bool Start() override;
  bool Detach() override;
  bool Reattach(SocketStream* stream) override;
  void TestConnection() override;
  void SuspendConnection(bool suspend) override;
  void ShutdownConnection(Closure done) override;
  void RegisterCallback(RepContextCallback* callback) override;
  void UnregisterCallback(RepContextCallback* callback) override;
  SmartPointer<RepObject> NewObject(int priority) override;
  SmartPointer<RepObject> NewSuspendedObject(int priority) override;
  SmartPointer<RepObject> GetObject(uint32_t objectId) override;
  ObjectList QueryObjectsByType(const PackValue& type) override;
  void Flush() override;
  SocketThread* GetSocketThread() override;
  SmartPointer<SocketStream> GetSocketStream() override;
  uint64_t GetQueuedSendBytes() override;
  void DirtyObject(RepObjectChannelKey, SmartPointer<RepObject> object) override;
  void SendObjectCreate(RepObjectChannelKey, SmartPointer<RepObject> object) override;
  void SendObjectPackage(RepObjectChannelKey, SmartPointer<RepObject> object, BlockStream* package, unsigned int priority,
                         const RepMessageProfileData* profile) override;
  void SendObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) override;
  void InternalObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) override;
  void SendObjectAddRef(RepObjectChannelKey, SmartPointer<RepObject> object) override;
  void SendObjectRelease(RepObjectChannelKey, SmartPointer<RepObject> object) override;
  void SyncObject(RepObjectChannelKey, SmartPointer<RepObject> object) override;

  // RepMessageControllerCallback, on the socket thread.
  const SmartObjectBase* GetCallbackOwner() const override { return this; }
  void OnMessageControllerHasError(int error) override;
  void OnMessageControllerSetAttribute(uint32_t objectId, const std::string& name, const PackValue& value) override;
  void OnMessageControllerSetAttribute(uint32_t objectId, int32_t key, const PackValue& value) override;
  void OnMessageControllerSetAttributes(uint32_t objectId, const RepAttributeRecord* records, size_t count) override;
  void OnMessageControllerReceivePackage(uint32_t objectId, BlockStream& package,
                                         RepMessageProfileData* profile) override;
  void OnMessageControllerCreateObject(uint32_t objectId, int32_t priority) override;
  void OnMessageControllerCreateObjectWithAttributes(uint32_t objectId, int32_t priority,
                                                      const RepAttributeRecord* records, size_t count) override;
  void OnMessageControllerDeleteObject(uint32_t objectId, bool flag) override;
  void OnMessageControllerAddRefObject(uint32_t objectId) override;
  void OnMessageControllerReleaseObject(uint32_t objectId) override;
  void OnMessageControllerCheckHeartbeat(uint32_t clock) override;
  void OnMessageControllerDidSuspend(bool suspend) override;
  void OnMessageControllerReportRoundTripDelay(int milliseconds) override;
  // The context keeps no data usage: the reports do nothing.
  void OnMessageControllerReportObjectDataUsage(uint32_t objectId, unsigned long bytes) final;
  void OnMessageControllerReportRawDataUsage(unsigned long bytes) final;
  bool TakesDataUsageReports() const final { return false; }
  void OnMessageControllerWillReceiveForObjects(const uint32_t* objectIds, size_t count) override;
  void OnMessageControllerDidReceiveForObjects() override;

  SmartPointer<RepMessageController> GetMessageController() const { return m_messageController; }

  bool IsSyncScheduledForTesting();
  size_t GetPendingMessageCountForTesting();
  size_t GetHeldMessageCountForTesting();
  size_t GetDirtyObjectCountForTesting();
  bool HasPlaceholderForTesting(uint32_t objectId);
  bool IsDyingForTesting(uint32_t objectId);
  // Runs on the socket thread while a batch is being handed over. Set
  // before the context is attached.
  void SetHandOverHookForTesting(std::function<void()> hook) { m_handOverProbe = std::move(hook); }

 protected:
  ~RepSocketContext() override;
  void DeleteThis() const override;

  // Called before observers hear of an object the peer created.
  virtual void ActionBeforeOnMessageCreateObject(SmartPointer<RepObject> object);

 private:
  using ObjectTable = RepObjectTable;
  using ObjectSet = std::set<SmartPointer<RepObject>>;
  using MessageList = std::list<SmartPointer<RepSendMessage>>;
  // Objects whose queued messages above a priority are to be cancelled.
  using CancelList = std::vector<std::pair<uint32_t, int>>;

  SmartPointer<RepObject> CreateLocalObject(int priority, bool suspended);
  // The object the peer's attributes or packages go to: the listed object, a
  // placeholder (made when needed), or null for a dying id.
  SmartPointer<RepObject> FindRepObject(uint32_t objectId);
  SmartPointer<RepObject> FindListedObject(uint32_t objectId);
  // The listed object looked up for the receive window, or null when there
  // is none or it has been deleted since (then FindRepObject decides).
  // Receiving thread.
  RepObject* WindowObject(uint32_t objectId) const {
    if (!m_windowOpen) return nullptr;
    const WindowSlot& slot = m_window[objectId & (kWindowSlots - 1)];
    if (slot.generation != m_windowGeneration || slot.id != objectId || !slot.object) return nullptr;
    return slot.object->IsDeleted() ? nullptr : slot.object;
  }
  // The peer's message changes what the id stands for. Receiving thread.
  void ForgetWindowObject(uint32_t objectId);
  // Keeps an object taken out of a table referenced until the receive
  // window closes (objects lock held).
  void RetireLocked(SmartPointer<RepObject> object) REQUIRES(m_objectsLock);
  // The table's objects in id order, so that what walks them does so in the
  // same order every time.
  static std::vector<SmartPointer<RepObject>> SortedById(const ObjectTable& table);
  // holdable: kept apart while the peer has suspended the session.
  void QueueMessage(const SmartPointer<RepSendMessage>& message, bool holdable);
  // Messages lock held. bytes: what the message counts in the queued bytes
  // (a package's size; other messages are small and count nothing).
  void AppendLocked(const SmartPointer<RepSendMessage>& message, bool held, uint64_t bytes = 0)
      REQUIRES(m_messagesLock);
  static size_t CountUncancelled(const MessageList& messages);

  // Schedules a batch one interval from now, or (now) runs one at once; on
  // the socket thread, posting itself there from elsewhere.
  void DoScheduleSyncTask(bool now);
  void DoPostedScheduleSyncTask(bool now);
  void RunSyncMessages();
  void CancelSyncTaskLocked() REQUIRES(m_connectionLock);

  // Observers are called under the observers lock, one pass per event. With
  // none registered (many contexts have none while objects stream in) there
  // is nobody to tell and the lock is not taken: an observer registering at
  // the same time may or may not hear of the event, as with the lock.
  template <class... MethodArgs, class... Args>
  void NotifyObservers(void (RepContextCallback::*method)(MethodArgs...), const Args&... args) {
    if (!m_hasObservers.load(std::memory_order_acquire)) return;
    ScopeLocker locker(m_observersLock);
    m_observers.Invoke(method, args...);
  }

  // The first part of destruction, run by the last release.
  void Close();

  Lock m_objectsLock;
  Lock m_dirtyLock;
  // Where both are held, taken after the message controller's lock (the
  // queued-bytes reading and a batch's hand-over); never the other way.
  Lock m_messagesLock;
  Lock m_observersLock;
  // Guards the stream, the socket thread, the two connection flags and the
  // batch task.
  Lock m_connectionLock;
  CallbackSet<RepContextCallback> m_observers GUARDED_BY(m_observersLock);
  // Whether m_observers has any; written under the observers lock.
  std::atomic<bool> m_hasObservers{false};
  bool m_attached GUARDED_BY(m_connectionLock) = false;
  bool m_started GUARDED_BY(m_connectionLock) = false;
  // Changed with both the dirty and the messages lock held; read under
  // either. Touched only through the three functions below, which say so to
  // the thread-safety analysis (a field can name one guarding lock).
  bool m_suspended = false;
  bool IsSuspendedUnderDirtyLock() const REQUIRES(m_dirtyLock) { return m_suspended; }
  bool IsSuspendedUnderMessagesLock() const REQUIRES(m_messagesLock) { return m_suspended; }
  void SetSuspendedLocked(bool suspended) REQUIRES(m_dirtyLock, m_messagesLock) { m_suspended = suspended; }
  std::atomic<bool> m_closing{false};
  ObjectTable m_objects GUARDED_BY(m_objectsLock);
  ObjectTable m_placeholders GUARDED_BY(m_objectsLock);
  std::unordered_set<uint32_t> m_dyingIds GUARDED_BY(m_objectsLock);
  ObjectSet m_dirtyObjects GUARDED_BY(m_dirtyLock);
  ObjectSet m_dirtyWhileSuspended GUARDED_BY(m_dirtyLock);
  MessageList m_pendingMessages GUARDED_BY(m_messagesLock);
  MessageList m_heldMessages GUARDED_BY(m_messagesLock);
  // The package bytes in the two lists.
  uint64_t m_pendingBytes GUARDED_BY(m_messagesLock) = 0;
  uint64_t m_heldBytes GUARDED_BY(m_messagesLock) = 0;
  // The package bytes of a batch taken off the pending list and not yet in
  // the controller's queue: a budget reading the queue meanwhile still
  // counts them.
  uint64_t m_handingOverBytes GUARDED_BY(m_messagesLock) = 0;
  // Called between taking a batch off the list and handing it over.
  std::function<void()> m_handOverProbe;
  // The two lists by object, for cancelling one object's messages.
  RepMessageIndex m_pendingIndex GUARDED_BY(m_messagesLock);
  RepMessageIndex m_heldIndex GUARDED_BY(m_messagesLock);
  CancelList m_pendingCancels GUARDED_BY(m_messagesLock);
  SmartPointer<SocketStream> m_stream GUARDED_BY(m_connectionLock);
  SmartPointer<RepMessageController> m_messageController;
  SmartPointer<SocketThread> m_socketThread GUARDED_BY(m_connectionLock);
  // The scheduled batch; it holds a reference on the context while pending.
  // Scheduled and cancelled under the connection lock.
  PendingClosure m_syncTask GUARDED_BY(m_connectionLock);
  // A scheduling request is on its way to the socket thread.
  bool m_schedulePosted GUARDED_BY(m_connectionLock) = false;

  // The receive window: the listed objects of the records being applied,
  // looked up a window ahead under one objects lock, so that each record
  // reaches its object without a lock or reference of its own. While it is
  // open every object taken out of a table (or out of a closing context) is
  // kept in m_retired, so those found stay alive until it closes. The slots
  // and generation are the receiving thread's; m_windowOpen and m_retired
  // change under the objects lock, on the receiving thread for the flag.
  struct WindowSlot {
    uint32_t id = 0;
    uint32_t generation = 0;
    RepObject* object = nullptr;
  };
  // Slots by id: an id told ahead whose slot a later id takes before its
  // record is applied goes through FindRepObject's lock and references. With
  // changes to objects at random, about 2% of the records do at this size
  // (8% at 512 slots); the table is 32 KB.
  static constexpr size_t kWindowSlots = 2048;
  std::unique_ptr<WindowSlot[]> m_window;
  uint32_t m_windowGeneration = 0;
  bool m_windowOpen = false;
  std::vector<SmartPointer<RepObject>> m_retired;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
