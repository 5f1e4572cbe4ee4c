/*
 * Checks how typed values read as other types, and tests an insertion-ordered dictionary mostly by
 * running it beside a slow, plain model. ModelSet and ModelRemove apply each change to a vector of
 * pairs, and ExpectDictMatches compares size, order, values and absent keys. A change has to reach
 * both the dictionary and the model before they are compared. Sizes on both sides of
 * Dictionary::kIndexedAbove are used, so lookups with and without the hash index must give the
 * same results.
 */
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>


namespace platform {
namespace {

// Reading as an integer cuts toward zero, so -2.9 gives -2, and a double too large for int64_t,
// such as 1e300, gives INT64_MAX. As a bool, a number is true unless it is zero. Null, strings and
// arrays read as zero and false.
TEST(ValueTest, NumbersReadAcrossTypes) {
  struct Case {
    Value value;
    int64_t asInt;
    double asDouble;
    bool asBool;
  } cases[] = {
      {Value(), 0, 0, false},
      {true, 1, 1, true},
      {false, 0, 0, false},
      {-7, -7, -7, true},
      {INT64_MAX, INT64_MAX, 9.2233720368547758e18, true},
      {2.9, 2, 2.9, true},
      {-2.9, -2, -2.9, true},
      {1e300, INT64_MAX, 1e300, true},
      {0.0, 0, 0, false},
      {"12", 0, 0, false},  // strings are not numbers here
      {Array{1}, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.AsInt(), c.asInt) << c.value.Describe();
    EXPECT_DOUBLE_EQ(c.value.AsDouble(), c.asDouble) << c.value.Describe();
    EXPECT_EQ(c.value.AsBool(), c.asBool) << c.value.Describe();
  }
}

// Unlike the As readers, Get does not convert: a stored integer can be had as int64_t or int but
// not as double, and a mismatch gives an empty result instead of a zero.
TEST(ValueTest, GetGivesTheValueOfExactlyThatType) {
  Value n(5);
  EXPECT_EQ(n.Get<int64_t>(), 5);
  EXPECT_EQ(n.Get<int>(), 5);
  EXPECT_FALSE(n.Get<double>());
  EXPECT_FALSE(n.Get<std::string>());
  Value s("text");
  EXPECT_EQ(s.Get<std::string>(), "text");
  EXPECT_FALSE(s.Get<bool>());
  Value d(Dictionary{{"a", 1}});
  ASSERT_TRUE(d.Get<Dictionary>());
  EXPECT_EQ(d.Get<Dictionary>()->Get("a").AsInt(), 1);
  EXPECT_FALSE(d.Get<Array>());
}

TEST(ValueTest, DictionariesKeepInsertionOrderAndCompareByContent) {
  Dictionary d;
  d.Set("z", 1);
  d.Set("a", 2);
  d.Set("m", 3);
  d.Set("a", 4);  // keeps its place
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(d.Get("a").AsInt(), 4);
  EXPECT_TRUE(d.Get("missing").IsNull());
  EXPECT_TRUE(d.Remove("z"));
  EXPECT_FALSE(d.Remove("z"));
  // After the removal d holds a then m, while the literal lists m first, so this passes only if
  // equality ignores order.
  EXPECT_EQ(d, (Dictionary{{"m", 3}, {"a", 4}}));
  EXPECT_NE(Value(d), Value(Dictionary{{"m", 3}}));
  EXPECT_EQ(Value(Array{1, "x"}), Value(Array{1, "x"}));
  // The type counts in equality: an integer 1 and a double 1.0 differ although both read as the
  // same number.
  EXPECT_NE(Value(1), Value(1.0));
}

TEST(ValueTest, OnlyPlainValuesArePersistable) {
  class Thing : public Object {};
  EXPECT_TRUE(Value(Dictionary{{"a", Array{1, Bytes{}, Date{1}}}}).IsPersistable());
  // Null is not persistable even alone; the next check shows that one object inside an array makes
  // the whole array unpersistable.
  EXPECT_FALSE(Value().IsPersistable());
  EXPECT_FALSE(Value(Array{Make<Thing>()}).IsPersistable());
  EXPECT_FALSE(Value(Opaque{nullptr, "x"}).IsPersistable());
}

// A dictionary's expected state: entries in order, found by a plain search.
using DictModel = std::vector<std::pair<std::string, int64_t>>;

// An existing key is overwritten in place and keeps its position; a new key goes to the end.
// Dictionary::Set is held to the same rule.
void ModelSet(DictModel& model, const std::string& key, int64_t value) {
  for (auto& entry : model) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  model.emplace_back(key, value);
}

bool ModelRemove(DictModel& model, const std::string& key) {
  for (auto it = model.begin(); it != model.end(); ++it) {
    if (it->first == key) {
      // erase closes the gap and keeps the order of the rest. It also invalidates the iterator, so
      // the function returns at once.
      model.erase(it);
      return true;
    }
  }
  return false;
}

// The order, every key's value, Size, and absent keys.
void ExpectDictMatches(const Dictionary& d, const DictModel& model, const std::string& where) {
  SCOPED_TRACE(where);
  // A fatal check, because the loop below indexes the model by the dictionary's position and would
  // run past its end if the dictionary were longer. It leaves this helper but not the calling
  // test.
  ASSERT_EQ(d.Size(), model.size());
  size_t i = 0;
  for (const auto& [k, v] : d) {
    EXPECT_EQ(k, model[i].first) << "position " << i;
    EXPECT_EQ(v.AsInt(), model[i].second) << k;
    ++i;
  }
  // Iteration could be right while lookup is broken, so every key is also searched for by name.
  for (const auto& [k, v] : model) {
    const Value* found = d.Find(k);
    ASSERT_NE(found, nullptr) << k;
    EXPECT_EQ(found->AsInt(), v) << k;
    EXPECT_TRUE(d.Contains(k)) << k;
  }
  for (const char* absent : {"", "absent", "k", "k-1", "K0"}) {
    bool inModel = false;
    // Some cases add the empty key or "absent" themselves, so a key is expected to be missing only
    // when the model lacks it too.
    for (const auto& entry : model) inModel |= entry.first == absent;
    if (!inModel) EXPECT_FALSE(d.Contains(absent)) << absent;
  }
}

// Keys are found and kept in order on both sides of the size past which a
// hash index finds them: removal anywhere, re-insertion, replaced values,
// shrinking below the bound and growing past it again.
TEST(ValueTest, DictionaryLookupsAndOrderHoldOnEitherSideOfTheIndexBound) {
  // An op: '+' sets key to value, '-' removes key (expected to succeed or
  // not as `hit` says).
  struct Op {
    // For '+', hit says whether the key is already there before the set; for '-', it is the result
    // Remove must give.
    char kind;
    std::string key;
    int64_t value;
    bool hit;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"replacing a value keeps its place", {{'+', "k0", 100, true}, {'+', "k0", 101, true}}},
      {"removing the first", {{'-', "k0", 0, true}, {'-', "k0", 0, false}}},
      {"removing the last then re-inserting it", {{'-', "last", 0, true}, {'+', "last", 7, false}}},
      {"removing one in the middle then re-inserting it goes last", {{'-', "mid", 0, true}, {'+', "mid", 8, false}}},
      {"removing an absent key", {{'-', "absent", 0, false}}},
      {"adding a new key", {{'+', "new", 9, false}, {'+', "new", 10, true}}},
      {"the empty key", {{'+', "", 1, false}, {'-', "", 0, true}, {'+', "", 2, false}}},
      {"removing every other key", {{'-', "even", 0, true}}},
      {"removing every key then adding them again", {{'-', "all", 0, true}, {'+', "all", 5, false}}},
  };
  // The sizes include the bound itself and one above it, so adding a key to the first or removing
  // one from the second crosses it.
  for (size_t prefill :
       {size_t{0}, size_t{1}, size_t{5}, Dictionary::kIndexedAbove, Dictionary::kIndexedAbove + 1, size_t{40}, size_t{1000}}) {
    for (const Case& c : cases) {
      const std::string where = std::string(c.name) + ", " + std::to_string(prefill) + " keys first";
      Dictionary d;
      DictModel model;
      for (size_t i = 0; i < prefill; ++i) {
        d.Set("k" + std::to_string(i), static_cast<int64_t>(i));
        ModelSet(model, "k" + std::to_string(i), static_cast<int64_t>(i));
      }
      for (const Op& op : c.ops) {
        // "last", "mid", "even" and "all" name prefilled keys by position.
        std::vector<std::string> keys = {op.key};
        if (op.key == "last" || op.key == "mid" || op.key == "even" || op.key == "all") {
          // With nothing prefilled these names stand for no key, so the operation is skipped.
          if (prefill == 0) continue;
          keys.clear();
          for (size_t i = 0; i < prefill; ++i) {
            // With 5 keys, "last" is k4, "mid" is k2 (5 / 2) and "even" is k0, k2 and k4. With 1
            // key all of them are k0.
            if ((op.key == "last" && i == prefill - 1) || (op.key == "mid" && i == prefill / 2) ||
                (op.key == "even" && i % 2 == 0) || op.key == "all")
              keys.push_back("k" + std::to_string(i));
          }
        } else if (op.key == "k0" && prefill == 0) {
          // The k0 operations expect a prefilled k0, so they too are skipped when there is none.
          continue;
        }
        for (const std::string& key : keys) {
          if (op.kind == '+') {
            // Checked before Set, which would make the key present whatever the lookup had found.
            EXPECT_EQ(d.Contains(key), op.hit) << where << ": " << key;
            d.Set(key, op.value);
            ModelSet(model, key, op.value);
          } else {
            EXPECT_EQ(d.Remove(key), op.hit) << where << ": " << key;
            ModelRemove(model, key);
          }
        }
        ExpectDictMatches(d, model, where);
      }
    }
  }
}

TEST(ValueTest, DictionaryCopiesAndMovesKeepTheirOwnIndex) {
  for (size_t size : {size_t{3}, Dictionary::kIndexedAbove + 1, size_t{300}}) {
    SCOPED_TRACE(size);
    Dictionary original;
    DictModel model;
    for (size_t i = 0; i < size; ++i) {
      original.Set("k" + std::to_string(i), static_cast<int64_t>(i));
      ModelSet(model, "k" + std::to_string(i), static_cast<int64_t>(i));
    }
    // A copy changed every way leaves the original as it was.
    Dictionary copy = original;
    DictModel copyModel = model;
    // The copy is changed by removal, replacement and growth: from size 3 it goes to 2 and then to
    // 52 entries. An index or storage shared with the original would show up in one of the two
    // comparisons.
    copy.Remove("k0");
    ModelRemove(copyModel, "k0");
    copy.Set("k1", -1);
    ModelSet(copyModel, "k1", -1);
    for (int i = 0; i < 50; ++i) {
      copy.Set("extra" + std::to_string(i), i);
      ModelSet(copyModel, "extra" + std::to_string(i), i);
    }
    ExpectDictMatches(original, model, "original after the copy changed");
    ExpectDictMatches(copy, copyModel, "changed copy");
    EXPECT_FALSE(copy == original);
    // Assigning over a dictionary with an index of its own.
    copy = original;
    ExpectDictMatches(copy, model, "assigned copy");
    EXPECT_TRUE(copy == original);
    // Moved, the target has the entries and the emptied source works anew.
    Dictionary moved = std::move(copy);
    ExpectDictMatches(moved, model, "moved");
    // A fresh dictionary is assigned first, so the reuse check does not depend on what the move
    // left behind.
    copy = Dictionary();
    copy.Set("k0", 5);
    ExpectDictMatches(copy, DictModel{{"k0", 5}}, "reused after the move");
    Dictionary assigned;
    // This entry must be gone after the move assignment; the model comparison would catch it
    // through the size and order.
    assigned.Set("x", 1);
    assigned = std::move(moved);
    ExpectDictMatches(assigned, model, "move-assigned");
  }
}

// Many mixed changes, the dictionary checked against the plain model after
// each: long probe runs, removals that move other slots back, shrinking
// and growing past the bound many times.
TEST(ValueTest, DictionaryFollowsManyMixedChanges) {
  Dictionary d;
  DictModel model;
  // A fixed seed makes each run repeat the same sequence, so a failing step number can be
  // reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps modulo 2^32, as this generator needs. The shift drops the low 8
    // bits, which repeat with short periods in such a generator and would show in the small
    // remainders taken below.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int step = 0; step < 20000; ++step) {
    // The key space swings between small and large so the index comes and goes.
    const uint32_t space = (step / 2000) % 2 == 0 ? 300 : 10;
    const std::string key = "k" + std::to_string(next() % space);
    const bool present = d.Contains(key);
    bool inModel = false;
    for (const auto& entry : model) inModel |= entry.first == key;
    ASSERT_EQ(present, inModel) << "step " << step << ": " << key;
    // Remainders 0 to 54 set and 55 to 99 remove. A key that is drawn often is thus present a
    // little over half the time, and both hits and misses stay common.
    if (next() % 100 < 55) {
      d.Set(key, step);
      ModelSet(model, key, step);
    } else {
      ASSERT_EQ(d.Remove(key), inModel) << "step " << step;
      ModelRemove(model, key);
    }
    // The full comparison walks every entry, so it runs on each 97th step, about 200 times in all;
    // the drawn key is checked on every step.
    if (step % 97 == 0) ExpectDictMatches(d, model, "step " + std::to_string(step));
  }
  ExpectDictMatches(d, model, "end");
}

TEST(ValueTest, DictionaryEqualityIgnoresOrderOnEitherSideOfTheIndexBound) {
  for (size_t size : {size_t{4}, size_t{100}}) {
    Dictionary forward, backward;
    for (size_t i = 0; i < size; ++i) {
      forward.Set("k" + std::to_string(i), static_cast<int64_t>(i));
      // Inserts the same pairs from the other end: for size 4, k3 comes first and k0 last.
      backward.Set("k" + std::to_string(size - 1 - i), static_cast<int64_t>(size - 1 - i));
    }
    EXPECT_TRUE(forward == backward) << size;
    // Sizes and keys still agree here, so only comparing values can tell the two apart; after the
    // removal below the sizes differ as well.
    backward.Set("k0", -1);
    EXPECT_FALSE(forward == backward) << size;
    backward.Remove("k0");
    EXPECT_FALSE(forward == backward) << size;
    backward.Set("k0", 0);
    EXPECT_TRUE(forward == backward) << size;
  }
}

}  // namespace
}  // namespace platform
