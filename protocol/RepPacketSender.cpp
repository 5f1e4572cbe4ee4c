#include "protocol/RepPacketSender.h"

#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"
#include "protocol/RepDebug.h"
#include "protocol/RepPacketFormat.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

using F = RepPacketFormat;

bool Profiling() { return RepDebug::Instance()->ProfilePackageTransmitionDelay(); }

TickTimestamp Now() { return GetTickTimestamp(); }

// Where the last packet resent from a message ended, so that the message's
// next packet is found without a walk from its start.
struct ResendCursor {
  RepSendMessage* message = nullptr;
  BlockStream::Iterator position;
  uint32_t offset = 0;
};

// Frames a packet sent before again at out, with the current acknowledgement
// and time stamp; false when its message holds fewer bytes than it did.
bool FrameResent(uint8_t* out, const RepResendRing::Packet& packet, uint16_t acknowledge, ResendCursor& cursor) {
  const uint32_t length = packet.word0 & F::kLengthMask;
  const uint32_t header = (packet.word0 & F::kHasTimestamp) ? F::kTimestampHeaderSize : F::kHeaderSize;
  wire::StoreLE(out, packet.word0);
  wire::StoreLE(out + 4, static_cast<uint32_t>(packet.sequence) | static_cast<uint32_t>(acknowledge) << 16);
  if (header == F::kTimestampHeaderSize) wire::StoreLE(out + 8, Now().GetMilliseconds());
  RepSendMessage* message = packet.message.get();
  if (cursor.message != message || packet.offset < cursor.offset) {
    cursor.message = message;
    cursor.position = message->DataStream().GetIterator();
    cursor.offset = 0;
  }
  if (!cursor.position.Move(static_cast<int32_t>(packet.offset - cursor.offset))) return false;
  cursor.offset = packet.offset;
  return length <= header || cursor.position.PeekData(out + header, length - header);
}

}  // namespace

// ---------------------------------------------------------------- state

const char* RepPacketSender::StateName(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kWriting:
      return "writing";
    case State::kEndWriting:
      return "writing the end";
    case State::kEnded:
      return "ended";
    case State::kResending:
      return "resending";
    case State::kResendWriting:
      return "writing a resend";
  }
  return "?";
}

bool RepPacketSender::IsLegalTransition(State from, State to) {
  if (from == to) return true;
  switch (from) {
    case State::kIdle:
      return to == State::kWriting || to == State::kEndWriting || to == State::kResending;
    case State::kWriting:
      return to == State::kIdle;
    case State::kEndWriting:
      return to == State::kEnded;
    case State::kEnded:
      // Only a new attachment sends again.
      return to == State::kIdle || to == State::kResending;
    case State::kResending:
      return to == State::kResendWriting || to == State::kIdle;
    case State::kResendWriting:
      return to == State::kResending || to == State::kIdle;
  }
  return false;
}

void RepPacketSender::SetState(State state) {
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, state), "RepPacketSender", StateName(m_state), StateName(state));
  m_state = state;
}

