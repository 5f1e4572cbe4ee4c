#include "platform/services/DocumentView.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/graphics/PdfDocument.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/TiledLayer.h"
#include "tests/platform/ui/DeviceUiTest.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::services {
namespace {

// Runs a command line made of fixed words and test paths (no outside
// text), bounded in time; its standard output.
std::string RunTool(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(("timeout 30 " + command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Writes a PDF of pages of the given sizes through Cairo's PDF surface:
// white corners, a blue band, a red disc and a line of text naming the page
// ("Page one", "Page two", ...).
void MakePdf(const std::string& path, const std::vector<Size>& sizes) {
  static const char* kNames[] = {"one", "two", "three", "four"};
  RefPtr<PdfDocument> doc = PdfDocument::CreateWithFile(path);
  ASSERT_TRUE(doc);
  for (size_t i = 0; i < sizes.size(); ++i) {
    RefPtr<GraphicsContext> ctx = doc->BeginPage(sizes[i].width, sizes[i].height);
    double w = sizes[i].width;
    ctx->SetFillColor(Color(0.1, 0.3 + 0.2 * (i % 2), 0.8, 1));
    ctx->FillRect(Rect(20, 40, w - 40, 60));
    ctx->SetFillColor(Color(0.85, 0.1, 0.1, 1));
    ctx->FillEllipseInRect(Rect(w / 2 - 50, 130, 100, 100));
    ui::TextStyle style;
    style.font = ui::SystemFont(22);
    ui::TextLayout text(std::string("Page ") + kNames[i % 4], style);
    text.Draw(*ctx, Point{20, 260}, Color::Black());
    doc->EndPage();
  }
  ASSERT_TRUE(doc->Close());
}

// A binary PPM (P6) as pdftoppm writes it.
struct Ppm {
  int width = 0, height = 0;
  std::string rgb;
};
Ppm ReadPpm(const std::string& path) {
  Ppm ppm;
  std::string bytes = ReadFile(path);
  std::istringstream in(bytes);
  std::string magic;
  int maxValue = 0;
  in >> magic >> ppm.width >> ppm.height >> maxValue;
  in.get();
  if (magic != "P6" || maxValue != 255) return Ppm{};
  ppm.rgb = bytes.substr(static_cast<size_t>(in.tellg()));
  if (ppm.rgb.size() < static_cast<size_t>(ppm.width) * ppm.height * 3) return Ppm{};
  return ppm;
}

// How far a region of the composited screen is from a reference picture:
// the mean difference per channel, and the share of pixels with a channel
// off by more than 64 (edges antialiased by another rasteriser).
struct Difference {
  double mean = 1e9;
  double farShare = 1;
};
Difference Compare(const Image& screen, int left, int top, const Ppm& ref) {
  Difference d;
  if (ref.width == 0 || left + ref.width > screen.Width() || top + ref.height > screen.Height()) return d;
  double sum = 0;
  size_t far = 0;
  for (int y = 0; y < ref.height; ++y) {
    for (int x = 0; x < ref.width; ++x) {
      uint32_t p = platform::ui::PixelAt(screen, left + x, top + y);
      const unsigned char* r = reinterpret_cast<const unsigned char*>(ref.rgb.data()) + (size_t(y) * ref.width + x) * 3;
      int diffs[3] = {std::abs(int((p >> 16) & 255) - r[0]), std::abs(int((p >> 8) & 255) - r[1]),
                      std::abs(int(p & 255) - r[2])};
      bool isFar = false;
      for (int c : diffs) {
        sum += c;
        isFar = isFar || c > 64;
      }
      far += isFar;
    }
  }
  double pixels = double(ref.width) * ref.height;
  d.mean = sum / (pixels * 3);
  d.farShare = far / pixels;
  return d;
}

class DocumentViewTest : public platform::ui::DeviceUiTest {
 protected:
  double Scale() const { return Tablet() ? 1 : 2; }
  std::string Path(const std::string& name) const { return env.DataRoot() + "/" + name; }
  std::shared_ptr<DocumentView> Show(const Rect& frame, const ui::Insets& inset) {
    auto view = DocumentView::Create(frame);
    view->SetContentInset(inset);
    window->AddChild(view);
    return view;
  }
};
TALVO_ON_BOTH_DEVICES(DocumentViewTest);

// The tolerance against pdftoppm (poppler's other rasteriser): a mean
// difference of at most 1.5 per channel and at most 0.6 % of the pixels
// (antialiased edges) off by more than 64.
bool Within(const Difference& d) { return d.mean <= 1.5 && d.farShare <= 0.006; }

TEST_P(DocumentViewTest, PagesEqualPdftoppmAtTheSameScale) {
  std::string pdf = Path("two.pdf");
  MakePdf(pdf, {Size{300, 400}, Size{300, 360}});
  auto view = Show(Rect(0, 0, 300, Tablet() ? 1024 : 480), ui::Insets{44, 0, 0, 0});
  ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
  EXPECT_EQ(view->PageCount(), 2);

  int dpi = static_cast<int>(72 * Scale());
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    Rect rect = view->PageRect(page);
    // The page's top 44 points below the view's top, where the bar ends.
    view->Scroller()->SetContentOffset(Point{0, rect.y - 44});
    RefPtr<Image> screen = ui::Compositor::Render(*window, {0, true});
    ASSERT_TRUE(screen);
    std::string prefix = Path("ref" + std::to_string(page));
    RunTool("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page + 1) + " -l " +
        std::to_string(page + 1) + " -singlefile " + pdf + " " + prefix);
    Ppm ref = ReadPpm(prefix + ".ppm");
    ASSERT_EQ(ref.width, static_cast<int>(300 * Scale()));
    int top = static_cast<int>(44 * Scale());
    Difference d = Compare(*screen, 0, top, ref);
    EXPECT_TRUE(Within(d)) << "mean " << d.mean << ", far " << d.farShare;
    // The tolerance is tight enough to see a page one point out of place.
    Difference shifted = Compare(*screen, 0, top + static_cast<int>(Scale()), ref);
    EXPECT_FALSE(Within(shifted)) << "mean " << shifted.mean << ", far " << shifted.farShare;
  }
}

struct FitCase {
  const char* name;
  double viewWidth;
  ui::Insets inset;
  Size page;
  Rect expected;  // the first page in the content
};

TEST_P(DocumentViewTest, PagesFitTheWidthBelowTheInset) {
  const FitCase cases[] = {
      {"letter into 300", 300, {44, 0, 0, 0}, {612, 792}, {0, 0, 300, 792 * 300 / 612.0}},
      {"side insets", 320, {64, 10, 0, 10}, {300, 400}, {0, 0, 300, 400}},
      {"small page grown", 320, {20, 0, 0, 0}, {160, 100}, {0, 0, 320, 200}},
      {"declared huge, kept to 20 widths", 200, {0, 0, 0, 0}, {100, 10000}, {80, 0, 40, 4000}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pdf = Path("fit.pdf");
    MakePdf(pdf, {c.page, c.page});
    auto view = Show(Rect(0, 0, c.viewWidth, 400), c.inset);
    ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
    Rect first = view->PageRect(0);
    EXPECT_NEAR(first.x, c.expected.x, 1e-9);
    EXPECT_NEAR(first.y, c.expected.y, 1e-9);
    EXPECT_NEAR(first.width, c.expected.width, 1e-9);
    EXPECT_NEAR(first.height, c.expected.height, 1e-9);
    EXPECT_NEAR(view->PageRect(1).y, first.MaxY() + DocumentView::kPageGap, 1e-9);
    // Scrolled to the top, the first page starts right below the inset.
    EXPECT_EQ(view->Scroller()->ContentOffset().y, -c.inset.top);
    RefPtr<Image> screen = ui::Compositor::Render(*window, {0, true});
    ASSERT_TRUE(screen);
    double s = Scale();
    int x = static_cast<int>((c.inset.left + first.x + 4) * s);
    // Above the page: the grey ground; its top-left corner: white paper.
    if (c.inset.top > 0) {
      EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*screen, x, static_cast<int>((c.inset.top - 2) * s)), 0xff999a9e, 2));
    }
    EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*screen, x, static_cast<int>((c.inset.top + 4) * s)), 0xffffffff, 2));
    view->RemoveFromParent();
  }
}

