/*
 * Answers local HTTP requests for a live stream's playlist and finished segments, and runs the
 * proxy and server that carry them. The request handler claims a path whose first part names a
 * stored resource and makes a content handler, which builds the head in WriteRequestHeader and
 * gives out the body through ReadResponseContent. A playlist that is not ready yet yields a
 * pending result: WaitForResponse then keeps the caller's closure until the index is ready or time
 * runs out, and WriteRequestHeader is there to be called again. The server object changes its
 * pointers under m_mutex but starts, restarts and stops what they point to outside it.
 */
#include "mellic/HttpLiveStreamServer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/HttpProxySeekStream.h"

namespace quorvex {

namespace {

constexpr char kPlaylistName[] = "index.m3u8";
constexpr char kNotFound[] = "HTTP/1.1 404 Not found\r\n\r\n";
constexpr char kWaitTimedOut[] = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";

// "/<resource>/<file>": false for any other shape.
bool SplitPath(const std::string& path, std::string* resource, std::string* file) {
  if (path.empty() || path[0] != '/') return false;
  // The search starts at 1 to pass the leading slash, and only the second slash splits: "/a/b/c"
  // gives resource "a" and file "b/c". "/a/" gives an empty file, which matches neither the
  // playlist nor a segment name.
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
  // -1 marks a bound that was not given: "bytes=5-" leaves last at -1, which Resolve reads as "to
  // the end". With suffix set, last holds the length of the tail instead of a position.
  int64_t first = -1;
  int64_t last = -1;
};

bool ParseDecimal(const std::string& text, int64_t* value) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
  // Empty text fails instead of reading as 0, which lets ParseRange refuse "bytes=-".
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
  // An empty value leaves present false, so the whole body is sent as if no range had been asked
  // for.
  if (value.empty()) return true;
  if (value.compare(0, 6, "bytes=") != 0) return false;
  const std::string spec = value.substr(6);
  // A list is refused without a check of its own: "0-9,20-29" splits at the first hyphen into "0"
  // and "9,20-29", and ParseDecimal fails on the comma.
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
  // The last 500 bytes of a 1000-byte body give first 500 and count 500; of a 200-byte body, first
  // 0 and count 200. An empty body gives count 0 and so false.
  if (range.suffix) {
    *count = std::min(range.last, size);
    *first = size - *count;
    return *count > 0;
  }
  // With size 1000, "900-1999" is cut to last 999 and count 100, while "1000-" starts past the end
  // and fails. An empty body fails here for every first byte.
  if (range.first >= size) return false;
  const int64_t last = range.last < 0 ? size - 1 : std::min(range.last, size - 1);
  *first = range.first;
  *count = last + 1 - range.first;
  return true;
}

// The status line and the length headers of a body of size bytes.
std::string LengthHeaders(const Range& range, int64_t first, int64_t count, int64_t size) {
  if (!range.present) return "Content-Length: " + std::to_string(count) + "\r\n";
  // The end position is inclusive, hence the - 1: first 900 and count 100 of 1000 give "bytes
  // 900-999/1000". Resolve has made sure that count is at least 1 whenever a range is present.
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

HttpLiveStreamContentHandler::HttpLiveStreamContentHandler(const SmartPointer<SocketThread>& thread,
                                                           int waitTimeoutMs)
    : m_thread(thread), m_waitTimeoutMs(waitTimeoutMs) {}

// Weak bindings go first, so that an index notice or time-out still queued finds no target. The
// file is still open here when the body was not read to its end.
HttpLiveStreamContentHandler::~HttpLiveStreamContentHandler() {
  InvalidateWeakBindings();
  if (m_file) std::fclose(m_file);
}

// Runs once per request, and again after a wait. The second run parses everything anew and then
// finds either the index ready or m_timedOut set, so it does not depend on locals of the first.
int HttpLiveStreamContentHandler::WriteRequestHeader(const HttpRequestHeader& request, HttpResponseHeader& response) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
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
  // Only the two success paths below change this; until then ReadResponseContent reports
  // kResponseFailure.
  m_kind = kNothing;
  if (!resource) {
    response.FromString("HTTP/1.1 400 Bad request\r\n\r\n");
    return kResponseReady;
  }
  if (file == kPlaylistName) {
    if (!resource->IsIndexReady()) {
      // Without a thread to come back to, there is no waiting.
      if (m_timedOut || !m_thread) {
        response.FromString(kWaitTimedOut);
        return kResponseReady;
      }
      // The counted reference keeps the resource alive through the wait, even if the storage drops
      // it, and tells WaitForResponse that there is something to wait for.
      m_waitingFor = resource;
      return kResponsePending;
    }
    m_waitingFor = nullptr;
    m_timeout.Cancel();
    // Ready does not mean playable: the index also becomes ready when the resource ends without a
    // finished first segment. That case gets 404 here instead of a playlist with no entries.
    if (!resource->HasCompleteFirstSegment()) {
      response.FromString(kNotFound);
      return kResponseReady;
    }
    // The list grows as segments finish, so it is taken once: the range, the length headers and
    // the body must all come from the same copy to agree.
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
  // A segment still being written has no final size to put in Content-Length, so it counts as not
  // found until it is marked complete.
  if (!segment || !segment->IsDataComplete()) {
    response.FromString(kNotFound);
    return kResponseReady;
  }
  FILE* opened = std::fopen(segment->GetPath().c_str(), "rb");
  if (!opened) {
    response.FromString("HTTP/1.1 500 Internal Error\r\n\r\n");
    return kResponseReady;
  }
  // Starting at -1 lets a failed seek and a failed ftell, which returns -1 as well, end in the
  // same check below.
  int64_t size = -1;
  if (std::fseek(opened, 0, SEEK_END) == 0) size = std::ftell(opened);
  int64_t first = 0;
  int64_t count = 0;
  if (size < 0) {
    std::fclose(opened);
    response.FromString("HTTP/1.1 500 Internal Error\r\n\r\n");
    return kResponseReady;
  }
  // Measuring the size left the position at the end of the file, so the seek back is needed even
  // when first is 0. Until m_file takes the handle over, each failing path has to close it itself.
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

// Arms two ways to run ready: the delayed time-out and the resource's index notice. Both take the
// closure out of m_ready, so whichever comes second finds it empty and does nothing; ready
// therefore runs at most once per wait.
void HttpLiveStreamContentHandler::WaitForResponse(Closure ready) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (!m_waitingFor) {
    ready();
    return;
  }
  m_ready = std::move(ready);
  m_thread->PostDelayedClosure(FROM_HERE,
                               m_timeout.Wrap(BindWeak(this, &HttpLiveStreamContentHandler::OnWaitTimedOut)),
                               static_cast<uint32_t>(std::max(m_waitTimeoutMs, 0)));
  // The index becomes ready on the converter's thread: the answer is made
  // back on this one.
  Closure onReady = BindWeak(this, &HttpLiveStreamContentHandler::OnIndexReady);
  // If the index became ready after WriteRequestHeader looked, WhenIndexReady calls this closure
  // at once, and posting still brings OnIndexReady in through the thread's queue. The lambda holds
  // the thread and a weak binding rather than this, so it does not keep the handler alive.
  m_waitingFor->WhenIndexReady(GetWeakFlagOwner(), [thread = m_thread, onReady = std::move(onReady)]() mutable {
    thread->PostClosure(FROM_HERE, std::move(onReady));
  });
}

void HttpLiveStreamContentHandler::OnIndexReady() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_timeout.Cancel();
  // Moved into a local before the call, so that m_ready is free for a new wait begun from inside
  // the closure.
  if (Closure ready = std::move(m_ready)) ready();
}

void HttpLiveStreamContentHandler::OnWaitTimedOut() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Has to be set before the closure runs, since the WriteRequestHeader that follows reads it to
  // answer 504 instead of waiting again. An index that became ready in the meantime still wins,
  // because IsIndexReady is tested first.
  m_timedOut = true;
  if (Closure ready = std::move(m_ready)) ready();
}

