#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/RepProxy.h"
#include "base/memory/SmartPointer.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace talvo {

// What app code does with the responses to its requests. Every message is
// optional; request ids are the low 32 bits of the channel's ids. Called on
// the main thread, in the order the responses arrived.
class ZRRepProxyClientDelegate {
 public:
  // The methods a delegate answers: only these are sent, and the bytes of a
  // response nobody answers for are left unread.
  struct Answered {
    bool beginResponse = true;
    bool receiveResponse = true;
    bool endResponse = true;
  };

  virtual void OnProxyBeginResponse(int32_t /*requestId*/) {}
  virtual void OnProxyReceiveResponse(int32_t /*requestId*/, const platform::Bytes& /*data*/) {}
  // errCode 0 for a whole response.
  virtual void OnProxyEndResponse(int32_t /*requestId*/, int32_t /*errCode*/) {}
  // Asked once, when the client is made; all three by default.
  virtual Answered AnsweredMethods() const { return {}; }

 protected:
  ~ZRRepProxyClientDelegate() = default;
};

}  // namespace talvo

namespace quorvex {

// The request channel of one client: opens a client channel on the current
// session at first use (and again once that one was deleted), and relays
// the responses to the client's delegate on the main thread.
// Threads: GetProxy and destruction on the main thread (checked); the
// channel's events on its socket thread, or OnProxyDelete on the thread that
// deletes. Ownership: owned by its ZRRepProxyClient; destroying it deletes
// the channel, which returns only once no delivery is under way, so no
// event reaches a destroyed bridge and no response reaches the delegate
// after it (posted ones find the relay gone).
// Memory: response bytes queued for the main thread and not yet delivered
// are bounded per client (kMaxPendingBytes); a response that would go beyond
// loses its remaining bytes and ends with error kErrorResponseTooLarge.
// Delivered buffers are reused, up to 2 MiB of spares per client.
class ZRRepProxyClientBridge final : public RepProxyCallback {
 public:
  static constexpr uint64_t kMaxPendingBytes = 64ull << 20;
  static constexpr int32_t kErrorResponseTooLarge = -1;
  // Responses cut short at once and not yet ended; beyond it the bridge
  // relays nothing more (a server that opens so many oversized responses
  // without ending them gets no further hearing).
  static constexpr size_t kMaxCutResponses = 1024;

  // maxPendingBytes: the bound on bytes waiting for the main thread.
  explicit ZRRepProxyClientBridge(platform::Weak<talvo::ZRRepProxyClientDelegate> delegate,
                                  uint64_t maxPendingBytes = kMaxPendingBytes);
  ~ZRRepProxyClientBridge();
  ZRRepProxyClientBridge(const ZRRepProxyClientBridge&) = delete;
  ZRRepProxyClientBridge& operator=(const ZRRepProxyClientBridge&) = delete;

  // The channel to send on, made while a session exists; null without one.
  SmartPointer<RepProxy> GetProxy();

  void OnProxyBeginResponse(SmartPointer<RepProxy> channel, long long id) override;
  void OnProxyReceiveResponse(SmartPointer<RepProxy> channel, long long id, BlockStream::Iterator& data) override;
  void OnProxyEndResponse(SmartPointer<RepProxy> channel, long long id, int code) override;
  void OnProxyDelete() override;

 private:
  struct Relay;

  const std::shared_ptr<Relay> m_relay;
  const uint64_t m_maxPendingBytes;
  std::mutex m_proxyMutex;
  SmartPointer<RepProxy> m_proxy;
};

}  // namespace quorvex

namespace talvo {

// Lets app code send web requests to the rendering server through the
// current session and hear the responses (its delegate, held weakly).
// Request ids are signed 32-bit, widened with their sign on the channel.
// Threads: main thread only (checked). Ownership: a kit object; dying, it
// deletes its channel, so the server learns the channel is gone.
class ZRRepProxyClient final : public platform::Object {
 public:
  static std::shared_ptr<ZRRepProxyClient> Create(platform::Weak<ZRRepProxyClientDelegate> delegate);

  // Each answers false, sending nothing, without a session or a channel
  // that takes it. An empty protocol or host is refused the same way.
  bool BeginRequest(int32_t requestId, const std::string& protocol, const std::string& host, int32_t port);
  // Empty data sends a body package without bytes.
  bool SendRequest(int32_t requestId, std::string_view data);
  bool EndRequest(int32_t requestId, int32_t errCode);

 protected:
  explicit ZRRepProxyClient(platform::Weak<ZRRepProxyClientDelegate> delegate);
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  std::unique_ptr<quorvex::ZRRepProxyClientBridge> m_bridge;
};

}  // namespace talvo
