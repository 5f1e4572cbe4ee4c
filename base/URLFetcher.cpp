/*
 * Fetches a URL over HTTP or HTTPS with curl, either blocking a background thread or reporting to
 * a callback. A fetcher copies its settings into a connection object, which is started on the main
 * thread; there one driver runs all transfers on the run loop and feeds heads, body bytes and the
 * outcome back into the connection. The end of a transfer posts a completion task, and only after
 * it has run are the results copied into the fetcher. Timeouts, cancellation and completion
 * compete for that one task, so a mutex decides who takes it.
 */
#include "base/URLFetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/CompletionEvent.h"
#include "base/Lock.h"
#include "base/PlatformUtil.h"
#include "base/RunnableMethod.h"
#include "base/SocketErrorCode.h"
#include "base/TaskRunner.h"
#include "base/UrlParser.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

namespace quorvex {
namespace {

// Request time-out when neither time-out is set, in seconds.
constexpr float kDefaultTimeoutInterval = 60.0f;
// Past this many hops curl ends the transfer with an error that MapCurlError turns into
// ERR_FAILED.
constexpr long kMaxRedirects = 16;

// Counts completions handed to the main runner by all fetchers of the process. Nothing is ordered
// by it, so relaxed access is enough.
std::atomic<int> g_postedCompletions{0};

// ASCII-style comparison for header names and parameters; the length test first means the loop can
// index both strings with one counter.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 could
    // be, hence the unsigned copies.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y && tolower(x) != tolower(y)) return false;
  }
  return true;
}

