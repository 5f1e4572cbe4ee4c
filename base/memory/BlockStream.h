#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <type_traits>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

class AutoBlock;

// Little-endian load/store of a scalar's bytes, whatever the host order.
namespace wire {

template <class T>
inline void StoreLE(uint8_t* out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof(T));
  } else {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = raw[sizeof(T) - 1 - i];
  }
}

template <class T>
inline T LoadLE(const uint8_t* in) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, in, sizeof(T));
  } else {
    uint8_t raw[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) raw[i] = in[sizeof(T) - 1 - i];
    std::memcpy(&value, raw, sizeof(T));
  }
  return value;
}

}  // namespace wire

// A queue of bytes held as a list of owned blocks: written at the back (and,
// for headers, at the front), read in place through iterators.
class BlockStream {
 public:
  // A run of bytes owned by a stream.
  class Block : public CommonBase {
   public:
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    virtual ~Block() = default;
    virtual uint32_t GetSize() const { return m_size; }
    virtual const uint8_t* GetData() const { return m_data; }
    virtual bool IsBlockBuffer() const { return false; }

   protected:
    Block() = default;
    Block(uint8_t* data, uint32_t size) : m_data(data), m_size(size) {}

    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
  };

  // A block with spare room before and after its content.
  class BlockBuffer : public Block {
   public:
    bool IsBlockBuffer() const override { return true; }
    // Bytes from the content's start to the end of the storage.
    virtual uint32_t GetCapacity() const = 0;
    // False (unchanged) when the new size would pass the end of the storage.
    virtual bool SetSize(uint32_t size) = 0;
    // Drops n leading bytes; false when n > size.
    virtual bool SkipPrefix(uint32_t n) = 0;
    // Copies n bytes in front of the content; false when n > front room.
    virtual bool InsertPrefix(const void* data, uint32_t n) = 0;
    virtual uint32_t GetPrefixCapacity() const = 0;
    virtual uint8_t* GetMutableData() = 0;
  };

  struct Node {
    Block* block;
    uint32_t consumed;  // bytes removed from the block's front by PopFront
  };
  using NodeList = std::list<Node>;

  // Read cursor, copied by value. Valid while the stream is only appended to
  // at the back; PopFront, PushFront, Clear, Swap and the stream's
  // destruction invalidate it.
  class Iterator {
   public:
    // Sink for bytes read from a stream; returning false stops the copy.
    class Writer : public CommonBase {
     public:
      virtual ~Writer() = default;
      virtual bool operator()(const uint8_t* data, uint32_t length) = 0;
    };

    class MemoryWriter final : public Writer {
     public:
      explicit MemoryWriter(void* destination) : m_dest(static_cast<uint8_t*>(destination)) {}
      bool operator()(const uint8_t* data, uint32_t length) override {
        std::memcpy(m_dest, data, length);
        m_dest += length;
        return true;
      }

     private:
      uint8_t* m_dest;
    };

    class StringWriter final : public Writer {
     public:
      explicit StringWriter(std::string& out) : m_out(out) {}
      bool operator()(const uint8_t* data, uint32_t length) override {
        m_out.append(reinterpret_cast<const char*>(data), length);
        return true;
      }

     private:
      std::string& m_out;
    };

    class FileWriter final : public Writer {
     public:
      explicit FileWriter(FILE* file) : m_file(file) {}
      bool operator()(const uint8_t* data, uint32_t length) override;

     private:
      FILE* m_file;
    };

    // At the end of an empty list shared by all default iterators.
    Iterator();

    // Moves n bytes forward (negative: backward). Landing exactly on the end
    // is allowed; a target past the end or before the first unread byte of
    // the starting block fails and leaves the position unchanged.
    bool Move(int32_t n);
    uint32_t GetRemainSize() const;
    // Both stand where they stood when copied from one another, or at the
    // same place of the same stream.
    bool IsSamePosition(const Iterator& other) const {
      return m_current == other.m_current && m_offset == other.m_offset;
    }
    // At least n bytes follow; walks only as far as n bytes reach.
    bool HasAtLeast(uint32_t n) const;
    bool IsEnd() const;
    // The read position's address, the bytes left in its block, and the
    // block; false at the end.
    bool GetCurrentBlock(const uint8_t** data, uint32_t* length, Block** block = nullptr) const;
    // This position minus other's, in bytes; both must walk the same stream.
    int32_t operator-(const Iterator& other) const;

