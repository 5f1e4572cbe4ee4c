// A layer's backing drawn again in place: only where the last drawing left
// ink is cleared first, and the ink found afterwards (only where the drawer
// says it drew) is what gets composited, so the result must match the same
// picture made afresh.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/ui/Compositor.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// The view and the fresh context both draw through this function, so the two pictures compared
// later differ only if the backing was handled differently. Marks are in points, relative to the
// top left corner of the drawn area.
void DrawMarks(GraphicsContext& ctx, const std::vector<Rect>& marks) {
  ctx.SetFillColor(Color(0.8, 0.2, 0.1, 1));
  for (const Rect& mark : marks) ctx.FillRect(mark);
}

// Fills rectangles of its bounds.
class RedrawnMarks : public View {
 public:
  std::vector<Rect> marks;
  void Draw(GraphicsContext& ctx, const Rect&) override {
    // Marks count from the corner of the bounds, so the origin is moved there first and a mark at
    // (0, 0) starts at that corner.
    ctx.TranslateCTM(Bounds().x, Bounds().y);
    DrawMarks(ctx, marks);
  }

 protected:
  RedrawnMarks() = default;
  friend struct platform::ObjectAccess;
};

using LayerRedrawTest = UiTest;

TEST_F(LayerRedrawTest, ARedrawnBackingShowsOnlyItsNewPicture) {
  struct Case {
    const char* name;
    std::vector<Rect> before, after;
    Rect frame;
    double scale;
    Rect invalid;  // null: all of it
  };
  const Rect all = Rect::Null();
  // The partial case's rectangle covers both the old mark (5 to 15 across) and the new one (20 to
  // 30), so nothing outside it needs redrawing. The case off the grid has edges between pixels:
  // 5.3 at scale 3 is pixel 15.9. At block edges, 7.5 at scale 2 is pixel 15 and the later mark at
  // 8 starts at pixel 16, right beside it.
  const Case cases[] = {
      {"moved across", {Rect(5, 5, 10, 10)}, {Rect(150, 40, 10, 10)}, Rect(10, 10, 180, 60), 2, all},
      {"moved within the part redrawn", {Rect(5, 5, 10, 10)}, {Rect(20, 8, 10, 10)}, Rect(10, 10, 180, 60), 2,
       Rect(0, 0, 40, 30)},
      {"grown over all", {Rect(40, 20, 4, 4)}, {Rect(0, 0, 180, 60)}, Rect(10, 10, 180, 60), 2, all},
      {"shrunk to a corner", {Rect(0, 0, 180, 60)}, {Rect(170, 52, 10, 8)}, Rect(10, 10, 180, 60), 2, all},
      {"off the pixel grid", {Rect(5.3, 5.7, 9.1, 9.9), Rect(60.5, 3.25, 0.5, 40)}, {Rect(33.4, 20.6, 7.7, 3.3)},
       Rect(10.5, 10.25, 180, 60), 3, all},
      {"from no ink", {Rect(5, 5, 0, 0)}, {Rect(80, 30, 12, 6)}, Rect(10, 10, 180, 60), 1, all},
      {"to no ink", {Rect(5, 5, 30, 30)}, {}, Rect(10, 10, 180, 60), 2, all},
      {"ink at block edges", {Rect(0, 0, 180, 1), Rect(7.5, 30, 0.5, 1)}, {Rect(8, 10, 0.5, 20), Rect(171.5, 40, 1, 1)},
       Rect(10, 10, 180, 60), 2, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Window::Create();
    w->SetFrame(Rect(0, 0, 200, 90));
    w->SetBackground(Color(0.3, 0.4, 0.5, 1));
    auto view = Make<RedrawnMarks>();
    view->SetFrame(c.frame);
    view->marks = c.before;
    w->AddChild(view);
    // This first render gives the layer a backing that holds the old marks; without it there would
    // be no earlier ink to clear.
    ASSERT_TRUE(Compositor::Render(*w, {c.scale, true}));
    view->marks = c.after;
    if (c.invalid.IsNull())
      view->InvalidateDrawing();
    else
      view->InvalidateDrawing(c.invalid);
    RefPtr<Image> redrawn = Compositor::Render(*w, {c.scale, true});
    // The new picture drawn alone, as the layer's contents.
    auto fresh = DrawingContext::Begin(c.frame.GetSize(), false, c.scale);
    ASSERT_TRUE(fresh);
    // The context starts at its own corner, so unlike the view's Draw this needs no translation.
    DrawMarks(fresh->Context(), c.after);
    // Replaces the view's backing while window, frame and background stay the same, so a
    // difference between the composites can only come from the layer's contents. The image has
    // c.scale pixels to a point, which the layer has to be told as well.
    view->Layer()->SetContents(fresh->TakeImage());
    view->Layer()->SetContentsScale(c.scale);
    RefPtr<Image> expected = Compositor::Render(*w, {c.scale, true});
    ASSERT_TRUE(redrawn && expected);
    EXPECT_TRUE(PixelRows(*redrawn) == PixelRows(*expected));
  }
}

// A label looks for its ink only around the glyphs it drew: whatever it
// shows after whatever it showed, the composite matches its picture drawn
// afresh.
TEST_F(LayerRedrawTest, ARedrawnLabelShowsAllItsGlyphsAndNothingElse) {
  using Look = std::function<void(Label&)>;
  // t is copied into the returned function, which is called long after this one has returned.
  auto text = [](std::string t) { return [t](Label& l) { l.SetText(t); }; };
  struct Case {
    const char* name;
    Look before, after;
    double scale;
  };
  const Case cases[] = {
      {"longer", text("Setting 7"), text("Setting 12345678"), 2},
      {"right then left", [](Label& l) {
         l.SetText("On");
         l.SetAlignment(TextAlignment::kRight);
       }, text("Off"), 2},
      {"shadowed", text("Shadow"), [](Label& l) {
         l.SetText("Shadow");
         l.SetShadowColor(Color(0, 0, 1, 0.6));
         // The shadow puts ink 6 and 7 points away from the glyphs, beyond where the glyphs
         // themselves reach.
         l.SetShadowOffset(Size{6, 7});
       }, 2},
      {"large italic overhang", text("f"), [](Label& l) {
         TextFont font = BoldSystemFont(40);
         font.italic = true;
         l.SetFont(font);
         l.SetText("fff jjj");
       }, 1},
      {"stacked marks above and below", text("a"), [](Label& l) {
         l.SetLines(0);
         // Z carries marks that pile up above it and others that pile up below it, so the ink goes
         // well past the usual height of a line.
         l.SetText("Z\u0301\u0300\u0302\u0303\u0304\u0306\u0307\u0308\u030a\u030b\u030c"
                   "\u0316\u0317\u0318\u0319\u031c\u031d\u031e\u031f\u0320\u0324\u0325 y");
       }, 3},
      {"coloured spans, highlighted", text("plain"), [](Label& l) {
         l.SetStyledText("one two three", {TextSpan{4, 3, BoldSystemFont(30), Color(1, 0, 0, 1)}});
         l.SetHighlightedTextColor(Color(0, 0.5, 0, 1));
         l.SetHighlighted(true);
         l.SetShadowColor(Color(0, 0, 0, 0.5));
       }, 2},
      {"wrapped over lines", text("short"), [](Label& l) {
         l.SetLines(3);
         l.SetText("a longer text that wraps over more than one line");
       }, 2},
      {"emptied", text("gone"), text(""), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Window::Create();
    w->SetFrame(Rect(0, 0, 240, 130));
    w->SetBackground(Color::White());
    auto label = Label::Create(Rect(20.5, 15, 200, 100));
    c.before(*label);
    w->AddChild(label);
    ASSERT_TRUE(Compositor::Render(*w, {c.scale, true}));
    // No InvalidateDrawing here: the label's setters alone must bring about the redraw.
    c.after(*label);
    RefPtr<Image> redrawn = Compositor::Render(*w, {c.scale, true});
    auto fresh = DrawingContext::Begin(label->Bounds().GetSize(), false, c.scale);
    ASSERT_TRUE(fresh);
    // The label already holds its new look, so its own Draw, given the whole bounds, makes the
    // reference picture in a new context.
    label->Draw(fresh->Context(), label->Bounds());
    label->Layer()->SetContents(fresh->TakeImage());
    label->Layer()->SetContentsScale(c.scale);
    RefPtr<Image> expected = Compositor::Render(*w, {c.scale, true});
    ASSERT_TRUE(redrawn && expected);
    EXPECT_TRUE(PixelRows(*redrawn) == PixelRows(*expected));
  }
}

}  // namespace
}  // namespace platform::ui
