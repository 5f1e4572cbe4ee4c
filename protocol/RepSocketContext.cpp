#include "protocol/RepSocketContext.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "protocol/RepConfig.h"
#include "protocol/RepDebug.h"
#include "protocol/RepSession.h"

namespace quorvex {

RepSocketContext* RepSocketContext::CreateSocketClientContext(int flags) {
  RepConfig* config = RepConfig::Instance();
  int interval = kDefaultReplicationInterval;
  int configuredInterval = 0;
  if (config->Query("REPLICATION_INTERVAL", configuredInterval)) {
    interval = configuredInterval;
    DebugStringPrintf("RepSocketContext uses REPLICATION_INTERVAL = %d", interval);
  }
  bool noCompression = (flags & kFlagNoDataCompression) != 0;
  bool configuredNoCompression = false;
  if (config->Query("NO_DATA_COMPRESSION", configuredNoCompression)) {
    noCompression = configuredNoCompression;
    DebugStringPrintf("RepSocketContext sets NO_DATA_COMPRESSION = %d", noCompression ? 1 : 0);
  }
  return new RepSocketContext(CONTEXT_TYPE_CLIENT, interval, noCompression);
}

RepSocketContext::RepSocketContext(ContextType type, int replicationInterval, bool noCompression)
    : RepContext(type, replicationInterval),
      m_messageController(new RepMessageController(this, noCompression)),
      m_socketThread(RepSession::GetDefaultThread()) {
  // Bound by the first batch, on the socket thread it was attached to.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

RepSocketContext::~RepSocketContext() = default;

void RepSocketContext::DeleteThis() const {
  RepSocketContext* self = const_cast<RepSocketContext*>(this);
  self->Close();
  SmartPointer<SocketThread> thread;
  {
    ScopeLocker locker(self->m_connectionLock);
    thread = self->m_socketThread;
  }
  // Tasks already posted there (batches scheduled by calls that overlapped
  // the close) still find the context; they see it closing and do nothing.
  if (thread) {
    // A closure dropped unrun frees the context too.
    struct Destroy {
      void operator()(RepSocketContext* context) const { delete context; }
    };
    thread->PostClosure(FROM_HERE, [owned = std::unique_ptr<RepSocketContext, Destroy>(self)] {});
  } else {
    delete self;
  }
}

void RepSocketContext::Close() {
  ObjectTable placeholders;
  ObjectTable objects;
  {
    ScopeLocker locker(m_objectsLock);
    m_closing.store(true, std::memory_order_release);
    placeholders.Swap(m_placeholders);
    objects.Swap(m_objects);
    m_dyingIds.clear();
    // A record being applied may still reach a listed object.
    if (m_windowOpen) {
      objects.ForEach([this](uint32_t, const SmartPointer<RepObject>& object) { m_retired.push_back(object); });
    }
  }
  {
    ScopeLocker locker(m_connectionLock);
    CancelSyncTaskLocked();
  }
  // Outside the objects lock: an object calls into the context with its own
  // lock held, and ContextDelete waits for that call to end. Afterwards no
  // object reaches this context any more.
  for (const SmartPointer<RepObject>& object : SortedById(placeholders)) object->ContextDelete(ChannelKey());
  placeholders.Clear();
  for (const SmartPointer<RepObject>& object : SortedById(objects)) object->ContextDelete(ChannelKey());
  objects.Clear();
  bool attached = false;
  {
    ScopeLocker locker(m_connectionLock);
    attached = m_attached;
  }
  // Otherwise the packet layer's outstanding read would keep the stream,
  // and itself, alive with nobody left to listen.
  if (attached) m_messageController->Detach();
  {
    ScopeLocker locker(m_dirtyLock);
    m_dirtyObjects.clear();
    m_dirtyWhileSuspended.clear();
  }
  {
    ScopeLocker locker(m_messagesLock);
    m_pendingMessages.clear();
    m_heldMessages.clear();
    m_pendingBytes = 0;
    m_heldBytes = 0;
    m_pendingIndex.Clear();
    m_heldIndex.Clear();
    m_pendingCancels.clear();
  }
  m_messageController->ResetCallback();
}

// Connection.

bool RepSocketContext::Attach(SocketStream* stream, bool autoStart) {
  if (!stream || m_closing.load(std::memory_order_acquire)) return false;
  {
    ScopeLocker locker(m_connectionLock);
    if (m_attached) return false;
    m_stream = stream;
    m_socketThread = stream->GetThread();
    QV_DETACH_FROM_SEQUENCE(m_sequence);
    m_attached = true;
    m_schedulePosted = false;
  }
  return autoStart ? Start() : true;
}

bool RepSocketContext::Start() {
  SmartPointer<SocketStream> stream;
  {
    ScopeLocker locker(m_connectionLock);
    if (!m_attached || m_started || !m_stream) return false;
    m_started = true;
    stream = m_stream;
  }
  m_messageController->Attach(stream.get());
  // Sends whatever collected before the start.
  DoScheduleSyncTask(false);
  return true;
}

bool RepSocketContext::Detach() {
  SmartPointer<SocketStream> stream;
  {
    ScopeLocker locker(m_connectionLock);
    if (!m_attached) return false;
    CancelSyncTaskLocked();
    m_socketThread = RepSession::GetDefaultThread();
    QV_DETACH_FROM_SEQUENCE(m_sequence);
    stream.swap(m_stream);
    m_attached = false;
    m_started = false;
    m_schedulePosted = false;
  }
  m_messageController->Detach();
  return true;
}

bool RepSocketContext::Reattach(SocketStream* stream) {
  if (!stream) return false;
  {
    ScopeLocker locker(m_connectionLock);
    if (!m_attached || !m_started) return false;
    m_stream = stream;
    m_socketThread = stream->GetThread();
    QV_DETACH_FROM_SEQUENCE(m_sequence);
    m_schedulePosted = false;
  }
  // After a transport error the controller holds no stream any more and
  // takes the new one with Attach; either way it resends what the peer has
  // not acknowledged.
  bool attached = m_messageController->Reattach(stream) || m_messageController->Attach(stream);
  // What collected during the outage leaves with the next batch.
  if (attached) DoScheduleSyncTask(false);
  return attached;
}

void RepSocketContext::TestConnection() {
  if (m_closing.load(std::memory_order_acquire)) return;
  QueueMessage(new RepSendHeartBeatMessage(), false);
  DoScheduleSyncTask(false);
}

void RepSocketContext::SuspendConnection(bool suspend) {
  if (m_closing.load(std::memory_order_acquire)) return;
  QueueMessage(new RepSendSuspendMessage(suspend), false);
  DoScheduleSyncTask(false);
}

void RepSocketContext::ShutdownConnection(Closure done) {
  if (m_closing.load(std::memory_order_acquire)) return;
  SmartPointer<RepSendMessage> message = new RepSendDisconnectMessage(kShutdownReason);
  if (done) message->SetCompletion(std::move(done));
  QueueMessage(message, false);
  DoScheduleSyncTask(false);
}

void RepSocketContext::RegisterCallback(RepContextCallback* callback) {
  ScopeLocker locker(m_observersLock);
  m_observers.Register(callback);
  m_hasObservers.store(!m_observers.IsEmpty(), std::memory_order_release);
}

void RepSocketContext::UnregisterCallback(RepContextCallback* callback) {
  ScopeLocker locker(m_observersLock);
  m_observers.Unregister(callback);
  m_hasObservers.store(!m_observers.IsEmpty(), std::memory_order_release);
}

// Objects.

SmartPointer<RepObject> RepSocketContext::NewObject(int priority) { return CreateLocalObject(priority, false); }

SmartPointer<RepObject> RepSocketContext::NewSuspendedObject(int priority) {
  return CreateLocalObject(priority, true);
}

SmartPointer<RepObject> RepSocketContext::CreateLocalObject(int priority, bool suspended) {
  SmartPointer<RepObject> object;
  bool closing = false;
  {
    ScopeLocker locker(m_objectsLock);
    const uint32_t objectId = GenerateObjectId();
    closing = m_closing.load(std::memory_order_acquire);
    // Made without announcing itself: its create is queued below, outside
    // the objects lock (an object's lock is never taken inside it, since
    // objects call into the context with their own lock held). A suspended
    // object only notes that its create is pending.
    object = new RepObject(this, suspended && !closing, objectId, priority, suspended && !closing);
    if (!closing) {
      if (m_windowOpen) RetireLocked(m_objects.Find(objectId));
      m_objects.Set(objectId, object);
    }
  }
  if (closing) {
    // Listed nowhere and announced to nobody.
    object->ContextDelete(ChannelKey());
    return object;
  }
  if (!suspended) SendObjectCreate(ChannelKey(), object);
  DoScheduleSyncTask(false);
  return object;
}

SmartPointer<RepObject> RepSocketContext::GetObject(uint32_t objectId) {
  ScopeLocker locker(m_objectsLock);
  if (m_closing.load(std::memory_order_acquire)) return nullptr;
  return m_objects.Find(objectId);
}

RepContext::ObjectList RepSocketContext::QueryObjectsByType(const PackValue& type) {
  std::vector<SmartPointer<RepObject>> objects;
  {
    ScopeLocker locker(m_objectsLock);
    if (m_closing.load(std::memory_order_acquire)) return {};
    objects = SortedById(m_objects);
  }
  // Each object's own lock is taken only after the objects lock is left:
  // an object calls into the context (and so into the objects lock) with
  // its lock held.
  ObjectList result;
  for (const SmartPointer<RepObject>& object : objects) {
    if (object->GetAttribute(RepObject::kTypeAttribute) == type) result.push_back(object);
  }
  return result;
}

void RepSocketContext::Flush() {
  if (m_closing.load(std::memory_order_acquire)) return;
  {
    ScopeLocker locker(m_connectionLock);
    if (!m_started) return;
  }
  DoScheduleSyncTask(true);
}

SocketThread* RepSocketContext::GetSocketThread() {
  ScopeLocker locker(m_connectionLock);
  return m_stream ? m_stream->GetThread() : nullptr;
}

SmartPointer<SocketStream> RepSocketContext::GetSocketStream() {
  ScopeLocker locker(m_connectionLock);
  return m_stream;
}

uint64_t RepSocketContext::GetQueuedSendBytes() {
  // Read in one step with the controller's count (its lock, then the
  // messages lock, as a hand-over takes them): a batch moving from the
  // pending list to the controller is counted on exactly one side.
  return m_messageController->GetQueuedBytes([this] {
    ScopeLocker locker(m_messagesLock);
    return m_pendingBytes + m_heldBytes + m_handingOverBytes;
  });
}

// What objects report.

void RepSocketContext::DirtyObject(RepObjectChannelKey, SmartPointer<RepObject> object) {
  if (!object || m_closing.load(std::memory_order_acquire)) return;
  {
    ScopeLocker locker(m_dirtyLock);
    (IsSuspendedUnderDirtyLock() ? m_dirtyWhileSuspended : m_dirtyObjects).insert(object);
  }
  DoScheduleSyncTask(false);
}

void RepSocketContext::SendObjectCreate(RepObjectChannelKey, SmartPointer<RepObject> object) {
  if (!object || m_closing.load(std::memory_order_acquire)) return;
  SmartPointer<RepSendCreateMessage> message =
      new RepSendCreateMessage(object->GetPriority(), object->GetObjectId());
  for (const auto& [attribute, value] : object->TakeChangedAttributes(ChannelKey())) {
    if (attribute.IsNamed()) {
      message->SetAttribute(attribute.GetName(), value);
    } else {
      message->SetAttribute(attribute.GetKey(), value);
    }
  }
  QueueMessage(message, true);
  DoScheduleSyncTask(false);
}

void RepSocketContext::SendObjectPackage(RepObjectChannelKey, SmartPointer<RepObject> object, BlockStream* package, unsigned int priority,
                                         const RepMessageProfileData* profile) {
  if (!object || m_closing.load(std::memory_order_acquire)) {
    delete package;
    return;
  }
  const uint64_t bytes = package->GetSize();
  SmartPointer<RepSendMessage> message =
      new RepSendPackageMessage(static_cast<int>(priority), object->GetObjectId(), package);
  delete package;
  if (RepDebug::Instance()->ProfilePackageTransmitionDelay()) {
    if (profile) message->SetProfileData(*profile);
    message->SetProfileTimestamp(RepMessage::PROFILE_EVENT_SEND_TO_CONTEXT, GetTickTimestamp());
  }
  bool sendNow = false;
  {
    ScopeLocker locker(m_messagesLock);
    if (priority == 0 && !IsSuspendedUnderMessagesLock()) {
      sendNow = true;
    } else {
      AppendLocked(message, IsSuspendedUnderMessagesLock(), bytes);
    }
  }
  if (sendNow) {
    m_messageController->SendMessage(message);
  } else {
    DoScheduleSyncTask(false);
  }
}

void RepSocketContext::SendObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) {
  if (!object || m_closing.load(std::memory_order_acquire)) return;
  const uint32_t objectId = object->GetObjectId();
  const int priority = object->GetPriority();
  const int maxPriority = object->GetMaxPriority();
  {
    ScopeLocker locker(m_messagesLock);
    if (priority == maxPriority) {
      AppendLocked(new RepSendDeleteMessage(priority, objectId), IsSuspendedUnderMessagesLock());
    } else {
      // The peer drops the id's traffic between the two deletes; what this
      // side still holds for it above its own priority need not go at all.
      // The controller's queues are cleared by the batch that hands over
      // the deletes, right before it does: a cancel posted from here could
      // run after that batch and cancel the closing delete itself.
      m_pendingCancels.emplace_back(objectId, priority);
      // Cancelled here, they are dropped where they are handed over.
      m_pendingIndex.CancelAbove(objectId, priority);
      m_heldIndex.CancelAbove(objectId, priority);
      AppendLocked(new RepSendDeleteMessage(priority, objectId, true), IsSuspendedUnderMessagesLock());
      AppendLocked(new RepSendDeleteMessage(maxPriority, objectId, false), IsSuspendedUnderMessagesLock());
    }
  }
  {
    ScopeLocker locker(m_objectsLock);
    if (m_objects.Find(objectId) == object.get()) RetireLocked(m_objects.Take(objectId));
  }
  DoScheduleSyncTask(false);
}

void RepSocketContext::InternalObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) {
  if (!object) return;
  ScopeLocker locker(m_objectsLock);
  if (m_objects.Find(object->GetObjectId()) == object.get()) RetireLocked(m_objects.Take(object->GetObjectId()));
}

