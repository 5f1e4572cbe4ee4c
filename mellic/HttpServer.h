#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "mellic/HttpBufferBudget.h"
#include "mellic/HttpConnectionLimits.h"

namespace quorvex {

class HttpServer;

// What a server's channels reach it through during one listening period:
// its socket thread, to post their steps, and the server itself. The
// server closes it on that thread when it stops listening; from then on a
// post is refused (the closure is destroyed unrun, on the posting thread)
// and Server() is null, so nothing a channel does afterwards reaches the
// server or queues work on a thread that may have ended. A channel's
// completions that a content handler runs late therefore never keep the
// server, or its thread, going.
//
// Threads: Post and PostDelayed from any thread (under m_lock); Server and
// Close on the socket thread (checked). Ownership: counted; held by the
// server while it listens and by each channel it accepted then.
class HttpServerLink : public SmartObjectBase {
 public:
  HttpServerLink(HttpServer* server, const SmartPointer<SocketThread>& thread);

  // False once closed (the closure is destroyed unrun).
  bool Post(Closure closure) { return PostDelayed(std::move(closure), 0); }
  bool PostDelayed(Closure closure, uint32_t delayMs);
  // The server; null once it stopped listening.
  HttpServer* Server() const;
  void Close();

 private:
  // Kept for the thread checks only.
  SocketThread* const m_socketThread;
  mutable Lock m_lock;
  SmartPointer<SocketThread> m_thread GUARDED_BY(m_lock);
  // Socket thread only.
  HttpServer* m_server;
};

// Produces the answer to one request of an HttpServer. Called on the
// server's socket thread by the one channel that holds it (the channel owns
// a reference and drops it when it shuts down); the done closure of
// ReadResponseContent may be run on any thread.
class HttpServerContentHandler : public SmartObjectBase {
 public:
  // What WriteRequestHeader and WriteRequestContent answer. With
  // kResponsePending the answer is not known yet: see WaitForResponse.
  enum RequestResult { kClose = 0, kWantContent = 1, kResponseReady = 2, kResponsePending = 3 };
  enum ResponseResultType { kResponseFailure = 0, kResponseData = 1, kResponseEnd = 2 };

  virtual int WriteRequestHeader(const HttpRequestHeader& request, HttpResponseHeader& response) = 0;
  // One block of request body bytes.
  virtual int WriteRequestContent(const char* data, unsigned long length, HttpResponseHeader& response) {
    (void)data;
    (void)length;
    (void)response;
    return kClose;
  }
  // After kResponsePending from WriteRequestHeader: runs ready once, on any
  // thread, when asking again would answer; the channel then calls
  // WriteRequestHeader again on its thread (unless it has shut down).
  virtual void WaitForResponse(Closure ready) { ready(); }
  // Fills up to size bytes of the body into buffer, stores the count and the
  // result, then runs done exactly once (now or later). With kResponseEnd
  // the bytes of that call are not sent.
  virtual void ReadResponseContent(char* buffer, unsigned long size, unsigned long* length,
                                   ResponseResultType* result, Closure done) = 0;
};

// Chooses the content handler of a request; socket thread only.
class HttpServerRequestHandler : public SmartObjectBase {
 public:
  // 1: taken, and *contentHandler is set. Anything else passes the request
  // on to the next handler.
  virtual int ProcessRequest(SocketStream* stream, HttpRequestHeader& request,
                             SmartPointer<HttpServerContentHandler>* contentHandler) = 0;
};

// One accepted connection of an HttpServer: reads one request head (and
// body when the handler wants it), sends the response head and streams the
// body, then closes. No keep-alive. What it buffers is held in the process's
// HttpBufferBudget: without room it stops reading the request, or stops
// asking the handler for the body, until bytes come back. A connection
// without progress (a byte moved either way, or the handler's answer) for
// the server's idle time-out is closed; time spent waiting for its handler
// does not count.
//
// Threads: the server's socket thread only (checked by m_sequence, bound
// where the server's accept makes it); the done closure it gives
// ReadResponseContent may run on any thread and posts back through the
// server's link. Ownership: counted; held by the server's channel set and
// by every pending step, and gone once shut down and those are released, on
// whichever thread lets go last (a content handler may hold the done closure
// on its own). It does not hold its server: it reaches it through the link,
// which the server closes when it stops, after shutting its channels down.
class HttpServerChannel : public SmartObjectBase {
 public:
  // Requests heads larger than this are refused by closing the connection.
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr unsigned kReceiveBufferSize = 4096;
  static constexpr unsigned kResponseBufferSize = 65536;

