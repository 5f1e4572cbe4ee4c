#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

// Render-command bytes as a rendering server writes them, built field by
// field from the wire description alone (it shares no code with the
// device's parser, so that a misreading cannot cancel itself out).
//
// Tagged values: one tag byte, then the payload; strings, blobs and arrays
// of at most 255 bytes (elements) take the short form (tag + 10, one length
// byte), longer ones the long form (four-byte length). Value types travel as
// one tagged blob of their little-endian fields.
//
// Threads: any; plain values. Ownership: none.
namespace tagged {
std::vector<uint8_t> Null();
std::vector<uint8_t> Int32(int32_t value);
std::vector<uint8_t> Double(double value);
std::vector<uint8_t> Int64(int64_t value);
std::vector<uint8_t> String(const std::string& text);
std::vector<uint8_t> Blob(const std::vector<uint8_t>& bytes);
// elements are tagged values already.
std::vector<uint8_t> Array(const std::vector<std::vector<uint8_t>>& elements);

// Blob payloads of the value types.
std::vector<uint8_t> IntPair(int32_t a, int32_t b);
std::vector<uint8_t> IntQuad(int32_t a, int32_t b, int32_t c, int32_t d);
std::vector<uint8_t> FloatPair(float a, float b);
std::vector<uint8_t> FloatQuad(float a, float b, float c, float d);
// 0xAARRGGBB: the five-byte form (1, red, green, blue, alpha).
std::vector<uint8_t> Color(uint32_t argb);
// The four-byte form (1, red, green, blue): alpha 255.
std::vector<uint8_t> OpaqueColor(uint32_t rgb);
// The one-byte form (0): no colour.
std::vector<uint8_t> NoColor();
// 16 doubles row by row, after 1 and three reserved bytes (132 bytes).
std::vector<uint8_t> Matrix(const double (&m)[16]);
// The one-byte form (0): the identity.
std::vector<uint8_t> IdentityMatrix();
// Filter effect: type byte, then its payload.
std::vector<uint8_t> FilterAmount(uint8_t type, float amount);
std::vector<uint8_t> FilterDropShadow(float stdDeviation, float dx, float dy, uint32_t argb);
}  // namespace tagged

class RenderCommandBody {
 public:
  explicit RenderCommandBody(uint8_t type) { m_bytes.push_back(type); }

  RenderCommandBody& U8(uint8_t value);
  RenderCommandBody& Bool(bool value) { return U8(value ? 1 : 0); }
  RenderCommandBody& U16(uint16_t value);
  RenderCommandBody& I32(int32_t value);
  RenderCommandBody& U32(uint32_t value);
  RenderCommandBody& F32(float value);
  RenderCommandBody& Raw(const std::vector<uint8_t>& bytes);

  // Value types in their stream form.
  RenderCommandBody& IntPoint(int32_t x, int32_t y) { return Raw(tagged::Blob(tagged::IntPair(x, y))); }
  RenderCommandBody& IntSize(int32_t w, int32_t h) { return Raw(tagged::Blob(tagged::IntPair(w, h))); }
  RenderCommandBody& IntRect(int32_t x, int32_t y, int32_t w, int32_t h) {
    return Raw(tagged::Blob(tagged::IntQuad(x, y, w, h)));
  }
  RenderCommandBody& FloatPoint(float x, float y) { return Raw(tagged::Blob(tagged::FloatPair(x, y))); }
  RenderCommandBody& FloatSize(float w, float h) { return Raw(tagged::Blob(tagged::FloatPair(w, h))); }
  RenderCommandBody& FloatRect(float x, float y, float w, float h) {
    return Raw(tagged::Blob(tagged::FloatQuad(x, y, w, h)));
  }
  RenderCommandBody& Color(uint32_t argb) { return Raw(tagged::Blob(tagged::Color(argb))); }
  RenderCommandBody& Matrix(const double (&m)[16]) { return Raw(tagged::Blob(tagged::Matrix(m))); }
  RenderCommandBody& Text(const std::string& text) { return Raw(tagged::String(text)); }

  // A list count: one byte, or 255 and four bytes from 255 on.
  RenderCommandBody& ListCount(uint32_t count);
  RenderCommandBody& FloatList(std::initializer_list<float> values);

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  size_t Size() const { return m_bytes.size(); }

 private:
  std::vector<uint8_t> m_bytes;
};

// The length prefix for a body of that many bytes: one byte up to 254; 255
// and two bytes up to 65534; 255, 65535 and four bytes from there on.
std::vector<uint8_t> RenderCommandLength(uint32_t bodyLength);
// The body with its length prefix.
std::vector<uint8_t> FrameRenderCommand(const std::vector<uint8_t>& body);
inline std::vector<uint8_t> FrameRenderCommand(const RenderCommandBody& body) {
  return FrameRenderCommand(body.Bytes());
}

// Concatenates framed commands (and anything else) into one stream.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace testing_support
