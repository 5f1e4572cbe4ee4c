#include "platform/ui/Compositor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <numbers>
#include <vector>

#include "platform/ui/DrawingContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// Expected pixels are worked out from the geometry by hand; probes sit at
// least one pixel away from any edge, so only rounding may differ.
constexpr int kTolerance = 2;
constexpr uint32_t kClear = 0x00000000;
constexpr uint32_t kRed = 0xffff0000;
constexpr uint32_t kBlue = 0xff0000ff;
constexpr uint32_t kBlack = 0xff000000;

const Color kRedColor(1, 0, 0, 1);
const Color kBlueColor(0, 0, 1, 1);

// A 10 x 2 picture: first memory row red, second blue.
RefPtr<Image> TwoRowImage() {
  std::vector<uint8_t> pixels(10 * 2 * 4);
  for (int x = 0; x < 10; ++x) {
    uint8_t* top = &pixels[static_cast<size_t>(x) * 4];
    uint8_t* bottom = &pixels[static_cast<size_t>(10 + x) * 4];
    top[0] = 0, top[1] = 0, top[2] = 255, top[3] = 255;        // B G R A: red
    bottom[0] = 255, bottom[1] = 0, bottom[2] = 0, bottom[3] = 255;  // blue
  }
  return Image::CreateCopyOfData(pixels.data(), 10, 2, 40, PixelFormat::kPremultipliedBGRA);
}

RefPtr<Image> SolidImage(int w, int h, uint32_t argb) {
  std::vector<uint32_t> pixels(static_cast<size_t>(w * h), argb);
  return Image::CreateCopyOfData(pixels.data(), w, h, static_cast<size_t>(w) * 4, PixelFormat::kPremultipliedBGRA);
}

struct Probe {
  int x, y;
  uint32_t argb;
};

struct Scene {
  const char* name;
  std::function<void(Window&)> build;
  std::vector<Probe> probes;
  double scale = 1;
};

class CompositorTest : public UiTest {};

TEST_F(CompositorTest, Goldens) {
  const Scene scenes[] = {
      {"a clipping parent cuts its child",
       [](Window& w) {
         auto parent = View::Create(Rect(10, 10, 20, 20));
         parent->SetClipsChildren(true);
         auto child = View::Create(Rect(10, 10, 40, 40));
         child->SetBackground(kRedColor);
         parent->AddChild(child);
         w.AddChild(parent);
       },
       {{25, 25, kRed}, {35, 35, kClear}, {15, 15, kClear}}},
      {"without clipping the child spills over",
       [](Window& w) {
         auto parent = View::Create(Rect(10, 10, 20, 20));
         auto child = View::Create(Rect(10, 10, 40, 40));
         child->SetBackground(kRedColor);
         parent->AddChild(child);
         w.AddChild(parent);
       },
       {{35, 35, kRed}, {62, 62, kClear}}},
      {"rounded corners",
       [](Window& w) {
         auto v = View::Create(Rect(0, 0, 40, 40));
         v->SetBackground(kBlueColor);
         v->Layer()->SetCornerRadius(10);
         w.AddChild(v);
       },
       {{1, 1, kClear}, {38, 38, kClear}, {20, 20, kBlue}, {1, 20, kBlue}, {20, 1, kBlue}}},
      {"a rounded clip cuts the child's corner",
       [](Window& w) {
         auto v = View::Create(Rect(0, 0, 40, 40));
         v->Layer()->SetCornerRadius(12);
         v->SetClipsChildren(true);
         auto child = View::Create(Rect(0, 0, 40, 40));
         child->SetBackground(kRedColor);
         v->AddChild(child);
         w.AddChild(v);
       },
       {{1, 1, kClear}, {20, 20, kRed}}},
      {"a shadow falls down and right by its offset",
       [](Window& w) {
         auto v = View::Create(Rect(20, 20, 20, 20));
         v->SetBackground(kBlueColor);
         v->Layer()->SetShadow(Shadow{Color::Black(), 1, {6, 10}, 0});
         w.AddChild(v);
       },
       {{30, 30, kBlue}, {38, 45, kBlack}, {30, 15, kClear}, {15, 30, kClear}, {44, 25, kClear}}},
      {"group opacity fades the subtree as one",
       [](Window& w) {
         auto parent = View::Create(Rect(0, 0, 40, 40));
         parent->SetBackground(kBlueColor);
         parent->SetAlpha(0.5);
         auto child = View::Create(Rect(0, 0, 20, 40));
         child->SetBackground(kRedColor);
         parent->AddChild(child);
         w.AddChild(parent);
       },
       // Half-transparent red, no blue showing through from the parent.
       {{10, 20, 0x80800000}, {30, 20, 0x80000080}}},
      {"bottom-left placement",
       [](Window& w) {
         auto layer = Layer::Create();
         layer->SetFrame(Rect(0, 0, 40, 40));
         layer->SetContents(SolidImage(10, 10, kRed));
         layer->SetPlacement(ContentPlacement::kBottomLeft);
         w.Layer()->AddSublayer(layer);
       },
       {{5, 35, kRed}, {5, 5, kClear}, {35, 35, kClear}}},
      {"an image's first row at the top",
       [](Window& w) {
         auto layer = Layer::Create();
         layer->SetFrame(Rect(0, 0, 10, 2));
         layer->SetContents(TwoRowImage());
         w.Layer()->AddSublayer(layer);
       },
       {{5, 0, kRed}, {5, 1, kBlue}}},
      {"an image's first row at the top at scale 2",
       [](Window& w) {
         auto layer = Layer::Create();
         layer->SetFrame(Rect(0, 0, 10, 2));
         layer->SetContents(TwoRowImage());
         w.Layer()->AddSublayer(layer);
       },
       // The middle rows are filtered between the two.
       {{10, 0, kRed}, {10, 3, kBlue}},
       2},
      {"a quarter turn about the centre",
       [](Window& w) {
         auto v = View::Create(Rect(20, 25, 20, 10));  // centre (30, 30)
         v->SetBackground(kRedColor);
         v->SetTransform(AffineTransform::MakeRotation(std::numbers::pi / 2));
         w.AddChild(v);
       },
       {{30, 22, kRed}, {30, 37, kRed}, {22, 30, kClear}, {37, 30, kClear}}},
      {"hidden and nearly transparent views are skipped",
       [](Window& w) {
         auto hidden = View::Create(Rect(0, 0, 10, 10));
         hidden->SetBackground(kRedColor);
         hidden->SetHidden(true);
         auto faint = View::Create(Rect(10, 0, 10, 10));
         faint->SetBackground(kRedColor);
         faint->SetAlpha(0.005);
         w.AddChild(hidden);
         w.AddChild(faint);
       },
       {{5, 5, kClear}, {15, 5, kClear}}},
      {"a border inside the bounds",
       [](Window& w) {
         auto v = View::Create(Rect(10, 10, 20, 20));
         v->Layer()->SetBorder(Border{4, kRedColor});
         w.AddChild(v);
       },
       {{12, 20, kRed}, {20, 20, kClear}, {8, 20, kClear}}},
      {"z position before order",
       [](Window& w) {
         auto front = View::Create(Rect(0, 0, 20, 20));
         front->SetBackground(kRedColor);
         front->Layer()->SetZPosition(1);
         auto back = View::Create(Rect(0, 0, 20, 20));
         back->SetBackground(kBlueColor);
         w.AddChild(front);
         w.AddChild(back);
       },
       {{10, 10, kRed}}},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    auto w = Window::Create();
    w->SetFrame(Rect(0, 0, 64, 64));
    scene.build(*w);
    RefPtr<Image> image = Compositor::Render(*w, {scene.scale, false});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Width(), static_cast<int>(64 * scene.scale));
    for (const Probe& p : scene.probes) {
      SCOPED_TRACE(testing::Message() << "at " << p.x << ", " << p.y);
      EXPECT_TRUE(PixelNear(PixelAt(*image, p.x, p.y), p.argb, kTolerance));
    }
  }
}

