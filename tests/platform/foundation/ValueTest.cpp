#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <climits>


namespace platform {
namespace {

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
  EXPECT_EQ(d, (Dictionary{{"m", 3}, {"a", 4}}));
  EXPECT_NE(Value(d), Value(Dictionary{{"m", 3}}));
  EXPECT_EQ(Value(Array{1, "x"}), Value(Array{1, "x"}));
  EXPECT_NE(Value(1), Value(1.0));
}

TEST(ValueTest, OnlyPlainValuesArePersistable) {
  class Thing : public Object {};
  EXPECT_TRUE(Value(Dictionary{{"a", Array{1, Bytes{}, Date{1}}}}).IsPersistable());
  EXPECT_FALSE(Value().IsPersistable());
  EXPECT_FALSE(Value(Array{Make<Thing>()}).IsPersistable());
  EXPECT_FALSE(Value(Opaque{nullptr, "x"}).IsPersistable());
}

}  // namespace
}  // namespace platform
