/*
 * Carries a byte stream over a pair of HTTPS requests to a server: a downlink that brings bytes in
 * and an uplink that takes them out, tied together by one random session id in their URLs. The
 * stream is connected once both requests have reported so. Sent bytes wait in a buffer that the
 * uplink drains on the socket thread, and received bytes go to a waiting Recv or into a second
 * buffer. One lock guards this state, and callbacks are posted instead of being run under it.
 * Every ending goes through DoShutdown, after which the stream cannot connect again.
 */
#include "brindle/BrindleSocketStream.h"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/thread/ThreadCheck.h"

namespace quorvex {

namespace {

// The uplink reads only after being told bytes are queued, so its wait for
// them ends at once; the bound only keeps a stray read from holding the
// socket thread.
constexpr uint32_t kUplinkReadWaitMs = 100;

// Empties the member before its old value is used, so a call that comes back into the stream while
// a request is being stopped finds nothing left to stop.
template <class T>
SmartPointer<T> Take(SmartPointer<T>& pointer) {
  SmartPointer<T> taken;
  taken.swap(pointer);
  return taken;
}

}  // namespace

SmartPointer<BrindleSocketStream> BrindleSocketStream::Create(SocketThread* thread,
                                                              const HostAddr& server,
                                                              StreamType type, int group) {
  // The rest of the class uses the thread without checking it, so a stream without one is refused
  // here.
  if (!thread) return nullptr;
  return SmartPointer<BrindleSocketStream>(new BrindleSocketStream(thread, server, type, group));
}

BrindleSocketStream::BrindleSocketStream(SocketThread* thread, const HostAddr& server,
                                         StreamType type, int group)
    : SocketStream(thread), m_streamType(type), m_group(group), m_serverAddr(server) {}

BrindleSocketStream::~BrindleSocketStream() {
  ScopeLocker lock(m_lock);
  CancelTimeoutLocked();
}

// Settings.

void BrindleSocketStream::UseCAFile(const std::string& path) {
  // The settings are handed to the two requests in ConnectWithTimeout, so a change made after that
  // call does not reach them.
  ScopeLocker lock(m_lock);
  m_caFile = path;
}

void BrindleSocketStream::SetServerName(const std::string& name) {
  ScopeLocker lock(m_lock);
  m_serverName = name;
}

void BrindleSocketStream::AllowCertificateError(bool allow) {
  ScopeLocker lock(m_lock);
  m_allowCertificateError = allow;
}

void BrindleSocketStream::SetProxySettings(
    const std::vector<ProxySocketStream::ProxySetting>& proxies) {
  ScopeLocker lock(m_lock);
  m_proxies = proxies;
}

std::vector<ProxySocketStream::ProxyAuthRequest> BrindleSocketStream::GetProxyAuthRequests() const {
  // Returns a copy of the latest challenges that were not empty, whichever of the two requests
  // reported them.
  ScopeLocker lock(m_lock);
  return m_proxyAuthRequests;
}

std::string BrindleSocketStream::GetSessionIdForTesting() const {
  ScopeLocker lock(m_lock);
  return m_sessionId;
}

uint32_t BrindleSocketStream::GetReceiveBufferSizeForTesting() const {
  ScopeLocker lock(m_lock);
  return m_receiveBuffer.GetSize();
}

bool BrindleSocketStream::IsReceivePausedForTesting() const {
  ScopeLocker lock(m_lock);
  return m_receivePaused;
}

// URLs and the session id.

std::string BrindleSocketStream::BuildRequestURL(const HostAddr& server, const char* kind,
                                                 const std::string& sessionId,
                                                 const HostAddr& target, StreamType type,
                                                 int group) {
  // Appended piece by piece: a literal in front of a temporary makes g++ 12
  // warn falsely (-Wrestrict).
  std::string url = "https://";
  // The path is the kind, the session id and, only if it differs from the server, the target. The
  // group is written only along with a type: type 2 and group 3 give ?type=2&group=3, while type 0
  // and group 3 give no query at all.
  url += server.ToString();
  url += '/';
  url += kind;
  url += '/';
  url += sessionId;
  if (target != server) {
    url += '/';
    url += target.ToString();
  }
  if (type != 0) {
    url += "?type=";
    url += std::to_string(type);
    if (group != 0) {
      url += "&group=";
      url += std::to_string(group);
    }
  }
  return url;
}

// Turns 16 random bytes into 32 upper-case hex digits. On failure it returns false and leaves id
// untouched.
bool BrindleSocketStream::MakeSessionId(std::string& id) {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder until all 16 are there.
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  id.clear();
  id.reserve(32);
  for (unsigned char byte : bytes) {
    // The high half of the byte comes first: 0x3F becomes "3F".
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0F];
  }
  return true;
}

