/*
 * Tests the life of reference-counted objects: setup through Make, weak references, and where and
 * when deletion happens. A last release on the main thread destroys at once unless a
 * DeathsDeferred scope is open, while one on another thread leaves the deletion to the main loop,
 * which the test must then run. Objects report their end from WillDestroy into records or lists
 * owned by the test, and these must outlive them. The remaining tests cover KitObjectOf, the
 * census of live objects and Answer.
 */
#include "platform/foundation/Object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DeferredDeaths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Filled in by Probe while it dies and read afterwards, so it is kept outside the object.
struct DeathRecord {
  bool destroyed = false;
  bool onMainThread = false;
  std::string sawName;
  std::string sawPayload;
  bool selfWasEmpty = false;
};

class Base : public Object {
 public:
  virtual std::string Name() const { return "base"; }
};

class Probe : public Base {
 public:
  explicit Probe(DeathRecord* record) : m_record(record) {}
  std::string Name() const override { return "probe"; }
  bool didInit = false;
  bool selfInDidInit = false;

 protected:
  void DidInit() override {
    didInit = true;
    selfInDidInit = Self<Probe>().get() == this;
  }
  // Runs before any destructor, so the virtual call still reaches Probe and m_payload still
  // exists. From Base's destructor, Name() would give "base". The strong count is already zero, so
  // the object can no longer be handed out through its weak reference.
  void WillDestroy() override {
    m_record->destroyed = true;
    m_record->onMainThread = RunLoop::IsMainThread();
    m_record->sawName = Name();  // the most derived override: still complete
    m_record->sawPayload = m_payload;
    m_record->selfWasEmpty = weak_from_this().expired();
  }

 private:
  DeathRecord* m_record;
  std::string m_payload = "payload intact";
};

TEST(ObjectTest, MakeRunsDidInitWithSelfAvailable) {
  DeathRecord record;
  auto probe = Make<Probe>(&record);
  EXPECT_TRUE(probe->didInit);
  EXPECT_TRUE(probe->selfInDidInit);
  EXPECT_EQ(probe->Kind(), "platform::(anonymous namespace)::Probe");
  probe.reset();
  EXPECT_TRUE(record.destroyed);
  EXPECT_TRUE(record.onMainThread);
}

TEST(ObjectTest, LastReleaseOnAWorkerDiesOnTheMainLoopAsACompleteObject) {
  // Clears work left by earlier tests, so that it does not mix with the deletion watched here.
  RunLoop::Main().RunUntilIdle();
  DeathRecord record;
  auto probe = Make<Probe>(&record);
  Weak<Probe> weak = probe;
  Weak<Base> weakBase = probe;
  // Moved on, not copied: a strong reference left on this thread would keep the worker's release
  // from being the last one.
  std::shared_ptr<Probe> handedOff = std::move(probe);
  std::atomic<bool> emptyOnWorker{false};
  std::thread worker([&, held = std::move(handedOff)]() mutable {
    held.reset();  // the last strong reference goes here
    emptyOnWorker = weak.Lock() == nullptr;
  });
  worker.join();
  EXPECT_TRUE(emptyOnWorker);
  // Weak references are empty from the last release on, even though the object itself still waits
  // for the main loop.
  EXPECT_EQ(weak.Lock(), nullptr);
  EXPECT_EQ(weakBase.Lock(), nullptr);
  EXPECT_FALSE(record.destroyed) << "deletion must wait for the main loop";
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return record.destroyed; }, 30s));
  EXPECT_TRUE(record.onMainThread);
  EXPECT_EQ(record.sawName, "probe");
  EXPECT_EQ(record.sawPayload, "payload intact");
  EXPECT_TRUE(record.selfWasEmpty);
}

// Every object of this class is made at the same address, as an allocator
// reusing freed memory would.
class Reused : public Object {
 public:
  // Serves one static buffer, so the first object must be gone before the second is made.
  static void* operator new(size_t size) {
    EXPECT_LE(size, sizeof(s_storage));
    return s_storage;
  }
  static void operator delete(void*) {}

