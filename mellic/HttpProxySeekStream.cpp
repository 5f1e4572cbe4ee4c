#include "mellic/HttpProxySeekStream.h"

#include <cstdlib>

#include "base/PlatformUtil.h"
#include "base/UrlParser.h"
#include "mellic/HttpLiveStreamServer.h"

namespace quorvex {

namespace {

constexpr char kBeginParameter[] = "&__begin=";
constexpr size_t kBeginParameterLength = sizeof kBeginParameter - 1;

bool Contains(const std::string& text, const std::string& part) {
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
    DebugStringPrintf(
        "WARNING! HttpProxySeekStreamRequestHandler::PrepareVideoSeekURL() try to encode seek time but '%s' "
        "parameter already used in '%s'",
        kBeginParameter, RedactURL(url).c_str());
  }
  return url + kBeginParameter + std::to_string(milliseconds);
}

bool HttpProxySeekStreamRequestHandler::DecodeVideoSeekURL(const std::string& url, std::string* cleanUrl,
                                                           long long* milliseconds) {
  const size_t marker = url.rfind(kBeginParameter);
  if (marker == std::string::npos) return false;
  const size_t valueStart = marker + kBeginParameterLength;
  const size_t next = url.find('&', valueStart);
  const std::string value = url.substr(valueStart, next == std::string::npos ? std::string::npos : next - valueStart);
  *milliseconds = std::atoll(value.c_str());
  *cleanUrl = url.substr(0, marker) + (next == std::string::npos ? std::string() : url.substr(next));
  return true;
}

int HttpProxySeekStreamRequestHandler::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                                                      SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                      SmartPointer<HttpProxyContentHandler>* contentHandler) {
  const int result =
      HttpProxyRewriteUrlRequestHandler::ProcessRequest(request, response, responseHandler, contentHandler);
  if (result != kForward) return result;
  std::string cleanPath;
  long long milliseconds = 0;
  if (!DecodeVideoSeekURL(request.GetRequestPath(), &cleanPath, &milliseconds)) return kForward;

  HttpLiveStreamServer::Instance()->SeekToInMilliSecond(milliseconds);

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
    if (!replaced) parser.m_params.push_back({"begin", true, std::to_string(milliseconds)});
    RewriteRequestLine(request, parser.ToString().substr(8));
    return kForward;
  }

  const long long position = seekStream->QueryFilePosition(milliseconds / 1000);
  RewriteRequestLine(request, cleanPath);
  // A byte range from a key frame can only be demuxed behind the head of
  // the file; without it the whole file is fetched and the converter drops
  // what precedes the seek point.
  std::vector<unsigned char> probe;
  if (!seekStream->CopyProbeData(&probe)) return kForward;
  if (position > 0) {
    request.DeleteHeader("Range");
    request.AddHeader("Range", "bytes=" + std::to_string(position) + "-");
  }
  HttpLiveStreamServer::Instance()->RestoreProbeData(probe.data(), static_cast<unsigned>(probe.size()));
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
    if (m_proxy) return;
    m_proxy = HttpProxy::Create();
    if (m_fallbackServer.IsEmpty()) {
      m_proxy->AddRequestHandler(SmartPointer<HttpProxyRequestHandler>(HttpProxySeekStreamRequestHandler::Create()));
    } else {
      m_proxy->AddRequestHandler(SmartPointer<HttpProxyRequestHandler>(
          HttpProxySeekStreamRequestHandler::CreateWithFallbackServer(m_fallbackServer, m_minContentLength)));
    }
    m_proxy->SetConnectTimeout(m_connectTimeoutMs);
    proxy = m_proxy;
  }
  // Start waits for the proxy thread: not under the guard, which that
  // thread takes.
  proxy->Start();
}

void HttpProxySeekStream::Restart() {
  SmartPointer<HttpProxy> proxy;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    proxy = m_proxy;
  }
  if (proxy) proxy->Restart();
}

void HttpProxySeekStream::SetFallbackServer(const SockAddr& server, unsigned minContentLength) {
  bool restart = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    restart = m_proxy && (server != m_fallbackServer || minContentLength != m_minContentLength);
    m_fallbackServer = server;
    m_minContentLength = minContentLength;
  }
  if (restart) Restart();
}

void HttpProxySeekStream::SetConnectTimeout(int milliseconds) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_connectTimeoutMs = milliseconds;
  if (m_proxy) m_proxy->SetConnectTimeout(milliseconds);
}

SockAddr HttpProxySeekStream::GetBindAddr() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_proxy ? m_proxy->GetListenAddress() : SockAddr();
}

void HttpProxySeekStream::SetProbeData(const unsigned char* data, unsigned long length) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_probeData.clear();
  m_hasProbeData = data != nullptr;
  if (data) m_probeData.assign(data, data + length);
}

bool HttpProxySeekStream::CopyProbeData(std::vector<unsigned char>* data) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_hasProbeData) return false;
  *data = m_probeData;
  return true;
}

void HttpProxySeekStream::InsertKeyFrames(long long time, long long position) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_keyFrames.emplace_back(time, position);
}

void HttpProxySeekStream::ClearKeyFrames() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_keyFrames.clear();
  // The head belongs to the same video as the table: put in front of
  // another video's bytes it would only corrupt them.
  m_probeData.clear();
  m_hasProbeData = false;
}

long long HttpProxySeekStream::QueryFilePosition(long long time) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_keyFrames.empty()) return -1;
  if (time <= m_keyFrames.front().first) return m_keyFrames.front().second;
  if (time >= m_keyFrames.back().first) return m_keyFrames.back().second;
  for (size_t i = 0; i + 1 < m_keyFrames.size(); ++i) {
    const auto& a = m_keyFrames[i];
    const auto& b = m_keyFrames[i + 1];
    if (a.first <= time && time <= b.first) return time - a.first <= b.first - time ? a.second : b.second;
  }
  return -1;
}

void HttpProxySeekStream::SetBeginParameterDomains(const std::string& main, const std::string& delivery,
                                                   const std::string& image) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_mainDomain = main;
  m_deliveryDomain = delivery;
  m_imageDomain = image;
}

bool HttpProxySeekStream::UsesBeginParameter(const HttpRequestHeader& request) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const std::string host = request.QueryHeader("Host");
  return Contains(request.GetRequestPath(), m_mainDomain) || Contains(host, m_mainDomain) ||
         Contains(host, m_deliveryDomain) || Contains(request.QueryHeader("Referer"), m_imageDomain);
}

void HttpProxySeekStream::ResetForTesting() {
  SmartPointer<HttpProxy> proxy;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    proxy = std::move(m_proxy);
    m_fallbackServer = SockAddr();
    m_minContentLength = 0;
    m_connectTimeoutMs = kDefaultConnectTimeoutMs;
    m_probeData.clear();
    m_hasProbeData = false;
    m_keyFrames.clear();
    m_mainDomain.clear();
    m_deliveryDomain.clear();
    m_imageDomain.clear();
  }
  if (proxy) proxy->Stop();
}

}  // namespace quorvex
