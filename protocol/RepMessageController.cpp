#include "protocol/RepMessageController.h"

#include <algorithm>
#include <cstring>

#include "base/net/SocketStream.h"
#include "base/system/PlatformUtil.h"
#include "protocol/RepDebug.h"
#include "protocol/RepMessageQueue.h"
#include "protocol/RepSession.h"

namespace quorvex {

namespace {

bool Profiling() { return RepDebug::Instance()->ProfilePackageTransmitionDelay(); }

bool ValidPriority(int priority) { return priority >= 0 && priority < RepMessage::kPriorityCount; }

// Reads one attribute record; false when it is cut short or its value is
// not a valid tagged value.
bool ReadAttributeRecord(BlockStream::Iterator& it, RepAttributeRecord& record) {
  uint8_t length = 0;
  it >> length;
  if (it.HasParseError()) return false;
  record.named = length > 0;
  if (record.named) {
    record.name.resize(length);
    if (!it.GetData(record.name.data(), length)) return false;
  } else {
    it >> record.key;
    if (it.HasParseError()) return false;
  }
  it >> record.value;
  return !it.HasParseError();
}

// Reads a profile tag list up to its 0 event; false when it ends first.
bool ReadTagList(BlockStream::Iterator& it, RepMessageProfileData& profile, bool tagEvent, uint32_t& pairs) {
  pairs = 0;
  for (;;) {
    uint8_t event = 0;
    it >> event;
    if (it.HasParseError()) return false;
    if (event == 0) return true;
    uint32_t value = 0;
    it >> value;
    if (it.HasParseError()) return false;
    if (tagEvent && event == RepMessage::kProfileTagEvent) {
      profile.SetTag(value);
    } else {
      profile.SetTimestamp(static_cast<RepMessage::ProfileEvent>(event), TickTimestamp(value));
    }
    ++pairs;
  }
}

}  // namespace

// A reference to the callback's owner for the calls of one received message
// or error report. Refused once the owner's last reference is gone: its
// destruction may be under way on another thread, and nothing may reach it.
class RepMessageController::OwnerHold {
 public:
  explicit OwnerHold(RepMessageController* controller) {
    ScopeLocker locker(controller->m_lock);
    if (!controller->m_callback.load(std::memory_order_relaxed) || !controller->m_callbackOwner) return;
    m_owner = SmartPointer<const SmartObjectBase>::TryTake(controller->m_callbackOwner);
    m_refused = !m_owner;
  }
  OwnerHold(const OwnerHold&) = delete;
  OwnerHold& operator=(const OwnerHold&) = delete;

  bool Refused() const { return m_refused; }

