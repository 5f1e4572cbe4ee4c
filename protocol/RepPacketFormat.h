#pragma once

#include <cstdint>

namespace quorvex {

// A packet on the wire (little-endian): uint32 word 0, uint32 word 1,
// [uint32 timestamp], payload. Word 0: bits 0-15 length with header, 16-20
// channel, 21 last fragment, 22 sequence present, 23 acknowledgement
// present, 24 timestamp present, 25-31 zero. Word 1: bits 0-15 sequence,
// 16-31 acknowledgement.
struct RepPacketFormat {
  static constexpr uint32_t kMaxPacketSize = 1343;
  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kTimestampHeaderSize = 12;
  static constexpr uint32_t kLengthMask = 0xFFFFu;
  static constexpr uint32_t kChannelShift = 16;
  static constexpr uint32_t kChannelMask = 0x1Fu;
  static constexpr uint32_t kLastFragment = 1u << 21;
  static constexpr uint32_t kHasSequence = 1u << 22;
  static constexpr uint32_t kHasAcknowledge = 1u << 23;
  static constexpr uint32_t kHasTimestamp = 1u << 24;
  static constexpr uint32_t kReservedBits = 0xFE000000u;
  static constexpr int kChannelCount = 32;

  // Bytes of the packet that carries the next payload of a message with
  // remaining unsent bytes.
  static constexpr uint32_t PacketSize(uint32_t remaining, uint32_t header) {
    return remaining > kMaxPacketSize - header ? kMaxPacketSize : remaining + header;
  }
};

}  // namespace quorvex
