/*
 * Runs a loopback HTTP listener on one socket thread and takes each accepted connection through a
 * single request and answer. An accept becomes a channel, which reads the head, lets the server
 * pick a content handler, then alternates between asking that handler for a block of body and
 * sending it, and closes at the end. Steps follow each other through socket callbacks or closures
 * posted through the link, and they test m_state first, so one that arrives late does nothing.
 * Stopping has a fixed order: listener, channels, weak bindings, link, and the server's own
 * reference last.
 */
#include "mellic/HttpServer.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/net/DestinationPolicy.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "mellic/HttpProxy.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

// Guards the shared thread, its count and the retiring thread together, so that reaching zero and
// handing the pointer over are seen as one step. No wait for a thread's end happens while it is
// held.
std::mutex s_httpServerThreadMutex;
SmartPointer<SocketThread> s_httpServerThread;
// Counts living servers made without a thread, whether they listen or not: Create raises it and
// the destructor lowers it.
int s_httpServerThreadRefCount = 0;
std::atomic<uint64_t> s_nextChannelSerial{1};
// A shared thread whose last server died on the thread itself: its loop was
// asked to end, but a thread cannot wait for its own end. The next Create,
// or the process at exit, waits for it, so it never runs on unwatched (and
// its object is freed after its thread function, not by it).
SmartPointer<SocketThread> s_retiringThread;

