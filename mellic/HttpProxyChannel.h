#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/task/Closure.h"
#include "mellic/HttpBufferBudget.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyBodyRelay.h"
#include "mellic/HttpProxyChannelState.h"
#include "mellic/HttpProxyExchange.h"
#include "mellic/HttpProxyRequestReader.h"
#include "mellic/HttpProxyUpstreamConnector.h"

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
// with an error status and never reach upstream. A client that goes away
// (its end of the connection read) while its request waits for upstream
// ends the channel, and with it the upstream attempt and the content
// handler. Every other failure just closes the local connection.
//
// The channel keeps the state machine (HttpProxyChannelStates: every change
// goes through SetState), the watchdog and the buffer budget; the rest is
// done by its members: HttpProxyRequestReader reads from the client,
// HttpProxyUpstreamConnector talks to upstream, HttpProxyBodyRelay writes to
// the client.
//
// What it buffers (the request, the response head, the body buffer and the
// output waiting for the client) is held in the process's HttpBufferBudget:
// without room it stops reading the side that would add bytes until some
// come back; bytes a handler adds beyond what was held close it when the
// budget has no room for them.
//
// Threads: proxy thread only (checked); Shutdown may be called from
// elsewhere (it is posted there). Ownership: it holds itself from Create to
// Shutdown; the proxy's channel set, every pending socket operation and
// every posted step hold further references, so it dies after its last
// pending operation ends.
class HttpProxyChannel : public SmartObjectBase,
                         public HttpProxyChannelStates,
                         private HttpProxyRequestReader::Delegate,
                         private HttpProxyUpstreamConnector::Delegate,
                         private HttpProxyBodyRelay::Delegate {
 public:
  static SmartPointer<HttpProxyChannel> Create(const SmartPointer<HttpProxy>& proxy,
                                               const SmartPointer<SocketStream>& client);

  void SetConnectTimeout(int milliseconds) { m_upstream.SetConnectTimeout(milliseconds); }
  void SetWatchdogPeriod(int milliseconds);
  void Shutdown();
  // Waiting for the client's request: the proxy may close it to make room.
  bool IsIdle() const { return m_state == kReadingRequest; }
  int64_t GetLastProgressMs() const { return m_lastProgressMs; }
  uint64_t GetSerial() const { return m_serial; }

  HttpProxy::ChannelStats GetStats() const;

 protected:
  HttpProxyChannel(const SmartPointer<HttpProxy>& proxy, const SmartPointer<SocketStream>& client);
  ~HttpProxyChannel() override;

 private:
  void Begin();
  // The one place the state changes; a move CanMove refuses aborts in
  // checked builds.
  void SetState(State next) override;

  // The channel as its reader, connector and relay see it.
  State GetState() const override { return m_state; }
  SmartPointer<SmartObjectBase> Hold() override { return SmartPointer<SmartObjectBase>(this); }
  SocketStream* Client() override { return m_client.get(); }
  SocketStream* Server() override { return m_upstream.Server(); }
  HttpProxy& Proxy() override { return *m_proxy; }
  bool ReserveMore(uint64_t extra, Closure resume) override;
  bool SyncBudget() override;
  uint64_t BodyBufferToHold() const override { return m_relay.BodyBufferToHold(); }
  void TakeFirstBodyBytes(const char* data, size_t length) override { m_relay.TakeFirstBytes(data, length); }
  void OnRequestProgress() override;
  void SendContinue() override { m_relay.SendContinue(); }
  // Runs the request chain on the whole request.
  void OnRequestRead() override;
  // Answers the local client with status and closes; nothing goes upstream.
  void Refuse(int status, const char* why) override;
  void OnResponseHead() override;
  void OnHeadSent() override;
  void OnBodySent() override;
  void OnDrained() override;
  void Fail() override { Shutdown(); }

  // Budget.
  uint64_t BufferedBytes() const;
  // Holds bytes of the budget: true when it could. Else the channel waits
  // and resume runs once there may be room (a channel whose bytes could
  // never fit closes).
  bool Reserve(uint64_t bytes, Closure resume);

  // Watchdog: a channel whose step (HttpProxyChannelStates::Step) did not
  // change over a period, or whose body moved no byte either way, closes.
  void ScheduleStateCheck();
  void DoScheduleStateCheck();

  const SmartPointer<HttpProxy> m_proxy;
  SmartPointer<SocketStream> m_client;
  State m_state = kConstructed;
  const uint64_t m_serial;
  int64_t m_lastProgressMs = 0;
  int m_watchdogPeriodMs;
  PendingClosure m_watchdog;
  struct Snapshot {
    State step = kConstructed;
    uint64_t contentReceived = 0;
    uint64_t contentQueued = 0;
  } m_snapshot;
  HttpBufferBudget::Reservation m_budget;
  // The step to run again once the budget has room; cancelled when a later
  // reservation succeeds or the channel shuts down.
  CancelableClosure m_budgetResume;
  uint64_t m_budgetWaits = 0;
  HttpProxyExchange m_exchange;
  HttpProxyRequestReader m_reader;
  HttpProxyUpstreamConnector m_upstream;
  HttpProxyBodyRelay m_relay;
  SmartPointer<HttpProxyChannel> m_self;
};

}  // namespace quorvex
