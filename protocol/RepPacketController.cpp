#include "protocol/RepPacketController.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/MemoryBucketManager.h"
#include "base/PlatformUtil.h"
#include "base/SequenceChecker.h"
#include "base/SocketStream.h"
#include "protocol/RepConfig.h"
#include "protocol/RepDebug.h"
#include "protocol/RepSession.h"

namespace quorvex {

namespace {

std::atomic<uint32_t> s_nextId{0};

bool Profiling() { return RepDebug::Instance()->ProfilePackageTransmitionDelay(); }

TickTimestamp Now() { return GetTickTimestamp(); }

}  // namespace

bool RepPacketControllerCallback::OnPacketControllerDidReceiveMessages(const RepReceivedMessage* messages,
                                                                      size_t count) {
  for (size_t i = 0; i < count; ++i) {
    SmartPointer<RepRecvMessage> message = messages[i].message;
    if (!message) {
      AutoBlock* block = BlockStream::NewBlock(messages[i].size, 0);
      if (!block) return false;
      std::memcpy(block->GetMutableData(), messages[i].data, messages[i].size);
      block->SetSize(messages[i].size);
      message = new RepRecvMessage;
      message->DataStream().PushBack(block);
      message->OnReceiveComplete();
    }
    OnPacketControllerDidReceiveMessage(message);
  }
  return true;
}

// The callback for one call, its owner kept alive meanwhile; empty when the
// callback was reset or its owner's last reference is already gone.
class RepPacketController::CallbackHold {
 public:
  explicit CallbackHold(RepPacketController* controller) {
    ScopeLocker locker(controller->m_lock);
    if (!controller->m_callback) return;
    if (controller->m_callbackOwner) {
      m_owner = SmartPointer<const SmartObjectBase>::TryTake(controller->m_callbackOwner);
      if (!m_owner) return;
    }
    m_callback = controller->m_callback;
  }
  CallbackHold(const CallbackHold&) = delete;
  CallbackHold& operator=(const CallbackHold&) = delete;

  RepPacketControllerCallback* get() const { return m_callback; }

 private:
  RepPacketControllerCallback* m_callback = nullptr;
  // The last reference may go with the hold, outside the controller's lock.
  SmartPointer<const SmartObjectBase> m_owner;
};

// The receive buffer, shared with the completion of the read that fills it.
class RepPacketController::ReceiveBuffer : public SmartObjectBase {
 public:
  ReceiveBuffer() : data(static_cast<uint8_t*>(BucketMalloc(kInitialReceiveCapacity))) {
    capacity = data ? kInitialReceiveCapacity : 0;
  }
  ~ReceiveBuffer() override { BucketFree(data); }

  bool Reserve(uint32_t size) {
    if (size <= capacity) return true;
    auto* grown = static_cast<uint8_t*>(BucketRealloc(data, size));
    if (!grown) return false;
    data = grown;
    capacity = size;
    return true;
  }

  uint8_t* data;
  uint32_t capacity = 0;
  uint32_t count = 0;
};

// Where the last packet resent from a message ended, so that the message's
// next packet is found without a walk from its start.
struct RepPacketController::ResendCursor {
  RepSendMessage* message = nullptr;
  BlockStream::Iterator position;
  uint32_t offset = 0;
};

// Packets framed for writing, in one 64 KB buffer. Shared with the
// completion of a write, so that a stream let go mid-write never sees its
// bytes change. Once everything gathered has been written the next packets
// start at the beginning again: the buffer is written while it is in the
// cache, and a packet resent is framed again from its message.
class RepPacketController::SendBatch : public SmartObjectBase {
 public:
  SendBatch() : data(static_cast<uint8_t*>(BucketMalloc(kBatchCapacity))) {}
  ~SendBatch() override { BucketFree(data); }

  bool HasRoom() const { return size + s_maxPacketSize <= kBatchCapacity; }
  // Nothing gathered for the next write.
  bool IsEmpty() const { return start == size; }
  // Everything gathered has been written or given up.
  void Finish() { start = written = size; }
  // Frames a packet sent before again, with the current acknowledgement and
  // time stamp; false when its message holds fewer bytes than it did.
  bool AppendResent(const SentPacket& packet, uint16_t acknowledge, ResendCursor& cursor) {
    const uint32_t length = packet.word0 & kLengthMask;
    const uint32_t header = (packet.word0 & kHasTimestamp) ? kTimestampHeaderSize : kHeaderSize;
    uint8_t* out = data + size;
    wire::StoreLE(out, packet.word0);
    wire::StoreLE(out + 4, static_cast<uint32_t>(packet.sequence) | static_cast<uint32_t>(acknowledge) << 16);
    if (header == kTimestampHeaderSize) wire::StoreLE(out + 8, Now().GetMilliseconds());
    RepSendMessage* message = packet.message.get();
    if (cursor.message != message || packet.offset < cursor.offset) {
      cursor.message = message;
      cursor.position = message->DataStream().GetIterator();
      cursor.offset = 0;
    }
    if (!cursor.position.Move(static_cast<int32_t>(packet.offset - cursor.offset))) return false;
    cursor.offset = packet.offset;
    if (length > header && !cursor.position.PeekData(out + header, length - header)) return false;
    size += length;
    return true;
  }

