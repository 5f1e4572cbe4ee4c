#include "remote/replay/RxRenderCommandArena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <random>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using Arena = RxRenderCommandArena;

struct Block {
  uint8_t* data;
  size_t size;
  uint8_t fill;
};

Block Make(size_t size, uint8_t fill) {
  auto* data = static_cast<uint8_t*>(Arena::Allocate(size));
  std::memset(data, fill, size);
  return {data, size, fill};
}

// Every byte still holds what was written: no block overlaps another, and
// none was handed out again while alive.
void ExpectIntact(const Block& block) {
  for (size_t i = 0; i < block.size; ++i) {
    if (block.data[i] != block.fill) {
      ADD_FAILURE() << "block of " << block.size << " bytes changed at " << i;
      return;
    }
  }
}

TEST(RxRenderCommandArenaTest, OnlyAScopeCarvesFromChunks) {
  void* outside = Arena::Allocate(40);
  EXPECT_FALSE(Arena::IsFromChunk(outside));
  void* inside = nullptr;
  void* paused = nullptr;
  void* nested = nullptr;
  void* huge = nullptr;
  {
    Arena::Scope scope;
    inside = Arena::Allocate(40);
    {
      Arena::Pause pause;
      paused = Arena::Allocate(40);
    }
    {
      Arena::Scope inner;
      nested = Arena::Allocate(40);
    }
    // Too large for any chunk.
    huge = Arena::Allocate(200 * 1024);
  }
  EXPECT_TRUE(Arena::IsFromChunk(inside));
  EXPECT_FALSE(Arena::IsFromChunk(paused));
  EXPECT_TRUE(Arena::IsFromChunk(nested));
  EXPECT_FALSE(Arena::IsFromChunk(huge));
  for (void* block : {outside, inside, paused, nested, huge}) {
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % Arena::kAlignment);
    Arena::Free(block);
  }
  Arena::Free(nullptr);
}

// Blocks of many sizes across many chunks, freed in a random order, some
// before the scope ends and some long after: each keeps its bytes until it is
// freed, and every chunk is returned (the leak checker sees any that is not).
TEST(RxRenderCommandArenaTest, BlocksLiveUntilFreedInAnyOrder) {
  std::mt19937 random(7);
  std::vector<Block> blocks;
  {
    Arena::Scope scope;
    for (int i = 0; i < 6000; ++i) {
      const size_t size = 1 + random() % (i % 100 == 0 ? 9000 : 180);
      blocks.push_back(Make(size, static_cast<uint8_t>(i)));
      if (i % 3 == 0) {
        const size_t victim = random() % blocks.size();
        ExpectIntact(blocks[victim]);
        Arena::Free(blocks[victim].data);
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(victim));
      }
    }
  }
  std::shuffle(blocks.begin(), blocks.end(), random);
  for (const Block& block : blocks) {
    ExpectIntact(block);
    Arena::Free(block.data);
  }
}

TEST(RxRenderCommandArenaTest, ChunkWithNoLiveBlockAtScopeEndIsReturned) {
  {
    Arena::Scope scope;
    Arena::Free(Arena::Allocate(16));
  }
  // A chunk emptied while open goes when the scope closes; a later scope
  // starts a chunk of its own.
  Arena::Scope scope;
  void* block = Arena::Allocate(16);
  EXPECT_TRUE(Arena::IsFromChunk(block));
  Arena::Free(block);
}

// One thread carves (as the parsing runner does) while others free what it
// handed them (as drawing threads dropping the last reference may).
TEST(RxRenderCommandArenaTest, BlocksFreedOnOtherThreads) {
  constexpr int kThreads = 4;
  std::vector<std::vector<Block>> handed(kThreads);
  {
    Arena::Scope scope;
    for (int i = 0; i < 20000; ++i) handed[i % kThreads].push_back(Make(8 + i % 64, static_cast<uint8_t>(i)));
  }
  std::vector<std::thread> threads;
  for (auto& blocks : handed) {
    threads.emplace_back([&blocks] {
      for (const Block& block : blocks) {
        ExpectIntact(block);
        Arena::Free(block.data);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(RxRenderCommandArenaTest, ListsSpliceAcrossScopes) {
  using List = std::list<int, RxRenderCommandArenaAllocator<int>>;
  List first;
  List second;
  {
    Arena::Scope scope;
    for (int i = 0; i < 1000; ++i) first.push_back(i);
  }
  {
    Arena::Scope scope;
    for (int i = 1000; i < 2000; ++i) second.push_back(i);
  }
  auto middle = first.begin();
  std::advance(middle, 500);
  first.splice(middle, second);
  first.erase(first.begin());
  ASSERT_EQ(1999u, first.size());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(1, first.front());
  EXPECT_EQ(1000, *std::next(first.begin(), 499));
  EXPECT_EQ(999, first.back());
}

// Emptied full-size chunks are kept, up to a bound, and the next parse
// carves from them.
TEST(RxRenderCommandArenaTest, EmptiedChunksAreKeptForTheNextScopeUpToABound) {
  auto fill = [](size_t bytes) {
    std::vector<void*> blocks;
    Arena::Scope scope;
    for (size_t made = 0; made < bytes; made += 1000) blocks.push_back(Arena::Allocate(1000));
    return blocks;
  };
  for (void* block : fill(16 * 1024 * 1024)) Arena::Free(block);
  const uint32_t kept = Arena::GetSpareChunkCountForTesting();
  EXPECT_EQ(64u, kept);
  std::vector<void*> again = fill(1024 * 1024);
  EXPECT_LT(Arena::GetSpareChunkCountForTesting(), kept);
  for (void* block : again) Arena::Free(block);
  EXPECT_EQ(kept, Arena::GetSpareChunkCountForTesting());
}

}  // namespace
}  // namespace quorvex
