// A layer's backing drawn again in place: only where the last drawing left
// ink is cleared first, and the ink found afterwards is what gets
// composited, so the result must match the same picture made afresh.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/Compositor.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

std::vector<uint8_t> RedrawPixels(const Image& image) {
  std::vector<uint8_t> out;
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.Data() + static_cast<size_t>(y) * image.BytesPerRow();
    out.insert(out.end(), row, row + static_cast<size_t>(image.Width()) * 4);
  }
  return out;
}

void DrawMarks(GraphicsContext& ctx, const std::vector<Rect>& marks) {
  ctx.SetFillColor(Color(0.8, 0.2, 0.1, 1));
  for (const Rect& mark : marks) ctx.FillRect(mark);
}

// Fills rectangles of its bounds (a clear fill where asked).
class Marks : public View {
 public:
  std::vector<Rect> marks;
  void Draw(GraphicsContext& ctx, const Rect&) override {
    ctx.TranslateCTM(Bounds().x, Bounds().y);
    DrawMarks(ctx, marks);
  }

 protected:
  Marks() = default;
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
    auto view = Make<Marks>();
    view->SetFrame(c.frame);
    view->marks = c.before;
    w->AddChild(view);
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
    DrawMarks(fresh->Context(), c.after);
    view->Layer()->SetContents(fresh->TakeImage());
    view->Layer()->SetContentsScale(c.scale);
    RefPtr<Image> expected = Compositor::Render(*w, {c.scale, true});
    ASSERT_TRUE(redrawn && expected);
    EXPECT_TRUE(RedrawPixels(*redrawn) == RedrawPixels(*expected));
  }
}

}  // namespace
}  // namespace platform::ui
