// Embedded and external objects: their bridges (answered messages, parent
// frames found late, will-delete), the embedded-object view (placement,
// acceleration budget, background, badge) and the YUV bitmap view.

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/net/HostAddr.h"
#include "base/system/FileSystem.h"
#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserEmbeddedObjectView.h"
#include "clientlib/ZRBrowserPDFView.h"
#include "clientlib/ZRRxEmbeddedObjectBridge.h"
#include "clientlib/ZRRxExternalObjectBridge.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "clientlib/ZRYuvBitmapView.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Notify.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObjectCG.h"
#include "testing/fakes/LogCapture.h"
#include "testing/render/RemoteElements.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/FrameViewFixture.h"
#include "tests/remote/RxEmbeddedObjectTestSupport.h"
#include "tests/remote/RxTestSupport.h"

namespace talvo {
namespace {

using platform::Rect;
using platform::ui::View;
using quorvex::GxYuvBitmap;
using quorvex::RxEmbeddedObjectBridge;
using quorvex::RxEmbeddedObjectRemote;
using quorvex::RxExternalObjectBridge;
using quorvex::ZRRxEmbeddedObjectBridgeDelegate;
using quorvex::ZRRxExternalObjectBridgeDelegate;

constexpr uint32_t kMain = 1001;
constexpr uint32_t kLate = 1003;
constexpr uint32_t kNever = 1004;

// The pixel at (x, y) as 0xAARRGGBB (premultiplied).
uint32_t PixelAt(const platform::Image& image, int x, int y) {
  uint32_t p;
  std::memcpy(&p, image.Data() + size_t(y) * image.BytesPerRow() + size_t(x) * 4, 4);
  return p;
}

// The lines of the parent-frame lookup in a capture.
int CountLines(const testing_support::LogCapture& log, const std::string& part) {
  int n = 0;
  for (const std::string& line : log.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

// A view answering the messages of its mask and recording them.
class RecordingEmbeddedView final : public platform::Object, public ZRRxEmbeddedObjectBridgeDelegate {
 public:
  explicit RecordingEmbeddedView(uint32_t answered) : m_answered(answered) {}
  uint32_t AnsweredMessages() const override { return m_answered; }
  void OnRxEmbeddedObjectDidCreate(RxEmbeddedObjectRemote*) override { calls.push_back("create"); }
  void OnRxEmbeddedObjectDidSetParentFrame(RxEmbeddedObjectRemote*, quorvex::RepFrame* f) override {
    calls.push_back("parent " + std::to_string(f ? f->GetObjectId() : 0));
  }
  void OnRxEmbeddedObjectDidSetFrameRect(RxEmbeddedObjectRemote*, const Rect& r) override { calls.push_back("frame " + R(r)); }
  void OnRxEmbeddedObjectDidSetVisible(RxEmbeddedObjectRemote*, bool v) override { calls.push_back(v ? "visible 1" : "visible 0"); }
  void OnRxEmbeddedObjectDidSetZIndex(RxEmbeddedObjectRemote*, uint32_t z) override { calls.push_back("z " + std::to_string(z)); }
  void OnRxEmbeddedObjectDidSetClipRect(RxEmbeddedObjectRemote*, const Rect& r) override { calls.push_back("clip " + R(r)); }
  void OnRxEmbeddedObjectDidSetTransparent(RxEmbeddedObjectRemote*, bool t) override { calls.push_back(t ? "transparent 1" : "transparent 0"); }
  void OnRxEmbeddedObjectDidSetOpacity(RxEmbeddedObjectRemote*, float a) override { calls.push_back("opacity " + std::to_string(a)); }
  void OnRxEmbeddedObjectNeedUpdateInRect(RxEmbeddedObjectRemote*, const Rect& r) override { calls.push_back("update " + R(r)); }
  void OnRxEmbeddedObjectWillDelete(RxEmbeddedObjectRemote*) override { calls.push_back("delete"); }
  void OnRxEmbeddedObjectDidUpdateContent(RxEmbeddedObjectRemote*, const quorvex::SmartPointer<GxYuvBitmap>& frame,
                                          const quorvex::SmartPointer<GxYuvBitmap>& mask) override {
    calls.push_back(std::string("content ") + (frame ? "frame" : "null") + (mask ? " mask" : " null"));
  }
  void OnRxEmbeddedObjectBeginNetworkSlow(RxEmbeddedObjectRemote*) override { calls.push_back("slow"); }
  void OnRxEmbeddedObjectEndNetworkSlow(RxEmbeddedObjectRemote*) override { calls.push_back("fast"); }

  static std::string R(const Rect& r) {
    char text[96];
    std::snprintf(text, sizeof(text), "%.0f,%.0f,%.0f,%.0f", r.x, r.y, r.width, r.height);
    return text;
  }
  std::vector<std::string> calls;

 private:
  uint32_t m_answered;
};

class RecordingExternalView final : public platform::Object, public ZRRxExternalObjectBridgeDelegate {
 public:
  explicit RecordingExternalView(uint32_t answered) : m_answered(answered) {}
  uint32_t AnsweredMessages() const override { return m_answered; }
  void OnRxExternalObjectDidSetParentFrame(quorvex::RxExternalObjectRemote*, quorvex::RepFrame* f) override {
    calls.push_back("parent " + std::to_string(f ? f->GetObjectId() : 0));
  }
  void OnRxExternalObjectDidSetFocused(quorvex::RxExternalObjectRemote*, bool) override { calls.push_back("focus"); }
  std::vector<std::string> calls;

 private:
  uint32_t m_answered;
};

// Frame views of the fake session bound to the rendering context, so that
// replicated frames are found by id.
class ObjectTest : public FrameViewTest {
 protected:
  void SetUp() override {
    FrameViewTest::SetUp();
    quorvex::RxContext::Instance()->ResetForTesting();
    quorvex::RxContext::Instance()->InitRemote(m_context.get(), quorvex::HostAddr(), {},
                                               quorvex::FileSystem::PathString(), 0);
  }
  void TearDown() override {
    quorvex::RxContext::Instance()->ResetForTesting();
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    FrameViewTest::TearDown();
  }
  void Advance(double seconds) { m_app->env.Advance(seconds); }
};

// Only the messages a view answers reach it, rectangles as floats of the
// engine's integers, a null mask as null; nothing after will-delete, which
// lets the view go.
TEST_F(ObjectTest, TheEmbeddedBridgeSendsOnlyAnsweredMessages) {
  using D = ZRRxEmbeddedObjectBridgeDelegate;
  struct Case {
    uint32_t answered;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {D::kAllMessages,
       {"create", "frame -5,7,2147483648,3", "visible 0", "z 4294967295", "clip 1,2,3,4", "transparent 1",
        "opacity 0.250000", "update 0,0,10,20", "content frame null", "slow", "fast", "delete"}},
      {D::kDidSetFrameRect | D::kDidUpdateContent, {"frame -5,7,2147483648,3", "content frame null"}},
      {0, {}},
  };
  uint8_t plane[4] = {};
  quorvex::SmartPointer<GxYuvBitmap> frame(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 1, 1, plane, plane, plane, 1, 1, 1, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    auto view = platform::Make<RecordingEmbeddedView>(c.answered);
    // Keeps the bridge past will-delete, to send it more.
    quorvex::SmartPointer<RxEmbeddedObjectBridge> bridge(new RxEmbeddedObjectBridge(view));
    bridge->RxEmbeddedObjectRemoteDidCreate(nullptr);
    bridge->RxEmbeddedObjectRemoteDidSetFrameRect(nullptr, RxIntRect(-5, 7, INT_MAX, 3));
    bridge->RxEmbeddedObjectRemoteDidSetVisible(nullptr, false);
    bridge->RxEmbeddedObjectRemoteDidSetZIndex(nullptr, UINT_MAX);
    bridge->RxEmbeddedObjectRemoteDidSetClipRect(nullptr, quorvex::RxFloatRect(1, 2, 3, 4));
    bridge->RxEmbeddedObjectRemoteDidSetTransparent(nullptr, true);
    bridge->RxEmbeddedObjectRemoteDidSetOpacity(nullptr, 0.25f);
    bridge->RxEmbeddedObjectRemoteNeedUpdate(nullptr, RxIntRect(0, 0, 10, 20));
    bridge->RxEmbeddedObjectRemoteDidUpdateContent(nullptr, frame, nullptr);
    bridge->RxEmbeddedObjectRemoteBeginNetworkSlow(nullptr);
    bridge->RxEmbeddedObjectRemoteEndNetworkSlow(nullptr);
    EXPECT_EQ(view.use_count(), 2);
    bridge->RxEmbeddedObjectRemoteWillDelete(nullptr);
    EXPECT_EQ(view.use_count(), 1);  // the bridge let the view go
    bridge->RxEmbeddedObjectRemoteDidSetVisible(nullptr, true);
    bridge->RxEmbeddedObjectRemoteWillDelete(nullptr);  // once only
    EXPECT_EQ(view->calls, c.expected);
  }
}

// Either bridge with a recording view answering every message but focus.
struct AnyBridge {
  std::function<void(uint32_t)> setParent;
  std::function<void()> willDelete;
  std::function<std::vector<std::string>()> calls;
  std::weak_ptr<platform::Object> view;
};

AnyBridge MakeBridge(bool embedded) {
  AnyBridge b;
  if (embedded) {
    auto view = platform::Make<RecordingEmbeddedView>(ZRRxEmbeddedObjectBridgeDelegate::kAllMessages);
    auto* bridge = new RxEmbeddedObjectBridge(view);
    b.setParent = [bridge](uint32_t id) { bridge->RxEmbeddedObjectRemoteDidSetParentFrame(nullptr, id); };
    b.willDelete = [bridge] { bridge->RxEmbeddedObjectRemoteWillDelete(nullptr); };
    b.calls = [weak = std::weak_ptr<RecordingEmbeddedView>(view)] {
      auto v = weak.lock();
      return v ? v->calls : std::vector<std::string>{};
    };
    b.view = view;
  } else {
    auto view = platform::Make<RecordingExternalView>(ZRRxExternalObjectBridgeDelegate::kAllMessages);
    auto* bridge = new RxExternalObjectBridge(view);
    b.setParent = [bridge](uint32_t id) { bridge->RxExternalObjectRemoteDidSetParentFrame(nullptr, id); };
    b.willDelete = [bridge] { bridge->RxExternalObjectRemoteWillDelete(nullptr); };
    b.calls = [weak = std::weak_ptr<RecordingExternalView>(view)] {
      auto v = weak.lock();
      return v ? v->calls : std::vector<std::string>{};
    };
    b.view = view;
  }
  return b;
}

// A frame that enters the table late is found by one of at most five
// retries a second apart; one never found gives five retry lines and one
// "No more retry"; each parent change counts its own retries.
TEST_F(ObjectTest, ParentFramesFoundLateAreDeliveredAtTheirRetry) {
  struct Case {
    const char* name;
    double appearsAfter;  // < 0: never
    double deliveredAt;   // < 0: never
    int retryLines;
    int lastLines;
  };
  const std::vector<Case> cases = {
      {"already there", 0, 0, 0, 0},
      {"after 2.5 s", 2.5, 3.0, 3, 0},
      {"after 4.9 s", 4.9, 5.0, 5, 0},
      {"never", -1, -1, 5, 1},
  };
  for (bool embedded : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (embedded ? "embedded " : "external ") << c.name);
      testing_support::LogCapture log;
      AnyBridge bridge = MakeBridge(embedded);
      if (c.appearsAfter == 0) MakeFrame(kLate, 0);
      bridge.setParent(kLate);
      double delivered = bridge.calls().empty() ? -1 : 0;
      bool made = c.appearsAfter == 0;
      for (int step = 1; step <= 80 && delivered < 0; ++step) {
        Advance(0.1);
        const double now = step * 0.1;
        if (!made && c.appearsAfter > 0 && now >= c.appearsAfter - 1e-9) {
          MakeFrame(kLate, 0);
          made = true;
        }
        if (!bridge.calls().empty()) delivered = now;
      }
      if (c.deliveredAt < 0) {
        EXPECT_TRUE(bridge.calls().empty());
      } else {
        EXPECT_NEAR(delivered, c.deliveredAt, 1e-6);
        EXPECT_EQ(bridge.calls(), std::vector<std::string>{"parent " + std::to_string(kLate)});
      }
      EXPECT_EQ(CountLines(log, "frameId:3eb not found! Retry after 1 second"), c.retryLines);
      EXPECT_EQ(CountLines(log, "frameId:3eb not found! No more retry"), c.lastLines);
      bridge.willDelete();
      for (auto& frame : m_frames) frame->DeleteRepFrame();
      m_frames.clear();
    }
  }
}

// After five failed retries a later parent change retries again; a newer
// change ends an older one's retries; a retry pending at will-delete does
// nothing and lets the bridge go (LeakSanitizer checks the bridge).
TEST_F(ObjectTest, LaterParentChangesRetryAgainAndWillDeleteEndsRetries) {
  for (bool embedded : {true, false}) {
    SCOPED_TRACE(embedded ? "embedded" : "external");
    testing_support::LogCapture log;
    AnyBridge bridge = MakeBridge(embedded);
    bridge.setParent(kNever);
    Advance(6);
    EXPECT_EQ(CountLines(log, "No more retry"), 1);
    // A later change to a frame that comes after 1.5 s is found.
    bridge.setParent(kLate);
    Advance(1.5);
    MakeFrame(kLate, 0);
    Advance(1);
    EXPECT_EQ(bridge.calls(), std::vector<std::string>{"parent " + std::to_string(kLate)});
    // A change to a missing frame, then one to a present frame: the older
    // lookup's retries end.
    bridge.setParent(kNever);
    bridge.setParent(kLate);
    log.Clear();
    Advance(6);
    EXPECT_EQ(CountLines(log, "not found"), 0);
    EXPECT_EQ(bridge.calls().size(), 2u);
    // A retry pending at will-delete.
    bridge.setParent(kNever);
    bridge.willDelete();
    EXPECT_TRUE(bridge.view.expired());
    log.Clear();
    Advance(2);
    EXPECT_EQ(CountLines(log, "not found"), 0);
    for (auto& frame : m_frames) frame->DeleteRepFrame();
    m_frames.clear();
  }
}

// The document view takes no focus changes, collects the chunks through
// their iterators, and places itself over its frame view's content once the
// frame has a view (leaving it when the frame has none).
TEST_F(ObjectTest, TheDocumentViewCollectsChunksAndPlacesItselfOverItsFrame) {
  Shown& main = Show(kMain);
  auto focusless = platform::Make<RecordingExternalView>(ZRBrowserPDFView::Create()->AnsweredMessages());
  quorvex::SmartPointer<RxExternalObjectBridge> bridge(new RxExternalObjectBridge(focusless));
  bridge->RxExternalObjectRemoteDidSetFocused(nullptr, true);
  EXPECT_TRUE(focusless->calls.empty());
  bridge->RxExternalObjectRemoteWillDelete(nullptr);

  auto document = std::dynamic_pointer_cast<ZRBrowserPDFView>(
      m_app->App().ViewFactories().CreateRxExternalObjectBridgeView());
  ASSERT_TRUE(document);
  quorvex::SmartPointer<RxExternalObjectBridge> docBridge(new RxExternalObjectBridge(document));
  docBridge->RxExternalObjectRemoteDidCreate(nullptr);
  quorvex::BlockStream stream;
  for (const char* chunk : {"%PDF-1.4\n", "1 0 obj\n"}) {
    ASSERT_TRUE(stream.PushBack(chunk, static_cast<uint32_t>(std::strlen(chunk))));
  }
  quorvex::BlockStream::Iterator it = stream.GetIterator();
  docBridge->RxExternalObjectRemoteDidReceiveData(nullptr, it, 9);
  quorvex::BlockStream::Iterator second = stream.GetIterator();
  uint8_t skip[9];
  second.GetData(skip, 9);
  docBridge->RxExternalObjectRemoteDidReceiveData(nullptr, second, 100);  // no more than is there
  docBridge->RxExternalObjectRemoteDidCompleteData(nullptr);
  EXPECT_TRUE(document->Loaded());
  EXPECT_FALSE(document->Failed());
  std::ifstream stored(document->FilePath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "%PDF-1.4\n1 0 obj\n");

  docBridge->RxExternalObjectRemoteDidSetFrameRect(nullptr, RxIntRect(10, 20, 300, 400));
  docBridge->RxExternalObjectRemoteDidSetParentFrame(nullptr, kMain);
  EXPECT_EQ(document->Parent(), main.view->ContentView());
  EXPECT_EQ(main.view->ContentView()->Children().back(), document);  // overlapping: in front
  EXPECT_EQ(document->Frame(), Rect(10, 20, 300, 400));
  // A frame without a view: the document leaves.
  MakeFrame(kLate, kMain);
  docBridge->RxExternalObjectRemoteDidSetParentFrame(nullptr, kLate);
  EXPECT_FALSE(document->Parent());
  docBridge->RxExternalObjectRemoteWillDelete(nullptr);
}

// A document of the fake session reaches the application object's document
// view through the one bridge: the server's name (made safe) names its file
// at the first chunk, a chunk larger than the view's copy piece arrives
// whole and in order, and the view places itself over its frame's view.
TEST_F(ObjectTest, ADocumentOfTheSessionIsStoredUnderItsServerNameThroughTheBridge) {
  namespace packages = testing_support::element_packages;
  Shown& main = Show(kMain);
  constexpr uint32_t kDocument = 0x5100;
  ASSERT_TRUE(m_context->Announce(kDocument, PackValue(1012)));
  ASSERT_TRUE(quorvex::DrainSharedRunner());
  auto object = quorvex::RxContext::Instance()->GetObject<quorvex::RxExternalObjectRemote>(kDocument);
  ASSERT_TRUE(object);
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return object->GetDelegate() != nullptr; },
                                                 std::chrono::milliseconds(10000)));
  auto* bridge = dynamic_cast<RxExternalObjectBridge*>(object->GetDelegate());
  ASSERT_TRUE(bridge);
  auto* document = dynamic_cast<ZRBrowserPDFView*>(bridge->View());
  ASSERT_TRUE(document);
  std::shared_ptr<ZRBrowserPDFView> held = document->Self<ZRBrowserPDFView>();

  const std::string first = "%PDF-1.4\n";
  std::string second(70000, 'x');  // more than one 64 KiB piece
  second.back() = 'y';
  for (const auto& package : {packages::FileName("../../report.pdf"), packages::FileChunk(first),
                              packages::FileChunk(second), packages::Bytes{1}}) {
    ASSERT_TRUE(m_context->DeliverPackage(kDocument, package));
  }
  ASSERT_TRUE(quorvex::DrainSharedRunner());
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return held->Loaded(); }, std::chrono::milliseconds(10000)));
  EXPECT_FALSE(held->Failed());
  EXPECT_EQ(std::filesystem::path(held->FilePath()).filename(), "report.pdf");
  std::ifstream stored(held->FilePath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), first + second);

  bridge->RxExternalObjectRemoteDidSetParentFrame(object.get(), kMain);
  EXPECT_EQ(held->Parent(), main.view->ContentView());
  // The session deletes the element: the view leaves with its bridge.
  object = nullptr;
  ASSERT_TRUE(m_context->DeleteRemote(kDocument));
  ASSERT_TRUE(quorvex::DrainSharedRunner());
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return !held->Parent(); }, std::chrono::milliseconds(10000)));
  // Nothing else holds the view; its file goes with it.
  const std::string path = held->FilePath();
  std::weak_ptr<ZRBrowserPDFView> weak = held;
  held.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Embedded objects of the fake session whose bridges and views the
