// The page view's and frame's hot readers, each against a plain reference
// doing the same work in the same run:
//  - the frame registry as drawing threads use it (GetFrameByObject and
//    IsFrameDeleted from four threads) while a fifth thread, standing for
//    the socket thread, keeps unmapping and mapping frames, against a
//    std::map find without a lock and without a writer;
//  - decoding a select menu of 500 items from its blob, against a
//    hand-written cursor filling the same records.
// Prints "ratio <ours>/<reference>" lines at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "base/encoding/PackValue.h"
#include "bench/BenchRatio.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

using quorvex::PackValue;
using quorvex::RepFrame;
using quorvex::SmartPointer;
using quorvex::WebMenuItemInfo;
using quorvex::WebPopupMenuInfo;

constexpr uint32_t kFirstId = 100;
constexpr uint32_t kFrames = 64;

// Frames on a fake context, made once; never deleted.
std::vector<SmartPointer<RepFrame>>& Frames() {
  static auto* frames = [] {
    auto* made = new std::vector<SmartPointer<RepFrame>>;
    SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
    for (uint32_t i = 0; i < kFrames; ++i) {
      context->Announce(kFirstId + i, PackValue("frame"));
      SmartPointer<RepFrame> frame = new RepFrame(context->FindObject(kFirstId + i), nullptr, false);
      RepFrame::MapObjectToFrame(nullptr, kFirstId + i, frame);
      made->push_back(frame);
    }
    context.Detach();
    return made;
  }();
  return *frames;
}

// The socket thread's share: unmaps and maps the last quarter of the frames
// until told to stop.
class RegistryWriter {
 public:
  void Start() {
    m_stop = false;
    m_thread = std::thread([this] {
      std::vector<SmartPointer<RepFrame>>& frames = Frames();
      uint32_t i = 0;
      while (!m_stop.load(std::memory_order_relaxed)) {
        const uint32_t index = kFrames * 3 / 4 + i++ % (kFrames / 4);
        RepFrame::UnmapObjectToFrame(nullptr, kFirstId + index);
        RepFrame::MapObjectToFrame(nullptr, kFirstId + index, frames[index]);
      }
    });
  }
  void Stop() {
    m_stop = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

RegistryWriter g_writer;

void BM_FrameRegistryLookup(benchmark::State& state) {
  Frames();
  if (state.thread_index() == 0) g_writer.Start();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    const uint32_t id = kFirstId + i++ % kFrames;
    SmartPointer<RepFrame> frame = RepFrame::GetFrameByObject(nullptr, id);
    benchmark::DoNotOptimize(frame.get());
    benchmark::DoNotOptimize(RepFrame::IsFrameDeleted(nullptr, id));
  }
  if (state.thread_index() == 0) g_writer.Stop();
}

std::map<uint32_t, void*>& PlainMap() {
  static auto* map = [] {
    auto* made = new std::map<uint32_t, void*>;
    for (uint32_t i = 0; i < kFrames; ++i) (*made)[kFirstId + i] = made;
    return made;
  }();
  return *map;
}

void BM_FrameRegistryLookupStdMap(benchmark::State& state) {
  const std::map<uint32_t, void*>& map = PlainMap();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    const uint32_t id = kFirstId + i++ % kFrames;
    auto found = map.find(id);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(map.find(id + kFrames) != map.end());
  }
}

BENCHMARK(BM_FrameRegistryLookup)->Threads(4)->UseRealTime();
BENCHMARK(BM_FrameRegistryLookupStdMap)->Threads(4)->UseRealTime();

// ---------------------------------------------------------------- popup menu

std::vector<uint8_t> MenuBlob(int items) {
  WebPopupMenuInfo menu;
  menu.itemHeight = 20;
  for (int i = 0; i < items; ++i) {
    menu.items.push_back(WebMenuItemInfo{0, static_cast<uint32_t>(i), true, false, "Item " + std::to_string(i)});
  }
  const PackValue value(menu);
  return std::vector<uint8_t>(value.GetBlobData(), value.GetBlobData() + value.GetBlobSize());
}

void BM_DecodePopupMenu(benchmark::State& state) {
  const std::vector<uint8_t> blob = MenuBlob(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    WebPopupMenuInfo menu;
    menu.DeserializePackData(blob.data(), static_cast<uint32_t>(blob.size()));
    benchmark::DoNotOptimize(menu.items.data());
  }
}

template <class T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The reference: a cursor that trusts the count and checks only the end.
void BM_DecodePopupMenuCursor(benchmark::State& state) {
  const std::vector<uint8_t> blob = MenuBlob(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    WebPopupMenuInfo menu;
    const uint8_t* at = blob.data();
    const uint8_t* end = at + blob.size();
    menu.itemHeight = Load<int32_t>(at);
    menu.selectedIndex = Load<int32_t>(at + 4);
    menu.isMultiple = at[8] != 0;
    const uint16_t count = Load<uint16_t>(at + 9);
    at += 11;
    menu.items.resize(count);
    for (WebMenuItemInfo& item : menu.items) {
      if (end - at < 9) break;
      item.type = at[0];
      item.action = Load<uint32_t>(at + 1);
      item.enabled = at[5] != 0;
      item.checked = at[6] != 0;
      const uint16_t length = Load<uint16_t>(at + 7);
      at += 9;
      if (end - at < length) break;
      item.label.assign(reinterpret_cast<const char*>(at), length);
      at += length;
    }
    benchmark::DoNotOptimize(menu.items.data());
  }
}

BENCHMARK(BM_DecodePopupMenu)->Arg(500);
BENCHMARK(BM_DecodePopupMenuCursor)->Arg(500);

}  // namespace

int main(int argc, char** argv) {
  bench_support::RatioPairs pairs;
  pairs.emplace_back("BM_FrameRegistryLookup/real_time/threads:4", "BM_FrameRegistryLookupStdMap/real_time/threads:4");
  pairs.emplace_back("BM_DecodePopupMenu/500", "BM_DecodePopupMenuCursor/500");
  return bench_support::RunAndPrintRatios(argc, argv, pairs);
}