void RepSocketContext::SendObjectAddRef(RepObjectChannelKey, SmartPointer<RepObject> object) {
  if (!object || m_closing.load(std::memory_order_acquire)) return;
  QueueMessage(new RepSendAddRefMessage(object->GetPriority(), object->GetObjectId()), true);
  DoScheduleSyncTask(false);
}

void RepSocketContext::SendObjectRelease(RepObjectChannelKey, SmartPointer<RepObject> object) {
  if (!object || m_closing.load(std::memory_order_acquire)) return;
  QueueMessage(new RepSendReleaseMessage(object->GetPriority(), object->GetObjectId()), true);
  DoScheduleSyncTask(false);
}

void RepSocketContext::SyncObject(RepObjectChannelKey, SmartPointer<RepObject>) {}

void RepSocketContext::QueueMessage(const SmartPointer<RepSendMessage>& message, bool holdable) {
  ScopeLocker locker(m_messagesLock);
  AppendLocked(message, holdable && IsSuspendedUnderMessagesLock());
}

void RepSocketContext::AppendLocked(const SmartPointer<RepSendMessage>& message, bool held, uint64_t bytes) {
  (held ? m_heldBytes : m_pendingBytes) += bytes;
  (held ? m_heldMessages : m_pendingMessages).push_back(message);
  (held ? m_heldIndex : m_pendingIndex).Add(message);
}

