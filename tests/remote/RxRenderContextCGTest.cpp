/*
 * Replays short command sequences through the render context onto small bitmaps and checks the
 * resulting pixels, platform state, tracked state or log lines. The context keeps its own stack of
 * states beside the platform's saves, so many tests compare both depths before and after a
 * sequence, including sequences with refused or unmatched commands. Shapes, paths and gradients
 * are compared with a reference page that cairo draws from a script written next to the commands.
 * Several switches are process-wide (shadow limit, pattern support, frame target, state skipping),
 * so the tests that change them put them back before they end.
 */
#include "remote/replay/RxRenderContextCG.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "remote/replay/CGUtils.h"
#include "remote/context/RxDynamicResource.h"
#include "remote/replay/RxGradient.h"
#include "remote/replay/RxPath.h"
#include "remote/replay/RxRenderNode.h"
#include "remote/elements/RxTextControl.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"
#include "tests/remote/RxTestSupport.h"

using namespace quorvex;
using graphics_test::Bgra;
using graphics_test::PixelAt;
using platform::AffineTransform;
using platform::GraphicsContext;
using platform::Rect;
using platform::RefPtr;
using testing_support::LogCapture;

namespace {

constexpr int kSize = 64;
// The constants are packed as alpha, red, green, blue, while Bgra lists a pixel's bytes in memory
// order, so opaque red here is read back as {0, 0, 255, 255} and opaque blue as {255, 0, 0, 255}.
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;
constexpr uint32_t kBlack = 0xFF000000u;

RefPtr<GraphicsContext> Page(int w = kSize, int h = kSize) {
  return GraphicsContext::CreateBitmap(w, h, platform::PixelFormat::kPremultipliedBGRA,
                                       platform::ContextOrigin::kTopDown);
}

SmartPointer<RxRenderNode> Node(int x, int y, int w, int h) {
  return RxRenderNode::CreateRemote(RxIntRect(x, y, w, h), false);
}

// Fills a 4 by 4 matrix from the six numbers of a 2D affine transform. The linear part goes to the
// first two rows and the translation to row 3, not to column 3, so a point is treated as a row
// vector; the remaining elements keep the identity values of a default matrix.
RxTransformationMatrix Affine(double a, double b, double c, double d, double tx, double ty) {
  RxTransformationMatrix m;
  m.m[0][0] = a;
  m.m[0][1] = b;
  m.m[1][0] = c;
  m.m[1][1] = d;
  m.m[3][0] = tx;
  m.m[3][1] = ty;
  return m;
}

// Records which closing operation StopRender chose, innermost first.
class ClosingOrderContext : public RxRenderContextCG {
 public:
  static SmartPointer<ClosingOrderContext> Create(GraphicsContext* c) {
    return SmartPointer<ClosingOrderContext>(new ClosingOrderContext(c));
  }
  std::vector<std::string> closed;
  // The name is recorded before the call is forwarded. The base class's end of a layer issues a
  // restore of its own, which comes back through this override, so recording first lists "layer"
  // ahead of that "restore".
  void GCRestore() override {
    closed.push_back("restore");
    RxRenderContextCG::GCRestore();
  }
  void GCEndTransparencyLayer() override {
    closed.push_back("layer");
    RxRenderContextCG::GCEndTransparencyLayer();
  }
  void GCEndFilterEffect() override {
    closed.push_back("filter");
    RxRenderContextCG::GCEndFilterEffect();
  }

 private:
  explicit ClosingOrderContext(GraphicsContext* c) : RxRenderContextCG(c) {}
  ~ClosingOrderContext() override = default;
};

// A remote object made on the device starts with its own reference, which
// the returned pointer takes over.
template <class T>
SmartPointer<T> Local(T* object) {
  SmartPointer<T> p(object);
  // The smart pointer has taken its reference by now, so this drops the one the object was born
  // with and leaves p as the owner. Releasing before p was made would destroy the object.
  object->Release();
  return p;
}

// Forces the shadow blur limit on (1) or off (0) for one scope. The destructor sets -1 whatever
// was in force before, so overrides have to follow one another; an inner one would also end the
// outer one.
class ShadowLimitOverride {
 public:
  explicit ShadowLimitOverride(bool limited) { RxRenderContextCG::SetShadowBlurLimitForTesting(limited ? 1 : 0); }
  ~ShadowLimitOverride() { RxRenderContextCG::SetShadowBlurLimitForTesting(-1); }
};

}  // namespace

// ------------------------------------------------------------ state and nodes

TEST(RxRenderContextCGTest, FirstStateHoldsTheServersAssumptions) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // The tracked state must match what the sender takes for granted before it sends a setter: black
  // fill and stroke, text mode 1 (fill), anti-aliasing on and a stroke thickness of 0.
  const RxRenderContextCG::RenderState& s = rc->GetCurrentState();
  EXPECT_EQ(s.kind, 0);
  EXPECT_EQ(s.textDrawingMode.value, 1u);
  EXPECT_TRUE(s.shouldAntialias);
  EXPECT_EQ(s.fillColor, RxColor(kBlack, true));
  EXPECT_EQ(s.strokeColor, RxColor(kBlack, true));
  EXPECT_EQ(s.strokeStyle, kSolidStroke);
  EXPECT_EQ(s.strokeThickness, 0.0f);
  EXPECT_EQ(s.fillRule, kWindRuleNonZero);
  // The depth counts the entry the context is born with, so 1 means that nothing is open. Later
  // tests subtract it when they compare with the platform's save count.
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_TRUE(rc->GetTrackedClip().IsInfinite());
  EXPECT_TRUE(rc->GetImageDrawingFlag());
}

TEST(RxRenderContextCGTest, NodesOffsetRectanglesButNotPaths) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // Nodes nest by adding their origins, 10 + 5 = 15 and 20 + 5 = 25, while the size reported is
  // that of the innermost node.
  rc->GCEnterRenderNode(Node(10, 20, 30, 30).get());
  rc->GCEnterRenderNode(Node(5, 5, 8, 8).get());
  EXPECT_EQ(rc->GetCurrentNode().x, 15);
  EXPECT_EQ(rc->GetCurrentNode().y, 25);
  EXPECT_EQ(rc->GetCurrentNode().width, 8);
  rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
  rc->GCFillRect(RxFloatRect(0, 0, 4, 4));
  // The 4 by 4 fill at the node's (0, 0) covers columns 15 to 18 and rows 25 to 28. The neighbours
  // at 14 and 19 stay blank, and so does (1, 1), where the fill would land without the offset.
  EXPECT_EQ(PixelAt(*page, 15, 25), (Bgra{0, 0, 255, 255}));
  EXPECT_EQ(PixelAt(*page, 18, 28), (Bgra{0, 0, 255, 255}));
  EXPECT_EQ(PixelAt(*page, 14, 25).a, 0);
  EXPECT_EQ(PixelAt(*page, 19, 25).a, 0);
  EXPECT_EQ(PixelAt(*page, 1, 1).a, 0);
  rc->GCLeaveRenderNode();
  EXPECT_EQ(rc->GetCurrentNode().x, 10);
  EXPECT_EQ(rc->GetCurrentNode().y, 20);
}

TEST(RxRenderContextCGTest, UnbalancedLeaveIsLoggedAndKeepsTheOrigin) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  LogCapture log;
  rc->GCLeaveRenderNode();
  EXPECT_TRUE(log.Contains("ERROR! RenderTrace has unbalanced Enter/LeaveRenderNode command."));
  EXPECT_EQ(rc->GetCurrentNode().x, 0);
  EXPECT_EQ(rc->GetCurrentNode().y, 0);
  // After the refused leave the fill still works from the page origin, in the black of the first
  // state.
  rc->GCFillRect(RxFloatRect(0, 0, 2, 2));
  EXPECT_EQ(PixelAt(*page, 0, 0).a, 255);
}

TEST(RxRenderContextCGTest, SaveCopiesTheStateAndRestoreBringsItBack) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
  rc->GCSetStrokeThickness(3);
  rc->GCSave();
  EXPECT_EQ(rc->GetCurrentState().fillColor, RxColor(kRed));
  rc->GCSetFillColor(RxColor(kBlue), RxColorSpace{});
  rc->GCSetStrokeThickness(5);
  rc->GCRestore();
  EXPECT_EQ(rc->GetCurrentState().fillColor, RxColor(kRed));
  EXPECT_EQ(rc->GetCurrentState().strokeThickness, 3.0f);
  // The context's own state and the platform's state are two copies that have to move together.
  // The checks above read the first one, these read the second, which would still be blue and 5
  // wide if the platform save had not been undone.
  EXPECT_EQ(page->FillColor(), platform::Color(1, 0, 0, 1));
  EXPECT_EQ(page->LineWidth(), 3.0);
}

TEST(RxRenderContextCGTest, StopRenderClosesEverythingInnermostFirst) {
  RefPtr<GraphicsContext> page = Page();
  int depthBefore = page->SaveDepth();
  SmartPointer<ClosingOrderContext> rc = ClosingOrderContext::Create(page.get());
  rc->GCSave();
  rc->GCSave();
  rc->GCBeginTransparencyLayer(0.5f);
  rc->GCSave();
  rc->GCBeginFilterEffect(RxFloatRect(0, 0, 10, 10), {});
  rc->GCSave();
  // One first entry, two saves, two entries for the layer (its own save and the layer), a save,
  // one entry for the filter and a last save make 8. Seven closing calls bring the depth back to
  // 1.
  EXPECT_EQ(rc->GetStateDepth(), 8u);
  EXPECT_EQ(page->TransparencyLayerDepth(), 1);
  rc->StopRender();
  // The layer's own end restores the save its begin made.
  EXPECT_EQ(rc->closed, (std::vector<std::string>{"restore", "filter", "restore", "layer", "restore", "restore",
                                                  "restore"}));
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_EQ(rc->GetFilterDepth(), 0u);
  EXPECT_EQ(page->SaveDepth(), depthBefore);
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  EXPECT_TRUE(rc->GetTrackedClip().IsInfinite());
}

TEST(RxRenderContextCGTest, DestructionLeavesThePlatformContextBalanced) {
  RefPtr<GraphicsContext> page = Page();
  // This save belongs to the owner of the page. The context must undo its own saves when it goes
  // and leave this one in place, which is why the depth is taken after it.
  page->SaveGState();
  int depthBefore = page->SaveDepth();
  {
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    rc->GCSave();
    rc->GCClip(RxFloatRect(0, 0, 4, 4), kRegionIntersect);
    rc->GCBeginTransparencyLayer(1);
    rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
    // The fill is 10 units wide but the clip lets 4 through: (2, 2) ends up red and (6, 6) stays
    // blank. The colour reaches the page because destruction ends the open layer and composites
    // it.
    rc->GCFillRect(RxFloatRect(0, 0, 10, 10));
  }
  EXPECT_EQ(page->SaveDepth(), depthBefore);
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  // The layer was composited and the clip is gone.
  EXPECT_EQ(PixelAt(*page, 2, 2), (Bgra{0, 0, 255, 255}));
  EXPECT_EQ(PixelAt(*page, 6, 6).a, 0);
  // This rectangle lies outside the 4 by 4 clip, so it shows up only if destruction took that clip
  // off the platform context.
  page->FillRect(Rect(20, 20, 2, 2));
  EXPECT_EQ(PixelAt(*page, 20, 20).a, 255);
}

TEST(RxRenderContextCGTest, UnmatchedClosesNeverRemoveTheFirstEntry) {
  RefPtr<GraphicsContext> page = Page();
  int depthBefore = page->SaveDepth();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  LogCapture log;
  // With just the first entry on the stack, each of these three closes has nothing it may close.
  // Popping that entry would leave the context without a current state and undo a platform save it
  // does not own.
  rc->GCRestore();
  rc->GCEndTransparencyLayer();
  rc->GCEndFilterEffect();
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_TRUE(rc->GetTrackedClip().IsInfinite());
  EXPECT_EQ(page->SaveDepth(), depthBefore);
  // A restore inside an open layer does not close the layer.
  rc->GCBeginTransparencyLayer(1);
  // A restore closes an entry of the save kind only, and the top entry is a layer here, so the
  // layer stays open until StopRender closes it.
  rc->GCRestore();
  EXPECT_EQ(page->TransparencyLayerDepth(), 1);
  rc->StopRender();
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  EXPECT_EQ(page->SaveDepth(), depthBefore);
  EXPECT_FALSE(log.Lines().empty());
}

