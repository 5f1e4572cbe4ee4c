// The view kit's sample window: a rounded, clipped card with a shadow
// holding a picture and a caption, text drawn through the graphics layer, a
// turned badge and a half-transparent group; beside them a scroll view over a
// tiled page of wrapped text, a label, a highlighted button and an alert with
// an accessory view. The screen goes to a PNG so that a person can look at
// the kit before any screen uses it, and the window's content is printed to
// a PDF beside it through the same drawing steps.

#include "tools/demo/KitDemo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "platform/foundation/Calendar.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Gradient.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Button.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/PrintFormatter.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/store/Database.h"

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

constexpr const char* kPageText =
    "Tiles and text. This page is laid out once by the text layout and painted in tiles by two "
    "workers, each tile clipped to its own square of the page and scaled to the screen.\n\n"
    "The scroll view above it holds the page part way down, so the first lines sit above the "
    "visible part. A drag moves the page; a flick lets it run out; a pinch would zoom it.\n\n"
    "Printing takes the same text through the view's print formatter into PDF pages, where it "
    "stays text that a reader can select and search.\n\n"
    "The alert in front shows its accessory view between the message and the buttons.";

// The page's picture, painted by the tile workers: white paper and the laid
// out text. The layout is immutable, so workers may share it.
class TextPageLayer : public platform::ui::TiledLayer {
 public:
  std::shared_ptr<const platform::ui::TextLayout> layout;
  void DrawContent(platform::GraphicsContext& ctx, const Rect& dirty) override {
    ctx.SetFillColor(Color::White());
    ctx.FillRect(dirty);
    if (layout) layout->Draw(ctx, {8, 8}, Color(0.15, 0.15, 0.2, 1));
  }

 protected:
  TextPageLayer() = default;
  friend struct platform::ObjectAccess;
};

// A page of wrapped text in a tiled layer; it prints as text (printing draws
// the layer's content straight onto the page).
class TextPageView : public View {
 public:
  std::shared_ptr<const platform::ui::TextLayout> layout;
  void SetText(const std::string& text, double width) {
    platform::ui::TextStyle style;
    style.font = platform::ui::SystemFont(11);
    layout = std::make_shared<platform::ui::TextLayout>(text, style, width - 16);
    static_cast<TextPageLayer&>(*Layer()).layout = layout;
    SetFrame(Rect(0, 0, width, layout->Measure().height + 16));
    Layer()->Invalidate();
  }

 protected:
  TextPageView() = default;
  friend struct platform::ObjectAccess;
  std::shared_ptr<platform::ui::Layer> MakeLayer() override { return platform::Make<TextPageLayer>(); }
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

// Today, the start of tomorrow and 31 February 2014 rolled over, each in the
// medium date and short time style of the configured locale.
std::string DatesRow() {
  platform::Calendar calendar;
  platform::DateFormatter format(platform::DateStyle::kMedium, platform::DateStyle::kShort);
  platform::Date now{platform::Clock::ReferenceSeconds()};
  platform::Date rolled = calendar.Make(platform::DateComponents{2014, 2, 31});
  std::string row = "today " + format.Format(now) + "\ntomorrow " + format.Format(calendar.StartOfNextDay(now)) +
                    "\n31 February 2014: " + format.Format(rolled);
  printf("talvo: dates in %s, %s:\n", format.Locale().c_str(), calendar.TimeZone().c_str());
  size_t start = 0;
  while (start <= row.size()) {
    size_t end = row.find('\n', start);
    if (end == std::string::npos) end = row.size();
    printf("  %s\n", row.substr(start, end - start).c_str());
    start = end + 1;
  }
  return row;
}

// A database with two migration steps in a throw-away directory, and what it
// reads back.
void ReportStore() {
  char dir[] = "/tmp/talvo-store-XXXXXX";
  if (!mkdtemp(dir)) return;
  std::string path = std::string(dir) + "/demo.sqlite";
  using platform::store::Database;
  {
    auto db = Database::Open(path, {[](Database& d) { return d.Execute("CREATE TABLE visits(url TEXT, count INTEGER)"); },
                                    [](Database& d) { return d.Execute("ALTER TABLE visits ADD COLUMN title TEXT"); }});
    if (!db.ok()) {
      printf("talvo: the store could not open %s: %s\n", path.c_str(), db.error().message.c_str());
    } else {
      auto insert = (*db)->Prepare("INSERT INTO visits VALUES (?, ?, ?)");
      for (int i = 1; i <= 2; ++i) {
        insert->Reset();
        insert->BindText(1, "https://example.test/" + std::to_string(i));
        insert->BindInt(2, i * 3);
        insert->BindText(3, "Page " + std::to_string(i));
        insert->Run();
      }
      auto rows = (*db)->Prepare("SELECT url, count, title FROM visits ORDER BY rowid");
      printf("talvo: a store at version %d with two migration steps reads back:\n", (*db)->UserVersion());
      while (rows->Step().value())
        printf("  %s, %lld visits, \"%s\"\n", rows->Text(0).value().c_str(),
               static_cast<long long>(rows->Int(1).value()), rows->Text(2).value().c_str());
    }
  }
  Database::Remove(path);
  rmdir(dir);
}

}  // namespace

