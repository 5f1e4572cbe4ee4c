// Put and get throughput of the disk blob cache for small (1 KiB) and large
// (256 KiB) blobs, each against plain pwrite / pread of the same bytes at the
// same slot offsets of one file, measured in the same run. A put batch counts
// until its writes are on disk; gets read written blobs. Prints
// "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/BlockStream.h"
#include "base/BucketStore.h"
#include "base/MemoryBucketManager.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/RunLoop.h"

namespace {

using quorvex::BlockStream;
using quorvex::BucketStore;

struct Shape {
  uint32_t blobSize;
  uint16_t slotCount;
  int batch;
};
constexpr Shape kSmall{1024, 512, 64};
constexpr Shape kLarge{262144, 16, 8};

std::string g_root;

std::string FreshDir() {
  static int counter = 0;
  return g_root + "/run" + std::to_string(counter++);
}

std::vector<uint8_t> Blob(uint64_t id, uint32_t size) {
  std::vector<uint8_t> out(size);
  for (uint32_t j = 0; j < size; ++j) out[j] = static_cast<uint8_t>(id * 131 + j * 7);
  return out;
}

std::vector<std::unique_ptr<BlockStream>> Streams(const Shape& shape, int n) {
  std::vector<std::unique_ptr<BlockStream>> streams;
  for (int i = 0; i < n; ++i) {
    auto stream = std::make_unique<BlockStream>();
    std::vector<uint8_t> bytes = Blob(i, shape.blobSize);
    stream->PushBack(bytes.data(), shape.blobSize);
    streams.push_back(std::move(stream));
  }
  return streams;
}

void PrepareStore(BucketStore& store, const Shape& shape) {
  uint32_t size = shape.blobSize;
  uint16_t count = shape.slotCount;
  store.Prepare(FreshDir(), "b", 1, &size, &count);
  store.Activate();
}

void BM_BucketStorePut(benchmark::State& state, Shape shape) {
  BucketStore store;
  PrepareStore(store, shape);
  // Distinct streams cycle through more ids than slots, so the bucket fills
  // and then replaces in place.
  auto streams = Streams(shape, shape.slotCount);
  uint64_t id = 1;
  for (auto _ : state) {
    for (int i = 0; i < shape.batch; ++i, ++id) {
      if (!store.PutData(id, streams[id % streams.size()].get(), shape.blobSize)) {
        state.SkipWithError("put refused");
        return;
      }
    }
    store.WaitForDiskTasksForTesting(60000);
  }
  state.SetBytesProcessed(state.iterations() * shape.batch * shape.blobSize);
}
BENCHMARK_CAPTURE(BM_BucketStorePut, small, kSmall)->UseRealTime();
BENCHMARK_CAPTURE(BM_BucketStorePut, large, kLarge)->UseRealTime();

std::string RawFile(int* fd) {
  std::string path = FreshDir() + ".raw";
  *fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  return path;
}

void BM_PwritePut(benchmark::State& state, Shape shape) {
  int fd;
  std::string path = RawFile(&fd);
  std::vector<std::vector<uint8_t>> blobs;
  for (int i = 0; i < shape.slotCount; ++i) blobs.push_back(Blob(i, shape.blobSize));
  uint64_t header = 2 + 12 * static_cast<uint64_t>(shape.slotCount);
  uint64_t id = 1;
  for (auto _ : state) {
    for (int i = 0; i < shape.batch; ++i, ++id) {
      uint64_t slot = id % shape.slotCount;
      const std::vector<uint8_t>& blob = blobs[id % blobs.size()];
      if (pwrite(fd, blob.data(), blob.size(), static_cast<off_t>(header + slot * blob.size())) !=
          static_cast<ssize_t>(blob.size())) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * shape.batch * shape.blobSize);
  close(fd);
  unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_PwritePut, small, kSmall)->UseRealTime();
BENCHMARK_CAPTURE(BM_PwritePut, large, kLarge)->UseRealTime();

void BM_BucketStoreGet(benchmark::State& state, Shape shape) {
  BucketStore store;
  PrepareStore(store, shape);
  auto streams = Streams(shape, shape.slotCount);
  for (uint16_t i = 0; i < shape.slotCount; ++i)
    store.PutData(i + 1, streams[i].get(), shape.blobSize);
  store.WaitForDiskTasksForTesting(60000);
  uint64_t id = 0;
  for (auto _ : state) {
    for (int i = 0; i < shape.batch; ++i, ++id) {
      void* data = nullptr;
      if (!store.GetDataMalloc(1 + id % shape.slotCount, &data, shape.blobSize)) {
        state.SkipWithError("get missed");
        return;
      }
      benchmark::DoNotOptimize(data);
      quorvex::BucketFree(data);
    }
  }
  state.SetBytesProcessed(state.iterations() * shape.batch * shape.blobSize);
}
BENCHMARK_CAPTURE(BM_BucketStoreGet, small, kSmall)->UseRealTime();
BENCHMARK_CAPTURE(BM_BucketStoreGet, large, kLarge)->UseRealTime();

void BM_PreadGet(benchmark::State& state, Shape shape) {
  int fd;
  std::string path = RawFile(&fd);
  uint64_t header = 2 + 12 * static_cast<uint64_t>(shape.slotCount);
  for (uint16_t i = 0; i < shape.slotCount; ++i) {
    std::vector<uint8_t> blob = Blob(i, shape.blobSize);
    if (pwrite(fd, blob.data(), blob.size(), static_cast<off_t>(header + i * blob.size())) < 0) {
      state.SkipWithError("pwrite failed");
    }
  }
  std::vector<uint8_t> buffer(shape.blobSize);
  uint64_t id = 0;
  for (auto _ : state) {
    for (int i = 0; i < shape.batch; ++i, ++id) {
      uint64_t slot = id % shape.slotCount;
      if (pread(fd, buffer.data(), buffer.size(),
                static_cast<off_t>(header + slot * buffer.size())) !=
          static_cast<ssize_t>(buffer.size())) {
        state.SkipWithError("pread failed");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * shape.batch * shape.blobSize);
  close(fd);
  unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_PreadGet, small, kSmall)->UseRealTime();
BENCHMARK_CAPTURE(BM_PreadGet, large, kLarge)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bucketstore-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return 1;
  g_root = buffer.data();
  const int result = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_BucketStorePut/small", "BM_PwritePut/small"},
       {"BM_BucketStorePut/large", "BM_PwritePut/large"},
       {"BM_BucketStoreGet/small", "BM_PreadGet/small"},
       {"BM_BucketStoreGet/large", "BM_PreadGet/large"}});
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return result;
}
