#include "protocol/RepPacketReceiver.h"

#include <algorithm>
#include <cstring>

#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"
#include "protocol/RepDebug.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

using F = RepPacketFormat;

bool Profiling() { return RepDebug::Instance()->ProfilePackageTransmitionDelay(); }

TickTimestamp Now() { return GetTickTimestamp(); }

}  // namespace

// ---------------------------------------------------------------- state

const char* RepPacketReceiver::StateName(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kReading:
      return "reading";
  }
  return "?";
}

bool RepPacketReceiver::IsLegalTransition(State from, State to) {
  // A read is outstanding or not; a read is never issued while one is.
  return from != State::kReading || to != State::kReading || from == to;
}

void RepPacketReceiver::SetState(State state) {
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, state), "RepPacketReceiver", StateName(m_state),
                       StateName(state));
  m_state = state;
}

// ---------------------------------------------------------------- buffer

RepPacketReceiver::Buffer::Buffer() : data(static_cast<uint8_t*>(BucketMalloc(kInitialCapacity))) {
  capacity = data ? kInitialCapacity : 0;
}

RepPacketReceiver::Buffer::~Buffer() { BucketFree(data); }

bool RepPacketReceiver::Buffer::Reserve(uint32_t size) {
  if (size <= capacity) return true;
  auto* grown = static_cast<uint8_t*>(BucketRealloc(data, size));
  if (!grown) return false;
  data = grown;
  capacity = size;
  return true;
}

