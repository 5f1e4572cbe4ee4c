/*
 * Checks the intrusive reference count that SmartPointer keeps in SmartObjectBase, the atomic
 * counter helpers, and the owning pointers ScopePointer and RetainPtr. Most test objects report
 * their destruction through an int on the test's stack, so the result can still be read once the
 * object is gone. A count starts at 0, rises by one for each owner, and is set to INT_MIN when the
 * last owner lets go, which marks the object as finished. Objects whose DeleteThis frees nothing
 * make that final state visible.
 */
#include "base/memory/SmartPointer.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "base/memory/RetainPtr.h"

namespace quorvex {
namespace {

// Counts its destructions into a counter owned by the test.
class Tracked : public SmartObjectBase {
 public:
  explicit Tracked(int* destroyed) : m_destroyed(destroyed) {}
  ~Tracked() override { ++*m_destroyed; }
  Tracked* Self() { return this; }
  // Lets one object own another, so that destroying the first also drops a reference on the
  // second.
  SmartPointer<Tracked> next;

 private:
  int* m_destroyed;
};

TEST(SmartPointerTest, CountFollowsPointers) {
  int destroyed = 0;
  Tracked* raw = new Tracked(&destroyed);
  // A new object starts at 0, not 1: the first SmartPointer adds a reference and does not adopt an
  // existing one.
  EXPECT_EQ(raw->GetRefCountForTesting(), 0);
  {
    SmartPointer<Tracked> p(raw);
    EXPECT_EQ(raw->GetRefCountForTesting(), 1);
    {
      SmartPointer<Tracked> copy = p;
      EXPECT_EQ(raw->GetRefCountForTesting(), 2);
      // A move hands the reference over, so the count stays at 2 and the source becomes null. The
      // null source then has nothing to release at the end of the block.
      SmartPointer<Tracked> moved = std::move(copy);
      EXPECT_EQ(raw->GetRefCountForTesting(), 2);
      EXPECT_TRUE(copy == nullptr);
    }
    EXPECT_EQ(raw->GetRefCountForTesting(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(SmartPointerTest, AssigningTheHeldObjectKeepsIt) {
  int destroyed = 0;
  SmartPointer<Tracked> p(new Tracked(&destroyed));
  Tracked* raw = p.get();
  SmartPointer<Tracked>& alias = p;

  // With a single owner, releasing before adding would take the count to 0 and delete the object
  // in the middle of the assignment.
  p = alias;
  EXPECT_EQ(raw->GetRefCountForTesting(), 1);
  p = raw->Self();
  EXPECT_EQ(raw->GetRefCountForTesting(), 1);
  // The temporary adds its own reference from the raw pointer. Once it is gone only p's remains,
  // so the count is back at 1.
  p = SmartPointer<Tracked>(raw);
  EXPECT_EQ(raw->GetRefCountForTesting(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(p.get(), raw);

  p = nullptr;
  EXPECT_EQ(destroyed, 1);
}

// The new object is only reachable through the old one: it must gain its
// reference before the old one is released.
TEST(SmartPointerTest, AssigningAnObjectOwnedByTheOldOneKeepsIt) {
  int destroyedA = 0;
  int destroyedB = 0;
  SmartPointer<Tracked> p(new Tracked(&destroyedA));
  p->next = new Tracked(&destroyedB);

  // A owns B, both with a count of 1. B must go to 2 first; releasing A then destroys A together
  // with its next, which brings B back to 1.
  p = p->next;
  EXPECT_EQ(destroyedA, 1);
  EXPECT_EQ(destroyedB, 0);
  EXPECT_EQ(p->GetRefCountForTesting(), 1);

  // Same through a raw pointer taken from the last owner.
  int destroyedC = 0;
  // Now p holds B and B owns C. The get() below adds no reference, so C depends on B alone when
  // the assignment begins.
  p->next = new Tracked(&destroyedC);
  p = p->next.get();
  EXPECT_EQ(destroyedB, 1);
  EXPECT_EQ(destroyedC, 0);
  p = nullptr;
  EXPECT_EQ(destroyedC, 1);
}

// Takes and drops a reference to itself while its destructor runs, which would delete it twice if
// the count could reach 0 again.
class SelfReferencingInDestructor : public SmartObjectBase {
 public:
  explicit SelfReferencingInDestructor(int* destroyed) : m_destroyed(destroyed) {}
  ~SelfReferencingInDestructor() override {
    ++*m_destroyed;
    SmartPointer<SelfReferencingInDestructor> self(this);
    // Read while self is still in scope, so the value includes that reference.
    m_countSeen = GetRefCountForTesting();
  }
  // Static, so the test can read it after the object has been destroyed.
  static inline int m_countSeen = 0;

 private:
  int* m_destroyed;
};

TEST(SmartPointerTest, DestructorTakingAReferenceDoesNotDeleteAgain) {
  int destroyed = 0;
  {
    SmartPointer<SelfReferencingInDestructor> p(new SelfReferencingInDestructor(&destroyed));
  }
  EXPECT_EQ(destroyed, 1);
  // The count is INT_MIN when the destructor starts, so one more reference gives INT_MIN + 1.
  // Dropping it leads back to INT_MIN, not to 0, and no second delete follows.
  EXPECT_EQ(SelfReferencingInDestructor::m_countSeen, INT_MIN + 1);
}

// Destruction moved elsewhere: DeleteThis is called once, with the count
// parked at its most negative value.
class DeferredDelete : public SmartObjectBase {
 public:
  // Mutable because DeleteThis is const.
  mutable int deleteCalls = 0;
  mutable int countAtDelete = 0;

 protected:
  // Frees nothing, so the object can live on the test's stack and be examined after its last
  // release.
  void DeleteThis() const override {
    ++deleteCalls;
    countAtDelete = GetRefCountForTesting();
  }
};

TEST(SmartPointerTest, LastReleaseCallsDeleteThisOnce) {
  DeferredDelete object;
  {
    // Two pointers made separately from one raw address still share a count, because it lives in
    // the object: 1 after a, 2 after b.
    SmartPointer<DeferredDelete> a(&object);
    SmartPointer<DeferredDelete> b(&object);
  }
  EXPECT_EQ(object.deleteCalls, 1);
  EXPECT_EQ(object.countAtDelete, INT_MIN);
  // References taken after the last release never reach 0 again.
  { SmartPointer<DeferredDelete> again(&object); }
  EXPECT_EQ(object.deleteCalls, 1);
}

TEST(SmartPointerTest, TryAddRefRevivesNothingWhoseLastReferenceWent) {
  DeferredDelete object;
  // A count of 0 is refused like a negative one: TryAddRef needs a reference that is already held.
  EXPECT_FALSE(object.TryAddRef());  // never referenced
  object.AddRef();
  EXPECT_TRUE(object.TryAddRef());
  EXPECT_EQ(2, object.GetRefCountForTesting());
  object.Release();
  object.Release();
  EXPECT_EQ(1, object.deleteCalls);
  EXPECT_FALSE(object.TryAddRef());
  // The refused attempt left the count exactly where the last release had put it.
  EXPECT_EQ(INT_MIN, object.GetRefCountForTesting());
}

TEST(SmartPointerTest, TryTakeHoldsOneReferenceOnlyWhileTheObjectLives) {
  // Null is accepted and gives an empty pointer.
  EXPECT_FALSE(SmartPointer<DeferredDelete>::TryTake(nullptr));
  DeferredDelete object;
  EXPECT_FALSE(SmartPointer<DeferredDelete>::TryTake(&object));  // never referenced
  object.AddRef();
  {
    // The pointer owns exactly one reference: the count is 2 while it is in scope and 1 after it.
    SmartPointer<DeferredDelete> taken = SmartPointer<DeferredDelete>::TryTake(&object);
    EXPECT_EQ(&object, taken.get());
    EXPECT_EQ(2, object.GetRefCountForTesting());
  }
  EXPECT_EQ(1, object.GetRefCountForTesting());
  object.Release();
  EXPECT_EQ(1, object.deleteCalls);
  EXPECT_FALSE(SmartPointer<DeferredDelete>::TryTake(&object));
  EXPECT_EQ(INT_MIN, object.GetRefCountForTesting());
}

// Has no count of its own. As the first base of SecondBase it moves the SmartObjectBase part away
// from the start of the object.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual int Value() const = 0;
};

// The count lives in a second base; SmartPointer must reach it and delete
// through the right address.
class SecondBase : public Interface, public SmartObjectBase {
 public:
  explicit SecondBase(int* destroyed) : m_destroyed(destroyed) {}
  ~SecondBase() override { ++*m_destroyed; }
  int Value() const override { return 7; }

 private:
  int* m_destroyed;
};

TEST(SmartPointerTest, CountInSecondBaseAndConversionToBase) {
  int destroyed = 0;
  SmartPointer<SecondBase> p(new SecondBase(&destroyed));
  SmartPointer<SmartObjectBase> base = p;
  EXPECT_EQ(p->GetRefCountForTesting(), 2);
  EXPECT_EQ(p->Value(), 7);
  // The cast adjusts the address, so base must point at the SmartObjectBase part and not at the
  // start of the SecondBase.
  EXPECT_TRUE(base.get() == static_cast<SmartObjectBase*>(p.get()));
  p = nullptr;
  EXPECT_EQ(destroyed, 0);
  // The last reference goes through the base type, yet ~SecondBase must run, once.
  base = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(SmartPointerTest, OrderedByAddressInSets) {
  int destroyed = 0;
  SmartPointer<Tracked> a(new Tracked(&destroyed));
  SmartPointer<Tracked> b(new Tracked(&destroyed));
  // The second a has the same address as the first, so three initializers leave two elements.
  std::set<SmartPointer<Tracked>> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(b), 1u);
  // One reference is a itself and one the copy in the set; the temporaries of the initializer list
  // are gone by now.
  EXPECT_EQ(a->GetRefCountForTesting(), 2);
  set.clear();
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(destroyed, 2);
}

TEST(SmartPointerTest, ConcurrentCopiesDestroyOnce) {
  int destroyed = 0;
  SmartPointer<Tracked> shared(new Tracked(&destroyed));
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda copies this pointer, so each thread starts with a reference of its own before the
    // loop's one is dropped.
    SmartPointer<Tracked> mine = shared;
    threads.emplace_back([mine]() mutable {
      for (int i = 0; i < 20000; ++i) {
        SmartPointer<Tracked> copy = mine;
        copy = nullptr;
      }
      mine = nullptr;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread clears its captured pointer before it ends, so after the joins only shared is
  // left.
  EXPECT_EQ(shared->GetRefCountForTesting(), 1);
  shared = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(AtomicCounterTest, IncreaseReturnsBeforeDecreaseReturnsAfter) {
  struct Case {
    int start;
    int increaseResult;
    int afterIncrease;
    int decreaseResult;  // decrease applied to start
    int afterDecrease;
  };
  // The last row wraps: one below INT_MIN is INT_MAX.
  const Case cases[] = {
      {0, 0, 1, -1, -1},
      {1, 1, 2, 0, 0},
      {-1, -1, 0, -2, -2},
      {INT_MIN, INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    int value = c.start;
    EXPECT_EQ(AtomicIncrease(value), c.increaseResult);
    EXPECT_EQ(value, c.afterIncrease);
    // Set back to start, because both result columns are counted from there and the increase has
    // changed the value.
    value = c.start;
    EXPECT_EQ(AtomicDecrease(value), c.decreaseResult);
    EXPECT_EQ(value, c.afterDecrease);
  }
  unsigned int u = 0xFFFFFFFFu;
  EXPECT_EQ(AtomicIncrease(u), 0xFFFFFFFFu);
  EXPECT_EQ(u, 0u);
}

TEST(ScopePointerTest, ResetAndDestructionDeleteTheHeldObject) {
  int destroyedA = 0;
  int destroyedB = 0;
  {
    ScopePointer<Tracked> p(new Tracked(&destroyedA));
    // The old object has to go during Reset itself, not at the end of the scope.
    p.Reset(new Tracked(&destroyedB));
    EXPECT_EQ(destroyedA, 1);
    EXPECT_EQ(destroyedB, 0);
  }
  EXPECT_EQ(destroyedB, 1);
}

struct FakePlatformObject {
  int retains = 1;  // the creator's reference
};

// Counts without freeing anything, so retains can still be checked after the last release.
struct CountingTraits {
  static void Retain(FakePlatformObject* o) { ++o->retains; }
  static void Release(FakePlatformObject* o) { --o->retains; }
};

using FakeRetainPtr = RetainPtr<FakePlatformObject, CountingTraits>;

TEST(RetainPtrTest, RetainsAndReleasesThroughTraits) {
  FakePlatformObject a;
  FakePlatformObject b;
  {
    FakeRetainPtr p;
    // Assigning a raw pointer retains it: the creator's 1 plus p makes 2.
    p = &a;
    EXPECT_EQ(a.retains, 2);
    p = p.get();  // self-assignment keeps the retain
    EXPECT_EQ(a.retains, 2);
    FakeRetainPtr copy = p;
    EXPECT_EQ(a.retains, 3);
    // Releases a, from 3 to 2, and retains b, from 1 to 2.
    copy = &b;
    EXPECT_EQ(a.retains, 2);
    EXPECT_EQ(b.retains, 2);
    p = nullptr;
    EXPECT_EQ(a.retains, 1);
    EXPECT_FALSE(p);
  }
  EXPECT_EQ(b.retains, 1);

  {
    // Adopt takes over the creator's reference without a Retain, so the count stays at 1 and the
    // destructor brings it to 0.
    FakeRetainPtr adopted = FakeRetainPtr::Adopt(&a);
    EXPECT_EQ(a.retains, 1);
  }
  EXPECT_EQ(a.retains, 0);
}

}  // namespace
}  // namespace quorvex