void JoinRetiringThread() {
  SmartPointer<SocketThread> retiring;
  {
    // The pointer is taken out under the mutex and waited for outside it, so other servers can be
    // created or destroyed meanwhile. Of two callers at once, one gets the thread and the other
    // finds null.
    std::lock_guard<std::mutex> guard(s_httpServerThreadMutex);
    retiring = std::move(s_retiringThread);
  }
  if (retiring) retiring->Stop(false);
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpServerLink

HttpServerLink::HttpServerLink(HttpServer* server, const SmartPointer<SocketThread>& thread)
    : m_socketThread(thread.get()), m_thread(thread), m_server(server) {}

bool HttpServerLink::PostDelayed(Closure closure, uint32_t delayMs) {
  {
    // The post is made with the lock held, so Close cannot drop the thread between the test and
    // the call.
    ScopeLocker locker(m_lock);
    if (m_thread) return m_thread->PostDelayedClosure(FROM_HERE, std::move(closure), delayMs);
  }
  // Refused: the closure goes here, outside the lock.
  return false;
}

HttpServer* HttpServerLink::Server() const {
  QV_ASSERT_ON_SOCKET_THREAD(m_socketThread);
  return m_server;
}

void HttpServerLink::Close() {
  QV_ASSERT_ON_SOCKET_THREAD(m_socketThread);
  m_server = nullptr;
  // Declared outside the locked block, so that the reference is released after m_lock is free.
  SmartPointer<SocketThread> thread;
  {
    ScopeLocker locker(m_lock);
    thread.swap(m_thread);
  }
}

// ---------------------------------------------------------------------------
// HttpServer

SmartPointer<HttpServer> HttpServer::Create(SocketThread* thread) {
  // A thread given by the caller is used as it is: not started here, and not part of the shared
  // count.
  if (thread) return SmartPointer<HttpServer>(new HttpServer(thread, false));
  // Called before the mutex is taken, because it locks the same non-recursive mutex itself.
  JoinRetiringThread();
  SmartPointer<SocketThread> shared;
  {
    std::lock_guard<std::mutex> guard(s_httpServerThreadMutex);
    if (!s_httpServerThread) {
      s_httpServerThread = SocketThread::Create("HttpServer");
      if (!s_httpServerThread || !s_httpServerThread->Start()) {
        // Cleared so that the next Create tries afresh; the count has not been raised yet, so
        // there is nothing to undo.
        s_httpServerThread = nullptr;
        return nullptr;
      }
    }
    // Raised under the lock that found or made the thread, so a last server dying elsewhere cannot
    // stop the thread while it is being handed out.
    ++s_httpServerThreadRefCount;
    shared = s_httpServerThread;
  }
  return SmartPointer<HttpServer>(new HttpServer(shared, true));
}

HttpServer::HttpServer(const SmartPointer<SocketThread>& thread, bool shared)
    : m_thread(thread), m_sharedThread(shared), m_bindAddress(INADDR_LOOPBACK, 0) {}

HttpServer::~HttpServer() {
  if (!m_sharedThread) return;
  SmartPointer<SocketThread> stopping;
  bool fromInside = false;
  {
    std::lock_guard<std::mutex> guard(s_httpServerThreadMutex);
    // With two servers, the first death takes the count from 2 to 1 and leaves here; the second
    // takes it to 0 and moves the thread out, so a later Create starts a new one.
    if (--s_httpServerThreadRefCount != 0) return;
    stopping = std::move(s_httpServerThread);
    // A thread cannot wait for its own end. It is retired in the same step
    // that unshares it, so a Create that no longer finds the shared thread
    // always finds it to wait for.
    fromInside = stopping->IsCurrentThread();
    if (fromInside) s_retiringThread = stopping;
  }
  // From inside, only ask its loop to finish (it keeps itself alive until it
  // has).
  if (fromInside) {
    stopping->OnStopped();
    // The static is initialised once, so the exit hook is registered a single time however many
    // threads retire this way. If a Create has already done the waiting, the hook finds null and
    // returns.
    static const int registered = std::atexit(JoinRetiringThread);
    (void)registered;
  } else {
    stopping->Stop(false);
  }
}

SmartPointer<SocketThread> HttpServer::GetSharedThreadForTesting() {
  std::lock_guard<std::mutex> guard(s_httpServerThreadMutex);
  return s_httpServerThread;
}

void HttpServer::AddRequestHandler(const SmartPointer<HttpServerRequestHandler>& handler) {
  // Null is dropped here so that ProcessRequest can call every entry unchecked. Handlers are asked
  // in the order they were added.
  if (handler) m_requestHandlers.push_back(handler);
}

bool HttpServer::IsListening() const {
  // On the socket thread, where both writers of m_state run, the answer holds until the caller
  // itself starts or stops; elsewhere it is only a snapshot.
  ScopeLocker locker(m_lock);
  return m_state == 1;
}

SockAddr HttpServer::GetLocalAddress() const {
  ScopeLocker locker(m_lock);
  return m_localAddress;
}

bool HttpServer::Start() {
  SockAddr address;
  {
    ScopeLocker locker(m_lock);
    address = m_bindAddress;
  }
  // Waiting on the socket thread for a closure queued to that same thread would never end, so the
  // work is done directly.
  if (m_thread->IsCurrentThread()) return StartOnThread(address);
  // Shared by both sides, because Set may still be running in the closure when Wait has already
  // let the caller return.
  auto done = std::make_shared<WaitableEvent>(true);
  auto started = std::make_shared<bool>(false);
  // The closure lets go of the server before the caller goes on, so that
  // the caller's reference is the last one it may drop.
  if (!m_thread->PostClosure(FROM_HERE, [self = SmartPointer<HttpServer>(this), address, done, started]() mutable {
        *started = self->StartOnThread(address);
        self = nullptr;
        done->Set();
      })) {
    return false;
  }
  done->Wait();
  return *started;
}

bool HttpServer::StartOnThread(const SockAddr& address) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // A second start is refused and leaves the running listener untouched. The members below are set
  // only after Listen has succeeded, so a failure changes nothing either.
  if (IsListening()) return false;
  SmartPointer<SocketStream> listener = SocketStream::Create(m_thread.get());
  if (!listener) return false;
  // A plain pointer: a listening server keeps itself alive until DoStop,
  // which shuts the listener down (dropping this callback) on this thread.
  SocketStreamCallback callback = [this](SocketStream* stream, long result) {
    OnSocketListenCallback(stream, result);
  };
  if (listener->Listen(address, std::move(callback)) != SocketErrorCode::ERR_OK) {
    listener->Shutdown();
    return false;
  }
  // Starts as the requested address and is overwritten with the real one: a request for port 0
  // might come back as port 50123.
  SockAddr bound = address;
  listener->GetSockName(bound);
  m_listener = listener;
  // Each listening period gets a new link. Channels left over from an earlier period keep the
  // closed one, so they cannot reach a server that has been restarted.
  m_link = new HttpServerLink(this, m_thread);
  {
    // Address and state change under one lock, so a thread that sees the server listening also
    // reads the bound address.
    ScopeLocker locker(m_lock);
    m_localAddress = bound;
    m_state = 1;
  }
  // Every path of it is the client's own (the live streams' playlists and
  // segments).
  LocalLoopbackServers::Add(bound.Port(), "/");
  m_self = this;
  return true;
}

