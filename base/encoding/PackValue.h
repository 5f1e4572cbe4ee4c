#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"

namespace quorvex {

// A structure that packs itself into a blob:
//   bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const;
// returns memory from BucketMalloc with BucketFree as its free function.
template <class T>
concept PackSerializable = requires(const T& t, void*& data, uint32_t& size, void (*&freeFunction)(void*)) {
  { t.SerializePackData(data, size, freeFunction) } -> std::convertible_to<bool>;
};

// A structure that fills itself from a blob:
//   bool DeserializePackData(const uint8_t* data, uint32_t size);
// (a const void* parameter works as well); false keeps it at its defaults.
template <class T>
concept PackDeserializable = requires(T& t, const uint8_t* data, uint32_t size) {
  { t.DeserializePackData(data, size) } -> std::convertible_to<bool>;
};

// Self-describing value: null, string, 32-bit integer, double, shared blob,
// array or 64-bit integer, with a one-byte-tagged wire form.
class PackValue {
 public:
  enum Type : int32_t {
    TYPE_NULL = 0,
    TYPE_STRING = 1,
    TYPE_INT32 = 2,
    TYPE_DOUBLE = 3,
    TYPE_BLOB = 4,
    TYPE_ARRAY = 5,
    TYPE_INT64 = 6,
  };

  using FreeFunction = void (*)(void*);

  // Blob bytes shared by every copy of a value; freed with the free
  // function when the last reference goes.
  class VariantData : public SmartObjectBase {
   public:
    VariantData(void* data, uint32_t size, FreeFunction freeFunction)
        : m_data(data), m_size(size), m_freeFunction(freeFunction) {}
    ~VariantData() override;
    VariantData(const VariantData&) = delete;
    VariantData& operator=(const VariantData&) = delete;

    const uint8_t* GetData() const { return static_cast<const uint8_t*>(m_data); }
    uint32_t GetSize() const { return m_size; }

   private:
    void* m_data;
    uint32_t m_size;
    FreeFunction m_freeFunction;
  };

  PackValue() { m_payload.int64 = 0; }
  PackValue(bool v) : PackValue(static_cast<int>(v ? 1 : 0)) {}
  PackValue(signed char v) : PackValue(static_cast<int>(v)) {}
  PackValue(short v) : PackValue(static_cast<int>(v)) {}
  PackValue(unsigned short v) : PackValue(static_cast<int>(v)) {}
  PackValue(int v) : m_type(TYPE_INT32) {
    m_payload.int64 = 0;
    m_payload.int32 = v;
  }
  PackValue(unsigned int v) : PackValue(static_cast<int>(v)) {}
  PackValue(long long v) : m_type(TYPE_INT64) { m_payload.int64 = v; }
  PackValue(double v) : m_type(TYPE_DOUBLE) { m_payload.real = v; }
  PackValue(float v) : PackValue(static_cast<double>(v)) {}
  PackValue(const char* text);  // null reads as the empty string
  PackValue(const std::string& text);
  PackValue(std::string&& text);
  PackValue(const std::vector<PackValue>& elements);
  PackValue(std::vector<PackValue>&& elements);
  // Other pointers would silently turn into the boolean 1.
  template <class T>
  PackValue(const T*) = delete;
  // A blob over the structure's packed form, or null when packing fails.
  template <PackSerializable T>
  PackValue(const T& structure) : PackValue() {
    void* data = nullptr;
    uint32_t size = 0;
    FreeFunction freeFunction = nullptr;
    if (structure.SerializePackData(data, size, freeFunction)) AssignVariantData(data, size, freeFunction);
  }

  PackValue(const PackValue& other) : m_type(other.m_type), m_payload(other.m_payload) {
    if (OwnsMemory(m_type)) {
      m_type = TYPE_NULL;
      m_payload.int64 = 0;
      Assign(other);
    }
  }
  PackValue(PackValue&& other) noexcept : m_type(other.m_type), m_payload(other.m_payload) {
    other.m_type = TYPE_NULL;
    other.m_payload.int64 = 0;
  }
  ~PackValue() {
    if (OwnsMemory(m_type)) Release();
  }

  PackValue& operator=(const PackValue& other) {
    if (OwnsMemory(m_type) || OwnsMemory(other.m_type)) {
      Assign(other);
    } else {
      m_type = other.m_type;
      m_payload = other.m_payload;
    }
    return *this;
  }
  PackValue& operator=(PackValue&& other) noexcept;
  // Only an actual std::string: a literal 0 must stay the integer.
  template <class S>
    requires std::same_as<S, std::string>
  PackValue& operator=(const S& text) {
    PackValue value(text);
    return *this = std::move(value);
  }

