/*
 * Tests the hub that carries named notifications from posters to observers. Most delivery rules
 * sit in a table of small scenarios whose handlers write to a log, and the log's order is what
 * gets compared. Separate tests follow for observers bound to a queue or to the main thread, for
 * posting while observers come and go on another thread, and for the life of the default hub.
 * Handlers capture the test's locals by reference, so threads are joined before those locals go.
 */
#include "platform/foundation/NotificationHub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SerialQueue.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

class Node : public Object {};

// Every Slot is made at the same address, as a reusing allocator would.
class Slot : public Object {
 public:
  // Hands out the one static buffer, so two Slots must not be alive at once: the second would be
  // built over the first. The check fails the test if the object outgrows the 256 bytes.
  static void* operator new(size_t size) {
    EXPECT_LE(size, sizeof(s_storage));
    return s_storage;
  }
  // The storage is static, so there is nothing to give back to the heap.
  static void operator delete(void*) {}

 private:
  alignas(std::max_align_t) static inline unsigned char s_storage[256];
};

// Reports its own life through the caller's flag, which must therefore outlive the object.
class Tracked : public Object {
 public:
  explicit Tracked(bool* alive) : m_alive(alive) { *alive = true; }
  ~Tracked() override { *m_alive = false; }

 private:
  bool* m_alive;
};

struct Case {
  const char* what;
  // Handlers left on the hub may refer to locals of this function, so nothing may be posted on
  // that hub once it has returned.
  std::function<Log(NotificationHub&)> run;
  Log expected;
};

