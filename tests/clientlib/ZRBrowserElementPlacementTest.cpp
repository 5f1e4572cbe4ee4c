// Element views by z-index, element containers, render-layer views in a
// frame view's content, sub-frames in their parent and the content passes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/net/HostAddr.h"
#include "base/system/FileSystem.h"
#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Keyboard.h"
#include "remote/context/RxContext.h"
#include "remote/images/RxImage.h"
#include "testing/render/RemoteElements.h"
#include "tests/clientlib/FrameViewFixture.h"
#include "tests/clientlib/GraphicsViewTestSupport.h"
#include "tests/clientlib/GridTestSupport.h"
#include "tests/remote/RxTestSupport.h"

namespace talvo {
namespace {

using platform::Point;
using platform::Rect;
using platform::ui::View;
using quorvex::RxRenderLayerRemote;
using quorvex::RxRenderLayerValues;
namespace vt = quorvex::view_test;

// An element view answering as the test sets it.
class TestElement : public ZRBrowserHTMLElementView {
 public:
  // Builds through platform::Make and then sets the fields, so a test states in one line what the
  // element will answer. The test id is what Order() prints.
  static std::shared_ptr<TestElement> Make(const std::string& name, bool separated = false, uint32_t layer = 0,
                                           Point position = {}) {
    auto view = platform::Make<TestElement>();
    view->SetTestId(name);
    view->SetFrame(Rect(0, 0, 20, 10));
    view->separated = separated;
    // 0 stands for a layer not known yet. A test can set the field later to let the element learn
    // its layer.
    view->layerId = layer;
    // The point the element reports as its place within its render layer; it becomes the frame's
    // origin once the element is moved into the layer's view.
    view->position = position;
    return view;
  }
  bool IsInSeparatedView() const override { return separated; }
  uint32_t RxRenderLayerId() const override { return layerId; }
  Point PositionBasedOnRenderLayer() const override { return position; }

  // These fields are public so that a test can change an answer while the view is already placed,
  // as the test of the waiting element does with layerId.
  bool separated = false;
  uint32_t layerId = 0;
  Point position;