    // Copy semantics shared by the three: false at the end (count untouched);
    // n = 0 is true with count 0; a refusing writer fails with count
    // untouched and the position unchanged; running out fails with the
    // partial count (GetData then sits at the end); otherwise true, count n.
    bool PeekData(void* destination, uint32_t n, uint32_t* count = nullptr) const;
    bool GetData(void* destination, uint32_t n, uint32_t* count = nullptr) {
      // Fast path: the whole read lies in the current block.
      if (m_current != m_end && n > 0) {
        const Block* block = m_current->block;
        uint32_t size = block->GetSize();
        if (size > m_offset && size - m_offset >= n) {
          std::memcpy(destination, block->GetData() + m_offset, n);
          m_offset += n;
          if (count) *count = n;
          return true;
        }
      }
      return GetDataSlow(destination, n, count);
    }
    bool GetData(Writer& writer, uint32_t n, uint32_t* count = nullptr);

    bool HasParseError() const { return m_parseError; }
    void SetParseError(bool error) { m_parseError = error; }

   private:
    friend class BlockStream;
    using NodeIt = NodeList::iterator;

    Iterator(NodeIt begin, NodeIt end);

    bool GetDataSlow(void* destination, uint32_t n, uint32_t* count);
    // Copy's semantics for a plain destination, without a sink per piece:
    // the read that spans blocks or starts at a block's end.
    bool CopyToMemory(uint8_t* out, uint32_t n, uint32_t* count, bool advance);
    template <class Sink>
    bool Copy(Sink& sink, uint32_t n, uint32_t* count, bool advance);
    int64_t PositionFrom(NodeIt base) const;

    NodeIt m_begin;
    NodeIt m_end;
    NodeIt m_current;
    uint32_t m_offset = 0;  // inside the current block's data, consumed included
    bool m_parseError = false;
  };

  BlockStream() = default;
  // A stream whose first block holds firstBlockSize bytes with no room in
  // front, for content known to stay short (a small message): a default
  // stream's first block takes a kilobyte. Later blocks double from it.
  explicit BlockStream(uint32_t firstBlockSize);
  ~BlockStream();
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  // False only when a block cannot be allocated; bytes copied before that
  // stay in the stream.
  bool PushBack(const void* data, uint32_t length);
  // The bytes come before the current content, in the order given.
  bool PushFront(const void* data, uint32_t length);
  // Takes ownership of the block; null is ignored.
  void PushBack(Block* block);
  // Moves every node of other (with its consumed count) to the end of this
  // stream; other is left empty.
  void PushBack(BlockStream* other);
  // Removes n bytes from the front; false when the stream runs out first
  // (what was removed stays removed).
  bool PopFront(uint32_t n);

  uint32_t GetSize() const;
  bool IsEmpty() const;
  // The stream is block alone, none of it read away; constant time.
  bool HoldsOnly(const Block* block) const {
    return m_blocks.size() == 1 && m_blocks.front().block == block && m_blocks.front().consumed == 0;
  }
  Block* Back() const;
  Iterator GetIterator();
  void Swap(BlockStream& other);
  void Clear();

  // A block whose data starts frontRoom bytes into a fresh allocation of
  // allocationSize bytes, with size 0; null when no memory is left.
  static AutoBlock* NewBlock(uint32_t allocationSize, uint32_t frontRoom);

  // The first block's size; later blocks grow geometrically up to the cap.
  static constexpr uint32_t kDefaultBlockSize = 1024;
  static constexpr uint32_t kMaxBlockSize = 64 * 1024;
  static constexpr uint32_t kFirstBlockFrontRoom = 16;

 private:
  bool PushBackSlow(const void* data, uint32_t length);

  // Size of the last block appended at the back by this stream.
  uint32_t m_blockSize = kDefaultBlockSize;
  // Size of a first block made by this stream; 0 for kDefaultBlockSize with
  // kFirstBlockFrontRoom in front.
  uint32_t m_firstBlockSize = 0;
  NodeList m_blocks;
  // The last block when it is one this stream made: appends that fit go
  // straight into it.
  AutoBlock* m_tail = nullptr;
};

// The stream's own growable block, on protocol-manager memory: the block
// and its bytes are one allocation.
class AutoBlock final : public BlockStream::BlockBuffer {
 public:
  ~AutoBlock() override = default;
  static void operator delete(void* memory);

  uint32_t GetCapacity() const override;
  bool SetSize(uint32_t size) override;
  bool SkipPrefix(uint32_t n) override;
  bool InsertPrefix(const void* data, uint32_t n) override;
  uint32_t GetPrefixCapacity() const override;
  uint8_t* GetMutableData() override { return m_data; }

