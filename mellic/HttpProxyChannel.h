#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/BlockStream.h"
#include "base/Closure.h"
#include "base/HttpHeader.h"
#include "base/ProxySocketStream.h"
#include "base/SmartPointer.h"
#include "base/SocketStream.h"
#include "mellic/HttpBufferBudget.h"
#include "mellic/HttpProxy.h"

namespace quorvex {

// One accepted local connection of an HttpProxy carried through exactly one
// request: read and check the request head (and a body announced by
// Content-Length), run the proxy's request chain, connect upstream (direct,
// TLS, or through an HTTP proxy, HTTPS by CONNECT), send the request, read
// and judge the response head, send it with "Connection: close" and relay
// the body through the content handler, then close both connections.
//
// Requests that cannot be forwarded safely (oversized or malformed head,
// control characters, bad Host, a body that cannot be relayed) are answered
// with an error status and never reach upstream. Every other failure just
// closes the local connection.
//
// What it buffers (the request, the response head, the body buffer and the
// output waiting for the client) is held in the process's HttpBufferBudget:
// without room it stops reading the side that would add bytes until some
// come back; bytes a handler adds beyond what was held close it when the
// budget has no room for them.
//
// Threads: proxy thread only; Shutdown may be posted from elsewhere.
// Ownership: it holds itself from Create to Shutdown; the proxy's channel
// set, every pending socket operation and every posted step hold further
// references, so it dies after its last pending operation ends.
class HttpProxyChannel : public SmartObjectBase {
 public:
  enum State {
    kConstructed = 0,
    kReadingRequest = 1,
    kConnecting = 2,
    kSendingRequest = 3,
    kReadingResponse = 4,
    kSendingResponse = 5,
    kRelayingBody = 6,
    kFinished = 7,
    kShutDown = 8,
  };

  static constexpr size_t kHeadReadSize = 4096;
  // A request or response head larger than this is refused.
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  // Request bodies are read whole before connecting, so a retry can resend
  // them; larger ones are refused.
  static constexpr uint64_t kMaxRequestBodyBytes = 1024 * 1024;
  static constexpr size_t kContentBufferSize = 262144;
  // Output waiting for the local client beyond which the server is not read.
  static constexpr uint64_t kMaxWaitingBytes = 8388608;
  static constexpr int kContentRetryDelayMs = 1000;
  static constexpr int kMaxProxyAuthAttempts = 2;
  static constexpr int kMaxInterimResponses = 8;
  // What a refused client may still send before the channel closes.
  static constexpr uint64_t kMaxDrainBytes = 1024 * 1024;

  static SmartPointer<HttpProxyChannel> Create(const SmartPointer<HttpProxy>& proxy,
                                               const SmartPointer<SocketStream>& client);

  void SetConnectTimeout(int milliseconds) { m_connectTimeoutMs = milliseconds; }
  void SetWatchdogPeriod(int milliseconds);
  void Shutdown();
  // Waiting for the client's request: the proxy may close it to make room.
  bool IsIdle() const { return m_state == kReadingRequest; }
  int64_t GetLastProgressMs() const { return m_lastProgressMs; }
  uint64_t GetSerial() const { return m_serial; }

  HttpProxy::ChannelStats GetStats() const;

  // "name[:port]" or "[v6][:port]" into a host name or address and a port
  // (443 when secure, else 80). False for anything else: empty, blanks or
  // control characters, user information, a bad or out-of-range port, an
  // unbracketed IPv6 address.
  static bool ParseHostPort(const std::string& host, bool secure, std::string* name,
                            unsigned short* port);
  // A head whose start line and header lines are free of control characters
  // (a tab in a value aside), each ended by exactly one CR LF, every header
  // line a token name with ':'. Catches values decoded into line breaks.
  static bool IsCleanHead(const HttpCommonHeader& head);

 protected:
  HttpProxyChannel(const SmartPointer<HttpProxy>& proxy, const SmartPointer<SocketStream>& client);
  ~HttpProxyChannel() override;

 private:
  using AttemptMethod = void (HttpProxyChannel::*)(long result);

  void Begin();
  SocketStreamCallback NewCallback(void (HttpProxyChannel::*method)(SocketStream*, long));
  SocketStreamCallback NewAttemptCallback(AttemptMethod method);
  void PostStep(void (HttpProxyChannel::*method)(SocketStream*, long), long result);
  void PostAttemptStep(AttemptMethod method, long result);
  // What a step does with the first result of a transfer it started:
  // nothing while it is pending (its callback comes later); a byte count
  // goes to done as a posted step, so that steps never nest; a failure ends
  // the channel (client side) or the upstream answer (server side).
  void ContinueClientTransfer(long result, void (HttpProxyChannel::*done)(SocketStream*, long));
  void ContinueServerTransfer(long result, AttemptMethod done);

  // Request head.
  void ReadRequest();
  void DoReadRequest();
  void OnReadRequestDone(SocketStream* stream, long count);
  void ParseRequest();
  void OnSendContinueDone(SocketStream* stream, long count);
  void RunChain();
  // Answers the local client with status and closes; nothing goes upstream.
  void Refuse(int status, const char* why);
  void DrainClient();
  void OnDrainDone(SocketStream* stream, long count);

