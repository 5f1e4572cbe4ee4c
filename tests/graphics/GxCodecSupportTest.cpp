/*
 * Checks when RemainingBytes can point straight into a block stream and when it has to gather the
 * bytes elsewhere. A stream is cut into blocks, an iterator is moved into it, and the run's
 * contents and address are compared with what the iterator sees.
 */
#include "graphics/GxCodecSupport.h"

#include <gtest/gtest.h>

#include <string>

#include "base/memory/MemoryBucketManager.h"
#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

TEST(RemainingBytesTest, InPlaceOnlyWhenTheRestLiesInTheCurrentBlock) {
  const std::string bytes = "0123456789abcdefghij";
  struct Case {
    const char* name;
    uint32_t blockSize;
    uint32_t popped;
    int32_t moved;
    bool inPlace;
  } cases[] = {
      {"one block", 20, 0, 0, true},
      {"one block, moved into it", 20, 0, 5, true},
      {"one block, front popped", 20, 3, 0, true},
      {"one block, front popped and moved", 20, 3, 4, true},
      {"two blocks", 10, 0, 0, false},
      {"two blocks, moved into the first", 10, 0, 4, false},
      {"two blocks, moved to the start of the second", 10, 0, 10, true},
      {"two blocks, moved into the second", 10, 0, 15, true},
      {"blocks of 3, front popped", 3, 4, 0, false},
      {"blocks of 3, moved to the last", 3, 0, 18, true},
  };
  for (const Case& c : cases) {
    auto stream = gx_test::StreamOf(bytes, c.blockSize);
    if (c.popped) {
      ASSERT_TRUE(stream->PopFront(c.popped)) << c.name;
    }
    // The iterator is taken after the pop, so moved counts from the new front and the expected
    // text starts at popped + moved. With blocks of 3, byte 18 opens the last block, which holds
    // just bytes 18 and 19, hence no copy.
    BlockStream::Iterator it = stream->GetIterator();
    ASSERT_TRUE(it.Move(c.moved)) << c.name;
    RemainingBytes rest(it, MemoryBucketManager::DefaultManager());
    ASSERT_NE(rest.data(), nullptr) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()), bytes.substr(c.popped + c.moved))
        << c.name;
    const uint8_t* block = nullptr;
    ASSERT_TRUE(it.GetCurrentBlock(&block, nullptr)) << c.name;
    // Equal addresses mean the run lies in the stream's own block; a gathered copy has a different
    // one.
    EXPECT_EQ(rest.data() == block, c.inPlace) << c.name;
  }
}

TEST(RemainingBytesTest, NothingLeftIsAnEmptyRun) {
  BlockStream empty;
  auto read = gx_test::StreamOf("abc");
  BlockStream::Iterator atEnd = read->GetIterator();
  ASSERT_TRUE(atEnd.Move(3));
  // A stream with no blocks and an iterator moved past the last byte must both give size 0 with a
  // non-null pointer.
  for (BlockStream::Iterator it : {empty.GetIterator(), atEnd}) {
    RemainingBytes rest(it, MemoryBucketManager::DefaultManager());
    EXPECT_NE(rest.data(), nullptr);
    EXPECT_EQ(rest.size(), 0u);
  }
}

}  // namespace
}  // namespace quorvex
