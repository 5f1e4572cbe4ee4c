#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/system/FileSystem.h"

namespace quorvex {

class URLFetcher;

// Receives the end of an asynchronous fetch, on the main thread. Implementers
// are owned through their other bases.
// A form body ("application/x-www-form-urlencoded"): each name and value
// percent-encoded, joined by "=", pairs joined by "&", in the map's order.
std::string EncodeHttpPostForm(const std::map<std::string, std::string>& form);

class URLFetcherCallback {
 public:
  virtual void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) = 0;

 protected:
  ~URLFetcherCallback() = default;
};

// One-shot HTTP(S) request. Configure, then Start (blocking, never on the main
// thread) or AsyncStart (answer on the main thread), then read the results.
// Failures are reported as SocketErrorCode values through GetErrorCode.
class URLFetcher : public SmartObjectBase {
 public:
  struct HttpHeader {
    std::string field;
    std::string value;
  };

  // The response body a fetcher keeps unless told otherwise.
  static constexpr uint64_t kDefaultMaxResponseSize = 64ull << 20;

  static SmartPointer<URLFetcher> Create(const std::string& url);

  // Empty restores the automatic choice (GET, or POST with form fields).
  virtual void SetMethod(const std::string& method) = 0;
  // Adds or replaces a form field; any field makes the request a form POST.
  virtual bool AddHttpPostForm(const std::string& key, const std::string& value) = 0;
  // Re-encodes a body that declares a character set as UTF-8.
  virtual bool EnableUTF8TextConvertsion(bool enable) = 0;
  // False stops at the first redirect answer and reports it. A redirect
  // from https to http is never followed: the fetch fails with ERR_SECURITY.
  virtual void EnableRedirect(bool enable) = 0;
  // The largest response body kept; a longer one fails the fetch with
  // ERR_FAILED and no content.
  virtual void SetMaxResponseSize(uint64_t bytes) = 0;
  // The name the server is known by: the "Host" header on plain HTTP, the
  // first name the certificate may match on HTTPS.
  virtual void SetHostname(const std::string& hostname) = 0;
  // One more name the certificate may match (used only with SetHostname).
  virtual void AddValidCertificateHostname(const std::string& hostname) = 0;
  // A DER certificate that becomes the only trust anchor.
  virtual bool SetCACertificateFile(const FileSystem::PathString& path) = 0;
  // Replaces the extra headers; applied in order after the automatic ones.
  virtual void SetExtraHttpHeaders(const std::vector<HttpHeader>& headers) = 0;

  // Blocks until the answer or the time-out; returns the response content.
  virtual const std::string& Start() = 0;
  // False (nothing started) while an asynchronous run is active. The
  // callback may be null.
  virtual bool AsyncStart(URLFetcherCallback* callback) = 0;
  // Abandons the asynchronous run; its callback is not called after this
  // returns. The callback runs on the main thread without the fetcher's lock;
  // a cancel from another thread waits for a callback already running, so it
  // must not hold a lock that callback takes.
  virtual void AsyncCancel() = 0;

  virtual bool IsError() = 0;
  virtual bool IsTimeout() = 0;
  virtual long GetErrorCode() = 0;
  virtual const std::string& GetErrorText() = 0;
  virtual const std::string& GetResponseContent() = 0;
  // The character-set name the response declared, or "UTF-8" after a
  // conversion.
  virtual const std::string& GetResponseMIMEType() = 0;
  virtual void SetConnectTimeoutMS(long ms) = 0;
  virtual void SetTimeoutMS(long ms) = 0;
  virtual long GetLastHTTPStatuCode() = 0;
  virtual std::string GetRequestURL() = 0;
};

}  // namespace quorvex
