#include "mellic/HttpProxyChannel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>
#include <map>
#include <stdexcept>

#include "base/HttpAuth.h"
#include "base/PlatformUtil.h"
#include "base/Closure.h"
#include "base/SecureSocketStreamMac.h"
#include "base/ThreadCheck.h"
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

constexpr uint32_t kMaxBlockBytes = 1024 * 1024;

std::atomic<uint64_t> s_nextSerial{1};

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Digits only, no sign or blanks, no overflow.
bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

size_t CountHeaders(const HttpCommonHeader& head, const std::string& name) {
  size_t count = 0;
  for (const auto& line : head.GetHeaders()) {
    const std::string lineName = HttpCommonHeader::StripName(line.first);
    if (lineName.size() == name.size() && strncasecmp(lineName.data(), name.data(), name.size()) == 0) {
      ++count;
    }
  }
  return count;
}

// The URL a request names: its path when the client already gave an
// absolute one, else built from the scheme, Host and path.
std::string RequestUrl(const HttpRequestHeader& request) {
  const std::string path = request.GetRequestPath();
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) return path;
  return request.GetRequestUrl();
}

void DeleteAll(HttpCommonHeader& head, const char* name) {
  while (head.FindHeader(name) != head.GetHeaders().end()) head.DeleteHeader(name);
}

// A complete head whose status is 1xx other than 101.
bool IsInterimResponse(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return false;
  const size_t blank = head.find(' ');
  if (blank == std::string::npos || blank + 4 > head.size()) return false;
  return head[blank + 1] == '1' && head.compare(blank + 1, 3, "101") != 0;
}

// Exactly one "Connection: close", wherever and however often the header
// stood before. A sole "Connection: close" stays where it is, so that a
// resent request keeps the head its proof of origin was computed over.
void SetConnectionClose(HttpCommonHeader& head) {
  if (CountHeaders(head, "Connection") == 1 && head.FindHeader("Connection")->first == "Connection:" &&
      head.FindHeader("Connection")->second == " close\r\n") {
    return;
  }
  while (head.FindHeader("Connection") != head.GetHeaders().end()) head.DeleteHeader("Connection");
  head.AddHeader("Connection", "close");
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

SmartPointer<HttpProxyChannel> HttpProxyChannel::Create(const SmartPointer<HttpProxy>& proxy,
                                                        const SmartPointer<SocketStream>& client) {
  if (!proxy || !client) return nullptr;
  SmartPointer<HttpProxyChannel> channel(new HttpProxyChannel(proxy, client));
  channel->Begin();
  return channel;
}

HttpProxyChannel::HttpProxyChannel(const SmartPointer<HttpProxy>& proxy,
                                   const SmartPointer<SocketStream>& client)
    : m_proxy(proxy),
      m_client(client),
      m_connectTimeoutMs(proxy->GetConnectTimeout()),
      m_watchdogPeriodMs(proxy->GetWatchdogPeriod() > 0 ? proxy->GetWatchdogPeriod()
                                                        : HttpProxy::kDefaultWatchdogPeriodMs),
      m_serial(s_nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

HttpProxyChannel::~HttpProxyChannel() = default;

void HttpProxyChannel::Begin() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  m_self = this;
  m_state = kReadingRequest;
  m_lastProgressMs = platform::Clock::NowMillis();
  m_requestReadBuffer.resize(kHeadReadSize);
  ReadRequest();
  ScheduleStateCheck();
}

void HttpProxyChannel::SetWatchdogPeriod(int milliseconds) {
  if (milliseconds > 0) m_watchdogPeriodMs = milliseconds;
}

SocketStreamCallback HttpProxyChannel::NewCallback(void (HttpProxyChannel::*method)(SocketStream*, long)) {
  return BindSmart(this, method);
}

// Completion of one upstream attempt: wrapped by the attempt's
// CancelableClosure, so it runs nothing once a newer attempt began.
SocketStreamCallback HttpProxyChannel::NewAttemptCallback(AttemptMethod method) {
  Callback<void(long)> step = m_attempt.Wrap(BindSmart(this, method));
  return [step = std::move(step)](SocketStream*, long result) mutable { step(result); };
}

void HttpProxyChannel::PostStep(void (HttpProxyChannel::*method)(SocketStream*, long), long result) {
  SocketStream* none = nullptr;
  HttpProxy::GetThread()->PostClosure(FROM_HERE, BindSmart(this, method, none, result));
}

void HttpProxyChannel::PostAttemptStep(AttemptMethod method, long result) {
  HttpProxy::GetThread()->PostClosure(FROM_HERE, m_attempt.Wrap(BindSmart(this, method, result)));
}

void HttpProxyChannel::ContinueClientTransfer(long result,
                                              void (HttpProxyChannel::*done)(SocketStream*, long)) {
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  if (result > 0) {
    PostStep(done, result);
  } else {
    Shutdown();
  }
}

void HttpProxyChannel::ContinueServerTransfer(long result, AttemptMethod done) {
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  if (result > 0) {
    PostAttemptStep(done, result);
  } else {
    OnResponseFailed();
  }
}

HttpProxy::ChannelStats HttpProxyChannel::GetStats() const {
  HttpProxy::ChannelStats stats;
  stats.state = m_state;
  stats.contentReceived = m_contentReceived;
  stats.contentQueued = m_contentQueued;
  stats.waitingBytes = WaitingBytes();
  stats.backPressurePauses = m_backPressurePauses;
  stats.budgetHeld = m_budget.Held();
  stats.budgetWaits = m_budgetWaits;
  stats.waitingForBudget = m_budgetResume.IsPending();
  return stats;
}

// ---------------------------------------------------------------------------
// Request head

void HttpProxyChannel::ReadRequest() {
  HttpProxy::GetThread()->PostClosure(FROM_HERE, BindSmart(this, &HttpProxyChannel::DoReadRequest));
}

void HttpProxyChannel::DoReadRequest() {
  if (m_state != kReadingRequest || !m_client) return;
  // A body's bytes are held all at once before it is read, so that many
  // channels cannot each hold a fraction of a body while none can finish.
  const uint64_t request = std::max<uint64_t>(m_requestText.size(), m_requestHeadSize + m_requestBodyLength);
  if (!Reserve(BufferedBytes() - m_requestText.size() + request + kHeadReadSize,
               BindSmart(this, &HttpProxyChannel::DoReadRequest))) {
    return;
  }
  if (m_requestHeadSize > 0) m_requestText.reserve(static_cast<size_t>(request) + kHeadReadSize);
  ContinueClientTransfer(m_client->Recv(m_requestReadBuffer.data(), m_requestReadBuffer.size(),
                                      NewCallback(&HttpProxyChannel::OnReadRequestDone)),
                         &HttpProxyChannel::OnReadRequestDone);
}

void HttpProxyChannel::OnReadRequestDone(SocketStream*, long count) {
  if (count < 1) {
    Shutdown();
    return;
  }
  if (m_state != kReadingRequest) return;
  m_lastProgressMs = platform::Clock::NowMillis();
  const size_t before = m_requestText.size();
  m_requestText.append(reinterpret_cast<const char*>(m_requestReadBuffer.data()),
                       static_cast<size_t>(count));
  if (m_requestHeadSize == 0) {
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t end = m_requestText.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (m_requestText.size() > kMaxHeadBytes) {
        Refuse(431, "request head too large");
      } else {
        ReadRequest();
      }
      return;
    }
    if (end + 4 > kMaxHeadBytes) {
      Refuse(431, "request head too large");
      return;
    }
    m_requestHeadSize = end + 4;
    ParseRequest();
    return;
  }
  // Reading the request body.
  if (m_requestText.size() - m_requestHeadSize >= m_requestBodyLength) {
    RunChain();
  } else {
    ReadRequest();
  }
}

