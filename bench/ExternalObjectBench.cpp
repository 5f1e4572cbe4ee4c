// A document element's file arriving in 64 KiB chunks: each chunk delivered
// to the replicated object on the socket thread (the fake context copies it
// into a package there, as the protocol does when a message arrives), read
// on the "RxContext" runner, relayed to the main thread and copied out by
// the delegate, in MB/s; against memcpy of the same bytes. Prints
// "ratio <ours>/<reference>" at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/task/Closure.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxExternalObject.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/render/RemoteElements.h"

namespace {

using namespace quorvex;
namespace packages = testing_support::element_packages;

constexpr uint32_t kDocumentId = 0x90000010u;
constexpr size_t kChunkBytes = 64 * 1024;
constexpr int kChunksPerFile = 16;

// Copies each chunk into its buffer, as a writer of the file takes it.
class CopyingDelegate final : public RxExternalObjectRemoteDelegate {
 public:
  void RxExternalObjectRemoteDidReceiveData(RxExternalObjectRemote*, BlockStream::Iterator data,
                                            uint32_t length) override {
    if (length > buffer.size()) buffer.resize(length);
    data.GetData(buffer.data(), length);
    received += length;
  }

  std::vector<uint8_t> buffer;
  uint64_t received = 0;
};

class OneDelegate final : public RxExternalObjectRemoteDelegateFactory {
 public:
  RxExternalObjectRemoteDelegate* CreateRxExternalObjectRemoteDelegate() override { return &delegate; }
  CopyingDelegate delegate;
};

bool DrainRunner() {
  auto done = std::make_shared<WaitableEvent>(true);
  RxContext::PostClosure(FROM_HERE, [done] { done->Set(); });
  return done->WaitForTimeout(10000);
}

// A document element over a fake context, kept for the whole run.
struct Document {
  Document() {
    RxExternalObjectRemote::SetDelegateFactory(&factory);
    RxContext::Instance()->ResetForTesting();
    rep = testing_support::FakeRepContext::Create();
    RxContext::Instance()->InitRemote(rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
    rep->Announce(kDocumentId, PackValue(1012));
    rep->DeliverPackage(kDocumentId, packages::FileName("bench.bin"));
    DrainRunner();
    platform::RunLoop::Main().RunUntilIdle();
    chunk = packages::FileChunk(std::string(kChunkBytes, 'b'));
  }
  ~Document() {
    RxContext::Instance()->ResetForTesting();
    rep->Shutdown();
    DrainRunner();
    platform::RunLoop::Main().RunUntilIdle();
    RxExternalObjectRemote::SetDelegateFactory(nullptr);
  }

  OneDelegate factory;
  SmartPointer<testing_support::FakeRepContext> rep;
  std::vector<uint8_t> chunk;
};

Document* g_document = nullptr;

void BM_ExternalObjectChunksToMainThread(benchmark::State& state) {
  CopyingDelegate& delegate = g_document->factory.delegate;
  for (auto _ : state) {
    const uint64_t target = delegate.received + kChunkBytes * kChunksPerFile;
    for (int i = 0; i < kChunksPerFile; ++i) g_document->rep->DeliverPackage(kDocumentId, g_document->chunk);
    if (!platform::RunLoop::Main().RunUntil([&] { return delegate.received >= target; },
                                            std::chrono::milliseconds(60000))) {
      state.SkipWithError("the chunks did not reach the delegate");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunkBytes) * kChunksPerFile);
}
BENCHMARK(BM_ExternalObjectChunksToMainThread)->UseRealTime();

void BM_MemcpyChunks(benchmark::State& state) {
  const std::vector<uint8_t> source(kChunkBytes, 'b');
  std::vector<uint8_t> destination(kChunkBytes);
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerFile; ++i) {
      std::memcpy(destination.data(), source.data(), kChunkBytes);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunkBytes) * kChunksPerFile);
}
BENCHMARK(BM_MemcpyChunks)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  g_document = new Document();
  const int code =
      bench_support::RunAndPrintRatios(argc, argv, {{"BM_ExternalObjectChunksToMainThread", "BM_MemcpyChunks"}});
  delete g_document;
  return code;
}
