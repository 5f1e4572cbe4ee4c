/*
 * Decodes the tagged values and list counts of a command body. Strings and blobs are read in
 * place: the tag selects a one-byte or four-byte length, ReadTaggedLength checks it against the
 * bytes left, and the caller takes the payload. Other kinds go through PackValue's stream decoder,
 * which reports how far the shared position must move.
 */
#include "remote/replay/RxRenderCommandReader.h"

namespace quorvex {

namespace {

// Tags of the tagged-value wire form that the reader decodes in place.
constexpr uint8_t kTagString = 1;
constexpr uint8_t kTagBlob = 4;
constexpr uint8_t kShortForm = 10;

// A block over bytes the stream does not own.
class BorrowedBlock final : public BlockStream::Block {
 public:
  BorrowedBlock(const uint8_t* data, uint32_t size) : Block(const_cast<uint8_t*>(data), size) {}
};

}  // namespace

bool RxRenderCommandReader::ReadPackValue(PackValue& value) {
  if (m_parseError) return false;
  if (Remaining() == 0) {
    m_parseError = true;
    return false;
  }
  // The general reader works on streams: lend it the bytes that are left.
  BlockStream stream;
  stream.PushBack(new BorrowedBlock(m_data + m_position, Remaining()));
  BlockStream::Iterator it = stream.GetIterator();
  const BlockStream::Iterator start = it;
  if (!value.DeserializeFrom(it)) {
    m_parseError = true;
    return false;
  }
  // Moves only after success, by the bytes the decoder used, so a failed value leaves the position
  // at its tag.
  m_position += static_cast<uint32_t>(it - start);
  return true;
}

bool RxRenderCommandReader::ReadTaggedLength(bool longForm, uint32_t& length) {
  const uint32_t start = m_position;
  ++m_position;
  if (longForm) {
    ReadScalar(length);
  } else {
    uint8_t shortLength = 0;
    ReadScalar(shortLength);
    length = shortLength;
  }
  // Remaining() no longer counts the tag and length here: bytes 11, 5 with three more behind them
  // fail, and the position returns to the 11.
  if (m_parseError || length > Remaining()) {
    // A value cut short consumes nothing.
    m_position = start;
    m_parseError = true;
    return false;
  }
  return true;
}

void RxRenderCommandReader::ReadText(std::string& text) {
  text.clear();
  if (m_parseError) return;
  if (Remaining() == 0) {
    m_parseError = true;
    return;
  }
  const uint8_t tag = m_data[m_position];
  if (tag == kTagString || tag == kTagString + kShortForm) {
    uint32_t length = 0;
    if (!ReadTaggedLength(tag == kTagString, length)) return;
    text.assign(reinterpret_cast<const char*>(m_data + m_position), length);
    m_position += length;
    return;
  }
  // Decoded only to step over it, so that the next field starts in the right place; text stays
  // empty.
  PackValue other;
  ReadPackValue(other);
}

int RxRenderCommandReader::ReadBlobSlow(const uint8_t*& blob, uint32_t& size) {
  static_assert(kShortBlobTag == kTagBlob + kShortForm);
  if (m_parseError) return 0;
  if (Remaining() == 0) {
    m_parseError = true;
    return 0;
  }
  const uint8_t tag = m_data[m_position];
  // The tag stays unread, so ReadPacked can skip the whole value.
  if (tag != kTagBlob && tag != kTagBlob + kShortForm) return -1;
  uint32_t length = 0;
  if (!ReadTaggedLength(tag == kTagBlob, length)) return 0;
  blob = m_data + m_position;
  size = length;
  m_position += length;
  return 1;
}

uint32_t RxRenderCommandReader::ReadListCount() {
  uint8_t shortCount = 0;
  if (!ReadScalar(shortCount)) return 0;
  // 255 is the escape, so a list of exactly 255 elements needs the four-byte count.
  if (shortCount != 255) return shortCount;
  uint32_t count = 0;
  ReadScalar(count);
  return count;
}

}  // namespace quorvex
