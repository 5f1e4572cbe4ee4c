// The view kit's lists and styled text against doing the same work alone.
// A fling through 10,000 custom rows (a switch and a value label each),
// frame by frame: the list's offset moves and the window is composited,
// whole as a fresh frame, and as the screen does it (the screen's
// compositor keeps its frame and slides it with the list's content),
// against compositing a plain view of the window's size as often
// (goal: at most 1.5x); the rows' own part of it (made, laid out and drawn,
// without the composite) and its per-frame part (the same rows moved, none
// made) against the same reference; the least any frame of that fling can
// cost (the entering strip filled, the entering rows' text drawn by Pango
// alone) against it too. Entering and leaving editing
// mode with 100 and with 100,000 rows (the cost must not grow with the
// rows). Laying out a label's styled text (two fonts, two colours) against
// Pango laying out the same text with the same attributes alone.
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/FrameCompositor.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/Window.h"

namespace {

using platform::Color;
using platform::Rect;
using platform::RefPtr;
using namespace platform::ui;

constexpr double kWidth = 320, kHeight = 568, kScale = 2;
// Points the list moves per frame: a fast fling.
constexpr double kStep = 37;

class ToggleRow : public ListCell {
 public:
  std::shared_ptr<Switch> toggle;
  void Layout() override {
    ListCell::Layout();
    Rect c = ContentView()->Bounds();
    toggle->SetFrame(Rect(c.width - 68, (c.height - 24) / 2, 64, 24));
  }

 protected:
  ToggleRow() : ListCell(Style::kValue, "toggle") {}
  friend struct platform::ObjectAccess;
  void DidInit() override {
    ListCell::DidInit();
    toggle = Switch::Create();
    toggle->SetTransform(platform::AffineTransform::MakeScale(0.8, 0.8));
    ContentView()->AddChild(toggle);
  }
};

class Rows : public platform::Object, public ListDataSource {
 public:
  int rows = 10000;
  int RowCount(ListView&, int) override { return rows; }
  std::shared_ptr<ListCell> Cell(ListView& list, IndexPath path) override {
    auto cell = std::static_pointer_cast<ToggleRow>(list.DequeueCell("toggle"));
    if (!cell) cell = platform::Make<ToggleRow>();
    cell->TextLabel()->SetText("Setting " + std::to_string(path.row));
    cell->DetailLabel()->SetText(path.row % 2 ? "On" : "Off");
    cell->toggle->SetOn(path.row % 3 == 0);
    return cell;
  }
  bool CanMove(ListView&, IndexPath) override { return true; }

