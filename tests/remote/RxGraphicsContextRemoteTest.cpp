/*
 * Exercises the remote graphics context from arriving packages to client callbacks. Packages carry
 * a content size, a whole trace or a patch; they are applied on the runner, counted in an
 * attribute, and their dirty rectangles reach the client through the main loop. A render trace
 * lock defers updates, while a replay in progress holds back the dirty rectangles. The second
 * fixture covers where dynamic resources were drawn, so that a change in one repaints the right
 * places. Tests drain the runner or pump the main loop before checking, since little happens on
 * the calling thread.
 */
#include "remote/replay/RxGraphicsContextRemote.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/memory/BlockStream.h"
#include "platform/foundation/RunLoop.h"
#include "remote/images/RxImage.h"
#include "testing/Hex.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;

constexpr uint32_t kId = 41;

// Records what the context tells its client, in order.
class TestClient : public RxGraphicsContextClient {
 public:
  void OnGraphicsContextNeedUpdateInRect(RxGraphicsContextRemote*, const RxIntRect& rect) override {
    rects.push_back(rect);
  }
  void OnGraphicsContextWillDetachClient(RxGraphicsContextRemote*) override { ++detached; }

  std::vector<RxIntRect> rects;
  int detached = 0;
};

// A resource that counts its client calls and can notify its client.
class FakeResource : public RxDynamicResource {
 public:
  void RegisterResourceClient(RxResourceClient* c) override {
    // Keeps the latest client so that a test can play the resource and notify it.
    client = c;
    ++registered;
  }
  // Leaves the client pointer set, so a notification can still be sent after unregistration.
  void UnregisterResourceClient(RxResourceClient*) override { ++unregistered; }
  RxResourceClient* client = nullptr;
  int registered = 0;
  int unregistered = 0;
};

class FakeSubResource : public RxDynamicSubResource {
 public:
  // The item number is not recorded: tests name the item themselves when they notify.
  void RegisterResourceClient(RxResourceClient* c, uint32_t) override { client = c; }
  void UnregisterResourceClient(RxResourceClient*, uint32_t item) override { unregisteredItems.push_back(item); }
  // Counted apart from the per-item form above, because tests check which of the two the context
  // uses.
  void UnregisterResourceClient(RxResourceClient*) override { ++unregisteredAll; }
  RxResourceClient* client = nullptr;
  std::vector<uint32_t> unregisteredItems;
  int unregisteredAll = 0;
};

// An image whose data is still the server's compressed form until its
// original is requested.
class FakeImage : public RxImage {
 public:
  FakeImage(SmartPointer<RepObject> repObject, RxIntSize size) : RxImage(std::move(repObject)), m_size(size) {}
  bool IsServerCompressed() const override { return compressed; }
  void RequestOriginalData() override {
    ++requests;
    // Once the original is requested the image no longer counts as compressed, so a second search
    // over the same trace does not find it.
    compressed = false;
  }
  RxIntSize GetSize() const override { return m_size; }

  bool compressed = true;
  int requests = 0;

 private:
  RxIntSize m_size;
};

// Runs the function on the "RxContext" runner and waits for it.
void OnRunner(const std::function<void()>& function) {
  // Waiting for the signal lets the function store results in captured locals, which the test
  // thread reads after the call.
  testing_support::Event done;
  RxContext::PostClosure(FROM_HERE, [&] {
    function();
    done.Signal();
  });
  ASSERT_TRUE(done.Wait());
}

// [save, restore] and a patch replacing the restore by a clear shadow.
const char kTrace[] = "01 04 01 05";
// The first two words are little-endian: the index of the first command to replace, 1, and how
// many to replace, 1. Applied to the trace above, types {4, 5} become {4, 9}.
const char kPatch[] = "01000000 01000000 01 09 00 00000000 00000000 00";