TEST_F(CompositorTest, RawImageAndShadowOffsetInAKitContextKeepTheGraphicsLayersOrientation) {
  auto dc = DrawingContext::Begin({10, 10}, false, 1);
  ASSERT_TRUE(dc);
  GraphicsContext& ctx = dc->Context();
  // Drawn raw, the picture stands upright in a bottom-up space: upside
  // down in the kit's y-down points.
  ctx.DrawImage(Rect(0, 0, 10, 2), *TwoRowImage());
  // A positive y shadow offset points to the top of the picture.
  ctx.SetShadowWithColor({0, 5}, 0, Color::Black());
  ctx.SetFillColor(kRedColor);
  ctx.FillRect(Rect(0, 7, 10, 2));
  RefPtr<Image> image = dc->Image();
  dc->End();
  EXPECT_TRUE(PixelNear(PixelAt(*image, 5, 0), kBlue, kTolerance));
  EXPECT_TRUE(PixelNear(PixelAt(*image, 5, 1), kRed, kTolerance));
  EXPECT_TRUE(PixelNear(PixelAt(*image, 5, 2), kBlack, kTolerance));
  EXPECT_TRUE(PixelNear(PixelAt(*image, 5, 3), kBlack, kTolerance));
  EXPECT_TRUE(PixelNear(PixelAt(*image, 5, 7), kRed, kTolerance));
  EXPECT_TRUE(PixelNear(PixelAt(*image, 5, 5), kClear, kTolerance));
  EXPECT_EQ(DrawingContext::Current(), nullptr);
}

TEST_F(CompositorTest, ATranslatedOnePixelContextReadsALayersAlphaAtAPoint) {
  auto root = View::Create(Rect(0, 0, 40, 40));
  auto dot = View::Create(Rect(10, 10, 5, 5));
  dot->SetBackground(kRedColor.WithAlpha(0.5));
  root->AddChild(dot);
  auto alphaAt = [&](double x, double y) {
    RefPtr<GraphicsContext> one = GraphicsContext::CreateBitmap(1, 1);
    one->TranslateCTM(-x, -y);
    root->Layer()->RenderInto(*one);
    return one->BitmapData()[3];
  };
  EXPECT_NEAR(alphaAt(12, 12), 128, 1);
  EXPECT_EQ(alphaAt(20, 20), 0);
  EXPECT_EQ(alphaAt(9, 12), 0);
}

class Drawing : public View {
 public:
  int draws = 0;
  Rect lastDirty;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override {
    ++draws;
    lastDirty = dirty;
    ctx.SetFillColor(kRedColor);
    ctx.FillRect(Rect(0, 0, 10, 5));  // the top half, drawn upright
  }

 protected:
  Drawing() = default;
  friend struct platform::ObjectAccess;
};

TEST_F(CompositorTest, DrawnViewsRedrawOnlyWhenInvalidatedAndDrawUpright) {
  auto w = Window::Create();
  w->SetFrame(Rect(0, 0, 20, 20));
  auto v = Make<Drawing>();
  v->SetFrame(Rect(0, 0, 10, 10));
  w->AddChild(v);
  RefPtr<Image> image = Compositor::Render(*w, {2, false});
  EXPECT_EQ(v->draws, 1);
  EXPECT_TRUE(PixelNear(PixelAt(*image, 10, 2), kRed, kTolerance));
  EXPECT_TRUE(PixelNear(PixelAt(*image, 10, 18), kClear, kTolerance));
  Compositor::Render(*w, {2, false});
  EXPECT_EQ(v->draws, 1);
  v->InvalidateDrawing(Rect(1, 1, 2, 2));
  Compositor::Render(*w, {2, false});
  EXPECT_EQ(v->draws, 2);
  EXPECT_EQ(v->lastDirty, Rect(1, 1, 2, 2));
  // A plain view keeps no backing.
  auto plain = View::Create(Rect(0, 0, 5, 5));
  w->AddChild(plain);
  Compositor::Render(*w, {2, false});
  EXPECT_EQ(plain->Layer()->Backing(), nullptr);
  EXPECT_NE(v->Layer()->Backing(), nullptr);
}

