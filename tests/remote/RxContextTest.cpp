/*
 * Checks how the context tracks remote objects by plugging it into a fake replication peer, m_rep,
 * and watching what each side sees. A test typically has the fake announce, delete or disconnect,
 * waits for the threads involved, then looks objects up through m_context or reads the events sent
 * back. Announcements create objects and release closures queued for their ids, a disconnect parks
 * objects until Reinit, and Uninit or a new InitRemote ends the session. Work crosses the shared
 * runner and the socket thread, so asynchronous effects are checked after a wait, a drain or an
 * empty socket-thread task.
 */
#include "remote/context/RxContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/system/PlatformUtil.h"
#include "remote/context/RxConfig.h"
#include "remote/elements/RxExternalObject.h"
#include "remote/elements/RxScrollNode.h"
#include "testing/fakes/LogCapture.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::FakeRepContext;
using testing_support::LogCapture;
using testing_support::WaitableLog;

// The block comes from BucketMalloc, so BucketFree is passed along with it: whoever ends up
// releasing the value must use the matching allocator.
PackValue BlobValue() {
  void* data = BucketMalloc(4);
  std::memset(data, 0, 4);
  PackValue value;
  value.AssignVariantData(data, 4, BucketFree);
  return value;
}

class RxContextTest : public RxContextFixture {};

TEST_F(RxContextTest, CreatesRemoteObjectsByTypeNumberInEachNumericEncoding) {
  // Integers keep their low 32 bits, so (1 << 32) + 1013 still means 1013. Doubles lose their
  // fraction: 1013.9 becomes 1013, while -1013.9 becomes -1013, which names no type. Strings,
  // blobs, arrays and null are not converted, not even "1013".
  const struct {
    const char* name;
    PackValue type;
    bool created;
  } cases[] = {
      {"int32", PackValue(1013), true},
      {"int64, low 32 bits", PackValue(static_cast<long long>((1LL << 32) + 1013)), true},
      {"double truncated", PackValue(1013.9), true},
      {"negative double truncated toward zero", PackValue(-1013.9), false},
      {"string", PackValue("1013"), false},
      {"blob", BlobValue(), false},
      {"array", PackValue(std::vector<PackValue>{PackValue(1013)}), false},
      {"null", PackValue(), false},
      {"double beyond int32", PackValue(1e300), false},
      {"font announcement", PackValue(1009), false},
      {"unused type", PackValue(1010), false},
      {"unknown type", PackValue(1018), false},
      {"host object", PackValue(1001), false},
  };
  // The increment comes before use, so the thirteen cases take ids 101 to 113 and stay clear of
  // 200 below. Fresh ids keep one case from finding the object of another.
  uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // The announcement itself succeeds for refused types too; what differs is whether the context
    // lists an object for it.
    ASSERT_TRUE(m_rep->Announce(id, c.type));
    // Looking up both the base type and the concrete type shows that 1013 yields a scroll node,
    // not merely some object.
    EXPECT_EQ(c.created, m_context->GetObject<RxObject>(id) != nullptr);
    EXPECT_EQ(c.created, m_context->GetObject<RxScrollNode>(id) != nullptr);
  }
  ASSERT_TRUE(m_rep->Announce(200, PackValue(1012)));
  EXPECT_TRUE(m_context->GetObject<RxExternalObject>(200));
}

TEST_F(RxContextTest, TypedLookupOfAnotherTypeLogsAndGivesNothing) {
  ASSERT_TRUE(m_rep->Announce(7, PackValue(1012)));
  LogCapture log;
  // A mismatch gives null instead of a wrongly cast pointer. The entry itself is untouched, as the
  // base-type lookup below still finds it.
  EXPECT_FALSE(m_context->GetObject<RxScrollNode>(7));
  EXPECT_TRUE(log.Contains("WARNING! RxObject type not match, real object type:1012, tested object type:1013"));
  EXPECT_TRUE(m_context->GetObject<RxObject>(7));
  EXPECT_FALSE(m_context->GetObject<RxObject>(8));
}