KitDemoScene BuildKitDemoScene() {
  KitDemoScene scene;
  {
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    auto root = View::Create();
    root->SetBackground(Color(0.93, 0.94, 0.96, 1));
    window->SetRootView(root);
    const double width = profile.displayWidth;

    auto dates = platform::ui::Label::Create(Rect(20, 4, width - 40, 30), DatesRow());
    dates->SetFont(platform::ui::SystemFont(8));
    dates->SetLines(3);
    dates->SetTextColor(Color(0.3, 0.3, 0.35, 1));
    root->AddChild(dates);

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
    auto group = View::Create(Rect(20, 370, 150, 120));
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
    auto scaled = View::Create(Rect(60, 500, 50, 50));
    scaled->Layer()->SetBorder(platform::ui::Border{3, Color(0.2, 0.2, 0.25, 1)});
    scaled->SetBackground(Color(1, 0.8, 0.2, 1));
    scaled->SetTransform(platform::AffineTransform::MakeScale(1.4, 0.8).Rotated(-0.3));
    root->AddChild(scaled);

    // Beside them: a label, a highlighted button and a scroll view over a
    // tiled page of text, scrolled part way.
    const double column = 180, columnWidth = width - column - 12;
    auto caption = platform::ui::Label::Create(Rect(column, 362, columnWidth, 18), "Scrolled text page");
    caption->SetFont(platform::ui::BoldSystemFont(12));
    caption->SetTextColor(Color(0.2, 0.2, 0.3, 1));
    root->AddChild(caption);
    auto button = platform::ui::Button::Create(platform::ui::Button::Kind::kRounded, Rect(column, 384, columnWidth, 30));
    button->SetTitle("Highlighted");
    button->SetHighlighted(true);
    root->AddChild(button);
    auto scroll = platform::ui::ScrollView::Create(Rect(column, 422, columnWidth, profile.displayHeight - 422 - 12));
    scroll->Layer()->SetBorder(platform::ui::Border{1, Color(0.6, 0.6, 0.65, 1)});
    auto textPage = platform::Make<TextPageView>();
    textPage->SetText(kPageText, columnWidth);
    scroll->AddChild(textPage);
    scroll->SetContentSize(textPage->Frame().GetSize());
    scroll->SetContentOffset({0, std::min(90.0, scroll->MaxOffset().y)});
    root->AddChild(scroll);

    // The tiles are painted by the workers: a first composite asks for
    // them, then the loop takes them in.
    platform::ui::Compositor::Render(*window);
    auto* tiles = static_cast<platform::ui::TiledLayer*>(textPage->Layer().get());
    platform::RunLoop::Main().RunUntil([tiles] { return tiles->PendingCount() == 0; }, std::chrono::seconds(10));

    auto alert = platform::ui::AlertDialog::Create("Kit demo", "An alert with an accessory view.");
    auto accessory = View::Create(Rect(0, 0, 100, 24));
    accessory->SetBackground(Color(0.85, 0.9, 1, 1));
    accessory->Layer()->SetCornerRadius(6);
    accessory->AddChild(MakeText("accessory", 13, Rect(8, 4, 200, 18), Color(0.2, 0.3, 0.6, 1)));
    alert->SetAccessoryView(accessory);
    alert->AddButton("Cancel");
    alert->AddButton("OK");
    alert->SetCancelIndex(0);
    alert->Show();
    scene.window = window;
    scene.alert = alert;
    scene.scroll = scroll;
    scene.textPage = textPage;
  }
  return scene;
}

int RunKitDemo(const std::string& path) {
  int code = 0;
  {
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    KitDemoScene scene = BuildKitDemoScene();
    ReportStore();
    auto& window = scene.window;
    auto& alert = scene.alert;
    RefPtr<platform::Image> image = platform::ui::Compositor::RenderScreen({});
    if (image && image->WritePng(path)) {
      printf("talvo: wrote the view kit's sample window (%g x %g points at scale %g, %d x %d pixels) to %s\n",
             profile.displayWidth, profile.displayHeight, profile.screenScale, image->Width(), image->Height(),
             path.c_str());
    } else {
      printf("talvo: could not write the sample window to %s\n", path.c_str());
      code = 1;
    }
    std::string pdf = path;
    if (pdf.size() > 4 && pdf.compare(pdf.size() - 4, 4, ".png") == 0) pdf.resize(pdf.size() - 4);
    pdf += ".pdf";
    std::shared_ptr<View> root = window->RootView();
    auto formatter = root->MakePrintFormatter();
    int pages = platform::ui::PrintToPdf(*formatter, pdf);
    if (pages > 0) {
      printf("talvo: printed the window's content (%d page%s) to %s\n", pages, pages == 1 ? "" : "s", pdf.c_str());
    } else {
      printf("talvo: could not print the window's content to %s\n", pdf.c_str());
      code = 1;
    }
    alert->Dismiss(0);
    window->Hide();
    std::string base = path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0) base.resize(base.size() - 4);
    if (RunKitFormDemo(base + "-form.png") != 0) code = 1;
    if (WriteKitDemoTablet(base + "-tablet.png", pdf) != 0) code = 1;
    if (WriteKitDemoSheet(base + "-sheet.png") != 0) code = 1;
    if (WriteKitDemoSettings(base) != 0) code = 1;
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
  fflush(stdout);
  return code;
}