void RepPacketSender::LeaveWriting() {
  switch (m_state) {
    case State::kWriting:
      SetState(State::kIdle);
      break;
    case State::kEndWriting:
      SetState(State::kEnded);
      break;
    case State::kResendWriting:
      SetState(State::kResending);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- batch

RepPacketSender::Batch::Batch() : data(static_cast<uint8_t*>(BucketMalloc(kBatchCapacity))) {}

RepPacketSender::Batch::~Batch() { BucketFree(data); }

bool RepPacketSender::Batch::HasRoom() const { return size + F::kMaxPacketSize <= kBatchCapacity; }

RepPacketSender::RepPacketSender() : m_batch(new Batch) {
  // Made with its controller, bound by the first attachment's thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

bool RepPacketSender::PrepareBatch() {
  // No write reads it: nothing is framed while one is under way.
  Batch* batch = m_batch.get();
  batch->start = batch->size = batch->written = 0;
  return batch->data != nullptr;
}

bool RepPacketSender::Written(Batch* batch, uint32_t bytes, std::vector<SmartPointer<RepSendMessage>>& completions) {
  batch->written += bytes;
  if (batch->written < batch->size) return false;
  completions.swap(batch->completions);
  batch->Finish();
  return true;
}

void RepPacketSender::WriteFailed(Batch* batch, std::vector<SmartPointer<RepSendMessage>>& completions) {
  completions.swap(batch->completions);
  batch->Finish();
  const bool ended = m_state == State::kEndWriting || m_state == State::kEnded;
  SetState(ended ? State::kEnded : State::kIdle);
}

void RepPacketSender::ReplaceBatch(std::vector<SmartPointer<RepSendMessage>>& completions) {
  completions.swap(m_batch->completions);
  m_batch = new Batch;
}

// ---------------------------------------------------------------- framing

bool RepPacketSender::FramePacket(uint8_t* out, uint32_t size, uint32_t header, RepSendMessage* message,
                                  uint32_t remaining, bool numbered, uint16_t sequence, uint16_t acknowledge,
                                  uint32_t timestamp) {
  const uint32_t payload = size - header;
  uint32_t word0 = size | (static_cast<uint32_t>(message->GetPriority()) & F::kChannelMask) << F::kChannelShift;
  if (payload == remaining) word0 |= F::kLastFragment;
  uint32_t word1 = 0;
  if (numbered) {
    word0 |= F::kHasSequence | F::kHasAcknowledge;
    word1 = sequence | static_cast<uint32_t>(acknowledge) << 16;
  }
  if (header == F::kTimestampHeaderSize) {
    word0 |= F::kHasTimestamp;
    wire::StoreLE(out + 8, timestamp);
  }
  wire::StoreLE(out, word0);
  wire::StoreLE(out + 4, word1);
  return message->ReadSendData(out + header, payload);
}

RepPacketSender::Framed RepPacketSender::Frame(RepSendMessage* message, const std::atomic<bool>* interrupt,
                                               uint32_t maxPackets, uint16_t acknowledge, RepResendRing& ring) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (message->IsSendEOD()) return Framed::kNothing;
  const bool profiling = Profiling();
  if (message->IsSendBOD()) {
    message->OnSendStart();
    if (profiling) message->SetProfileTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET, Now());
  }
  const uint32_t header = profiling ? F::kTimestampHeaderSize : F::kHeaderSize;
  const uint32_t timestamp = profiling ? Now().GetMilliseconds() : 0;
  uint32_t remaining = message->GetSendRemaining();
  // Where the next packet's payload starts in the message; each packet
  // moves it by its payload.
  uint32_t offset = message->GetSentBytes();
  // The batch empties only when written, which no run outlives.
  if (m_batch->IsEmpty() && !PrepareBatch()) return Framed::kFailed;
  Batch* batch = m_batch.get();
  // What the packets of a run share, worked out once as FramePacket works
  // it out per packet: the channel and flags of the first header word, the
  // acknowledgement of the second.
  uint32_t flags = (static_cast<uint32_t>(message->GetPriority()) & F::kChannelMask) << F::kChannelShift |
                   F::kHasSequence | F::kHasAcknowledge;
  if (header == F::kTimestampHeaderSize) flags |= F::kHasTimestamp;
  const uint32_t acknowledgeBits = static_cast<uint32_t>(acknowledge) << 16;
  uint16_t sequence = m_nextSequence;
  Framed framed = Framed::kGathered;
  for (uint32_t count = 1;; ++count) {
    const uint32_t size = F::PacketSize(remaining, header);
    const uint32_t payload = size - header;
    uint8_t* packet = batch->data + batch->size;
    const uint32_t word0 = size | flags | (payload == remaining ? F::kLastFragment : 0);
    wire::StoreLE(packet, word0);
    wire::StoreLE(packet + 4, sequence | acknowledgeBits);
    if (header == F::kTimestampHeaderSize) wire::StoreLE(packet + 8, timestamp);
    // The copy stays the C library's memcpy: knowing a packet's bound, the
    // compiler would inline a rep movs instead, which copies a packet's
    // payload from the cache at about half the speed.
    uint32_t copied = payload;
    asm("" : "+r"(copied));
    // The message held fewer bytes than it counted: nothing goes out.
    if (!message->ReadSendData(packet + header, copied)) {
      framed = Framed::kFailed;
      break;
    }
    ring.Push(message, offset, word0, sequence);
    ++sequence;
    batch->size += size;
    offset += payload;
    remaining -= payload;
    // The peer takes nothing after a connection's last message: the batch
    // ends with it and goes out now, and the stream takes no more packets.
    bool ends = false;
    if (remaining == 0) {
      if (batch->completions.capacity() == 0) batch->completions.reserve(16);
      batch->completions.emplace_back(message);
      ends = message->EndsConnection();
    }
    if (!batch->HasRoom() || ring.IsFull() || ends) {
      SetState(ends ? State::kEndWriting : State::kWriting);
      framed = Framed::kWrite;
      break;
    }
    if (remaining == 0 || count == maxPackets) break;
    if (interrupt && interrupt->load(std::memory_order_relaxed)) break;
  }
  m_nextSequence = sequence;
  return framed;
}

bool RepPacketSender::FrameResend(uint16_t acknowledge, RepResendRing& ring) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_batch->IsEmpty() && !PrepareBatch()) {
    SetState(State::kIdle);
    return false;
  }
  // As many of the packets as fit in one batch, oldest first, each with the
  // current acknowledgement.
  Batch* batch = m_batch.get();
  ResendCursor cursor;
  while (ring.HasPacketToResend() && batch->HasRoom()) {
    const RepResendRing::Packet packet = ring.NextToResend();
    if (!FrameResent(batch->data + batch->size, packet, acknowledge, cursor)) {
      SetState(State::kIdle);
      return false;
    }
    batch->size += packet.word0 & F::kLengthMask;
    ring.MarkResent();
  }
  SetState(State::kResendWriting);
  return true;
}

}  // namespace quorvex
