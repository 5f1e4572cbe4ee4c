#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"

namespace quorvex {

// A local media URL handler that also applies a seek marker, "&__begin="
// and a time in milliseconds appended to the URL: the upstream request asks
// for the byte range from the key frame nearest that time in this video's
// seek table (or, for a service that takes the time as its "begin"
// parameter, carries it there), and the live-stream conversion keyed by the
// same local URL learns where it starts.
// Proxy thread only; counted, held by the seek proxy's chain.
class HttpProxySeekStreamRequestHandler : public HttpProxyRewriteUrlRequestHandler {
 public:
  static SmartPointer<HttpProxySeekStreamRequestHandler> Create();
  static SmartPointer<HttpProxySeekStreamRequestHandler> CreateWithFallbackServer(const SockAddr& server,
                                                                                  unsigned minContentLength);

  static std::string EncodeVideoSeekURL(const std::string& url, long long milliseconds);
  // False without a marker. The last marker counts; the parameters after
  // its value stay in the clean URL.
  static bool DecodeVideoSeekURL(const std::string& url, std::string* cleanUrl, long long* milliseconds);

  int ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                     SmartPointer<HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<HttpProxyContentHandler>* contentHandler) override;

 private:
  HttpProxySeekStreamRequestHandler(const SockAddr& server, unsigned minContentLength)
      : HttpProxyRewriteUrlRequestHandler(server, minContentLength) {}
};

// The process-wide seekable-video proxy: a local proxy with one seek
// handler. What a conversion learnt for seeks in its video lives in that
// conversion's resource (HttpLiveStreamStorage), keyed by the video.
//
// Threads: Start and the setters from the owner's thread; the settings and
// the "begin" domains are guarded by one mutex, which the proxy thread takes
// to read the domains. Ownership: one instance, made on first use, kept to
// process exit.
class HttpProxySeekStream {
 public:
  static constexpr int kDefaultConnectTimeoutMs = 16000;

  static HttpProxySeekStream* Instance();

  void Start();
  void Restart();
  // Ends every open connection; the listener stays. Any thread.
  void CancelTasks();
  void SetFallbackServer(const SockAddr& server, unsigned minContentLength);
  void SetConnectTimeout(int milliseconds);
  SockAddr GetBindAddr() const;

  // The service that takes the seek time as its "begin" parameter: matched
  // by its main domain in the request path or Host, its video-delivery
  // domain in Host, or its image domain in Referer. Empty texts never match.
  void SetBeginParameterDomains(const std::string& main, const std::string& delivery, const std::string& image);
  bool UsesBeginParameter(const HttpRequestHeader& request) const;

  // Forgets the proxy and the settings; tests only, with no request running.
  void ResetForTesting();

 private:
  HttpProxySeekStream() = default;

  mutable std::mutex m_mutex;
  SmartPointer<HttpProxy> m_proxy;
  SockAddr m_fallbackServer;
  unsigned m_minContentLength = 0;
  int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
  std::string m_mainDomain;
  std::string m_deliveryDomain;
  std::string m_imageDomain;
};

}  // namespace quorvex
