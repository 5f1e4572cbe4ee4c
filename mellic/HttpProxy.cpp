/*
 * Accepts loopback connections, wraps each in an HttpProxyChannel and lets a chain of request
 * handlers decide about its requests. One socket thread, shared by the proxies, does the
 * listening, accepting and teardown; calls from other threads either wait for it (Start) or post
 * to it (Stop, Restart, CancelTasks). The lock covers the started flag, listen address and served
 * paths, which other threads may use. Handlers are added without a lock, so the chain must be
 * complete before Start.
 */
#include "mellic/HttpProxy.h"

#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/net/DestinationPolicy.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "mellic/HttpProxyChannel.h"

namespace quorvex {

namespace {

std::mutex s_threadMutex;
SmartPointer<SocketThread> s_httpProxyThread;

// Runs function on the proxy thread and waits for it; at once when already
// there.
template <class Function>
void RunOnProxyThread(Function&& function) {
  SocketThread* thread = HttpProxy::GetThread();
  if (thread->IsCurrentThread()) {
    function();
    return;
  }
  // Shared with the closure, so the event still exists if Set has not quite returned when Wait
  // wakes and this frame ends.
  auto done = std::make_shared<WaitableEvent>(true);
  thread->PostClosure(FROM_HERE, [done, &function] {
    function();
    done->Set();
  });
  done->Wait();
}

}  // namespace

// Creates and starts the thread on first use. s_httpProxyThread keeps the reference, so the raw
// pointer holds until ResetThreadForTesting takes it away.
SocketThread* HttpProxy::GetThread() {
  std::lock_guard<std::mutex> guard(s_threadMutex);
  if (!s_httpProxyThread) {
    s_httpProxyThread = SocketThread::Create("HttpProxy");
    s_httpProxyThread->Start();
  }
  return s_httpProxyThread.get();
}

void HttpProxy::ResetThreadForTesting() {
  SmartPointer<SocketThread> thread;
  {
    std::lock_guard<std::mutex> guard(s_threadMutex);
    thread = std::move(s_httpProxyThread);
  }
  if (thread) thread->Stop(false);
}

bool HttpProxy::IsLoopbackAddress(const SockAddr& address) {
  if (address.GetFamily() == AF_INET) {
    return (address.IPAddr() >> 24) == 127;
  }
  if (address.GetFamily() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.GetSockAddr());
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

SmartPointer<HttpProxy> HttpProxy::Create() {
  GetThread();
  return SmartPointer<HttpProxy>(new HttpProxy());
}

HttpProxy::HttpProxy() = default;
HttpProxy::~HttpProxy() = default;

void HttpProxy::AddRequestHandler(const SmartPointer<HttpProxyRequestHandler>& handler) {
  if (handler) m_requestHandlers.push_back(handler);
}

bool HttpProxy::Start() { return Start(SockAddr(INADDR_LOOPBACK, 0)); }

bool HttpProxy::Start(const SockAddr& address) {
  if (!IsLoopbackAddress(address)) {
    DebugStringPrintf("[HttpProxy] not listening on %s: loopback addresses only",
                      address.ToString().c_str());
    return false;
  }
  bool started = false;
  SmartPointer<HttpProxy> self(this);
  RunOnProxyThread([&] { started = StartOnThread(address); });
  return started;
}

bool HttpProxy::StartOnThread(const SockAddr& address) {
  if (IsStarted()) return false;
  SmartPointer<SocketStream> listener = SocketStream::Create(GetThread());
  if (!listener ||
      listener->Listen(address, BindSmart(this, &HttpProxy::OnSocketListenCallback)) !=
          SocketErrorCode::ERR_OK) {
    if (listener) listener->Shutdown();
    return false;
  }
  // For a request with port 0 the system picks the port; GetSockName replaces the 0 with the real
  // number, which callers, LocalLoopbackServers and a later restart need.
  SockAddr bound = address;
  listener->GetSockName(bound);
  m_listener = listener;
  {
    ScopeLocker locker(m_lock);
    m_listenAddress = bound;
    m_started = true;
    // Served paths are registered only here, under the port just bound, so a list set on a running
    // proxy takes effect at its next start.
    for (const std::string& prefix : m_servedPaths) LocalLoopbackServers::Add(bound.Port(), prefix);
  }
  // A listening proxy holds itself, so it survives its last outside reference; DoStop has to run
  // to end that.
  m_self = this;
  return true;
}

void HttpProxy::SetServedPaths(std::vector<std::string> prefixes) {
  ScopeLocker locker(m_lock);
  m_servedPaths = std::move(prefixes);
}

bool HttpProxy::IsStarted() const {
  ScopeLocker locker(m_lock);
  return m_started;
}

SockAddr HttpProxy::GetListenAddress() const {
  ScopeLocker locker(m_lock);
  return m_started ? m_listenAddress : SockAddr();
}

bool HttpProxy::Stop() {
  if (!GetThread()->IsCurrentThread()) {
    GetThread()->PostClosure(FROM_HERE, BindSmart(this, &HttpProxy::DoStop));
    return true;
  }
  DoStop();
  return true;
}

void HttpProxy::DoStop() {
  // Clearing m_self below may drop the last other reference; this one keeps the object whole until
  // the return.
  SmartPointer<HttpProxy> self(this);
  if (!IsStarted()) return;
  m_acceptBackoff.Stop();
  if (SmartPointer<SocketStream> listener = m_listener) {
    // Cleared before Shutdown, so a failure reported for this listener from then on no longer
    // matches m_listener and starts no new accept backoff.
    m_listener = nullptr;
    listener->Shutdown();
  }
  {
    ScopeLocker locker(m_lock);
    m_started = false;
    LocalLoopbackServers::Remove(m_listenAddress.Port());
  }
  ShutdownChannels();
  m_self = nullptr;
}

bool HttpProxy::Restart() {
  if (!GetThread()->IsCurrentThread()) {
    GetThread()->PostClosure(FROM_HERE, [self = SmartPointer<HttpProxy>(this)] { self->DoRestart(); });
    return true;
  }
  return DoRestart();
}

// Tries the old port first, which keeps local URLs already handed out usable. If the proxy was on
// port 50123 and cannot bind it again, port 0 asks for any free one.
bool HttpProxy::DoRestart() {
  if (!IsStarted()) return false;
  SmartPointer<HttpProxy> self(this);
  SockAddr address;
  {
    ScopeLocker locker(m_lock);
    address = m_listenAddress;
  }
  DoStop();
  if (m_restartHook) m_restartHook(address.Port());
  if (StartOnThread(address)) return true;
  DebugStringPrintf("[HttpProxy] port %u taken: listening on a new one", address.Port());
  SockAddr fresh = address;
  fresh.SetPort(0);
  return StartOnThread(fresh);
}

void HttpProxy::CancelTasks() {
  if (!GetThread()->IsCurrentThread()) {
    GetThread()->PostClosure(FROM_HERE, BindSmart(this, &HttpProxy::DoCancelTasks));
    return;
  }
  DoCancelTasks();
}

void HttpProxy::DoCancelTasks() { ShutdownChannels(); }

void HttpProxy::ShutdownChannels() {
  // A copy, because OnChannelShutdown erases from m_channels and would break the iteration if a
  // Shutdown led to it; the copy also keeps each channel alive through the call.
  const std::set<SmartPointer<HttpProxyChannel>> channels = m_channels;
  for (const SmartPointer<HttpProxyChannel>& channel : channels) channel->Shutdown();
}

// Handlers run in the order added until one answers something other than kNotTaken. They share the
// request and both slots, so changes made by a handler that passes stay visible to the next. The
// out parameters are written only when a request is taken.
int HttpProxy::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                              SmartPointer<HttpProxyResponseHandler>* responseHandler,
                              SmartPointer<HttpProxyContentHandler>* contentHandler) {
  QV_ASSERT_ON_SOCKET_THREAD(GetThread());
  SmartPointer<HttpProxyResponseHandler> responseSlot;
  SmartPointer<HttpProxyContentHandler> contentSlot;
  for (const SmartPointer<HttpProxyRequestHandler>& handler : m_requestHandlers) {
    const int result = handler->ProcessRequest(request, response, &responseSlot, &contentSlot);
    if (result != HttpProxyRequestHandler::kNotTaken) {
      *responseHandler = responseSlot;
      *contentHandler = contentSlot;
      return result;
    }
  }
  return HttpProxyRequestHandler::kNotTaken;
}

std::vector<ProxySocketStream::ProxySetting> HttpProxy::OnQueryProxySettings(const std::string& url) {
  if (!m_delegate) return {};
  return m_delegate->OnHttpProxyQueryProxySettings(url);
}

void HttpProxy::OnNeedProxyAuthentication(const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) {
  if (m_delegate) m_delegate->OnHttpProxyNeedProxyAuthentication(requests);
}

void HttpProxy::OnNeedProxyLogMsg(const std::string& type, const std::string& message) {
  if (m_delegate) m_delegate->OnHttpProxyNeedLogMsg(type, message);
}

void HttpProxy::OnChannelShutdown(const SmartPointer<HttpProxyChannel>& channel) {
  QV_ASSERT_ON_SOCKET_THREAD(GetThread());
  m_channels.erase(channel);
}

void HttpProxy::OnSocketListenCallback(SocketStream* accepted, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(GetThread());
  if (result != SocketErrorCode::ERR_OK || !accepted) {
    if (accepted && accepted == m_listener.get()) m_acceptBackoff.OnAcceptFailed(m_listener, m_acceptRetryDelayMs);
    return;
  }
  m_acceptBackoff.OnAccepted();
  SmartPointer<SocketStream> stream(accepted);
  if (!IsStarted()) {
    stream->Shutdown();
    return;
  }
  HostAddr peer;
  if (stream->GetPeerName(peer) != SocketErrorCode::ERR_OK || !IsLoopbackAddress(peer.GetSockAddr())) {
    DebugStringPrintf("[HttpProxy] refused a peer that is not loopback: %s", peer.ToString().c_str());
    stream->Shutdown();
    return;
  }
  if (!MakeRoomForConnection(m_channels, m_maxConnections, "HttpProxy")) {
    DebugStringPrintf("[HttpProxy] %zu connections open, none idle: refused a new one", m_channels.size());
    stream->Shutdown();
    return;
  }
  SmartPointer<HttpProxyChannel> channel = HttpProxyChannel::Create(this, stream);
  if (!channel) {
    stream->Shutdown();
    return;
  }
  // This entry holds the channel until OnChannelShutdown erases it.
  m_channels.insert(channel);
}

uint64_t HttpProxy::GetAcceptFailureCountForTesting() {
  uint64_t count = 0;
  // Read on the proxy thread, where the accept callback updates the backoff, so the count needs no
  // lock.
  RunOnProxyThread([&] { count = m_acceptBackoff.GetFailureCount(); });
  return count;
}

std::vector<HttpProxy::ChannelStats> HttpProxy::GetChannelStatsForTesting() {
  std::vector<ChannelStats> stats;
  RunOnProxyThread([&] {
    for (const SmartPointer<HttpProxyChannel>& channel : m_channels) stats.push_back(channel->GetStats());
  });
  return stats;
}

}  // namespace quorvex