void HttpProxyChannel::ParseRequest() {
  const std::string head = m_requestText.substr(0, m_requestHeadSize);
  if (head.find('\0') != std::string::npos || !m_request.FromString(head)) {
    Refuse(400, "malformed request head");
    return;
  }
  const std::string method = m_request.GetRequestMethod();
  const std::string path = m_request.GetRequestPath();
  const std::string version = m_request.GetRequestVersion();
  if (!IsCleanHead(m_request) || method.empty() || path.empty() ||
      path.find(' ') != std::string::npos || version.rfind("HTTP/1.", 0) != 0 ||
      std::any_of(method.begin(), method.end(), [](char c) { return !IsTokenChar(c); })) {
    Refuse(400, "malformed request line or header");
    return;
  }
  if (CountHeaders(m_request, "Host") > 1 || CountHeaders(m_request, "Content-Length") > 1) {
    Refuse(400, "repeated Host or Content-Length");
    return;
  }
  // The body is read whole before anything goes upstream, so that it is
  // forwarded (and resent on a retry) rather than lost.
  if (m_request.FindHeader("Transfer-Encoding") != m_request.GetHeaders().end()) {
    Refuse(411, "request body without Content-Length");
    return;
  }
  const std::string length = m_request.QueryHeader("Content-Length");
  if (m_request.FindHeader("Content-Length") != m_request.GetHeaders().end() &&
      !ParseUnsigned(length, &m_requestBodyLength)) {
    Refuse(400, "bad Content-Length");
    return;
  }
  if (m_requestBodyLength > kMaxRequestBodyBytes) {
    Refuse(413, "request body too large");
    return;
  }
  m_request.SetOriginal(m_request);
  if (m_requestText.size() - m_requestHeadSize >= m_requestBodyLength) {
    RunChain();
    return;
  }
  // A client that waits for leave to send its body gets it here: the body
  // is needed before anything goes upstream.
  if (strcasecmp(m_request.QueryHeader("Expect").c_str(), "100-continue") == 0) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    m_continuePending = true;
    const long result =
        m_client->Send(kContinue, sizeof kContinue - 1, NewCallback(&HttpProxyChannel::OnSendContinueDone));
    if (result != SocketErrorCode::ERR_IO_PENDING) {
      PostStep(&HttpProxyChannel::OnSendContinueDone, result == static_cast<long>(sizeof kContinue - 1) ? result : -1);
    }
  }
  ReadRequest();
}

void HttpProxyChannel::OnSendContinueDone(SocketStream*, long count) {
  m_continuePending = false;
  if (count < 1) {
    Shutdown();
    return;
  }
  if (m_state == kSendingResponse) SendResponse();
}

void HttpProxyChannel::RunChain() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  // Bytes past the body (a pipelined request) are not served: every answer
  // ends the connection.
  m_requestText.resize(m_requestHeadSize + m_requestBodyLength);
  const int result =
      m_proxy->ProcessRequest(m_request, m_response, &m_responseHandler, &m_contentHandler);
  if (m_state != kReadingRequest) return;
  if (result == HttpProxyRequestHandler::kNotTaken) {
    Shutdown();
    return;
  }
  if (result == HttpProxyRequestHandler::kLocalAnswer) {
    m_localAnswer = true;
    m_state = kSendingResponse;
    m_outgoingResponse = m_response.ToString();
    m_responseSent = 0;
    SendResponse();
    return;
  }
  if (!m_responseHandler || !m_contentHandler) {
    DebugStringPrintf("[HttpProxyChannel] a request handler took a request without its handlers");
    Shutdown();
    return;
  }
  ConnectServer();
}

