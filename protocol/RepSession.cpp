/*
 * Runs a session's connection from handshake to disconnect. HandshakeClientSocket takes a stream
 * in STATE_CONNECTING and posts a loop to the socket thread, which sends the request, reads the
 * reply and then attaches a new or resumed context to the stream. Once connected, a supervisor
 * watches the connection until a disconnect, or a loss reported by the context, drops it. The
 * state, stream and context are guarded by m_lock, which nested calls take again on the same
 * thread; functions ending in Locked expect it held. Work from other threads reaches the socket
 * thread as posted tasks, and a task that arrives late checks the state or its stream before
 * acting.
 */
#include "protocol/RepSession.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "base/net/SocketErrorCode.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "protocol/RepDebug.h"
#include "protocol/RepProfiler.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

// Guards s_defaultThread, the one thread shared by the sessions constructed without a thread of
// their own.
std::mutex s_defaultThreadMutex;
SmartPointer<SocketThread> s_defaultThread;

// Indexed by the State value itself, so the entries must keep the order of the enum.
const char* const kStateNames[] = {
    "STATE_DISCONNECTED", "STATE_CONNECTING", "STATE_SEND_REQUEST", "STATE_WAIT_ACK",
    "STATE_WAIT_REQUEST", "STATE_WAIT_REQUEST_REMOTE_ADDR", "STATE_PREPARE_ACK", "STATE_SEND_ACK",
    "STATE_CONNECTED", "STATE_DISCONNECTING",
};

// Indexed by the ErrorState value, under the same rule of order as kStateNames.
const char* const kErrorStateNames[] = {
    "ERROR_STATE_INIT",
    "ERROR_STATE_CONNECT_SERVER",
    "ERROR_STATE_CONNECT_SERVER_TIMEOUT",
    "ERROR_STATE_CONNECT_SERVER_SSL_TIMEOUT",
    "ERROR_STATE_CONNECT_SERVER_ERROR",
    "ERROR_STATE_SERVER_CERTIFICATE_ERROR",
    "ERORR_STATE_SEND_REQUEST",
    "ERROR_STATE_SEND_REQUEST_ERROR",
    "ERROR_STATE_READ_RESPONSE",
    "ERROR_STATE_READ_RESPONSE_ERROR",
    "ERROR_STATE_HANDSHAKE_TIMEOUT",
    "ERROR_STATE_RESPONSE_FORMAT_ERROR",
    "ERROR_STATE_RESPONSE_PROTOCOL_LEVEL_ERROR",
    "ERROR_STATE_RESPONSE_SESSION_ID_ERROR",
    "ERROR_STATE_RESPONSE_TIMEOUT_ERROR",
    "ERROR_STATE_RESPONSE_GENERIC_ERROR",
    "ERROR_STATE_OK",
};

}  // namespace

// ---------------------------------------------------------------- statics

SocketThread* RepSession::GetDefaultThread() {
  // Held across creation and start, so that two first callers cannot each make a thread. When
  // Create fails the result is null and the next call tries again.
  std::lock_guard<std::mutex> guard(s_defaultThreadMutex);
  if (!s_defaultThread) {
    s_defaultThread = SocketThread::Create("SocketThread");
    if (s_defaultThread) s_defaultThread->Start();
  }
  return s_defaultThread.get();
}

void RepSession::SetDefaultThreadForTesting(SocketThread* thread) {
  // Keeps the old thread alive past the locked block: it is stopped with the mutex free, because a
  // task still running on it may call GetDefaultThread.
  SmartPointer<SocketThread> previous;
  {
    std::lock_guard<std::mutex> guard(s_defaultThreadMutex);
    previous = s_defaultThread;
    s_defaultThread = thread;
  }
  if (previous && previous.get() != thread) previous->Stop(false);
}

const char* RepSession::StateToText(State state) {
  // The range check keeps the table index in bounds; a value outside the enum gives null rather
  // than a text.
  if (state < STATE_DISCONNECTED || state > STATE_DISCONNECTING) return nullptr;
  return kStateNames[state];
}

const char* RepSession::ErrorStateToText(ErrorState state) {
  if (state < ERROR_STATE_INIT || state > ERROR_STATE_OK) return nullptr;
  return kErrorStateNames[state];
}

