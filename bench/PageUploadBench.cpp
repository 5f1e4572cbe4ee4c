// A 10 MB upload through the page view (the stream bridge, the main-queue
// handlers, stop-and-wait chunks of 102400 bytes into the upload stream's
// packages) against a stream that accepts and acknowledges each chunk at
// once, set against copying the same data and the same chunks with memcpy.
// A third run shows the least such an upload can cost on this machine: the
// same copy of the data and one hand-over from the main loop to a socket
// thread and back to the main queue per step of the upload (acceptance and
// each chunk), with nothing sent.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/RepFileStream.h"
#include "base/net/SocketThread.h"
#include "bench/AppBenchSupport.h"
#include "bench/BenchRatio.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "testing/clientlib/RecordingBrowserClient.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

constexpr size_t kUploadBytes = 10 * 1024 * 1024;

// The server's side of an upload stream that keeps nothing: it accepts a
// started upload and acknowledges each data package as it is sent.
class AckingContext final : public testing_support::FakeRepContext {
 public:
  static quorvex::SmartPointer<AckingContext> Make() { return quorvex::SmartPointer<AckingContext>(new AckingContext); }

  void SendObjectPackage(quorvex::RepObjectChannelKey, quorvex::SmartPointer<quorvex::RepObject> object,
                         quorvex::BlockStream* package, unsigned int, const quorvex::RepMessageProfileData*) override {
    // Only upload streams send packages here: no page exists in this run.
    unsigned char kind = 0xff;
    const uint32_t size = package->GetSize();
    {
      quorvex::BlockStream::Iterator it = package->GetIterator();
      it.GetData(&kind, 1);
    }
    delete package;
    const uint32_t id = object->GetObjectId();
    if (kind == quorvex::RepFileStream::kStart) {
      received = 0;
      Answer(id, {quorvex::RepFileStream::kAccepted});
    } else if (kind == quorvex::RepFileStream::kData) {
      received += size - 1;
      std::vector<uint8_t> ack = {quorvex::RepFileStream::kAckData, 0, 0, 0, 0};
      for (int i = 0; i < 4; ++i) ack[1 + i] = static_cast<uint8_t>(received >> (8 * i));
      Answer(id, std::move(ack));
    }
  }

  uint32_t received = 0;

 private:
  // The sender holds its object's lock here: the answer goes in from the
  // main loop's next turn.
  void Answer(uint32_t id, std::vector<uint8_t> bytes) {
    platform::Executor::Main().Post([self = quorvex::SmartPointer<AckingContext>(this), id, bytes = std::move(bytes)] {
      self->DeliverPackage(id, bytes);
    });
  }
};

std::vector<uint8_t> MakeData() {
  std::vector<uint8_t> data(kUploadBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
  return data;
}

void BM_UploadThroughPageView(benchmark::State& state) {
  auto context = AckingContext::Make();
  quorvex::RxContext::Instance()->ResetForTesting();
  quorvex::RxContext::Instance()->InitRemote(context.get(), quorvex::HostAddr(), {}, "", 0);
  auto pageView = talvo::ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  const std::vector<uint8_t> data = MakeData();
  for (auto _ : state) {
    bool done = false;
    bool ok = false;
    pageView->FinishUploadFileChooserWithData(std::vector<uint8_t>(data), "f.bin", "application/octet-stream",
                                              nullptr, [&](bool success, const std::string&) {
                                                done = true;
                                                ok = success;
                                              });
    platform::RunLoop::Main().RunUntil([&] { return done; }, std::chrono::milliseconds(60000));
    if (!ok || context->received != kUploadBytes) {
      state.SkipWithError("the upload did not complete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
  pageView.reset();
  platform::RunLoop::Main().RunUntilIdle();
  quorvex::RxContext::Instance()->ResetForTesting();
  context->Shutdown();
  platform::RunLoop::Main().RunUntilIdle();
}

void BM_MemcpyChunks(benchmark::State& state) {
  const std::vector<uint8_t> data = MakeData();
  std::vector<uint8_t> chunk(talvo::ZRBrowserPageView::kUploadChunkSize);
  for (auto _ : state) {
    // The same copy of the data the page view takes, then every chunk.
    std::vector<uint8_t> copy(data);
    for (size_t at = 0; at < copy.size(); at += chunk.size()) {
      const size_t n = std::min(chunk.size(), copy.size() - at);
      std::memcpy(chunk.data(), copy.data() + at, n);
      benchmark::DoNotOptimize(chunk.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
}

// Stop-and-wait with main-queue handlers: each step starts on the main
// queue, goes to the socket thread (where a session's answers arrive) and
// comes back to the main queue, which starts the next.
class RoundTrips {
 public:
  RoundTrips(quorvex::SocketThread* thread, size_t count) : m_thread(thread), m_left(count) {}
  void Send() {
    m_thread->PostClosure(FROM_HERE, [this] { platform::Executor::Main().Post([this] { Back(); }); });
  }
  bool Done() const { return m_left == 0; }

 private:
  void Back() {
    if (--m_left > 0) Send();
  }

  quorvex::SocketThread* const m_thread;
  size_t m_left;
};

void BM_CopyAndRoundTrips(benchmark::State& state) {
  const std::vector<uint8_t> data = MakeData();
  quorvex::SmartPointer<quorvex::SocketThread> thread = quorvex::SocketThread::Create("RoundTripSocket");
  thread->Start();
  const size_t chunk = talvo::ZRBrowserPageView::kUploadChunkSize;
  const size_t steps = 1 + (kUploadBytes + chunk - 1) / chunk;
  for (auto _ : state) {
    std::vector<uint8_t> copy(data);
    benchmark::DoNotOptimize(copy.data());
    RoundTrips trips(thread.get(), steps);
    trips.Send();
    platform::RunLoop::Main().RunUntil([&] { return trips.Done(); }, std::chrono::milliseconds(60000));
    if (!trips.Done()) {
      state.SkipWithError("the round trips did not complete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBytes));
  thread->Stop(false);
}

BENCHMARK(BM_UploadThroughPageView)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyChunks)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndRoundTrips)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_support::AppBenchEnvironment app;
  const int result =
      bench_support::RunAndPrintRatios(argc, argv, {{"BM_UploadThroughPageView", "BM_MemcpyChunks"},
                                                {"BM_CopyAndRoundTrips", "BM_MemcpyChunks"},
                                                {"BM_UploadThroughPageView", "BM_CopyAndRoundTrips"}}, {}, true);
  platform::RunLoop::Main().RunUntilIdle();
  platform::Environment::Current().Reset();
  return result;
}
