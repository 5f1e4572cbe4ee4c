/*
 * Takes one request from connect to a judged response head, as a chain of steps that run as
 * completions on the proxy thread. Connect leads to OnConnected, by way of OnTunnelDone for HTTPS
 * through a proxy; SendRequest and OnRequestSent then loop until the request is out, and
 * ReadResponse and OnResponseRead loop until a head is whole, which TakeResponse hands to Judge.
 * The channel's state is what ties the steps together: a completion that finds another state than
 * its own returns at once, and the state is read again after calls that may have ended the
 * channel. A retry starts over at Connect.
 */
#include "mellic/HttpProxyUpstreamConnector.h"

#include <stdexcept>

#include "base/net/SecureSocketStreamMac.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "mellic/HttpProxyHeads.h"
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"

namespace quorvex {

namespace {

// The stream make returns, or null when making it throws.
template <class Make>
SecureSocketStreamMac* TlsOrNull(Make make) {
  try {
    // A throw becomes null here, so that TakeTls has one kind of failure to handle.
    return make();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

}  // namespace

HttpProxyUpstreamConnector::HttpProxyUpstreamConnector(Delegate& delegate, HttpProxyExchange& exchange,
                                                       int connectTimeoutMs)
    : m_delegate(delegate), m_exchange(exchange), m_connectTimeoutMs(connectTimeoutMs) {}

SocketStreamCallback HttpProxyUpstreamConnector::AttemptCallback(AttemptMethod method) {
  // The hold keeps the channel alive, and with it this connector, which it owns by value; without
  // it the raw this could dangle by the time the stream calls back.
  Callback<void(long)> step = m_attempt.Wrap(
      Callback<void(long)>([hold = m_delegate.Hold(), this, method](long result) { (this->*method)(result); }));
  return [step = std::move(step)](SocketStream*, long result) mutable { step(result); };
}

// For results that are known at once: the step runs later from the thread's queue, under the same
// cancellation and hold as a stream's callback.
void HttpProxyUpstreamConnector::PostAttemptStep(AttemptMethod method, long result) {
  HttpProxy::GetThread()->PostClosure(
      FROM_HERE, m_attempt.Wrap(Closure([hold = m_delegate.Hold(), this, method, result] { (this->*method)(result); })));
}

void HttpProxyUpstreamConnector::Continue(long result, AttemptMethod done) {
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  if (result > 0) {
    // A Send that takes 1000 bytes at once comes back as OnRequestSent(1000) from the queue.
    // Called directly, the send and read loops would nest one level deeper for each transfer that
    // completes at once.
    PostAttemptStep(done, result);
  } else {
    OnAttemptFailed();
  }
}

void HttpProxyUpstreamConnector::Drop() {
  // The member is cleared before Shutdown, so that code reached from there finds no stream, while
  // the local reference keeps the stream alive until the call returns.
  if (SmartPointer<ProxySocketStream> tunnel = m_tunnel) {
    m_tunnel = nullptr;
    tunnel->Shutdown();
  }
  if (SmartPointer<SocketStream> server = m_server) {
    m_server = nullptr;
    server->Shutdown();
  }
}

void HttpProxyUpstreamConnector::Abandon() {
  // Cancelled before the streams are shut down, so that a completion brought on by Shutdown
  // already runs nothing.
  m_attempt.Cancel();
  Drop();
}

// Also the way back in for a retry: OnTunnelDone, TakeResponse and OnAttemptFailed call it, so
// everything an attempt depends on is worked out again here.
void HttpProxyUpstreamConnector::Connect() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_delegate.GetState() == kShutDown) return;
  m_delegate.SetState(kConnecting);
  Abandon();

