/*
 * Queues bytes in a list of owned blocks and reads them without joining the blocks. Appends fill
 * the last writable block and then add further ones, prefixes grow backwards into front room, and
 * PopFront counts bytes off the first node, deleting a block once all of it is gone. m_tail must
 * name the last block or be null, because the inline append in the header writes through it
 * directly, so operations that change the end of the list also update it. Iterators hold a node
 * and an offset, and copying reads that cross blocks find the next byte through Settle.
 */
#include "base/memory/BlockStream.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

#include <sys/stat.h>

#include "base/memory/MemoryBucketManager.h"

namespace quorvex {

namespace {

// The manager is looked up on first use and kept, so NewBlock and AutoBlock's operator delete work
// on the same one.
MemoryBucketManager* BlockMemory() {
  static MemoryBucketManager* manager = CommonBase::ProtocolMemoryManager();
  return manager;
}

// The size is asked of the block each time, as it grows with appends; a block cut below its
// consumed count yields 0 instead of wrapping.
uint32_t UnreadOf(const BlockStream::Node& node) {
  uint32_t size = node.block->GetSize();
  return size > node.consumed ? size - node.consumed : 0;
}

// Never deleted, so default iterators stay usable even while static objects are being destroyed.
BlockStream::NodeList& SharedEmptyList() {
  static auto* list = new BlockStream::NodeList;
  return *list;
}

}  // namespace

// ---------------------------------------------------------------- AutoBlock

AutoBlock::AutoBlock(uint8_t* buffer, uint32_t allocationSize, uint32_t frontRoom)
    : m_buffer(buffer), m_allocationSize(allocationSize) {
  // Capacity and front room are both measured from m_data: 1024 bytes with a front room of 16
  // leave 1008 bytes to write and 16 for prefixes.
  m_data = buffer + frontRoom;
  m_size = 0;
}

// Block's destructor is virtual, so deleting through a Block pointer ends here and returns object
// and bytes together.
void AutoBlock::operator delete(void* memory) { BlockMemory()->Free(memory); }

uint32_t AutoBlock::GetCapacity() const {
  return m_allocationSize - static_cast<uint32_t>(m_data - m_buffer);
}

bool AutoBlock::SetSize(uint32_t size) {
  if (size > GetCapacity()) return false;
  m_size = size;
  return true;
}

// No bytes move. The dropped ones become front room that a later InsertPrefix can overwrite, and
// GetCapacity shrinks by n.
bool AutoBlock::SkipPrefix(uint32_t n) {
  if (n > m_size) return false;
  m_data += n;
  m_size -= n;
  return true;
}

bool AutoBlock::InsertPrefix(const void* data, uint32_t n) {
  if (n > GetPrefixCapacity()) return false;
  m_data -= n;
  // memcpy must not be given a null pointer even for zero bytes, so an empty prefix skips it.
  if (n) std::memcpy(m_data, data, n);
  m_size += n;
  return true;
}

uint32_t AutoBlock::GetPrefixCapacity() const { return static_cast<uint32_t>(m_data - m_buffer); }

// ---------------------------------------------------------------- FileBlock

FileBlock::FileBlock(const char* path) {
  FILE* file = path ? fopen(path, "rb") : nullptr;
  if (!file) return;
  // fopen accepts a directory; its content is no file's bytes.
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    fclose(file);
    return;
  }
  // Stays -1 when seeking fails, which the check below rejects together with a failing ftell.
  long end = -1;
  if (fseek(file, 0, SEEK_END) == 0) end = ftell(file);
  // Sizes travel as 32-bit counts; larger or unseekable files stay unloaded.
  if (end < 0 || static_cast<unsigned long>(end) > UINT32_MAX || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return;
  }
  uint32_t size = static_cast<uint32_t>(end);
  // An empty file counts as loaded, with null data and size 0, and needs no allocation.
  if (size == 0) {
    fclose(file);
    m_loaded = true;
    return;
  }
  auto* data = static_cast<uint8_t*>(BucketMalloc(size));
  if (!data) {
    fclose(file);
    return;
  }
  size_t got = fread(data, 1, size, file);
  fclose(file);
  m_data = data;
  // After a short read the bytes that did arrive are kept and counted, but IsLoaded reports false.
  m_size = static_cast<uint32_t>(got);
  m_loaded = got == size;
}