// RFC 9110 token: what a method or a header field name may consist of.
bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (isalnum(c)) continue;
    // strchr also finds the terminating zero of its list, so a zero byte would pass as a token
    // character without the second test.
    if (!strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// A header value must not end the line it is written on.
bool IsValidHeaderValue(const std::string& value) {
  // The explicit length 3 keeps the zero byte in the search set; built from the literal alone, the
  // string would end after the line feed.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// True for a plain IPv4 or IPv6 address. VerifyChain needs the difference because certificates
// list addresses and host names in separate entries. The buffer has the size of the larger, IPv6
// form, and its content is not used.
bool IsIpLiteral(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Strips spaces and tabs at both ends; text made of nothing else gives an empty string.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The charset parameter of a Content-Type value; empty when there is none.
std::string CharsetOf(const std::string& contentType) {
  size_t pos = contentType.find(';');
  while (pos != std::string::npos) {
    // Walks the parameters between semicolons. For text/html; charset="UTF-8" the piece after the
    // semicolon splits at '=' into the name charset and a quoted value, and the result is UTF-8
    // without quotes.
    size_t next = contentType.find(';', pos + 1);
    std::string param =
        contentType.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    size_t eq = param.find('=');
    if (eq != std::string::npos && EqualsIgnoreCase(Trim(param.substr(0, eq)), "charset")) {
      std::string value = Trim(param.substr(eq + 1));
      // The size test keeps a value that is a single quote character from counting as both the
      // opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    pos = next;
  }
  return "";
}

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
  // A first guess that the loop may double: 10 input bytes start with room for 36. The constant
  // part keeps the buffer non-empty for empty input, so doubling has something to grow from and
  // indexing the first byte is valid.
  std::string result(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t used = 0;
  bool ok = true;
  // After the input, one more call writes the final shift sequence of
  // stateful encodings.
  bool flushing = false;
  while (true) {
    // Taken anew on each pass, because the resize below may have moved the buffer.
    char* outPtr = &result[used];
    size_t outLeft = result.size() - used;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                        : iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // Updated before the result is examined: a call that stops with E2BIG has already written part
    // of the output and moved the input pointer, and the next pass continues from both.
    used = result.size() - outLeft;
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      // Only the space ran out, so the same phase, converting or flushing, goes on in a larger
      // buffer.
      result.resize(result.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: not text in that character set
    break;
  }
  iconv_close(cd);
  if (!ok) return false;
  result.resize(used);
  // Reached only on success, so a failed conversion leaves the caller's string as it was.
  out.swap(result);
  return true;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Plain description of one request, filled by BuildURLRequest on the starting thread and turned
// into curl options by Configure.
struct URLRequest {
  std::string url;
  std::string method = "GET";
  HeaderList headers;  // field names compare without case
  bool hasBody = false;
  std::string body;
  float timeoutInterval = kDefaultTimeoutInterval;  // seconds

  // Replaces the value of an existing field or appends a new one, so a field appears at most once
  // and the last caller wins. A replaced field keeps the spelling and position it was first given.
  void SetHeader(const std::string& field, const std::string& value) {
    for (auto& header : headers) {
      if (EqualsIgnoreCase(header.first, field)) {
        header.second = value;
        return;
      }
    }
    headers.emplace_back(field, value);
  }
};

// One answer head. The list keeps repeated fields in the order of arrival, unlike the request's
// list.
struct URLResponse {
  long statusCode = 0;
  HeaderList headerFields;
  std::string textEncodingName;  // the declared charset; empty when none
};

// A failure of the connection, already in SocketErrorCode terms.
struct ConnectionError {
  int code = 0;
  std::string description;
};

// Seconds the request may stay idle: the smaller of the two time-outs that
// are set, or the default when neither is.
float TimeoutInterval(int32_t connectMs, int32_t timeoutMs) {
  int32_t ms;
  // Zero means not set. With 5000 and 30000 the result is 5.0 seconds; with 0 and 30000 it is
  // 30.0.
  if (connectMs == 0 && timeoutMs == 0) return kDefaultTimeoutInterval;
  if (connectMs == 0) {
    ms = timeoutMs;
  } else if (timeoutMs == 0) {
    ms = connectMs;
  } else {
    ms = std::min(connectMs, timeoutMs);
  }
  float seconds = static_cast<float>(ms) / 1000.0f;
  // A negative setting is not zero, so it gets this far and falls back to the default here.
  return seconds > 0 ? seconds : kDefaultTimeoutInterval;
}

// One request on the main thread's transfer engine and the delegate that
// collects its answer. Shared by the fetcher and the running transfer, which
// keeps it alive until the transfer has ended.
class URLConnection : public std::enable_shared_from_this<URLConnection> {
 public:
  // Covers a connection that goes away with its completion never posted; after a post or a cancel
  // the member is null and the delete does nothing.
  ~URLConnection() { delete TakeCompletionTask(); }

  // Set up on the starting thread before start.
  std::vector<std::string> hostnames;
  // Empty means the system anchors; otherwise the certificate in this file becomes the only
  // anchor.
  std::string caFile;
  bool disableRedirect = false;
  uint64_t maxResponseSize = URLFetcher::kDefaultMaxResponseSize;
  URLRequest request;

  // Written on the main thread by the transfer; read once the completion ran.
  bool hasResponse = false;
  // Holds the latest head delivered: a followed redirect is overwritten by the answer after it,
  // while with redirects disabled the redirect answer itself stays.
  URLResponse response;
  bool hasData = false;
  std::string data;
  bool hasError = false;
  ConnectionError error;
  bool isBadCertificate = false;

  // Main thread only: the running transfer (0 when none).
  uint64_t transferId = 0;

  // Takes ownership of the task. It must be set before the start, since a transfer that fails at
  // once looks for it straight away.
  void SetCompletionTask(TaskRunner::Task* task) {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    m_completionTask = task;
  }

  // Starts the transfer on the main thread and waits at most waitMs until it
  // has been started; false when it was not started in time.
  bool start(uint32_t waitMs) {
    // The posted closure holds its own reference to the event, so a start that comes after the
    // wait has timed out still has a valid event to set.
    SmartPointer<CompletionEvent> started(new CompletionEvent);
    std::shared_ptr<URLConnection> self = shared_from_this();
    platform::RunLoop::Main().Post([self, started] {
      self->StartInMainThread();
      started->Set();
    });
    // Must not be reached on the main thread: the posted closure could not run while this wait
    // blocks it. The fetcher's Start refuses that case beforehand.
    return started->WaitForTimeout(waitMs);
  }

  // Returns before the transfer exists; a failure to set it up arrives through the completion like
  // any later failure.
  void asyncStart() {
    std::shared_ptr<URLConnection> self = shared_from_this();
    platform::RunLoop::Main().Post([self] { self->StartInMainThread(); });
  }

  // Deletes a completion task not yet posted, then stops the transfer. A
  // start still queued finds the connection cancelled and sends nothing.
  void cancel() {
    // Taken under the mutex, so either this call deletes the task or PostCompletion has already
    // handed it to the runner. A completion that was posted before still runs and has to be
    // recognised by its receiver.
    delete TakeCompletionTask();
    m_cancelled.store(true, std::memory_order_release);
    // The posted closure may be the last owner once the fetcher lets go, and keeps the connection
    // alive until the transfer has been stopped.
    std::shared_ptr<URLConnection> self = shared_from_this();
    if (platform::RunLoop::IsMainThread()) {
      CancelInMainThread();
    } else {
      platform::RunLoop::Main().Post([self] { self->CancelInMainThread(); });
    }
  }

  // Delegate operations, main thread.
  void DidReceiveResponse(URLResponse head) {
    response = std::move(head);
    hasResponse = true;
  }
  // Appends without a size test; OnData has compared the new total with the limit before calling.
  void DidReceiveData(const char* bytes, size_t length) {
    hasData = true;
    data.append(bytes, length);
  }
  void DidFinishLoading() { PostCompletion(); }
  // Data and head received before the failure are kept, so a failed request can still show a
  // status code and a partial body.
  void DidFail(ConnectionError failure) {
    hasError = true;
    error = std::move(failure);
    PostCompletion();
  }

 private:
  void StartInMainThread();
  void CancelInMainThread();

  // Empties the member in the same locked step that reads it, so no two callers can get the same
  // task.
  TaskRunner::Task* TakeCompletionTask() {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    TaskRunner::Task* task = m_completionTask;
    m_completionTask = nullptr;
    return task;
  }

  // Runs the completion at most once, later, as a main-thread task.
  void PostCompletion() {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    // Once the member is empty, a cancel on another thread can no longer delete a task that the
    // runner owns.
    TaskRunner::Task* task = m_completionTask;
    m_completionTask = nullptr;
    if (!task) return;
    // A refused post leaves the task with the caller, which is why the other branch deletes it.
    // Posting instead of running it here also keeps the receiver out of the driver's call stack.
    if (TaskRunner::PostTaskInMainThread(FROM_HERE, task)) {
      g_postedCompletions.fetch_add(1, std::memory_order_relaxed);
    } else {
      delete task;
    }
  }

  // Guards only the completion task below; the result fields need no lock because they are written
  // on the main thread and read after the completion ran.
  std::mutex m_taskMutex;
  TaskRunner::Task* m_completionTask = nullptr;
  std::atomic<bool> m_cancelled{false};
  // Makes a connection good for one transfer; a second start is ignored.
  bool m_started = false;  // main thread
};

// One easy handle on the driver's multi handle.
struct Transfer {
  // The easy handle is not released here. Take and the failure paths of CurlDriver::Start clean it
  // up first, because curl uses the header list without copying it and the list must outlive the
  // handle.
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (anchors) X509_STORE_free(anchors);
  }

  // Timers and cancels refer to a transfer by this number rather than by pointer, so one that
  // arrives late finds no entry instead of a dead object.
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<URLConnection> connection;
  // Names the certificate may match; empty: the URL's host, checked by curl.
  std::vector<std::string> certificateNames;
  // The CA file's certificate as the only anchor; null: the system anchors.
  X509_STORE* anchors = nullptr;
  // Both in microseconds: the permitted time without progress, and the clock reading at the last
  // sign of it.
  int64_t idleLimitUs = 0;
  int64_t lastActivityUs = 0;
  // The starting value -1 differs from any real counter, so the first progress report counts as
  // activity.
  curl_off_t lastDown = -1;
  curl_off_t lastUp = -1;
  // True from a status line to the empty line that ends the head. Header lines outside that span,
  // such as trailers after a chunked body, are ignored.
  bool inHead = false;
  // The body went past the connection's limit.
  bool tooLarge = false;
  // The "Location" of the last redirect answer.
  std::string redirectTarget;
  // The head being assembled; the connection receives a copy once it is complete.
  URLResponse head;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Reduces curl's codes to the few a caller distinguishes: success, timeout, a TLS or certificate
// problem, and everything else. Name lookup and connection failures land in the default group.
int MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return SocketErrorCode::ERR_OK;
    case CURLE_OPERATION_TIMEDOUT:
      return SocketErrorCode::ERR_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return SocketErrorCode::ERR_SECURITY;
    default:
      return SocketErrorCode::ERR_FAILED;
  }
}

// Reads a DER certificate into a store of its own. Null when the file cannot
// be read or is not one certificate.
X509_STORE* LoadAnchor(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, n);
    // The loop stops soon after 1048576 bytes instead of reading on; the size test below then
    // refuses what was collected.
    if (bytes.size() > (1u << 20)) break;  // no certificate is this large
  }
  bool readError = ferror(file) != 0;
  fclose(file);
  if (readError || bytes.empty() || bytes.size() > (1u << 20)) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (!cert) return nullptr;
  // d2i_X509 moves p past the certificate it parsed. Bytes left over mean the file holds more than
  // one certificate, or something else after it, and it is refused.
  if (p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
    X509_free(cert);
    return nullptr;
  }
  X509_STORE* store = X509_STORE_new();
  if (!store || X509_STORE_add_cert(store, cert) != 1) {
    if (store) X509_STORE_free(store);
    X509_free(cert);
    return nullptr;
  }
  // The store took its own reference in X509_STORE_add_cert, so this one is given up on success as
  // well as on failure.
  X509_free(cert);
  return store;
}

// Replaces the library's chain check: the chain must lead to the configured
// anchor (or a system anchor) and, in host-name mode, match one of the names.
int VerifyChain(X509_STORE_CTX* context, void* arg) {
  Transfer* transfer = static_cast<Transfer*>(arg);
  // The get0 calls lend their results: the leaf, the sent chain and the store still belong to the
  // library and are not freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
  X509_STORE* store = transfer->anchors ? transfer->anchors : X509_STORE_CTX_get0_store(context);
  bool hostNameMode = !transfer->certificateNames.empty();
  std::vector<std::string> names = transfer->certificateNames;
  // The single empty name makes the loop run once without a name condition.
  if (!hostNameMode) names.emplace_back();  // chain only; the URL's host is checked by curl
  int lastError = X509_V_ERR_UNSPECIFIED;
  for (const std::string& name : names) {
    // An empty name would match any certificate from the anchor.
    if (hostNameMode && name.empty()) continue;
    // Each name gets a new context, since the outcome of one verification would otherwise carry
    // over into the next.
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    if (!check) continue;
    if (!leaf || X509_STORE_CTX_init(check, store, leaf, untrusted) != 1) {
      X509_STORE_CTX_free(check);
      continue;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
    // Purpose, security level and flags of the TLS library's own check.
    X509_VERIFY_PARAM_set1(param, X509_STORE_CTX_get0_param(context));
    // The one anchor may be an intermediate: the chain must lead to it.
    if (transfer->anchors) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (!name.empty()) {
      // An address is compared with the certificate's address entries, so the host condition
      // copied from the library's parameters is cleared first; left in place, it would have to
      // match as well.
      if (IsIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
    }
    int ok = X509_verify_cert(check);
    // Read before the context is freed, as the error code lives in it.
    int error = X509_STORE_CTX_get_error(check);
    X509_STORE_CTX_free(check);
    // One matching name is enough; the rest are not tried.
    if (ok == 1) return 1;
    lastError = error;
  }
  // Every name failed: in host-name mode this is the recoverable failure
  // (wrong name, expired, unknown anchor) reported as a bad certificate.
  if (hostNameMode) transfer->connection->isBadCertificate = true;
  // Hands the last failure back to the library, which ends the handshake on the 0 below. If every
  // name was skipped, this is still the unspecified error from above.
  X509_STORE_CTX_set_error(context, lastError);
  return 0;
}

// The certificate callbacks cast curl's context to an OpenSSL type, which is only valid with that
// backend. A library that reports another name counts as unsuitable, even a related one.
bool TlsBackendIsOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && strncmp(info->ssl_version, "OpenSSL", 7) == 0;
}

// Runs every transfer on the main run loop: curl's sockets are watched with
// RunLoop::WatchFd and its timer with RunLoop::PostDelayed. Main thread only.
class CurlDriver {
 public:
  // Created by the first start on the main thread, which also initialises curl there.
  static CurlDriver& Instance() {
    static CurlDriver* driver = new CurlDriver;  // lives as long as the process
    return *driver;
  }

  void Start(const std::shared_ptr<URLConnection>& connection) {
    auto transfer = std::make_unique<Transfer>();
    // Numbers are not reused, so an idle check or cancel left over from an ended transfer cannot
    // hit a later one.
    transfer->id = m_nextId++;
    transfer->connection = connection;
    ConnectionError failure;
    // Configure may fail before or after it made the easy handle, so the handle is cleaned up only
    // if there is one. It was never added to the multi handle and needs no removal.
    if (!Configure(*transfer, failure)) {
      if (transfer->easy) curl_easy_cleanup(transfer->easy);
      connection->DidFail(std::move(failure));
      return;
    }
    // Adding moves no data yet: curl asks for a timer through OnTimer, and the first socket action
    // from the run loop starts the work. That leaves time to enter the transfer in the map below.
    CURLMcode added = curl_multi_add_handle(m_multi, transfer->easy);
    if (added != CURLM_OK) {
      curl_easy_cleanup(transfer->easy);
      connection->DidFail({SocketErrorCode::ERR_FAILED, curl_multi_strerror(added)});
      return;
    }
    // The number and the limit are copied out because the move below empties the pointer.
    uint64_t id = transfer->id;
    connection->transferId = id;
    int64_t limit = transfer->idleLimitUs;
    m_transfers[id] = std::move(transfer);
    ScheduleIdleCheck(id, limit);
  }

  // Stops a transfer without telling its delegate.
  void Cancel(uint64_t id) {
    if (m_dispatchDepth > 0) {
      // Never remove a handle from inside one of curl's own callbacks.
      platform::RunLoop::Main().Post([this, id] { Cancel(id); });
      // The posted call carries the number only; if the transfer ends first, Take finds nothing
      // and the cancel has no effect.
      return;
    }
    // Destroying the result frees the header list and the anchors and drops the driver's reference
    // to the connection. No completion is posted, which is what separates this from Finish.
    std::unique_ptr<Transfer> transfer = Take(id);
    if (transfer) transfer->connection->transferId = 0;
  }

 private:
  CurlDriver() {
    static std::once_flag once;
    // Global initialisation must come before the other curl calls that follow here.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_opensslBackend = TlsBackendIsOpenSsl();
    m_multi = curl_multi_init();
    // With these two callbacks curl never waits by itself: it names the sockets and the delay it
    // wants, and the run loop calls back through OnSocketReady and OnTimerFired.
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlDriver::OnSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlDriver::OnTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
  }

  // Turns the request into curl options. On false, failure says why and the caller reports it;
  // nothing has been sent by then. Checks that need no handle come first.
  bool Configure(Transfer& transfer, ConnectionError& failure) {
    URLConnection& connection = *transfer.connection;
    const URLRequest& request = connection.request;
    if (!connection.caFile.empty()) {
      // The transfer owns the store and releases it in its destructor, also when a later step of
      // this method fails.
      transfer.anchors = LoadAnchor(connection.caFile);
      if (!transfer.anchors) {
        DebugStringPrintf("ERROR: URLFetcher cannot load CA certificate file %s. Request refused.",
                          connection.caFile.c_str());
        failure = {SocketErrorCode::ERR_SECURITY,
                   "The CA certificate file cannot be read: " + connection.caFile};
        return false;
      }
    }
    transfer.certificateNames = connection.hostnames;
    // True when VerifyChain has to decide, because of a private anchor or a list of names. An
    // OpenSSL backend is then required, and the request is refused rather than sent with a weaker
    // check.
    bool customCheck = transfer.anchors || !transfer.certificateNames.empty();
    if (customCheck && !m_opensslBackend) {
      DebugStringPrintf("ERROR: URLFetcher cannot check certificates with this TLS library.");
      failure = {SocketErrorCode::ERR_SECURITY, "Certificate checks are not available."};
      return false;
    }
    // The method is written into the request line as it stands, so a space or line break in it
    // would change what the server reads.
    if (!IsToken(request.method)) {
      DebugStringPrintf("ERROR: URLFetcher refused an invalid HTTP method.");
      failure = {SocketErrorCode::ERR_FAILED, "Invalid HTTP method."};
      return false;
    }

    CURL* easy = curl_easy_init();
    if (!easy) {
      failure = {SocketErrorCode::ERR_FAILED, "Out of memory."};
      return false;
    }
    transfer.easy = easy;
    // Lets CheckMultiInfo get from the handle back to its transfer. The address stays valid when
    // ownership moves into the map, because only the unique_ptr moves, not the object.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    // curl writes its detailed message here, and the buffer must live as long as the handle; both
    // belong to the same transfer.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    // Keeps curl from using signals for timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure request never continues in clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     UrlParser(request.url).GetScheme() == "https" ? "https" : "http,https");
    // A declared length past the limit ends the transfer before the body.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<uint64_t>(connection.maxResponseSize, INT64_MAX)));
    // With redirects off, a 3xx answer is the final one and reaches the caller with its own status
    // and body.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, connection.disableRedirect ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);

    if (request.hasBody) {
      // The size goes first: COPYPOSTFIELDS copies at once and would otherwise measure the body up
      // to its first zero byte.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.data());
      // The post options already imply POST; only the word in the request line is exchanged, so
      // that PUT, for example, still carries the form body.
      if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // Tells curl that no body follows the head. A mere change of the method word would leave it
      // waiting for the announced bytes.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      // An explicit empty body gives the request a length of 0 instead of making curl ask its read
      // callback for data.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "");
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool hasExpect = false;
    for (const auto& [field, value] : request.headers) {
      if (!IsToken(field) || !IsValidHeaderValue(value)) {
        DebugStringPrintf("WARNING: URLFetcher dropped an invalid header field \"%s\".",
                          IsToken(field) ? field.c_str() : "?");
        // One bad field costs only itself; the request still goes out with the others.
        continue;
      }
      // The body length is always the real one: a different value would
      // let the rest of the body be read as another request.
      if (EqualsIgnoreCase(field, "Content-Length")) continue;
      if (EqualsIgnoreCase(field, "Expect")) hasExpect = true;
      // curl reads a name with nothing after the colon as an order to drop that header, and a name
      // followed by a semicolon as a header with an empty value. An empty X-Flag is therefore
      // passed as "X-Flag;".
      std::string line = value.empty() ? field + ";" : field + ": " + value;
      transfer.headers = curl_slist_append(transfer.headers, line.c_str());
    }
    // Bodies go out at once, without waiting for "100 Continue".
    if (!hasExpect) transfer.headers = curl_slist_append(transfer.headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);

    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // In host-name mode the names are checked by VerifyChain instead of the
    // URL's host (which is typically an address).
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, transfer.certificateNames.empty() ? 2L : 0L);
    // The result is kept because backends without this hook refuse the option. That matters only
    // if VerifyChain is needed; otherwise curl's own check does the work.
    CURLcode ctxResult = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlDriver::OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    if (ctxResult != CURLE_OK && customCheck) {
      failure = {SocketErrorCode::ERR_SECURITY, "Certificate checks are not available."};
      return false;
    }
    // Every request is checked on its own: no connection or TLS session made
    // under another request's trust settings is reused.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlDriver::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlDriver::OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Progress reports are off by default, and without them an upload in progress would look idle
    // to CheckIdle.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlDriver::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    // Seconds to microseconds: 30.0 becomes 30000000. The clock starts here, so name lookup and
    // connecting count as idle time until something moves.
    transfer.idleLimitUs = static_cast<int64_t>(static_cast<double>(request.timeoutInterval) * 1e6);
    transfer.lastActivityUs = platform::Clock::NowMicros();
    return true;
  }

  // Ends a transfer's life in curl and gives its remains to the caller, or null when the number is
  // no longer known. The caller still has to clear the connection's transferId.
  std::unique_ptr<Transfer> Take(uint64_t id) {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) return nullptr;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    m_transfers.erase(it);
    // curl wants a handle out of the multi handle before it is cleaned up. Both happen while the
    // transfer, with the buffers the handle points to, still exists.
    curl_multi_remove_handle(m_multi, transfer->easy);
    curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    return transfer;
  }

  // Translates curl's result into one of the two endings of a connection. The specific causes are
  // tested before the general mapping, which would hide them behind a plain write or protocol
  // error.
  void Finish(uint64_t id, CURLcode result) {
    std::unique_ptr<Transfer> transfer = Take(id);
    if (!transfer) return;
    std::shared_ptr<URLConnection> connection = transfer->connection;
    connection->transferId = 0;
    if (result == CURLE_OK) {
      connection->DidFinishLoading();
      return;
    }
    // Two ways lead here: OnData refused a chunk, or curl itself saw a declared length above the
    // limit.
    if (transfer->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      connection->DidFail({SocketErrorCode::ERR_FAILED,
                           "The response body is larger than " +
                               std::to_string(connection->maxResponseSize) + " bytes."});
      return;
    }
    // The same curl code also stands for an unsupported scheme in the first URL; a recorded
    // redirect target tells the two apart.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && !transfer->redirectTarget.empty()) {
      connection->DidFail({SocketErrorCode::ERR_SECURITY,
                           "Redirect from https to a URL that is not https refused."});
      return;
    }
    std::string description =
        transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(result);
    connection->DidFail({MapCurlError(result), description});
  }

  void ScheduleIdleCheck(uint64_t id, int64_t delayUs) {
    // Rounds up so the check does not come before the limit is reached: 1500 microseconds become 2
    // ms, not 1. Values below 1 or above the 32-bit range are brought inside it.
    int64_t ms = (delayUs + 999) / 1000;
    if (ms < 1) ms = 1;
    if (ms > UINT32_MAX) ms = UINT32_MAX;
    platform::RunLoop::Main().PostDelayed([this, id] { CheckIdle(id); },
                                          static_cast<uint32_t>(ms));
  }

  // The request time-out counts time without progress, as a request
  // time-out interval does, not the length of the whole transfer.
  void CheckIdle(uint64_t id) {
    auto it = m_transfers.find(id);
    // The transfer ended or was cancelled meanwhile, and its chain of checks stops here.
    if (it == m_transfers.end()) return;
    Transfer& transfer = *it->second;
    int64_t idle = platform::Clock::NowMicros() - transfer.lastActivityUs;
    // Activity only updates a time stamp and never touches the timer. With a limit of 30 seconds
    // and the last activity 12 seconds ago, the next check comes in 18 seconds.
    if (idle < transfer.idleLimitUs) {
      ScheduleIdleCheck(id, transfer.idleLimitUs - idle);
      return;
    }
    char text[128];
    snprintf(text, sizeof text, "The request timed out after %lld ms without progress.",
             static_cast<long long>(transfer.idleLimitUs / 1000));
    // Removing the transfer first stops curl's work on it before the failure is reported.
    std::unique_ptr<Transfer> taken = Take(id);
    taken->connection->transferId = 0;
    taken->connection->DidFail({SocketErrorCode::ERR_TIMEOUT, text});
  }

  // Collects finished transfers after each socket action. It runs outside the guarded curl call
  // because Finish removes handles, which curl does not permit inside its callbacks.
  void CheckMultiInfo() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Result and transfer are read before Finish, because the message is no longer valid once
      // its handle has been removed.
      CURLcode result = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer) Finish(transfer->id, result);
    }
  }

  void OnSocketReady(curl_socket_t socket, short revents) {
    int flags = 0;
    // A hang-up is passed on as readable, so curl reads the remaining bytes and then sees the end
    // of the stream.
    if (revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
    if (revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (revents & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
    if (revents & POLLNVAL) {
      // A closed descriptor would be reported on every pass.
      auto it = m_watches.find(socket);
      if (it != m_watches.end()) {
        platform::RunLoop::Main().UnwatchFd(it->second);
        m_watches.erase(it);
      }
    }
    int running = 0;
    // Non-zero while curl may be calling back; Cancel looks at it and postpones its work.
    ++m_dispatchDepth;
    curl_multi_socket_action(m_multi, socket, flags, &running);
    --m_dispatchDepth;
    CheckMultiInfo();
  }

  void OnTimerFired() {
    int running = 0;
    ++m_dispatchDepth;
    // This special socket value tells curl that time has passed: it starts newly added transfers
    // and handles delays that have run out.
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    --m_dispatchDepth;
    CheckMultiInfo();
  }

  // curl reports here which events it wants on a socket. A watch has a fixed event set, so a
  // change means removing the old watch and making a new one.
  static int OnSocket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    CurlDriver* driver = static_cast<CurlDriver*>(userp);
    platform::RunLoop& loop = platform::RunLoop::Main();
    auto it = driver->m_watches.find(socket);
    if (it != driver->m_watches.end()) {
      loop.UnwatchFd(it->second);
      driver->m_watches.erase(it);
    }
    // The old watch is already gone at this point, so a removal needs nothing more.
    if (what == CURL_POLL_REMOVE) return 0;
    short events = 0;
    // The value for both directions has both bits set, so the two tests cover it without a case of
    // its own.
    if (what & CURL_POLL_IN) events |= POLLIN;
    if (what & CURL_POLL_OUT) events |= POLLOUT;
    driver->m_watches[socket] = loop.WatchFd(
        socket, events, [driver, socket](short revents) { driver->OnSocketReady(socket, revents); });
    return 0;
  }

  static int OnTimer(CURLM*, long timeoutMs, void* userp) {
    CurlDriver* driver = static_cast<CurlDriver*>(userp);
    // Each call replaces the timer curl asked for before.
    driver->m_timer.Cancel();
    // A negative value asks for no timer at all, and the old one has just been cancelled.
    if (timeoutMs < 0) return 0;
    uint32_t delay = timeoutMs > static_cast<long>(UINT32_MAX) ? UINT32_MAX
                                                               : static_cast<uint32_t>(timeoutMs);
    // Even a delay of 0 goes through the run loop, since curl must not be re-entered from its own
    // timer callback.
    platform::RunLoop::Main().PostDelayed(driver->m_timer.Wrap([driver] { driver->OnTimerFired(); }),
                                          delay);
    return 0;
  }

  static void Touch(Transfer& transfer) { transfer.lastActivityUs = platform::Clock::NowMicros(); }

  // Receives one header line per call and builds the head from it. Each path returns the full
  // length, because any other value makes curl abort the transfer.
  static size_t OnHeader(char* buffer, size_t size, size_t count, void* userp) {
    Transfer& transfer = *static_cast<Transfer*>(userp);
    size_t length = size * count;
    Touch(transfer);
    std::string line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
      // A new response head (an interim, redirect or final answer).
      transfer.head = URLResponse();
      transfer.inHead = true;
      size_t space = line.find(' ');
      if (space != std::string::npos) {
        // For "HTTP/1.1 200 OK" the number after the first space gives 200; the conversion stops
        // at the next space.
        transfer.head.statusCode = strtol(line.c_str() + space + 1, nullptr, 10);
      }
      return length;
    }
    if (!transfer.inHead) return length;
    if (line.empty()) {
      transfer.inHead = false;
      // Kept across later heads, so Finish can still tell that a redirect came before the failure.
      // If the field is repeated, the last value stays.
      if (transfer.head.statusCode >= 300 && transfer.head.statusCode < 400) {
        for (const auto& [field, value] : transfer.head.headerFields) {
          if (EqualsIgnoreCase(field, "Location")) transfer.redirectTarget = value;
        }
      }
      // Interim 1xx answers are dropped here; the head of the real answer follows them.
      if (transfer.head.statusCode >= 200) {
        for (const auto& [field, value] : transfer.head.headerFields) {
          if (EqualsIgnoreCase(field, "Content-Type")) {
            transfer.head.textEncodingName = CharsetOf(value);
          }
        }
        transfer.connection->DidReceiveResponse(transfer.head);
      }
      return length;
    }
    // A line that begins with white space continues the field before it: its trimmed text is
    // joined to that value with one space. The first line of a head has nothing to continue and is
    // treated as a normal one.
    if ((line[0] == ' ' || line[0] == '\t') && !transfer.head.headerFields.empty()) {
      std::string& value = transfer.head.headerFields.back().second;
      value += " " + Trim(line);
      return length;
    }
    // Splits at the first colon only, so a value such as "a:80" stays whole. A line without a
    // colon is skipped.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return length;
    transfer.head.headerFields.emplace_back(Trim(line.substr(0, colon)),
                                            Trim(line.substr(colon + 1)));
    return length;
  }

  static size_t OnData(char* buffer, size_t size, size_t count, void* userp) {
    Transfer& transfer = *static_cast<Transfer*>(userp);
    size_t length = size * count;
    Touch(transfer);
    const URLConnection& connection = *transfer.connection;
    // The first test makes the subtraction in the second one valid, and subtracting avoids a sum
    // that could overflow. With a limit of 100 and 90 bytes stored, a chunk of 20 is refused
    // because 90 is more than 80.
    if (length > connection.maxResponseSize ||
        connection.data.size() > connection.maxResponseSize - length) {
      // Anything but length ends the transfer with a write error.
      transfer.tooLarge = true;
      return 0;
    }
    transfer.connection->DidReceiveData(buffer, length);
    return length;
  }

  static int OnProgress(void* userp, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    Transfer& transfer = *static_cast<Transfer*>(userp);
    // curl also calls this at intervals when nothing moves, so only a changed counter counts as
    // activity. Any non-zero return would abort the transfer.
    if (downNow != transfer.lastDown || upNow != transfer.lastUp) {
      transfer.lastDown = downNow;
      transfer.lastUp = upNow;
      Touch(transfer);
    }
    return 0;
  }

  // Called by curl for the TLS context of a new connection, before the handshake. An error result
  // here ends the transfer.
  static CURLcode OnSslContext(CURL*, void* sslContext, void* userp) {
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    Transfer* transfer = static_cast<Transfer*>(userp);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
      return CURLE_SSL_CONNECT_ERROR;
    }
    // Without an anchor or names of its own, a transfer keeps the library's check and curl's
    // comparison with the URL's host.
    if (transfer->anchors || !transfer->certificateNames.empty()) {
      SSL_CTX_set_cert_verify_callback(context, &VerifyChain, transfer);
    }
    return CURLE_OK;
  }

  CURLM* m_multi = nullptr;
  bool m_opensslBackend = false;
  // One watch per socket curl is interested in.
  std::map<curl_socket_t, platform::RunLoop::WatchId> m_watches;
  CancelableClosure m_timer;
  // Owns every running transfer; an entry leaves only through Take.
  std::map<uint64_t, std::unique_ptr<Transfer>> m_transfers;
  // Starts at 1, as 0 in a connection means that no transfer is running.
  uint64_t m_nextId = 1;
  int m_dispatchDepth = 0;
};