 private:
  alignas(std::max_align_t) static inline unsigned char s_storage[256];
};

TEST(ObjectTest, WeakReferencesCompareByIdentityNotAddress) {
  auto first = Make<Reused>();
  Object* firstAddress = first.get();
  Weak<Reused> weakFirst = first;
  Weak<Object> weakFirstAsObject = first;
  EXPECT_TRUE(weakFirst == weakFirstAsObject);
  first.reset();
  auto second = Make<Reused>();
  // Without the shared address, the comparisons below would pass even if weak references compared
  // plain pointers.
  ASSERT_EQ(second.get(), firstAddress);
  Weak<Reused> weakSecond = second;
  EXPECT_FALSE(weakFirst == weakSecond);
  EXPECT_FALSE(weakFirst.Is(second));
  EXPECT_TRUE(weakSecond.Is(second));
  EXPECT_EQ(weakFirst.Lock(), nullptr);
  // IsNull is about a reference that was never set; one whose object has died is empty but not
  // null.
  EXPECT_FALSE(weakFirst.IsNull());
  EXPECT_TRUE(Weak<Reused>().IsNull());
}

class Listener {
 public:
  virtual ~Listener() = default;
  virtual int Heard() = 0;
};
class Talker : public Object, public Listener {
 public:
  int Heard() override { return 7; }
};

TEST(ObjectTest, WeakFromUpcastsToAnInterfaceKeepingIdentity) {
  auto talker = Make<Talker>();
  std::shared_ptr<Object> asObject = talker;
  // Object and Listener are unrelated bases of Talker, so the interface has to be found from the
  // object's real type.
  Weak<Listener> listener = WeakFrom<Listener>(asObject);
  ASSERT_NE(listener.Lock(), nullptr);
  EXPECT_EQ(listener.Lock()->Heard(), 7);
  EXPECT_TRUE(listener.Is(asObject));
  auto probeRecord = DeathRecord();
  auto other = Make<Probe>(&probeRecord);
  // A Probe is no Listener, so the result is a null reference rather than one that points at the
  // wrong type.
  EXPECT_TRUE(WeakFrom<Listener>(std::shared_ptr<Object>(other)).IsNull());
  talker.reset();
  asObject.reset();
  EXPECT_EQ(listener.Lock(), nullptr);
}

TEST(ObjectTest, BindWeakDoesNothingOnceTheObjectIsGone) {
  DeathRecord record;
  auto probe = Make<Probe>(&record);
  int calls = 0;
  auto bound = BindWeak(probe, [&calls](const std::shared_ptr<Probe>& self, int add) {
    EXPECT_EQ(self->Name(), "probe");
    calls += add;
  });
  // The first call adds 2. The bound function does not keep the probe alive, so after the reset
  // the call with 5 is dropped and the total stays at 2.
  bound(2);
  probe.reset();
  bound(5);
  EXPECT_EQ(calls, 2);
}

// Records the order of deaths; each death may let go of the next object.
class Chained : public Object {
 public:
  Chained(std::vector<std::string>* deaths, std::string name) : m_deaths(deaths), m_name(std::move(name)) {}
  std::shared_ptr<Chained> next;

 protected:
  void WillDestroy() override {
    // Logs its own name before letting go of next, so a parent stands ahead of the object its
    // death releases.
    m_deaths->push_back(m_name);
    next.reset();
  }

 private:
  std::vector<std::string>* m_deaths;
  std::string m_name;
};

TEST(ObjectTest, DeathsOnTheMainThreadWaitForTheOutermostDeferringScope) {
  std::vector<std::string> deaths;
  auto a = Make<Chained>(&deaths, "a");
  auto b = Make<Chained>(&deaths, "b");
  auto c = Make<Chained>(&deaths, "c");
  // Once c is reset below, this is the last reference to it.
  b->next = c;  // b's death lets go of c
  c.reset();
  {
    DeathsDeferred outer;
    {
      DeathsDeferred inner;
      a.reset();
    }
    EXPECT_TRUE(deaths.empty()) << "the inner scope's end is not the outermost";
    b.reset();
    EXPECT_TRUE(deaths.empty());
  }
  // In the order released; c, let go of by b's death, dies at once after it.
  EXPECT_EQ(deaths, (std::vector<std::string>{"a", "b", "c"}));
  // Without a scope, a death is immediate again.
  auto d = Make<Chained>(&deaths, "d");
  d.reset();
  EXPECT_EQ(deaths.back(), "d");
}