  uint8_t* data;
  // The batch gathered for the next write is [start, size); it is written up
  // to written. Bytes before start went out in earlier batches.
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t written = 0;
  // Messages whose last packet is in the batch: their completions run once
  // it has been written, has failed or was given up with its stream.
  std::vector<SmartPointer<RepSendMessage>> completions;
};

// ---------------------------------------------------------------- RepSendPacket

namespace {

// Bytes of the packet that carries the next payload of a message with
// remaining unsent bytes.
uint32_t PacketSize(uint32_t remaining, uint32_t header) {
  const uint32_t limit = RepPacketController::s_maxPacketSize;
  return remaining > limit - header ? limit : remaining + header;
}

// Writes the packet of size bytes carrying the message's next payload at out
// and moves the message past it; false when the message ran short.
bool FramePacket(uint8_t* out, uint32_t size, uint32_t header, RepSendMessage* message, uint32_t remaining,
                 bool numbered, uint16_t sequence, uint16_t acknowledge, uint32_t timestamp) {
  using P = RepPacketController;
  const uint32_t payload = size - header;
  uint32_t word0 = size | (static_cast<uint32_t>(message->GetPriority()) & P::kChannelMask) << P::kChannelShift;
  if (payload == remaining) word0 |= P::kLastFragment;
  uint32_t word1 = 0;
  if (numbered) {
    word0 |= P::kHasSequence | P::kHasAcknowledge;
    word1 = sequence | static_cast<uint32_t>(acknowledge) << 16;
  }
  if (header == P::kTimestampHeaderSize) {
    word0 |= P::kHasTimestamp;
    wire::StoreLE(out + 8, timestamp);
  }
  wire::StoreLE(out, word0);
  wire::StoreLE(out + 4, word1);
  return message->ReadSendData(out + header, payload);
}

}  // namespace

RepPacketController::RepSendPacket::RepSendPacket(RepPacketController* controller, RepSendMessage* message) {
  const uint32_t header = Profiling() ? kTimestampHeaderSize : kHeaderSize;
  const uint32_t remaining = message->GetSendRemaining();
  const uint32_t size = PacketSize(remaining, header);
  m_buffer = static_cast<uint8_t*>(BucketMalloc(size));
  if (!m_buffer) {
    m_size = 0;
    return;
  }
  m_size = size;
  const uint16_t sequence = controller ? controller->m_nextSendSequence++ : 0;
  FramePacket(m_buffer, size, header, message, remaining, controller != nullptr, sequence, 0, 0);
}

RepPacketController::RepSendPacket::~RepSendPacket() { BucketFree(m_buffer); }

uint16_t RepPacketController::RepSendPacket::GetSequence() const {
  return m_buffer ? wire::LoadLE<uint16_t>(m_buffer + 4) : 0;
}

bool RepPacketController::RepSendPacket::IsLastFragment() const {
  return m_buffer && (wire::LoadLE<uint32_t>(m_buffer) & kLastFragment) != 0;
}

void RepPacketController::RepSendPacket::Stamp(uint16_t acknowledge) {
  if (!m_buffer) return;
  wire::StoreLE(m_buffer + 6, acknowledge);
  if (wire::LoadLE<uint32_t>(m_buffer) & kHasTimestamp) wire::StoreLE(m_buffer + 8, Now().GetMilliseconds());
}

// ---------------------------------------------------------------- RepPacketController

RepPacketController::RepPacketController(RepPacketControllerCallback* callback)
    : m_id(s_nextId.fetch_add(1, std::memory_order_relaxed)),
      m_thread(RepSession::GetDefaultThread()),
      m_callback(callback),
      m_callbackOwner(callback ? callback->GetCallbackOwner() : nullptr),
      m_batch(new SendBatch),
      m_receiveBuffer(new ReceiveBuffer) {
  // Bound by the first attachment, on its stream's thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

RepPacketController::~RepPacketController() = default;

void RepPacketController::ResetCallback() {
  ScopeLocker locker(m_lock);
  m_callback = nullptr;
}

SmartPointer<SocketThread> RepPacketController::GetThread() {
  ScopeLocker locker(m_lock);
  return m_thread;
}

bool RepPacketController::IsOnThread() {
  SmartPointer<SocketThread> thread = GetThread();
  return thread && thread->IsCurrentThread();
}

void RepPacketController::PostToThread(Closure closure) {
  SmartPointer<SocketThread> thread = GetThread();
  // Refused, the closure is destroyed unrun and lets go of what it holds.
  if (thread) thread->PostClosure(FROM_HERE, std::move(closure));
}

size_t RepPacketController::GetUnacknowledgedCountForTesting() {
  ScopeLocker locker(m_lock);
  return m_unacknowledged.size();
}

uint32_t RepPacketController::GetReceiveCapacityForTesting() {
  ScopeLocker locker(m_lock);
  return m_receiveBuffer ? m_receiveBuffer->capacity : 0;
}

void RepPacketController::SetMaxPartialTotalForTesting(uint64_t bytes) {
  ScopeLocker locker(m_lock);
  m_maxPartialTotal = bytes;
}

uint64_t RepPacketController::GetPartialTotalForTesting() {
  ScopeLocker locker(m_lock);
  return m_partialTotal;
}

bool RepPacketController::Attach(SocketStream* stream) {
  if (!stream) return false;
  ScopeLocker locker(m_lock);
  if (m_detachRequested) {
    if (m_pendingStream) return false;
    m_pendingStream = stream;
    return true;
  }
  if (m_stream || m_attachingStream) return false;
  m_attachingStream = stream;
  SocketThread* thread = stream->GetThread();
  if (!thread) {
    m_attachingStream = nullptr;
    return false;
  }
  thread->PostClosure(FROM_HERE, BindSmart(this, &RepPacketController::DoAttach, SmartPointer<SocketStream>(stream)));
  return true;
}

bool RepPacketController::Reattach(SocketStream* stream) {
  if (!stream) return false;
  ScopeLocker locker(m_lock);
  if (m_detachRequested || (!m_stream && !m_attachingStream)) return Attach(stream);
  SocketThread* thread = stream->GetThread();
  if (!thread) return false;
  // The old stream is let go as it is: the work posted for it is cancelled,
  // and whatever it still completes is for a stream no longer attached.
  m_stream = nullptr;
  m_writing = false;
  m_readPending = false;
  m_sendScheduled = false;
  m_attachmentWork.Cancel();
  m_attachingStream = stream;
  m_thread = thread;
  thread->PostClosure(FROM_HERE, BindSmart(this, &RepPacketController::DoAttach, SmartPointer<SocketStream>(stream)));
  return true;
}

bool RepPacketController::Detach() {
  ScopeLocker locker(m_lock);
  if (m_detachRequested || (!m_stream && !m_attachingStream)) return false;
  m_detachRequested = true;
  PostToThread(BindSmart(this, &RepPacketController::DoDetach));
  return true;
}

bool RepPacketController::CanSendLocked() const {
  return m_stream && !m_retransmitting && !m_detaching && !m_writing && !m_sendScheduled && !m_failed &&
         !m_windowFull && !m_sendEnded;
}

bool RepPacketController::CanSend() {
  ScopeLocker locker(m_lock);
  return CanSendLocked();
}

bool RepPacketController::SendPacket(RepSendMessage* message) { return SendPacketsUpTo(message, nullptr, 1); }

bool RepPacketController::SendPackets(RepSendMessage* message, const std::atomic<bool>* interrupt) {
  return SendPacketsUpTo(message, interrupt, kBatchCapacity);
}

bool RepPacketController::SendPacketsUpTo(RepSendMessage* message, const std::atomic<bool>* interrupt,
                                          uint32_t maxPackets) {
  if (!message) return false;
  Framing framing;
  {
    ScopeLocker locker(m_lock);
    if (!CanSendLocked()) return false;
    if (message->IsCancelled() && message->IsSendBOD()) {
      PostToThread(BindSmart(this, &RepPacketController::NotifyCanSendMessage));
      return true;
    }
    if (!m_thread || !m_thread->IsCurrentThread()) {
      m_sendScheduled = true;
      PostToThread(BindSmart(this, &RepPacketController::DoSendPacket, SmartPointer<RepSendMessage>(message)));
      return true;
    }
    FramePacketsLocked(message, interrupt, maxPackets, framing);
  }
  FinishFraming(framing);
  return true;
}

void RepPacketController::DoSendPacket(SmartPointer<RepSendMessage> message) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  Framing framing;
  {
    ScopeLocker locker(m_lock);
    m_sendScheduled = false;
    if (!CanSendLocked()) return;
    FramePacketsLocked(message.get(), nullptr, 1, framing);
  }
  FinishFraming(framing);
}

bool RepPacketController::PrepareBatchLocked() {
  // No write reads it: nothing is framed while one is under way.
  SendBatch* batch = m_batch.get();
  batch->start = batch->size = batch->written = 0;
  return batch->data != nullptr;
}

void RepPacketController::FramePacketsLocked(RepSendMessage* message, const std::atomic<bool>* interrupt,
                                             uint32_t maxPackets, Framing& framing) {
  if (message->IsSendEOD()) {
    // Nothing left to frame; let the controller move on.
    PostToThread(BindSmart(this, &RepPacketController::NotifyCanSendMessage));
    return;
  }
  const bool profiling = Profiling();
  if (message->IsSendBOD()) {
    message->OnSendStart();
    if (profiling) message->SetProfileTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET, Now());
  }
  const uint32_t header = profiling ? kTimestampHeaderSize : kHeaderSize;
  const uint32_t timestamp = profiling ? Now().GetMilliseconds() : 0;
  uint32_t remaining = message->GetSendRemaining();
  for (uint32_t framed = 0;;) {
    if (m_batch->IsEmpty() && !PrepareBatchLocked()) {
      framing.failed = true;
      return;
    }
    SendBatch* batch = m_batch.get();
    const uint32_t size = PacketSize(remaining, header);
    const uint16_t sequence = m_nextSendSequence;
    const uint32_t offset = message->GetSentBytes();
    uint8_t* packet = batch->data + batch->size;
    if (!FramePacket(packet, size, header, message, remaining, true, sequence, m_lastReceivedSequence, timestamp)) {
      // The message held fewer bytes than it counted: nothing goes out.
      framing.failed = true;
      return;
    }
    ++m_nextSendSequence;
    m_unacknowledged.push_back({SmartPointer<RepSendMessage>(message), offset, wire::LoadLE<uint32_t>(packet), sequence});
    batch->size += size;
    remaining -= size - header;
    if (m_unacknowledged.size() >= kMaxUnacknowledged) m_windowFull = true;
    if (remaining == 0) {
      if (batch->completions.capacity() == 0) batch->completions.reserve(16);
      batch->completions.emplace_back(message);
      // The peer takes nothing after a connection's last message: the batch
      // ends with it and goes out now, and the stream takes no more packets.
      if (message->EndsConnection()) m_sendEnded = true;
    }
    if (!batch->HasRoom() || m_windowFull || m_sendEnded) {
      m_writing = true;
      framing.write = true;
      break;
    }
    if (remaining == 0 || ++framed == maxPackets) break;
    if (interrupt && interrupt->load(std::memory_order_relaxed)) break;
  }
  framing.stream = m_stream;
  if (!framing.write && !m_flushScheduled) {
    m_flushScheduled = true;
    framing.postFlush = true;
  }
}