  HttpRequestHeader& request = m_exchange.request;
  // Asked for on each attempt, so that settings changed by a prompt count for the next one.
  const std::vector<ProxySocketStream::ProxySetting> settings =
      m_delegate.Proxy().OnQueryProxySettings(HttpProxyHeads::RequestUrl(request));
  // The query runs the proxy owner's code, which may have ended the channel.
  if (m_delegate.GetState() != kConnecting) return;
  std::string hostName;
  unsigned short port = 0;
  if (!HttpProxyHeads::ParseHostPort(request.QueryHeader("Host"), request.IsSecure(), &hostName, &port)) {
    m_delegate.Refuse(400, "missing or bad Host");
    return;
  }
  // Must come before HeadFor, which writes the head according to the proxy chosen here.
  m_auth.Route(settings);
  const bool secure = request.IsSecure();
  // Proxy credentials are only ever the channel's own, added on the way out
  // for the proxy that asked; one from the client or a page goes nowhere.
  HttpProxyHeads::DeleteAll(request, "Proxy-Authorization");
  // Upstream connections are never reused, and the body goes out with the
  // head.
  HttpProxyHeads::SetConnectionClose(request);
  request.DeleteHeader("Expect");
  if (!HttpProxyHeads::IsCleanHead(request)) {
    m_delegate.Refuse(400, "request header holds control characters");
    return;
  }
  // Built last, from the request as stripped and checked above. The proxy's credentials go into
  // this text only: HeadFor takes the request as const, so the exchange's copy stays free of them
  // for the next attempt.
  m_outgoingRequest = m_auth.HeadFor(request);
  // The new head counts in BufferedBytes, so the budget is brought up to date; on false the
  // channel has closed already and needs no Fail.
  if (!m_delegate.SyncBudget()) return;

  HostAddr origin(hostName, port);
  long result;
  // Only HTTPS needs a tunnel. A plain request connects to the proxy itself further down and names
  // its target by the absolute URL in the head.
  if (m_auth.ViaHttpProxy() && secure) {
    m_tunnel = ProxySocketStream::Create({m_auth.HttpProxySetting()}, HttpProxy::GetThread());
    if (!m_tunnel) {
      m_delegate.Fail();
      return;
    }
    result = m_tunnel->ConnectWithTimeout(origin, m_connectTimeoutMs,
                                          AttemptCallback(&HttpProxyUpstreamConnector::OnTunnelDone));
    if (result == SocketErrorCode::ERR_IO_PENDING) return;
    // A result known at once takes the same step the callback would have taken.
    OnTunnelDone(result);
    return;
  }

  // Names are looked up here, on the proxy thread (it waits for the
  // answer); an unknown name gives an empty address and fails the connect.
  HostAddr target = origin;
  if (!target.ResolveIPAddress()) target.Resolve();
  if (m_auth.ViaHttpProxy()) {
    const ProxySocketStream::ProxySetting& proxy = m_auth.HttpProxySetting();
    // Checked before the cast to 16 bits, which would turn port 65616 into 80. OnConnected gets
    // the failure, so the response handler may still ask for another attempt.
    if (proxy.port < 1 || proxy.port > 0xFFFF || proxy.host.empty()) {
      OnConnected(SocketErrorCode::ERR_FAILED);
      return;
    }
    target = HostAddr(proxy.host, static_cast<unsigned short>(proxy.port));
    if (!target.ResolveIPAddress()) target.Resolve();
  }
  // Secure means a direct connection here, since HTTPS through the proxy has returned above.
  if (secure) {
    SecureSocketStreamMac* tls = TlsOrNull(
        [] { return SecureSocketStreamMac::Create(HttpProxy::GetThread(), SecureSocketStreamMac::kClientEndpoint); });
    if (!TakeTls(tls, hostName)) return;
  } else {
    m_server = SocketStream::Create(HttpProxy::GetThread());
  }
  result = m_server->ConnectWithTimeout(target, m_connectTimeoutMs,
                                        AttemptCallback(&HttpProxyUpstreamConnector::OnConnected));
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  // An address that cannot be reached at all takes the handler's error path
  // too, so that a fallback server can be tried.
  OnConnected(result);
}

void HttpProxyUpstreamConnector::OnTunnelDone(long result) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_delegate.GetState() != kConnecting) return;
  // Moved out of the member, so that a Connect or Drop from here on leaves this tunnel alone while
  // its answer and socket are still needed.
  SmartPointer<ProxySocketStream> tunnel = m_tunnel;
  m_tunnel = nullptr;
  if (!tunnel) return;
  // TakeTunnelPrompt answers true once, so a second refusal falls through to the next case instead
  // of prompting without end.
  if (result == SocketErrorCode::ERR_PROXY_AUTH && m_auth.TakeTunnelPrompt()) {
    // The proxy refused the credentials of the settings: ask once for new
    // ones, then try again with whatever the settings say now.
    m_delegate.Proxy().OnNeedProxyAuthentication(tunnel->GetProxyAuthRequests());
    // The channel may have ended while the user was asked.
    if (m_delegate.GetState() != kConnecting) return;
    Connect();
    return;
  }
  if (result == SocketErrorCode::ERR_PROXY_AUTH && !tunnel->GetProxyAuthAnswer().empty()) {
    // Refused again with what the prompt gave: the client gets the proxy's
    // 407, as it does for a plain request through the proxy.
    PassOnTunnelRefusal(tunnel->GetProxyAuthAnswer());
    return;
  }
  // A proxy refusal that brought no answer text ends up here too, as an ordinary failed connect.
  if (result != SocketErrorCode::ERR_OK) {
    OnConnected(result);
    return;
  }
  std::string hostName;
  unsigned short port = 0;
  // The result needs no check: Connect refuses a request whose Host does not parse before it makes
  // a tunnel.
  HttpProxyHeads::ParseHostPort(m_exchange.request.QueryHeader("Host"), true, &hostName, &port);
  const int handle = tunnel->GetSocket().GetHandle();
  tunnel->Detach();
  if (handle < 0) {
    OnConnected(SocketErrorCode::ERR_FAILED);
    return;
  }
  Socket socket(handle);
  // The TLS stream is laid over the tunnel's socket, which is connected already, so only the
  // handshake is left; ReInit starts it.
  SecureSocketStreamMac* tls = TlsOrNull([&socket] {
    return SecureSocketStreamMac::CreateFromSocket(socket, HttpProxy::GetThread(),
                                                   SecureSocketStreamMac::kClientEndpoint,
                                                   SocketStream::STATE_CONNECTED);
  });
  // The name has to be set before ReInit, or the handshake would have nothing to verify the peer
  // against.
  if (!TakeTls(tls, hostName)) return;
  const long started = tls->ReInit(SecureSocketStreamMac::kClientEndpoint,
                                   AttemptCallback(&HttpProxyUpstreamConnector::OnHandshakeDone));
  if (started != SocketErrorCode::ERR_IO_PENDING) OnConnected(started);
}