// application object's factory made.
class EmbeddedViewTest : public ObjectTest {
 protected:
  struct Obj {
    quorvex::SmartPointer<RxEmbeddedObjectRemote> object;
    RxEmbeddedObjectBridge* bridge = nullptr;
    std::shared_ptr<ZRBrowserEmbeddedObjectView> view;
  };

  void SetUp() override {
    ObjectTest::SetUp();
    // The application object's embedded-object factory, whatever an
    // earlier test of the process registered.
    quorvex::RxEmbeddedObjectRemote::SetDelegateFactory(m_app->App().ViewFactories().EmbeddedObjectFactory());
    m_activeBefore = ZRBrowserEmbeddedObjectView::ActiveViewCount();
  }
  void TearDown() override {
    for (auto& [id, obj] : m_objects) EXPECT_TRUE(m_context->DeleteRemote(id));
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    platform::RunLoop::Main().RunUntilIdle();
    m_objects.clear();
    EXPECT_EQ(ZRBrowserEmbeddedObjectView::ActiveViewCount(), m_activeBefore);
    EXPECT_EQ(ZRBrowserEmbeddedObjectView::AcceleratedViewCount(), 0u);
    quorvex::RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
    ObjectTest::TearDown();
  }

  Obj& Make(uint32_t id, bool vp8 = true) {
    EXPECT_TRUE(m_context->Announce(id, PackValue(1011)));
    EXPECT_TRUE(quorvex::DrainSharedRunner());
    Obj obj;
    obj.object = quorvex::RxContext::Instance()->GetObject<RxEmbeddedObjectRemote>(id);
    EXPECT_TRUE(obj.object);
    EXPECT_TRUE(platform::RunLoop::Main().RunUntil([&] { return obj.object->GetDelegate() != nullptr; },
                                                   std::chrono::milliseconds(10000)));
    if (vp8) obj.object->UpdateCodecType(quorvex::kCodecTypeVP8);
    obj.bridge = dynamic_cast<RxEmbeddedObjectBridge*>(obj.object->GetDelegate());
    EXPECT_TRUE(obj.bridge);
    auto* view = dynamic_cast<ZRBrowserEmbeddedObjectView*>(obj.bridge->View());
    EXPECT_TRUE(view);
    obj.view = view->Self<ZRBrowserEmbeddedObjectView>();
    m_objects.emplace_back(id, obj);
    return m_objects.back().second;
  }
  static void Place(Obj& o, int x, int y, int w, int h) {
    o.bridge->RxEmbeddedObjectRemoteDidSetFrameRect(o.object.get(), RxIntRect(x, y, w, h));
  }
  static bool Accelerated(const Obj& o) { return o.view->YuvBitmapView() && o.object->IsUseYuvBitmap(); }

