#include "remote/replay/RxRenderCommandArena.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#if TALVO_RENDER_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define TALVO_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TALVO_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define TALVO_ARENA_TRACKS_SIZE 1
#else
#define TALVO_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define TALVO_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#define TALVO_ARENA_TRACKS_SIZE 0
#endif

namespace quorvex {

namespace {

constexpr uint32_t kFirstChunkSize = 2 * 1024;
constexpr uint32_t kMaxChunkSize = 64 * 1024;
// Held by the scope on the chunk it carves from, so that frees of early
// blocks cannot return the chunk while later ones are still being made.
constexpr uint32_t kOpenBias = 1u << 31;

struct Chunk {
  // Blocks carved and not yet freed, plus kOpenBias while the chunk is open.
  std::atomic<uint32_t> live{kOpenBias};
  uint32_t size = 0;
  Chunk* nextSpare = nullptr;
};

// Emptied full-size chunks kept for the next parse (up to 4 MB): a trace
// parsed over and over would otherwise take fresh pages from the system
// each time, and page faults then cost more than the parse.
constexpr uint32_t kMaxSpareChunks = 64;

class SpareChunks {
 public:
  void* Take() {
    std::lock_guard<std::mutex> hold(m_mutex);
    Chunk* chunk = m_first;
    if (chunk) {
      m_first = chunk->nextSpare;
      --m_count;
    }
    return chunk;
  }
  // False when the store is full.
  bool Keep(Chunk* chunk) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_count == kMaxSpareChunks) return false;
    chunk->nextSpare = m_first;
    m_first = chunk;
    ++m_count;
    return true;
  }
  uint32_t Count() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  Chunk* m_first = nullptr;
  uint32_t m_count = 0;
};

// Never destroyed: blocks may be freed during process exit.
SpareChunks& Spares() {
  static SpareChunks* const spares = new SpareChunks;
  return *spares;
}

// Before every block: its chunk, null for a heap block. Sanitizer builds
// also keep the block's size, so that a freed block can be poisoned and a
// use after free is caught as it is for heap blocks.
struct BlockHeader {
  Chunk* chunk;
#if TALVO_ARENA_TRACKS_SIZE
  size_t size;
#endif
};

constexpr size_t RoundUp(size_t n) {
  return (n + RxRenderCommandArena::kAlignment - 1) / RxRenderCommandArena::kAlignment *
         RxRenderCommandArena::kAlignment;
}
constexpr size_t kHeader = RoundUp(sizeof(BlockHeader));
constexpr size_t kChunkHeader = RoundUp(sizeof(Chunk));

static_assert(TALVO_ARENA_TRACKS_SIZE || kHeader == sizeof(void*), "the inline carve writes one word");

// The part of a thread's arena state that only the slow path needs.
struct ThreadState {
  uint32_t depth = 0;
  uint32_t nextSize = kFirstChunkSize;
};

thread_local ThreadState t_state;

void ReleaseChunk(Chunk* chunk) {
  TALVO_ARENA_UNPOISON(chunk, chunk->size);
  if (chunk->size == kMaxChunkSize && Spares().Keep(chunk)) return;
  chunk->~Chunk();
  std::free(chunk);
}

void* HeapBlock(size_t size) {
  if (size > std::numeric_limits<size_t>::max() - kHeader) throw std::bad_alloc();
  void* raw = std::malloc(size + kHeader);
  if (!raw) throw std::bad_alloc();
  static_cast<BlockHeader*>(raw)->chunk = nullptr;
  return static_cast<char*>(raw) + kHeader;
}

}  // namespace

// The scope stops carving from its chunk: the bias becomes the count of
// blocks carved, and the chunk goes when they are all freed.
void RxRenderCommandArena::CloseChunk() {
  Cursor& cursor = t_cursor;
  auto* chunk = static_cast<Chunk*>(cursor.chunk);
  const uint32_t carved = cursor.carved;
  cursor = Cursor();
  if (!chunk) return;
  const uint32_t drop = kOpenBias - carved;
  if (chunk->live.fetch_sub(drop, std::memory_order_acq_rel) == drop) ReleaseChunk(chunk);
}

RxRenderCommandArena::Scope::Scope() { ++t_state.depth; }

RxRenderCommandArena::Scope::~Scope() {
  ThreadState& state = t_state;
  if (--state.depth != 0) return;
  CloseChunk();
  state.nextSize = kFirstChunkSize;
}

// The open scope's chunk is set aside, so that nothing carves from it (nor
// closes it) until the pause ends.
RxRenderCommandArena::Pause::Pause() : m_cursor(t_cursor), m_depth(t_state.depth), m_nextSize(t_state.nextSize) {
  t_cursor = Cursor();
  t_state.depth = 0;
}

RxRenderCommandArena::Pause::~Pause() {
  t_cursor = m_cursor;
  t_state.depth = m_depth;
  t_state.nextSize = m_nextSize;
}

void* RxRenderCommandArena::AllocateSlow(size_t size) {
  ThreadState& state = t_state;
  if (state.depth == 0 || size > kMaxChunkSize - kChunkHeader - kHeader) return HeapBlock(size);
  const size_t need = kHeader + RoundUp(size);
  Cursor& cursor = t_cursor;
  if (need > cursor.room) {
    CloseChunk();
    // The next size in the doubling run, or a larger one the block needs.
    uint32_t chunkSize = state.nextSize;
    while (chunkSize - kChunkHeader < need) chunkSize *= 2;
    state.nextSize = chunkSize < kMaxChunkSize ? chunkSize * 2 : kMaxChunkSize;
    void* raw = chunkSize == kMaxChunkSize ? Spares().Take() : nullptr;
    if (raw) {
      static_cast<Chunk*>(raw)->~Chunk();
    } else {
      raw = std::malloc(chunkSize);
      if (!raw) throw std::bad_alloc();
    }
    Chunk* chunk = new (raw) Chunk;
    chunk->size = chunkSize;
    TALVO_ARENA_POISON(static_cast<char*>(raw) + kChunkHeader, chunkSize - kChunkHeader);
    cursor.chunk = chunk;
    cursor.next = static_cast<char*>(raw) + kChunkHeader;
    cursor.room = static_cast<uint32_t>(chunkSize - kChunkHeader);
    cursor.carved = 0;
  }
  char* block = cursor.next;
  cursor.next += need;
  cursor.room -= static_cast<uint32_t>(need);
  ++cursor.carved;
  TALVO_ARENA_UNPOISON(block, kHeader + size);
  auto* header = reinterpret_cast<BlockHeader*>(block);
  header->chunk = static_cast<Chunk*>(cursor.chunk);
#if TALVO_ARENA_TRACKS_SIZE
  header->size = size;
#endif
  return block + kHeader;
}

uint32_t RxRenderCommandArena::GetSpareChunkCountForTesting() { return Spares().Count(); }

bool RxRenderCommandArena::IsFromChunk(const void* block) {
  return reinterpret_cast<const BlockHeader*>(static_cast<const char*>(block) - kHeader)->chunk != nullptr;
}

void RxRenderCommandArena::Free(void* block) noexcept {
  if (!block) return;
  char* start = static_cast<char*>(block) - kHeader;
  Chunk* chunk = reinterpret_cast<BlockHeader*>(start)->chunk;
  if (!chunk) {
    std::free(start);
    return;
  }
#if TALVO_ARENA_TRACKS_SIZE
  TALVO_ARENA_POISON(start, kHeader + reinterpret_cast<BlockHeader*>(start)->size);
#endif
  if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseChunk(chunk);
}

}  // namespace quorvex
