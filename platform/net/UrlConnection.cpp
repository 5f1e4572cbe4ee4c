#include "platform/net/UrlConnection.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

constexpr long kMaxRedirects = 16;

std::atomic<int> g_postedCompletions{0};

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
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
    if (!strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// A header value must not end the line it is written on.
bool IsValidHeaderValue(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool IsIpLiteral(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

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
    size_t next = contentType.find(';', pos + 1);
    std::string param =
        contentType.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    size_t eq = param.find('=');
    if (eq != std::string::npos && EqualsIgnoreCase(Trim(param.substr(0, eq)), "charset")) {
      std::string value = Trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    pos = next;
  }
  return "";
}

// The URL's scheme in lower case; empty when it has none.
std::string SchemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

void UrlRequest::SetHeader(const std::string& field, const std::string& value) {
  for (auto& header : headers) {
    if (EqualsIgnoreCase(header.first, field)) {
      header.second = value;
      return;
    }
  }
  headers.emplace_back(field, value);
}

namespace {

// One easy handle on the driver's multi handle.
struct Transfer {
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (anchors) X509_STORE_free(anchors);
  }

  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<UrlConnection> connection;
  // Names the certificate may match; empty: the URL's host, checked by curl.
  std::vector<std::string> certificateNames;
  // The CA file's certificate as the only anchor; null: the system anchors.
  X509_STORE* anchors = nullptr;
  int64_t idleLimitUs = 0;
  int64_t lastActivityUs = 0;
  curl_off_t lastDown = -1;
  curl_off_t lastUp = -1;
  bool inHead = false;
  // The body went past the connection's limit.
  bool tooLarge = false;
  // The "Location" of the last redirect answer.
  std::string redirectTarget;
  UrlResponse head;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

UrlError::Kind MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return UrlError::kTimeout;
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
      return UrlError::kSecurity;
    default:
      return UrlError::kFailed;
  }
}

// What identifies one version of a file: a file replaced (renamed over,
// rewritten, truncated) shows another inode, size or change time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  static FileStamp Of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size,
            info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec,
            info.st_ctim.tv_sec * 1000000000ll + info.st_ctim.tv_nsec};
  }
  bool operator==(const FileStamp&) const = default;
};

std::atomic<int> g_anchorLoads{0};

// Reads a DER certificate into a store of its own and the stamp of the file
// read. Null when the file cannot be read or is not one certificate.
X509_STORE* LoadAnchor(const std::string& path, FileStamp& stamp) {
  g_anchorLoads.fetch_add(1, std::memory_order_relaxed);
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0) {
    fclose(file);
    return nullptr;
  }
  stamp = FileStamp::Of(info);
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, n);
    if (bytes.size() > (1u << 20)) break;  // no certificate is this large
  }
  bool readError = ferror(file) != 0;
  fclose(file);
  if (readError || bytes.empty() || bytes.size() > (1u << 20)) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (!cert) return nullptr;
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
  X509_free(cert);
  return store;
}

// The parsed anchors of the last CA files used, so that transfers naming the
// same file share one store instead of reading and parsing it each time.
// Each use compares the file's stamp with the one read: a file replaced since
// is read again, one gone or unreadable fails as it would uncached. Failures
// are not kept. At most kMaxCachedAnchorFiles entries; the least recently
// used one makes room.
//
// Threads: main thread only (checked). Owned by the transfer engine, which
// lives as long as the process. Stores are reference counted: a transfer
// holds its own reference, so an entry dropped here outlives no transfer.
class AnchorCache {
 public:
  AnchorCache() = default;
  AnchorCache(const AnchorCache&) = delete;
  AnchorCache& operator=(const AnchorCache&) = delete;
  ~AnchorCache() {
    for (Entry& entry : m_entries) X509_STORE_free(entry.store);
  }

