/*
 * Exercises matrices, insets and views: coordinate conversion, frames under transforms, resizing,
 * pending layout, focus, child order and hit testing. Several tests walk a table of cases, build
 * new views for each one and compare with numbers worked out by hand. Tests that depend on a
 * window, such as those for focus and layout passes, hang their views in the fixture's window.
 * LoggingView writes to a log outside the tree, which shows both who was laid out and in what
 * order.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "platform/ui/Compositor.h"
#include "platform/ui/Insets.h"
#include "platform/ui/Matrix4.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

void ExpectPointNear(Point actual, Point expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
}
void ExpectRectNear(const Rect& actual, const Rect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(Matrix4Test, AffinePartInverseAndRotationSense) {
  Matrix4 m = Matrix4::MakeScale(2, 3).Rotated(0.3).Translated(5, -7);
  EXPECT_TRUE(m.IsAffine());
  Matrix4 round = Matrix4::Concat(m, m.Inverted());
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(round.m[i][j], i == j ? 1 : 0, 1e-12);
  // A quarter turn about z takes +x to +y, as the affine rotation does.
  ExpectPointNear(Matrix4::MakeRotation(std::numbers::pi / 2).Apply({1, 0}), {0, 1});
  AffineTransform a = AffineTransform::MakeRotation(0.7).Translated(3, 4);
  EXPECT_EQ(Matrix4::FromAffine(a).Affine(), a);
  EXPECT_NEAR(Matrix4::MakeScale(2, 3, 4).Determinant(), 24, 1e-12);
  // A turn about the x axis tips the y axis out of the plane, which a 2D affine transform cannot
  // express.
  EXPECT_FALSE(Matrix4::MakeRotation(0.5, 1, 0, 0).IsAffine());
}

TEST(InsetsTest, ApplyShrinksAndNeverGoesNegative) {
  // The insets are top, left, bottom, right: x = 0 + 2, y = 0 + 1, width = 10 - 2 - 4 = 4, height
  // = 10 - 1 - 3 = 6.
  EXPECT_EQ((Insets{1, 2, 3, 4}.Apply(Rect(0, 0, 10, 10))), Rect(2, 1, 4, 6));
  // 10 - 8 - 8 would be -6, so both sizes stop at 0 while the origin still moves by the full
  // inset.
  EXPECT_EQ((Insets{8, 8, 8, 8}.Apply(Rect(0, 0, 10, 10))), Rect(8, 8, 0, 0));
}

class ViewTest : public UiTest {};

TEST_F(ViewTest, ConversionsUnderTransforms) {
  struct Case {
    const char* name;
    Rect parentBounds;
    AffineTransform childTransform;
    Point childPoint;
    // The child's centre is (55, 70) in the parent, and transforms act about it. Scaled by 2, the
    // corner's offset (-25, -30) becomes (-50, -60), so it lies at (5, 10) in the parent and (15,
    // 30) in the root. The quarter turn takes the same offset to (30, -25), which gives (85, 45)
    // and then (95, 65).
    Point inRoot;  // worked out by hand
  } cases[] = {
      {"identity", Rect(0, 0, 200, 100), {}, {0, 0}, {40, 60}},
      {"scaled about the centre", Rect(0, 0, 200, 100), AffineTransform::MakeScale(2, 2), {0, 0}, {15, 30}},
      {"quarter turn", Rect(0, 0, 200, 100), AffineTransform::MakeRotation(std::numbers::pi / 2), {0, 0}, {95, 65}},
      {"parent scrolled by its bounds", Rect(5, 5, 200, 100), {}, {0, 0}, {35, 55}},
      {"translated", Rect(0, 0, 200, 100), AffineTransform::MakeTranslation(3, -4), {10, 10}, {53, 66}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = View::Create(Rect(0, 0, 320, 480));
    auto parent = View::Create(Rect(10, 20, 200, 100));
    // The size stays as it was; a bounds origin of (5, 5) shifts the content back by 5, so (40,
    // 60) becomes (35, 55).
    parent->SetBounds(c.parentBounds);
    auto child = View::Create(Rect(30, 40, 50, 60));
    root->AddChild(parent);
    parent->AddChild(child);
    child->SetTransform(c.childTransform);
    ExpectPointNear(child->Convert(c.childPoint, root.get()), c.inRoot);
    ExpectPointNear(root->Convert(c.inRoot, child.get()), c.childPoint);
    ExpectPointNear(child->ConvertFrom(c.inRoot, root.get()), c.childPoint);
    // Through the parent and back again.
    Point viaParent = child->Convert(c.childPoint, parent.get());
    ExpectPointNear(parent->Convert(viaParent, root.get()), c.inRoot);
  }
}

// Conversions use transforms kept between calls: every kind of change on
// the way to the top is seen by the next one. child sits at (40, 60) of
// its top; the expected places of its origin are worked out by hand.
TEST_F(ViewTest, KeptConversionsFollowEveryChangeOnTheWayToTheTop) {
  struct Views {
    std::shared_ptr<View> root, parent, other, child;
  };
  struct Case {
    const char* name;
    std::function<void(Views&)> change;
    // The parent's centre is (110, 70) in root, so scaling it by 2 takes the child's offset (-70,
    // -10) to (-140, -20) and its origin to (-30, 50). Moving the anchor to (0, 0) keeps the
    // parent's position at (110, 70) but puts its corner there, so the child starts at (140, 110).
    Point origin;  // child's (0, 0) in its top's space afterwards
    bool inWindow;
    // False where the case must destroy root: a window holding root as a child would keep it alive
    // after v.root is reset.
    bool attached = true;  // root in the window before the change
  } cases[] = {
      {"nothing", [](Views&) {}, {40, 60}, true},
      {"the view moved", [](Views& v) { v.child->SetFrame(Rect(0, 0, 50, 60)); }, {10, 20}, true},
      {"the view's centre set", [](Views& v) { v.child->SetCenter({35, 40}); }, {20, 30}, true},
      {"its parent moved", [](Views& v) { v.parent->SetFrame(Rect(0, 0, 200, 100)); }, {30, 40}, true},
      {"its parent scrolled", [](Views& v) { v.parent->SetBounds(Rect(5, 5, 200, 100)); }, {35, 55}, true},
      {"its parent scaled about its centre",
       [](Views& v) { v.parent->SetTransform(AffineTransform::MakeScale(2, 2)); }, {-30, 50}, true},
      {"its parent's anchor moved", [](Views& v) { v.parent->Layer()->SetAnchor({0, 0}); }, {140, 110}, true},
      {"its parent's layer framed", [](Views& v) { v.parent->Layer()->SetFrame(Rect(20, 0, 200, 100)); }, {50, 40},
       true},
      {"re-parented", [](Views& v) { v.other->AddChild(v.child); }, {130, 240}, true},
      {"its parent taken out", [](Views& v) { v.parent->RemoveFromParent(); }, {30, 40}, false},
      // The top dies: the parent is left without one, with no change to
      // any geometry or tree counted.
      {"its top released", [](Views& v) { v.root.reset(); }, {30, 40}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views v;
    v.root = View::Create(Rect(0, 0, 320, 480));
    if (c.attached) window->AddChild(v.root);
    v.parent = View::Create(Rect(10, 20, 200, 100));
    v.other = View::Create(Rect(100, 200, 100, 100));
    v.child = View::Create(Rect(30, 40, 50, 60));
    v.root->AddChild(v.parent);
    v.root->AddChild(v.other);
    v.parent->AddChild(v.child);
    // Kept once before the change.
    ExpectPointNear(v.child->Convert(Point{0, 0}, nullptr), {40, 60});
    EXPECT_EQ(v.child->Window() == window, c.attached);
    c.change(v);
    // A null target means the top of the view's own tree: the window if attached, otherwise the
    // highest view left. Root starts at (0, 0), so its space and the window's give the same
    // numbers.
    ExpectPointNear(v.child->Convert(Point{0, 0}, nullptr), c.origin);
    ExpectPointNear(v.child->ConvertFrom(c.origin, nullptr), {0, 0});
    ExpectPointNear(v.child->ToRoot().Apply({0, 0}), c.origin);
    EXPECT_EQ(v.child->Window() == window, c.inWindow);
    EXPECT_EQ(v.child->TopView() == window.get(), c.inWindow);
    // Window() and TopView() name the same view.
    if (c.inWindow) {
      ExpectPointNear(Window::DisplayToView(v.child.get(), c.origin), {0, 0});
    } else {
      EXPECT_EQ(v.child->TopView()->Parent(), nullptr);
    }
    // The window outlives the case, so root is taken out of it; after the last case there is no
    // root left to remove.
    if (v.root) v.root->RemoveFromParent();
  }
}

TEST_F(ViewTest, SetFrameOnATransformedViewKeepsTheFrameAndScalesTheBounds) {
  struct Case {
    const char* name;
    AffineTransform transform;
    // The frame size divided by the size of the scale: 100 / 2 = 50 and 50 / 0.5 = 100. A
    // translation does not change it, and mirroring counts as a scale of 1, not -1.
    Size bounds;
  } cases[] = {
      {"identity", {}, {100, 50}},
      {"scale 2 by 0.5", AffineTransform::MakeScale(2, 0.5), {50, 100}},
      {"scale and translation", AffineTransform::MakeScale(4, 5).Translated(7, 9), {25, 10}},
      {"mirrored", AffineTransform::MakeScale(-1, 1), {100, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = View::Create(Rect(0, 0, 10, 10));
    view->SetTransform(c.transform);
    // The transform is already set, so the new frame has to be turned back into bounds and a
    // centre; reading the frame again must give the same rectangle.
    view->SetFrame(Rect(10, 20, 100, 50));
    EXPECT_EQ(view->Bounds().GetSize(), c.bounds);
    ExpectRectNear(view->Frame(), Rect(10, 20, 100, 50));
  }
}

TEST_F(ViewTest, ResizingBitsShareTheChangeByLength) {
  struct Case {
    const char* name;
    unsigned bits;
    Rect child;
    // The parent grows by 100 across and 50 down, and the flexible parts share that in proportion
    // to their old lengths. Both margins: left 10 and right 60, so left gains 100 * 10 / 70. All
    // three: 10, 30 and 60 add up to 100, so left gains 10 and width 30. Height and bottom are
    // both 40, so each gains 25. When the flexible lengths are all 0, the shares are equal, 50
    // each.
    Rect expected;  // parent 100 x 100 -> 200 x 150
  } cases[] = {
      {"fixed", kResizeNone, Rect(10, 20, 30, 40), Rect(10, 20, 30, 40)},
      {"width", kFlexibleWidth, Rect(10, 20, 30, 40), Rect(10, 20, 130, 40)},
      {"left margin", kFlexibleLeft, Rect(10, 20, 30, 40), Rect(110, 20, 30, 40)},
      {"both margins", kFlexibleLeft | kFlexibleRight, Rect(10, 20, 30, 40), Rect(10 + 100.0 * 10 / 70, 20, 30, 40)},
      {"all three across", kFlexibleLeft | kFlexibleWidth | kFlexibleRight, Rect(10, 20, 30, 40),
       Rect(20, 20, 60, 40)},
      {"height and bottom", kFlexibleHeight | kFlexibleBottom, Rect(10, 20, 30, 40), Rect(10, 20, 30, 65)},
      {"top margin", kFlexibleTop, Rect(10, 20, 30, 40), Rect(10, 70, 30, 40)},
      {"no lengths share equally", kFlexibleLeft | kFlexibleWidth, Rect(0, 0, 0, 0), Rect(50, 0, 50, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = View::Create(Rect(0, 0, 100, 100));
    auto child = View::Create(c.child);
    child->SetResizing(c.bits);
    parent->AddChild(child);
    parent->SetFrame(Rect(0, 0, 200, 150));
    // Read without a layout pass: resizing takes effect within the parent's SetFrame.
    ExpectRectNear(child->Frame(), c.expected);
  }
}

class LoggingView : public View {
 public:
  // Not owned, and used unchecked by Layout: set it before the view can be laid out, and let the
  // vector outlive the view's last pass.
  std::vector<std::string>* log = nullptr;
  std::string name;
  std::function<void()> onLayout;
  void Layout() override {
    log->push_back(name);
    if (onLayout) onLayout();
  }

 protected:
  LoggingView() = default;
  friend struct platform::ObjectAccess;
};

TEST_F(ViewTest, PendingLayoutRunsTopDownBeforeEachComposite) {
  std::vector<std::string> log;
  auto parent = Make<LoggingView>();
  auto child = Make<LoggingView>();
  parent->log = child->log = &log;
  parent->name = "parent";
  child->name = "child";
  parent->SetFrame(Rect(0, 0, 100, 100));
  parent->AddChild(child);
  // The parent places the child, which lays out once it knows its size.
  parent->onLayout = [&] { child->SetFrame(Rect(0, 0, parent->Bounds().width / 2, 10)); };
  window->AddChild(parent);
  log.clear();
  // The child asks first, yet the parent runs first: the order follows the tree, not the requests.
  // The frame that the parent gives the child during the pass does not make it run twice.
  child->InvalidateLayout();
  parent->InvalidateLayout();
  ASSERT_TRUE(Compositor::Render(*window, {1, false}));
  EXPECT_EQ(log, (std::vector<std::string>{"parent", "child"}));
  log.clear();
  ASSERT_TRUE(Compositor::Render(*window, {1, false}));
  EXPECT_TRUE(log.empty());  // nothing pending
  parent->SetFrame(Rect(0, 0, 60, 100));  // a size change asks for layout
  ASSERT_TRUE(Compositor::Render(*window, {1, false}));
  EXPECT_EQ(log, (std::vector<std::string>{"parent", "child"}));
  EXPECT_EQ(child->Frame().width, 30);
}

TEST_F(ViewTest, PendingLayoutDeepInATreeIsFoundWhereverItIsAsked) {
  std::vector<std::string> log;
  std::map<std::string, std::shared_ptr<LoggingView>> v;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    v[name] = Make<LoggingView>();
    v[name]->log = &log;
    v[name]->name = name;
  }
  // window > a > b > c, window > d; e and f join later.
  window->AddChild(v["a"]);
  v["a"]->AddChild(v["b"]);
  v["b"]->AddChild(v["c"]);
  window->AddChild(v["d"]);
  window->LayoutNow();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto pass = [&] {
    log.clear();
    window->LayoutNow();
    return log;
  };
  EXPECT_TRUE(pass().empty());
  // Asked deep down, twice over the same branch, or by a view added below
  // a laid-out one (with a child of its own pending).
  v["c"]->InvalidateLayout();
  EXPECT_EQ(pass(), (std::vector<std::string>{"c"}));
  v["c"]->InvalidateLayout();
  v["b"]->InvalidateLayout();
  EXPECT_EQ(pass(), (std::vector<std::string>{"b", "c"}));
  v["e"]->AddChild(v["f"]);
  // c has been laid out, and gaining a child does not make it pending again, so it is missing from
  // the list below.
  v["c"]->AddChild(v["e"]);
  EXPECT_EQ(pass(), (std::vector<std::string>{"e", "f"}));
  // Asked during the pass: a later branch runs in it, an earlier one (or
  // the asking view itself) in the next.
  v["c"]->onLayout = [&] {
    v["d"]->InvalidateLayout();
    v["b"]->InvalidateLayout();
  };
  v["c"]->InvalidateLayout();
  EXPECT_EQ(pass(), (std::vector<std::string>{"c", "d"}));
  v["c"]->onLayout = nullptr;
  EXPECT_EQ(pass(), (std::vector<std::string>{"b"}));
  // A branch laid out on its own leaves nothing behind for the window.
  v["f"]->InvalidateLayout();
  // The log is not cleared here, so the b of the previous pass stays in front. e is not pending
  // itself, so it adds no entry; f below it does.
  v["e"]->LayoutNow();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "f"}));
  EXPECT_TRUE(pass().empty());
}

class FocusTakingView : public View {
 public:
  bool CanTakeFocus() const override { return true; }

 protected:
  FocusTakingView() = default;
  friend struct platform::ObjectAccess;
};

// A subtree leaving its window takes no focus along, however deep the
// focused view is in it and wherever the subtree goes.
TEST_F(ViewTest, FocusDeepInASubtreeStaysBehindWhenTheSubtreeLeaves) {
  auto other = Window::Create();
  for (bool toOtherWindow : {false, true}) {
    SCOPED_TRACE(toOtherWindow);
    auto outer = View::Create(), inner = View::Create(), aside = View::Create();
    auto field = Make<FocusTakingView>();
    window->AddChild(outer);
    outer->AddChild(inner);
    outer->AddChild(aside);
    inner->AddChild(field);
    ASSERT_TRUE(field->TakeFocus());
    aside->RemoveFromParent();  // the focus is not in it
    EXPECT_EQ(window->FocusedResponder(), field);
    if (toOtherWindow)
      other->AddChild(outer);
    else
      outer->RemoveFromParent();
    EXPECT_EQ(window->FocusedResponder(), nullptr);
    EXPECT_EQ(field->Window(), toOtherWindow ? other : nullptr);
  }
}

TEST_F(ViewTest, TreeOrderFollowsIntoLayersAndMoveHooksSeeTheWindow) {
  auto a = View::Create(), b = View::Create(), c = View::Create();
  window->AddChild(a);
  window->AddChild(b);
  // Children run from back to front, so below b means just before it: a, c, b. Bringing a to the
  // front and sending b to the back then gives b, c, a.
  window->InsertChildBelow(c, b);
  auto order = [&] {
    std::vector<const View*> views;
    for (const auto& v : window->Children()) views.push_back(v.get());
    return views;
  };
  EXPECT_EQ(order(), (std::vector<const View*>{a.get(), c.get(), b.get()}));
  window->BringToFront(a);
  window->SendToBack(b);
  EXPECT_EQ(order(), (std::vector<const View*>{b.get(), c.get(), a.get()}));
  const auto& layers = window->Layer()->Sublayers();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0], b->Layer());
  EXPECT_EQ(layers[1], c->Layer());
  EXPECT_EQ(layers[2], a->Layer());
  EXPECT_EQ(a->Window(), window);
  // c still belongs to the window here; adding it to a moves it, with no removal needed first.
  a->AddChild(c);
  EXPECT_TRUE(c->HasAncestor(window.get()));
  c->RemoveFromParent();
  EXPECT_EQ(c->Window(), nullptr);
  EXPECT_EQ(c->Layer()->Superlayer(), nullptr);
  // A view cannot become its own ancestor's child.
  a->AddChild(c);
  // c is a child of a by now, so this would close a loop; the call leaves a where it was.
  c->AddChild(a);
  EXPECT_EQ(a->Parent(), window);
}

TEST_F(ViewTest, HitTestSkipsHiddenTransparentNonInteractiveAndOutsideChildren) {
  struct Case {
    const char* name;
    std::function<void(View&)> setup;
    // False means that the parent takes the point instead, which the last check in the loop
    // confirms. The two alpha cases place the cut-off between 0.005 and 0.02.
    bool childHit;
  } cases[] = {
      {"plain", [](View&) {}, true},
      {"hidden", [](View& v) { v.SetHidden(true); }, false},
      {"nearly transparent", [](View& v) { v.SetAlpha(0.005); }, false},
      {"faint but visible", [](View& v) { v.SetAlpha(0.02); }, true},
      {"not interactive", [](View& v) { v.SetInteractive(false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = View::Create(Rect(0, 0, 100, 100));
    auto child = View::Create(Rect(10, 10, 20, 20));
    parent->AddChild(child);
    c.setup(*child);
    auto hit = parent->HitTest({15, 15}, nullptr);
    EXPECT_EQ(hit == child, c.childHit);
    EXPECT_TRUE(hit == child || hit == parent);
  }
  // A child sticking out of its parent is unreachable outside it.
  auto parent = View::Create(Rect(0, 0, 50, 50));
  // Covers (40, 40) to (80, 80), so (60, 60) is inside the child but outside the parent, whose own
  // miss ends the search.
  auto child = View::Create(Rect(40, 40, 40, 40));
  parent->AddChild(child);
  EXPECT_EQ(parent->HitTest({45, 45}, nullptr), child);
  EXPECT_EQ(parent->HitTest({60, 60}, nullptr), nullptr);
}

}  // namespace
}  // namespace platform::ui