// Connect.

long BrindleSocketStream::ConnectWithTimeout(const HostAddr& target, int timeoutMs,
                                             SocketStreamCallback callback) {
  // This reference, here and in the other methods that take one, keeps the stream alive if
  // stopping a request drops the last other reference. It is declared before the lock so that it
  // is released after the lock; the other way round, the lock could be destroyed while still held.
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  // A stream connects once: the requests of an earlier attempt may still be
  // ending and would report into a new one.
  if (GetState() != STATE_CLOSED || target.IsEmpty() || !callback || m_connectUsed) {
    return ERR_FAILED;
  }
  std::string sessionId;
  if (!MakeSessionId(sessionId)) return ERR_FAILED;
  // Marked only once the session id exists, so a failure to get random bytes does not use up the
  // stream's single attempt.
  m_connectUsed = true;
  m_tunnelPeerAddr = target;
  m_sessionId = sessionId;

  // Both requests get the same settings, and their URLs differ only in the word downlink or
  // uplink.
  m_downlink = HTTPDownlinkRequest::Create();
  m_downlink->SetDataStream(this);
  m_downlink->SetRequestURL(
      BuildRequestURL(m_serverAddr, "downlink", m_sessionId, target, m_streamType, m_group));
  m_downlink->SetThread(m_thread.get());
  m_downlink->SetCACertificateFile(m_caFile);
  m_downlink->SetServerName(m_serverName);
  m_downlink->SetAllowCertificateError(m_allowCertificateError);
  m_downlink->SetProxySettings(m_proxies);

  m_uplink = HTTPUplinkRequest::Create();
  m_uplink->SetDataStream(this);
  m_uplink->SetRequestURL(
      BuildRequestURL(m_serverAddr, "uplink", m_sessionId, target, m_streamType, m_group));
  m_uplink->SetThread(m_thread.get());
  m_uplink->SetCACertificateFile(m_caFile);
  m_uplink->SetServerName(m_serverName);
  m_uplink->SetAllowCertificateError(m_allowCertificateError);
  m_uplink->SetProxySettings(m_proxies);

  // The flags, the callback and the state are all in place before Start, because
  // OnRequestConnected ignores a report that finds any state but STATE_CONNECTING.
  m_uplinkConnected = false;
  m_downlinkConnected = false;
  m_connectCallback = std::move(callback);
  m_state.store(STATE_CONNECTING, std::memory_order_release);
  if (!m_downlink->Start() || !m_uplink->Start()) {
    // The callback is dropped before the shutdown so that the caller learns of the failure once,
    // from the return value, and not a second time through the callback.
    m_connectCallback = nullptr;
    DoShutdown(ERR_FAILED);
    return ERR_FAILED;
  }
  // With a timeout of zero or less no timer is set, and the attempt lasts until the requests
  // report or the stream is shut down.
  if (timeoutMs >= 1) {
    m_thread->PostDelayedClosure(
        FROM_HERE, m_timeout.Wrap(BindSmart(this, &BrindleSocketStream::OnConnectTimeout)),
        static_cast<uint32_t>(timeoutMs));
  }
  return ERR_IO_PENDING;
}

