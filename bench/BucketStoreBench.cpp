// Put and get throughput of the disk blob cache for small (1 KiB) and large
// (256 KiB) blobs, measured in the same run against:
// - puts: a plain blob cache doing the same work by plain means (the blob
//   copied out of its stream, a hash map and a least-recently-used list
//   under a mutex, the write handed to one worker thread through a mutex and
//   condition-variable queue, and the same records written with pwrite), and
//   bare pwrite of the same bytes at the same slot offsets, the floor of the
//   disk work alone;
// - gets: pread of the same bytes at the same offsets.
// A put batch counts until its writes are on disk; gets read written blobs.
// Every wait is bounded. Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cache/BucketStore.h"
#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/RunLoop.h"

namespace {

using quorvex::BlockStream;
using quorvex::BucketStore;

// One bucket's geometry and the number of blobs handled per benchmark iteration. The store, the
// plain cache and the raw file benchmarks all take the same Shape, so their byte counts compare
// directly.
struct Shape {
  uint32_t blobSize;
  uint16_t slotCount;
  int batch;
};
// 512 slots of 1 KiB hold 512 KiB, and a batch of 64 moves 64 KiB.
constexpr Shape kSmall{1024, 512, 64};
// 16 slots of 256 KiB hold 4 MiB, and a batch of 8 moves 2 MiB.
constexpr Shape kLarge{262144, 16, 8};
constexpr uint32_t kWaitMs = 60000;

// Set by main before any benchmark runs; every path made here lies below it, so removing this one
// directory cleans up all of them.
std::string g_root;

// Returns a name not used before in this process. It does not create the directory.
std::string FreshDir() {
  static int counter = 0;
  return g_root + "/run" + std::to_string(counter++);
}

// Fills the blob with a pattern that depends on the id, keeping the low byte: id 2 at j = 0 gives
// 262, stored as 6. The same id always yields the same bytes, so both sides of a comparison write
// equal data.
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

// Sets up a store with a single bucket: the size and count pointers each stand for an array of one
// element.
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
  // Ids keep rising across iterations, so no put repeats an earlier key. With the small shape the
  // first 512 / 64 = 8 batches fill the bucket and later ones replace; with the large shape this
  // takes 16 / 8 = 2 batches.
  uint64_t id = 1;
  for (auto _ : state) {
    for (int i = 0; i < shape.batch; ++i, ++id) {
      if (!store.PutData(id, streams[id % streams.size()].get(), shape.blobSize)) {
        state.SkipWithError("put refused");
        return;
      }
    }
    // Waiting inside the loop charges the disk work to the batch that caused it and keeps writes
    // from piling up across iterations.
    if (!store.WaitForDiskTasksForTesting(kWaitMs)) return state.SkipWithError("writes did not end");
  }
  state.SetBytesProcessed(state.iterations() * shape.batch * shape.blobSize);
}
BENCHMARK_CAPTURE(BM_BucketStorePut, small, kSmall)->UseRealTime();
BENCHMARK_CAPTURE(BM_BucketStorePut, large, kLarge)->UseRealTime();

// Returns the path and hands the descriptor back through fd, which is -1 when open fails, so
// callers check it before use. Closing and unlinking are left to the caller.
std::string RawFile(int* fd) {
  std::string path = FreshDir() + ".raw";
  *fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  return path;
}