  // A new reference to the file's anchor (the caller frees it); null when
  // the file cannot be read or is not one certificate.
  X509_STORE* Get(const std::string& path) {
    PLATFORM_MAIN_ONLY();
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const Entry& entry) { return entry.path == path; });
    if (it != m_entries.end()) {
      struct stat info;
      if (stat(path.c_str(), &info) == 0 && FileStamp::Of(info) == it->stamp) {
        X509_STORE_up_ref(it->store);
        it->lastUse = ++m_uses;
        return it->store;
      }
      X509_STORE_free(it->store);
      m_entries.erase(it);
    }
    FileStamp stamp;
    X509_STORE* store = LoadAnchor(path, stamp);
    if (!store) return nullptr;
    X509_STORE_up_ref(store);
    if (m_entries.size() >= UrlConnection::kMaxCachedAnchorFiles) {
      auto oldest = std::min_element(
          m_entries.begin(), m_entries.end(),
          [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
      X509_STORE_free(oldest->store);
      m_entries.erase(oldest);
    }
    m_entries.push_back({path, stamp, store, ++m_uses});
    return store;
  }

  size_t size() const {
    PLATFORM_MAIN_ONLY();
    return m_entries.size();
  }

 private:
  struct Entry {
    std::string path;
    FileStamp stamp;
    X509_STORE* store;  // the cache's own reference
    uint64_t lastUse;
  };

  std::vector<Entry> m_entries;
  uint64_t m_uses = 0;
};

// Replaces the library's chain check: the chain must lead to the configured
// anchor (or a system anchor) and, in host-name mode, match one of the names.
int VerifyChain(X509_STORE_CTX* context, void* arg) {
  Transfer* transfer = static_cast<Transfer*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
  X509_STORE* store = transfer->anchors ? transfer->anchors : X509_STORE_CTX_get0_store(context);
  bool hostNameMode = !transfer->certificateNames.empty();
  std::vector<std::string> names = transfer->certificateNames;
  if (!hostNameMode) names.emplace_back();  // chain only; the URL's host is checked by curl
  int lastError = X509_V_ERR_UNSPECIFIED;
  for (const std::string& name : names) {
    // An empty name would match any certificate from the anchor.
    if (hostNameMode && name.empty()) continue;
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
      if (IsIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
    }
    int ok = X509_verify_cert(check);
    int error = X509_STORE_CTX_get_error(check);
    X509_STORE_CTX_free(check);
    if (ok == 1) return 1;
    lastError = error;
  }
  // Every name failed: in host-name mode this is the recoverable failure
  // (wrong name, expired, unknown anchor) reported as a bad certificate.
  if (hostNameMode) transfer->connection->isBadCertificate = true;
  X509_STORE_CTX_set_error(context, lastError);
  return 0;
}

bool TlsBackendIsOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && strncmp(info->ssl_version, "OpenSSL", 7) == 0;
}

}  // namespace

// Runs every transfer on the main run loop: curl's sockets are watched with
// RunLoop::WatchFd and its timer with RunLoop::PostDelayed. Main thread only.
class CurlDriver {
 public:
  static CurlDriver& Instance() {
    static CurlDriver* driver = new CurlDriver;  // lives as long as the process
    return *driver;
  }