 protected:
  TestElement() = default;
  // Lets platform::Make reach the protected constructor, which keeps the views from being created
  // in another way.
  friend struct platform::ObjectAccess;
};

std::shared_ptr<View> Named(const std::string& name) {
  auto view = View::Create(Rect(0, 0, 10, 10));
  view->SetTestId(name);
  return view;
}

// The children's test ids, back to front ("?" for unnamed).
// A main frame's content starts with its page background, named "?".
std::string Order(const View& parent) {
  // Placement is checked by comparing one string, which covers the order, the number of children
  // and unexpected extra views at once.
  std::string out;
  // Children() runs from back to front, so a name further right in the result is drawn above those
  // to its left.
  for (const auto& child : parent.Children()) {
    if (!out.empty()) out += " ";
    out += child->TestId().empty() ? "?" : child->TestId();
  }
  return out;
}

// ---- Insertion by z-index.

TEST(ElementZIndexTest, ViewsBelowTheAnchorStayInAscendingZIndex) {
  // A carries no z-index and counts as 0, B carries 5. For 3, V goes above A and below B; for 5,
  // the tie puts V above B; for -1, it is lower than A's 0 and V lands at the very back.
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  struct Case {
    const char* what;
    int32_t z;
    std::string order;
  } cases[] = {
      {"between", 3, "A V B anchor"},
      {"equal goes above", 5, "A B V anchor"},
      {"lowest goes to the back", -1, "V A B anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh views for each case, since the z-index is attached to the view and would otherwise
    // carry over to the next case.
    auto parent = Named("P");
    auto a = Named("A"), b = Named("B"), anchor = Named("anchor"), v = Named("V");
    parent->AddChild(a);
    parent->AddChild(b);
    parent->AddChild(anchor);
    b->SetAttached(ZRBrowserViewUtils::kZIndexKey, 5);
    // The result tells whether the view was moved or inserted, not whether the call was valid; the
    // repeated call below returns false for a view already in its place.
    EXPECT_TRUE(ZRBrowserViewUtils::InsertSubviewByZIndex(v, parent, anchor, c.z));
    EXPECT_EQ(Order(*parent), c.order);
    // The z-index is kept on the view itself, where later insertions read it to find their
    // neighbours.
    EXPECT_EQ(ZRBrowserViewUtils::ZIndexOf(*v), c.z);
    // In place already: nothing moves, but the z-index is recorded.
    EXPECT_FALSE(ZRBrowserViewUtils::InsertSubviewByZIndex(v, parent, anchor, c.z));
    EXPECT_EQ(Order(*parent), c.order);
  }
  EXPECT_EQ(env.TearDown(), "");
}

// Covers the calls that leave the order alone, and the transparent backgrounds, which lie among
// the elements without taking part in the z-index search.
TEST(ElementZIndexTest, ReinsertingInPlaceAnAnchorElsewhereAndBackgroundsChangeNothing) {
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  {
    auto parent = Named("P");
    auto a = Named("A"), v = Named("V"), anchor = Named("anchor");
    parent->AddChild(a);
    parent->AddChild(v);
    parent->AddChild(anchor);
    // Its neighbour below (z 0) is already the right one for z 2.
    EXPECT_FALSE(ZRBrowserViewUtils::InsertSubviewByZIndex(v, parent, anchor, 2));
    // Although the call returned false, V now carries 2. Elements inserted later compare
    // themselves with that value, so it has to be recorded even when nothing moves.
    EXPECT_EQ(ZRBrowserViewUtils::ZIndexOf(*v), 2);
    EXPECT_EQ(Order(*parent), "A V anchor");
    // An anchor that is not a child: nothing inserted, the z-index attached.
    auto stranger = Named("S"), w = Named("W");
    // With an anchor outside the parent there is no position to search from, so W stays without a
    // parent and merely gets its z-index.
    EXPECT_FALSE(ZRBrowserViewUtils::InsertSubviewByZIndex(w, parent, stranger, 7));
    EXPECT_EQ(w->Parent(), nullptr);
    EXPECT_EQ(ZRBrowserViewUtils::ZIndexOf(*w), 7);
    // A null view is answered with false as well.
    EXPECT_FALSE(ZRBrowserViewUtils::InsertSubviewByZIndex(nullptr, parent, anchor, 1));
  }
  {
    // A transparent background between two elements is never the neighbour:
    // [A(1) bg(9) B(5) anchor]; V at 3 goes above A, not above the background.
    auto parent = Named("P");
    auto a = Named("A"), b = Named("B"), anchor = Named("anchor"), v = Named("V");
    auto background = ZRTransparentObjectBackgroundView::Create();
    background->SetTestId("bg");
    // -9 is lower than V's 3, so a search downwards that counted the background would stop there
    // and give "A bg V B anchor". Skipping it, the search goes on to A with 1 and puts V directly
    // above A.
    background->SetAttached(ZRBrowserViewUtils::kZIndexKey, -9);
    a->SetAttached(ZRBrowserViewUtils::kZIndexKey, 1);
    b->SetAttached(ZRBrowserViewUtils::kZIndexKey, 5);
    // The background is cast to View because the braces need one common type for their elements to
    // form a list.
    for (const auto& child : {a, std::static_pointer_cast<View>(background), b, anchor}) parent->AddChild(child);
    EXPECT_TRUE(ZRBrowserViewUtils::InsertSubviewByZIndex(v, parent, anchor, 3));
    EXPECT_EQ(Order(*parent), "A V bg B anchor");
    // Its nearest neighbour below skipping the background is B: in place.
    parent->InsertChildAbove(v, b);
    EXPECT_EQ(Order(*parent), "A bg B V anchor");
    EXPECT_TRUE(ZRBrowserViewUtils::InsertSubviewByZIndex(v, parent, anchor, 3));
    EXPECT_EQ(Order(*parent), "A V bg B anchor");
  }
  EXPECT_EQ(env.TearDown(), "");
}

// The base class answers with neutral values: id 0, no layer, the zero point. Code that handles
// elements can therefore ask a plain element view the same questions as a separated one.
TEST(ElementZIndexTest, TheBaseAnswersNothing) {
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  {
    // The inner block ends the view's life before env.TearDown() runs, whose text must come back
    // empty. The tests with container views use the same pattern.
    auto base = ZRBrowserHTMLElementView::Create();
    EXPECT_EQ(base->ObjectId(), 0u);
    EXPECT_FALSE(base->IsInSeparatedView());
    EXPECT_EQ(base->RxRenderLayerId(), 0u);
    EXPECT_EQ(base->PositionBasedOnRenderLayer(), Point());
    EXPECT_FALSE(base->RxRenderLayerRemote());
  }
  EXPECT_EQ(env.TearDown(), "");
}

// ---- Element container.

TEST(ElementContainerTest, ATransformedContainerClipsWithTheInverseTransformedClip) {
  // Traces one container through three clips. The clip comes in the parent's coordinates, the
  // content view's frame is in the container's, and the content offset brings the children back to
  // the parent's.
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  {
    auto container = ZRBrowserElementContainerView::Create(Rect(100, 50, 200, 100));
    EXPECT_EQ(container->FrameOrigin(), (Point{100, 50}));
    container->SetClipRect(Rect(120, 60, 50, 40));
    const auto& content = container->ContentView();
    // The clip's origin less the container's: 120 - 100 = 20 and 60 - 50 = 10. The clip lies
    // wholly inside the container, so its size of 50 by 40 is kept.
    EXPECT_EQ(content->Frame(), Rect(20, 10, 50, 40));
    // The offset equals the clip's origin, so a child whose frame is given in the parent's
    // coordinates appears at the right place without being converted.
    EXPECT_EQ(content->ContentOffset(), (Point{120, 60}));
    // The content reaches to the clip's far corner: 120 + 50 = 170 and 60 + 40 = 100.
    EXPECT_EQ(content->ContentSize(), (platform::Size{170, 100}));
    EXPECT_EQ(container->ContentChangesForTesting(), 1);
    // The same clip again: nothing changes, nobody is told.
    container->SetClipRect(Rect(120, 60, 50, 40));
    // The count stays at 1, which is how the test sees that an equal clip causes no further work.
    EXPECT_EQ(container->ContentChangesForTesting(), 1);
    // Scaled by 2: the clip maps through the inverse before it meets the
    // container's own rectangle: (240, 120, 100, 60) becomes (120, 60, 50, 30).
    container->SetTransform(platform::AffineTransform::MakeScale(2, 2));
    container->SetClipRect(Rect(240, 120, 100, 60));
    // Halved by the inverse, the clip starts at (120, 60) again and is 30 high, so the frame keeps
    // its origin and loses 10 in height compared with the first clip.
    EXPECT_EQ(content->Frame(), Rect(20, 10, 50, 30));
    EXPECT_EQ(content->ContentOffset(), (Point{120, 60}));
    // A transform that cannot be inverted counts as the identity; a clip
    // that is not finite changes nothing.
    container->SetTransform(platform::AffineTransform::MakeScale(0, 2));
    // A horizontal scale of 0 maps different points onto one, so there is no inverse to map the
    // clip with. The container stores the identity in its place.
    EXPECT_TRUE(container->Transform().IsIdentity());
    // Taken after the transform was set, so that changes caused by that call are not put down to
    // the clip below.
    const int changes = container->ContentChangesForTesting();
    // A single NaN coordinate is enough for the whole rectangle to be ignored; the clip set before
    // stays in force.
    container->SetClipRect(Rect(NAN, 0, 10, 10));
    EXPECT_EQ(container->ContentChangesForTesting(), changes);
  }
  EXPECT_EQ(env.TearDown(), "");
}

TEST(ElementContainerTest, ATouchHittingNoContainedViewGoesToTheContainer) {
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  {
    auto container = ZRBrowserElementContainerView::Create(Rect(0, 0, 200, 200));
    // The clip covers the whole container, so the content view starts at (0, 0) and the children's
    // frames can be read directly as hit points.
    container->SetClipRect(Rect(0, 0, 200, 200));
    auto back = Named("back"), front = Named("front");
    back->SetFrame(Rect(10, 10, 50, 50));
    front->SetFrame(Rect(30, 30, 50, 50));
    container->ContentView()->AddChild(back);
    container->ContentView()->AddChild(front);
    // (150, 150) lies in neither child: back ends at 60 and front at 80. The container itself
    // answers, so the touch does not fall through it.
    EXPECT_EQ(container->HitTest((Point{150, 150}), nullptr), container);
    // (70, 70) is past back's edge at 60 but inside front, which spans 30 to 80.
    EXPECT_EQ(container->HitTest((Point{70, 70}), nullptr), front);
    // Where both claim the point the rearmost wins.
    EXPECT_EQ(container->HitTest((Point{40, 40}), nullptr), back);
  }
  EXPECT_EQ(env.TearDown(), "");
}

// ---- Frame views: a session whose rendering context knows the frames and
// layers, so layer views find their frame views.

constexpr uint32_t kMain = 1001;
// The test of partly visible frames also uses kChild + 1, that is 1003, so this value should stay
// free. Frames and layers are objects of one session, hence the separate ranges of ids.
constexpr uint32_t kChild = 1002;
constexpr uint32_t kLayerA = 2001;
constexpr uint32_t kLayerB = 2002;

// Adds a rendering context to the frame view fixture, so that render layers can arrive as session
// objects and be looked up by id. The context and the grid state are shared by the whole process,
// so both are reset before and after each test.
class PlacementTest : public FrameViewTest {
 protected:
  explicit PlacementTest(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x())
      : FrameViewTest(profile) {}

  void SetUp() override {
    // The base goes first because InitRemote below is given the m_context that it provides.
    FrameViewTest::SetUp();
    grid_test::ResetGridState();
    // The layers' views are made and told here, not by the application's
    // bridges (whose views would live until the session deletes the layer).
    RxRenderLayerRemote::SetDelegateFactory(nullptr);
    // A context left initialised by an earlier test would still know that test's objects, so it is
    // emptied before being tied to the new session.
    quorvex::RxContext::Instance()->ResetForTesting();
    quorvex::RxContext::Instance()->InitRemote(m_context.get(), quorvex::HostAddr(), {},
                                               quorvex::FileSystem::PathString(), 0);
  }
  void TearDown() override {
    // The views are told that their layers go while the layers still exist. Clearing m_layers
    // first could leave a view with a layer that is already gone.
    for (auto& view : m_layerViews) view->OnBrowserRenderLayerWillDelete(nullptr);
    m_layerViews.clear();
    m_layers.clear();
    grid_test::ResetGridState();
    // Comes after the references to the layers are dropped and before the base takes down the
    // session that the context was tied to.
    quorvex::RxContext::Instance()->ResetForTesting();
    // Work queued by the reset has to finish before the base's TearDown removes what it may use.
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    FrameViewTest::TearDown();
  }

  // A render layer of the session with a view told of it as its bridge
  // would tell it.
  std::shared_ptr<ZRBrowserRenderLayerView> Layer(uint32_t id, const RxRenderLayerValues& values) {
    // Announces the object with its type, delivers its values, and drains the shared runner so
    // that the object exists with those values before it is looked up by id.
    EXPECT_TRUE(m_context->Announce(id, PackValue(static_cast<int>(quorvex::RxContextType::kRenderLayer))));
    EXPECT_TRUE(m_context->DeliverPackage(id, testing_support::element_packages::Layer(values)));
    EXPECT_TRUE(quorvex::DrainSharedRunner());
    SmartPointer<RxRenderLayerRemote> layer = quorvex::RxContext::Instance()->GetObject<RxRenderLayerRemote>(id);
    EXPECT_TRUE(layer);
    auto view = ZRBrowserRenderLayerView::Create();
    // Gives names such as "L2001", the form in which layer views appear in the strings from
    // Order().
    view->SetTestId("L" + std::to_string(id));
    // The expectation above does not stop the helper, so a failed lookup is reported there and the
    // view is returned without a layer instead of using a null pointer.
    if (layer) {
      view->OnBrowserRenderLayerNeedSeparatedView(layer.get());
      // Keeps a reference for the rest of the test. The tests reach the layer made last as
      // m_layers.back(), so a call that needs it has to come before another Layer().
      m_layers.push_back(layer);
    }
    m_layerViews.push_back(view);
    return view;
  }
  void Update(uint32_t id, const RxRenderLayerValues& values) {
    EXPECT_TRUE(m_context->DeliverPackage(id, testing_support::element_packages::Layer(values)));
    EXPECT_TRUE(quorvex::DrainSharedRunner());
  }
  // Fills in what the placement tests need: the frame the layer belongs to, its rectangle there,
  // and a separation level of 1 unless the caller gives another.
  static RxRenderLayerValues Values(uint32_t frame, RxIntRect rect, int16_t level = 1) {
    RxRenderLayerValues v;
    v.parentFrameId = frame;
    v.rect = rect;
    v.separationLevel = level;
    return v;
  }
  void Name(Shown& shown) {
    // Names the graphics view, the border that matters in Order(): elements belong before "G" and
    // layers after it.
    shown.view->RemoteGraphicsView()->AsView()->SetTestId("G");
  }

  std::vector<SmartPointer<RxRenderLayerRemote>> m_layers;
  std::vector<std::shared_ptr<ZRBrowserRenderLayerView>> m_layerViews;
};

// Builds up one frame's content step by step. Elements are sorted by z-index below the graphics
// view, layers by paint order above it, and each comparison includes the views from the steps
// before.
TEST_F(PlacementTest, ElementsGoBelowTheGraphicsViewAndLayersAboveByPaintOrder) {
  Shown& main = Show(kMain);
  Name(main);
  ZRBrowserFrameView& view = *main.view;
  const View& content = *view.ContentView();
  // Inserted with 0, 5 and 3, so the last one has to be placed between two views that are already
  // there.
  for (auto [name, z] : {std::pair{"E1", 0}, {"E2", 5}, {"E3", 3}}) view.AddSubviewAsHTMLElement(TestElement::Make(name), z);
  EXPECT_EQ(Order(content), "? E1 E3 E2 G");
  // The graphics view in front: a layer goes on top.
  auto one = Layer(kLayerA, Values(kMain, RxIntRect(0, 0, 10, 10)));
  // The second argument is the paint order. With no layer present yet, the view goes directly
  // above the graphics view.
  view.AddSubviewAsRenderLayer(one, 1);
  EXPECT_EQ(Order(content), "? E1 E3 E2 G L2001");
  // Equal paint orders: the later above.
  auto two = Layer(kLayerB, Values(kMain, RxIntRect(0, 0, 10, 10)));
  view.AddSubviewAsRenderLayer(two, 1);
  EXPECT_EQ(Order(content), "? E1 E3 E2 G L2001 L2002");
  // Lower than every layer: directly above the graphics view.
  auto low = ZRBrowserRenderLayerView::Create();
  low->SetTestId("low");
  // 0 is lower than the 1 of both layers present, so the view passes below them, but not below the
  // graphics view.
  view.AddSubviewAsRenderLayer(low, 0);
  EXPECT_EQ(Order(content), "? E1 E3 E2 G low L2001 L2002");
  // Overlapping views go to the front; a layer after them counts them as 0.
  view.AddSubviewAsOverlappingView(Named("O"));
  auto late = ZRBrowserRenderLayerView::Create();
  late->SetTestId("late");
  // From the front, the first view met is O, which counts as 0. The new view's 0 is not lower, so
  // it goes above O and stays on top even though the two layers have the higher paint order 1.
  view.AddSubviewAsRenderLayer(late, 0);
  EXPECT_EQ(Order(content), "? E1 E3 E2 G low L2001 L2002 O late");
  EXPECT_EQ(view.FindRenderLayerViewByObjectId(kLayerB), two);
  EXPECT_EQ(view.FindRenderLayerViewByObjectId(0), nullptr) << "views without a layer answer 0";
  EXPECT_EQ(view.FindRenderLayerViewByObjectId(4444), nullptr);
  // The three elements are returned without the page background, the layers or the overlapping
  // view, and in drawing order, so E1 with z-index 0 comes first.
  const auto elements = view.SubHTMLElements();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0]->TestId(), "E1");
}

TEST_F(PlacementTest, AnElementWaitingForItsLayerMovesInWhenTheLayerViewArrivesAndIsDroppedWhenGone) {
  Shown& main = Show(kMain);
  Name(main);
  ZRBrowserFrameView& view = *main.view;
  // The layer id is not known yet: placed by z-index and remembered.
  auto waiting = TestElement::Make("W", true, 0, (Point{7, 8}));
  auto gone = TestElement::Make("X", true, kLayerA);
  view.AddSubviewAsHTMLElement(waiting, 2);
  view.AddSubviewAsHTMLElement(gone, 1);
  EXPECT_EQ(Order(*view.ContentView()), "? X W G");
  // Both are shown at their z-index in the meantime, X with 1 below W with 2, and are also
  // remembered for the arrival of a layer view.
  EXPECT_EQ(view.PendingPlacementCountForTesting(), 2u);
  // The element learns its layer; the element that left is forgotten.
  waiting->layerId = kLayerA;
  // X leaves its parent while still remembered. The arrival of its layer must not bring it back
  // into the view tree.
  gone->RemoveFromParent();
  auto layerView = Layer(kLayerA, Values(kMain, RxIntRect(0, 0, 100, 100)));
  // Adding the layer's view is what makes the frame view go through the remembered elements, ask
  // each again for its layer id, and move or forget it.
  view.AddSubviewAsRenderLayer(layerView, 1);
  EXPECT_EQ(waiting->Parent(), layerView);
  EXPECT_EQ(Order(*layerView), "W ?") << "below the layer's content";
  // The origin now comes from PositionBasedOnRenderLayer(), which is measured in the layer, no
  // longer from the frame that the element had in the page.
  EXPECT_EQ(waiting->Frame().Origin(), (Point{7, 8}));
  EXPECT_EQ(gone->Parent(), nullptr);
  EXPECT_EQ(view.PendingPlacementCountForTesting(), 0u);
  // An element whose layer view is there goes straight into it.
  auto direct = TestElement::Make("D", true, kLayerA);
  // Inside the layer's view the z-index still decides: D with 5 goes above W with 2, and both stay
  // below the layer's content.
  view.AddSubviewAsHTMLElement(direct, 5);
  EXPECT_EQ(Order(*layerView), "W D ?");
}

// A fixed layer keeps its place in the viewport, so its frame in the page is the viewport's origin
// plus that place. The test moves the viewport in four ways and expects the layer to follow with
// the same distance of 100.
TEST_F(PlacementTest, FixedLayersFollowTheServerViewportAndTheTopMargin) {
  Shown& main = Show(kMain);
  main.frame->serverPrediction = RxIntRect(0, 1000, 320, 480);
  RxRenderLayerValues v = Values(kMain, RxIntRect(0, 500, 320, 50));
  // The 400 here is taken off the rectangle's y of 500, which leaves the 100 checked below as the
  // layer's place in the viewport.
  v.size = RxIntSize(0, 400);
  v.fixedPosition = true;
  auto layerView = Layer(kLayerA, v);
  layerView->OnBrowserRenderLayerDidChangeValues(m_layers.back().get());
  EXPECT_EQ(layerView->PositionBasedOnViewport(), (Point{0, 100}));
  // The viewport's top at 1000 plus 100 gives 1100.
  EXPECT_EQ(layerView->Frame(), Rect(0, 1100, 320, 50));
  EXPECT_EQ(layerView->Parent(), main.view->ContentView()) << "placed by its paint order";
  // The prediction is changed before the message is sent, because the view reads it while handling
  // the message: 1200 + 100 = 1300.
  main.frame->serverPrediction = RxIntRect(0, 1200, 320, 480);
  main.view->OnBrowserFrameDidSetServerViewport(main.frame.get(), Rect(0, 1200, 320, 480));
  EXPECT_EQ(layerView->Frame(), Rect(0, 1300, 320, 50));
  // The layer is fixed, but its length type was not set to the bottom anchor.
  EXPECT_FALSE(main.view->IsAnyRenderLayerFixedAtBottom());
  // A scroll moves it to the predicted viewport at once, before the server
  // answers; so does the keyboard going away.
  main.frame->serverPrediction = RxIntRect(0, 1500, 320, 480);
  // The prediction, now at 1500, is enough for this: no server viewport message is sent before the
  // layer is expected at 1600.
  main.view->DidScroll(*main.view);
  EXPECT_EQ(layerView->Frame(), Rect(0, 1600, 320, 50));
  main.frame->serverPrediction = RxIntRect(0, 900, 320, 480);
  // The notification carries no object and no values; it merely makes the frame view place its
  // fixed layers again, now at 900 + 100 = 1000.
  platform::NotificationHub::Default()->Post(platform::ui::notify::kKeyboardDidHide, nullptr, {});
  EXPECT_EQ(layerView->Frame(), Rect(0, 1000, 320, 50));
}

// A main frame's view whose top margin the test sets.
class MarginFrameView : public ZRBrowserFrameView {
 public:
  static std::shared_ptr<MarginFrameView> Make(quorvex::BrowserPage* page) {
    auto view = platform::Make<MarginFrameView>();
    // Done after construction, with the page passed in and no second argument. The object has to
    // exist as a whole first, so that calls to TopMargin() reach the override.
    view->InitWithPage(page, nullptr);
    return view;
  }
  // Replaces the margin that the frame view would work out itself, so the test can change it
  // between two placements.
  float TopMargin() const override { return margin; }
  float margin = 0;

