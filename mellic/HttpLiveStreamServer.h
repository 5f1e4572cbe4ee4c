#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/HttpHeader.h"
#include "base/SmartPointer.h"
#include "base/SockAddr.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyLiveStreamRequestHandler.h"
#include "mellic/HttpServer.h"

namespace quorvex {

// Serves one playlist ("<resource>/index.m3u8") or one finished segment
// file of a live-stream resource, whole or as a byte range. HTTP server
// thread only; counted, held by its channel. A playlist request waits until
// the resource's first segment is closed or its conversion has ended.
class HttpLiveStreamContentHandler : public HttpServerContentHandler {
 public:
  enum Kind { kNothing = 0, kPlaylist = 1, kSegment = 2 };

  HttpLiveStreamContentHandler() = default;

  int WriteRequestHeader(const HttpRequestHeader& request, HttpResponseHeader& response) override;
  void ReadResponseContent(char* buffer, unsigned long size, unsigned long* length, ResponseResultType* result,
                           Closure done) override;

 private:
  ~HttpLiveStreamContentHandler() override;

  int m_kind = kNothing;
  std::string m_playlistText;
  size_t m_textOffset = 0;
  FILE* m_file = nullptr;
  uint64_t m_bytesLeft = 0;
};

// Takes requests whose first path component names a known resource.
// HTTP server thread only; counted, held by the server's chain.
class HttpLiveStreamRequestHandler : public HttpServerRequestHandler {
 public:
  int ProcessRequest(SocketStream* stream, HttpRequestHeader& request,
                     SmartPointer<HttpServerContentHandler>* contentHandler) override;
};

// The process-wide live-stream server: a local proxy that turns a video's
// local media URL into a conversion and a redirect to its playlist, the
// HTTP server that serves playlists and segments, and the seekable video
// proxy both lean on.
//
// Threads: Instance, PrepareLiveStreamVideoURL and the setters on the
// owner's thread; PrepareResourceIndexURL, RestoreProbeData and
// SeekToInMilliSecond on the proxy thread. A mutex guards the fields and is
// never held while a proxy or server starts or stops. Ownership: one
// instance, made on first use and kept to process exit; its proxy and
// server live as long, unless a test resets it.
class HttpLiveStreamServer : public SmartObjectBase {
 public:
  static constexpr int kDefaultConnectTimeoutMs = 16000;

  static SmartPointer<HttpLiveStreamServer> Instance();

  void Start();
  std::string PrepareLiveStreamVideoURL(const std::string& url, const std::string& cookie,
                                        const std::string& extraHeaders);
  std::string PrepareResourceIndexURL(const std::string& name);
  void SetFallbackServer(const SockAddr& server, unsigned threshold);
  void SetConnectTimeout(int milliseconds);
  void Restart();
  void CancelTasks();
  void RestoreProbeData(const uint8_t* data, unsigned length);
  void SeekToInMilliSecond(int64_t milliseconds);

  // The ports listened on; 0 before Start.
  unsigned short GetProxyPort() const;
  unsigned short GetServerPort() const;

  // Stops the proxy and the server and lets them go, so that the shared
  // socket threads they hold can end; the next Start makes new ones. The
  // settings stay. Owner's thread.
  void ResetForTesting();

 private:
  HttpLiveStreamServer() = default;

  mutable std::mutex m_mutex;
  SmartPointer<HttpServer> m_server;
  SmartPointer<HttpProxy> m_proxy;
  SockAddr m_fallbackServer;
  unsigned m_fallbackThreshold = 0;
  int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
  SmartPointer<HttpProxyLiveStreamRequestHandler> m_requestHandler;
};

}  // namespace quorvex