// The client's path is DISCONNECTED, CONNECTING, SEND_REQUEST, WAIT_ACK, CONNECTED, DISCONNECTING
// and back to DISCONNECTED. Each of these states may fall straight to DISCONNECTED, but CONNECTED
// is reached only from WAIT_ACK. SetState checks its steps against this table.
bool RepSession::IsLegalTransition(State from, State to) {
  if (from == to) return true;
  switch (from) {
    case STATE_DISCONNECTED:
      return to == STATE_CONNECTING;
    case STATE_CONNECTING:
      return to == STATE_SEND_REQUEST || to == STATE_DISCONNECTED;
    case STATE_SEND_REQUEST:
      return to == STATE_WAIT_ACK || to == STATE_DISCONNECTED;
    case STATE_WAIT_ACK:
      return to == STATE_CONNECTED || to == STATE_DISCONNECTED;
    case STATE_CONNECTED:
      return to == STATE_DISCONNECTING || to == STATE_DISCONNECTED;
    case STATE_DISCONNECTING:
      return to == STATE_DISCONNECTED;
    default:
      // The server's states.
      return false;
  }
}

// ---------------------------------------------------------------- life

RepSession::RepSession(SocketThread* thread)
    : m_thread(thread ? thread : GetDefaultThread()),
      m_supervisor(m_lock, *this, *this, m_thread.get(), m_heartbeatMarks) {
  // Made by its owner's thread, it lives on m_thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
  // The session observes its own context through the same set as outside observers; this is how
  // OnContextDisconnected comes to be called.
  m_contextCallbacks.insert(this);
}

RepSession::~RepSession() {
  SmartPointer<RepContext> context;
  SmartPointer<SocketStream> stream;
  Closure done;
  {
    // The members are only taken out under the lock; the calls into the context and the stream
    // follow once it is released.
    ScopeLocker locker(m_lock);
    context.swap(m_context);
    stream.swap(m_stream);
    done = m_disconnect.TakeDone();
  }
  if (context) {
    // Observers go before Detach, so that nothing the detach may report reaches a session already
    // being destroyed.
    for (RepContextCallback* callback : m_contextCallbacks) context->UnregisterCallback(callback);
    context->Detach();
  }
  if (stream) {
    stream->SetProfiler(nullptr);
    stream->Shutdown();
  }
  // A waiter must not outlive its release.
  if (done && m_thread) m_thread->PostClosure(FROM_HERE, std::move(done));
}

// Destruction belongs on the session's thread, where its context and stream are used. A last
// release elsewhere posts the deletion there; on the thread itself, or without one, it happens at
// once.
void RepSession::DeleteThis() const {
  if (!m_thread || m_thread->IsCurrentThread()) {
    delete this;
    return;
  }
  // No reference is left to hold: the closure owns the session now.
  m_thread->PostClosure(FROM_HERE, [session = this] { session->DeleteThis(); });
}

bool RepSession::IsOnThread() const { return m_thread && m_thread->IsCurrentThread(); }

// Without a thread the closure is dropped and never runs.
void RepSession::PostToThread(Closure closure) {
  if (m_thread) m_thread->PostClosure(FROM_HERE, std::move(closure));
}

// Queues InternalDisconnect as a request that m_disconnect can cancel. The task holds a reference
// to the session, so the session outlives the wait in the queue.
void RepSession::PostDisconnectLocked(bool graceful, Closure done) {
  Callback<void(Closure&)> step =
      m_disconnect.NewRequest(Callback<void(Closure&)>(BindSmart(this, &RepSession::InternalDisconnect, graceful)));
  // A request that the end of its connection (or a later request) cancelled
  // only hands its done closure back.
  PostToThread([session = SmartPointer<RepSession>(this), step = std::move(step), done = std::move(done)]() mutable {
    // The step takes done by reference. If it runs, it moves the closure on, to be posted when the
    // disconnect finishes; if it was cancelled, done is still set here and is posted by the next
    // line, so a waiter is released either way.
    step(done);
    if (done) session->PostToThread(std::move(done));
  });
}

// ---------------------------------------------------------------- observers and accessors

void RepSession::RegisterSessionCallback(RepSessionCallback* callback) {
  ScopeLocker locker(m_lock);
  m_sessionCallbacks.Register(callback);
}

void RepSession::UnregisterSessionCallback(RepSessionCallback* callback) {
  ScopeLocker locker(m_lock);
  m_sessionCallbacks.Unregister(callback);
}

void RepSession::RegisterContextCallback(RepContextCallback* callback) {
  if (!callback) return;
  ScopeLocker locker(m_lock);
  // EvaluateReplyLocked registers each entry of this set with the context it attaches, and
  // DropConnectionLocked unregisters them.
  m_contextCallbacks.insert(callback);
}