void URLConnection::StartInMainThread() {
  // A cancel may overtake a queued start, and the flag then keeps the request from being sent at
  // all.
  if (m_started || m_cancelled.load(std::memory_order_acquire)) return;
  m_started = true;
  CurlDriver::Instance().Start(shared_from_this());
}

void URLConnection::CancelInMainThread() {
  // The number is 0 both before the start and after the end, so a late cancel does nothing.
  if (transferId != 0) CurlDriver::Instance().Cancel(transferId);
  transferId = 0;
}

// Keeps settings and results and moves between them. Settings are copied into the connection at a
// start, so a setter called during a run takes effect with the next one.
class URLFetcherMac : public URLFetcher {
 public:
  explicit URLFetcherMac(const std::string& url) : m_url(url) {}
  ~URLFetcherMac() override {
    // Stops an asynchronous run still pending; a blocking run uses a local connection and never
    // sets this member.
    if (m_connection) m_connection->cancel();
  }

  void SetMethod(const std::string& method) override { m_method = method; }
  bool AddHttpPostForm(const std::string& key, const std::string& value) override {
    // Fields are stored by key, so setting a key again replaces its value, and the body lists them
    // sorted by key, not in the order of the calls.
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
    // These names count only together with a name from SetHostname; without it SetUpConnection
    // leaves them out.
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
  // Gives the declared charset of the body, or "UTF-8" after a conversion, not a media type.
  const std::string& GetResponseMIMEType() override { return m_textEncoding; }
  void SetConnectTimeoutMS(long ms) override { m_connectTimeoutMs = static_cast<int32_t>(ms); }
  void SetTimeoutMS(long ms) override { m_timeoutMs = static_cast<int32_t>(ms); }
  long GetLastHTTPStatuCode() override { return m_status; }
  std::string GetRequestURL() override { return m_url; }

 private:
  URLRequest BuildURLRequest() const;
  std::shared_ptr<URLConnection> SetUpConnection(URLRequest request, TaskRunner::Task* completion);
  void CollectResults(const URLConnection& connection, bool headerRule);
  void TaskAsyncStartComplete(uint64_t run);

  Lock m_lock;
  const std::string m_url;
  std::string m_method;
  bool m_utf8Conversion = false;
  bool m_redirect = true;
  uint64_t m_maxResponseSize = kDefaultMaxResponseSize;
  std::string m_content;
  std::string m_textEncoding;
  int32_t m_errorCode = 0;
  std::string m_errorText;
  int32_t m_status = 0;
  int32_t m_connectTimeoutMs = 0;
  // In milliseconds. Because it is set from the start, the 60-second default applies only after a
  // caller has reset it to 0.
  int32_t m_timeoutMs = 30000;
  std::string m_hostname;
  std::vector<std::string> m_validHostnames;
  FileSystem::PathString m_caFile;
  std::vector<HttpHeader> m_extraHeaders;
  std::map<std::string, std::string> m_form;
  // Non-null exactly while an asynchronous run is pending, which is how AsyncStart refuses a
  // second one.
  std::shared_ptr<URLConnection> m_connection;
  URLFetcherCallback* m_callback = nullptr;
  // Tells the completion task of the current asynchronous run from one of a
  // run that was cancelled after its completion had been posted.
  uint64_t m_run = 0;
};

// Later settings override earlier ones: the form chooses POST, an explicit method replaces that,
// and the extra headers come last and may replace Host or Content-Type.
URLRequest URLFetcherMac::BuildURLRequest() const {
  URLRequest request;
  request.url = m_url;
  request.timeoutInterval = TimeoutInterval(m_connectTimeoutMs, m_timeoutMs);
  if (!m_form.empty()) {
    std::string body;
    for (const auto& [key, value] : m_form) {
      // Joins the encoded pairs: a=1 and b=2 give the 7 bytes "a=1&b=2".
      if (!body.empty()) body += '&';
      body += UrlEncode(key);
      body += '=';
      body += UrlEncode(value);
    }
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
  // For https the name is not sent as a Host header; it only decides which names the certificate
  // may carry.
  if (!m_hostname.empty() && UrlParser(m_url).GetScheme() != "https") {
    request.SetHeader("Host", m_hostname);
  }
  for (const HttpHeader& header : m_extraHeaders) request.SetHeader(header.field, header.value);
  return request;
}

std::shared_ptr<URLConnection> URLFetcherMac::SetUpConnection(URLRequest request,
                                                             TaskRunner::Task* completion) {
  auto connection = std::make_shared<URLConnection>();
  connection->request = std::move(request);
  // From here the connection owns the completion and either posts it or deletes it.
  connection->SetCompletionTask(completion);
  connection->disableRedirect = !m_redirect;
  connection->maxResponseSize = m_maxResponseSize;
  if (!m_hostname.empty()) {
    // The main name is tried first, then the additional ones; one match is enough. With no main
    // name the list stays empty and the URL's host is checked instead.
    connection->hostnames.push_back(m_hostname);
    connection->hostnames.insert(connection->hostnames.end(), m_validHostnames.begin(),
                                 m_validHostnames.end());
  }
  if (!m_caFile.empty()) connection->caFile = m_caFile.GetString();
  return connection;
}

// Copies the outcome of an ended transfer into the fetcher; the caller holds m_lock. With
// headerRule, used by the blocking form, a missing answer head counts as a lost connection;
// without it the status simply becomes 0.
void URLFetcherMac::CollectResults(const URLConnection& connection, bool headerRule) {
  // Tested before hasError, which is normally set as well in this case, but with curl's general
  // TLS message.
  if (connection.isBadCertificate) {
    m_errorCode = SocketErrorCode::ERR_SECURITY;
    m_errorText = "Bad Certificate";
  } else if (connection.hasError) {
    m_errorCode = connection.error.code;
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

  // There is nothing to convert, and an empty text is valid UTF-8, so with conversion enabled it
  // is labelled that way.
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
      // Undecodable text is withheld: the content is emptied and the request reports an error
      // although the transfer itself may have succeeded.
      m_content.clear();
      m_errorCode = SocketErrorCode::ERR_FAILED;
      m_errorText = "Convert text encoding failed.";
    }
  }
}

// Blocks the calling thread until the completion has run or time is up. The returned reference is
// to m_content, so a later run of this fetcher changes what it shows.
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

