/*
 * Reads and writes strings as a tag byte, a length and the raw bytes, and checks fixed signatures.
 * Reads go through an iterator that the caller owns, and its parse error is the shared failure
 * state: a read that finds too few bytes sets it, and the functions here test it first, so later
 * reads give an empty string or false.
 */
#include "app/StoreWire.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvex {
namespace store_wire {

namespace {

// Tags of a string value: the long form (a 32-bit length) and the short one
// (one length byte).
constexpr uint8_t kStringTag = PackValue::TYPE_STRING;
constexpr uint8_t kShortStringTag = PackValue::TYPE_STRING + 10;

}  // namespace

std::string FieldReader::Text() {
  if (m_it.HasParseError()) return std::string();
  // Strings straight from the bytes; other kinds through a value.
  uint8_t head[5];
  // Peeking leaves the position at the tag, so a value of another kind can still be read whole
  // further down.
  if (m_it.PeekData(head, 2) && (head[0] == kShortStringTag || head[0] == kStringTag)) {
    uint32_t length = head[1];
    uint32_t headSize = 2;
    if (head[0] == kStringTag) {
      headSize = 5;
      if (!m_it.PeekData(head, 5)) {
        m_it.SetParseError(true);
        return std::string();
      }
      length = wire::LoadLE<uint32_t>(head + 1);
    }
    // A length near 2^32 must not wrap the sum to a small one and pass.
    if (length > UINT32_MAX - headSize || !m_it.HasAtLeast(headSize + length)) {
      m_it.SetParseError(true);
      return std::string();
    }
    // Skips the head only once the whole record is known to be there: a long text of 300 bytes
    // needs 5 + 300 = 305.
    m_it.Move(static_cast<int32_t>(headSize));
    std::string text(length, '\0');
    if (length > 0 && !m_it.GetData(text.data(), length)) {
      m_it.SetParseError(true);
      return std::string();
    }
    return text;
  }
  PackValue value;
  m_it >> value;
  // A value of the wrong kind gives an empty string without setting the parse error, so the
  // following fields can still be read.
  if (m_it.HasParseError() || !value.IsString()) return std::string();
  return value.GetString();
}

std::string FieldReader::Rest() {
  std::string bytes;
  if (m_it.HasParseError()) return bytes;
  const uint32_t remain = m_it.GetRemainSize();
  if (remain == 0) return bytes;
  BlockStream::Iterator::StringWriter writer(bytes);
  if (!m_it.GetData(writer, remain)) {
    m_it.SetParseError(true);
    bytes.clear();
  }
  return bytes;
}

void WriteText(BlockStream& stream, const std::string& text) {
  if (text.size() > 0xFFFFFFFFu) {
    stream << PackValue(text);
    return;
  }
  const auto length = static_cast<uint32_t>(text.size());
  // 255 bytes still fit the one-byte length, 257 bytes in all; 256 bytes need the long head, 261
  // in all.
  if (length <= 255) {
    const uint8_t head[2] = {kShortStringTag, static_cast<uint8_t>(length)};
    stream.PushBack(head, 2);
  } else {
    uint8_t head[5] = {kStringTag};
    wire::StoreLE(head + 1, length);
    stream.PushBack(head, 5);
  }
  stream.PushBack(text.data(), length);
}

bool ReadSignature(BlockStream::Iterator& it, const char* signature, uint32_t size) {
  if (it.HasParseError() || !it.HasAtLeast(size)) {
    it.SetParseError(true);
    return false;
  }
  std::vector<char> bytes(size);
  if (!it.GetData(bytes.data(), size)) return false;
  // A mismatch leaves the parse error unset, unlike missing bytes, so callers must test the result
  // itself.
  return std::memcmp(bytes.data(), signature, size) == 0;
}

}  // namespace store_wire
}  // namespace quorvex
