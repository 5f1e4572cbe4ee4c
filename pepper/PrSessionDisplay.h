#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/DestinationPolicy.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "app/FastEventChannel.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrSession.h"
#include "pepper/PrSessionDisplayProfiler.h"
#include "protocol/RepContext.h"

namespace quorvex {

// The connection of one plug-in session to its plug-in host, shared by every
// plug-in object naming the same (host, session id, proxy chain). It runs on
// a socket thread of its own: connects directly, through the proxy chain or
// through the HTTP tunnel, secures a direct or proxied connection with TLS
// (the host verified against the CA file and the rendering servers'
// certificate name), sends the handshake, restarts TLS when the
// acknowledgement asks, and attaches its one replication context, on which
// its displays live across reconnects.
//
// Users: every session Create returns counts one user (a plug-in object)
// until it calls ReleaseUser. When the last user goes, the session waits
// kIdleGraceMs on its thread (on the injectable clock); a Create that finds
// it meanwhile keeps it. Else it is closed in order: out of the map, the
// displays still connected on its context deleted (their hosts told), the
// connection closed, state 4; once the last reference goes its thread ends.
//
// States: 0 constructed, 1 connecting (socket, proxy or tunnel, then TLS),
// 2 handshaking, 3 connected, 4 dropped (out of the session map, never
// reconnected), 5 waiting to reconnect. Every failure (connect, TLS, the
// handshake or its time-out, a lost connection) waits and connects again:
// 1 s after the first failure, doubling up to 30 s while failures follow
// each other. A connection the host closes in order drops the session.
//
// Threads: Create, CreateDisplay, the statics and the getters may be called
// from any thread. Connecting, TLS, the handshake, the timers and the
// context's callbacks run on the session's socket thread (checked); the
// stream and the timers are that thread's alone, the lock guards the state
// and the waiting displays, the map lock the session map (map lock first).
// Ownership: reference counted; the session map holds every session in it,
// plug-in objects hold theirs; the handshake in flight holds it, a
// connection attempt (its stream keeps the connect callback, bound weakly)
// and a wait for the next attempt do not, so a session nobody holds ends
// even while its connect hangs (a dead tunnel). It is destroyed on its socket thread
// (which then ends), where it stops observing its context first.
class PrSessionDisplay : public PrSession, public RepContextCallback, public WeakReceiver {
 public:
  enum State : int32_t {
    kStateConstructed = 0,
    kStateConnecting = 1,
    kStateHandshaking = 2,
    kStateConnected = 3,
    kStateDropped = 4,
    kStateWaitingToReconnect = 5,
  };

  struct ConnectDisplayParam {
    SmartPointer<PrDisplayRemote> display;
    uint32_t instanceId = 0;
  };

  static constexpr int kConnectTimeoutMs = 8000;
  // From the connection to the end of the handshake: the TLS set-up, the
  // exchange and a TLS restart.
  static constexpr int kHandshakeTimeoutMs = 8000;
  static constexpr int kRetryDelayMs = 1000;
  static constexpr int kMaxRetryDelayMs = 30000;
  // How long a session without users stays open for one that comes back
  // (a page reloading its plug-in) before it is closed: 10 s.
  static constexpr int kIdleGraceMs = 10000;
  // Sessions in the map at once; Create refuses more (logged).
  static constexpr size_t kMaxSessions = 16;
  // The room for the session id in the handshake request.
  static constexpr size_t kMaxSessionIdLength = 80;
  static constexpr uint32_t kRequestLevel = 33;
  static constexpr uint32_t kRequestFlags = 0x40;
  static constexpr uint32_t kRequestFlagProfiling = 0x08;
  // Bit 0 of the acknowledgement's byte 4.
  static constexpr uint8_t kAckRestartTls = 0x01;
  static constexpr int32_t kTunnelStreamType = 1;
  static constexpr int kTunnelStreamGroup = 33;

