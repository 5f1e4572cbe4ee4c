// Typing one character at the end of a text area (the edit through the
// keyboard, the layout it needs and the redraw of the visible part) against
// Pango laying the same text out once (pango_layout_set_text and
// pango_layout_get_extents, same font and wrapping width), at 10 KB, 100 KB
// and 1 MB of prose in paragraphs. A second family types into one unbroken
// paragraph, where the area has to lay the whole paragraph out again.

#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/TextArea.h"
#include "platform/ui/Window.h"

namespace {

using platform::Rect;

// The Pango side uses the same width and font size, so a change here moves both sides of the ratio
// together.
constexpr double kWidth = 300, kHeight = 400, kFontSize = 15;
constexpr const char* kParagraph =
    "A paragraph of body text long enough to wrap over several lines, with words of mixed length, "
    "punctuation, and the ordinary rhythm of prose that a text area shows. It is typed into at its end, "
    "one character at a time, the way a person writes a long message.";

// Appends whole paragraphs until there is enough, then cuts to exactly the requested size, so the
// text may end in the middle of a word. The paragraph is plain ASCII, so the cut cannot split a
// character.
std::string Prose(size_t bytes, bool paragraphs) {
  std::string out;
  while (out.size() < bytes) {
    out += kParagraph;
    out += paragraphs ? "\n" : " ";
  }
  out.resize(bytes);
  return out;
}

// The area in a window, focused, the caret at the end of text.
struct Typing {
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::TextArea> area;

  explicit Typing(const std::string& text) {
    window = platform::ui::Window::Create();
    window->MakeMain();
    area = platform::ui::TextArea::Create(Rect(0, 0, kWidth, kHeight));
    area->SetFont(platform::ui::SystemFont(kFontSize));
    window->AddChild(area);
    area->SetText(text);
    area->TakeFocus();
    // Lays out and draws the full text once before timing starts, so the first timed keystroke is
    // not charged for the initial layout.
    Redraw();
  }
  ~Typing() {
    // Teardown goes from the inside out: focus is given up while the window still exists, both
    // objects are dropped, and the loop then runs what is left, so the next benchmark does not
    // inherit pending work.
    area->ReleaseFocus();
    window->Hide();
    area.reset();
    window.reset();
    platform::Environment::Current().Reset();
    platform::RunLoop::Main().RunUntilIdle();
  }
  void Redraw() {
    // Layout comes before display, so the layers are drawn from the text as it stands after the
    // edit.
    area->LayoutNow();
    for (const auto& child : area->Children()) child->Layer()->Display(2);
  }
};

void TypeAtEnd(benchmark::State& state, bool paragraphs) {
  Typing typing(Prose(static_cast<size_t>(state.range(0)), paragraphs));
  auto keyboard = platform::ui::Keyboard::Shared();
  for (auto _ : state) {
    // The shared keyboard is given no target, which is why Typing takes focus first. The typed
    // characters stay: after 1000 iterations a 10,000-byte text has grown to 11,000.
    keyboard->Type("x");
    typing.Redraw();
  }
  // Counts the starting size of the text per keystroke, not the one byte typed, so the rate can be
  // set beside Pango's.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_TextAreaTypeAtEnd(benchmark::State& state) { TypeAtEnd(state, true); }
BENCHMARK(BM_TextAreaTypeAtEnd)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->UseRealTime();

void BM_TextAreaTypeAtEndOneParagraph(benchmark::State& state) { TypeAtEnd(state, false); }
BENCHMARK(BM_TextAreaTypeAtEndOneParagraph)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->UseRealTime();

void PangoOnce(benchmark::State& state, bool paragraphs) {
  const std::string text = Prose(static_cast<size_t>(state.range(0)), paragraphs);
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  pango_cairo_context_set_resolution(context, 72);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* desc = pango_font_description_from_string("Liberation Sans");
  // Absolute sizes are in device units times PANGO_SCALE (1024), so 15 becomes 15360 and the font
  // size does not depend on the resolution.
  pango_font_description_set_absolute_size(desc, kFontSize * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  // The layout keeps its own copy of the description, so it can be freed at once.
  pango_font_description_free(desc);
  // The text area's padding is taken off both sides, so both wrap at the same width.
  pango_layout_set_width(layout, static_cast<int>((kWidth - 2 * platform::ui::TextArea::kPadX) * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  PangoRectangle logical;
  for (auto _ : state) {
    // Setting the text drops the layout's cached lines. Without it, every pass after the first
    // would only read back stored extents.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_layout_get_extents(layout, nullptr, &logical);
    benchmark::DoNotOptimize(logical);
  }
  g_object_unref(layout);
  g_object_unref(context);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PangoLayoutOnce(benchmark::State& state) { PangoOnce(state, true); }
BENCHMARK(BM_PangoLayoutOnce)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->UseRealTime();

void BM_PangoLayoutOnceOneParagraph(benchmark::State& state) { PangoOnce(state, false); }
BENCHMARK(BM_PangoLayoutOnceOneParagraph)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  bench_support::RatioPairs pairs;
  for (const char* size : {"10000", "100000", "1000000"}) {
    // The name has to match what the library reports: function, argument, then the suffix added by
    // UseRealTime, as in BM_TextAreaTypeAtEnd/10000/real_time.
    pairs.push_back({std::string("BM_TextAreaTypeAtEnd/") + size + "/real_time",
                     std::string("BM_PangoLayoutOnce/") + size + "/real_time"});
    pairs.push_back({std::string("BM_TextAreaTypeAtEndOneParagraph/") + size + "/real_time",
                     std::string("BM_PangoLayoutOnceOneParagraph/") + size + "/real_time"});
  }
  return bench_support::RunAndPrintRatios(
      argc, argv, pairs,
      {{"BM_TextAreaTypeAtEnd", {10'000, 100'000, 1'000'000}},
       {"BM_TextAreaTypeAtEndOneParagraph", {10'000, 100'000, 1'000'000}},
       {"BM_PangoLayoutOnce", {10'000, 100'000, 1'000'000}}});
}