// The shared head of a package is the kind byte and the dirty rectangle. What follows depends on
// the kind: commands for a trace (1), the replaced range and new commands for a patch (2).
std::vector<uint8_t> Package(uint8_t kind, const RxIntRect& dirty, const std::vector<uint8_t>& rest) {
  BlockStream stream;
  stream << kind << dirty;
  std::string bytes;
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator::StringWriter writer(bytes);
  it.GetData(writer, stream.GetSize());
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<uint32_t> TypesOf(const SmartPointer<RxRenderTrace>& trace) {
  std::vector<uint32_t> types;
  // A missing trace yields an empty list, the same as a trace without commands, so tests for a
  // missing trace check the pointer itself.
  if (!trace) return types;
  for (const auto& command : trace->GetCommands()) types.push_back(command->GetType());
  return types;
}

class RxGraphicsContextRemoteTest : public RxContextFixture {
 protected:
  void SetUp() override {
    RxContextFixture::SetUp();
    ASSERT_TRUE(m_rep->Announce(kId, PackValue(static_cast<int>(RxContextType::kGraphicsContext)),
                                {{RxGraphicsContextRemote::kHostRenderTraceRevisionAttribute, PackValue(7)}}));
    m_gc = m_context->GetObject<RxGraphicsContextRemote>(kId);
    ASSERT_TRUE(m_gc);
  }

  void TearDown() override {
    // A test may have dropped m_gc already. Otherwise the client is taken off first, as m_client
    // dies with the fixture.
    if (m_gc) m_gc->SetClient(nullptr);
    m_gc = nullptr;
    RxContextFixture::TearDown();
  }

  void Deliver(const std::vector<uint8_t>& package) {
    // Returns after the runner has handled the package. Tests that hold the runner up must call
    // DeliverPackage directly instead, or they would wait here.
    ASSERT_TRUE(m_rep->DeliverPackage(kId, package));
    ASSERT_TRUE(DrainSharedRunner());
  }
  void SendTrace(const RxIntRect& dirty, const char* hex = kTrace) { Deliver(Package(1, dirty, HexBytes(hex))); }
  void SendPatch(const RxIntRect& dirty, const char* hex = kPatch) { Deliver(Package(2, dirty, HexBytes(hex))); }

  SmartPointer<RxRenderTrace> Trace() {
    SmartPointer<RxRenderTrace> trace;
    // The trace is replaced on the runner, so the pointer is fetched there too.
    OnRunner([&] { trace = m_gc->GetRenderTrace(); });
    return trace;
  }
  // Null until the first update has been applied, then 0 for the first trace and one more for each
  // trace or patch after it.
  PackValue AppliedAttribute() { return m_gc->GetRepObject()->GetAttribute(RxGraphicsContextRemote::kAppliedRevisionAttribute); }

  // Pumps the main loop until the client has count rectangles, then until
  // idle, so that extra deliveries would show.
  std::vector<RxIntRect> Delivered(size_t count) {
    RunMainUntil([&] { return m_client.rects.size() >= count; });
    platform::RunLoop::Main().RunUntilIdle();
    return m_client.rects;
  }

  // Declared before the context so that they outlive its deletion.
  FakeResource m_image, m_other;
  FakeSubResource m_font;
  SmartPointer<RxGraphicsContextRemote> m_gc;
  TestClient m_client;
};

TEST_F(RxGraphicsContextRemoteTest, TracesAndPatchesAreAppliedCountedAndReported) {
  EXPECT_EQ(7u, m_gc->GetHostRenderTraceRevision());
  // The value does not fit in 32 bits. Its upper part is dropped, so 0x100000009 reads back as 9.
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 0, PackValue(static_cast<long long>(0x100000009LL))));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(9u, m_gc->GetHostRenderTraceRevision());

  m_gc->SetClient(&m_client);
  Deliver(Package(0, RxIntRect(), {}));  // cut short: no size, nothing applied
  BlockStream size;
  // In a size package the kind byte 0 is followed directly by the size, with no dirty rectangle.
  size << static_cast<uint8_t>(0) << RxIntSize(300, 200);
  std::vector<uint8_t> sizePackage(size.GetSize());
  size.GetIterator().GetData(sizePackage.data(), size.GetSize());
  Deliver(sizePackage);
  EXPECT_EQ(RxIntSize(300, 200), m_gc->GetContentSize());

  EXPECT_TRUE(AppliedAttribute().IsNull());
  SendTrace(RxIntRect(0, 0, 10, 10));
  EXPECT_EQ((std::vector<uint32_t>{4, 5}), TypesOf(Trace()));
  // The attribute starts at 0 with the first trace, not at 1, which is why the patch below takes
  // it to 1.
  EXPECT_EQ(PackValue(0), AppliedAttribute());
  SendPatch(RxIntRect(5, 5, 10, 10));
  EXPECT_EQ((std::vector<uint32_t>{4, 9}), TypesOf(Trace()));
  EXPECT_EQ(PackValue(1), AppliedAttribute());
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 10, 10), RxIntRect(5, 5, 10, 10)}), Delivered(2));

  // Empty packages and unknown kinds are dropped.
  Deliver({});
  Deliver(Package(9, RxIntRect(1, 1, 1, 1), HexBytes(kTrace)));
  // The package of kind 9 had a valid trace as its body, yet it neither raises the count nor
  // reports its rectangle.
  EXPECT_EQ(PackValue(1), AppliedAttribute());
  EXPECT_EQ(2u, Delivered(2).size());
}