void HttpProxyChannel::Refuse(int status, const char* why) {
  if (m_state >= kSendingResponse) {
    Shutdown();
    return;
  }
  DebugStringPrintf("[HttpProxyChannel] request refused with %d: %s", status, why);
  m_attempt.Cancel();
  DropServer();
  m_response = HttpResponseHeader();
  m_response.SetStartLine("HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n");
  m_response.AddHeader("Content-Length", "0");
  m_response.AddHeader("Connection", "close");
  // A refused request gets no content handler call.
  m_contentHandler = nullptr;
  m_localAnswer = true;
  m_refused = true;
  m_state = kSendingResponse;
  m_outgoingResponse = m_response.ToString();
  m_responseSent = 0;
  SendResponse();
}

// The client may still be sending what was refused; closing with its bytes
// unread would reset the connection and could destroy the answer before it
// is read. So the answer is followed by the end of the sending direction,
// and the client's bytes are read and dropped until it closes (bounded in
// size, and in time by the watchdog).
void HttpProxyChannel::DrainClient() {
  if (!m_client) {
    Shutdown();
    return;
  }
  if (!m_drainStarted) {
    m_drainStarted = true;
    const int handle = m_client->GetSocket().GetHandle();
    if (handle >= 0) ::shutdown(handle, SHUT_WR);
  }
  const long result = m_client->Recv(m_requestReadBuffer.data(), m_requestReadBuffer.size(),
                                     NewCallback(&HttpProxyChannel::OnDrainDone));
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  PostStep(&HttpProxyChannel::OnDrainDone, result > 0 ? result : SocketErrorCode::ERR_DISCONNECTED);
}

void HttpProxyChannel::OnDrainDone(SocketStream*, long count) {
  if (m_state != kSendingResponse) return;
  m_drained += count > 0 ? static_cast<uint64_t>(count) : 0;
  if (count < 1 || m_drained > kMaxDrainBytes) {
    m_state = kFinished;
    Shutdown();
    return;
  }
  DrainClient();
}

// ---------------------------------------------------------------------------
// Upstream connection

void HttpProxyChannel::DropServer() {
  if (SmartPointer<ProxySocketStream> tunnel = m_tunnel) {
    m_tunnel = nullptr;
    tunnel->Shutdown();
  }
  if (SmartPointer<SocketStream> server = m_server) {
    m_server = nullptr;
    server->Shutdown();
  }
}

void HttpProxyChannel::ConnectServer() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_state == kShutDown) return;
  m_state = kConnecting;
  m_attempt.Cancel();
  DropServer();

  m_proxySettings = m_proxy->OnQueryProxySettings(RequestUrl(m_request));
  if (m_state != kConnecting) return;
  std::string hostName;
  unsigned short port = 0;
  if (!ParseHostPort(m_request.QueryHeader("Host"), m_request.IsSecure(), &hostName, &port)) {
    Refuse(400, "missing or bad Host");
    return;
  }

  m_viaHttpProxy = false;
  for (const ProxySocketStream::ProxySetting& setting : m_proxySettings) {
    if (setting.kind == ProxySocketStream::KIND_HTTP_PROXY) {
      m_upstreamProxy = setting;
      m_viaHttpProxy = true;
      break;
    }
  }
  const bool secure = m_request.IsSecure();
  // Proxy credentials are only ever the channel's own, added on the way out
  // for the proxy that asked; one from the client or a page goes nowhere.
  DeleteAll(m_request, "Proxy-Authorization");
  // Upstream connections are never reused, and the body goes out with the
  // head.
  SetConnectionClose(m_request);
  m_request.DeleteHeader("Expect");
  if (!IsCleanHead(m_request)) {
    Refuse(400, "request header holds control characters");
    return;
  }
  // The body goes out from m_requestText after this head.
  m_outgoingRequest = UpstreamHead();
  if (!SyncBudget()) return;

  HostAddr origin(hostName, port);
  long result;
  if (m_viaHttpProxy && secure) {
    m_tunnel = ProxySocketStream::Create({m_upstreamProxy}, HttpProxy::GetThread());
    if (!m_tunnel) {
      Shutdown();
      return;
    }
    result = m_tunnel->ConnectWithTimeout(origin, m_connectTimeoutMs,
                                          NewAttemptCallback(&HttpProxyChannel::OnProxyTunnelDone));
    if (result == SocketErrorCode::ERR_IO_PENDING) return;
    OnProxyTunnelDone(result);
    return;
  }

  // Names are looked up here, on the proxy thread (it waits for the
  // answer); an unknown name gives an empty address and fails the connect.
  HostAddr target = origin;
  if (!target.ResolveIPAddress()) target.Resolve();
  if (m_viaHttpProxy) {
    if (m_upstreamProxy.port < 1 || m_upstreamProxy.port > 0xFFFF || m_upstreamProxy.host.empty()) {
      OnConnectServerDone(SocketErrorCode::ERR_FAILED);
      return;
    }
    target = HostAddr(m_upstreamProxy.host, static_cast<unsigned short>(m_upstreamProxy.port));
    if (!target.ResolveIPAddress()) target.Resolve();
  }
  if (secure) {
    SecureSocketStreamMac* tls = nullptr;
    try {
      tls = SecureSocketStreamMac::Create(HttpProxy::GetThread(), SecureSocketStreamMac::kClientEndpoint);
    } catch (const std::runtime_error&) {
      tls = nullptr;
    }
    m_server = tls;
    if (!tls || !tls->SetPeerDomainName(hostName)) {
      Shutdown();
      return;
    }
  } else {
    m_server = SocketStream::Create(HttpProxy::GetThread());
  }
  result = m_server->ConnectWithTimeout(target, m_connectTimeoutMs,
                                        NewAttemptCallback(&HttpProxyChannel::OnConnectServerDone));
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  // An address that cannot be reached at all takes the handler's error path
  // too, so that a fallback server can be tried.
  OnConnectServerDone(result);
}

