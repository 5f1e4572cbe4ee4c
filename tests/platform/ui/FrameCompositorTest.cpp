#include "platform/ui/FrameCompositor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/View.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// Whether every pixel that differs between two pictures lies in a rectangle.
::testing::AssertionResult Covered(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int width,
                                   const std::vector<IntRect>& rects) {
  const int height = static_cast<int>(before.size() / 4 / static_cast<size_t>(width));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t at = (static_cast<size_t>(y) * width + x) * 4;
      if (std::memcmp(&before[at], &after[at], 4) == 0) continue;
      bool inside = false;
      for (const IntRect& r : rects) inside = inside || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
      if (!inside) return ::testing::AssertionFailure() << "pixel " << x << "," << y << " changed outside the damage";
    }
  return ::testing::AssertionSuccess();
}

int64_t Area(const std::vector<IntRect>& rects) {
  int64_t area = 0;
  for (const IntRect& r : rects) area += int64_t{r.width} * r.height;
  return area;
}

// A view drawing a small dot in the corner of large bounds.
class Dot : public View {
 public:
  Color color{0.1, 0.6, 0.2, 1};
  void Draw(GraphicsContext& ctx, const Rect&) override {
    ctx.SetFillColor(color);
    ctx.FillEllipseInRect(Rect(Bounds().x + 3, Bounds().y + 4, 7, 5));
  }

 protected:
  Dot() = default;
  friend struct platform::ObjectAccess;
};

class FrameCompositorTest : public UiTest {
 protected:
  struct Scene {
    std::shared_ptr<View> root, card, dot;
    std::shared_ptr<Label> label;
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<View> row;
  };

  // The shown window's root view, in the screen's grey.
  std::shared_ptr<View> ShowRoot() {
    auto root = View::Create();
    root->SetBackground(Color(0.93, 0.94, 0.96, 1));
    window->SetRootView(root);
    window->Show();
    return root;
  }

  // A white list in the shown window, 400 points high under the top 40,
  // scrolling through 3,000 points.
  std::shared_ptr<ScrollView> ShowList() {
    auto list = ScrollView::Create(Rect(0, 40, 320, 400));
    list->SetBackground(Color::White());
    list->SetContentSize({320, 3000});
    ShowRoot()->AddChild(list);
    return list;
  }

  Scene Build() {
    Scene s;
    s.root = ShowRoot();
    s.label = Label::Create(Rect(20, 30, 200, 30));
    s.label->SetText("A label");
    s.root->AddChild(s.label);
    // A card with a rounded border and a shadow: painted as one group.
    s.card = View::Create(Rect(40, 100, 120, 80));
    s.card->SetBackground(Color::White());
    s.card->Layer()->SetCornerRadius(8);
    s.card->Layer()->SetBorder({1, Color(0.2, 0.2, 0.3, 1)});
    s.card->Layer()->SetShadow({Color::Black(), 0.5, {0, -3}, 4});
    auto inner = View::Create(Rect(10, 10, 30, 20));
    inner->SetBackground(Color(0.9, 0.2, 0.2, 1));
    s.card->AddChild(inner);
    s.root->AddChild(s.card);
    s.scroll = ScrollView::Create(Rect(0, 240, 320, 200));
    s.scroll->SetContentSize({320, 1000});
    for (int i = 0; i < 20; ++i) {
      auto row = View::Create(Rect(0, i * 50, 320, 49));
      row->SetBackground(Color(0.1 * (i % 10), 0.5, 0.8, 1));
      s.scroll->AddChild(row);
      if (i == 1) s.row = row;
    }
    s.root->AddChild(s.scroll);
    s.dot = Make<Dot>();
    s.dot->SetFrame(Rect(200, 120, 100, 60));
    s.root->AddChild(s.dot);
    return s;
  }
};