 protected:
  MarginFrameView() = default;
  friend struct platform::ObjectAccess;
};

TEST_F(PlacementTest, ABottomFixedLayerGrowsByTheFallenTopMarginOverTheZoom) {
  auto view = MarginFrameView::Make(page.get());
  // This frame is made by hand because Show() would create a plain frame view. The test has to
  // connect the view's bridge as the frame's delegate and send did-create and will-delete itself.
  SmartPointer<FakeBrowserFrame> frame(new FakeBrowserFrame(MakeFrame(kMain, 0)));
  frame->delegate = view->BrowserFrameBridge();
  frame->viewport = RxIntRect(0, 0, 320, 480);
  view->BrowserFrameBridge()->OnBrowserFrameDidCreate(frame.get());
  view->OnBrowserFrameDidSetContentSize(frame.get(), platform::Size{2000, 4000});
  // The limits are widened first, so that the zoom of 2 lies inside them. The ASSERT after it
  // stops the test if the zoom was limited, as the expected distance depends on it.
  view->SetZoomLimits(0.25, 3);
  view->SetZoomScale(2);
  ASSERT_EQ(view->ZoomScale(), 2);
  view->margin = 44;
  RxRenderLayerValues v = Values(kMain, RxIntRect(0, 400, 320, 40));
  v.fixedPosition = true;
  // The anchor value is stored in the length type field and needs the cast because it comes from
  // another type's constant. It is what makes the layer count as fixed at the bottom.
  v.lengthType = static_cast<quorvex::CSSLengthType>(quorvex::RxRenderLayer::kAnchoredAtBottom);
  auto layerView = Layer(kLayerA, v);
  layerView->OnBrowserRenderLayerDidChangeValues(m_layers.back().get());
  EXPECT_TRUE(view->IsAnyRenderLayerFixedAtBottom());
  // Taken while the margin is 44, as the starting point for the comparison. The test checks the
  // difference rather than a fixed position.
  const double y = layerView->Frame().y;
  view->margin = 0;
  layerView->UpdateFrameRectByFrameView();
  // The margin falls by 44, which at a zoom of 2 is 44 / 2 = 22 in the page's coordinates.
  EXPECT_DOUBLE_EQ(layerView->Frame().y, y + 22);
  // Tells the bridge before frame and view leave the scope, as the fixture's list of shown frames
  // does not include this one.
  view->BrowserFrameBridge()->OnBrowserFrameWillDelete(frame.get());
}

TEST_F(PlacementTest, HeldBackChangesKeepTheirFlagsAndALayerNoLongerSeparateLeaves) {
  Shown& main = Show(kMain);
  auto layerView = Layer(kLayerA, Values(kMain, RxIntRect(10, 20, 30, 40)));
  RxRenderLayerRemote* layer = m_layers.back().get();
  // While updates are disabled, a change is neither applied nor marked as handled; the flags on
  // the layer are what EnableUpdate() later works from.
  layerView->DisableUpdate();
  layerView->OnBrowserRenderLayerDidChangeValues(layer);
  EXPECT_TRUE(layer->GetChangedFlags().rect);
  // The layer view was not placed either, as placing it is part of applying the changes.
  EXPECT_EQ(layerView->Parent(), nullptr);
  // Applies the change that was held back: clears the rectangle's flag, sets the frame and adds
  // the view to the frame view's content, without a second message.
  layerView->EnableUpdate();
  EXPECT_FALSE(layer->GetChangedFlags().rect);
  EXPECT_EQ(layerView->Frame(), Rect(10, 20, 30, 40));
  EXPECT_EQ(layerView->Parent(), main.view->ContentView());
  // A touch on its empty part passes through.
  EXPECT_EQ(layerView->HitTest((Point{5, 5}), nullptr), nullptr);
  // Taking the view out of its parent also ends the lookup by id, so elements that arrive later
  // will not be put into a hidden view.
  layerView->OnBrowserRenderLayerDontNeedSeparatedView(layer);
  EXPECT_TRUE(layerView->Hidden());
  EXPECT_EQ(layerView->Parent(), nullptr);
  EXPECT_EQ(main.view->FindRenderLayerViewByObjectId(kLayerA), nullptr);
}

// Drawing threads ask for redraws of a layer, but views are touched on the main loop. Requests are
// collected per layer in between, and the test looks at that collection before and after the main
// loop runs.
TEST_F(PlacementTest, RedrawsOfOneLayerFromDrawingThreadsMergeAndReachItsViewMoved) {
  Shown& main = Show(kMain);
  auto layerView = Layer(kLayerA, Values(kMain, RxIntRect(100, 100, 50, 50)));
  layerView->OnBrowserRenderLayerDidChangeValues(m_layers.back().get());
  ASSERT_EQ(layerView->Frame(), Rect(100, 100, 50, 50));
  // A reference of its own, which keeps the layer valid for the threads and for the late update at
  // the end.
  SmartPointer<RxRenderLayerRemote> layer = m_layers.back();
  std::thread one([&] { main.view->UpdateRenderLayer(layer, RxIntRect(100, 100, 20, 20)); });
  std::thread two([&] { main.view->UpdateRenderLayer(layer, RxIntRect(120, 130, 30, 20)); });
  one.join();
  two.join();
  // The count is of layers waiting, not of requests. The two rectangles run from (100, 100) to
  // (120, 120) and from (120, 130) to (150, 150), so their union spans 100 to 150 both ways.
  EXPECT_EQ(main.view->PendingRenderLayerUpdatesForTesting(), 1u) << "merged";
  // Gives the content view its size before the main loop hands over the redraw, so that the area
  // marked there has a tile to fall on.
  layerView->ContentView()->SetFrame(Rect(0, 0, 50, 50));
  // The requests are carried out here, on the main thread; until then the layer view has not seen
  // them.
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(main.view->PendingRenderLayerUpdatesForTesting(), 0u);
  // The united clip (100, 100, 50, 50) moved into the view marks (0, 0, 50, 50).
  const auto& elements = layerView->ContentView()->ActiveGridLayer().Elements();
  ASSERT_FALSE(elements.empty());
  EXPECT_TRUE(elements[0]->Layer()) << "its tile was asked for";
  // A deleted layer's wrapper is dropped.
  main.view->UpdateRenderLayer(layer, RxIntRect(100, 100, 5, 5));
  // The request above is still waiting when the layer's view is released. Carrying it out
  // afterwards must find no view and do nothing.
  layerView->OnBrowserRenderLayerWillDelete(layer.get());
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(layerView->Parent(), nullptr);
}

// ---- Sub-frames in their parent.

TEST_F(PlacementTest, ASubFrameSitsInItsContainerAtItsZIndexClippedAndTransformed) {
  Shown& main = Show(kMain);
  Name(main);
  main.view->AddSubviewAsHTMLElement(TestElement::Make("E9"), 9);
  // z-index 4 places the container below E9, and the transparent attribute gives the frame a
  // background that shows the page behind it.
  Shown& child = Show(kChild, kMain, {{RepFrame::kAttrZIndex, PackValue(4)}, {RepFrame::kAttrTransparent, PackValue(true)}});
  // The rectangle is given twice: once to the session's frame object and once to the view, as the
  // two are told separately in this fixture.
  Deliver(kChild, vt::Kind(RepFrame::kFrameRect) + vt::Rect(40, 60, 200, 100));
  child.view->OnBrowserFrameDidSetFrameRect(child.frame.get(), Rect(40, 60, 200, 100));
  const std::shared_ptr<ZRBrowserElementContainerView> container = child.view->ElementView();
  ASSERT_TRUE(container);
  container->SetTestId("C");
  EXPECT_EQ(Order(*main.view->ContentView()), "? C E9 G");
  EXPECT_EQ(child.view->Parent(), container->ContentView());
  EXPECT_EQ(container->FrameOrigin(), (Point{40, 60}));
  // The frame view keeps the parent's coordinates although it lies inside a container at (40, 60);
  // the content view's offset, equal to the clip's origin, makes up for it.
  EXPECT_EQ(child.view->Frame(), Rect(40, 60, 200, 100));
  // The transparent background lies directly below the frame view.
  const std::shared_ptr<ZRTransparentObjectBackgroundView> background = child.view->BackgroundView();
  ASSERT_TRUE(background);
  EXPECT_EQ(Order(*container->ContentView()), "? ?");
  // Compared by pointer, since both children are unnamed and Order() cannot tell which one is in
  // front.
  EXPECT_EQ(container->ContentView()->Children().front(), background);
  EXPECT_FALSE(background->Hidden());
  EXPECT_EQ(background->ObjectId(), kChild);
  // The background is hidden, not removed, so its place below the frame view is kept.
  child.view->OnBrowserFrameDidSetTransparent(child.frame.get(), false);
  EXPECT_TRUE(background->Hidden());
  // Clipped to what the parent shows of it.
  child.view->OnBrowserFrameDidSetClipRect(child.frame.get(), Rect(40, 60, 200, 50));
  // The clip has the container's own origin, so it starts at (0, 0) inside it; of the frame's
  // height of 100, half is shown.
  EXPECT_EQ(container->ContentView()->Frame(), Rect(0, 0, 200, 50));
  EXPECT_EQ(container->ClipRect(), Rect(40, 60, 200, 50));
  // A new z-index moves the container above the element.
  ASSERT_TRUE(m_context->SetRemoteAttribute(kChild, RepFrame::kAttrZIndex, PackValue(12)));
  platform::RunLoop::Main().RunUntilIdle();
  ASSERT_EQ(child.frame->repFrame->GetZIndex(), 12);
  child.view->OnBrowserFrameDidSetZIndex(child.frame.get(), 12);
  // 12 is above E9's 9, so the container as a whole changes places with the element, and frame
  // view and background move along with it.
  EXPECT_EQ(Order(*main.view->ContentView()), "? E9 C G");
  EXPECT_EQ(container->ContentView()->Children().front(), background);
  // The transform goes to the container; hidden follows the frame.
  child.view->OnBrowserFrameDidSetTransform(child.frame.get(), platform::AffineTransform::MakeScale(0.5, 0.5));
  // The scale is set on the container, so the frame view and the background inside it are
  // transformed together.
  EXPECT_EQ(container->Transform(), platform::AffineTransform::MakeScale(0.5, 0.5));
  child.view->OnBrowserFrameDidSetHidden(child.frame.get(), true);
  EXPECT_TRUE(container->Hidden());
  const auto nested = main.view->NestedHTMLElements();
  // The list holds E9 and the sub-frame's view itself, not its container. The container now lies
  // above E9, so the frame comes second.
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[1], child.view);
  EXPECT_EQ(main.view->SubTransparentBackgrounds().size(), 1u);
  // The frame goes: a second later its container leaves the parent.
  Delete(child);
  // 1.5 seconds of the test's clock take it past the delay of one second after which the container
  // is removed.
  m_app->env.Advance(1.5);
  EXPECT_EQ(container->Parent(), nullptr);
  EXPECT_EQ(Order(*main.view->ContentView()), "? E9 G");
}