void RepPacketController::FinishFraming(const Framing& framing) {
  if (framing.failed) {
    NotifyError(ERR_FAILED);
    return;
  }
  if (framing.postFlush) PostToThread(BindSmart(this, &RepPacketController::DoFlush));
  if (framing.write) WriteBatch(framing.stream);
}

bool RepPacketController::StartWriteLocked() {
  if (m_writing || !m_stream || m_failed || m_detaching || m_retransmitting || m_batch->IsEmpty()) return false;
  m_writing = true;
  return true;
}

void RepPacketController::Flush() {
  SmartPointer<SocketStream> attached;
  {
    ScopeLocker locker(m_lock);
    if (m_thread && !m_thread->IsCurrentThread()) {
      if (!m_flushScheduled) {
        m_flushScheduled = true;
        PostToThread(BindSmart(this, &RepPacketController::DoFlush));
      }
      return;
    }
    if (!StartWriteLocked()) return;
    attached = m_stream;
  }
  WriteBatch(attached);
}

void RepPacketController::DoFlush() {
  {
    ScopeLocker locker(m_lock);
    m_flushScheduled = false;
  }
  // Off the thread (the stream moved meanwhile) this posts itself again.
  Flush();
}

void RepPacketController::WriteBatch(const SmartPointer<SocketStream>& attached) {
  // Writes that complete at once are handled here in a loop; one that has to
  // wait comes back through DoWriteComplete.
  for (;;) {
    SmartPointer<SocketStream> stream;
    SmartPointer<SendBatch> batch;
    {
      ScopeLocker locker(m_lock);
      // Given up with its stream: the next one gets the packets again.
      if (!m_stream || m_stream != attached) return;
      stream = m_stream;
      batch = m_batch;
    }
    long result = stream->Send(batch->data + batch->written, batch->size - batch->written,
                               // Keeps the controller and the batch alive.
                               [controller = SmartPointer<RepPacketController>(this),
                                batch](SocketStream* done, long written) {
                                 controller->DoWriteComplete(done, written, batch.get());
                               });
    if (result == ERR_IO_PENDING) return;
    if (!OnWritten(batch.get(), result, stream, true)) return;
  }
}

