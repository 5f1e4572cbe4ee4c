#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

// Sanitizer builds carve every block on the slow path, which poisons what is
// not handed out.
#if defined(__SANITIZE_ADDRESS__)
#define TALVO_RENDER_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVO_RENDER_ARENA_ASAN 1
#endif
#endif
#ifndef TALVO_RENDER_ARENA_ASAN
#define TALVO_RENDER_ARENA_ASAN 0
#endif

namespace quorvex {

// Memory for the many small objects one trace or patch parse makes
// (commands, their deferred calls, list nodes). While a Scope is open on a
// thread, allocations on that thread are carved one after another from
// chunks begun for that scope (2 KB doubling to 64 KB), so a trace's
// commands lie together and cost no malloc each. Every block starts with a
// word naming its chunk (or none: blocks made outside a scope, or too large
// for a chunk, come from the heap), so any block may be freed from any thread
// in any order. A chunk is returned to the heap when its scope has moved on
// from it and its last block is freed; one long-lived block keeps its chunk.
// Up to 64 emptied 64 KB chunks are kept for later parses.
//
// Threads: Allocate and Scope on the thread that parses; Free on any
// thread. Ownership: each block is owned by the object built in it; the
// chunks own themselves (counted) and die with their last block, or wait
// in the process-wide spare store (which lives until the process ends).
class RxRenderCommandArena {
  // Where this thread's open scope carves next; room is 0 outside a scope.
  struct Cursor {
    void* chunk;
    char* next;
    uint32_t room;
    uint32_t carved;
  };

 public:
  // Scopes nest; the outermost one decides.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Inside a Scope: allocations on this thread come from the heap while the
  // pause lives (for objects that outlive every trace).
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    Cursor m_cursor;
    uint32_t m_depth;
    uint32_t m_nextSize;
  };

  // Aligned to 8 bytes; never null (allocation failure throws as new does).
  static void* Allocate(size_t size) {
#if !TALVO_RENDER_ARENA_ASAN
    Cursor& cursor = t_cursor;
    const size_t need = sizeof(void*) + (size + kAlignment - 1) / kAlignment * kAlignment;
    if (size < cursor.room && need <= cursor.room) {
      char* block = cursor.next;
      cursor.next += need;
      cursor.room -= static_cast<uint32_t>(need);
      ++cursor.carved;
      *reinterpret_cast<void**>(block) = cursor.chunk;
      return block + sizeof(void*);
    }
#endif
    return AllocateSlow(size);
  }
  static void Free(void* block) noexcept;
  // Whether the block was carved from a chunk (not taken from the heap).
  static bool IsFromChunk(const void* block);
  static uint32_t GetSpareChunkCountForTesting();

  // Blocks are aligned to this and no more.
  static constexpr size_t kAlignment = 8;

 private:
  static void* AllocateSlow(size_t size);
  static void CloseChunk();

  static inline thread_local Cursor t_cursor{};
};

// Standard allocator over the arena; stateless, so containers using it may
// splice into one another.
template <class T>
class RxRenderCommandArenaAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= RxRenderCommandArena::kAlignment);

  RxRenderCommandArenaAllocator() = default;
  template <class U>
  RxRenderCommandArenaAllocator(const RxRenderCommandArenaAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(RxRenderCommandArena::Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { RxRenderCommandArena::Free(p); }

  template <class U>
  bool operator==(const RxRenderCommandArenaAllocator<U>&) const {
    return true;
  }
};

}  // namespace quorvex
