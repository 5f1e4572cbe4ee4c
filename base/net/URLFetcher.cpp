#include "base/net/URLFetcher.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/net/SocketErrorCode.h"
#include "base/net/UrlParser.h"
#include "base/system/PlatformUtil.h"
#include "base/task/CompletionEvent.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/UrlConnection.h"

namespace quorvex {
namespace {

// Decodes bytes from a declared character set into UTF-8. Names are limited
// to the characters of registered charset names, so a server cannot pass
// conversion flags ("//IGNORE") to the converter.
bool ConvertToUtf8(const std::string& bytes, const std::string& charset, std::string& out) {
  if (charset.empty() || charset.size() > 64) return false;
  for (unsigned char c : charset) {
    if (!isalnum(c) && !strchr("._:+-", c)) return false;
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t used = 0;
  bool ok = true;
  // After the input, one more call writes the final shift sequence of
  // stateful encodings.
  bool flushing = false;
  while (true) {
    char* outPtr = &result[used];
    size_t outLeft = result.size() - used;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                        : iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    used = result.size() - outLeft;
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      result.resize(result.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: not text in that character set
    break;
  }
  iconv_close(cd);
  if (!ok) return false;
  result.resize(used);
  out.swap(result);
  return true;
}

// Seconds the request may stay idle: the smaller of the two time-outs that
// are set, or the default when neither is.
float TimeoutInterval(int32_t connectMs, int32_t timeoutMs) {
  int32_t ms;
  if (connectMs == 0 && timeoutMs == 0) return platform::UrlRequest::kDefaultTimeoutInterval;
  if (connectMs == 0) {
    ms = timeoutMs;
  } else if (timeoutMs == 0) {
    ms = connectMs;
  } else {
    ms = std::min(connectMs, timeoutMs);
  }
  float seconds = static_cast<float>(ms) / 1000.0f;
  return seconds > 0 ? seconds : platform::UrlRequest::kDefaultTimeoutInterval;
}

int ErrorCodeOf(const platform::UrlError& error) {
  switch (error.kind) {
    case platform::UrlError::kTimeout:
      return SocketErrorCode::ERR_TIMEOUT;
    case platform::UrlError::kSecurity:
      return SocketErrorCode::ERR_SECURITY;
    default:
      return SocketErrorCode::ERR_FAILED;
  }
}

class URLFetcherMac : public URLFetcher {
 public:
  explicit URLFetcherMac(const std::string& url) : m_url(url) {}
  ~URLFetcherMac() override {
    if (m_connection) m_connection->Cancel();
  }

  void SetMethod(const std::string& method) override { m_method = method; }
  bool AddHttpPostForm(const std::string& key, const std::string& value) override {
    m_form[key] = value;
    return true;
  }
  bool EnableUTF8TextConvertsion(bool enable) override {
    m_utf8Conversion = enable;
    return true;
  }
  void EnableRedirect(bool enable) override { m_redirect = enable; }
  void SetMaxResponseSize(uint64_t bytes) override { m_maxResponseSize = bytes; }
  void SetHostname(const std::string& hostname) override { m_hostname = hostname; }
  void AddValidCertificateHostname(const std::string& hostname) override {
    m_validHostnames.push_back(hostname);
  }
  bool SetCACertificateFile(const FileSystem::PathString& path) override {
    m_caFile = path;
    return true;
  }
  void SetExtraHttpHeaders(const std::vector<HttpHeader>& headers) override {
    m_extraHeaders = headers;
  }

  const std::string& Start() override;
  bool AsyncStart(URLFetcherCallback* callback) override;
  void AsyncCancel() override;

  bool IsError() override { return m_errorCode != 0; }
  bool IsTimeout() override { return m_errorCode == SocketErrorCode::ERR_TIMEOUT; }
  long GetErrorCode() override { return m_errorCode; }
  const std::string& GetErrorText() override { return m_errorText; }
  const std::string& GetResponseContent() override { return m_content; }
  const std::string& GetResponseMIMEType() override { return m_textEncoding; }
  void SetConnectTimeoutMS(long ms) override { m_connectTimeoutMs = static_cast<int32_t>(ms); }
  void SetTimeoutMS(long ms) override { m_timeoutMs = static_cast<int32_t>(ms); }
  long GetLastHTTPStatuCode() override { return m_status; }
  std::string GetRequestURL() override { return m_url; }

 private:
  platform::UrlRequest BuildURLRequest() const;
  std::shared_ptr<platform::UrlConnection> SetUpConnection(platform::UrlRequest request, Closure completion);
  void CollectResults(const platform::UrlConnection& connection, bool headerRule);
  // The two halves of an asynchronous run's completion: FinishRun (under
  // m_lock, unless the run was cancelled) collects the results and hands the
  // callback to DeliverResults, which calls it without m_lock.
  void FinishRun();
  void DeliverResults();

  // Configuration: set by the fetcher's user before a run starts, read when
  // it starts; nothing changes it while a run is active.
  const std::string m_url;
  std::string m_method;
  bool m_utf8Conversion = false;
  bool m_redirect = true;
  uint64_t m_maxResponseSize = kDefaultMaxResponseSize;
  int32_t m_connectTimeoutMs = 0;
  int32_t m_timeoutMs = 30000;
  std::string m_hostname;
  std::vector<std::string> m_validHostnames;
  FileSystem::PathString m_caFile;
  std::vector<HttpHeader> m_extraHeaders;
  std::map<std::string, std::string> m_form;
  // Results: written under m_lock by the run that ends (Start on its caller's
  // thread, an asynchronous run's completion on the main thread), then read by
  // the user without it, in the callback or once Start has returned.
  std::string m_content;
  std::string m_textEncoding;
  int32_t m_errorCode = 0;
  std::string m_errorText;
  int32_t m_status = 0;

  // Guards the asynchronous run, which any thread may start or cancel.
  Lock m_lock;
  std::shared_ptr<platform::UrlConnection> m_connection GUARDED_BY(m_lock);
  URLFetcherCallback* m_callback GUARDED_BY(m_lock) = nullptr;
  // The current run's FinishRun. A cancel takes it back, so a completion the
  // connection had already posted for a cancelled run ends nothing; it runs
  // under m_lock, so it cannot start before a cancel and end a later run.
  PendingClosure m_finish GUARDED_BY(m_lock){m_lock};
  // The thread running the callback outside m_lock, or none: a cancel from
  // another thread waits for it, so the callback may be freed after a cancel.
  // Under m_deliveryMutex, with the callback FinishRun handed over.
  std::mutex m_deliveryMutex;
  std::condition_variable m_deliveryDone;
  std::thread::id m_deliveringThread;
  URLFetcherCallback* m_delivery = nullptr;
};

}  // namespace

std::string EncodeHttpPostForm(const std::map<std::string, std::string>& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += UrlEncode(key);
    body += '=';
    body += UrlEncode(value);
  }
  return body;
}

namespace {

platform::UrlRequest URLFetcherMac::BuildURLRequest() const {
  platform::UrlRequest request;
  request.url = m_url;
  request.timeoutInterval = TimeoutInterval(m_connectTimeoutMs, m_timeoutMs);
  if (!m_form.empty()) {
    std::string body = EncodeHttpPostForm(m_form);
    request.method = "POST";
    char length[32];
    snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(body.size()));
    request.SetHeader("Content-Length", length);
    request.SetHeader("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(body);
    request.hasBody = true;
  } else {
    request.method = "GET";
  }
  if (!m_method.empty()) request.method = m_method;
  if (!m_hostname.empty() && UrlParser(m_url).GetScheme() != "https") {
    request.SetHeader("Host", m_hostname);
  }
  for (const HttpHeader& header : m_extraHeaders) request.SetHeader(header.field, header.value);
  return request;
}

std::shared_ptr<platform::UrlConnection> URLFetcherMac::SetUpConnection(platform::UrlRequest request,
                                                                       Closure completion) {
  auto connection = std::make_shared<platform::UrlConnection>();
  connection->request = std::move(request);
  connection->SetCompletion(std::move(completion));
  connection->disableRedirect = !m_redirect;
  connection->maxResponseSize = m_maxResponseSize;
  if (!m_hostname.empty()) {
    connection->hostnames.push_back(m_hostname);
    connection->hostnames.insert(connection->hostnames.end(), m_validHostnames.begin(),
                                 m_validHostnames.end());
  }
  if (!m_caFile.empty()) connection->caFile = m_caFile.GetString();
  return connection;
}

void URLFetcherMac::CollectResults(const platform::UrlConnection& connection, bool headerRule) {
  if (connection.isBadCertificate) {
    m_errorCode = SocketErrorCode::ERR_SECURITY;
    m_errorText = "Bad Certificate";
  } else if (connection.hasError) {
    m_errorCode = ErrorCodeOf(connection.error);
    m_errorText = connection.error.description;
  } else {
    m_errorCode = SocketErrorCode::ERR_OK;
    m_errorText.clear();
  }

  m_textEncoding = connection.hasResponse ? connection.response.textEncodingName : "";

  if (headerRule) {
    if (!connection.hasResponse || connection.response.headerFields.empty()) {
      // A time-out or a refused certificate stays what it was: a blocking
      // caller must be able to tell them from a dropped connection.
      if (m_errorCode != SocketErrorCode::ERR_TIMEOUT &&
          m_errorCode != SocketErrorCode::ERR_SECURITY) {
        m_errorCode = SocketErrorCode::ERR_DISCONNECTED;
        m_errorText = SocketErrorCode::ErrorToText(SocketErrorCode::ERR_DISCONNECTED);
      }
    } else {
      m_status = static_cast<int32_t>(connection.response.statusCode);
    }
  } else {
    m_status = connection.hasResponse ? static_cast<int32_t>(connection.response.statusCode) : 0;
  }

  if (!connection.hasData || connection.data.empty()) {
    m_content.clear();
    if (m_utf8Conversion) m_textEncoding = "UTF-8";
  } else if (!m_utf8Conversion || m_textEncoding.empty()) {
    m_content = connection.data;
  } else {
    std::string converted;
    if (ConvertToUtf8(connection.data, m_textEncoding, converted)) {
      m_content.swap(converted);
      m_textEncoding = "UTF-8";
    } else {
      m_content.clear();
      m_errorCode = SocketErrorCode::ERR_FAILED;
      m_errorText = "Convert text encoding failed.";
    }
  }
}

const std::string& URLFetcherMac::Start() {
  if (platform::RunLoop::IsMainThread()) {
    // The answer is delivered through the main thread, which would be blocked.
    DebugStringPrintf("ERROR: URLFetcher::Start refused on the main thread (%s).", m_url.c_str());
    ScopeLocker locker(m_lock);
    m_errorCode = SocketErrorCode::ERR_FAILED;
    m_errorText = "Synchronous fetch refused on the main thread.";
    m_content.clear();
    return m_content;
  }

  platform::UrlRequest request = BuildURLRequest();
  // A time-out of 0 waits as long as the request itself may take.
  uint32_t waitMs = m_timeoutMs > 0
                        ? static_cast<uint32_t>(m_timeoutMs)
                        : static_cast<uint32_t>(request.timeoutInterval * 1000.0f);
  SmartPointer<CompletionEvent> event(new CompletionEvent);
  std::shared_ptr<platform::UrlConnection> connection = SetUpConnection(
      std::move(request), BindSmart(event, &CompletionEvent::Set));

  bool completed = connection->Start(waitMs) && event->WaitForTimeout(waitMs);

  ScopeLocker locker(m_lock);
  if (!completed) {
    connection->Cancel();
    m_errorCode = SocketErrorCode::ERR_TIMEOUT;
    m_errorText = "Timeout";
    m_content.clear();
    if (m_utf8Conversion) m_textEncoding = "UTF-8";
    return m_content;
  }
  CollectResults(*connection, true);
  return m_content;
}

bool URLFetcherMac::AsyncStart(URLFetcherCallback* callback) {
  ScopeLocker locker(m_lock);
  if (m_connection) return false;
  m_callback = callback;
  // The connection holds the fetcher until its completion has run or it is
  // cancelled; the pending half holds nothing.
  m_connection = SetUpConnection(BuildURLRequest(),
                                 [self = SmartPointer<URLFetcherMac>(this),
                                  finish = m_finish.Wrap([this] { FinishRun(); })]() mutable {
                                   finish();
                                   self->DeliverResults();
                                 });
  m_connection->AsyncStart();
  return true;
}

void URLFetcherMac::FinishRun() {
  ScopeLocker locker(m_lock);
  std::shared_ptr<platform::UrlConnection> connection = std::move(m_connection);
  if (!connection) return;
  CollectResults(*connection, false);
  connection.reset();
  URLFetcherCallback* callback = std::exchange(m_callback, nullptr);
  if (!callback) return;
  std::lock_guard<std::mutex> delivery(m_deliveryMutex);
  m_deliveringThread = std::this_thread::get_id();
  m_delivery = callback;
}

void URLFetcherMac::DeliverResults() {
  URLFetcherCallback* callback;
  {
    std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    callback = std::exchange(m_delivery, nullptr);
  }
  if (!callback) return;
  // Called without m_lock: callbacks take their own locks, which callers may
  // hold around AsyncStart, so holding both here would invert the order.
  callback->OnURLFetchCompleted(SmartPointer<URLFetcher>(this), m_content);
  {
    std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    m_deliveringThread = std::thread::id();
  }
  m_deliveryDone.notify_all();
}

void URLFetcherMac::AsyncCancel() {
  {
    ScopeLocker locker(m_lock);
    m_callback = nullptr;
    m_finish.Cancel();
    if (m_connection) {
      std::shared_ptr<platform::UrlConnection> connection = std::move(m_connection);
      connection->Cancel();
    }
  }
  // A callback already running on another thread ends before this returns;
  // one running on this thread is the caller itself.
  std::unique_lock<std::mutex> delivery(m_deliveryMutex);
  m_deliveryDone.wait(delivery, [&] {
    return m_deliveringThread == std::thread::id() || m_deliveringThread == std::this_thread::get_id();
  });
}

}  // namespace

SmartPointer<URLFetcher> URLFetcher::Create(const std::string& url) {
  return SmartPointer<URLFetcher>(new URLFetcherMac(url));
}

}  // namespace quorvex