void RepPacketController::DoWriteComplete(SocketStream* stream, long result, SendBatch* batch) {
  SmartPointer<SocketStream> attached;
  {
    ScopeLocker locker(m_lock);
    if (!stream || stream != m_stream.get()) return;
    attached = m_stream;
  }
  if (OnWritten(batch, result, attached, false)) WriteBatch(attached);
}

bool RepPacketController::OnWritten(SendBatch* batch, long result, const SmartPointer<SocketStream>& attached,
                                    bool finishedInline) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  enum { kStale, kMore, kDone, kFailed } outcome;
  std::vector<SmartPointer<RepSendMessage>> completions;
  bool report = false;
  bool detach = false;
  {
    ScopeLocker locker(m_lock);
    if (attached != m_stream || batch != m_batch.get()) {
      outcome = kStale;
    } else if (result <= 0) {
      outcome = kFailed;
      completions.swap(batch->completions);
      batch->Finish();
      m_writing = false;
      detach = m_detaching;
      // A loss is reported once: when a read has reported it already, a
      // second report could reach the owner after it has moved on to a new
      // stream, and end that one.
      report = !detach && !m_failed;
      if (m_retransmitting) m_retransmitting = false;
    } else {
      batch->written += static_cast<uint32_t>(result);
      if (batch->written < batch->size) {
        outcome = kMore;
      } else {
        outcome = kDone;
        completions.swap(batch->completions);
        batch->Finish();
      }
    }
  }
  if (outcome == kStale) return false;
  if (outcome == kMore) return true;
  // The message's completion runs whatever became of its last packet; a
  // packet cut off by a change of stream is resent with the others.
  RunCompletions(completions);
  if (outcome == kFailed) {
    if (detach) {
      DoDetach();
    } else if (report) {
      NotifyError(result == 0 ? ERR_FAILED : static_cast<int>(result));
    }
    return false;
  }
  if (finishedInline) {
    // The caller may be framing packets right now: the next step runs as a
    // task of its own, which also lets other work of the thread in between
    // batches.
    PostToThread(m_attachmentWork.Wrap(BindSmart(this, &RepPacketController::ContinueAfterWrite, attached)));
  } else {
    ContinueAfterWrite(attached);
  }
  return false;
}