void RepSession::UnregisterContextCallback(RepContextCallback* callback) {
  ScopeLocker locker(m_lock);
  m_contextCallbacks.erase(callback);
}

RepSession::State RepSession::GetSessionState() const {
  ScopeLocker locker(m_lock);
  return m_state;
}

RepSession::ErrorState RepSession::GetLastErrorState() const {
  ScopeLocker locker(m_lock);
  return m_lastErrorState;
}

int RepSession::GetLastErrorCode() const {
  ScopeLocker locker(m_lock);
  return m_lastErrorCode;
}

SmartPointer<RepContext> RepSession::GetContext() const {
  ScopeLocker locker(m_lock);
  return m_context;
}

void RepSession::SetRepProfiler(RepProfiler* profiler) {
  ScopeLocker locker(m_lock);
  // The release store pairs with the acquire loads in the stream's send and receive notifications,
  // which read the pointer without the lock.
  m_profiler.store(profiler, std::memory_order_release);
}

// ---------------------------------------------------------------- state

void RepSession::SetState(State state) {
  // Setting the current state again is no step: nothing is restarted and no observer hears of it.
  if (state == m_state) return;
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, state), "RepSession", StateToText(m_state), StateToText(state));
  // Supervision runs only while connected: entering CONNECTED starts it, and leaving stops it,
  // already at DISCONNECTING and not only at the end.
  if (state == STATE_CONNECTED) {
    m_supervisor.Start();
  } else if (m_state == STATE_CONNECTED) {
    m_supervisor.Stop();
  }
  // The handshake time-out matters until the handshake has succeeded or failed, so either outcome
  // cancels it.
  if (state == STATE_DISCONNECTED || state == STATE_CONNECTED) m_handshake.CancelTimeout();
  m_state = state;
  // Comes after m_state is stored, so that an observer asking for the state reads the new one.
  NotifySessionObservers(&RepSessionCallback::OnSessionStateChanged, static_cast<RepSession*>(this), state);
}

void RepSession::SetLastErrorState(ErrorState state, int code) {
  // A repeated state is not reported again and keeps the code stored with its first occurrence.
  if (state == m_lastErrorState) return;
  // What a stream shut down by the handshake time-out still reports.
  if (code == SocketErrorCode::ERR_SHUTDOWN && m_lastErrorState == ERROR_STATE_HANDSHAKE_TIMEOUT) return;
  m_lastErrorState = state;
  // Only negative values count as error codes: a status of -4 is kept as -4, a positive status is
  // stored as 0.
  m_lastErrorCode = code < 0 ? code : 0;
  NotifySessionObservers(&RepSessionCallback::OnSessionLastErrorStateChanged, static_cast<RepSession*>(this), state,
                         m_lastErrorCode);
}

// ---------------------------------------------------------------- handshake

bool RepSession::HandshakeClientSocket(SocketStream* stream, const std::string& sessionId,
                                       const std::string& clientName, bool firstOption, bool secondOption) {
  // The caller must have moved the session to STATE_CONNECTING first; otherwise, or without a
  // stream, nothing changes. True means only that the handshake was queued: its outcome comes
  // through OnHandshakeClientSocketComplete.
  ScopeLocker locker(m_lock);
  if (m_state != STATE_CONNECTING || !stream) return false;
  m_handshake.Begin(clientName, firstOption, secondOption);
  m_stream = stream;
  // An id longer than kSessionIdSize is cut to that size.
  m_sessionId = sessionId.substr(0, kSessionIdSize);
  PostToThread(BindSmart(this, &RepSession::DoHandshakeClientSocket));
  return true;
}