// Batches.

void RepSocketContext::DoScheduleSyncTask(bool now) {
  if (m_closing.load(std::memory_order_acquire)) return;
  {
    ScopeLocker locker(m_connectionLock);
    if (!m_socketThread) return;
    // Nothing is sent before the start, nor without a stream: Start and
    // Reattach schedule a batch for what collects meanwhile.
    if (!m_stream || !m_started) return;
    if (!m_socketThread->IsCurrentThread()) {
      // A scheduled batch (or a request on its way) takes this work too.
      if (!now && (m_syncTask.IsPending() || m_schedulePosted)) return;
      if (!now) m_schedulePosted = true;
      m_socketThread->PostClosure(FROM_HERE, BindSmart(this, &RepSocketContext::DoPostedScheduleSyncTask, now));
      return;
    }
    if (!now) {
      if (m_syncTask.IsPending()) return;
      m_socketThread->PostDelayedClosure(
          FROM_HERE, m_syncTask.Wrap(BindSmart(this, &RepSocketContext::RunSyncMessages)),
          static_cast<uint32_t>(std::max(GetReplicationInterval(), 0)));
      return;
    }
    CancelSyncTaskLocked();
  }
  RunSyncMessages();
}

void RepSocketContext::DoPostedScheduleSyncTask(bool now) {
  if (!now) {
    ScopeLocker locker(m_connectionLock);
    m_schedulePosted = false;
  }
  DoScheduleSyncTask(now);
}