// Each case builds its observers on a fresh hub, posts, and returns what the
// handlers saw, in order.
const Case kCases[] = {
    {"registration order, names and senders",
     [](NotificationHub& hub) {
       Log log;
       auto owner = Make<Node>();
       auto s1 = Make<Node>();
       auto s2 = Make<Node>();
       // A null sender matches posts from anyone, and the empty name in the next call matches
       // posts of any name.
       hub.Observe(owner, "N", nullptr, [&](const Notification&) { log.push_back("any-sender"); });
       hub.Observe(owner, "", nullptr, [&](const Notification& n) { log.push_back("any-name:" + n.name); });
       hub.Observe(owner, "N", s1, [&](const Notification&) { log.push_back("s1"); });
       hub.Observe(owner, "M", nullptr, [&](const Notification&) { log.push_back("M"); });
       hub.Observe(owner, "N", s2, [&](const Notification&) { log.push_back("s2"); });
       hub.Post("N", s1);
       log.push_back("|");
       // A post without a sender does not reach the observers bound to s1 or s2, so only the two
       // open ones log after the bar.
       hub.Post("N", nullptr);
       return log;
     },
     {"any-sender", "any-name:N", "s1", "|", "any-sender", "any-name:N"}},

    {"an observer removed during delivery is skipped; one added waits",
     [](NotificationHub& hub) {
       Log log;
       auto owner = Make<Node>();
       auto late = Make<Node>();
       // Declared before the first observer because that handler needs the id, which is filled in
       // when the second one is registered. The handler captures it by reference and reads it
       // during the post.
       NotificationHub::ObserverId second = 0;
       hub.Observe(owner, "N", nullptr, [&](const Notification&) {
         log.push_back("first");
         hub.Remove(second);
         hub.Observe(late, "N", nullptr, [&](const Notification&) { log.push_back("added"); });
       });
       second = hub.Observe(owner, "N", nullptr, [&](const Notification&) { log.push_back("second"); });
       hub.Post("N");
       log.push_back("|");
       // Takes away the handler that logs "first" but leaves the observer owned by late, which now
       // hears its first post.
       hub.Remove(owner);
       hub.Post("N");
       return log;
     },
     {"first", "|", "added"}},

    {"nested posts finish inside the outer delivery",
     [](NotificationHub& hub) {
       Log log;
       auto owner = Make<Node>();
       hub.Observe(owner, "outer", nullptr, [&](const Notification&) {
         log.push_back("outer-1");
         // Delivery here is a direct call, not queued work: "inner" is logged before Post returns,
         // and "outer-2" still waits for this handler to finish.
         hub.Post("inner");
         log.push_back("outer-1-done");
       });
       hub.Observe(owner, "inner", nullptr, [&](const Notification&) { log.push_back("inner"); });
       hub.Observe(owner, "outer", nullptr, [&](const Notification&) { log.push_back("outer-2"); });
       hub.Post("outer");
       return log;
     },
     {"outer-1", "inner", "outer-1-done", "outer-2"}},

    {"a dead owner is never called and its observers go",
     [](NotificationHub& hub) {
       Log log;
       auto keeper = Make<Node>();
       auto doomed = Make<Node>();
       hub.Observe(doomed, "N", nullptr, [&](const Notification&) { log.push_back("doomed"); });
       hub.Observe(keeper, "N", nullptr, [&](const Notification&) { log.push_back("keeper"); });
       // Nothing calls Remove for this owner; losing its last reference is enough to silence the
       // handler and take it out of the count.
       doomed.reset();
       hub.Post("N");
       log.push_back("count=" + std::to_string(hub.ObserverCount()));
       return log;
     },
     {"keeper", "count=1"}},

    {"a dead sender never matches, not even a new object at its address",
     [](NotificationHub& hub) {
       Log log;
       auto owner = Make<Node>();
       auto first = Make<Slot>();
       // Kept only to compare addresses; it is not used to reach the object after the reset.
       Object* address = first.get();
       hub.Observe(owner, "N", first, [&](const Notification&) { log.push_back("first"); });
       hub.Post("N", first);
       first.reset();
       auto second = Make<Slot>();
       // Proves the condition the case rests on. At a different address, the missing second
       // "first" would say nothing about how senders are told apart.
       log.push_back(second.get() == address ? "same-address" : "moved");
       hub.Post("N", second);
       log.push_back("count=" + std::to_string(hub.ObserverCount()));
       return log;
     },
     {"first", "same-address", "count=0"}},

    {"observers fill a reply slot the poster reads",
     [](NotificationHub& hub) {
       Log log;
       auto owner = Make<Node>();
       hub.Observe(owner, "Ask", nullptr, [](const Notification& n) {
         // Both handlers append to the same slot rather than replace its content, so "1" and then
         // "2" leave "12" for the poster.
         if (auto slot = ReplySlot::From(n.info, "result")) slot->AppendText("1");
       });
       hub.Observe(owner, "Ask", nullptr, [](const Notification& n) {
         if (auto slot = ReplySlot::From(n.info, "result")) slot->AppendText("2");
       });
       auto slot = ReplySlot::Create();
       log.push_back(slot->Filled() ? "filled" : "empty");
       hub.Post("Ask", nullptr, Dictionary{{"productId", "p"}, {"result", slot}});
       log.push_back(slot->Text());
       log.push_back(slot->Get() == Value("12") ? "value" : "no-value");
       return log;
     },
     {"empty", "12", "value"}},

    {"an object carried only by info lives through delivery",
     [](NotificationHub& hub) {
       Log log;
       auto owner = Make<Node>();
       bool alive = false;
       hub.Observe(owner, "Page", nullptr, [&](const Notification& n) {
         auto view = std::dynamic_pointer_cast<Tracked>(n.info.Get("view").ObjectValue());
         log.push_back(view && alive ? "view-alive" : "view-gone");
         log.push_back(n.info.Get("initialActivated").AsBool() ? "activated" : "inactive");
       });
       // The dictionary holds the only strong reference to the object. It is a temporary that
       // lasts until the end of this statement, so the object is alive in the handler and gone by
       // the next line.
       hub.Post("Page", nullptr, Dictionary{{"view", Make<Tracked>(&alive)}, {"initialActivated", false}});
       log.push_back(alive ? "kept" : "released");
       return log;
     },
     {"view-alive", "inactive", "released"}},

    {"removal by owner, name and sender",
     [](NotificationHub& hub) {
       Log log;
       auto owner = Make<Node>();
       auto other = Make<Node>();
       auto s = Make<Node>();
       hub.Observe(owner, "A", s, [&](const Notification&) { log.push_back("A/s"); });
       hub.Observe(owner, "A", nullptr, [&](const Notification&) { log.push_back("A"); });
       hub.Observe(owner, "B", nullptr, [&](const Notification&) { log.push_back("B"); });
       hub.Observe(other, "A", nullptr, [&](const Notification&) { log.push_back("other"); });
       // Removes just the observer bound to s, so the next post logs "A" and "other". The removal
       // by name below takes the owner's other "A" observer but leaves "B", and the removal by
       // owner alone takes that too, so the last post logs nothing.
       hub.Remove(owner, "A", s);
       hub.Post("A", s);
       hub.Remove(owner, "A");
       hub.Post("A", s);
       hub.Post("B");
       hub.Remove(owner);
       hub.Post("B");
       return log;
     },
     {"A", "other", "other", "B"}},

    {"an Observation removes its observer when it goes",
     [](NotificationHub& hub) {
       Log log;
       // The hub belongs to DeliveryRules, so this pointer gets a deleter that does nothing; a
       // normal one would destroy a local object.
       auto shared = std::shared_ptr<NotificationHub>(&hub, [](NotificationHub*) {});
       {
         // The observer has no owner whose death could end it, so its removal rests on watch
         // leaving this block.
         Observation watch(shared, hub.Observe(nullptr, "N", nullptr, [&](const Notification&) { log.push_back("seen"); }));
         hub.Post("N");
       }
       hub.Post("N");
       return log;
     },
     {"seen"}},
};

