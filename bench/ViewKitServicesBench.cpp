// The view kit's services: a proxy query for a URL whose PAC script is
// cached (answered by the helper process) against libpacparser's
// pacparser_find_proxy called in-process on the same script; and a secret
// store lookup against reading the same item straight from its file.
#include <benchmark/benchmark.h>
#include <pacparser.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bench/BenchRatio.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/ProxyService.h"
#include "platform/security/SecretStore.h"
#include "testing/fakes/TempDir.h"

namespace {

const char* const kScript = R"(function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".intranet.example")) return "DIRECT";
  if (shExpMatch(url, "https://*")) return "HTTPS secure.example:443; DIRECT";
  return "PROXY proxy.example:3128; DIRECT";
})";
const char* const kUrl = "http://www.example.com/some/page.html";

void BM_ProxyQueryWithCachedPac(benchmark::State& state) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/proxy.pac";
  platform::WriteFileAtomically(path, kScript);
  platform::ProxySettings settings;
  settings.pacUrl = "file://" + path;
  auto service = std::make_shared<platform::SystemProxyService>(settings);
  service->Prefetch();
  size_t entries = 0;
  for (auto _ : state) {
    auto list = service->ProxiesForUrl(kUrl);
    auto resolved = service->RunPac(list->front(), kUrl);
    entries += resolved ? resolved->size() : 0;
  }
  if (entries != 2 * size_t(state.iterations())) state.SkipWithError("unexpected answer");
}
BENCHMARK(BM_ProxyQueryWithCachedPac)->UseRealTime();

void BM_PacparserFindProxy(benchmark::State& state) {
  pacparser_init();
  pacparser_parse_pac_string(kScript);
  size_t length = 0;
  for (auto _ : state) {
    const char* answer = pacparser_find_proxy(kUrl, "www.example.com");
    length += answer ? strlen(answer) : 0;
  }
  benchmark::DoNotOptimize(length);
  pacparser_cleanup();
}
BENCHMARK(BM_PacparserFindProxy)->UseRealTime();

constexpr int kItems = 100;
std::string AccountOf(int i) { return "_quorvex_password_site" + std::to_string(i); }

void BM_SecretStoreFind(benchmark::State& state) {
  testing_support::TempDir dir;
  platform::FileSecretStore store(dir.path() + "/secrets.plist");
  for (int i = 0; i < kItems; ++i) store.AddGeneric({AccountOf(i), "", "", "secret" + std::to_string(i)});
  std::string account = AccountOf(kItems / 2);
  size_t found = 0;
  for (auto _ : state) {
    platform::GenericSecret item;
    if (store.FindGeneric(account, &item) == platform::SecretStatus::kOk) found += item.data.size();
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_SecretStoreFind)->UseRealTime();

void BM_ReadItemFromFile(benchmark::State& state) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/secrets.plist";
  {
    platform::FileSecretStore store(path);
    for (int i = 0; i < kItems; ++i) store.AddGeneric({AccountOf(i), "", "", "secret" + std::to_string(i)});
  }
  std::string account = AccountOf(kItems / 2);
  size_t found = 0;
  // The file is a header line, then one record per item: a 4-byte mark,
  // the payload's length (4 bytes, little-endian), 8 checksum bytes and a
  // binary property list of the item. The reference walks the records and
  // parses each until the account matches, trusting the checksums.
  constexpr size_t kHead = 4 + 4 + 8;
  for (auto _ : state) {
    auto bytes = platform::ReadWholeFile(path);
    if (!bytes) return state.SkipWithError("the store's file did not read");
    const std::string_view file(*bytes);
    size_t pos = file.find('\n');
    bool hit = false;
    for (pos = pos == std::string_view::npos ? file.size() : pos + 1; !hit && file.size() - pos >= kHead;) {
      uint32_t length = 0;
      for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(file[pos + 4 + i]);
      if (length > file.size() - pos - kHead) break;
      auto item = platform::PropertyList::Parse(file.substr(pos + kHead, length));
      pos += kHead + length;
      const platform::Dictionary* dict = item ? item->DictionaryPtr() : nullptr;
      const std::string* name = dict ? dict->Get("account").StringPtr() : nullptr;
      if (name && *name == account) {
        found += dict->Get("data").Get<platform::Bytes>().value_or(platform::Bytes()).size();
        hit = true;
      }
    }
    if (!hit) return state.SkipWithError("the item was not in the store's file");
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_ReadItemFromFile)->UseRealTime();

}  // namespace

// libpacparser 1.3 keeps the escaped copy of each URL it is asked about; the
// reference loop's leak checker is told to ignore exactly that.
extern "C" const char* __lsan_default_suppressions() { return "leak:pacparser_find_proxy\n"; }

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_ProxyQueryWithCachedPac", "BM_PacparserFindProxy"},
                                           {"BM_SecretStoreFind", "BM_ReadItemFromFile"}});
}
