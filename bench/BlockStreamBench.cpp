// Byte-stream append and iteration against memcpy into a buffer and
// std::vector insert, measured in the same run. Every append side starts
// from nothing each iteration (the memcpy reference allocates its buffer,
// uninitialised, as the stream allocates its blocks). The append references
// copy each chunk or integer at an append cursor with nothing between the
// copies, as plain code would; the ..._MemcpyBarrier forms are the earlier
// ones, with a compiler barrier after every chunk or integer, kept for
// comparison.
// Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"

namespace {

using quorvex::BlockStream;

// The sizes divide evenly: 65536 bytes are 1024 chunks of 64 bytes or 16384 integers of 4. Keep
// kTotal a multiple of kChunk, because the chunk loops copy a full chunk at every step and would
// otherwise run past the end of the source.
constexpr uint32_t kTotal = 64 * 1024;
constexpr uint32_t kChunk = 64;
constexpr int kInts = kTotal / 4;

// Filled on the first call and shared afterwards. The benchmarks call it ahead of their timed
// loops, so the fill is not measured. Byte i keeps the low eight bits of i * 13: index 20 gives
// 260, stored as 4.
const std::vector<uint8_t>& Source() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kTotal);
    for (uint32_t i = 0; i < kTotal; ++i) b[i] = static_cast<uint8_t>(i * 13);
    return b;
  }();
  return bytes;
}

// ---------------------------------------------------------------- append