bool HttpServer::Stop() {
  if (m_thread->IsCurrentThread()) {
    DoStop();
    return true;
  }
  // Waited for, and let go of on the thread before the caller goes on: once
  // Stop returns, nothing there holds the server.
  auto done = std::make_shared<WaitableEvent>(true);
  if (m_thread->PostClosure(FROM_HERE, [self = SmartPointer<HttpServer>(this), done]() mutable {
        self->DoStop();
        self = nullptr;
        done->Set();
      })) {
    done->Wait();
  }
  // True also when nothing was listening, since DoStop then returns at once.
  return true;
}

void HttpServer::DoStop() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // Keeps the members valid to the end of the function: clearing m_self below may otherwise
  // release the last reference.
  SmartPointer<HttpServer> self(this);
  if (!IsListening()) return;
  m_acceptBackoff.Stop();
  // m_listener is emptied before the shutdown runs, so a failure reported during it no longer
  // matches and starts no new pause.
  if (SmartPointer<SocketStream> listener = std::move(m_listener)) listener->Shutdown();
  {
    ScopeLocker locker(m_lock);
    m_state = 0;
    LocalLoopbackServers::Remove(m_localAddress.Port());
  }
  // Must come before the link is closed: each channel leaves m_channels by calling
  // OnChannelShutdown through it, and would stay in the set if Server() were already null.
  ShutdownChannels();
  // Whatever is still posted for the server, or comes from its channels,
  // reaches it no more.
  InvalidateWeakBindings();
  if (SmartPointer<HttpServerLink> link = std::move(m_link)) link->Close();
  m_self = nullptr;
}

bool HttpServer::Restart() {
  if (m_thread->IsCurrentThread()) return DoRestart();
  // Bound weakly: a stop that comes first ends it. A server that does not
  // listen has nothing to restart (and may die on its owner's thread at
  // any time).
  if (!IsListening()) return false;
  m_thread->PostClosure(FROM_HERE, BindWeak(this, &HttpServer::DoRestart));
  // True means only that the restart was posted, not that the server listens again.
  return true;
}

bool HttpServer::DoRestart() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (!IsListening()) return false;
  // DoStop lets go of m_self, so without this reference the server could be gone before
  // StartOnThread.
  SmartPointer<HttpServer> self(this);
  const SockAddr previous = GetLocalAddress();
  DoStop();
  // The old port is tried first, so that addresses already given to clients keep working. If it
  // ran on 50123 and that port is now taken, the configured address with port 0 lets the system
  // pick another.
  if (StartOnThread(previous)) return true;
  DebugStringPrintf("[HttpServer] port %u taken: listening on a new one", previous.Port());
  SockAddr configured;
  {
    ScopeLocker locker(m_lock);
    configured = m_bindAddress;
  }
  return StartOnThread(configured);
}