TEST_P(DocumentViewTest, FilesThatAreNoReadablePdfAnswerWhy) {
  std::string good = Path("good.pdf");
  MakePdf(good, {Size{300, 400}, Size{300, 400}});
  std::string bytes = ReadFile(good);
  WriteFile(Path("text.pdf"), "Just some text, not a document.\n");
  WriteFile(Path("empty.pdf"), "");
  WriteFile(Path("truncated.pdf"), bytes.substr(0, bytes.size() / 3));
  int status = -1;
  RunTool("qpdf --encrypt secret owner 256 -- " + good + " " + Path("locked.pdf"), &status);
  ASSERT_EQ(status, 0) << "qpdf";
  ASSERT_EQ(symlink(good.c_str(), Path("link.pdf").c_str()), 0);
  mkdir(Path("folder.pdf").c_str(), 0700);

  struct Case {
    const char* file;
    DocumentStatus expected;
  } cases[] = {
      {"text.pdf", DocumentStatus::kNotPdf},     {"empty.pdf", DocumentStatus::kNotPdf},
      {"truncated.pdf", DocumentStatus::kDamaged}, {"locked.pdf", DocumentStatus::kEncrypted},
      {"missing.pdf", DocumentStatus::kUnreadable}, {"link.pdf", DocumentStatus::kUnreadable},
      {"folder.pdf", DocumentStatus::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto view = Show(Rect(0, 0, 300, 400), {});
    // A shown document goes when the next one fails: nothing is drawn.
    ASSERT_EQ(view->Open(good), DocumentStatus::kOpened);
    EXPECT_EQ(view->Open(Path(c.file)), c.expected);
    EXPECT_EQ(view->PageCount(), 0);
    EXPECT_EQ(view->PagesView()->Frame().height, 0);
    RefPtr<Image> screen = ui::Compositor::Render(*window, {0, true});
    ASSERT_TRUE(screen);
    EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*screen, 10, 10), 0xff999a9e, 2));
    view->RemoveFromParent();
  }
}