std::string HttpProxyChannel::UpstreamHead() const {
  // HTTPS goes through a CONNECT tunnel with TLS to the origin inside it:
  // what is sent there reaches the origin, not the proxy.
  if (!m_viaHttpProxy || m_request.IsSecure()) return m_request.ToString();
  HttpRequestHeader head;
  head.SetStartLine(m_request.GetStartLine());
  head.GetHeaders() = m_request.GetHeaders();
  // Plain requests through an HTTP proxy carry the absolute URL.
  if (head.GetRequestPath().rfind("http", 0) != 0) {
    head.SetRequestPath(std::string("http://") + head.QueryHeader("Host") + head.GetRequestPath());
  }
  if (!m_proxyCredentials.value.empty() && m_proxyCredentials.host == m_upstreamProxy.host &&
      m_proxyCredentials.port == m_upstreamProxy.port) {
    head.AddHeader("Proxy-Authorization", m_proxyCredentials.value);
  }
  return head.ToString();
}

void HttpProxyChannel::OnProxyTunnelDone(long result) {
  if (m_state != kConnecting) return;
  SmartPointer<ProxySocketStream> tunnel = m_tunnel;
  m_tunnel = nullptr;
  if (!tunnel) return;
  if (result == SocketErrorCode::ERR_PROXY_AUTH && m_tunnelAuthAsked < 1) {
    // The proxy refused the credentials of the settings: ask once for new
    // ones, then try again with whatever the settings say now.
    ++m_tunnelAuthAsked;
    m_proxy->OnNeedProxyAuthentication(tunnel->GetProxyAuthRequests());
    if (m_state != kConnecting) return;
    ConnectServer();
    return;
  }
  if (result == SocketErrorCode::ERR_PROXY_AUTH && !tunnel->GetProxyAuthAnswer().empty()) {
    // Refused again with what the prompt gave: the client gets the proxy's
    // 407, as it does for a plain request through the proxy.
    PassOnTunnelRefusal(tunnel->GetProxyAuthAnswer());
    return;
  }
  if (result != SocketErrorCode::ERR_OK) {
    OnConnectServerDone(result);
    return;
  }
  std::string hostName;
  unsigned short port = 0;
  ParseHostPort(m_request.QueryHeader("Host"), true, &hostName, &port);
  const int handle = tunnel->GetSocket().GetHandle();
  tunnel->Detach();
  if (handle < 0) {
    OnConnectServerDone(SocketErrorCode::ERR_FAILED);
    return;
  }
  Socket socket(handle);
  SecureSocketStreamMac* tls = nullptr;
  try {
    tls = SecureSocketStreamMac::CreateFromSocket(socket, HttpProxy::GetThread(),
                                                  SecureSocketStreamMac::kClientEndpoint,
                                                  SocketStream::STATE_CONNECTED);
  } catch (const std::runtime_error&) {
    tls = nullptr;
  }
  m_server = tls;
  if (!tls || !tls->SetPeerDomainName(hostName)) {
    Shutdown();
    return;
  }
  const long started = tls->ReInit(SecureSocketStreamMac::kClientEndpoint,
                                   NewAttemptCallback(&HttpProxyChannel::OnTunnelHandshakeDone));
  if (started != SocketErrorCode::ERR_IO_PENDING) OnConnectServerDone(started);
}

void HttpProxyChannel::OnTunnelHandshakeDone(long result) {
  OnConnectServerDone(result);
}

void HttpProxyChannel::OnConnectServerDone(long result) {
  if (m_state != kConnecting) return;
  if (result != SocketErrorCode::ERR_OK) {
    OnResponseFailed();
    return;
  }
  m_state = kSendingRequest;
  m_requestSent = 0;
  SendRequest();
}

void HttpProxyChannel::SendRequest() {
  if (m_state != kSendingRequest || !m_server) return;
  const size_t headSize = m_outgoingRequest.size();
  const char* data = m_requestSent < headSize
                         ? m_outgoingRequest.data() + m_requestSent
                         : m_requestText.data() + m_requestHeadSize + (m_requestSent - headSize);
  const size_t length = m_requestSent < headSize ? headSize - m_requestSent
                                                 : m_requestText.size() - m_requestHeadSize - (m_requestSent - headSize);
  ContinueServerTransfer(m_server->Send(data, length, NewAttemptCallback(&HttpProxyChannel::OnSendRequestDone)),
                         &HttpProxyChannel::OnSendRequestDone);
}

void HttpProxyChannel::OnSendRequestDone(long count) {
  if (m_state != kSendingRequest) return;
  if (count < 1) {
    OnResponseFailed();
    return;
  }
  m_requestSent += static_cast<size_t>(count);
  if (m_requestSent < m_outgoingRequest.size() + (m_requestText.size() - m_requestHeadSize)) {
    SendRequest();
    return;
  }
  m_state = kReadingResponse;
  if (m_responseReadBuffer.empty()) m_responseReadBuffer.resize(kHeadReadSize);
  m_responseText.clear();
  ReadResponse();
}