// Frame after frame, the kept picture equals a fresh composite of the same
// screen byte for byte, and every pixel that changed lies in the damage,
// which stays near what changed.
TEST_F(FrameCompositorTest, EachFrameEqualsAFreshCompositeAndNamesWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    int64_t maxArea;  // device pixels at scale 2; -1: the whole screen
  };
  const Case cases[] = {
      {"nothing", [](Scene&) {}, 0},
      {"label text", [](Scene& s) { s.label->SetText("Another label"); }, 204 * 2 * 34 * 2},
      {"inside the shadowed card", [](Scene& s) { s.card->Children()[0]->SetBackground(Color(0, 0, 1, 1)); },
       150 * 2 * 110 * 2},
      {"card moved", [](Scene& s) { s.card->SetFrame(Rect(45, 105, 120, 80)); }, 2 * 150 * 2 * 110 * 2},
      {"scrolled by a fraction", [](Scene& s) { s.scroll->SetContentOffset({0, 37.3}, false); }, 324 * 2 * 204 * 2},
      {"row hidden", [](Scene& s) { s.row->SetHidden(true); }, 324 * 2 * 53 * 2},
      {"dot redrawn", [](Scene& s) {
         static_cast<Dot&>(*s.dot).color = Color(0.8, 0.1, 0.6, 1);
         s.dot->InvalidateDrawing();
       }, 104 * 2 * 64 * 2},
      {"dot faded", [](Scene& s) { s.dot->SetAlpha(0.4); }, 104 * 2 * 64 * 2},
      {"order swapped", [](Scene& s) { s.root->InsertChild(s.dot, 1); }, -1},
      {"view removed", [](Scene& s) { s.label->RemoveFromParent(); }, 204 * 2 * 34 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = Build();
    FrameCompositor frames;
    FrameCompositor::Frame first = frames.RenderScreen({2, true});
    ASSERT_TRUE(first.image);
    ASSERT_EQ(first.damage.size(), 1u);  // the first frame is whole
    const std::vector<uint8_t> before = PixelRows(*first.image);
    c.change(scene);
    FrameCompositor::Frame next = frames.RenderScreen({2, true});
    RefPtr<Image> fresh = Compositor::RenderScreen({2, true});
    ASSERT_TRUE(next.image && fresh);
    const std::vector<uint8_t> after = PixelRows(*fresh);
    EXPECT_TRUE(PixelRows(*next.image) == after);
    EXPECT_TRUE(Covered(before, after, fresh->Width(), next.damage));
    if (c.maxArea >= 0) {
      EXPECT_LE(Area(next.damage), c.maxArea);
    }
    if (c.maxArea == 0) {
      EXPECT_TRUE(next.damage.empty());
    }
    // Nothing more changed: the next frame has no damage.
    EXPECT_TRUE(frames.RenderScreen({2, true}).damage.empty());
    window->SetRootView(nullptr);
  }
}

