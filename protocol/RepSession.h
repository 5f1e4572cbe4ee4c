#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/CallbackSet.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "protocol/RepContext.h"
#include "protocol/RepSessionDisconnect.h"
#include "protocol/RepSessionHandshake.h"
#include "protocol/RepSessionSupervisor.h"

namespace quorvex {

class RepProfiler;
class RepSessionCallback;

// The device's end of one long-lived connection to a rendering server: runs
// the handshake over an already connected stream, then hands the stream to
// its replication context, which it keeps across connections so that a later
// handshake can resume the same server session. Reports its state, its last
// error state and the life of the connection to observers, and supervises the
// connection with heartbeats and round-trip probes.
//
// The work is split along its seams: RepSessionHandshake holds the wire of
// the handshake and its time-out, RepSessionSupervisor the heartbeat and
// round-trip timers, RepSessionDisconnect the disconnect requests and the
// graceful wait. The session owns them, the stream and the context, and
// decides.
//
// Its state changes only through SetState, and an illegal step trips a debug
// check: DISCONNECTED -> CONNECTING -> SEND_REQUEST -> WAIT_ACK ->
// CONNECTED -> DISCONNECTING -> DISCONNECTED, any of the connecting states
// and CONNECTED may end in DISCONNECTED, and the server's states are never
// entered.
//
// Observers are called synchronously, with the session lock held, on the
// thread where the event happened: they re-post, never block, and never wait
// for a thread that may take the session lock. The lock is kept on purpose:
// observers see state changes in the order they happened, and once
// UnregisterSessionCallback returns an observer is never called again.
//
// Threads: the public methods may be called from any thread (under m_lock);
// the handshake steps, the end of a connection, the disconnect and the
// heartbeat timers run on the session's thread (m_thread, the protocol
// thread by default), checked by m_sequence and the parts' own checks.
// Reference counted: the owner and every posted closure and pending timer
// hold it; the last reference destroys it on its thread (DeleteThis).
// Disconnect requests still posted are cancelled when a later request or
// the end of the connection overtakes them, and so is the report of a
// connection's end that a newer end overtook.
class RepSession : public SmartObjectBase,
                   public RepContextCallback,
                   public SocketStream::Profiler,
                   private RepSessionSupervisor::Delegate {
 public:
  enum State : int32_t {
    STATE_DISCONNECTED = 0,
    STATE_CONNECTING = 1,
    STATE_SEND_REQUEST = 2,
    STATE_WAIT_ACK = 3,
    STATE_WAIT_REQUEST = 4,
    STATE_WAIT_REQUEST_REMOTE_ADDR = 5,
    STATE_PREPARE_ACK = 6,
    STATE_SEND_ACK = 7,
    STATE_CONNECTED = 8,
    STATE_DISCONNECTING = 9,
  };

  enum ErrorState : int32_t {
    ERROR_STATE_INIT = 0,
    ERROR_STATE_CONNECT_SERVER = 1,
    ERROR_STATE_CONNECT_SERVER_TIMEOUT = 2,
    ERROR_STATE_CONNECT_SERVER_SSL_TIMEOUT = 3,
    ERROR_STATE_CONNECT_SERVER_ERROR = 4,
    ERROR_STATE_SERVER_CERTIFICATE_ERROR = 5,
    ERORR_STATE_SEND_REQUEST = 6,
    ERROR_STATE_SEND_REQUEST_ERROR = 7,
    ERROR_STATE_READ_RESPONSE = 8,
    ERROR_STATE_READ_RESPONSE_ERROR = 9,
    ERROR_STATE_HANDSHAKE_TIMEOUT = 10,
    ERROR_STATE_RESPONSE_FORMAT_ERROR = 11,
    ERROR_STATE_RESPONSE_PROTOCOL_LEVEL_ERROR = 12,
    ERROR_STATE_RESPONSE_SESSION_ID_ERROR = 13,
    ERROR_STATE_RESPONSE_TIMEOUT_ERROR = 14,
    ERROR_STATE_RESPONSE_GENERIC_ERROR = 15,
    ERROR_STATE_OK = 16,
  };

  static constexpr uint32_t kProtocolLevel = RepSessionHandshake::kProtocolLevel;
  static constexpr size_t kRequestSize = RepSessionHandshake::kRequestSize;
  static constexpr size_t kReplySize = RepSessionHandshake::kReplySize;
  static constexpr size_t kSessionIdSize = RepSessionHandshake::kSessionIdSize;
  static constexpr size_t kClientNameSize = RepSessionHandshake::kClientNameSize;
  static constexpr size_t kMaxClientNameLength = RepSessionHandshake::kMaxClientNameLength;
  // Request flag bits.
  static constexpr uint32_t kFlagFirstOption = RepSessionHandshake::kFlagFirstOption;
  static constexpr uint32_t kFlagProfiling = RepSessionHandshake::kFlagProfiling;
  static constexpr uint32_t kFlagSecondOption = RepSessionHandshake::kFlagSecondOption;
  // Reply status 1: the requested session was resumed.
  static constexpr int32_t kStatusResumed = 1;
  // Reply option bit 0: restart TLS on the stream.
  static constexpr int32_t kReplyOptionRestartTls = 0x1;
  static constexpr int kHandshakeTimeoutMs = RepSessionHandshake::kTimeoutMs;
  // A graceful disconnect whose disconnect message has not gone out by then
  // is finished as a forced one.
  static constexpr int kGracefulDisconnectTimeoutMs = RepSessionDisconnect::kGracefulTimeoutMs;
  // The reason of the peer's orderly close.
  static constexpr int kOrderlyCloseReason = -1100;

  // A null thread means the protocol thread.
  explicit RepSession(SocketThread* thread);

  // The protocol thread "SocketThread": created and started on the first
  // call, the same thread afterwards, alive until the process ends.
  static SocketThread* GetDefaultThread();
  // Test hook: makes thread the protocol thread (null: the next call of
  // GetDefaultThread creates a new one) and stops the previous one, whose
  // unrun tasks are dropped.
  static void SetDefaultThreadForTesting(SocketThread* thread);

  // Names of the listed values; null for any other value.
  static const char* StateToText(State state);
  static const char* ErrorStateToText(ErrorState state);
  // Whether SetState may move from one state to the other.
  static bool IsLegalTransition(State from, State to);

  // Allowed during a notification.
  void RegisterSessionCallback(RepSessionCallback* callback);
  void UnregisterSessionCallback(RepSessionCallback* callback);
  // The set reaches the context only when a handshake succeeds (every
  // member is registered) and when the connection ends (every member is
  // unregistered).
  void RegisterContextCallback(RepContextCallback* callback);
  void UnregisterContextCallback(RepContextCallback* callback);

  // Ends a connected session: gracefully (a disconnect message with reason
  // -1100 goes out first) or at once. False, with nothing done, when not
  // connected. With wait, blocks until the session is disconnected (never
  // on the session's own thread, and never longer than the graceful
  // time-out allows).
  bool Disconnect(bool graceful, bool wait);
  // done is posted to the session's thread once the session is
  // disconnected; on false it is destroyed unrun.
  bool Disconnect(bool graceful, Closure done);

  // Starts the client handshake on a connected stream; false unless the
  // session is connecting.
  bool HandshakeClientSocket(SocketStream* stream, const std::string& sessionId, const std::string& clientName,
                             bool firstOption, bool secondOption);

  State GetSessionState() const;
  ErrorState GetLastErrorState() const;
  int GetLastErrorCode() const;
  SmartPointer<RepContext> GetContext() const;
  // The owner sets it before connecting; null means none.
  void SetRepProfiler(RepProfiler* profiler);
  SocketThread* GetThread() const { return m_thread.get(); }

  // Heartbeat detection: a probe after a whole test interval without
  // received data, a loss report when nothing arrives for the lost time-out
  // after it, a recovery report with the first byte afterwards. False, with
  // nothing changed, when a value is below 1.
  bool EnableHeartbeatDetection(int testIntervalMs, int lostTimeoutMs);
  void DisableHeartbeatDetection();
  // A probe every interval, so that the context measures round trips.
  bool EnableRoundTripTimeTest(int intervalMs);
  void DisableRoundTripTimeTest();
  bool IsHeartbeatLost() const { return m_heartbeatMarks.lost.load(std::memory_order_acquire); }
  // How many probes (heartbeat and round-trip) were handed to the context:
  // a test on a fake clock waits for each one's answer before moving the
  // clock on. On the session's thread (checked).
  int GetProbesSentForTesting() const;

  // SocketStream::Profiler, on the stream's thread.
  void OnSocketStreamSend(SocketStream* stream, unsigned long bytes) override;
  void OnSocketStreamRecv(SocketStream* stream, unsigned long bytes) override;

  // RepContextCallback. Only the disconnect concerns the session; the other
  // events reach the other observers directly.
  void OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) override;
  void OnContextDisconnected(RepContext* context, int error) override;
  void OnContextSuspended(RepContext* context, bool suspended) override;
  void OnContextUpdateRoundTripDelay(RepContext* context, int milliseconds) override;