void HttpProxyChannel::ReadResponse() {
  if (m_state != kReadingResponse || !m_server) return;
  // The body buffer the head brings is held from the first read on.
  if (!Reserve(BufferedBytes() + kHeadReadSize + (m_contentBuffer ? 0 : kContentBufferSize),
               m_attempt.Wrap(BindSmart(this, &HttpProxyChannel::ReadResponse)))) {
    return;
  }
  ContinueServerTransfer(m_server->Recv(m_responseReadBuffer.data(), m_responseReadBuffer.size(),
                                      NewAttemptCallback(&HttpProxyChannel::OnReadResponseDone)),
                         &HttpProxyChannel::OnReadResponseDone);
}

void HttpProxyChannel::OnReadResponseDone(long count) {
  if (m_state != kReadingResponse) return;
  if (count < 1) {
    OnResponseFailed();
    return;
  }
  const size_t before = m_responseText.size();
  m_responseText.append(reinterpret_cast<const char*>(m_responseReadBuffer.data()),
                        static_cast<size_t>(count));
  size_t end = m_responseText.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  // Interim answers (100 Continue and the like) are not the response: the
  // request went out whole, so they are dropped and the next head is read.
  while (end != std::string::npos && IsInterimResponse(m_responseText)) {
    if (++m_interimResponses > kMaxInterimResponses) {
      OnResponseFailed();
      return;
    }
    m_responseText.erase(0, end + 4);
    end = m_responseText.find("\r\n\r\n");
  }
  if (end == std::string::npos || end + 4 > kMaxHeadBytes) {
    if (m_responseText.size() > kMaxHeadBytes) {
      DebugStringPrintf("[HttpProxyChannel] response head too large");
      OnResponseFailed();
    } else {
      ReadResponse();
    }
    return;
  }
  TakeResponse(end + 4, false);
}

void HttpProxyChannel::PassOnTunnelRefusal(const std::string& answer) {
  m_state = kReadingResponse;
  m_responseText = answer;
  const size_t end = m_responseText.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 > kMaxHeadBytes ||
      m_responseText.size() - (end + 4) > kContentBufferSize) {
    DebugStringPrintf("[HttpProxyChannel] proxy refusal too large");
    OnResponseFailed();
    return;
  }
  TakeResponse(end + 4, true);
}

void HttpProxyChannel::TakeResponse(size_t headSize, bool tunnelRefusal) {
  if (!m_contentBuffer) m_contentBuffer.reset(new uint8_t[kContentBufferSize]);
  m_contentBuffered = m_responseText.size() - headSize;
  std::memcpy(m_contentBuffer.get(), m_responseText.data() + headSize, m_contentBuffered);
  m_responseText.resize(headSize);
  if (!SyncBudget()) return;
  if (!ParseResponse(!tunnelRefusal)) {
    Shutdown();
    return;
  }
  if (m_state != kReadingResponse) return;
  if (tunnelRefusal) {
    // The proxy's answer came whole: its body is what is buffered, and
    // there is no connection to read more from.
    m_hasContentLength = true;
    m_contentLength = m_contentBuffered;
  }
  if (m_reconnect) {
    ConnectServer();
    return;
  }
  m_state = kSendingResponse;
  m_outgoingResponse = m_response.ToString();
  m_responseSent = 0;
  SendResponse();
}

void HttpProxyChannel::OnResponseFailed() {
  if (m_state == kShutDown) return;
  if (m_state >= kSendingResponse || !m_responseHandler) {
    Shutdown();
    return;
  }
  const int result = m_responseHandler->ProcessResponseError(m_request);
  if (result == HttpProxyResponseHandler::kRetry && m_state != kShutDown) {
    ConnectServer();
  } else {
    Shutdown();
  }
}

bool HttpProxyChannel::ParseResponse(bool answerChallenge) {
  if (m_responseText.find('\0') != std::string::npos || !m_response.FromString(m_responseText) ||
      m_response.GetStartLine().rfind("HTTP/", 0) != 0 || !IsCleanHead(m_response)) {
    DebugStringPrintf("[HttpProxyChannel] malformed response head");
    return false;
  }
  if (CountHeaders(m_response, "Content-Length") > 1) {
    DebugStringPrintf("[HttpProxyChannel] response with several Content-Length headers");
    return false;
  }
  m_contentLength = 0;
  m_hasContentLength = false;
  if (m_response.FindHeader("Content-Length") != m_response.GetHeaders().end()) {
    if (!ParseUnsigned(m_response.QueryHeader("Content-Length"), &m_contentLength)) {
      DebugStringPrintf("[HttpProxyChannel] response with a bad Content-Length");
      return false;
    }
    m_hasContentLength = m_contentLength > 0;
  }
  const int status = m_response.GetStatusCode();
  m_noBody = m_request.GetRequestMethod() == "HEAD" || (status >= 100 && status < 200) ||
             status == 204 || status == 304;

  const int result = m_responseHandler->ProcessResponse(m_request, m_response);
  switch (result) {
    case HttpProxyResponseHandler::kDetach:
      m_reconnect = false;
      m_detached = true;
      return true;
    case HttpProxyResponseHandler::kRetry:
      if (m_request.IsFallback()) {
        if (const HttpRequestHeader* original = m_request.GetOriginal()) {
          m_proxy->OnNeedProxyLogMsg("fallback to mellic",
                                     HttpProxyRewriteUrlRequestHandler::RedactURL(original->GetRequestUrl()));
        }
      }
      m_reconnect = true;
      m_detached = false;
      return true;
    case HttpProxyResponseHandler::kPass:
      m_reconnect = false;
      m_detached = false;
      if (answerChallenge && AnswerProxyChallenge()) {
        m_reconnect = true;
        return true;
      }
      SetConnectionClose(m_response);
      return true;
    default:
      return false;
  }
}

