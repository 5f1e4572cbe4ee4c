#include "mellic/HttpLiveStreamServer.h"

#include <cinttypes>
#include <cstdlib>

#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/HttpProxySeekStream.h"

namespace quorvex {

namespace {

constexpr char kPlaylistName[] = "index.m3u8";
constexpr char kNotFound[] = "HTTP/1.1 404 Not found\r\n\r\n";

// "/<resource>/<file>": false for any other shape.
bool SplitPath(const std::string& path, std::string* resource, std::string* file) {
  if (path.empty() || path[0] != '/') return false;
  const size_t second = path.find('/', 1);
  if (second == std::string::npos) return false;
  *resource = path.substr(1, second - 1);
  *file = path.substr(second + 1);
  return true;
}

// A byte range as asked: first-last, first- (open), or -n (the last n).
struct Range {
  bool present = false;
  bool suffix = false;
  int64_t first = -1;
  int64_t last = -1;
};

bool ParseDecimal(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

// False for a header that is not a single byte range.
bool ParseRange(const std::string& value, Range* range) {
  if (value.empty()) return true;
  if (value.compare(0, 6, "bytes=") != 0) return false;
  const std::string spec = value.substr(6);
  const size_t hyphen = spec.find('-');
  if (hyphen == std::string::npos) return false;
  range->present = true;
  const std::string first = spec.substr(0, hyphen);
  const std::string last = spec.substr(hyphen + 1);
  if (first.empty()) {
    range->suffix = true;
    return ParseDecimal(last, &range->last) && range->last > 0;
  }
  if (!ParseDecimal(first, &range->first)) return false;
  if (last.empty()) return true;
  return ParseDecimal(last, &range->last) && range->last >= range->first;
}

// Resolves range against a body of size bytes: the first byte and the
// count to send, false when nothing of it lies inside the body.
bool Resolve(const Range& range, int64_t size, int64_t* first, int64_t* count) {
  if (!range.present) {
    *first = 0;
    *count = size;
    return true;
  }
  if (range.suffix) {
    *count = std::min(range.last, size);
    *first = size - *count;
    return *count > 0;
  }
  if (range.first >= size) return false;
  const int64_t last = range.last < 0 ? size - 1 : std::min(range.last, size - 1);
  *first = range.first;
  *count = last + 1 - range.first;
  return true;
}

// The status line and the length headers of a body of size bytes.
std::string LengthHeaders(const Range& range, int64_t first, int64_t count, int64_t size) {
  if (!range.present) return "Content-Length: " + std::to_string(count) + "\r\n";
  return "Content-Length: " + std::to_string(count) + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(first + count - 1) + "/" + std::to_string(size) + "\r\n";
}

std::string NotSatisfiable(int64_t size) {
  return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
         "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpLiveStreamContentHandler

HttpLiveStreamContentHandler::~HttpLiveStreamContentHandler() {
  if (m_file) std::fclose(m_file);
}

int HttpLiveStreamContentHandler::WriteRequestHeader(const HttpRequestHeader& request, HttpResponseHeader& response) {
  Range range;
  if (request.FindHeader("Range") != request.GetHeaders().end() &&
      !ParseRange(request.QueryHeader("Range"), &range)) {
    return kClose;
  }
  std::string name;
  std::string file;
  SmartPointer<HttpLiveStreamResource> resource;
  if (SplitPath(request.GetRequestPath(), &name, &file)) {
    resource = HttpLiveStreamStorage::Instance()->QueryResourceByName(name);
  }
  m_kind = kNothing;
  if (!resource) {
    response.FromString("HTTP/1.1 400 Bad request\r\n\r\n");
    return kResponseReady;
  }
  if (file == kPlaylistName) {
    if (!resource->WaitIndexReady(-1)) {
      response.FromString(kNotFound);
      return kResponseReady;
    }
    const std::string text = resource->GetIndexList();
    const int64_t size = static_cast<int64_t>(text.size());
    int64_t first = 0;
    int64_t count = 0;
    if (!Resolve(range, size, &first, &count)) {
      response.FromString(NotSatisfiable(size));
      return kResponseReady;
    }
    m_kind = kPlaylist;
    m_playlistText = text.substr(static_cast<size_t>(first), static_cast<size_t>(count));
    m_textOffset = 0;
    response.FromString(std::string(range.present ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                        "Cache-Control: private, max-age=0\r\nContent-Type: application/vnd.apple.mpegurl\r\n" +
                        LengthHeaders(range, first, count, size) + "\r\n");
    return kResponseReady;
  }
  SmartPointer<HttpLiveStreamSegment> segment = resource->QuerySegmentByName(file);
  if (!segment || !segment->IsDataComplete()) {
    response.FromString(kNotFound);
    return kResponseReady;
  }
  FILE* opened = std::fopen(segment->GetPath().c_str(), "rb");
  if (!opened) {
    response.FromString("HTTP/1.1 500 Internal Error\r\n\r\n");
    return kResponseReady;
  }
  int64_t size = -1;
  if (std::fseek(opened, 0, SEEK_END) == 0) size = std::ftell(opened);
  int64_t first = 0;
  int64_t count = 0;
  if (size < 0) {
    std::fclose(opened);
    response.FromString("HTTP/1.1 500 Internal Error\r\n\r\n");
    return kResponseReady;
  }
  if (!Resolve(range, size, &first, &count) || std::fseek(opened, static_cast<long>(first), SEEK_SET) != 0) {
    std::fclose(opened);
    response.FromString(NotSatisfiable(size));
    return kResponseReady;
  }
  m_kind = kSegment;
  m_file = opened;
  m_bytesLeft = static_cast<uint64_t>(count);
  response.FromString(std::string(range.present ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                      "Content-Type: video/mpegts\r\n" + LengthHeaders(range, first, count, size) + "\r\n");
  return kResponseReady;
}

void HttpLiveStreamContentHandler::ReadResponseContent(char* buffer, unsigned long size, unsigned long* length,
                                                       ResponseResultType* result, Closure done) {
  if (m_kind == kSegment) {
    *length = 0;
    *result = kResponseEnd;
    if (m_file) {
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, m_bytesLeft));
      const size_t read = wanted > 0 ? std::fread(buffer, 1, wanted, m_file) : 0;
      m_bytesLeft -= read;
      if (read == 0 || m_bytesLeft == 0) {
        // A file that yields nothing more ends the body.
        std::fclose(m_file);
        m_file = nullptr;
      }
      if (read > 0) {
        *length = read;
        *result = kResponseData;
      }
    }
  } else if (m_kind == kPlaylist) {
    const size_t n = std::min<size_t>(size, m_playlistText.size() - m_textOffset);
    m_playlistText.copy(buffer, n, m_textOffset);
    m_textOffset += n;
    *length = n;
    *result = n > 0 ? kResponseData : kResponseEnd;
  } else {
    *result = kResponseFailure;
  }
  if (done) done();
}

// ---------------------------------------------------------------------------
// HttpLiveStreamRequestHandler

int HttpLiveStreamRequestHandler::ProcessRequest(SocketStream*, HttpRequestHeader& request,
                                                 SmartPointer<HttpServerContentHandler>* contentHandler) {
  std::string name;
  std::string file;
  if (!SplitPath(request.GetRequestPath(), &name, &file)) return 0;
  if (!HttpLiveStreamStorage::Instance()->QueryResourceByName(name)) return 0;
  *contentHandler = SmartPointer<HttpServerContentHandler>(new HttpLiveStreamContentHandler());
  return 1;
}

// ---------------------------------------------------------------------------
// HttpLiveStreamServer

SmartPointer<HttpLiveStreamServer> HttpLiveStreamServer::Instance() {
  static SmartPointer<HttpLiveStreamServer> s_server(new HttpLiveStreamServer());
  return s_server;
}

void HttpLiveStreamServer::Start() {
  SmartPointer<HttpProxy> proxyToStart;
  SmartPointer<HttpServer> serverToStart;
  int connectTimeoutMs = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_proxy) {
      m_proxy = HttpProxy::Create();
      m_requestHandler = m_fallbackServer.IsEmpty()
                             ? HttpProxyLiveStreamRequestHandler::Create()
                             : HttpProxyLiveStreamRequestHandler::CreateWithFallbackServer(m_fallbackServer,
                                                                                           m_fallbackThreshold);
      m_proxy->AddRequestHandler(SmartPointer<HttpProxyRequestHandler>(m_requestHandler));
      m_proxy->SetConnectTimeout(m_connectTimeoutMs);
      proxyToStart = m_proxy;
    }
    if (!m_server) {
      m_server = HttpServer::Create(nullptr);
      if (m_server) {
        m_server->AddRequestHandler(SmartPointer<HttpServerRequestHandler>(new HttpLiveStreamRequestHandler()));
        serverToStart = m_server;
      }
    }
    connectTimeoutMs = m_connectTimeoutMs;
  }
  // Starting waits for the socket threads, which may call in here: not
  // under the guard.
  if (serverToStart) serverToStart->Start();
  if (proxyToStart) proxyToStart->Start();
  HttpProxySeekStream::Instance()->SetConnectTimeout(connectTimeoutMs);
  HttpProxySeekStream::Instance()->Start();
}

std::string HttpLiveStreamServer::PrepareLiveStreamVideoURL(const std::string& url, const std::string& cookie,
                                                            const std::string& extraHeaders) {
  Start();
  return HttpProxyRewriteUrlRequestHandler::BuildURL("127.0.0.1", GetProxyPort(), url, cookie, extraHeaders,
                                                     false);
}

std::string HttpLiveStreamServer::PrepareResourceIndexURL(const std::string& name) {
  Start();
  return "http://127.0.0.1:" + std::to_string(GetServerPort()) + "/" + name + "/" + kPlaylistName;
}

unsigned short HttpLiveStreamServer::GetProxyPort() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_proxy ? m_proxy->GetListenAddress().Port() : 0;
}

unsigned short HttpLiveStreamServer::GetServerPort() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_server ? m_server->GetLocalAddress().Port() : 0;
}