TEST(NotificationHubTest, DeliveryRules) {
  for (const Case& c : kCases) {
    NotificationHub hub;
    EXPECT_EQ(c.run(hub), c.expected) << c.what;
  }
}

TEST(NotificationHubTest, QueueBoundObserversRunOnTheirQueue) {
  SerialQueue queue("HubTestQueue");
  NotificationHub hub;
  auto owner = Make<Node>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  hub.ObserveOn(Executor::Serial(queue), owner, "N", nullptr, [&](const Notification& n) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back((queue.IsCurrent() ? "on-queue:" : "elsewhere:") + *n.info.Get("from").StringPtr());
    changed.notify_all();
  });
  hub.ObserveOn(Executor::Main(), owner, "N", nullptr, [&](const Notification& n) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back((RunLoop::IsMainThread() ? "on-main:" : "off-main:") + *n.info.Get("from").StringPtr());
    changed.notify_all();
  });

  // From the main thread: the queue's observer is posted there, the main one runs inline.
  hub.Post("N", nullptr, Dictionary{{"from", "main"}});
  {
    // The log is shared with the queue's thread. wait_for lets go of the lock while it waits,
    // which is what allows the queue's handler to write its line.
    std::unique_lock<std::mutex> lock(mutex);
    // The main observer ran inline, before Post returned.
    EXPECT_NE(std::find(log.begin(), log.end(), "on-main:main"), log.end());
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return log.size() == 2; }));
    EXPECT_NE(std::find(log.begin(), log.end(), "on-queue:main"), log.end());
    log.clear();
  }
  // From the queue: its own observer inline, the main one posted to the loop.
  queue.Post([&] { hub.Post("N", nullptr, Dictionary{{"from", "queue"}}); });
  // The main observer needs the main loop to run. Blocking on the condition variable here, as
  // above, would hold up the very thread that has to deliver it.
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return log.size() == 2;
  }, 30s));
  std::lock_guard<std::mutex> lock(mutex);
  // The order is fixed: the queue's observer was registered first and runs inline, before the main
  // one is handed to the loop.
  EXPECT_EQ(log[0], "on-queue:queue");
  EXPECT_EQ(log[1], "on-main:queue");
}

// Five observers stay registered throughout, so each must get all 4 * 500 posts, 10000 deliveries
// in total, whatever the churn thread adds or removes meanwhile.
TEST(NotificationHubTest, PostsFromSeveralThreadsWhileObserversComeAndGo) {
  NotificationHub hub;
  constexpr int kThreads = 4;
  constexpr int kPosts = 500;
  constexpr int kStable = 5;
  auto owner = Make<Node>();
  std::atomic<int> delivered{0};
  for (int i = 0; i < kStable; ++i)
    hub.Observe(owner, "tick", nullptr, [&](const Notification& n) {
      EXPECT_EQ(n.info.Get("n").AsInt() >= 0, true);
      // Relaxed order is enough for a plain count, because joining the posters makes their
      // additions visible before the final load.
      delivered.fetch_add(1, std::memory_order_relaxed);
    });
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Observers of the same name added and removed all along, some with
    // owners that die, some that post from their handler.
    while (!stop.load()) {
      auto transient = Make<Node>();
      hub.Observe(transient, "tick", nullptr, [&](const Notification&) { hub.Post("echo"); });
      NotificationHub::ObserverId id = hub.Observe(nullptr, "echo", nullptr, [](const Notification&) {});
      hub.Remove(id);
      transient.reset();
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) hub.Post("tick", nullptr, Dictionary{{"n", t * kPosts + i}});
    });
  for (auto& p : posters) p.join();
  // Stopped only after the posters are done, so that churn goes on during the whole of the
  // posting. The join that follows must come before the hub is destroyed, since the thread uses it
  // by reference.
  stop = true;
  churn.join();
  EXPECT_EQ(delivered.load(), kThreads * kPosts * kStable);
  RunLoop::Main().RunUntilIdle();  // objects whose last release was on a worker
}

TEST(NotificationHubTest, DefaultHubBelongsToTheEnvironment) {
  auto hub = NotificationHub::Default();
  EXPECT_EQ(hub, NotificationHub::Default());
  // A weak reference watches the hub without keeping it. The test's strong one is dropped next,
  // which leaves the Environment's as the last for Reset to release.
  std::weak_ptr<NotificationHub> weak = hub;
  hub.reset();
  Environment::Current().Reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_NE(NotificationHub::Default(), nullptr);
  // Drops the hub that the line above has just made, so later tests do not inherit it.
  Environment::Current().Reset();
}

}  // namespace
}  // namespace platform