 private:
  // The last reference may go with the hold, outside the controller's lock.
  SmartPointer<const SmartObjectBase> m_owner;
  bool m_refused = false;
};

// Bytes the block does not own, lent for as long as one record is parsed.
class RepMessageController::LentBlock final : public BlockStream::Block {
 public:
  void Lend(const uint8_t* data, uint32_t size) {
    m_data = const_cast<uint8_t*>(data);
    m_size = size;
  }
};

RepMessageController::RepMessageController(RepMessageControllerCallback* callback, bool noCompression)
    : m_callback(callback),
      m_callbackOwner(callback ? callback->GetCallbackOwner() : nullptr),
      m_noCompression(noCompression),
      m_reportsUsage(callback && callback->TakesDataUsageReports()),
      m_thread(RepSession::GetDefaultThread()),
      m_sendQueue(std::make_unique<RepSendMessagePriorityQueue>(RepMessage::kPriorityCount,
                                                                noCompression ? 0 : kCompressionBound)) {
  m_packetController = new RepPacketController(this);
  m_lentBlock = new LentBlock;
  m_lent.PushBack(m_lentBlock);
  m_packetLentBlock = new LentBlock;
  m_packetLent.PushBack(m_packetLentBlock);
  // Each channel's inflater is made when its first jumbo message arrives.
  if (!noCompression) m_decompressQueues.resize(kCompressionBound);
  // Bound on its first send, on the thread of the stream it was attached to.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

RepMessageController::~RepMessageController() {
  m_packetController->ResetCallback();
  // The stream's pending read keeps the packet layer alive, and the packet
  // layer the stream: a detach ends both.
  m_packetController->Detach();
  m_sendQueue.reset();
  m_decompressQueues.clear();
}

void RepMessageController::ResetCallback() {
  ScopeLocker locker(m_lock);
  m_callback = nullptr;
  m_callbackOwner = nullptr;
}

RepMessageControllerCallback* RepMessageController::GetCallback() {
  return m_callback.load(std::memory_order_acquire);
}

SmartPointer<SocketThread> RepMessageController::GetThread() {
  ScopeLocker locker(m_lock);
  return m_thread;
}

bool RepMessageController::IsOnThread() {
  ScopeLocker locker(m_lock);
  return m_thread && m_thread->IsCurrentThread();
}

bool RepMessageController::Attach(SocketStream* stream) {
  if (!stream) return false;
  ScopeLocker locker(m_lock);
  if (m_stream) return false;
  m_stream = stream;
  m_thread = stream->GetThread();
  QV_DETACH_FROM_SEQUENCE(m_sequence);
  m_receiveBroken = false;
  return m_packetController->Attach(stream);
}

bool RepMessageController::Detach() {
  ScopeLocker locker(m_lock);
  if (!m_stream) return false;
  m_packetController->Detach();
  m_thread = RepSession::GetDefaultThread();
  QV_DETACH_FROM_SEQUENCE(m_sequence);
  m_stream = nullptr;
  return true;
}

bool RepMessageController::Reattach(SocketStream* stream) {
  if (!stream) return false;
  ScopeLocker locker(m_lock);
  // A transport error has already let the stream go: the new one is
  // attached, and the packet layer resends what the peer has not seen.
  if (!m_stream) return Attach(stream);
  m_stream = stream;
  m_thread = stream->GetThread();
  QV_DETACH_FROM_SEQUENCE(m_sequence);
  m_receiveBroken = false;
  m_packetController->Reattach(stream);
  return true;
}

void RepMessageController::PushMessage(const SmartPointer<RepSendMessage>& message) {
  // Cancelled on its way here: nothing of it has gone out.
  if (message->IsCancelled()) {
    m_sendQueue->Forget(message);
    return;
  }
  if (Profiling()) message->SetProfileTimestamp(RepMessage::PROFILE_EVENT_SEND_TO_CONTROLLER, GetTickTimestamp());
  m_sendQueue->PushBack(message);
  m_sendQueueGrew.store(true, std::memory_order_relaxed);
}

bool RepMessageController::SendMessage(SmartPointer<RepSendMessage> message) {
  if (!message || !ValidPriority(message->GetPriority())) return false;
  // From another thread the task is posted after the lock is released: a
  // post wakes the socket thread, and a caller preempted there must not keep
  // that thread waiting for the lock.
  SmartPointer<SocketThread> postTo;
  Closure task;
  bool onThread = false;
  {
    ScopeLocker locker(m_lock);
    if (!m_thread || !m_thread->IsCurrentThread()) {
      if (!m_thread) return true;
      if (message->GetPriority() == kUrgentPriority && m_onTheWay == 0) {
        // Queued at once: a packet being framed on the socket thread right
        // now is followed by this one, rather than by the rest of its batch
        // and a task hop. Nothing handed over earlier is still on its way,
        // so the order of hand-over is kept.
        PushMessage(message);
        if (!m_sendPosted) {
          m_sendPosted = true;
          postTo = m_thread;
          task = BindSmart(this, &RepMessageController::DoPostedSend);
        }
      } else {
        m_sendQueue->NoteOnItsWay(message);
        ++m_onTheWay;
        m_onTheWayBytes += CountOnItsWay(*message);
        postTo = m_thread;
        task = [self = SmartPointer<RepMessageController>(this), message] { self->DoPostedMessage(message); };
      }
    } else {
      PushMessage(message);
      onThread = true;
    }
  }
  if (postTo) postTo->PostClosure(FROM_HERE, std::move(task));
  if (onThread) DoSendMessage();
  return true;
}

void RepMessageController::DoPostedMessage(const SmartPointer<RepSendMessage>& message) {
  {
    ScopeLocker locker(m_lock);
    if (!m_thread || !m_thread->IsCurrentThread()) {
      // The controller moved to another stream's thread meanwhile: the
      // message goes on there, still on its way.
      if (m_thread) {
        m_thread->PostClosure(FROM_HERE, [self = SmartPointer<RepMessageController>(this), message] {
          self->DoPostedMessage(message);
        });
      } else {
        m_onTheWayBytes -= std::min<uint64_t>(message->GetQueuedBytes(), m_onTheWayBytes);
      }
      return;
    }
    // Arrives and is queued under one hold of the lock, so that an urgent
    // message queued at once from another thread never overtakes it.
    --m_onTheWay;
    m_onTheWayBytes -= std::min<uint64_t>(message->GetQueuedBytes(), m_onTheWayBytes);
    PushMessage(message);
  }
  DoSendMessage();
}

void RepMessageController::DoPostedSend() {
  {
    ScopeLocker locker(m_lock);
    m_sendPosted = false;
    if (!m_thread || !m_thread->IsCurrentThread()) {
      // The controller moved to another stream's thread meanwhile.
      if (m_thread) {
        m_sendPosted = true;
        m_thread->PostClosure(FROM_HERE, BindSmart(this, &RepMessageController::DoPostedSend));
      }
      return;
    }
  }
  DoSendMessage();
}

bool RepMessageController::SendMessages(const std::list<SmartPointer<RepSendMessage>>& messages,
                                       const std::function<void()>& counted) {
  if (messages.empty()) return false;
  SmartPointer<SocketThread> postTo;
  {
    ScopeLocker locker(m_lock);
    if (!m_thread || !m_thread->IsCurrentThread()) {
      if (!m_thread) {
        if (counted) counted();
        return true;
      }
      for (const SmartPointer<RepSendMessage>& message : messages) {
        if (!message) continue;
        m_sendQueue->NoteOnItsWay(message);
        ++m_onTheWay;
        m_onTheWayBytes += CountOnItsWay(*message);
      }
      if (counted) counted();
      postTo = m_thread;
    }
  }
  if (postTo) {
    // Posted outside the lock, as in SendMessage.
    postTo->PostClosure(FROM_HERE, BindSmart(this, &RepMessageController::DoSendMessages, messages, true,
                                             std::function<void()>()));
    return true;
  }
  DoSendMessages(messages, false, counted);
  return true;
}

void RepMessageController::DoSendMessages(const std::list<SmartPointer<RepSendMessage>>& messages, bool posted,
                                          const std::function<void()>& counted) {
  {
    ScopeLocker locker(m_lock);
    if (!m_thread || !m_thread->IsCurrentThread()) {
      // The controller moved to another stream's thread meanwhile: a posted
      // batch stays on its way; one handed over here goes on its way now.
      if (m_thread) {
        if (!posted) {
          for (const SmartPointer<RepSendMessage>& message : messages) {
            if (!message) continue;
            m_sendQueue->NoteOnItsWay(message);
            ++m_onTheWay;
            m_onTheWayBytes += CountOnItsWay(*message);
          }
        }
        m_thread->PostClosure(FROM_HERE, BindSmart(this, &RepMessageController::DoSendMessages, messages, true,
                                                   std::function<void()>()));
      } else if (posted) {
        for (const SmartPointer<RepSendMessage>& message : messages) {
          if (message) m_onTheWayBytes -= std::min<uint64_t>(message->GetQueuedBytes(), m_onTheWayBytes);
        }
      }
      if (counted) counted();
      return;
    }
    for (const SmartPointer<RepSendMessage>& message : messages) {
      if (!message) continue;
      if (posted) {
        --m_onTheWay;
        m_onTheWayBytes -= std::min<uint64_t>(message->GetQueuedBytes(), m_onTheWayBytes);
      }
      if (ValidPriority(message->GetPriority())) {
        PushMessage(message);
      } else {
        m_sendQueue->Forget(message);
      }
    }
    if (counted) counted();
  }
  DoSendMessage();
}

void RepMessageController::RemoveObjectLowPriorityMessages(uint32_t objectId, int priority) {
  // Called once per deleted object: the caller holds the controller, so the
  // lock is held without references on its core.
  HeldScopeLocker locker(m_lock);
  // Reaches the messages still on their way as well.
  m_sendQueue->RemoveByObjectIdAndPriority(objectId, priority);
}

void RepMessageController::RemoveObjectLowPriorityMessages(const std::pair<uint32_t, int>* cancels, size_t count) {
  // The lock is let go between batches, so that a message handed over
  // meanwhile from another thread waits no longer.
  for (size_t done = 0; done < count;) {
    const size_t batch = std::min(kCancelBatch, count - done);
    HeldScopeLocker locker(m_lock);
    m_sendQueue->RemoveByObjectIdAndPriority(cancels + done, batch);
    done += batch;
  }
}

uint64_t RepMessageController::GetQueuedBytes(const std::function<uint64_t()>& also) {
  ScopeLocker locker(m_lock);
  return (m_sendQueue ? m_sendQueue->QueuedBytes() : 0) + m_onTheWayBytes + (also ? also() : 0);
}

void RepMessageController::DoSendMessage() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Packets are framed in runs, each from the most urgent message at that
  // moment, until the packet layer's batch is full; then it is written. A
  // run ends with its message, or as soon as another message is queued. A
  // batch also ends where a less urgent message would follow a more urgent
  // one, so that urgent packets go out without waiting for bulk data to be
  // framed behind them.
  int framedPriority = -1;
  // The message being framed, held while it is framed outside the lock; a
  // reference is taken once per message rather than once per run.
  SmartPointer<RepSendMessage> message;
  for (;;) {
    bool found = false;
    {
      // Once per run of packets: every caller holds the controller (the
      // packet layer's callback hold, a bound task, or the caller of
      // SendMessage), so the lock is held without references on its core.
      HeldScopeLocker locker(m_lock);
      m_sendQueueGrew.store(false, std::memory_order_relaxed);
      // Whether the packet layer takes packets now is asked by SendPackets
      // below, under its own lock: asking here as well would take that lock
      // twice for every run.
      for (;;) {
        const SmartPointer<RepSendMessage>& front = m_sendQueue->Front();
        if (!front) break;
        // A cancelled message is dropped only while none of it is on the
        // wire; the rest of a started one must follow, or the peer would
        // append the channel's next message to it.
        if (front->IsSendEOD() || (front->IsCancelled() && front->IsSendBOD())) {
          m_sendQueue->PopFront();
          continue;
        }
        if (message != front) message = front;
        found = true;
        break;
      }
    }
    if (!found) break;
    if (framedPriority >= 0 && message->GetPriority() > framedPriority) break;
    // Outside the lock: the stream reports its traffic to observers that may
    // take their own locks. The flush below writes what the runs gathered,
    // so the packet layer posts no flush of its own.
    if (!m_packetController->SendPackets(message.get(), &m_sendQueueGrew, RepPacketController::FlushBy::kByCaller)) {
      break;
    }
    framedPriority = message->GetPriority();
  }
  m_packetController->Flush();
}

void RepMessageController::OnPacketControllerHasError(int error) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  DoErrorHandle(error);
}