  std::deque<std::pair<uint32_t, Obj>> m_objects;
  size_t m_activeBefore = 0;
};

TEST_F(EmbeddedViewTest, OnlyLargeVisibleVideoIsAccelerated) {
  struct Case {
    const char* name;
    int w, h;
    bool vp8, hidden, accelerated;
    // The codec becomes known after the rectangle, before the next frame.
    bool codecAtNextFrame = false;
  };
  uint32_t id = 3001;
  for (const Case& c : std::vector<Case>{{"99 x 100", 99, 100, true, false, false},
                                         {"100 x 100", 100, 100, true, false, true},
                                         {"still pictures", 300, 300, false, false, false},
                                         {"hidden", 300, 300, true, true, false},
                                         {"codec known at the next frame", 300, 300, false, false, true, true}}) {
    SCOPED_TRACE(c.name);
    Obj& o = Make(id++, c.vp8);
    if (c.hidden) o.bridge->RxEmbeddedObjectRemoteDidSetVisible(o.object.get(), false);
    Place(o, 0, 0, c.w, c.h);
    if (c.codecAtNextFrame) {
      EXPECT_FALSE(Accelerated(o));
      o.object->UpdateCodecType(quorvex::kCodecTypeVP8);
      o.bridge->RxEmbeddedObjectRemoteNeedUpdate(o.object.get(), RxIntRect(0, 0, c.w, c.h));
    }
    EXPECT_EQ(Accelerated(o), c.accelerated);
    if (c.accelerated) {
      EXPECT_EQ(o.view->YuvBitmapView()->Parent(), o.view);
      EXPECT_TRUE(o.view->YuvBitmapView()->Hidden());  // until its first frame
    }
  }
  EXPECT_EQ(ZRBrowserEmbeddedObjectView::AcceleratedViewCount(), 2u);
}