bool HttpProxyChannel::AnswerProxyChallenge() {
  if (m_response.GetStatusCode() != 407 || !m_viaHttpProxy || m_request.IsSecure() ||
      m_proxyAuthAttempts >= kMaxProxyAuthAttempts) {
    return false;
  }
  std::string scheme;
  std::map<std::string, std::string> parameters;
  if (!ParseHttpAuthenticate(m_response.QueryHeader("Proxy-Authenticate"), scheme, parameters)) {
    return false;
  }
  if (m_proxyAuthAttempts > 0 || m_upstreamProxy.userName.empty()) {
    ProxySocketStream::ProxyAuthRequest request;
    request.kind = m_upstreamProxy.kind;
    request.host = m_upstreamProxy.host;
    request.port = m_upstreamProxy.port;
    auto realm = parameters.find("realm");
    if (realm != parameters.end()) request.realm = realm->second;
    m_proxy->OnNeedProxyAuthentication({request});
    if (m_state == kShutDown) return false;
    m_proxySettings = m_proxy->OnQueryProxySettings(RequestUrl(m_request));
    for (const ProxySocketStream::ProxySetting& setting : m_proxySettings) {
      if (setting.host == m_upstreamProxy.host && setting.port == m_upstreamProxy.port) {
        m_upstreamProxy = setting;
        break;
      }
    }
  }
  std::string uri = m_request.GetRequestPath();
  if (uri.rfind("http", 0) == 0) {
    const size_t authority = uri.find("://");
    const size_t slash = authority == std::string::npos ? std::string::npos : uri.find('/', authority + 3);
    uri = slash == std::string::npos ? "/" : uri.substr(slash);
  }
  std::string credentials;
  if (!ComputeHttpAuthorization(scheme, parameters, m_upstreamProxy.userName, m_upstreamProxy.password,
                                m_request.GetRequestMethod(), uri, "", credentials) ||
      std::any_of(credentials.begin(), credentials.end(),
                  [](char c) { return IsCtl(static_cast<unsigned char>(c)) && c != '\t'; })) {
    return false;
  }
  m_proxyCredentials = {m_upstreamProxy.host, m_upstreamProxy.port, credentials};
  ++m_proxyAuthAttempts;
  return true;
}

void HttpProxyChannel::SendResponse() {
  if (m_state != kSendingResponse || !m_client || m_continuePending) return;
  ContinueClientTransfer(m_client->Send(m_outgoingResponse.data() + m_responseSent,
                                      m_outgoingResponse.size() - m_responseSent,
                                      NewCallback(&HttpProxyChannel::OnSendResponseDone)),
                         &HttpProxyChannel::OnSendResponseDone);
}

void HttpProxyChannel::OnSendResponseDone(SocketStream*, long count) {
  if (count < 1) {
    Shutdown();
    return;
  }
  if (m_state != kSendingResponse) return;
  m_responseSent += static_cast<size_t>(count);
  if (m_responseSent < m_outgoingResponse.size()) {
    SendResponse();
    return;
  }
  if (m_refused) {
    DrainClient();
    return;
  }
  if (m_localAnswer) {
    m_state = kFinished;
    Shutdown();
    return;
  }
  BeginBody();
}

// ---------------------------------------------------------------------------
// Body relay

uint64_t HttpProxyChannel::BufferedBytes() const {
  return m_requestText.size() + m_outgoingRequest.size() + m_responseText.size() +
         (m_contentBuffer ? kContentBufferSize : 0) + m_sendQueueBytes + m_sendingBytes;
}

bool HttpProxyChannel::Reserve(uint64_t bytes, Closure resume) {
  m_budgetResume.Cancel();
  if (m_budget.Resize(bytes)) return true;
  ++m_budgetWaits;
  SmartPointer<SocketThread> thread(HttpProxy::GetThread());
  Closure step = m_budgetResume.Wrap(std::move(resume));
  if (!m_budget.WaitForRoom(bytes, [thread, step = std::move(step)]() mutable {
        thread->PostClosure(FROM_HERE, std::move(step));
      })) {
    DebugStringPrintf("[HttpProxyChannel] %llu bytes exceed the whole buffer budget: closing",
                      static_cast<unsigned long long>(bytes));
    Shutdown();
  }
  return false;
}

bool HttpProxyChannel::SyncBudget() {
  const uint64_t buffered = BufferedBytes();
  if (buffered <= m_budget.Held() || m_budget.Resize(buffered)) return true;
  DebugStringPrintf("[HttpProxyChannel] no room in the buffer budget for %llu bytes: closing",
                    static_cast<unsigned long long>(buffered));
  Shutdown();
  return false;
}

uint64_t HttpProxyChannel::WaitingBytes() const {
  uint64_t waiting = m_sendQueueBytes;
  if (m_sendingStream) waiting += m_sendingIterator.GetRemainSize();
  return waiting;
}

void HttpProxyChannel::BeginBody() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_detached) {
    if (SmartPointer<SocketStream> client = m_client) {
      m_client = nullptr;
      client->Shutdown();
    }
  }
  m_state = kRelayingBody;
  m_contentReceived = 0;
  m_contentQueued = 0;
  m_readPending = false;
  m_sendPending = false;
  m_contentEnded = false;
  if (!m_contentHandler->BeginContent(m_request, m_response)) {
    Shutdown();
    return;
  }
  if (m_state != kRelayingBody) return;
  if (m_noBody) {
    m_contentBuffered = 0;
  } else if (m_hasContentLength && m_contentBuffered > m_contentLength) {
    // Bytes past the announced body are not part of it.
    m_contentBuffered = static_cast<size_t>(m_contentLength);
  }
  if (m_contentBuffered > 0) {
    m_contentReceived = m_contentBuffered;
    if (!OfferContent()) return;
  }
  ReadContent();
}