void HttpServer::CancelTasks() {
  if (m_thread->IsCurrentThread()) {
    DoCancelTasks();
    return;
  }
  // As Restart: only a listening server has connections.
  if (IsListening()) m_thread->PostClosure(FROM_HERE, BindWeak(this, &HttpServer::DoCancelTasks));
}

void HttpServer::DoCancelTasks() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  ShutdownChannels();
}

void HttpServer::ShutdownChannels() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // A copy, because each Shutdown erases its channel from m_channels and would break a loop over
  // the set itself. It also keeps each channel alive through its own Shutdown.
  const std::set<SmartPointer<HttpServerChannel>> channels = m_channels;
  for (const SmartPointer<HttpServerChannel>& channel : channels) channel->Shutdown();
}

// The set belongs to the socket thread, so the count is taken there while the caller waits; on
// that thread it is read directly.
size_t HttpServer::GetChannelCountForTesting() {
  if (m_thread->IsCurrentThread()) return m_channels.size();
  auto done = std::make_shared<WaitableEvent>(true);
  auto count = std::make_shared<size_t>(0);
  m_thread->PostClosure(FROM_HERE, [self = SmartPointer<HttpServer>(this), done, count]() mutable {
    *count = self->m_channels.size();
    self = nullptr;
    done->Set();
  });
  done->Wait();
  return *count;
}

uint64_t HttpServer::GetAcceptFailureCountForTesting() {
  if (m_thread->IsCurrentThread()) return m_acceptBackoff.GetFailureCount();
  auto done = std::make_shared<WaitableEvent>(true);
  auto count = std::make_shared<uint64_t>(0);
  m_thread->PostClosure(FROM_HERE, [self = SmartPointer<HttpServer>(this), done, count]() mutable {
    *count = self->m_acceptBackoff.GetFailureCount();
    self = nullptr;
    done->Set();
  });
  done->Wait();
  return *count;
}

bool HttpServer::ProcessRequest(SocketStream* stream, HttpRequestHeader& request,
                                SmartPointer<HttpServerContentHandler>* contentHandler) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  for (const SmartPointer<HttpServerRequestHandler>& handler : m_requestHandlers) {
    // A fresh slot for each handler, so one that fills it but declines leaves nothing for the
    // next. An answer of 1 with an empty slot also passes the request on.
    SmartPointer<HttpServerContentHandler> slot;
    if (handler->ProcessRequest(stream, request, &slot) == 1 && slot) {
      *contentHandler = slot;
      return true;
    }
  }
  return false;
}

void HttpServer::OnChannelShutdown(const SmartPointer<HttpServerChannel>& channel) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // Drops the set's reference; the channel's Shutdown holds one of its own, so the channel is not
  // destroyed under it.
  m_channels.erase(channel);
}

void HttpServer::OnSocketListenCallback(SocketStream* accepted, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (result != SocketErrorCode::ERR_OK || !accepted) {
    // Only a failure reported with the listener itself as the stream starts the pause; other
    // failures are ignored.
    if (accepted && accepted == m_listener.get()) m_acceptBackoff.OnAcceptFailed(m_listener, m_acceptRetryDelayMs);
    return;
  }
  m_acceptBackoff.OnAccepted();
  SmartPointer<SocketStream> stream(accepted);
  if (!IsListening()) {
    stream->Shutdown();
    return;
  }
  HostAddr peer;
  // Checked before a byte is read. A peer whose address cannot be obtained is refused like one
  // that is not loopback.
  if (stream->GetPeerName(peer) != SocketErrorCode::ERR_OK ||
      !HttpProxy::IsLoopbackAddress(peer.GetSockAddr())) {
    DebugStringPrintf("[HttpServer] refused a peer that is not loopback: %s", peer.ToString().c_str());
    stream->Shutdown();
    return;
  }
  // Done before the new channel joins the set, so the newcomer cannot be the one closed to make
  // room.
  if (!MakeRoomForConnection(m_channels, m_maxConnections, "HttpServer")) {
    DebugStringPrintf("[HttpServer] %zu connections open, none idle: refused a new one", m_channels.size());
    stream->Shutdown();
    return;
  }
  SmartPointer<HttpServerChannel> channel = HttpServerChannel::Create(m_link, stream, m_idleTimeoutMs);
  if (!channel) {
    stream->Shutdown();
    return;
  }
  m_channels.insert(channel);
}