// Outside input decides the page count: beyond the limit nothing is read
// further and the document is refused.
TEST_P(DocumentViewTest, ADocumentOfTooManyPagesIsRefused) {
  std::string pdf = Path("many.pdf");
  {
    RefPtr<PdfDocument> doc = PdfDocument::CreateWithFile(pdf);
    ASSERT_TRUE(doc);
    for (int i = 0; i <= DocumentView::kMaxPages; ++i) {
      doc->BeginPage(100, 100);
      doc->EndPage();
    }
    ASSERT_TRUE(doc->Close());
  }
  auto view = Show(Rect(0, 0, 300, 400), {});
  EXPECT_EQ(view->Open(pdf), DocumentStatus::kTooLarge);
  EXPECT_EQ(view->PageCount(), 0);
}

TEST_P(DocumentViewTest, PrintsThePagesAsText) {
  std::string pdf = Path("print.pdf");
  MakePdf(pdf, {Size{300, 400}, Size{400, 300}});
  auto view = Show(Rect(0, 0, 300, 400), {});
  ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
  auto formatter = view->MakePrintFormatter();
  std::string out = Path("printed.pdf");
  EXPECT_EQ(ui::PrintToPdf(*formatter, out), 2);
  std::string text = RunTool("pdftotext -layout " + out + " -");
  EXPECT_NE(text.find("Page one"), std::string::npos) << text;
  EXPECT_NE(text.find("Page two"), std::string::npos) << text;
  // Vectors: no picture of a page went in (pdfimages lists its two header
  // lines and nothing else).
  std::string images = RunTool("pdfimages -list " + out);
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;
}

