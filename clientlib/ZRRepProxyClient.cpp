#include "clientlib/ZRRepProxyClient.h"

#include <utility>
#include <vector>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "remote/RxContext.h"

namespace quorvex {

namespace {
// The delegate's id of a channel id: its low 32 bits.
int32_t LowId(long long id) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id))); }
}  // namespace

// What the posted deliveries share with the bridge: the delegate and its
// answers, and the bound on bytes waiting for the main thread. Posted
// closures hold it weakly: once the bridge is gone they deliver nothing.
struct ZRRepProxyClientBridge::Relay {
  Relay(platform::Weak<talvo::ZRRepProxyClientDelegate> d, talvo::ZRRepProxyClientDelegate::Answered a)
      : delegate(std::move(d)), answered(a) {}

  const platform::Weak<talvo::ZRRepProxyClientDelegate> delegate;
  const talvo::ZRRepProxyClientDelegate::Answered answered;
  std::atomic<uint64_t> pendingBytes{0};
  // The channel's event thread.
  std::mutex cutMutex;
  std::set<long long> cut;
  bool deaf = false;
};

namespace {
talvo::ZRRepProxyClientDelegate::Answered AnsweredBy(const platform::Weak<talvo::ZRRepProxyClientDelegate>& delegate) {
  auto strong = delegate.Lock();
  return strong ? strong->AnsweredMethods() : talvo::ZRRepProxyClientDelegate::Answered{false, false, false};
}

// Runs call(delegate) on the main thread while the bridge and the delegate
// live.
template <class Relay, class F>
void PostToDelegate(const std::shared_ptr<Relay>& relay, F call) {
  platform::RunLoop::Main().Post([weak = std::weak_ptr<Relay>(relay), call = std::move(call)]() mutable {
    std::shared_ptr<Relay> live = weak.lock();
    if (!live) return;
    if (auto delegate = live->delegate.Lock()) call(*live, *delegate);
  });
}
}  // namespace

ZRRepProxyClientBridge::ZRRepProxyClientBridge(platform::Weak<talvo::ZRRepProxyClientDelegate> delegate,
                                               uint64_t maxPendingBytes)
    : m_relay(std::make_shared<Relay>(delegate, AnsweredBy(delegate))), m_maxPendingBytes(maxPendingBytes) {}

ZRRepProxyClientBridge::~ZRRepProxyClientBridge() {
  PLATFORM_MAIN_ONLY();
  SmartPointer<RepProxy> proxy;
  {
    std::lock_guard<std::mutex> guard(m_proxyMutex);
    proxy = std::move(m_proxy);
  }
  // Returns once no delivery is under way; OnProxyDelete runs here.
  if (proxy) proxy->Delete();
}

SmartPointer<RepProxy> ZRRepProxyClientBridge::GetProxy() {
  PLATFORM_MAIN_ONLY();
  SmartPointer<RepProxy> dropped;
  {
    std::lock_guard<std::mutex> guard(m_proxyMutex);
    if (m_proxy && m_proxy->IsDeleted()) dropped = std::move(m_proxy);
    if (m_proxy) return m_proxy;
  }
  SmartPointer<RepContext> context = RxContext::Instance()->GetRepContext();
  if (!context) return nullptr;
  SmartPointer<RepProxy> proxy = RepProxy::NewClient(this, context.get());
  if (!proxy) return nullptr;
  std::lock_guard<std::mutex> guard(m_proxyMutex);
  m_proxy = proxy;
  return proxy;
}

void ZRRepProxyClientBridge::OnProxyBeginResponse(SmartPointer<RepProxy>, long long id) {
  if (!m_relay->answered.beginResponse) return;
  {
    std::lock_guard<std::mutex> guard(m_relay->cutMutex);
    if (m_relay->deaf) return;
  }
  PostToDelegate(m_relay, [id = LowId(id)](Relay&, talvo::ZRRepProxyClientDelegate& delegate) {
    delegate.OnProxyBeginResponse(id);
  });
}

