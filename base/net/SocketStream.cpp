/*
 * Runs one TCP stream as a state machine on its socket thread. Send and Recv try the system call
 * at once; if it would block, they store the caller's arguments and callback and ask the loop for
 * an event, whose handler repeats the call. Connect passes through resolving and connecting under
 * a single time-out, and a listening stream builds a new stream for an accepted connection.
 * SetState ties these together: it sets the event mask, refreshes the cached addresses and, on
 * closing, arranges for pending callbacks to fail. Handlers hold a reference to the stream because
 * a callback may drop the last one.
 */
#include "base/net/SocketStream.h"

#include <errno.h>
#include <netinet/in.h>

#include <memory>

#include "base/thread/ThreadCheck.h"

namespace quorvex {

namespace {

// The connect's name resolution failed or did not finish in time.
constexpr long kErrResolve = -1011;

// Empties the member before the caller acts on the pointer, so code re-entered from that action
// finds null.
template <class T>
SmartPointer<T> Take(SmartPointer<T>& pointer) {
  SmartPointer<T> taken;
  taken.swap(pointer);
  return taken;
}

// An interrupted call is treated like one that would block: it is repeated at the next readiness
// event.
bool IsRetryError(int error) { return Socket::IsWouldBlockError(error) || error == EINTR; }

}  // namespace

SmartPointer<SocketStream> SocketStream::Create(SocketThread* thread) {
  if (!thread) return nullptr;
  return SmartPointer<SocketStream>(new SocketStream(thread));
}

SocketStream::SocketStream(SocketThread* thread) : m_thread(thread) {}

// Adopts an already connected descriptor and leaves socket empty. Being spent from the start, the
// stream can neither connect nor listen; Accept moves it on from the closed state.
SocketStream::SocketStream(Socket& socket, SocketThread* thread, State state)
    : m_thread(thread), m_state(state), m_spent(true) {
  socket.TransferTo(m_socket);
  m_registeredDescriptor = m_socket.GetHandle();
  if (m_socket.IsValid()) {
    m_socket.SetNonBlock();
    m_socket.GetSockName(m_localAddr);
    m_socket.GetPeerName(m_peerAddr);
  }
}

SocketStream::~SocketStream() {
  // The loop must forget the descriptor before it is closed, or a new descriptor with the same
  // number could inherit the registration.
  if (m_registeredDescriptor >= 0) m_thread->SetEvent(m_registeredDescriptor, 0, nullptr);
  CancelConnectTimeout();
  if (m_resolver) m_resolver->Cancel();
  m_socket.Close();
}

void SocketStream::DeleteThis() const {
  // A loop that is not running cannot run the destruction for us.
  if (RunsHere()) {
    delete this;
    return;
  }
  // A closure dropped unrun (the loop ended first) still destroys the stream,
  // wherever the closure is destroyed.
  struct Destroy {
    void operator()(const SocketStream* stream) const { delete stream; }
  };
  // The body is empty because destroying the captured pointer is what deletes the stream.
  m_thread->PostClosure(FROM_HERE, [owned = std::unique_ptr<const SocketStream, Destroy>(this)] {});
}

// Transfers.

long SocketStream::Send(const void* data, unsigned long length,
                        SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (CurrentState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  // One send may be pending at a time; a second is refused rather than queued.
  if (m_sendCallback) return ERR_BUSY;
  const long sent = m_socket.Send(data, length, 0);
  return FinishSend(sent, data, nullptr, length, callback);
}

// Same contract as the buffer version, but the iterator is kept by address: after ERR_IO_PENDING
// it must stay alive until the callback runs, and the later write moves it.
long SocketStream::Send(BlockStream::Iterator& iterator, unsigned long count,
                        SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (CurrentState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  if (m_sendCallback) return ERR_BUSY;
  const long sent = m_socket.SendBlockStream(iterator, count, 0);
  return FinishSend(sent, nullptr, &iterator, count, callback);
}

// Shared end of both Send versions. A result known now is returned and the callback is not called;
// the callback is kept only with ERR_IO_PENDING. The count may be short: if 4096 of 10000 bytes
// are taken, 4096 is returned and the caller sends the rest.
long SocketStream::FinishSend(long sent, const void* data, BlockStream::Iterator* iterator,
                              unsigned long length,
                              SocketStreamCallback& callback) {
  if (sent >= 0) {
    if (m_profiler) m_profiler->OnSocketStreamSend(this, static_cast<unsigned long>(sent));
    return sent;
  }
  if (IsRetryError(m_socket.LastError())) {
    // Without a callback nothing is stored and the stream stays connected, so the caller may
    // simply try again later.
    if (!callback) return ERR_INVALIDARG;
    // Only the pointers are kept, so the bytes must stay valid and unchanged until the callback.
    m_sendData = data;
    m_sendIterator = iterator;
    m_sendLength = length;
    m_sendCallback = std::move(callback);
    AddInterest(SocketThread::kEventWrite);
    return ERR_IO_PENDING;
  }
  // Any other error ends the stream; a receive still pending is failed later by the cleanup that
  // SetState arranges.
  SetState(STATE_CLOSED);
  return ERR_FAILED;
}

// Returns bytes that are already there without calling the callback. With ERR_IO_PENDING the
// buffer is filled later by OnSocketThreadRead, so it must stay valid until the callback. Fewer
// than size bytes may arrive.
long SocketStream::Recv(void* buffer, unsigned long size,
                        SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (CurrentState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  if (m_recvCallback) return ERR_BUSY;
  // A read of 0 bytes would look like the peer closing.
  if (size == 0 || !buffer) return ERR_INVALIDARG;
  const long received = m_socket.Recv(buffer, size, 0);
  if (received > 0) {
    if (m_profiler) m_profiler->OnSocketStreamRecv(this, static_cast<unsigned long>(received));
    return received;
  }
  if (received == 0) {
    // The peer has finished sending, and the whole stream is treated as closed, for sending too.
    SetState(STATE_CLOSED);
    return ERR_DISCONNECTED;
  }
  if (IsRetryError(m_socket.LastError())) {
    if (!callback) return ERR_INVALIDARG;
    m_recvBuffer = buffer;
    m_recvSize = size;
    m_recvCallback = std::move(callback);
    AddInterest(SocketThread::kEventRead);
    return ERR_IO_PENDING;
  }
  SetState(STATE_CLOSED);
  return ERR_FAILED;
}

// Connections.

long SocketStream::Connect(const HostAddr& host,
                           SocketStreamCallback callback) {
  return ConnectWithTimeout(host, kDefaultConnectTimeoutMs, std::move(callback));
}

long SocketStream::ConnectWithTimeout(const HostAddr& host, int timeoutMs,
                                      SocketStreamCallback callback) {
  return ConnectKeeping(host, timeoutMs, callback);
}

// Takes the callback by reference and moves it out only on paths that return ERR_IO_PENDING. After
// any other result the caller still holds it and reports the outcome itself.
long SocketStream::ConnectKeeping(const HostAddr& host, int timeoutMs,
                                  SocketStreamCallback& callback) {
  if (timeoutMs < 1) timeoutMs = kDefaultConnectTimeoutMs;
  if (!m_thread->IsCurrentThread()) {
    // Everything but the claim happens on the socket thread, so that the
    // time-out, the resolver's answer and the connect's readiness never race
    // with this call.
    if (CurrentState() != STATE_CLOSED) return ERR_FAILED;
    if (!callback || host.IsEmpty()) return ERR_INVALIDARG;
    State expected = STATE_CLOSED;
    // Two threads can both pass the check above; the exchange lets just one claim the stream. It
    // writes the state directly because SetState also touches members that belong to the socket
    // thread.
    if (!m_state.compare_exchange_strong(expected, STATE_RESOLVING)) return ERR_FAILED;
    m_thread->PostClosure(FROM_HERE,
                          BindSmart(this, &SocketStream::ConnectOnThread, host, timeoutMs,
                                    std::move(callback)));
    return ERR_IO_PENDING;
  }
  // A connect claimed from another thread arrives here in the resolving
  // state it claimed.
  const State state = CurrentState();
  // The resolving state is accepted only while ConnectOnThread is making the call; a separate
  // Connect during a running one is refused.
  if (state != STATE_CLOSED && !(m_connectClaimed && state == STATE_RESOLVING)) return ERR_FAILED;
  if (m_connectTimeout.IsPending() || m_resolver) {
    // Gives back the claim, so that the refused stream reads as closed again.
    if (m_connectClaimed) m_state.store(STATE_CLOSED, std::memory_order_release);
    return ERR_BUSY;
  }
  if (!callback) return ERR_INVALIDARG;
  return StartConnect(host, timeoutMs, callback);
}

void SocketStream::ConnectOnThread(HostAddr& host, int timeoutMs, SocketStreamCallback& callback) {
  // Through the virtual entry again, so that a derived stream does on this
  // thread what it does after the base's connect (a handshake, say). The
  // entry takes the completion; the one-shot cell gives it back when the
  // connect ends at once.
  SmartPointer<SharedCallback> cell(new SharedCallback(std::move(callback)));
  // Set only around the call below, which lets ConnectKeeping tell the claimed connect from a
  // second one.
  m_connectClaimed = true;
  const long result = ConnectWithTimeout(host, timeoutMs, [cell](SocketStream* stream, long done) {
    if (SocketStreamCallback once = std::move(cell->callback)) once(stream, done);
  });
  m_connectClaimed = false;
  if (result == ERR_IO_PENDING) return;
  // Refused before anything started: give up the claim.
  if (CurrentState() == STATE_RESOLVING && !m_connectTimeout.IsPending() && !m_resolver) {
    m_state.store(STATE_CLOSED, std::memory_order_release);
  }
  // The first caller was already told ERR_IO_PENDING on its own thread, so an immediate end,
  // success included, has to reach it through the callback.
  if (SocketStreamCallback once = std::move(cell->callback)) once(this, result);
}

// Starts the time-out, then the lookup, then the connect. Each step may finish at once, in which
// case the result is returned and the callback stays with the caller, or it leaves the rest to
// OnConnectNameResolveDone or the write event.
long SocketStream::StartConnect(const HostAddr& host, int timeoutMs,
                                SocketStreamCallback& callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (m_spent) {
    // Undo a claim made by another thread.
    m_state.store(STATE_CLOSED, std::memory_order_release);
    return ERR_FAILED;
  }
  // An earlier close may have posted a cleanup that has not run; it would cancel the connect being
  // started here.
  m_closeCleanup.Cancel();
  SetState(STATE_RESOLVING);
  // The time-out keeps the stream alive until the connect ends, even when
  // its caller lets go of it meanwhile; cancelling it lets go at once.
  m_thread->PostDelayedClosure(
      FROM_HERE, m_connectTimeout.Wrap(BindSmart(this, &SocketStream::OnConnectTimeout)),
      static_cast<uint32_t>(timeoutMs));

  SmartPointer<HostAddrResolver> resolver = HostAddrResolver::Create();
  // Stored before the lookup starts, because the answer is accepted only from the resolver held in
  // this member.
  m_resolver = resolver;
  const long resolved = resolver->ResolveWithCallback(
      host, BindSmart(this, &SocketStream::OnConnectNameResolveDone), timeoutMs);
  if (resolved == ERR_IO_PENDING) {
    // An answer arriving on another thread is posted to this one, so it is handled after the
    // callback is in place.
    m_connectCallback = std::move(callback);
    return ERR_IO_PENDING;
  }
  // Copied out before the resolver is cancelled and released.
  const SockAddr address = resolver->GetSockAddr();
  DropResolver();
  if (resolved != ERR_OK) {
    CancelConnectTimeout();
    SetState(STATE_CLOSED);
    return resolved;
  }
  const long connected = OpenAndConnect(address);
  if (connected == ERR_IO_PENDING) {
    m_connectCallback = std::move(callback);
    // This state registers the descriptor for the write event that tells the connect has ended.
    SetState(STATE_CONNECTING);
    return ERR_IO_PENDING;
  }
  SetState(connected == ERR_OK ? STATE_CONNECTED : STATE_CLOSED);
  CancelConnectTimeout();
  return connected;
}

// An address of another family, an empty one included, is refused before the current socket is
// touched. The new descriptor is not watched until a state change or a blocked operation sets an
// event mask.
bool SocketStream::OpenSocket(int family) {
  if (family != AF_INET && family != AF_INET6) return false;
  CloseSocket();
  // Non-blocking from the start. Linux has no SO_NOSIGPIPE: every send
  // passes MSG_NOSIGNAL instead.
  Socket socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (!socket.IsValid()) return false;
  socket.TransferTo(m_socket);
  m_registeredDescriptor = m_socket.GetHandle();
  return true;
}

// Unregisters first, then closes, while the number still belongs to this stream. The state is left
// to the caller.
void SocketStream::CloseSocket() {
  if (m_registeredDescriptor >= 0) m_thread->SetEvent(m_registeredDescriptor, 0, nullptr);
  m_registeredDescriptor = -1;
  m_eventMask = 0;
  m_socket.Close();
}

long SocketStream::OpenAndConnect(const SockAddr& address) {
  if (!OpenSocket(address.GetFamily())) return ERR_FAILED;
  if (m_socket.Connect(address) == 0) return ERR_OK;
  // A non-blocking connect normally stops here with EINPROGRESS, which counts as pending.
  return Socket::IsWouldBlockError(m_socket.LastError()) ? ERR_IO_PENDING : ERR_FAILED;
}

void SocketStream::OnConnectNameResolveDone(SmartPointer<HostAddrResolver> resolver) {
  if (!m_thread->IsCurrentThread()) {
    // A stopped loop carries no connect on, and a post would never run.
    if (m_thread->IsStopped()) return;
    m_thread->PostClosure(FROM_HERE,
                          BindSmart(this, &SocketStream::OnConnectNameResolveDone, resolver));
    return;
  }
  // A resolver dropped by a time-out, a shutdown or a newer connect no longer matches the member,
  // so its late answer is ignored.
  if (!resolver || resolver.get() != m_resolver.get()) return;
  SmartPointer<SocketStream> self(this);
  m_resolver = nullptr;
  // An answer without an address leaves the connect to its time-out (-1011).
  if (CurrentState() != STATE_RESOLVING || !resolver->IsResolved()) return;
  long result;
  if (resolver->IsError()) {
    result = kErrResolve;
  } else {
    result = OpenAndConnect(resolver->GetSockAddr());
    if (result == ERR_IO_PENDING) {
      SetState(STATE_CONNECTING);
      return;
    }
  }
  OnConnectComplete(result);
}

// Ends a pending connect. The state changes before the callback runs, so the callback can send or
// receive at once; the time-out is cancelled first and cannot report a second result.
void SocketStream::OnConnectComplete(long result) {
  SmartPointer<SocketStream> self(this);
  SetState(result == ERR_OK ? STATE_CONNECTED : STATE_CLOSED);
  CancelConnectTimeout();
  if (SocketStreamCallback callback = std::move(m_connectCallback)) {
    callback(this, result);
  }
}

void SocketStream::OnConnectTimeout() {
  SmartPointer<SocketStream> self(this);
  // Dropped before the callback so that a late answer cannot carry the connect on.
  DropResolver();
  // The callback still sees the state the connect was in.
  if (SocketStreamCallback callback = std::move(m_connectCallback)) {
    // A lookup still unanswered at the time-out reports -1011; a connection attempt still
    // unanswered reports ERR_TIMEOUT.
    callback(this, CurrentState() == STATE_RESOLVING ? kErrResolve : ERR_TIMEOUT);
  }
  // Read again because the callback may have changed the state; only a connect still under way is
  // closed here.
  const State state = CurrentState();
  if (state == STATE_CONNECTING || state == STATE_RESOLVING) SetState(STATE_CLOSED);
}

void SocketStream::CancelConnectTimeout() {
  if (!m_connectTimeout.IsPending()) return;
  // The time-out's reference may be the last one.
  SmartPointer<SocketStream> self(this);
  m_connectTimeout.Cancel();
}

void SocketStream::DropResolver() {
  // The member is already null when Cancel runs, so an answer it might provoke fails the check in
  // OnConnectNameResolveDone.
  if (SmartPointer<HostAddrResolver> resolver = Take(m_resolver)) resolver->Cancel();
}

// Opens, binds and listens in one step. The callback is called once per accepted connection with
// the new stream, and with this stream and ERR_FAILED when accepting runs short of resources.
long SocketStream::Listen(const SockAddr& address,
                          SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (CurrentState() != STATE_CLOSED || m_spent) return ERR_FAILED;
  if (!OpenSocket(address.GetFamily())) return ERR_FAILED;
  const int reuse = 1;
  // Lets a restarted listener bind its port while old connections linger in TIME_WAIT.
  m_socket.SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  if (m_socket.Bind(address) != 0 || m_socket.Listen(kListenBacklog) != 0) {
    // The stream is not yet marked spent, so after this failure Listen may be tried again.
    CloseSocket();
    return ERR_FAILED;
  }
  m_closeCleanup.Cancel();
  m_spent = true;
  m_acceptCallback = new SharedCallback(std::move(callback));
  SetState(STATE_LISTENING);
  return ERR_OK;
}

void SocketStream::SetAcceptPaused(bool paused) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (m_acceptPaused == paused) return;
  m_acceptPaused = paused;
  // Shutdown leaves the state at listening, so its own flag is checked as well. While paused, new
  // connections wait in the system's backlog.
  if (CurrentState() != STATE_LISTENING || m_shutDown) return;
  if (paused) {
    RemoveInterest(SocketThread::kEventRead);
  } else {
    AddInterest(SocketThread::kEventRead);
  }
}

// There is nothing to negotiate at this level, so success is returned at once and the callback
// stays unused; OnAcceptReady then reports the stream itself.
long SocketStream::Accept(SocketStreamCallback /*callback*/) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (CurrentState() != STATE_CLOSED) return ERR_FAILED;
  SetState(STATE_CONNECTED);
  return ERR_OK;
}

// Starts in the closed state because Accept insists on it.
SmartPointer<SocketStream> SocketStream::NewAcceptedStream(Socket& accepted) {
  return SmartPointer<SocketStream>(new SocketStream(accepted, m_thread.get(), STATE_CLOSED));
}

void SocketStream::OnAcceptReady() {
  SockAddr from;
  Socket accepted;
  // Called once per connection; an accepted stream still in its handshake
  // shares it.
  SmartPointer<SharedCallback> shared = m_acceptCallback;
  if (m_socket.Accept(from, accepted) != 0) {
    const int error = m_socket.LastError();
    // In a shortage the connection stays in the backlog and would wake the listener again and
    // again. Reporting the listener itself lets its owner call SetAcceptPaused; other accept
    // errors are passed over.
    const bool outOfResources = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (outOfResources && shared && shared->callback) shared->callback(this, ERR_FAILED);
    return;
  }
  // Without a callback the connection closes with accepted.
  if (!shared || !shared->callback) return;
  SmartPointer<SocketStream> stream = NewAcceptedStream(accepted);
  if (!stream) return;
  // The lambda holds the shared callback, not the listener, so an accept that finishes late can
  // still report after the listener has let go of its copy.
  const long result = stream->Accept(
      [shared](SocketStream* acceptedStream, long done) { shared->callback(acceptedStream, done); });
  if (result == ERR_OK) {
    shared->callback(stream.get(), ERR_OK);
  } else if (result != ERR_IO_PENDING) {
    // A failed accept closes the connection without telling the listener's owner.
    stream->Shutdown();
  }
}

// Runs on the socket thread, or directly when the loop has stopped. Pending callbacks receive
// ERR_SHUTDOWN before it returns there. The flag is set ahead of them, so a callback that calls
// Shutdown again does nothing.
void SocketStream::Shutdown() {
  if (!RunsHere()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &SocketStream::Shutdown));
    return;
  }
  if (m_shutDown) return;
  SmartPointer<SocketStream> self(this);
  m_shutDown = true;
  m_spent = true;
  CloseSocket();
  ClearAsyncCallbacks();
}