// ---- Content passes.

class GridPlacementTest : public PlacementTest {
 protected:
  // The tablet profile is what selects the grid views here. With the phone profile of the base
  // class the frame uses the tiled view, for which content passes do nothing.
  GridPlacementTest() : PlacementTest(platform::DeviceProfile::Tablet2x()) {}
  void SetUp() override {
    PlacementTest::SetUp();
    grid_test::ResetGridState();
  }
  void TearDown() override {
    grid_test::ResetGridState();
    PlacementTest::TearDown();
    // Checked after the base has taken everything down: the count is shared by all grid views, so
    // a tile layer still alive here was kept by something that should be gone.
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
  }
};

// A pass over the main frame's visible area is handed down to its sub-frames, each with the area
// cut to its own rectangle. One frame reaches 100 into view, the other lies far below.
TEST_F(GridPlacementTest, SubFramesGetAPassOnlyForTheirVisiblePart) {
  Shown& main = Show(kMain);
  main.view->OnBrowserFrameDidSetContentSize(main.frame.get(), platform::Size{768, 4000});
  // With a height of 500, zoom 1 and offset 0, the visible part of the page is y from 0 to 500.
  main.view->SetFrame(Rect(0, 0, 768, 500));
  main.view->SetZoomScale(1);
  main.view->SetContentOffset({0, 0});
  Shown& partly = Show(kChild, kMain);
  Shown& invisible = Show(kChild + 1, kMain);
  // This frame spans y from 400 to 600 and so crosses the lower edge at 500; the other starts at
  // 3000.
  partly.view->OnBrowserFrameDidSetFrameRect(partly.frame.get(), Rect(0, 400, 200, 200));
  invisible.view->OnBrowserFrameDidSetFrameRect(invisible.frame.get(), Rect(0, 3000, 200, 200));
  for (Shown* s : {&partly, &invisible}) {
    s->view->OnBrowserFrameDidSetContentSize(s->frame.get(), platform::Size{200, 200});
    // The clip is set to the frame's full rectangle, so that the viewport alone decides what is
    // visible.
    s->view->ElementView()->SetClipRect(s->view->Frame());
  }
  // The setup above may already have caused passes, so the checks compare with these counts.
  const int partlyBefore = partly.view->ContentPassesForTesting();
  const int invisibleBefore = invisible.view->ContentPassesForTesting();
  main.view->UpdateContentInViewport();
  EXPECT_EQ(partly.view->ContentPassesForTesting(), partlyBefore + 1);
  // The visible strip from 400 to 500 in the page becomes 0 to 100 once the frame's own origin is
  // taken off.
  EXPECT_EQ(partly.view->LastContentMaskForTesting(), Rect(0, 0, 200, 100)) << "its visible part, in its frame";
  EXPECT_EQ(invisible.view->ContentPassesForTesting(), invisibleBefore);
  // Scrolling: sub-frames get the zero speed and their mask, too.
  main.view->UpdateContentInViewportWithScrollSpeed({0, 300});
  // One pass more for the visible frame; scrolling with a speed does not bring in the frame that
  // is out of view.
  EXPECT_EQ(partly.view->ContentPassesForTesting(), partlyBefore + 2);
  EXPECT_EQ(invisible.view->ContentPassesForTesting(), invisibleBefore);
}