void RepSocketContext::CancelSyncTaskLocked() { m_syncTask.Cancel(); }

void RepSocketContext::RunSyncMessages() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_closing.load(std::memory_order_acquire)) return;
  {
    ScopeLocker locker(m_connectionLock);
    if (!m_started || !m_stream) return;
  }
  ObjectSet dirty;
  {
    ScopeLocker locker(m_dirtyLock);
    dirty.swap(m_dirtyObjects);
  }
  MessageList messages;
  CancelList cancels;
  uint64_t handingOver = 0;
  {
    ScopeLocker locker(m_messagesLock);
    messages.swap(m_pendingMessages);
    handingOver = m_pendingBytes;
    m_handingOverBytes += handingOver;
    m_pendingBytes = 0;
    m_pendingIndex.Clear();
    cancels.swap(m_pendingCancels);
  }
  if (!cancels.empty()) m_messageController->RemoveObjectLowPriorityMessages(cancels.data(), cancels.size());
  if (m_handOverProbe && !messages.empty()) m_handOverProbe();
  // Queued messages reach the controller before the batch's attribute
  // messages.
  // The batch stops counting here once the controller counts it.
  const auto handedOver = [this, handingOver] {
    if (handingOver == 0) return;
    ScopeLocker locker(m_messagesLock);
    m_handingOverBytes -= std::min(handingOver, m_handingOverBytes);
  };
  if (messages.empty() || !m_messageController->SendMessages(messages, handedOver)) handedOver();
  if (dirty.empty() && messages.empty()) return;
  for (const SmartPointer<RepObject>& object : dirty) object->ReplicateChanges(ChannelKey(), m_messageController.get());
  DoScheduleSyncTask(false);
}