// Ends the stream like Shutdown but leaves the descriptor open. The number is not returned, so
// whoever takes it over must read it from GetSocket beforehand.
void SocketStream::Detach() {
  if (!RunsHere()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &SocketStream::Detach));
    return;
  }
  if (m_shutDown) return;
  SmartPointer<SocketStream> self(this);
  m_shutDown = true;
  m_spent = true;
  if (m_registeredDescriptor >= 0) m_thread->SetEvent(m_registeredDescriptor, 0, nullptr);
  m_registeredDescriptor = -1;
  m_eventMask = 0;
  m_socket.DetachHandle();
  ClearAsyncCallbacks();
}

// State.

void SocketStream::UpdateEventMask(int mask) {
  // Recorded even without a descriptor. A mask of 0 goes with a null callback, which takes the
  // descriptor out of the loop.
  m_eventMask = mask;
  if (m_registeredDescriptor < 0) return;
  m_thread->SetEvent(m_registeredDescriptor, mask,
                     mask ? static_cast<SocketThreadCallback*>(this) : nullptr);
}

// Applies what belongs to entering a state. Closing stops the events and forgets the addresses but
// does not close the descriptor; that waits for CloseSocket or the destructor.
void SocketStream::SetState(State state) {
  // Setting the same state twice must not post a second cleanup or disturb the event mask.
  if (CurrentState() == state) return;
  m_state.store(state, std::memory_order_release);
  switch (state) {
    case STATE_CLOSED:
      UpdateEventMask(0);
      // Pending operations fail once the current handler has returned; with
      // the loop stopped there is no handler, and a post would never run.
      // A connect or listen started meanwhile cancels that.
      if (!m_thread->IsCurrentThread() && m_thread->IsStopped()) {
        ClearAsyncCallbacks();
      } else {
        m_thread->PostClosure(
            FROM_HERE, m_closeCleanup.Wrap(BindSmart(this, &SocketStream::ClearAsyncCallbacks)));
      }
      m_localAddr = SockAddr();
      m_peerAddr = SockAddr();
      break;
    case STATE_CONNECTING:
      UpdateEventMask(SocketThread::kEventWrite | SocketThread::kEventExcept);
      m_localAddr = SockAddr();
      m_socket.GetSockName(m_localAddr);
      break;
    case STATE_LISTENING:
      UpdateEventMask(SocketThread::kEventRead);
      m_localAddr = SockAddr();
      // When the address asked for port 0 the system chose one, so the real port is read back.
      m_socket.GetSockName(m_localAddr);
      break;
    case STATE_CONNECTED:
      // A connected stream watches nothing until a Send or Recv would block.
      UpdateEventMask(0);
      m_spent = true;
      // Adopted streams already have both addresses and a connect has read the local one, so only
      // gaps are filled.
      if (m_localAddr.IsEmpty()) m_socket.GetSockName(m_localAddr);
      if (m_peerAddr.IsEmpty()) m_socket.GetPeerName(m_peerAddr);
      break;
    default:
      break;
  }
}