void HttpProxyChannel::EndBody() {
  // Bytes the handler left for later are offered again while it keeps
  // taking some: the body's end must not drop them.
  while (m_contentBuffered > 0) {
    const size_t before = m_contentBuffered;
    if (!OfferContent()) return;
    if (m_contentBuffered == before) break;
  }
  const uint8_t* output = nullptr;
  size_t length = 0;
  if (!m_contentHandler->EndContent(&output, &length)) {
    Shutdown();
    return;
  }
  if (m_state != kRelayingBody) return;
  m_contentEnded = true;
  QueueContent(output, length);
  if (m_detached) {
    Shutdown();
  } else if (!m_sendPending) {
    SendContent();
  }
}

bool HttpProxyChannel::OfferContent() {
  size_t consumed = 0;
  const uint8_t* output = nullptr;
  size_t length = 0;
  if (!m_contentHandler->ProcessContent(m_contentBuffer.get(), m_contentBuffered, &consumed, &output,
                                        &length)) {
    Shutdown();
    return false;
  }
  if (m_state != kRelayingBody) return false;
  consumed = std::min(consumed, m_contentBuffered);
  // The output may point into the buffer: copy it before moving bytes.
  QueueContent(output, length);
  if (m_state != kRelayingBody) return false;
  if (consumed > 0 && consumed < m_contentBuffered) {
    std::memmove(m_contentBuffer.get(), m_contentBuffer.get() + consumed, m_contentBuffered - consumed);
  }
  m_contentBuffered -= consumed;
  return true;
}

void HttpProxyChannel::ReadContent() {
  if (m_state != kRelayingBody || m_readPending || m_contentEnded) return;
  if (m_noBody || (m_hasContentLength && m_contentReceived >= m_contentLength)) {
    EndBody();
    return;
  }
  if (m_detached) {
    if (m_contentHandler->NeedDelayContentRead()) {
      m_readPending = true;
      HttpProxy::GetThread()->PostDelayedClosure(
          FROM_HERE, BindSmart(this, &HttpProxyChannel::OnReadDelayDone), kContentRetryDelayMs);
      return;
    }
  } else if (WaitingBytes() > kMaxWaitingBytes) {
    // Back-pressure: the next completed send reads again.
    ++m_backPressurePauses;
    if (!m_sendPending) {
      HttpProxy::GetThread()->PostClosure(FROM_HERE, BindSmart(this, &HttpProxyChannel::SendContentTask));
    }
    return;
  }
  if (m_server && m_contentBuffered < kContentBufferSize) {
    // Room for what the handler may queue after the read (at most the
    // whole buffer, as a rule; a detached body queues nothing); the buffer
    // itself is held already.
    if (!Reserve(BufferedBytes() + (m_detached ? 0 : kContentBufferSize),
                 m_attempt.Wrap(BindSmart(this, &HttpProxyChannel::ReadContent)))) {
      return;
    }
  }
  m_readPending = true;
  if (m_contentBuffered >= kContentBufferSize) {
    // A handler that keeps everything is offered the same bytes again later.
    HttpProxy::GetThread()->PostDelayedClosure(
        FROM_HERE, BindSmart(this, &HttpProxyChannel::OnContentDelayDone), kContentRetryDelayMs);
    return;
  }
  if (!m_server) {
    m_readPending = false;
    return;
  }
  size_t room = kContentBufferSize - m_contentBuffered;
  if (m_hasContentLength) room = static_cast<size_t>(std::min<uint64_t>(room, m_contentLength - m_contentReceived));
  const long result = m_server->Recv(m_contentBuffer.get() + m_contentBuffered, room,
                                     NewAttemptCallback(&HttpProxyChannel::OnReadContentDone));
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  if (result == SocketErrorCode::ERR_DISCONNECTED || result >= 0) {
    PostAttemptStep(&HttpProxyChannel::OnReadContentDone, result);
  } else {
    Shutdown();
  }
}

void HttpProxyChannel::OnReadDelayDone() {
  if (m_state != kRelayingBody) return;
  m_readPending = false;
  ReadContent();
}

void HttpProxyChannel::OnContentDelayDone() {
  if (m_state != kRelayingBody) return;
  m_readPending = false;
  if (!OfferContent()) return;
  ReadContent();
}

void HttpProxyChannel::OnReadContentDone(long count) {
  if (m_state != kRelayingBody) return;
  m_readPending = false;
  if (count == SocketErrorCode::ERR_DISCONNECTED) {
    if (m_hasContentLength && m_contentReceived < m_contentLength) {
      // The server closed before the announced end: the client must see a
      // broken transfer, not a complete one.
      DebugStringPrintf("[HttpProxyChannel] body cut short at %llu of %llu bytes",
                        static_cast<unsigned long long>(m_contentReceived),
                        static_cast<unsigned long long>(m_contentLength));
      Shutdown();
      return;
    }
    EndBody();
    return;
  }
  if (count < 0) {
    Shutdown();
    return;
  }
  m_contentReceived += static_cast<uint64_t>(count);
  m_contentBuffered += static_cast<size_t>(count);
  if (!OfferContent()) return;
  ReadContent();
}

void HttpProxyChannel::QueueContent(const uint8_t* output, size_t length) {
  if (!output || length == 0 || m_detached) return;
  if (!m_sendQueue) m_sendQueue = std::make_unique<BlockStream>();
  while (length > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length, kMaxBlockBytes));
    AutoBlock* block = BlockStream::NewBlock(piece, 0);
    if (!block) {
      Shutdown();
      return;
    }
    std::memcpy(block->GetMutableData(), output, piece);
    block->SetSize(piece);
    m_sendQueue->PushBack(block);
    m_sendQueueBytes += piece;
    output += piece;
    length -= piece;
  }
  if (!SyncBudget()) return;
  SendContent();
}