bool HttpProxyUpstreamConnector::TakeTls(SecureSocketStreamMac* tls, const std::string& hostName) {
  // Stored before the name is set, so that the stream has an owner even when SetPeerDomainName
  // fails.
  m_server = tls;
  if (tls && tls->SetPeerDomainName(hostName)) return true;
  m_delegate.Fail();
  return false;
}

void HttpProxyUpstreamConnector::OnHandshakeDone(long result) { OnConnected(result); }

// Direct connects, tunnelled handshakes and failures known at once all meet here.
void HttpProxyUpstreamConnector::OnConnected(long result) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_delegate.GetState() != kConnecting) return;
  if (result != SocketErrorCode::ERR_OK) {
    OnAttemptFailed();
    return;
  }
  m_delegate.SetState(kSendingRequest);
  // A retry sends the whole request again, head and body.
  m_requestSent = 0;
  SendRequest();
}

void HttpProxyUpstreamConnector::SendRequest() {
  if (m_delegate.GetState() != kSendingRequest || !m_server) return;
  // One offset runs over head and body. With a head of 300 bytes and a body of 1000, offset 0
  // sends the 300 head bytes, offset 300 starts the body, and offset 800 sends from body byte 500
  // with 500 left.
  const size_t headSize = m_outgoingRequest.size();
  const char* data = m_requestSent < headSize ? m_outgoingRequest.data() + m_requestSent
                                              : m_exchange.RequestBody() + (m_requestSent - headSize);
  const size_t length = m_requestSent < headSize ? headSize - m_requestSent
                                                 : m_exchange.RequestBodySize() - (m_requestSent - headSize);
  Continue(m_server->Send(data, length, AttemptCallback(&HttpProxyUpstreamConnector::OnRequestSent)),
           &HttpProxyUpstreamConnector::OnRequestSent);
}

bool HttpProxyUpstreamConnector::TransferLanded(State state, long count) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_delegate.GetState() != state) return false;
  // Zero fails a read as well: the server closed before its head was whole.
  if (count < 1) {
    OnAttemptFailed();
    return false;
  }
  return true;
}

