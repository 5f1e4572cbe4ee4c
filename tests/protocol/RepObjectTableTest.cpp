#include "protocol/RepObjectTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "protocol/RepObject.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

class RepObjectTableTest : public ::testing::Test {
 protected:
  ~RepObjectTableTest() override {
    // Objects without a context keep themselves alive until told it went.
    for (auto& entry : m_made) entry.second->ContextDelete(protocol_test::Key());
  }

  SmartPointer<RepObject> Object(uint32_t id) {
    SmartPointer<RepObject>& object = m_made[id];
    if (!object) object = new RepObject(nullptr, false, id, 1, false);
    return object;
  }

  std::map<uint32_t, SmartPointer<RepObject>> m_made;
};

// Random sets and takes against a std::map, over ids that crowd a few slots
// (multiples of a large power of two share their low bits), runs of
// consecutive ids (which share lines of slots), ids a line apart, and spread
// ones, so that probes run long and removals shift entries back across the
// end.
TEST_F(RepObjectTableTest, MatchesAMapThroughGrowthAndRemovals) {
  std::mt19937 random(11);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 300; ++i) ids.push_back(0x80000001u + i);
  for (uint32_t i = 0; i < 100; ++i) ids.push_back(0x1000 + 4 * i);
  for (uint32_t i = 0; i < 100; ++i) ids.push_back(i << 24);
  for (uint32_t i = 0; i < 100; ++i) ids.push_back(static_cast<uint32_t>(random()));
  RepObjectTable table;
  std::map<uint32_t, RepObject*> model;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t id = ids[random() % ids.size()];
    if (random() % 3 == 0) {
      SmartPointer<RepObject> taken = table.Take(id);
      auto it = model.find(id);
      ASSERT_EQ(it == model.end() ? nullptr : it->second, taken.get()) << step;
      if (it != model.end()) model.erase(it);
    } else {
      table.Set(id, Object(id));
      model[id] = Object(id).get();
    }
    ASSERT_EQ(model.size(), table.Size());
    if (step % 500 == 0) {
      for (uint32_t probe : ids) {
        auto it = model.find(probe);
        ASSERT_EQ(it == model.end() ? nullptr : it->second, table.Find(probe)) << step << " " << probe;
      }
      std::map<uint32_t, RepObject*> seen;
      table.ForEach([&](uint32_t key, const SmartPointer<RepObject>& object) { seen[key] = object.get(); });
      ASSERT_EQ(model, seen);
    }
  }
}

TEST_F(RepObjectTableTest, HoldsAReferenceWhileListedAndReplacesInPlace) {
  SmartPointer<RepObject> a = Object(1);
  SmartPointer<RepObject> b = Object(2);
  const int base = a->GetRefCountForTesting();
  RepObjectTable table;
  EXPECT_EQ(nullptr, table.Find(1));
  EXPECT_EQ(nullptr, table.Take(1).get());
  table.Set(1, a);
  EXPECT_EQ(base + 1, a->GetRefCountForTesting());
  table.Set(1, b);  // the same id now lists another object
  EXPECT_EQ(base, a->GetRefCountForTesting());
  EXPECT_EQ(b.get(), table.Find(1));
  EXPECT_EQ(1u, table.Size());
  table.Set(1, nullptr);
  EXPECT_TRUE(table.IsEmpty());

  table.Set(3, a);
  RepObjectTable moved(std::move(table));
  EXPECT_EQ(a.get(), moved.Find(3));
  EXPECT_EQ(nullptr, table.Find(3));
  moved.Clear();
  EXPECT_EQ(base, a->GetRefCountForTesting());
  EXPECT_EQ(nullptr, moved.Find(3));
}

}  // namespace
}  // namespace quorvex
