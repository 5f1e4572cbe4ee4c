/*
 * Applies a seek time carried in a local media URL to the upstream request, and runs the
 * process-wide proxy that serves such URLs. The request handler lets its base class restore the
 * upstream request, decodes the seek marker from the resulting path, and then either sets a
 * "begin" parameter or asks for a byte range taken from the video's seek table. The singleton
 * holds the proxy, its settings and the domains that choose between the two, all under one mutex.
 * Calls that may wait for the proxy thread are made after that mutex is released.
 */
#include "mellic/HttpProxySeekStream.h"

#include <cstdlib>

#include "base/net/UrlParser.h"
#include "base/system/PlatformUtil.h"
#include "mellic/HttpLiveStreamStorage.h"

namespace quorvex {

namespace {

constexpr char kBeginParameter[] = "&__begin=";
constexpr size_t kBeginParameterLength = sizeof kBeginParameter - 1;

bool Contains(const std::string& text, const std::string& part) {
  // Searching for an empty text succeeds at position 0, so without this check an unset domain
  // would match every request.
  return !part.empty() && text.find(part) != std::string::npos;
}

void RewriteRequestLine(HttpRequestHeader& request, const std::string& pathAndQuery) {
  request.SetStartLine(request.GetRequestMethod() + " " + pathAndQuery + " " + request.GetRequestVersion() +
                       "\r\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpProxySeekStreamRequestHandler

SmartPointer<HttpProxySeekStreamRequestHandler> HttpProxySeekStreamRequestHandler::Create() {
  return SmartPointer<HttpProxySeekStreamRequestHandler>(new HttpProxySeekStreamRequestHandler(SockAddr(), 0));
}

SmartPointer<HttpProxySeekStreamRequestHandler> HttpProxySeekStreamRequestHandler::CreateWithFallbackServer(
    const SockAddr& server, unsigned minContentLength) {
  return SmartPointer<HttpProxySeekStreamRequestHandler>(
      new HttpProxySeekStreamRequestHandler(server, minContentLength));
}

std::string HttpProxySeekStreamRequestHandler::EncodeVideoSeekURL(const std::string& url, long long milliseconds) {
  if (url.find(kBeginParameter) != std::string::npos) {
    // Only a warning: the new marker is still appended, and decoding takes the last one. The URL
    // is redacted so that cookie and extra-header values stay out of the log.
    DebugStringPrintf(
        "WARNING! HttpProxySeekStreamRequestHandler::PrepareVideoSeekURL() try to encode seek time but '%s' "
        "parameter already used in '%s'",
        kBeginParameter, RedactURL(url).c_str());
  }
  // The '&' is used even when the URL has no query, since decoding looks for the literal marker
  // text: "/v.mp4" with 5000 becomes "/v.mp4&__begin=5000".
  return url + kBeginParameter + std::to_string(milliseconds);
}

bool HttpProxySeekStreamRequestHandler::DecodeVideoSeekURL(const std::string& url, std::string* cleanUrl,
                                                           long long* milliseconds) {
  // For "/v.mp4?a=1&__begin=5000&b=2" the value ends at the next '&', giving 5000 and the clean
  // URL "/v.mp4?a=1&b=2".
  const size_t marker = url.rfind(kBeginParameter);
  if (marker == std::string::npos) return false;
  const size_t valueStart = marker + kBeginParameterLength;
  const size_t next = url.find('&', valueStart);
  // A value that does not start with a number is read as 0 by atoll; the marker is still removed
  // and the call still returns true.
  const std::string value = url.substr(valueStart, next == std::string::npos ? std::string::npos : next - valueStart);
  *milliseconds = std::atoll(value.c_str());
  *cleanUrl = url.substr(0, marker) + (next == std::string::npos ? std::string() : url.substr(next));
  return true;
}

int HttpProxySeekStreamRequestHandler::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                                                      SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                      SmartPointer<HttpProxyContentHandler>* contentHandler) {
  // The local URL as the live-stream proxy keyed its conversion, before the
  // rewrite below turns it into the origin's.
  const std::string localURL = "http://" + request.QueryHeader("Host") + request.GetRequestPath();
  const int result =
      HttpProxyRewriteUrlRequestHandler::ProcessRequest(request, response, responseHandler, contentHandler);
  // A local answer or an untaken request goes back as it is; only a forwarded one has an upstream
  // path to decode.
  if (result != kForward) return result;
  std::string cleanPath;
  long long milliseconds = 0;
  if (!DecodeVideoSeekURL(request.GetRequestPath(), &cleanPath, &milliseconds)) return kForward;

  SmartPointer<HttpLiveStreamStorage> storage = HttpLiveStreamStorage::Instance();
  SmartPointer<HttpLiveStreamResource> conversion = storage->QueryResourceByURL(localURL);
  // Done ahead of the branches below, so the conversion learns its start whichever way the
  // upstream is asked. With no conversion under this URL the request is still rewritten.
  if (conversion) conversion->SetSeekStart(milliseconds);

  HttpProxySeekStream* seekStream = HttpProxySeekStream::Instance();
  if (seekStream->UsesBeginParameter(request)) {
    UrlParser parser("http://x" + cleanPath);
    bool replaced = false;
    for (UrlParser::Param& param : parser.m_params) {
      if (param.name != "begin") continue;
      param.hasValue = true;
      param.value = std::to_string(milliseconds);
      replaced = true;
      break;
    }
    // Without an existing "begin" the time is added as a new last parameter, still in
    // milliseconds.
    if (!replaced) parser.m_params.push_back({"begin", true, std::to_string(milliseconds)});
    RewriteRequestLine(request, parser.ToString().substr(8));
    return kForward;
  }

  // This video's table: the local URL without its seek marker names it.
  std::string videoKey;
  // Seeks to 5000 and to 90000 in one video thus reach the same table. The time was already read
  // above, so this second value is dropped.
  long long ignored = 0;
  DecodeVideoSeekURL(localURL, &videoKey, &ignored);
  SmartPointer<VideoSeekTable> table = storage->QuerySeekTable(videoKey);
  // Done before the early return below, so the origin gets the clean path even when there is no
  // table.
  RewriteRequestLine(request, cleanPath);
  // A byte range from a key frame can only be demuxed behind the head of
  // the file; without it the whole file is fetched and the converter drops
  // what precedes the seek point.
  std::vector<unsigned char> probe;
  if (!table || !table->CopyProbeData(&probe)) return kForward;
  // The table is asked in whole seconds, rounded down: 90500 ms looks up second 90. A position of
  // 0 or less leaves the client's own Range header in place.
  const long long position = table->QueryFilePosition(milliseconds / 1000);
  if (position > 0) {
    // The client's range refers to a different start, so it is removed first and only the seek
    // range goes upstream.
    request.DeleteHeader("Range");
    request.AddHeader("Range", "bytes=" + std::to_string(position) + "-");
  }
  if (conversion) conversion->SetRestoredHead(probe.data(), probe.size());
  return kForward;
}

// ---------------------------------------------------------------------------
// HttpProxySeekStream

HttpProxySeekStream* HttpProxySeekStream::Instance() {
  static HttpProxySeekStream* s_instance = new HttpProxySeekStream();
  return s_instance;
}

void HttpProxySeekStream::Start() {
  SmartPointer<HttpProxy> proxy;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A second call has no effect: the proxy and its handler are made once and stay until
    // ResetForTesting.
    if (m_proxy) return;
    m_proxy = HttpProxy::Create();
    if (m_fallbackServer.IsEmpty()) {
      m_proxy->AddRequestHandler(SmartPointer<HttpProxyRequestHandler>(HttpProxySeekStreamRequestHandler::Create()));
    } else {
      m_proxy->AddRequestHandler(SmartPointer<HttpProxyRequestHandler>(
          HttpProxySeekStreamRequestHandler::CreateWithFallbackServer(m_fallbackServer, m_minContentLength)));
    }
    m_proxy->SetConnectTimeout(m_connectTimeoutMs);
    // A counted reference of its own keeps the proxy alive once the guard is gone.
    proxy = m_proxy;
  }
  // Start waits for the proxy thread: not under the guard, which that
  // thread takes.
  proxy->Start();
}

void HttpProxySeekStream::Restart() {
  SmartPointer<HttpProxy> proxy;
  {
    // Copies the reference under the guard and calls outside it, for the same reason as in Start.
    // Before Start there is no proxy and nothing happens.
    std::lock_guard<std::mutex> guard(m_mutex);
    proxy = m_proxy;
  }
  if (proxy) proxy->Restart();
}

void HttpProxySeekStream::CancelTasks() {
  SmartPointer<HttpProxy> proxy;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    proxy = m_proxy;
  }
  if (proxy) proxy->CancelTasks();
}

void HttpProxySeekStream::SetFallbackServer(const SockAddr& server, unsigned minContentLength) {
  bool restart = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Compared before the members are overwritten. Before Start the values are only stored, and
    // Start reads them.
    restart = m_proxy && (server != m_fallbackServer || minContentLength != m_minContentLength);
    m_fallbackServer = server;
    m_minContentLength = minContentLength;
  }
  // Restart locks m_mutex itself, and a std::mutex cannot be locked twice by one thread, so the
  // guard above must have ended.
  if (restart) Restart();
}