void HttpProxyUpstreamConnector::OnRequestSent(long count) {
  if (!TransferLanded(kSendingRequest, count)) return;
  m_requestSent += static_cast<size_t>(count);
  if (m_requestSent < m_outgoingRequest.size() + m_exchange.RequestBodySize()) {
    SendRequest();
    return;
  }
  m_delegate.SetState(kReadingResponse);
  if (m_readBuffer.empty()) m_readBuffer.resize(kHeadReadSize);
  // An earlier attempt may have left its response head here, such as a 407 that was answered.
  m_responseText.clear();
  ReadResponse();
}

void HttpProxyUpstreamConnector::ReadResponse() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_delegate.GetState() != kReadingResponse || !m_server) return;
  // The body buffer the head brings is held from the first read on.
  if (!m_delegate.ReserveMore(kHeadReadSize + m_delegate.BodyBufferToHold(),
                              m_attempt.Wrap(Closure([hold = m_delegate.Hold(), this] { ReadResponse(); })))) {
    // The read goes on from the closure given to ReserveMore; wrapped in m_attempt, it runs
    // nothing once a new attempt has begun.
    return;
  }
  Continue(m_server->Recv(m_readBuffer.data(), m_readBuffer.size(),
                          AttemptCallback(&HttpProxyUpstreamConnector::OnResponseRead)),
           &HttpProxyUpstreamConnector::OnResponseRead);
}

void HttpProxyUpstreamConnector::OnResponseRead(long count) {
  if (!TransferLanded(kReadingResponse, count)) return;
  const size_t before = m_responseText.size();
  m_responseText.append(reinterpret_cast<const char*>(m_readBuffer.data()), static_cast<size_t>(count));
  // The blank line may be split between two reads, so the search starts three bytes back. If 100
  // bytes ended in CR LF CR and the next read begins with LF, it is found at 97.
  size_t end = m_responseText.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  // Interim answers (100 Continue and the like) are not the response: the
  // request went out whole, so they are dropped and the next head is read.
  while (end != std::string::npos && HttpProxyHeads::IsInterimResponse(m_responseText)) {
    // With a limit of 8, the ninth interim answer counted fails the attempt.
    if (++m_interimResponses > kMaxInterimResponses) {
      OnAttemptFailed();
      return;
    }
    m_responseText.erase(0, end + 4);
    // One read may bring an interim head and the real one together, so what is left is searched
    // from its start.
    end = m_responseText.find("\r\n\r\n");
  }
  if (end == std::string::npos || end + 4 > kMaxHeadBytes) {
    // A head found but too long also means a text over the limit, so it fails here. Only an
    // unfinished head of at most 65536 bytes reads on; a longer text whose head fits is fine, the
    // rest being body.
    if (m_responseText.size() > kMaxHeadBytes) {
      DebugStringPrintf("[HttpProxyChannel] response head too large");
      OnAttemptFailed();
    } else {
      ReadResponse();
    }
    return;
  }
  TakeResponse(end + 4, false);
}

void HttpProxyUpstreamConnector::PassOnTunnelRefusal(const std::string& answer) {
  // Nothing is read, but TakeResponse goes on only in this state.
  m_delegate.SetState(kReadingResponse);
  m_responseText = answer;
  const size_t end = m_responseText.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 > kMaxHeadBytes ||
      m_responseText.size() - (end + 4) > kMaxRefusalBodyBytes) {
    DebugStringPrintf("[HttpProxyChannel] proxy refusal too large");
    OnAttemptFailed();
    return;
  }
  TakeResponse(end + 4, true);
}

void HttpProxyUpstreamConnector::TakeResponse(size_t headSize, bool tunnelRefusal) {
  const size_t bodyBytes = m_responseText.size() - headSize;
  // Handed over before the resize cuts them off, so that Judge parses the head alone.
  m_delegate.TakeFirstBodyBytes(m_responseText.data() + headSize, bodyBytes);
  m_responseText.resize(headSize);
  if (!m_delegate.SyncBudget()) return;
  // A tunnel's refusal is not answered again: its one prompt has been used.
  const Verdict verdict = Judge(!tunnelRefusal);
  if (verdict == Verdict::kReject) {
    m_delegate.Fail();
    return;
  }
  // The response handler or a credentials prompt inside Judge may have ended the channel.
  if (m_delegate.GetState() != kReadingResponse) return;
  if (tunnelRefusal) {
    // The proxy's answer came whole: its body is what came with the head,
    // and there is no connection to read more from.
    m_exchange.body.hasLength = true;
    // Set after Judge, which fills the length from Content-Length. If the proxy announced 500
    // bytes but 120 came, the length is 120 and nobody waits for the rest.
    m_exchange.body.length = bodyBytes;
  }
  if (verdict == Verdict::kReconnect) {
    Connect();
    return;
  }
  // A detached response comes this way too; body.detached tells the channel the difference.
  m_delegate.OnResponseHead();
}