// ---------------------------------------------------------------------------
// HttpServerChannel

SmartPointer<HttpServerChannel> HttpServerChannel::Create(const SmartPointer<HttpServerLink>& link,
                                                          const SmartPointer<SocketStream>& stream, int idleTimeoutMs) {
  if (!link || !stream) return nullptr;
  // Steps that bind a reference to the channel wait until this pointer holds it; inside the
  // constructor, releasing such a reference could destroy a half-built object.
  SmartPointer<HttpServerChannel> channel(new HttpServerChannel(link, stream, idleTimeoutMs));
  channel->m_state = kReadingHead;
  // Starts the idle period at the accept; left at 0, the last progress would seem to lie at the
  // start of the clock.
  channel->OnProgress();
  channel->ScheduleIdleCheck(channel->m_idleTimeoutMs);
  // Posted rather than called, so the caller has put the channel in its set before a step can shut
  // it down. A shutdown before the insert would leave a dead channel there.
  link->Post(BindSmart(channel, &HttpServerChannel::ReadRequestHeader));
  return channel;
}

HttpServerChannel::HttpServerChannel(const SmartPointer<HttpServerLink>& link,
                                     const SmartPointer<SocketStream>& stream, int idleTimeoutMs)
    : m_link(link),
      m_stream(stream),
      m_serial(s_nextChannelSerial.fetch_add(1, std::memory_order_relaxed)),
      m_idleTimeoutMs(idleTimeoutMs) {
  m_receiveBuffer = static_cast<char*>(BucketMalloc(kReceiveBufferSize));
}

HttpServerChannel::~HttpServerChannel() {
  BucketFree(m_receiveBuffer);
  // Null unless the response head was fully sent. The buffer is freed here and not in Shutdown
  // because a content handler may still be writing into it; its done closure holds the channel and
  // so puts off this destructor.
  if (m_responseBuffer) BucketFree(m_responseBuffer);
}

SocketStreamCallback HttpServerChannel::NewCallback(Step step) {
  // The callback holds a reference, so the channel outlives its pending transfer.
  return BindSmart(this, step);
}

void HttpServerChannel::PostStep(Step step, long result) {
  SocketStream* none = nullptr;
  m_link->Post(BindSmart(this, step, none, result));
}

bool HttpServerChannel::Reserve(HttpBufferBudget::Reservation& reservation, uint64_t bytes, Resume resume) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (reservation.Resize(bytes)) {
    m_budgetResume.Cancel();
    return true;
  }
  // Only the newest step may resume the channel, so an earlier one is cancelled before the next is
  // wrapped.
  m_budgetResume.Cancel();
  Closure step = m_budgetResume.Wrap(BindSmart(this, resume));
  // The notice only posts the step, so the step runs on the socket thread whichever thread gives
  // bytes back.
  if (!reservation.WaitForRoom(bytes, [link = m_link, step = std::move(step)]() mutable {
        link->Post(std::move(step));
      })) {
    DebugStringPrintf("[HttpServerChannel] %llu bytes exceed the whole buffer budget: closing",
                      static_cast<unsigned long long>(bytes));
    Shutdown();
  }
  // False covers both a channel that waits and one just shut down; either way the caller must
  // return without touching the transfer.
  return false;
}

void HttpServerChannel::OnProgress() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_lastProgressMs = platform::Clock::NowMillis();
}