void RepMessageController::OnPacketControllerCanSendMessage() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  DoSendMessage();
}

void RepMessageController::OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (!message) return;
  SmartPointer<RepMessageController> keepAlive(this);
  if (m_receiveBroken.load(std::memory_order_acquire)) return;
  OwnerHold owner(this);
  if (owner.Refused()) return;
  if (RepMessageControllerCallback* callback = m_reportsUsage ? GetCallback() : nullptr) {
    callback->OnMessageControllerReportRawDataUsage(message->DataStream().GetSize());
  }
  DoParseMessage(message->DataStream(), message->ProfileData(), 0);
}

bool RepMessageController::OnPacketControllerDidReceiveMessages(const RepReceivedMessage* messages, size_t count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (count == 0) return true;
  SmartPointer<RepMessageController> keepAlive(this);
  if (m_receiveBroken.load(std::memory_order_acquire)) return true;
  OwnerHold owner(this);
  if (owner.Refused()) return true;
  // The look-ahead of RepMessageDecompressQueue::CutRecords: two windows
  // first, then one more each time the messages of a window start to be
  // applied. A few messages are not worth opening the window for. The ids
  // were read as the packets were walked; the runs' lists follow one
  // another.
  constexpr size_t kWindow = RepMessageDecompressQueue::kLookaheadWindow;
  constexpr size_t kLeastForLookahead = 4;
  const uint32_t* lookaheadIds = nullptr;
  size_t ids = 0;
  for (size_t i = 0; i < count; ++i) {
    const RepReceivedMessage& received = messages[i];
    if (received.message || received.objectIdCount == 0) continue;
    if (!lookaheadIds) lookaheadIds = received.objectIds;
    ids += received.objectIdCount;
  }
  const bool lookahead = ids >= kLeastForLookahead;
  size_t told = 0;
  // The messages that address an object still to be applied before the
  // next window is told (never reached when none is left).
  size_t untilTell = SIZE_MAX;
  if (lookahead) {
    told = std::min(ids, 2 * kWindow);
    if (told < ids) untilTell = told - kWindow;
    if (RepMessageControllerCallback* callback = GetCallback()) {
      callback->OnMessageControllerWillReceiveForObjects(lookaheadIds, told);
    }
  }
  // Attribute and create messages lent here are parsed where they lie into
  // the in-place records, unless a parse in place is under way around this
  // call. Any other message may be a jumbo message whose records are parsed
  // in place: the records are given up around its parse.
  const bool inPlace = !m_lentInUse;
  if (inPlace) {
    m_lentInUse = true;
    if (m_inPlaceRecords.empty()) {
      m_inPlaceRecords.resize(kAttributeBatch);
      m_inPlaceSpares.resize(kAttributeBatch);
    }
  }
  bool ok = true;
  bool stop = false;
  for (size_t i = 0; i < count && !stop; ++i) {
    const RepReceivedMessage& received = messages[i];
    if (received.message) {
      // What follows an error in the same read is dropped unparsed.
      if (m_receiveBroken.load(std::memory_order_acquire)) break;
      BlockStream& data = received.message->DataStream();
      if (RepMessageControllerCallback* callback = m_reportsUsage ? GetCallback() : nullptr) {
        callback->OnMessageControllerReportRawDataUsage(data.GetSize());
      }
      m_lentInUse = !inPlace;
      DoParseMessage(data, received.message->ProfileData(), 0);
      m_lentInUse = true;
      continue;
    }
    stop = !ForEachLentMessage(received.data, received.size, [&](const uint8_t* data, uint32_t size) {
      if (m_receiveBroken.load(std::memory_order_acquire)) return false;
      if (RepMessageControllerCallback* callback = m_reportsUsage ? GetCallback() : nullptr) {
        callback->OnMessageControllerReportRawDataUsage(size);
      }
      const uint8_t kind = size >= RepMessage::kHeaderSize ? data[4] : 0;
      // An attribute or create message parsed in place addresses an object.
      if (!inPlace || (kind != RepMessage::KIND_ATTRIBUTES && kind != RepMessage::KIND_CREATE) ||
          !ParsePlainAttributes(data, size)) {
        m_lentInUse = !inPlace;
        const bool parsed = ParseLentMessage(data, size);
        m_lentInUse = true;
        if (!parsed) {
          ok = false;
          return false;
        }
        if (!RepMessageAddressesObject(data, size)) return true;
      }
      if (--untilTell == 0) {
        const size_t more = std::min(ids - told, kWindow);
        if (RepMessageControllerCallback* callback = GetCallback()) {
          callback->OnMessageControllerWillReceiveForObjects(lookaheadIds + told, more);
        }
        told += more;
        untilTell = told < ids ? kWindow : SIZE_MAX;
      }
      return true;
    });
  }
  if (inPlace) m_lentInUse = false;
  if (lookahead) {
    if (RepMessageControllerCallback* callback = GetCallback()) callback->OnMessageControllerDidReceiveForObjects();
  }
  return ok;
}