TEST(RxRenderContextCGTest, RefusedLayersEndOnlyWhatTheirBeginOpened) {
  RefPtr<GraphicsContext> page = Page();
  const int saves = page->SaveDepth();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  const SmartPointer<RxEffectBudget>& budget = rc->GetEffectBudget();
  // Room for one surface at a time.
  budget->SetLimits({uint64_t{1} << 30, 1});
  LogCapture log;
  rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
  rc->GCBeginTransparencyLayer(1);  // made
  rc->GCSave();
  rc->GCBeginTransparencyLayer(0.5f);  // refused
  EXPECT_EQ(page->TransparencyLayerDepth(), 1);
  // A layer refused for want of a surface still pushes its two entries: 1 + 2 for the outer layer,
  // 1 for the save and 2 for the refused layer make 6. Its end can then be matched without knowing
  // that no platform layer exists.
  EXPECT_EQ(rc->GetStateDepth(), 6u);
  rc->GCSetFillColor(RxColor(kBlue), RxColorSpace{});
  RxFilterEffect invert;
  invert.type = RxFilterEffect::kInvert;
  rc->GCBeginFilterEffect(RxFloatRect(0, 0, kSize, kSize), {invert});  // refused
  // The refused filter also keeps its place on the stack, as a filter layer without a canvas, so
  // that its end finds its own begin.
  ASSERT_TRUE(rc->GetFilterLayer());
  EXPECT_FALSE(rc->GetFilterLayer()->canvas);
  rc->GCEndTransparencyLayer();  // not the filter's end: the filter stays
  EXPECT_EQ(rc->GetFilterDepth(), 1u);
  rc->GCEndFilterEffect();
  // With the inner layer refused, this blue square goes into the outer layer directly. The 0.5
  // opacity belonged to the refused layer and is not applied, which the pixel check further down
  // relies on.
  rc->GCFillRect(RxFloatRect(0, 0, 4, 4));
  rc->GCEndTransparencyLayer();
  // The refused layer's end restored its own save only: the outer layer is
  // still open, under the save made before.
  EXPECT_EQ(page->TransparencyLayerDepth(), 1);
  // The two entries of the refused layer are gone, 6 - 2 = 4, and the top is the save made before
  // it, with the red that was current at that time.
  EXPECT_EQ(rc->GetStateDepth(), 4u);
  EXPECT_EQ(rc->GetCurrentState().fillColor, RxColor(kRed));
  EXPECT_EQ(rc->GetCurrentState().kind, RxRenderContextCG::kSaveState);
  rc->GCRestore();
  rc->GCEndTransparencyLayer();
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_EQ(budget->GetUsedBytes(), 0u);
  // Drawn straight into the outer layer, at full opacity.
  EXPECT_EQ(PixelAt(*page, 2, 2), (Bgra{255, 0, 0, 255}));

  // Its bytes back, the next layer is made again.
  rc->GCBeginTransparencyLayer(1);
  EXPECT_EQ(page->TransparencyLayerDepth(), 1);
  rc->GCEndTransparencyLayer();
  rc->GCEndTransparencyLayer();  // unmatched
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_EQ(page->SaveDepth(), saves);
  EXPECT_TRUE(log.Contains("ERROR! RenderTrace has unbalanced Begin/EndTransparencyLayer command."));
}

size_t LinesContaining(const LogCapture& log, const std::string& text) {
  size_t lines = 0;
  // The comparison adds 0 or 1, so a line counts once however often the text occurs in it.
  for (const std::string& line : log.Lines()) lines += line.find(text) != std::string::npos;
  return lines;
}

TEST(RxRenderContextCGTest, StatesBeyondTheDefaultDepthAreRefusedAndTheirEndsDoNothing) {
  RefPtr<GraphicsContext> page = Page();
  const int saves = page->SaveDepth();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  constexpr int kDepth = 4096;
  constexpr int kBeyond = 100;
  LogCapture log;
  rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
  for (int i = 0; i < kDepth + kBeyond; ++i) rc->GCSave();
  // The limit counts the states opened on top of the first entry, so 4096 accepted saves give a
  // depth of 4097. The 100 refused ones reach neither this stack nor the platform, which holds
  // exactly 4096 saves more than before.
  EXPECT_EQ(rc->GetStateDepth(), static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(page->SaveDepth(), saves + kDepth);
  // A hundred refusals log one line, so a trace that keeps saving cannot flood the log.
  EXPECT_EQ(LinesContaining(log, "graphics-state depth (4096)"), 1u);
  // Layers and filters beyond the depth are not opened either.
  rc->GCBeginTransparencyLayer(0.5f);
  rc->GCBeginFilterEffect(RxFloatRect(0, 0, 8, 8), {});
  EXPECT_EQ(rc->GetStateDepth(), static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  EXPECT_EQ(rc->GetFilterDepth(), 0u);
  // The ends come in the reverse order of the refused begins. They cancel the pending refusals and
  // leave the 4096 states that were opened untouched.
  rc->GCEndFilterEffect();
  rc->GCEndTransparencyLayer();
  // Paint set beyond the depth stays until the last state opened is closed.
  rc->GCSetFillColor(RxColor(kBlue), RxColorSpace{});
  // These restores pair with the 100 refused saves, so they close nothing and the blue set
  // meanwhile stays. If they closed opened states instead, the last 100 restores of the next loop
  // would be the unbalanced ones.
  for (int i = 0; i < kBeyond; ++i) rc->GCRestore();
  EXPECT_EQ(rc->GetStateDepth(), static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(rc->GetCurrentState().fillColor, RxColor(kBlue));
  for (int i = 0; i < kDepth; ++i) rc->GCRestore();
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_EQ(page->SaveDepth(), saves);
  // Blue was set on the topmost state that was opened. Restoring it and the ones below returns to
  // the red that was set before the first save.
  EXPECT_EQ(rc->GetCurrentState().fillColor, RxColor(kRed));
  // Every restore had its save: nothing was unbalanced so far.
  EXPECT_EQ(log.Lines().size(), 1u);
  rc->GCRestore();
  EXPECT_TRUE(log.Contains("ERROR! RenderTrace has unbalanced Save/Restore command."));
  EXPECT_EQ(rc->GetStateDepth(), 1u);
}

TEST(RxRenderContextCGTest, LayersAndFiltersCountAgainstTheStateDepthAndStayBalanced) {
  RefPtr<GraphicsContext> page = Page();
  const int saves = page->SaveDepth();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  const SmartPointer<RxEffectBudget>& budget = rc->GetEffectBudget();
  RxEffectBudget::Limits limits;
  // Three states may be open beside the first entry. The save takes one and the layer two, so the
  // stack is full at a depth of 4 when the steps begin.
  limits.maxStates = 3;
  budget->SetLimits(limits);
  LogCapture log;
  rc->GCSave();
  rc->GCBeginTransparencyLayer(1);  // a save and a layer: the third state
  EXPECT_EQ(rc->GetStateDepth(), 4u);
  EXPECT_EQ(page->TransparencyLayerDepth(), 1);

  // One command with what must hold right after it: the depth of the opened states, the refused
  // states still waiting for their ends, and the total of "unbalanced" log lines so far.
  struct Step {
    std::function<void()> command;
    size_t depth;
    size_t refused;
    size_t unbalancedLines;
  };
  // A refused filter or save adds one pending refusal and a refused layer two, since it would have
  // pushed a save and a layer: 1, 2, then 4. The layer's end takes both back, leaving 2. The
  // filter's end then meets the refused save on top, does not match it and logs a line, so it
  // works only after the restore has removed that save.
  const std::vector<Step> steps = {
      {[&] { rc->GCBeginFilterEffect(RxFloatRect(0, 0, 8, 8), {}); }, 4, 1, 0},
      {[&] { rc->GCSave(); }, 4, 2, 0},
      {[&] { rc->GCBeginTransparencyLayer(0.5f); }, 4, 4, 0},
      // Ends close the refused opens innermost first, each only by its kind.
      {[&] { rc->GCEndTransparencyLayer(); }, 4, 2, 0},
      {[&] { rc->GCEndFilterEffect(); }, 4, 2, 1},
      {[&] { rc->GCRestore(); }, 4, 1, 1},
      {[&] { rc->GCEndFilterEffect(); }, 4, 0, 1},
      // Then the states that were opened, as before.
      {[&] { rc->GCEndTransparencyLayer(); }, 2, 0, 1},
      {[&] { rc->GCSave(); }, 3, 0, 1},
      {[&] { rc->GCRestore(); }, 2, 0, 1},
      {[&] { rc->GCRestore(); }, 1, 0, 1},
      {[&] { rc->GCRestore(); }, 1, 0, 2},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].command();
    EXPECT_EQ(rc->GetStateDepth(), steps[i].depth);
    EXPECT_EQ(rc->GetRefusedStates(), steps[i].refused);
    EXPECT_EQ(LinesContaining(log, "unbalanced"), steps[i].unbalancedLines);
    // The budget holds the states that were opened. Refused ones are counted elsewhere, so the
    // limit of 3 holds after each step.
    EXPECT_LE(budget->GetStates(), 3u);
  }
  EXPECT_EQ(rc->GetFilterDepth(), 0u);
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  EXPECT_EQ(page->SaveDepth(), saves);
  EXPECT_EQ(budget->GetStates(), 0u);
  EXPECT_EQ(LinesContaining(log, "graphics-state depth (3)"), 1u);

  // Refusals still pending when the pass stops are dropped with the rest.
  for (int i = 0; i < 5; ++i) rc->GCBeginTransparencyLayer(1);
  // Five layers ask for ten states and three are free. The first layer fits, the second gets its
  // save but not its layer, and the other three are refused entirely: 1 + 3 * 2 = 7.
  EXPECT_EQ(rc->GetRefusedStates(), 7u);
  // Stopping has to clear the refusals too. Left pending, they would swallow the first closing
  // commands of whatever is replayed next on this context.
  rc->StopRender();
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_EQ(rc->GetRefusedStates(), 0u);
  EXPECT_EQ(page->SaveDepth(), saves);
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  EXPECT_EQ(budget->GetStates(), 0u);
}

TEST(RxRenderContextCGTest, TheContextsOfAReplayShareTheStateDepth) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> outer = RxRenderContextCG::Create(page.get());
  RxEffectBudget::Limits limits;
  limits.maxStates = 4;
  outer->GetEffectBudget()->SetLimits(limits);
  SmartPointer<RxRenderContextCG> layer = RxRenderContextCG::Create(page.get());
  // The second context takes over the first one's budget before it opens a state, so that what it
  // opens is counted where it will be given back.
  layer->SetEffectBudget(outer->GetEffectBudget());
  // Three of the four shared states go to the outer context. The other can open one, giving it a
  // depth of 2, and has its next two saves refused although its own stack is nearly empty.
  for (int i = 0; i < 3; ++i) outer->GCSave();
  for (int i = 0; i < 3; ++i) layer->GCSave();
  EXPECT_EQ(outer->GetStateDepth(), 4u);
  EXPECT_EQ(layer->GetStateDepth(), 2u);
  EXPECT_EQ(layer->GetRefusedStates(), 2u);
  layer->StopRender();
  outer->StopRender();
  // Each context returns the states it opened, so the shared count comes to 0 once both have
  // stopped.
  EXPECT_EQ(outer->GetEffectBudget()->GetStates(), 0u);
}

TEST(RxRenderContextCGTest, DrawingStepsStillSaveAndRestoreAtTheStateDepth) {
  RefPtr<GraphicsContext> page = Page();
  const int saves = page->SaveDepth();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  RxEffectBudget::Limits limits;
  // One state is allowed and the first save uses it, so the line below is drawn with the budget
  // exhausted.
  limits.maxStates = 1;
  rc->GetEffectBudget()->SetLimits(limits);
  rc->GCSave();
  rc->GCSave();  // refused
  rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
  rc->GCSetStrokeColor(RxColor(kBlue), RxColorSpace{});
  rc->GCSetStrokeStyle(kDashedStroke);
  rc->GCSetStrokeThickness(2);
  // A dashed line paints its ends in the stroke colour inside a save of its own.
  rc->GCDrawLine(RxIntPoint(4, 10), RxIntPoint(40, 10));
  // The red fill colour is back after the line although its end squares were painted blue. The
  // save a drawing step makes for itself therefore bypasses the budget; otherwise blue would leak
  // into later fills.
  EXPECT_EQ(page->FillColor(), platform::Color(1, 0, 0, 1));
  EXPECT_EQ(page->SaveDepth(), saves + 1);
  EXPECT_EQ(rc->GetStateDepth(), 2u);
  // Still the one refusal of the second save: the line's own save neither opened a counted state
  // nor was refused.
  EXPECT_EQ(rc->GetRefusedStates(), 1u);
  // At thickness 2 the first end square covers (4, 9) to (6, 11), so this pixel belongs to it and
  // has the stroke colour.
  EXPECT_EQ(PixelAt(*page, 4, 10), (Bgra{255, 0, 0, 255}));
}

// ------------------------------------------------------------ clip and transforms

TEST(RxRenderContextCGTest, OnlyIntersectingRectangleClipsNarrowTheTrackedClip) {
  RefPtr<GraphicsContext> page = Page();
  page->TranslateCTM(3, 0);  // creation space is this user space
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCScale(RxFloatSize(2, 2));
  // The tracked clip is kept in creation space: the scale by 2 counts, the page's shift by 3 does
  // not. The 20-unit square becomes (0, 0) to (40, 40).
  rc->GCClip(RxFloatRect(0, 0, 20, 20), kRegionIntersect);
  EXPECT_EQ(rc->GetTrackedClip(), Rect(0, 0, 40, 40));
  // This clip maps to (10, 10) to (50, 50). Cut by the previous one it ends at (40, 40), hence an
  // origin of 10 and a size of 30.
  rc->GCClip(RxFloatRect(5, 5, 20, 20), kRegionIntersect);
  EXPECT_EQ(rc->GetTrackedClip(), Rect(10, 10, 30, 30));
  // An operator other than intersect leaves the tracked clip as it was, yet the platform still
  // clips to the mapped square (0, 0) to (16, 16). The tracked clip may thus be larger than the
  // real one.
  rc->GCClip(RxFloatRect(0, 0, 8, 8), RxRegionOp{0});
  EXPECT_EQ(rc->GetTrackedClip(), Rect(10, 10, 30, 30));
  // The platform clip is now (10, 10)-(16, 16) in creation space.
  rc->GCFillRect(RxFloatRect(0, 0, 30, 30));
  // The offset 13 is the page's shift of 3 plus the clip's left edge at 10. Creation columns 11
  // and 15 are inside the real clip and 17 is outside; for the rows, 11 and 15 are inside and 17
  // is outside.
  EXPECT_EQ(PixelAt(*page, 13 + 1, 11).a, 255);
  EXPECT_EQ(PixelAt(*page, 13 + 5, 15).a, 255);
  EXPECT_EQ(PixelAt(*page, 13 + 7, 15).a, 0);
  EXPECT_EQ(PixelAt(*page, 13 + 1, 17).a, 0);
}

// The tracked clip is mapped to creation space when it is read: whenever it
// is read, it is the intersection of the rectangle clips so far, each mapped
// with the transform in force when it came, under each kind of transform,
// in nested saves and render nodes, read after every step or only now and
// then.
TEST(RxRenderContextCGTest, TheTrackedClipIsTheClipsMappedWithTheTransformsTheyCameUnder) {
  struct Transform {
    const char* name;
    RxTransformationMatrix m;
  };
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Transform transforms[] = {
      {"identity", Affine(1, 0, 0, 1, 0, 0)},     {"translation", Affine(1, 0, 0, 1, 3.25, -1.5)},
      {"scale", Affine(1.5, 0, 0, 0.75, 0, 0)},   {"rotation", Affine(c, s, -s, c, 12, 2)},
      {"flip", Affine(1, 0, 0, -1, 0, 36)},
  };
  const SmartPointer<RxRenderNode> node = Node(4, 6, 40, 40);
  enum class Op { kClip, kOtherClip, kSave, kRestore, kTransform, kEnter, kLeave };
  // rect is used by the two clip operations and left empty for the others. The transform is not
  // part of a step, because one list of steps is run under each kind of transform.
  struct Step {
    Op op;
    RxFloatRect rect;
  };
  // Four saves are matched by four restores, and clips come before, between and after them. The
  // node is entered inside the second save and left after that save was restored, so its offset
  // has to outlive a restore.
  const Step steps[] = {
      {Op::kClip, RxFloatRect(2, 3, 50, 40)}, {Op::kSave, {}},
      {Op::kTransform, {}},                   {Op::kClip, RxFloatRect(1, 1, 30, 20)},
      {Op::kOtherClip, RxFloatRect(0, 0, 5, 5)}, {Op::kSave, {}},
      {Op::kEnter, {}},                       {Op::kClip, RxFloatRect(-2, 0.5, 18, 25)},
      {Op::kTransform, {}},                   {Op::kClip, RxFloatRect(3, 2, 9, 30)},
      {Op::kRestore, {}},                     {Op::kClip, RxFloatRect(4, 4, 12, 12)},
      {Op::kSave, {}},                        {Op::kSave, {}},
      {Op::kClip, RxFloatRect(5, 0, 6, 40)},  {Op::kRestore, {}},
      {Op::kClip, RxFloatRect(0, 5, 40, 6)},  {Op::kRestore, {}},
      {Op::kLeave, {}},                       {Op::kRestore, {}},
      {Op::kClip, RxFloatRect(1, 2, 30, 30)},
  };
  // Read after every step, only at every third step, or only at the end.
  for (size_t readEvery : {size_t{1}, size_t{3}, std::size(steps)}) {
    for (const Transform& transform : transforms) {
      SCOPED_TRACE(std::string(transform.name) + ", read every " + std::to_string(readEvery));
      RefPtr<GraphicsContext> page = Page();
      page->TranslateCTM(7, 5);
      // Taken before the context is made, while the page's transform is still the creation
      // transform, so it can later strip that transform from the current one.
      const AffineTransform inverseCreation = page->GetCTM().Inverted();
      SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
      // The clip as it was tracked when each one was mapped as it came.
      std::vector<Rect> expected = {Rect::Infinite()};
      RxIntPoint offset(0, 0);
      for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        switch (step.op) {
          case Op::kClip: {
            rc->GCClip(step.rect, kRegionIntersect);
            const Rect r(step.rect.x + offset.x, step.rect.y + offset.y, step.rect.width, step.rect.height);
            // The rectangle goes through the current transform to the device and then back through
            // the inverse of the creation transform, which lands it in creation space. Under a
            // rotation ApplyToRect yields the enclosing upright rectangle.
            const Rect visible = AffineTransform::Concat(page->GetCTM(), inverseCreation).ApplyToRect(r);
            // Only the top entry is narrowed. The entries below keep the clip that the matching
            // restore must bring back.
            expected.back() = visible.Intersection(expected.back());
            break;
          }
          case Op::kOtherClip:
            rc->GCClip(step.rect, RxRegionOp{0});
            break;
          case Op::kSave:
            rc->GCSave();
            // A save starts with a copy of the current clip, as the context's own state does.
            expected.push_back(expected.back());
            break;
          case Op::kRestore:
            rc->GCRestore();
            expected.pop_back();
            break;
          case Op::kTransform:
            rc->GCConcatCTM(transform.m);
            break;
          case Op::kEnter:
            rc->GCEnterRenderNode(node.get());
            // The model keeps the offset outside its stack of clips: entering and leaving change
            // it, saves and restores do not.
            offset = RxIntPoint(4, 6);
            break;
          case Op::kLeave:
            rc->GCLeaveRenderNode();
            offset = RxIntPoint(0, 0);
            break;
        }
        if ((i + 1) % readEvery == 0) {
          EXPECT_EQ(rc->GetTrackedClip(), expected.back()) << "after step " << i;
        }
      }
      EXPECT_EQ(rc->GetTrackedClip(), expected.back());
    }
  }
}