void HttpServerChannel::ScheduleIdleCheck(int64_t delayMs) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // The floor of 1 keeps a negative rest from becoming a huge unsigned delay: -5 would turn into
  // 4294967291 ms.
  m_link->PostDelayed(m_idleCheck.Wrap(BindSmart(this, &HttpServerChannel::OnIdleCheck)),
                      static_cast<uint32_t>(delayMs > 0 ? delayMs : 1));
}

// One check per time-out period, not one timer per transfer: a check that
// finds progress since waits for the rest of the period from it.
void HttpServerChannel::OnIdleCheck() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state == kShutDown) return;
  if (m_awaitingContent || m_responseWait.IsPending()) {
    // The handler is working, not the client stalling: the time-out counts
    // again once it answered.
    OnProgress();
    ScheduleIdleCheck(m_idleTimeoutMs);
    return;
  }
  // With a time-out of 120000 ms and the last byte 90000 ms ago, the next check comes in 30000 ms.
  // Waiting for buffer budget is not exempt: it counts as idle time.
  const int64_t idle = platform::Clock::NowMillis() - m_lastProgressMs;
  if (idle < m_idleTimeoutMs) {
    ScheduleIdleCheck(m_idleTimeoutMs - idle);
    return;
  }
  DebugStringPrintf("[HttpServerChannel] no progress for %d ms in state %d: closing", m_idleTimeoutMs, m_state);
  Shutdown();
}

void HttpServerChannel::Continue(long result, Step step) {
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  if (result > 0) {
    // A transfer that finished at once is posted, not called, so a peer that is always ready
    // cannot deepen the stack or keep other channels from their turn. Zero, the end of the stream,
    // shuts down like an error.
    PostStep(step, result);
  } else {
    Shutdown();
  }
}

void HttpServerChannel::ReadRequestHeader() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kReadingHead) return;
  // The size is the new total, not an addition: with 5000 bytes of head held, 5000 + 4096 = 9096
  // are asked for.
  if (!Reserve(m_requestBudget, m_headText.size() + kReceiveBufferSize, &HttpServerChannel::ReadRequestHeader)) {
    return;
  }
  Continue(m_stream->Recv(m_receiveBuffer, kReceiveBufferSize,
                          NewCallback(&HttpServerChannel::OnReadRequestHeaderDone)),
           &HttpServerChannel::OnReadRequestHeaderDone);
}

void HttpServerChannel::OnReadRequestHeaderDone(SocketStream*, long count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kReadingHead) return;
  if (count <= 0) {
    Shutdown();
    return;
  }
  OnProgress();
  const size_t before = m_headText.size();
  m_headText.append(m_receiveBuffer, static_cast<size_t>(count));
  // The search starts 3 bytes back because the blank line may be split between reads. With 100
  // bytes held that end in CR LF CR, a new LF completes it, and searching from 97 finds it there.
  const size_t end = m_headText.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (m_headText.size() > kMaxHeadBytes) {
      Shutdown();
    } else {
      ReadRequestHeader();
    }
    return;
  }
  // The limit is tested again because the block that crosses it may also hold the end: 65530 bytes
  // held and an end at 66000 give 66004, above 65536.
  if (end + 4 > kMaxHeadBytes) {
    Shutdown();
    return;
  }
  // Body bytes are copied out before the resize cuts them off. Of 600 bytes with the end at 496,
  // 500 are head and 100 are body.
  m_requestContent = m_headText.substr(end + 4);
  m_headText.resize(end + 4);
  if (m_headText.find('\0') != std::string::npos || !m_request.FromString(m_headText) ||
      m_request.GetRequestMethod().empty() || m_request.GetRequestPath().empty()) {
    Shutdown();
    return;
  }
  // The head lives on parsed; only the body bytes that came with it stay.
  std::string().swap(m_headText);
  // Shrinks the hold from the head plus a receive block to the early body bytes, often none.
  m_requestBudget.Resize(m_requestContent.size());
  SmartPointer<HttpServerChannel> self(this);
  HttpServer* server = m_link->Server();
  // Without a handler the connection closes with no HTTP error answer.
  if (!server || !server->ProcessRequest(m_stream.get(), m_request, &m_contentHandler)) {
    Shutdown();
    return;
  }
  ProcessRequest();
}

