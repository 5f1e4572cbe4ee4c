// A graphics context replicated by the independent rendering peer over a
// real client session: the peer encodes the trace and the patch with its own
// render-command encoder; the engine's remote rendering context turns the
// object into a graphics context, applies both, tells its client the dirty
// rectangles and reports each application back to the peer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;
using replication_test::Eventually;
using testing_support::RenderPeerProcess;

constexpr uint32_t kContextId = 0x80000001u;

class Client : public RxGraphicsContextClient {
 public:
  void OnGraphicsContextNeedUpdateInRect(RxGraphicsContextRemote*, const RxIntRect& rect) override {
    rects.push_back(rect);
  }
  void OnGraphicsContextWillDetachClient(RxGraphicsContextRemote*) override {}
  std::vector<RxIntRect> rects;
};

// Runs the function on the "RxContext" runner and waits for it.
bool OnRunner(std::function<void()> function) {
  auto done = std::make_shared<WaitableEvent>(true);
  RxContext::PostClosure(FROM_HERE, [done, function = std::move(function)] {
    function();
    done->Set();
  });
  return done->WaitForTimeout(protocol_test::kTimeoutMs);
}

std::vector<uint32_t> TraceTypes(const SmartPointer<RxGraphicsContextRemote>& context) {
  std::vector<uint32_t> types;
  OnRunner([&] {
    if (!context->GetRenderTrace()) return;
    for (const auto& command : context->GetRenderTrace()->GetCommands()) types.push_back(command->GetType());
  });
  return types;
}

class GraphicsContextPeerTest : public integration_test::RemotePeerSessionTest {
 protected:
  GraphicsContextPeerTest() : RemotePeerSessionTest("talvo-device") {}

  void TearDown() override {
    if (m_gc) m_gc->SetClient(nullptr);
    m_gc = nullptr;
    RemotePeerSessionTest::TearDown();
  }

  // The device's report of an applied update, as the peer decodes it.
  bool PeerSawApplied(int count) {
    return WaitForEvent({"\"event\":\"message\"", "\"kind\":1,", "\"id\":" + std::to_string(kContextId),
                         "{\"key\":1,\"value\":{\"t\":\"i32\",\"v\":" + std::to_string(count) + "}}"});
  }

  SmartPointer<RxGraphicsContextRemote> m_gc;
  Client m_client;
};

TEST_F(GraphicsContextPeerTest, ClientSeesTheTraceAndPatchThePeerSends) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(Command(R"({"cmd":"create","id":2147483649,"priority":20,"type":1002,"attributes":{"0":3}})"));
  ASSERT_TRUE(Command(R"({"cmd":"gc_size","id":2147483649,"width":640,"height":480})"));
  ASSERT_TRUE(Command(R"({"cmd":"gc_trace","id":2147483649,"dirty":[0,0,50,50],"commands":[)"
                      R"(["save"],["enter_render_node",[0,0,50,50],true],["fill_rect",[1,2,3,4]],)"
                      R"(["leave_render_node"],["restore"]]})"));
  ASSERT_TRUE(Eventually([&] {
    m_gc = RxContext::Instance()->GetObject<RxGraphicsContextRemote>(kContextId);
    return m_gc.get() != nullptr;
  }));
  m_gc->SetClient(&m_client);
  ASSERT_TRUE(Eventually([&] { return !m_client.rects.empty(); }));
  EXPECT_EQ(RxIntRect(0, 0, 50, 50), m_client.rects.front());
  EXPECT_EQ((std::vector<uint32_t>{4, 2, 26, 3, 5}), TraceTypes(m_gc));
  EXPECT_EQ(RxIntSize(640, 480), m_gc->GetContentSize());
  EXPECT_EQ(3u, m_gc->GetHostRenderTraceRevision());
  RxRenderTrace::HitTestResult hit;
  ASSERT_TRUE(m_gc->HitTest(RxIntPoint(10, 10), hit));
  EXPECT_EQ(RxIntRect(0, 0, 50, 50), hit.rect);
  EXPECT_TRUE(hit.listensForTouch);
  EXPECT_TRUE(PeerSawApplied(0));

  // The fill becomes a fill and an alpha change.
  ASSERT_TRUE(Command(R"({"cmd":"gc_patch","id":2147483649,"dirty":[0,0,10,10],"operations":[)"
                      R"([2,1,[["fill_rect",[5,5,5,5]],["set_alpha",0.5]]]]})"));
  ASSERT_TRUE(Eventually([&] { return m_client.rects.size() >= 2; }));
  EXPECT_EQ(RxIntRect(0, 0, 10, 10), m_client.rects[1]);
  EXPECT_EQ((std::vector<uint32_t>{4, 2, 26, 29, 3, 5}), TraceTypes(m_gc));
  EXPECT_TRUE(PeerSawApplied(1));
  ASSERT_TRUE(Command("{\"cmd\":\"report\"}"));
  EXPECT_EQ(1u, m_peer.LinesWith({"\"event\":\"report\"", "\"protocol_errors\":[]"}).size());
}

}  // namespace
}  // namespace quorvex