bool RepMessageController::ParseLentMessage(const uint8_t* data, uint32_t size) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  static const RepMessageProfileData kNoProfile;
  const uint8_t kind = size >= RepMessage::kHeaderSize ? data[4] : 0;
  // A package's callee keeps its bytes; the lending stream may be lending
  // already, to a parse that led back here.
  if (kind == RepMessage::KIND_PACKAGE || kind == RepMessage::KIND_PACKAGE_PROFILE || m_packetLentInUse) {
    AutoBlock* block = BlockStream::NewBlock(size, 0);
    if (!block) return false;
    std::memcpy(block->GetMutableData(), data, size);
    block->SetSize(size);
    BlockStream package;
    package.PushBack(block);
    DoParseMessage(package, kNoProfile, 0, size);
    return true;
  }
  m_packetLentInUse = true;
  m_packetLentBlock->Lend(data, size);
  DoParseMessage(m_packetLent, kNoProfile, 0, size);
  m_packetLentBlock->Lend(nullptr, 0);
  m_packetLentInUse = false;
  return true;
}

void RepMessageController::DoErrorHandle(int error) {
  ScopeLocker locker(m_lock);
  if (!m_stream) return;
  m_stream = nullptr;
  // What the same read still completes after a disconnect message is not
  // parsed: the connection has been reported lost.
  m_receiveBroken = true;
  if (m_thread) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &RepMessageController::DoErrorHandleTask, error));
  }
}