TEST_F(RxContextTest, ServerDeletionDropsTheObjectOnceItsLastReferenceGoes) {
  ASSERT_TRUE(m_rep->Announce(9, PackValue(1013)));
  // This reference stands in for a drawing that is still using the object when the server deletes
  // it.
  SmartPointer<RxObject> held = m_context->GetObject<RxObject>(9);
  ASSERT_TRUE(held);
  ASSERT_TRUE(m_rep->DeleteRemote(9));
  // Draining lets work posted by the deletion finish, so the next check cannot pass just because
  // that work has not run yet.
  ASSERT_TRUE(DrainSharedRunner());
  // Still listed while a drawing reference exists.
  EXPECT_EQ(held.get(), m_context->GetObject<RxObject>(9).get());
  held = nullptr;
  // The destruction runs on the socket thread.
  EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
  // The empty socket-thread task above serves as a barrier: a destruction queued before it is over
  // by now, so the entry must be gone.
  EXPECT_FALSE(m_context->GetObject<RxObject>(9));
  EXPECT_EQ(0u, m_context->GetObjectCountForTesting());
}

TEST_F(RxContextTest, ClosureForAListedObjectRunsAtOnceOnTheCallingThread) {
  ASSERT_TRUE(m_rep->Announce(5, PackValue(1013)));
  bool ran = false;
  m_context->PostClosureForObject(5, FROM_HERE, [&] { ran = true; });
  // Nothing is drained or waited for first, so this holds only if the closure ran before
  // PostClosureForObject returned.
  EXPECT_TRUE(ran);
}