void ZRRepProxyClientBridge::OnProxyReceiveResponse(SmartPointer<RepProxy>, long long id, BlockStream::Iterator& data) {
  if (!m_relay->answered.receiveResponse) return;
  const uint32_t size = data.GetRemainSize();
  {
    std::lock_guard<std::mutex> guard(m_relay->cutMutex);
    if (m_relay->deaf || m_relay->cut.count(id)) return;
    if (m_relay->pendingBytes.load(std::memory_order_acquire) + size > m_maxPendingBytes) {
      // The main thread lags too far behind: this response loses the rest
      // of its bytes and will end as failed.
      if (m_relay->cut.size() >= kMaxCutResponses) {
        m_relay->deaf = true;
      } else {
        m_relay->cut.insert(id);
      }
      return;
    }
    m_relay->pendingBytes.fetch_add(size, std::memory_order_acq_rel);
  }
  platform::Bytes bytes(size);
  if (size > 0) data.GetData(bytes.data(), size);
  PostToDelegate(m_relay, [id = LowId(id), bytes = std::move(bytes)](Relay& relay,
                                                                   talvo::ZRRepProxyClientDelegate& delegate) {
    relay.pendingBytes.fetch_sub(bytes.size(), std::memory_order_acq_rel);
    delegate.OnProxyReceiveResponse(id, bytes);
  });
}

void ZRRepProxyClientBridge::OnProxyEndResponse(SmartPointer<RepProxy>, long long id, int code) {
  {
    std::lock_guard<std::mutex> guard(m_relay->cutMutex);
    if (m_relay->deaf) return;
    if (m_relay->cut.erase(id)) code = kErrorResponseTooLarge;
  }
  if (!m_relay->answered.endResponse) return;
  PostToDelegate(m_relay, [id = LowId(id), code](Relay&, talvo::ZRRepProxyClientDelegate& delegate) {
    delegate.OnProxyEndResponse(id, code);
  });
}

void ZRRepProxyClientBridge::OnProxyDelete() {
  SmartPointer<RepProxy> dropped;
  std::lock_guard<std::mutex> guard(m_proxyMutex);
  // The next request makes a new channel.
  dropped = std::move(m_proxy);
}

}  // namespace quorvex

namespace talvo {

std::shared_ptr<ZRRepProxyClient> ZRRepProxyClient::Create(platform::Weak<ZRRepProxyClientDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<ZRRepProxyClient>(std::move(delegate));
}

ZRRepProxyClient::ZRRepProxyClient(platform::Weak<ZRRepProxyClientDelegate> delegate)
    : m_bridge(std::make_unique<quorvex::ZRRepProxyClientBridge>(std::move(delegate))) {}

void ZRRepProxyClient::WillDestroy() {
  PLATFORM_MAIN_ONLY();
  m_bridge.reset();
}

bool ZRRepProxyClient::BeginRequest(int32_t requestId, const std::string& protocol, const std::string& host,
                                    int32_t port) {
  PLATFORM_MAIN_ONLY();
  // The channel needs both texts; an empty one is no request.
  if (protocol.empty() || host.empty()) return false;
  quorvex::SmartPointer<quorvex::RepProxy> proxy = m_bridge->GetProxy();
  return proxy && proxy->BeginRequest(static_cast<long long>(requestId), protocol, host, port);
}

bool ZRRepProxyClient::SendRequest(int32_t requestId, std::string_view data) {
  PLATFORM_MAIN_ONLY();
  quorvex::SmartPointer<quorvex::RepProxy> proxy = m_bridge->GetProxy();
  return proxy && proxy->SendRequest(static_cast<long long>(requestId), data.data(), data.size());
}

bool ZRRepProxyClient::EndRequest(int32_t requestId, int32_t errCode) {
  PLATFORM_MAIN_ONLY();
  quorvex::SmartPointer<quorvex::RepProxy> proxy = m_bridge->GetProxy();
  return proxy && proxy->EndRequest(static_cast<long long>(requestId), errCode);
}

}  // namespace talvo
