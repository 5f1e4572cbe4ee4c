// What the tile replay asks of remote elements for every tile: an element's
// position relative to its render layer (GetPositionBasedOnRenderLayer), and
// a scroll node's state signature and offsets read through a clone (a
// render trace's frozen copy, which asks the live node for the offsets),
// plus making such a clone. Each against reading the same fields from a
// plain struct, measured in the same run. Prints "ratio <ours>/<reference>"
// lines at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/task/Closure.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxScrollNode.h"
#include "remote/elements/RxTextControl.h"
#include "remote/context/RxVersionObject.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/render/RemoteElements.h"

namespace {

using namespace quorvex;
namespace packages = testing_support::element_packages;

constexpr uint32_t kFieldId = 0x90000001u;
constexpr uint32_t kNodeId = 0x90000002u;

bool DrainRunner() {
  auto done = std::make_shared<WaitableEvent>(true);
  RxContext::PostClosure(FROM_HERE, [done] { done->Set(); });
  return done->WaitForTimeout(10000);
}

// A text field in a layer and a scroll node with geometry, replicated over
// a fake context; kept for the whole run.
struct Elements {
  Elements() {
    RxContext::Instance()->ResetForTesting();
    rep = testing_support::FakeRepContext::Create();
    RxContext::Instance()->InitRemote(rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
    rep->Announce(kFieldId, PackValue(1014));
    // Layer-info record: id, rectangle (10, 20, 300, 200), level 1.
    packages::Bytes info{8, 0x01 | 0x08 | 0x20};
    packages::PutU32(info, 7);
    packages::PutRect(info, RxIntRect(10, 20, 300, 200));
    packages::PutU16(info, 1);
    rep->DeliverPackage(kFieldId, info);
    rep->Announce(kNodeId, PackValue(1013));
    rep->DeliverPackage(kNodeId, packages::ScrollFrame(RxIntRect(24, 88, 200, 200)));
    rep->DeliverPackage(kNodeId, packages::ScrollContent(RxIntSize(200, 900)));
    rep->DeliverPackage(kNodeId, packages::ScrollBar(3, {14, 0}, {210, 88, 14, 200}, {210, 90, 14, 40}));
    rep->DeliverPackage(kNodeId, packages::ScrollBar(2, {0, 0}, {}, {}));
    DrainRunner();
    platform::RunLoop::Main().RunUntilIdle();
    field = RxContext::Instance()->GetObject<RxTextControl>(kFieldId);
    node = RxContext::Instance()->GetObject<RxScrollNode>(kNodeId);
    node->SetRemoteScrollOffset(RxIntSize(0, 120));
    // A trace's pointer moved to a frozen copy, as a change does it.
    auto made = std::make_shared<WaitableEvent>(true);
    RxContext::PostClosure(FROM_HERE, [this, made] {
      trace = std::make_unique<RxVersionPointerT<RxScrollNode>>(node.get());
      node->CreateCloneIfNeed();
      clone = trace->Get();
      made->Set();
    });
    made->WaitForTimeout(10000);
  }
  ~Elements() {
    auto released = std::make_shared<WaitableEvent>(true);
    RxContext::PostClosure(FROM_HERE, [this, released] {
      trace.reset();
      released->Set();
    });
    released->WaitForTimeout(10000);
    field = nullptr;
    node = nullptr;
    RxContext::Instance()->ResetForTesting();
    rep->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
  }

  SmartPointer<testing_support::FakeRepContext> rep;
  SmartPointer<RxTextControl> field;
  SmartPointer<RxScrollNode> node;
  std::unique_ptr<RxVersionPointerT<RxScrollNode>> trace;
  RxScrollNode* clone = nullptr;
};

Elements* g_elements = nullptr;

// The same fields in plain structs.
struct PlainLayer {
  RxIntRect rect{10, 20, 300, 200};
};
struct PlainBar {
  RxIntSize size;
  RxIntRect first;
  RxIntRect second;
};
struct PlainNode {
  RxIntRect frame{24, 88, 200, 200};
  RxIntSize content{200, 900};
  PlainBar vertical{{14, 0}, {210, 88, 14, 200}, {210, 90, 14, 40}};
  PlainBar horizontal;
  RxIntSize offset;
  RxIntSize remoteOffset{0, 120};
};

void BM_ElementPositionInLayer(benchmark::State& state) {
  const RxHTMLElementObject* field = g_elements->field.get();
  int32_t x = 130;
  for (auto _ : state) {
    benchmark::DoNotOptimize(field->GetPositionBasedOnRenderLayer(RxIntPoint(x, 70)));
    x ^= 1;
  }
}
BENCHMARK(BM_ElementPositionInLayer)->UseRealTime();

void BM_PlainPositionInLayer(benchmark::State& state) {
  PlainLayer layer;
  const PlainLayer* shared = &layer;
  benchmark::DoNotOptimize(shared);
  int32_t x = 130;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RxIntPoint(x - shared->rect.x, 70 - shared->rect.y));
    x ^= 1;
  }
}
BENCHMARK(BM_PlainPositionInLayer)->UseRealTime();