TEST_F(RxContextTest, ClosureForAnObjectTheReplicationContextKnowsRunsAtOnce) {
  // Type 1018 creates no remote object, but the replicated object exists.
  ASSERT_TRUE(m_rep->Announce(6, PackValue(1018)));
  bool ran = false;
  m_context->PostClosureForObject(6, FROM_HERE, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // The closure must not also have been queued, or it would run a second time later.
  EXPECT_EQ(0u, m_context->GetWaitingClosureCountForTesting());
}

TEST_F(RxContextTest, WaitingClosuresRunOnTheRunnerInPostingOrderWhenTheObjectArrives) {
  WaitableLog<std::string> ran;
  for (const char* name : {"first", "second", "third"}) {
    // The name is captured by value because the loop variable changes before the closures run; the
    // log is captured by reference and outlives them.
    m_context->PostClosureForObject(40, FROM_HERE, [&ran, name] {
      ran.Add(std::string(name) + (RxContext::InSharedTaskRunner() ? "@runner" : "@elsewhere"));
    });
  }
  // Object 41 is never announced, so this closure has to stay queued: the count goes from 4 to 1
  // when the three for object 40 are released.
  m_context->PostClosureForObject(41, FROM_HERE, [&ran] { ran.Add("other"); });
  EXPECT_EQ(4u, m_context->GetWaitingClosureCountForTesting());
  ASSERT_TRUE(m_rep->Announce(40, PackValue(1013)));
  ASSERT_TRUE(ran.WaitForCount(3));
  // Waiting for three entries proves they arrived; the drain afterwards would also bring out a
  // wrongly released fourth one before the log is compared.
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ((std::vector<std::string>{"first@runner", "second@runner", "third@runner"}), ran.Entries());
  EXPECT_EQ(1u, m_context->GetWaitingClosureCountForTesting());
}

TEST_F(RxContextTest, FrameAnnouncementReleasesWaitingClosuresOtherStringsDoNot) {
  WaitableLog<std::string> ran;
  m_context->PostClosureForObject(50, FROM_HERE, [&ran] { ran.Add("frame"); });
  m_context->PostClosureForObject(51, FROM_HERE, [&ran] { ran.Add("view"); });
  // "view" is announced first, so if it released its closure, that entry would be in the log by
  // the time "frame" has come through and the runner is drained.
  ASSERT_TRUE(m_rep->Announce(51, PackValue("view")));
  ASSERT_TRUE(m_rep->Announce(50, PackValue("frame")));
  ASSERT_TRUE(ran.WaitForCount(1));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(std::vector<std::string>{"frame"}, ran.Entries());
  EXPECT_EQ(1u, m_context->GetWaitingClosureCountForTesting());
}

TEST_F(RxContextTest, SecondInitRemoteDropsWaitingClosuresUnrunAndKeepsNothingOfTheOldSession) {
  // The token counts live copies of the closure: 2 while it is queued, 1 once it has been
  // destroyed. That tells a dropped closure from one that is merely never run.
  auto token = std::make_shared<int>(0);
  bool ran = false;
  m_context->PostClosureForObject(60, FROM_HERE, [token, &ran] { ran = true; });
  ASSERT_TRUE(m_rep->Announce(61, PackValue(1013)));
  ASSERT_TRUE(m_rep->Announce(1, PackValue(1001)));
  BucketStore* oldCache = m_context->GetImageCache();
  ASSERT_NE(nullptr, oldCache);
  EXPECT_EQ(2, token.use_count());

  SmartPointer<FakeRepContext> second = FakeRepContext::Create();
  // No Uninit comes first, so InitRemote itself has to tear the old session down: closures, listed
  // objects, host object and observer registration.
  m_context->InitRemote(second.get(), HostAddr(), {}, FileSystem::PathString(), 0);
  EXPECT_EQ(1, token.use_count());
  EXPECT_EQ(0u, m_context->GetWaitingClosureCountForTesting());
  EXPECT_FALSE(m_context->GetObject<RxObject>(61));
  EXPECT_FALSE(m_context->GetHostObject());
  EXPECT_EQ(0u, m_rep->ObserverCount());
  EXPECT_EQ(1u, second->ObserverCount());
  EXPECT_EQ(second.get(), m_context->GetRepContext().get());
  EXPECT_EQ(second->GetSocketThread(), m_context->GetRepSocketThread().get());
  // The old host object was deleted towards its server.
  bool hostDeleted = false;
  // The old fake recorded what was sent to it, so the deletion of host object 1 can still be found
  // there after the switch.
  for (const auto& event : m_rep->SentEvents()) {
    if (event.kind == FakeRepContext::Sent::kDelete && event.objectId == 1) hostDeleted = true;
  }
  EXPECT_TRUE(hostDeleted);
  // Announced again in the new session, waiting tasks of the old one do not run.
  ASSERT_TRUE(second->Announce(60, PackValue(1013)));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_FALSE(ran);
  // The context is still attached to the second fake, so it is reset before that fake is shut
  // down.
  m_context->ResetForTesting();
  second->Shutdown();
}

TEST_F(RxContextTest, TheImageBudgetIsAQuarterOfThePhysicalMemoryUpToTheSetting) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  // A quarter of 16 GiB is 4 GiB, cut to the 1 GiB cap, and a quarter of 64 GiB is 16 GiB, cut to
  // 8. With 2 GiB the quarter, 512 MiB, is below the cap and stands. A physical size of 0 gives
  // the cap itself, not an empty budget.
  struct Case {
    uint64_t physical, cap, budget;
  } cases[] = {
      {0, GiB, GiB},                // physical memory unknown
      {16 * GiB, GiB, GiB},         // capped
      {2 * GiB, GiB, GiB / 2},      // a quarter
      {64 * GiB, 8 * GiB, 8 * GiB},
  };
  for (const Case& c : cases) EXPECT_EQ(c.budget, RxContext::ImageBudgetFor(c.physical, c.cap)) << c.physical;

  // Each session's budget follows the setting; what a charge holds stays
  // counted across the change.
  RxConfig* config = RxConfig::Instance();
  // The configuration is a shared instance, so the old value is kept and put back before the test
  // ends.
  const uint64_t saved = config->imageMemoryBudgetBytes;
  config->imageMemoryBudgetBytes = 4 << 20;
  GxImageCharge held;
  // This 1 MiB is charged under the old capacity and held across InitRemote. The new capacity is 4
  // MiB, so 3 MiB must remain; a budget that started afresh would show all 4.
  ASSERT_TRUE(m_context->GetImageBudget()->Charge(1 << 20, &held));
  SmartPointer<FakeRepContext> second = FakeRepContext::Create();
  m_context->InitRemote(second.get(), HostAddr(), {}, FileSystem::PathString(), 0);
  EXPECT_EQ(uint64_t{4} << 20, m_context->GetImageBudget()->GetCapacity());
  EXPECT_EQ(uint64_t{3} << 20, m_context->GetImageBudget()->GetRemaining());
  held.Reset();
  // The setting is restored before ResetForTesting because the reset computes the capacity again,
  // and the last check expects it to follow the saved value.
  config->imageMemoryBudgetBytes = saved;
  m_context->ResetForTesting();
  second->Shutdown();
  EXPECT_EQ(RxContext::ImageBudgetFor(GetMemoryStatus().physical, saved), m_context->GetImageBudget()->GetCapacity());
}

