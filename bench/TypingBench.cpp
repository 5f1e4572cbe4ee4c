// Typing into pages.
// 1. One character typed at the end of a 100 KB text area: the text view's
//    edit (the kit's insertion through the control's delegates), the whole
//    text to UTF-8 and the text package packed as the remote's SetText packs
//    it (kind, revision, bytes into a BlockStream), against utfcpp's
//    utf16to8 of the same text plus one memcpy. Goal: at most 2x. Also the
//    text control view's own part alone (the whole text to UTF-8 and the
//    package), without the kit's edit of the text area.
// 2. The hidden text area's comparison for one keystroke (ZRDiffTypedText
//    of the old and the new text) at 10 KB, 100 KB and 1 MB: growth should
//    be linear (about 10x per step).
#include <benchmark/benchmark.h>
#include <utf8.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "clientlib/ZRPlaceHolderTextView.h"
#include "clientlib/ZRTypedTextChange.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/TextInput.h"

namespace {

// Mixed text: ASCII words with an accented letter and a line break now and
// then, length code units.
std::u16string SampleText(size_t length) {
  const std::u16string chunk = u"the quick brown fox jumps over the lazy d\u00f6g\n";
  std::u16string text;
  text.reserve(length);
  while (text.size() < length) text += chunk;
  text.resize(length);
  return text;
}

constexpr size_t k100K = 100 * 1024 / 2;  // code units of a 100 KB UTF-16 text

// Our side as the text control view does it after an accepted keystroke.
void PackText(const std::u16string& text, uint32_t revision) {
  const std::string utf8 = platform::ui::Utf8FromUtf16(text);
  auto* package = new quorvex::BlockStream();
  *package << static_cast<uint8_t>(2) << revision;
  package->PushBack(utf8.data(), static_cast<uint32_t>(utf8.size()));
  benchmark::DoNotOptimize(package);
  delete package;
}

void BM_TypeAtTheEndOfA100KTextArea(benchmark::State& state) {
  auto view = talvo::ZRPlaceHolderTextView::Create(platform::Rect(0, 0, 320, 200));
  view->SetText16(SampleText(k100K));
  uint32_t revision = 0;
  for (auto _ : state) {
    state.PauseTiming();
    view->SetText16(SampleText(k100K));
    state.ResumeTiming();
    view->InsertText(u"x");
    PackText(view->Text16(), ++revision);
  }
}

void BM_ConvertAndPackTypedText(benchmark::State& state) {
  const std::u16string text = SampleText(k100K) + u"x";
  uint32_t revision = 0;
  for (auto _ : state) PackText(text, ++revision);
}

void BM_Utf16To8AndCopy(benchmark::State& state) {
  std::u16string text = SampleText(k100K) + u"x";
  for (auto _ : state) {
    std::string utf8;
    utf8.reserve(text.size() * 3);
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(utf8));
    std::vector<uint8_t> out(utf8.size() + 5);
    std::memcpy(out.data() + 5, utf8.data(), utf8.size());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_HiddenAreaKeystroke(benchmark::State& state) {
  const std::u16string before = u"_" + SampleText(static_cast<size_t>(state.range(0)) / 2);
  const std::u16string after = before + u"a";
  for (auto _ : state) {
    talvo::ZRTypedTextChange change = talvo::ZRDiffTypedText(before, after);
    benchmark::DoNotOptimize(change);
  }
}

BENCHMARK(BM_TypeAtTheEndOfA100KTextArea)->Repetitions(5);
BENCHMARK(BM_ConvertAndPackTypedText)->Repetitions(5);
BENCHMARK(BM_Utf16To8AndCopy)->Repetitions(5);
BENCHMARK(BM_HiddenAreaKeystroke)->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  const int result = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_TypeAtTheEndOfA100KTextArea", "BM_Utf16To8AndCopy"}, {"BM_ConvertAndPackTypedText", "BM_Utf16To8AndCopy"}},
      {{"BM_HiddenAreaKeystroke", {10 * 1024, 100 * 1024, 1024 * 1024}}}, true);
  platform::RunLoop::Main().RunUntilIdle();
  platform::Environment::Current().Reset();
  return result;
}