void RepMessageController::DoErrorHandleTask(int error) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_packetController->Detach();
  OwnerHold owner(this);
  if (owner.Refused()) return;
  if (RepMessageControllerCallback* callback = GetCallback()) callback->OnMessageControllerHasError(error);
}

void RepMessageController::ReportFormatError(uint32_t objectId, int kind) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  DebugStringPrintf("RepMessageController::DoParseMessage() msg format error. objectId=%u, msgType=%d", objectId,
                    kind);
  {
    ScopeLocker locker(m_lock);
    m_receiveBroken = true;
  }
  m_packetController->Detach();
  if (RepMessageControllerCallback* callback = GetCallback()) {
    callback->OnMessageControllerHasError(kMessageFormatError);
  }
}

bool RepMessageController::ParseJumbo(uint32_t channel, BlockStream::Iterator& it,
                                      const RepMessageProfileData& profile, int depth) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // A sender never compresses jumbo messages, and nesting them would let a
  // small message unfold without bound.
  if (depth > 0) return false;
  if (channel < 1 || channel >= m_decompressQueues.size()) return false;
  std::unique_ptr<RepMessageDecompressQueue>& slot = m_decompressQueues[channel];
  if (!slot) {
    slot = std::make_unique<RepMessageDecompressQueue>();
    slot->SetMaxRecordSize(kMaxRecordSize);
    slot->SetMaxInflatedSize(kMaxInflatedPerJumbo);
    slot->SetLookahead([this](const uint32_t* objectIds, size_t count) {
      if (RepMessageControllerCallback* callback = GetCallback()) {
        callback->OnMessageControllerWillReceiveForObjects(objectIds, count);
      }
    });
  }
  RepMessageDecompressQueue* queue = slot.get();
  // Each record is parsed as soon as it is inflated; a piece that stops
  // parsing (a malformed record, already reported) leaves the rest unread.
  const RepMessageDecompressQueue::InPlaceReader inPlace = [this, depth](const uint8_t* run, uint32_t,
                                                                         uint32_t records) {
    return ParseInPlace(run, records, depth + 1);
  };
  const bool ok = queue->PushData(
      it, profile,
      [&](RepRecvMessage& message) {
        if (m_receiveBroken.load(std::memory_order_acquire)) return false;
        return DoParseMessage(message.DataStream(), message.ProfileData(), depth + 1, queue->GetRecordSize());
      },
      &inPlace);
  if (RepMessageControllerCallback* callback = GetCallback()) callback->OnMessageControllerDidReceiveForObjects();
  if (!ok) return false;
  if (m_receiveBroken.load(std::memory_order_acquire)) return true;
  uint64_t pending = 0;
  for (const auto& other : m_decompressQueues) {
    if (other) pending += other->GetPendingSize();
  }
  return pending <= kMaxPendingInflated;
}

