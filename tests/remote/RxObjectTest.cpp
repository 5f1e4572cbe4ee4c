/*
 * Checks the lifetime, type checks and copy-on-write clones of remote objects against a fake
 * replicated-object context. Most objects are built by hand, some on the socket thread from an id
 * announced beforehand, and their self reference is released once something else should decide how
 * long they live. Version pointers see the state from before a change, because changing a live
 * object first moves them to a clone. Tests with announced objects drop their pointers and then
 * run a task on the socket thread, because that is where objects die.
 */
#include "remote/context/RxObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "remote/context/RxHashObject.h"
#include "remote/elements/RxScrollNode.h"
#include "remote/context/RxVersionObject.h"
#include "testing/fakes/LogCapture.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::FakeRepContext;
using testing_support::LogCapture;

// A version object whose state is one number; counts its clones. Its type
// has no remote class, so announcing it makes no object of the registry's.
class Counter : public RxVersionObjectImpl<static_cast<RxContextType::ObjectType>(1018)> {
 public:
  explicit Counter(SmartPointer<RepObject> repObject) : RxVersionObjectImpl(std::move(repObject)) {}

  RxVersionObject* CreateClone() override {
    // Refusal returns before the count goes up, so clones counts only the clones really made.
    if (refuseClone) return nullptr;
    ++clones;
    // The clone gets no replicated object, yet the test below reads id 12 from it, so the id has
    // to reach it through the base class.
    auto* clone = new Counter(nullptr);
    clone->value = value;
    return clone;
  }
  void Change(int newValue) {
    // Must come before the write, because CreateClone copies value. With value 1, Change(2) leaves
    // 1 in the clone and 2 in the live object.
    CreateCloneIfNeed();
    value = newValue;
  }

  int value = 0;
  int clones = 0;
  bool refuseClone = false;
};

class RxObjectTest : public RxContextFixture {};

TEST_F(RxObjectTest, ObjectWithoutAReplicatedObjectIsNotListed) {
  // A new object already holds a reference to itself, so the smart pointer's is the second.
  // Releasing the first leaves the smart pointer as sole owner.
  SmartPointer<Counter> object(new Counter(nullptr));
  object->Release();  // the self reference
  EXPECT_EQ(0u, object->ObjectId());
  EXPECT_EQ(0u, m_context->GetObjectCountForTesting());
  EXPECT_FALSE(object->IsBaseOf<Counter>());
}

TEST_F(RxObjectTest, IsBaseOfLogsTheRealAndTestedTypes) {
  // The registry makes a graphics context of it.
  ASSERT_TRUE(m_rep->Announce(3, PackValue(1002)));
  SmartPointer<RxObject> object = m_context->GetObject<RxObject>(3);
  ASSERT_TRUE(object);
  LogCapture log;
  EXPECT_FALSE(object->IsBaseOf<RxScrollNode>());
  EXPECT_TRUE(log.Contains("WARNING! RxObject type not match, real object type:1002, tested object type:1013"));
  EXPECT_FALSE(object->IsOfType(RxContextType::kFont));
  EXPECT_TRUE(log.Contains("WARNING! RxObject type not match, real object type:1002, tested object type:1003"));
  EXPECT_TRUE(object->IsOfType(RxContextType::kGraphicsContext));
  // Dropped before the task is queued, so that anything this release posts to the socket thread is
  // waited for.
  object = nullptr;
  EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
}

TEST_F(RxObjectTest, TwoPointersGiveOneCloneWithTheSameObjectId) {
  ASSERT_TRUE(m_rep->Announce(12, PackValue(1018)));
  SmartPointer<Counter> live;
  ASSERT_TRUE(m_rep->RunOnSocketThread([&] {
    live = new Counter(m_rep->FindObject(12));
    live->Release();
  }));
  live->value = 1;
  {
    RxVersionPointerT<Counter> first(live.get());
    RxVersionPointerT<Counter> second(live.get());
    second.Assign(live.get());  // the same object: no new registration
    EXPECT_EQ(2u, live->GetVersionPointerCountForTesting());

    live->Change(2);
    EXPECT_EQ(1, live->clones);
    // One clone serves all listed pointers: both move to it together, and the live object's list
    // goes from 2 to 0.
    EXPECT_EQ(first.Get(), second.Get());
    Counter* clone = first.Get();
    EXPECT_NE(live.get(), clone);
    EXPECT_TRUE(clone->IsCloneObject());
    EXPECT_EQ(12u, clone->ObjectId());
    EXPECT_EQ(1, clone->value);
    EXPECT_EQ(2, live->value);
    EXPECT_EQ(live->GetVersion(), clone->GetVersion());
    EXPECT_EQ(0u, live->GetVersionPointerCountForTesting());
    // Clones are frozen and list no pointers.
    clone->CreateCloneIfNeed();
    RxVersionPointerT<Counter> third(clone);
    EXPECT_EQ(0u, clone->GetVersionPointerCountForTesting());
    // The clone is in no table; the live object still is.
    EXPECT_EQ(live.get(), m_context->GetObject<RxObject>(12).get());

    // The live object lists no pointers any more, and third holds the clone, so this change has no
    // old state to keep and makes no second clone.
    live->Change(3);
    EXPECT_EQ(1, live->clones);
  }
  live = nullptr;
  EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
}