void RepPacketController::ContinueAfterWrite(SmartPointer<SocketStream> attached) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  enum { kNone, kDetach, kRetransmit, kNotify } action = kNone;
  {
    ScopeLocker locker(m_lock);
    if (attached != m_stream || !m_writing) return;
    m_writing = false;
    if (m_detaching) {
      action = kDetach;
    } else if (m_retransmitting) {
      action = kRetransmit;
    } else if (!m_failed) {
      action = kNotify;
    }
  }
  if (action == kDetach) DoDetach();
  if (action == kRetransmit) DoRetransmit();
  if (action == kNotify) NotifyCanSendMessage();
}

void RepPacketController::ReplaceBatchLocked(std::vector<SmartPointer<RepSendMessage>>& completions) {
  completions.swap(m_batch->completions);
  m_batch = new SendBatch;
  m_writing = false;
}

void RepPacketController::RunCompletions(const std::vector<SmartPointer<RepSendMessage>>& completions) {
  for (const SmartPointer<RepSendMessage>& message : completions) message->OnSendComplete();
}

void RepPacketController::DoAttach(SmartPointer<SocketStream> stream) {
  std::vector<SmartPointer<RepSendMessage>> completions;
  {
    ScopeLocker locker(m_lock);
    if (m_attachingStream != stream) return;
    // The controller moves to this stream's thread.
    QV_DETACH_FROM_SEQUENCE(m_sequence);
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    m_attachingStream = nullptr;
    m_stream = stream;
    m_thread = stream->GetThread();
    m_attachmentWork.Cancel();
    m_failed = false;
    m_readPending = false;
    m_sendScheduled = false;
    m_sendEnded = false;
    // Packets gathered for the old stream are resent below with the others.
    ReplaceBatchLocked(completions);
  }
  RunCompletions(completions);
  ApplySocketOptions(stream.get());
  bool retransmit;
  {
    ScopeLocker locker(m_lock);
    retransmit = !m_unacknowledged.empty();
    if (retransmit) {
      m_retransmitting = true;
      m_retransmitNext = 0;
    }
  }
  if (retransmit) {
    // Reading goes on while the packets are resent: a peer that resends its
    // own before it reads would otherwise wait for this side as long as this
    // side waits for it, once both have more than the connection buffers.
    // Its acknowledgements also spare the packets it already has.
    StartReading();
    DoRetransmit();
    return;
  }
  NotifyCanSendMessage();
  StartReading();
}