void BM_AppendChunks_Stream(benchmark::State& state) {
  const uint8_t* src = Source().data();
  for (auto _ : state) {
    BlockStream stream;
    for (uint32_t at = 0; at < kTotal; at += kChunk) stream.PushBack(src + at, kChunk);
    // Reading something back from the stream gives the appends a visible use. The stream is
    // destroyed at the end of the iteration, so its release is timed along with the appends.
    benchmark::DoNotOptimize(stream.Back());
  }
  // Takes the total over the whole run, not per iteration, hence the multiplication. The benchmark
  // library derives the bytes-per-second column from it.
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_AppendChunks_Memcpy(benchmark::State& state) {
  const uint8_t* src = Source().data();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTotal]);
    uint8_t* out = buffer.get();
    for (uint32_t at = 0; at < kTotal; at += kChunk) {
      std::memcpy(out, src + at, kChunk);
      out += kChunk;
    }
    benchmark::DoNotOptimize(buffer.get());
    // Order matters: DoNotOptimize first lets the buffer's address escape, then ClobberMemory
    // makes the compiler assume that memory is read. Without the pair it could drop the copies,
    // since nothing else looks at the buffer before it is freed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_AppendChunks_MemcpyBarrier(benchmark::State& state) {
  const uint8_t* src = Source().data();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTotal]);
    uint8_t* out = buffer.get();
    for (uint32_t at = 0; at < kTotal; at += kChunk) {
      std::memcpy(out + at, src + at, kChunk);
      // Asks the compiler to treat memory as observed after each chunk, which limits how far it
      // may combine neighbouring copies. BM_AppendChunks_Memcpy has one such point per iteration
      // instead.
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_AppendChunks_Vector(benchmark::State& state) {
  const uint8_t* src = Source().data();
  for (auto _ : state) {
    std::vector<uint8_t> v;
    // No reserve beforehand, so the vector's repeated growth, with the moves of the bytes already
    // stored, is part of the measured time.
    for (uint32_t at = 0; at < kTotal; at += kChunk) v.insert(v.end(), src + at, src + at + kChunk);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_AppendInts_Stream(benchmark::State& state) {
  for (auto _ : state) {
    BlockStream stream;
    // Appends each integer through the stream operator, one call per value, where the chunk
    // benchmark hands over 64 bytes at a time.
    for (int i = 0; i < kInts; ++i) stream << i;
    benchmark::DoNotOptimize(stream.Back());
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_AppendInts_Memcpy(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTotal]);
    uint8_t* out = buffer.get();
    // The literal 4 stands for sizeof(int), as in kInts. The last integer, 16383, goes to offsets
    // 65532 to 65535 and so fills the buffer exactly.
    for (int i = 0; i < kInts; ++i) std::memcpy(out + i * 4, &i, 4);
    benchmark::DoNotOptimize(buffer.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_AppendInts_MemcpyBarrier(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTotal]);
    uint8_t* out = buffer.get();
    for (int i = 0; i < kInts; ++i) {
      std::memcpy(out + i * 4, &i, 4);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_AppendInts_Vector(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> v;
    for (int i = 0; i < kInts; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(&i);
      // Inserts the four bytes of i in memory order, the same layout the memcpy reference writes.
      v.insert(v.end(), p, p + 4);
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

// ---------------------------------------------------------------- iterate

void BM_IterateChunks_Stream(benchmark::State& state) {
  BlockStream stream;
  // Filled once, outside the timed loop and in a single call, so only reading is measured. Each
  // iteration takes a new iterator to start again from the front, and the inner loop relies on
  // GetData returning false once no full chunk is left.
  stream.PushBack(Source().data(), kTotal);
  uint8_t chunk[kChunk];
  for (auto _ : state) {
    BlockStream::Iterator it = stream.GetIterator();
    while (it.GetData(chunk, kChunk)) benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_IterateChunks_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& buffer = Source();
  uint8_t chunk[kChunk];
  for (auto _ : state) {
    for (uint32_t at = 0; at < kTotal; at += kChunk) {
      std::memcpy(chunk, buffer.data() + at, kChunk);
      // Every chunk overwrites the same local array, so without this the compiler could skip all
      // copies but the last.
      benchmark::DoNotOptimize(chunk);
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_IterateChunks_Vector(benchmark::State& state) {
  std::vector<uint8_t> v(Source());
  uint8_t chunk[kChunk];
  for (auto _ : state) {
    // The test is for inequality, so the iterator has to land exactly on end(), which it does
    // after 1024 steps.
    for (auto at = v.begin(); at != v.end(); at += kChunk) {
      std::copy(at, at + kChunk, chunk);
      benchmark::DoNotOptimize(chunk);
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_IterateInts_Stream(benchmark::State& state) {
  BlockStream stream;
  for (int i = 0; i < kInts; ++i) stream << i;
  for (auto _ : state) {
    BlockStream::Iterator it = stream.GetIterator();
    // The sum gives the values read a use. It reaches 0 + 1 + ... + 16383 = 134,209,536, well
    // within an int.
    int sum = 0;
    for (int i = 0; i < kInts; ++i) {
      int v = 0;
      it >> v;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_IterateInts_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> buffer(kTotal);
  for (int i = 0; i < kInts; ++i) std::memcpy(buffer.data() + i * 4, &i, 4);
  for (auto _ : state) {
    int sum = 0;
    const uint8_t* in = buffer.data();
    // Hides where the pointer leads, so the compiler cannot carry a sum over from an earlier
    // iteration or work it out in advance.
    benchmark::DoNotOptimize(in);
    for (int i = 0; i < kInts; ++i) {
      int v;
      // Copying the bytes avoids reading an int through a pointer to bytes, which would break the
      // aliasing rules.
      std::memcpy(&v, in + i * 4, 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_IterateInts_Vector(benchmark::State& state) {
  std::vector<uint8_t> v(kTotal);
  for (int i = 0; i < kInts; ++i) std::memcpy(v.data() + i * 4, &i, 4);
  for (auto _ : state) {
    int sum = 0;
    auto at = v.begin();
    // Serves the same purpose as hiding the pointer in BM_IterateInts_Memcpy.
    benchmark::DoNotOptimize(at);
    for (int i = 0; i < kInts; ++i, at += 4) {
      int value;
      std::copy(at, at + 4, reinterpret_cast<uint8_t*>(&value));
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kInts);
}

// The registered names are the function names, and main rebuilds them from strings. A renamed
// function has to be renamed there too, or its ratio line silently disappears.
BENCHMARK(BM_AppendChunks_Stream);
BENCHMARK(BM_AppendChunks_Memcpy);
BENCHMARK(BM_AppendChunks_MemcpyBarrier);
BENCHMARK(BM_AppendChunks_Vector);
BENCHMARK(BM_AppendInts_Stream);
BENCHMARK(BM_AppendInts_Memcpy);
BENCHMARK(BM_AppendInts_MemcpyBarrier);
BENCHMARK(BM_AppendInts_Vector);
BENCHMARK(BM_IterateChunks_Stream);
BENCHMARK(BM_IterateChunks_Memcpy);
BENCHMARK(BM_IterateChunks_Vector);
BENCHMARK(BM_IterateInts_Stream);
BENCHMARK(BM_IterateInts_Memcpy);
BENCHMARK(BM_IterateInts_Vector);

}  // namespace

int main(int argc, char** argv) {
  bench_support::RatioPairs pairs;
  // Four kinds times two references give eight pairs, such as BM_AppendInts_Stream over
  // BM_AppendInts_Vector. A ratio below 1 means the stream was faster.
  for (const char* kind : {"AppendChunks", "AppendInts", "IterateChunks", "IterateInts"}) {
    for (const char* reference : {"Memcpy", "Vector"}) {
      pairs.emplace_back(std::string("BM_") + kind + "_Stream",
                         std::string("BM_") + kind + "_" + reference);
    }
  }
  // Added by hand because only the append kinds have a barrier form.
  pairs.emplace_back("BM_AppendChunks_Stream", "BM_AppendChunks_MemcpyBarrier");
  pairs.emplace_back("BM_AppendInts_Stream", "BM_AppendInts_MemcpyBarrier");
  return bench_support::RunAndPrintRatios(argc, argv, pairs);
}