void HttpProxyUpstreamConnector::OnAttemptFailed() {
  const State state = m_delegate.GetState();
  if (state == kShutDown) return;
  // From kSendingResponse on, the client may have part of a response, so another attempt could not
  // take its place.
  if (Step(state) >= kSendingResponse || !m_exchange.responseHandler) {
    m_delegate.Fail();
    return;
  }
  const int result = m_exchange.responseHandler->ProcessResponseError(m_exchange.request);
  // The state is read again because the handler may have shut the channel down.
  if (result == HttpProxyResponseHandler::kRetry && m_delegate.GetState() != kShutDown) {
    Connect();
  } else {
    m_delegate.Fail();
  }
}

HttpProxyUpstreamConnector::Verdict HttpProxyUpstreamConnector::Judge(bool answerChallenge) {
  HttpRequestHeader& request = m_exchange.request;
  HttpResponseHeader& response = m_exchange.response;
  HttpProxyExchange::Body& body = m_exchange.body;
  // rfind from position 0 is a test for the prefix only.
  if (m_responseText.find('\0') != std::string::npos || !response.FromString(m_responseText) ||
      response.GetStartLine().rfind("HTTP/", 0) != 0 || !HttpProxyHeads::IsCleanHead(response)) {
    DebugStringPrintf("[HttpProxyChannel] malformed response head");
    return Verdict::kReject;
  }
  // Two lengths would leave it open where the body ends.
  if (HttpProxyHeads::CountHeaders(response, "Content-Length") > 1) {
    DebugStringPrintf("[HttpProxyChannel] response with several Content-Length headers");
    return Verdict::kReject;
  }
  // The exchange outlives an attempt, so the last response's values must not carry over.
  body.length = 0;
  body.hasLength = false;
  if (response.FindHeader("Content-Length") != response.GetHeaders().end()) {
    if (!HttpProxyHeads::ParseUnsigned(response.QueryHeader("Content-Length"), &body.length)) {
      DebugStringPrintf("[HttpProxyChannel] response with a bad Content-Length");
      return Verdict::kReject;
    }
    body.hasLength = body.length > 0;
  }
  const int status = response.GetStatusCode();
  // These responses have no body whatever their headers say: the answer to a HEAD may well name a
  // length of 500.
  body.none = request.GetRequestMethod() == "HEAD" || (status >= 100 && status < 200) || status == 204 ||
              status == 304;

  switch (m_exchange.responseHandler->ProcessResponse(request, response)) {
    case HttpProxyResponseHandler::kDetach:
      body.detached = true;
      return Verdict::kDetach;
    case HttpProxyResponseHandler::kRetry:
      if (request.IsFallback()) {
        if (const HttpRequestHeader* original = request.GetOriginal()) {
          m_delegate.Proxy().OnNeedProxyLogMsg(
              "fallback to mellic", HttpProxyRewriteUrlRequestHandler::RedactURL(original->GetRequestUrl()));
        }
      }
      body.detached = false;
      return Verdict::kReconnect;
    case HttpProxyResponseHandler::kPass:
      body.detached = false;
      // The handler has seen the 407 first; only one it passes is answered. The credentials made
      // here go out with the next Connect, through HeadFor.
      if (answerChallenge &&
          m_auth.AnswerChallenge(response, request,
                                 [this](const ProxySocketStream::ProxyAuthRequest& ask,
                                        std::vector<ProxySocketStream::ProxySetting>* settings) {
                                   m_delegate.Proxy().OnNeedProxyAuthentication({ask});
                                   if (m_delegate.GetState() == kShutDown) return false;
                                   *settings = m_delegate.Proxy().OnQueryProxySettings(
                                       HttpProxyHeads::RequestUrl(m_exchange.request));
                                   return true;
                                 })) {
        return Verdict::kReconnect;
      }
      HttpProxyHeads::SetConnectionClose(response);
      return Verdict::kPass;
    // A value outside the three known ones fails the channel.
    default:
      return Verdict::kReject;
  }
}

}  // namespace quorvex
