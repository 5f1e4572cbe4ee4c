/*
 * Checks how resource owners keep track of the clients waiting for them and pass updates and
 * deletions on. Registration takes effect at once on the runner or under the shared lock, and is
 * posted to the runner from other threads. Each distinct registration holds one reference on the
 * owner, so the tests read the owner's reference count to see that registrations and removals
 * balance. Clients write every callback into a log, which shows what was delivered and in which
 * order.
 */
#include "remote/context/RxDynamicResource.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

// A resource owner that counts its references like a remote object.
class Owner : public SmartObjectBase {
 public:
  // Both members get the owner's address, since registrations on either of them add to this one
  // object's reference count.
  Owner() : resource(this), glyphs(this) {}
  RxDynamicResourceImpl resource;
  RxDynamicSubResourceImpl glyphs;
};

class Client : public RxResourceClient {
 public:
  void OnResourceUpdate(RxDynamicResource*, bool needUpdate, bool deleted) override {
    // The flags become suffixes, so one string shows the whole call: an update that is needed and
    // deletes reads "update+need+deleted".
    log.push_back(std::string("update") + (needUpdate ? "+need" : "") + (deleted ? "+deleted" : ""));
  }
  void OnSubResourceUpdate(RxDynamicSubResource*, uint32_t item, bool needUpdate, bool deleted) override {
    log.push_back("item" + std::to_string(item) + (needUpdate ? "+need" : "") + (deleted ? "+deleted" : ""));
  }
  std::vector<std::string> log;
};

// Runs the function on the "RxContext" runner and waits for it.
void OnRunner(const std::function<void()>& function) {
  // The closure uses this event and the function by reference, which works because Wait keeps this
  // frame alive until the runner has signalled.
  testing_support::Event done;
  RxContext::PostClosure(FROM_HERE, [&] {
    function();
    done.Signal();
  });
  ASSERT_TRUE(done.Wait());
}

class RxDynamicResourceTest : public ::testing::Test {
 protected:
  RxDynamicResourceTest() : m_owner(new Owner) {}
  int OwnerRefs() const { return m_owner->GetRefCountForTesting(); }

  SmartPointer<Owner> m_owner;
  Client m_a, m_b;
};

TEST_F(RxDynamicResourceTest, RegistrationFromADrawingThreadTakesEffectOnTheRunnerInOrder) {
  std::vector<std::string> order;
  // From this (non-runner) thread: posted behind the task before it.
  RxContext::PostClosure(FROM_HERE, [&] { order.push_back(m_owner->resource.IsWaitedByResourceClient() ? "y" : "n"); });
  m_owner->resource.RegisterResourceClient(&m_a);
  // A client is registered once however often it asks, so the count below is 2 and not 3.
  m_owner->resource.RegisterResourceClient(&m_a);
  ASSERT_TRUE(DrainSharedRunner());
  // The probe was posted before the registrations and saw no client, so they did not overtake it.
  EXPECT_EQ(std::vector<std::string>{"n"}, order);
  EXPECT_TRUE(m_owner->resource.IsWaitedByResourceClient());
  EXPECT_EQ(2, OwnerRefs());  // ours plus one for the single registration

  // A thread holding the shared lock acts at once.
  RxContext::AcquireSharedLock();
  m_owner->resource.RegisterResourceClient(&m_b);
  EXPECT_EQ(3, OwnerRefs());
  m_owner->resource.UnregisterResourceClient(&m_b);
  // The second removal finds nothing and must not return another reference: the count goes from 3
  // to 2 once and stays there.
  m_owner->resource.UnregisterResourceClient(&m_b);
  EXPECT_EQ(2, OwnerRefs());
  m_owner->resource.UnregisterResourceClient(&m_a);
  EXPECT_EQ(1, OwnerRefs());
  RxContext::ReleaseSharedLock();
}

