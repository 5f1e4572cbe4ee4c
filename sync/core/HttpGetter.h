#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "base/task/Closure.h"

namespace quorvex {

// A small wrapper over URLFetcher for form requests to the sync servers.
// GetData blocks the calling thread (never the main thread, which delivers
// the answer). StartWait runs one request without blocking and can be
// cancelled from any thread. One request at a time per getter; reference
// counted, kept alive by its owner and by a running wait.
class HttpGetter : public SmartObjectBase {
 public:
  enum HttpGetterMethod { kGet = 0, kPost = 1 };
  struct Result {
    int32_t status = 0;  // 0: no answer arrived
    std::string body;
  };
  using Fields = std::map<std::string, std::string>;
  using WaitCallback = Callback<void(const Result& result, bool timedOut)>;

  static SmartPointer<HttpGetter> Create();

  // A body longer than maxBodyBytes is not kept: the request then fails as
  // if unanswered (status 0, no body), with one log line.
  virtual Result GetData(const std::string& url, HttpGetterMethod method, const Fields& fields,
                         uint32_t timeoutMs, uint64_t maxBodyBytes) = 0;
  virtual bool IsTimeout() = 0;
  // The answer arrives on the main thread; a cancelled wait never calls back.
  virtual bool StartWait(const std::string& url, const Fields& fields, uint32_t timeoutMs,
                         uint64_t maxBodyBytes, WaitCallback callback) = 0;
  virtual void Cancel() = 0;
  // A DER certificate that becomes the only trust anchor for HTTPS.
  virtual void SetCACertificateFile(const std::string& path) = 0;
};

class HttpGetterURLFetcher : public HttpGetter, public URLFetcherCallback {
 public:
  Result GetData(const std::string& url, HttpGetterMethod method, const Fields& fields,
                 uint32_t timeoutMs, uint64_t maxBodyBytes) override;
  bool IsTimeout() override;
  bool StartWait(const std::string& url, const Fields& fields, uint32_t timeoutMs,
                 uint64_t maxBodyBytes, WaitCallback callback) override;
  void Cancel() override;
  void SetCACertificateFile(const std::string& path) override;

  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

 private:
  SmartPointer<URLFetcher> MakeFetcher(const std::string& url, HttpGetterMethod method,
                                       const Fields& fields, uint32_t timeoutMs, uint64_t maxBodyBytes);
  // The fetch's result; a failure other than a time-out is logged.
  static Result ResultOf(URLFetcher* fetcher, const std::string& body, uint64_t maxBodyBytes);

  std::mutex m_mutex;
  std::string m_caFile;
  SmartPointer<URLFetcher> m_fetcher;  // the wait's, or a request's while it runs
  bool m_lastTimedOut = false;         // the last finished request's
  WaitCallback m_waitCallback;
  uint64_t m_waitMaxBodyBytes = 0;
  SmartPointer<HttpGetter> m_selfWhileWaiting;
};

}  // namespace quorvex