TEST_F(RxObjectTest, CloneStepWithoutPointersOrWithARefusedCloneKeepsTheLiveObject) {
  SmartPointer<Counter> live(new Counter(nullptr));
  live->Release();
  // Without a version pointer nothing is cloned, but the version still moves on to 1.
  live->Change(1);
  EXPECT_EQ(1, live->GetVersion());
  EXPECT_EQ(0, live->clones);

  live->refuseClone = true;
  RxVersionPointerT<Counter> pointer(live.get());
  // With no clone to move to, the pointer stays registered and follows the live object, so it sees
  // 2 and not the earlier 1.
  live->Change(2);
  EXPECT_EQ(live.get(), pointer.Get());
  EXPECT_EQ(1u, live->GetVersionPointerCountForTesting());

  RxVersionPointerT<Counter> copy(pointer);
  EXPECT_EQ(2u, live->GetVersionPointerCountForTesting());
  // Assigning an empty pointer takes the copy off the list, from 2 back to 1.
  copy = RxVersionPointerT<Counter>();
  EXPECT_FALSE(copy);
  EXPECT_EQ(1u, live->GetVersionPointerCountForTesting());
}

TEST_F(RxObjectTest, HashObjectStartsWithAnEmptyKey) {
  class Hashed : public RxHashObjectImpl<RxContextType::kPath> {
   public:
    Hashed() : RxHashObjectImpl(nullptr) {}
  };
  SmartPointer<Hashed> object(new Hashed);
  object->Release();
  EXPECT_EQ("", object->GetHashKey());
}

// An object that records where it died and whether it was handed out after
// its last reference went.
class Watched : public RxObjectImpl<static_cast<RxContextType::ObjectType>(1018)> {
 public:
  Watched(SmartPointer<RepObject> repObject, FakeRepContext* rep, std::atomic<int>* deaths,
          std::atomic<int>* wrongThread)
      : RxObjectImpl(std::move(repObject)), m_rep(rep), m_deaths(deaths), m_wrongThread(wrongThread) {}

  bool IsDying() const { return m_dying.load(); }

 protected:
  ~Watched() override {
    // Counted before deaths, so once a test has seen all the deaths it has seen every wrong-thread
    // count too.
    if (!m_rep->GetSocketThread()->IsCurrentThread()) ++*m_wrongThread;
    ++*m_deaths;
  }
  void DeleteThis() const override {
    // Set before the base call, since the object may be gone after it. A drawer that still gets
    // the object from the table then sees the flag.
    m_dying = true;
    RxObjectImpl::DeleteThis();
  }

 private:
  FakeRepContext* m_rep;
  std::atomic<int>* m_deaths;
  std::atomic<int>* m_wrongThread;
  // Mutable because DeleteThis is const, atomic because drawing threads read it while another
  // thread sets it.
  mutable std::atomic<bool> m_dying{false};
};

TEST_F(RxObjectTest, LastReleaseOnDrawingThreadsDestroysOnTheSocketThreadWithoutResurrection) {
  constexpr uint32_t kObjects = 60;
  constexpr int kDrawers = 4;
  std::atomic<int> deaths{0};
  std::atomic<int> wrongThread{0};
  std::atomic<int> resurrected{0};
  // Plain pointers that hold no reference: the self references keep the objects alive, and no
  // entry may be used after its Release below.
  std::vector<Watched*> objects;
  for (uint32_t i = 0; i < kObjects; ++i) ASSERT_TRUE(m_rep->Announce(1000 + i, PackValue(1018)));
  ASSERT_TRUE(m_rep->RunOnSocketThread([&] {
    for (uint32_t i = 0; i < kObjects; ++i) {
      objects.push_back(new Watched(m_rep->FindObject(1000 + i), m_rep.get(), &deaths, &wrongThread));
    }
  }));

  // Holds the drawers back until all four exist, so that their lookups overlap the releases.
  std::atomic<bool> go{false};
  std::vector<std::thread> drawers;
  for (int t = 0; t < kDrawers; ++t) {
    drawers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 40; ++round) {
        for (uint32_t i = 0; i < kObjects; ++i) {
          SmartPointer<Watched> object = m_context->GetObject<Watched>(1000 + i);
          // A null lookup is fine, as the object may have gone already. Only an object returned
          // after its last release counts as an error.
          if (object && object->IsDying()) ++resurrected;
        }
      }
    });
  }
  go = true;
  // Drop every self reference while the drawers take and drop theirs.
  for (Watched* object : objects) object->Release();
  for (auto& drawer : drawers) drawer.join();
  // The drawers are joined first, so their temporary references are gone and no new destruction
  // can be started behind this task.
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  ASSERT_TRUE(RunMainUntil([&] { return deaths.load() == static_cast<int>(kObjects); }));
  EXPECT_EQ(0, wrongThread.load());
  EXPECT_EQ(0, resurrected.load());
  EXPECT_EQ(0u, m_context->GetObjectCountForTesting());
  for (uint32_t i = 0; i < kObjects; ++i) EXPECT_FALSE(m_rep->FindObject(1000 + i));
}

}  // namespace
}  // namespace quorvex