// Advances the handshake as far as it goes without waiting. Each pass takes the lock and handles
// the current state; a send or receive that finishes at once leads to another pass, while a
// pending one returns and its completion calls this function again. Any state outside the
// handshake ends the loop.
void RepSession::DoHandshakeClientSocket() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  for (;;) {
    ScopeLocker locker(m_lock);
    switch (m_state) {
      case STATE_CONNECTING: {
        // The request must not wait behind the unacknowledged end of the
        // TLS handshake (the packet layer keeps no-delay on afterwards).
        if (m_stream && m_stream->GetSocket().IsValid()) m_stream->GetSocket().SetTcpNodelay(true);
        // A session id is worth sending only with the context it resumes.
        m_handshake.PrepareRequest(m_context ? m_sessionId : std::string(),
                                   RepDebug::Instance()->ProfilePackageTransmitionDelay(), m_thread.get(),
                                   BindSmart(this, &RepSession::OnHandshakeClientTimeout, m_stream.get()));
        // The time-out is set up by now, bound to this stream's pointer, so that
        // OnHandshakeClientTimeout can tell a time-out of an earlier stream from a current one.
        SetState(STATE_SEND_REQUEST);
        break;
      }
      case STATE_SEND_REQUEST: {
        // A send may take only part of the request. If 60 of 100 bytes go out, RequestWritten
        // counts them and the next pass offers the remaining 40.
        if (!m_handshake.IsRequestWritten()) {
          // Here the error state records the step under way, not a failure; if the handshake
          // stops, it tells how far it came.
          SetLastErrorState(ERORR_STATE_SEND_REQUEST, 0);
          SmartPointer<SocketStream> stream = m_stream;
          if (!stream) return;
          uint32_t size = 0;
          const uint8_t* unsent = m_handshake.UnsentRequest(size);
          long result = stream->Send(unsent, size, BindSmart(this, &RepSession::OnHandshakeClientRequestComplete));
          // The request is still being written; OnHandshakeClientRequestComplete counts the bytes
          // and resumes the loop.
          if (result == SocketErrorCode::ERR_IO_PENDING) return;
          if (result <= 0) {
            // A send that moves nothing would only repeat itself.
            FailHandshakeLocked(ERROR_STATE_SEND_REQUEST_ERROR,
                                result < 0 ? static_cast<int>(result) : SocketErrorCode::ERR_FAILED);
            return;
          }
          m_handshake.RequestWritten(static_cast<uint32_t>(result));
        }
        if (m_handshake.IsRequestWritten()) {
          m_handshake.ExpectReply();
          SetState(STATE_WAIT_ACK);
        }
        break;
      }
      case STATE_WAIT_ACK: {
        // The reply may also arrive in pieces; each pass asks only for the part still unread.
        if (!m_handshake.IsReplyRead()) {
          SetLastErrorState(ERROR_STATE_READ_RESPONSE, 0);
          SmartPointer<SocketStream> stream = m_stream;
          if (!stream) return;
          uint32_t size = 0;
          uint8_t* unread = m_handshake.UnreadReply(size);
          long result = stream->Recv(unread, size, BindSmart(this, &RepSession::OnHandshakeClientAckComplete));
          if (result == SocketErrorCode::ERR_IO_PENDING) return;
          // Zero bytes means that the peer closed the stream, hence ERR_DISCONNECTED; a negative
          // result is passed on as it is.
          if (result <= 0) {
            FailHandshakeLocked(ERROR_STATE_READ_RESPONSE_ERROR,
                                result < 0 ? static_cast<int>(result) : SocketErrorCode::ERR_DISCONNECTED);
            return;
          }
          m_handshake.ReplyRead(static_cast<uint32_t>(result));
        }
        if (m_handshake.IsReplyRead()) {
          // Every outcome of the evaluation leaves the session connected or disconnected, so the
          // loop has nothing left to do.
          EvaluateReplyLocked();
          return;
        }
        break;
      }
      default:
        return;
    }
  }
}

void RepSession::OnHandshakeClientRequestComplete(SocketStream* stream, long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  {
    ScopeLocker locker(m_lock);
    // Completions of a stream the session no longer uses (after a time-out)
    // change nothing.
    if (!stream || stream != m_stream.get() || m_state != STATE_SEND_REQUEST) return;
    if (result <= 0) {
      FailHandshakeLocked(ERROR_STATE_SEND_REQUEST_ERROR,
                          result < 0 ? static_cast<int>(result) : SocketErrorCode::ERR_FAILED);
      return;
    }
    // Counts what the asynchronous send moved before the loop is entered again; the loop then
    // sends the rest or goes on to wait for the reply.
    m_handshake.RequestWritten(static_cast<uint32_t>(result));
  }
  DoHandshakeClientSocket();
}

void RepSession::OnHandshakeClientAckComplete(SocketStream* stream, long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  {
    ScopeLocker locker(m_lock);
    // The same test as for the request: a completion counts only for the current stream and in the
    // state that started the receive.
    if (!stream || stream != m_stream.get() || m_state != STATE_WAIT_ACK) return;
    if (result <= 0) {
      FailHandshakeLocked(ERROR_STATE_READ_RESPONSE_ERROR,
                          result < 0 ? static_cast<int>(result) : SocketErrorCode::ERR_DISCONNECTED);
      return;
    }
    m_handshake.ReplyRead(static_cast<uint32_t>(result));
  }
  DoHandshakeClientSocket();
}