FileBlock::~FileBlock() { BucketFree(m_data); }

AutoBlockReleaseByFree::~AutoBlockReleaseByFree() { BucketFree(m_data); }

// ---------------------------------------------------------------- BlockStream

BlockStream::BlockStream(uint32_t firstBlockSize) : m_firstBlockSize(firstBlockSize) {}

BlockStream::~BlockStream() { Clear(); }

AutoBlock* BlockStream::NewBlock(uint32_t allocationSize, uint32_t frontRoom) {
  if (frontRoom > allocationSize) return nullptr;
  // The bytes follow the block in the same allocation, 16-byte aligned.
  constexpr size_t kHead = (sizeof(AutoBlock) + 15) & ~size_t{15};
  // kHead is rounded up to a multiple of 16, so an object of 40 bytes would put its data at offset
  // 48. A request for zero bytes still gets one, though its capacity remains 0.
  void* memory = BlockMemory()->Allocate(kHead + (allocationSize ? allocationSize : 1));
  if (!memory) return nullptr;
  return ::new (memory) AutoBlock(static_cast<uint8_t*>(memory) + kHead, allocationSize, frontRoom);
}

// Handles what the inline PushBack cannot: no tail, a tail too small for the whole piece, or zero
// length. Pushing 3000 bytes into an empty default stream puts 1008 in the first block (1024 less
// 16 of front room) and 1992 in a second block of 2048.
bool BlockStream::PushBackSlow(const void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t firstSize = m_firstBlockSize ? m_firstBlockSize : kDefaultBlockSize;
  const uint32_t firstFrontRoom = m_firstBlockSize ? 0 : kFirstBlockFrontRoom;
  if (length == 0) {
    // An empty stream still gets its first block, ready for writing.
    if (!m_blocks.empty()) return true;
    // An iterator taken from now on has a node to stand on, so it will see bytes appended later.
    AutoBlock* block = NewBlock(firstSize, firstFrontRoom);
    if (!block) return false;
    m_blockSize = firstSize;
    m_blocks.push_back({block, 0});
    m_tail = block;
    return true;
  }
  while (length > 0) {
    BlockBuffer* buffer = nullptr;
    if (!m_blocks.empty()) {
      Block* last = m_blocks.back().block;
      if (last->IsBlockBuffer()) {
        auto* candidate = static_cast<BlockBuffer*>(last);
        // A buffer handed over through PushBack(Block*) is filled here too, by its virtual
        // methods, while m_tail stays null. Blocks that are not buffers are never written to; a
        // new one follows them.
        if (candidate->GetCapacity() > candidate->GetSize()) buffer = candidate;
      }
    }
    if (!buffer) {
      // Each further block doubles the last, up to a cap: a long stream
      // costs few allocations, a short one no more than before.
      const bool first = m_blocks.empty();
      // With the default sizes this runs 1024, 2048, 4096 and so on to 65536, then stays there.
      const uint32_t blockSize = first ? firstSize : std::min(m_blockSize * 2, kMaxBlockSize);
      AutoBlock* block = NewBlock(blockSize, first ? firstFrontRoom : 0);
      if (!block) return false;
      m_blockSize = blockSize;
      m_blocks.push_back({block, 0});
      m_tail = block;
      buffer = block;
    }
    uint32_t size = buffer->GetSize();
    uint32_t chunk = std::min(buffer->GetCapacity() - size, length);
    std::memcpy(buffer->GetMutableData() + size, bytes, chunk);
    buffer->SetSize(size + chunk);
    bytes += chunk;
    length -= chunk;
  }
  return true;
}

