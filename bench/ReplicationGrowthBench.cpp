// How the replication paths grow with the size of their work: each family
// runs at 1x, 10x, 100x (and 1000x) its smallest size and prints the growth
// factor between sizes (linear work grows about as the size does), with a
// reference doing the same work in the same run where one exists.
//
// - one plain package of 16 KB to 16 MB cut into packets; reference: the
//   same bytes copied into packet-sized buffers;
// - one deflated package of 16 KB to 16 MB through the receive path;
//   reference: raw inflate of the same compressed bytes;
// - one attribute message of 100 to 100k attributes decoded; reference: the
//   same records read from one contiguous buffer;
// - N cancellations over N queued messages in the message controller, in
//   one list as a context's sync task hands them over; reference: the same
//   messages found through a std::unordered_map by object id, marked
//   cancelled and forgotten (both slow down per message once the messages
//   outgrow the cache, between 10k and 30k here);
// - deleting N objects that each have a package waiting in the context.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "bench/ReplicationWire.h"
#include "platform/foundation/Log.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepMessageQueue.h"
#include "protocol/RepObject.h"
#include "protocol/RepPacketController.h"
#include "protocol/RepSession.h"
#include "protocol/RepSocketContext.h"

namespace {

using namespace quorvex;
using bench_support::Bytes;
using Clock = std::chrono::steady_clock;

using NullPacketClient = testing_support::NullPacketControllerCallback;

// Takes packages and counts attributes; keeps the last package only.
class CountingSink : public testing_support::NullMessageControllerCallback {
 public:
  void OnMessageControllerHasError(int) override { ++errors; }
  void OnMessageControllerSetAttribute(uint32_t, const std::string&, const PackValue&) override { ++attributes; }
  void OnMessageControllerSetAttribute(uint32_t, int32_t, const PackValue& value) override {
    ++attributes;
    checksum += value.GetInt32();
  }
  void OnMessageControllerReceivePackage(uint32_t, BlockStream& package, RepMessageProfileData*) override {
    last.Clear();
    last.Swap(package);
    packageBytes += last.GetSize();
  }

  int errors = 0;
  size_t attributes = 0;
  long long checksum = 0;
  size_t packageBytes = 0;
  BlockStream last;
};

bool RunOnProtocolThread(std::function<void()> function) {
  return bench_support::RunOnThread(RepSession::GetDefaultThread(), std::move(function));
}

// Image-like bytes: compressible about 3:1.
Bytes PackageBody(size_t size) {
  Bytes body(size);
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    body[i] = static_cast<uint8_t>((i / 64 + i % 64) + (state >> 28));
  }
  return body;
}

SmartPointer<RepSendMessage> PackageMessage(int priority, const Bytes& body) {
  BlockStream stream;
  stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  return new RepSendPackageMessage(priority, 7, &stream);
}

// The packets of a message, through the priority queues (deflating channels
// 1 to 23).
Bytes Wire(const std::vector<SmartPointer<RepSendMessage>>& messages) {
  bench_support::WireRecorder recorder;
  for (const auto& message : messages) recorder.Push(message);
  return recorder.Take();
}

// ---------------------------------------------------------------- send one plain package