 private:
  friend class BlockStream;
  AutoBlock(uint8_t* buffer, uint32_t allocationSize, uint32_t frontRoom);
  uint32_t TailRoom() const {
    return static_cast<uint32_t>(m_buffer + m_allocationSize - m_data) - m_size;
  }

  uint8_t* m_buffer;
  uint32_t m_allocationSize;
};

inline bool BlockStream::PushBack(const void* data, uint32_t length) {
  if (m_tail && length > 0 && m_tail->TailRoom() >= length) {
    std::memcpy(m_tail->m_data + m_tail->m_size, data, length);
    m_tail->m_size += length;
    return true;
  }
  return PushBackSlow(data, length);
}

// The whole content of a file, read at construction.
class FileBlock final : public BlockStream::Block {
 public:
  explicit FileBlock(const char* path);
  explicit FileBlock(const std::string& path) : FileBlock(path.c_str()) {}
  ~FileBlock() override;
  // True only when every byte of the file was read.
  bool IsLoaded() const { return m_loaded; }

 private:
  bool m_loaded = false;
};

// Takes memory its creator got from BucketMalloc and frees it with BucketFree.
class AutoBlockReleaseByFree final : public BlockStream::Block {
 public:
  AutoBlockReleaseByFree(void* data, uint32_t size) : Block(static_cast<uint8_t*>(data), size) {}
  ~AutoBlockReleaseByFree() override;
};

// Scalars travel as their raw little-endian bytes at native width, with no
// tag, padding or length. Writers ignore PushBack's result.
namespace detail {
template <class T>
inline BlockStream& WriteScalar(BlockStream& stream, T value) {
  uint8_t raw[sizeof(T)];
  wire::StoreLE(raw, value);
  stream.PushBack(raw, sizeof(T));
  return stream;
}

// Does nothing once the parse error is set; a short read sets it and leaves
// the destination unchanged.
template <class T>
inline BlockStream::Iterator& ReadScalar(BlockStream::Iterator& it, T& value) {
  if (it.HasParseError()) return it;
  uint8_t raw[sizeof(T)];
  if (!it.GetData(raw, sizeof(T))) {
    it.SetParseError(true);
    return it;
  }
  value = wire::LoadLE<T>(raw);
  return it;
}
}  // namespace detail

inline BlockStream& operator<<(BlockStream& s, bool v) {
  return detail::WriteScalar<uint8_t>(s, v ? 1 : 0);
}
inline BlockStream& operator<<(BlockStream& s, signed char v) { return detail::WriteScalar(s, v); }
inline BlockStream& operator<<(BlockStream& s, unsigned char v) { return detail::WriteScalar(s, v); }
inline BlockStream& operator<<(BlockStream& s, short v) { return detail::WriteScalar(s, v); }
inline BlockStream& operator<<(BlockStream& s, int v) { return detail::WriteScalar(s, v); }
inline BlockStream& operator<<(BlockStream& s, unsigned int v) { return detail::WriteScalar(s, v); }
inline BlockStream& operator<<(BlockStream& s, long long v) { return detail::WriteScalar(s, v); }
inline BlockStream& operator<<(BlockStream& s, float v) { return detail::WriteScalar(s, v); }
inline BlockStream& operator<<(BlockStream& s, double v) { return detail::WriteScalar(s, v); }
// Unsigned 16- and 64-bit values are read-only on the wire, and text has no
// operator: these would otherwise slip through as int, bool or a tagged value.
BlockStream& operator<<(BlockStream&, unsigned short) = delete;
BlockStream& operator<<(BlockStream&, unsigned long long) = delete;
BlockStream& operator<<(BlockStream&, char) = delete;
template <class T>
BlockStream& operator<<(BlockStream&, const T*) = delete;

inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, bool& v) {
  uint8_t byte = 0;
  if (it.HasParseError()) return it;
  detail::ReadScalar(it, byte);
  if (!it.HasParseError()) v = byte != 0;
  return it;
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, signed char& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, unsigned char& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, short& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, unsigned short& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, int& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, unsigned int& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, long long& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, unsigned long long& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, float& v) {
  return detail::ReadScalar(it, v);
}
inline BlockStream::Iterator& operator>>(BlockStream::Iterator& it, double& v) {
  return detail::ReadScalar(it, v);
}

}  // namespace quorvex