bool BlockStream::PushFront(const void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Bytes already popped from a buffer in front are given back as front room,
  // so the prefix lands right before the unread content.
  if (!m_blocks.empty() && m_blocks.front().consumed > 0 && m_blocks.front().block->IsBlockBuffer()) {
    Node& first = m_blocks.front();
    // The skip moves the data pointer past the popped bytes, so consumed must return to 0 or they
    // would be subtracted twice.
    static_cast<BlockBuffer*>(first.block)->SkipPrefix(first.consumed);
    first.consumed = 0;
  }
  while (length > 0) {
    BlockBuffer* buffer = nullptr;
    if (!m_blocks.empty() && m_blocks.front().consumed == 0) {
      Block* first = m_blocks.front().block;
      if (first->IsBlockBuffer()) {
        auto* candidate = static_cast<BlockBuffer*>(first);
        if (candidate->GetPrefixCapacity() > 0) buffer = candidate;
      }
    }
    if (!buffer) {
      // A block placed before existing content is all front room, so it fills from its end
      // backwards and touches what follows. In an empty stream only 16 bytes are kept in front,
      // leaving the rest for appends.
      AutoBlock* block =
          NewBlock(kDefaultBlockSize, m_blocks.empty() ? kFirstBlockFrontRoom : kDefaultBlockSize);
      if (!block) return false;
      // Only in an empty stream is the new front block also the last one.
      if (m_blocks.empty()) m_tail = block;
      m_blocks.push_front({block, 0});
      buffer = block;
    }
    uint32_t chunk = std::min(buffer->GetPrefixCapacity(), length);
    // Chunks are taken from the end of the input to keep its order. For 20 bytes into an empty
    // default stream, the last 16 fill the first block's front room and the first 4 go into a new
    // block before it.
    buffer->InsertPrefix(bytes + length - chunk, chunk);
    length -= chunk;
  }
  return true;
}

void BlockStream::PushBack(Block* block) {
  if (!block) return;
  m_blocks.push_back({block, 0});
  // The last block is no longer an AutoBlock made here, so the inline append must not write to the
  // former tail, which would put bytes before this block.
  m_tail = nullptr;
}

void BlockStream::PushBack(BlockStream* other) {
  // Splicing a list into itself is not allowed, hence the check for this.
  if (!other || other == this || other->m_blocks.empty()) return;
  m_blocks.splice(m_blocks.end(), other->m_blocks);
  // The end of the list is now other's, so its tail and growth step come along. Both must be reset
  // in other, or its next append would write into a block this stream owns.
  m_tail = other->m_tail;
  m_blockSize = other->m_blockSize;
  other->m_tail = nullptr;
  other->m_blockSize = kDefaultBlockSize;
}

// With 5 and 10 unread bytes in two blocks, removing 8 deletes the first block and sets consumed
// to 3 in the second. A block whose unread bytes are used up exactly is deleted at once.
bool BlockStream::PopFront(uint32_t n) {
  while (n > 0) {
    if (m_blocks.empty()) return false;
    Node& first = m_blocks.front();
    uint32_t avail = UnreadOf(first);
    if (n < avail) {
      first.consumed += n;
      return true;
    }
    // Must come before the delete, or the next append would write into freed memory.
    if (first.block == m_tail) m_tail = nullptr;
    delete first.block;
    m_blocks.pop_front();
    n -= avail;
  }
  return true;
}

// Walks the whole list on every call; IsEmpty and the iterator's HasAtLeast can stop early.
uint32_t BlockStream::GetSize() const {
  uint32_t total = 0;
  for (const Node& node : m_blocks) total += UnreadOf(node);
  return total;
}

bool BlockStream::IsEmpty() const {
  // Empty nodes can sit in front of data (whole blocks pushed with no
  // content), so look past them; normally the first node decides.
  for (const Node& node : m_blocks) {
    if (UnreadOf(node) > 0) return false;
  }
  return true;
}

BlockStream::Block* BlockStream::Back() const {
  return m_blocks.empty() ? nullptr : m_blocks.back().block;
}

// The list's end stays the same when nodes are added at the back, so the iterator sees new blocks.
// One taken from a stream without nodes stands on that end and stays there.
BlockStream::Iterator BlockStream::GetIterator() { return Iterator(m_blocks.begin(), m_blocks.end()); }

