#pragma once

#include <vector>

#include "app/RepProxy.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "client/browser/BrowserProxyServer.h"
#include "protocol/RepObject.h"

namespace quorvex {

// The browser client's road between the server's request channels and the
// device's fetcher: the requests of every server-role channel go to the
// fetcher, and its reports go back over the newest channel. A request the
// fetcher refuses at its begin is answered with an end of -1 at once.
//
// Threads: AddServerChannel from any thread; the channel callbacks arrive on
// the session's socket thread and the fetcher's reports on its own thread;
// the newest channel is guarded by m_lock and used outside it. Ownership:
// owned by its creator; the destructor silences the fetcher (waiting for a
// report under way) and deletes the channels it wrapped, after which no
// callback reaches it.
class BrowserProxyRelay final : public RepProxyCallback, public BrowserProxyServerDelegate {
 public:
  // Initializes the fetcher with the relay as its delegate.
  explicit BrowserProxyRelay(SmartPointer<BrowserProxyServer> fetcher);
  ~BrowserProxyRelay();
  BrowserProxyRelay(const BrowserProxyRelay&) = delete;
  BrowserProxyRelay& operator=(const BrowserProxyRelay&) = delete;

  // Wraps a channel the server created; it becomes the newest.
  SmartPointer<RepProxy> AddServerChannel(SmartPointer<RepObject> object);

  // RepProxyCallback, the request side.
  void OnProxyBeginRequest(SmartPointer<RepProxy> channel, long long id, const std::string& protocol,
                           const std::string& host, int port) override;
  void OnProxyReceiveRequest(SmartPointer<RepProxy> channel, long long id, const std::string& data) override;
  void OnProxyEndRequest(SmartPointer<RepProxy> channel, long long id, int code) override;

  // BrowserProxyServerDelegate. The channel's response side shares its
  // names and stays as it is.
  using RepProxyCallback::OnProxyEndResponse;
  void OnProxySendResponse(long long id, const char* data, unsigned long length) override;
  void OnProxyEndResponse(long long id, int code) override;
  // What the newest channel's session still has queued to send.
  uint64_t GetQueuedResponseBytes() override;

 private:
  SmartPointer<RepProxy> Newest() const;

  const SmartPointer<BrowserProxyServer> m_fetcher;
  mutable Lock m_lock;
  std::vector<SmartPointer<RepProxy>> m_channels GUARDED_BY(m_lock);
};

}  // namespace quorvex
