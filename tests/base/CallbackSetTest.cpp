#include "base/task/CallbackSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvex {
namespace {

class Observer;
using Log = std::vector<std::string>;

// An observer whose call runs an optional action against the set.
class Observer {
 public:
  Observer(std::string name, Log* log) : m_name(std::move(name)), m_log(log) {}
  void OnEvent(const int& value) {
    m_log->push_back(m_name + ":" + std::to_string(value));
    if (m_action) m_action();
  }
  void OnPair(const std::string& text, const int& value) { m_log->push_back(m_name + ":" + text + std::to_string(value)); }
  void SetAction(std::function<void()> action) { m_action = std::move(action); }

 private:
  std::string m_name;
  Log* m_log;
  std::function<void()> m_action;
};

class CallbackSetTest : public ::testing::Test {
 protected:
  CallbackSetTest()
      : m_observers{Observer("a", &m_log), Observer("b", &m_log), Observer("c", &m_log), Observer("d", &m_log)} {}

  Observer& a() { return m_observers[0]; }
  Observer& b() { return m_observers[1]; }
  Observer& c() { return m_observers[2]; }
  Observer& d() { return m_observers[3]; }

  Log Fire(int value) {
    m_log.clear();
    m_set->Invoke(&Observer::OnEvent, value);
    return m_log;
  }

  Log m_log;
  Observer m_observers[4];
  std::unique_ptr<CallbackSet<Observer>> m_set = std::make_unique<CallbackSet<Observer>>();
};

// Registration order, not address order: c and b sit at higher addresses
// than a in the fixture's array.
TEST_F(CallbackSetTest, CallsEachObserverOnceInRegistrationOrder) {
  m_set->Register(&c());
  m_set->Register(&a());
  m_set->Register(&b());
  m_set->Register(&a());  // present already: no change, keeps its place
  EXPECT_EQ(3u, m_set->Size());
  EXPECT_EQ((Log{"c:1", "a:1", "b:1"}), Fire(1));

  m_set->Unregister(&a());
  m_set->Unregister(&d());  // absent: no change
  EXPECT_EQ((Log{"c:2", "b:2"}), Fire(2));

  m_set->Register(&a());  // back, now last
  m_log.clear();
  m_set->Invoke(&Observer::OnPair, std::string("x"), 7);
  EXPECT_EQ((Log{"c:x7", "b:x7", "a:x7"}), m_log);
}

TEST_F(CallbackSetTest, SelfUnregisterDuringPassStopsLaterCalls) {
  m_set->Register(&a());
  m_set->Register(&b());
  b().SetAction([&] { m_set->Unregister(&b()); });
  EXPECT_EQ((Log{"a:1", "b:1"}), Fire(1));
  EXPECT_FALSE(m_set->Contains(&b()));
  EXPECT_EQ((Log{"a:2"}), Fire(2));
}

TEST_F(CallbackSetTest, UnregisteringAnObserverNotYetReachedSkipsIt) {
  m_set->Register(&a());
  m_set->Register(&b());
  m_set->Register(&c());
  a().SetAction([&] { m_set->Unregister(&c()); });
  EXPECT_EQ((Log{"a:1", "b:1"}), Fire(1));
  EXPECT_EQ((Log{"a:2", "b:2"}), Fire(2));
}

TEST_F(CallbackSetTest, ObserverRegisteredDuringPassIsCalledFromTheNextPass) {
  m_set->Register(&a());
  bool once = true;
  a().SetAction([&] {
    // c lands after a: a plain walk of the live list would reach it now.
    if (once) m_set->Register(&c());
    once = false;
  });
  EXPECT_EQ((Log{"a:1"}), Fire(1));
  EXPECT_EQ((Log{"a:2", "c:2"}), Fire(2));
}

TEST_F(CallbackSetTest, UnregisterThenRegisterAgainDuringPassTakesEffectNextPass) {
  m_set->Register(&a());
  m_set->Register(&b());
  bool once = true;
  a().SetAction([&] {
    if (!once) return;
    once = false;
    m_set->Unregister(&b());
    m_set->Register(&b());
  });
  // b is in the shadow set again, so it is still called in this pass.
  EXPECT_EQ((Log{"a:1", "b:1"}), Fire(1));
  EXPECT_EQ((Log{"a:2", "b:2"}), Fire(2));
}

TEST_F(CallbackSetTest, ObserverDestroyingTheSetEndsThePass) {
  m_set->Register(&a());
  m_set->Register(&b());
  m_set->Register(&c());
  b().SetAction([&] { m_set.reset(); });
  // AddressSanitizer reports any touch of the freed set after b's call.
  EXPECT_EQ((Log{"a:1", "b:1"}), Fire(1));
  EXPECT_EQ(nullptr, m_set);
}

TEST_F(CallbackSetTest, DestroyedInsideANestedPassEndsBothPasses) {
  m_set->Register(&a());
  m_set->Register(&b());
  m_set->Register(&c());
  bool once = true;
  a().SetAction([&] {
    if (!once) return;
    once = false;
    b().SetAction([&] { m_set.reset(); });
    m_set->Invoke(&Observer::OnEvent, 9);
  });
  EXPECT_EQ((Log{"a:1", "a:9", "b:9"}), Fire(1));
  EXPECT_EQ(nullptr, m_set);
}

TEST_F(CallbackSetTest, EmptySetInvokesNothing) {
  EXPECT_TRUE(m_set->IsEmpty());
  EXPECT_TRUE(Fire(1).empty());
  m_set->Register(nullptr);
  EXPECT_TRUE(m_set->IsEmpty());
}

}  // namespace
}  // namespace quorvex