void RepSession::OnHandshakeClientTimeout(SocketStream* stream) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker locker(m_lock);
  // The stream is compared, not used: if the session has moved on to another stream, this time-out
  // no longer concerns it.
  if (!stream || stream != m_stream.get()) return;
  if (m_state != STATE_SEND_REQUEST && m_state != STATE_WAIT_ACK) return;
  // Recorded before the shutdown, because SetLastErrorState ignores a later ERR_SHUTDOWN only when
  // the time-out is already the last error.
  SetLastErrorState(ERROR_STATE_HANDSHAKE_TIMEOUT, 0);
  SmartPointer<SocketStream> timedOut;
  // m_stream is emptied before Shutdown, so that completions the shutdown brings about no longer
  // match it and are ignored.
  timedOut.swap(m_stream);
  timedOut->Shutdown();
  SetState(STATE_DISCONNECTED);
  // -3 is the status that EvaluateReplyLocked also treats as a time-out, so the completion hook
  // sees the same number for both.
  OnHandshakeClientSocketComplete(-3, 0);
}

// Ends the handshake after a failed send or receive. The hook runs last, when the stream is
// released and the state is already DISCONNECTED.
void RepSession::FailHandshakeLocked(ErrorState state, int code) {
  SetLastErrorState(state, code);
  // Released, not shut down: the owner decides about the connection.
  m_stream = nullptr;
  SetState(STATE_DISCONNECTED);
  OnHandshakeClientSocketComplete(code, 0);
}

// Decides the handshake from the whole reply. A negative status is a refusal, kStatusResumed
// continues the context held here, and any other status gets a new context.
void RepSession::EvaluateReplyLocked() {
  const RepSessionHandshake::Reply reply = m_handshake.ParseReply();
  const int32_t status = reply.status;
  const int32_t options = reply.options;
  if (status < 0) {
    ErrorState state = ERROR_STATE_RESPONSE_FORMAT_ERROR;
    // A negative status without a case of its own, such as -7, stays a format error; the number
    // itself is still stored as the error code.
    switch (status) {
      case -1:
        state = ERROR_STATE_RESPONSE_PROTOCOL_LEVEL_ERROR;
        break;
      case -2:
        state = ERROR_STATE_RESPONSE_GENERIC_ERROR;
        break;
      case -3:
        state = ERROR_STATE_RESPONSE_TIMEOUT_ERROR;
        break;
      case -4:
        state = ERROR_STATE_RESPONSE_SESSION_ID_ERROR;
        break;
      default:
        break;
    }
    SetLastErrorState(state, status);
    m_stream = nullptr;
    SetState(STATE_DISCONNECTED);
    OnHandshakeClientSocketComplete(status, options);
    return;
  }
  // A resume of a session this side holds nothing of cannot be honoured.
  if (status == kStatusResumed && !m_context) {
    // The status is not negative here, so the stored error code becomes 0 and only the error state
    // tells what happened.
    SetLastErrorState(ERROR_STATE_RESPONSE_FORMAT_ERROR, status);
    m_stream = nullptr;
    SetState(STATE_DISCONNECTED);
    OnHandshakeClientSocketComplete(status, options);
    return;
  }
  SmartPointer<RepContext> context = m_context;
  // The new context is held locally until it exists: if the factory is missing or fails, m_context
  // keeps what it had.
  if (status != kStatusResumed) {
    RepContextFactory* factory = RepContext::GetFactory();
    context = factory ? factory->CreateClientContext() : nullptr;
    if (!context) {
      DebugStringPrintf("RepSession: no client context to attach (no context factory installed)");
      SetLastErrorState(ERROR_STATE_RESPONSE_GENERIC_ERROR, SocketErrorCode::ERR_FAILED);
      m_stream = nullptr;
      SetState(STATE_DISCONNECTED);
      OnHandshakeClientSocketComplete(status, options);
      return;
    }
  }
  SetLastErrorState(ERROR_STATE_OK, 0);
  m_context = context;
  // Registered before Attach, so that the observers miss nothing the context reports from its
  // first moment on the stream.
  for (RepContextCallback* callback : m_contextCallbacks) context->RegisterCallback(callback);
  m_sessionId = reply.sessionId;
  m_stream->SetProfiler(this);
  if (RepProfiler* profiler = m_profiler.load(std::memory_order_acquire)) profiler->OnSessionConnect(this);
  // Two conditions can hold the start back: m_autoStart being off, or a subclass deferring it for
  // these options. The context is then attached but idle until StartContextNowLocked, or
  // StartContextLocked with m_autoStart on.
  const bool start = m_autoStart && !DefersContextStart(options);
  context->Attach(m_stream.get(), start);
  m_contextStarted = start;
  // Follows the attachment because this step starts the supervisor, whose probes go through
  // m_context.
  SetState(STATE_CONNECTED);
  OnHandshakeClientSocketComplete(status, options);
}