TEST_F(RxGraphicsContextRemoteTest, PatchWithoutATraceOrOutOfRangeDoesNothing) {
  m_gc->SetClient(&m_client);
  SendPatch(RxIntRect(0, 0, 5, 5));
  // There is nothing to replace commands in, so the patch is dropped and the applied count stays
  // unset.
  EXPECT_FALSE(Trace());
  EXPECT_TRUE(AppliedAttribute().IsNull());

  SendTrace(RxIntRect(0, 0, 10, 10));
  SendPatch(RxIntRect(0, 0, 7, 7), "05000000 00000000 01 09 00 00000000 00000000 00");
  EXPECT_EQ((std::vector<uint32_t>{4, 5}), TypesOf(Trace()));
  EXPECT_EQ(PackValue(0), AppliedAttribute());
  // The refused patch starts at command 5 of a trace that has two. Its rectangle (0, 0, 7, 7) must
  // not reach the client either.
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 10, 10)}), Delivered(1));
}

TEST_F(RxGraphicsContextRemoteTest, UpdatesDuringTheRenderTraceLockApplyAtTheLastUnlockInOrder) {
  m_gc->SetClient(&m_client);
  SendTrace(RxIntRect(0, 0, 1, 1));
  ASSERT_EQ(1u, Delivered(1).size());

  // A drawing thread (here: the test thread) locks twice.
  RxGraphicsContextRemote::LockRenderTrace();
  RxGraphicsContextRemote::LockRenderTrace();
  bool locked = false;
  // The locks were taken on the test thread and the question is asked on the runner, so a true
  // answer shows that they took effect ahead of this task.
  OnRunner([&] { locked = RxGraphicsContextRemote::IsRenderTraceLocked(); });
  EXPECT_TRUE(locked);
  // A replay is in progress as well.
  m_gc->OnBeginDraw();

  SendTrace(RxIntRect(10, 0, 1, 1), "01 09 01 07");
  // Order matters here. The deferred trace has types {9, 7}, and the patch then replaces command
  // 0, giving {4, 7}. Applied the other way round, the patch would be lost and {9, 7} would
  // remain.
  SendPatch(RxIntRect(20, 0, 1, 1), "00000000 01000000 01 04 00 00000000 00000000 00");
  Deliver(Package(0, RxIntRect(), {}));
  EXPECT_EQ((std::vector<uint32_t>{4, 5}), TypesOf(Trace()));
  EXPECT_EQ(PackValue(0), AppliedAttribute());

  // This undoes one of the two locks, so the old trace must still be in place after the drain.
  RxGraphicsContextRemote::UnlockRenderTrace();
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ((std::vector<uint32_t>{4, 5}), TypesOf(Trace()));

  RxGraphicsContextRemote::UnlockRenderTrace();
  ASSERT_TRUE(DrainSharedRunner());
  // The new trace, then the patch on it.
  EXPECT_EQ((std::vector<uint32_t>{4, 7}), TypesOf(Trace()));
  // The count goes from 0 to 2, for the trace and the patch. The size package without a size adds
  // nothing.
  EXPECT_EQ(PackValue(2), AppliedAttribute());

  // Dirty rectangles arriving during the replay are merged and delivered
  // once after it.
  platform::RunLoop::Main().RunUntilIdle();
  // The updates are applied by now, but the replay is still open, so the client has seen just the
  // first rectangle.
  EXPECT_EQ(1u, m_client.rects.size());
  m_gc->OnEndDraw();
  // The union of (10, 0, 1, 1) and (20, 0, 1, 1) runs from x = 10 to 21, hence the width 11.
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 1, 1), RxIntRect(10, 0, 11, 1)}), Delivered(2));
}

