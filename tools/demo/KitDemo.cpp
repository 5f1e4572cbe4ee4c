// The view kit's sample window: a rounded, clipped card with a shadow
// holding a picture and a caption, text drawn through the graphics layer, a
// turned badge and a half-transparent group, composited to a PNG so that a
// person can look at the kit before any screen uses it.

#include "tools/demo/KitDemo.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Gradient.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace {

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::RefPtr;
using platform::ui::View;

// Draws a line of text with a font through the graphics layer, upright in
// the kit's y-down points.
class TextView : public View {
 public:
  std::string text;
  std::string fontName = "Helvetica-Bold";
  double size = 20;
  Color color = Color::Black();

  void Draw(platform::GraphicsContext& ctx, const Rect&) override {
    RefPtr<platform::Font> font = platform::Font::CreateWithName(fontName, size);
    if (!font) return;
    std::u16string utf16 = platform::Utf8ToUtf16(text);
    std::vector<uint16_t> glyphs(utf16.size());
    font->GetGlyphsForCharacters(utf16.data(), glyphs.data(), utf16.size());
    std::vector<Point> positions;
    double x = 0;
    for (uint16_t g : glyphs) {
      positions.push_back({x, size});
      x += font->Advance(g);
    }
    ctx.SetFillColor(color);
    ctx.SetTextMatrix(platform::AffineTransform(1, 0, 0, -1, 0, 0));
    font->DrawGlyphs(glyphs.data(), positions.data(), glyphs.size(), ctx);
  }

 protected:
  TextView() = default;
  friend struct platform::ObjectAccess;
};

// A picture made in memory: a sunset of horizontal bands, its first row
// (the sky) on top, with a sun.
RefPtr<platform::Image> MakePicture(int w, int h) {
  auto dc = platform::ui::DrawingContext::Begin({static_cast<double>(w), static_cast<double>(h)}, true, 1);
  if (!dc) return nullptr;
  platform::GraphicsContext& ctx = dc->Context();
  for (int y = 0; y < h; ++y) {
    double t = static_cast<double>(y) / h;
    ctx.SetFillColor(Color(0.15 + 0.8 * t, 0.3 + 0.3 * t, 0.75 - 0.45 * t, 1));
    ctx.FillRect(Rect(0, y, w, 1));
  }
  ctx.SetFillColor(Color(1, 0.85, 0.3, 1));
  ctx.FillEllipseInRect(Rect(w * 0.6, h * 0.45, h * 0.35, h * 0.35));
  ctx.SetFillColor(Color(0.1, 0.2, 0.15, 1));
  ctx.FillRect(Rect(0, h * 0.8, w, h * 0.2));
  RefPtr<platform::Image> image = dc->Image();
  dc->End();
  return image;
}

std::shared_ptr<TextView> MakeText(const std::string& text, double size, Rect frame, Color color) {
  auto view = platform::Make<TextView>();
  view->text = text;
  view->size = size;
  view->color = color;
  view->SetFrame(frame);
  return view;
}

}  // namespace

int RunKitDemo(const std::string& path) {
  int code = 0;
  {
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    auto root = View::Create();
    root->SetBackground(Color(0.93, 0.94, 0.96, 1));
    window->SetRootView(root);
    const double width = profile.displayWidth;

    root->AddChild(MakeText("Talvo view kit", 26, Rect(20, 36, width - 40, 34), Color(0.1, 0.1, 0.15, 1)));

    // The card: rounded, clipping, with a soft shadow below it.
    auto card = View::Create(Rect(20, 90, width - 40, 260));
    card->SetBackground(Color::White());
    card->SetClipsChildren(true);
    card->Layer()->SetCornerRadius(18);
    card->Layer()->SetShadow(platform::ui::Shadow{Color::Black(), 0.35, {0, 8}, 12});
    root->AddChild(card);
    auto picture = View::Create(Rect(0, 0, card->Bounds().width, 190));
    picture->Layer()->SetContents(MakePicture(2 * static_cast<int>(card->Bounds().width), 380));
    picture->Layer()->SetContentsScale(2);
    picture->SetContentPlacement(platform::ui::ContentPlacement::kAspectFill);
    card->AddChild(picture);
    card->AddChild(MakeText("Evening over the bay", 18, Rect(16, 202, card->Bounds().width - 32, 24),
                            Color(0.1, 0.1, 0.15, 1)));
    card->AddChild(MakeText("clipped corners, a shadow, a picture", 13, Rect(16, 228, card->Bounds().width - 32, 20),
                            Color(0.45, 0.45, 0.5, 1)));

    // A turned badge over the card's corner.
    auto badge = View::Create(Rect(width - 110, 72, 96, 34));
    badge->SetBackground(Color(0.9, 0.2, 0.25, 1));
    badge->Layer()->SetCornerRadius(17);
    badge->SetTransform(platform::AffineTransform::MakeRotation(12 * std::numbers::pi / 180));
    badge->AddChild(MakeText("NEW", 16, Rect(28, 6, 60, 22), Color::White()));
    root->AddChild(badge);

    // A half-transparent group: overlapping squares fade as one.
    auto group = View::Create(Rect(20, 380, 150, 120));
    group->SetAlpha(0.5);
    auto a = View::Create(Rect(0, 0, 90, 90));
    a->SetBackground(Color(0.1, 0.45, 0.9, 1));
    auto b = View::Create(Rect(50, 30, 90, 90));
    b->SetBackground(Color(0.1, 0.75, 0.45, 1));
    b->Layer()->SetCornerRadius(45);
    group->AddChild(a);
    group->AddChild(b);
    root->AddChild(group);

    // A scaled, bordered square.
    auto scaled = View::Create(Rect(210, 400, 60, 60));
    scaled->Layer()->SetBorder(platform::ui::Border{3, Color(0.2, 0.2, 0.25, 1)});
    scaled->SetBackground(Color(1, 0.8, 0.2, 1));
    scaled->SetTransform(platform::AffineTransform::MakeScale(1.4, 0.8).Rotated(-0.3));
    root->AddChild(scaled);

    RefPtr<platform::Image> image = platform::ui::Compositor::Render(*window);
    if (image && image->WritePng(path)) {
      printf("talvo: wrote the view kit's sample window (%g x %g points at scale %g, %d x %d pixels) to %s\n",
             profile.displayWidth, profile.displayHeight, profile.screenScale, image->Width(), image->Height(),
             path.c_str());
    } else {
      printf("talvo: could not write the sample window to %s\n", path.c_str());
      code = 1;
    }
    window->Hide();
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
  fflush(stdout);
  return code;
}
