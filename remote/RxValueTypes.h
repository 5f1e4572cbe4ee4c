#pragma once

#include <cstdint>
#include <cstring>

#include "base/BlockStream.h"
#include "base/MemoryBucketManager.h"
#include "base/PackValue.h"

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

// Reads count int32 fields; false (fields untouched) unless the blob is
// exactly that size.
inline bool UnpackInt32s(const uint8_t* data, uint32_t size, int32_t* fields, uint32_t count) {
  if (!data || size != count * 4) return false;
  for (uint32_t i = 0; i < count; ++i) fields[i] = wire::LoadLE<int32_t>(data + i * 4);
  return true;
}

}  // namespace rx_detail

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

// A rectangle in integer units. Blob form: x, y, width, height (int32 each,
// 16 bytes).
struct RxIntRect {
  static constexpr uint32_t kPackSize = 16;

  RxIntRect() = default;
  RxIntRect(int32_t x, int32_t y, int32_t width, int32_t height) : x(x), y(y), width(width), height(height) {}

  bool operator==(const RxIntRect& other) const = default;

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

// In a byte stream each travels as one tagged value holding its blob.
inline BlockStream& operator<<(BlockStream& stream, const RxIntSize& size) { return stream << PackValue(size); }
inline BlockStream& operator<<(BlockStream& stream, const RxIntRect& rect) { return stream << PackValue(rect); }

namespace rx_detail {
// Sets the parse error when the next value is not a blob of T's form.
template <class T>
inline BlockStream::Iterator& ReadPacked(BlockStream::Iterator& it, T& out) {
  if (it.HasParseError()) return it;
  PackValue value;
  it >> value;
  if (it.HasParseError()) return it;
  T read;
  if (!value.IsBlob() || !read.DeserializePackData(value.GetBlobData(), value.GetBlobSize())) {
    it.SetParseError(true);
    return it;
  }
  out = read;
  return it;
}
}  // namespace rx_detail

inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxIntSize& size) {
  return rx_detail::ReadPacked(it, size);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, RxIntRect& rect) {
  return rx_detail::ReadPacked(it, rect);
}

}  // namespace quorvex