void RepPacketController::ApplySocketOptions(SocketStream* stream) {
  Socket& socket = stream->GetSocket();
  socket.SetTcpNodelay(true);
  // Not every transport is TCP; elsewhere the option is simply refused.
  const int lowWater = kNotSentLowWater;
  socket.SetSockOpt(IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof(lowWater));
  RepConfig* config = RepConfig::Instance();
  struct IntOption {
    const char* key;
    int level;
    int name;
  };
  static const IntOption kIntOptions[] = {
      {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF},
      {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF},
      {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT},
  };
  auto apply = [&](const char* key, int level, int name, int value) {
    if (socket.SetSockOpt(level, name, &value, sizeof(value)) == 0) {
      DebugStringPrintf("RepPacketController set socket option %s = %d", key, value);
    } else {
      DebugStringPrintf("RepPacketController set socket option %s = %d failed. Error = %d", key, value,
                        socket.LastError());
    }
  };
  for (const IntOption& option : kIntOptions) {
    int value = 0;
    if (config->Query(option.key, value)) apply(option.key, option.level, option.name, value);
  }
  bool noDelay = false;
  if (config->Query("TCP_NODELAY", noDelay)) apply("TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

void RepPacketController::DoRetransmit() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<SocketStream> attached;
  bool detach = false;
  bool finished = false;
  bool failed = false;
  {
    ScopeLocker locker(m_lock);
    if (!m_retransmitting || m_writing) return;
    if (m_detaching) {
      m_retransmitting = false;
      detach = true;
    } else if (!m_stream || m_failed) {
      // An error was reported meanwhile; the owner detaches.
      m_retransmitting = false;
      return;
    } else if (m_retransmitNext >= m_unacknowledged.size()) {
      m_retransmitting = false;
      finished = true;
    } else if (m_batch->IsEmpty() && !PrepareBatchLocked()) {
      m_retransmitting = false;
      failed = true;
    } else {
      // As many of the packets as fit in one batch, oldest first, each with
      // the current acknowledgement.
      SendBatch* batch = m_batch.get();
      ResendCursor cursor;
      while (m_retransmitNext < m_unacknowledged.size() && batch->HasRoom()) {
        if (!batch->AppendResent(m_unacknowledged[m_retransmitNext], m_lastReceivedSequence, cursor)) {
          failed = true;
          break;
        }
        ++m_retransmitNext;
      }
      if (failed) {
        m_retransmitting = false;
      } else {
        m_writing = true;
        attached = m_stream;
      }
    }
  }
  if (detach) {
    DoDetach();
    return;
  }
  if (finished) {
    NotifyCanSendMessage();
    return;
  }
  if (failed) {
    NotifyError(ERR_FAILED);
    return;
  }
  WriteBatch(attached);
}

void RepPacketController::DoDetach() {
  std::vector<SmartPointer<RepSendMessage>> completions;
  bool flush = false;
  SmartPointer<SocketStream> flushStream;
  SmartPointer<SocketStream> stream;
  SmartPointer<SocketStream> pending;
  {
    ScopeLocker locker(m_lock);
    if (!m_detachRequested) return;
    if (m_attachingStream && !m_stream) {
      // The attach has not run yet: detach after it, on its thread.
      m_attachingStream->GetThread()->PostClosure(FROM_HERE, BindSmart(this, &RepPacketController::DoDetach));
      return;
    }
    m_detaching = true;
    // A batch being written is finished first, and packets gathered but not
    // yet written go out before the stream closes (a closing message among
    // them); the end of that write comes back here.
    if (m_writing) return;
    if (!m_batch->IsEmpty() && m_stream && !m_failed && !m_retransmitting) {
      m_writing = true;
      flushStream = m_stream;
      flush = true;
    }
  }
  if (flush) {
    WriteBatch(flushStream);
    return;
  }
  {
    ScopeLocker locker(m_lock);
    if (!m_detachRequested || m_writing) return;
    m_retransmitting = false;
    ReplaceBatchLocked(completions);
    stream = m_stream;
    m_stream = nullptr;
    m_thread = RepSession::GetDefaultThread();
    // What follows (a flush, the next attach) runs on the default thread.
    QV_DETACH_FROM_SEQUENCE(m_sequence);
    m_detaching = false;
    m_detachRequested = false;
    m_readPending = false;
    m_sendScheduled = false;
    m_attachmentWork.Cancel();
    pending = m_pendingStream;
    m_pendingStream = nullptr;
  }
  RunCompletions(completions);
  if (stream && stream->IsConnected()) stream->Shutdown();
  if (pending) Attach(pending.get());
}

void RepPacketController::StartReading() {
  {
    ScopeLocker locker(m_lock);
    // Bytes of the previous stream are discarded with their buffer, which a
    // read of that stream may still hold.
    m_receiveBuffer = new ReceiveBuffer;
    m_readPending = false;
  }
  SmartPointer<SocketStream> attached;
  {
    ScopeLocker locker(m_lock);
    attached = m_stream;
  }
  DoReceivePacket(attached);
}

void RepPacketController::DoReceivePacket(SmartPointer<SocketStream> attached) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<SocketStream> stream;
  SmartPointer<ReceiveBuffer> buffer;
  uint32_t readSize;
  {
    ScopeLocker locker(m_lock);
    if (!m_stream || m_stream != attached || m_detaching || m_detachRequested || m_failed || m_readPending) {
      return;
    }
    buffer = m_receiveBuffer;
    if (!buffer || !buffer->data) {
      m_failed = true;
      return;
    }
    uint32_t count = buffer->count;
    readSize = NextReadSize();
    if (!buffer->Reserve(count + readSize)) readSize = buffer->capacity - count;
    if (readSize > 0) {
      m_readPending = true;
      stream = m_stream;
    }
  }
  if (!stream) {
    // No memory to read into.
    NotifyError(ERR_FAILED);
    return;
  }
  long result = stream->Recv(buffer->data + buffer->count, readSize,
                             // Keeps the controller and the buffer alive.
                             [controller = SmartPointer<RepPacketController>(this),
                              buffer](SocketStream* done, long received) {
                               controller->DoReceivePacketComplete(done, received, buffer.get());
                             });
  if (result != ERR_IO_PENDING) DoReceivePacketComplete(stream.get(), result, buffer.get());
}

void RepPacketController::DoReceivePacketComplete(SocketStream* stream, long result, ReceiveBuffer* buffer) {
  std::vector<RepReceivedMessage> completed;
  bool windowOpened = false;
  int error = 0;
  uint32_t consumed = 0;
  // What is lent from the buffer stays there until it has been delivered.
  SmartPointer<ReceiveBuffer> held;
  {
    ScopeLocker locker(m_lock);
    if (!m_stream || stream != m_stream.get() || m_detaching ||
        buffer != m_receiveBuffer.get()) {
      return;
    }
    m_readPending = false;
    // A write has reported the loss already: once is enough.
    if (m_failed) return;
    if (result <= 0) {
      // The peer closing the stream comes as 0 or as ERR_DISCONNECTED.
      error = (result == 0 || result == ERR_DISCONNECTED) ? ERR_SHUTDOWN : static_cast<int>(result);
      m_failed = true;
    } else {
      held = m_receiveBuffer;
      completed.swap(m_completedSpare);
      buffer->count += static_cast<uint32_t>(result);
      if (!ProcessReceivedPackets(completed, windowOpened, consumed)) {
        error = ERR_FAILED;
        m_failed = true;
      }
    }
  }
  SmartPointer<RepPacketController> keepAlive(this);
  if (!Deliver(completed) && !error) {
    error = ERR_FAILED;
    ScopeLocker locker(m_lock);
    m_failed = true;
  }
  if (held) {
    completed.clear();
    ScopeLocker locker(m_lock);
    DiscardReceivedLocked(held.get(), consumed);
    if (completed.capacity() > m_completedSpare.capacity()) m_completedSpare.swap(completed);
  }
  if (error) {
    NotifyError(error);
    return;
  }
  if (windowOpened) NotifyCanSendMessage();
  PostToThread(m_attachmentWork.Wrap(
      BindSmart(this, &RepPacketController::DoReceivePacket, SmartPointer<SocketStream>(stream))));
}