  // Upstream.
  void ConnectServer();
  void OnConnectServerDone(long result);
  void OnProxyTunnelDone(long result);
  void OnTunnelHandshakeDone(long result);
  void SendRequest();
  void OnSendRequestDone(long count);
  void ReadResponse();
  void OnReadResponseDone(long count);
  void OnResponseFailed();
  // The proxy's final 407 to a CONNECT, head and body, taken as the
  // response.
  void PassOnTunnelRefusal(const std::string& answer);
  // m_responseText holds a head of headSize bytes and the body bytes that
  // came with it: parses and judges it, then sends it on or reconnects.
  void TakeResponse(size_t headSize, bool tunnelRefusal);
  // answerChallenge: a 407 may be answered with the proxy's credentials.
  bool ParseResponse(bool answerChallenge);
  // The channel's answer to a 407 from the HTTP proxy in use: true when
  // credentials for that proxy were made and the request is to be sent
  // again. A 407 that came through a tunnel is the origin's: never answered.
  bool AnswerProxyChallenge();
  // m_request as it goes upstream: with the absolute URL and the proxy's
  // credentials when sent plain through the HTTP proxy that asked for them.
  std::string UpstreamHead() const;
  void SendResponse();
  void OnSendResponseDone(SocketStream* stream, long count);

  // Body relay.
  void BeginBody();
  void ReadContent();
  void OnReadDelayDone();
  void OnReadContentDone(long count);
  void OnContentDelayDone();
  void EndBody();
  bool OfferContent();
  void QueueContent(const uint8_t* output, size_t length);
  void SendContent();
  void SendContentTask();
  void OnSendContentDone(SocketStream* stream, long count);
  uint64_t WaitingBytes() const;

  // Budget.
  uint64_t BufferedBytes() const;
  // Holds bytes of the budget: true when it could. Else the channel waits
  // and resume runs once there may be room (a channel whose bytes could
  // never fit closes).
  bool Reserve(uint64_t bytes, Closure resume);
  // Holds at least what is buffered now (it shrinks at the next Reserve);
  // closes the channel (false) when that grew past what the budget has
  // room for.
  bool SyncBudget();

  // Watchdog.
  void ScheduleStateCheck();
  void DoScheduleStateCheck();

  void DropServer();

  SmartPointer<HttpProxy> m_proxy;
  SmartPointer<SocketStream> m_client;
  SmartPointer<SocketStream> m_server;
  // A CONNECT tunnel while it is being made.
  SmartPointer<ProxySocketStream> m_tunnel;
  State m_state = kConstructed;
  int m_connectTimeoutMs = HttpProxy::kDefaultConnectTimeoutMs;
  int m_watchdogPeriodMs = HttpProxy::kDefaultWatchdogPeriodMs;
  // Completions and posted steps of the current upstream attempt; a new
  // attempt (or a refusal) cancels the earlier one's, which then run nothing.
  CancelableClosure m_attempt;

  std::vector<uint8_t> m_requestReadBuffer;
  std::string m_requestText;
  size_t m_requestHeadSize = 0;
  uint64_t m_requestBodyLength = 0;
  std::string m_outgoingRequest;
  size_t m_requestSent = 0;
  HttpRequestHeader m_request;
  HttpResponseHeader m_response;
  std::vector<ProxySocketStream::ProxySetting> m_proxySettings;
  ProxySocketStream::ProxySetting m_upstreamProxy;
  bool m_viaHttpProxy = false;
  int m_proxyAuthAttempts = 0;
  // The answer to an HTTP proxy's challenge, and the proxy it is for.
  struct ProxyCredentials {
    std::string host;
    int32_t port = 0;
    std::string value;
  } m_proxyCredentials;
  int m_tunnelAuthAsked = 0;
  SmartPointer<HttpProxyResponseHandler> m_responseHandler;
  SmartPointer<HttpProxyContentHandler> m_contentHandler;

  std::vector<uint8_t> m_responseReadBuffer;
  std::string m_responseText;
  std::string m_outgoingResponse;
  size_t m_responseSent = 0;
  bool m_localAnswer = false;
  // "100 Continue" on its way to the local client.
  bool m_continuePending = false;
  bool m_refused = false;
  bool m_drainStarted = false;
  uint64_t m_drained = 0;
  int m_interimResponses = 0;
  bool m_reconnect = false;
  bool m_detached = false;

  // Body relay.
  bool m_hasContentLength = false;
  uint64_t m_contentLength = 0;
  // No body whatever the head says (HEAD, 1xx, 204, 304).
  bool m_noBody = false;
  std::unique_ptr<uint8_t[]> m_contentBuffer;
  size_t m_contentBuffered = 0;
  uint64_t m_contentReceived = 0;
  uint64_t m_contentQueued = 0;
  bool m_readPending = false;
  bool m_sendPending = false;
  bool m_contentEnded = false;
  std::unique_ptr<BlockStream> m_sendQueue;
  uint64_t m_sendQueueBytes = 0;
  std::unique_ptr<BlockStream> m_sendingStream;
  // All of the sending stream's bytes: its blocks live until it is sent.
  uint64_t m_sendingBytes = 0;
  BlockStream::Iterator m_sendingIterator;
  uint64_t m_backPressurePauses = 0;

  const uint64_t m_serial;
  int64_t m_lastProgressMs = 0;
  HttpBufferBudget::Reservation m_budget;
  // The step to run again once the budget has room; cancelled when a later
  // reservation succeeds or the channel shuts down.
  CancelableClosure m_budgetResume;
  uint64_t m_budgetWaits = 0;
  PendingClosure m_watchdog;

  struct Snapshot {
    State state = kConstructed;
    uint64_t contentReceived = 0;
    uint64_t contentQueued = 0;
  } m_snapshot;

  bool m_shutDownCalled = false;
  SmartPointer<HttpProxyChannel> m_self;
};

}  // namespace quorvex