  enum State {
    kBuilding = 0,
    kReadingHead = 1,
    kReadingContent = 2,
    kSendingHead = 3,
    kSendingBody = 4,
    kBodyComplete = 5,
    kShutDown = 6,
  };

  static SmartPointer<HttpServerChannel> Create(const SmartPointer<HttpServerLink>& link,
                                                const SmartPointer<SocketStream>& stream, int idleTimeoutMs);
  void Shutdown();
  int GetState() const {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    return m_state;
  }
  // Waiting for the client's request (not for its handler's answer): the
  // server may close it to make room.
  bool IsIdle() const {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    return (m_state == kReadingHead || m_state == kReadingContent) && !m_responseWait.IsPending();
  }
  int64_t GetLastProgressMs() const {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    return m_lastProgressMs;
  }
  uint64_t GetSerial() const { return m_serial; }

 private:
  HttpServerChannel(const SmartPointer<HttpServerLink>& link, const SmartPointer<SocketStream>& stream,
                    int idleTimeoutMs);
  ~HttpServerChannel() override;

  using Resume = void (HttpServerChannel::*)();
  // Sets reservation to bytes; without room the channel waits and resume
  // runs once there may be some (a channel whose bytes could never fit
  // closes). True when held.
  bool Reserve(HttpBufferBudget::Reservation& reservation, uint64_t bytes, Resume resume);
  void OnProgress();
  void ScheduleIdleCheck(int64_t delayMs);
  void OnIdleCheck();

  using Step = void (HttpServerChannel::*)(SocketStream*, long);
  SocketStreamCallback NewCallback(Step step);
  void PostStep(Step step, long result);
  // Acts on a transfer's first result: pending waits, a count is posted to
  // step, anything else shuts down.
  void Continue(long result, Step step);

  void ReadRequestHeader();
  void OnReadRequestHeaderDone(SocketStream*, long count);
  void ReadRequestContent();
  void OnReadRequestContentDone(SocketStream*, long count);
  void ProcessRequest();
  void ActOn(int result);
  void SendResponseHead();
  void OnSendResponseHeadDone(SocketStream*, long count);
  void ReadResponseContent();
  void GetResponseContentDone();
  void SendResponseBody();
  void OnSendResponseBodyDone(SocketStream*, long count);

  const SmartPointer<HttpServerLink> m_link;
  SmartPointer<SocketStream> m_stream;
  int m_state = kBuilding;
  char* m_receiveBuffer = nullptr;
  std::string m_headText;
  HttpRequestHeader m_request;
  HttpResponseHeader m_response;
  std::string m_requestContent;
  SmartPointer<HttpServerContentHandler> m_contentHandler;
  std::string m_responseHeadText;
  size_t m_responseHeadSent = 0;
  HttpServerContentHandler::ResponseResultType m_responseResult = HttpServerContentHandler::kResponseFailure;
  // The asking again after kResponsePending; its hold on the channel goes
  // at shutdown.
  PendingClosure m_responseWait;
  char* m_responseBuffer = nullptr;
  unsigned long m_responseInBuffer = 0;
  unsigned long m_responseSent = 0;