 protected:
  ~RepSession() override;
  // Destroys the session on its own thread.
  void DeleteThis() const override;

  // Called once at the end of every client handshake, successful or not.
  virtual void OnHandshakeClientSocketComplete(int status, int options);
  // Hooks of a server side, which this system does not have.
  virtual bool OnHandshakeServerSocketFindSession(const std::string& sessionId, SmartPointer<RepContext>& context);
  virtual std::string OnHandshakeServerSocketNewSessionId();
  virtual void OnHandshakeServerSocketComplete(int status);
  // A context of another type than the client type is given up.
  virtual void OnRecycleContext(SmartPointer<RepContext> context, const std::string& sessionId);
  // True when the stream is about to be changed under the context after
  // the handshake (a TLS restart): the context is then attached without
  // starting, and the deriving class starts it (StartContextLocked).
  virtual bool DefersContextStart(int options);

  // Lock held by the caller for the following.
  // Moves to state; every change of m_state goes through it.
  void SetState(State state) REQUIRES(m_lock);
  void SetLastErrorState(ErrorState state, int code) REQUIRES(m_lock);
  // Starts the attached context when auto start is on.
  void StartContextLocked() REQUIRES(m_lock);
  // Starts the attached context unless it runs already (whatever auto
  // start says).
  void StartContextNowLocked() REQUIRES(m_lock);
  // Ends the connection at once: unregisters the context observers,
  // detaches the context (dropping it unless it is the client context),
  // removes the session from the stream and drops the stream (shutting it
  // down when asked).
  void DropConnectionLocked(bool shutdownStream) REQUIRES(m_lock);
  bool IsOnThread() const;