// Works synchronously: length and result are filled in before done runs, and done runs before this
// returns.
void HttpLiveStreamContentHandler::ReadResponseContent(char* buffer, unsigned long size, unsigned long* length,
                                                       ResponseResultType* result, Closure done) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_kind == kSegment) {
    *length = 0;
    *result = kResponseEnd;
    if (m_file) {
      // With 100000 bytes left and a 65536-byte buffer, the first call reads 65536, the second
      // reads the other 34464 and closes the file, and the third finds m_file null and reports
      // kResponseEnd.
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
    // Once the offset reaches the end of the text n is 0, which reports kResponseEnd; the last
    // piece itself still goes out as kResponseData.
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

int HttpLiveStreamRequestHandler::ProcessRequest(SocketStream* stream, HttpRequestHeader& request,
                                                 SmartPointer<HttpServerContentHandler>* contentHandler) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  std::string name;
  std::string file;
  if (!SplitPath(request.GetRequestPath(), &name, &file)) return 0;
  // The resource is only checked for here, not passed on: the content handler looks it up again,
  // so one evicted in between ends in its 400 answer. The wait time is copied into the handler and
  // stays fixed for this request.
  if (!HttpLiveStreamStorage::Instance()->QueryResourceByName(name)) return 0;
  *contentHandler = SmartPointer<HttpServerContentHandler>(
      new HttpLiveStreamContentHandler(stream ? stream->GetThread() : nullptr, m_waitTimeoutMs.load()));
  return 1;
}

// ---------------------------------------------------------------------------
// HttpLiveStreamServer

HttpLiveStreamServer::HttpLiveStreamServer() : m_conversions(new LiveStreamConversions(kDefaultMaxConversions)) {}

SmartPointer<HttpLiveStreamServer> HttpLiveStreamServer::Instance() {
  static SmartPointer<HttpLiveStreamServer> s_server(new HttpLiveStreamServer());
  return s_server;
}

// Can be called repeatedly: it makes only what is absent, and the local pointers mark what this
// call made and so has to start. If HttpServer::Create gives null, m_server stays empty and the
// next call tries again.
void HttpLiveStreamServer::Start() {
  SmartPointer<HttpProxy> proxyToStart;
  SmartPointer<HttpServer> serverToStart;
  int connectTimeoutMs = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_proxy) {
      m_proxy = HttpProxy::Create();
      m_proxy->AddRequestHandler(SmartPointer<HttpProxyRequestHandler>(
          m_fallbackServer.IsEmpty()
              ? HttpProxyLiveStreamRequestHandler::Create(m_conversions)
              : HttpProxyLiveStreamRequestHandler::CreateWithFallbackServer(m_fallbackServer, m_fallbackThreshold,
                                                                            m_conversions)));
      m_proxy->SetConnectTimeout(m_connectTimeoutMs);
      proxyToStart = m_proxy;
    }
    if (!m_server) {
      m_server = HttpServer::Create(nullptr);
      if (m_server) {
        // The server's chain and this member share the handler; the member keeps the concrete
        // type, through which SetPlaylistWaitTimeout reaches it.
        m_serverRequestHandler = new HttpLiveStreamRequestHandler(m_playlistWaitTimeoutMs);
        m_server->AddRequestHandler(SmartPointer<HttpServerRequestHandler>(m_serverRequestHandler));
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
  // Starting comes first because the port that goes into the URL is 0 until the proxy exists.
  Start();
  return HttpProxyRewriteUrlRequestHandler::BuildURL("127.0.0.1", GetProxyPort(), url, cookie, extraHeaders,
                                                     false);
}

std::string HttpLiveStreamServer::PrepareResourceIndexURL(const std::string& name) {
  Start();
  // The name "v1" gives the path "/v1/index.m3u8", the shape that SplitPath takes apart again when
  // the request arrives.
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
  // Restart locks m_mutex itself, and a std::mutex cannot be locked twice by one thread, so the
  // guard has to be gone by now.
  if (restart) Restart();
}

// The stored value serves proxies made later; a running proxy gets it directly, and the seek proxy
// picks it up at the next Start.
void HttpLiveStreamServer::SetConnectTimeout(int milliseconds) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_connectTimeoutMs = milliseconds;
  if (m_proxy) m_proxy->SetConnectTimeout(milliseconds);
}

void HttpLiveStreamServer::SetMaxConversions(size_t count) { m_conversions->SetLimit(count); }

void HttpLiveStreamServer::SetPlaylistWaitTimeout(int milliseconds) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_playlistWaitTimeoutMs = milliseconds;
  if (m_serverRequestHandler) m_serverRequestHandler->SetWaitTimeout(milliseconds);
}

void HttpLiveStreamServer::Restart() {
  SmartPointer<HttpProxy> proxy;
  SmartPointer<HttpServer> server;
  {
    // Counted copies keep both objects alive if Stop empties the members while the restart is
    // under way.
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
  // The seek proxy's side of the same transfers.
  HttpProxySeekStream::Instance()->CancelTasks();
  if (server) server->CancelTasks();
}

void HttpLiveStreamServer::Stop() {
  SmartPointer<HttpProxy> proxy;
  SmartPointer<HttpServer> server;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Moving the pointers out under the guard makes a second Stop find nothing to do, and lets a
    // later Start see empty members and build new objects.
    proxy = std::move(m_proxy);
    server = std::move(m_server);
    m_serverRequestHandler = nullptr;
  }
  if (proxy) proxy->Stop();
  // The seek proxy is a separate shared instance, so its transfers are cancelled but it is not
  // stopped. StopAll comes last, when the proxy whose handler shares m_conversions has already
  // been told to stop.
  HttpProxySeekStream::Instance()->CancelTasks();
  if (server) server->Stop();
  m_conversions->StopAll();
}

size_t HttpLiveStreamServer::GetConversionCountForTesting() const { return m_conversions->GetCount(); }

}  // namespace quorvex
