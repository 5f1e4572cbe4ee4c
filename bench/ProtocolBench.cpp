// The replication protocol's receive and send paths on a recorded realistic
// session, each against raw zlib on the same bytes in the same run.
//
// Receive: the recorded wire bytes through the packet layer, the message
// parser, the compression channels' inflate and a socket context that
// applies every create, attribute and package to its replicated objects;
// reference: raw inflate of the recording's compressed bytes, one stream per
// channel, into one reused buffer.
// Send: the same batches through the priority queues, the deflate channels
// and packet framing; reference: raw deflate of the same records with one
// sync flush per channel and batch.
// Prints "ratio" lines (time of ours / time of the reference) at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "bench/ReplicationWire.h"
#include "platform/foundation/Log.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepMessageQueue.h"
#include "protocol/RepObject.h"
#include "protocol/RepPacketController.h"
#include "protocol/RepSocketContext.h"

namespace {

using namespace quorvex;
using bench_support::Bytes;

// One message of the session, kept as a recipe so every run builds fresh
// message objects.
struct Recipe {
  // The kind decides which fields count: attributes for kAttributes and kCreate, body for
  // kPackage. Build reads none of the others for kAlive.
  enum Kind { kAttributes, kCreate, kPackage, kAlive } kind;
  int priority;
  uint32_t objectId;
  std::vector<std::pair<int32_t, PackValue>> attributes;
  Bytes body;
};

using Batch = std::vector<Recipe>;

// A browsing session's traffic: object creation, attribute changes, drawing
// command packages on the compressed channels, image-like packages on a
// plain channel and heartbeat answers, in replication batches.
const std::vector<Batch>& Session() {
  static const std::vector<Batch> session = [] {
    // The fixed seed makes every run build the same session, so times from different runs refer to
    // the same bytes.
    std::mt19937 random(20240601);
    // Both ends are included: pick(1, 5) takes random() % 5, 0 to 4, and adds 1. lo must not
    // exceed hi. The plain modulo also gives the same values with every standard library, which
    // uniform_int_distribution does not promise.
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(random() % static_cast<uint32_t>(hi - lo + 1)); };
    std::vector<Batch> batches;
    uint32_t nextId = 1;
    static const uint32_t palette[] = {0xFF000000, 0xFFFFFFFF, 0xFF3366CC, 0xFFEEEEEE, 0xFF222222, 0xFFCC0000};
    for (int b = 0; b < 300; ++b) {
      Batch batch;
      // Batches 0 to 18 each create one object, which brings nextId to 20; after that only every
      // tenth batch does, for 47 objects in all. The first batch must create one, or pick(1,
      // nextId - 1) below would be called with an empty range.
      if (b % 10 == 0 || nextId < 20) {
        Recipe create{Recipe::kCreate, pick(1, 3), nextId++, {}, {}};
        create.attributes.push_back({-1, PackValue(1000 + pick(1, 17))});
        create.attributes.push_back({3, PackValue(std::string("https://www.example.org/page/") + std::to_string(b))});
        batch.push_back(create);
      }
      for (int i = 0; i < 10; ++i) {
        Recipe change{Recipe::kAttributes, pick(1, 5), static_cast<uint32_t>(pick(1, static_cast<int>(nextId - 1))), {}, {}};
        // The count is drawn once, in the loop's initializer. Each attribute is an integer, a
        // double or a short string, and a key may come up twice in the same message.
        for (int a = pick(1, 5); a > 0; --a) {
          switch (pick(0, 2)) {
            case 0:
              change.attributes.push_back({pick(0, 20), PackValue(pick(0, 2000))});
              break;
            case 1:
              change.attributes.push_back({pick(0, 20), PackValue(pick(0, 1000) / 7.0)});
              break;
            default:
              change.attributes.push_back({pick(0, 20), PackValue(std::string("title ") + std::to_string(pick(0, 99)))});
          }
        }
        batch.push_back(change);
      }
      for (int i = 0; i < 3; ++i) {
        Recipe draw{Recipe::kPackage, pick(2, 4), static_cast<uint32_t>(pick(1, static_cast<int>(nextId - 1))), {}, {}};
        draw.body.push_back(static_cast<uint8_t>(pick(1, 9)));
        // Each op adds 21 bytes: one byte, four 32-bit values and a 32-bit colour, in the
        // machine's byte order. With the leading byte, 30 ops make 631 bytes and 500 make 10,501.
        for (int op = pick(30, 500); op > 0; --op) {
          draw.body.push_back(static_cast<uint8_t>(pick(0, 12)));
          for (int c = 0; c < 4; ++c) {
            int32_t v = pick(0, 1024);
            draw.body.insert(draw.body.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
          }
          uint32_t color = palette[pick(0, 5)];
          draw.body.insert(draw.body.end(), reinterpret_cast<uint8_t*>(&color), reinterpret_cast<uint8_t*>(&color) + 4);
        }
        batch.push_back(draw);
      }
      if (b % 6 == 0) {
        // Priority 25 lies above the deflating channels 1 to 23, so these bytes travel
        // uncompressed and the raw deflate reference leaves them out.
        Recipe image{Recipe::kPackage, 25, static_cast<uint32_t>(pick(1, static_cast<int>(nextId - 1))), {}, {}};
        int size = pick(20000, 60000);
        image.body.resize(static_cast<size_t>(size));
        // A slanted gradient with a little noise; the cast keeps the low eight bits. At i = 20000
        // the sum is 312 + 32 = 344, which is stored as 88 when the noise is 0.
        for (int i = 0; i < size; ++i) image.body[i] = static_cast<uint8_t>((i / 64 + i % 64) + pick(0, 15));
        batch.push_back(image);
      }
      if (b % 50 == 0) batch.push_back({Recipe::kAlive, 0, 0, {}, {}});
      batches.push_back(std::move(batch));
    }
    return batches;
  }();
  return session;
}

// Turns a recipe into a new message on each call. Only the first three kinds use the recipe's
// priority and id.
SmartPointer<RepSendMessage> Build(const Recipe& recipe) {
  switch (recipe.kind) {
    case Recipe::kAttributes: {
      auto* message = new RepSendAttributeMessage(recipe.priority, recipe.objectId);
      for (const auto& [key, value] : recipe.attributes) message->SetAttribute(key, value);
      return message;
    }
    case Recipe::kCreate: {
      auto* message = new RepSendCreateMessage(recipe.priority, recipe.objectId);
      for (const auto& [key, value] : recipe.attributes) message->SetAttribute(key, value);
      return message;
    }
    case Recipe::kPackage: {
      BlockStream stream;
      stream.PushBack(recipe.body.data(), static_cast<uint32_t>(recipe.body.size()));
      return new RepSendPackageMessage(recipe.priority, recipe.objectId, &stream);
    }
    case Recipe::kAlive:
      return new RepSendAliveMessage(12345);
  }
  // Not reached for the four kinds above; it gives the function a return value on every path.
  return nullptr;
}

std::vector<std::vector<SmartPointer<RepSendMessage>>> BuildAll() {
  // The batch boundaries are kept, because the send path drains its queue after each batch.
  std::vector<std::vector<SmartPointer<RepSendMessage>>> all;
  for (const Batch& batch : Session()) {
    std::vector<SmartPointer<RepSendMessage>> messages;
    for (const Recipe& recipe : batch) messages.push_back(Build(recipe));
    all.push_back(std::move(messages));
  }
  return all;
}

// The send path: every batch through the priority queues (deflating
// channels 1 to 23) and cut into packets. With out set, the packets' bytes
// are recorded.
size_t RunSendPath(RepPacketController* framer, std::vector<std::vector<SmartPointer<RepSendMessage>>>& batches,
                   Bytes* out) {
  // The queue is new on every call, so its deflate channels start with no history, while the
  // framer belongs to the caller and lives on between calls.
  RepSendMessagePriorityQueue queue(32, 24);
  size_t wire = 0;
  for (auto& batch : batches) {
    // The whole batch is queued before draining, so priorities can reorder messages within a batch
    // but never across batches.
    for (auto& message : batch) queue.PushBack(message);
    wire += bench_support::DrainQueue(framer, queue, out);
  }
  return wire;
}

const Bytes& Recording() {
  static const Bytes recording = [] {
    // Declared before the framer that holds its address, so it is destroyed after it.
    testing_support::NullPacketControllerCallback client;
    SmartPointer<RepPacketController> framer(new RepPacketController(&client));
    auto batches = BuildAll();
    Bytes bytes;
    RunSendPath(framer.get(), batches, &bytes);
    return bytes;
  }();
  return recording;
}

// The compressed bytes of the recording, per channel, in order.
const std::map<uint32_t, std::vector<Bytes>>& RecordedChannels() {
  // Built on first use from the recording, so the inflate reference reads the very bytes that the
  // receive path parses.
  static const std::map<uint32_t, std::vector<Bytes>> channels = bench_support::CompressedChannels(Recording());
  return channels;
}

// Counts every message, those on plain channels included, but not the 4-byte length that goes
// before a record. BM_Send_RawDeflate adds up the same total, so both send benchmarks report their
// rate over equal bytes.
size_t UncompressedSize() {
  size_t total = 0;
  for (auto& batch : BuildAll()) {
    for (auto& message : batch) total += message->DataStream().GetSize();
  }
  return total;
}

void BM_Receive_Protocol(benchmark::State& state) {
  const Bytes& wire = Recording();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new context, because the recorded streams start from the beginning
    // and would not fit inflate state left by an earlier pass. Making and dropping it are kept out
    // of the time.
    SmartPointer<RepSocketContext> context = bench_support::NewClientContext();
    state.ResumeTiming();
    // The session's first batch creates object 1 and nothing deletes it, so finding it shows that
    // the wire was applied and not merely read.
    if (!bench_support::ReceiveWire(context.get(), wire) || !context->GetObject(1)) {
      state.SkipWithError("receive path failed");
      break;
    }
    state.PauseTiming();
    context = nullptr;
    state.ResumeTiming();
  }
  // Counted in wire bytes, framing and plain packages included, whereas the inflate reference
  // counts compressed bytes only. Compare the times, not the two byte rates.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["wire_MB"] = static_cast<double>(wire.size()) / 1e6;
}