// Sixteen places: a larger newcomer takes the last member's, a smaller one
// stays RGB; hiding an accelerated view gives its place to the largest
// active view without one.
TEST_F(EmbeddedViewTest, SixteenPlacesGoToTheLargestViews) {
  std::vector<Obj*> members;
  for (uint32_t id = 3001; id <= 3016; ++id) {
    members.push_back(&Make(id));
    Place(*members.back(), 0, 0, 200, 200);
    ASSERT_TRUE(Accelerated(*members.back())) << id;
  }
  Obj& smaller = Make(3017);
  Place(smaller, 0, 0, 150, 150);
  EXPECT_FALSE(Accelerated(smaller));
  Obj& larger = Make(3018);
  Place(larger, 0, 0, 300, 300);
  EXPECT_TRUE(Accelerated(larger));
  EXPECT_FALSE(Accelerated(*members.back()));  // the set's last member, not the smallest
  EXPECT_FALSE(members.back()->view->YuvBitmapView());
  EXPECT_EQ(ZRBrowserEmbeddedObjectView::AcceleratedViewCount(), 16u);

  members.front()->bridge->RxEmbeddedObjectRemoteDidSetVisible(members.front()->object.get(), false);
  EXPECT_FALSE(Accelerated(*members.front()));
  EXPECT_TRUE(Accelerated(*members.back()));  // 200 x 200 before the 150 x 150 view
  EXPECT_FALSE(Accelerated(smaller));
  EXPECT_EQ(ZRBrowserEmbeddedObjectView::AcceleratedViewCount(), 16u);

  // A hidden page gives its places up, a shown one takes them back.
  larger.view->SetInActive(false);
  EXPECT_FALSE(Accelerated(larger));
  EXPECT_TRUE(Accelerated(smaller));
  larger.view->SetInActive(true);
  EXPECT_TRUE(Accelerated(larger));

  // A large video whose codec comes after its rectangle takes a place at
  // its next frame only when one is free: a frame evicts no one.
  ASSERT_EQ(ZRBrowserEmbeddedObjectView::AcceleratedViewCount(), 16u);
  Obj& late = Make(3019, false);
  Place(late, 0, 0, 400, 400);
  late.object->UpdateCodecType(quorvex::kCodecTypeVP8);
  late.bridge->RxEmbeddedObjectRemoteNeedUpdate(late.object.get(), RxIntRect(0, 0, 400, 400));
  EXPECT_FALSE(Accelerated(late));
  EXPECT_TRUE(Accelerated(larger));
}