TEST_F(RxGraphicsContextRemoteTest, LockOnTheRunnerCountsAtOnceAndTasksWaitForTheLastUnlock) {
  std::vector<std::string> order;
  OnRunner([&] {
    // On the runner itself a lock needs no posting, so the next line must already see it.
    RxGraphicsContextRemote::LockRenderTrace();
    order.push_back(RxGraphicsContextRemote::IsRenderTraceLocked() ? "locked" : "unlocked");
    RxGraphicsContextRemote::PostClosureAfterRenderTraceUnlocked([&] { order.push_back("task"); });
    // A nested pair takes the lock count from 1 to 2 and back to 1, which must not release the
    // waiting task.
    RxGraphicsContextRemote::LockRenderTrace();
    RxGraphicsContextRemote::UnlockRenderTrace();
    order.push_back("one unlock");
    // The last unlock runs the task before it returns, so "task" comes ahead of "two unlocks" in
    // the list.
    RxGraphicsContextRemote::UnlockRenderTrace();
    order.push_back("two unlocks");
  });
  EXPECT_EQ((std::vector<std::string>{"locked", "one unlock", "task", "two unlocks"}), order);
}

TEST_F(RxGraphicsContextRemoteTest, DirtyRectanglesWaitForAFirstClient) {
  SendTrace(RxIntRect(0, 0, 10, 10));
  SendPatch(RxIntRect(20, 20, 10, 10));
  platform::RunLoop::Main().RunUntilIdle();
  m_gc->SetClient(&m_client);
  // With no client to tell, the two rectangles are merged into their bounding box from (0, 0) to
  // (30, 30), and setting a client delivers it once.
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 30, 30)}), Delivered(1));

  // Setting the same client again does nothing; a replacement tells the old
  // client and drops what was pending.
  m_gc->SetClient(&m_client);
  // The open replay keeps the next rectangle pending, so there is something to drop when the
  // client is replaced.
  m_gc->OnBeginDraw();
  m_gc->NotifyNeedUpdateInRect(RxIntRect(1, 1, 1, 1));
  platform::RunLoop::Main().RunUntilIdle();
  TestClient second;
  m_gc->SetClient(&second);
  m_gc->OnEndDraw();
  // The old client hears of its replacement through the main loop, so the test has to pump it.
  RunMainUntil([&] { return m_client.detached == 1; });
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(1, m_client.detached);
  EXPECT_EQ(1u, m_client.rects.size());
  EXPECT_TRUE(second.rects.empty());
  // The second client is a local. It must be taken off, and its detach call must have arrived,
  // before it goes out of scope.
  m_gc->SetClient(nullptr);
  RunMainUntil([&] { return second.detached == 1; });
}

