// Parsing a render trace of about 2 MB into commands, in MB/s, against a
// memcpy of the same bytes and against a framing-only walk that reads each
// length and skips the body. Goal: parsing within 2x the framing-only walk.
// Growth: parse time over traces of 0.5, 1, 2 and 4 MB should grow linearly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <vector>

#include "base/task/TaskRunner.h"
#include "bench/BenchRatio.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxRenderCommandRemote.h"
#include "remote/replay/RxRenderTrace.h"
#include "testing/render/RenderCommandEncoder.h"

namespace {

using namespace quorvex;
using testing_support::FrameRenderCommand;
using testing_support::RenderCommandBody;

// What a page paint sends: nested nodes, state changes, fills, clips, text
// runs, images and paths (ids that name no object here, so every lookup
// misses, as for objects not yet created).
std::vector<uint8_t> MakeTrace(size_t targetBytes) {
  std::vector<uint8_t> trace;
  auto add = [&](const RenderCommandBody& body) {
    const std::vector<uint8_t> framed = FrameRenderCommand(body);
    trace.insert(trace.end(), framed.begin(), framed.end());
  };
  const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 20, 0, 1};
  for (int block = 0; trace.size() < targetBytes; ++block) {
    const float y = static_cast<float>(block * 20);
    add(RenderCommandBody(2).IntRect(0, block * 20, 980, 20).Bool(block % 7 == 0));
    add(RenderCommandBody(4));
    add(RenderCommandBody(54).FloatPoint(0, y));
    add(RenderCommandBody(11).FloatRect(0, 0, 980, 20).U8(1));
    add(RenderCommandBody(27).FloatRect(0, 0, 980, 20).Color(0xFFF0F0F0).U8(0));
    add(RenderCommandBody(36).Color(0xFF202020).U8(0));
    RenderCommandBody text(58);
    text.U32(1000 + block % 5).FloatPoint(8, 15).I32(24);
    for (int i = 0; i < 24; ++i) text.U16(static_cast<uint16_t>(40 + i));
    for (int i = 0; i < 24; ++i) text.F32(7.5f);
    add(text);
    add(RenderCommandBody(26).FloatRect(600, 2, 100, 16));
    add(RenderCommandBody(56).U32(2000 + block % 9).FloatRect(700, 0, 20, 20).FloatRect(0, 0, 40, 40).U8(0).U8(2));
    if (block % 4 == 0) add(RenderCommandBody(52).Matrix(m));
    if (block % 3 == 0) add(RenderCommandBody(25).FloatPoint(750, 2).U32(3000 + block % 3));
    add(RenderCommandBody(50).FloatRect(0, 0, 980, 20).F32(1));
    add(RenderCommandBody(5));
    add(RenderCommandBody(3));
  }
  trace.push_back(0);
  return trace;
}

BlockStream* StreamOf(const std::vector<uint8_t>& bytes) {
  auto* stream = new BlockStream;
  // Received data arrives in packet-sized blocks.
  constexpr size_t kBlock = 16 * 1024;
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t n = std::min(kBlock, bytes.size() - at);
    stream->PushBack(bytes.data() + at, static_cast<uint32_t>(n));
  }
  return stream;
}

size_t TraceBytes(const benchmark::State& state) { return static_cast<size_t>(state.range(0)) * 1024; }

// Every time here is the CPU time of the thread doing the work (page faults
// included), so that other programs on a busy machine do not enter the
// ratios; on a quiet machine it equals the real time.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> trace = MakeTrace(TraceBytes(state));
  std::vector<uint8_t> copy(trace.size());
  for (auto _ : state) {
    const double start = ThreadSeconds();
    std::memcpy(copy.data(), trace.data(), trace.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(ThreadSeconds() - start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * trace.size()));
}

void BM_FramingWalk(benchmark::State& state) {
  const std::vector<uint8_t> trace = MakeTrace(TraceBytes(state));
  std::unique_ptr<BlockStream> stream(StreamOf(trace));
  for (auto _ : state) {
    const double start = ThreadSeconds();
    BlockStream::Iterator it = stream->GetIterator();
    size_t count = 0;
    for (;;) {
      uint8_t shortLength = 0;
      it >> shortLength;
      if (it.HasParseError() || shortLength == 0) break;
      uint32_t length = shortLength;
      if (shortLength == 255) {
        uint16_t medium = 0;
        it >> medium;
        length = medium;
        if (medium == 65535) it >> length;
      }
      uint8_t type = 0;
      it.PeekData(&type, 1);
      if (!it.Move(static_cast<int32_t>(length))) break;
      count += type;
    }
    benchmark::DoNotOptimize(count);
    state.SetIterationTime(ThreadSeconds() - start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * trace.size()));
}

// Runs the work on the "RxContext" runner, where traces are parsed and die,
// and waits for it; false when the runner refused it or it did not run
// within a minute.
template <class Work>
bool OnRxContext(Work work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (!RxContext::PostClosure(FROM_HERE, [done, work]() mutable {
        work();
        done->set_value();
      })) {
    return false;
  }
  return ran.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// Parses on the runner, as the graphics context does, timing the parse
// alone: releasing the previous trace happens there first, outside the time.
void BM_Parse(benchmark::State& state) {
  const std::vector<uint8_t> trace = MakeTrace(TraceBytes(state));
  std::unique_ptr<BlockStream> stream(StreamOf(trace));
  SmartPointer<RxRenderTrace> parsed;
  for (auto _ : state) {
    double seconds = 0;
    const bool ran = OnRxContext([&] {
      parsed = nullptr;
      const double start = ThreadSeconds();
      BlockStream::Iterator it = stream->GetIterator();
      parsed = RxRenderTrace::CreateFromStream(it);
      seconds = ThreadSeconds() - start;
    });
    state.SetIterationTime(seconds);
    if (!ran || !parsed) {
      state.SkipWithError(ran ? "the trace did not parse" : "the RxContext runner did not run the parse");
      break;
    }
  }
  size_t commands = 0;
  OnRxContext([&] {
    commands = parsed ? parsed->GetCommands().size() : 0;
    parsed = nullptr;
  });
  state.counters["commands"] = static_cast<double>(commands);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * trace.size()));
}

BENCHMARK(BM_Memcpy)->Arg(2048)->UseManualTime();
BENCHMARK(BM_FramingWalk)->Arg(2048)->UseManualTime();
BENCHMARK(BM_Parse)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_Parse/2048", "BM_FramingWalk/2048"},
                                           {"BM_Parse/2048", "BM_Memcpy/2048"},
                                           {"BM_FramingWalk/2048", "BM_Memcpy/2048"}},
                                          {{"BM_Parse", {512, 1024, 2048, 4096}}}, true, 7);
}