// The first YUV frame stops the RGB drawing and shows the accelerated
// view; a released view's last frame goes to the next accelerated view at
// once, and its picture is drawn until the next RGB frame.
TEST_F(EmbeddedViewTest, YuvFramesGoToTheAcceleratedViewAndSurviveARelease) {
  Obj& o = Make(3001);
  Place(o, 0, 0, 160, 120);
  ASSERT_TRUE(Accelerated(o));
  std::vector<uint8_t> y(160 * 120, 81), u(80 * 60, 90), v(80 * 60, 240);
  quorvex::SmartPointer<GxYuvBitmap> frame(
      new GxYuvBitmap(GxYuvBitmap::kFormatI420, 160, 120, y.data(), u.data(), v.data(), 160, 80, 80, false));
  EXPECT_FALSE(o.view->ReceivedYuvBitmap());
  o.bridge->RxEmbeddedObjectRemoteDidUpdateContent(o.object.get(), frame, nullptr);
  EXPECT_TRUE(o.view->ReceivedYuvBitmap());
  ASSERT_TRUE(o.view->YuvBitmapView());
  EXPECT_FALSE(o.view->YuvBitmapView()->Hidden());
  EXPECT_EQ(o.view->YuvBitmapView()->YuvBitmap().get(), frame.get());
  o.view->YuvBitmapView()->DrawForTesting();

  // The view draws nothing of its own while YUV frames come.
  auto drawn = [&] {
    auto dc = platform::ui::DrawingContext::Begin(platform::Size{160, 120}, false, 1);
    o.view->Draw(dc->Context(), o.view->Bounds());
    return dc->TakeImage();
  };
  EXPECT_EQ(PixelAt(*drawn(), 80, 60) >> 24, 0u);

  o.bridge->RxEmbeddedObjectRemoteDidSetVisible(o.object.get(), false);
  EXPECT_FALSE(o.view->YuvBitmapView());
  EXPECT_FALSE(o.view->ReceivedYuvBitmap());
  // The last picture (studio red) until the object's next RGB frame.
  const uint32_t shown = PixelAt(*drawn(), 80, 60);
  EXPECT_NEAR(int((shown >> 16) & 0xff), 254, 2);
  EXPECT_NEAR(int(shown & 0xff), 0, 2);
  o.bridge->RxEmbeddedObjectRemoteNeedUpdate(o.object.get(), RxIntRect(0, 0, 160, 120));
  EXPECT_EQ(PixelAt(*drawn(), 80, 60) >> 24, 0u);

  o.bridge->RxEmbeddedObjectRemoteDidSetVisible(o.object.get(), true);
  ASSERT_TRUE(o.view->YuvBitmapView());
  EXPECT_EQ(o.view->YuvBitmapView()->YuvBitmap().get(), frame.get());
  EXPECT_FALSE(o.view->YuvBitmapView()->Hidden());
}