TEST_F(GridPlacementTest, ALongScrollRefreshesTheWholeViewportOnceASecond) {
  Shown& main = Show(kMain);
  main.view->OnBrowserFrameDidSetContentSize(main.frame.get(), platform::Size{768, 40000});
  const int before = main.view->FullScrollRefreshesForTesting();
  // 3.05 seconds of scroll steps every 50 ms.
  for (int step = 0; step <= 61; ++step) {
    main.view->UpdateContentInViewportWithScrollSpeed({0, 1000});
    m_app->env.Advance(0.05);
  }
  // The first step alone must not count as a refresh, or the difference would be 4.
  EXPECT_EQ(main.view->FullScrollRefreshesForTesting() - before, 3);
}

// The fixture's phone profile gives the frame the tiled graphics view, which handles its own
// drawing. The three calls must return without counting a pass.
TEST_F(PlacementTest, WithTheTiledViewThePassesDoNothingAndActivationSendsTheViewport) {
  Shown& main = Show(kMain);
  const int before = main.view->ContentPassesForTesting();
  main.view->UpdateContentInViewport();
  main.view->UpdateContentInViewportWithScrollSpeed({0, 100});
  main.view->FlushContent();
  EXPECT_EQ(main.view->ContentPassesForTesting(), before);
  const size_t sent = main.frame->viewportsSet.size();
  // Turning inactive sends nothing; the exact count after each of the two calls shows that the one
  // viewport belongs to the activation.
  main.view->SetInActive(false);
  EXPECT_EQ(main.frame->viewportsSet.size(), sent);
  main.view->SetInActive(true);
  EXPECT_EQ(main.frame->viewportsSet.size(), sent + 1);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// ---- A layer's content drawn by its own view, not by the frame's tiles.

constexpr uint32_t kCanvas = 71;

// Adds a graphics context to the session, so that tests can send recorded drawing commands and
// look at the pixels. A frame uses it when shown with its canvas attribute set to kCanvas.
class LayerDrawingTest : public PlacementTest {
 protected:
  explicit LayerDrawingTest(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x())
      : PlacementTest(profile) {}
  void SetUp() override {
    PlacementTest::SetUp();
    // The context has to be known before a frame is shown, since the frame refers to it by this
    // id.
    ASSERT_TRUE(m_context->Announce(kCanvas, PackValue(static_cast<int>(quorvex::RxContextType::kGraphicsContext))));
    ASSERT_TRUE(quorvex::DrainSharedRunner());
  }
  // The frames go, then the session deletes the graphics context, whose
  // detach from its client (the frame view's bridge) runs on the main loop
  // before the rendering context is reset.
  void TearDown() override {
    // A test may have deleted some of its frames already; those no longer have a bridge and are
    // skipped.
    for (Shown& shown : m_shown) {
      if (shown.bridge) Delete(shown);
    }
    EXPECT_TRUE(m_context->DeleteRemote(kCanvas));
    EXPECT_TRUE(quorvex::DrainSharedRunner());
    platform::RunLoop::Main().RunUntilIdle();
    // Moves the clock past the one-second delay after which the containers of deleted sub-frames
    // leave their parents, so they are gone before the base tears down.
    m_app->env.Advance(1.5);
    PlacementTest::TearDown();
  }
  // Builds one package from a leading byte 1, the dirty rectangle, the commands and a closing 0,
  // delivers it to the graphics context and waits until it has been taken in. An empty rectangle
  // sends commands without marking an area.
  void SendTrace(const RxIntRect& dirty, const graphics_view_test::Bytes& commands) {
    quorvex::BlockStream stream;
    // The stream writes just the head of the package; the commands are already bytes and are
    // appended as they are.
    stream << static_cast<uint8_t>(1) << dirty;
    graphics_view_test::Bytes package(stream.GetSize());
    stream.GetIterator().GetData(package.data(), stream.GetSize());
    package.insert(package.end(), commands.begin(), commands.end());
    package.push_back(0);
    ASSERT_TRUE(m_context->DeliverPackage(kCanvas, package));
    // Drains the shared runner, but not the main loop. A test that needs the frame view to have
    // heard of the change has to run the main loop itself.
    ASSERT_TRUE(quorvex::DrainSharedRunner());
  }
};

// The same recorded commands are replayed twice: for the frame's tile, which leaves out what lies
// between the layer's enter and leave commands, and for the layer's own view, which draws nothing
// else.
TEST_F(LayerDrawingTest, ALayerUnderATileIsRedrawnByItsViewAndLeftOutOfTheFramesTile) {
  using namespace graphics_view_test;
  Shown& main = Show(kMain, 0, {{RepFrame::kAttrCanvas, PackValue(static_cast<int32_t>(kCanvas))}});
  ASSERT_TRUE(main.view->RxGraphicsContext());
  main.view->OnBrowserFrameDidSetContentSize(main.frame.get(), platform::Size{256, 256});
  auto layerView = Layer(kLayerA, Values(kMain, RxIntRect(100, 100, 50, 50)));
  // The layer view has to be placed before the commands are sent, so that the replay for the frame
  // finds a separate view for this layer.
  layerView->OnBrowserRenderLayerDidChangeValues(m_layers.back().get());
  ASSERT_EQ(layerView->Parent(), main.view->ContentView());
  // The red block lies wholly between the layer's commands, so a red pixel can come from the layer
  // alone and a blue one from the page alone.
  SendTrace(RxIntRect(0, 0, 256, 256), Concat({FillRect(0, 0, 256, 256, kBlue), EnterLayer(kLayerA, RxIntRect(100, 100, 50, 50)),
                                               FillRect(100, 100, 50, 50, kRed), LeaveLayer()}));
  // The frame's tile (0, 0, 256, 256) shows none of the layer.
  auto graphics = main.view->RemoteGraphicsView()->AsView();
  auto frameTile = Composite(*graphics, 1);
  // (120, 120) lies inside the layer's rectangle of 100 to 150. Blue here means that the layer was
  // left out; the second point, outside it, shows that the tile was drawn at all.
  EXPECT_EQ(PixelAt(*frameTile, 120, 120), kBlue);
  EXPECT_EQ(PixelAt(*frameTile, 20, 20), kBlue);
  // The replay asked for the layer's part, which reaches the layer view at
  // its own origin.
  EXPECT_EQ(main.view->PendingRenderLayerUpdatesForTesting(), 1u);
  // Takes the waiting redraw to the layer's view, which creates the tile layers checked next.
  // Their pixels are not ready until the drawing thread has finished.
  platform::RunLoop::Main().RunUntilIdle();
  const auto& elements = layerView->ContentView()->ActiveGridLayer().Elements();
  ASSERT_FALSE(elements.empty());
  EXPECT_TRUE(elements[0]->Layer());
  // The layer's own view draws only the layer, in tiles painted on the
  // tile-drawing thread.
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  // A second run of the main loop, now that the tiles are painted, so that the finished pictures
  // reach the view.
  platform::RunLoop::Main().RunUntilIdle();
  auto layerPicture = Composite(*layerView->ContentView(), 1);
  // In the layer's own coordinates (20, 20) is the page's (120, 120), and (49, 49) is the last
  // pixel of the 50 by 50 area, so an offset of even one pixel to the wrong side would show.
  EXPECT_EQ(PixelAt(*layerPicture, 20, 20), kRed);
  EXPECT_EQ(PixelAt(*layerPicture, 49, 49), kRed);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// An image still in the server's compressed form until its original is
// asked for.
class CompressedImage : public quorvex::RxImage {
 public:
  CompressedImage(SmartPointer<quorvex::RepObject> object, RxIntSize size)
      : quorvex::RxImage(std::move(object)), m_size(size) {}
  bool IsServerCompressed() const override { return compressed; }
  // Counts the request and at once reports the image as no longer compressed, so a later look at
  // the same image finds nothing left to ask for.
  void RequestOriginalData() override {
    ++requests;
    compressed = false;
  }
  RxIntSize GetSize() const override { return m_size; }
  // Both fields are atomic because the image is created on the socket thread and then used and
  // read from elsewhere.
  std::atomic<bool> compressed{true};
  std::atomic<int> requests{0};

 private:
  RxIntSize m_size;
};

// Two conditions are tested apart from each other: first which images count as large, then the
// zoom from which their full data is requested.
TEST_F(LayerDrawingTest, FullImagesAreAskedForAboveZoom16AndOnlyLargeImagesCount) {
  using namespace graphics_view_test;
  Shown& main = Show(kMain, 0, {{RepFrame::kAttrCanvas, PackValue(static_cast<int32_t>(kCanvas))}});
  main.view->OnBrowserFrameDidSetContentSize(main.frame.get(), platform::Size{320, 480});
  std::vector<SmartPointer<CompressedImage>> images;
  const struct {
    uint32_t id;
    // The first two images have one side of 500 but the other at 128; the third is just 129 on
    // both sides. Large therefore means more than 128 on both sides, not a large area.
    RxIntSize size;
  } made[] = {{51, RxIntSize(128, 500)}, {52, RxIntSize(500, 128)}, {53, RxIntSize(129, 129)}};
  for (const auto& m : made) {
    // The object is announced and given the image type first, so that FindObject() below has
    // something to hand to the image.
    ASSERT_TRUE(m_context->Announce(m.id, PackValue(std::string("test image"))));
    ASSERT_TRUE(m_context->SetRemoteAttribute(m.id, quorvex::RepObject::kTypeAttribute,
                                              PackValue(static_cast<int>(quorvex::RxContextType::kImage))));
    // The images are created on the socket thread, where the session's object is looked up. The
    // lambda fills images by reference, and the code after it relies on that having finished.
    ASSERT_TRUE(m_context->RunOnSocketThread([&] {
      images.push_back(SmartPointer<CompressedImage>(new CompressedImage(m_context->FindObject(m.id), m.size)));
      images.back()->Release();
    }));
  }
  auto draw = [](uint32_t id) {
    return FrameRenderCommand(RenderCommandBody(56).U32(id).FloatRect(0, 0, 5, 5).FloatRect(10, 10, 5, 5).U8(0).U8(2));
  };
  // Neither image passes the size limit, even though both are still compressed.
  SendTrace(RxIntRect(), Concat({draw(51), draw(52)}));
  EXPECT_FALSE(main.view->HasCompressedImagesInViewport()) << "128 on one side is not large";
  // Image 53 takes the place of 52, which is the only difference from the commands before, so the
  // changed answer comes from its size.
  SendTrace(RxIntRect(), Concat({draw(51), draw(53)}));
  EXPECT_TRUE(main.view->HasCompressedImagesInViewport());

  // Switches on the quality compression for the checks that follow. The method belongs to the
  // process-wide context, so it has to be set back at the end of the test.
  quorvex::RxContext::Instance()->SetImageCompressionMethod(quorvex::RxContext::kImageCompressionQuality, "");
  main.view->SetZoomScale(1.6);
  main.view->FinishScrolling();
  // Exactly 1.6 is not enough: the limit itself is excluded, and 1.61 below is the first value
  // tried above it.
  EXPECT_EQ(images[2]->requests, 0);
  main.view->SetZoomScale(1.61);
  main.view->FinishScrolling();
  // images[2] is the 129 by 129 one; it was asked for once, at the end of the second scroll.
  EXPECT_EQ(images[2]->requests, 1);
  SendTrace(RxIntRect(), {});
  // Puts the shared context back to no compression, so that tests running later start without it.
  quorvex::RxContext::Instance()->SetImageCompressionMethod(quorvex::RxContext::kImageCompressionNone, "");
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// A stress test of the hand-over from drawing threads to the main loop, with layers leaving in
// between. Whatever the timing, the queue must end up empty and both views without a parent.
TEST_F(PlacementTest, WrappersFromThreeDrawingThreadsWhileLayersGoAreDroppedCleanly) {
  Shown& main = Show(kMain);
  auto first = Layer(kLayerA, Values(kMain, RxIntRect(0, 0, 50, 50)));
  auto second = Layer(kLayerB, Values(kMain, RxIntRect(0, 100, 50, 50)));
  first->OnBrowserRenderLayerDidChangeValues(m_layers[0].get());
  second->OnBrowserRenderLayerDidChangeValues(m_layers[1].get());
  // Holds the threads back until all three exist, so that they really run at the same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> drawing;
  for (int t = 0; t < 3; ++t) {
    // t is copied, as it changes while the threads are being started. The rest is taken by
    // reference and stays valid because the threads are joined before the test ends.
    drawing.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        // i + t alternates between the two layers, and neighbouring threads start on different
        // ones, so both merging and switching occur. With x from 0 to 39 and a width of 10, the
        // rectangle stays within the layer's 50.
        main.view->UpdateRenderLayer(m_layers[static_cast<size_t>((i + t) % 2)], RxIntRect(i % 40, 0, 10, 10));
      }
    });
  }
  go = true;
  // Runs the main loop again and again while requests come in. The two layers leave by different
  // ways, one deleted and one no longer separate, at a point where requests for them may still be
  // waiting.
  for (int i = 0; i < 50; ++i) {
    platform::RunLoop::Main().RunUntilIdle();
    if (i == 10) first->OnBrowserRenderLayerWillDelete(m_layers[0].get());
    if (i == 20) second->OnBrowserRenderLayerDontNeedSeparatedView(m_layers[1].get());
  }
  for (auto& thread : drawing) thread.join();
  // Comes after the join, since a thread may have asked for a redraw after the last round of the
  // loop above.
  platform::RunLoop::Main().RunUntilIdle();
  // Requests for layers that left must be dropped rather than kept, or the count would not return
  // to zero.
  EXPECT_EQ(main.view->PendingRenderLayerUpdatesForTesting(), 0u);
  EXPECT_EQ(first->Parent(), nullptr);
  EXPECT_EQ(second->Parent(), nullptr);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// ---- Transparent sub-frames: the page behind them, and their redraws.

// What the frame's graphics context draws behind an object up to the
// object's clear-background record (the object-background filter), as one
// direct replay at scale.
platform::RefPtr<platform::Image> DirectObjectBackground(quorvex::RxGraphicsContextCG& gc, uint32_t objectId,
                                                         const RxIntRect& source, double scale) {
  auto dc = platform::ui::DrawingContext::Begin(
      platform::Size{static_cast<double>(source.width), static_cast<double>(source.height)}, false, scale);
  // The info below stores a pointer to this target, so it has to live until DrawContext() has
  // returned.
  quorvex::RxRenderTrace::DrawTarget target;
  // Selects the object-background filter: for the object given in objectId, the replay takes in
  // what was drawn before that object's record and leaves out what came after.
  target.kind = quorvex::RxRenderTrace::DrawTarget::kObjectBackground;
  target.objectId = objectId;
  quorvex::RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = source;
  // The destination starts at (0, 0) with the source's size, which shifts the object's corner to
  // the picture's corner, just as the background view shows it.
  info.destinationRect = RxIntRect(0, 0, source.width, source.height);
  info.target = &target;
  gc.SetShadowOffsetScale(1, -1);
  // The replay has to run between BeginDraw() and EndDraw(), and the picture is taken after both.
  quorvex::RxContext::BeginDraw();
  gc.DrawContext(&dc->Context(), info, nullptr, nullptr);
  quorvex::RxContext::EndDraw();
  return dc->TakeImage();
}

// Compares the view tree's picture of the transparent frame with a single direct replay of the
// same commands. Equality in each pixel shows that tiles, offsets and clip add nothing of their
// own.
TEST_F(LayerDrawingTest, ATransparentSubFrameShowsThePageBehindItAsADirectReplayDoes) {
  using namespace graphics_view_test;
  Shown& main = Show(kMain, 0, {{RepFrame::kAttrCanvas, PackValue(static_cast<int32_t>(kCanvas))}});
  ASSERT_TRUE(main.view->RxGraphicsContext());
  main.view->OnBrowserFrameDidSetContentSize(main.frame.get(), platform::Size{320, 480});
  const Rect place(40, 60, 100, 80);
  // The page: a red block half under the frame, a green one under it, the
  // frame's record, then blue over the frame's place, which is not behind it.
  SendTrace(RxIntRect(0, 0, 320, 480),
            Concat({FillRect(0, 0, 320, 480, kWhite), FillRect(20, 50, 60, 40, kRed), FillRect(100, 100, 20, 20, kGreen),
                    ClearObjectBackground(kChild, place, 40, 60), FillRect(125, 125, 10, 10, kBlue)}));
  // Shown after the commands were sent, so the new background has to be drawn from commands that
  // the main frame's context already holds.
  Shown& child = Show(kChild, kMain, {{RepFrame::kAttrTransparent, PackValue(true)}});
  Deliver(kChild, vt::Kind(RepFrame::kFrameRect) + vt::Rect(40, 60, 100, 80));
  child.view->OnBrowserFrameDidSetFrameRect(child.frame.get(), place);
  // The clip equals the frame's place, so the whole frame is visible and the container's picture
  // has the same size as the direct one.
  child.view->OnBrowserFrameDidSetClipRect(child.frame.get(), place);
  const std::shared_ptr<ZRTransparentObjectBackgroundView> background = child.view->BackgroundView();
  ASSERT_TRUE(background);
  EXPECT_EQ(background->ObjectBoundingBox(), place);
  // The frame's container as the parent shows it after a layout pass: the
  // frame draws nothing, so what shows is the page behind it.
  const std::shared_ptr<ZRBrowserElementContainerView> container = child.view->ElementView();
  ASSERT_TRUE(container);
  // The layout comes first, as it gives the background its size; then drawing is requested for all
  // of it, and the wait lets the drawing thread finish before the picture is taken.
  container->LayoutNow();
  background->DrawInRect(background->Bounds());
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  auto shown = Composite(*container, 2);
  auto direct = DirectObjectBackground(*main.view->RxGraphicsContext(), kChild, RxIntRect(40, 60, 100, 80), 2);
  // The tolerance is 0, so not even a rounding difference between the two ways of drawing is
  // accepted.
  EXPECT_EQ(Differences(*shown, *direct, 0), 0);
  // Scale 2 doubles the coordinates. (10, 10) in the frame is (50, 70) in the page, inside the red
  // block that spans 20 to 80 and 50 to 90.
  EXPECT_EQ(PixelAt(*shown, 2 * 10, 2 * 10), kRed);
  // (65, 45) in the frame is (105, 105) in the page, inside the green block that starts at (100,
  // 100).
  EXPECT_EQ(PixelAt(*shown, 2 * 65, 2 * 45), kGreen);
  EXPECT_EQ(PixelAt(*shown, 2 * 90, 2 * 70), kWhite) << "the blue came after the record";
  // Opaque again: the frame's own white covers the page.
  ASSERT_TRUE(m_context->SetRemoteAttribute(kChild, RepFrame::kAttrTransparent, PackValue(false)));
  platform::RunLoop::Main().RunUntilIdle();
  child.view->OnBrowserFrameDidSetTransparent(child.frame.get(), false);
  EXPECT_TRUE(background->Hidden());
  // The same point that was red before: the page is unchanged, so the white must come from the
  // frame itself.
  EXPECT_EQ(PixelAt(*Composite(*container, 2), 2 * 10, 2 * 10), kWhite);
}

// Runs the drawing tests with the tablet profile's grid views, and checks at the end that their
// tile layers are all gone.
class GridDrawingTest : public LayerDrawingTest {
 protected:
  // The page view is active: its grid views draw what is visible.
  GridDrawingTest() : LayerDrawingTest(platform::DeviceProfile::Tablet2x()) {
    // Set in the constructor because googletest calls SetUp() afterwards, and the page view has to
    // find the attribute when the fixture creates it.
    m_viewAttributes[RepView::kAttrActivated] = PackValue(true);
  }
  void TearDown() override {
    LayerDrawingTest::TearDown();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
  }
};

// One dirty rectangle of the page: the graphics view and the backgrounds of
// both transparent sub-frames change in one update transaction, so their
// tiles leave in one draw transaction (one step of the drawing thread
// paints them all) and show the page as it is now.
TEST_F(GridDrawingTest, ADirtyRectangleReachesTheGraphicsViewAndTwoBackgroundsInOneTransaction) {
  using namespace graphics_view_test;
  // The page view is put into a shown window and told of its page, so that it counts as activated
  // and its grid views draw visible tiles.
  ShownWindow window = ShowMainWindow();
  window.root->AddChild(pageView);
  pageView->BrowserPageBridge()->OnBrowserPageDidCreate(page.get());
  ASSERT_TRUE(pageView->IsActivated());
  Shown& main = Show(kMain, 0, {{RepFrame::kAttrCanvas, PackValue(static_cast<int32_t>(kCanvas))}});
  main.view->OnBrowserFrameDidSetContentSize(main.frame.get(), platform::Size{320, 480});
  const Rect places[] = {Rect(20, 40, 100, 80), Rect(160, 200, 100, 80)};
  // From here on, page is this lambda and hides the fixture's page, which was used a few lines
  // above. It fills the whole page with one colour and then adds the records of both sub-frames,
  // so the fill is behind both.
  auto page = [&](uint32_t color) {
    return Concat({FillRect(0, 0, 320, 480, color), ClearObjectBackground(kChild, places[0], 20, 40),
                   ClearObjectBackground(kChild + 1, places[1], 160, 200)});
  };
  // A first state in white, so that blue pixels later can come from the second set of commands
  // alone.
  SendTrace(RxIntRect(0, 0, 320, 480), page(kWhite));
  std::vector<std::shared_ptr<ZRTransparentObjectBackgroundView>> backgrounds;
  for (uint32_t i = 0; i < 2; ++i) {
    const Rect& r = places[i];
    Shown& child = Show(kChild + i, kMain, {{RepFrame::kAttrTransparent, PackValue(true)}});
    Deliver(kChild + i, vt::Kind(RepFrame::kFrameRect) +
                            vt::Rect(static_cast<int32_t>(r.x), static_cast<int32_t>(r.y),
                                     static_cast<int32_t>(r.width), static_cast<int32_t>(r.height)));
    child.view->OnBrowserFrameDidSetFrameRect(child.frame.get(), r);
    child.view->OnBrowserFrameDidSetClipRect(child.frame.get(), r);
    backgrounds.push_back(child.view->BackgroundView());
    ASSERT_TRUE(backgrounds.back());
  }
  ASSERT_EQ(main.view->SubTransparentBackgrounds().size(), 2u);
  window.window->LayoutNow();
  // Lets the white tiles finish before stepping starts; otherwise they would still be in the queue
  // and be counted with the blue ones.
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());

  // From now on the drawing thread paints just when told to, one draw transaction for each step,
  // which makes the number of transactions visible.
  BackgroundDrawThread::SetSteppingForTesting(true);
  const uint64_t painted = BackgroundDrawThread::PaintedTiles();
  // The dirty area ends at 300 and so covers both sub-frames, the lower of which ends at 200 + 80
  // = 280.
  SendTrace(RxIntRect(0, 0, 320, 300), page(kBlue));
  // The context tells its frame view on the main loop.
  platform::RunLoop::Main().RunUntilIdle();
  // Makes sure that something is waiting to be drawn; without this the idle check after the step
  // would prove nothing.
  ASSERT_FALSE(BackgroundDrawThread::IsIdle());
  ASSERT_TRUE(BackgroundDrawThread::StepForTesting());
  platform::RunLoop::Main().RunUntilIdle();
  // One step emptied the queue, so the tiles of the three views were sent together. Sent
  // separately, they could show the page in two different states for a moment.
  EXPECT_TRUE(BackgroundDrawThread::IsIdle()) << "a second draw transaction waits";
  // At least one tile each for the graphics view and the two backgrounds; the number can be higher
  // when a view needs several tiles.
  EXPECT_GE(BackgroundDrawThread::PaintedTiles() - painted, 3u);
  const auto graphics = main.view->RemoteGraphicsView()->AsView();
  // (10, 10) lies outside both sub-frames, so this pixel belongs to the page alone.
  EXPECT_EQ(PixelAt(*Composite(*graphics, 2), 2 * 10, 2 * 10), kBlue);
  for (const auto& background : backgrounds) {
    // (50, 40) is the centre of a 100 by 80 background. Its blue must have come with the same step
    // as the page's.
    EXPECT_EQ(PixelAt(*Composite(*background, 2), 2 * 50, 2 * 40), kBlue);
  }
  // Stepping is a setting of the drawing thread as a whole. It is switched off before the
  // teardown, which may need the thread to run by itself.
  BackgroundDrawThread::SetSteppingForTesting(false);
  window.window->Hide();
}

}  // namespace
}  // namespace talvo
