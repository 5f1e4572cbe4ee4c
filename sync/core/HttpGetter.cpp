#include "sync/core/HttpGetter.h"

namespace quorvex {

SmartPointer<HttpGetter> HttpGetter::Create() { return SmartPointer<HttpGetter>(new HttpGetterURLFetcher()); }

SmartPointer<URLFetcher> HttpGetterURLFetcher::MakeFetcher(const std::string& url, HttpGetterMethod method,
                                                           const Fields& fields, uint32_t timeoutMs) {
  SmartPointer<URLFetcher> fetcher = URLFetcher::Create(url);
  fetcher->SetMethod(method == kGet ? "GET" : "POST");
  for (const auto& [name, value] : fields) fetcher->AddHttpPostForm(name, value);
  fetcher->SetTimeoutMS(static_cast<long>(timeoutMs));
  std::string caFile;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    caFile = m_caFile;
  }
  if (!caFile.empty()) fetcher->SetCACertificateFile(caFile);
  return fetcher;
}

HttpGetter::Result HttpGetterURLFetcher::GetData(const std::string& url, HttpGetterMethod method,
                                                 const Fields& fields, uint32_t timeoutMs) {
  SmartPointer<URLFetcher> fetcher = MakeFetcher(url, method, fields, timeoutMs);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fetcher = fetcher;
  }
  Result result;
  result.body = fetcher->Start();
  result.status = static_cast<int32_t>(fetcher->GetLastHTTPStatuCode());
  return result;
}

bool HttpGetterURLFetcher::IsTimeout() {
  SmartPointer<URLFetcher> fetcher;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    fetcher = m_fetcher;
  }
  return fetcher && fetcher->IsTimeout();
}

bool HttpGetterURLFetcher::StartWait(const std::string& url, const Fields& fields, uint32_t timeoutMs,
                                     WaitCallback callback) {
  SmartPointer<URLFetcher> fetcher = MakeFetcher(url, kPost, fields, timeoutMs);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waitCallback) return false;
    m_fetcher = fetcher;
    m_waitCallback = std::move(callback);
    m_selfWhileWaiting = this;
  }
  if (fetcher->AsyncStart(this)) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_waitCallback = nullptr;
  m_selfWhileWaiting = nullptr;
  return false;
}

void HttpGetterURLFetcher::Cancel() {
  SmartPointer<URLFetcher> fetcher;
  SmartPointer<HttpGetter> self;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    fetcher = m_fetcher;
    m_waitCallback = nullptr;
    self.swap(m_selfWhileWaiting);
  }
  if (fetcher) fetcher->AsyncCancel();
}

void HttpGetterURLFetcher::SetCACertificateFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_caFile = path;
}

void HttpGetterURLFetcher::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) {
  WaitCallback callback;
  SmartPointer<HttpGetter> self;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fetcher.get() != m_fetcher.get()) return;
    callback = std::move(m_waitCallback);
    self.swap(m_selfWhileWaiting);
  }
  if (!callback) return;
  Result result;
  result.status = static_cast<int32_t>(fetcher->GetLastHTTPStatuCode());
  result.body = content;
  callback(result, fetcher->IsTimeout());
}

}  // namespace quorvex