// The view draws the object's RGB frame, accelerated or not, until the
// first YUV frame reaches the accelerated view; from then on nothing.
TEST_F(EmbeddedViewTest, RgbDrawingStopsAtTheFirstYuvFrame) {
  Obj& o = Make(3001);
  o.bridge->RxEmbeddedObjectRemoteDidSetVisible(o.object.get(), false);
  Place(o, 0, 0, 160, 120);
  ASSERT_FALSE(Accelerated(o));
  // One RGB frame through the object's pipeline.
  o.object->UpdateContentRect(RxIntRect(0, 0, 160, 120));
  auto encoded = quorvex::embedded_test::Vp8Frames(160, 120, 1, false);
  o.object->DecompressContent(1, quorvex::TickTimestamp(1000), RxIntRect(), encoded[0].release());
  o.object->DecompressContentCompleted(1, quorvex::TickTimestamp(1000));
  auto* drawing = dynamic_cast<quorvex::RxEmbeddedObjectCG*>(o.object.get());
  ASSERT_TRUE(drawing && drawing->HasPlatformImage());
  // Through the kit's layer drawing: a view that draws its picture says so.
  const auto alphaDrawn = [&] {
    auto dc = platform::ui::DrawingContext::Begin(platform::Size{160, 120}, false, 1);
    const bool drew = o.view->DrawLayer(*o.view->Layer(), dc->Context(), o.view->Bounds());
    return drew ? PixelAt(*dc->TakeImage(), 80, 60) >> 24 : 0u;
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool accelerated;
    uint32_t alpha;
  };
  std::vector<uint8_t> y(160 * 120, 81), u(80 * 60, 90), v(80 * 60, 240);
  quorvex::SmartPointer<GxYuvBitmap> frame(
      new GxYuvBitmap(GxYuvBitmap::kFormatI420, 160, 120, y.data(), u.data(), v.data(), 160, 80, 80, false));
  const std::vector<Step> steps = {
      {"hidden", [] {}, false, 255},
      {"shown: accelerated, no YUV frame yet",
       [&] { o.bridge->RxEmbeddedObjectRemoteDidSetVisible(o.object.get(), true); }, true, 255},
      {"the first YUV frame",
       [&] { o.bridge->RxEmbeddedObjectRemoteDidUpdateContent(o.object.get(), frame, nullptr); }, true, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(Accelerated(o), step.accelerated);
    EXPECT_EQ(alphaDrawn(), step.alpha);
  }
}

// Placement in the frame view, z-index, clip, transparency and opacity.
TEST_F(EmbeddedViewTest, TheViewIsPlacedInItsFrameAndFollowsTheObject) {
  Shown& main = Show(kMain);
  Obj& o = Make(3001, false);
  Place(o, 10, 20, 100, 80);
  o.bridge->RxEmbeddedObjectRemoteDidSetParentFrame(o.object.get(), kMain);
  auto container = o.view->ElementView();
  ASSERT_TRUE(container);
  EXPECT_EQ(container->Parent(), main.view->ContentView());
  EXPECT_EQ(o.view->Parent(), container->ContentView());
  EXPECT_EQ(o.view->FrameView(), main.view);
  // Below the graphics view, as an element.
  const auto& children = main.view->ContentView()->Children();
  EXPECT_EQ(children.back(), main.view->RemoteGraphicsView()->AsView());

  // The same z-index does nothing (the container stays where it was put).
  main.view->ContentView()->BringToFront(container);
  o.bridge->RxEmbeddedObjectRemoteDidSetZIndex(o.object.get(), 0);
  EXPECT_EQ(main.view->ContentView()->Children().back(), container);
  o.bridge->RxEmbeddedObjectRemoteDidSetZIndex(o.object.get(), 2);
  EXPECT_EQ(o.view->ZIndex(), 2u);
  EXPECT_EQ(main.view->ContentView()->Children().back(), main.view->RemoteGraphicsView()->AsView());

  // A clip larger than the object, then the object grows: the same clip is
  // applied again and the content shows more.
  o.bridge->RxEmbeddedObjectRemoteDidSetClipRect(o.object.get(), quorvex::RxFloatRect(10, 20, 150, 100));
  EXPECT_EQ(container->ClipRect(), Rect(10, 20, 150, 100));
  const double before = container->ContentView()->Frame().width;
  Place(o, 10, 20, 200, 120);
  o.bridge->RxEmbeddedObjectRemoteDidSetClipRect(o.object.get(), quorvex::RxFloatRect(10, 20, 150, 100));
  EXPECT_EQ(before, 100);
  EXPECT_EQ(container->ContentView()->Frame().width, 150);

  // Transparent: the background shows the page behind; opaque hides it.
  o.bridge->RxEmbeddedObjectRemoteDidSetTransparent(o.object.get(), true);
  EXPECT_FALSE(o.view->BackgroundView()->Hidden());
  EXPECT_FALSE(o.view->Opaque());
  EXPECT_EQ(o.view->BackgroundView()->ObjectId(), 3001u);
  EXPECT_EQ(o.view->BackgroundView()->Parent(), container->ContentView());
  o.bridge->RxEmbeddedObjectRemoteDidSetTransparent(o.object.get(), false);
  EXPECT_TRUE(o.view->BackgroundView()->Hidden());
  o.bridge->RxEmbeddedObjectRemoteDidSetOpacity(o.object.get(), 0.5f);
  EXPECT_EQ(container->Alpha(), 0.5);
  // Touches pass through to the page.
  EXPECT_FALSE(o.view->HitTest({50, 40}, nullptr));
  EXPECT_EQ(o.view->ObjectId(), 3001u);
  EXPECT_FALSE(o.view->IsInSeparatedView());

  // Will-delete takes everything away.
  std::weak_ptr<ZRBrowserElementContainerView> weakContainer = container;
  std::weak_ptr<ZRBrowserEmbeddedObjectView> weakView = o.view;
  container.reset();
  ASSERT_TRUE(m_context->DeleteRemote(3001));
  ASSERT_TRUE(quorvex::DrainSharedRunner());
  platform::RunLoop::Main().RunUntilIdle();
  m_objects.clear();
  EXPECT_TRUE(weakContainer.expired());
  EXPECT_TRUE(weakView.expired());
}

// The network-slow badge fades in over 0.5 s and out again, then hides.
TEST_F(EmbeddedViewTest, TheNetworkSlowBadgeFadesInAndOut) {
  ShownWindow shown = ShowMainWindow();
  Obj& o = Make(3001, false);
  Place(o, 0, 0, 300, 200);
  shown.root->AddChild(o.view);
  o.bridge->RxEmbeddedObjectRemoteBeginNetworkSlow(o.object.get());
  auto badge = o.view->NetworkSlowBadge();
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->Frame(), Rect(8, 8, 180, 45));
  EXPECT_FALSE(badge->Hidden());
  EXPECT_EQ(o.view->Children().back(), badge);
  EXPECT_EQ(badge->Alpha(), 1);  // the model value; the screen fades
  Advance(0.25);
  const double half = badge->Layer()->PresentationState().opacity;
  EXPECT_GT(half, 0.05);
  EXPECT_LT(half, 0.95);
  Advance(0.3);
  EXPECT_EQ(badge->Layer()->PresentationState().opacity, 1);
  // The view tree: the badge over the object, its label filling it.
  const std::string tree = testing_support::ui::DescribeViewTree();
  EXPECT_NE(tree.find("    talvo::ZRBrowserEmbeddedObjectView (0, 0, 300, 200)\n"
                      "      platform::ui::View (8, 8, 180, 45) id=NetworkSlowBadge\n"
                      "        platform::ui::ImageView"),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find("        platform::ui::Label (0, 0, 180, 45)\n"), std::string::npos) << tree;
  o.bridge->RxEmbeddedObjectRemoteEndNetworkSlow(o.object.get());
  EXPECT_FALSE(badge->Hidden());
  Advance(0.6);
  EXPECT_TRUE(badge->Hidden());
  o.view->RemoveFromParent();
}