  void Start(const std::shared_ptr<UrlConnection>& connection) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = m_nextId++;
    transfer->connection = connection;
    UrlError failure;
    if (!Configure(*transfer, failure)) {
      if (transfer->easy) curl_easy_cleanup(transfer->easy);
      connection->DidFail(std::move(failure));
      return;
    }
    CURLMcode added = curl_multi_add_handle(m_multi, transfer->easy);
    if (added != CURLM_OK) {
      curl_easy_cleanup(transfer->easy);
      connection->DidFail({UrlError::kFailed, curl_multi_strerror(added)});
      return;
    }
    uint64_t id = transfer->id;
    connection->m_transferId = id;
    int64_t limit = transfer->idleLimitUs;
    m_transfers[id] = std::move(transfer);
    ScheduleIdleCheck(id, limit);
  }

  size_t CachedAnchorCount() const { return m_anchors.size(); }

  // Every running transfer's connection, cancelled; their handles go, which
  // joins (or lets go) the resolver threads curl started for them.
  void CancelAll() {
    PLATFORM_MAIN_ONLY();
    std::vector<uint64_t> ids;
    ids.reserve(m_transfers.size());
    for (const auto& [id, transfer] : m_transfers) ids.push_back(id);
    for (uint64_t id : ids) {
      std::shared_ptr<UrlConnection> connection = m_transfers[id]->connection;
      Closure dropped = connection->TakeCompletion();
      connection->m_cancelled.store(true, std::memory_order_release);
      Cancel(id);
    }
  }

  // Stops a transfer without telling its delegate.
  void Cancel(uint64_t id) {
    if (m_dispatchDepth > 0) {
      // Never remove a handle from inside one of curl's own callbacks.
      RunLoop::Main().Post([this, id] { Cancel(id); });
      return;
    }
    std::unique_ptr<Transfer> transfer = Take(id);
    if (transfer) transfer->connection->m_transferId = 0;
  }

 private:
  CurlDriver() {
    static std::once_flag once;
    std::call_once(once, [] {
      // As the TLS sessions do (platform::InitTlsLibrary): the library keeps
      // its global state until the process is gone rather than freeing it
      // at exit under threads that may still be ending. Whoever initialises
      // it first decides, and curl's own initialisation does not ask for it.
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
      curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    m_opensslBackend = TlsBackendIsOpenSsl();
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlDriver::OnSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlDriver::OnTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
  }

  bool Configure(Transfer& transfer, UrlError& failure) {
    UrlConnection& connection = *transfer.connection;
    const UrlRequest& request = connection.request;
    if (!connection.caFile.empty()) {
      transfer.anchors = m_anchors.Get(connection.caFile);
      if (!transfer.anchors) {
        LogWrite("ERROR: URLFetcher cannot load CA certificate file " + connection.caFile +
                 ". Request refused.");
        failure = {UrlError::kSecurity,
                   "The CA certificate file cannot be read: " + connection.caFile};
        return false;
      }
    }
    transfer.certificateNames = connection.hostnames;
    bool customCheck = transfer.anchors || !transfer.certificateNames.empty();
    if (customCheck && !m_opensslBackend) {
      LogWrite("ERROR: URLFetcher cannot check certificates with this TLS library.");
      failure = {UrlError::kSecurity, "Certificate checks are not available."};
      return false;
    }
    if (!IsToken(request.method)) {
      LogWrite("ERROR: URLFetcher refused an invalid HTTP method.");
      failure = {UrlError::kFailed, "Invalid HTTP method."};
      return false;
    }

    CURL* easy = curl_easy_init();
    if (!easy) {
      failure = {UrlError::kFailed, "Out of memory."};
      return false;
    }
    transfer.easy = easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure request never continues in clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     SchemeOf(request.url) == "https" ? "https" : "http,https");
    // A declared length past the limit ends the transfer before the body.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<uint64_t>(connection.maxResponseSize, INT64_MAX)));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, connection.disableRedirect ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);

    if (request.hasBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.data());
      if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "");
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool hasExpect = false;
    for (const auto& [field, value] : request.headers) {
      if (!IsToken(field) || !IsValidHeaderValue(value)) {
        LogWrite(std::string("WARNING: URLFetcher dropped an invalid header field \"") +
                 (IsToken(field) ? field : std::string("?")) + "\".");
        continue;
      }
      // The body length is always the real one: a different value would
      // let the rest of the body be read as another request.
      if (EqualsIgnoreCase(field, "Content-Length")) continue;
      if (EqualsIgnoreCase(field, "Expect")) hasExpect = true;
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
    CURLcode ctxResult = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlDriver::OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    if (ctxResult != CURLE_OK && customCheck) {
      failure = {UrlError::kSecurity, "Certificate checks are not available."};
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
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlDriver::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    transfer.idleLimitUs = static_cast<int64_t>(static_cast<double>(request.timeoutInterval) * 1e6);
    transfer.lastActivityUs = Clock::NowMicros();
    return true;
  }

  std::unique_ptr<Transfer> Take(uint64_t id) {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) return nullptr;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    m_transfers.erase(it);
    curl_multi_remove_handle(m_multi, transfer->easy);
    curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    return transfer;
  }

  void Finish(uint64_t id, CURLcode result) {
    std::unique_ptr<Transfer> transfer = Take(id);
    if (!transfer) return;
    std::shared_ptr<UrlConnection> connection = transfer->connection;
    connection->m_transferId = 0;
    if (result == CURLE_OK) {
      connection->DidFinishLoading();
      return;
    }
    if (transfer->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      connection->DidFail({UrlError::kFailed,
                           "The response body is larger than " +
                               std::to_string(connection->maxResponseSize) + " bytes."});
      return;
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL && !transfer->redirectTarget.empty()) {
      connection->DidFail({UrlError::kSecurity,
                           "Redirect from https to a URL that is not https refused."});
      return;
    }
    std::string description =
        transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(result);
    connection->DidFail({MapCurlError(result), description});
  }

  void ScheduleIdleCheck(uint64_t id, int64_t delayUs) {
    int64_t ms = (delayUs + 999) / 1000;
    if (ms < 1) ms = 1;
    if (ms > UINT32_MAX) ms = UINT32_MAX;
    RunLoop::Main().PostDelayed([this, id] { CheckIdle(id); },
                                          static_cast<uint32_t>(ms));
  }

  // The request time-out counts time without progress, as a request
  // time-out interval does, not the length of the whole transfer.
  void CheckIdle(uint64_t id) {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) return;
    Transfer& transfer = *it->second;
    int64_t idle = Clock::NowMicros() - transfer.lastActivityUs;
    if (idle < transfer.idleLimitUs) {
      ScheduleIdleCheck(id, transfer.idleLimitUs - idle);
      return;
    }
    char text[128];
    snprintf(text, sizeof text, "The request timed out after %lld ms without progress.",
             static_cast<long long>(transfer.idleLimitUs / 1000));
    std::unique_ptr<Transfer> taken = Take(id);
    taken->connection->m_transferId = 0;
    taken->connection->DidFail({UrlError::kTimeout, text});
  }

  void CheckMultiInfo() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURLcode result = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer) Finish(transfer->id, result);
    }
  }

  void OnSocketReady(curl_socket_t socket, short revents) {
    int flags = 0;
    if (revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
    if (revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (revents & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
    if (revents & POLLNVAL) {
      // A closed descriptor would be reported on every pass.
      auto it = m_watches.find(socket);
      if (it != m_watches.end()) {
        RunLoop::Main().UnwatchFd(it->second);
        m_watches.erase(it);
      }
    }
    int running = 0;
    ++m_dispatchDepth;
    curl_multi_socket_action(m_multi, socket, flags, &running);
    --m_dispatchDepth;
    CheckMultiInfo();
  }

  void OnTimerFired() {
    int running = 0;
    ++m_dispatchDepth;
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    --m_dispatchDepth;
    CheckMultiInfo();
  }

  static int OnSocket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    CurlDriver* driver = static_cast<CurlDriver*>(userp);
    RunLoop& loop = RunLoop::Main();
    auto it = driver->m_watches.find(socket);
    if (it != driver->m_watches.end()) {
      loop.UnwatchFd(it->second);
      driver->m_watches.erase(it);
    }
    if (what == CURL_POLL_REMOVE) return 0;
    short events = 0;
    if (what & CURL_POLL_IN) events |= POLLIN;
    if (what & CURL_POLL_OUT) events |= POLLOUT;
    driver->m_watches[socket] = loop.WatchFd(
        socket, events, [driver, socket](short revents) { driver->OnSocketReady(socket, revents); });
    return 0;
  }

  static int OnTimer(CURLM*, long timeoutMs, void* userp) {
    CurlDriver* driver = static_cast<CurlDriver*>(userp);
    // Each call replaces the timer curl asked for before.
    *driver->m_timerLive = false;
    driver->m_timerLive = std::make_shared<bool>(true);
    if (timeoutMs < 0) return 0;
    uint32_t delay = timeoutMs > static_cast<long>(UINT32_MAX) ? UINT32_MAX
                                                               : static_cast<uint32_t>(timeoutMs);
    RunLoop::Main().PostDelayed(
        [driver, live = driver->m_timerLive] {
          if (*live) driver->OnTimerFired();
        },
        delay);
    return 0;
  }

  static void Touch(Transfer& transfer) { transfer.lastActivityUs = Clock::NowMicros(); }

  static size_t OnHeader(char* buffer, size_t size, size_t count, void* userp) {
    Transfer& transfer = *static_cast<Transfer*>(userp);
    size_t length = size * count;
    Touch(transfer);
    std::string line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
      // A new response head (an interim, redirect or final answer).
      transfer.head = UrlResponse();
      transfer.inHead = true;
      size_t space = line.find(' ');
      if (space != std::string::npos) {
        transfer.head.statusCode = strtol(line.c_str() + space + 1, nullptr, 10);
      }
      return length;
    }
    if (!transfer.inHead) return length;
    if (line.empty()) {
      transfer.inHead = false;
      if (transfer.head.statusCode >= 300 && transfer.head.statusCode < 400) {
        for (const auto& [field, value] : transfer.head.headerFields) {
          if (EqualsIgnoreCase(field, "Location")) transfer.redirectTarget = value;
        }
      }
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
    if ((line[0] == ' ' || line[0] == '\t') && !transfer.head.headerFields.empty()) {
      std::string& value = transfer.head.headerFields.back().second;
      value += " " + Trim(line);
      return length;
    }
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
    const UrlConnection& connection = *transfer.connection;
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
    if (downNow != transfer.lastDown || upNow != transfer.lastUp) {
      transfer.lastDown = downNow;
      transfer.lastUp = upNow;
      Touch(transfer);
    }
    return 0;
  }

  static CURLcode OnSslContext(CURL*, void* sslContext, void* userp) {
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    Transfer* transfer = static_cast<Transfer*>(userp);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
      return CURLE_SSL_CONNECT_ERROR;
    }
    if (transfer->anchors || !transfer->certificateNames.empty()) {
      SSL_CTX_set_cert_verify_callback(context, &VerifyChain, transfer);
    }
    return CURLE_OK;
  }

  CURLM* m_multi = nullptr;
  bool m_opensslBackend = false;
  AnchorCache m_anchors;
  std::map<curl_socket_t, RunLoop::WatchId> m_watches;
  // Cleared when curl replaces or drops its timer; the posted closure of the
  // current one holds it.
  std::shared_ptr<bool> m_timerLive = std::make_shared<bool>(false);
  std::map<uint64_t, std::unique_ptr<Transfer>> m_transfers;
  uint64_t m_nextId = 1;
  int m_dispatchDepth = 0;
};