TEST_F(RxContextTest, DisconnectParksTheObjectsAndReinitFindsThemAgain) {
  ASSERT_TRUE(m_rep->Announce(70, PackValue(1013)));
  ASSERT_TRUE(m_rep->Disconnect(-1100));
  EXPECT_FALSE(m_context->GetRepContext());
  EXPECT_FALSE(m_context->GetRepSocketThread());
  EXPECT_FALSE(m_context->GetObject<RxObject>(70));
  EXPECT_EQ(0u, m_rep->ObserverCount());
  // A disconnect is not an Uninit: the context stays bound although it has no replication context,
  // and that is what lets Reinit resume it.
  EXPECT_EQ(RxContext::kBound, m_context->GetBindingState());

  SmartPointer<FakeRepContext> other = FakeRepContext::Create();
  {
    LogCapture log;
    // Only the replication context that was disconnected may be resumed. Another one is refused,
    // and the check after this block shows that the parked objects stay parked.
    EXPECT_FALSE(m_context->Reinit(other.get()));
    EXPECT_TRUE(log.Contains("WARNING! RxContext::Reinit() try to resume with a new RepContext."));
  }
  EXPECT_FALSE(m_context->GetObject<RxObject>(70));

  EXPECT_TRUE(m_context->Reinit(m_rep.get()));
  EXPECT_TRUE(m_context->GetObject<RxScrollNode>(70));
  EXPECT_EQ(m_rep.get(), m_context->GetRepContext().get());
  EXPECT_EQ(1u, m_rep->ObserverCount());
  // Resuming the current context again changes nothing.
  EXPECT_TRUE(m_context->Reinit(m_rep.get()));
  // A repeated Reinit must not register the observer twice, or each later event would reach the
  // context two times.
  EXPECT_EQ(1u, m_rep->ObserverCount());
  other->Shutdown();
}

TEST_F(RxContextTest, ParkedObjectsCanStillBeFoundForDrawingUntilTheContextIsUninitialised) {
  ASSERT_TRUE(m_rep->Announce(71, PackValue(1013)));
  ASSERT_TRUE(m_rep->Disconnect(-1100));
  EXPECT_FALSE(m_context->GetObject<RxObject>(71));
  // The plain lookup skips parked objects, while this one searches them as well. Id 72 was never
  // announced and is found in neither place.
  EXPECT_TRUE(m_context->GetObjectOrParked<RxScrollNode>(71));
  EXPECT_FALSE(m_context->GetObjectOrParked<RxObject>(72));
  // Listed objects are found too.
  EXPECT_TRUE(m_context->Reinit(m_rep.get()));
  EXPECT_TRUE(m_context->GetObjectOrParked<RxObject>(71));
  // The objects are parked once more so that Uninit is tested on parked entries, not on listed
  // ones.
  ASSERT_TRUE(m_rep->Disconnect(-1100));
  m_context->Uninit();
  EXPECT_FALSE(m_context->GetObjectOrParked<RxObject>(71));
}

TEST_F(RxContextTest, AnObjectThatDiesWhileParkedIsGoneAfterReinit) {
  ASSERT_TRUE(m_rep->Announce(73, PackValue(1013)));
  // Holding a reference delays the destruction the server asks for until after the disconnect, so
  // the object dies when it is no longer in the active list.
  SmartPointer<RxObject> held = m_context->GetObject<RxObject>(73);
  ASSERT_TRUE(held);
  ASSERT_TRUE(m_rep->DeleteRemote(73));
  ASSERT_TRUE(DrainSharedRunner());
  ASSERT_TRUE(m_rep->Disconnect(-1100));
  // The last reference goes while the session is parked.
  held = nullptr;
  EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
  // The removal must reach the parked objects too; otherwise Reinit would bring back an entry for
  // a destroyed object.
  EXPECT_FALSE(m_context->GetObjectOrParked<RxObject>(73));
  EXPECT_TRUE(m_context->Reinit(m_rep.get()));
  EXPECT_FALSE(m_context->GetObject<RxObject>(73));
  EXPECT_EQ(0u, m_context->GetObjectCountForTesting());
}

TEST_F(RxContextTest, ReinitOnAnUnboundContextWarns) {
  // After Uninit there is no parked session left, so even the context's own former replication
  // context is refused, with the same warning as a foreign one.
  m_context->Uninit();
  LogCapture log;
  EXPECT_FALSE(m_context->Reinit(m_rep.get()));
  EXPECT_TRUE(log.Contains("WARNING! RxContext::Reinit() try to resume with a new RepContext."));
}