void BrindleSocketStream::OnRequestConnected(bool downlink) {
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  // A report that arrives after a timeout or a shutdown is dropped here. Otherwise the two may
  // come in either order: the first only sets its flag, and the second completes the connect.
  if (GetState() != STATE_CONNECTING) return;
  (downlink ? m_downlinkConnected : m_uplinkConnected) = true;
  if (!m_downlinkConnected || !m_uplinkConnected) return;
  m_state.store(STATE_CONNECTED, std::memory_order_release);
  CancelTimeoutLocked();
  RunCallback(std::move(m_connectCallback), ERR_OK);
}

void BrindleSocketStream::OnConnectTimeout() {
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  // The state is checked again because the timer may already have fired and be waiting for the
  // lock while the connect completes; in that case it must do nothing.
  if (GetState() == STATE_CONNECTING) DoShutdown(ERR_TIMEOUT);
}

void BrindleSocketStream::CancelTimeoutLocked() { m_timeout.Cancel(); }

// Close.

void BrindleSocketStream::DoShutdown(long error) {
  // Callers such as OnRequestClosed already hold m_lock when they come here, so the lock has to be
  // one that its own thread can take again.
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  const State state = GetState();
  if (state == STATE_CLOSED) return;
  // The state changes before anything is stopped, so a request that reports its end from within
  // Stop finds the stream closed, and a nested DoShutdown returns at once.
  m_state.store(STATE_CLOSED, std::memory_order_release);
  // Each request lets go of the stream once its end has been reported.
  SmartPointer<HTTPUplinkRequest> uplink = Take(m_uplink);
  SmartPointer<HTTPDownlinkRequest> downlink = Take(m_downlink);
  // The user's close of a connected tunnel: the uplink still sends what
  // Send accepted (a session's last message, say), and the downlink stays
  // open meanwhile, its bytes dropped, so that the tunnel server does not
  // end the relay before they are through.
  if (uplink && error == ERR_SHUTDOWN && state == STATE_CONNECTED) {
    // The queued bytes are copied out because m_sendBuffer is cleared below. If Finish declines
    // them, uplink stays set and is stopped like the downlink, and the bytes are lost.
    std::string rest(m_sendBuffer.GetSize(), '\0');
    BlockStream::Iterator queued = m_sendBuffer.GetIterator();
    if (!rest.empty()) queued.GetData(rest.data(), static_cast<uint32_t>(rest.size()));
    if (uplink->Finish(std::move(rest), kShutdownFlushTimeoutMs)) {
      // Moving the downlink into the member empties the local pointer, so the Stop below passes it
      // by. HTTPUplinkDataStreamClose stops it once the uplink is done.
      m_closingDownlink = Take(downlink);
      uplink = nullptr;
    }
  }
  if (uplink) uplink->Stop();
  if (downlink) downlink->Stop();
  CancelTimeoutLocked();
  RunCallback(std::move(m_connectCallback), error);
  // The callback and the caller's buffer pointer are let go together, since the caller may free
  // the buffer as soon as the callback has run. The pending send below is treated the same way.
  if (SocketStreamCallback callback = std::move(m_recvCallback)) {
    m_recvBuffer = nullptr;
    m_recvSize = 0;
    RunCallback(std::move(callback), error);
  }
  if (SocketStreamCallback callback = std::move(m_sendCallback)) {
    m_sendData = nullptr;
    m_sendIterator = nullptr;
    m_sendLength = 0;
    RunCallback(std::move(callback), error);
  }
  m_sendBuffer.Clear();
  // What the far end sent before it ended a connected tunnel stays for Recv;
  // the user's own close drops it.
  if (error == ERR_SHUTDOWN || state != STATE_CONNECTED) m_receiveBuffer.Clear();
  m_receivePaused = false;
  // Wakes an uplink read that is waiting for bytes; it then sees the closed state and returns 0.
  m_dataQueued.Set();
}