RepMessageDecompressQueue::InPlaceRead RepMessageController::ParseInPlace(const uint8_t* run, uint32_t records,
                                                                          int depth) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  RepMessageDecompressQueue::InPlaceRead read;
  if (m_lentInUse) return read;
  m_lentInUse = true;
  if (m_inPlaceRecords.empty()) {
    m_inPlaceRecords.resize(kAttributeBatch);
    m_inPlaceSpares.resize(kAttributeBatch);
  }
  for (; read.records < records; ++read.records) {
    if (m_receiveBroken.load(std::memory_order_acquire)) {
      read.stop = true;
      break;
    }
    const uint8_t* data = run + read.bytes + 4;
    const uint32_t size = wire::LoadLE<uint32_t>(run + read.bytes);
    if (size < RepMessage::kHeaderSize) break;
    const uint8_t kind = data[4];
    if (kind == RepMessage::KIND_PACKAGE || kind == RepMessage::KIND_PACKAGE_PROFILE) break;
    read.bytes += 4 + size;
    if (kind <= RepMessage::KIND_CREATE && ParsePlainAttributes(data, size)) continue;
    static const RepMessageProfileData kNoProfile;
    m_lentBlock->Lend(data, size);
    const bool ok = DoParseMessage(m_lent, kNoProfile, depth, size);
    m_lentBlock->Lend(nullptr, 0);
    if (!ok) {
      ++read.records;
      read.stop = true;
      break;
    }
  }
  m_lentInUse = false;
  return read;
}