TEST_F(RxGraphicsContextRemoteTest, HitTestIsAnsweredBeforeQueuedPackages) {
  std::vector<uint8_t> nodes;
  BlockStream node;
  // A node command has type 2, then its rectangle and a flag that the hit test reports as
  // listening for touch.
  node << static_cast<uint8_t>(2) << RxIntRect(0, 0, 50, 50) << true;
  // The frame length is written as a single byte, which suits a body as short as this one.
  nodes.push_back(static_cast<uint8_t>(node.GetSize()));
  std::vector<uint8_t> body(node.GetSize());
  node.GetIterator().GetData(body.data(), node.GetSize());
  nodes.insert(nodes.end(), body.begin(), body.end());
  // A frame of length 1 and type 3 closes the node.
  nodes.insert(nodes.end(), {1, 3});
  Deliver(Package(1, RxIntRect(), nodes));

  RxRenderTrace::HitTestResult result;
  ASSERT_TRUE(m_gc->HitTest(RxIntPoint(5, 5), result));
  EXPECT_EQ(RxIntRect(0, 0, 50, 50), result.rect);
  EXPECT_TRUE(result.listensForTouch);

  // The runner is held up; a new trace without nodes waits behind it.
  testing_support::Event gate;
  RxContext::PostClosure(FROM_HERE, [&] { gate.Wait(); });
  // Delivered without a drain, since the runner stands at the gate and the drain could not finish.
  ASSERT_TRUE(m_rep->DeliverPackage(kId, Package(1, RxIntRect(), HexBytes(kTrace))));
  bool hit = false;
  // Read before the thread starts, so that the wait below cannot miss the posting of its query.
  const uint64_t posted = RxGraphicsContextRemote::GetPostedQueryCountForTesting();
  // HitTest blocks until the runner answers, so it needs its own thread while this one opens the
  // gate.
  std::thread drawing([&] {
    RxRenderTrace::HitTestResult answer;
    hit = m_gc->HitTest(RxIntPoint(5, 5), answer);
  });
  // Once the query is queued, it waits behind the running task only, then
  // answers from the trace with nodes.
  ASSERT_TRUE(RunMainUntil([&] { return RxGraphicsContextRemote::GetPostedQueryCountForTesting() > posted; }));
  gate.Signal();
  drawing.join();
  EXPECT_TRUE(hit);
  ASSERT_TRUE(DrainSharedRunner());
  // With the queue drained the new trace is in place, and without nodes the same point hits
  // nothing.
  EXPECT_FALSE(m_gc->HitTest(RxIntPoint(5, 5), result));
}

TEST_F(RxGraphicsContextRemoteTest, CompressedImagesAreFoundPerDrawingInsideTheRectangle) {
  using testing_support::FrameRenderCommand;
  using testing_support::RenderCommandBody;
  SmartPointer<FakeImage> near, far;
  // Announced without a numeric type, so that the registry makes no image of
  // its own for them, then typed as images.
  for (uint32_t id : {51u, 52u}) {
    ASSERT_TRUE(m_rep->Announce(id, PackValue(std::string("test image"))));
    ASSERT_TRUE(m_rep->SetRemoteAttribute(id, RepObject::kTypeAttribute,
                                          PackValue(static_cast<int>(RxContextType::kImage))));
  }
  // The images wrap their rep objects, which are looked up on the socket thread.
  ASSERT_TRUE(m_rep->RunOnSocketThread([&] {
    near = new FakeImage(m_rep->FindObject(51), RxIntSize(16, 9));
    far = new FakeImage(m_rep->FindObject(52), RxIntSize(4, 3));
    near->Release();
    far->Release();
  }));
  auto draw = [](uint32_t id) {
    // An image drawing has type 56 and refers to its image by object id.
    return FrameRenderCommand(
        RenderCommandBody(56).U32(id).FloatRect(0, 0, 5, 5).FloatRect(0, 0, 5, 5).U8(0).U8(2));
  };
  auto node = [](int32_t x, int32_t y) { return FrameRenderCommand(RenderCommandBody(2).IntRect(x, y, 10, 10).Bool(false)); };
  const std::vector<uint8_t> leave{1, 3};
  // near: outside any node and inside a node in the rectangle; far: only in
  // a node outside it.
  Deliver(Package(1, RxIntRect(),
                  testing_support::Concat({draw(51), node(0, 0), draw(51), leave, node(500, 500), draw(52), leave})));

  std::list<RxIntSize> sizes;
  m_gc->FindSizeOfCompressedImagesInRect(RxIntRect(0, 0, 100, 100), sizes);
  // The same size appears twice because image 51 is drawn twice, once outside a node and once in
  // the node at (0, 0). Image 52 sits in the node at (500, 500), beyond the rectangle.
  EXPECT_EQ((std::list<RxIntSize>{RxIntSize(16, 9), RxIntSize(16, 9)}), sizes);

  platform::RunLoop::Main().RunUntilIdle();
  m_gc->SetClient(&m_client);
  EXPECT_TRUE(m_gc->UpgradeCompressedImagesInRect(RxIntRect(0, 0, 100, 100)));
  // Two drawings lead to one request, as the image stops being compressed with the first.
  EXPECT_EQ(1, near->requests);
  EXPECT_EQ(0, far->requests);
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 100, 100)}), Delivered(1));
  // Nothing compressed is left in the rectangle, so there is no upgrade to report.
  EXPECT_FALSE(m_gc->UpgradeCompressedImagesInRect(RxIntRect(0, 0, 100, 100)));
  sizes.clear();
  m_gc->FindSizeOfCompressedImagesInRect(RxIntRect(0, 0, 100, 100), sizes);
  EXPECT_TRUE(sizes.empty());
  // A new trace drops the old one's references.
  SendTrace(RxIntRect());
}