uint32_t RepPacketController::NextReadSize() const {
  // As much as fits in the initial buffer, or the rest of the current packet
  // once its header is known, whichever is more.
  const ReceiveBuffer& buffer = *m_receiveBuffer;
  uint32_t count = buffer.count;
  uint32_t readSize = count < kInitialReceiveCapacity ? kInitialReceiveCapacity - count : 0;
  if (count >= 9) {
    uint32_t length = wire::LoadLE<uint32_t>(buffer.data) & kLengthMask;
    if (length > count) readSize = std::max(readSize, length - count);
  }
  return readSize ? readSize : 1;
}

bool RepPacketController::Deliver(const std::vector<RepReceivedMessage>& completed) {
  if (completed.empty()) return true;
  // One hold for the read's messages: the owner stays alive until the last.
  CallbackHold callback(this);
  return !callback.get() || callback.get()->OnPacketControllerDidReceiveMessages(completed.data(), completed.size());
}

bool RepPacketController::ReceiveBytesForTesting(const uint8_t* data, size_t size) {
  SmartPointer<RepPacketController> keepAlive(this);
  while (size > 0) {
    std::vector<RepReceivedMessage> completed;
    bool windowOpened = false;
    bool ok;
    uint32_t consumed = 0;
    SmartPointer<ReceiveBuffer> held;
    {
      ScopeLocker locker(m_lock);
      held = m_receiveBuffer;
      completed.swap(m_completedSpare);
      ReceiveBuffer& buffer = *held;
      uint32_t chunk = NextReadSize();
      if (chunk > size) chunk = static_cast<uint32_t>(size);
      if (!buffer.Reserve(buffer.count + chunk)) return false;
      std::memcpy(buffer.data + buffer.count, data, chunk);
      buffer.count += chunk;
      data += chunk;
      size -= chunk;
      ok = ProcessReceivedPackets(completed, windowOpened, consumed);
    }
    ok = Deliver(completed) && ok;
    completed.clear();
    {
      ScopeLocker locker(m_lock);
      DiscardReceivedLocked(held.get(), consumed);
      if (completed.capacity() > m_completedSpare.capacity()) m_completedSpare.swap(completed);
    }
    if (!ok) return false;
  }
  return true;
}

bool RepPacketController::ApplyAcknowledge(uint16_t acknowledge) {
  const bool wasFull = m_windowFull;
  if (!m_unacknowledged.empty()) {
    // Sequence numbers follow one another, so the packets acknowledged are
    // a run at the front.
    const int16_t distance = static_cast<int16_t>(acknowledge - m_unacknowledged.front().sequence);
    if (distance >= 0) {
      const size_t count = std::min(m_unacknowledged.size(), static_cast<size_t>(distance) + 1);
      // A resend under way skips what the peer now has.
      m_retransmitNext -= std::min(m_retransmitNext, count);
      DropUnacknowledgedLocked(count);
    }
  }
  if (m_unacknowledged.size() < kMaxUnacknowledged) m_windowFull = false;
  return wasFull && !m_windowFull;
}