void UrlConnection::SetCompletion(Closure completion) {
  std::lock_guard<std::mutex> lock(m_completionMutex);
  m_completion = std::move(completion);
}

bool UrlConnection::Start(uint32_t waitMs) {
  // Shared with the main thread's closure, which may run after a wait that
  // gave up.
  struct Started {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto started = std::make_shared<Started>();
  std::shared_ptr<UrlConnection> self = shared_from_this();
  RunLoop::Main().Post([self, started] {
    self->StartInMainThread();
    std::lock_guard<std::mutex> lock(started->mutex);
    started->done = true;
    started->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(started->mutex);
  return started->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return started->done; });
}

void UrlConnection::AsyncStart() {
  std::shared_ptr<UrlConnection> self = shared_from_this();
  RunLoop::Main().Post([self] { self->StartInMainThread(); });
}

void UrlConnection::Cancel() {
  // Destroyed outside the lock.
  Closure dropped = TakeCompletion();
  m_cancelled.store(true, std::memory_order_release);
  if (RunLoop::IsMainThread()) {
    CancelInMainThread();
  } else {
    std::shared_ptr<UrlConnection> self = shared_from_this();
    RunLoop::Main().Post([self] { self->CancelInMainThread(); });
  }
}

void UrlConnection::CancelAll() { CurlDriver::Instance().CancelAll(); }

int UrlConnection::GetPostedCompletionCountForTesting() {
  return g_postedCompletions.load(std::memory_order_relaxed);
}

int UrlConnection::GetAnchorLoadCountForTesting() {
  return g_anchorLoads.load(std::memory_order_relaxed);
}

size_t UrlConnection::GetCachedAnchorCountForTesting() {
  return CurlDriver::Instance().CachedAnchorCount();
}

void UrlConnection::StartInMainThread() {
  if (m_started || m_cancelled.load(std::memory_order_acquire)) return;
  m_started = true;
  CurlDriver::Instance().Start(shared_from_this());
}

void UrlConnection::CancelInMainThread() {
  if (m_transferId != 0) CurlDriver::Instance().Cancel(m_transferId);
  m_transferId = 0;
}

void UrlConnection::DidReceiveResponse(UrlResponse head) {
  response = std::move(head);
  hasResponse = true;
}

void UrlConnection::DidReceiveData(const char* bytes, size_t length) {
  hasData = true;
  data.append(bytes, length);
}

void UrlConnection::DidFail(UrlError failure) {
  hasError = true;
  error = std::move(failure);
  PostCompletion();
}

Closure UrlConnection::TakeCompletion() {
  std::lock_guard<std::mutex> lock(m_completionMutex);
  return std::move(m_completion);
}

void UrlConnection::PostCompletion() {
  Closure completion = TakeCompletion();
  if (!completion) return;
  g_postedCompletions.fetch_add(1, std::memory_order_relaxed);
  RunLoop::Main().Post(std::move(completion));
}

}  // namespace platform