// A drawn backing is composited through the part of it that is not clear
// where it lands one to one on the device; everywhere it gives the pixels of
// the same picture composited whole (as a contents image).
TEST_F(FrameCompositorTest, ABackingsClearPartsChangeNoPixel) {
  struct Case {
    const char* name;
    Rect frame;
    double turn, alpha, scale;
  };
  const Case cases[] = {
      {"whole pixels", Rect(10, 10, 100, 60), 0, 1, 2},
      {"half a point", Rect(10.5, 10.25, 100, 60), 0, 1, 2},
      {"faded", Rect(10, 10, 100, 60), 0, 0.5, 2},
      {"turned", Rect(10, 10, 100, 60), 0.3, 1, 2},
      {"scale 1", Rect(11, 9, 100, 60), 0, 1, 1},
      {"scale 3", Rect(11, 9, 100, 60), 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Window::Create();
    w->SetFrame(Rect(0, 0, 160, 120));
    w->SetBackground(Color(0.3, 0.4, 0.5, 1));
    auto dot = Make<Dot>();
    dot->SetFrame(c.frame);
    dot->SetAlpha(c.alpha);
    if (c.turn != 0) dot->SetTransform(AffineTransform::MakeRotation(c.turn));
    w->AddChild(dot);
    RefPtr<Image> drawn = Compositor::Render(*w, {c.scale, true});
    // The same picture, whole, as the layer's contents.
    auto alone = Make<Dot>();
    alone->SetFrame(Rect(0, 0, c.frame.width, c.frame.height));
    RefPtr<Image> picture = alone->Snapshot(c.scale);
    ASSERT_TRUE(drawn && picture);
    dot->Layer()->SetContents(picture);
    dot->Layer()->SetContentsScale(c.scale);
    RefPtr<Image> whole = Compositor::Render(*w, {c.scale, true});
    ASSERT_TRUE(whole);
    EXPECT_TRUE(PixelRows(*drawn) == PixelRows(*whole));
  }
}

// A tiled layer keeps every tile the screen shows under a budget smaller
// than the screen, as a whole composite would, also when frames composite
// only their damage: with one or two small changes elsewhere on the screen
// (two rectangles, each composited apart), no shown tile is evicted and
// none is painted again.
TEST_F(FrameCompositorTest, ShownTilesOutsideTheDamageStayUnderATightBudget) {
  class Tiles : public TiledLayer {
   public:
    void DrawContent(GraphicsContext& ctx, const Rect&) override {
      for (int i = 0; i < 12; ++i) {
        ctx.SetFillColor(Color(0.1 * (i % 10), 0.4, 0.7, 1));
        ctx.FillRect(Rect(0, i * 40, 320, 40));
      }
    }

   protected:
    Tiles() = default;
    friend struct platform::ObjectAccess;
  };
  for (int changes : {1, 2}) {
    SCOPED_TRACE(changes);
    auto root = View::Create();
    window->SetRootView(root);
    window->Show();
    auto tiles = Make<Tiles>();
    tiles->SetBounds(Rect(0, 0, 320, 480));
    tiles->SetPosition({160, 240});
    tiles->SetTileSize(Size{128, 128});
    tiles->SetTileBudget(1);
    root->Layer()->AddSublayer(tiles);
    std::shared_ptr<View> marks[2];
    for (int i = 0; i < 2; ++i) {
      marks[i] = View::Create(Rect(i ? 290 : 10, i ? 440 : 10, 20, 20));
      marks[i]->SetBackground(Color::White());
      root->AddChild(marks[i]);
    }
    FrameCompositor frames;
    // Tiles painted while composited change the layer again: a few frames
    // until the screen is still.
    int frame = 0;
    while (!frames.RenderScreen({2, true}).damage.empty()) ASSERT_LT(++frame, 5);
    const size_t shown = tiles->TileCount();
    const uint64_t painted = tiles->PaintedCount();
    ASSERT_GT(shown, 2u);
    for (int i = 0; i < changes; ++i) marks[i]->SetBackground(Color::Black());
    FrameCompositor::Frame next = frames.RenderScreen({2, true});
    EXPECT_EQ(next.damage.size(), static_cast<size_t>(changes));
    EXPECT_EQ(tiles->TileCount(), shown);
    EXPECT_TRUE(frames.RenderScreen({2, true}).damage.empty());
    EXPECT_EQ(tiles->PaintedCount(), painted);
    RefPtr<Image> fresh = Compositor::RenderScreen({2, true});
    ASSERT_TRUE(fresh && next.image);
    EXPECT_TRUE(PixelRows(*next.image) == PixelRows(*fresh));
    tiles->RemoveFromSuperlayer();
    window->SetRootView(nullptr);
  }
}

// A list moved frame by frame: the screen's compositor moves the pixels of
// a scroll container whose content moved by whole device pixels, and each
// frame still equals a fresh composite byte for byte, with every changed
// pixel in the damage, whatever paints over the list, changes in it, shows
// through it or scrolls inside it.
TEST_F(FrameCompositorTest, ScrolledFramesEqualAFreshComposite) {
  struct Scroller {
    std::shared_ptr<View> holder, bar, indicator;
    std::shared_ptr<ScrollView> list, inner;
    std::vector<std::shared_ptr<View>> rows;
  };
  struct Case {
    const char* name;
    std::optional<Color> background;  // the list's
    bool overlays;                    // a translucent bar and an indicator
    bool border;                      // a border around the list
    int nested;                       // a scroll view among the rows (1), or over all of them (2)
    std::function<void(Scroller&, int step, double offset)> change;
    bool wide = false;  // the list spans the display's width
  };
  // Points down the list, frame by frame: whole and fractional, down and
  // up, and more than the list's height at once.
  const double offsets[] = {10, 10.5, 37.3, 36, 0, 450, 1000.75, 998, 998.25, 130};
  auto scrollTo = [](Scroller& s, int, double y) { s.list->SetContentOffset({0, y}, false); };
  const Case cases[] = {
      {"opaque list", Color::White(), false, false, false, scrollTo},
      {"painted over", Color::White(), true, false, false, scrollTo},
      {"in a bordered view", Color::White(), false, true, false, scrollTo},
      {"a row changes while it scrolls", Color::White(), true, false, false,
       [&](Scroller& s, int step, double y) {
         scrollTo(s, step, y);
         s.rows[static_cast<size_t>(step + 1)]->SetBackground(Color(0.9, 0.1 * step, 0.2, 1));
         s.rows[static_cast<size_t>(20 - step)]->SetHidden(step % 2 == 0);
         // A row grown over the next one, brought to the front or sent back.
         const std::shared_ptr<View>& grown = s.rows[static_cast<size_t>(step + 4)];
         grown->SetFrame(Rect(0, (step + 4) * 50, 300, 70));
         s.list->InsertChild(grown, step % 2 ? 0 : s.list->Children().size());
       }},
      {"translucent background", Color(1, 1, 1, 0.6), true, false, false, scrollTo},
      {"no background", std::nullopt, false, false, false, scrollTo},
      {"nested, the inner one scrolls", Color::White(), true, false, true,
       [](Scroller& s, int step, double) { s.inner->SetContentOffset({step * 13.5, 0}, false); }},
      {"nested, both scroll", Color::White(), true, false, true,
       [&](Scroller& s, int step, double y) {
         scrollTo(s, step, y / 4);
         if (step % 3 != 1) s.inner->SetContentOffset({step * 7.0, 0}, false);
       }},
      {"nested over the whole list, both scroll", Color::White(), false, false, 2,
       [&](Scroller& s, int step, double y) {
         scrollTo(s, step, y / 4);
         s.inner->SetContentOffset({step * 7.0, 0}, false);
       }},
      // Far enough one way, then back, to reach both ends of the store the
      // picture slides on.
      {"across the width, far down and back", Color::White(), true, false, false,
       [&](Scroller& s, int step, double) { scrollTo(s, step, (step < 6 ? step : 10 - step) * 120.0); }, true},
      {"across the width, by a fraction", Color::White(), false, true, false,
       [&](Scroller& s, int step, double y) { scrollTo(s, step, y / 3); }, true},
  };
  for (const Case& c : cases) {
    for (double scale : {1.0, 2.0}) {
      SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
      auto root = ShowRoot();
      // Something to show through a list that is not opaque.
      auto behind = Make<Dot>();
      behind->SetFrame(Rect(10, 60, 30, 30));
      root->AddChild(behind);
      Scroller s;
      s.holder = View::Create(c.wide ? Rect(0, 40, 320, 400) : Rect(10, 40, 300, 400));
      if (c.border) s.holder->Layer()->SetBorder({2, Color(0.2, 0.2, 0.3, 1)});
      root->AddChild(s.holder);
      s.list = ScrollView::Create(Rect(0, 0, s.holder->Bounds().width, 400));
      s.list->SetBackground(c.background);
      s.list->SetContentSize({300, 3000});
      s.holder->AddChild(s.list);
      for (int i = 0; i < 60; ++i) {
        auto row = View::Create(Rect(0, i * 50, 300, 49));
        row->SetBackground(Color(0.1 * (i % 10), 0.5, 0.8, 1));
        auto label = Label::Create(Rect(12.5, 10, 200, 30));
        label->SetText("Row " + std::to_string(i));
        row->AddChild(label);
        s.list->AddChild(row);
        s.rows.push_back(row);
      }
      if (c.nested) {
        s.inner = ScrollView::Create(c.nested == 1 ? Rect(20, 160, 200, 100) : Rect(0, 0, 300, 3000));
        s.inner->SetBackground(Color(1, 0.95, 0.8, 1));
        s.inner->SetContentSize({800, 100});
        for (int i = 0; i < 8; ++i) {
          auto box = Make<Dot>();
          box->SetFrame(Rect(i * 100 + 5, 10, 90, 80));
          s.inner->AddChild(box);
        }
        s.list->AddChild(s.inner);
      }
      if (c.overlays) {
        s.indicator = View::Create(Rect(294, 0, 4, 40));
        s.indicator->SetBackground(Color(0, 0, 0, 0.4));
        s.list->AddChild(s.indicator);
        s.bar = View::Create(Rect(0, 30, 320, 44));
        s.bar->SetBackground(Color(0.9, 0.9, 1, 0.7));
        root->AddChild(s.bar);
      }
      FrameCompositor frames;
      FrameCompositor::Frame first = frames.RenderScreen({scale, true});
      ASSERT_TRUE(first.image);
      std::vector<uint8_t> before = PixelRows(*first.image);
      for (int step = 0; step < static_cast<int>(std::size(offsets)); ++step) {
        SCOPED_TRACE(step);
        c.change(s, step, offsets[step]);
        if (s.indicator) {
          const Rect b = s.list->Bounds();
          s.indicator->SetFrame(Rect(294, b.y + b.y * 400 / 3000, 4, 40));
        }
        FrameCompositor::Frame next = frames.RenderScreen({scale, true});
        RefPtr<Image> fresh = Compositor::RenderScreen({scale, true});
        ASSERT_TRUE(next.image && fresh);
        std::vector<uint8_t> after = PixelRows(*fresh);
        EXPECT_TRUE(Covered(before, after, fresh->Width(), next.damage));
        if (PixelRows(*next.image) != after) {
          ADD_FAILURE() << "the frame differs from a fresh composite";
          break;
        }
        before = std::move(after);
      }
      window->SetRootView(nullptr);
    }
  }
}

// A long walk of scrolls over a list the width of the display, under a bar
// and over a footer: small and large steps both ways, sideways steps and
// jumps past the list's height, in a fixed random order. Each frame equals
// a fresh composite.
TEST_F(FrameCompositorTest, AWalkOfScrollsEqualsAFreshComposite) {
  auto root = ShowRoot();
  auto bar = Label::Create(Rect(0, 0, 320, 44));
  bar->SetText("A bar over the list");
  root->AddChild(bar);
  auto footer = Label::Create(Rect(0, 540, 320, 28));
  footer->SetText("A footer under it");
  root->AddChild(footer);
  auto list = ScrollView::Create(Rect(0, 44, 320, 496));
  list->SetBackground(Color::White());
  list->SetContentSize({400, 5000});
  root->AddChild(list);
  for (int i = 0; i < 100; ++i) {
    auto row = View::Create(Rect(0, i * 50, 400, 49));
    row->SetBackground(Color(0.1 * (i % 10), 0.05 * (i % 20), 0.8, 1));
    auto label = Label::Create(Rect(12.5, 10, 200, 30));
    label->SetText("Row " + std::to_string(i));
    row->AddChild(label);
    list->AddChild(row);
  }
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    list->SetContentOffset({0, 2000}, false);
    std::mt19937 random(7);
    // Points down (up when negative), and sideways.
    const Point steps[] = {{0, 120}, {0, -120}, {0, 37}, {0, -37}, {0, 0.5}, {0, 230}, {0, -230},
                           {0, 900}, {0, -900}, {6, 60}, {-6, -60}, {3, 0}};
    FrameCompositor frames;
    ASSERT_TRUE(frames.RenderScreen({scale, true}).image);
    for (int frame = 0; frame < 40; ++frame) {
      SCOPED_TRACE(frame);
      const Point step = steps[random() % std::size(steps)];
      const Point at = list->ContentOffset();
      list->SetContentOffset({std::clamp(at.x + step.x, 0.0, 80.0), std::clamp(at.y + step.y, 0.0, 4400.0)}, false);
      FrameCompositor::Frame next = frames.RenderScreen({scale, true});
      RefPtr<Image> fresh = Compositor::RenderScreen({scale, true});
      ASSERT_TRUE(next.image && fresh);
      ASSERT_TRUE(PixelRows(*next.image) == PixelRows(*fresh)) << "the frame differs from a fresh composite";
    }
  }
  window->SetRootView(nullptr);
}