// Random planes of a frame (and a mask plane) with padded rows.
struct Planes {
  Planes(int w, int h, uint32_t seed) : w(w), h(h) {
    std::mt19937 random(seed);
    y.resize(size_t(w + 3) * h);
    u.resize(size_t((w + 1) / 2 + 2) * ((h + 1) / 2));
    v.resize(u.size());
    a.resize(size_t(w + 5) * h);
    for (auto* plane : {&y, &u, &v, &a})
      for (auto& b : *plane) b = static_cast<uint8_t>(random());
  }
  quorvex::SmartPointer<GxYuvBitmap> Frame() {
    return quorvex::SmartPointer<GxYuvBitmap>(new GxYuvBitmap(GxYuvBitmap::kFormatI420, w, h, y.data(), u.data(),
                                                              v.data(), w + 3, (w + 1) / 2 + 2, (w + 1) / 2 + 2, false));
  }
  quorvex::SmartPointer<GxYuvBitmap> Mask() {
    return quorvex::SmartPointer<GxYuvBitmap>(
        new GxYuvBitmap(GxYuvBitmap::kFormatI420, w, h, a.data(), u.data(), v.data(), w + 5, (w + 1) / 2 + 2,
                        (w + 1) / 2 + 2, false));
  }
  std::vector<uint8_t> Expected(bool withMask) const {
    std::vector<uint8_t> out(size_t(w) * h * 4);
    const int c = (w + 1) / 2 + 2;
    if (withMask)
      libyuv::I420AlphaToARGB(y.data(), w + 3, u.data(), c, v.data(), c, a.data(), w + 5, out.data(), w * 4, w, h, 1);
    else
      libyuv::I420ToARGB(y.data(), w + 3, u.data(), c, v.data(), c, out.data(), w * 4, w, h);
    return out;
  }
  int w, h;
  std::vector<uint8_t> y, u, v, a;
};

// The largest difference of any byte between the picture and expected.
int WorstDifference(const platform::Image& image, const std::vector<uint8_t>& expected, int w, int h) {
  int worst = 0;
  for (int row = 0; row < h; ++row)
    for (int i = 0; i < w * 4; ++i)
      worst = std::max(worst, std::abs(int(image.Data()[size_t(row) * image.BytesPerRow() + i]) -
                                       int(expected[size_t(row) * w * 4 + i])));
  return worst;
}

class YuvViewTest : public ObjectTest {
 protected:
  void TearDown() override {
    ZRYuvBitmapView::SetGlGateForTesting(nullptr);
    m_window = {};
    ObjectTest::TearDown();
  }
  // A view in a shown window, drawing on the fake clock.
  std::shared_ptr<ZRYuvBitmapView> Shown(const Rect& frame, bool transparent = false) {
    if (!m_window.window) m_window = ShowMainWindow();
    auto view = ZRYuvBitmapView::YuvBitmapViewWithFrame(frame, transparent);
    EXPECT_TRUE(view);
    if (!view) return view;
    m_window.root->AddChild(view);
    // The layout asks for GL storage; a refused one is settled (CPU path)
    // after its ten tries.
    view->LayoutNow();
    Advance(ZRYuvBitmapView::kGlAttempts * ZRYuvBitmapView::kGlRetrySeconds + 0.05);
    return view;
  }
  // Two and a half display refreshes: at least one draw tick.
  void Refresh() { Advance(2.5 / ZRYuvBitmapView::kDisplayRate); }
  ShownWindow m_window;
};

// Opaque frames equal libyuv's conversion on the CPU path, masked ones its
// attenuated conversion; the GL path (where built) within 2 per channel.
TEST_F(YuvViewTest, FramesAreConvertedOnTheCpuAndGlPaths) {
  for (bool forceCpu : {true, false}) {
    if (forceCpu) ZRYuvBitmapView::SetGlGateForTesting([] { return false; });
    else ZRYuvBitmapView::SetGlGateForTesting(nullptr);
    for (bool withMask : {false, true}) {
      SCOPED_TRACE(testing::Message() << (forceCpu ? "cpu" : "built-in") << (withMask ? " mask" : ""));
      Planes p(37, 21, withMask ? 2 : 1);
      auto view = Shown(Rect(0, 0, 37, 21));
      view->SetYuvBitmap(p.Frame(), withMask ? p.Mask() : nullptr);
      EXPECT_EQ(view->OpaqueContent(), !withMask);
      // GL storage may take its ten tries first.
      for (int i = 0; i < 12 && view->NeedsUpdate(); ++i) Advance(ZRYuvBitmapView::kGlRetrySeconds);
      ASSERT_FALSE(view->NeedsUpdate());
      ASSERT_TRUE(view->PixelLayer()->Frame());
      const int worst = WorstDifference(*view->PixelLayer()->Frame(), p.Expected(withMask), 37, 21);
      if (view->LastDrawPath() == ZRYuvBitmapView::DrawPath::kCpu) {
        EXPECT_EQ(worst, 0);
      } else {
        EXPECT_EQ(view->LastDrawPath(), ZRYuvBitmapView::DrawPath::kGl);
        EXPECT_LE(worst, 2);
      }
      if (forceCpu) {
        EXPECT_EQ(view->LastDrawPath(), ZRYuvBitmapView::DrawPath::kCpu);
      }
#if TALVO_GL_BUILT_FOR_TESTS
      if (!forceCpu) EXPECT_EQ(view->LastDrawPath(), ZRYuvBitmapView::DrawPath::kGl);
#endif
      view->RemoveFromParent();
    }
  }
}