void BM_Receive_RawInflate(benchmark::State& state) {
  const auto& channels = RecordedChannels();
  size_t compressed = 0;
  for (const auto& [channel, pieces] : channels) {
    for (const Bytes& piece : pieces) compressed += piece.size();
  }
  Bytes out(64 * 1024);
  for (auto _ : state) {
    if (!bench_support::InflateChannels(channels, out)) {
      state.SkipWithError("the reference could not inflate the wire");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compressed));
  state.counters["compressed_MB"] = static_cast<double>(compressed) / 1e6;
}

void BM_Send_Protocol(benchmark::State& state) {
  testing_support::NullPacketControllerCallback client;
  SmartPointer<RepPacketController> framer(new RepPacketController(&client));
  size_t wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Messages are rebuilt and released outside the timed part; only queueing, deflating and
    // framing are measured.
    auto batches = BuildAll();
    state.ResumeTiming();
    wire = RunSendPath(framer.get(), batches, nullptr);
    state.PauseTiming();
    batches.clear();
    state.ResumeTiming();
  }
  // Static because the library may call this function several times while it settles the iteration
  // count; the sum is needed only once.
  static const size_t uncompressed = UncompressedSize();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uncompressed));
  state.counters["wire_MB"] = static_cast<double>(wire) / 1e6;
}