// Rows that only move with the list's content are noted from the frame
// before; one whose sublayer animates is not: its animation moves what it
// shows with the clock alone, between the ticks that mark it changed. The
// clock moves here without a tick, frame by frame, and each frame must
// still equal a fresh composite.
TEST_F(FrameCompositorTest, AnAnimationInScrolledContentShowsInEveryFrame) {
  struct Case {
    const char* name;
    std::function<void(View&)> animate;  // within an animation block
  };
  const Case cases[] = {
      // Transparent at first: passed over until it shows.
      {"fading in", [](View& v) { v.SetAlpha(1); }},
      {"moving", [](View& v) { v.SetFrame(Rect(200, 5, 40, 30)); }},
  };
  for (const Case& c : cases) {
    for (double scale : {1.0, 2.0}) {
      SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
      auto list = ShowList();
      std::shared_ptr<View> mark;
      for (int i = 0; i < 30; ++i) {
        auto row = View::Create(Rect(0, i * 50, 320, 49));
        row->SetBackground(Color(0.1 * (i % 10), 0.5, 0.8, 1));
        list->AddChild(row);
        if (i != 4) continue;
        mark = View::Create(Rect(20, 5, 40, 30));
        mark->SetBackground(Color(0.9, 0.2, 0.1, 1));
        if (std::string(c.name) == "fading in") mark->SetAlpha(0);
        row->AddChild(mark);
      }
      FrameCompositor frames;
      ASSERT_TRUE(frames.RenderScreen({scale, true}).image);
      AnimateOptions options;
      options.duration = 1;
      options.curve = TimingCurve::Linear();
      View::Animate(options, [&] { c.animate(*mark); });
      for (int frame = 0; frame < 8; ++frame) {
        SCOPED_TRACE(frame);
        list->SetContentOffset({0, frame * 10.0}, false);
        // Time passes with no tick of the animations.
        env.Clock().AdvanceSeconds(0.1);
        FrameCompositor::Frame next = frames.RenderScreen({scale, true});
        RefPtr<Image> fresh = Compositor::RenderScreen({scale, true});
        ASSERT_TRUE(next.image && fresh);
        ASSERT_TRUE(PixelRows(*next.image) == PixelRows(*fresh)) << "the frame differs from a fresh composite";
      }
      window->SetRootView(nullptr);
    }
  }
}

