#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/DestinationPolicy.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "client/browser/BrowserProxyServer.h"

namespace quorvex {

// Limits of one fetcher; the defaults are beyond what an honest server asks.
struct BrowserProxyServerSettings {
  // Name lookup and connect together.
  int connectTimeoutMs = 30000;
  // A response that sends nothing for this long fails.
  int idleTimeoutMs = 120000;
  // A response head (status line and header lines) larger than this fails.
  size_t maxHeadBytes = 64 * 1024;
  // A response body larger than this fails.
  int64_t maxBodyBytes = int64_t{1} << 30;
  // Request bytes waiting to be written: while connecting, and behind a
  // write the origin has not taken yet.
  size_t maxPendingRequestBytes = 64 * 1024 * 1024;
  // A request under way longer than this fails, however its origin trickles
  // bytes (name lookup, connect, request and response together).
  int maxRequestMs = 300000;
  // Response bytes the session may hold queued for the server, over all
  // requests: no request reads more from its origin while the queue (and
  // the reads under way) would pass it, and reading goes on once it drains.
  uint64_t maxQueuedResponseBytes = 32ull << 20;
  // Requests under way at once; more are refused.
  size_t maxActiveRequests = 256;
  // Private-range destinations for every host, not only the device's local
  // list.
  bool allowPrivateAddresses = false;
  // Loopback destinations (tests and the bundled run only).
  bool allowLoopback = false;
};

// The fetcher: each request resolves its host, checks the destination,
// connects, writes the request bytes in order (those that arrive while it
// connects, and a completion, are applied once connected), reads the
// response head and relays the response as it arrives until its end by
// length, chunking, the peer's orderly close or a head without a body; it
// then closes and leaves the table. Reads are granted from one budget over
// all requests against what the delegate still has queued: a request that
// finds no room waits in line, and the line is served as reads return their
// grants and, while anyone waits, every kQueuePollMs as the queue drains.
//
// Threads: Initialize, BeginRequest, SendRequest and EndRequest from any
// thread (the lock guards only the table and the delegate); every request
// step, connection and delegate report runs on the process-wide
// "BrowserProxyServer" socket thread. Shutdown from any thread: when it
// returns no report is under way or follows (off the fetcher thread it waits
// for that thread, so the delegate must never wait for Shutdown's caller).
// Ownership: reference counted; Initialize takes a reference on the fetcher
// that Shutdown gives back, and every request under way holds one until it
// ends. The delegate is not owned.
class BrowserProxyServerImpl : public BrowserProxyServer {
 public:
  // The destination policy the device shares with every connection a
  // server names (base/net/DestinationPolicy.h).
  using Destination = ::quorvex::Destination;

  // How often requests waiting for room look at the delegate's queue again.
  static constexpr int kQueuePollMs = 20;
  // A read smaller than this is not granted: the request waits instead.
  static constexpr size_t kMinGrantedRead = 16 * 1024;

  static SmartPointer<BrowserProxyServerImpl> Create(const BrowserProxyServerSettings& settings = {});
  // The process-wide fetcher thread, started on first use and never stopped.
  static SocketThread* GetSocketThread();

  // What the fetcher makes of a resolved destination: private ranges pass
  // only when localHost (the host is on the device's local list) or the
  // settings allow them.
  static Destination CheckDestination(const SockAddr& address, bool localHost,
                                      const BrowserProxyServerSettings& settings);
  static const char* DestinationName(Destination destination) { return ::quorvex::DestinationName(destination); }

  bool Initialize(BrowserProxyServerDelegate* delegate) override;
  void Shutdown() override;
  bool BeginRequest(long long id, const std::string& protocol, const std::string& host, int port) override;
  bool SendRequest(long long id, const char* data, unsigned long length) override;
  bool EndRequest(long long id, int code) override;

  size_t GetRequestCountForTesting() const;
  // Requests waiting for room in the budget, and how often one had to;
  // read on the fetcher thread. Not from the fetcher thread.
  size_t GetWaitingCountForTesting() const;
  uint64_t GetWaitsForTesting() const;
  // The request's state, read on the fetcher thread; -1 when it is not in
  // the table. Not from the fetcher thread.
  int GetRequestStateForTesting(long long id) const;

 private:
  class Request;
  friend class Request;

  explicit BrowserProxyServerImpl(const BrowserProxyServerSettings& settings);
  ~BrowserProxyServerImpl() override;

  SmartPointer<Request> FindRequest(long long id) const;
  // Takes the request out of the table if it is still there under its id.
  void RemoveRequest(long long id, const Request* request);
  void ReportData(long long id, const char* data, size_t length);
  void ReportEnd(long long id, int code);
  // Fetcher thread. The bytes the request may read now, at most wanted;
  // 0 when there is no room, and the request then waits in line until
  // ResumeRead is called on it.
  size_t GrantRead(Request* request, size_t wanted);
  // A granted read has completed.
  void ReturnRead(size_t granted);
  // The request no longer waits (it ended).
  void ForgetWaiting(const Request* request);
  // Serves the line while there is room; keeps the poll going while anyone
  // waits.
  void ServeWaiting();
  uint64_t QueuedResponseBytes();
  // The value of a fetcher-thread field, read there.
  template <class T>
  T ReadOnFetcherThread(const T& field) const;

  const BrowserProxyServerSettings m_settings;
  const SmartPointer<SocketThread> m_thread;
  mutable Lock m_lock;
  BrowserProxyServerDelegate* m_delegate GUARDED_BY(m_lock) = nullptr;
  SmartPointer<BrowserProxyServerImpl> m_self GUARDED_BY(m_lock);
  std::map<long long, SmartPointer<Request>> m_requests GUARDED_BY(m_lock);
  // Fetcher thread only: the bytes of reads under way, the requests waiting
  // for room in order, the poll that serves them, and how often one waited.
  uint64_t m_readsGranted = 0;
  std::deque<SmartPointer<Request>> m_waiting;
  PendingClosure m_poll;
  uint64_t m_waits = 0;
};

}  // namespace quorvex