// Writes the lowest byte first whatever the host's byte order: 1024 in 4 bytes becomes 0, 4, 0, 0.
void StoreLE(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A short write counts as a failure and is not retried. The file position is neither used nor
// moved.
bool PwriteAll(int fd, const void* data, size_t size, uint64_t offset) {
  return pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The reference blob cache: one file of fixed slots with the store's layout
// (a 2-byte used count, a 12-byte entry per slot, then the slots). Puts copy
// the blob, index it and queue its write; one worker thread writes.
class PlainBlobCache {
 public:
  // Borrows the descriptor, which must stay open until the destructor has joined the worker.
  PlainBlobCache(int fd, const Shape& shape)
      : m_fd(fd), m_shape(shape), m_slotIds(shape.slotCount), m_worker([this] { Work(); }) {}
  ~PlainBlobCache() {
    {
      // The flag is set under the mutex the worker holds while testing its condition; otherwise
      // the wake-up could fall between that test and the wait and be lost.
      std::lock_guard<std::mutex> hold(m_queueMutex);
      m_stop = true;
    }
    m_queueChanged.notify_all();
    // Work returns only once the queue is empty, so writes queued before the stop are still
    // handled before the join completes.
    m_worker.join();
    for (auto& [id, entry] : m_index) free(entry.pending);
    for (Write& write : m_queue) free(write.data);
  }

  // Copies the blob with no lock held, then gives it a slot under m_indexMutex, then queues the
  // write under m_queueMutex. The two mutexes are never held together, here or in the worker, so
  // they cannot deadlock. If the copy cannot be made it returns false with the index and the queue
  // untouched.
  bool Put(uint64_t id, const BlockStream& stream, uint32_t size) {
    auto* copy = static_cast<uint8_t*>(malloc(size));
    BlockStream::Iterator it = const_cast<BlockStream&>(stream).GetIterator();
    if (!copy || !it.PeekData(copy, size)) {
      free(copy);
      return false;
    }
    Write write{0, id, copy, size, false, 0};
    {
      std::lock_guard<std::mutex> hold(m_indexMutex);
      // Fresh slots are handed out in order until the file is full. The first put gets slot 0 and
      // records a used count of 1; with 16 slots, the 17th put is the first to replace.
      if (m_used < m_shape.slotCount) {
        write.slot = m_used++;
        write.append = true;
        write.used = m_used;
        m_lru.push_back(write.slot);
      } else {
        // The front of the list is the slot to reuse, and splice moves its node to the back
        // without allocating. As only puts touch the list, slots are reused in the order 0, 1, 2
        // and so on.
        write.slot = m_lru.front();
        m_lru.splice(m_lru.end(), m_lru, m_lru.begin());
        auto old = m_index.find(m_slotIds[write.slot]);
        if (old != m_index.end()) {
          // A copy still queued belongs to its write.
          if (!old->second.writing) free(old->second.pending);
          m_index.erase(old);
        }
      }
      // Remembers the slot's new owner, so that a later replacement can find the index entry to
      // drop.
      m_slotIds[write.slot] = id;
      m_index[id] = Entry{write.slot, copy, false};
    }
    {
      std::lock_guard<std::mutex> hold(m_queueMutex);
      m_queue.push_back(write);
    }
    m_queueChanged.notify_one();
    return true;
  }

  // Waits until every queued write is on disk; false on a failed write or
  // after kWaitMs.
  bool WaitIdle() {
    std::unique_lock<std::mutex> hold(m_queueMutex);
    // An empty queue alone is not enough: the worker takes the whole queue before it starts
    // writing, and m_busy covers that time. Once m_failed is set it stays set, so every later call
    // returns false too.
    return m_queueChanged.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                                   [this] { return m_queue.empty() && !m_busy; }) &&
           !m_failed;
  }

 private:
  struct Entry {
    uint16_t slot;
    uint8_t* pending;  // the copy, until written
    bool writing;
  };
  // A self-contained order for the worker, so it need not read the slot tables that later puts
  // change. The used count is meaningful only for an append; replacements carry 0.
  struct Write {
    uint16_t slot;
    uint64_t id;
    uint8_t* data;
    uint32_t size;
    bool append;
    uint16_t used;
  };

  // Holds m_queueMutex except while writing, so puts can go on queueing during disk work.
  void Work() {
    std::vector<Write> batch;
    std::unique_lock<std::mutex> hold(m_queueMutex);
    while (true) {
      m_queueChanged.wait(hold, [this] { return m_stop || !m_queue.empty(); });
      // Being awake with nothing queued means m_stop is set; testing the queue rather than the
      // flag makes the worker drain it first.
      if (m_queue.empty()) return;
      // Takes all queued writes at once, in put order. The cleared batch vector goes back as the
      // new queue, so its capacity is reused.
      batch.swap(m_queue);
      // Set under the same lock hold as the swap, so WaitIdle never sees an empty queue with the
      // batch still unmarked.
      m_busy = true;
      hold.unlock();
      for (Write& write : batch) WriteOne(write);
      batch.clear();
      hold.lock();
      m_busy = false;
      // Wakes WaitIdle, whose condition may have just become true.
      m_queueChanged.notify_all();
    }
  }

  void WriteOne(const Write& write) {
    bool mine;
    {
      std::lock_guard<std::mutex> hold(m_indexMutex);
      auto it = m_index.find(write.id);
      mine = it != m_index.end() && it->second.pending == write.data;
      if (mine) it->second.writing = true;
    }
    // The index lock is already released here, so a Put does not have to wait for the disk.
    if (mine) {
      // For the small shape the slots start at 2 + 12 * 512 = 6146, so slot 3 lies at 6146 + 3 *
      // 1024 = 9218 and its entry at 2 + 36 = 38.
      const uint64_t slotOffset = 2 + 12 * uint64_t(m_shape.slotCount) + uint64_t(write.slot) * m_shape.blobSize;
      const uint64_t entryOffset = 2 + 12 * uint64_t(write.slot);
      uint8_t entry[12] = {};
      bool ok;
      if (write.append) {
        StoreLE(entry, write.id, 8);
        StoreLE(entry + 8, write.size, 4);
        uint8_t count[2];
        StoreLE(count, write.used, 2);
        // The blob goes first, then its entry, then the used count, so the count does not cover
        // the slot until the other two writes have succeeded. The first failure stops the chain.
        ok = PwriteAll(m_fd, write.data, write.size, slotOffset) && PwriteAll(m_fd, entry, sizeof entry, entryOffset) &&
             PwriteAll(m_fd, count, sizeof count, 0);
      } else {
        // The entry is still all zeros here. Clearing the old one before overwriting the blob
        // means that stopping midway does not leave the old id pointing at new bytes; the real
        // entry follows only if both writes succeeded.
        ok = PwriteAll(m_fd, entry, sizeof entry, entryOffset) && PwriteAll(m_fd, write.data, write.size, slotOffset);
        StoreLE(entry, write.id, 8);
        StoreLE(entry + 8, write.size, 4);
        ok = ok && PwriteAll(m_fd, entry, sizeof entry, entryOffset);
      }
      if (!ok) m_failed = true;
      std::lock_guard<std::mutex> hold(m_indexMutex);
      auto it = m_index.find(write.id);
      if (it != m_index.end() && it->second.pending == write.data) {
        it->second.pending = nullptr;
        it->second.writing = false;
      }
    }
    free(write.data);
  }

  const int m_fd;
  const Shape m_shape;
  // Guards the index, the list, the slot ids and the used count.
  std::mutex m_indexMutex;
  std::unordered_map<uint64_t, Entry> m_index;
  std::list<uint16_t> m_lru;  // least recently used first
  // Slot to id, the reverse of m_index; only slots below m_used hold a real id.
  std::vector<uint64_t> m_slotIds;
  uint16_t m_used = 0;
  // Guards the queue, m_busy and m_stop.
  std::mutex m_queueMutex;
  std::condition_variable m_queueChanged;
  std::vector<Write> m_queue;
  bool m_busy = false;
  bool m_stop = false;
  // Atomic because the worker sets it without holding m_queueMutex, while WaitIdle reads it under
  // that mutex.
  std::atomic<bool> m_failed{false};
  // Declared last, so the thread starts only after every member it uses has been constructed.
  std::thread m_worker;
};

void BM_PlainCachePut(benchmark::State& state, Shape shape) {
  int fd;
  std::string path = RawFile(&fd);
  if (fd < 0) return state.SkipWithError("open failed");
  auto streams = Streams(shape, shape.slotCount);
  {
    // The inner scope ends the cache, and with it the worker, before the descriptor is closed
    // below.
    PlainBlobCache cache(fd, shape);
    uint64_t id = 1;
    for (auto _ : state) {
      for (int i = 0; i < shape.batch; ++i, ++id) {
        if (!cache.Put(id, *streams[id % streams.size()], shape.blobSize)) return state.SkipWithError("put refused");
      }
      if (!cache.WaitIdle()) return state.SkipWithError("writes failed or did not end");
    }
  }
  state.SetBytesProcessed(state.iterations() * shape.batch * shape.blobSize);
  close(fd);
  unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_PlainCachePut, small, kSmall)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainCachePut, large, kLarge)->UseRealTime();