// Fails what is still pending with ERR_SHUTDOWN. Each callback is moved out, and its stored
// arguments are reset, before it is called, so it cannot run twice. The accept callback is
// released without a call.
void SocketStream::ClearAsyncCallbacks() {
  SmartPointer<SocketStream> self(this);
  CancelConnectTimeout();
  DropResolver();
  if (SocketStreamCallback callback = std::move(m_sendCallback)) {
    m_sendData = nullptr;
    m_sendIterator = nullptr;
    m_sendLength = 0;
    callback(this, ERR_SHUTDOWN);
  }
  if (SocketStreamCallback callback = std::move(m_recvCallback)) {
    m_recvBuffer = nullptr;
    m_recvSize = 0;
    callback(this, ERR_SHUTDOWN);
  }
  if (SocketStreamCallback callback = std::move(m_connectCallback)) {
    callback(this, ERR_SHUTDOWN);
  }
  if (SocketStreamCallback callback = std::move(m_completionCallback)) {
    callback(this, ERR_SHUTDOWN);
  }
  m_acceptCallback = nullptr;
}

// Readiness, on the socket thread.

void SocketStream::OnSocketThreadRead(int descriptor) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // An event may still be delivered for a descriptor this stream has since given up.
  if (descriptor != m_registeredDescriptor) return;
  SmartPointer<SocketStream> self(this);
  const State state = CurrentState();
  if (state == STATE_LISTENING) {
    OnAcceptReady();
    return;
  }
  if (state != STATE_CONNECTED) return;
  // Interest lasts for one event and is added again only if the read would still block.
  RemoveInterest(SocketThread::kEventRead);
  // Moved out before the call so that the callback can issue the next Recv without getting
  // ERR_BUSY.
  SocketStreamCallback callback = std::move(m_recvCallback);
  if (!callback) return;
  const long received = m_socket.Recv(m_recvBuffer, m_recvSize, 0);
  if (received < 0 && IsRetryError(m_socket.LastError())) {
    // A spurious wake-up: keep waiting.
    m_recvCallback = std::move(callback);
    AddInterest(SocketThread::kEventRead);
    return;
  }
  // Reset before the callback, which may store a new buffer and size here.
  m_recvBuffer = nullptr;
  m_recvSize = 0;
  if (received > 0) {
    if (m_profiler) m_profiler->OnSocketStreamRecv(this, static_cast<unsigned long>(received));
    callback(this, received);
    return;
  }
  // The callback sees the stream closed already. A send pending at this moment gets ERR_SHUTDOWN
  // later, from the cleanup.
  SetState(STATE_CLOSED);
  callback(this, received == 0 ? ERR_DISCONNECTED : ERR_FAILED);
}

