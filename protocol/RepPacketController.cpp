#include "protocol/RepPacketController.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/memory/MemoryBucketManager.h"
#include "base/net/SocketStream.h"
#include "base/system/PlatformUtil.h"
#include "base/task/SequenceChecker.h"
#include "protocol/RepConfig.h"
#include "protocol/RepDebug.h"
#include "protocol/RepSession.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

std::atomic<uint32_t> s_nextId{0};

bool Profiling() { return RepDebug::Instance()->ProfilePackageTransmitionDelay(); }

TickTimestamp Now() { return GetTickTimestamp(); }

}  // namespace

bool RepPacketControllerCallback::OnPacketControllerDidReceiveMessages(const RepReceivedMessage* messages,
                                                                      size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (messages[i].message) {
      OnPacketControllerDidReceiveMessage(messages[i].message);
      continue;
    }
    const bool copied = ForEachLentMessage(messages[i].data, messages[i].size, [&](const uint8_t* data, uint32_t size) {
      AutoBlock* block = BlockStream::NewBlock(size, 0);
      if (!block) return false;
      std::memcpy(block->GetMutableData(), data, size);
      block->SetSize(size);
      SmartPointer<RepRecvMessage> message(new RepRecvMessage);
      message->DataStream().PushBack(block);
      message->OnReceiveComplete();
      OnPacketControllerDidReceiveMessage(message);
      return true;
    });
    if (!copied) return false;
  }
  return true;
}

