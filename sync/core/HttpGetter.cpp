/*
 * Runs form requests over URLFetcher, either blocking in GetData or asynchronously through
 * StartWait, whose answer comes in through OnURLFetchCompleted. Both paths build their fetcher in
 * MakeFetcher and turn its outcome into a Result in ResultOf. The mutex guards the current
 * fetcher, the pending callback and the self reference, and it is released before a request is
 * started, cancelled or answered. Cancel and completion each take the callback under that lock, so
 * whichever gets there first decides whether the caller hears back.
 */
#include "sync/core/HttpGetter.h"

#include "base/system/PlatformUtil.h"

namespace quorvex {

SmartPointer<HttpGetter> HttpGetter::Create() { return SmartPointer<HttpGetter>(new HttpGetterURLFetcher()); }

SmartPointer<URLFetcher> HttpGetterURLFetcher::MakeFetcher(const std::string& url, HttpGetterMethod method,
                                                           const Fields& fields, uint32_t timeoutMs,
                                                           uint64_t maxBodyBytes) {
  SmartPointer<URLFetcher> fetcher = URLFetcher::Create(url);
  fetcher->SetMethod(method == kGet ? "GET" : "POST");
  for (const auto& [name, value] : fields) fetcher->AddHttpPostForm(name, value);
  fetcher->SetTimeoutMS(static_cast<long>(timeoutMs));
  fetcher->SetMaxResponseSize(maxBodyBytes);
  std::string caFile;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    caFile = m_caFile;
  }
  if (!caFile.empty()) fetcher->SetCACertificateFile(caFile);
  return fetcher;
}

HttpGetter::Result HttpGetterURLFetcher::ResultOf(URLFetcher* fetcher, const std::string& body,
                                                  uint64_t maxBodyBytes) {
  Result result;
  result.body = body;
  result.status = static_cast<int32_t>(fetcher->GetLastHTTPStatuCode());
  // A body past the bound ends the fetch like a dropped connection.
  if (fetcher->IsError() && !fetcher->IsTimeout()) {
    DebugStringPrintf("HttpGetter: %s failed (%s); a body over %llu bytes is refused.",
                      fetcher->GetRequestURL().c_str(), fetcher->GetErrorText().c_str(),
                      static_cast<unsigned long long>(maxBodyBytes));
  }
  return result;
}

HttpGetter::Result HttpGetterURLFetcher::GetData(const std::string& url, HttpGetterMethod method,
                                                 const Fields& fields, uint32_t timeoutMs, uint64_t maxBodyBytes) {
  SmartPointer<URLFetcher> fetcher = MakeFetcher(url, method, fields, timeoutMs, maxBodyBytes);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Published before the blocking start, so that Cancel and IsTimeout on other threads can reach
    // the running request.
    m_fetcher = fetcher;
  }
  Result result = ResultOf(fetcher.get(), fetcher->Start(), maxBodyBytes);
  // The fetcher's copy of the body goes now, not at the next request.
  std::lock_guard<std::mutex> lock(m_mutex);
  // Another request may have replaced m_fetcher meanwhile; its fetcher must stay in place.
  if (m_fetcher.get() == fetcher.get()) {
    // Saved before the fetcher is dropped, because IsTimeout falls back on it once no fetcher is
    // held.
    m_lastTimedOut = fetcher->IsTimeout();
    m_fetcher = nullptr;
  }
  return result;
}

bool HttpGetterURLFetcher::IsTimeout() {
  SmartPointer<URLFetcher> fetcher;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_fetcher) return m_lastTimedOut;
    fetcher = m_fetcher;
  }
  return fetcher->IsTimeout();
}

bool HttpGetterURLFetcher::StartWait(const std::string& url, const Fields& fields, uint32_t timeoutMs,
                                     uint64_t maxBodyBytes, WaitCallback callback) {
  SmartPointer<URLFetcher> fetcher = MakeFetcher(url, kPost, fields, timeoutMs, maxBodyBytes);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A pending callback marks a running wait. The second one is refused before any member
    // changes, so the first goes on undisturbed.
    if (m_waitCallback) return false;
    m_fetcher = fetcher;
    m_waitCallback = std::move(callback);
    m_waitMaxBodyBytes = maxBodyBytes;
    // The object holds itself while the wait runs; completion, Cancel and a failed start each give
    // this reference up.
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
    // Moved into a local that outlives the lock scope: if this is the last reference, the object
    // dies after the mutex is unlocked.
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
  uint64_t maxBodyBytes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An answer from a replaced fetcher must not use up the newer request's callback.
    if (fetcher.get() != m_fetcher.get()) return;
    callback = std::move(m_waitCallback);
    self.swap(m_selfWhileWaiting);
    maxBodyBytes = m_waitMaxBodyBytes;
  }
  if (!callback) return;
  // The mutex is free here, so the callback can use this getter again without locking itself out.
  callback(ResultOf(fetcher.get(), content, maxBodyBytes), fetcher->IsTimeout());
}

}  // namespace quorvex