 protected:
  Rows() = default;
  friend struct platform::ObjectAccess;
};

// Composites a frame through composite() once per iteration, after step()
// moved what it shows.
void CompositeFrames(benchmark::State& state, const std::function<void()>& step,
                     const std::function<RefPtr<platform::Image>()>& composite) {
  for (auto _ : state) {
    step();
    RefPtr<platform::Image> image = composite();
    if (!image) {
      state.SkipWithError("render failed");
      break;
    }
    benchmark::DoNotOptimize(image.get());
  }
}

// The same with the window composited whole, a fresh frame each time.
void CompositeFrames(benchmark::State& state, Window& window, const std::function<void()>& step) {
  CompositeFrames(state, step, [&] { return Compositor::Render(window, {kScale, true}); });
}

// The list of custom rows in a window, as the fling benchmarks use it.
struct ListInWindow {
  ListInWindow() {
    list->SetDataSource(platform::WeakFrom<ListDataSource>(rows));
    window->AddChild(list);
  }
  std::shared_ptr<Rows> rows = platform::Make<Rows>();
  std::shared_ptr<Window> window = Window::Create();
  std::shared_ptr<ListView> list = ListView::Create(Rect(0, 0, kWidth, kHeight));
};

// A fling through the rows, one step a frame, each frame composited whole
// (a fresh frame each time) or as the screen shows it: the window shown on
// the display (the list's size), each frame composited by the screen's
// compositor, which keeps its picture, slides it with the list's content
// and composites the rows coming into sight.
void Fling(benchmark::State& state, bool onScreen) {
  platform::Environment::Current().Reset();
  {
    ListInWindow shown;
    auto& list = shown.list;
    FrameCompositor screen;
    if (onScreen) {
      shown.window->Show();
      screen.RenderScreen({kScale, true});
    }
    const double end = list->ContentSize().height - kHeight;
    double y = 0;
    CompositeFrames(
        state,
        [&] {
          y = y + kStep > end ? 0 : y + kStep;
          list->SetContentOffset(platform::Point{0, y}, false);
        },
        [&] {
          return onScreen ? screen.RenderScreen({kScale, true}).image : Compositor::Render(*shown.window, {kScale, true});
        });
    if (onScreen) shown.window->Hide();
  }
  platform::Environment::Current().Reset();
}
void BM_ListFling(benchmark::State& state) { Fling(state, false); }
BENCHMARK(BM_ListFling)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
void BM_ListFlingOnScreen(benchmark::State& state) { Fling(state, true); }
BENCHMARK(BM_ListFlingOnScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Draws the pictures a composite would draw first: every shown layer's that
// is out of date.
void DisplayShown(Layer& layer) {
  if (layer.Hidden()) return;
  if (!layer.Contents()) layer.Display(kScale);
  for (const auto& sub : layer.Sublayers()) DisplayShown(*sub);
}

// The rows' own part of the fling: the list moves, and the rows coming into
// view are made, laid out and drawn into their layers' pictures, without
// compositing the window (against the same reference, to split the cost).
void BM_ListFlingRowsDrawn(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    ListInWindow shown;
    auto& window = shown.window;
    auto& list = shown.list;
    const double end = list->ContentSize().height - kHeight;
    double y = 0;
    for (auto _ : state) {
      y = y + kStep > end ? 0 : y + kStep;
      list->SetContentOffset(platform::Point{0, y}, false);
      window->LayoutNow();
      DisplayShown(*window->Layer());
    }
  }
  platform::Environment::Current().Reset();
}
BENCHMARK(BM_ListFlingRowsDrawn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The fling's per-frame part alone: the same list moved a point back and
// forth every frame, the same rows staying in sight, so none is made or
// drawn. What it costs over the plain view is compositing; what the fling
// costs over it is making and drawing the rows that come into sight.
void BM_ListShownRows(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    ListInWindow shown;
    auto& window = shown.window;
    auto& list = shown.list;
    const double base = 10 * ListView::kDefaultRowHeight + 10;
    bool back = false;
    CompositeFrames(state, *window, [&] {
      back = !back;
      list->SetContentOffset(platform::Point{0, back ? base + 1 : base}, false);
    });
  }
  platform::Environment::Current().Reset();
}
BENCHMARK(BM_ListShownRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The reference: a window holding one plain view of its size.
void BM_PlainComposite(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    auto window = Window::Create();
    auto plain = View::Create(Rect(0, 0, kWidth, kHeight));
    plain->SetBackground(Color::White());
    window->AddChild(plain);
    CompositeFrames(state, *window, [] {});
  }
  platform::Environment::Current().Reset();
}
BENCHMARK(BM_PlainComposite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The least a fling frame can cost, whatever the compositor: the strip
// that comes into sight filled, and the text of each row coming into sight
// laid out and drawn by Pango alone (a fresh layout for its own title, a
// kept one for the repeated detail), into a frame whose other pixels stay
// (the screen's compositor slides its picture rather than moving them). No
// row is made, laid out or composited, and no switch is drawn: what the
// fling costs over this is the kit's own work.
void BM_FlingFloor(benchmark::State& state) {
  const int w = static_cast<int>(kWidth * kScale), h = static_cast<int>(kHeight * kScale);
  cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(frame);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, kScale, kScale);
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72);
  PangoContext* context = pango_font_map_create_context(map);
  pango_cairo_update_context(cr, context);
  PangoFontDescription* title = pango_font_description_from_string("Liberation Sans Bold");
  pango_font_description_set_absolute_size(title, 17 * PANGO_SCALE);
  PangoFontDescription* detail = pango_font_description_from_string("Liberation Sans");
  pango_font_description_set_absolute_size(detail, 15 * PANGO_SCALE);
  PangoLayout* details[2];
  for (int i = 0; i < 2; ++i) {
    details[i] = pango_layout_new(context);
    pango_layout_set_font_description(details[i], detail);
    pango_layout_set_text(details[i], i ? "On" : "Off", -1);
  }
  const double rowHeight = ListView::kDefaultRowHeight;
  double y = 0;
  int shown = static_cast<int>(kHeight / rowHeight);  // the last row in sight
  uint8_t* pixels = cairo_image_surface_get_data(frame);
  for (auto _ : state) {
    y += kStep;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, kHeight - kStep, kWidth, kStep);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (; shown * rowHeight < y + kHeight; ++shown) {
      const double top = shown * rowHeight - y;
      const std::string text = "Setting " + std::to_string(shown % 10000);
      PangoLayout* layout = pango_layout_new(context);
      pango_layout_set_font_description(layout, title);
      pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
      cairo_move_to(cr, 15, top + 11);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
      cairo_move_to(cr, kWidth - 110, top + 12);
      pango_cairo_show_layout(cr, details[shown % 2]);
    }
    cairo_surface_flush(frame);
    benchmark::DoNotOptimize(pixels);
  }
  for (PangoLayout* layout : details) g_object_unref(layout);
  pango_font_description_free(title);
  pango_font_description_free(detail);
  g_object_unref(context);
  g_object_unref(map);
  cairo_destroy(cr);
  cairo_surface_destroy(frame);
}
BENCHMARK(BM_FlingFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Entering and leaving editing mode with n rows (a screen of them in sight).
void BM_ListEditing(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    auto rows = platform::Make<Rows>();
    rows->rows = static_cast<int>(state.range(0));
    auto window = Window::Create();
    auto list = ListView::Create(Rect(0, 0, kWidth, kHeight));
    list->SetDataSource(platform::WeakFrom<ListDataSource>(rows));
    window->AddChild(list);
    for (auto _ : state) {
      list->SetEditing(true, false);
      list->SetEditing(false, false);
    }
  }
  platform::Environment::Current().Reset();
}
BENCHMARK(BM_ListEditing)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

