// The client's log, dispatch reply reading and registry saving against the
// plain work each one stands on:
//   LogChannel::Printf from four threads  vs  snprintf of the line + a list push
//   GDQuery::ParseReply of a 64-address reply  vs  splitting it on blanks
//   ZEVManager::SaveToStorage (200 cached, 32 used)  vs  fwrite of the same bytes
#include <benchmark/benchmark.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "bench/BenchRatio.h"
#include "client/session/GDQuery.h"
#include "client/session/LogManager.h"
#include "client/session/MonotonicStamp.h"
#include "client/session/ZEVManager.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Log.h"
#include "testing/fakes/TempDir.h"

using namespace quorvex;

namespace {

// Each of the four threads has its own counter, but all print to the same named channel, so any
// contention on it is part of the result.
void LogChannelPrintf(benchmark::State& state) {
  LogChannel* channel = LogManager::Instance()->Channel("session");
  int i = 0;
  for (auto _ : state) channel->Printf("connect attempt %d to %s took %d ms", ++i, "10.1.2.3", 42);
}
BENCHMARK(LogChannelPrintf)->Threads(4)->UseRealTime();

// Shared by the four threads of SnprintfAndPush, which makes them contend for one list.
std::mutex g_referenceMutex;
std::list<std::string> g_referenceLines;

void SnprintfAndPush(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    char line[1024];
    // The time prefix is made of constants, so the reference pays for formatting but reads no
    // clock. The line is built before the lock is taken.
    snprintf(line, sizeof line, "%02d:%02d:%02d.%03d [%s] connect attempt %d to %s took %d ms", 0,
             0, 1, 234, "session", ++i, "10.1.2.3", 42);
    std::lock_guard<std::mutex> guard(g_referenceMutex);
    g_referenceLines.emplace_back(line);
    // Keeps the list from growing with the iteration count; the cost of clearing is spread over
    // 256 pushes.
    if (g_referenceLines.size() >= 256) g_referenceLines.clear();
  }
}
BENCHMARK(SnprintfAndPush)->Threads(4)->UseRealTime();

std::string Reply64() {
  std::string body;
  for (int i = 0; i < 64; ++i) {
    body += "10." + std::to_string(i / 200) + "." + std::to_string(i % 200) + "." +
            std::to_string(1 + i % 250) + (i == 63 ? "\n" : " ");
  }
  body += "ZEV_PDC=east;GD_DC=west;min_version=4.0;suggest_version=5.0\n";
  return body;
}

void ParseReply64(benchmark::State& state) {
  const std::string body = Reply64();
  for (auto _ : state) {
    GDQuery::Reply reply = GDQuery::ParseReply(body, 0, &GDQuery::NumericIPv4);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(ParseReply64);

void PlainSplit64(benchmark::State& state) {
  const std::string body = Reply64();
  for (auto _ : state) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Runs one step past the end so that a last piece without a separator would still be stored.
    // Empty pieces are dropped, so this body yields 64 + 4 = 68 strings.
    for (size_t i = 0; i <= body.size(); ++i) {
      if (i == body.size() || body[i] == ' ' || body[i] == '\n' || body[i] == ';') {
        if (i > start) pieces.push_back(body.substr(start, i - start));
        start = i + 1;
      }
    }
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(PlainSplit64);

void FillRegistry() {
  ZEVManager* zev = ZEVManager::Instance();
  int64_t t = WallClockMillis();
  ZEVManager::ZEVList cached;
  for (int i = 0; i < 200; ++i) {
    cached.push_back(SmartPointer<ZEVManager::ZEVInfo>(new ZEVManager::ZEVInfo(
        HostAddr("10.7." + std::to_string(i / 100) + "." + std::to_string(i % 100), 443),
        "dc" + std::to_string(i % 5), t, t + i)));
  }
  zev->AddZEV(cached);
  for (int i = 0; i < 32; ++i) {
    zev->AddUsedZEV(SmartPointer<ZEVManager::ZEVInfo>(
        new ZEVManager::ZEVInfo(HostAddr("10.8.0." + std::to_string(i), 443), "dc0", t, t)));
  }
}

void ZEVSaveToStorage(benchmark::State& state) {
  ZEVManager* zev = ZEVManager::Instance();
  for (auto _ : state) benchmark::DoNotOptimize(zev->SaveToStorage());
}
BENCHMARK(ZEVSaveToStorage)->UseRealTime();

void FwriteSameBytes(benchmark::State& state) {
  std::string content;
  // Needs the registry file to exist already, so this benchmark is registered after
  // ZEVSaveToStorage, which saves it. The bytes counter below shows how much was really loaded.
  FileSystem::Instance()->LoadFromFile(ZEVManager::StoragePath(), content);
  std::string path = ZEVManager::StoragePath().GetString() + ".reference";
  for (auto _ : state) {
    FILE* file = fopen(path.c_str(), "w");
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
  }
  state.counters["bytes"] = static_cast<double>(content.size());
}
BENCHMARK(FwriteSameBytes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  testing_support::TempDir root;
  // Set before FillRegistry first touches the registry, so that its storage path resolves inside
  // the temporary directory.
  platform::SetAppDataRootForTesting(root.path());
  // Lines go nowhere: the debug sink is not what is measured.
  platform::SetLogHook([](std::string_view) {});
  FillRegistry();
  int result = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"LogChannelPrintf/real_time/threads:4", "SnprintfAndPush/real_time/threads:4"},
       {"ParseReply64", "PlainSplit64"},
       {"ZEVSaveToStorage", "FwriteSameBytes"}});
  // The singletons are reset while the root still points at the temporary directory, which lives
  // until main returns.
  ZEVManager::ResetForTesting();
  LogManager::ResetForTesting();
  platform::SetAppDataRootForTesting("");
  return result;
}