// Paints its lower half blue only while on; otherwise leaves the base
// drawing (nothing) to answer.
class SometimesDrawing : public View {
 public:
  bool on = false;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override {
    if (!on) return View::Draw(ctx, dirty);
    ctx.SetFillColor(kBlueColor);
    ctx.FillRect(Rect(0, 5, 10, 5));
  }

 protected:
  SometimesDrawing() = default;
  friend struct platform::ObjectAccess;
};

TEST_F(CompositorTest, AViewThatDrawsNothingGetsABackingOnlyOnceItDraws) {
  auto w = Window::Create();
  w->SetFrame(Rect(0, 0, 20, 20));
  auto v = Make<SometimesDrawing>();
  v->SetFrame(Rect(0, 0, 10, 10));
  w->AddChild(v);
  // Off, on, off again, on again; each redrawn after an invalidation.
  const bool states[] = {false, false, true, true, false, false, true};
  for (size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    v->on = states[i];
    v->InvalidateDrawing();
    RefPtr<Image> image = Compositor::Render(*w, {2, false});
    ASSERT_TRUE(image);
    EXPECT_EQ(v->Layer()->Backing() != nullptr, states[i]);
    EXPECT_EQ(PixelAt(*image, 10, 15), states[i] ? kBlue : kClear);
    EXPECT_EQ(PixelAt(*image, 10, 5), kClear);
  }
}

bool SameBytes(const Image& a, const Image& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* ra = a.Data() + static_cast<size_t>(y) * a.BytesPerRow();
    const uint8_t* rb = b.Data() + static_cast<size_t>(y) * b.BytesPerRow();
    if (memcmp(ra, rb, static_cast<size_t>(a.Width()) * 4) != 0) return false;
  }
  return true;
}

// A 20 x 20 container at scale 2 holding a drawn 10 x 10 view; the
// container's bounds origin is scrolled by `offset` points (or, with
// moved, its frame moved by it instead), turned by `turn` radians.
RefPtr<Image> RenderContainer(double offset, bool moved, double turn) {
  auto w = Window::Create();
  w->SetFrame(Rect(0, 0, 40, 40));
  auto container = View::Create(Rect(10, 10 + (moved ? offset : 0), 20, 20));
  container->SetBounds(Rect(0, moved ? 0 : offset, 20, 20));
  container->SetTransform(AffineTransform::MakeRotation(turn));
  auto drawn = Make<Drawing>();
  drawn->SetFrame(Rect(5, 5, 10, 10));
  container->AddChild(drawn);
  w->AddChild(container);
  return Compositor::Render(*w, {2, false});
}

