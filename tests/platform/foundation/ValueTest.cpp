#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/foundation/Environment.h"
#include "platform/foundation/GlobalQueue.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"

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

struct Counter {
  static inline int made = 0;
  static inline std::vector<std::string>* deaths = nullptr;
  std::string name = "counter";
  Counter() { ++made; }
  virtual ~Counter() {
    if (deaths) deaths->push_back(name);
  }
};
struct Special : Counter {
  Special() { name = "special"; }
};
struct Other {
  std::string name = "other";
  ~Other() {
    if (Counter::deaths) Counter::deaths->push_back(name);
  }
};

TEST(EnvironmentTest, SingletonsAreMadeOnFirstUseAndDieNewestFirst) {
  Environment::Current().Reset();
  std::vector<std::string> deaths;
  Counter::deaths = &deaths;
  Counter::made = 0;
  Singleton<Counter>::SetFactory([] { return std::make_shared<Special>(); });
  EXPECT_EQ(Singleton<Counter>::IfExists(), nullptr);
  auto first = Singleton<Counter>::Shared();
  EXPECT_EQ(first->name, "special");
  EXPECT_EQ(Singleton<Counter>::Shared(), first);
  Singleton<Other>::Shared();
  EXPECT_EQ(Counter::made, 1);
  first.reset();
  Environment::Current().Reset();
  EXPECT_EQ(deaths, (std::vector<std::string>{"other", "special"}));
  // The factory went with the environment.
  EXPECT_EQ(Singleton<Counter>::Shared()->name, "counter");
  Environment::Current().Reset();
  Counter::deaths = nullptr;
}

TEST(GlobalQueueTest, RunsClosuresOnItsOwnThreads) {
  GlobalQueue& queue = GlobalQueue::Get(QueuePriority::kDefault);
  EXPECT_EQ(&queue, &GlobalQueue::Get());
  EXPECT_GE(queue.ThreadCount(), 1);
  EXPECT_LE(queue.ThreadCount(), 4);
  EXPECT_FALSE(queue.IsCurrent());
  std::atomic<int> onQueue{0};
  constexpr int kTasks = 50;
  Executor executor = Executor::Global();
  for (int i = 0; i < kTasks; ++i)
    executor.Post([&] {
      if (queue.IsCurrent() && !RunLoop::IsMainThread()) ++onQueue;
    });
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return onQueue.load() == kTasks; }, std::chrono::seconds(30)));
  EXPECT_TRUE(Executor::Main().IsCurrent());
}

TEST(MainThreadDeathTest, MainOnlyCallsOffTheMainThreadAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PLATFORM_MAIN_ONLY();  // fine here
  EXPECT_DEATH(std::thread([] { PLATFORM_MAIN_ONLY(); }).join(), "off the main thread at .*ValueTest.cpp");
}

}  // namespace
}  // namespace platform