const std::string kHint = "Save to about 40% bandwidth, more on pages with many pictures";

void BM_StyledLayout(benchmark::State& state) {
  TextStyle style;
  style.font = SystemFont(12);
  style.font.italic = true;
  TextFont emphasis = BoldSystemFont(12);
  emphasis.italic = true;
  const std::vector<TextSpan> spans = {TextSpan{kHint.find("40"), 2, emphasis, Color(0.8, 0.1, 0.1, 1)}};
  for (auto _ : state) {
    TextLayout layout(kHint, style, 280, spans);
    benchmark::DoNotOptimize(layout.Measure());
  }
}
BENCHMARK(BM_StyledLayout)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

// The reference: Pango alone with the same font, attributes and width,
// asked for its extents and walked line by line.
void BM_PangoLayout(benchmark::State& state) {
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72);
  const guint at = static_cast<guint>(kHint.find("40"));
  for (auto _ : state) {
    PangoContext* context = pango_font_map_create_context(map);
    pango_context_set_round_glyph_positions(context, FALSE);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_text(layout, kHint.data(), static_cast<int>(kHint.size()));
    PangoFontDescription* desc = pango_font_description_from_string("Liberation Sans Italic");
    pango_font_description_set_absolute_size(desc, 12 * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    PangoAttrList* attrs = pango_attr_list_new();
    for (PangoAttribute* a : {pango_attr_weight_new(PANGO_WEIGHT_BOLD), pango_attr_foreground_new(52428, 6553, 6553)}) {
      a->start_index = at;
      a->end_index = at + 2;
      pango_attr_list_insert(attrs, a);
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_width(layout, 280 * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
      benchmark::DoNotOptimize(pango_layout_iter_get_line_readonly(iter));
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    benchmark::DoNotOptimize(logical);
    g_object_unref(layout);
    g_object_unref(context);
  }
  g_object_unref(map);
}
BENCHMARK(BM_PangoLayout)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_ListFling", "BM_PlainComposite"},
                                           {"BM_ListFlingOnScreen", "BM_PlainComposite"},
                                           {"BM_ListFlingRowsDrawn", "BM_PlainComposite"},
                                           {"BM_ListShownRows", "BM_PlainComposite"},
                                           {"BM_FlingFloor", "BM_PlainComposite"},
                                           {"BM_ListEditing/100000", "BM_ListEditing/100"},
                                           {"BM_StyledLayout", "BM_PangoLayout"}},
                                          {{"BM_ListEditing", {100, 100000}}}, true);
}