// A trace that clips on and on without the clip being read keeps few clips
// unmapped, and the clip it tracks is still each one mapped as it came.
TEST(RxRenderContextCGTest, ClipsNeverReadStayFewAndTrackTheSameClip) {
  RefPtr<GraphicsContext> page = Page();
  page->TranslateCTM(7, 5);
  const AffineTransform inverseCreation = page->GetCTM().Inverted();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  std::vector<Rect> expected = {Rect::Infinite()};
  size_t mostPending = 0;
  for (int i = 0; i < 1000; ++i) {
    // Saves come at steps 100, 350, 600 and 850 and restores at 200, 450, 700 and 950, so the run
    // ends balanced and clips are waiting whenever the stack changes.
    if (i % 250 == 100) {
      rc->GCSave();
      expected.push_back(expected.back());
    }
    if (i % 250 == 200) {
      rc->GCRestore();
      expected.pop_back();
    }
    // The transform changes at each seventh step, so waiting clips came under different transforms
    // and cannot all be mapped with the latest one. The shifts are binary fractions, which add up
    // without rounding.
    if (i % 7 == 0) rc->GCConcatCTM(Affine(1, 0, 0, 1, 0.25, -0.125));
    const RxFloatRect rect(-static_cast<float>(i % 5), 0, 400 - static_cast<float>(i % 13), 300);
    rc->GCClip(rect, kRegionIntersect);
    const Rect r(rect.x, rect.y, rect.width, rect.height);
    expected.back() = AffineTransform::Concat(page->GetCTM(), inverseCreation).ApplyToRect(r).Intersection(expected.back());
    // The clip itself is not read in this loop, so what keeps the number of waiting clips down
    // must happen while clips are added.
    mostPending = std::max(mostPending, rc->GetPendingClipCountForTesting());
  }
  EXPECT_LE(mostPending, RxRenderContextCG::kMaxPendingClips);
  // The first read comes after a thousand clips. It has to give the rectangle that mapping each
  // clip on arrival gives, however many were merged on the way.
  EXPECT_EQ(rc->GetTrackedClip(), expected.back());
}

TEST(RxRenderContextCGTest, SetCTMReturnsToTheCreationTransform) {
  RefPtr<GraphicsContext> page = Page();
  page->TranslateCTM(5, 7);
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCScale(RxFloatSize(3, 2));
  rc->GCTranslate(RxFloatPoint(4, 4));
  rc->GCRotate(0.3f);
  // An identity here means the transform the context was created with, not the device's. The
  // scale, translation and rotation above are dropped and the page's own (5, 7) remains.
  rc->GCSetCTM(RxTransformationMatrix());
  AffineTransform ctm = page->GetCTM();
  EXPECT_NEAR(ctm.a, 1, 1e-9);
  EXPECT_NEAR(ctm.b, 0, 1e-9);
  EXPECT_NEAR(ctm.c, 0, 1e-9);
  EXPECT_NEAR(ctm.d, 1, 1e-9);
  EXPECT_NEAR(ctm.tx, 5, 1e-6);
  EXPECT_NEAR(ctm.ty, 7, 1e-6);
  // The new transform is applied on top of the creation transform, so the translations add up: 1 +
  // 5 = 6 and 1 + 7 = 8.
  rc->GCSetCTM(Affine(2, 0, 0, 2, 1, 1));
  ctm = page->GetCTM();
  EXPECT_NEAR(ctm.a, 2, 1e-9);
  EXPECT_NEAR(ctm.tx, 6, 1e-6);
  EXPECT_NEAR(ctm.ty, 8, 1e-6);
  rc->GCConcatCTM(Affine(1, 0, 0, 1, 10, 0));
  // The added translation of 10 is measured in the scaled space: 10 * 2 + 6 = 26.
  EXPECT_NEAR(page->GetCTM().tx, 26, 1e-6);
  // The destination rectangle is relative to the creation transform: the device position (26, 8)
  // less (5, 7) is (21, 1), and the unit square has grown to 2 by 2.
  RxFloatRect dest = rc->SourceRectToDestinationRect(RxFloatRect(0, 0, 1, 1));
  EXPECT_FLOAT_EQ(dest.x, 21);
  EXPECT_FLOAT_EQ(dest.y, 1);
  EXPECT_FLOAT_EQ(dest.width, 2);
  EXPECT_FLOAT_EQ(dest.height, 2);
}

TEST(RxRenderContextCGTest, InnerRoundedRectClipOfThicknessZeroIsEmpty) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCSave();
  // The clip is the ring between an ellipse in the rectangle and the same ellipse inset by the
  // thickness. At thickness 0 the two coincide, the ring has no area, and the fill over the whole
  // page must leave nothing.
  rc->GCAddInnerRoundedRectClip(RxIntRect(4, 4, 40, 30), 0);
  rc->GCFillRect(RxFloatRect(0, 0, kSize, kSize));
  rc->GCRestore();
  for (int y = 0; y < kSize; y += 3)
    for (int x = 0; x < kSize; x += 3) ASSERT_EQ(PixelAt(*page, x, y).a, 0) << x << "," << y;
}

// ------------------------------------------------------------ object backgrounds

class RxRenderContextCGObjectTest : public RxContextFixture {};

TEST_F(RxRenderContextCGObjectTest, ClearObjectBackgroundHandsTheVisibleRectToTheObject) {
  ASSERT_TRUE(m_rep->Announce(20, PackValue(1014)));
  SmartPointer<RxTextControlRemote> control = m_context->GetObject<RxTextControlRemote>(20);
  ASSERT_TRUE(control);
  RefPtr<GraphicsContext> page = Page();
  page->SetFillColor(platform::Color(0, 0, 1, 1));
  page->FillRect(Rect(0, 0, kSize, kSize));
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // The node's origin moves the clip to (2, 2) to (32, 32) on the page; the rectangles given below
  // are moved by the same 2 units.
  rc->GCEnterRenderNode(Node(2, 2, 40, 40).get());
  rc->GCClip(RxFloatRect(0, 0, 30, 30), kRegionIntersect);

  // The rectangle becomes (22, 22) to (42, 32) on the page and the clip cuts it at 32, so the
  // control receives (22, 22) with size 10 by 10. The point (99, 99) leaves no trace in that
  // result.
  rc->GCClearObjectBackground(20, RxFloatRect(20, 20, 20, 10), RxIntPoint(99, 99), true);
  EXPECT_EQ(PixelAt(*page, 23, 23).a, 0);  // cleared inside the clip
  EXPECT_EQ(PixelAt(*page, 35, 23).a, 255);  // the platform clip keeps the rest
  EXPECT_EQ(control->GetClipRect(), RxFloatRect(22, 22, 10, 10));

  // Without the flag nothing is handed over.
  rc->GCClearObjectBackground(20, RxFloatRect(0, 0, 5, 5), RxIntPoint(), false);
  EXPECT_EQ(PixelAt(*page, 3, 3).a, 0);
  EXPECT_EQ(control->GetClipRect(), RxFloatRect(22, 22, 10, 10));

  // Outside the tracked clip: an empty rectangle.
  rc->GCClearObjectBackground(20, RxFloatRect(35, 35, 4, 4), RxIntPoint(), true);
  EXPECT_EQ(control->GetClipRect(), RxFloatRect());
}