// Inlined where runs of messages are parsed: a call per message cost as much
// as its records.
[[gnu::always_inline]] inline bool RepMessageController::ParsePlainAttributes(const uint8_t* data, uint32_t size) {
  const uint8_t* at = data + RepMessage::kHeaderSize;
  const uint8_t* const end = data + size;
  const uint8_t kind = data[4];
  // The usual change: one key record that fills an attribute message.
  if (kind == RepMessage::KIND_ATTRIBUTES && end - at > 5 && at[0] == 0) {
    RepAttributeRecord& record = m_inPlaceRecords[0];
    const uint8_t* next = at + 5;
    if (PackValue::ReadFlat(next, end, record.value, m_inPlaceSpares[0]) && next == end) {
      record.key = wire::LoadLE<int32_t>(at + 1);
      const uint32_t objectId = wire::LoadLE<uint32_t>(data);
      RepMessageControllerCallback* callback = GetCallback();
      if (callback) callback->OnMessageControllerSetAttributes(objectId, &record, 1);
      if (m_reportsUsage && (callback = GetCallback())) {
        callback->OnMessageControllerReportObjectDataUsage(objectId, size);
      }
      return true;
    }
  }
  int32_t priority = 0;
  if (kind == RepMessage::KIND_CREATE) {
    if (end - at < 4) return false;
    priority = wire::LoadLE<int32_t>(at);
    if (!ValidPriority(priority)) return false;
    at += 4;
  } else if (kind != RepMessage::KIND_ATTRIBUTES) {
    return false;
  }
  // Only one run is parsed in place at a time: these are free. They are
  // key records only, never named.
  RepAttributeRecord* const records = m_inPlaceRecords.data();
  PackValue* const spares = m_inPlaceSpares.data();
  size_t count = 0;
  while (at != end) {
    if (count == kAttributeBatch || end - at <= 5 || at[0] != 0) return false;
    const uint8_t* next = at + 5;
    if (!PackValue::ReadFlat(next, end, records[count].value, spares[count])) return false;
    records[count].key = wire::LoadLE<int32_t>(at + 1);
    ++count;
    at = next;
  }
  const uint32_t objectId = wire::LoadLE<uint32_t>(data);
  RepMessageControllerCallback* callback = GetCallback();
  if (kind == RepMessage::KIND_CREATE) {
    if (callback) callback->OnMessageControllerCreateObjectWithAttributes(objectId, priority, records, count);
  } else if (count > 0 && callback) {
    callback->OnMessageControllerSetAttributes(objectId, records, count);
  }
  if (m_reportsUsage && (callback = GetCallback())) callback->OnMessageControllerReportObjectDataUsage(objectId, size);
  return true;
}

bool RepMessageController::ParseAttributes(uint32_t objectId, BlockStream::Iterator& it,
                                           const int32_t* createPriority) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Taken out while in use, in case a callback leads back here.
  std::vector<RepAttributeRecord> records;
  records.swap(m_records);
  if (records.size() < kAttributeBatch) records.resize(kAttributeBatch);
  size_t count = 0;
  bool handedOver = false;
  // The last call of a create message is the create itself, with its
  // records when they all came in it.
  auto handOver = [&](bool last) {
    const bool create = last && createPriority;
    if (create && !handedOver) {
      if (RepMessageControllerCallback* callback = GetCallback()) {
        callback->OnMessageControllerCreateObjectWithAttributes(objectId, *createPriority, records.data(), count);
      }
    } else {
      RepMessageControllerCallback* callback = GetCallback();
      if (count > 0 && callback) callback->OnMessageControllerSetAttributes(objectId, records.data(), count);
      handedOver = true;
      if (create && (callback = GetCallback())) callback->OnMessageControllerCreateObject(objectId, *createPriority);
    }
    // Values that hold memory are not kept past their message (a blob's
    // bytes are shared).
    for (size_t i = 0; i < count; ++i) {
      PackValue& value = records[i].value;
      if (value.IsString() || value.IsBlob() || value.IsArray()) value.Reset();
    }
    count = 0;
  };
  bool ok = true;
  for (;;) {
    // Key records with a null or number value, the usual kind, are read
    // straight from the block they lie in; anything else goes through the
    // iterator below.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!it.GetCurrentBlock(&data, &length)) break;
    const uint8_t* at = data;
    const uint8_t* const end = data + length;
    while (count < kAttributeBatch && end - at > 5 && at[0] == 0) {
      const uint8_t* next = at + 5;
      RepAttributeRecord& record = records[count];
      if (!PackValue::ReadFlat(next, end, record.value)) break;
      record.named = false;
      record.key = wire::LoadLE<int32_t>(at + 1);
      ++count;
      at = next;
    }
    if (at != data) it.Move(static_cast<int32_t>(at - data));
    if (count == kAttributeBatch) {
      handOver(false);
      continue;
    }
    if (it.IsEnd()) break;
    if (!ReadAttributeRecord(it, records[count])) {
      ok = false;
      break;
    }
    if (++count == kAttributeBatch) handOver(false);
  }
  // A malformed record ends the message without its create.
  if (ok) {
    handOver(true);
  } else if (count > 0) {
    handOver(false);
  }
  m_records.swap(records);
  return ok;
}

