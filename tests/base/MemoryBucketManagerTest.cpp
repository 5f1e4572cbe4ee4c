/*
 * Checks the zero-filling, overflow, resizing and freeing behaviour of the bucket allocation
 * functions, and that the process-wide managers exist once each. Memory from the Bucket functions
 * goes back through BucketFree and memory from the Media functions through MediaBucketFree; the
 * tests keep the two families apart.
 */
#include "base/memory/MemoryBucketManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {
namespace {

bool AllZero(const void* p, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(MemoryBucketManagerTest, CallocZeroFills) {
  // Leave dirty memory behind so a reused chunk would show through.
  for (int i = 0; i < 4; ++i) {
    // Each round fills 32 bytes with 0xA5 and frees them. BucketCalloc(4, 8) below asks for 32
    // bytes too, so it can be served from memory that is not zero already.
    void* dirty = BucketMalloc(32);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, 32);
    BucketFree(dirty);
  }
  void* p = BucketCalloc(4, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, 32));
  BucketFree(p);

  void* media = MediaBucketCalloc(8, 4);
  ASSERT_NE(media, nullptr);
  EXPECT_TRUE(AllZero(media, 32));
  MediaBucketFree(media);
}

// These products wrap in a 64-bit size_t: (kMax / 2 + 1) * 2 and 2^32 * 2^32 become 0, and kMax *
// kMax becomes 1. An allocator that only looked at the product would grant a tiny block.
TEST(MemoryBucketManagerTest, CallocRefusesOverflowingProducts) {
  const size_t kMax = SIZE_MAX;
  const std::pair<size_t, size_t> cases[] = {
      {kMax, 2}, {2, kMax}, {kMax / 2 + 1, 2}, {size_t{1} << 32, size_t{1} << 32}, {kMax, kMax}};
  for (const auto& [count, size] : cases) {
    SCOPED_TRACE(testing::Message() << count << " x " << size);
    EXPECT_EQ(BucketCalloc(count, size), nullptr);
    EXPECT_EQ(MediaBucketCalloc(count, size), nullptr);
  }
}

TEST(MemoryBucketManagerTest, ProcessManagersAreCreatedOnceAcrossThreads) {
  constexpr int kThreads = 8;
  // The latch releases the eight threads together so that their first calls compete. Each thread
  // writes only its own three slots of a vector sized beforehand, so the results need no lock.
  std::latch start(kThreads);
  std::vector<MemoryBucketManager*> seen(kThreads * 3, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i * 3] = CommonBase::ProtocolMemoryManager();
      seen[i * 3 + 1] = CommonBase::ProtocolZlibMemoryManager();
      seen[i * 3 + 2] = CommonBase::MediaMemoryManager();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i * 3], seen[0]);
    EXPECT_EQ(seen[i * 3 + 1], seen[1]);
    EXPECT_EQ(seen[i * 3 + 2], seen[2]);
  }
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->GetName(), "protocol");
  EXPECT_EQ(seen[1]->GetName(), "protocolZlib");
  EXPECT_EQ(seen[2]->GetName(), "media");
  EXPECT_EQ(MemoryBucketManager::FindManager("protocol"), seen[0]);
  EXPECT_EQ(MemoryBucketManager::FindManager("media"), seen[2]);
  EXPECT_EQ(MemoryBucketManager::DefaultManager()->GetName(), "default");
}

TEST(MemoryBucketManagerTest, ReallocKeepsContent) {
  auto* p = static_cast<uint8_t*>(BucketMalloc(4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcd", 4);
  // Growing from 4 to 4096 bytes may move the block, so the old pointer is overwritten and only
  // the returned one is used and freed. Freeing null, below, must be harmless in both families.
  p = static_cast<uint8_t*>(BucketRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  BucketFree(p);
  BucketFree(nullptr);
  MediaBucketFree(nullptr);
}

}  // namespace
}  // namespace quorvex