// A layer counting how often it is composited where it shows.
class CountedLayer : public Layer {
 public:
  int composited = 0;
  void CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) override {
    const Rect clip = ctx.GetClipBoundingBox();
    const Rect both = clip.IsNull() ? bounds : clip.Intersection(bounds);
    if (!both.IsNull() && !both.IsEmpty()) ++composited;
    Layer::CompositeContent(ctx, scale, bounds);
  }

 protected:
  CountedLayer() = default;
  friend struct platform::ObjectAccess;
};

// Scrolled by whole device pixels, the list's pixels are moved and only the
// strip coming into sight is composited again: a row in the middle is not,
// and the screen copies no more than the list's box.
TEST_F(FrameCompositorTest, AWholeScrollMovesThePixelsAndCompositesTheStrip) {
  auto list = ShowList();
  std::shared_ptr<CountedLayer> middle;
  std::shared_ptr<Layer> top;
  for (int i = 0; i < 60; ++i) {
    auto row = i == 4 ? Make<CountedLayer>() : Layer::Create();
    row->SetFrame(Rect(0, i * 50, 320, 49));
    row->SetBackground(Color(0.1 * (i % 10), 0.5, 0.8, 1));
    list->Layer()->AddSublayer(row);
    if (i == 4) middle = std::static_pointer_cast<CountedLayer>(row);
    if (i == 1) top = row;
  }
  FrameCompositor frames;
  ASSERT_TRUE(frames.RenderScreen({2, true}).image);
  const int composited = middle->composited;
  ASSERT_GT(composited, 0);
  list->SetContentOffset({0, 30}, false);
  FrameCompositor::Frame next = frames.RenderScreen({2, true});
  RefPtr<Image> fresh = Compositor::RenderScreen({2, true});
  ASSERT_TRUE(next.image && fresh);
  EXPECT_TRUE(PixelRows(*next.image) == PixelRows(*fresh));
  EXPECT_EQ(middle->composited, composited + 1);  // by the fresh composite alone
  EXPECT_LE(Area(next.damage), int64_t{640} * 800);
  list->SetContentOffset({0, 60}, false);
  // The moved part and the strip, the list's box together.
  const std::vector<IntRect> expected{{0, 80, 640, 740}, {0, 820, 640, 60}};
  EXPECT_EQ(frames.RenderScreen({2, true}).damage, expected);
  // A row painted last instead of first (as a list reuses one) repaints
  // itself (what shows of it, and a pixel round for its edges), not the
  // rows between.
  list->Layer()->AddSublayer(top);
  const std::vector<IntRect> row{{0, 79, 640, 80}};
  EXPECT_EQ(frames.RenderScreen({2, true}).damage, row);
  middle->RemoveFromSuperlayer();
  window->SetRootView(nullptr);
}

}  // namespace
// A frame composites only its damage, passing over layers that paint
// nothing there; a layer whose bounds miss the damage while its shadow, a
// picture larger than its bounds or a sublayer outside them reaches in is
// still painted there.
TEST_F(FrameCompositorTest, WhatReachesIntoTheDamageFromOutsideIsPainted) {
  struct Case {
    const char* name;
    std::function<void(View& root)> add;  // adds a view whose bounds miss the changing spot
  };
  const Case cases[] = {
      {"shadow", [](View& root) {
         auto v = View::Create(Rect(100, 60, 60, 36));
         v->SetBackground(Color(0.2, 0.3, 0.9, 1));
         v->Layer()->SetShadow({Color::Black(), 0.8, {0, -10}, 6});
         root.AddChild(v);
       }},
      {"picture past its bounds", [](View& root) {
         auto v = View::Create(Rect(100, 60, 10, 10));
         std::vector<uint32_t> pixels(100 * 100, 0xffcc2020u);
         v->Layer()->SetContents(
             Image::CreateCopyOfData(pixels.data(), 100, 100, 100 * 4, PixelFormat::kPremultipliedBGRA));
         v->Layer()->SetPlacement(ContentPlacement::kCenter);
         root.AddChild(v);
       }},
      {"sublayer outside its bounds", [](View& root) {
         auto v = View::Create(Rect(100, 60, 10, 10));
         auto child = View::Create(Rect(-10, 30, 50, 30));
         child->SetBackground(Color(0.1, 0.7, 0.3, 1));
         v->AddChild(child);
         root.AddChild(v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = ShowRoot();
    // The changing spot, under what reaches in.
    auto spot = View::Create(Rect(95, 100, 30, 10));
    spot->SetBackground(Color(0.9, 0.9, 0.1, 1));
    root->AddChild(spot);
    c.add(*root);
    FrameCompositor frames;
    ASSERT_TRUE(frames.RenderScreen({2, true}).image);
    spot->SetBackground(Color(0.5, 0.1, 0.5, 1));
    FrameCompositor::Frame next = frames.RenderScreen({2, true});
    RefPtr<Image> fresh = Compositor::RenderScreen({2, true});
    ASSERT_TRUE(next.image && fresh);
    EXPECT_LE(Area(next.damage), 34 * 2 * 14 * 2);
    EXPECT_TRUE(PixelRows(*next.image) == PixelRows(*fresh));
    window->SetRootView(nullptr);
  }
}

}  // namespace platform::ui