// Opens a scope of its own while dying and lets go of its follower there.
class ScopedDeath : public Object {
 public:
  explicit ScopedDeath(std::vector<std::string>* deaths) : m_deaths(deaths) {}
  std::shared_ptr<Chained> follower;

 protected:
  // The follower's death waits for this function's scope to close, so "scoped" is logged first
  // although the follower is released before it.
  void WillDestroy() override {
    DeathsDeferred scope;
    follower.reset();
    m_deaths->push_back("scoped");
  }

 private:
  std::vector<std::string>* m_deaths;
};

TEST(ObjectTest, ADeathOpeningItsOwnScopeRunsWhatItDeferredOnce) {
  std::vector<std::string> deaths;
  auto scoped = Make<ScopedDeath>(&deaths);
  scoped->follower = Make<Chained>(&deaths, "follower");
  auto other = Make<Chained>(&deaths, "other");
  {
    DeathsDeferred keep;
    // The deaths run when keep closes. The scope opened inside the first one runs the follower at
    // its own end but must leave "other" waiting, so the follower comes before it and nothing runs
    // twice.
    scoped.reset();
    other.reset();
  }
  EXPECT_EQ(deaths, (std::vector<std::string>{"scoped", "follower", "other"}));
}

TEST(ObjectTest, KitObjectOfNamesOnlyObjectsOwnedAsKitObjects) {
  auto talker = Make<Talker>();
  EXPECT_EQ(KitObjectOf(WeakFrom<Listener>(talker)), static_cast<Listener*>(talker.get()));
  // A plain object, and a kit object under another owner's count.
  struct PlainListener final : Listener {
    int Heard() override { return 1; }
  };
  auto plain = std::make_shared<PlainListener>();
  EXPECT_EQ(KitObjectOf(Weak<Listener>(plain)), nullptr);
  // An aliasing pointer: it points at the talker but shares the count of plain. Its address is
  // that of a kit object, yet the owner is not, so the answer is null.
  std::shared_ptr<Listener> aliased(plain, static_cast<Listener*>(talker.get()));
  EXPECT_EQ(KitObjectOf(Weak<Listener>(aliased)), nullptr);
  EXPECT_EQ(KitObjectOf(Weak<Listener>()), nullptr);
  // The Talker is a temporary and dies at the end of this statement, leaving an expired reference.
  Weak<Listener> gone = WeakFrom<Listener>(Make<Talker>());
  EXPECT_EQ(KitObjectOf(gone), nullptr);
}

TEST(ObjectTest, CensusCountsLiveObjectsByKind) {
  auto before = ObjectCensus::Snapshot();
  std::vector<std::shared_ptr<Talker>> kept{Make<Talker>(), Make<Talker>()};
  // Growth lists only kinds whose count changed since the snapshot, so no other object may be made
  // or dropped in between.
  EXPECT_EQ(ObjectCensus::Growth(before), "platform::(anonymous namespace)::Talker +2\n");
  kept.pop_back();
  EXPECT_EQ(ObjectCensus::Growth(before), "platform::(anonymous namespace)::Talker +1\n");
  kept.clear();
  EXPECT_EQ(ObjectCensus::Growth(before), "");
}

// False is an answer too, so has_value has to be asked before the value is read. The void form
// carries nothing but whether there was an answer.
TEST(ObjectTest, AnswerTellsUnansweredFromAnswered) {
  Answer<bool> none;
  Answer<bool> no = false;
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(no.has_value());
  EXPECT_FALSE(*no);
  Answer<void> silent;
  EXPECT_FALSE(silent);
  EXPECT_TRUE(Answer<void>::Answered());
}

}  // namespace
}  // namespace platform
