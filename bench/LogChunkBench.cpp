// Preparing one 100 KiB saved-log chunk for the collector: the form fields
// (gzip, URL-safe Base64, the identity) and the form body the request
// carries, against zlib's deflate of the same text (gzip framing, default
// level) plus OpenSSL's EVP_EncodeBlock of the result.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "base/net/URLFetcher.h"
#include "bench/BenchRatio.h"
#include "client/session/LogUploader.h"

using namespace quorvex;

namespace {

// A log file's worth of lines as the channels write them: varied enough not
// to compress to nothing.
const std::string& Chunk() {
  static const std::string chunk = [] {
    std::string text;
    unsigned seed = 12345;
    for (int i = 0; text.size() < LogUploader::kChunkBytes; ++i) {
      seed = seed * 1103515245u + 12345u;
      char line[160];
      snprintf(line, sizeof line,
               "2026-12-15 12:%02d:%02d.%03u [session] SessionManager(%p) connect attempt %d to 10.%u.%u.%u:443 took %u ms\n",
               i / 60 % 60, i % 60, seed % 1000, reinterpret_cast<void*>(static_cast<uintptr_t>(seed)), i,
               seed >> 24, (seed >> 16) & 0xff, (seed >> 8) & 0xff, seed % 5000);
      text += line;
    }
    text.resize(LogUploader::kChunkBytes);
    return text;
  }();
  return chunk;
}

void PrepareLogChunk(benchmark::State& state) {
  LogUploadIdentity identity;
  identity.deviceId = "bench-device";
  identity.clientType = Dastrel::CLIENT_TYPE_PHONE;
  identity.clientVersion = "1.2.3.4";
  identity.clientId = "talvo-bench-id";
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> fields = LogUploader::ChunkFields(Chunk(), 1700000000, identity);
    std::map<std::string, std::string> form(fields.begin(), fields.end());
    std::string body = EncodeHttpPostForm(form);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(PrepareLogChunk)->UseRealTime();

void DeflateAndEncodeBlock(benchmark::State& state) {
  const std::string& chunk = Chunk();
  std::vector<unsigned char> compressed(deflateBound(nullptr, chunk.size()) + 64);
  std::vector<unsigned char> encoded;
  size_t bytes = 0;
  for (auto _ : state) {
    z_stream stream = {};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    stream.avail_in = static_cast<uInt>(chunk.size());
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    deflate(&stream, Z_FINISH);
    const size_t length = stream.total_out;
    deflateEnd(&stream);
    encoded.resize((length + 2) / 3 * 4 + 1);
    bytes = static_cast<size_t>(EVP_EncodeBlock(encoded.data(), compressed.data(), static_cast<int>(length)));
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(DeflateAndEncodeBlock)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv, {{"PrepareLogChunk", "DeflateAndEncodeBlock"}});
}
