#include "platform/ui/FrameCompositor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

std::vector<uint8_t> Pixels(const Image& image) {
  std::vector<uint8_t> out;
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.Data() + static_cast<size_t>(y) * image.BytesPerRow();
    out.insert(out.end(), row, row + static_cast<size_t>(image.Width()) * 4);
  }
  return out;
}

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

  Scene Build() {
    Scene s;
    s.root = View::Create();
    s.root->SetBackground(Color(0.93, 0.94, 0.96, 1));
    window->SetRootView(s.root);
    window->Show();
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
    const std::vector<uint8_t> before = Pixels(*first.image);
    c.change(scene);
    FrameCompositor::Frame next = frames.RenderScreen({2, true});
    RefPtr<Image> fresh = Compositor::RenderScreen({2, true});
    ASSERT_TRUE(next.image && fresh);
    const std::vector<uint8_t> after = Pixels(*fresh);
    EXPECT_TRUE(Pixels(*next.image) == after);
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
    EXPECT_TRUE(Pixels(*drawn) == Pixels(*whole));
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
    EXPECT_TRUE(Pixels(*next.image) == Pixels(*fresh));
    tiles->RemoveFromSuperlayer();
    window->SetRootView(nullptr);
  }
}

}  // namespace
}  // namespace platform::ui