void BrindleSocketStream::OnRequestClosed(long error) {
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  // The end of either request ends the whole stream. Once connected, the request's own error is
  // replaced by ERR_DISCONNECTED. While connecting, the error is passed on, but ERR_OK becomes
  // ERR_FAILED, because a request that ends before the tunnel is up is a failure. When the stream
  // is already closed, the report needs no action.
  switch (GetState()) {
    case STATE_CONNECTED:
      DoShutdown(ERR_DISCONNECTED);
      break;
    case STATE_CONNECTING:
      DoShutdown(error != ERR_OK ? error : ERR_FAILED);
      break;
    default:
      break;
  }
}

void BrindleSocketStream::Shutdown() { DoShutdown(ERR_SHUTDOWN); }

void BrindleSocketStream::Detach() {}

long BrindleSocketStream::Listen(const SockAddr& /*address*/,
                                 SocketStreamCallback /*callback*/) {
  // The stream only makes outgoing tunnels, so Listen and Accept refuse at once and never run
  // their callbacks.
  return ERR_FAILED;
}

long BrindleSocketStream::Accept(SocketStreamCallback /*callback*/) {
  return ERR_FAILED;
}

void BrindleSocketStream::RunCallback(SocketStreamCallback callback,
                                      long result) {
  // Callers hand over their stored callback without checking it, so an empty one is normal here;
  // DoShutdown, for one, does so when no connect is pending.
  if (!callback) return;
  // Posted even on the socket thread: every caller holds the stream's lock,
  // and a callback that takes its owner's lock (a session's) would wait
  // there for a thread that holds that lock and calls into the stream.
  // The closure keeps the stream alive until the callback has run.
  m_thread->PostClosure(FROM_HERE, [stream = SmartPointer<BrindleSocketStream>(this),
                                    callback = std::move(callback), result]() mutable { callback(stream.get(), result); });
}

// Transfers.

long BrindleSocketStream::Send(const void* data, unsigned long length,
                               SocketStreamCallback callback) {
  // Takes as much as fits and returns that count, leaving the rest to the caller: with 10 bytes of
  // room, a send of 25 returns 10. The callback is used only when ERR_IO_PENDING is returned. A
  // positive result means the bytes are queued, not that they have left.
  ScopeLocker lock(m_lock);
  if (GetState() != STATE_CONNECTED) return ERR_FAILED;
  if (m_sendCallback) return ERR_BUSY;
  if (length == 0) return 0;
  if (!data) return ERR_INVALIDARG;
  const uint32_t size = m_sendBuffer.GetSize();
  if (size >= kSendBufferLimit) {
    if (!callback) return ERR_INVALIDARG;
    // Only the pointer is kept, so the caller's data must stay valid until the callback runs.
    // FillFromPendingSendLocked or DoShutdown completes the send.
    m_sendData = data;
    m_sendIterator = nullptr;
    m_sendLength = length;
    m_sendCallback = std::move(callback);
    return ERR_IO_PENDING;
  }
  const uint32_t take = static_cast<uint32_t>(std::min<unsigned long>(length, kSendBufferLimit - size));
  m_sendBuffer.PushBack(data, take);
  // The count is read from the growth of the buffer, so a push that took less than asked is
  // reported as what it really added.
  const uint32_t queued = m_sendBuffer.GetSize() - size;
  if (queued == 0) return ERR_FAILED;
  OnQueuedLocked(size == 0, queued);
  return queued;
}