void HttpServerChannel::ProcessRequest() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // The state picks the question, so this one step serves a new head, a repeat after
  // kResponsePending and each block of body.
  if (m_state == kReadingHead) {
    ActOn(m_contentHandler->WriteRequestHeader(m_request, m_response));
  } else if (m_state == kReadingContent) {
    // Moved into a local so that the block stays valid through the call and m_requestContent is
    // empty afterwards; ActOn then reads the socket instead of handing over the same bytes again.
    const std::string content = std::move(m_requestContent);
    m_requestContent.clear();
    ActOn(m_contentHandler->WriteRequestContent(content.data(), content.size(), m_response));
  }
}

void HttpServerChannel::ActOn(int result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state == kShutDown) return;
  switch (result) {
    case HttpServerContentHandler::kResponseReady:
      SendResponseHead();
      return;
    case HttpServerContentHandler::kWantContent:
      m_state = kReadingContent;
      // Body bytes that arrived with the head go to the handler before anything more is read.
      if (!m_requestContent.empty()) {
        m_link->Post(BindSmart(this, &HttpServerChannel::ProcessRequest));
      } else {
        ReadRequestContent();
      }
      return;
    case HttpServerContentHandler::kClose:
      Shutdown();
      return;
    case HttpServerContentHandler::kResponsePending:
      // The state stays as it is, so ProcessRequest asks the same question again. A handler may
      // run the closure at once, since it only posts.
      m_contentHandler->WaitForResponse(
          [link = m_link, again = m_responseWait.Wrap(BindSmart(this, &HttpServerChannel::ProcessRequest))]() mutable {
            link->Post(std::move(again));
          });
      return;
    default:
      return;
  }
}

void HttpServerChannel::ReadRequestContent() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kReadingContent) return;
  // One block is enough here, because each is handed on and dropped before the next is read.
  if (!Reserve(m_requestBudget, kReceiveBufferSize, &HttpServerChannel::ReadRequestContent)) return;
  Continue(m_stream->Recv(m_receiveBuffer, kReceiveBufferSize,
                          NewCallback(&HttpServerChannel::OnReadRequestContentDone)),
           &HttpServerChannel::OnReadRequestContentDone);
}

void HttpServerChannel::OnReadRequestContentDone(SocketStream*, long count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kReadingContent) return;
  if (count <= 0) {
    Shutdown();
    return;
  }
  OnProgress();
  // No body length is counted: the handler ends the reading by answering something other than
  // kWantContent.
  m_requestContent.assign(m_receiveBuffer, static_cast<size_t>(count));
  ProcessRequest();
}

void HttpServerChannel::SendResponseHead() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state == kShutDown) return;
  // This method runs again after each partial send and after a wait for budget; the block below is
  // for the first entry only. The request's bytes are given back there, as no more of it is read.
  if (m_state != kSendingHead) {
    m_state = kSendingHead;
    m_responseHeadText = m_response.ToString();
    m_responseHeadSent = 0;
    m_requestContent.clear();
    m_requestBudget.Resize(0);
  }
  // The head and the body buffer are held before the head goes out, so
  // that a channel without room waits before its client expects a body.
  if (!Reserve(m_responseBudget, m_responseHeadText.size() + kResponseBufferSize,
               &HttpServerChannel::SendResponseHead)) {
    return;
  }
  // If a head of 300 bytes goes out as 200 and then 100, the count passes 200, resumes at that
  // offset, and at 300 the body begins.
  if (m_responseHeadSent >= m_responseHeadText.size()) {
    m_state = kSendingBody;
    if (!m_responseBuffer) m_responseBuffer = static_cast<char*>(BucketMalloc(kResponseBufferSize));
    ReadResponseContent();
    return;
  }
  Continue(m_stream->Send(m_responseHeadText.data() + m_responseHeadSent,
                          m_responseHeadText.size() - m_responseHeadSent,
                          NewCallback(&HttpServerChannel::OnSendResponseHeadDone)),
           &HttpServerChannel::OnSendResponseHeadDone);
}