  const uint64_t m_serial;
  const int m_idleTimeoutMs;
  int64_t m_lastProgressMs = 0;
  // A ReadResponseContent call has not come back yet.
  bool m_awaitingContent = false;
  PendingClosure m_idleCheck;
  // The request's bytes (head, body block), given back at shutdown; the
  // response head and body buffer, given back with the buffer.
  HttpBufferBudget::Reservation m_requestBudget;
  HttpBufferBudget::Reservation m_responseBudget;
  // The step to run again once the budget has room; cancelled when another
  // reservation succeeds or the channel shuts down.
  CancelableClosure m_budgetResume;
  QV_SEQUENCE_CHECKER(m_sequence);
};

// A small HTTP/1.x server inside the process that answers only from its
// request handlers. It listens on 127.0.0.1 (a port the system picks) and
// refuses peers that are not loopback.
//
// Threads: listener and channels live on one socket thread: the one given
// at creation, or the process-wide "HttpServer" thread shared by every
// server made without one (made by the first, stopped when the last dies;
// when the last dies on that thread, the next Create or the process's exit
// waits for the thread's end).
// Create, AddRequestHandler (before Start), Start and Stop on the owner's
// thread (Start and Stop wait for the socket thread, so not while that
// thread waits for the caller); Restart and CancelTasks from any thread
// (off the socket thread they are posted and answer at once, and run
// nothing once the server stopped); the setters from any thread, read as
// each connection is accepted.
// Ownership: counted; a listening server holds a reference to itself until
// Stop. Nothing on the socket thread holds it otherwise: its channels reach
// it through its link and posted work binds it weakly, so once Stop has
// returned the server dies where its owner lets go of it, and the last
// server of the shared thread ends that thread there, before the release
// returns.
//
// At most GetMaxConnections() connections are open: a new one at the cap
// closes the one idle longest (waiting for its request), or is refused
// when none is idle. An accept that fails for want of descriptors pauses
// the listener for the retry delay instead of polling it again at once.
class HttpServer : public SmartObjectBase, public WeakReceiver {
 public:
  // Far above what a local player opens (a browser opens at most six
  // connections to one host), while keeping a flood's descriptors and
  // memory small.
  static constexpr size_t kDefaultMaxConnections = 128;
  // Long enough for a paused player that stops reading for a while; the
  // same as the proxy's watchdog.
  static constexpr int kDefaultIdleTimeoutMs = 120000;

  static SmartPointer<HttpServer> Create(SocketThread* thread);

  // Below 1 counts as 1.
  void SetMaxConnections(size_t count) { m_maxConnections = count > 0 ? count : 1; }
  size_t GetMaxConnections() const { return m_maxConnections; }
  // Below 1 ms counts as the default.
  void SetIdleTimeout(int milliseconds) {
    m_idleTimeoutMs = milliseconds > 0 ? milliseconds : kDefaultIdleTimeoutMs;
  }
  int GetIdleTimeout() const { return m_idleTimeoutMs; }
  void SetAcceptRetryDelay(int milliseconds) { m_acceptRetryDelayMs = milliseconds; }

  void AddRequestHandler(const SmartPointer<HttpServerRequestHandler>& handler);

  bool Start();
  // False when not listening.
  bool Restart();
  bool Stop();
  // Ends every open connection; the listener stays.
  void CancelTasks();

  bool IsListening() const;
  // The address the listener got; port 0 while stopped.
  SockAddr GetLocalAddress() const;
  SocketThread* GetThread() const { return m_thread.get(); }

  // Channel side, socket thread, while listening.
  bool ProcessRequest(SocketStream* stream, HttpRequestHeader& request,
                      SmartPointer<HttpServerContentHandler>* contentHandler);
  void OnChannelShutdown(const SmartPointer<HttpServerChannel>& channel);
  void OnSocketListenCallback(SocketStream* accepted, long result);

  // The shared thread while any server uses it, else null.
  static SmartPointer<SocketThread> GetSharedThreadForTesting();
  size_t GetChannelCountForTesting();
  // Accepts that failed for want of descriptors.
  uint64_t GetAcceptFailureCountForTesting();

 private:
  HttpServer(const SmartPointer<SocketThread>& thread, bool shared);
  ~HttpServer() override;

  bool StartOnThread(const SockAddr& address);
  void DoStop();
  bool DoRestart();
  void DoCancelTasks();
  void ShutdownChannels();

  const SmartPointer<SocketThread> m_thread;
  const bool m_sharedThread;
  mutable Lock m_lock;
  int m_state GUARDED_BY(m_lock) = 0;
  SockAddr m_bindAddress GUARDED_BY(m_lock);
  SockAddr m_localAddress GUARDED_BY(m_lock);
  // Socket thread only from here on.
  SmartPointer<SocketStream> m_listener;
  // The current listening period's; closed when it ends.
  SmartPointer<HttpServerLink> m_link;
  std::vector<SmartPointer<HttpServerRequestHandler>> m_requestHandlers;
  std::set<SmartPointer<HttpServerChannel>> m_channels;
  HttpAcceptBackoff m_acceptBackoff{"HttpServer"};
  SmartPointer<HttpServer> m_self;
  std::atomic<size_t> m_maxConnections{kDefaultMaxConnections};
  std::atomic<int> m_idleTimeoutMs{kDefaultIdleTimeoutMs};
  std::atomic<int> m_acceptRetryDelayMs{HttpAcceptBackoff::kDefaultRetryDelayMs};
};

}  // namespace quorvex