// Received messages.

SmartPointer<RepObject> RepSocketContext::FindRepObject(uint32_t objectId) {
  // Paid once per received message; nothing in the scope can free the
  // context, so the lock is held without references on its core.
  HeldScopeLocker locker(m_objectsLock);
  if (m_closing.load(std::memory_order_acquire)) return nullptr;
  if (RepObject* object = m_objects.Find(objectId)) return object;
  if (!m_dyingIds.empty() && m_dyingIds.count(objectId)) return nullptr;
  if (RepObject* placeholder = m_placeholders.Find(objectId)) return placeholder;
  SmartPointer<RepObject> object = new RepObject(this, false, objectId, kPlaceholderPriority, false);
  m_placeholders.Set(objectId, object);
  return object;
}

std::vector<SmartPointer<RepObject>> RepSocketContext::SortedById(const ObjectTable& table) {
  std::vector<SmartPointer<RepObject>> objects;
  objects.reserve(table.Size());
  table.ForEach([&](uint32_t, const SmartPointer<RepObject>& object) { objects.push_back(object); });
  std::sort(objects.begin(), objects.end(), [](const SmartPointer<RepObject>& a, const SmartPointer<RepObject>& b) {
    return a->GetObjectId() < b->GetObjectId();
  });
  return objects;
}