void BM_Send_RawDeflate(benchmark::State& state) {
  // The same records (uint32 length, message bytes) for the compressed
  // channels, one sync flush per channel and batch.
  std::vector<std::vector<std::pair<int, Bytes>>> records;
  size_t uncompressed = 0;
  for (auto& batch : BuildAll()) {
    std::vector<std::pair<int, Bytes>> batchRecords;
    for (auto& message : batch) {
      BlockStream& data = message->DataStream();
      // Added before the filter below, so that messages outside channels 1 to 23 still count in
      // the byte rate.
      uncompressed += data.GetSize();
      if (message->GetPriority() < 1 || message->GetPriority() > 23) continue;
      // Length first, then the message: 100 bytes of data become a record of 104. An empty message
      // would still give a record of 4.
      Bytes record(4 + data.GetSize());
      uint32_t size = data.GetSize();
      std::memcpy(record.data(), &size, 4);
      data.GetIterator().PeekData(record.data() + 4, size);
      batchRecords.push_back({message->GetPriority(), std::move(record)});
    }
    records.push_back(std::move(batchRecords));
  }
  Bytes out(256 * 1024);
  for (auto _ : state) {
    // New streams for each iteration, as the send path has a new queue for each call. Within an
    // iteration they last across batches, so later records can refer back to earlier ones.
    std::map<int, z_stream> streams;
    for (const auto& batch : records) {
      std::map<int, bool> touched;
      for (const auto& [channel, record] : batch) {
        auto found = streams.find(channel);
        if (found == streams.end()) {
          // The zeroed z_stream gives deflateInit the null allocators it expects. It is placed in
          // the map before being initialised because zlib's state points back to its z_stream, and
          // a map's nodes do not move when others are added.
          found = streams.emplace(channel, z_stream{}).first;
          deflateInit(&found->second, Z_DEFAULT_COMPRESSION);
        }
        z_stream& z = found->second;
        z.next_in = const_cast<Bytef*>(record.data());
        z.avail_in = static_cast<uInt>(record.size());
        // A full output buffer means more may be waiting, so deflate runs again over the same
        // buffer, whose contents are thrown away. 600,000 bytes of output would take three passes
        // of 262,144.
        do {
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          deflate(&z, Z_NO_FLUSH);
        } while (z.avail_out == 0);
        // Notes the channel once however many records it got, so two drawings on one channel share
        // a single flush and idle channels get none.
        touched[channel] = true;
      }
      for (const auto& entry : touched) {
        z_stream& z = streams[entry.first];
        // A flush that fills the buffer must be repeated with the same flush value until room is
        // left, or part of the batch would stay inside the stream.
        do {
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          deflate(&z, Z_SYNC_FLUSH);
        } while (z.avail_out == 0);
        benchmark::DoNotOptimize(out.data());
      }
    }
    // z_stream has no destructor, so the map alone would leak zlib's state. The streams were never
    // finished, but deflateEnd frees them all the same.
    for (auto& entry : streams) deflateEnd(&entry.second);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uncompressed));
}

BENCHMARK(BM_Receive_Protocol)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive_RawInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Send_Protocol)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Send_RawDeflate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::SetLogHook([](std::string_view) {});
  // Each pair is ours first, then the reference, given by registered name as a string; renaming a
  // benchmark function means changing it here too.
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_Receive_Protocol", "BM_Receive_RawInflate"},
                                           {"BM_Send_Protocol", "BM_Send_RawDeflate"}});
}
