/*
 * Sends input events to the server as single datagrams beside the main session, and measures round
 * trip and clock offset with probes. Both event senders go through SendEvent, which makes the
 * socket if needed, packs the event and hands it to SendLocked; a hard failure there drops the
 * socket and the next send makes another. Datagrams arrive on the socket thread, where the first
 * byte picks the handling. The channel keeps itself alive, so its owner has to call Delete to let
 * it go.
 */
#include "app/FastEventChannel.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "app/RepView.h"
#include "base/encoding/PackValue.h"
#include "base/net/HostAddr.h"
#include "base/net/SocketStream.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/thread/ThreadCheck.h"
#include "platform/foundation/Clock.h"
#include "protocol/RepContext.h"
#include "protocol/RepDebug.h"

namespace quorvex {

namespace {

std::atomic<FastEventChannelClient::DisplayObjectIdQuery> g_displayObjectIdQuery{nullptr};

// The wall clock in milliseconds cut to 32 bits, as GetTickTimestamp gives
// it, read through the platform clock so that a fake clock fixes it.
uint32_t NowStamp() { return static_cast<uint32_t>(platform::Clock::WallMicros() / 1000); }

// An attribute read as an integer: an int32 as is, an int64 by its low 32
// bits, a double truncated toward zero, anything else 0.
int32_t AttributeInt(const PackValue& value) {
  if (value.IsInt32()) return value.GetInt32();
  if (value.IsInt64()) return static_cast<int32_t>(static_cast<uint32_t>(value.GetInt64()));
  if (value.IsDouble()) {
    // The test below is negated so that NaN, which fails every comparison, is caught too. Its
    // limit lies under 2^63, about 9.22e18, so the 64-bit cast is defined.
    const double real = std::trunc(value.GetDouble());
    // Outside the 64-bit range (or NaN) nothing meaningful is left.
    if (!(std::fabs(real) < 9.0e18)) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(real)));
  }
  return 0;
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 02 01 00 00 reads as
// 258.
uint32_t ReadU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Datagrams are small; the first block holds any event without touches to
// spare.
constexpr uint32_t kDatagramBlockSize = 256;

}  // namespace

// FastEventChannel.

FastEventChannel::FastEventChannel(SmartPointer<RepObject> object) : m_object(std::move(object)) {
  ScopeLocker locker(m_lock);
  m_self = this;
}

bool FastEventChannel::IsObject(const SmartPointer<RepObject>& object) {
  if (!object) return false;
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  return type.IsString() && type.GetString() == s_typeName;
}

void FastEventChannel::Delete() {
  SmartPointer<SocketDatagram> datagram;
  SmartPointer<FastEventChannel> self;
  {
    ScopeLocker locker(m_lock);
    // The flag is set under the lock that PrepareSocketLocked needs, so no socket can appear after
    // this one is taken out. ReleaseSelf has to wait until the lock is free, as the client's
    // version takes it again.
    if (m_deleted.exchange(true, std::memory_order_acq_rel)) return;
    datagram.swap(m_datagram);
    self.swap(m_self);
  }
  if (datagram) datagram->Shutdown();
  ReleaseSelf(std::move(self));
}

// FastEventChannelClient.

SmartPointer<FastEventChannelClient> FastEventChannelClient::Create(SmartPointer<RepObject> object) {
  // The constructor uses the object without a check, so null has to stop here.
  if (!object) return nullptr;
  return SmartPointer<FastEventChannelClient>(new FastEventChannelClient(std::move(object)));
}

// The host comes from the session's peer and the port from attribute 0, cut to 16 bits, so 70000
// would give 4464. The address must be complete before PrepareSocket, because received datagrams
// are compared with it. A failed PrepareSocket is not final: each send tries again.
FastEventChannelClient::FastEventChannelClient(SmartPointer<RepObject> object) : FastEventChannel(std::move(object)) {
  const SmartPointer<RepObject>& channel = GetRepObject();
  if (RepContext* context = channel->GetContext()) {
    if (SmartPointer<SocketStream> stream = context->GetSocketStream()) {
      HostAddr peer;
      if (stream->GetPeerName(peer) == SocketErrorCode::ERR_OK) m_serverAddress = peer.GetSockAddr();
    }
  }
  m_serverAddress.SetPort(static_cast<unsigned short>(AttributeInt(channel->GetAttribute(0))));
  PrepareSocket();
}

FastEventChannelClient::~FastEventChannelClient() {
  ScopeLocker locker(m_lock);
  if (m_datagram) m_datagram->SetRecvFromCallback(nullptr);
}

void FastEventChannelClient::SetDisplayObjectIdQuery(DisplayObjectIdQuery query) {
  g_displayObjectIdQuery.store(query, std::memory_order_release);
}

SmartPointer<SocketDatagram> FastEventChannelClient::GetDatagramForTesting() {
  ScopeLocker locker(m_lock);
  return m_datagram;
}

bool FastEventChannelClient::PrepareSocket() {
  ScopeLocker locker(m_lock);
  return PrepareSocketLocked();
}