TEST_F(RxRenderContextCGObjectTest, ObjectsOfOtherTypesAreReported) {
  // Three kinds of object that are not text controls: two of known types without a clip to set,
  // and a frame, which is announced by a string and takes a path of its own.
  ASSERT_TRUE(m_rep->Announce(21, PackValue(1012)));
  ASSERT_TRUE(m_rep->Announce(22, PackValue(1013)));
  ASSERT_TRUE(m_rep->Announce(23, PackValue("frame")));
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  for (uint32_t id : {21u, 22u}) {
    LogCapture log;
    rc->GCClearObjectBackground(id, RxFloatRect(0, 0, 5, 5), RxIntPoint(), true);
    EXPECT_TRUE(log.Contains("WARNING! RxRenderContextCG::GCClearObjectBackground unknown object type.")) << id;
  }
  {
    LogCapture log;
    // No frame target is installed yet, so there is nobody to take the frame's clip and the frame
    // is reported as not found.
    rc->GCClearObjectBackground(23, RxFloatRect(0, 0, 5, 5), RxIntPoint(), true);
    EXPECT_TRUE(log.Contains("WARNING! RxRenderContextCG::GCClearObjectBackground RepFrame not found."));
  }
  // Stands in for the owner of the frames. It knows frame 23 and returns false for other ids, and
  // the deleted flag decides whether such a miss is reported or passed over.
  struct Frames : RxRenderContextCG::FrameClipTarget {
    bool SetFrameClipRect(RepContext*, uint32_t id, const RxFloatRect& clip) override {
      last = clip;
      return id == 23;
    }
    bool IsFrameDeleted(RepContext*, uint32_t) override { return deleted; }
    RxFloatRect last;
    bool deleted = false;
  } frames;
  RxRenderContextCG::SetFrameClipTarget(&frames);
  {
    LogCapture log;
    rc->GCClearObjectBackground(23, RxFloatRect(1, 2, 3, 4), RxIntPoint(), true);
    EXPECT_EQ(frames.last, RxFloatRect(1, 2, 3, 4));
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    // A frame that is gone: dropped silently once it is known deleted.
    ASSERT_TRUE(m_rep->Announce(24, PackValue("frame")));
    // The target refuses id 24, as it would for a frame it no longer has. Because it also reports
    // the frame deleted, the context stays silent instead of logging that it was not found.
    frames.deleted = true;
    LogCapture log;
    rc->GCClearObjectBackground(24, RxFloatRect(1, 2, 3, 4), RxIntPoint(), true);
    EXPECT_TRUE(log.Lines().empty());
  }
  // The target is a plain pointer to a local of this test, so it has to be cleared before that
  // local goes out of scope.
  RxRenderContextCG::SetFrameClipTarget(nullptr);
  {
    // A text control id that is not listed as one.
    ASSERT_TRUE(m_rep->Announce(25, PackValue(1014)));
    // The object is announced and then taken out of the context, so its id is still known as a
    // text control while the lookup of the control comes back empty.
    m_context->RemoveObject(25, m_context->GetObject<RxObject>(25).get());
    LogCapture log;
    rc->GCClearObjectBackground(25, RxFloatRect(0, 0, 5, 5), RxIntPoint(), true);
    EXPECT_TRUE(log.Contains("WARNING! RxRenderContextCG::GCClearObjectBackground RxTextControl not found."));
  }
}

// ------------------------------------------------------------ paint setters

TEST(RxRenderContextCGTest, CompositeAndInterpolationTables) {
  using platform::BlendMode;
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // The position in the table is the number of the operator. Numbers 12 and 13 both give
  // kPlusLighter, and 14 falls back to normal blending.
  const BlendMode modes[] = {BlendMode::kClear,          BlendMode::kCopy,           BlendMode::kNormal,
                             BlendMode::kSourceIn,       BlendMode::kSourceOut,      BlendMode::kSourceAtop,
                             BlendMode::kDestinationOver, BlendMode::kDestinationIn, BlendMode::kDestinationOut,
                             BlendMode::kDestinationAtop, BlendMode::kXor,           BlendMode::kPlusDarker,
                             BlendMode::kPlusLighter,    BlendMode::kPlusLighter,    BlendMode::kNormal,
                             BlendMode::kNormal};
  for (uint32_t op = 0; op < std::size(modes); ++op) {
    // The last round sends 200 instead of 15, to check that a number far outside the table also
    // ends as normal blending and does not index past its end.
    rc->GCSetCompositeOperation(static_cast<RxCompositeOperator>(op == 15 ? 200 : op));
    EXPECT_EQ(page->GetBlendMode(), modes[op]) << op;
  }
  using platform::InterpolationQuality;
  const InterpolationQuality qualities[] = {InterpolationQuality::kDefault, InterpolationQuality::kNone,
                                            InterpolationQuality::kLow, InterpolationQuality::kMedium,
                                            InterpolationQuality::kHigh, InterpolationQuality::kDefault};
  // The last entry, 5, lies past the highest known quality and has to give the same default as 0.
  for (uint32_t q = 0; q < std::size(qualities); ++q) {
    rc->GCSetImageInterpolationQuality(static_cast<RxInterpolationQuality>(q));
    EXPECT_EQ(page->GetInterpolationQuality(), qualities[q]) << q;
  }
}

TEST(RxRenderContextCGTest, LineStyleSetters) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCSetLineCap(kRoundCap);
  rc->GCSetLineJoin(kBevelJoin);
  // An unknown number must leave the earlier setting alone: the round cap and the bevel join set
  // above are what the style still holds after these two calls.
  rc->GCSetLineCap(static_cast<RxLineCap>(7));  // ignored
  rc->GCSetLineJoin(static_cast<RxLineJoin>(3));
  rc->GCSetMiterLimit(4);
  rc->GCSetLineDash({3, 1}, 2);
  platform::StrokeStyle style = page->CurrentStrokeStyle();
  EXPECT_EQ(style.cap, platform::LineCap::kRound);
  EXPECT_EQ(style.join, platform::LineJoin::kBevel);
  EXPECT_EQ(style.miterLimit, 4);
  EXPECT_EQ(style.dashes, (std::vector<double>{3, 1}));
  EXPECT_EQ(style.dashPhase, 2);
  rc->GCSetShouldAntialias(false);
  // Anti-aliasing is checked twice because it is held both by the platform context and by the
  // context's own state, and the two must agree.
  EXPECT_FALSE(page->ShouldAntialias());
  EXPECT_FALSE(rc->GetCurrentState().shouldAntialias);
  rc->GCSetFillRule(kWindRuleEvenOdd);
  rc->GCSetStrokeStyle(kDashedStroke);
  rc->GCSetTextDrawingMode(RxTextDrawingMode{3});
  EXPECT_EQ(rc->GetCurrentState().fillRule, kWindRuleEvenOdd);
  EXPECT_EQ(rc->GetCurrentState().strokeStyle, kDashedStroke);
  EXPECT_EQ(rc->GetCurrentState().textDrawingMode.value, 3u);
}

// ------------------------------------------------------------ shadows

TEST(RxRenderContextCGTest, ShadowOffsetsAreNudgedAndFlipped) {
  ShadowLimitOverride unlimited(false);
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // Offsets are pushed away from zero by 1/128, so 3 becomes 3.0078125, and the vertical one
  // changes sign because the platform measures shadow offsets upwards while the page runs down.
  rc->GCSetShadow(RxFloatSize(3, 4), 2, RxColor(0x80102030u), RxColorSpace{}, false);
  auto shadow = page->GetShadow();
  ASSERT_TRUE(shadow);
  EXPECT_DOUBLE_EQ(shadow->offset.width, 3 + 1.0 / 128);
  EXPECT_DOUBLE_EQ(shadow->offset.height, -(4 + 1.0 / 128));
  EXPECT_DOUBLE_EQ(shadow->blur, 2);
  EXPECT_EQ(shadow->color, CGCreateColor(0x10, 0x20, 0x30, 0x80));

  // Zero stays zero; negative offsets move further from zero.
  rc->GCSetShadow(RxFloatSize(0, -2), 0, RxColor(kBlack), RxColorSpace{}, true);
  shadow = page->GetShadow();
  ASSERT_TRUE(shadow);
  EXPECT_DOUBLE_EQ(shadow->offset.width, 0);
  EXPECT_DOUBLE_EQ(shadow->offset.height, 2 + 1.0 / 128);

  // No valid colour: the platform's default shadow colour.
  rc->GCSetShadow(RxFloatSize(1, 1), 0, RxColor(0xFF00FF00u, false), RxColorSpace{}, true);
  shadow = page->GetShadow();
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->color, platform::Color(0, 0, 0, 1.0 / 3));

  rc->GCClearShadow();
  EXPECT_FALSE(page->GetShadow());
}

TEST(RxRenderContextCGTest, ShadowFollowsTheTransformUnlessIgnored) {
  struct Case {
    bool limited;
    float scaleX, scaleY;  // shadow offset scale
    bool ignore;
    double width, height, blur;
  } cases[] = {
      {false, 1, 1, false, 4 + 1.0 / 128, -(6 + 1.0 / 128), 6},
      {true, 1, 1, false, 4 + 1.0 / 128, -(6 + 1.0 / 128), 4},
      // The view's content scale is taken out of the CTM.
      {false, 2, 2, false, 2 + 1.0 / 128, -(3 + 1.0 / 128), 3},
      {false, 1, 1, true, 2 + 1.0 / 128, -(3 + 1.0 / 128), 3},
  };
  for (const Case& c : cases) {
    ShadowLimitOverride limit(c.limited);
    RefPtr<GraphicsContext> page = Page();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    rc->SetShadowOffsetScale(c.scaleX, c.scaleY);
    rc->GCScale(RxFloatSize(2, 2));
    rc->GCSetShadow(RxFloatSize(2, 3), 3, RxColor(kBlack), RxColorSpace{}, c.ignore);
    auto shadow = page->GetShadow();
    ASSERT_TRUE(shadow);
    EXPECT_NEAR(shadow->offset.width, c.width, 1e-6) << c.limited << c.scaleX << c.ignore;
    EXPECT_NEAR(shadow->offset.height, c.height, 1e-6) << c.limited << c.scaleX << c.ignore;
    EXPECT_NEAR(shadow->blur, c.blur, 1e-6) << c.limited << c.scaleX << c.ignore;
  }
  {
    // A huge blur is cut at 1000 before the device limit.
    ShadowLimitOverride unlimited(false);
    RefPtr<GraphicsContext> page = Page();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    // 600 scaled by 4 would be 2400, well over the cap, so the result shows the cap and not the
    // scaling.
    rc->GCScale(RxFloatSize(4, 4));
    rc->GCSetShadow(RxFloatSize(0, 0), 600, RxColor(kBlack), RxColorSpace{}, false);
    ASSERT_TRUE(page->GetShadow());
    EXPECT_DOUBLE_EQ(page->GetShadow()->blur, 1000);
  }
}

TEST(RxRenderContextCGTest, ShadowLimitFollowsTheMachineName) {
  struct Case {
    const char* name;
    bool limited;
  } cases[] = {{"iPhone3,1", true}, {"iPhone4,1", false}, {"iPhone10,3", true}, {"iPad1,1", true},
               {"iPad2,5", false},  {"iPod5,1", true},    {"Linux1,1", false},  {"iPhone", true}};
  // A bare model name without a number counts as limited, and a machine name with an unrelated
  // prefix does not, so the outcome does not depend on finding a number.
  for (const Case& c : cases) EXPECT_EQ(RxRenderContextCG::ShadowBlurLimitApplies(c.name), c.limited) << c.name;
}

TEST(RxRenderContextCGTest, LargePathFillsDropTheirShadow) {
  ShadowLimitOverride unlimited(false);
  // The shape ends left of the page; only its shadow, 40 units to the right,
  // could reach it.
  struct Case {
    // The size above which a shadow is dropped lies between the two sides: 500 loses its shadow
    // and 300 keeps it.
    double side;
    bool shadow;
  } cases[] = {{500, false}, {300, true}};
  for (const Case& c : cases) {
    RefPtr<GraphicsContext> page = Page();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    rc->GCSetShadow(RxFloatSize(40, 0), 0, RxColor(kBlack), RxColorSpace{}, true);
    // The ellipse spans x from -20 - side to -20, centred on row 32. Shifted right by 40 its
    // shadow ends at x = 20, so the pixel at (10, 32) is covered if there is a shadow at all.
    rc->GCFillEllipse(RxFloatRect(-20 - c.side, 32 - c.side / 2, c.side, c.side));
    EXPECT_EQ(PixelAt(*page, 10, 32).a, c.shadow ? 255 : 0) << c.side;
    // The shadow is back for the next fill.
    rc->GCFillRect(RxFloatRect(0, 50, 4, 4));
    EXPECT_EQ(PixelAt(*page, 41, 51).a, 255) << c.side;
  }
}