  // Deep copy of strings and arrays, shared blob, copied numbers. Safe when
  // other lives inside this value.
  void Assign(const PackValue& other);
  void Reset();
  // Makes the value a blob owning data; freeFunction (may be null) frees it.
  void AssignVariantData(void* data, uint32_t size, FreeFunction freeFunction);
  // A null value that lives for the whole process.
  static const PackValue& Null();

  Type GetType() const { return m_type; }
  bool IsNull() const { return m_type == TYPE_NULL; }
  bool IsString() const { return m_type == TYPE_STRING; }
  bool IsInt32() const { return m_type == TYPE_INT32; }
  bool IsDouble() const { return m_type == TYPE_DOUBLE; }
  bool IsBlob() const { return m_type == TYPE_BLOB; }
  bool IsArray() const { return m_type == TYPE_ARRAY; }
  bool IsInt64() const { return m_type == TYPE_INT64; }

  // A value of another type reads as 0, 0.0, "", no bytes or no elements.
  int32_t GetInt32() const { return m_type == TYPE_INT32 ? m_payload.int32 : 0; }
  long long GetInt64() const { return m_type == TYPE_INT64 ? m_payload.int64 : 0; }
  double GetDouble() const { return m_type == TYPE_DOUBLE ? m_payload.real : 0.0; }
  const std::string& GetString() const;
  // A flag as the server sends one: a number of any kind that is not zero.
  // Strings, blobs, arrays and null read as false.
  bool IsNonZeroNumber() const {
    switch (m_type) {
      case TYPE_INT32:
        return m_payload.int32 != 0;
      case TYPE_INT64:
        return m_payload.int64 != 0;
      case TYPE_DOUBLE:
        return m_payload.real != 0.0;
      default:
        return false;
    }
  }
  const uint8_t* GetBlobData() const;
  uint32_t GetBlobSize() const;
  VariantData* GetVariantData() const { return m_type == TYPE_BLOB ? m_payload.blob : nullptr; }
  const std::vector<PackValue>& GetArray() const;
  uint32_t GetArraySize() const { return static_cast<uint32_t>(GetArray().size()); }

  // A default T, filled from the blob when the value is one.
  template <PackDeserializable T>
  T As() const {
    T result{};
    if (m_type != TYPE_BLOB) return result;
    if (!result.DeserializePackData(GetBlobData(), GetBlobSize())) return T{};
    return result;
  }

  // One T per array element (empty for any other type).
  template <class T>
  std::vector<T> AsVector() const {
    std::vector<T> result;
    const std::vector<PackValue>& elements = GetArray();
    result.reserve(elements.size());
    for (const PackValue& element : elements) result.push_back(ElementAs<T>(element));
    return result;
  }

  // Same type and equal content; a NaN is unequal to itself, and a 32-bit 5
  // is unequal to a 64-bit 5.
  bool operator==(const PackValue& other) const {
    if (m_type != other.m_type) return false;
    switch (m_type) {
      case TYPE_NULL:
        return true;
      case TYPE_INT32:
        return m_payload.int32 == other.m_payload.int32;
      case TYPE_DOUBLE:
        return m_payload.real == other.m_payload.real;
      case TYPE_INT64:
        return m_payload.int64 == other.m_payload.int64;
      default:
        return EqualContent(other);
    }
  }

  void SerializeTo(BlockStream* stream) const;
  // On failure the value is null and the iterator unmoved.
  bool DeserializeFrom(BlockStream::Iterator& it);
  // Reads a null or a number (the kinds of fixed size) from contiguous bytes
  // at at, moving at past it; false, with out and at untouched, for any
  // other kind or when the value's bytes do not all lie before end.
  static bool ReadFixed(const uint8_t*& at, const uint8_t* end, PackValue& out);
  // ReadFixed, and also a string of at most kMaxFlatString bytes, copied
  // into the string out already holds when it holds one (no allocation
  // once its room suffices). For values read into the same place again and
  // again, as a parser's records are: the string such a place keeps stays
  // that small.
  static bool ReadFlat(const uint8_t*& at, const uint8_t* end, PackValue& out) {
    return ReadFixed(at, end, out) || ReadShortString(at, end, out, nullptr);
  }
  static constexpr uint32_t kMaxFlatString = 1024;
  // ReadFlat for a place whose values change kind from read to read: a
  // string out gives up for a number waits in spare (when spare holds no
  // string), and a string read into out when out holds none takes spare's
  // string, so that such a place allocates nothing once its strings have
  // room. On failure out, spare and at are untouched.
  static bool ReadFlat(const uint8_t*& at, const uint8_t* end, PackValue& out, PackValue& spare) {
    return ReadFixedKeeping(at, end, out, &spare) || ReadShortString(at, end, out, &spare);
  }