SmartPointer<RepObject> RepSocketContext::FindListedObject(uint32_t objectId) {
  ScopeLocker locker(m_objectsLock);
  if (m_closing.load(std::memory_order_acquire)) return nullptr;
  return m_objects.Find(objectId);
}

void RepSocketContext::OnMessageControllerHasError(int error) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<SocketStream> stream;
  {
    ScopeLocker locker(m_connectionLock);
    if (!m_stream) return;
    CancelSyncTaskLocked();
    // Attached and started stay set: Reattach continues the session.
    stream.swap(m_stream);
  }
  stream = nullptr;
  NotifyObservers(&RepContextCallback::OnContextDisconnected, static_cast<RepContext*>(this), error);
}

void RepSocketContext::OnMessageControllerSetAttribute(uint32_t objectId, const std::string& name,
                                                       const PackValue& value) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<RepObject> object = FindRepObject(objectId);
  if (object) object->RemoteSetAttribute(ChannelKey(), RepObject::Attribute(name), value, false);
}

void RepSocketContext::OnMessageControllerSetAttribute(uint32_t objectId, int32_t key, const PackValue& value) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<RepObject> object = FindRepObject(objectId);
  if (object) object->RemoteSetAttribute(ChannelKey(), RepObject::Attribute(key), value, false);
}

void RepSocketContext::OnMessageControllerSetAttributes(uint32_t objectId, const RepAttributeRecord* records,
                                                        size_t count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (RepObject* listed = WindowObject(objectId)) {
    if (!m_closing.load(std::memory_order_acquire)) listed->RemoteSetAttributes(ChannelKey(), records, count);
    return;
  }
  SmartPointer<RepObject> object = FindRepObject(objectId);
  if (object) object->RemoteSetAttributes(ChannelKey(), records, count);
}

void RepSocketContext::OnMessageControllerReceivePackage(uint32_t objectId, BlockStream& package,
                                                         RepMessageProfileData* profile) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<RepObject> object = FindRepObject(objectId);
  if (object) object->RemoteSendPackage(ChannelKey(), package, profile);
}

void RepSocketContext::OnMessageControllerCreateObject(uint32_t objectId, int32_t priority) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (priority < 0 || priority > RepObject::kMaxPriority) {
    DebugStringPrintf("RepSocketContext::OnMessageControllerCreateObject() invalid priority. objectId=%u, priority=%d",
                      objectId, priority);
    priority = priority < 0 ? 0 : RepObject::kMaxPriority;
  }
  // The placeholder takes the create's priority before it is listed, and
  // outside the objects lock: an object's lock is never taken inside it.
  // Nothing in these scopes can free the context: no references are taken
  // on the lock's core.
  SmartPointer<RepObject> placeholder;
  {
    HeldScopeLocker locker(m_objectsLock);
    if (m_closing.load(std::memory_order_acquire)) return;
    placeholder = m_placeholders.Find(objectId);
  }
  if (placeholder) placeholder->SetPriority(ChannelKey(), priority);
  SmartPointer<RepObject> object;
  {
    HeldScopeLocker locker(m_objectsLock);
    if (m_closing.load(std::memory_order_acquire)) return;
    if (SmartPointer<RepObject> listed = m_placeholders.Take(objectId)) {
      if (m_windowOpen) RetireLocked(m_objects.Find(objectId));
      m_objects.Set(objectId, listed);
    } else if (!m_objects.Contains(objectId)) {
      m_objects.Set(objectId, new RepObject(this, false, objectId, priority, false));
    }
    object = m_objects.Find(objectId);
  }
  ActionBeforeOnMessageCreateObject(object);
  NotifyObservers(&RepContextCallback::OnObjectCreated, static_cast<RepContext*>(this), object);
}