TEST_F(RxContextTest, ReinitWithoutAHostObjectLooksItUp) {
  ASSERT_TRUE(m_rep->Disconnect(-1100));
  // Announced while parked: the context is not an observer.
  ASSERT_TRUE(m_rep->Announce(1, PackValue(1001)));
  EXPECT_FALSE(m_context->GetHostObject());
  // The context missed the announcement, so Reinit has to search the replication context for an
  // existing host object instead of waiting for an event.
  EXPECT_TRUE(m_context->Reinit(m_rep.get()));
  ASSERT_TRUE(m_context->GetHostObject());
  EXPECT_EQ(1u, m_context->GetHostObject()->GetObjectId());
}

TEST_F(RxContextTest, UninitUnbindsButKeepsWaitingClosures) {
  m_context->PostClosureForObject(80, FROM_HERE, [] {});
  ASSERT_TRUE(m_rep->Announce(81, PackValue(1013)));
  m_context->Uninit();
  EXPECT_EQ(RxContext::kUnbound, m_context->GetBindingState());
  // Waiting closures survive Uninit, unlike a second InitRemote, which drops them. The repeated
  // Uninit below must leave them alone as well.
  EXPECT_EQ(1u, m_context->GetWaitingClosureCountForTesting());
  EXPECT_FALSE(m_context->GetObject<RxObject>(81));
  EXPECT_EQ(nullptr, m_context->GetImageCache());
  EXPECT_EQ(0u, m_rep->ObserverCount());
  m_context->Uninit();
  EXPECT_EQ(1u, m_context->GetWaitingClosureCountForTesting());
}

TEST_F(RxContextTest, RemovingAMismatchedObjectKeepsTheEntry) {
  ASSERT_TRUE(m_rep->Announce(90, PackValue(1013)));
  ASSERT_TRUE(m_rep->Announce(91, PackValue(1013)));
  SmartPointer<RxObject> other = m_context->GetObject<RxObject>(91);
  LogCapture log;
  // Id and object must belong together: object 91 offered under id 90 removes neither entry. Id 92
  // below is not listed at all, so both objects are still counted at the end.
  m_context->RemoveObject(90, other.get());
  EXPECT_TRUE(log.Contains("WARNING! RxContext::RemoveObject() try to remove a mismatched RxObject."));
  EXPECT_TRUE(m_context->GetObject<RxObject>(90));
  m_context->RemoveObject(92, other.get());
  EXPECT_EQ(2u, m_context->GetObjectCountForTesting());
}

// Host object and image compression.

PackValue SentAttribute(const std::vector<FakeRepContext::Sent>& events, uint32_t objectId, int32_t key) {
  // Later events overwrite earlier ones, so the result is the value sent last. It stays null if
  // the attribute was never sent for this object.
  PackValue last;
  for (const auto& event : events) {
    if (event.objectId != objectId) continue;
    auto it = event.attributes.find(RepObject::Attribute(key));
    if (it != event.attributes.end()) last = it->second;
  }
  return last;
}

TEST_F(RxContextTest, CompressionChosenBeforeTheHostObjectReachesItOnArrival) {
  // No host object exists yet, so the choice has to be remembered and sent when object 1 arrives:
  // the method as the number 5, the parameter as the string "40".
  m_context->SetImageCompressionMethod(RxContext::kImageCompressionQuality, "40");
  EXPECT_TRUE(m_context->IsImageCompressionEnabled());
  ASSERT_TRUE(m_rep->Announce(1, PackValue(1001)));
  std::vector<FakeRepContext::Sent> sent = m_rep->SentEvents();
  EXPECT_EQ(PackValue(5), SentAttribute(sent, 1, RxContext::kImageCompressionMethodAttribute));
  EXPECT_EQ(PackValue("40"), SentAttribute(sent, 1, RxContext::kImageCompressionParameterAttribute));

  // A second host object is ignored.
  ASSERT_TRUE(m_rep->Announce(2, PackValue(1001)));
  EXPECT_EQ(1u, m_context->GetHostObject()->GetObjectId());

  // The server's choice wins.
  ASSERT_TRUE(m_rep->SetRemoteAttribute(1, RxContext::kImageCompressionMethodAttribute, PackValue(1.0)));
  EXPECT_EQ(RxContext::kImageCompressionNoInterpolation, m_context->GetImageCompressionMethod());
  ASSERT_TRUE(m_rep->SetRemoteAttribute(1, RxContext::kImageCompressionMethodAttribute, PackValue("x")));
  EXPECT_FALSE(m_context->IsImageCompressionEnabled());
}