TEST_P(DocumentViewTest, TilesArePaintedOnlyWhereVisible) {
  std::string pdf = Path("long.pdf");
  MakePdf(pdf, std::vector<Size>(40, Size{300, 400}));
  Size display = Tablet() ? Size{768, 1024} : Size{320, 480};
  auto view = Show(Rect(Point{}, display), {});
  ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
  EXPECT_EQ(view->PageCount(), 40);
  auto* tiles = static_cast<ui::TiledLayer*>(view->PagesView()->Layer().get());
  auto tilesToCover = [&](Size points) {
    const Size tile = tiles->TileSize();
    return static_cast<size_t>((std::ceil(points.width * Scale() / tile.width) + 1) *
                               (std::ceil(points.height * Scale() / tile.height) + 1));
  };
  // Rows of tiles as high as an equal share of a page and its gap.
  const double step = (view->PageRect(0).height + DocumentView::kPageGap) * Scale();
  const double rows = std::ceil(step / DocumentView::kTilePixels);
  EXPECT_EQ(tiles->TileSize().width, DocumentView::kTilePixels);
  EXPECT_GE(rows * tiles->TileSize().height, step);
  EXPECT_LT(rows * tiles->TileSize().height - step, rows);
  ASSERT_TRUE(ui::Compositor::Render(*window, {0, true}));
  EXPECT_GT(tiles->TileCount(), 0u);
  EXPECT_LE(tiles->TileCount(), tilesToCover(display));
  // Deep in the document, only the screen around the offset is painted.
  uint64_t before = tiles->PaintedCount();
  view->Scroller()->SetContentOffset(Point{0, view->PageRect(30).y});
  ASSERT_TRUE(ui::Compositor::Render(*window, {0, true}));
  EXPECT_LE(tiles->PaintedCount() - before, tilesToCover(display));
  // Zoomed in twice, the tiles are painted at twice the density.
  double density = tiles->TileDensity();
  view->Scroller()->SetZoomScale(2);
  ASSERT_TRUE(ui::Compositor::Render(*window, {0, true}));
  EXPECT_DOUBLE_EQ(tiles->TileDensity(), 2 * density);
}

// Between pages the grey ground shows; a row of pixels a page's edge
// covers in part blends the page's white paper onto that ground, whether the
// tile holding it is painted by a worker or at once.
TEST_P(DocumentViewTest, TheGroundShowsBetweenPagesAndUnderTheirEdges) {
  std::string pdf = Path("edges.pdf");
  // 320 points wide, a page is 426 2/3 points high: its bottom edge covers
  // a third (2x) or two thirds (1x) of a pixel row.
  MakePdf(pdf, std::vector<Size>(3, Size{300, 400}));
  for (bool workers : {false, true}) {
    SCOPED_TRACE(workers ? "workers" : "at once");
    auto view = Show(Rect(0, 0, 320, 480), {});
    ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
    struct Synchronous {
      ~Synchronous() { ui::TiledLayer::SetSynchronousForTesting(true); }
    } restore;
    ui::TiledLayer::SetSynchronousForTesting(!workers);
    auto* tiles = static_cast<ui::TiledLayer*>(view->PagesView()->Layer().get());
    RefPtr<Image> screen = ui::Compositor::Render(*window, {0, true});
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return tiles->PendingCount() == 0; }, std::chrono::seconds(30)));
    screen = ui::Compositor::Render(*window, {0, true});
    ASSERT_TRUE(screen);
    const double s = Scale(), bottom = view->PageRect(0).MaxY() * s;
    const int x = static_cast<int>(10 * s), partRow = static_cast<int>(std::floor(bottom));
    ASSERT_GT(bottom - partRow, 0.2);
    EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*screen, x, partRow - 1), 0xffffffff, 2));
    // Grey blended with white by the part covered, not with black.
    const double part = bottom - partRow;
    const int red = static_cast<int>(std::lround(0x99 + (0xff - 0x99) * part));
    const uint32_t blend = 0xff000000u | (uint32_t(red) << 16) | (uint32_t(red) << 8) |
                           uint32_t(std::lround(0x9e + (0xff - 0x9e) * part));
    EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*screen, x, partRow), blend, 3))
        << std::hex << ui::PixelAt(*screen, x, partRow) << " " << blend;
    EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*screen, x, partRow + 1), 0xff999a9e, 2));
    EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*screen, x, static_cast<int>((view->PageRect(1).y - 1) * s)), 0xff999a9e, 2));
    view->RemoveFromParent();
  }
}

