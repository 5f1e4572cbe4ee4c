#pragma once

#include <cstdint>
#include <string>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"

namespace quorvex {
namespace store_wire {

// Reads the fields of a record or package in order. The first field the
// bytes end before marks the iterator's parse error; nothing is read after
// that and every later field reads as its default. A text field holding a
// value of another kind reads as empty.
class FieldReader {
 public:
  explicit FieldReader(BlockStream::Iterator& it) : m_it(it) {}

  template <class T>
  T Raw() {
    T value{};
    m_it >> value;
    return value;
  }
  // True only for a byte of exactly 1.
  bool Flag() { return Raw<uint8_t>() == 1; }
  std::string Text();
  // Everything up to the end.
  std::string Rest();

  bool Failed() const { return m_it.HasParseError(); }
  bool AtEnd() const { return m_it.IsEnd(); }
  BlockStream::Iterator& Iterator() { return m_it; }

 private:
  BlockStream::Iterator& m_it;
};

// A string value in its tagged form.
void WriteText(BlockStream& stream, const std::string& text);
// The bytes WriteText writes for text of this size: its short (2-byte) or
// long (5-byte) head, then the text.
inline uint64_t TextRecordBytes(const std::string& text) { return (text.size() <= 255 ? 2 : 5) + text.size(); }
inline void WriteFlag(BlockStream& stream, bool flag) { stream << static_cast<unsigned char>(flag ? 1 : 0); }

// A list signature: false, taking nothing further, when the next bytes are
// missing or differ from the size bytes at signature.
bool ReadSignature(BlockStream::Iterator& it, const char* signature, uint32_t size);

}  // namespace store_wire
}  // namespace quorvex