// Does nothing here. It is called once a handshake has ended, well or badly, with the lock held
// and the final state already set.
void RepSession::OnHandshakeClientSocketComplete(int status, int options) {
  (void)status;
  (void)options;
}

// By default no reply option delays the start of the context.
bool RepSession::DefersContextStart(int options) {
  (void)options;
  return false;
}

// This default finds no session, and the new session id below is empty; accepting and resuming
// sessions takes overrides of these hooks.
bool RepSession::OnHandshakeServerSocketFindSession(const std::string& sessionId, SmartPointer<RepContext>& context) {
  (void)sessionId;
  (void)context;
  return false;
}

std::string RepSession::OnHandshakeServerSocketNewSessionId() { return std::string(); }

void RepSession::OnHandshakeServerSocketComplete(int status) { (void)status; }

// Offers a context that is not a client's when its connection ended other than by the peer's
// orderly close. The session drops its own reference right afterwards, so an override that wants
// the context must keep one.
void RepSession::OnRecycleContext(SmartPointer<RepContext> context, const std::string& sessionId) {
  (void)context;
  (void)sessionId;
}

void RepSession::StartContextLocked() {
  // Respects m_autoStart, whereas StartContextNowLocked starts the context regardless.
  if (!m_autoStart) return;
  StartContextNowLocked();
}

void RepSession::StartContextNowLocked() {
  // Starts at most once per connection; DropConnectionLocked clears the flag for the next one.
  if (!m_context || m_contextStarted) return;
  m_context->Start();
  m_contextStarted = true;
}

// ---------------------------------------------------------------- connection end

void RepSession::DropConnectionLocked(bool shutdownStream) {
  // Disconnects and loss reports still on their way belong to this
  // connection.
  m_disconnect.ConnectionEnded();
  // Cancels a loss report that OnContextDisconnected has posted but that has not run yet.
  m_connectionWork.Cancel();
  m_contextStarted = false;
  // The context is detached but stays in m_context: the caller decides whether it is let go or
  // kept for a resume.
  if (m_context) {
    for (RepContextCallback* callback : m_contextCallbacks) m_context->UnregisterCallback(callback);
    m_context->Detach();
  }
  SmartPointer<SocketStream> stream;
  stream.swap(m_stream);
  if (stream) {
    stream->SetProfiler(nullptr);
    // The stream is shut down when this side ends the connection; after a loss it is only
    // released.
    if (shutdownStream) stream->Shutdown();
  }
}

void RepSession::OnContextDisconnected(RepContext* context, int error) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Handled in a task of its own: the context calls with its observer lock
  // held, and the session takes its own lock before it calls the context;
  // the other observers also still hear this notification.
  if (!context) return;
  // A connection that ends meanwhile cancels the report, so that it is not
  // ended again (the same context may carry a new one by then).
  PostToThread(m_connectionWork.Wrap(
      BindSmart(this, &RepSession::HandleContextDisconnected, SmartPointer<RepContext>(context), error)));
}