bool FastEventChannelClient::PrepareSocketLocked() {
  if (m_datagram) return true;
  // A deleted channel no longer holds itself: a socket made now could call
  // a receiver that is gone.
  if (IsDeleted()) return false;
  RepContext* context = GetRepObject()->GetContext();
  SocketThread* thread = context ? context->GetSocketThread() : nullptr;
  if (!thread) return false;
  DebugStringPrintf("FastEventChannel: Setup connection to %s", m_serverAddress.ToString().c_str());
  SmartPointer<SocketDatagram> datagram = SocketDatagram::Create(thread);
  if (!datagram) return false;
  m_datagram = datagram;
  m_socketThread = thread;
  datagram->SetRecvFromCallback(this);
  // Posted and not called, because the probe takes m_lock, which is held here.
  if (RepDebug::Instance()->ProfilePackageTransmitionDelay()) {
    thread->PostClosure(FROM_HERE, BindSmart(this, &FastEventChannelClient::DoAutoTestRoundTripTime));
  }
  return true;
}

bool FastEventChannelClient::SendWebViewEvent(RepView* view, const BrowserInputEvent& event) {
  if (!view || !view->GetRepObject()) return false;
  return SendEvent(kWebViewEvent, view->GetRepObject()->GetObjectId(), event);
}

// Without a display or an installed query the event still goes out, with object id 0.
bool FastEventChannelClient::SendFlashFullscreenEvent(PrDisplay* display, const BrowserInputEvent& event) {
  const DisplayObjectIdQuery query = g_displayObjectIdQuery.load(std::memory_order_acquire);
  return SendEvent(kFullscreenEvent, display && query ? query(display) : 0, event);
}

// The text test looks at the low byte, so a type of 257 counts as 1 and is refused before a socket
// is made. Nothing is queued or sent again after a failure.
bool FastEventChannelClient::SendEvent(DatagramKind kind, uint32_t objectId, const BrowserInputEvent& event) {
  // Typed text and button names stay inside the encrypted session; judged
  // by the type byte the datagram would carry.
  if (BrowserInputEvent::IsTextType(BrowserInputEvent::WireType(event.type))) return false;
  HeldScopeLocker locker(m_lock);
  if (IsDeleted() || !PrepareSocketLocked()) return false;
  const PackValue packed(event);
  if (!packed.IsBlob()) return false;
  BlockStream stream(kDatagramBlockSize);
  stream << static_cast<unsigned char>(kind) << static_cast<unsigned int>(objectId) << packed;
  return SendLocked(stream);
}

bool FastEventChannelClient::TestRoundTripTime() {
  HeldScopeLocker locker(m_lock);
  if (IsDeleted() || !PrepareSocketLocked()) return false;
  const uint32_t sequence = m_probeSequence.load(std::memory_order_relaxed) + 1;
  // Stored before the send, so that a fast answer already finds its number. A separate load and
  // store are enough because the writers hold m_lock.
  m_probeSequence.store(sequence, std::memory_order_release);
  BlockStream stream(16);
  stream << static_cast<unsigned char>(kProbe) << static_cast<unsigned int>(sequence)
         << static_cast<unsigned int>(NowStamp());
  return SendLocked(stream);
}

void FastEventChannelClient::DoAutoTestRoundTripTime() {
  // The first failure ends the chain, which is also how it stops after Delete.
  if (!TestRoundTripTime()) return;
  SmartPointer<SocketThread> thread;
  {
    ScopeLocker locker(m_lock);
    thread = m_socketThread;
  }
  if (thread) {
    thread->PostDelayedClosure(FROM_HERE, BindSmart(this, &FastEventChannelClient::DoAutoTestRoundTripTime),
                               kAutoProbeIntervalMs);
  }
}

// Needs a socket, which the callers ensure with PrepareSocketLocked under the same lock. Only
// ERR_FAILED costs the socket; other results that are not positive lose just this datagram.
bool FastEventChannelClient::SendLocked(const BlockStream& stream) {
  const long sent = m_datagram->SendTo(m_serverAddress, &stream);
  if (sent == SocketErrorCode::ERR_FAILED) DropSocketLocked();
  return sent > 0;
}

void FastEventChannelClient::DropSocketLocked() {
  // The next send makes a new socket; the old one closes as it goes.
  m_datagram->SetRecvFromCallback(nullptr);
  m_datagram = nullptr;
}

// The receiver is detached before the base shuts the socket down, and the lock is let go first
// because the base takes it again.
void FastEventChannelClient::Delete() {
  {
    ScopeLocker locker(m_lock);
    if (m_datagram) m_datagram->SetRecvFromCallback(nullptr);
  }
  FastEventChannel::Delete();
}

