// The engine's credential load through the client library's store, and an
// HTTP-authentication cache look-up, against the secret store finding the
// same item. A slot in use is answered from the store's cache; a slot never
// saved costs one secret-store search; a cached HTTP login costs one.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "clientlib/ZRBrowserAuthCache.h"
#include "clientlib/ZRCredentialStore.h"
#include "platform/security/SecretStore.h"
#include "testing/fakes/TempDir.h"

namespace {

// Each benchmark builds its own Fixture, a temporary directory whose file-backed secret store
// holds 100 generic items, then times one look-up in a loop. The benchmarks come in pairs, the
// client library's path and a direct FindGeneric for a matching item, so the ratios printed by
// main show what the layer above the store adds. Members initialise in declaration order: dir must
// come first because file takes its path, and file must precede store, which is built on it.
// Destruction runs the other way, so the directory goes last.
struct Fixture {
  testing_support::TempDir dir;
  std::shared_ptr<platform::FileSecretStore> file =
      std::make_shared<platform::FileSecretStore>(dir.path() + "/secrets.plist");
  talvo::ZRCredentialStore store{file};

  Fixture() {
    for (int i = 0; i < 100; ++i) {
      file->AddGeneric({"_quorvex_password_" + std::to_string(i), "", "", std::string(40, 'p')});
    }
  }
};

void BM_CredentialLoad(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.store.LoadCredential("_quorvex_password_42"));
}

// The fixture saves only _quorvex_password_0 to _quorvex_password_99, so this name is absent and
// every iteration takes the miss path.
void BM_CredentialLoadNeverSaved(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.store.LoadCredential("_quorvex_download_dropbox"));
}

void BM_SecretStoreFind(benchmark::State& state) {
  Fixture f;
  // Declared outside the loop so that constructing and destroying the item is not timed.
  platform::GenericSecret item;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.file->FindGeneric("_quorvex_password_42", &item));
    benchmark::DoNotOptimize(item.data.data());
  }
}

void BM_SecretStoreFindMissing(benchmark::State& state) {
  Fixture f;
  platform::GenericSecret item;
  for (auto _ : state) benchmark::DoNotOptimize(f.file->FindGeneric("_quorvex_download_dropbox", &item));
}

void BM_AuthCacheQuery(benchmark::State& state) {
  Fixture f;
  talvo::ZRBrowserAuthCache cache(f.dir.path() + "/Documents/.browserAuthCache", f.file);
  cache.SetSavePasswordEnabledQuery([] { return true; });
  cache.SetCredential("alice", std::string(40, 'p'), "a.example", "Realm");
  std::string user, password;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Query("a.example", "Realm", &user, &password));
    benchmark::DoNotOptimize(password.data());
  }
}

void BM_SecretStoreFindAuthItem(benchmark::State& state) {
  Fixture f;
  // The key joins host and realm with a tab. Host, realm and the 40-character secret are those
  // BM_AuthCacheQuery uses, so both benchmarks look for equivalent data.
  f.file->AddGeneric({"_talvo_http_auth_a.example\tRealm", "", "", std::string(40, 'p')});
  platform::GenericSecret item;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.file->FindGeneric("_talvo_http_auth_a.example\tRealm", &item));
    benchmark::DoNotOptimize(item.data.data());
  }
}

BENCHMARK(BM_CredentialLoad);
BENCHMARK(BM_CredentialLoadNeverSaved);
BENCHMARK(BM_SecretStoreFind);
BENCHMARK(BM_SecretStoreFindMissing);
BENCHMARK(BM_AuthCacheQuery);
BENCHMARK(BM_SecretStoreFindAuthItem);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios come from results the reporter gathered during the run, so these calls must follow
  // RunSpecifiedBenchmarks.
  reporter.PrintRatio("BM_CredentialLoad", "BM_SecretStoreFind");
  reporter.PrintRatio("BM_CredentialLoadNeverSaved", "BM_SecretStoreFindMissing");
  reporter.PrintRatio("BM_AuthCacheQuery", "BM_SecretStoreFindAuthItem");
  benchmark::Shutdown();
  return 0;
}