void RepSession::HandleContextDisconnected(SmartPointer<RepContext> context, int error) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker locker(m_lock);
  // A report from a context that the session has since replaced or let go says nothing about the
  // current connection.
  if (context != m_context) return;
  const bool orderly = error == kOrderlyCloseReason;
  if (m_state == STATE_DISCONNECTING) {
    // The connection ended before the disconnect could finish: it finishes
    // now, as a forced one.
    Closure done = m_disconnect.TakeDone();
    DropConnectionLocked(false);
    // A client context survives a loss that was not orderly: with it still held, the next
    // handshake sends the session id and may resume it.
    if (m_context && (orderly || m_context->GetContextType() != RepContext::CONTEXT_TYPE_CLIENT)) {
      if (!orderly) OnRecycleContext(m_context, m_sessionId);
      m_context = nullptr;
    }
    SetState(STATE_DISCONNECTED);
    // Posted after the state has changed, so that whoever waits for it finds the session
    // disconnected.
    if (done) PostToThread(std::move(done));
    return;
  }
  if (m_state != STATE_CONNECTED) return;
  DropConnectionLocked(false);
  if (m_context->GetContextType() != RepContext::CONTEXT_TYPE_CLIENT) {
    if (!orderly) OnRecycleContext(m_context, m_sessionId);
    m_context = nullptr;
  } else if (orderly) {
    // The peer ended the server session: nothing is left to resume.
    m_context = nullptr;
  }
  SetState(STATE_DISCONNECTED);
  // Sent only for a connection lost while in CONNECTED; one that ends during a requested
  // disconnect reports just the state change.
  NotifySessionObservers(&RepSessionCallback::OnSessionConnectionLost, static_cast<RepSession*>(this), error);
}

// This and the next two notifications only check the thread; the session itself does nothing with
// them.
void RepSession::OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  (void)context;
  (void)object;
}

void RepSession::OnContextSuspended(RepContext* context, bool suspended) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  (void)context;
  (void)suspended;
}

void RepSession::OnContextUpdateRoundTripDelay(RepContext* context, int milliseconds) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  (void)context;
  (void)milliseconds;
}

// ---------------------------------------------------------------- disconnect

bool RepSession::Disconnect(bool graceful, bool wait) {
  // Shared, so that a waiter that gave up leaves nothing dangling.
  std::shared_ptr<WaitableEvent> event;
  {
    ScopeLocker locker(m_lock);
    if (m_state != STATE_CONNECTED) return false;
    // Set at once under the lock, so a second Disconnect before the task has run returns false.
    SetState(STATE_DISCONNECTING);
    m_disconnect.CancelRequests();
    // Waiting on the session's own thread would block the very task waited for, so the step runs
    // here directly. A graceful disconnect may then still be waiting for its message to go out
    // when this returns.
    if (wait && IsOnThread()) {
      Closure none;
      InternalDisconnect(graceful, none);
      return true;
    }
    if (!wait) {
      PostDisconnectLocked(graceful, nullptr);
      return true;
    }
    event = std::make_shared<WaitableEvent>(true);
    // The wait itself comes after this block has released m_lock, which InternalDisconnect needs
    // on the other thread.
    PostDisconnectLocked(graceful, [event] { event->Set(); });
  }
  // Every path ends the disconnect within the graceful time-out; the margin
  // only covers a thread that stopped running tasks.
  event->WaitForTimeout(kGracefulDisconnectTimeoutMs + kGracefulDisconnectTimeoutMs);
  // True says that the disconnect was begun, even if the wait ran out before it finished.
  return true;
}

// Returns without blocking; done is posted to the session's thread when the disconnect ends. On
// false it is never run.
bool RepSession::Disconnect(bool graceful, Closure done) {
  ScopeLocker locker(m_lock);
  if (m_state != STATE_CONNECTED) return false;
  SetState(STATE_DISCONNECTING);
  PostDisconnectLocked(graceful, std::move(done));
  return true;
}

// Carries out a disconnect in one or two steps. A graceful one sends the disconnect message and
// returns, and is called again with graceful false once the message is out or the time-out has
// passed. Otherwise the connection is dropped here. The closure is moved out of done wherever it
// is handed on.
void RepSession::InternalDisconnect(bool graceful, Closure& done) {
  ScopeLocker locker(m_lock);
  // The connection ended meanwhile (lost, or already disconnected).
  if (m_state != STATE_CONNECTED && m_state != STATE_DISCONNECTING) {
    if (done) PostToThread(std::move(done));
    return;
  }
  SetState(STATE_DISCONNECTING);
  // Only a running context can send the disconnect message.
  const bool waiting = m_disconnect.GetState() == RepSessionDisconnect::State::kGracefulWait;
  // When one of these is missing, a graceful request falls through to the forced path instead of
  // waiting for a message that cannot go out.
  if (graceful && !waiting && m_context && m_contextStarted && m_stream) {
    m_context->ShutdownConnection(m_disconnect.BeginGracefulWait(
        std::move(done), m_thread.get(), BindSmart(this, &RepSession::OnGracefulDisconnectTimeout),
        BindSmart(this, &RepSession::OnGracefulDisconnectSent)));
    return;
  }
  // A forced disconnect that overtakes a graceful wait takes over its closure if it brings none,
  // so that the earlier waiter is still released.
  if (waiting && !done) done = m_disconnect.TakeDone();
  DropConnectionLocked(true);
  // A client context stays in m_context here too, for a later resume.
  if (m_context && m_context->GetContextType() != RepContext::CONTEXT_TYPE_CLIENT) {
    OnRecycleContext(m_context, m_sessionId);
    m_context = nullptr;
  }
  SetState(STATE_DISCONNECTED);
  if (done) PostToThread(std::move(done));
}