long BrindleSocketStream::Send(BlockStream::Iterator& iterator, unsigned long length,
                               SocketStreamCallback callback) {
  ScopeLocker lock(m_lock);
  if (GetState() != STATE_CONNECTED) return ERR_FAILED;
  if (m_sendCallback) return ERR_BUSY;
  // As for every stream, a length of 0 means all that remains.
  const unsigned long remaining = iterator.GetRemainSize();
  // A length beyond the end is cut down: 500 asked with 300 remaining sends 300.
  if (length == 0 || length > remaining) length = remaining;
  if (length == 0) return 0;
  const uint32_t size = m_sendBuffer.GetSize();
  if (size >= kSendBufferLimit) {
    if (!callback) return ERR_INVALIDARG;
    m_sendData = nullptr;
    // The address of the caller's iterator is stored, not a copy, so the iterator must outlive the
    // wait; it is moved forward when the send is finally taken.
    m_sendIterator = &iterator;
    m_sendLength = length;
    m_sendCallback = std::move(callback);
    return ERR_IO_PENDING;
  }
  const unsigned long queued =
      QueueFromIterator(iterator, std::min<unsigned long>(length, kSendBufferLimit - size));
  if (queued == 0) return ERR_FAILED;
  OnQueuedLocked(size == 0, queued);
  return static_cast<long>(queued);
}

unsigned long BrindleSocketStream::QueueFromIterator(BlockStream::Iterator& iterator,
                                                     unsigned long count) {
  // Copies block by block and moves the iterator by exactly what was stored, so a later send can
  // go on from there. For a count of 50 over blocks of 30 and 40 it takes 30, then 20, and stops
  // 20 bytes into the second block.
  unsigned long queued = 0;
  while (queued < count) {
    const uint8_t* data = nullptr;
    uint32_t available = 0;
    if (!iterator.GetCurrentBlock(&data, &available) || available == 0) break;
    const uint32_t take = static_cast<uint32_t>(std::min<unsigned long>(available, count - queued));
    const uint32_t before = m_sendBuffer.GetSize();
    m_sendBuffer.PushBack(data, take);
    const uint32_t pushed = m_sendBuffer.GetSize() - before;
    iterator.Move(static_cast<int32_t>(pushed));
    queued += pushed;
    // A short push means the buffer would take no more, so trying again would gain nothing.
    if (pushed < take) break;
  }
  return queued;
}

void BrindleSocketStream::OnQueuedLocked(bool wasEmpty, unsigned long count) {
  // The event is set before the uplink is told, because the uplink's read waits on it.
  m_dataQueued.Set();
  // While the buffer holds bytes the uplink is draining it already.
  if (wasEmpty && m_uplink) m_uplink->HasDataAvailable();
  if (m_profiler) m_profiler->OnSocketStreamSend(this, count);
}

void BrindleSocketStream::FillFromPendingSendLocked() {
  // Called with the lock held, after an uplink read has made room. It completes the waiting send
  // with whatever fits, which may be less than was asked, just as a direct Send would.
  if (!m_sendCallback || GetState() != STATE_CONNECTED) return;
  const uint32_t size = m_sendBuffer.GetSize();
  if (size >= kSendBufferLimit) return;
  const unsigned long room = kSendBufferLimit - size;
  unsigned long queued = 0;
  if (m_sendIterator) {
    queued = QueueFromIterator(*m_sendIterator, std::min(room, m_sendLength));
  } else {
    const uint32_t take = static_cast<uint32_t>(std::min(room, m_sendLength));
    m_sendBuffer.PushBack(m_sendData, take);
    queued = m_sendBuffer.GetSize() - size;
  }
  m_sendData = nullptr;
  m_sendIterator = nullptr;
  m_sendLength = 0;
  // The callback is taken out before it is posted, so the stream is no longer busy and the next
  // Send is accepted.
  SocketStreamCallback callback = std::move(m_sendCallback);
  // If the read took everything, size is 0 and the uplink is told of new bytes from within its own
  // read.
  if (queued > 0) OnQueuedLocked(size == 0, queued);
  RunCallback(std::move(callback), queued > 0 ? static_cast<long>(queued) : ERR_FAILED);
}