// Several frames between two draws: the last one is drawn, once; a mask
// makes the view transparent and its absence opaque again; a null frame
// draws nothing and keeps the picture; out of a window nothing is drawn.
TEST_F(YuvViewTest, TheLastFrameIsDrawnAtTheNextTick) {
  ZRYuvBitmapView::SetGlGateForTesting([] { return false; });
  auto view = Shown(Rect(0, 0, 16, 8));
  Planes a(16, 8, 1), b(16, 8, 2), c(16, 8, 3);
  view->SetYuvBitmap(a.Frame());
  view->SetYuvBitmap(b.Frame());
  Refresh();
  EXPECT_EQ(view->FramesDrawn(), 1u);
  EXPECT_EQ(WorstDifference(*view->PixelLayer()->Frame(), b.Expected(false), 16, 8), 0);
  Refresh();
  EXPECT_EQ(view->FramesDrawn(), 1u);  // nothing new

  view->SetYuvBitmap(c.Frame(), c.Mask());
  EXPECT_FALSE(view->OpaqueContent());
  EXPECT_FALSE(view->Opaque());
  Refresh();
  EXPECT_EQ(WorstDifference(*view->PixelLayer()->Frame(), c.Expected(true), 16, 8), 0);
  view->SetYuvBitmap(c.Frame());
  EXPECT_TRUE(view->OpaqueContent());
  EXPECT_TRUE(view->Opaque());
  Refresh();
  EXPECT_EQ(WorstDifference(*view->PixelLayer()->Frame(), c.Expected(false), 16, 8), 0);

  const uint64_t drawn = view->FramesDrawn();
  const auto picture = view->PixelLayer()->Frame();
  view->SetYuvBitmap(nullptr);
  EXPECT_FALSE(view->NeedsUpdate());
  Refresh();
  EXPECT_EQ(view->FramesDrawn(), drawn);
  EXPECT_EQ(view->PixelLayer()->Frame(), picture);

  view->RemoveFromParent();
  view->SetYuvBitmap(a.Frame());
  Refresh();
  EXPECT_EQ(view->FramesDrawn(), drawn);
  m_window.root->AddChild(view);
  Refresh();
  EXPECT_EQ(view->FramesDrawn(), drawn + 1);
}

// Frames whose planes do not fit, and masks of another size, draw nothing
// and are logged once.
TEST_F(YuvViewTest, MalformedFramesAndMasksDrawNothing) {
  ZRYuvBitmapView::SetGlGateForTesting([] { return false; });
  auto view = Shown(Rect(0, 0, 16, 8));
  Planes p(16, 8, 1), other(8, 8, 2);
  testing_support::LogCapture log;
  view->SetYuvBitmap(p.Frame(), other.Mask());
  Refresh();
  quorvex::SmartPointer<GxYuvBitmap> narrow(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 16, 8, p.y.data(), p.u.data(),
                                                            p.v.data(), 4, 8, 8, false));
  view->SetYuvBitmap(narrow);
  Refresh();
  EXPECT_EQ(view->FramesDrawn(), 0u);
  EXPECT_EQ(CountLines(log, "nothing drawn"), 1);
}

// GL storage that cannot be made is tried ten times 100 ms apart, then the
// CPU path draws.
TEST_F(YuvViewTest, GlStorageIsTriedTenTimesThenTheCpuDraws) {
  int tries = 0;
  ZRYuvBitmapView::SetGlGateForTesting([&tries] {
    ++tries;
    return false;
  });
  testing_support::LogCapture log;
  m_window = ShowMainWindow();
  auto view = ZRYuvBitmapView::YuvBitmapViewWithFrame(Rect(0, 0, 16, 8), false);
  m_window.root->AddChild(view);
  Planes p(16, 8, 1);
  view->SetYuvBitmap(p.Frame());
  Refresh();
#if TALVO_GL_BUILT_FOR_TESTS
  EXPECT_EQ(view->FramesDrawn(), 0u);
#endif
  for (int i = 0; i < 12; ++i) Advance(ZRYuvBitmapView::kGlRetrySeconds);
  Refresh();
#if TALVO_GL_BUILT_FOR_TESTS
  EXPECT_EQ(tries, ZRYuvBitmapView::kGlAttempts);
  EXPECT_EQ(CountLines(log, "retry GLES layer allocation"), ZRYuvBitmapView::kGlAttempts - 1);
#else
  EXPECT_EQ(tries, 0);  // no GL path: the CPU draws at once
#endif
  EXPECT_EQ(view->FramesDrawn(), 1u);
  EXPECT_EQ(view->LastDrawPath(), ZRYuvBitmapView::DrawPath::kCpu);
}

// No view is made in the background; the snapshot has the truncated size.
TEST_F(YuvViewTest, NoViewInTheBackgroundAndSnapshotsOfWholePixels) {
  testing_support::LogCapture log;
  (void)AppState::SharedInstance();
  platform::NotificationHub::Default()->Post(platform::ui::notify::kApplicationDidEnterBackground);
  EXPECT_FALSE(ZRYuvBitmapView::YuvBitmapViewWithFrame(Rect(0, 0, 10, 10), false));
  EXPECT_TRUE(log.Contains("WARNING! Can not create ZRYuvBitmapView instance because app is in background."));
  platform::NotificationHub::Default()->Post(platform::ui::notify::kApplicationWillEnterForeground);
  ZRYuvBitmapView::SetGlGateForTesting([] { return false; });
  auto view = Shown(Rect(0, 0, 100.7, 50.2));
  ASSERT_TRUE(view);
  Planes p(20, 10, 1);
  view->SetYuvBitmap(p.Frame());
  Refresh();
  auto snap = view->Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Width(), 100);
  EXPECT_EQ(snap->Height(), 50);
}

}  // namespace
}  // namespace talvo
