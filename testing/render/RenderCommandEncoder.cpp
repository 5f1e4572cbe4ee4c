/*
 * Builds the byte strings of render commands for tests. The tagged functions each return a small
 * buffer of their own, either a complete tagged value or an untagged payload that must still go
 * through Blob. RenderCommandBody starts with its type byte and appends fields in call order, so
 * the calls must follow the command's field order; nothing here checks it. FrameRenderCommand then
 * puts the length in front of the finished body, and Concat joins framed commands into a stream.
 */
#include "testing/render/RenderCommandEncoder.h"

#include <bit>
#include <cstring>

namespace testing_support {

namespace {

// The type of value alone decides how many bytes go out, so a changed argument type changes the
// wire format.
template <class T>
void PutLE(std::vector<uint8_t>& out, T value) {
  static_assert(std::endian::native == std::endian::little, "wire bytes are the host's bytes here");
  uint8_t raw[sizeof(T)];
  // Copying the object's bytes works for floats and doubles as well as integers, with no
  // conversion of the value.
  std::memcpy(raw, &value, sizeof(T));
  // Byte by byte: GCC 12 misjudges small range inserts into vectors.
  for (uint8_t byte : raw) out.push_back(byte);
}

// Length 3 with longTag 1 gives 11, 3; length 300 gives 1, 44, 1, 0, 0. The tag tells the forms
// apart, so 255 still fits the short one, unlike in ListCount.
void PutSized(std::vector<uint8_t>& out, uint8_t longTag, uint32_t length) {
  if (length <= 255) {
    out.push_back(static_cast<uint8_t>(longTag + 10));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(longTag);
    PutLE<uint32_t>(out, length);
  }
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.reserve(out.size() + bytes.size());
  for (uint8_t byte : bytes) out.push_back(byte);
}

}  // namespace

namespace tagged {

std::vector<uint8_t> Null() { return {0}; }

std::vector<uint8_t> Int32(int32_t value) {
  std::vector<uint8_t> out{2};
  PutLE(out, value);
  return out;
}

std::vector<uint8_t> Double(double value) {
  std::vector<uint8_t> out{3};
  PutLE(out, value);
  return out;
}

std::vector<uint8_t> Int64(int64_t value) {
  std::vector<uint8_t> out{6};
  PutLE(out, value);
  return out;
}

std::vector<uint8_t> String(const std::string& text) {
  std::vector<uint8_t> out;
  PutSized(out, 1, static_cast<uint32_t>(text.size()));
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
  return out;
}

std::vector<uint8_t> Blob(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  PutSized(out, 4, static_cast<uint32_t>(bytes.size()));
  Append(out, bytes);
  return out;
}

std::vector<uint8_t> Array(const std::vector<std::vector<uint8_t>>& elements) {
  std::vector<uint8_t> out;
  // The size written is the number of elements, not of bytes; each element's own tag tells where
  // it ends.
  PutSized(out, 5, static_cast<uint32_t>(elements.size()));
  for (const auto& element : elements) Append(out, element);
  return out;
}

// Has no tag or length of its own: Blob(IntPair(1, 2)) gives 14, 8, then 1, 0, 0, 0, 2, 0, 0, 0.
std::vector<uint8_t> IntPair(int32_t a, int32_t b) {
  std::vector<uint8_t> out;
  PutLE(out, a);
  PutLE(out, b);
  return out;
}

std::vector<uint8_t> IntQuad(int32_t a, int32_t b, int32_t c, int32_t d) {
  std::vector<uint8_t> out = IntPair(a, b);
  Append(out, IntPair(c, d));
  return out;
}

std::vector<uint8_t> FloatPair(float a, float b) {
  std::vector<uint8_t> out;
  PutLE(out, a);
  PutLE(out, b);
  return out;
}

std::vector<uint8_t> FloatQuad(float a, float b, float c, float d) {
  std::vector<uint8_t> out = FloatPair(a, b);
  Append(out, FloatPair(c, d));
  return out;
}

// Alpha moves from the top byte to the end: 0x80FF4020 gives 1, 255, 64, 32, 128.
std::vector<uint8_t> Color(uint32_t argb) {
  return {1, static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb),
          static_cast<uint8_t>(argb >> 24)};
}

// The top byte of rgb is dropped.
std::vector<uint8_t> OpaqueColor(uint32_t rgb) {
  return {1, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
}

std::vector<uint8_t> NoColor() { return {0}; }

std::vector<uint8_t> Matrix(const double (&m)[16]) {
  std::vector<uint8_t> out{1, 0, 0, 0};
  for (double value : m) PutLE(out, value);
  return out;
}

std::vector<uint8_t> IdentityMatrix() { return {0}; }

std::vector<uint8_t> FilterAmount(uint8_t type, float amount) {
  std::vector<uint8_t> out{type};
  PutLE(out, amount);
  return out;
}

// The colour follows the three floats as four bare bytes, without the leading 1 that Color writes;
// 17 bytes in all.
std::vector<uint8_t> FilterDropShadow(float stdDeviation, float dx, float dy, uint32_t argb) {
  std::vector<uint8_t> out{10};
  PutLE(out, stdDeviation);
  PutLE(out, dx);
  PutLE(out, dy);
  out.push_back(static_cast<uint8_t>(argb >> 16));
  out.push_back(static_cast<uint8_t>(argb >> 8));
  out.push_back(static_cast<uint8_t>(argb));
  out.push_back(static_cast<uint8_t>(argb >> 24));
  return out;
}

}  // namespace tagged

RenderCommandBody& RenderCommandBody::U8(uint8_t value) {
  m_bytes.push_back(value);
  return *this;
}

RenderCommandBody& RenderCommandBody::U16(uint16_t value) {
  PutLE(m_bytes, value);
  return *this;
}

RenderCommandBody& RenderCommandBody::I32(int32_t value) {
  PutLE(m_bytes, value);
  return *this;
}

RenderCommandBody& RenderCommandBody::U32(uint32_t value) {
  PutLE(m_bytes, value);
  return *this;
}

RenderCommandBody& RenderCommandBody::F32(float value) {
  PutLE(m_bytes, value);
  return *this;
}

RenderCommandBody& RenderCommandBody::Raw(const std::vector<uint8_t>& bytes) {
  Append(m_bytes, bytes);
  return *this;
}

// 255 is the marker for the long form, so 254 is the largest one-byte count; a count of 255 gives
// 255, 255, 0, 0, 0.
RenderCommandBody& RenderCommandBody::ListCount(uint32_t count) {
  if (count < 255) return U8(static_cast<uint8_t>(count));
  U8(255);
  return U32(count);
}

// The floats follow the count untagged, four bytes each.
RenderCommandBody& RenderCommandBody::FloatList(std::initializer_list<float> values) {
  ListCount(static_cast<uint32_t>(values.size()));
  for (float value : values) F32(value);
  return *this;
}

// Each size escapes to the next through its highest value: 254 gives 254; 300 gives 255, 44, 1;
// 70000 gives 255, 255, 255, 112, 17, 1, 0.
std::vector<uint8_t> RenderCommandLength(uint32_t bodyLength) {
  std::vector<uint8_t> out;
  if (bodyLength < 255) {
    out.push_back(static_cast<uint8_t>(bodyLength));
  } else if (bodyLength < 65535) {
    out.push_back(255);
    PutLE<uint16_t>(out, static_cast<uint16_t>(bodyLength));
  } else {
    out.push_back(255);
    PutLE<uint16_t>(out, 65535);
    PutLE<uint32_t>(out, bodyLength);
  }
  return out;
}

// The length covers the body with its type byte, but not the prefix itself.
std::vector<uint8_t> FrameRenderCommand(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = RenderCommandLength(static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) Append(out, part);
  return out;
}

}  // namespace testing_support