TEST_F(CompositorTest, ScrolledSublayersLandOnWholeDevicePixels) {
  struct Case {
    const char* name;
    double offset, snapsTo;  // points; scale 2
    bool moved;
    double turn;
    bool same;  // whether the two pictures are byte-identical
  };
  const Case cases[] = {
      {"scrolled 0.3: 0.6 px rounds to 1 px", 0.3, 0.5, false, 0, true},
      {"scrolled 0.2: 0.4 px rounds to 0", 0.2, 0, false, 0, true},
      {"scrolled 10.8: 21.6 px rounds to 22", 10.8, 11, false, 0, true},
      {"scrolled by whole pixels stays", 0.5, 0.5, false, 0, true},
      {"a moved (not scrolled) layer is not snapped", 0.3, 0.5, true, 0, false},
      {"a turned scrolled layer is not snapped", 0.3, 0.5, false, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<Image> off = RenderContainer(c.offset, c.moved, c.turn);
    RefPtr<Image> whole = RenderContainer(c.snapsTo, c.moved, c.turn);
    ASSERT_TRUE(off && whole);
    EXPECT_EQ(SameBytes(*off, *whole), c.same);
  }
}

TEST_F(CompositorTest, WhatRedrawsADrawnViewsBacking) {
  struct Case {
    const char* name;
    std::function<void(View& container, View& drawn)> change;
    int draws;  // after the first composite's one
  };
  const Case cases[] = {
      {"nothing", [](View&, View&) {}, 1},
      {"moved", [](View&, View& d) { d.SetFrame(Rect(7, 3, 10, 10)); }, 1},
      {"scrolled", [](View& c, View&) { c.SetBounds(Rect(0, 3.3, 20, 20)); }, 1},
      {"turned", [](View&, View& d) { d.SetTransform(AffineTransform::MakeRotation(0.4)); }, 1},
      {"faded", [](View&, View& d) { d.SetAlpha(0.5); }, 1},
      {"background", [](View&, View& d) { d.SetBackground(kBlueColor); }, 1},
      {"invalidated", [](View&, View& d) { d.InvalidateDrawing(); }, 2},
      {"resized", [](View&, View& d) { d.SetFrame(Rect(5, 5, 12, 10)); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Window::Create();
    w->SetFrame(Rect(0, 0, 40, 40));
    auto container = View::Create(Rect(10, 10, 20, 20));
    auto drawn = Make<Drawing>();
    drawn->SetFrame(Rect(5, 5, 10, 10));
    container->AddChild(drawn);
    w->AddChild(container);
    ASSERT_TRUE(Compositor::Render(*w, {2, false}));
    c.change(*container, *drawn);
    ASSERT_TRUE(Compositor::Render(*w, {2, false}));
    EXPECT_EQ(drawn->draws, c.draws);
  }
}

TEST_F(CompositorTest, PngIsWrittenFromTheWindow) {
  window->SetBackground(kBlueColor);
  std::string path = env.DataRoot() + "/window.png";
  ASSERT_TRUE(Compositor::RenderToPng(*window, path, {1, false}));
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  unsigned char magic[8] = {};
  EXPECT_EQ(fread(magic, 1, 8, f), 8u);
  fclose(f);
  EXPECT_EQ(memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
}

TEST_F(CompositorTest, TheScreenStacksShownWindowsByLevel) {
  window->SetBackground(kBlueColor);
  auto make = [](const Rect& frame, double level, const Color& color) {
    auto w = Window::Create();
    w->SetFrame(frame);
    w->SetLevel(level);
    w->SetBackground(color);
    w->Show();
    return w;
  };
  // The alert is shown first, yet covers the later sheet of a lower level;
  // the hidden veil above everything draws nothing.
  auto alert = make(Rect(60, 200, 200, 100), 2, kRedColor);
  auto sheet = make(Rect(0, 150, 320, 200), 1, Color(0, 1, 0, 1));
  auto veil = make(Rect(0, 0, 320, 568), 3, Color(0, 0, 0, 1));
  veil->SetHidden(true);
  RefPtr<Image> screen = Compositor::RenderScreen({1, false});
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->Width(), 320);
  ASSERT_EQ(screen->Height(), 568);
  const Probe probes[] = {
      {100, 250, kRed},        // alert over sheet over main
      {61, 201, kRed},         // just inside the alert's top-left corner
      {58, 198, 0xff00ff00},   // just outside it: the sheet
      {10, 250, 0xff00ff00},   // sheet over main
      {10, 10, kBlue},         // main alone
      {10, 400, kBlue},        // below the sheet
  };
  for (const Probe& p : probes)
    EXPECT_TRUE(PixelNear(PixelAt(*screen, p.x, p.y), p.argb, kTolerance)) << p.x << "," << p.y;
  // One window still renders alone.
  RefPtr<Image> alone = Compositor::Render(*window, {1, false});
  ASSERT_TRUE(alone);
  EXPECT_TRUE(PixelNear(PixelAt(*alone, 100, 250), kBlue, kTolerance));
  for (const auto& w : {alert, sheet, veil}) w->Hide();
}


// A drawn picture with soft edges (a disc and a translucent bar), so any
// difference in resampling shows.
class Badge : public View {
 public:
  Color colour = Color(0.1, 0.5, 0.9, 1);
  void Draw(GraphicsContext& ctx, const Rect& /*dirty*/) override {
    Rect b = Bounds();
    ctx.SetFillColor(colour);
    ctx.FillEllipseInRect(b.Inset(1, 1));
    ctx.SetFillColor(Color(0.9, 0.2, 0.1, 0.7));
    ctx.FillRect(Rect(b.x + 3, b.y + b.height / 2 - 2, b.width - 6, 4));
  }

 protected:
  Badge() = default;
  friend struct platform::ObjectAccess;
};

// The two images hold the same pixels, every one of them.
::testing::AssertionResult SamePixels(const Image& a, const Image& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return ::testing::AssertionFailure() << "sizes differ";
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (PixelAt(a, x, y) != PixelAt(b, x, y)) {
        char buffer[96];
        snprintf(buffer, sizeof buffer, "at %d, %d: %08x, expected %08x", x, y, PixelAt(a, x, y), PixelAt(b, x, y));
        return ::testing::AssertionFailure() << buffer;
      }
  return ::testing::AssertionSuccess();
}

// A scroller of badges under a transform; its bounds' origin is the offset.
struct Scroller {
  std::shared_ptr<Window> window;
  std::shared_ptr<View> scroller;
  std::vector<std::shared_ptr<Badge>> badges;
};

struct ResampledCase {
  const char* name;
  double scale;  // the window's
  AffineTransform transform;
  bool copied;       // whether composites come from a resampled copy
  double alpha = 1;  // the scroller's
};

Scroller MakeScroller(const ResampledCase& c) {
  Scroller s;
  s.window = Window::Create();
  s.window->SetFrame(Rect(0, 0, 100, 120));
  s.window->SetBackground(Color::White());
  s.scroller = View::Create(Rect(0, 0, 100, 120));
  s.scroller->SetClipsChildren(true);
  s.scroller->SetAlpha(c.alpha);
  s.window->AddChild(s.scroller);
  for (int i = 0; i < 6; ++i) {
    auto badge = Make<Badge>();
    badge->SetFrame(Rect(10.25 + 7 * i, 6 + 37 * i, 40, 24));
    badge->SetTransform(c.transform);
    s.scroller->AddChild(badge);
    s.badges.push_back(badge);
  }
  return s;
}

TEST_F(CompositorTest, PicturesResampledOnceCompositeAgainAsFirstDrawn) {
  const ResampledCase cases[] = {
      {"shrunk to 0.8 at scale 2", 2, AffineTransform::MakeScale(0.8, 0.8), true},
      {"halved at scale 1", 1, AffineTransform::MakeScale(0.5, 0.5), true},
      {"moved by a quarter point at scale 2", 2, AffineTransform::MakeTranslation(0.25, 0.75), true},
      {"in a translucent group", 2, AffineTransform::MakeScale(0.8, 0.8), true, 0.5},
      // Steps the resampler cannot take exactly.
      {"grown by 1.5 at scale 2", 2, AffineTransform::MakeScale(1.5, 1.5), false},
      {"stretched unevenly", 1, AffineTransform::MakeScale(0.8, 1.25), false},
      {"moved off the pixel grid", 2, AffineTransform::MakeTranslation(0.3, 0.1), false},
      {"turned", 1, AffineTransform::MakeRotation(0.3), false},
  };
  // Offsets on whole device pixels, as a scroll view puts its content.
  const double offsets[] = {0, 3, 7.5, 11, 40, 2.5, 0};
  for (const ResampledCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scroller kept = MakeScroller(c);
    for (size_t i = 0; i < std::size(offsets); ++i) {
      const double offset = offsets[i];
      SCOPED_TRACE(testing::Message() << "offset " << offset);
      if (i == 5) {
        // A picture drawn again is resampled again.
        kept.badges[1]->colour = Color(0.2, 0.7, 0.3, 1);
        kept.badges[1]->InvalidateDrawing();
      }
      // Composited twice where it is, so the second may come from the copy.
      kept.scroller->SetBounds(Rect(0, offset, 100, 120));
      RefPtr<Image> first = Compositor::Render(*kept.window, {c.scale, true});
      RefPtr<Image> again = Compositor::Render(*kept.window, {c.scale, true});
      // The same scene composited once, fresh (no copy another layer made).
      Layer::DropSharedResampledCopiesForTesting();
      Scroller fresh = MakeScroller(c);
      if (i >= 5) fresh.badges[1]->colour = Color(0.2, 0.7, 0.3, 1);
      fresh.scroller->SetBounds(Rect(0, offset, 100, 120));
      RefPtr<Image> expected = Compositor::Render(*fresh.window, {c.scale, true});
      ASSERT_TRUE(first && again && expected);
      EXPECT_TRUE(SamePixels(*first, *expected));
      EXPECT_TRUE(SamePixels(*again, *expected));
      EXPECT_EQ(kept.badges[0]->Layer()->HoldsResampledCopy(), c.copied);
    }
  }
}

// A picture shown only in part by the clip (a row coming into sight under a
// strip) composites as a fresh frame does without a resampled copy of the
// whole being made; once a composite shows it whole, the copy is made.
TEST_F(CompositorTest, APictureShownInPartIsResampledOnlyWhereItShows) {
  struct StripCase {
    const char* name;
    Rect strip;         // points of the window, clipping the composite
    bool copiedInStrip;  // whether two composites of the strip make the copy
  };
  const StripCase cases[] = {
      {"a strip across the first badge", Rect(0, 10, 100, 8), false},
      {"a strip from its top edge", Rect(0, 0, 100, 15), false},
      {"a strip holding it whole", Rect(0, 0, 100, 40), true},
  };
  const ResampledCase shrunk{"shrunk to 0.8 at scale 2", 2, AffineTransform::MakeScale(0.8, 0.8), true};
  constexpr double kScale = 2;
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scroller kept = MakeScroller(shrunk);
    Scroller fresh = MakeScroller(shrunk);
    RefPtr<Image> expected = Compositor::Render(*fresh.window, {kScale, true});
    ASSERT_TRUE(expected);
    // No other layer's copy of the same pixels, nor note of them.
    Layer::DropSharedResampledCopiesForTesting();
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(testing::Message() << "strip composite " << pass);
      RefPtr<GraphicsContext> ctx = GraphicsContext::CreateBitmap(
          expected->Width(), expected->Height(), PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
      ASSERT_TRUE(ctx);
      ctx->ScaleCTM(kScale, kScale);
      ctx->ClipToRect(c.strip);
      kept.window->RenderInto(*ctx);
      RefPtr<Image> strip = ctx->CreateImage();
      ASSERT_TRUE(strip);
      const int top = static_cast<int>(c.strip.y * kScale), bottom = static_cast<int>(c.strip.MaxY() * kScale);
      for (int y = top; y < bottom; ++y)
        for (int x = 0; x < strip->Width(); ++x)
          ASSERT_EQ(PixelAt(*strip, x, y), PixelAt(*expected, x, y)) << x << "," << y;
    }
    EXPECT_EQ(kept.badges[0]->Layer()->HoldsResampledCopy(), c.copiedInStrip);
    // Whole frames: the second shows it whole in the same place again.
    for (int pass = 0; pass < 2; ++pass) {
      RefPtr<Image> whole = Compositor::Render(*kept.window, {kScale, true});
      ASSERT_TRUE(whole);
      EXPECT_TRUE(SamePixels(*whole, *expected));
    }
    EXPECT_TRUE(kept.badges[0]->Layer()->HoldsResampledCopy());
  }
}

// A second badge beside a first at (10.25, 6, 40, 24), both shrunk to 0.8:
// alike when its pixels, size and place within a device pixel are the
// first's.
struct SecondBadge {
  const char* name;
  Color colour;
  Rect frame;
  bool alike;
};
const Color kBadgeBlue(0.1, 0.5, 0.9, 1);
const Rect kFirstBadge(10.25, 6, 40, 24);
const SecondBadge kSecondBadges[] = {
    {"the same pixels a whole pixel apart", kBadgeBlue, Rect(10.25, 56.5, 40, 24), true},
    {"other pixels", Color(0.1, 0.5, 0.91, 1), Rect(10.25, 56.5, 40, 24), false},
    {"placed a part pixel apart", kBadgeBlue, Rect(10.5, 56.5, 40, 24), false},
    {"another size", kBadgeBlue, Rect(10.25, 56.5, 40, 25), false},
};

// A 100 x 120 window on white, for badges.
std::shared_ptr<Window> BadgeWindow() {
  auto window = Window::Create();
  window->SetFrame(Rect(0, 0, 100, 120));
  window->SetBackground(Color::White());
  return window;
}

std::shared_ptr<Badge> AddBadge(Window& window, Color colour, const Rect& frame) {
  auto badge = Make<Badge>();
  badge->colour = colour;
  badge->SetFrame(frame);
  badge->SetTransform(AffineTransform::MakeScale(0.8, 0.8));
  window.AddChild(badge);
  return badge;
}

// Both badges composited once, afresh (no copy another layer made).
RefPtr<Image> BadgesAfresh(const SecondBadge& c) {
  Layer::DropSharedResampledCopiesForTesting();
  auto fresh = BadgeWindow();
  AddBadge(*fresh, kBadgeBlue, kFirstBadge);
  AddBadge(*fresh, c.colour, c.frame);
  RefPtr<Image> image = Compositor::Render(*fresh, {2, true});
  Layer::DropSharedResampledCopiesForTesting();
  return image;
}

// A picture another layer showed resampled a moment before, with the same
// pixels placed alike, gets its copy made at once even where only part of
// it shows (the same control in each row coming into sight under a strip),
// so the rows after it composite from that copy; the strips look as a fresh
// composite does.
TEST_F(CompositorTest, APictureAnotherLayerShowedIsCopiedEvenShownInPart) {
  constexpr double kScale = 2;
  for (const SecondBadge& c : kSecondBadges) {
    SCOPED_TRACE(c.name);
    RefPtr<Image> expected = BadgesAfresh(c);
    ASSERT_TRUE(expected);
    auto window = BadgeWindow();
    auto first = AddBadge(*window, kBadgeBlue, kFirstBadge);
    auto second = AddBadge(*window, c.colour, c.frame);
    // Strips across the middle of each badge in turn.
    for (const double y : {kFirstBadge.y, c.frame.y}) {
      const Rect strip(0, y + 8, 100, 6);
      RefPtr<GraphicsContext> ctx = GraphicsContext::CreateBitmap(
          expected->Width(), expected->Height(), PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
      ASSERT_TRUE(ctx);
      ctx->ScaleCTM(kScale, kScale);
      ctx->ClipToRect(strip);
      window->RenderInto(*ctx);
      RefPtr<Image> shown = ctx->CreateImage();
      ASSERT_TRUE(shown);
      const int top = static_cast<int>(std::ceil(strip.y * kScale)), bottom = static_cast<int>(strip.MaxY() * kScale);
      for (int y = top; y < bottom; ++y)
        for (int x = 0; x < shown->Width(); ++x)
          ASSERT_EQ(PixelAt(*shown, x, y), PixelAt(*expected, x, y)) << x << "," << y;
    }
    EXPECT_FALSE(first->Layer()->HoldsResampledCopy());
    EXPECT_EQ(second->Layer()->HoldsResampledCopy(), c.alike);
  }
}

// A layer whose backing holds the pixels another's resampled copy was made
// from, placed alike on the device, composites from that copy at once; any
// other pixels, rectangle or placement are resampled afresh.
TEST_F(CompositorTest, AResampledCopyServesOnlyTheSamePixelsPlacedAlike) {
  for (const SecondBadge& c : kSecondBadges) {
    SCOPED_TRACE(c.name);
    RefPtr<Image> expected = BadgesAfresh(c);
    auto window = BadgeWindow();
    auto first = AddBadge(*window, kBadgeBlue, kFirstBadge);
    // Composited twice: the first badge's copy is made.
    ASSERT_TRUE(Compositor::Render(*window, {2, true}));
    ASSERT_TRUE(Compositor::Render(*window, {2, true}));
    ASSERT_TRUE(first->Layer()->HoldsResampledCopy());
    auto second = AddBadge(*window, c.colour, c.frame);
    RefPtr<Image> shown = Compositor::Render(*window, {2, true});
    EXPECT_EQ(second->Layer()->HoldsResampledCopy(), c.alike);
    ASSERT_TRUE(shown && expected);
    EXPECT_TRUE(SamePixels(*shown, *expected));
  }
}

// The same background, either a view's own below its subviews or a
// separate view just behind it, composites to the same pixels, whether or
// not the subviews cover it whole.
struct CoveredCase {
  const char* name;
  double scale;
  std::function<void(View& parent)> fill;  // adds the subviews
  double parentCorner = 0;                 // a rounded clip above the parent
  double ownCorner = 0;                    // the parent's own rounded clip
};

TEST_F(CompositorTest, ABackgroundItsSubviewsCoverLooksAsWhenFilled) {
  auto rows = [](double top, double height, double gap) {
    return [=](View& parent) {
      for (double y = top; y < 140; y += height + gap) {
        auto row = View::Create(Rect(0, y, 100, height));
        row->SetBackground(Color(0.95, 0.95, 0.97, 1));
        auto mark = View::Create(Rect(4, 4, 10, height - 8));
        mark->SetBackground(Color(0.2, 0.4, 0.8, 0.5));
        row->AddChild(mark);
        parent.AddChild(row);
      }
    };
  };
  const CoveredCase cases[] = {
      {"rows cover it whole", 2, rows(-10, 22, 0)},
      {"a one-point gap between rows", 2, rows(-10, 22, 1)},
      {"rows off whole pixels", 1, rows(-10.5, 22.25, 0)},
      {"half-point rows at scale 2", 2, rows(-10.5, 22.5, 0)},
      {"rows under a rounded clip", 2, rows(-10, 22, 0), 12},
      {"rows under the parent's own rounded clip", 2, rows(-10, 22, 0), 0, 12},
      {"a rounded row among them",
       2,
       [&](View& parent) {
         rows(0, 30, 0)(parent);
         parent.Children()[1]->Layer()->SetCornerRadius(6);
       }},
      {"a translucent row among them",
       2,
       [&](View& parent) {
         rows(0, 30, 0)(parent);
         parent.Children()[2]->SetAlpha(0.5);
       }},
      {"a scaled row among them",
       2,
       [&](View& parent) {
         rows(0, 30, 0)(parent);
         parent.Children()[0]->SetTransform(AffineTransform::MakeScale(0.9, 1));
       }},
      {"a hidden row among them",
       1,
       [&](View& parent) {
         rows(0, 30, 0)(parent);
         parent.Children()[3]->SetHidden(true);
       }},
  };
  const Color ground(0.9, 0.3, 0.2, 1);
  for (const CoveredCase& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<Image> images[2];
    for (int behind = 0; behind < 2; ++behind) {
      auto w = Window::Create();
      w->SetFrame(Rect(0, 0, 100, 120));
      w->SetBackground(Color::White());
      auto frame = View::Create(Rect(0, 0, 100, 120));
      frame->Layer()->SetCornerRadius(c.parentCorner);
      frame->SetClipsChildren(c.parentCorner > 0);
      w->AddChild(frame);
      if (behind) {
        auto under = View::Create(Rect(5, 0, 90, 120));
        under->SetBackground(ground);
        under->Layer()->SetCornerRadius(c.ownCorner);
        frame->AddChild(under);
      }
      auto parent = View::Create(Rect(5, 0, 90, 120));
      parent->SetClipsChildren(true);
      parent->Layer()->SetCornerRadius(c.ownCorner);
      if (!behind) parent->SetBackground(ground);
      // Scrolled by whole device pixels, as a list is.
      parent->SetBounds(Rect(0, 4, 90, 120));
      frame->AddChild(parent);
      c.fill(*parent);
      images[behind] = Compositor::Render(*w, {c.scale, true});
      ASSERT_TRUE(images[behind]);
    }
    EXPECT_TRUE(SamePixels(*images[0], *images[1]));
  }
}

// Frames reuse the pixels of frames nobody holds any more: a frame still held
// is never drawn over, and a reused one looks as a fresh one would, whether
// it is cleared first or a layer fills all of it opaque anyway.
TEST_F(CompositorTest, FramesReusePixelsOnlyOnceReleasedAndLookFresh) {
  struct ReuseCase {
    const char* name;
    double scale;
    std::function<void(Window&)> build;
  };
  auto cover = [](Rect r, Color c, double corner = 0) {
    return [=](Window& w) {
      auto v = View::Create(r);
      v->SetBackground(c);
      v->Layer()->SetCornerRadius(corner);
      w.AddChild(v);
      auto mark = View::Create(Rect(6, 5, 12, 9));
      mark->SetBackground(Color(0.2, 0.4, 0.8, 0.5));
      v->AddChild(mark);
    };
  };
  const Color green(0.1, 0.7, 0.3, 1);
  const ReuseCase cases[] = {
      {"nothing behind a small view", 2, [](Window& w) { w.AddChild(View::Create(Rect(10, 10, 10, 10))); }},
      {"an opaque view over all of it", 2, cover(Rect(0, 0, 41, 31), green)},
      {"an opaque view past every edge", 1, cover(Rect(-3, -2, 50, 40), green)},
      {"an opaque view with rounded corners", 2, cover(Rect(0, 0, 41, 31), green, 6)},
      {"a translucent view over all of it", 2, cover(Rect(0, 0, 41, 31), Color(0.1, 0.7, 0.3, 0.5))},
      {"an opaque view short of an edge", 2, cover(Rect(0, 0, 41, 30.5), green)},
      {"an opaque view over part of the last pixel", 1.5, cover(Rect(0, 0, 41, 31), green)},
      {"an opaque view moved off whole pixels", 1, cover(Rect(0.5, 0, 41, 31), green)},
      {"an opaque view inside a translucent one",
       2,
       [&](Window& w) {
         auto outer = View::Create(Rect(0, 0, 41, 31));
         outer->SetAlpha(0.6);
         w.AddChild(outer);
         auto inner = View::Create(Rect(0, 0, 41, 31));
         inner->SetBackground(green);
         outer->AddChild(inner);
       }},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Window::Create();
    w->SetFrame(Rect(0, 0, 41, 31));
    // A frame of some other picture whose pixels the next frames may reuse.
    auto paint = View::Create(Rect(0, 0, 41, 31));
    paint->SetBackground(Color(1, 0, 1, 1));
    w->AddChild(paint);
    RefPtr<Image> held = Compositor::Render(*w, {c.scale, false});
    ASSERT_TRUE(held);
    std::vector<uint32_t> shown;
    for (int y = 0; y < held->Height(); ++y)
      for (int x = 0; x < held->Width(); ++x) shown.push_back(PixelAt(*held, x, y));
    Compositor::Render(*w, {c.scale, false});  // let go of at once
    paint->RemoveFromParent();
    c.build(*w);
    for (int round = 0; round < 2; ++round) {
      RefPtr<Image> frame = Compositor::Render(*w, {c.scale, false});
      RefPtr<Image> fresh = w->Snapshot(c.scale);
      ASSERT_TRUE(frame && fresh);
      ASSERT_EQ(frame->Width(), fresh->Width());
      ASSERT_EQ(frame->Height(), fresh->Height());
      int differ = 0;
      for (int y = 0; y < frame->Height(); ++y)
        for (int x = 0; x < frame->Width(); ++x) differ += PixelAt(*frame, x, y) != PixelAt(*fresh, x, y);
      EXPECT_EQ(differ, 0) << "round " << round;
    }
    // The frame held all along still shows what it showed.
    int changed = 0;
    for (int y = 0; y < held->Height(); ++y)
      for (int x = 0; x < held->Width(); ++x)
        changed += PixelAt(*held, x, y) != shown[static_cast<size_t>(y * held->Width() + x)];
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(PixelAt(*held, 3, 3), 0xffff00ffu);
  }
}

// Rows of a scrolled list, each an opaque row holding drawn pictures (one
// shrunk, so resampled, one off the pixel grid); a case changes one row
// (change) or a row between frames (step, at a frame index).
struct FlatCase {
  const char* name;
  double scale;
  bool copied;  // whether the third row ends up composited from its copy
  std::function<void(std::vector<std::shared_ptr<View>>& rows)> change = nullptr;
  std::function<void(std::vector<std::shared_ptr<View>>& rows, size_t frame)> step = nullptr;
  double scrollerCorner = 0;
  // The scroller's offsets frame by frame (empty: a fling's), and the row
  // whose copy is looked at.
  std::vector<double> offsets = {};
  size_t row = 2;
};

struct FlatList {
  std::shared_ptr<Window> window;
  std::shared_ptr<View> scroller;
  std::vector<std::shared_ptr<View>> rows;
};

FlatList MakeFlatList(const FlatCase& c, double offset, size_t frames) {
  FlatList l;
  l.window = Window::Create();
  l.window->SetFrame(Rect(0, 0, 100, 120));
  l.window->SetBackground(Color::White());
  l.scroller = View::Create(Rect(0, 0, 100, 120));
  l.scroller->SetClipsChildren(true);
  l.scroller->SetBackground(Color(0.97, 0.97, 0.97, 1));
  l.scroller->Layer()->SetCornerRadius(c.scrollerCorner);
  l.window->AddChild(l.scroller);
  for (int i = 0; i < 6; ++i) {
    auto row = View::Create(Rect(0, 6 + 30 * i, 100, 28));
    row->SetBackground(Color(0.95, 0.95, 0.8 + 0.03 * i, 1));
    auto badge = Make<Badge>();
    badge->SetFrame(Rect(4.25, 3, 40, 22));
    row->AddChild(badge);
    auto small = Make<Badge>();
    small->colour = Color(0.8, 0.3, 0.5, 1);
    small->SetFrame(Rect(60, 4, 30, 20));
    small->SetTransform(AffineTransform::MakeScale(0.8, 0.8));
    row->AddChild(small);
    l.scroller->AddChild(row);
    l.rows.push_back(row);
  }
  if (c.change) c.change(l.rows);
  if (c.step)
    for (size_t f = 0; f <= frames; ++f) c.step(l.rows, f);
  l.scroller->SetBounds(Rect(0, offset, 100, 120));
  return l;
}

TEST_F(CompositorTest, SubtreesCompositedFromTheirCopyLookAsWhenCompositedFresh) {
  const FlatCase cases[] = {
      {"rows at scale 2", 2, true},
      {"rows at scale 1", 1, true},
      {"a row whose picture is drawn again", 2, true, nullptr,
       [](std::vector<std::shared_ptr<View>>& rows, size_t frame) {
         if (frame != 5 && frame != 8) return;
         auto badge = std::static_pointer_cast<Badge>(rows[2]->Children()[0]);
         badge->colour = frame == 5 ? Color(0.2, 0.7, 0.3, 1) : Color(0.6, 0.1, 0.7, 1);
         badge->InvalidateDrawing();
       }},
      {"a row whose child is hidden, then moved", 2, true, nullptr,
       [](std::vector<std::shared_ptr<View>>& rows, size_t frame) {
         if (frame == 4) rows[2]->Children()[1]->SetHidden(true);
         if (frame == 7) rows[2]->Children()[0]->SetFrame(Rect(8, 3, 40, 22));
       }},
      {"a row whose child reaches outside it", 2, false,
       [](std::vector<std::shared_ptr<View>>& rows) { rows[2]->Children()[0]->SetFrame(Rect(4, 20, 40, 22)); }},
      {"a rounded row", 2, false,
       [](std::vector<std::shared_ptr<View>>& rows) { rows[2]->Layer()->SetCornerRadius(4); }},
      {"a translucent row", 2, false, [](std::vector<std::shared_ptr<View>>& rows) { rows[2]->SetAlpha(0.6); }},
      {"a row off whole pixels", 1, false,
       [](std::vector<std::shared_ptr<View>>& rows) { rows[2]->SetFrame(Rect(0, 66.5, 100, 28)); }},
      {"rows under a rounded clip", 2, false, nullptr, nullptr, 10},
      // Changes deep in a row that was copied, each alone between frames.
      {"a row's child's background, then its order among its siblings", 2, true, nullptr,
       [](std::vector<std::shared_ptr<View>>& rows, size_t frame) {
         if (frame == 3) rows[2]->Children()[1]->SetFrame(Rect(30, 4, 30, 20));
         if (frame == 6) rows[2]->Children()[0]->SetBackground(Color(0.3, 0.8, 0.8, 1));
         if (frame == 9) rows[2]->Children()[0]->Layer()->SetZPosition(1);
       }},
      {"a view added to a row's child, changed, hidden, then removed", 2, true, nullptr,
       [](std::vector<std::shared_ptr<View>>& rows, size_t frame) {
         auto child = rows[2]->Children()[0];
         if (frame == 2) {
           auto inner = View::Create(Rect(10, 4, 12, 10));
           inner->SetBackground(Color(0.1, 0.1, 0.1, 1));
           child->AddChild(inner);
         }
         if (frame == 4) {
           child->Children()[0]->SetBackground(Color(0.9, 0.9, 0.1, 1));
           child->Children()[0]->Layer()->SetBorder({2, Color(0.2, 0.9, 0.2, 1)});
         }
         if (frame == 6) child->Children()[0]->SetHidden(true);
         if (frame == 8) child->Children()[0]->SetHidden(false);
         if (frame == 10) child->Children()[0]->RemoveFromParent();
       }},
      {"a row's child's opacity and transform", 2, true, nullptr,
       [](std::vector<std::shared_ptr<View>>& rows, size_t frame) {
         if (frame == 4) rows[2]->Children()[0]->SetAlpha(0.5);
         if (frame == 7) rows[2]->Children()[1]->SetTransform(AffineTransform::MakeScale(0.6, 0.6));
       }},
      // Rows at the edges, moved back and forth by whole pixels.
      {"the top row moved back and forth", 2, true, nullptr, nullptr, 0, {10, 11, 10, 11, 10, 11, 10, 11, 10}, 0},
      {"the bottom row moved back and forth", 2, true, nullptr, nullptr, 0, {10, 11, 10, 11, 10, 11, 10, 11, 10}, 4},
      {"the top row moved back and forth, changed", 2, true, nullptr,
       [](std::vector<std::shared_ptr<View>>& rows, size_t frame) {
         if (frame == 4) rows[0]->Children()[0]->SetBackground(Color(0.3, 0.8, 0.8, 1));
       },
       0, {10, 11, 10, 11, 10, 11, 10, 11, 10}, 0},
  };
  // Offsets as a fling's, off the pixel grid too (the scroller puts its
  // rows on whole pixels), some repeated.
  const std::vector<double> fling = {0, 3, 3, 7.25, 11, 11, 23.5, 40, 40, 2.5, 0, 0};
  for (const FlatCase& c : cases) {
    const std::vector<double>& offsets = c.offsets.empty() ? fling : c.offsets;
    // Opaque frames, and frames keeping alpha, where the fourth byte counts.
    for (bool opaque : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (opaque ? ", opaque" : ", with alpha"));
      FlatList kept = MakeFlatList(c, 0, 0);
      for (size_t i = 0; i < offsets.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        if (c.step) c.step(kept.rows, i);
        kept.scroller->SetBounds(Rect(0, offsets[i], 100, 120));
        RefPtr<Image> frame = Compositor::Render(*kept.window, {c.scale, opaque});
        FlatList fresh = MakeFlatList(c, offsets[i], i);
        RefPtr<Image> expected = Compositor::Render(*fresh.window, {c.scale, opaque});
        ASSERT_TRUE(frame && expected);
        EXPECT_TRUE(SamePixels(*frame, *expected));
        EXPECT_TRUE(SameBytes(*frame, *expected));
      }
      EXPECT_EQ(kept.rows[c.row]->Layer()->HoldsFlatCopy(), c.copied);
    }
  }
}

}  // namespace
}  // namespace platform::ui
