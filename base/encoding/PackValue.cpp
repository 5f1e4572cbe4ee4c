/*
 * Holds, copies, compares and serialises a tagged value whose strings, arrays and blobs live on
 * the heap behind a one-word payload. The type decides which payload member is valid, so the two
 * change together, and Release returns a value to null. SerializeTo writes a tag, then a length or
 * count where the kind needs one, then the content, recursing into arrays. DeserializeFrom
 * reverses this through ReadValue on a copied iterator and commits only when the whole value was
 * read. ReadShortString serves the faster path over contiguous bytes and reuses strings already
 * allocated.
 */
#include "base/encoding/PackValue.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/memory/MemoryBucketManager.h"

namespace quorvex {

namespace {

// Wire tags; a short form (one-byte length or count) is its long tag + 10.
constexpr uint8_t kTagNull = 0;
constexpr uint8_t kTagString = 1;
constexpr uint8_t kTagInt32 = 2;
constexpr uint8_t kTagDouble = 3;
constexpr uint8_t kTagBlob = 4;
constexpr uint8_t kTagArray = 5;
constexpr uint8_t kTagInt64 = 6;
// Only strings, blobs and arrays have a short form, giving the tags 11, 14 and 15.
constexpr uint8_t kShortForm = 10;
constexpr uint32_t kShortLimit = 255;
// ReadFixed, inline in the header, reads these tags as type numbers.
static_assert(kTagNull == PackValue::TYPE_NULL && kTagInt32 == PackValue::TYPE_INT32 &&
              kTagDouble == PackValue::TYPE_DOUBLE && kTagInt64 == PackValue::TYPE_INT64);

const std::string& EmptyString() {
  // Allocated once and not deleted, so references handed out stay valid even while static objects
  // are being destroyed.
  static const auto* text = new std::string;
  return *text;
}

const std::vector<PackValue>& EmptyArray() {
  static const auto* elements = new std::vector<PackValue>;
  return *elements;
}

// Tag and payload are composed in one word and stored at once: separate
// narrow stores read back as one wide load would stall store forwarding.
void WriteTagged32(BlockStream* stream, uint8_t tag, uint32_t payload) {
  // The store writes eight bytes although only five are sent, hence the larger buffer. Tag 2 with
  // payload 5 goes out as 02 05 00 00 00.
  uint8_t raw[8];
  wire::StoreLE<uint64_t>(raw, tag | (static_cast<uint64_t>(payload) << 8));
  stream->PushBack(raw, 5);
}

void WriteTagged64(BlockStream* stream, uint8_t tag, uint64_t payload) {
  uint8_t raw[16];
  wire::StoreLE<uint64_t>(raw, tag | (payload << 8));
  // Shifting the payload by 8 pushed its top byte out of the first word; it becomes the ninth byte
  // here.
  wire::StoreLE<uint64_t>(raw + 8, payload >> 56);
  stream->PushBack(raw, 9);
}

// Tag plus the one- or four-byte length, chosen by size.
void WriteHeader(BlockStream* stream, uint8_t longTag, uint32_t length) {
  if (length <= kShortLimit) {
    uint8_t raw[2];
    // A three-byte string gives 11 | 3 << 8 = 0x030b, sent as 0b 03.
    wire::StoreLE<uint16_t>(raw, static_cast<uint16_t>((longTag + kShortForm) | (length << 8)));
    stream->PushBack(raw, 2);
  } else {
    WriteTagged32(stream, longTag, length);
  }
}

bool ReadBytes(BlockStream::Iterator& it, void* destination, uint32_t n) {
  // Reading nothing succeeds without asking the iterator, so empty content at the end of a stream
  // is accepted.
  return n == 0 || it.GetData(destination, n);
}

bool ReadLength(BlockStream::Iterator& it, bool shortForm, uint32_t& length) {
  if (shortForm) {
    uint8_t byte;
    if (!ReadBytes(it, &byte, 1)) return false;
    length = byte;
    return true;
  }
  uint8_t raw[4];
  if (!ReadBytes(it, raw, 4)) return false;
  length = wire::LoadLE<uint32_t>(raw);
  return true;
}

}  // namespace

PackValue::VariantData::~VariantData() {
  // Without a free function the bytes are left alone and remain their supplier's concern.
  if (m_freeFunction) m_freeFunction(m_data);
}

PackValue::PackValue(const char* text) : m_type(TYPE_STRING) {
  m_payload.text = new std::string(text ? text : "");
}

PackValue::PackValue(const std::string& text) : m_type(TYPE_STRING) {
  m_payload.text = new std::string(text);
}

PackValue::PackValue(std::string&& text) : m_type(TYPE_STRING) {
  m_payload.text = new std::string(std::move(text));
}

PackValue::PackValue(const std::vector<PackValue>& elements) : m_type(TYPE_ARRAY) {
  m_payload.elements = new std::vector<PackValue>(elements);
}

PackValue::PackValue(std::vector<PackValue>&& elements) : m_type(TYPE_ARRAY) {
  m_payload.elements = new std::vector<PackValue>(std::move(elements));
}

// Ownership moves by copying the payload word and nulling the source, so nothing is allocated;
// moving a value onto itself leaves it unchanged.
PackValue& PackValue::operator=(PackValue&& other) noexcept {
  if (this != &other) {
    // other may live inside this value: detach it before releasing.
    Type type = other.m_type;
    Payload payload = other.m_payload;
    other.m_type = TYPE_NULL;
    other.m_payload.int64 = 0;
    Release();
    m_type = type;
    m_payload = payload;
  }
  return *this;
}

void PackValue::Assign(const PackValue& other) {
  if (this == &other) return;
  // A string over a string reuses the room it has, unless that room is
  // far larger than the new text (a large string replaced by a small one
  // gives its memory back).
  if (m_type == TYPE_STRING && other.m_type == TYPE_STRING) {
    const std::string& text = *other.m_payload.text;
    // For a new text of 10 bytes, a buffer with capacity up to 84 is kept and a larger one is
    // replaced.
    if (m_payload.text->capacity() <= 2 * text.size() + 64) {
      m_payload.text->assign(text);
      return;
    }
  }
  // Build the copy first: other may be an element of this value.
  Type type = other.m_type;
  Payload payload = other.m_payload;
  switch (type) {
    case TYPE_STRING:
      payload.text = new std::string(*other.m_payload.text);
      break;
    case TYPE_ARRAY:
      payload.elements = new std::vector<PackValue>(*other.m_payload.elements);
      break;
    case TYPE_BLOB:
      // The shared bytes are not copied; this reference belongs to the value being assigned and is
      // given back by its Release.
      payload.blob->AddRef();
      break;
    default:
      break;
  }
  // other must not be read past this point, as releasing an array destroys the elements in it. An
  // allocation that throws above leaves this value as it was.
  Release();
  m_type = type;
  m_payload = payload;
}

bool PackValue::ReadShortString(const uint8_t*& at, const uint8_t* end, PackValue& out, PackValue* spare) {
  if (at >= end) return false;
  size_t header;
  size_t length;
  const size_t left = static_cast<size_t>(end - at);
  if (*at == kTagString + kShortForm) {
    if (left < 2) return false;
    header = 2;
    length = at[1];
  } else if (*at == kTagString) {
    if (left < 5) return false;
    header = 5;
    length = wire::LoadLE<uint32_t>(at + 1);
  } else {
    return false;
  }
  // left is known to cover the header, so the subtraction cannot wrap. A string over the limit is
  // refused here although ReadValue would accept it.
  if (length > kMaxFlatString || left - header < length) return false;
  const char* text = reinterpret_cast<const char*>(at + header);
  if (out.m_type == TYPE_STRING) {
    out.m_payload.text->assign(text, length);
  } else if (spare && spare->m_type == TYPE_STRING) {
    std::string* kept = spare->m_payload.text;
    // The string now belongs to out; leaving it in spare as well would delete it twice.
    spare->m_type = TYPE_NULL;
    spare->m_payload.int64 = 0;
    kept->assign(text, length);
    if (OwnsMemory(out.m_type)) out.Release();
    out.m_type = TYPE_STRING;
    out.m_payload.text = kept;
  } else {
    // Built before out is released, so a failed allocation leaves out intact.
    auto* fresh = new std::string(text, length);
    if (OwnsMemory(out.m_type)) out.Release();
    out.m_type = TYPE_STRING;
    out.m_payload.text = fresh;
  }
  // at moves only on success, which lets a caller try another way of reading the same bytes.
  at += header + length;
  return true;
}

void PackValue::Release() {
  switch (m_type) {
    case TYPE_STRING:
      delete m_payload.text;
      break;
    case TYPE_ARRAY:
      delete m_payload.elements;
      break;
    case TYPE_BLOB:
      m_payload.blob->Release();
      break;
    default:
      break;
  }
  // Becoming null makes a second Release harmless, and the destructor then has nothing to free.
  m_type = TYPE_NULL;
  m_payload.int64 = 0;
}

void PackValue::Reset() { Release(); }

void PackValue::AssignVariantData(void* data, uint32_t size, FreeFunction freeFunction) {
  auto* blob = new VariantData(data, size, freeFunction);
  // This is the reference that the payload holds and Release drops. From here on data is freed
  // through the blob, not by the caller.
  blob->AddRef();
  Release();
  m_type = TYPE_BLOB;
  m_payload.blob = blob;
}

const PackValue& PackValue::Null() {
  static const auto* null = new PackValue;
  return *null;
}

const std::string& PackValue::GetString() const {
  return m_type == TYPE_STRING ? *m_payload.text : EmptyString();
}

const uint8_t* PackValue::GetBlobData() const {
  return m_type == TYPE_BLOB ? m_payload.blob->GetData() : nullptr;
}

uint32_t PackValue::GetBlobSize() const { return m_type == TYPE_BLOB ? m_payload.blob->GetSize() : 0; }

const std::vector<PackValue>& PackValue::GetArray() const {
  return m_type == TYPE_ARRAY ? *m_payload.elements : EmptyArray();
}

// operator== has already matched the two types, so reading the same payload member on both sides
// is valid.
bool PackValue::EqualContent(const PackValue& other) const {
  switch (m_type) {
    case TYPE_STRING:
      return *m_payload.text == *other.m_payload.text;
    case TYPE_BLOB: {
      uint32_t size = GetBlobSize();
      if (size != other.GetBlobSize()) return false;
      // An empty blob may have a null data pointer, which memcmp must not be given.
      return size == 0 || std::memcmp(GetBlobData(), other.GetBlobData(), size) == 0;
    }
    case TYPE_ARRAY:
      // Elements are compared with operator==, so an array containing a NaN is unequal even to
      // itself.
      return *m_payload.elements == *other.m_payload.elements;
    default:
      return false;
  }
}

void PackValue::SerializeTo(BlockStream* stream) const {
  if (!stream) return;
  switch (m_type) {
    case TYPE_NULL: {
      uint8_t tag = kTagNull;
      stream->PushBack(&tag, 1);
      break;
    }
    case TYPE_INT32:
      WriteTagged32(stream, kTagInt32, static_cast<uint32_t>(m_payload.int32));
      break;
    case TYPE_DOUBLE:
      // The bits are sent unchanged, which preserves negative zero and NaN payloads.
      WriteTagged64(stream, kTagDouble, std::bit_cast<uint64_t>(m_payload.real));
      break;
    case TYPE_INT64:
      WriteTagged64(stream, kTagInt64, static_cast<uint64_t>(m_payload.int64));
      break;
    case TYPE_STRING: {
      const std::string& text = *m_payload.text;
      // A length the wire cannot carry is sent as null to keep the framing.
      if (text.size() > std::numeric_limits<uint32_t>::max()) {
        uint8_t tag = kTagNull;
        stream->PushBack(&tag, 1);
        break;
      }
      uint32_t length = static_cast<uint32_t>(text.size());
      WriteHeader(stream, kTagString, length);
      stream->PushBack(text.data(), length);
      break;
    }
    case TYPE_BLOB:
      WriteHeader(stream, kTagBlob, GetBlobSize());
      stream->PushBack(GetBlobData(), GetBlobSize());
      break;
    case TYPE_ARRAY: {
      const std::vector<PackValue>& elements = *m_payload.elements;
      WriteHeader(stream, kTagArray, static_cast<uint32_t>(elements.size()));
      // Elements carry their own tags, so one array can mix kinds and needs no separator.
      for (const PackValue& element : elements) element.SerializeTo(stream);
      break;
    }
  }
}

// A length is checked against the bytes that follow before anything is
// allocated for it; the check walks no further than the length itself, so
// reading stays linear in the bytes read.
bool PackValue::ReadValue(BlockStream::Iterator& it, int depth, PackValue& out) {
  uint8_t tag;
  if (!ReadBytes(it, &tag, 1)) return false;
  uint8_t raw[8];
  switch (tag) {
    case kTagNull:
      out.Reset();
      return true;
    case kTagInt32:
      if (!ReadBytes(it, raw, 4)) return false;
      out = PackValue(wire::LoadLE<int32_t>(raw));
      return true;
    case kTagDouble:
      if (!ReadBytes(it, raw, 8)) return false;
      out = PackValue(wire::LoadLE<double>(raw));
      return true;
    case kTagInt64:
      if (!ReadBytes(it, raw, 8)) return false;
      out = PackValue(wire::LoadLE<long long>(raw));
      return true;
    case kTagString:
    case kTagString + kShortForm: {
      uint32_t length;
      // The case labels admit two tags, so any tag other than the long one means a one-byte
      // length.
      if (!ReadLength(it, tag != kTagString, length)) return false;
      if (!it.HasAtLeast(length)) return false;
      std::string text(length, '\0');
      if (!ReadBytes(it, text.data(), length)) return false;
      out = PackValue(std::move(text));
      return true;
    }
    case kTagBlob:
    case kTagBlob + kShortForm: {
      uint32_t length;
      if (!ReadLength(it, tag != kTagBlob, length)) return false;
      if (!it.HasAtLeast(length)) return false;
      // A zero-length blob still asks for one byte, so a null result can only mean that allocation
      // failed.
      void* data = BucketMalloc(length ? length : 1);
      if (!data) return false;
      if (!ReadBytes(it, data, length)) {
        // No blob owns the buffer yet, so it has to be freed by hand on this path.
        BucketFree(data);
        return false;
      }
      out.AssignVariantData(data, length, BucketFree);
      return true;
    }
    case kTagArray:
    case kTagArray + kShortForm: {
      // The bytes 0f 02 02 05 00 00 00 00 read as a short array of two elements, the 32-bit
      // integer 5 and a null.
      uint32_t count;
      if (!ReadLength(it, tag != kTagArray, count)) return false;
      // Every element takes at least its tag byte.
      if (depth >= kMaxReadDepth || !it.HasAtLeast(count)) return false;
      std::vector<PackValue> elements;
      // Grown as elements arrive, so memory follows the bytes actually read.
      elements.reserve(std::min<uint32_t>(count, 256));
      for (uint32_t i = 0; i < count; ++i) {
        // The element is read in place. If it fails, the partly filled vector is destroyed on
        // return and out keeps its old value.
        elements.emplace_back();
        if (!ReadValue(it, depth + 1, elements.back())) return false;
      }
      out = PackValue(std::move(elements));
      return true;
    }
    default:
      // An unknown tag gives no length to skip by, so reading cannot go on past it.
      return false;
  }
}

bool PackValue::DeserializeFrom(BlockStream::Iterator& it) {
  // Reading advances a copy, and the caller's iterator takes its position only after success.
  BlockStream::Iterator work = it;
  PackValue value;
  if (!ReadValue(work, 0, value)) {
    Reset();
    return false;
  }
  *this = std::move(value);
  it = work;
  return true;
}

BlockStream& operator<<(BlockStream& stream, const PackValue& value) {
  value.SerializeTo(&stream);
  return stream;
}

BlockStream::Iterator& operator>>(BlockStream::Iterator& it, PackValue& value) {
  // After an earlier failure the value is left as it is, so a chain of reads can be checked once
  // at its end.
  if (it.HasParseError()) return it;
  if (!value.DeserializeFrom(it)) it.SetParseError(true);
  return it;
}

}  // namespace quorvex
