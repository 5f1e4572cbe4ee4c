#pragma once

#include <cstdint>
#include <string>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

// What a fetcher reports about a request. Implementations are not deleted
// through this interface.
class BrowserProxyServerDelegate {
 public:
  virtual void OnProxyBeginResponse(long long /*id*/) {}
  // The response's raw bytes as they arrive, the head first.
  virtual void OnProxySendResponse(long long id, const char* data, unsigned long length) = 0;
  // code: 0 the response is complete, -1 the fetch failed.
  virtual void OnProxyEndResponse(long long id, int code) = 0;
  // Bytes of reports passed on that have not left the device yet (what the
  // session has queued for the server); the fetcher reads no response bytes
  // while this is above its budget. Called on the fetcher thread.
  virtual uint64_t GetQueuedResponseBytes() { return 0; }

 protected:
  ~BrowserProxyServerDelegate() = default;
};

// The device-side fetcher the rendering server has fetch HTTP resources:
// one plain TCP connection per request, the request bytes written as given,
// the response relayed unchanged until its end.
class BrowserProxyServer : public SmartObjectBase {
 public:
  // False for a null delegate or when one is set already.
  virtual bool Initialize(BrowserProxyServerDelegate* delegate) = 0;
  // Silences the fetcher: no report follows once it returns.
  virtual void Shutdown() = 0;
  virtual bool BeginRequest(long long id, const std::string& protocol, const std::string& host, int port) = 0;
  virtual bool SendRequest(long long id, const char* data, unsigned long length) = 0;
  // code 0: the request is complete, read the response; other codes abort.
  virtual bool EndRequest(long long id, int code) = 0;

 protected:
  ~BrowserProxyServer() override = default;
};

}  // namespace quorvex
