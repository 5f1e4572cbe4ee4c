#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// Reads the fields of one render-command body from its bytes and never past
// them: a read that needs more bytes than are left sets the sticky parse
// error, consumes nothing and leaves its target as it was (value types: at
// their default); once the error is set every read does nothing. Counts
// from the wire are bounded by the bytes left before anything is sized.
//
// Threads: one thread; a value on the stack. Ownership: borrows the bytes,
// which must outlive it.
class RxRenderCommandReader {
 public:
  RxRenderCommandReader(const uint8_t* data, uint32_t size) : m_data(data), m_size(size) {}

  uint32_t Size() const { return m_size; }
  uint32_t Consumed() const { return m_position; }
  uint32_t Remaining() const { return m_size - m_position; }
  bool HasParseError() const { return m_parseError; }
  void SetParseError(bool error) { m_parseError = error; }

  // All n bytes or none (the error set).
  bool ReadBytes(void* out, uint32_t n) {
    if (m_parseError) return false;
    if (n > Remaining()) {
      m_parseError = true;
      return false;
    }
    if (n) std::memcpy(out, m_data + m_position, n);
    m_position += n;
    return true;
  }

  // The n bytes, or n zero bytes (and the error) when fewer are left.
  void ReadBytesOrZero(void* out, uint32_t n) {
    if (!ReadBytes(out, n) && n) std::memset(out, 0, n);
  }

  template <class T>
  bool ReadScalar(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    uint8_t raw[sizeof(T)];
    if (!ReadBytes(raw, sizeof(T))) return false;
    value = wire::LoadLE<T>(raw);
    return true;
  }

  // One tagged value of any kind.
  bool ReadPackValue(PackValue& value);
  // One tagged value: a string gives its bytes, any other kind the empty
  // text; a value that cannot be read leaves the text empty.
  void ReadText(std::string& text);

  // The stream form of a value type: one tagged value holding its blob. A
  // value of another kind, or a blob the type refuses, yields the default.
  template <class T>
  void ReadPacked(T& value) {
    value = T{};
    const uint8_t* blob = nullptr;
    uint32_t size = 0;
    const int found = ReadBlob(blob, size);
    if (found > 0) {
      T parsed{};
      if (parsed.DeserializePackData(blob, size)) value = parsed;
    } else if (found < 0) {
      PackValue other;
      ReadPackValue(other);
    }
  }

  // A list: a one-byte count (255: a four-byte count follows), then the
  // elements. A count beyond what the bytes left could hold (each element
  // takes at least minElementSize bytes) is cut to that many and the error
  // set; elements that cannot be read stay zero.
  template <class T>
  void ReadList(std::vector<T>& list, uint32_t minElementSize) {
    uint32_t count = ReadListCount();
    if (m_parseError) return;
    bool cut = false;
    if (count > Remaining() / minElementSize) {
      count = Remaining() / minElementSize;
      cut = true;
    }
    list.assign(count, T{});
    for (T& element : list) *this >> element;
    if (cut) m_parseError = true;
  }

  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, uint8_t& v) {
    r.ReadScalar(v);
    return r;
  }
  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, int32_t& v) {
    r.ReadScalar(v);
    return r;
  }
  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, uint32_t& v) {
    r.ReadScalar(v);
    return r;
  }
  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, float& v) {
    r.ReadScalar(v);
    return r;
  }
  // One byte, non-zero is true.
  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, bool& v) {
    uint8_t byte = 0;
    if (r.ReadScalar(byte)) v = byte != 0;
    return r;
  }
  // One-byte enumerations, zero-extended and not range-checked; a byte that
  // is not there gives 0 (and the error).
  template <class E>
    requires std::is_enum_v<E>
  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, E& v) {
    if (r.m_parseError) return r;
    uint8_t byte = 0;
    r.ReadScalar(byte);
    v = static_cast<E>(byte);
    return r;
  }
  // Four bytes, unlike the other enumerations.
  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, RxTextDrawingMode& v) {
    if (r.m_parseError) return r;
    uint32_t value = 0;
    r.ReadScalar(value);
    v.value = value;
    return r;
  }
  template <class T>
    requires PackDeserializable<T>
  friend RxRenderCommandReader& operator>>(RxRenderCommandReader& r, T& v) {
    r.ReadPacked(v);
    return r;
  }

 private:
  // 1 with the blob's bytes when the next value is a blob; -1 when it is a
  // value of another kind (still unread); 0 when nothing could be read (the
  // error set).
  int ReadBlob(const uint8_t*& blob, uint32_t& size) {
    // The usual form: a short blob (tag 14, one length byte) whole in the body.
    if (!m_parseError && Remaining() >= 2 && m_data[m_position] == kShortBlobTag &&
        m_data[m_position + 1] <= Remaining() - 2) {
      size = m_data[m_position + 1];
      blob = m_data + m_position + 2;
      m_position += 2 + size;
      return 1;
    }
    return ReadBlobSlow(blob, size);
  }
  int ReadBlobSlow(const uint8_t*& blob, uint32_t& size);
  // After a string or blob tag at the position: its length, long (32-bit) or
  // short (one byte) form. False, with nothing consumed and the parse failed,
  // when the length is cut short or runs past the end.
  bool ReadTaggedLength(bool longForm, uint32_t& length);

  static constexpr uint8_t kShortBlobTag = 14;
  uint32_t ReadListCount();

  const uint8_t* m_data;
  uint32_t m_size;
  uint32_t m_position = 0;
  bool m_parseError = false;
};

}  // namespace quorvex
