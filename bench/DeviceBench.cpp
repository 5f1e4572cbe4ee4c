// The device side of user input and of the device object's messages, each
// against a plain reference doing the same work in the same run:
//  - packing and unpacking input events (touch events of 1 to 10 touches, a
//    text event) against memcpy of the same packed bytes (both allocate and
//    free the packed buffer the same way when packing);
//  - the repeat filter, two threads offering the same ids (as a view package
//    and the fast channel deliver one event twice), against a mutex-guarded
//    std::unordered_map pair with the same two generations;
//  - decoding small device messages (a server log line, a memory warning, a
//    position) into their callbacks, against a hand-written cursor over the
//    same bytes calling the same sink; each is handed messages already
//    received (a package stream, a heap copy) and frees them.
// Prints "ratio <ours>/<reference>" lines at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/system/TickTimestamp.h"
#include "bench/BenchRatio.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/NullRepDeviceCallback.h"

namespace {

using quorvex::BlockStream;
using quorvex::BrowserInputEvent;
using quorvex::PackValue;
using quorvex::RepDevice;
using quorvex::SmartPointer;

constexpr int kMaxTouches = 10;
const std::string kTypedText = "hello, world 0123";

BrowserInputEvent TouchEvent(int touches) {
  std::vector<BrowserInputEvent::Touch> list;
  for (int i = 0; i < touches; ++i) list.push_back({1, i + 1, 100 + i, 200 + i, 10 + i, 20 + i});
  BrowserInputEvent event(BrowserInputEvent::kTouchMove, list, 0);
  event.GetId();
  return event;
}

BrowserInputEvent TextEvent() {
  BrowserInputEvent event(BrowserInputEvent::kTextInput, kTypedText, 0);
  event.GetId();
  return event;
}

std::vector<uint8_t> Packed(const BrowserInputEvent& event) {
  const PackValue value(event);
  return std::vector<uint8_t>(value.GetBlobData(), value.GetBlobData() + value.GetBlobSize());
}

void Pack(benchmark::State& state, const BrowserInputEvent& event) {
  for (auto _ : state) {
    void* data = nullptr;
    uint32_t size = 0;
    void (*freeFunction)(void*) = nullptr;
    event.SerializePackData(data, size, freeFunction);
    benchmark::DoNotOptimize(data);
    freeFunction(data);
  }
}

void PackReference(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    void* data = quorvex::BucketMalloc(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(data);
    quorvex::BucketFree(data);
  }
}

void Unpack(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  BrowserInputEvent event;
  for (auto _ : state) {
    event.DeserializePackData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    benchmark::DoNotOptimize(event);
  }
}

void UnpackReference(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> into(bytes.size());
  for (auto _ : state) {
    std::memcpy(into.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(into.data());
    benchmark::ClobberMemory();
  }
}

void BM_PackTouch(benchmark::State& state) { Pack(state, TouchEvent(static_cast<int>(state.range(0)))); }
void BM_PackTouchMemcpy(benchmark::State& state) {
  PackReference(state, Packed(TouchEvent(static_cast<int>(state.range(0)))));
}
void BM_UnpackTouch(benchmark::State& state) { Unpack(state, Packed(TouchEvent(static_cast<int>(state.range(0))))); }
void BM_UnpackTouchMemcpy(benchmark::State& state) {
  UnpackReference(state, Packed(TouchEvent(static_cast<int>(state.range(0)))));
}
void BM_PackText(benchmark::State& state) { Pack(state, TextEvent()); }
void BM_PackTextMemcpy(benchmark::State& state) { PackReference(state, Packed(TextEvent())); }
void BM_UnpackText(benchmark::State& state) { Unpack(state, Packed(TextEvent())); }
void BM_UnpackTextMemcpy(benchmark::State& state) { UnpackReference(state, Packed(TextEvent())); }

BENCHMARK(BM_PackTouch)->DenseRange(1, kMaxTouches);
BENCHMARK(BM_PackTouchMemcpy)->DenseRange(1, kMaxTouches);
BENCHMARK(BM_UnpackTouch)->DenseRange(1, kMaxTouches);
BENCHMARK(BM_UnpackTouchMemcpy)->DenseRange(1, kMaxTouches);
BENCHMARK(BM_PackText);
BENCHMARK(BM_PackTextMemcpy);
BENCHMARK(BM_UnpackText);
BENCHMARK(BM_UnpackTextMemcpy);

// ---------------------------------------------------------------- repeat filter

// Both threads of a run offer ids from the same start, so every id is seen
// twice: once new, once a repeat. Each run starts past the ids used before.
std::atomic<uint32_t> g_idBase{0x10000000u};
constexpr uint32_t kIdSpan = 1u << 26;

// The reference: the same two generations, in standard maps under a mutex.
class MapFilter {
 public:
  bool SeenBefore(uint32_t id, quorvex::TickTimestamp* firstSeen) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* current = &m_maps[m_current];
    auto* previous = &m_maps[m_current ^ 1];
    auto it = current->find(id);
    if (it == current->end()) {
      it = previous->find(id);
      if (it == previous->end()) {
        if (current->size() > 1000) {
          previous->clear();
          m_current ^= 1;
        }
        m_maps[m_current].emplace(id, quorvex::GetTickTimestamp().GetMilliseconds());
        return false;
      }
    }
    if (firstSeen) *firstSeen = quorvex::TickTimestamp(it->second);
    return true;
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<uint32_t, uint32_t> m_maps[2];
  int m_current = 0;
};

MapFilter g_mapFilter;
std::atomic<uint32_t> g_runBase{0};

void StartRun(benchmark::State& state) {
  if (state.thread_index() == 0) g_runBase.store(g_idBase.fetch_add(kIdSpan));
}

void BM_IsRedundant(benchmark::State& state) {
  StartRun(state);
  BrowserInputEvent event;
  uint32_t next = 0;
  int repeats = 0;
  for (auto _ : state) {
    event.id = g_runBase.load(std::memory_order_relaxed) + (next++ % kIdSpan);
    repeats += event.IsRedundant() ? 1 : 0;
  }
  benchmark::DoNotOptimize(repeats);
}

void BM_IsRedundantMutexMap(benchmark::State& state) {
  StartRun(state);
  uint32_t next = 0;
  int repeats = 0;
  for (auto _ : state) {
    const uint32_t id = g_runBase.load(std::memory_order_relaxed) + (next++ % kIdSpan);
    repeats += g_mapFilter.SeenBefore(id, nullptr) ? 1 : 0;
  }
  benchmark::DoNotOptimize(repeats);
}

BENCHMARK(BM_IsRedundant)->Threads(2)->UseRealTime();
BENCHMARK(BM_IsRedundantMutexMap)->Threads(2)->UseRealTime();

// ---------------------------------------------------------------- device messages

// Where both decoders deliver: counts what it is handed.
class Sink : public testing_support::NullRepDeviceCallback {
 public:
  size_t calls = 0;
  size_t bytes = 0;

  void OnWriteServerLog(const std::string& tag, const std::string& line) override {
    ++calls;
    bytes += tag.size() + line.size();
  }
  void OnWarnMemoryLimit(unsigned int a, unsigned int b, unsigned int c) override {
    ++calls;
    bytes += a + b + c;
  }
  void OnUpdatePosition(const quorvex::GPSRecord& position) override {
    ++calls;
    bytes += static_cast<size_t>(position.time) + position.text.size();
  }
};

std::vector<uint8_t> Bytes(std::initializer_list<std::string> chunks) {
  std::vector<uint8_t> out;
  for (const std::string& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}
std::string Text(const std::string& text) { return std::string{'\x0B', static_cast<char>(text.size())} + text; }
template <class T>
std::string Raw(T value) {
  std::string out(sizeof(T), '\0');
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

const std::vector<uint8_t>& ServerLogMessage() {
  static const std::vector<uint8_t> bytes = Bytes({"\x19", Text("render"), Text("page queue: 3 pages")});
  return bytes;
}
const std::vector<uint8_t>& MemoryWarningMessage() {
  static const std::vector<uint8_t> bytes = Bytes({"\x23", Raw<uint32_t>(96), Raw<uint32_t>(128), Raw<uint32_t>(7)});
  return bytes;
}
const std::vector<uint8_t>& PositionMessage() {
  static const std::vector<uint8_t> bytes =
      Bytes({"\x27", Raw(38.7), Raw(-9.1), Raw(100.0), Raw(10.0), Raw(-1.0), Raw(-1.0), Raw<int32_t>(1700000000),
             std::string(1, '\0'), Text("")});
  return bytes;
}

// A hand-written reader of the same forms: bounds-checked, no stream.
class Cursor {
 public:
  Cursor(const uint8_t* at, size_t size) : m_at(at), m_end(at + size) {}
  bool ok() const { return m_ok; }
  template <class T>
  T Raw() {
    T value{};
    if (static_cast<size_t>(m_end - m_at) < sizeof(T)) {
      m_ok = false;
      return value;
    }
    std::memcpy(&value, m_at, sizeof(T));
    m_at += sizeof(T);
    return value;
  }
  std::string Text() {
    const uint8_t tag = Raw<uint8_t>();
    if (!m_ok) return std::string();
    uint32_t length = 0;
    if (tag == 0x0B) {
      length = Raw<uint8_t>();
    } else if (tag == 0x01) {
      length = Raw<uint32_t>();
    } else {
      m_ok = false;
      return std::string();
    }
    if (!m_ok || static_cast<size_t>(m_end - m_at) < length) {
      m_ok = false;
      return std::string();
    }
    std::string text(reinterpret_cast<const char*>(m_at), length);
    m_at += length;
    return text;
  }

 private:
  const uint8_t* m_at;
  const uint8_t* m_end;
  bool m_ok = true;
};

void DecodeWithCursor(const std::vector<uint8_t>& received, quorvex::RepDeviceCallback& sink) {
  Cursor in(received.data(), received.size());
  const int8_t kind = in.Raw<int8_t>();
  switch (kind) {
    case 25: {
      const std::string tag = in.Text();
      const std::string line = in.Text();
      if (in.ok()) sink.OnWriteServerLog(tag, line);
      break;
    }
    case 35: {
      const uint32_t a = in.Raw<uint32_t>();
      const uint32_t b = in.Raw<uint32_t>();
      const uint32_t c = in.Raw<uint32_t>();
      if (in.ok()) sink.OnWarnMemoryLimit(a, b, c);
      break;
    }
    case 39: {
      quorvex::GPSRecord position;
      position.latitude = in.Raw<double>();
      position.longitude = in.Raw<double>();
      position.altitude = in.Raw<double>();
      position.accuracy = in.Raw<double>();
      position.course = in.Raw<double>();
      position.speed = in.Raw<double>();
      position.time = in.Raw<int32_t>();
      position.source = in.Raw<uint8_t>();
      position.text = in.Text();
      if (in.ok()) sink.OnUpdatePosition(position);
      break;
    }
    default:
      break;
  }
}

// One device for every run, on a fake context: the benchmarks hand it the
// messages on their own thread, which the device then keeps as the thread of
// its messages. Never destroyed, so its deletion (on the context's thread)
// never comes.
struct DeviceUnderTest {
  Sink sink;
  SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
  SmartPointer<RepDevice> device = RepDevice::NewFromLocal(&sink, context.get(), "iOS", {}, {});
};

DeviceUnderTest& Under() {
  static DeviceUnderTest* under = new DeviceUnderTest;
  return *under;
}

// Each iteration decodes a batch of messages received beforehand (made
// while the clock is stopped): the decoder owns and frees each one.
constexpr int kBatch = 256;

void Decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  DeviceUnderTest& under = Under();
  const SmartPointer<quorvex::RepObject>& object = under.device->GetRepObject();
  const size_t before = under.sink.calls;
  std::vector<BlockStream*> received(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (BlockStream*& package : received) {
      package = new BlockStream;
      package->PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    state.ResumeTiming();
    for (BlockStream* package : received) under.device->OnMessage(object, package);
  }
  if (under.sink.calls - before != static_cast<size_t>(state.iterations()) * kBatch) {
    state.SkipWithError("a message was not delivered");
  }
}

void DecodeReference(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  Sink sink;
  std::vector<std::vector<uint8_t>*> received(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::vector<uint8_t>*& copy : received) copy = new std::vector<uint8_t>(bytes);
    state.ResumeTiming();
    for (std::vector<uint8_t>* copy : received) {
      DecodeWithCursor(*copy, sink);
      delete copy;
    }
  }
  if (sink.calls != static_cast<size_t>(state.iterations()) * kBatch) state.SkipWithError("a message was not delivered");
}

void BM_DecodeServerLog(benchmark::State& state) { Decode(state, ServerLogMessage()); }
void BM_DecodeServerLogCursor(benchmark::State& state) { DecodeReference(state, ServerLogMessage()); }
void BM_DecodeMemoryWarning(benchmark::State& state) { Decode(state, MemoryWarningMessage()); }
void BM_DecodeMemoryWarningCursor(benchmark::State& state) { DecodeReference(state, MemoryWarningMessage()); }
void BM_DecodePosition(benchmark::State& state) { Decode(state, PositionMessage()); }
void BM_DecodePositionCursor(benchmark::State& state) { DecodeReference(state, PositionMessage()); }

BENCHMARK(BM_DecodeServerLog);
BENCHMARK(BM_DecodeServerLogCursor);
BENCHMARK(BM_DecodeMemoryWarning);
BENCHMARK(BM_DecodeMemoryWarningCursor);
BENCHMARK(BM_DecodePosition);
BENCHMARK(BM_DecodePositionCursor);

}  // namespace

int main(int argc, char** argv) {
  bench_support::RatioPairs pairs;
  for (int n = 1; n <= kMaxTouches; ++n) {
    pairs.emplace_back("BM_PackTouch/" + std::to_string(n), "BM_PackTouchMemcpy/" + std::to_string(n));
  }
  for (int n = 1; n <= kMaxTouches; ++n) {
    pairs.emplace_back("BM_UnpackTouch/" + std::to_string(n), "BM_UnpackTouchMemcpy/" + std::to_string(n));
  }
  pairs.emplace_back("BM_PackText", "BM_PackTextMemcpy");
  pairs.emplace_back("BM_UnpackText", "BM_UnpackTextMemcpy");
  pairs.emplace_back("BM_IsRedundant/real_time/threads:2", "BM_IsRedundantMutexMap/real_time/threads:2");
  pairs.emplace_back("BM_DecodeServerLog", "BM_DecodeServerLogCursor");
  pairs.emplace_back("BM_DecodeMemoryWarning", "BM_DecodeMemoryWarningCursor");
  pairs.emplace_back("BM_DecodePosition", "BM_DecodePositionCursor");
  return bench_support::RunAndPrintRatios(argc, argv, pairs);
}