// This and the time-out below compete to finish a graceful wait: the first ends it, and the other
// finds the state changed and returns.
void RepSession::OnGracefulDisconnectSent() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker locker(m_lock);
  if (m_disconnect.GetState() != RepSessionDisconnect::State::kGracefulWait) return;
  Closure done = m_disconnect.TakeDone();
  InternalDisconnect(false, done);
}

void RepSession::OnGracefulDisconnectTimeout() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker locker(m_lock);
  // The end of the connection cancels this time-out.
  if (m_disconnect.GetState() != RepSessionDisconnect::State::kGracefulWait) return;
  Closure done = m_disconnect.TakeDone();
  InternalDisconnect(false, done);
}

// ---------------------------------------------------------------- supervision

bool RepSession::EnableHeartbeatDetection(int testIntervalMs, int lostTimeoutMs) {
  ScopeLocker locker(m_lock);
  // The last argument tells the supervisor whether a connection exists now; if not, SetState
  // starts supervision on entering CONNECTED.
  return m_supervisor.EnableHeartbeat(testIntervalMs, lostTimeoutMs, m_state == STATE_CONNECTED);
}

void RepSession::DisableHeartbeatDetection() {
  ScopeLocker locker(m_lock);
  m_supervisor.DisableHeartbeat();
}

bool RepSession::EnableRoundTripTimeTest(int intervalMs) {
  ScopeLocker locker(m_lock);
  return m_supervisor.EnableRoundTrip(intervalMs, m_state == STATE_CONNECTED);
}

void RepSession::DisableRoundTripTimeTest() {
  ScopeLocker locker(m_lock);
  m_supervisor.DisableRoundTrip();
}

void RepSession::OnSocketStreamSend(SocketStream* stream, unsigned long bytes) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  (void)stream;
  if (RepProfiler* profiler = m_profiler.load(std::memory_order_acquire)) profiler->OnSessionSend(this, bytes);
}

void RepSession::OnSocketStreamRecv(SocketStream* stream, unsigned long bytes) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  (void)stream;
  if (RepProfiler* profiler = m_profiler.load(std::memory_order_acquire)) profiler->OnSessionRecv(this, bytes);
  // Marked on every receive without the lock, so that any traffic, not just an answer to a probe,
  // shows that the peer is alive.
  m_heartbeatMarks.received.store(true, std::memory_order_release);
  // The usual case ends here without locking. The flag is read again under the lock below, so that
  // a recovery is reported only if the loss still stands and the session is still connected.
  if (!m_heartbeatMarks.lost.load(std::memory_order_acquire)) return;
  ScopeLocker locker(m_lock);
  if (m_heartbeatMarks.lost.load(std::memory_order_acquire) && m_state == STATE_CONNECTED) {
    m_heartbeatMarks.lost.store(false, std::memory_order_release);
    NotifySessionObservers(&RepSessionCallback::OnSessionConnectionHeartbeatRecovered, static_cast<RepSession*>(this));
  }
}

// Called on the socket thread; false, with nothing counted, when there is no context to probe
// through.
bool RepSession::ProbeConnection() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (!m_context) return false;
  m_context->TestConnection();
  // A plain counter is enough: it is changed and read only on the socket thread, as both functions
  // assert.
  ++m_probesSent;
  return true;
}

int RepSession::GetProbesSentForTesting() const {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  return m_probesSent;
}

// Limits loss reports to a live connection, since the heartbeat says nothing about one being
// disconnected.
bool RepSession::MayReportHeartbeatLoss() {
  return m_context && m_state == STATE_CONNECTED;
}

void RepSession::ReportHeartbeatLost() {
  NotifySessionObservers(&RepSessionCallback::OnSessionConnectionHeartbeatLost, static_cast<RepSession*>(this));
}

}  // namespace quorvex