void HttpProxySeekStream::SetConnectTimeout(int milliseconds) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Kept for a later Start and also passed to a proxy that already exists.
  m_connectTimeoutMs = milliseconds;
  if (m_proxy) m_proxy->SetConnectTimeout(milliseconds);
}

SockAddr HttpProxySeekStream::GetBindAddr() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_proxy ? m_proxy->GetListenAddress() : SockAddr();
}

void HttpProxySeekStream::SetBeginParameterDomains(const std::string& main, const std::string& delivery,
                                                   const std::string& image) {
  // The three domains change under one lock, so the proxy thread does not see a mix of old and new
  // ones.
  std::lock_guard<std::mutex> guard(m_mutex);
  m_mainDomain = main;
  m_deliveryDomain = delivery;
  m_imageDomain = image;
}

bool HttpProxySeekStream::UsesBeginParameter(const HttpRequestHeader& request) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  // ProcessRequest calls this after the rewrite, so Host and path are the upstream's. Matching is
  // by substring: "example.com" also matches "cdn.example.com".
  const std::string host = request.QueryHeader("Host");
  return Contains(request.GetRequestPath(), m_mainDomain) || Contains(host, m_mainDomain) ||
         Contains(host, m_deliveryDomain) || Contains(request.QueryHeader("Referer"), m_imageDomain);
}

void HttpProxySeekStream::ResetForTesting() {
  SmartPointer<HttpProxy> proxy;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Taken out under the guard but stopped after it, because the proxy thread takes the same
    // mutex.
    proxy = std::move(m_proxy);
    m_fallbackServer = SockAddr();
    m_minContentLength = 0;
    m_connectTimeoutMs = kDefaultConnectTimeoutMs;
    m_mainDomain.clear();
    m_deliveryDomain.clear();
    m_imageDomain.clear();
  }
  if (proxy) proxy->Stop();
}

}  // namespace quorvex