void RepSocketContext::OnMessageControllerCreateObjectWithAttributes(uint32_t objectId, int32_t priority,
                                                                    const RepAttributeRecord* records, size_t count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // The records, then the create, as two events (this class's handling: a
  // subclass that hooks these calls has seen this one already).
  auto separately = [&] {
    if (count > 0) RepSocketContext::OnMessageControllerSetAttributes(objectId, records, count);
    RepSocketContext::OnMessageControllerCreateObject(objectId, priority);
  };
  if (count == 0 || priority < 0 || priority > RepObject::kMaxPriority) return separately();
  // The usual create, of an id neither listed, waiting in a placeholder nor
  // dying: the object is made and filled as its placeholder would have been,
  // before anyone can see it, and listed in one lock round.
  SmartPointer<RepObject> object = new RepObject(this, false, objectId, kPlaceholderPriority, false);
  object->RemoteFillUnlisted(ChannelKey(), priority, records, count);
  bool listed = false;
  bool closing = false;
  {
    HeldScopeLocker locker(m_objectsLock);
    closing = m_closing.load(std::memory_order_acquire);
    if (!closing && !m_objects.Contains(objectId) && !m_placeholders.Contains(objectId) &&
        (m_dyingIds.empty() || !m_dyingIds.count(objectId))) {
      m_objects.Set(objectId, object);
      listed = true;
    }
  }
  if (!listed) {
    // Nobody ever saw it.
    object->ContextDelete(ChannelKey());
    if (!closing) separately();
    return;
  }
  ActionBeforeOnMessageCreateObject(object);
  NotifyObservers(&RepContextCallback::OnObjectCreated, static_cast<RepContext*>(this), object);
}

void RepSocketContext::ActionBeforeOnMessageCreateObject(SmartPointer<RepObject>) {}

void RepSocketContext::OnMessageControllerDeleteObject(uint32_t objectId, bool flag) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<RepObject> object;
  {
    ScopeLocker locker(m_objectsLock);
    if (m_closing.load(std::memory_order_acquire)) return;
    if (flag) {
      m_dyingIds.insert(objectId);
    } else {
      m_dyingIds.erase(objectId);
    }
    object = m_objects.Take(objectId);
    if (!object) object = m_placeholders.Take(objectId);
    RetireLocked(object);
  }
  ForgetWindowObject(objectId);
  if (object) object->RemoteDelete(ChannelKey());
}

void RepSocketContext::OnMessageControllerAddRefObject(uint32_t objectId) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<RepObject> object = FindListedObject(objectId);
  if (object) object->RemoteObjectAddRef(ChannelKey());
}

void RepSocketContext::OnMessageControllerReleaseObject(uint32_t objectId) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<RepObject> object = FindListedObject(objectId);
  // The last release takes the object out of the table.
  ForgetWindowObject(objectId);
  if (object) object->RemoteObjectRelease(ChannelKey());
}

void RepSocketContext::OnMessageControllerCheckHeartbeat(uint32_t clock) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_closing.load(std::memory_order_acquire)) return;
  // Answered with the next batch, suspended or not.
  QueueMessage(new RepSendAliveMessage(clock), false);
  DoScheduleSyncTask(false);
}

void RepSocketContext::OnMessageControllerDidSuspend(bool suspend) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (suspend) {
    {
      ScopeLocker dirtyLocker(m_dirtyLock);
      ScopeLocker messagesLocker(m_messagesLock);
      if (IsSuspendedUnderMessagesLock()) return;
      SetSuspendedLocked(true);
    }
    NotifyObservers(&RepContextCallback::OnContextSuspended, static_cast<RepContext*>(this), true);
    return;
  }
  {
    // The held work joins the normal flow and the flag clears in one step,
    // so that nothing can be held after the move and stay behind.
    ScopeLocker dirtyLocker(m_dirtyLock);
    ScopeLocker messagesLocker(m_messagesLock);
    if (!IsSuspendedUnderMessagesLock()) return;
    m_dirtyObjects.insert(m_dirtyWhileSuspended.begin(), m_dirtyWhileSuspended.end());
    m_dirtyWhileSuspended.clear();
    m_pendingMessages.splice(m_pendingMessages.end(), m_heldMessages);
    m_pendingBytes += m_heldBytes;
    m_heldBytes = 0;
    m_pendingIndex.Absorb(m_heldIndex);
    SetSuspendedLocked(false);
  }
  // At once: a priority-0 package sent after the resume must not overtake
  // one held during the suspension.
  DoScheduleSyncTask(true);
  NotifyObservers(&RepContextCallback::OnContextSuspended, static_cast<RepContext*>(this), false);
}