void HttpLiveStreamServer::SetFallbackServer(const SockAddr& server, unsigned threshold) {
  bool restart = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_proxy && !m_server) {
      m_fallbackServer = server;
      m_fallbackThreshold = threshold;
      return;
    }
    if (server != m_fallbackServer) {
      m_fallbackServer = server;
      m_fallbackThreshold = threshold;
      restart = true;
    } else if (threshold != m_fallbackThreshold) {
      m_fallbackThreshold = threshold;
      restart = true;
    }
  }
  if (restart) Restart();
}

void HttpLiveStreamServer::SetConnectTimeout(int milliseconds) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_connectTimeoutMs = milliseconds;
  if (m_proxy) m_proxy->SetConnectTimeout(milliseconds);
}

void HttpLiveStreamServer::Restart() {
  SmartPointer<HttpProxy> proxy;
  SmartPointer<HttpServer> server;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    proxy = m_proxy;
    server = m_server;
  }
  if (proxy) proxy->Restart();
  if (server) server->Restart();
}

void HttpLiveStreamServer::CancelTasks() {
  SmartPointer<HttpProxy> proxy;
  SmartPointer<HttpServer> server;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    proxy = m_proxy;
    server = m_server;
  }
  if (proxy) proxy->CancelTasks();
  if (server) server->CancelTasks();
}

void HttpLiveStreamServer::ResetForTesting() {
  SmartPointer<HttpProxy> proxy;
  SmartPointer<HttpServer> server;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    proxy = std::move(m_proxy);
    server = std::move(m_server);
    m_requestHandler = nullptr;
  }
  if (proxy) proxy->Stop();
  if (server) server->Stop();
}

void HttpLiveStreamServer::RestoreProbeData(const uint8_t* data, unsigned length) {
  SmartPointer<HttpProxyLiveStreamRequestHandler> handler;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    handler = m_requestHandler;
  }
  if (handler) handler->RestoreProbeData(data, length);
}

void HttpLiveStreamServer::SeekToInMilliSecond(int64_t milliseconds) {
  SmartPointer<HttpProxyLiveStreamRequestHandler> handler;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    handler = m_requestHandler;
  }
  if (handler) handler->SeekToInMilliSecond(milliseconds);
}

}  // namespace quorvex