// m_tail points into the list and has to move with it; m_firstBlockSize stays with each stream.
void BlockStream::Swap(BlockStream& other) {
  m_blocks.swap(other.m_blocks);
  std::swap(m_tail, other.m_tail);
  std::swap(m_blockSize, other.m_blockSize);
}

void BlockStream::Clear() {
  // Nodes hold plain pointers, so clearing the list alone would not free the blocks.
  for (Node& node : m_blocks) delete node.block;
  m_blocks.clear();
  m_tail = nullptr;
  m_blockSize = kDefaultBlockSize;
}

// ---------------------------------------------------------------- Iterator

// The position is (node, offset). An offset equal to its block's size is
// left as it is rather than stepped onto the next node, so that bytes later
// appended to that block or in new blocks are seen.
namespace {

using NodeIt = BlockStream::NodeList::iterator;

// Steps to the first node with a byte at or after the position; false (and
// the position kept) when there is none.
bool Settle(NodeIt& current, uint32_t& offset, NodeIt end) {
  if (current == end) return false;
  if (offset < current->block->GetSize()) return true;
  for (NodeIt next = std::next(current); next != end; ++next) {
    if (next->consumed < next->block->GetSize()) {
      current = next;
      // Nodes spliced in from another stream can carry a consumed count, so reading starts after
      // it and not at 0.
      offset = next->consumed;
      return true;
    }
  }
  return false;
}

}  // namespace

bool BlockStream::Iterator::FileWriter::operator()(const uint8_t* data, uint32_t length) {
  if (!m_file) return false;
  // A short write counts as refusal, although part of the piece may already be in the file.
  return fwrite(data, 1, length, m_file) == length;
}

BlockStream::Iterator::Iterator()
    : Iterator(SharedEmptyList().begin(), SharedEmptyList().end()) {}

BlockStream::Iterator::Iterator(NodeIt begin, NodeIt end)
    : m_begin(begin), m_end(end), m_current(begin), m_offset(begin != end ? begin->consumed : 0) {}

// Works on copies of the position and stores them only on success. From offset 4 in a block of 10,
// moving 8 uses the 6 bytes left and lands at offset 2 of the next block, if nothing was popped
// from it.
bool BlockStream::Iterator::Move(int32_t n) {
  if (n == 0) return true;
  NodeIt current = m_current;
  uint32_t offset = m_offset;
  if (current == m_end) return false;
  if (n > 0) {
    uint32_t left = static_cast<uint32_t>(n);
    for (;;) {
      uint32_t size = current->block->GetSize();
      uint32_t avail = size > offset ? size - offset : 0;
      if (left <= avail) {
        offset += left;
        break;
      }
      left -= avail;
      if (++current == m_end) return false;
      offset = current->consumed;
    }
  } else {
    // Widened before negating, because the negation of the smallest int32_t does not fit in 32
    // bits.
    uint32_t left = static_cast<uint32_t>(-static_cast<int64_t>(n));
    for (;;) {
      uint32_t avail = offset > current->consumed ? offset - current->consumed : 0;
      if (left <= avail) {
        offset -= left;
        break;
      }
      left -= avail;
      if (current == m_begin) return false;
      --current;
      // Going backwards enters the previous block at its end, so all its unread bytes are
      // available to the step.
      offset = current->block->GetSize();
    }
  }
  m_current = current;
  m_offset = offset;
  return true;
}

uint32_t BlockStream::Iterator::GetRemainSize() const {
  if (m_current == m_end) return 0;
  uint32_t size = m_current->block->GetSize();
  // The current node counts from the read offset, the later ones from their consumed counts.
  uint32_t total = size > m_offset ? size - m_offset : 0;
  for (NodeIt node = std::next(m_current); node != m_end; ++node) total += UnreadOf(*node);
  return total;
}