void RepSocketContext::OnMessageControllerReportRoundTripDelay(int milliseconds) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  NotifyObservers(&RepContextCallback::OnContextUpdateRoundTripDelay, static_cast<RepContext*>(this), milliseconds);
}

void RepSocketContext::OnMessageControllerReportObjectDataUsage(uint32_t, unsigned long) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
}

void RepSocketContext::OnMessageControllerReportRawDataUsage(unsigned long) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
}

void RepSocketContext::OnMessageControllerWillReceiveForObjects(const uint32_t* objectIds, size_t count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Object lookups miss the cache when a batch touches objects at random:
  // all slots are requested first, then all objects, so that the misses
  // overlap instead of coming one per message.
  HeldScopeLocker locker(m_objectsLock);
  if (m_closing.load(std::memory_order_acquire)) return;
  if (!m_windowOpen) {
    if (!m_window) m_window = std::make_unique<WindowSlot[]>(kWindowSlots);
    if (++m_windowGeneration == 0) {
      // Slots of 2^32 windows ago would look current.
      for (size_t i = 0; i < kWindowSlots; ++i) m_window[i] = WindowSlot();
      m_windowGeneration = 1;
    }
    m_windowOpen = true;
  }
  for (size_t i = 0; i < count; ++i) m_objects.PrefetchSlot(objectIds[i]);
  for (size_t i = 0; i < count; ++i) {
    RepObject* object = m_objects.Find(objectIds[i]);
    if (!object) continue;
    object->Prefetch();
    m_window[objectIds[i] & (kWindowSlots - 1)] = WindowSlot{objectIds[i], m_windowGeneration, object};
  }
}

void RepSocketContext::OnMessageControllerDidReceiveForObjects() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (!m_windowOpen) return;
  std::vector<SmartPointer<RepObject>> retired;
  {
    HeldScopeLocker locker(m_objectsLock);
    m_windowOpen = false;
    retired.swap(m_retired);
  }
  // Released outside the lock: the last reference destroys an object.
}

void RepSocketContext::ForgetWindowObject(uint32_t objectId) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (!m_windowOpen) return;
  WindowSlot& slot = m_window[objectId & (kWindowSlots - 1)];
  if (slot.id == objectId) slot.object = nullptr;
}

void RepSocketContext::RetireLocked(SmartPointer<RepObject> object) {
  if (m_windowOpen && object) m_retired.push_back(std::move(object));
}

// Test hooks.

size_t RepSocketContext::CountUncancelled(const MessageList& messages) {
  size_t count = 0;
  for (const SmartPointer<RepSendMessage>& message : messages) count += message->IsCancelled() ? 0 : 1;
  return count;
}

bool RepSocketContext::IsSyncScheduledForTesting() {
  ScopeLocker locker(m_connectionLock);
  return m_syncTask.IsPending();
}

size_t RepSocketContext::GetPendingMessageCountForTesting() {
  ScopeLocker locker(m_messagesLock);
  return CountUncancelled(m_pendingMessages);
}

size_t RepSocketContext::GetHeldMessageCountForTesting() {
  ScopeLocker locker(m_messagesLock);
  return CountUncancelled(m_heldMessages);
}

size_t RepSocketContext::GetDirtyObjectCountForTesting() {
  ScopeLocker locker(m_dirtyLock);
  return m_dirtyObjects.size() + m_dirtyWhileSuspended.size();
}

bool RepSocketContext::HasPlaceholderForTesting(uint32_t objectId) {
  ScopeLocker locker(m_objectsLock);
  return m_placeholders.Contains(objectId);
}

bool RepSocketContext::IsDyingForTesting(uint32_t objectId) {
  ScopeLocker locker(m_objectsLock);
  return m_dyingIds.count(objectId) != 0;
}

}  // namespace quorvex