  // Arrays nested deeper than this are refused when read, so hostile input
  // cannot exhaust the stack.
  static constexpr int kMaxReadDepth = 256;

 private:
  union Payload {
    int32_t int32;
    long long int64;
    double real;
    std::string* text;
    std::vector<PackValue>* elements;
    VariantData* blob;  // holds one reference
  };

  template <class T>
  static T ElementAs(const PackValue& element) {
    if constexpr (std::is_same_v<T, PackValue>) {
      return element;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return element.GetString();
    } else if constexpr (std::is_same_v<T, bool>) {
      return element.GetInt32() != 0;
    } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
      return static_cast<T>(element.GetInt32());
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(element.GetInt64());
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(element.GetDouble());
    } else {
      return element.template As<T>();
    }
  }

  // Strings, arrays and blobs hold memory; the other kinds are plain bits.
  static bool OwnsMemory(Type type) { return type == TYPE_STRING || type == TYPE_ARRAY || type == TYPE_BLOB; }
  // Equality of two strings, blobs or arrays of the same kind.
  bool EqualContent(const PackValue& other) const;
  void Release();
  static bool ReadValue(BlockStream::Iterator& it, int depth, PackValue& out);
  // ReadFixed; a string out held goes to spare, when given and holding no
  // string, rather than being freed.
  static bool ReadFixedKeeping(const uint8_t*& at, const uint8_t* end, PackValue& out, PackValue* spare);
  // The string part of ReadFlat; a string spare holds, when given, is
  // taken for out rather than a new one when out holds none.
  static bool ReadShortString(const uint8_t*& at, const uint8_t* end, PackValue& out, PackValue* spare);

  Type m_type = TYPE_NULL;
  Payload m_payload;
};

// Inline: the receive path reads most attribute values through it.
inline bool PackValue::ReadFixed(const uint8_t*& at, const uint8_t* end, PackValue& out) {
  return ReadFixedKeeping(at, end, out, nullptr);
}

inline bool PackValue::ReadFixedKeeping(const uint8_t*& at, const uint8_t* end, PackValue& out, PackValue* spare) {
  if (at >= end) return false;
  const size_t left = static_cast<size_t>(end - at) - 1;
  Payload payload;
  payload.int64 = 0;
  Type type;
  size_t size;
  // The wire tag of a kind of fixed size is its type number.
  switch (*at) {
    case TYPE_NULL:
      type = TYPE_NULL;
      size = 0;
      break;
    case TYPE_INT32:
      if (left < 4) return false;
      type = TYPE_INT32;
      payload.int32 = wire::LoadLE<int32_t>(at + 1);
      size = 4;
      break;
    case TYPE_DOUBLE:
      if (left < 8) return false;
      type = TYPE_DOUBLE;
      payload.real = wire::LoadLE<double>(at + 1);
      size = 8;
      break;
    case TYPE_INT64:
      if (left < 8) return false;
      type = TYPE_INT64;
      payload.int64 = wire::LoadLE<long long>(at + 1);
      size = 8;
      break;
    default:
      return false;
  }
  // Numbers own nothing: only a value that owns memory is released first
  // (or, a string, kept in spare).
  if (OwnsMemory(out.m_type)) {
    if (spare && out.m_type == TYPE_STRING && spare->m_type != TYPE_STRING) {
      std::swap(out.m_type, spare->m_type);
      std::swap(out.m_payload, spare->m_payload);
    }
    if (OwnsMemory(out.m_type)) out.Release();
  }
  out.m_type = type;
  out.m_payload = payload;
  at += 1 + size;
  return true;
}

BlockStream& operator<<(BlockStream& stream, const PackValue& value);
// Sets the iterator's parse error when the value cannot be read; does
// nothing once it is set.
BlockStream::Iterator& operator>>(BlockStream::Iterator& it, PackValue& value);

}  // namespace quorvex