TEST_F(RxGraphicsContextRemoteTest, ClearBackgroundPositionIsReadFromAnyThread) {
  using testing_support::FrameRenderCommand;
  using testing_support::RenderCommandBody;
  // The command records the position (30, 40) under the key 7, and the query below uses that key.
  Deliver(Package(1, RxIntRect(), FrameRenderCommand(RenderCommandBody(65).U32(7).FloatRect(0, 0, 4, 4).IntPoint(30, 40).Bool(true))));
  RxIntPoint position;
  std::thread other([&] { position = m_gc->GetClearBackgroundPosition(7); });
  other.join();
  EXPECT_EQ(RxIntPoint(30, 40), position);
  // An unknown key gives a default point instead of an error.
  EXPECT_EQ(RxIntPoint(), m_gc->GetClearBackgroundPosition(8));
}

TEST_F(RxGraphicsContextRemoteTest, QueriesWithoutATraceFindNothing) {
  RxRenderTrace::HitTestResult result;
  EXPECT_FALSE(m_gc->HitTest(RxIntPoint(), result));
  EXPECT_EQ(RxIntPoint(), m_gc->GetClearBackgroundPosition(7));
  EXPECT_FALSE(m_gc->UpgradeCompressedImagesInRect(RxIntRect(0, 0, 10, 10)));
  // The list starts with one entry to show that a search without a trace neither adds to the
  // caller's list nor clears it.
  std::list<RxIntSize> sizes{RxIntSize(1, 1)};
  m_gc->FindSizeOfCompressedImagesInRect(RxIntRect(0, 0, 10, 10), sizes);
  EXPECT_EQ(1u, sizes.size());
}

TEST_F(RxGraphicsContextRemoteTest, ServerDeletionDetachesTheClientAndForgetsResources) {
  m_gc->SetClient(&m_client);
  FakeResource& resource = m_image;
  OnRunner([&] {
    RxRenderContext::DynamicRenderInfoList infos(1);
    infos[0].resource = &resource;
    infos[0].rect = RxIntRect(0, 0, 5, 5);
    // Registered directly on the runner, where the records are kept.
    m_gc->RegisterDynamicResources(infos, 0, 0);
  });
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(1, resource.unregistered);
  // The lookup finds nothing any more, although m_gc still keeps the object alive.
  EXPECT_FALSE(m_context->GetObject<RxGraphicsContextRemote>(kId));
  // Unregistering the resource was done by the drain; the client's detach call needs the main loop
  // as well.
  RunMainUntil([&] { return m_client.detached == 1; });
  EXPECT_EQ(1, m_client.detached);
}

// Dynamic-resource tracking.