// ------------------------------------------------------------ shapes against Cairo

namespace {

// One drawing described twice, as commands for the render context and as a script for cairo. Cases
// with curves pass looser limits than the defaults, since the two sides do not have to build a
// curve from the same segments.
struct PixelCase {
  const char* name;
  std::function<void(RxRenderContextCG&)> draw;
  std::string python;  // draws the same page with context c
  int tolerance = 1;
  int allowedOver = 0;
};

// Draws each case on a fresh page through a render context that is gone
// before the page is read, and compares it with what cairo draws from the
// case's script.
void ExpectMatchesCairo(const std::vector<PixelCase>& cases) {
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a page of its own, so paint, clips or saves left by one case cannot change
    // the next.
    RefPtr<GraphicsContext> page = Page();
    {
      SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
      c.draw(*rc);
    }
    std::vector<uint8_t> ref = graphics_test::CairoOracle(c.python, kSize, kSize);
    EXPECT_TRUE(graphics_test::Matches(*page, ref, c.tolerance, c.allowedOver));
  }
}

// Fill and stroke get different colours, so a shape painted with the wrong one of the two shows up
// in the comparison.
void SetPaint(RxRenderContextCG& rc) {
  rc.GCSetFillColor(RxColor(kRed), RxColorSpace{});
  rc.GCSetStrokeColor(RxColor(kBlue), RxColorSpace{});
}

}  // namespace

TEST(RxRenderContextCGTest, ShapesMatchCairoDrawings) {
  ShadowLimitOverride unlimited(false);
  const std::string red = "c.set_source_rgba(1, 0, 0, 1)\n";
  const std::string blue = "c.set_source_rgba(0, 0, 1, 1)\n";
  const std::string green = "c.set_source_rgba(0, 1, 0, 1)\n";
  std::vector<PixelCase> cases = {
      {"FillRectInNodes",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         // Nodes of zero size still move the origin and do not clip: the offsets add up to (15,
         // 25). The width of 10.5 leaves column 25 half covered.
         rc.GCEnterRenderNode(Node(10, 20, 0, 0).get());
         rc.GCEnterRenderNode(Node(5, 5, 0, 0).get());
         rc.GCFillRect(RxFloatRect(0, 0, 10.5f, 10));
       },
       red + "c.rectangle(15, 25, 10.5, 10)\nc.fill()\n"},
      {"FillRectWithColourLeavesTheStateColour",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         // A fill that brings its own colour must put the state's colour back, so the next
         // rectangle has to be red again and not green.
         rc.GCFillRect(RxFloatRect(2, 2, 10, 10), RxColor(kGreen), RxColorSpace{});
         rc.GCFillRect(RxFloatRect(20, 2, 10, 10));
       },
       green + "c.rectangle(2, 2, 10, 10)\nc.fill()\n" + red + "c.rectangle(20, 2, 10, 10)\nc.fill()\n"},
      {"DrawRectWithBands",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         // The outline is four one-unit bands inside the rectangle: the lower one at row 4 + 10 -
         // 1 = 13, the right one at column 4 + 20 - 1 = 23. The side bands start one row lower and
         // are 8 high, so no corner is painted twice.
         rc.GCDrawRect(RxIntRect(4, 4, 20, 10));
         rc.GCSetStrokeStyle(kNoStroke);
         // Without a stroke style there are no bands, and the fill covers the full rectangle.
         rc.GCDrawRect(RxIntRect(30, 4, 20, 10));
         rc.GCFillRect(RxFloatRect(4, 30, 5, 5));  // the fill colour is back
       },
       red + "c.rectangle(4, 4, 20, 10)\nc.fill()\n" + blue +
           "for r in [(4, 4, 20, 1), (4, 13, 20, 1), (4, 5, 1, 8), (23, 5, 1, 8)]:\n"
           "    c.rectangle(*r)\n"
           "c.fill()\n" +
           red + "c.rectangle(30, 4, 20, 10)\nc.rectangle(4, 30, 5, 5)\nc.fill()\n"},
      {"Ellipses",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCEnterRenderNode(Node(2, 2, 0, 0).get());
         // The stroke thickness is still 0 here, so the ellipse is filled and gets no outline; the
         // reference draws it in red alone.
         rc.GCDrawEllipse(RxIntRect(0, 0, 30, 20));
         rc.GCFillEllipse(RxFloatRect(32, 0, 20, 30));
         rc.GCSetStrokeThickness(3);
         rc.GCStrokeEllipse(RxFloatRect(8, 34, 40, 20));
       },
       "def ell(x, y, w, h):\n"
       "    c.save()\n    c.translate(x + w / 2, y + h / 2)\n    c.scale(w / 2, h / 2)\n"
       "    c.arc(0, 0, 1, 0, 2 * math.pi)\n    c.restore()\n" +
           red + "ell(2, 2, 30, 20)\nc.fill()\nell(34, 2, 20, 30)\nc.fill()\n" + blue +
           "c.set_line_width(3)\nell(10, 36, 40, 20)\nc.stroke()\n",
       24, 40},
      {"ConvexPolygonFillsAndStrokes",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCSetStrokeThickness(2);
         rc.GCEnterRenderNode(Node(4, 4, 0, 0).get());
         // The last argument chooses anti-aliasing: this polygon is compared with smooth edges,
         // the one drawn with false is compared with cairo's anti-aliasing off.
         rc.GCDrawConvexPolygon({{4, 4}, {40, 8}, {20, 40}}, true);
         rc.GCDrawConvexPolygon({{50, 50}}, true);  // one point: nothing
         rc.GCSetStrokeStyle(kNoStroke);
         rc.GCDrawConvexPolygon({{44, 44}, {56, 44}, {56, 56}}, false);
       },
       red + "c.move_to(8, 8)\nc.line_to(44, 12)\nc.line_to(24, 44)\nc.close_path()\nc.fill_preserve()\n" +
           blue + "c.set_line_width(2)\nc.stroke()\n" +
           "c.set_antialias(cairo.ANTIALIAS_NONE)\n" + red +
           "c.move_to(48, 48)\nc.line_to(60, 48)\nc.line_to(60, 60)\nc.close_path()\nc.fill()\n"},
      {"StrokeRect",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCEnterRenderNode(Node(1, 1, 0, 0).get());
         // The width comes as an argument and not from the state's thickness, which has not been
         // set. The line is centred on the rectangle's edge, half of it outside.
         rc.GCStrokeRect(RxFloatRect(10, 10, 30, 20), 3);
       },
       blue + "c.set_line_width(3)\nc.rectangle(11, 11, 30, 20)\nc.stroke()\n"},
      {"SolidLines",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCSetStrokeThickness(1);
         rc.GCDrawLine(RxIntPoint(5, 10), RxIntPoint(40, 10));  // odd width: half a unit down
         rc.GCSetStrokeThickness(2);
         // An even width needs no half-unit shift: centred on x = 50 the line fills columns 49 and
         // 50 completely.
         rc.GCDrawLine(RxIntPoint(50, 5), RxIntPoint(50, 40));
         rc.GCSetStrokeStyle(kNoStroke);
         rc.GCDrawLine(RxIntPoint(5, 50), RxIntPoint(40, 50));
       },
       "c.set_antialias(cairo.ANTIALIAS_NONE)\n" + blue +
           "c.set_line_width(1)\nc.move_to(5, 10.5)\nc.line_to(40, 10.5)\nc.stroke()\n"
           "c.set_line_width(2)\nc.move_to(50, 5)\nc.line_to(50, 40)\nc.stroke()\n"},
      {"DottedLine",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCEnterRenderNode(Node(10, 10, 0, 0).get());
         rc.GCSetStrokeThickness(2);
         rc.GCSetStrokeStyle(kDottedStroke);
         // The end squares leave 20 - 2 * 2 = 16 units, which is eight dashes or gaps of 2 with
         // nothing left over. A phase of half a dash makes the line begin and end with a dash of
         // 1, so the pattern looks the same from both ends.
         rc.GCDrawLine(RxIntPoint(0, 0), RxIntPoint(20, 0));
         rc.GCFillRect(RxFloatRect(0, 20, 4, 4));  // fill colour and dash restored
         rc.GCSetStrokeStyle(kSolidStroke);
         rc.GCDrawLine(RxIntPoint(0, 30), RxIntPoint(20, 30));
       },
       // Ends (0, -1) and (18, -1) of side 2; line (2, 0)-(18, 0) dashed
       // {2, 2} with phase 1.
       "c.set_antialias(cairo.ANTIALIAS_NONE)\n" + blue +
           "c.rectangle(10, 9, 2, 2)\nc.rectangle(28, 9, 2, 2)\nc.fill()\n"
           "c.set_line_width(2)\nc.set_dash([2, 2], 1)\nc.move_to(12, 10)\nc.line_to(28, 10)\nc.stroke()\n"
           "c.set_dash([])\n" +
           red + "c.rectangle(10, 30, 4, 4)\nc.fill()\n" + blue +
           "c.move_to(10, 40)\nc.line_to(30, 40)\nc.stroke()\n"},
      {"DashedVerticalLine",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCSetStrokeThickness(3);
         rc.GCSetStrokeStyle(kDashedStroke);
         // Dashes are three times the thickness, 9 units. With a phase of 3 the 39 units between
         // the ends split into 6 on, 9 off, 9 on, 9 off and 6 on, which is symmetric.
         rc.GCDrawLine(RxIntPoint(30, 5), RxIntPoint(30, 50));
       },
       // p1 (30.5, 8), p2 (30.5, 47); ends (29, 5) and (29, 47) of side 3;
       // distance 45 - 6 = 39, pw 9, remainder 3, quotient 4 flipped to odd:
       // phase (9 - 3) / 2 = 3.
       "c.set_antialias(cairo.ANTIALIAS_NONE)\n" + blue +
           "c.rectangle(29, 5, 3, 3)\nc.rectangle(29, 47, 3, 3)\nc.fill()\n"
           "c.set_line_width(3)\nc.set_dash([9, 9], 3)\nc.move_to(30.5, 8)\nc.line_to(30.5, 47)\nc.stroke()\n"},
      {"LinesForText",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCSetStrokeThickness(2);
         rc.GCDrawLineForText(RxFloatPoint(5, 30.25f), 40, false);
         rc.GCSetStrokeThickness(0);
         rc.GCDrawLineForText(RxFloatPoint(5, 40), 40, true);  // at least half a unit
         // A width of 0 draws nothing, so the reference has no third bar.
         rc.GCDrawLineForText(RxFloatPoint(5, 50), 0, false);
       },
       // The thin underline is drawn without anti-aliasing.
       blue + "c.set_antialias(cairo.ANTIALIAS_NONE)\nc.rectangle(5, 30.25, 40, 2)\nc.fill()\n"
              "c.set_antialias(cairo.ANTIALIAS_DEFAULT)\nc.rectangle(5, 40, 40, 0.5)\nc.fill()\n"},
      {"StrokeArcOfAnEllipse",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCSetStrokeThickness(2);
         rc.GCEnterRenderNode(Node(2, 2, 0, 0).get());
         // The angles are a start and a sweep in degrees, counted counter-clockwise from the
         // right: 0 and 180 give the upper half, 90 and 90 in the next call the quarter from the
         // top to the left.
         rc.GCStrokeArc(RxIntRect(8, 8, 40, 20), 0, 180);
         rc.GCStrokeArc(RxIntRect(8, 30, 30, 30), 90, 90);
         rc.GCSetStrokeStyle(kNoStroke);
         // Without a stroke style even a full circle leaves no mark.
         rc.GCStrokeArc(RxIntRect(40, 40, 20, 20), 0, 360);
       },
       // The upper half of the 40 x 20 ellipse at (10, 10), drawn with the
       // y axis squeezed; then the upper-left quarter of a circle.
       "c.set_antialias(cairo.ANTIALIAS_NONE)\n" + blue +
           "c.set_line_width(2)\n"
           "c.save()\nc.scale(1, 0.5)\nc.arc_negative(30, 2 * 20, 20, 0, -math.pi)\nc.restore()\nc.stroke()\n"
           "c.arc_negative(25, 47, 15, -math.pi / 2, -math.pi)\nc.stroke()\n",
       1, 6},
      {"ClipOutRect",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCEnterRenderNode(Node(4, 4, 0, 0).get());
         // Clipping out keeps the page around the square open. Moved by the node the hole is (14,
         // 14) to (34, 34), and the fill afterwards shows it as a blank square.
         rc.GCClipOut(RxIntRect(10, 10, 20, 20));
         rc.GCFillRect(RxFloatRect(0, 0, 40, 40));
       },
       "c.rectangle(0, 0, W, H)\nc.rectangle(14, 14, 20, 20)\nc.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)\n"
       "c.clip()\n" +
           red + "c.rectangle(4, 4, 40, 40)\nc.fill()\n"},
      {"InnerRoundedRectClip",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCEnterRenderNode(Node(2, 2, 0, 0).get());
         // Moved by the node, the outer ellipse lies in (8, 8) with size 50 by 40. The thickness
         // of 6 insets it on each side, so the inner one lies in (14, 14) with size 38 by 28, and
         // the fill shows between them.
         rc.GCAddInnerRoundedRectClip(RxIntRect(6, 6, 50, 40), 6);
         rc.GCFillRect(RxFloatRect(-2, -2, kSize, kSize));
       },
       "def ell(x, y, w, h):\n"
       "    c.save()\n    c.translate(x + w / 2, y + h / 2)\n    c.scale(w / 2, h / 2)\n"
       "    c.arc(0, 0, 1, 0, 2 * math.pi)\n    c.close_path()\n    c.restore()\n"
       "c.rectangle(8, 8, 50, 40)\nc.clip()\n"
       "ell(8, 8, 50, 40)\nell(14, 14, 38, 28)\nc.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)\nc.clip()\n" +
           red + "c.paint()\n",
       24, 40},
      {"TransparencyLayer",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCFillRect(RxFloatRect(4, 4, 30, 30));
         // The opacity applies to the finished group. Where blue and green overlap the page sees
         // green at one half, with no blue in it, as it would have if each rectangle were drawn
         // half transparent.
         rc.GCBeginTransparencyLayer(0.5f);
         rc.GCFillRect(RxFloatRect(20, 20, 30, 30), RxColor(kBlue), RxColorSpace{});
         rc.GCFillRect(RxFloatRect(30, 30, 30, 30), RxColor(kGreen), RxColorSpace{});
         rc.GCEndTransparencyLayer();
       },
       red + "c.rectangle(4, 4, 30, 30)\nc.fill()\n"
             "c.push_group()\n" +
           blue + "c.rectangle(20, 20, 30, 30)\nc.fill()\n" + green +
           "c.rectangle(30, 30, 30, 30)\nc.fill()\n"
           "c.pop_group_to_source()\nc.paint_with_alpha(0.5)\n"},
      {"ShadowFallsDownThePage",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCSetShadow(RxFloatSize(3, 4), 0, RxColor(kBlack), RxColorSpace{}, false);
         rc.GCFillRect(RxFloatRect(10, 10, 20, 20));
         rc.GCScale(RxFloatSize(2, 2));
         rc.GCSetShadow(RxFloatSize(2, 3), 0, RxColor(kGreen), RxColorSpace{}, false);
         // With the scale of 2 the rectangle lands at (36, 10) with size 10, and its shadow offset
         // (2, 3) grows to (4, 6), which puts the shadow at (40, 16).
         rc.GCFillRect(RxFloatRect(18, 5, 5, 5));
       },
       "c.set_source_rgba(0, 0, 0, 1)\nc.rectangle(13, 14, 20, 20)\nc.fill()\n" + red +
           "c.rectangle(10, 10, 20, 20)\nc.fill()\n" + green + "c.rectangle(40, 16, 10, 10)\nc.fill()\n" + red +
           "c.rectangle(36, 10, 10, 10)\nc.fill()\n"},
      {"ClearRectInANode",
       [](RxRenderContextCG& rc) {
         SetPaint(rc);
         rc.GCFillRect(RxFloatRect(0, 0, kSize, kSize));
         rc.GCEnterRenderNode(Node(10, 10, 0, 0).get());
         // Clearing must not take the state's opacity into account: the rectangle has to end fully
         // transparent, not half cleared.
         rc.GCSetAlpha(0.5f);
         rc.GCClearRect(RxFloatRect(5, 5, 20, 10));
       },
       red + "c.paint()\nc.set_operator(cairo.OPERATOR_CLEAR)\nc.rectangle(15, 15, 20, 10)\nc.fill()\n"},
  };
  ExpectMatchesCairo(cases);
}