  template <class... MethodArgs, class... Args>
  void NotifySessionObservers(void (RepSessionCallback::*method)(MethodArgs...), const Args&... args) {
    m_sessionCallbacks.Invoke(method, args...);
  }

  Lock m_lock;
  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketStream> m_stream GUARDED_BY(m_lock);
  SmartPointer<RepContext> m_context GUARDED_BY(m_lock);
  // Binary, at most 16 bytes.
  std::string m_sessionId GUARDED_BY(m_lock);
  State m_state GUARDED_BY(m_lock) = STATE_DISCONNECTED;
  bool m_autoStart = true;
  ErrorState m_lastErrorState GUARDED_BY(m_lock) = ERROR_STATE_INIT;
  int m_lastErrorCode GUARDED_BY(m_lock) = 0;
  CallbackSet<RepSessionCallback> m_sessionCallbacks;
  std::set<RepContextCallback*> m_contextCallbacks;
  // Set by the owner, read on the stream's thread.
  std::atomic<RepProfiler*> m_profiler{nullptr};
  // The context was started on the current connection (a graceful
  // disconnect needs a running context to send its message).
  bool m_contextStarted GUARDED_BY(m_lock) = false;
  RepSessionHandshake m_handshake GUARDED_BY(m_lock){m_lock};

 private:
  // Handshake.
  void DoHandshakeClientSocket();
  void OnHandshakeClientRequestComplete(SocketStream* stream, long result);
  void OnHandshakeClientAckComplete(SocketStream* stream, long result);
  // stream is compared, never used: a cancelled time-out must not keep the
  // stream alive until it is due.
  void OnHandshakeClientTimeout(SocketStream* stream);
  void FailHandshakeLocked(ErrorState state, int code) REQUIRES(m_lock);
  void EvaluateReplyLocked() REQUIRES(m_lock);

  // The context's connection ended: the work of OnContextDisconnected.
  void HandleContextDisconnected(SmartPointer<RepContext> context, int error);

  // Disconnect. InternalDisconnect takes done (moves from it) when it keeps
  // or posts it.
  void InternalDisconnect(bool graceful, Closure& done);
  // Posts a disconnect request; one cancelled before it runs only posts done.
  void PostDisconnectLocked(bool graceful, Closure done) REQUIRES(m_lock);
  void OnGracefulDisconnectSent();
  void OnGracefulDisconnectTimeout();
  void PostToThread(Closure closure);

  // RepSessionSupervisor::Delegate. The supervisor calls with the lock held,
  // which the analysis cannot see through the interface.
  bool ProbeConnection() override NO_THREAD_SAFETY_ANALYSIS;
  bool MayReportHeartbeatLoss() override NO_THREAD_SAFETY_ANALYSIS;
  void ReportHeartbeatLost() override;

  RepSessionDisconnect m_disconnect GUARDED_BY(m_lock){m_lock};
  // Wraps the report of the connection's end on its way to the session's
  // thread; cancelled when the connection ends, so that a report of a
  // connection that ended meanwhile is dropped.
  CancelableClosure m_connectionWork;
  // Set by the stream's thread without the lock.
  RepSessionSupervisor::Marks m_heartbeatMarks;
  RepSessionSupervisor m_supervisor GUARDED_BY(m_lock);
  // Only the session's thread touches it.
  int m_probesSent = 0;
  QV_SEQUENCE_CHECKER(m_sequence);
};

// How a session reports its connection. Called with the session lock held on
// the thread where the event happened.
class RepSessionCallback {
 public:
  // -1 the connect failed (the last error state tells why), 0 connected to a
  // new server session, 1 resumed the previous one (context and objects
  // kept).
  enum ConnectResult : int32_t {
    CONNECT_RESULT_FAILED = -1,
    CONNECT_RESULT_NEW = 0,
    CONNECT_RESULT_RESUMED = 1,
  };

  virtual void OnSessionConnectComplete(RepSession* session, ConnectResult result) = 0;
  virtual void OnSessionConnectionLost(RepSession* session, int error) = 0;
  virtual void OnSessionConnectionHeartbeatLost(RepSession* session) = 0;
  virtual void OnSessionConnectionHeartbeatRecovered(RepSession* session) = 0;
  // Never called in this system.
  virtual void OnSessionAcceptConnection(RepSession* session) { (void)session; }
  virtual void OnSessionStateChanged(RepSession* session, RepSession::State state) = 0;
  virtual void OnSessionLastErrorStateChanged(RepSession* session, RepSession::ErrorState state, int code) = 0;

 protected:
  ~RepSessionCallback() = default;
};

}  // namespace quorvex