class RxGraphicsContextResourceTest : public RxGraphicsContextRemoteTest {
 protected:
  // Passes the rectangles as one batch, with dx and dy as an offset added to them before they are
  // stored.
  void Register(RxDynamicResource* resource, std::vector<RxIntRect> rects, int32_t dx = 0, int32_t dy = 0) {
    RxRenderContext::DynamicRenderInfoList infos;
    for (const RxIntRect& rect : rects) {
      RxRenderContext::DynamicRenderInfo info;
      info.resource = resource;
      info.rect = rect;
      infos.push_back(info);
    }
    // From this thread: re-posted to the runner.
    m_gc->RegisterDynamicResources(infos, dx, dy);
    ASSERT_TRUE(DrainSharedRunner());
  }
  // Tracks one item of a sub-resource: the index tells the items of the same font apart.
  void RegisterItem(RxDynamicSubResource* resource, uint32_t item, const RxIntRect& rect) {
    RxRenderContext::DynamicRenderInfoList infos(1);
    infos[0].subResource = resource;
    infos[0].subResourceIndex = item;
    infos[0].rect = rect;
    m_gc->RegisterDynamicResources(infos, 0, 0);
    ASSERT_TRUE(DrainSharedRunner());
  }
  std::list<RxIntRect> Stored(RxDynamicResource* resource) {
    std::list<RxIntRect> rects;
    OnRunner([&] { rects = m_gc->GetResourceRectsForTesting(resource); });
    return rects;
  }
  void Notify(FakeResource& resource, bool needUpdate, bool deleted) {
    // Plays the resource on the runner, calling back the client that registration left in it.
    OnRunner([&] { resource.client->OnResourceUpdate(&resource, needUpdate, deleted); });
  }

  void SetUp() override {
    RxGraphicsContextRemoteTest::SetUp();
    // With a client in place, dirty rectangles go out instead of being merged to wait for a first
    // client.
    m_gc->SetClient(&m_client);
  }
};

TEST_F(RxGraphicsContextResourceTest, DistantRectanglesStayApartAndNeighboursMerge) {
  FakeResource& far = m_image;
  FakeResource& near = m_other;
  Register(&far, {RxIntRect(0, 0, 10, 10), RxIntRect(1000, 1000, 10, 10)});
  // These two share the edge at x = 10, so they merge into (0, 0, 20, 10). The pair above is far
  // apart and stays as two, which avoids repainting the large area between them.
  Register(&near, {RxIntRect(0, 0, 10, 10), RxIntRect(10, 0, 10, 10)});
  Notify(far, true, false);
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 10, 10), RxIntRect(1000, 1000, 10, 10)}), Delivered(2));
  m_client.rects.clear();
  Notify(near, true, false);
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 20, 10)}), Delivered(1));
  m_client.rects.clear();
  // Without need-update nothing is redrawn.
  Notify(near, false, false);
  // A count of 0 is met at once, so this runs the main loop to idle and shows that nothing came.
  EXPECT_TRUE(Delivered(0).empty());
}

TEST_F(RxGraphicsContextResourceTest, CoveredRectanglesAreNotStoredAgain) {
  FakeResource& image = m_image;
  Register(&image, {RxIntRect(0, 0, 100, 100), RxIntRect(10, 10, 20, 20), RxIntRect(0, 0, 100, 100)});
  EXPECT_EQ((std::list<RxIntRect>{RxIntRect(0, 0, 100, 100)}), Stored(&image));
  // The resource is registered with for each of the three records, even though one rectangle is
  // stored. The number of registrations therefore says nothing about the number of rectangles.
  EXPECT_EQ(3, image.registered);
  // The offset moves records before they are compared.
  Register(&image, {RxIntRect(0, 0, 10, 10)}, 200, 300);
  // Unmoved, the small rectangle would lie inside the 100 by 100 one and be skipped. Shifted to
  // (200, 300) it is new and gets stored.
  EXPECT_EQ((std::list<RxIntRect>{RxIntRect(0, 0, 100, 100), RxIntRect(200, 300, 10, 10)}), Stored(&image));
}

TEST_F(RxGraphicsContextResourceTest, UnregisteringInARectangleKeepsWhatOnlyOverlaps) {
  FakeResource& image = m_image;
  Register(&image, {RxIntRect(10, 10, 20, 20), RxIntRect(40, 40, 20, 20)});
  // The first rectangle ends at 30 and lies wholly inside, so it goes. The second reaches 60, past
  // the edge at 50, so it stays, and the resource remains registered.
  m_gc->UnregisterDynamicResourcesInRect(RxIntRect(0, 0, 50, 50));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ((std::list<RxIntRect>{RxIntRect(40, 40, 20, 20)}), Stored(&image));
  EXPECT_EQ(0, image.unregistered);
  m_gc->UnregisterDynamicResourcesInRect(RxIntRect(0, 0, 100, 100));
  // The repeated call finds no records left and must not unregister the resource a second time.
  m_gc->UnregisterDynamicResourcesInRect(RxIntRect(0, 0, 100, 100));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(1, image.unregistered);
  EXPECT_TRUE(Stored(&image).empty());
}