void BM_ScrollCloneSignatureAndOffsets(benchmark::State& state) {
  const RxScrollNode* clone = g_elements->clone;
  for (auto _ : state) {
    std::string signature = clone->GetStateSignature();
    benchmark::DoNotOptimize(signature);
    benchmark::DoNotOptimize(clone->GetRemoteScrollOffset());
    benchmark::DoNotOptimize(clone->GetFrameRect());
  }
}
BENCHMARK(BM_ScrollCloneSignatureAndOffsets)->UseRealTime();

void BM_PlainSignatureAndOffsets(benchmark::State& state) {
  PlainNode node;
  const PlainNode* shared = &node;
  benchmark::DoNotOptimize(shared);
  for (auto _ : state) {
    std::string signature;
    signature.reserve(104);
    signature.append(reinterpret_cast<const char*>(&shared->frame), sizeof shared->frame);
    signature.append(reinterpret_cast<const char*>(&shared->content), sizeof shared->content);
    signature.append(reinterpret_cast<const char*>(&shared->vertical), sizeof shared->vertical);
    signature.append(reinterpret_cast<const char*>(&shared->horizontal), sizeof shared->horizontal);
    benchmark::DoNotOptimize(signature);
    benchmark::DoNotOptimize(shared->remoteOffset);
    benchmark::DoNotOptimize(shared->frame);
  }
}
BENCHMARK(BM_PlainSignatureAndOffsets)->UseRealTime();

// Clones die where RxObject sends them (the session's socket thread), so the
// release is part of the cost.
void BM_ScrollNodeCloneAndSignature(benchmark::State& state) {
  RxScrollNode* node = g_elements->node.get();
  for (auto _ : state) {
    RxVersionObject* clone = node->CreateClone();
    std::string signature = clone->GetStateSignature();
    benchmark::DoNotOptimize(signature);
    clone->Release();
  }
}
BENCHMARK(BM_ScrollNodeCloneAndSignature)->UseRealTime();

void BM_PlainCopyAndSignature(benchmark::State& state) {
  PlainNode node;
  const PlainNode* shared = &node;
  benchmark::DoNotOptimize(shared);
  for (auto _ : state) {
    auto copy = std::make_unique<PlainNode>(*shared);
    std::string signature(reinterpret_cast<const char*>(copy.get()), 104);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_PlainCopyAndSignature)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  g_elements = new Elements();
  const int code = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_ElementPositionInLayer", "BM_PlainPositionInLayer"},
       {"BM_ScrollCloneSignatureAndOffsets", "BM_PlainSignatureAndOffsets"},
       {"BM_ScrollNodeCloneAndSignature", "BM_PlainCopyAndSignature"}});
  delete g_elements;
  return code;
}