// ------------------------------------------------------------ patterns

namespace {

// A pattern with no session behind it. It serves as an identity that the installed support
// compares, so it needs no tile, and cloning gives nothing.
class LocalPattern : public RxPattern {
 public:
  LocalPattern() : RxPattern(nullptr) {}
  RxVersionObject* CreateClone() override { return nullptr; }

 protected:
  ~LocalPattern() override = default;
};

// A resource that stays pending: it ignores clients that register, so nothing is ever told of an
// arrival and the test looks at the render info alone.
struct PendingImage : RxDynamicResource {
  void RegisterResourceClient(RxResourceClient*) override {}
  void UnregisterResourceClient(RxResourceClient*) override {}
};

// Installs pattern support for one test: a solid green cell, and a tile
// image that has not arrived for the patterns listed as pending. The support
// it replaced (the pattern class installs its own once per process) comes
// back afterwards.
class PatternSupportScope {
 public:
  PatternSupportScope() {
    RxRenderContextCG::PatternSupport support;
    // The transforms are recorded so that a test can check both what the context passes and how
    // often it asks.
    support.getPattern = [this](RxPattern* pattern, const RxTransformationMatrix& ctm) {
      asked.push_back(ctm);
      if (pattern == unavailable) return platform::RefPtr<platform::Pattern>();
      // The cell is 4 by 4 and repeats in steps of 4, so the tiles meet without gaps and a
      // patterned area comes out as solid green.
      return platform::Pattern::Create(Rect(0, 0, 4, 4), AffineTransform(), 4, 4, [](GraphicsContext& cell) {
        cell.SetFillColor(platform::Color(0, 1, 0, 1));
        cell.FillRect(Rect(0, 0, 4, 4));
      });
    };
    support.pendingTileResource = [this](RxPattern* pattern) -> RxDynamicResource* {
      return pattern == pending ? &image : nullptr;
    };
    // The hooks hold a pointer to this object, so they must be uninstalled before it is destroyed;
    // the destructor does that by putting the previous support back.
    m_previous = RxRenderContextCG::SetPatternSupport(std::move(support));
  }
  ~PatternSupportScope() { RxRenderContextCG::SetPatternSupport(std::move(m_previous)); }

  std::vector<RxTransformationMatrix> asked;
  RxPattern* unavailable = nullptr;
  RxPattern* pending = nullptr;
  PendingImage image;

 private:
  RxRenderContextCG::PatternSupport m_previous;
};

}  // namespace

TEST(RxRenderContextCGTest, PatternsPaintThroughTheInstalledSupport) {
  PatternSupportScope support;
  SmartPointer<RxPattern> pattern = Local<RxPattern>(new LocalPattern());
  SmartPointer<RxPattern> missing = Local<RxPattern>(new LocalPattern());
  support.unavailable = missing.get();
  support.pending = pattern.get();
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->BeginRender();
  rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
  rc->GCTranslate(RxFloatPoint(2, 3));
  rc->GCClip(RxFloatRect(0, 0, 40, 40), kRegionIntersect);
  rc->GCSetFillPattern(pattern.get());
  EXPECT_EQ(rc->GetCurrentState().fillPattern.get(), pattern.get());
  // A state paints with one kind of source at a time, so setting the pattern has to leave no
  // gradient behind.
  EXPECT_FALSE(rc->GetCurrentState().fillGradient);
  // The tile has not arrived: the whole clip waits for it, in destination
  // space.
  ASSERT_EQ(rc->GetDynamicRenderInfo().size(), 1u);
  EXPECT_EQ(rc->GetDynamicRenderInfo()[0].resource, &support.image);
  EXPECT_EQ(rc->GetDynamicRenderInfo()[0].rect, RxIntRect(2, 3, 40, 40));

  rc->GCFillRect(RxFloatRect(0, 0, 10, 10));
  EXPECT_EQ(PixelAt(*page, 5, 5), (Bgra{0, 255, 0, 255}));
  // Setting the pattern and filling with it together asked for the platform pattern once. The
  // transform passed is the 2D one widened to 4 by 4: the translation in row 3 and a 1 on the
  // third diagonal place.
  ASSERT_EQ(support.asked.size(), 1u);
  EXPECT_EQ(support.asked[0].m[3][0], 2);
  EXPECT_EQ(support.asked[0].m[3][1], 3);
  EXPECT_EQ(support.asked[0].m[2][2], 1);
  EXPECT_EQ(support.asked[0].m[2][0], 0);

  // A pattern without a platform pattern leaves the previous paint.
  rc->GCSetFillPattern(missing.get());
  rc->GCFillRect(RxFloatRect(20, 0, 10, 10));
  EXPECT_EQ(PixelAt(*page, 25, 5), (Bgra{0, 255, 0, 255}));
  // A colour fill with a colour is not patterned.
  rc->GCFillRect(RxFloatRect(0, 20, 10, 10), RxColor(kBlue), RxColorSpace{});
  EXPECT_EQ(PixelAt(*page, 5, 25), (Bgra{255, 0, 0, 255}));
  rc->EndRender();
}