long BrindleSocketStream::Recv(void* buffer, unsigned long length,
                               SocketStreamCallback callback) {
  ScopeLocker lock(m_lock);
  const State state = GetState();
  // Bytes that outlived the far end's close can still be read from a closed stream; once they are
  // gone, Recv fails.
  const bool leftOver = state == STATE_CLOSED && !m_receiveBuffer.IsEmpty();
  if (state != STATE_CONNECTED && !leftOver) return ERR_FAILED;
  if (m_recvCallback) return ERR_BUSY;
  if (!buffer || length == 0) return ERR_INVALIDARG;
  // Buffered bytes are handed out first, so a Recv waits only when the buffer is empty.
  // HTTPDownlinkDataStreamWrite relies on this to keep the bytes in order.
  if (!m_receiveBuffer.IsEmpty()) {
    const uint32_t count =
        static_cast<uint32_t>(std::min<unsigned long>(length, m_receiveBuffer.GetSize()));
    BlockStream::Iterator iterator = m_receiveBuffer.GetIterator();
    iterator.GetData(buffer, count);
    m_receiveBuffer.PopFront(count);
    if (m_profiler) m_profiler->OnSocketStreamRecv(this, count);
    // A paused downlink is resumed as soon as the buffer falls below the limit. Clearing the flag
    // first makes it one resume for each pause, and the request may already be gone if the stream
    // has closed.
    if (m_receivePaused && m_receiveBuffer.GetSize() < kReceiveBufferLimit) {
      m_receivePaused = false;
      if (m_downlink) m_downlink->ResumeReceive();
    }
    return count;
  }
  if (!callback) return ERR_INVALIDARG;
  // The socket thread fills this buffer later, so it must stay valid until the callback runs.
  m_recvBuffer = buffer;
  m_recvSize = length;
  m_recvCallback = std::move(callback);
  return ERR_IO_PENDING;
}

// Queries.

long BrindleSocketStream::GetPeerName(HostAddr& address) {
  ScopeLocker lock(m_lock);
  // Until the downlink reports another address, this is the target given to ConnectWithTimeout.
  if (GetState() == STATE_CLOSED) return -1;
  address = m_tunnelPeerAddr;
  return ERR_OK;
}

bool BrindleSocketStream::IsSendBusy() {
  ScopeLocker lock(m_lock);
  return static_cast<bool>(m_sendCallback);
}

bool BrindleSocketStream::IsRecvBusy() {
  ScopeLocker lock(m_lock);
  return static_cast<bool>(m_recvCallback);
}

SocketStream::State BrindleSocketStream::GetState() {
  // The acquire load pairs with the release stores of the state, so the state can be read without
  // the lock.
  return m_state.load(std::memory_order_acquire);
}

Socket& BrindleSocketStream::GetSocket() {
  // The tunnel owns no socket; one never-opened placeholder serves all.
  static Socket* s_dummySocket = new Socket();
  return *s_dummySocket;
}

void BrindleSocketStream::SetProfiler(Profiler* profiler) {
  ScopeLocker lock(m_lock);
  m_profiler = profiler;
}

// The downlink's reports.

void BrindleSocketStream::HTTPDownlinkDataStreamNeedProxyAuth(
    const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  ScopeLocker lock(m_lock);
  // An empty list leaves the earlier challenges in place. The uplink's report writes the same
  // field, so the later of the two wins.
  if (!challenges.empty()) m_proxyAuthRequests = challenges;
}

void BrindleSocketStream::HTTPDownlinkDataStreamUpdatePeerAddr(const HostAddr& address) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  ScopeLocker lock(m_lock);
  m_tunnelPeerAddr = address;
}

void BrindleSocketStream::HTTPDownlinkDataStreamConnect() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  OnRequestConnected(true);
}

