/*
 * Checks the life of singletons held by the current Environment: made on first use, by a factory
 * if one is set, and destroyed newest first on Reset. The helper types log their names on
 * destruction, which makes the order visible.
 */
#include "platform/foundation/Environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

struct Counter {
  static inline int made = 0;
  static inline std::vector<std::string>* deaths = nullptr;
  std::string name = "counter";
  Counter() { ++made; }
  // A Special also logs from here, and under its own name, because name belongs to Counter and is
  // still alive.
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
  // This reference would keep the object alive through Reset, and "special" would be missing from
  // the log.
  first.reset();
  Environment::Current().Reset();
  EXPECT_EQ(deaths, (std::vector<std::string>{"other", "special"}));
  // The factory went with the environment.
  EXPECT_EQ(Singleton<Counter>::Shared()->name, "counter");
  Environment::Current().Reset();
  // Cleared after the last Reset, because the pointer leads to a local vector and destructors
  // still write to it until then.
  Counter::deaths = nullptr;
}

}  // namespace
}  // namespace platform
