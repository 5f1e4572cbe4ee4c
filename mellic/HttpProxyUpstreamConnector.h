#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SocketStream.h"
#include "base/task/Closure.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyBodyRelay.h"
#include "mellic/HttpProxyChannelState.h"
#include "mellic/HttpProxyExchange.h"
#include "mellic/HttpProxyUpstreamAuth.h"

namespace quorvex {

class SecureSocketStreamMac;

// The upstream end of an HttpProxyChannel: connects (direct, TLS, or through
// an HTTP proxy, HTTPS by CONNECT), sends the request with its body, reads
// the response head (interim answers dropped) and has the response handler
// judge it. A failed attempt goes to the response handler, which may have it
// tried again; a retry, a fallback or an answered proxy challenge connects
// anew, and everything the earlier attempt still had pending runs nothing.
// Once the head is taken, the body is read from Server().
//
// Threads: the proxy thread only (checked). Owned by value by its channel,
// which it calls through Delegate; every pending operation and posted step
// holds the channel. Drop lets the connection go.
class HttpProxyUpstreamConnector : public HttpProxyChannelStates {
 public:
  static constexpr size_t kHeadReadSize = 4096;
  // A response head larger than this fails the attempt.
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr int kMaxInterimResponses = 8;
  // A proxy's refusal of a tunnel is taken whole; its body must fit the
  // body relay's buffer.
  static constexpr size_t kMaxRefusalBodyBytes = HttpProxyBodyRelay::kContentBufferSize;

  // The channel, as the connector sees it.
  class Delegate {
   public:
    virtual State GetState() const = 0;
    virtual void SetState(State next) = 0;
    virtual SmartPointer<SmartObjectBase> Hold() = 0;
    virtual HttpProxy& Proxy() = 0;
    // As the request reader's.
    virtual bool ReserveMore(uint64_t extra, Closure resume) = 0;
    // Holds at least what is buffered now; false when the channel closed
    // for want of room.
    virtual bool SyncBudget() = 0;
    // What the body buffer adds to the budget once the head comes; 0 once
    // it is held.
    virtual uint64_t BodyBufferToHold() const = 0;
    // The body bytes that came with the response head.
    virtual void TakeFirstBodyBytes(const char* data, size_t length) = 0;
    // The response head is judged and goes to the client.
    virtual void OnResponseHead() = 0;
    virtual void Refuse(int status, const char* why) = 0;
    virtual void Fail() = 0;

   protected:
    ~Delegate() = default;
  };

  HttpProxyUpstreamConnector(Delegate& delegate, HttpProxyExchange& exchange, int connectTimeoutMs);
  HttpProxyUpstreamConnector(const HttpProxyUpstreamConnector&) = delete;
  HttpProxyUpstreamConnector& operator=(const HttpProxyUpstreamConnector&) = delete;

  void SetConnectTimeout(int milliseconds) { m_connectTimeoutMs = milliseconds; }
  // A new attempt (kConnecting): whatever the last one left is dropped.
  void Connect();
  // The connection and the tunnel being made go; pending work of the
  // attempt still runs (and finds the channel's state moved on).
  void Drop();
  // Drop, and the attempt's pending work runs nothing.
  void Abandon();

  // The connection the body comes on; null after a refused tunnel.
  SocketStream* Server() const { return m_server.get(); }
  uint64_t BufferedBytes() const { return m_outgoingRequest.size() + m_responseText.size(); }

 private:
  using AttemptMethod = void (HttpProxyUpstreamConnector::*)(long result);
  enum class Verdict { kReject, kPass, kReconnect, kDetach };

  // Completions and posted steps of the current attempt: a new attempt (or
  // Abandon) cancels them.
  SocketStreamCallback AttemptCallback(AttemptMethod method);
  void PostAttemptStep(AttemptMethod method, long result);
  // Pending: its callback comes later. A byte count goes on as a posted
  // step; a failure fails the attempt.
  void Continue(long result, AttemptMethod done);

  // Whether a transfer's completion still belongs to state and moved
  // bytes; a completion of no bytes fails the attempt.
  bool TransferLanded(State state, long count);
  // Takes tls (null when it could not be made) as the server stream, set
  // to verify hostName; when either fails the channel fails and this
  // answers false.
  bool TakeTls(SecureSocketStreamMac* tls, const std::string& hostName);

  void OnTunnelDone(long result);
  void OnHandshakeDone(long result);
  void OnConnected(long result);
  void SendRequest();
  void OnRequestSent(long count);
  void ReadResponse();
  void OnResponseRead(long count);
  // The proxy's final 407 to a CONNECT, head and body, taken as the
  // response.
  void PassOnTunnelRefusal(const std::string& answer);
  // m_responseText holds a head of headSize bytes and the body bytes that
  // came with it.
  void TakeResponse(size_t headSize, bool tunnelRefusal);
  // answerChallenge: a 407 may be answered with the proxy's credentials.
  Verdict Judge(bool answerChallenge);
  void OnAttemptFailed();

  Delegate& m_delegate;
  HttpProxyExchange& m_exchange;
  HttpProxyUpstreamAuth m_auth;
  int m_connectTimeoutMs;
  CancelableClosure m_attempt;
  SmartPointer<SocketStream> m_server;
  // A CONNECT tunnel while it is being made.
  SmartPointer<ProxySocketStream> m_tunnel;
  // The request head as it goes out; the body follows from the exchange.
  std::string m_outgoingRequest;
  size_t m_requestSent = 0;
  std::vector<uint8_t> m_readBuffer;
  std::string m_responseText;
  int m_interimResponses = 0;
};

}  // namespace quorvex