TEST_F(RxGraphicsContextResourceTest, DeletedNotificationRedrawsThenForgets) {
  FakeResource& image = m_image;
  Register(&image, {RxIntRect(0, 0, 10, 10)});
  // Both flags are set at once: the stored rectangle has to be reported before its record is
  // removed.
  Notify(image, true, true);
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 10, 10)}), Delivered(1));
  EXPECT_TRUE(Stored(&image).empty());
  m_gc->UnregisterAllDynamicResources();
  ASSERT_TRUE(DrainSharedRunner());
  // A resource that is going away hears no unregistration.
  EXPECT_EQ(0, image.unregistered);
}

TEST_F(RxGraphicsContextResourceTest, GlyphItemsAreTrackedSeparately) {
  FakeSubResource& font = m_font;
  RegisterItem(&font, 65, RxIntRect(0, 0, 10, 10));
  RegisterItem(&font, 65, RxIntRect(1000, 1000, 10, 10));
  RegisterItem(&font, 66, RxIntRect(10, 0, 10, 10));
  OnRunner([&] { font.client->OnSubResourceUpdate(&font, 65, true, false); });
  EXPECT_EQ((std::vector<RxIntRect>{RxIntRect(0, 0, 10, 10), RxIntRect(1000, 1000, 10, 10)}), Delivered(2));
  // Unknown items are ignored.
  OnRunner([&] { font.client->OnSubResourceUpdate(&font, 67, true, false); });
  // Both rectangles near the origin are removed. Item 66 loses its last one and is unregistered,
  // while item 65 still has the one at (1000, 1000) and is not.
  m_gc->UnregisterDynamicResourcesInRect(RxIntRect(0, 0, 30, 30));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(std::vector<uint32_t>{66}, font.unregisteredItems);
  std::list<RxIntRect> left;
  OnRunner([&] { left = m_gc->GetSubResourceRectsForTesting(&font, 65); });
  EXPECT_EQ((std::list<RxIntRect>{RxIntRect(1000, 1000, 10, 10)}), left);
  // A new trace forgets everything, with the all-items form.
  SendTrace(RxIntRect());
  EXPECT_EQ(1, font.unregisteredAll);
  // Starts at a value other than the expected one, so that the zero must come from the query.
  size_t tracked = 1;
  OnRunner([&] { tracked = m_gc->GetTrackedResourceCountForTesting(); });
  EXPECT_EQ(0u, tracked);
}

TEST_F(RxGraphicsContextResourceTest, PatchForgetsOnlyInsideItsDirtyRectangle) {
  // A patch needs a trace to apply to. The trace has to come before the registrations because a
  // new trace forgets them all.
  SendTrace(RxIntRect());
  FakeResource& inside = m_image;
  FakeResource& outside = m_other;
  Register(&inside, {RxIntRect(0, 0, 10, 10)});
  Register(&outside, {RxIntRect(100, 100, 10, 10)});
  SendPatch(RxIntRect(0, 0, 50, 50));
  // The resource at (0, 0) lies inside the patch's 50 by 50 rectangle and loses its only record;
  // the one at (100, 100) lies outside and keeps its registration.
  EXPECT_EQ(1, inside.unregistered);
  EXPECT_EQ(0, outside.unregistered);
}

TEST_F(RxGraphicsContextResourceTest, NotificationAfterTheContextWentIsIgnored) {
  FakeResource& image = m_image;
  Register(&image, {RxIntRect(0, 0, 10, 10)});
  // Removes the client while the context is still there, and TearDown copes with m_gc being null
  // at the end.
  m_gc->SetClient(nullptr);
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  // The context's last reference goes on the runner; a notification queued
  // in the same task finds the client detached.
  OnRunner([&] {
    m_gc = nullptr;
    // The pointer was stored at registration and must still be callable here, after the context
    // has let go.
    image.client->OnResourceUpdate(&image, true, false);
  });
  ASSERT_TRUE(DrainSharedRunner());
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(m_client.rects.empty());
}

}  // namespace
}  // namespace quorvex