// The callback for one call, its owner kept alive meanwhile; empty when the
// callback was reset or its owner's last reference is already gone.
class RepPacketController::CallbackHold {
 public:
  // Every caller holds the controller, so the lock is held without
  // references on its core.
  explicit CallbackHold(RepPacketController* controller) {
    HeldScopeLocker locker(controller->m_lock);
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


// ---------------------------------------------------------------- RepSendPacket

RepPacketController::RepSendPacket::RepSendPacket(RepPacketController* controller, RepSendMessage* message) {
  const uint32_t header = Profiling() ? kTimestampHeaderSize : kHeaderSize;
  const uint32_t remaining = message->GetSendRemaining();
  const uint32_t size = RepPacketFormat::PacketSize(remaining, header);
  m_buffer = static_cast<uint8_t*>(BucketMalloc(size));
  if (!m_buffer) {
    m_size = 0;
    return;
  }
  m_size = size;
  const uint16_t sequence = controller ? controller->m_sender.TakeSequence() : 0;
  RepPacketSender::FramePacket(m_buffer, size, header, message, remaining, controller != nullptr, sequence, 0, 0);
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

// ---------------------------------------------------------------- state

const char* RepPacketController::StateName(State state) {
  switch (state) {
    case State::kDetached:
      return "detached";
    case State::kAttaching:
      return "attaching";
    case State::kAttached:
      return "attached";
    case State::kFailed:
      return "failed";
    case State::kDetachRequested:
      return "detach requested";
    case State::kFailedDetachRequested:
      return "failed, detach requested";
    case State::kDetaching:
      return "detaching";
  }
  return "?";
}

bool RepPacketController::IsLegalTransition(State from, State to) {
  if (from == to) return true;
  switch (from) {
    case State::kDetached:
      return to == State::kAttaching;
    case State::kAttaching:
      return to == State::kAttached || to == State::kDetachRequested;
    case State::kAttached:
      return to == State::kFailed || to == State::kAttaching || to == State::kDetachRequested;
    case State::kFailed:
      return to == State::kAttaching || to == State::kFailedDetachRequested;
    case State::kDetachRequested:
      return to == State::kFailedDetachRequested || to == State::kDetaching;
    case State::kFailedDetachRequested:
      return to == State::kDetaching;
    case State::kDetaching:
      return to == State::kDetached;
  }
  return false;
}

void RepPacketController::SetStateLocked(State state) {
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, state), "RepPacketController", StateName(m_state),
                       StateName(state));
  m_state = state;
}

void RepPacketController::FailLocked() {
  // An error of a stream that is no longer attached, or not yet, or that is
  // being let go changes nothing: the next attachment starts afresh.
  if (!m_stream) return;
  if (m_state == State::kAttached) SetStateLocked(State::kFailed);
  if (m_state == State::kDetachRequested) SetStateLocked(State::kFailedDetachRequested);
}

bool RepPacketController::IsSendWritingLocked() const {
  const RepPacketSender::State state = m_sender.GetState();
  return state == RepPacketSender::State::kWriting || state == RepPacketSender::State::kEndWriting ||
         state == RepPacketSender::State::kResendWriting;
}

bool RepPacketController::IsResendingLocked() const {
  const RepPacketSender::State state = m_sender.GetState();
  return state == RepPacketSender::State::kResending || state == RepPacketSender::State::kResendWriting;
}

void RepPacketController::DetachFromSequenceLocked() {
  QV_DETACH_FROM_SEQUENCE(m_sequence);
  m_sender.DetachFromSequence();
  m_receiver.DetachFromSequence();
  m_ring.DetachFromSequence();
}

// ---------------------------------------------------------------- RepPacketController

RepPacketController::RepPacketController(RepPacketControllerCallback* callback)
    : m_id(s_nextId.fetch_add(1, std::memory_order_relaxed)),
      m_thread(RepSession::GetDefaultThread()),
      m_callback(callback),
      m_callbackOwner(callback ? callback->GetCallbackOwner() : nullptr),
      m_receiver(m_id) {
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
  SmartPointer<SocketThread> thread;
  {
    // The caller holds the controller (a few times per batch).
    HeldScopeLocker locker(m_lock);
    thread = m_thread;
  }
  // Refused, the closure is destroyed unrun and lets go of what it holds.
  if (thread) thread->PostClosure(FROM_HERE, std::move(closure));
}

RepPacketController::State RepPacketController::GetStateForTesting() {
  ScopeLocker locker(m_lock);
  return m_state;
}

RepPacketSender::State RepPacketController::GetSendStateForTesting() {
  ScopeLocker locker(m_lock);
  return m_sender.GetState();
}

size_t RepPacketController::GetUnacknowledgedCountForTesting() {
  ScopeLocker locker(m_lock);
  return m_ring.Size();
}

uint32_t RepPacketController::GetReceiveCapacityForTesting() {
  ScopeLocker locker(m_lock);
  return m_receiver.GetBuffer() ? m_receiver.GetBuffer()->capacity : 0;
}

void RepPacketController::SetMaxPartialTotalForTesting(uint64_t bytes) {
  ScopeLocker locker(m_lock);
  m_receiver.SetMaxPartialTotal(bytes);
}

uint64_t RepPacketController::GetPartialTotalForTesting() {
  ScopeLocker locker(m_lock);
  return m_receiver.GetPartialTotal();
}

// ---------------------------------------------------------------- attachment

bool RepPacketController::Attach(SocketStream* stream) {
  if (!stream) return false;
  ScopeLocker locker(m_lock);
  if (IsDetachRequestedLocked()) {
    if (m_pendingStream) return false;
    m_pendingStream = stream;
    return true;
  }
  if (m_state != State::kDetached) return false;
  SocketThread* thread = stream->GetThread();
  if (!thread) return false;
  m_attachingStream = stream;
  SetStateLocked(State::kAttaching);
  thread->PostClosure(FROM_HERE, BindSmart(this, &RepPacketController::DoAttach, SmartPointer<SocketStream>(stream)));
  return true;
}

bool RepPacketController::Reattach(SocketStream* stream) {
  if (!stream) return false;
  ScopeLocker locker(m_lock);
  if (IsDetachRequestedLocked() || m_state == State::kDetached) return Attach(stream);
  SocketThread* thread = stream->GetThread();
  if (!thread) return false;
  // The old stream is let go as it is: the work posted for it is cancelled,
  // and whatever it still completes is for a stream no longer attached. A
  // batch being written is given up; a resend starts over on the new
  // stream.
  m_stream = nullptr;
  m_sender.LeaveWriting();
  m_receiver.SetState(RepPacketReceiver::State::kIdle);
  m_sendScheduled = false;
  m_attachmentWork.Cancel();
  m_attachingStream = stream;
  m_thread = thread;
  SetStateLocked(State::kAttaching);
  thread->PostClosure(FROM_HERE, BindSmart(this, &RepPacketController::DoAttach, SmartPointer<SocketStream>(stream)));
  return true;
}

bool RepPacketController::Detach() {
  SmartPointer<SocketThread> thread;
  {
    ScopeLocker locker(m_lock);
    if (IsDetachRequestedLocked()) {
      // The attach waiting for the detach under way is given up: attached
      // after it, the stream would read on with nobody left to detach it.
      if (!m_pendingStream) return false;
      m_pendingStream = nullptr;
      return true;
    }
    if (m_state == State::kDetached) return false;
    SetStateLocked(m_state == State::kFailed ? State::kFailedDetachRequested : State::kDetachRequested);
    thread = m_thread;
    PostDetachStep(thread.get(), BindSmart(this, &RepPacketController::DoDetach));
  }
  EndDetachIfLoopEnded(thread.get());
  return true;
}

// Owned by the loop's queue, run there at most once; destroyed unrun by the
// end of the loop (or with the thread object, for one posted after it).
class RepPacketController::DetachStep {
 public:
  DetachStep(RepPacketController* controller, const SocketThread* thread, Closure step)
      : m_controller(controller), m_thread(thread), m_step(std::move(step)) {}
  DetachStep(DetachStep&& other) noexcept = default;
  DetachStep& operator=(DetachStep&&) = delete;
  ~DetachStep() {
    if (m_controller) m_controller->EndDetachWithoutLoop(m_thread);
  }
  void operator()() {
    const SmartPointer<RepPacketController> ran = std::move(m_controller);
    Closure step = std::move(m_step);
    step();
  }