TEST(RxRenderContextCGTest, LoadsPngImagesOfTheResourceBundle) {
  testing_support::TempDir resources;
  const char* old = getenv("TALVO_RESOURCES");
  // The value is copied because the pointer from getenv may no longer hold the old text once
  // setenv has changed the variable.
  std::string saved = old ? old : "";
  setenv("TALVO_RESOURCES", resources.path().c_str(), 1);
  // Images are looked up in this directory below the resource root, so the test builds the same
  // layout in a temporary directory.
  std::string bundle = resources.path() + "/remote_cg.bundle";
  ASSERT_EQ(mkdir(bundle.c_str(), 0700), 0);
  // Two by three pixels of four bytes in blue, green, red, alpha order, which gives rows of 8
  // bytes. Each pixel is opaque red, so byte 2 of the loaded image is 255 if the channels kept
  // their order.
  uint8_t px[2 * 3 * 4];
  for (int i = 0; i < 6; ++i) {
    px[i * 4] = 0;
    px[i * 4 + 1] = 0;
    px[i * 4 + 2] = 255;
    px[i * 4 + 3] = 255;
  }
  RefPtr<platform::Image> written =
      platform::Image::CreateCopyOfData(px, 2, 3, 8, platform::PixelFormat::kPremultipliedBGRA);
  ASSERT_TRUE(written->WritePng(bundle + "/icon.png"));
  FILE* junk = fopen((bundle + "/junk.png").c_str(), "wb");
  ASSERT_TRUE(junk);
  // The file exists and can be read but holds no image, which has to give the same null result as
  // a missing file.
  fputs("not a picture", junk);
  fclose(junk);

  RefPtr<platform::Image> image = RxRenderContextCG::LoadImageFromBundle("icon.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Width(), 2);
  EXPECT_EQ(image->Height(), 3);
  EXPECT_EQ(image->Data()[2], 255);
  EXPECT_FALSE(RxRenderContextCG::LoadImageFromBundle("missing.png"));
  EXPECT_FALSE(RxRenderContextCG::LoadImageFromBundle("junk.png"));
  // The old pointer serves here only to tell whether the variable existed; a variable that was not
  // set has to be removed again, not set to an empty text.
  if (old)
    setenv("TALVO_RESOURCES", saved.c_str(), 1);
  else
    unsetenv("TALVO_RESOURCES");
}

// ------------------------------------------------------------ paths and gradients

namespace {

class RxRenderContextCGPaintTest : public RxContextFixture {
 protected:
  // A gradient object of the session with the given geometry.
  SmartPointer<RxGradient> MakeGradient(uint32_t id, bool radial, RxFloatPoint p0, RxFloatPoint p1, float r0, float r1,
                                        const std::vector<RxGradientColorStop>& stops,
                                        const RxTransformationMatrix& transform = RxTransformationMatrix()) {
    // The object must be announced before it can be looked up. Failures are recorded with EXPECT
    // because the helper returns a value, and its callers assert that the gradients they got are
    // not null.
    EXPECT_TRUE(m_rep->Announce(id, PackValue(1004)));
    SmartPointer<RxGradient> g = m_context->GetObject<RxGradient>(id);
    EXPECT_TRUE(g);
    if (g) g->SetGradient(radial, p0, p1, r0, r1, stops, 0, transform);
    return g;
  }
};

SmartPointer<RxPathCG> RectPath(float x, float y, float w, float h) {
  return RxPathCG::CreateRectangle(RxFloatRect(x, y, w, h));
}

// A stop is its position followed by red, green, blue and alpha, so {0, 1, 0, 0, 1} is opaque red
// at the start.
const std::vector<RxGradientColorStop> kRedToBlue = {{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
const std::vector<RxGradientColorStop> kGreenToBlue = {{0, 0, 1, 0, 1}, {1, 0, 0, 1, 1}};

const char* kEllipse =
    "def ell(x, y, w, h):\n"
    "    c.save()\n    c.translate(x + w / 2, y + h / 2)\n    c.scale(w / 2, h / 2)\n"
    "    c.arc(0, 0, 1, 0, 2 * math.pi)\n    c.close_path()\n    c.restore()\n";

}  // namespace

// Cairo state already in force is left alone; a replay whose state changes
// are partly redundant (set twice, set back, identity transforms) draws the
// same bytes as with every value set again, across saves and restores.
TEST(RxRenderContextCGTest, SkippingStateAlreadyInForceDrawsTheSamePixels) {
  SmartPointer<RxPathCG> zigzag = Local(new RxPathCG());
  zigzag->MoveTo(RxFloatPoint(4, 4));
  zigzag->AddLineTo(RxFloatPoint(40, 30));
  zigzag->AddLineTo(RxFloatPoint(10, 50));
  zigzag->AddLineTo(RxFloatPoint(50, 60));
  zigzag->CloseSubpath();
  const RxTransformationMatrix identity;
  // Draws the whole sequence on a new page with skipping on or off and returns a copy of the
  // bytes, since the page goes away with this call.
  const auto draw = [&](bool skip) {
    GraphicsContext::SetRedundantStateSkippingForTesting(skip);
    RefPtr<GraphicsContext> page = Page(96, 96);
    page->TranslateCTM(3, 5);
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    // The second round starts with the values the first one left in force, so its opening setters
    // meet state that is partly the same already. The shift keeps the two rounds from covering
    // each other exactly.
    for (int round = 0; round < 2; ++round) {
      const float shift = 20.0f * static_cast<float>(round);
      rc->GCSetStrokeThickness(3);
      rc->GCSetStrokeThickness(3);
      rc->GCSetLineCap(kRoundCap);
      rc->GCSetLineJoin(kBevelJoin);
      rc->GCSetMiterLimit(4);
      rc->GCSetLineDash({}, 0);
      rc->GCSetStrokeColor(RxColor(kBlue), RxColorSpace{});
      rc->GCStrokePath(RxFloatPoint(shift, 0), zigzag.get());
      rc->GCSave();
      rc->GCSetLineDash({6, 2}, 1);
      rc->GCSetLineDash({6, 2}, 1);
      rc->GCSetStrokeThickness(1);
      rc->GCSetLineCap(kButtCap);
      rc->GCSetLineJoin(kMiterJoin);
      rc->GCSetAlpha(0.5f);
      rc->GCSetAlpha(0.5f);
      // These three transforms change nothing, so they may be skipped, but what follows must be
      // drawn as if they had been applied.
      rc->GCTranslate(RxFloatPoint(0, 0));
      rc->GCScale(RxFloatSize(1, 1));
      rc->GCConcatCTM(identity);
      rc->GCSetStrokeColor(RxColor(kGreen), RxColorSpace{});
      rc->GCStrokeRect(RxFloatRect(6 + shift, 6, 40, 30), 2);
      rc->GCSetFillColor(RxColor(kRed), RxColorSpace{});
      rc->GCSetFillRule(kWindRuleEvenOdd);
      rc->GCFillPath(RxFloatPoint(shift, 20), zigzag.get());
      // The operator is changed for one fill and set back. A skip based on an outdated value would
      // leave the copy operator in force for the paths that follow.
      rc->GCSetCompositeOperation(kCompositeCopy);
      rc->GCFillRect(RxFloatRect(60, 4 + shift, 8, 8));
      rc->GCSetCompositeOperation(kCompositeSourceOver);
      rc->GCClip(RxFloatRect(0, 0, 80, 80), kRegionIntersect);
      rc->GCSetShouldAntialias(false);
      rc->GCFillPath(RxFloatPoint(30, shift), zigzag.get());
      rc->GCSetShouldAntialias(true);
      rc->GCStrokePath(RxFloatPoint(10, 10 + shift), zigzag.get());
      // The restore changes the line width, dash, cap and join behind the setters' backs. If the
      // remembered values were not rolled back with it, the next stroke could keep the thin dashed
      // line or skip a setter it needs.
      rc->GCRestore();
      // What the restore brought back is in force again.
      rc->GCStrokePath(RxFloatPoint(shift, 30), zigzag.get());
      rc->GCSetFillRule(kWindRuleNonZero);
      rc->GCFillPath(RxFloatPoint(40, 40 + shift), zigzag.get());
    }
    rc->StopRender();
    // Pending drawing has to reach the bitmap before its bytes are copied.
    page->Flush();
    std::vector<uint8_t> bytes(page->BitmapData(), page->BitmapData() + page->BytesPerRow() * 96);
    return bytes;
  };
  const std::vector<uint8_t> skipped = draw(true);
  const std::vector<uint8_t> setAgain = draw(false);
  // Skipping is a process-wide switch and the last run turned it off, so it is turned on again for
  // the tests that follow.
  GraphicsContext::SetRedundantStateSkippingForTesting(true);
  EXPECT_TRUE(skipped == setAgain);
  // Two blank pages would be equal too, so the result must contain at least one byte that is not
  // zero.
  EXPECT_NE(std::count(skipped.begin(), skipped.end(), 0), static_cast<std::ptrdiff_t>(skipped.size()));
}

// A gradient rectangle inside a clip the trace already set to it (or to less)
// is painted without clipping again; with the clip set again every time, and
// whatever clip, transform and saves are in force, the bytes are the same.
TEST_F(RxRenderContextCGPaintTest, GradientRectanglesDrawTheSameBytesWhetherTheirClipIsSetAgainOrNot) {
  SmartPointer<RxGradient> linear = MakeGradient(74, false, {0, 0}, {30, 0}, 0, 0, kRedToBlue);
  SmartPointer<RxGradient> turned =
      MakeGradient(75, false, {0, 0}, {0, 20}, 0, 0, kGreenToBlue, Affine(0.8, 0.6, -0.6, 0.8, 4, 2));
  ASSERT_TRUE(linear && turned);
  // The height of 12.5 and the page's shift of 1.5 put edges in the middle of pixels. Those partly
  // covered pixels are where two ways of clipping would differ first.
  const RxFloatRect bar(6, 4, 30, 12.5f);
  struct Case {
    const char* name;
    std::function<void(RxRenderContextCG&)> draw;
  };
  const auto fill = [&](RxRenderContextCG& rc, RxGradient* gradient, const RxFloatRect& rect) {
    rc.GCSetFillGradient(gradient);
    rc.GCFillRect(rect);
  };
  const Case cases[] = {
      {"the trace's clip is the rectangle",
       [&](RxRenderContextCG& rc) {
         rc.GCSave();
         rc.GCClip(bar, kRegionIntersect);
         fill(rc, linear.get(), bar);
         rc.GCRestore();
       }},
      {"no clip", [&](RxRenderContextCG& rc) { fill(rc, linear.get(), bar); }},
      {"a narrower clip", [&](RxRenderContextCG& rc) {
         // This clip, (10, 6) to (18, 11), lies entirely inside the bar, so the bar as a clip adds
         // nothing and may be left out.
         rc.GCClip(RxFloatRect(10, 6, 8, 5), kRegionIntersect);
         fill(rc, linear.get(), bar);
       }},
      {"a wider clip", [&](RxRenderContextCG& rc) {
         // Here the bar must still be set as a clip: the gradient is painted through the clip, and
         // without it the paint would reach the wider rectangle's edges.
         rc.GCClip(RxFloatRect(0, 0, 50, 30), kRegionIntersect);
         fill(rc, linear.get(), bar);
       }},
      {"the same rectangle in node coordinates", [&](RxRenderContextCG& rc) {
         rc.GCEnterRenderNode(Node(5, 9, 0, 0).get());
         rc.GCClip(bar, kRegionIntersect);
         fill(rc, turned.get(), bar);
         rc.GCLeaveRenderNode();
         // Leaving the node moves the origin back but keeps the clip, which covers rows 13 to 25.5
         // before the page's own shift. This rectangle starts at row 30, so it must paint nothing.
         fill(rc, linear.get(), RxFloatRect(0, 30, 40, 10));
       }},
      {"the clip taken back by a restore", [&](RxRenderContextCG& rc) {
         rc.GCSave();
         rc.GCClip(RxFloatRect(12, 8, 4, 4), kRegionIntersect);
         rc.GCRestore();
         // The small clip at (12, 8) was undone by the restore. If it were still taken to be in
         // force, the gradient would be painted without a clip of its own and spread beyond this
         // rectangle.
         fill(rc, linear.get(), RxFloatRect(10, 6, 10, 10));
       }},
      {"rows of clipped bars, the next row after a restore", [&](RxRenderContextCG& rc) {
         for (int row = 0; row < 3; ++row) {
           // The rows start at 3, 17 and 31 and are 10.25 high, so they do not touch, and each
           // clip has to be dropped before the next row can be seen.
           const RxFloatRect r(4.5f, 3 + 14.0f * static_cast<float>(row), 40, 10.25f);
           rc.GCSave();
           rc.GCClip(r, kRegionIntersect);
           fill(rc, row % 2 ? turned.get() : linear.get(), r);
           rc.GCRestore();
         }
       }},
      {"a translation between the clip and the fill", [&](RxRenderContextCG& rc) {
         rc.GCClip(bar, kRegionIntersect);
         // The numbers of the clip and the fill are equal, but the translation moves the fill to
         // (9, 6) while the clip stays at (6, 4). Comparing the plain numbers would wrongly skip
         // the clip.
         rc.GCTranslate(RxFloatPoint(3, 2));
         fill(rc, linear.get(), bar);
       }},
      {"a rotation before the clip", [&](RxRenderContextCG& rc) {
         // After the rotation the clip is no longer an upright rectangle on the page, so its
         // bounding box says too little to decide whether the fill's clip is needed.
         rc.GCRotate(0.3f);
         rc.GCClip(bar, kRegionIntersect);
         fill(rc, linear.get(), bar);
       }},
      {"translucent and unantialiased", [&](RxRenderContextCG& rc) {
         rc.GCSetAlpha(0.5f);
         rc.GCSetShouldAntialias(false);
         rc.GCClip(bar, kRegionIntersect);
         fill(rc, turned.get(), bar);
       }},
      {"inside a transparency layer", [&](RxRenderContextCG& rc) {
         rc.GCClip(bar, kRegionIntersect);
         // The layer begins inside the clip and is composited through it, so the clip matters both
         // while the gradient is painted and when the layer ends.
         rc.GCBeginTransparencyLayer(0.7f);
         fill(rc, linear.get(), bar);
         rc.GCEndTransparencyLayer();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> bytes[2];
    for (bool skip : {false, true}) {
      GraphicsContext::SetRedundantStateSkippingForTesting(skip);
      RefPtr<GraphicsContext> page = Page(64, 48);
      page->TranslateCTM(1.5, 2);
      SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
      k.draw(*rc);
      // Whatever clip the case left in force shows in a fill over the page.
      rc->GCSetFillColor(RxColor(0x80402010u), RxColorSpace{});
      rc->GCFillRect(RxFloatRect(-2, -2, 70, 52));
      rc->StopRender();
      page->Flush();
      // The flag serves as the index: 0 holds the page with each clip set again, 1 the page with
      // redundant ones skipped.
      bytes[skip].assign(page->BitmapData(), page->BitmapData() + page->BytesPerRow() * 48);
    }
    // The second pass already ended with skipping on; setting it here keeps that true whatever
    // order the loop uses.
    GraphicsContext::SetRedundantStateSkippingForTesting(true);
    EXPECT_TRUE(bytes[0] == bytes[1]);
  }
}

TEST_F(RxRenderContextCGPaintTest, GradientFillsAndStrokesMatchCairo) {
  SmartPointer<RxGradient> linear = MakeGradient(70, false, {0, 0}, {40, 0}, 0, 0, kRedToBlue);
  // The circle is defined around (0, 0), and the gradient's own transform moves it to (30, 30),
  // the centre of the ellipse path below.
  SmartPointer<RxGradient> radial =
      MakeGradient(71, true, {0, 0}, {0, 0}, 0, 25, kRedToBlue, Affine(1, 0, 0, 1, 30, 30));
  SmartPointer<RxGradient> wide = MakeGradient(72, false, {0, 0}, {64, 0}, 0, 0, kGreenToBlue);
  // Its transform is ignored by the stroked rectangle.
  SmartPointer<RxGradient> shifted =
      MakeGradient(73, false, {0, 0}, {64, 0}, 0, 0, kGreenToBlue, Affine(1, 0, 0, 1, 100, 0));
  ASSERT_TRUE(linear && radial && wide && shifted);

  SmartPointer<RxPathCG> ellipse = Local(new RxPathCG());
  ellipse->AddEllipse(RxFloatRect(5, 5, 50, 50));
  SmartPointer<RxPathCG> line = Local(new RxPathCG());
  line->MoveTo(RxFloatPoint(10, 50));
  line->AddLineTo(RxFloatPoint(54, 50));

  std::vector<PixelCase> cases = {
      {"LinearFillRectStartsAtTheRectangle",
       [&](RxRenderContextCG& rc) {
         rc.GCEnterRenderNode(Node(2, 2, 0, 0).get());
         rc.GCSetFillGradient(linear.get());
         // For a filled rectangle the gradient starts at the rectangle's corner: 2 + 10 = 12, so
         // its 40 units run from x = 12 to 52 and the colours reach both ends exactly.
         rc.GCFillRect(RxFloatRect(10, 10, 40, 20));
       },
       "g = cairo.LinearGradient(12, 0, 52, 0)\ng.add_color_stop_rgba(0, 1, 0, 0, 1)\n"
       "g.add_color_stop_rgba(1, 0, 0, 1, 1)\ng.set_extend(cairo.EXTEND_PAD)\n"
       "c.rectangle(12, 12, 40, 20)\nc.clip()\nc.set_source(g)\nc.paint()\n",
       3},
      {"RadialFillPathWithTheGradientTransform",
       [&](RxRenderContextCG& rc) {
         rc.GCEnterRenderNode(Node(7, 7, 0, 0).get());  // paths are not moved by nodes
         rc.GCSetFillGradient(radial.get());
         rc.GCFillPath(RxFloatPoint(0, 0), ellipse.get());
       },
       std::string(kEllipse) +
           "g = cairo.RadialGradient(30, 30, 0, 30, 30, 25)\ng.add_color_stop_rgba(0, 1, 0, 0, 1)\n"
           "g.add_color_stop_rgba(1, 0, 0, 1, 1)\ng.set_extend(cairo.EXTEND_PAD)\n"
           "ell(5, 5, 50, 50)\nc.clip()\nc.set_source(g)\nc.paint()\n",
       3, 60},
      {"GradientStrokePath",
       [&](RxRenderContextCG& rc) {
         rc.GCSetStrokeThickness(6);
         rc.GCSetStrokeGradient(wide.get());
         // The path is moved up by 40 to row 10, and a thickness of 6 covers rows 7 to 13 between
         // x = 10 and 54. The gradient does not follow the path's offset and still runs from 0 to
         // 64.
         rc.GCStrokePath(RxFloatPoint(0, -40), line.get());
       },
       "g = cairo.LinearGradient(0, 0, 64, 0)\ng.add_color_stop_rgba(0, 0, 1, 0, 1)\n"
       "g.add_color_stop_rgba(1, 0, 0, 1, 1)\ng.set_extend(cairo.EXTEND_PAD)\n"
       "c.rectangle(10, 7, 44, 6)\nc.clip()\nc.set_source(g)\nc.paint()\n",
       3},
      {"GradientStrokeRectIgnoresTheTransform",
       [&](RxRenderContextCG& rc) {
         rc.GCSetStrokeGradient(shifted.get());
         // Half the width of 4 lies on each side of the edge, giving a frame between (8, 8) with
         // size 34 by 24 and (12, 12) with size 26 by 16. The gradient is seen through that frame.
         rc.GCStrokeRect(RxFloatRect(10, 10, 30, 20), 4);
         rc.GCSetStrokeColor(RxColor(kRed), RxColorSpace{});
         rc.GCSetFillColor(RxColor(kRed), RxColorSpace{});
         // This square lies outside the frame, so it appears only if the clip used for the
         // gradient stroke was taken off again, and in red only if the colour replaced the
         // gradient.
         rc.GCFillRect(RxFloatRect(50, 50, 4, 4));
       },
       "g = cairo.LinearGradient(0, 0, 64, 0)\ng.add_color_stop_rgba(0, 0, 1, 0, 1)\n"
       "g.add_color_stop_rgba(1, 0, 0, 1, 1)\ng.set_extend(cairo.EXTEND_PAD)\n"
       "c.rectangle(8, 8, 34, 24)\nc.rectangle(12, 12, 26, 16)\nc.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)\n"
       "c.clip()\nc.set_source(g)\nc.paint()\nc.reset_clip()\n"
       "c.set_source_rgba(1, 0, 0, 1)\nc.rectangle(50, 50, 4, 4)\nc.fill()\n",
       3},
      {"PolygonFilledWithAGradientAndStrokedWithAColour",
       [&](RxRenderContextCG& rc) {
         rc.GCSetStrokeColor(RxColor(kBlue), RxColorSpace{});
         rc.GCSetStrokeThickness(2);
         rc.GCSetFillGradient(wide.get());
         // The two paints are independent: the inside comes from the gradient, clipped to the
         // triangle, and the outline is then drawn over it in the stroke colour.
         rc.GCDrawConvexPolygon({{8, 8}, {56, 8}, {32, 56}}, true);
       },
       "g = cairo.LinearGradient(0, 0, 64, 0)\ng.add_color_stop_rgba(0, 0, 1, 0, 1)\n"
       "g.add_color_stop_rgba(1, 0, 0, 1, 1)\ng.set_extend(cairo.EXTEND_PAD)\n"
       "def tri():\n    c.move_to(8, 8)\n    c.line_to(56, 8)\n    c.line_to(32, 56)\n    c.close_path()\n"
       "tri()\nc.save()\nc.clip()\nc.set_source(g)\nc.paint()\nc.restore()\n"
       "tri()\nc.set_source_rgba(0, 0, 1, 1)\nc.set_line_width(2)\nc.stroke()\n",
       3},
      {"RoundedRectWithTheControlPointsOfTheCorners",
       [&](RxRenderContextCG& rc) {
         rc.GCSetFillColor(RxColor(kRed), RxColorSpace{});
         rc.GCEnterRenderNode(Node(2, 2, 0, 0).get());
         rc.GCFillRoundedRect(RxIntRect(4, 4, 50, 40), RxIntSize(10, 10), RxIntSize(10, 10), RxIntSize(10, 10),
                              RxIntSize(10, 10), RxColor(kGreen), RxColorSpace{});
         // The rounded rectangle brought its own green. This square has to be red, which shows
         // that the state's fill colour was put back.
         rc.GCFillRect(RxFloatRect(56, 56, 4, 4));
       },
       // x 6, y 6, right 56, bottom 46, k 0.448.
       "k = 0.448\nx, y, r, b = 6, 6, 56, 46\n"
       "c.move_to(x + 10, y)\nc.line_to(r - 10, y)\n"
       "c.curve_to(r - 10 * k, y, r, y + 10 * k, r, y + 10)\nc.line_to(r, b - 10)\n"
       "c.curve_to(r, b - 10 * k, r - 10 * k, b, r - 10, b)\nc.line_to(x + 10, b)\n"
       "c.curve_to(x + 10 * k, b, x, b - 10 * k, x, b - 10)\nc.line_to(x, y + 10)\n"
       "c.curve_to(x, y + 10 * k, x + 10 * k, y, x + 10, y)\nc.close_path()\n"
       "c.set_source_rgba(0, 1, 0, 1)\nc.fill()\n"
       "c.set_source_rgba(1, 0, 0, 1)\nc.rectangle(58, 58, 4, 4)\nc.fill()\n",
       2, 4},
      {"RoundedRectTakesTheGradientOverTheColour",
       [&](RxRenderContextCG& rc) {
         rc.GCSetFillGradient(wide.get());
         // The two upper radii need 30 + 30 = 60 units and the rectangle is 50 wide, so the
         // corners are given up. The gradient wins over the red argument and runs from the origin,
         // not from the rectangle's corner.
         rc.GCFillRoundedRect(RxIntRect(4, 4, 50, 40), RxIntSize(30, 10), RxIntSize(30, 10), RxIntSize(),
                              RxIntSize(), RxColor(kRed), RxColorSpace{});
       },
       // Radii wider than the rectangle: a plain rectangle.
       "g = cairo.LinearGradient(0, 0, 64, 0)\ng.add_color_stop_rgba(0, 0, 1, 0, 1)\n"
       "g.add_color_stop_rgba(1, 0, 0, 1, 1)\ng.set_extend(cairo.EXTEND_PAD)\n"
       "c.rectangle(4, 4, 50, 40)\nc.clip()\nc.set_source(g)\nc.paint()\n",
       3},
  };
  ExpectMatchesCairo(cases);
}

TEST(RxRenderContextCGTest, PathFillsStrokesAndClipsMatchCairo) {
  SmartPointer<RxPathCG> frame = RectPath(0, 0, 40, 40);
  frame->AddRect(RxFloatRect(10, 10, 20, 20));
  SmartPointer<RxPathCG> square = RectPath(0, 0, 20, 20);
  SmartPointer<RxPathCG> vee = Local(new RxPathCG());
  vee->MoveTo(RxFloatPoint(4, 4));
  vee->AddLineTo(RxFloatPoint(30, 40));
  vee->AddLineTo(RxFloatPoint(56, 4));
  const std::string red = "c.set_source_rgba(1, 0, 0, 1)\n";
  std::vector<PixelCase> cases = {
      {"EvenOddFillLeavesTheHole",
       [&](RxRenderContextCG& rc) {
         rc.GCSetFillColor(RxColor(kRed), RxColorSpace{});
         rc.GCSetFillRule(kWindRuleEvenOdd);
         // The offset moves both squares of the path: the outer one to (10, 12), the inner one to
         // (20, 22), where the even-odd rule leaves a hole.
         rc.GCFillPath(RxFloatPoint(10, 12), frame.get());
         rc.GCSetFillRule(kWindRuleNonZero);
         // Moved to (52, 52) the 20-unit square runs off the page, so 12 by 12 pixels of it remain
         // visible.
         rc.GCFillPath(RxFloatPoint(52, 52), square.get());
       },
       red + "c.rectangle(10, 12, 40, 40)\nc.rectangle(20, 22, 20, 20)\nc.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)\n"
             "c.fill()\nc.set_fill_rule(cairo.FILL_RULE_WINDING)\nc.rectangle(52, 52, 20, 20)\nc.fill()\n"},
      {"StrokedPath",
       [&](RxRenderContextCG& rc) {
         rc.GCSetStrokeColor(RxColor(kBlue), RxColorSpace{});
         rc.GCSetStrokeThickness(3);
         rc.GCSetLineJoin(kRoundJoin);
         rc.GCSetLineCap(kRoundCap);
         rc.GCEnterRenderNode(Node(9, 9, 0, 0).get());
         // The node at (9, 9) has no effect on a path. Only the offset counts, so the first point
         // (4, 4) is drawn at (6, 6).
         rc.GCStrokePath(RxFloatPoint(2, 2), vee.get());
       },
       "c.set_source_rgba(0, 0, 1, 1)\nc.set_line_width(3)\nc.set_line_join(cairo.LINE_JOIN_ROUND)\n"
       "c.set_line_cap(cairo.LINE_CAP_ROUND)\nc.move_to(6, 6)\nc.line_to(32, 42)\nc.line_to(58, 6)\nc.stroke()\n",
       24, 30},
      {"ClipToPathsIgnoresTheNode",
       [&](RxRenderContextCG& rc) {
         rc.GCSetFillColor(RxColor(kRed), RxColorSpace{});
         rc.GCEnterRenderNode(Node(5, 5, 0, 0).get());
         rc.GCSave();
         // The clip path stays at (10, 10) although the node is at (5, 5), while the fill
         // rectangle is moved by the node: -5 + 5 = 0, so it starts at the page corner and shows
         // the whole clip.
         rc.GCClip(RxFloatPoint(10, 10), square.get());
         rc.GCFillRect(RxFloatRect(-5, -5, kSize, kSize));
         rc.GCRestore();
         // The restore has undone the first clip, or nothing could appear here, since the two
         // squares do not overlap.
         rc.GCCanvasClip(RxFloatPoint(40, 40), square.get());
         rc.GCFillRect(RxFloatRect(-5, -5, kSize, kSize), RxColor(kBlue), RxColorSpace{});
       },
       red + "c.rectangle(10, 10, 20, 20)\nc.fill()\nc.set_source_rgba(0, 0, 1, 1)\n"
             "c.rectangle(40, 40, 20, 20)\nc.fill()\n"},
      {"EvenOddClipPathAndClipOutPath",
       [&](RxRenderContextCG& rc) {
         rc.GCSetFillColor(RxColor(kRed), RxColorSpace{});
         rc.GCSave();
         // The winding rule comes with the call. The state's fill rule is still non-zero at this
         // point, so the hole shows that the argument is the one used.
         rc.GCClipPath(RxFloatPoint(2, 2), frame.get(), kWindRuleEvenOdd);
         rc.GCFillRect(RxFloatRect(0, 0, kSize, kSize));
         rc.GCRestore();
         // The square takes (44, 0) to (64, 20) out of the page, so the green column is visible
         // from row 20 down.
         rc.GCClipOut(RxFloatPoint(44, 0), square.get());
         rc.GCFillRect(RxFloatRect(44, 0, 20, 64), RxColor(kGreen), RxColorSpace{});
       },
       red + "c.rectangle(2, 2, 40, 40)\nc.rectangle(12, 12, 20, 20)\nc.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)\n"
             "c.fill()\nc.set_source_rgba(0, 1, 0, 1)\nc.rectangle(44, 20, 20, 44)\nc.fill()\n"},
  };
  ExpectMatchesCairo(cases);
}

TEST(RxRenderContextCGTest, LargeRectanglePathsDropTheirShadow) {
  ShadowLimitOverride unlimited(false);
  struct Case {
    float side;
    bool shadow;
  } cases[] = {{500, false}, {300, true}};
  for (const Case& c : cases) {
    RefPtr<GraphicsContext> page = Page();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    rc->GCSetShadow(RxFloatSize(0, 40), 0, RxColor(kBlack), RxColorSpace{}, true);
    // Ends above the page; the shadow would fall 40 units into it.
    rc->GCFillPath(RxFloatPoint(0, -20 - c.side), RectPath(0, 0, c.side, c.side).get());
    EXPECT_EQ(PixelAt(*page, 10, 10).a, c.shadow ? 255 : 0) << c.side;
  }
}