// The empty closure exists for its capture: the reference goes when the closure is destroyed. With
// no thread, a stopped one or a call already on it, self is released here instead.
void FastEventChannelClient::ReleaseSelf(SmartPointer<FastEventChannel> self) {
  SmartPointer<SocketThread> thread;
  {
    ScopeLocker locker(m_lock);
    thread = m_socketThread;
  }
  // A datagram already being handled on the socket thread finishes before
  // the last reference can go there.
  if (thread && !thread->IsCurrentThread() && !thread->IsStopped()) {
    thread->PostClosure(FROM_HERE, [self = std::move(self)] {});
  }
}

bool FastEventChannelClient::IsFromServer(const SockAddr& from) const {
  return from.GetFamily() == m_serverAddress.GetFamily() && from.Port() == m_serverAddress.Port() &&
         from.IPAddrString() == m_serverAddress.IPAddrString();
}

void FastEventChannelClient::OnSocketDatagramRecvFrom(SocketDatagram* datagram, const SockAddr& from,
                                                      const void* data, unsigned long length) {
  QV_ASSERT_ON_SOCKET_THREAD(datagram->GetThread());
  // Taken before other work, since a probe's answer reports it as the arrival time and any delay
  // would shift the sender's clock estimate.
  const uint32_t ownStamp = NowStamp();
  if (!IsFromServer(from)) {
    if (!m_strangerLogged.exchange(true, std::memory_order_relaxed)) {
      DebugStringPrintf("WARNING! FastEventChannel objectId:0x%x ignores datagrams from %s.",
                        GetRepObject()->GetObjectId(), from.ToString().c_str());
    }
    return;
  }
  if (length == 0) {
    DebugStringPrintf("WARNING! FastEventChannel objectId:0x%x receive bad format datagram.",
                      GetRepObject()->GetObjectId());
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Fields missing at the end read as 0.
  uint32_t fields[3] = {0, 0, 0};
  // Field i needs 1 + 4 * (i + 1) bytes, that is 5, 9 or 13, so a 9-byte probe fills the first
  // two. A field cut short counts as missing.
  for (unsigned long i = 0; i < 3 && 1 + 4 * (i + 1) <= length; ++i) fields[i] = ReadU32(bytes + 1 + 4 * i);
  switch (bytes[0]) {
    case kProbeAnswer:
      OnProbeAnswer(from, fields[0], fields[1], fields[2]);
      break;
    case kProbe:
      AnswerProbe(datagram, from, fields[0], fields[1], ownStamp);
      break;
    default:
      break;
  }
}

void FastEventChannelClient::OnProbeAnswer(const SockAddr& from, uint32_t sequence, uint32_t probeStamp,
                                           uint32_t answerStamp) {
  // Only the newest probe counts; a late answer to an earlier one is ignored.
  if (sequence != m_probeSequence.load(std::memory_order_acquire)) return;
  // Unsigned subtraction stays right when the stamp wraps, about every 49.7 days. Sent at 1000,
  // answered at 1530 and received at 1040, rtt is 40 and the offset 1000 + 20 - 1530 = -510: the
  // server's clock is 510 ms ahead, if both ways took equally long.
  const int32_t rtt = static_cast<int32_t>(NowStamp() - probeStamp);
  const int32_t offset = static_cast<int32_t>(probeStamp + static_cast<uint32_t>(rtt / 2) - answerStamp);
  int32_t average;
  {
    ScopeLocker locker(m_offsetsLock);
    m_clockOffsets.push_back(offset);
    if (m_clockOffsets.size() > kMaxClockOffsets) m_clockOffsets.pop_front();
    // A 64-bit sum cannot overflow from 32 offsets. The size is cast to signed because an unsigned
    // divisor would turn a negative sum into a huge positive one.
    int64_t sum = 0;
    for (int32_t value : m_clockOffsets) sum += value;
    average = static_cast<int32_t>(sum / static_cast<int64_t>(m_clockOffsets.size()));
  }
  DebugStringPrintf("INFO: FastEventChannel status with %s RTT:%d ms, Estimate clock offset:%d (Avg:%d).",
                    from.ToString().c_str(), rtt, offset, average);
}

// Echoes the sender's stamp, so the other side need not remember it. The bytes go low byte first,
// as ReadU32 expects, and the socket is the one passed in, so m_lock is not needed.
void FastEventChannelClient::AnswerProbe(SocketDatagram* datagram, const SockAddr& from, uint32_t sequence,
                                         uint32_t senderStamp, uint32_t ownStamp) {
  uint8_t answer[13];
  answer[0] = kProbeAnswer;
  const uint32_t fields[3] = {sequence, senderStamp, ownStamp};
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 4; ++b) answer[1 + 4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
  }
  datagram->SendTo(from, answer, sizeof answer);
}

// Only logged: the socket stays in use until a send fails hard or Delete takes it away.
void FastEventChannelClient::OnSocketDatagramRecvError(SocketDatagram* datagram, int error) {
  QV_ASSERT_ON_SOCKET_THREAD(datagram->GetThread());
  DebugStringPrintf("WARNING! FastEventChannel objectId:0x%x socket receive error %d", GetRepObject()->GetObjectId(),
                    error);
}

}  // namespace quorvex
