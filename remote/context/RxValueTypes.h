#pragma once

// Geometry, colour and transform values exchanged with the rendering server.
// Each has a blob form (raw little-endian fields) carried by a PackValue of
// kind blob; in a byte stream each travels as that one tagged PackValue, and
// only RxTextDrawingMode is a bare 32-bit value. Readers are bounded by the
// blob they are given: a blob of another size or with a wrong leading byte is
// refused and the reader keeps (or, through PackValue::As, yields) the type's
// default. Plain values: any thread, no sharing.

#include <cstdint>
#include <cstring>
#include <string>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"

namespace quorvex {

namespace rx_detail {

// Packs count int32 fields little-endian into a blob from BucketMalloc.
inline bool PackInt32s(const int32_t* fields, uint32_t count, void*& data, uint32_t& size,
                       void (*&freeFunction)(void*)) {
  const uint32_t bytes = count * 4;
  auto* blob = static_cast<uint8_t*>(BucketMalloc(bytes));
  if (!blob) return false;
  for (uint32_t i = 0; i < count; ++i) wire::StoreLE(blob + i * 4, fields[i]);
  data = blob;
  size = bytes;
  freeFunction = BucketFree;
  return true;
}

// Reads count 4-byte fields of type T; false (fields untouched) unless the
// blob is exactly that size.
template <class T>
inline bool Unpack4s(const uint8_t* data, uint32_t size, T* fields, uint32_t count) {
  static_assert(sizeof(T) == 4);
  if (!data || size != count * 4) return false;
  for (uint32_t i = 0; i < count; ++i) fields[i] = wire::LoadLE<T>(data + i * 4);
  return true;
}

inline bool UnpackInt32s(const uint8_t* data, uint32_t size, int32_t* fields, uint32_t count) {
  return Unpack4s(data, size, fields, count);
}

// a + b on the full 64-bit range, so that coordinates near the int32 limits
// compare correctly instead of overflowing.
inline int64_t Add64(int32_t a, int32_t b) { return static_cast<int64_t>(a) + b; }

}  // namespace rx_detail

struct RxIntPoint {
  RxIntPoint() = default;
  RxIntPoint(int32_t x, int32_t y) : x(x), y(y) {}
  bool operator==(const RxIntPoint& other) const = default;

  bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const {
    const int32_t fields[2] = {x, y};
    return rx_detail::PackInt32s(fields, 2, data, size, freeFunction);
  }
  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    int32_t fields[2];
    if (!rx_detail::UnpackInt32s(data, size, fields, 2)) return false;
    x = fields[0];
    y = fields[1];
    return true;
  }

  int32_t x = 0;
  int32_t y = 0;
};

// A size in integer units. Blob form: width, height (int32 each, 8 bytes).
struct RxIntSize {
  static constexpr uint32_t kPackSize = 8;

  RxIntSize() = default;
  RxIntSize(int32_t width, int32_t height) : width(width), height(height) {}

  bool operator==(const RxIntSize& other) const = default;

  bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const {
    const int32_t fields[2] = {width, height};
    return rx_detail::PackInt32s(fields, 2, data, size, freeFunction);
  }
  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    int32_t fields[2];
    if (!rx_detail::UnpackInt32s(data, size, fields, 2)) return false;
    width = fields[0];
    height = fields[1];
    return true;
  }

  int32_t width = 0;
  int32_t height = 0;
};

// A rectangle in integer units, empty when its width or height is below 1.
// Blob form: x, y, width, height (int32 each, 16 bytes).
struct RxIntRect {
  static constexpr uint32_t kPackSize = 16;

  RxIntRect() = default;
  RxIntRect(int32_t x, int32_t y, int32_t width, int32_t height) : x(x), y(y), width(width), height(height) {}

  bool operator==(const RxIntRect& other) const = default;

  bool IsEmpty() const { return width < 1 || height < 1; }
  // The union; an empty side yields the other.
  RxIntRect Join(const RxIntRect& other) const;
  // The overlap; rectangles that do not overlap give a width or height of 0
  // or less, which callers treat as empty.
  RxIntRect Intersect(const RxIntRect& other) const;
  // Rectangles that only touch do not intersect.
  bool HasIntersect(const RxIntRect& other) const;
  // Both edges inclusive.
  bool Contain(const RxIntPoint& point) const;
  // An empty other is contained in any non-empty rectangle.
  bool Contain(const RxIntRect& other) const;

  bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const {
    const int32_t fields[4] = {x, y, width, height};
    return rx_detail::PackInt32s(fields, 4, data, size, freeFunction);
  }
  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    int32_t fields[4];
    if (!rx_detail::UnpackInt32s(data, size, fields, 4)) return false;
    x = fields[0];
    y = fields[1];
    width = fields[2];
    height = fields[3];
    return true;
  }

  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct RxFloatPoint {
  RxFloatPoint() = default;
  RxFloatPoint(float x, float y) : x(x), y(y) {}
  bool operator==(const RxFloatPoint& other) const = default;

  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    float fields[2];
    if (!rx_detail::Unpack4s(data, size, fields, 2)) return false;
    x = fields[0];
    y = fields[1];
    return true;
  }

  float x = 0;
  float y = 0;
};

struct RxFloatSize {
  RxFloatSize() = default;
  RxFloatSize(float width, float height) : width(width), height(height) {}
  bool operator==(const RxFloatSize& other) const = default;

  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    float fields[2];
    if (!rx_detail::Unpack4s(data, size, fields, 2)) return false;
    width = fields[0];
    height = fields[1];
    return true;
  }

  float width = 0;
  float height = 0;
};

// Empty when its width or height is not above 0.
struct RxFloatRect {
  RxFloatRect() = default;
  RxFloatRect(float x, float y, float width, float height) : x(x), y(y), width(width), height(height) {}
  bool operator==(const RxFloatRect& other) const = default;

  bool IsEmpty() const { return !(width > 0) || !(height > 0); }
  RxFloatRect Intersect(const RxFloatRect& other) const;
  // The smallest integer rectangle covering this one (edges floored and
  // ceiled); coordinates beyond the int32 range are clamped to it.
  RxIntRect EnclousureRect() const;

  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    float fields[4];
    if (!rx_detail::Unpack4s(data, size, fields, 4)) return false;
    x = fields[0];
    y = fields[1];
    width = fields[2];
    height = fields[3];
    return true;
  }

  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// A 4x4 matrix m[row][column]; a point (x, y) maps to
// (x*m00 + y*m10 + m30, x*m01 + y*m11 + m31): row 3 holds the translation.
// Blob form: 1 byte 0 for the identity, or 132 bytes: 1, three reserved
// bytes, the 16 doubles row by row.
struct RxTransformationMatrix {
  static constexpr uint32_t kPackSize = 132;

  RxTransformationMatrix() { MakeIdentity(); }
  bool operator==(const RxTransformationMatrix& other) const;

  void MakeIdentity();
  // this = M x this; M may be this matrix.
  RxTransformationMatrix& MultLeft(const RxTransformationMatrix& matrix);
  RxTransformationMatrix& ScaleNonUniform(double sx, double sy);
  RxTransformationMatrix& Translate(double tx, double ty);
  bool IsIdentityOrTranslation() const;
  bool IsInvertible() const;
  double Determinant() const;

  bool DeserializePackData(const uint8_t* data, uint32_t size);

  double m[4][4];
};

// A colour 0xAARRGGBB with a validity flag. Blob form: 1 byte 0 (colour 0,
// not valid), or 1 then red, green, blue (alpha 255), or 1 then red, green,
// blue, alpha.
struct RxColor {
  RxColor() = default;
  explicit RxColor(uint32_t color, bool valid = true) : color(color), valid(valid) {}
  bool operator==(const RxColor& other) const = default;

  uint8_t Alpha() const { return static_cast<uint8_t>(color >> 24); }
  uint8_t Red() const { return static_cast<uint8_t>(color >> 16); }
  uint8_t Green() const { return static_cast<uint8_t>(color >> 8); }
  uint8_t Blue() const { return static_cast<uint8_t>(color); }

  // Hue, saturation and lightness of the colour, each 0 to 1; alpha ignored.
  void getHSL(float& hue, float& saturation, float& lightness) const;
  // A colour 0xAARRGGBB from hue, saturation, lightness and alpha (0 to 1).
  static uint32_t makeRGBAFromHSLA(double hue, double saturation, double lightness, double alpha);
  static double calcHue(double t1, double t2, double hue);

  bool DeserializePackData(const uint8_t* data, uint32_t size);

  uint32_t color = 0;
  bool valid = false;
};

// Blob form: offset, red, green, blue, alpha (float each, 20 bytes).
struct RxGradientColorStop {
  bool operator==(const RxGradientColorStop& other) const = default;
  bool DeserializePackData(const uint8_t* data, uint32_t size);