  // The session for (host, session id, proxies): the one in the map when its
  // proxy chain is equal, else a new one that starts connecting and takes
  // the map's place. Either way the caller is counted as one user of the
  // session until it calls ReleaseUser. Null (logged) for a session id
  // longer than kMaxSessionIdLength, and for a new (host, id) while
  // kMaxSessions are in the map.
  // hostFromServer: the host was named by the server (the plug-in object's
  // host attribute) rather than being the rendering server's own address;
  // its address must then pass the device's destination policy (see
  // SetDestinationAllowance) before anything is sent to it, else the session
  // is dropped with one log line. A name is resolved once on the session's
  // thread and the connection goes to the address checked.
  static SmartPointer<PrSessionDisplay> Create(const HostAddr& host, const std::string& sessionId,
                                               const std::vector<ProxySocketStream::ProxySetting>& proxies,
                                               bool hostFromServer = false);
  // What server-named hosts may be beyond the public addresses: the same
  // allowance the device's fetcher has (loopback for tests and the bundled
  // run). Read when a connection is made; kept by ResetForTesting.
  static void SetDestinationAllowance(const DestinationAllowance& allowance);

  // Settings read when a connection is made: the tunnel server to go
  // through (empty: none), and whether TLS certificate errors are let
  // through (debug builds only; release builds log and refuse).
  static void SetUseHttpTunnel(const HostAddr& address);
  static void AllowCertificateError(bool allow);
  // Every connected session connects again at once; the others are left to
  // their own attempts.
  static void ReconnectAll();
  static void EnableNetworkProfile(bool enable);
  static void GetNetworkSpeed(unsigned long* sent, unsigned long* received);
  static void GetNetworkIOBytes(unsigned long* sent, unsigned long* received);
  static PrSessionDisplayProfiler& GetProfiler();

  // A display for the plug-in instance: connected at once when the session
  // is, else when it first connects.
  SmartPointer<PrDisplayRemote> CreateDisplay(PrDisplayRemoteDelegate* delegate, uint32_t instanceId);
  // The plug-in object that made the display lets go of it. A display still
  // waiting for the first connection has nothing on the host, so no host
  // will ever delete it: it leaves the waiting list and is deleted here,
  // and with it the reference it holds on the session. A connected display
  // is left to its host. Any thread, not from within the display's delegate.
  void ReleaseDisplay(const SmartPointer<PrDisplayRemote>& display);

  // A caller of Create lets go of the session (once per Create that
  // returned it). With the last user the grace period starts. Any thread.
  void ReleaseUser();
  // A display made here is deleted (by its plug-in object, its host or the
  // session's close): the session stops listing it. Any thread.
  void ForgetDisplay(PrDisplayRemote* display);

  int32_t GetState() const;
  const HostAddr& GetHost() const { return m_host; }
  const std::string& GetSessionId() const { return m_sessionId; }
  const std::vector<ProxySocketStream::ProxySetting>& GetProxies() const { return m_proxies; }
  SmartPointer<RepContext> GetContext() const { return m_context; }
  SocketThread* GetSocketThread() const { return m_thread.get(); }
  // The fast event channel client of the object the host announced on this
  // session (null before); the displays' full-screen input also goes there.
  SmartPointer<FastEventChannelClient> GetFastEventChannelClient() const;

  // RepContextCallback, on the socket thread.
  void OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) override;
  void OnContextDisconnected(RepContext* context, int reason) override;
  void OnContextSuspended(RepContext* context, bool suspended) override;
  void OnContextUpdateRoundTripDelay(RepContext* context, int milliseconds) override;

  // Tests: the sessions in the map, and ending them all (each stops its
  // connection and timers and leaves the map; settings back to defaults).
  static size_t GetSessionCountForTesting();
  static void ResetForTesting();
  // Socket thread, or after the session's thread is idle.
  bool IsViaTunnelForTesting() const { return m_viaTunnel; }
  bool IsReconnectPendingForTesting() const { return m_pendingReconnect.IsPending(); }
  bool IsIdleClosePendingForTesting() const { return m_idleClose.IsPending(); }
  bool IsExchangeTimeoutPendingForTesting() const { return m_handshakeTimeout.IsPending(); }
  int GetNextRetryDelayForTesting() const { return NextRetryDelay(); }

