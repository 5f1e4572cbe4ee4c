#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "mellic/HttpConnectionLimits.h"

namespace quorvex {

class HttpProxyChannel;

// Carries the body of one forwarded response. Called only on the proxy
// thread, by the one channel that holds it; that channel owns a reference
// and drops it when it dies. Cancel runs exactly once, when the channel
// shuts down, whether the transfer completed or not.
class HttpProxyContentHandler : public SmartObjectBase {
 public:
  // After the response head went to the local client; false closes.
  virtual bool BeginContent(const HttpRequestHeader& request, const HttpResponseHeader& response) = 0;
  // data: every body byte not yet consumed, oldest first. consumed: how many
  // of them were used (the rest come again, in front of newer bytes). The
  // output (which may point into data) is copied before the call returns;
  // null queues nothing. False closes.
  virtual bool ProcessContent(const uint8_t* data, size_t length, size_t* consumed,
                              const uint8_t** output, size_t* outputLength) = 0;
  // The body ended (its announced length reached, or the server closed a
  // body of no announced length); the output is queued last.
  virtual bool EndContent(const uint8_t** output, size_t* outputLength) = 0;
  virtual void Cancel() {}
  // Detached transfers only: true postpones the next read by a second.
  virtual bool NeedDelayContentRead() { return false; }
};

// Judges each response head of a forwarded request; proxy thread only.
class HttpProxyResponseHandler : public SmartObjectBase {
 public:
  enum Result { kReject = 0, kPass = 1, kRetry = 2, kDetach = 3 };
  // Both heads may be changed; the local client gets the response as it is
  // left.
  virtual int ProcessResponse(HttpRequestHeader& request, HttpResponseHeader& response) = 0;
  // The upstream connection failed, or ended before a whole head came. kRetry
  // connects again with the request as the handler left it.
  virtual int ProcessResponseError(HttpRequestHeader& request) {
    (void)request;
    return kPass;
  }
};

// One link of a proxy's request chain; proxy thread only.
class HttpProxyRequestHandler : public SmartObjectBase {
 public:
  enum Result { kNotTaken = 0, kForward = 1, kLocalAnswer = 2 };
  // kForward requires both slots filled; kLocalAnswer sends the filled
  // response head as the whole answer. Slots filled by a handler that
  // returns kNotTaken stay for the next one.
  virtual int ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                             SmartPointer<HttpProxyResponseHandler>* responseHandler,
                             SmartPointer<HttpProxyContentHandler>* contentHandler) = 0;
};

// Told by the proxy about upstream proxies and log lines, on the proxy
// thread. The owner keeps it alive longer than the proxy's use of it.
class HttpProxyDelegate {
 public:
  // The proxies for url in order of preference; empty: connect directly.
  virtual std::vector<ProxySocketStream::ProxySetting> OnHttpProxyQueryProxySettings(
      const std::string& url) = 0;
  // Returns once credentials were obtained (they come with the next
  // settings answer) or the user gave up; every channel waits meanwhile.
  virtual void OnHttpProxyNeedProxyAuthentication(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) = 0;
  virtual void OnHttpProxyNeedLogMsg(const std::string& type, const std::string& message) = 0;

 protected:
  ~HttpProxyDelegate() = default;
};

// An HTTP forwarding proxy inside the process, listening on a loopback
// address only and refusing peers that are not loopback. Every accepted
// connection becomes an HttpProxyChannel whose request goes through the
// chain of request handlers.
//
// Threads: all sockets and channels of every proxy live on one process-wide
// socket thread, "HttpProxy", made by the first proxy and kept to the end
// (tests may reset it). Start, AddRequestHandler, SetDelegate and the
// setters are called from the owner's thread (Start waits for the proxy
// thread, so not while that thread waits for the caller, as during a
// credential prompt); Stop, Restart and CancelTasks from any thread (off the proxy
// thread they are posted and answer true at once). Ownership: counted; a
// started proxy holds a reference to itself until Stop, so it dies once
// stopped and released by its front end.
//
// At most GetMaxConnections() local connections are open: a new one at the
// cap closes the one idle longest (still waiting for its request), or is
// refused when none is idle. An accept that fails for want of descriptors
// pauses the listener for the retry delay instead of polling it again at
// once. What channels buffer is held in the process's HttpBufferBudget.
class HttpProxy : public SmartObjectBase {
 public:
  static constexpr int kDefaultConnectTimeoutMs = 32000;
  static constexpr int kDefaultWatchdogPeriodMs = 120000;
  // Far above what a player or page opens through it (a browser opens at
  // most six connections to one host), and with two descriptors a
  // connection, well under the usual limit of 1024 per process.
  static constexpr size_t kDefaultMaxConnections = 128;

  static SmartPointer<HttpProxy> Create();