  URLRequest request = BuildURLRequest();
  // A time-out of 0 waits as long as the request itself may take.
  uint32_t waitMs = m_timeoutMs > 0
                        ? static_cast<uint32_t>(m_timeoutMs)
                        : static_cast<uint32_t>(request.timeoutInterval * 1000.0f);
  SmartPointer<CompletionEvent> event(new CompletionEvent);
  std::shared_ptr<URLConnection> connection = SetUpConnection(
      std::move(request), NewRunnableMethod(event.get(), &CompletionEvent::Set));

  // Each of the two waits may take the full waitMs, one for the start on the main thread and one
  // for the answer. The second is skipped when the first fails.
  bool completed = connection->start(waitMs) && event->WaitForTimeout(waitMs);

  // Locked only after the waiting, so other users of the lock are not held up for the length of
  // the request.
  ScopeLocker locker(m_lock);
  if (!completed) {
    // Withdraws the completion and stops the transfer. The connection's data is not read on this
    // path, since the main thread may still be writing it.
    connection->cancel();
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
  // A second start is refused before anything is changed, so the running request keeps its own
  // callback.
  if (m_connection) return false;
  m_callback = callback;
  // Each run carries its own number into its completion task, which compares it with the current
  // one.
  uint64_t run = ++m_run;
  m_connection = SetUpConnection(
      BuildURLRequest(), NewRunnableMethod(this, &URLFetcherMac::TaskAsyncStartComplete, run));
  m_connection->asyncStart();
  return true;
}

void URLFetcherMac::TaskAsyncStartComplete(uint64_t run) {
  ScopeLocker locker(m_lock);
  // Say run 1 has posted its completion, is then cancelled, and run 2 starts: the old task arrives
  // with 1, finds 2 and leaves the new run alone.
  if (!m_connection || run != m_run) return;
  // Connection and callback are taken out before the callback is called, so the fetcher is already
  // back in its idle state by then.
  std::shared_ptr<URLConnection> connection = std::move(m_connection);
  CollectResults(*connection, false);
  connection.reset();
  URLFetcherCallback* callback = m_callback;
  m_callback = nullptr;
  if (callback) callback->OnURLFetchCompleted(SmartPointer<URLFetcher>(this), m_content);
}

void URLFetcherMac::AsyncCancel() {
  ScopeLocker locker(m_lock);
  // Clearing the callback and the connection means that a completion already posted finds nothing
  // to report.
  m_callback = nullptr;
  if (m_connection) {
    std::shared_ptr<URLConnection> connection = std::move(m_connection);
    connection->cancel();
  }
}

}  // namespace

// The caller receives a counted reference and sees only the interface; nothing is sent until one
// of the start methods is called.
SmartPointer<URLFetcher> URLFetcher::Create(const std::string& url) {
  return SmartPointer<URLFetcher>(new URLFetcherMac(url));
}

// Counts completions posted by blocking and asynchronous runs alike. Those withdrawn by a cancel
// before posting are not included.
int URLFetcher::GetPostedCompletionCountForTesting() {
  return g_postedCompletions.load(std::memory_order_relaxed);
}

}  // namespace quorvex
