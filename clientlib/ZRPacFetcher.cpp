/*
 * Turns a PAC script address into a single fetch whose callback gets the body or no value. The
 * callable from Make builds a request on the asking thread and posts its start to the main loop.
 * From there the request owns itself until Finish, where every outcome ends.
 */
#include "clientlib/ZRPacFetcher.h"

#include <memory>
#include <utility>

#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "platform/foundation/RunLoop.h"

namespace talvo {

namespace {

// One script's fetch; holds itself (and its fetcher) until the answer came.
class PacRequest final : public quorvex::SmartObjectBase, public quorvex::URLFetcherCallback {
 public:
  PacRequest(std::string url, std::string caCertFile,
             platform::Callback<void(std::optional<std::string>)> done)
      : m_url(std::move(url)), m_caCertFile(std::move(caCertFile)), m_done(std::move(done)) {}

  void Start() {
    // The posted lambda drops its reference once Start returns, so this one keeps the request
    // alive during the fetch. Finish breaks the cycle.
    m_self = quorvex::SmartPointer<PacRequest>(this);
    m_fetcher = quorvex::URLFetcher::Create(m_url);
    if (!m_fetcher) return Finish(std::nullopt);
    m_fetcher->SetMaxResponseSize(ZRPacFetcher::kMaxScriptBytes);
    m_fetcher->SetConnectTimeoutMS(ZRPacFetcher::kTimeoutMs);
    m_fetcher->SetTimeoutMS(ZRPacFetcher::kTimeoutMs);
    if (!m_caCertFile.empty()) m_fetcher->SetCACertificateFile(m_caCertFile);
    if (!m_fetcher->AsyncStart(this)) Finish(std::nullopt);
  }

  void OnURLFetchCompleted(quorvex::SmartPointer<quorvex::URLFetcher> fetcher, const std::string& content) override {
    // A 200 answer with an empty body still delivers an empty string, which is distinct from the
    // missing value of a failure.
    const bool ok = !fetcher->IsError() && fetcher->GetLastHTTPStatuCode() == 200;
    Finish(ok ? std::optional<std::string>(content) : std::nullopt);
  }

 private:
  void Finish(std::optional<std::string> body) {
    auto done = std::move(m_done);
    // Taking the self reference into a local keeps the object alive until the callback has
    // returned; clearing the member outright could destroy it in the middle of this method.
    quorvex::SmartPointer<PacRequest> self = std::move(m_self);
    m_fetcher = nullptr;
    if (done) done(std::move(body));
  }

  const std::string m_url;
  const std::string m_caCertFile;
  platform::Callback<void(std::optional<std::string>)> m_done;
  quorvex::SmartPointer<quorvex::URLFetcher> m_fetcher;
  quorvex::SmartPointer<PacRequest> m_self;
};

}  // namespace

platform::PacFetcher ZRPacFetcher::Make(std::string caCertFile) {
  return [caCertFile](const std::string& url, platform::Callback<void(std::optional<std::string>)> done) {
    auto request = quorvex::SmartPointer<PacRequest>(new PacRequest(url, caCertFile, std::move(done)));
    platform::RunLoop::Main().Post([request] { request->Start(); });
  };
}

void ZRPacFetcher::InstallAndPrefetch(std::string caCertFile) {
  // The cast gives null for any other kind of proxy service, and then nothing is installed.
  auto service = std::dynamic_pointer_cast<platform::SystemProxyService>(platform::ProxyService::Shared());
  if (!service) return;
  // Set before Prefetch so that the first fetch already goes through it.
  service->SetPacFetcher(Make(std::move(caCertFile)));
  service->Prefetch();
}

void ZRPacFetcher::Prefetch() {
  if (auto service = std::dynamic_pointer_cast<platform::SystemProxyService>(platform::ProxyService::Shared())) {
    service->Prefetch();
  }
}

}  // namespace talvo