void HttpServerChannel::OnSendResponseHeadDone(SocketStream*, long count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kSendingHead) return;
  if (count <= 0) {
    Shutdown();
    return;
  }
  OnProgress();
  m_responseHeadSent += static_cast<size_t>(count);
  SendResponseHead();
}

void HttpServerChannel::ReadResponseContent() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kSendingBody) return;
  m_responseInBuffer = 0;
  m_responseSent = 0;
  // Failure is the preset, so a handler that runs done without storing a result ends the
  // connection.
  m_responseResult = HttpServerContentHandler::kResponseFailure;
  // The handler may finish on another thread: the result is acted on back
  // here, as a step of its own.
  SmartPointer<HttpServerChannel> self(this);
  m_awaitingContent = true;
  m_contentHandler->ReadResponseContent(m_responseBuffer, kResponseBufferSize, &m_responseInBuffer,
                                        &m_responseResult, [self, link = m_link] {
                                          link->Post(BindSmart(self, &HttpServerChannel::GetResponseContentDone));
                                        });
}

void HttpServerChannel::GetResponseContentDone() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kSendingBody) return;
  m_awaitingContent = false;
  OnProgress();
  switch (m_responseResult) {
    case HttpServerContentHandler::kResponseData:
      // A count above the buffer's size would make the send read past its end.
      if (m_responseInBuffer > kResponseBufferSize) {
        Shutdown();
        return;
      }
      SendResponseBody();
      return;
    case HttpServerContentHandler::kResponseEnd:
      m_state = kBodyComplete;
      Shutdown();
      return;
    case HttpServerContentHandler::kResponseFailure:
      Shutdown();
      return;
    default:
      return;
  }
}

void HttpServerChannel::SendResponseBody() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kSendingBody) return;
  // The handler is asked for more only once the block is fully sent, so a slow client holds back
  // its source and at most one buffer is filled. An empty block with kResponseData comes straight
  // here and asks again.
  if (m_responseSent >= m_responseInBuffer) {
    ReadResponseContent();
    return;
  }
  Continue(m_stream->Send(m_responseBuffer + m_responseSent, m_responseInBuffer - m_responseSent,
                          NewCallback(&HttpServerChannel::OnSendResponseBodyDone)),
           &HttpServerChannel::OnSendResponseBodyDone);
}

void HttpServerChannel::OnSendResponseBodyDone(SocketStream*, long count) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kSendingBody) return;
  if (count <= 0) {
    Shutdown();
    return;
  }
  OnProgress();
  m_responseSent += static_cast<unsigned long>(count);
  SendResponseBody();
}

void HttpServerChannel::Shutdown() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state == kShutDown) return;
  // Set before anything is released, so a call that comes back into the channel during the
  // shutdown returns at once.
  m_state = kShutDown;
  // Cancelling the closures and leaving the server's set may drop the last other references.
  SmartPointer<HttpServerChannel> self(this);
  m_responseWait.Cancel();
  m_idleCheck.Cancel();
  m_budgetResume.Cancel();
  m_requestBudget.CancelWait();
  m_responseBudget.CancelWait();
  // Swapping with a temporary frees the storage, which clear() could keep.
  std::string().swap(m_headText);
  std::string().swap(m_requestContent);
  m_requestBudget.Resize(0);
  m_stream->Shutdown();
  // Null when the link is already closed, in which case there is no set left to leave.
  if (HttpServer* server = m_link->Server()) server->OnChannelShutdown(self);
}

}  // namespace quorvex