void SocketStream::OnSocketThreadWrite(int descriptor) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (descriptor != m_registeredDescriptor) return;
  SmartPointer<SocketStream> self(this);
  const State state = CurrentState();
  if (state == STATE_CONNECTING) {
    int error = 0;
    socklen_t length = sizeof(error);
    // Writable only means the attempt has ended; SO_ERROR tells how. 0 is success, while a value
    // such as ECONNREFUSED becomes ERR_FAILED.
    const bool failed =
        m_socket.GetSockOpt(SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
    OnConnectComplete(failed ? ERR_FAILED : ERR_OK);
    return;
  }
  if (state != STATE_CONNECTED) return;
  RemoveInterest(SocketThread::kEventWrite);
  SocketStreamCallback callback = std::move(m_sendCallback);
  if (!callback) return;
  // A null iterator marks a plain buffer. The iterator version moves the caller's iterator by the
  // bytes written.
  const long sent = m_sendIterator ? m_socket.SendBlockStream(*m_sendIterator, m_sendLength, 0)
                                   : m_socket.Send(m_sendData, m_sendLength, 0);
  if (sent < 0 && IsRetryError(m_socket.LastError())) {
    m_sendCallback = std::move(callback);
    AddInterest(SocketThread::kEventWrite);
    return;
  }
  m_sendData = nullptr;
  m_sendIterator = nullptr;
  m_sendLength = 0;
  if (sent >= 0) {
    if (m_profiler) m_profiler->OnSocketStreamSend(this, static_cast<unsigned long>(sent));
    // As with a direct Send, the count may be less than was asked, and the caller sends the rest.
    callback(this, sent);
    return;
  }
  SetState(STATE_CLOSED);
  callback(this, ERR_FAILED);
}