 protected:
  PrSessionDisplay(const HostAddr& host, const std::string& sessionId,
                   const std::vector<ProxySocketStream::ProxySetting>& proxies, bool hostFromServer);
  ~PrSessionDisplay() override;
  void DeleteThis() const override;

  void OnSendHandshakeRequestCompleted(SocketStream* stream, const RepSessionHandshakeRequest* request,
                                       bool success) override;
  void OnReceiveHandshakeResponseCompleted(SocketStream* stream, const RepSessionHandshakeRequest* request,
                                           const RepSessionHandshakeAck* ack, bool success) override;

 private:
  using SessionKey = std::pair<HostAddr, std::string>;
  using SessionMap = std::map<SessionKey, SmartPointer<PrSessionDisplay>>;
  static Lock& MapLock();
  // Under MapLock().
  static SessionMap& Sessions();

  void SetState(int32_t state);
  void DoSocketConnect();
  // Socket thread: false (logged) when the destination policy refuses a
  // server-named host; else dial is where to connect (cleared when a direct
  // host's name did not resolve).
  bool CheckHostDestination(HostAddr* dial);
  // Socket thread: ends a session whose host is refused: out of the map,
  // state 4, never reconnected.
  void Refuse();
  // The stream's connect callback, bound weakly: goes on only while the
  // session is still alive.
  void OnSocketConnectWhileAlive(SocketStream* stream, long result);
  void OnSocketConnect(SocketStream* stream, long result);
  void OnSocketConnectReInit(SocketStream* stream, long result);
  void DoHandshake();
  void OnHandshakeCompletedReInit(SocketStream* stream, long result);
  void OnHandshakeTimeout();
  // Attaches the context and enters state 3.
  void FinishHandshake();
  // Logs warning (when given) with the host, closes the connection, state 5
  // and a reconnect after the back-off.
  void FailConnection(const char* warning);
  void CloseConnection();
  int NextRetryDelay() const;
  void ScheduleReconnect(int delayMs);
  void TaskReconnect();
  void DoReconnect();
  void HandleDisconnect(int reason);
  void StopObserving();
  // Socket thread: (re)starts the grace period while there is no user.
  void ScheduleIdleClose();
  // Socket thread: closes the session in order when it still has no user.
  void CloseIfUnused();
  // Ends everything on the socket thread: no connection, no timers, not in
  // the map, state 4.
  void Close();

  mutable Lock m_lock;
  int32_t m_state GUARDED_BY(m_lock) = kStateConstructed;
  std::vector<ConnectDisplayParam> m_waitingDisplays GUARDED_BY(m_lock);
  // Callers of Create that have not let go yet.
  size_t m_users GUARDED_BY(m_lock) = 1;
  // The displays made here and not yet deleted. Not owned: each display
  // holds itself until its deletion, which takes it off (ForgetDisplay).
  std::vector<PrDisplayRemote*> m_displays GUARDED_BY(m_lock);
  SmartPointer<FastEventChannelClient> m_fastEventChannelClient GUARDED_BY(m_lock);

  const SmartPointer<SocketThread> m_thread;
  const HostAddr m_host;
  const std::vector<ProxySocketStream::ProxySetting> m_proxies;
  const std::string m_sessionId;
  const bool m_hostFromServer;
  const SmartPointer<RepContext> m_context;

  // Socket thread only.
  SmartPointer<SocketStream> m_stream;
  SmartPointer<SecureSocketStreamMac> m_tlsStream;
  bool m_viaTunnel = false;
  bool m_observing = false;
  bool m_closed = false;
  // Failures since the session was last connected.
  int m_failures = 0;
  PendingClosure m_pendingReconnect;
  PendingClosure m_handshakeTimeout;
  PendingClosure m_idleClose;
};

}  // namespace quorvex