bool RepPacketController::ProcessReceivedPackets(std::vector<RepReceivedMessage>& completed, bool& windowOpened,
                                                 uint32_t& consumed) {
  // The buffer does not change here; the sequence number is kept in a
  // local while the packets are walked and stored when the walk ends.
  const uint8_t* const data = m_receiveBuffer->data;
  const uint32_t count = m_receiveBuffer->count;
  uint16_t lastSequence = m_lastReceivedSequence;
  const bool profiling = Profiling();
  uint32_t offset = 0;
  bool ok = true;
  // Packets in a row mostly carry the same acknowledgement: applied again,
  // it would find nothing more to drop.
  int32_t lastAcknowledge = -1;
  // A read holds at most this many packets: the list never grows during the
  // walk.
  completed.reserve(completed.size() + (count - offset) / kHeaderSize);
  while (count - offset >= kHeaderSize) {
    const uint8_t* packet = data + offset;
    const uint32_t word0 = wire::LoadLE<uint32_t>(packet);
    if (word0 & kReservedBits) {
      ok = false;
      break;
    }
    const uint32_t header = (word0 & kHasTimestamp) ? kTimestampHeaderSize : kHeaderSize;
    const uint32_t length = word0 & kLengthMask;
    if (length < header) {
      ok = false;
      break;
    }
    if (count - offset < length) break;
    const uint32_t word1 = wire::LoadLE<uint32_t>(packet + 4);
    const uint16_t sequence = static_cast<uint16_t>(word1 & 0xFFFFu);
    if ((word0 & kHasAcknowledge) && static_cast<int32_t>(word1 >> 16) != lastAcknowledge) {
      lastAcknowledge = static_cast<int32_t>(word1 >> 16);
      if (ApplyAcknowledge(static_cast<uint16_t>(lastAcknowledge))) windowOpened = true;
    }
    if (sequence == static_cast<uint16_t>(lastSequence + 1)) {
      if (word0 & kHasSequence) lastSequence = sequence;
      const uint32_t channel = (word0 >> kChannelShift) & kChannelMask;
      const uint32_t payloadSize = length - header;
      SmartPointer<RepRecvMessage>& partial = m_partialMessages[channel];
      const bool hasTimestamp = (word0 & kHasTimestamp) != 0;
      if (payloadSize > kMaxMessageSize - m_partialSizes[channel] ||
          m_partialTotal + payloadSize > m_maxPartialTotal) {
        ok = false;
        break;
      }
      if (!partial && payloadSize > 0 && (word0 & kLastFragment) && !profiling) {
        // A whole message in one packet: lent where it lies.
        RepReceivedMessage& lent = completed.emplace_back();
        lent.data = packet + header;
        lent.size = payloadSize;
        offset += length;
        continue;
      }
      if (!partial) {
        partial = new RepRecvMessage;
        m_partialSizes[channel] = 0;
        if (profiling) {
          RepMessageProfileData& profile = partial->ProfileData();
          profile.SetConnectionId(m_id);
          profile.SetFirstSequence(sequence);
          if (hasTimestamp) {
            profile.SetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET,
                                 TickTimestamp(wire::LoadLE<uint32_t>(packet + 8)));
            profile.SetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET_RECEIVED, Now());
          }
        }
      }
      if (payloadSize > 0) {
        AutoBlock* block = BlockStream::NewBlock(payloadSize, 0);
        if (!block) {
          ok = false;
          break;
        }
        std::memcpy(block->GetMutableData(), packet + header, payloadSize);
        block->SetSize(payloadSize);
        partial->DataStream().PushBack(block);
        m_partialSizes[channel] += payloadSize;
        m_partialTotal += payloadSize;
      }
      if (word0 & kLastFragment) {
        SmartPointer<RepRecvMessage> message;
        message.swap(partial);
        m_partialTotal -= m_partialSizes[channel];
        m_partialSizes[channel] = 0;
        if (profiling) {
          RepMessageProfileData& profile = message->ProfileData();
          profile.SetLastSequence(sequence);
          if (hasTimestamp) {
            profile.SetTimestamp(RepMessage::PROFILE_EVENT_LAST_PACKET,
                                 TickTimestamp(wire::LoadLE<uint32_t>(packet + 8)));
            profile.SetTimestamp(RepMessage::PROFILE_EVENT_LAST_PACKET_RECEIVED, Now());
          }
        }
        message->OnReceiveComplete();
        completed.push_back({std::move(message), nullptr, 0});
      }
    }
    offset += length;
  }
  m_lastReceivedSequence = lastSequence;
  // A fatal header leaves the buffer as it was from that packet on.
  consumed = offset;
  return ok;
}

void RepPacketController::DiscardReceivedLocked(ReceiveBuffer* buffer, uint32_t consumed) {
  if (consumed == 0 || buffer != m_receiveBuffer.get()) return;
  std::memmove(buffer->data, buffer->data + consumed, buffer->count - consumed);
  buffer->count -= consumed;
}

void RepPacketController::DropUnacknowledgedLocked(size_t count) { m_unacknowledged.pop_front(count); }

void RepPacketController::SentPackets::pop_front(size_t count) {
  const size_t mask = m_ring.size() - 1;
  for (size_t i = 0; i < count; ++i) m_ring[(m_head + i) & mask].message = nullptr;
  m_head = (m_head + count) & mask;
  m_size -= count;
  if (m_size == 0 && m_ring.size() > 4096) {
    m_ring = std::vector<SentPacket>();
    m_head = 0;
  }
}

void RepPacketController::SentPackets::Grow() {
  std::vector<SentPacket> ring(m_ring.empty() ? 256 : m_ring.size() * 2);
  const size_t mask = m_ring.size() - 1;
  for (size_t i = 0; i < m_size; ++i) ring[i] = std::move(m_ring[(m_head + i) & mask]);
  m_ring.swap(ring);
  m_head = 0;
}

void RepPacketController::NotifyCanSendMessage() {
  CallbackHold callback(this);
  if (callback.get()) callback.get()->OnPacketControllerCanSendMessage();
}

void RepPacketController::NotifyError(int error) {
  {
    ScopeLocker locker(m_lock);
    m_failed = true;
  }
  CallbackHold callback(this);
  if (callback.get()) callback.get()->OnPacketControllerHasError(error);
}

}  // namespace quorvex