  float offset = 0;
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;
};

struct RxTextInputType {
  bool operator==(const RxTextInputType& other) const = default;
  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    return rx_detail::UnpackInt32s(data, size, &value, 1);
  }

  int32_t value = 0;
};

// A bit set: 1 fill the glyphs, 2 stroke them. Travels as a bare uint32.
struct RxTextDrawingMode {
  bool operator==(const RxTextDrawingMode& other) const = default;
  uint32_t value = 0;
};

// One filter effect. Blob form: the type byte, then per type: 0 nothing;
// 1 to 8 the amount; 9 the standard deviation; 10 standard deviation, dx, dy
// (floats) and the colour's red, green, blue, alpha bytes. Types above 10,
// and blobs shorter than their type needs, are refused. A list of effects
// travels as a PackValue array of such blobs.
struct RxFilterEffect {
  enum Type : int32_t {
    kNone = 0,
    kGrayscale = 1,
    kSepia = 2,
    kSaturate = 3,
    kHueRotate = 4,
    kInvert = 5,
    kOpacity = 6,
    kBrightness = 7,
    kContrast = 8,
    kBlur = 9,
    kDropShadow = 10,
  };

  bool operator==(const RxFilterEffect& other) const = default;
  bool DeserializePackData(const uint8_t* data, uint32_t size);

  int32_t type = kNone;
  float amount = 0;
  float stdDeviation = 0;
  float dx = 0;
  float dy = 0;
  RxColor color;
};

// Stream forms: one tagged PackValue holding the blob.
inline BlockStream& operator<<(BlockStream& stream, const RxIntPoint& point) { return stream << PackValue(point); }
inline BlockStream& operator<<(BlockStream& stream, const RxIntSize& size) { return stream << PackValue(size); }
inline BlockStream& operator<<(BlockStream& stream, const RxIntRect& rect) { return stream << PackValue(rect); }

namespace rx_detail {
// Reads one PackValue and assigns its value as T: a value that is not a blob
// of T's form yields T's default; a stream too short sets the parse error
// (and also yields the default).
template <class T>
inline BlockStream::Iterator& ReadPacked(BlockStream::Iterator& it, T& out) {
  PackValue value;
  it >> value;
  out = value.As<T>();
  return it;
}
}  // namespace rx_detail

inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxIntPoint& v) {
  return rx_detail::ReadPacked(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxIntSize& v) {
  return rx_detail::ReadPacked(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxIntRect& v) {
  return rx_detail::ReadPacked(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxFloatPoint& v) {
  return rx_detail::ReadPacked(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxFloatSize& v) {
  return rx_detail::ReadPacked(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxFloatRect& v) {
  return rx_detail::ReadPacked(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxTransformationMatrix& v) {
  return rx_detail::ReadPacked(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxColor& v) {
  return rx_detail::ReadPacked(it, v);
}
// A bare uint32; a value that cannot be read is 0 (and sets the parse error).
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxTextDrawingMode& v) {
  uint32_t value = 0;
  it >> value;
  v.value = it.HasParseError() ? 0 : value;
  return it;
}

// Assigns the value as T to its target when it goes out of scope: a reading
// aid for `ParsePackValueWrapper<T>(target, value);` style code.
template <class T>
class ParsePackValueWrapper {
 public:
  ParsePackValueWrapper(T& target, const PackValue& value) : m_target(target), m_value(value) {}
  ~ParsePackValueWrapper() { m_target = m_value.template As<T>(); }
  ParsePackValueWrapper(const ParsePackValueWrapper&) = delete;
  ParsePackValueWrapper& operator=(const ParsePackValueWrapper&) = delete;

 private:
  T& m_target;
  const PackValue& m_value;
};

// Text: a string value gives its bytes, any other kind the empty text.
template <>
class ParsePackValueWrapper<std::string> {
 public:
  ParsePackValueWrapper(std::string& target, const PackValue& value) : m_target(target), m_value(value) {}
  ~ParsePackValueWrapper() { m_target = m_value.IsString() ? m_value.GetString() : std::string(); }
  ParsePackValueWrapper(const ParsePackValueWrapper&) = delete;
  ParsePackValueWrapper& operator=(const ParsePackValueWrapper&) = delete;

 private:
  std::string& m_target;
  const PackValue& m_value;
};

}  // namespace quorvex