bool BlockStream::Iterator::HasAtLeast(uint32_t n) const {
  if (n == 0) return true;
  if (m_current == m_end) return false;
  uint32_t size = m_current->block->GetSize();
  uint32_t total = size > m_offset ? size - m_offset : 0;
  for (NodeIt node = std::next(m_current); total < n && node != m_end; ++node) total += UnreadOf(*node);
  return total >= n;
}

bool BlockStream::Iterator::IsEnd() const {
  NodeIt current = m_current;
  uint32_t offset = m_offset;
  // Settles copies, so asking does not move the iterator; standing at the end of one block is not
  // the end while a later one has bytes.
  return !Settle(current, offset, m_end);
}

// At a block's end this reports the next block with unread bytes, without moving there. The
// pointer refers to the block's own storage.
bool BlockStream::Iterator::GetCurrentBlock(const uint8_t** data, uint32_t* length, Block** block) const {
  NodeIt current = m_current;
  uint32_t offset = m_offset;
  if (!Settle(current, offset, m_end)) return false;
  if (data) *data = current->block->GetData() + offset;
  if (length) *length = current->block->GetSize() - offset;
  if (block) *block = current->block;
  return true;
}

int64_t BlockStream::Iterator::PositionFrom(NodeIt base) const {
  int64_t position = 0;
  for (NodeIt node = base; node != m_end; ++node) {
    if (node == m_current) return position + (static_cast<int64_t>(m_offset) - node->consumed);
    position += UnreadOf(*node);
  }
  return position;
}

// Both positions are counted from this iterator's start. The end of a block of 10 and the start of
// the next both count as 10, so their difference is 0 although IsSamePosition tells them apart.
int32_t BlockStream::Iterator::operator-(const Iterator& other) const {
  return static_cast<int32_t>(PositionFrom(m_begin) - other.PositionFrom(m_begin));
}

// Hands the sink one piece per block and stores the new position only when advance is set. A
// refusing sink leaves position and count alone, but keeps the pieces it already took.
template <class Sink>
bool BlockStream::Iterator::Copy(Sink& sink, uint32_t n, uint32_t* count, bool advance) {
  NodeIt current = m_current;
  uint32_t offset = m_offset;
  if (!Settle(current, offset, m_end)) return false;
  if (n == 0) {
    if (count) *count = 0;
    return true;
  }
  uint32_t copied = 0;
  for (;;) {
    // Settle has guaranteed a byte at offset, so the subtraction cannot wrap and each round makes
    // progress.
    uint32_t piece = std::min(current->block->GetSize() - offset, n - copied);
    if (!sink(current->block->GetData() + offset, piece)) return false;
    offset += piece;
    copied += piece;
    if (copied == n) break;
    if (!Settle(current, offset, m_end)) {
      if (count) *count = copied;
      if (advance) {
        m_current = current;
        m_offset = offset;
      }
      return false;
    }
  }
  if (count) *count = n;
  if (advance) {
    m_current = current;
    m_offset = offset;
  }
  return true;
}

bool BlockStream::Iterator::CopyToMemory(uint8_t* out, uint32_t n, uint32_t* count, bool advance) {
  // One memcpy per block, inlined into the walk instead of a writer's call.
  auto sink = [&out](const uint8_t* data, uint32_t piece) {
    std::memcpy(out, data, piece);
    out += piece;
    return true;
  };
  return Copy(sink, n, count, advance);
}

bool BlockStream::Iterator::PeekData(void* destination, uint32_t n, uint32_t* count) const {
  // Casting const away is sound here because Copy changes the members only when advance is true.
  return const_cast<Iterator*>(this)->CopyToMemory(static_cast<uint8_t*>(destination), n, count, false);
}

bool BlockStream::Iterator::GetDataSlow(void* destination, uint32_t n, uint32_t* count) {
  return CopyToMemory(static_cast<uint8_t*>(destination), n, count, true);
}

// The writer may be called several times for one read, so it must accept content split at block
// borders.
bool BlockStream::Iterator::GetData(Writer& writer, uint32_t n, uint32_t* count) {
  return Copy(writer, n, count, true);
}

}  // namespace quorvex