void SocketStream::OnSocketThreadExcept(int descriptor) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (descriptor != m_registeredDescriptor) return;
  // Matters only to a connect. If the write event has already ended it, the state has moved on and
  // the failure is not reported twice.
  if (CurrentState() != STATE_CONNECTING) return;
  OnConnectComplete(ERR_FAILED);
}

// Queries.

long SocketStream::GetSockName(SockAddr& address) {
  if (CurrentState() == STATE_CLOSED) return ERR_DISCONNECTED;
  // Tries once more when the earlier read gave no address; if this fails too, the result is ERR_OK
  // with an empty address.
  if (m_localAddr.IsEmpty() && m_socket.IsValid()) {
    SockAddr local;
    if (m_socket.GetSockName(local) == 0) m_localAddr = local;
  }
  address = m_localAddr;
  return ERR_OK;
}

// Answers from the address stored on connecting, without asking the system again.
long SocketStream::GetPeerName(HostAddr& address) {
  if (CurrentState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  address = HostAddr(m_peerAddr);
  return ERR_OK;
}

// A stored callback is what marks a send as pending; the same holds for receives below.
bool SocketStream::IsSendBusy() { return static_cast<bool>(m_sendCallback); }

bool SocketStream::IsRecvBusy() { return static_cast<bool>(m_recvCallback); }

SocketStream::State SocketStream::GetState() { return CurrentState(); }

bool SocketStream::IsConnected() { return GetState() == STATE_CONNECTED; }

SocketThread* SocketStream::GetThread() { return m_thread.get(); }

// Closing through this reference would leave the descriptor registered with the loop; Shutdown
// unregisters it first.
Socket& SocketStream::GetSocket() { return m_socket; }

// Null turns the reports off. Byte counts are reported before the caller or its callback learns of
// them.
void SocketStream::SetProfiler(Profiler* profiler) { m_profiler = profiler; }

}  // namespace quorvex