void BM_SendPlainPackage(benchmark::State& state) {
  const Bytes body = PackageBody(static_cast<size_t>(state.range(0)));
  NullPacketClient client;
  SmartPointer<RepPacketController> framer(new RepPacketController(&client));
  for (auto _ : state) {
    state.PauseTiming();
    SmartPointer<RepSendMessage> message = PackageMessage(25, body);
    state.ResumeTiming();
    size_t wire = 0;
    while (!message->IsSendEOD()) {
      SmartPointer<RepPacketController::RepSendPacket> packet(
          new RepPacketController::RepSendPacket(framer.get(), message.get()));
      wire += packet->GetSize();
    }
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SendPlainPackage_Memcpy(benchmark::State& state) {
  const Bytes body = PackageBody(static_cast<size_t>(state.range(0)));
  Bytes packet(RepPacketController::s_maxPacketSize);
  for (auto _ : state) {
    const uint32_t payload = RepPacketController::s_maxPacketSize - 8;
    for (size_t at = 0; at < body.size(); at += payload) {
      size_t piece = std::min<size_t>(payload, body.size() - at);
      std::memcpy(packet.data() + 8, body.data() + at, piece);
      benchmark::DoNotOptimize(packet.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------- receive one deflated package

const Bytes& DeflatedWire(long size) {
  static std::map<long, Bytes> wires;
  auto it = wires.find(size);
  if (it == wires.end()) it = wires.emplace(size, Wire({PackageMessage(3, PackageBody(static_cast<size_t>(size)))})).first;
  return it->second;
}

void BM_ReceiveDeflatedPackage(benchmark::State& state) {
  const Bytes& wire = DeflatedWire(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    CountingSink sink;
    SmartPointer<RepMessageController> controller(new RepMessageController(&sink, false));
    state.ResumeTiming();
    if (!controller->GetPacketController()->ReceiveBytesForTesting(wire.data(), wire.size()) || sink.errors ||
        sink.packageBytes != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("receive path failed");
      break;
    }
    state.PauseTiming();
    controller->ResetCallback();
    controller = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReceiveDeflatedPackage_RawInflate(benchmark::State& state) {
  // One message on one channel: one inflate stream.
  const auto channels = bench_support::CompressedChannels(DeflatedWire(state.range(0)));
  Bytes out(64 * 1024);
  for (auto _ : state) {
    if (!bench_support::InflateChannels(channels, out)) {
      state.SkipWithError("the reference could not inflate the wire");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------- decode one attribute message

const Bytes& AttributeMessage(long count) {
  static std::map<long, Bytes> messages;
  auto it = messages.find(count);
  if (it == messages.end()) {
    SmartPointer<RepSendAttributeMessage> message(new RepSendAttributeMessage(25, 9));
    for (long i = 0; i < count; ++i) message->SetAttribute(static_cast<int32_t>(i), PackValue(static_cast<int>(i)));
    BlockStream& data = message->DataStream();
    Bytes bytes(data.GetSize());
    data.GetIterator().PeekData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    it = messages.emplace(count, std::move(bytes)).first;
  }
  return it->second;
}

// The message as the packet layer hands it over: one block per packet.
SmartPointer<RepRecvMessage> Reassembled(const Bytes& bytes) {
  SmartPointer<RepRecvMessage> message(new RepRecvMessage);
  const uint32_t payload = RepPacketController::s_maxPacketSize - 8;
  for (size_t at = 0; at < bytes.size(); at += payload) {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(payload, bytes.size() - at));
    AutoBlock* block = BlockStream::NewBlock(piece, 0);
    std::memcpy(block->GetMutableData(), bytes.data() + at, piece);
    block->SetSize(piece);
    message->DataStream().PushBack(block);
  }
  return message;
}

void BM_DecodeAttributes(benchmark::State& state) {
  const Bytes& bytes = AttributeMessage(state.range(0));
  CountingSink sink;
  SmartPointer<RepMessageController> controller(new RepMessageController(&sink, true));
  for (auto _ : state) {
    state.PauseTiming();
    SmartPointer<RepRecvMessage> message = Reassembled(bytes);
    sink.attributes = 0;
    state.ResumeTiming();
    controller->OnPacketControllerDidReceiveMessage(message);
    if (sink.errors || sink.attributes != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  controller->ResetCallback();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DecodeAttributes_Reference(benchmark::State& state) {
  const Bytes& bytes = AttributeMessage(state.range(0));
  for (auto _ : state) {
    long long checksum = 0;
    size_t count = 0;
    for (size_t at = 5; at + 10 <= bytes.size(); at += 10) {
      int32_t key, value;
      std::memcpy(&key, bytes.data() + at + 1, 4);
      std::memcpy(&value, bytes.data() + at + 6, 4);
      checksum += value + key;
      ++count;
    }
    benchmark::DoNotOptimize(checksum);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------- cancellations

void BM_CancelQueued(benchmark::State& state) {
  const long count = state.range(0);
  CountingSink sink;
  SmartPointer<RepMessageController> controller(new RepMessageController(&sink, false));
  for (auto _ : state) {
    // The closure holds what it uses: it may outlive a wait that gave up.
    auto seconds = std::make_shared<double>(0);
    const bool ran = RunOnProtocolThread([controller, count, seconds] {
      std::list<SmartPointer<RepSendMessage>> messages;
      for (long i = 0; i < count; ++i) {
        BlockStream body;
        body.PushBack("0123456789", 10);
        messages.push_back(new RepSendPackageMessage(25, static_cast<uint32_t>(i + 1), &body));
      }
      controller->SendMessages(messages);
      // As a context's sync task hands them over: the objects deleted since
      // the last one, in one list.
      std::vector<std::pair<uint32_t, int>> cancels;
      cancels.reserve(static_cast<size_t>(count));
      for (long i = 0; i < count; ++i) cancels.emplace_back(static_cast<uint32_t>(i + 1), 1);
      const auto start = Clock::now();
      controller->RemoveObjectLowPriorityMessages(cancels.data(), cancels.size());
      *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    if (!ran) {
      state.SkipWithError("the protocol thread did not run the cancellations");
      break;
    }
    state.SetIterationTime(*seconds);
    state.PauseTiming();
    controller->ResetCallback();
    controller = new RepMessageController(&sink, false);
    state.ResumeTiming();
  }
  controller->ResetCallback();
  state.SetItemsProcessed(state.iterations() * count);
}

// The reference: the same messages, queued the same way in a list, found by
// object id through a std::unordered_map reserved for them (the best plain
// index), each marked cancelled and forgotten. It shows what the memory the
// messages occupy costs at each size: once they no longer fit in the cache,
// touching each one costs a miss, whatever the index.
void BM_CancelQueued_UnorderedMap(benchmark::State& state) {
  const long count = state.range(0);
  for (auto _ : state) {
    auto seconds = std::make_shared<double>(0);
    const bool ran = RunOnProtocolThread([count, seconds] {
      std::list<SmartPointer<RepSendMessage>> queued;
      std::unordered_map<uint32_t, SmartPointer<RepSendMessage>> index;
      index.reserve(static_cast<size_t>(count));
      for (long i = 0; i < count; ++i) {
        BlockStream body;
        body.PushBack("0123456789", 10);
        SmartPointer<RepSendMessage> message(new RepSendPackageMessage(25, static_cast<uint32_t>(i + 1), &body));
        queued.push_back(message);
        index.emplace(static_cast<uint32_t>(i + 1), message);
      }
      std::vector<std::pair<uint32_t, int>> cancels;
      cancels.reserve(static_cast<size_t>(count));
      for (long i = 0; i < count; ++i) cancels.emplace_back(static_cast<uint32_t>(i + 1), 1);
      const auto start = Clock::now();
      for (const auto& [objectId, priority] : cancels) {
        auto it = index.find(objectId);
        if (it != index.end() && it->second->GetPriority() > priority) {
          it->second->SetCancelled(true);
          index.erase(it);
        }
      }
      *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    if (!ran) {
      state.SkipWithError("the protocol thread did not run the cancellations");
      break;
    }
    state.SetIterationTime(*seconds);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// ---------------------------------------------------------------- deleting objects with packages waiting

void BM_DeleteWithPendingPackage(benchmark::State& state) {
  const long count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    SmartPointer<RepSocketContext> context(new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, false));
    std::vector<SmartPointer<RepObject>> objects;
    objects.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
      SmartPointer<RepObject> object = context->NewObject(1);
      auto* package = new BlockStream;
      package->PushBack("0123456789", 10);
      object->SendPackage(package, 25);
      objects.push_back(object);
    }
    state.ResumeTiming();
    for (const SmartPointer<RepObject>& object : objects) object->Delete();
    state.PauseTiming();
    objects.clear();
    context = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

constexpr long kKiB = 1024;

BENCHMARK(BM_SendPlainPackage)->Arg(16 * kKiB)->Arg(160 * kKiB)->Arg(1600 * kKiB)->Arg(16000 * kKiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendPlainPackage_Memcpy)->Arg(16 * kKiB)->Arg(160 * kKiB)->Arg(1600 * kKiB)->Arg(16000 * kKiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveDeflatedPackage)->Arg(16 * kKiB)->Arg(160 * kKiB)->Arg(1600 * kKiB)->Arg(16000 * kKiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveDeflatedPackage_RawInflate)->Arg(16 * kKiB)->Arg(160 * kKiB)->Arg(1600 * kKiB)->Arg(16000 * kKiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAttributes)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAttributes_Reference)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
// One iteration is a few milliseconds at most: the median of several
// repetitions stands for a size, so that one preemption spoils one of them.
BENCHMARK(BM_CancelQueued)->Arg(100)->Arg(1000)->Arg(10000)->Arg(30000)->Arg(100000)->UseManualTime()->Iterations(1)
    ->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelQueued_UnorderedMap)->Arg(100)->Arg(1000)->Arg(10000)->Arg(30000)->Arg(100000)->UseManualTime()
    ->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteWithPendingPackage)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::SetLogHook([](std::string_view) {});
  // Freed memory stays with the process: a repetition reuses the pages the
  // one before it faulted in, whatever the size, instead of faulting in
  // again what the heap gave back (this machine takes tens of microseconds
  // per page fault, which would make the sizes whose memory happens to be
  // given back look super-linear).
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  const std::vector<long> packageSizes = {16 * kKiB, 160 * kKiB, 1600 * kKiB, 16000 * kKiB};
  const std::vector<long> attributeCounts = {100, 1000, 10000, 100000};
  const std::vector<long> cancelCounts = {100, 1000, 10000, 30000, 100000};
  bench_support::RatioPairs pairs;
  for (long size : packageSizes) {
    const std::string s = "/" + std::to_string(size);
    pairs.push_back({"BM_SendPlainPackage" + s, "BM_SendPlainPackage_Memcpy" + s});
    pairs.push_back({"BM_ReceiveDeflatedPackage" + s, "BM_ReceiveDeflatedPackage_RawInflate" + s});
  }
  for (long count : attributeCounts) {
    const std::string s = "/" + std::to_string(count);
    pairs.push_back({"BM_DecodeAttributes" + s, "BM_DecodeAttributes_Reference" + s});
  }
  for (long count : cancelCounts) {
    const std::string s = "/" + std::to_string(count);
    pairs.push_back({"BM_CancelQueued" + s, "BM_CancelQueued_UnorderedMap" + s});
  }
  return bench_support::RunAndPrintRatios(argc, argv, pairs,
                                          {{"BM_SendPlainPackage", packageSizes},
                                           {"BM_SendPlainPackage_Memcpy", packageSizes},
                                           {"BM_ReceiveDeflatedPackage", packageSizes},
                                           {"BM_ReceiveDeflatedPackage_RawInflate", packageSizes},
                                           {"BM_DecodeAttributes", attributeCounts},
                                           {"BM_DecodeAttributes_Reference", attributeCounts},
                                           {"BM_CancelQueued", cancelCounts},
                                           {"BM_CancelQueued_UnorderedMap", cancelCounts},
                                           {"BM_DeleteWithPendingPackage", {1000, 10000, 100000}}},
                                          true, 5);
}