TEST_F(RxContextTest, HostCommandCountInEachEncoding) {
  // The count can already come with the announcement, as attribute 1, without a later attribute
  // change.
  ASSERT_TRUE(m_rep->Announce(1, PackValue(1001), {{1, PackValue(3)}}));
  EXPECT_EQ(3, m_context->GetHostCommandCount());
  // (7 << 32) + 12 keeps its low 32 bits, 12, and 44.9 is cut to 44. A string and a negative
  // number both give 0. The closing 17 shows that a usable value takes effect again after those.
  const struct {
    PackValue value;
    int32_t count;
  } cases[] = {
      {PackValue(static_cast<long long>((7LL << 32) + 12)), 12},
      {PackValue(44.9), 44},
      {PackValue("9"), 0},
      {PackValue(-5.0), 0},
      {PackValue(17), 17},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_rep->SetRemoteAttribute(1, RxContext::kHostCommandCountAttribute, c.value));
    EXPECT_EQ(c.count, m_context->GetHostCommandCount());
  }
}

TEST_F(RxContextTest, NewHostObjectIsAnnouncedUnlessSuspended) {
  SmartPointer<RepObject> suspended = m_context->NewHostObject(RxContextType::kFontAnnouncement, true);
  ASSERT_TRUE(suspended);
  // A suspended object exists locally, but the server hears nothing of it until Resume, which adds
  // the second event below.
  EXPECT_TRUE(m_rep->SentEvents().empty());
  SmartPointer<RepObject> announced = m_context->NewHostObject(RxContextType::kFontAnnouncement, false);
  ASSERT_TRUE(announced);
  std::vector<FakeRepContext::Sent> sent = m_rep->SentEvents();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(FakeRepContext::Sent::kCreate, sent[0].kind);
  EXPECT_EQ(announced->GetObjectId(), sent[0].objectId);
  EXPECT_EQ(16u, sent[0].priority);
  EXPECT_EQ(PackValue(1009), sent[0].attributes.at(RepObject::Attribute(RepObject::kTypeAttribute)));
  suspended->Resume();
  EXPECT_EQ(2u, m_rep->SentEvents().size());

  m_context->Uninit();
  // Without a session there is nowhere to create the object, so the result is null.
  EXPECT_FALSE(m_context->NewHostObject(RxContextType::kFontAnnouncement, false));
}

TEST_F(RxContextTest, DrawMarkAndAnimationCount) {
  EXPECT_FALSE(m_context->DrawMarkOnCompressedImages());
  m_context->SetDrawMarkOnCompressedImages(true);
  EXPECT_TRUE(m_context->DrawMarkOnCompressedImages());
  m_context->SuspendAnimation();
  m_context->SuspendAnimation();
  m_context->ResumeAnimation();
  // Suspensions are counted, not switched: two suspends and one resume leave 1, so animation needs
  // one more resume.
  EXPECT_EQ(1, m_context->GetAnimationSuspendCount());
}

TEST_F(RxContextTest, ImageCacheKeysAreScopedByTheRenderingServer) {
  const uint64_t signature = 0x1234;
  const uint64_t unbound = m_context->ImageCacheKey(signature);
  EXPECT_NE(0u, unbound);
  EXPECT_EQ(unbound, m_context->ImageCacheKey(signature));
  EXPECT_NE(unbound, m_context->ImageCacheKey(signature + 1));
  // The same replication context is used each time and just the address changes, so a differing
  // key can come only from the host or the port.
  m_context->InitRemote(m_rep.get(), HostAddr("render-a.example", 443), {}, FileSystem::PathString(), 0);
  const uint64_t a = m_context->ImageCacheKey(signature);
  m_context->InitRemote(m_rep.get(), HostAddr("render-b.example", 443), {}, FileSystem::PathString(), 0);
  const uint64_t b = m_context->ImageCacheKey(signature);
  m_context->InitRemote(m_rep.get(), HostAddr("render-a.example", 444), {}, FileSystem::PathString(), 0);
  const uint64_t port = m_context->ImageCacheKey(signature);
  EXPECT_NE(a, b);
  EXPECT_NE(a, port);
  EXPECT_NE(unbound, a);
  m_context->InitRemote(m_rep.get(), HostAddr("render-a.example", 443), {}, FileSystem::PathString(), 0);
  // Returning to the first address gives the first key again, so the key depends on address and
  // signature and not on how many sessions came before.
  EXPECT_EQ(a, m_context->ImageCacheKey(signature));
}

}  // namespace
}  // namespace quorvex