bool RepMessageController::DoParseMessage(BlockStream& data, const RepMessageProfileData& profile, int depth,
                                          std::optional<uint32_t> knownSize) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  const uint32_t size = knownSize ? *knownSize : data.GetSize();
  BlockStream::Iterator it = data.GetIterator();
  uint32_t objectId = 0;
  uint8_t kind = 0;
  it >> objectId >> kind;
  if (it.HasParseError()) {
    ReportFormatError(objectId, kind);
    return false;
  }
  auto malformed = [&]() {
    ReportFormatError(objectId, kind);
    return false;
  };

  switch (kind) {
    case RepMessage::KIND_ATTRIBUTES:
    case RepMessage::KIND_CREATE: {
      int32_t priority = 0;
      if (kind == RepMessage::KIND_CREATE) {
        it >> priority;
        if (it.HasParseError() || !ValidPriority(priority)) return malformed();
      }
      if (!ParseAttributes(objectId, it, kind == RepMessage::KIND_CREATE ? &priority : nullptr)) return malformed();
      break;
    }
    case RepMessage::KIND_PACKAGE: {
      data.PopFront(RepMessage::kHeaderSize);
      if (RepMessageControllerCallback* callback = GetCallback()) {
        callback->OnMessageControllerReceivePackage(objectId, data, nullptr);
      }
      break;
    }
    case RepMessage::KIND_PACKAGE_PROFILE: {
      RepMessageProfileData copy = profile;
      uint32_t pairs = 0;
      if (!ReadTagList(it, copy, true, pairs)) return malformed();
      data.PopFront(RepMessage::kHeaderSize + 1 + 5 * pairs);
      if (RepMessageControllerCallback* callback = GetCallback()) {
        callback->OnMessageControllerReceivePackage(objectId, data, &copy);
      }
      break;
    }
    case RepMessage::KIND_JUMBO:
      if (!ParseJumbo(objectId, it, profile, depth)) return malformed();
      return true;
    case RepMessage::KIND_JUMBO_PROFILE: {
      RepMessageProfileData copy = profile;
      uint32_t pairs = 0;
      if (!ReadTagList(it, copy, false, pairs)) return malformed();
      copy.SetTimestamp(RepMessage::PROFILE_EVENT_JUMBO_PARSED, GetTickTimestamp());
      if (!ParseJumbo(objectId, it, copy, depth)) return malformed();
      return true;
    }
    case RepMessage::KIND_DELETE: {
      uint8_t flag = 0;
      if (!it.IsEnd()) {
        it >> flag;
        if (it.HasParseError()) return malformed();
      }
      if (RepMessageControllerCallback* callback = GetCallback()) {
        callback->OnMessageControllerDeleteObject(objectId, flag != 0);
      }
      break;
    }
    case RepMessage::KIND_ADDREF:
      if (RepMessageControllerCallback* callback = GetCallback()) callback->OnMessageControllerAddRefObject(objectId);
      break;
    case RepMessage::KIND_RELEASE:
      if (RepMessageControllerCallback* callback = GetCallback()) callback->OnMessageControllerReleaseObject(objectId);
      break;
    case RepMessage::KIND_HEARTBEAT: {
      uint32_t clock = 0;
      if (!it.IsEnd()) {
        it >> clock;
        if (it.HasParseError()) return malformed();
      }
      if (RepMessageControllerCallback* callback = GetCallback()) callback->OnMessageControllerCheckHeartbeat(clock);
      break;
    }
    case RepMessage::KIND_ALIVE: {
      if (!it.IsEnd()) {
        uint32_t echoed = 0;
        it >> echoed;
        if (it.HasParseError()) return malformed();
        int delay = static_cast<int32_t>(GetTickTimestamp().GetMilliseconds() - echoed);
        if (RepMessageControllerCallback* callback = GetCallback()) {
          callback->OnMessageControllerReportRoundTripDelay(delay);
        }
      }
      break;
    }
    case RepMessage::KIND_SUSPEND: {
      uint8_t suspend = 0;
      it >> suspend;
      if (it.HasParseError()) return malformed();
      if (RepMessageControllerCallback* callback = GetCallback()) callback->OnMessageControllerDidSuspend(suspend != 0);
      break;
    }
    case RepMessage::KIND_DISCONNECT: {
      int32_t reason = 0;
      it >> reason;
      if (it.HasParseError()) return malformed();
      DoErrorHandle(reason);
      return true;
    }
    default:
      return malformed();
  }
  if (RepMessageControllerCallback* callback = m_reportsUsage ? GetCallback() : nullptr) {
    callback->OnMessageControllerReportObjectDataUsage(objectId, size);
  }
  return true;
}

}  // namespace quorvex