  void SetDelegate(HttpProxyDelegate* delegate) { m_delegate = delegate; }
  void AddRequestHandler(const SmartPointer<HttpProxyRequestHandler>& handler);

  // 127.0.0.1 on a port the system picks.
  bool Start();
  // Loopback addresses only (127.0.0.0/8, ::1); any other is refused.
  bool Start(const SockAddr& address);
  bool Stop();
  // Listens again on the same port, or on a new one when it was taken.
  bool Restart();
  // Ends every channel; the listener stays.
  void CancelTasks();

  void SetConnectTimeout(int milliseconds) { m_connectTimeoutMs = milliseconds; }
  // How long a channel may stay without progress; read at acceptance.
  void SetWatchdogPeriod(int milliseconds) { m_watchdogPeriodMs = milliseconds; }
  int GetConnectTimeout() const { return m_connectTimeoutMs; }
  int GetWatchdogPeriod() const { return m_watchdogPeriodMs; }
  // Below 1 counts as 1; read at each acceptance.
  void SetMaxConnections(size_t count) { m_maxConnections = count > 0 ? count : 1; }
  size_t GetMaxConnections() const { return m_maxConnections; }
  void SetAcceptRetryDelay(int milliseconds) { m_acceptRetryDelayMs = milliseconds; }

  // The path prefixes it serves, named to LocalLoopbackServers while it
  // listens (so that a media URL from a page may reach them); "/" unless
  // set. Before Start.
  void SetServedPaths(std::vector<std::string> prefixes);

  bool IsStarted() const;
  // The bound address with the port actually assigned; empty when stopped.
  SockAddr GetListenAddress() const;

  // Channel side, proxy thread.
  int ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                     SmartPointer<HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<HttpProxyContentHandler>* contentHandler);
  std::vector<ProxySocketStream::ProxySetting> OnQueryProxySettings(const std::string& url);
  void OnNeedProxyAuthentication(const std::vector<ProxySocketStream::ProxyAuthRequest>& requests);
  void OnNeedProxyLogMsg(const std::string& type, const std::string& message);
  void OnChannelShutdown(const SmartPointer<HttpProxyChannel>& channel);
  void OnSocketListenCallback(SocketStream* accepted, long result);

  // 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
  static bool IsLoopbackAddress(const SockAddr& address);
  // The shared proxy thread, made and started on first use.
  static SocketThread* GetThread();
  // Stops and forgets the shared thread; only once no proxy is alive.
  static void ResetThreadForTesting();

  // What a channel is doing, read on the proxy thread for tests.
  struct ChannelStats {
    int state = 0;
    uint64_t contentReceived = 0;
    uint64_t contentQueued = 0;
    uint64_t waitingBytes = 0;
    uint64_t backPressurePauses = 0;
    // Bytes held in the buffer budget, times it found no room, and whether
    // it is waiting for room now.
    uint64_t budgetHeld = 0;
    uint64_t budgetWaits = 0;
    bool waitingForBudget = false;
  };
  std::vector<ChannelStats> GetChannelStatsForTesting();
  // Accepts that failed for want of descriptors.
  uint64_t GetAcceptFailureCountForTesting();
  // Runs between Stop and the new listen of a Restart, with the old port.
  void SetRestartHookForTesting(Callback<void(unsigned short)> hook) {
    m_restartHook = std::move(hook);
  }

 protected:
  HttpProxy();
  ~HttpProxy() override;

 private:
  bool StartOnThread(const SockAddr& address);
  void DoStop();
  bool DoRestart();
  void DoCancelTasks();
  void ShutdownChannels();

  HttpProxyDelegate* m_delegate = nullptr;
  mutable Lock m_lock;
  bool m_started GUARDED_BY(m_lock) = false;
  SockAddr m_listenAddress GUARDED_BY(m_lock);
  std::vector<std::string> m_servedPaths GUARDED_BY(m_lock) = {"/"};
  // Proxy thread only from here on.
  SmartPointer<SocketStream> m_listener;
  std::atomic<int> m_connectTimeoutMs{kDefaultConnectTimeoutMs};
  std::atomic<int> m_watchdogPeriodMs{kDefaultWatchdogPeriodMs};
  std::vector<SmartPointer<HttpProxyRequestHandler>> m_requestHandlers;
  std::set<SmartPointer<HttpProxyChannel>> m_channels;
  HttpAcceptBackoff m_acceptBackoff{"HttpProxy"};
  std::atomic<size_t> m_maxConnections{kDefaultMaxConnections};
  std::atomic<int> m_acceptRetryDelayMs{HttpAcceptBackoff::kDefaultRetryDelayMs};
  SmartPointer<HttpProxy> m_self;
  Callback<void(unsigned short)> m_restartHook;
};

}  // namespace quorvex