void HttpProxyChannel::SendContentTask() { SendContent(); }

void HttpProxyChannel::SendContent() {
  if (m_state != kRelayingBody || m_sendPending || !m_client) return;
  if (!m_sendingStream) {
    if (!m_sendQueue) {
      if (m_contentEnded) {
        m_state = kFinished;
        Shutdown();
      } else {
        HttpProxy::GetThread()->PostClosure(FROM_HERE, BindSmart(this, &HttpProxyChannel::ReadContent));
      }
      return;
    }
    m_sendingStream = std::move(m_sendQueue);
    m_contentQueued += m_sendQueueBytes;
    m_sendingBytes = m_sendQueueBytes;
    m_sendQueueBytes = 0;
    m_sendingIterator = m_sendingStream->GetIterator();
  }
  m_sendPending = true;
  ContinueClientTransfer(m_client->Send(m_sendingIterator, 0, NewCallback(&HttpProxyChannel::OnSendContentDone)),
                         &HttpProxyChannel::OnSendContentDone);
}

void HttpProxyChannel::OnSendContentDone(SocketStream*, long count) {
  if (count < 1) {
    Shutdown();
    return;
  }
  if (m_state != kRelayingBody) return;
  m_sendPending = false;
  if (m_sendingStream && m_sendingIterator.IsEnd()) {
    m_sendingIterator = BlockStream::Iterator();
    m_sendingStream.reset();
    m_sendingBytes = 0;
  }
  SendContent();
  ReadContent();
}

// ---------------------------------------------------------------------------
// Watchdog and shutdown

void HttpProxyChannel::ScheduleStateCheck() {
  m_snapshot.state = m_state;
  m_snapshot.contentReceived = m_contentReceived;
  m_snapshot.contentQueued = m_contentQueued;
  HttpProxy::GetThread()->PostDelayedClosure(
      FROM_HERE, m_watchdog.Wrap(BindSmart(this, &HttpProxyChannel::DoScheduleStateCheck)), m_watchdogPeriodMs);
}

void HttpProxyChannel::DoScheduleStateCheck() {
  if (m_state >= kFinished) return;
  if (m_state != kRelayingBody) {
    if (m_state == m_snapshot.state) {
      DebugStringPrintf("[HttpProxyChannel] no progress in state %d: closing", static_cast<int>(m_state));
      Shutdown();
      return;
    }
  } else if (m_snapshot.state == kRelayingBody && m_contentReceived == m_snapshot.contentReceived &&
             m_contentQueued == m_snapshot.contentQueued) {
    DebugStringPrintf("[HttpProxyChannel] body stalled: closing");
    Shutdown();
    return;
  }
  ScheduleStateCheck();
}

void HttpProxyChannel::Shutdown() {
  if (!HttpProxy::GetThread()->IsCurrentThread()) {
    HttpProxy::GetThread()->PostClosure(FROM_HERE, BindSmart(this, &HttpProxyChannel::Shutdown));
    return;
  }
  if (m_shutDownCalled) return;
  m_shutDownCalled = true;
  SmartPointer<HttpProxyChannel> self(this);
  m_state = kShutDown;
  m_watchdog.Cancel();
  m_budgetResume.Cancel();
  m_budget.CancelWait();
  if (SmartPointer<HttpProxyContentHandler> handler = m_contentHandler) handler->Cancel();
  if (SmartPointer<SocketStream> client = m_client) {
    m_client = nullptr;
    client->Shutdown();
  }
  DropServer();
  m_proxy->OnChannelShutdown(self);
  m_self = nullptr;
}

// ---------------------------------------------------------------------------
// Checks

bool HttpProxyChannel::ParseHostPort(const std::string& host, bool secure, std::string* name,
                                     unsigned short* port) {
  *port = secure ? 443 : 80;
  if (host.empty()) return false;
  std::string portText;
  if (host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string literal = host.substr(1, close - 1);
    in6_addr address;
    if (literal.empty() || inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    *name = literal;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else {
    const size_t colon = host.find(':');
    *name = host.substr(0, colon);
    if (colon != std::string::npos) {
      portText = host.substr(colon + 1);
      if (portText.empty()) return false;
    }
    if (name->empty()) return false;
    for (char c : *name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      if (!ok) return false;
    }
  }
  if (!portText.empty()) {
    uint64_t value = 0;
    if (!ParseUnsigned(portText, &value) || value < 1 || value > 0xFFFF) return false;
    *port = static_cast<unsigned short>(value);
  }
  return true;
}

bool HttpProxyChannel::IsCleanHead(const HttpCommonHeader& head) {
  const std::string& start = head.GetStartLine();
  if (start.size() < 3 || start.compare(start.size() - 2, 2, "\r\n") != 0) return false;
  for (size_t i = 0; i + 2 < start.size(); ++i) {
    if (IsCtl(static_cast<unsigned char>(start[i]))) return false;
  }
  for (const auto& line : head.GetHeaders()) {
    const std::string& namePart = line.first;
    const std::string& rest = line.second;
    if (namePart.size() < 2 || namePart.back() != ':') return false;
    for (size_t i = 0; i + 1 < namePart.size(); ++i) {
      if (!IsTokenChar(static_cast<unsigned char>(namePart[i]))) return false;
    }
    if (rest.size() < 2 || rest.compare(rest.size() - 2, 2, "\r\n") != 0) return false;
    for (size_t i = 0; i + 2 < rest.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(rest[i]);
      if (IsCtl(c) && c != '\t') return false;
    }
  }
  return true;
}

}  // namespace quorvex