bool BrindleSocketStream::HTTPDownlinkDataStreamWrite(const void* data, unsigned long length) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  const State state = GetState();
  // Returning false tells the downlink that the stream takes no more bytes. That is also the
  // answer while a closed stream's downlink is kept open for the uplink's last bytes.
  if (state != STATE_CONNECTING && state != STATE_CONNECTED) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (m_recvCallback) {
    // A waiting Recv means the buffer is empty, so these bytes are next in order and can go
    // straight to the caller. If 100 arrive for a Recv of 60, 60 are copied and 40 are buffered.
    const unsigned long copied = std::min(length, m_recvSize);
    memcpy(m_recvBuffer, bytes, copied);
    if (length > copied) m_receiveBuffer.PushBack(bytes + copied, static_cast<uint32_t>(length - copied));
    m_recvBuffer = nullptr;
    m_recvSize = 0;
    if (m_profiler) m_profiler->OnSocketStreamRecv(this, copied);
    RunCallback(std::move(m_recvCallback), static_cast<long>(copied));
  } else if (length > 0) {
    // Bytes that come while connecting wait for the first receive.
    m_receiveBuffer.PushBack(bytes, static_cast<uint32_t>(length));
  }
  return true;
}

bool BrindleSocketStream::HTTPDownlinkDataStreamIsFull() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  ScopeLocker lock(m_lock);
  const State state = GetState();
  if (state != STATE_CONNECTING && state != STATE_CONNECTED) return false;
  // The limit is checked only here. HTTPDownlinkDataStreamWrite stores whatever it is given, so
  // the buffer can go past it.
  if (m_receiveBuffer.GetSize() < kReceiveBufferLimit) return false;
  // Asking has a side effect: a true answer marks the downlink as paused, and it is this mark that
  // makes a later Recv resume it. Without it the downlink would not be resumed.
  m_receivePaused = true;
  return true;
}

void BrindleSocketStream::HTTPDownlinkDataStreamClose(long error) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  OnRequestClosed(error);
}

// The uplink's side.

void BrindleSocketStream::HTTPUplinkDataStreamNeedProxyAuth(
    const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  ScopeLocker lock(m_lock);
  if (!challenges.empty()) m_proxyAuthRequests = challenges;
}

void BrindleSocketStream::HTTPUplinkDataStreamConnect() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  OnRequestConnected(false);
}

unsigned long BrindleSocketStream::HTTPUplinkDataStreamRead(void* buffer, unsigned long length) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // The wait comes before the lock is taken, because Send needs that lock to queue the bytes being
  // waited for.
  m_dataQueued.WaitForTimeout(kUplinkReadWaitMs);
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  // After the user's close the remaining bytes have been handed to Finish, so nothing is read from
  // here any more.
  if (GetState() != STATE_CONNECTED) return 0;
  const uint32_t count =
      static_cast<uint32_t>(std::min<unsigned long>(length, m_sendBuffer.GetSize()));
  if (count > 0) {
    BlockStream::Iterator iterator = m_sendBuffer.GetIterator();
    iterator.GetData(buffer, count);
    m_sendBuffer.PopFront(count);
  }
  // A send that waited for room takes it now.
  FillFromPendingSendLocked();
  // The event is reset only after the waiting send has had its turn and only if the buffer is
  // still empty, so it stays set while there are bytes to read.
  if (m_sendBuffer.IsEmpty()) m_dataQueued.Reset();
  return count;
}

bool BrindleSocketStream::HTTPUplinkDataStreamHasDataAvailable() {
  ScopeLocker lock(m_lock);
  return GetState() == STATE_CONNECTED && !m_sendBuffer.IsEmpty();
}

void BrindleSocketStream::HTTPUplinkDataStreamClose(long error) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  SmartPointer<BrindleSocketStream> self(this);
  ScopeLocker lock(m_lock);
  // After a close that let the uplink finish, this is where the downlink that was kept open is
  // stopped. The stream is closed by then, so OnRequestClosed does nothing more; in other states
  // it ends the stream.
  if (SmartPointer<HTTPDownlinkRequest> downlink = Take(m_closingDownlink)) downlink->Stop();
  OnRequestClosed(error);
}

}  // namespace quorvex