 private:
  SmartPointer<RepPacketController> m_controller;
  const SocketThread* m_thread;
  Closure m_step;
};

void RepPacketController::PostDetachStep(SocketThread* thread, Closure step) {
  if (thread) thread->PostClosure(FROM_HERE, DetachStep(this, thread, std::move(step)));
}

void RepPacketController::EndDetachIfLoopEnded(SocketThread* thread) {
  // A step posted after the loop took its queue for the last time waits for
  // the thread object's destruction, which the stream, held by the
  // controller the step holds, puts off for good.
  if (thread && thread->HasEnded()) EndDetachWithoutLoop(thread);
}

void RepPacketController::EndDetachWithoutLoop(const SocketThread* ended) {
  std::vector<SmartPointer<RepSendMessage>> completions;
  SmartPointer<SocketStream> stream;
  SmartPointer<SocketStream> pending;
  {
    ScopeLocker locker(m_lock);
    if (!IsDetachRequestedLocked()) return;
    stream = m_stream ? m_stream : m_attachingStream;
    SocketThread* thread = stream ? stream->GetThread() : nullptr;
    if (!thread || thread != ended || !thread->HasEnded()) return;
    // Checked from here on the thread that ends the detach.
    DetachFromSequenceLocked();
    if (m_state != State::kDetaching) SetStateLocked(State::kDetaching);
    m_sender.LeaveWriting();
    m_attachingStream = nullptr;
    // A flush posted to the ended loop never runs.
    m_flushScheduled = false;
    pending = FinishDetachLocked(completions);
  }
  RunCompletions(completions);
  // At once on the loop's own thread or once it has stopped; otherwise the
  // stream's last release closes it.
  SocketThread* thread = stream->GetThread();
  if (thread->IsCurrentThread() || thread->IsStopped()) stream->Shutdown();
  if (pending) Attach(pending.get());
}

void RepPacketController::DoAttach(SmartPointer<SocketStream> stream) {
  std::vector<SmartPointer<RepSendMessage>> completions;
  {
    ScopeLocker locker(m_lock);
    if (m_attachingStream != stream) return;
    // The controller moves to this stream's thread.
    DetachFromSequenceLocked();
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    m_attachingStream = nullptr;
    m_stream = stream;
    m_thread = stream->GetThread();
    m_attachmentWork.Cancel();
    // A detach asked for meanwhile stays asked for; an error of an earlier
    // stream is forgotten.
    SetStateLocked(IsDetachRequestedLocked() ? State::kDetachRequested : State::kAttached);
    m_receiver.SetState(RepPacketReceiver::State::kIdle);
    m_sendScheduled = false;
    // The new stream takes packets again. Packets gathered for the old one
    // are resent below with the others.
    if (m_sender.GetState() == RepPacketSender::State::kEnded) m_sender.SetState(RepPacketSender::State::kIdle);
    m_sender.ReplaceBatch(completions);
  }
  RunCompletions(completions);
  ApplySocketOptions(stream.get());
  bool retransmit;
  {
    ScopeLocker locker(m_lock);
    // What the peer has not acknowledged goes first; a resend the old
    // stream left unfinished ends here when the peer has acknowledged
    // everything meanwhile.
    retransmit = !m_ring.IsEmpty();
    m_sender.SetState(retransmit ? RepPacketSender::State::kResending : RepPacketSender::State::kIdle);
    if (retransmit) m_ring.StartResend();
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

void RepPacketController::DoDetach() {
  std::vector<SmartPointer<RepSendMessage>> completions;
  bool flush = false;
  SmartPointer<SocketStream> flushStream;
  SmartPointer<SocketStream> stream;
  SmartPointer<SocketStream> pending;
  SmartPointer<SocketThread> attachThread;
  {
    ScopeLocker locker(m_lock);
    if (!IsDetachRequestedLocked()) return;
    if (m_attachingStream && !m_stream) {
      // The attach has not run yet: detach after it, on its thread.
      attachThread = m_attachingStream->GetThread();
      PostDetachStep(attachThread.get(), BindSmart(this, &RepPacketController::DoDetach));
    } else {
      const bool failed = IsFailedLocked();
      SetStateLocked(State::kDetaching);
      // A batch being written is finished first, and packets gathered but
      // not yet written go out before the stream closes (a closing message
      // among them); the end of that write comes back here.
      if (IsSendWritingLocked()) return;
      if (!m_sender.GetBatch()->IsEmpty() && m_stream && !failed && !IsResendingLocked()) {
        m_sender.SetState(RepPacketSender::State::kWriting);
        flushStream = m_stream;
        flush = true;
      }
    }
  }
  if (attachThread) {
    EndDetachIfLoopEnded(attachThread.get());
    return;
  }
  if (flush) {
    WriteBatch(flushStream);
    return;
  }
  {
    ScopeLocker locker(m_lock);
    if (!IsDetachRequestedLocked() || IsSendWritingLocked()) return;
    stream = m_stream;
    pending = FinishDetachLocked(completions);
  }
  RunCompletions(completions);
  if (stream && stream->IsConnected()) stream->Shutdown();
  if (pending) Attach(pending.get());
}

SmartPointer<SocketStream> RepPacketController::FinishDetachLocked(
    std::vector<SmartPointer<RepSendMessage>>& completions) {
  if (IsResendingLocked()) m_sender.SetState(RepPacketSender::State::kIdle);
  m_sender.ReplaceBatch(completions);
  m_stream = nullptr;
  m_thread = RepSession::GetDefaultThread();
  // What follows (a flush, the next attach) runs on the default thread.
  DetachFromSequenceLocked();
  SetStateLocked(State::kDetached);
  m_receiver.SetState(RepPacketReceiver::State::kIdle);
  m_sendScheduled = false;
  m_attachmentWork.Cancel();
  return std::move(m_pendingStream);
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

// ---------------------------------------------------------------- sending

bool RepPacketController::CanSendLocked() const {
  // A detach asked for still lets packets go out until it runs.
  return m_stream && (m_state == State::kAttached || m_state == State::kDetachRequested) &&
         m_sender.GetState() == RepPacketSender::State::kIdle && !m_sendScheduled && !m_ring.IsFull();
}

bool RepPacketController::CanSend() {
  // Asked before every run of packets: the caller holds the controller, so
  // the lock is held without references on its core.
  HeldScopeLocker locker(m_lock);
  return CanSendLocked();
}

bool RepPacketController::SendPacket(RepSendMessage* message) {
  return SendPacketsUpTo(message, nullptr, 1, FlushBy::kPosted);
}

bool RepPacketController::SendPackets(RepSendMessage* message, const std::atomic<bool>* interrupt, FlushBy flush) {
  return SendPacketsUpTo(message, interrupt, kBatchCapacity, flush);
}

bool RepPacketController::SendPacketsUpTo(RepSendMessage* message, const std::atomic<bool>* interrupt,
                                          uint32_t maxPackets, FlushBy flush) {
  if (!message) return false;
  Framing framing;
  {
    // As in CanSend: the caller holds the controller.
    HeldScopeLocker locker(m_lock);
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
    FramePacketsLocked(message, interrupt, maxPackets, flush, framing);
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
    FramePacketsLocked(message.get(), nullptr, 1, FlushBy::kPosted, framing);
  }
  FinishFraming(framing);
}

void RepPacketController::FramePacketsLocked(RepSendMessage* message, const std::atomic<bool>* interrupt,
                                             uint32_t maxPackets, FlushBy flush, Framing& framing) {
  switch (m_sender.Frame(message, interrupt, maxPackets, m_receiver.GetLastSequence(), m_ring)) {
    case RepPacketSender::Framed::kNothing:
      // Nothing left to frame; let the controller move on.
      PostToThread(BindSmart(this, &RepPacketController::NotifyCanSendMessage));
      return;
    case RepPacketSender::Framed::kFailed:
      framing.failed = true;
      return;
    case RepPacketSender::Framed::kWrite:
      framing.write = true;
      break;
    case RepPacketSender::Framed::kGathered:
      break;
  }
  framing.stream = m_stream;
  if (!framing.write && flush == FlushBy::kPosted && !m_flushScheduled) {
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
  if (m_sender.GetState() != RepPacketSender::State::kIdle || !m_stream || IsFailedLocked() ||
      m_state == State::kDetaching || m_sender.GetBatch()->IsEmpty()) {
    return false;
  }
  m_sender.SetState(RepPacketSender::State::kWriting);
  return true;
}

void RepPacketController::Flush() {
  SmartPointer<SocketStream> attached;
  {
    // Once or twice per batch: the caller holds the controller (the message
    // controller that owns it, or the posted flush), so the lock is held
    // without references on its core; the same below for the steps of a
    // write, each run by a holder of the controller.
    HeldScopeLocker locker(m_lock);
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
    HeldScopeLocker locker(m_lock);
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
    SmartPointer<Batch> batch;
    {
      // Once per write: the caller holds the controller (the framing
      // caller, a bound task or the write's completion), and the scope only
      // takes references.
      HeldScopeLocker locker(m_lock);
      // Given up with its stream: the next one gets the packets again.
      if (!m_stream || m_stream != attached) return;
      stream = m_stream;
      batch = m_sender.GetBatch();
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

void RepPacketController::DoWriteComplete(SocketStream* stream, long result, Batch* batch) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<SocketStream> attached;
  {
    ScopeLocker locker(m_lock);
    if (!stream || stream != m_stream.get()) return;
    attached = m_stream;
  }
  if (OnWritten(batch, result, attached, false)) WriteBatch(attached);
}

bool RepPacketController::OnWritten(Batch* batch, long result, const SmartPointer<SocketStream>& attached,
                                    bool finishedInline) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  enum { kStale, kMore, kDone, kFailed } outcome;
  std::vector<SmartPointer<RepSendMessage>>& completions = m_writtenCompletions;
  bool report = false;
  bool detach = false;
  {
    HeldScopeLocker locker(m_lock);
    if (attached != m_stream || batch != m_sender.GetBatch().get()) {
      outcome = kStale;
    } else if (result <= 0) {
      outcome = kFailed;
      m_sender.WriteFailed(batch, completions);
      detach = m_state == State::kDetaching;
      // A loss is reported once: when a read has reported it already, a
      // second report could reach the owner after it has moved on to a new
      // stream, and end that one.
      report = !detach && !IsFailedLocked();
    } else {
      outcome = m_sender.Written(batch, static_cast<uint32_t>(result), completions) ? kDone : kMore;
      detach = IsDetachRequestedLocked();
    }
  }
  if (outcome == kStale) return false;
  if (outcome == kMore) return true;
  // The message's completion runs whatever became of its last packet; a
  // packet cut off by a change of stream is resent with the others. Nothing
  // a completion does comes back here before the list is cleared.
  RunCompletions(completions);
  completions.clear();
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
    Closure next = m_attachmentWork.Wrap(BindSmart(this, &RepPacketController::ContinueAfterWrite, attached));
    if (!detach) {
      PostToThread(std::move(next));
      return false;
    }
    // A detach waits for this step.
    const SmartPointer<SocketThread> thread = GetThread();
    PostDetachStep(thread.get(), std::move(next));
    EndDetachIfLoopEnded(thread.get());
  } else {
    ContinueAfterWrite(attached);
  }
  return false;
}

void RepPacketController::ContinueAfterWrite(SmartPointer<SocketStream> attached) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  enum { kNone, kDetach, kRetransmit, kNotify } action = kNone;
  {
    HeldScopeLocker locker(m_lock);
    if (attached != m_stream || !IsSendWritingLocked()) return;
    m_sender.LeaveWriting();
    if (m_state == State::kDetaching) {
      action = kDetach;
    } else if (IsResendingLocked()) {
      action = kRetransmit;
    } else if (!IsFailedLocked()) {
      action = kNotify;
    }
  }
  if (action == kDetach) DoDetach();
  if (action == kRetransmit) DoRetransmit();
  if (action == kNotify) NotifyCanSendMessage();
}

void RepPacketController::RunCompletions(const std::vector<SmartPointer<RepSendMessage>>& completions) {
  for (const SmartPointer<RepSendMessage>& message : completions) message->OnSendComplete();
}

void RepPacketController::DoRetransmit() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SmartPointer<SocketStream> attached;
  bool detach = false;
  bool finished = false;
  bool failed = false;
  {
    ScopeLocker locker(m_lock);
    if (m_sender.GetState() != RepPacketSender::State::kResending) return;
    if (m_state == State::kDetaching) {
      m_sender.SetState(RepPacketSender::State::kIdle);
      detach = true;
    } else if (!m_stream || IsFailedLocked()) {
      // An error was reported meanwhile; the owner detaches.
      m_sender.SetState(RepPacketSender::State::kIdle);
      return;
    } else if (!m_ring.HasPacketToResend()) {
      m_sender.SetState(RepPacketSender::State::kIdle);
      finished = true;
    } else if (!m_sender.FrameResend(m_receiver.GetLastSequence(), m_ring)) {
      failed = true;
    } else {
      attached = m_stream;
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

// ---------------------------------------------------------------- receiving

void RepPacketController::StartReading() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  {
    ScopeLocker locker(m_lock);
    // Bytes of the previous stream are discarded with their buffer, which a
    // read of that stream may still hold.
    m_receiver.ReplaceBuffer();
    m_receiver.SetState(RepPacketReceiver::State::kIdle);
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
  SmartPointer<RepPacketReceiver::Buffer> buffer;
  uint32_t readSize;
  {
    ScopeLocker locker(m_lock);
    if (!m_stream || m_stream != attached || IsDetachRequestedLocked() || IsFailedLocked() ||
        m_receiver.GetState() == RepPacketReceiver::State::kReading) {
      return;
    }
    buffer = m_receiver.GetBuffer();
    if (!buffer || !buffer->data) {
      FailLocked();
      return;
    }
    uint32_t count = buffer->count;
    readSize = m_receiver.NextReadSize();
    if (!buffer->Reserve(count + readSize)) readSize = buffer->capacity - count;
    if (readSize > 0) {
      m_receiver.SetState(RepPacketReceiver::State::kReading);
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

void RepPacketController::DoReceivePacketComplete(SocketStream* stream, long result,
                                                  RepPacketReceiver::Buffer* buffer) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  std::vector<RepReceivedMessage> completed;
  bool windowOpened = false;
  int error = 0;
  uint32_t consumed = 0;
  // What is lent from the buffer stays there until it has been delivered.
  SmartPointer<RepPacketReceiver::Buffer> held;
  {
    ScopeLocker locker(m_lock);
    if (!m_stream || stream != m_stream.get() || m_state == State::kDetaching ||
        buffer != m_receiver.GetBuffer().get()) {
      return;
    }
    m_receiver.SetState(RepPacketReceiver::State::kIdle);
    // A write has reported the loss already: once is enough.
    if (IsFailedLocked()) return;
    if (result <= 0) {
      // The peer closing the stream comes as 0 or as ERR_DISCONNECTED.
      error = (result == 0 || result == ERR_DISCONNECTED) ? ERR_SHUTDOWN : static_cast<int>(result);
      FailLocked();
    } else {
      held = m_receiver.GetBuffer();
      m_receiver.TakeCompletedList(completed);
      buffer->count += static_cast<uint32_t>(result);
      if (!m_receiver.Process(completed, m_ring, windowOpened, consumed)) {
        error = ERR_FAILED;
        FailLocked();
      }
    }
  }
  SmartPointer<RepPacketController> keepAlive(this);
  if (!Deliver(completed) && !error) {
    error = ERR_FAILED;
    ScopeLocker locker(m_lock);
    FailLocked();
  }
  if (held) {
    completed.clear();
    ScopeLocker locker(m_lock);
    m_receiver.Discard(held.get(), consumed);
    m_receiver.ReturnCompletedList(completed);
  }
  if (error) {
    NotifyError(error);
    return;
  }
  if (windowOpened) NotifyCanSendMessage();
  PostToThread(m_attachmentWork.Wrap(
      BindSmart(this, &RepPacketController::DoReceivePacket, SmartPointer<SocketStream>(stream))));
}

bool RepPacketController::Deliver(const std::vector<RepReceivedMessage>& completed) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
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
    SmartPointer<RepPacketReceiver::Buffer> held;
    {
      ScopeLocker locker(m_lock);
      held = m_receiver.GetBuffer();
      m_receiver.TakeCompletedList(completed);
      RepPacketReceiver::Buffer& buffer = *held;
      uint32_t chunk = m_receiver.NextReadSize();
      if (chunk > size) chunk = static_cast<uint32_t>(size);
      if (!buffer.Reserve(buffer.count + chunk)) return false;
      std::memcpy(buffer.data + buffer.count, data, chunk);
      buffer.count += chunk;
      data += chunk;
      size -= chunk;
      ok = m_receiver.Process(completed, m_ring, windowOpened, consumed);
    }
    ok = Deliver(completed) && ok;
    completed.clear();
    {
      ScopeLocker locker(m_lock);
      m_receiver.Discard(held.get(), consumed);
      m_receiver.ReturnCompletedList(completed);
    }
    if (!ok) return false;
  }
  return true;
}

void RepPacketController::NotifyCanSendMessage() {
  CallbackHold callback(this);
  if (callback.get()) callback.get()->OnPacketControllerCanSendMessage();
}

void RepPacketController::NotifyError(int error) {
  {
    ScopeLocker locker(m_lock);
    FailLocked();
  }
  CallbackHold callback(this);
  if (callback.get()) callback.get()->OnPacketControllerHasError(error);
}

}  // namespace quorvex