void BM_PwritePut(benchmark::State& state, Shape shape) {
  int fd;
  std::string path = RawFile(&fd);
  if (fd < 0) return state.SkipWithError("open failed");
  std::vector<std::vector<uint8_t>> blobs;
  for (int i = 0; i < shape.slotCount; ++i) blobs.push_back(Blob(i, shape.blobSize));
  // Leaves room for the cache's count and entries without writing them, so the blobs land at the
  // same offsets: 2 + 12 * 16 = 194 for the large shape.
  uint64_t header = 2 + 12 * static_cast<uint64_t>(shape.slotCount);
  uint64_t id = 1;
  for (auto _ : state) {
    for (int i = 0; i < shape.batch; ++i, ++id) {
      // Slots are used round robin, wrapping to 0 after the last one. pwrite returns when its call
      // is done, so no wait follows the batch.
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
  // Ids 1 to slotCount fill the bucket exactly, so nothing is replaced and each id asked for below
  // has been put.
  for (uint16_t i = 0; i < shape.slotCount; ++i)
    store.PutData(i + 1, streams[i].get(), shape.blobSize);
  if (!store.WaitForDiskTasksForTesting(kWaitMs)) return state.SkipWithError("writes did not end");
  uint64_t id = 0;
  for (auto _ : state) {
    for (int i = 0; i < shape.batch; ++i, ++id) {
      void* data = nullptr;
      if (!store.GetDataMalloc(1 + id % shape.slotCount, &data, shape.blobSize)) {
        state.SkipWithError("get missed");
        return;
      }
      benchmark::DoNotOptimize(data);
      // The caller owns the buffer it got, so every get also pays for one allocation and one
      // release.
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
  if (fd < 0) return state.SkipWithError("open failed");
  uint64_t header = 2 + 12 * static_cast<uint64_t>(shape.slotCount);
  for (uint16_t i = 0; i < shape.slotCount; ++i) {
    std::vector<uint8_t> blob = Blob(i, shape.blobSize);
    if (pwrite(fd, blob.data(), blob.size(), static_cast<off_t>(header + i * blob.size())) < 0) {
      state.SkipWithError("pwrite failed");
    }
  }
  // One buffer serves all reads, so unlike the store's get this loop allocates nothing.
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
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bucketstore-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return 1;
  g_root = buffer.data();
  const int result = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_BucketStorePut/small", "BM_PlainCachePut/small"},
       {"BM_BucketStorePut/large", "BM_PlainCachePut/large"},
       {"BM_BucketStorePut/small", "BM_PwritePut/small"},
       {"BM_BucketStorePut/large", "BM_PwritePut/large"},
       {"BM_BucketStoreGet/small", "BM_PreadGet/small"},
       {"BM_BucketStoreGet/large", "BM_PreadGet/large"}});
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so the benchmark's own result
  // is still returned.
  std::filesystem::remove_all(g_root, ec);
  return result;
}
