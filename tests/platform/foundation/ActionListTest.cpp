/*
 * Checks that sending events to an ActionList runs the handlers whose mask shares a bit with them,
 * in the order they were added, while their owners live. The first test drives one list through a
 * table in which every step builds on the changes of the steps before it. The second changes a
 * list from inside its own handler while a send is running.
 */
#include "platform/foundation/ActionList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {
namespace {

class Owner : public Object {};

TEST(ActionListTest, SendsByMaskInRegistrationOrderToLiveOwners) {
  using namespace control_event;
  EXPECT_EQ(kTouchDown, 1u);
  EXPECT_EQ(kTouchUpInside, 64u);

  ActionList actions;
  std::vector<std::string> log;
  auto a = Make<Owner>();
  auto b = Make<Owner>();
  auto sender = Make<Owner>();
  actions.Add(kTouchDown | kTouchUpInside, [&](const ObjectRef& s, const ActionEvent*) {
    EXPECT_EQ(s, sender);
    log.push_back("a");
  }, a);
  ActionList::ActionId bId = actions.Add(kTouchUpInside, [&](const ObjectRef&, const ActionEvent*) {
    log.push_back("b");
  }, b);
  actions.Add(kValueChanged, [&](const ObjectRef&, const ActionEvent*) { log.push_back("c"); }, nullptr);

  // Taking kTouchDown away from a's entry leaves it kTouchUpInside, so the combined send of that
  // step still logs "a".
  struct Step {
    std::function<void()> change;
    uint32_t send;
    std::vector<std::string> expected;
  } steps[] = {
      {nullptr, kTouchUpInside, {"a", "b"}},
      {nullptr, kTouchDown, {"a"}},
      {nullptr, kTouchDown | kValueChanged, {"a", "c"}},
      {[&] { actions.Remove(a, kTouchDown); }, kTouchDown | kTouchUpInside, {"a", "b"}},
      {[&] { actions.Remove(bId); }, kTouchUpInside, {"a"}},
      {[&] { a.reset(); }, kAllEvents, {"c"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].change) steps[i].change();
    log.clear();
    actions.Send(steps[i].send, sender);
    EXPECT_EQ(log, steps[i].expected) << "step " << i;
  }
  // The entry added with a null owner survives: having no owner is not the same as having a dead
  // one.
  EXPECT_EQ(actions.Count(), 1u);
  EXPECT_EQ(actions.Mask(), kValueChanged);
}

TEST(ActionListTest, AnActionRemovedDuringSendIsSkipped) {
  ActionList actions;
  std::vector<std::string> log;
  // Captured by reference, since the id exists only after the first handler has been added.
  ActionList::ActionId second = 0;
  actions.Add(1, [&](const ObjectRef&, const ActionEvent*) {
    log.push_back("first");
    actions.Remove(second);
    actions.Add(1, [&](const ObjectRef&, const ActionEvent*) { log.push_back("late"); }, nullptr);
  }, nullptr);
  second = actions.Add(1, [&](const ObjectRef&, const ActionEvent*) { log.push_back("second"); }, nullptr);
  actions.Send(1, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace platform