TEST_F(RxDynamicResourceTest, UpdateKeepsClientsDeletionUnregistersThemAndReturnsOwnerReferences) {
  OnRunner([&] {
    m_owner->resource.RegisterResourceClient(&m_a);
    m_owner->resource.RegisterResourceClient(&m_b);
    EXPECT_EQ(3, OwnerRefs());
    m_owner->resource.NotifyResourceUpdate(true, false);
    EXPECT_EQ(std::vector<std::string>{"update+need"}, m_a.log);
    EXPECT_EQ(std::vector<std::string>{"update+need"}, m_b.log);
    EXPECT_TRUE(m_owner->resource.IsWaitedByResourceClient());
    EXPECT_EQ(3, OwnerRefs());

    // Deletion tells each client first and then unregisters it, so both references go back and the
    // count drops from 3 to 1.
    m_owner->resource.NotifyResourceUpdate(true, true);
    EXPECT_EQ((std::vector<std::string>{"update+need", "update+need+deleted"}), m_a.log);
    EXPECT_FALSE(m_owner->resource.IsWaitedByResourceClient());
    EXPECT_EQ(1, OwnerRefs());

    m_owner->resource.RegisterResourceClient(&m_a);
    m_owner->resource.ResetResourceClients();
    // A reset reports deletion without asking for an update, hence no "+need".
    EXPECT_EQ("update+deleted", m_a.log.back());
    EXPECT_EQ(1, OwnerRefs());
  });
}

TEST_F(RxDynamicResourceTest, OperationsPostedAfterTheOwnerIsGoneDoNothing) {
  Client client;
  {
    SmartPointer<Owner> owner(new Owner);
    // Under the lock both calls act at once and cancel out, so the local pointer holds the last
    // reference and the owner dies at the closing brace, whether or not the notifications have
    // run.
    RxContext::AcquireSharedLock();
    owner->resource.RegisterResourceClient(&client);
    owner->resource.UnregisterResourceClient(&client);
    RxContext::ReleaseSharedLock();
    // Posted from here; it still holds the bookkeeping after the owner dies.
    owner->resource.NotifyResourceUpdate(true, false);
    owner->glyphs.NotifyResourceUpdate(1, true, false);
  }
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_TRUE(client.log.empty());
}

TEST_F(RxDynamicResourceTest, GlyphItems) {
  OnRunner([&] {
    m_owner->glyphs.RegisterResourceClient(&m_a, 1);
    m_owner->glyphs.RegisterResourceClient(&m_a, 2);
    m_owner->glyphs.RegisterResourceClient(&m_a, 2);
    m_owner->glyphs.RegisterResourceClient(&m_b, 2);
    // One reference is ours; the others stand for the pairs a/1, a/2 and b/2. The repeated a/2
    // adds none.
    EXPECT_EQ(4, OwnerRefs());

    m_owner->glyphs.NotifyResourceUpdate(7, true, true);  // nobody waits for item 7
    EXPECT_TRUE(m_a.log.empty());

    m_owner->glyphs.NotifyResourceUpdate(2, true, false);
    EXPECT_EQ(std::vector<std::string>{"item2+need"}, m_b.log);
    EXPECT_EQ(2u, m_owner->glyphs.GetItemCountForTesting());

    m_owner->glyphs.NotifyResourceUpdate(2, true, true);
    EXPECT_EQ((std::vector<std::string>{"item2+need", "item2+need+deleted"}), m_b.log);
    EXPECT_EQ(1u, m_owner->glyphs.GetItemCountForTesting());
    // Deleting item 2 returned the references of both its clients, 4 to 2, and left a/1 in place.
    EXPECT_EQ(2, OwnerRefs());

    m_owner->glyphs.RegisterResourceClient(&m_a, 3);
    m_owner->glyphs.RegisterResourceClient(&m_b, 3);
    // Without an item number the client leaves all its items. Item 1 becomes empty and disappears,
    // while item 3 stays because b still waits for it.
    m_owner->glyphs.UnregisterResourceClient(&m_a);  // items 1 and 3
    EXPECT_EQ(1u, m_owner->glyphs.GetItemCountForTesting());
    EXPECT_EQ(2, OwnerRefs());
    m_owner->glyphs.UnregisterResourceClient(&m_b, 9);  // not registered: nothing
    EXPECT_EQ(2, OwnerRefs());

    m_owner->glyphs.ResetResourceClients();
    EXPECT_EQ("item3+deleted", m_b.log.back());
    EXPECT_EQ(0u, m_owner->glyphs.GetItemCountForTesting());
    EXPECT_EQ(1, OwnerRefs());
  });
}

}  // namespace
}  // namespace quorvex