TEST(DocumentViewTileSize, RowsShareAPageAndItsGapWithinTheCap) {
  struct Case {
    const char* name;
    double pageStep, scale;
    Size expected;
  } cases[] = {
      {"letter at 2x: four rows a page", 800, 2, {512, 400}},
      {"a third of a pixel left over goes to the rows", 434 + 2 / 3.0, 2, {512, 435}},
      {"one row a page", 400, 1, {512, 400}},
      {"exactly the cap", 512, 1, {512, 512}},
      {"just over the cap: two rows", 513, 1, {512, 257}},
      {"small pages keep the cap", 255, 1, {512, 512}},
      {"a page twenty widths tall", 6408, 2, {512, 493}},
      {"no pages", 0, 2, {512, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Size size = DocumentView::TileSizeFor(c.pageStep, c.scale);
    EXPECT_EQ(size.width, c.expected.width);
    EXPECT_EQ(size.height, c.expected.height);
  }
}

// Tiles painted by the layer's workers (two at once, each locking the
// document while poppler draws) show what the main thread paints; a
// document closed while its tiles are being painted is let go safely.
TEST_P(DocumentViewTest, WorkersPaintTheSamePages) {
  std::string pdf = Path("workers.pdf");
  MakePdf(pdf, std::vector<Size>(12, Size{300, 400}));
  auto view = Show(Rect(0, 0, 300, 400), {});
  ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
  RefPtr<Image> direct = ui::Compositor::Render(*window, {0, true});
  ASSERT_TRUE(direct);

  struct Synchronous {
    ~Synchronous() { ui::TiledLayer::SetSynchronousForTesting(true); }
  } restore;
  ui::TiledLayer::SetSynchronousForTesting(false);
  auto* tiles = static_cast<ui::TiledLayer*>(view->PagesView()->Layer().get());
  auto settled = [&] {
    return RunLoop::Main().RunUntil([&] { return tiles->PendingCount() == 0; }, std::chrono::seconds(30));
  };
  ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
  ui::Compositor::Render(*window, {0, true});  // queues the tiles
  ASSERT_TRUE(settled());
  RefPtr<Image> painted = ui::Compositor::Render(*window, {0, true});
  ASSERT_TRUE(painted);
  int differing = 0;
  for (int y = 0; y < direct->Height(); ++y)
    for (int x = 0; x < direct->Width(); ++x)
      differing += ui::PixelAt(*direct, x, y) != ui::PixelAt(*painted, x, y);
  EXPECT_EQ(differing, 0);

  // Closed with tiles queued or on the workers: they are dropped unseen.
  ASSERT_EQ(view->Open(pdf), DocumentStatus::kOpened);
  ui::Compositor::Render(*window, {0, true});
  view->Close();
  ASSERT_TRUE(settled());
  RefPtr<Image> closed = ui::Compositor::Render(*window, {0, true});
  ASSERT_TRUE(settled());
  closed = ui::Compositor::Render(*window, {0, true});
  EXPECT_TRUE(ui::PixelNear(ui::PixelAt(*closed, 10, 10), 0xff999a9e, 2));
}

}  // namespace
}  // namespace platform::services
