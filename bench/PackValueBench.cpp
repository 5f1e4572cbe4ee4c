// Tagged-value write and read against a hand-written encoder and decoder of
// the same payload in a flat buffer, measured in the same run. Prints
// "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "bench/BenchRatio.h"

namespace {

using quorvex::BlockStream;
using quorvex::PackValue;

// Times turning one fixed set of records into tagged bytes and back, through PackValue and
// BlockStream and through a plain memcpy encoder and decoder. Both sides start from MakePlain, so
// they carry equal values; MakeValue wraps them for the PackValue side. Setup stays outside the
// timed loops: the write runs build their values first, and the read runs encode once and decode
// the same bytes in each pass.
constexpr int kRecords = 256;
constexpr uint32_t kBlobSize = 64;
constexpr int kArrayInts = 8;

// The payload: an array of {int32, double, 20-byte string, 64-byte blob,
// array of eight int32s}.
struct Plain {
  int32_t number;
  double real;
  std::string text;
  std::vector<uint8_t> blob;
  std::vector<int32_t> ints;
};

std::vector<Plain> MakePlain() {
  std::vector<Plain> out(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    out[i].number = i * 31;
    out[i].real = i / 7.0;
    // The prefix has 12 characters and the number 9, so the resize below cuts 21 down to 20 and
    // drops the last digit: records 0 to 9 share one text.
    out[i].text = "record-text-" + std::to_string(100000000 + i);
    out[i].text.resize(20, 'x');
    out[i].blob.assign(kBlobSize, static_cast<uint8_t>(i));
    for (int k = 0; k < kArrayInts; ++k) out[i].ints.push_back(i + k);
  }
  return out;
}

PackValue MakeValue(const std::vector<Plain>& plain) {
  std::vector<PackValue> records;
  for (const Plain& p : plain) {
    // Taken from BucketMalloc because BucketFree goes along with it as the function that releases
    // it; the two have to match.
    void* blob = quorvex::BucketMalloc(kBlobSize);
    std::memcpy(blob, p.blob.data(), kBlobSize);
    PackValue blobValue;
    blobValue.AssignVariantData(blob, kBlobSize, quorvex::BucketFree);
    std::vector<PackValue> ints(p.ints.begin(), p.ints.end());
    records.push_back(PackValue(std::vector<PackValue>{PackValue(p.number), PackValue(p.real),
                                                       PackValue(p.text), blobValue, PackValue(ints)}));
  }
  return PackValue(std::move(records));
}

// Hand-written encoder of the same bytes into a flat buffer.
size_t WritePlain(const std::vector<Plain>& plain, uint8_t* out) {
  // Nothing checks the room in out. A record takes 2 + 5 + 9 + 22 + 66 + 42 = 146 bytes, so 256
  // records and the 5-byte header need 37,381, well within the callers' 1 MiB.
  uint8_t* p = out;
  auto put = [&p](const void* data, size_t n) {
    std::memcpy(p, data, n);
    p += n;
  };
  // The outer count takes four bytes, since 256 does not fit the one-byte count of the inner
  // arrays.
  uint8_t outer[5] = {0x05};
  uint32_t count = kRecords;
  std::memcpy(outer + 1, &count, 4);
  put(outer, 5);
  for (const Plain& r : plain) {
    const uint8_t head[2] = {0x0F, 5};
    put(head, 2);
    *p++ = 0x02;
    put(&r.number, 4);
    *p++ = 0x03;
    put(&r.real, 8);
    const uint8_t textHead[2] = {0x0B, static_cast<uint8_t>(r.text.size())};
    put(textHead, 2);
    put(r.text.data(), r.text.size());
    const uint8_t blobHead[2] = {0x0E, static_cast<uint8_t>(r.blob.size())};
    put(blobHead, 2);
    put(r.blob.data(), r.blob.size());
    // kArrayInts is a constant, so a value over 255 fails to compile here as a narrowing; the cast
    // lengths above would be cut silently.
    const uint8_t arrayHead[2] = {0x0F, kArrayInts};
    put(arrayHead, 2);
    for (int32_t v : r.ints) {
      *p++ = 0x02;
      put(&v, 4);
    }
  }
  return static_cast<size_t>(p - out);
}

// Hand-written decoder of that buffer, with the same bounds checks.
bool ReadPlain(const uint8_t* in, size_t size, std::vector<Plain>& out) {
  const uint8_t* p = in;
  const uint8_t* end = in + size;
  auto take = [&](void* dst, size_t n) {
    // Comparing with the bytes that remain avoids forming a pointer past the end. A failed take
    // copies nothing and leaves p where it was.
    if (static_cast<size_t>(end - p) < n) return false;
    std::memcpy(dst, p, n);
    p += n;
    return true;
  };
  uint8_t tag;
  uint32_t count;
  // A record takes more than one byte, so a count above the total size cannot be right; refusing
  // it keeps resize from allocating for it.
  if (!take(&tag, 1) || tag != 0x05 || !take(&count, 4) || count > size) return false;
  out.clear();
  out.resize(count);
  for (Plain& r : out) {
    uint8_t head[2];
    if (!take(head, 2) || head[0] != 0x0F || head[1] != 5) return false;
    if (!take(&tag, 1) || tag != 0x02 || !take(&r.number, 4)) return false;
    if (!take(&tag, 1) || tag != 0x03 || !take(&r.real, 8)) return false;
    if (!take(head, 2) || head[0] != 0x0B) return false;
    r.text.resize(head[1]);
    if (!take(r.text.data(), head[1])) return false;
    if (!take(head, 2) || head[0] != 0x0E) return false;
    r.blob.resize(head[1]);
    if (!take(r.blob.data(), head[1])) return false;
    if (!take(head, 2) || head[0] != 0x0F) return false;
    r.ints.resize(head[1]);
    for (int32_t& v : r.ints) {
      if (!take(&tag, 1) || tag != 0x02 || !take(&v, 4)) return false;
    }
  }
  return true;
}

void BM_Write_PackValue(benchmark::State& state) {
  PackValue value = MakeValue(MakePlain());
  for (auto _ : state) {
    BlockStream stream;
    stream << value;
    benchmark::DoNotOptimize(stream.Back());
  }
}

void BM_Write_HandWritten(benchmark::State& state) {
  std::vector<Plain> plain = MakePlain();
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    size_t n = WritePlain(plain, buffer.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void BM_Read_PackValue(benchmark::State& state) {
  BlockStream stream;
  stream << MakeValue(MakePlain());
  for (auto _ : state) {
    BlockStream::Iterator it = stream.GetIterator();
    PackValue value;
    it >> value;
    if (it.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(value.GetArraySize());
  }
}

void BM_Read_HandWritten(benchmark::State& state) {
  std::vector<uint8_t> buffer(1 << 20);
  size_t size = WritePlain(MakePlain(), buffer.data());
  for (auto _ : state) {
    // Made anew in each pass, so allocating the strings and vectors is timed, as building a new
    // PackValue is in the run above.
    std::vector<Plain> out;
    if (!ReadPlain(buffer.data(), size, out)) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_Write_PackValue);
BENCHMARK(BM_Write_HandWritten);
BENCHMARK(BM_Read_PackValue);
BENCHMARK(BM_Read_HandWritten);

}  // namespace

int main(int argc, char** argv) {
  // The measured run comes first in each pair, its reference second. These are plain strings:
  // renaming a benchmark function means changing them too.
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_Write_PackValue", "BM_Write_HandWritten"},
                                           {"BM_Read_PackValue", "BM_Read_HandWritten"}});
}
