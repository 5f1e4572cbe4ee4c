#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "base/thread/Lock.h"
#include "mellic/HttpProxyFallbackRoutingHandler.h"

namespace quorvex {

// Local media URLs: the encoder (BuildURL) turns a remote media URL with the
// page's cookie text, extra header lines and a forced-fallback flag into a
// URL on a local proxy, and the request handler turns a request for such a
// URL back into the upstream request.
//
// Direct form: "http://<host>:<port>/watch=<authority><path>?<params>", the
// upstream parameters as written, then "__cookie__", "__extraHeaders__"
// (percent-encoded), "__forceFallback__=1" and "__secure__=1" as they apply.
// A direct form longer than kMaxDirectLength is stored in a process-wide
// table and handed out as "http://<host>:<port>/watch_encodedUrl?key=<n>".
// Keys are never reused while the process lives; the table keeps the newest
// kStoredUrls entries, and a key that is not (or no longer) there is
// answered with 404, so an old URL never leads to another page's media.
//
// Threads: BuildURL on any thread; the table has its own lock. The setters
// on the owner's thread; ProcessRequest on the proxy thread. Ownership:
// counted; held by its proxy's chain and by the front end that made it.
class HttpProxyRewriteUrlRequestHandler : public HttpProxyFallbackRoutingHandler {
 public:
  static constexpr size_t kMaxDirectLength = 200;
  static constexpr size_t kStoredUrls = 100;

  static SmartPointer<HttpProxyRewriteUrlRequestHandler> Create();

  // The path prefixes of the URLs BuildURL makes ("/watch=",
  // "/watch_encodedUrl").
  static std::vector<std::string> ServedPathPrefixes();

  // The URL unchanged unless its scheme is exactly "http" or "https".
  static std::string BuildURL(const std::string& host, unsigned short port, const std::string& url,
                              const std::string& cookie, const std::string& extraHeaders, bool forceFallback);

  // The URL with the values of the cookie and extra-header markers replaced
  // by "redacted", for log lines.
  static std::string RedactURL(const std::string& url);

  int ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                     SmartPointer<HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<HttpProxyContentHandler>* contentHandler) override;

  // How many long URLs the table holds now.
  static size_t StoredUrlCountForTesting();

 protected:
  HttpProxyRewriteUrlRequestHandler(const SockAddr& fallbackServer, unsigned minContentLength);
};

}  // namespace quorvex
