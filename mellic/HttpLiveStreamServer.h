#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "mellic/HttpLiveStreamStorage.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyLiveStreamRequestHandler.h"
#include "mellic/HttpServer.h"

namespace quorvex {

// Serves one playlist ("<resource>/index.m3u8") or one finished segment
// file of a live-stream resource, whole or as a byte range. A playlist
// whose resource has neither a complete first segment nor an end yet is
// answered later (kResponsePending): once it has, or with 504 when the wait
// runs out; the server thread never blocks on it.
//
// Threads: the server's socket thread only (given at creation; the index
// waits come back to it), checked by m_sequence. Ownership: counted, held
// by its channel; what it posts is bound weakly and dropped when it goes.
class HttpLiveStreamContentHandler : public HttpServerContentHandler, public WeakReceiver {
 public:
  enum Kind { kNothing = 0, kPlaylist = 1, kSegment = 2 };
  static constexpr int kDefaultWaitTimeoutMs = 60000;

  explicit HttpLiveStreamContentHandler(const SmartPointer<SocketThread>& thread,
                                        int waitTimeoutMs = kDefaultWaitTimeoutMs);

  int WriteRequestHeader(const HttpRequestHeader& request, HttpResponseHeader& response) override;
  void WaitForResponse(Closure ready) override;
  void ReadResponseContent(char* buffer, unsigned long size, unsigned long* length, ResponseResultType* result,
                           Closure done) override;

 private:
  ~HttpLiveStreamContentHandler() override;
  void OnIndexReady();
  void OnWaitTimedOut();

  const SmartPointer<SocketThread> m_thread;
  const int m_waitTimeoutMs;
  int m_kind = kNothing;
  std::string m_playlistText;
  size_t m_textOffset = 0;
  FILE* m_file = nullptr;
  uint64_t m_bytesLeft = 0;
  // The resource whose index is waited for, the channel's ready closure and
  // the time-out.
  SmartPointer<HttpLiveStreamResource> m_waitingFor;
  Closure m_ready;
  PendingClosure m_timeout;
  bool m_timedOut = false;
  QV_SEQUENCE_CHECKER(m_sequence);
};

// Takes requests whose first path component names a known resource.
//
// Threads: ProcessRequest on the HTTP server's socket thread (checked by
// m_sequence, bound by the first request); SetWaitTimeout from any thread.
// Ownership: counted; held by the server's chain and by the live-stream
// server.
class HttpLiveStreamRequestHandler : public HttpServerRequestHandler {
 public:
  explicit HttpLiveStreamRequestHandler(int waitTimeoutMs = HttpLiveStreamContentHandler::kDefaultWaitTimeoutMs)
      : m_waitTimeoutMs(waitTimeoutMs) {
    QV_DETACH_FROM_SEQUENCE(m_sequence);
  }

  // How long a playlist request waits for its index; from the next request.
  void SetWaitTimeout(int milliseconds) { m_waitTimeoutMs.store(milliseconds); }
  int ProcessRequest(SocketStream* stream, HttpRequestHeader& request,
                     SmartPointer<HttpServerContentHandler>* contentHandler) override;

 private:
  std::atomic<int> m_waitTimeoutMs;
  QV_SEQUENCE_CHECKER(m_sequence);
};

// The process-wide live-stream server: a local proxy that turns a video's
// local media URL into a conversion and a redirect to its playlist, the
// HTTP server that serves playlists and segments, and the seekable video
// proxy both lean on. At most a set number of conversions run at once.
//
// Threads: Instance, PrepareLiveStreamVideoURL, Start, Stop and the setters
// on the owner's thread (Stop not on a packer thread, as it waits for
// them); PrepareResourceIndexURL on the proxy thread; CancelTasks on any. A mutex guards the fields and is
// never held while a proxy or server starts or stops. Ownership: one
// instance, made on first use and kept to process exit; its proxy and
// server live as long, or until Stop.
class HttpLiveStreamServer : public SmartObjectBase {
 public:
  static constexpr int kDefaultConnectTimeoutMs = 16000;
  // Conversions under way at once, counted from the request to the end of
  // its packer thread.
  static constexpr size_t kDefaultMaxConversions = 16;

  static SmartPointer<HttpLiveStreamServer> Instance();

  void Start();
  std::string PrepareLiveStreamVideoURL(const std::string& url, const std::string& cookie,
                                        const std::string& extraHeaders);
  std::string PrepareResourceIndexURL(const std::string& name);
  void SetFallbackServer(const SockAddr& server, unsigned threshold);
  void SetConnectTimeout(int milliseconds);
  // Beyond this many conversions a new video's request is refused (503).
  void SetMaxConversions(size_t count);
  // How long a playlist request waits for its first segment before 504.
  void SetPlaylistWaitTimeout(int milliseconds);
  void Restart();
  // Ends every open connection of the proxies and the server, and so every
  // conversion still receiving its source; the listeners stay.
  void CancelTasks();

  // The ports listened on; 0 before Start.
  unsigned short GetProxyPort() const;
  unsigned short GetServerPort() const;

  // Ends the connections, stops every conversion (waiting for its thread),
  // and lets the proxy and the server go, so that the shared socket threads
  // they hold can end; the next Start makes new ones. The settings stay.
  void Stop();

  size_t GetConversionCountForTesting() const;

 private:
  HttpLiveStreamServer();

  mutable std::mutex m_mutex;
  SmartPointer<HttpServer> m_server;
  SmartPointer<HttpProxy> m_proxy;
  SockAddr m_fallbackServer;
  unsigned m_fallbackThreshold = 0;
  int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
  int m_playlistWaitTimeoutMs = HttpLiveStreamContentHandler::kDefaultWaitTimeoutMs;
  const SmartPointer<LiveStreamConversions> m_conversions;
  SmartPointer<HttpLiveStreamRequestHandler> m_serverRequestHandler;
};

}  // namespace quorvex