RepPacketReceiver::RepPacketReceiver(uint32_t connectionId) : m_connectionId(connectionId), m_buffer(new Buffer) {
  // Made with its controller, bound by the first thread that reads.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

uint32_t RepPacketReceiver::NextReadSize() const {
  // As much as fits in the initial buffer, or the rest of the current packet
  // once its header is known, whichever is more.
  const Buffer& buffer = *m_buffer;
  uint32_t count = buffer.count;
  uint32_t readSize = count < kInitialCapacity ? kInitialCapacity - count : 0;
  if (count >= 9) {
    uint32_t length = wire::LoadLE<uint32_t>(buffer.data) & F::kLengthMask;
    if (length > count) readSize = std::max(readSize, length - count);
  }
  return readSize ? readSize : 1;
}

void RepPacketReceiver::ReturnCompletedList(std::vector<RepReceivedMessage>& list) {
  if (list.capacity() > m_completedSpare.capacity()) m_completedSpare.swap(list);
}

void RepPacketReceiver::Discard(Buffer* buffer, uint32_t consumed) {
  if (consumed == 0 || buffer != m_buffer.get()) return;
  std::memmove(buffer->data, buffer->data + consumed, buffer->count - consumed);
  buffer->count -= consumed;
}

// ---------------------------------------------------------------- the walk

bool RepPacketReceiver::Process(std::vector<RepReceivedMessage>& completed, RepResendRing& ring, bool& windowOpened,
                                uint32_t& consumed) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // The buffer does not change here; the sequence number is kept in a local
  // while the packets are walked and stored when the walk ends.
  const uint8_t* const data = m_buffer->data;
  const uint32_t count = m_buffer->count;
  uint16_t lastSequence = m_lastSequence;
  const bool profiling = Profiling();
  uint32_t offset = 0;
  bool ok = true;
  // Packets in a row mostly carry the same acknowledgement: applied again,
  // it would find nothing more to drop.
  int32_t lastAcknowledge = -1;
  // A read holds at most this many packets: the list never grows during the
  // walk.
  completed.reserve(completed.size() + (count - offset) / F::kHeaderSize);
  // Where the last packet lent ends: a lent packet that starts there joins
  // its run.
  const uint8_t* runEnd = nullptr;
  // The object ids of the lent messages, in order: a message that addresses
  // an object takes at least a packet header and a message header. The list
  // only grows.
  std::vector<uint32_t>& idList = m_buffer->objectIds;
  constexpr uint32_t kLeastAddressing = F::kHeaderSize + RepMessage::kHeaderSize;
  if (idList.size() < count / kLeastAddressing + 1) idList.resize(count / kLeastAddressing + 1);
  uint32_t* const objectIds = idList.data();
  uint32_t* idEnd = objectIds;
  while (count - offset >= F::kHeaderSize) {
    const uint8_t* packet = data + offset;
    const uint32_t word0 = wire::LoadLE<uint32_t>(packet);
    if (word0 & F::kReservedBits) {
      ok = false;
      break;
    }
    const uint32_t header = (word0 & F::kHasTimestamp) ? F::kTimestampHeaderSize : F::kHeaderSize;
    const uint32_t length = word0 & F::kLengthMask;
    if (length < header) {
      ok = false;
      break;
    }
    if (count - offset < length) break;
    const uint32_t word1 = wire::LoadLE<uint32_t>(packet + 4);
    const uint16_t sequence = static_cast<uint16_t>(word1 & 0xFFFFu);
    if ((word0 & F::kHasAcknowledge) && static_cast<int32_t>(word1 >> 16) != lastAcknowledge) {
      lastAcknowledge = static_cast<int32_t>(word1 >> 16);
      if (ring.Acknowledge(static_cast<uint16_t>(lastAcknowledge))) windowOpened = true;
    }
    if (sequence == static_cast<uint16_t>(lastSequence + 1)) {
      if (word0 & F::kHasSequence) lastSequence = sequence;
      const uint32_t channel = (word0 >> F::kChannelShift) & F::kChannelMask;
      const uint32_t payloadSize = length - header;
      SmartPointer<RepRecvMessage>& partial = m_partialMessages[channel];
      const bool hasTimestamp = (word0 & F::kHasTimestamp) != 0;
      if (payloadSize > kMaxMessageSize - m_partialSizes[channel] ||
          m_partialTotal + payloadSize > m_maxPartialTotal) {
        ok = false;
        break;
      }
      if (!partial && payloadSize > 0 && (word0 & F::kLastFragment) && !profiling) {
        // A whole message in one packet: lent where it lies, in one run with
        // the lent packets right before it.
        if (packet != runEnd) {
          RepReceivedMessage& run = completed.emplace_back();
          run.data = packet;
          run.objectIds = idEnd;
        }
        if (RepMessageAddressesObject(packet + header, payloadSize)) {
          *idEnd++ = wire::LoadLE<uint32_t>(packet + header);
        }
        uint32_t runSize = completed.back().size + length;
        offset += length;
        // The packets after it in the usual form (a whole message, no time
        // stamp, the next sequence number, the same acknowledgement, nothing
        // unfinished on their channel) need no more checks than these to
        // join the run; any other packet takes the way above.
        constexpr uint32_t kFormBits =
            F::kReservedBits | F::kHasTimestamp | F::kLastFragment | F::kHasSequence | F::kHasAcknowledge;
        constexpr uint32_t kUsualForm = F::kLastFragment | F::kHasSequence | F::kHasAcknowledge;
        // Their second word: the acknowledgement above the sequence number.
        // Before any acknowledgement it matches none.
        const uint64_t acknowledgeWord = static_cast<uint64_t>(static_cast<uint32_t>(lastAcknowledge)) << 16;
        // No message is unfinished or finished in the run: the bound on the
        // bytes held stays where it is.
        const uint64_t partialRoom = m_maxPartialTotal > m_partialTotal ? m_maxPartialTotal - m_partialTotal : 0;
        while (count - offset >= F::kHeaderSize) {
          const uint8_t* next = data + offset;
          const uint32_t nextWord0 = wire::LoadLE<uint32_t>(next);
          const uint32_t nextLength = nextWord0 & F::kLengthMask;
          if ((nextWord0 & kFormBits) != kUsualForm || nextLength <= F::kHeaderSize || count - offset < nextLength) {
            break;
          }
          const uint32_t nextWord1 = wire::LoadLE<uint32_t>(next + 4);
          if (nextWord1 != (acknowledgeWord | static_cast<uint16_t>(lastSequence + 1)) ||
              m_partialMessages[(nextWord0 >> F::kChannelShift) & F::kChannelMask] ||
              nextLength - F::kHeaderSize > partialRoom) {
            break;
          }
          lastSequence = static_cast<uint16_t>(nextWord1);
          if (RepMessageAddressesObject(next + F::kHeaderSize, nextLength - F::kHeaderSize)) {
            *idEnd++ = wire::LoadLE<uint32_t>(next + F::kHeaderSize);
          }
          runSize += nextLength;
          offset += nextLength;
        }
        RepReceivedMessage& run = completed.back();
        run.size = runSize;
        run.objectIdCount = static_cast<uint32_t>(idEnd - run.objectIds);
        runEnd = data + offset;
        continue;
      }
      if (!partial) {
        partial = new RepRecvMessage;
        m_partialSizes[channel] = 0;
        if (profiling) {
          RepMessageProfileData& profile = partial->ProfileData();
          profile.SetConnectionId(m_connectionId);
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
      if (word0 & F::kLastFragment) {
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
  m_lastSequence = lastSequence;
  // A fatal header leaves the buffer as it was from that packet on.
  consumed = offset;
  return ok;
}

}  // namespace quorvex
