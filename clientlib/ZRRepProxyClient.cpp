#include "clientlib/ZRRepProxyClient.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"

namespace quorvex {

namespace {
// The delegate's id of a channel id: its low 32 bits.
int32_t LowId(long long id) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id))); }
}  // namespace

// What the bridge hands to the main thread: the responses' events in
// arrival order, drained by one posted task per burst (a task is posted only
// when none is waiting). The drain holds the relay; once the bridge is gone
// (clientGone, main thread) nothing more is delivered.
struct ZRRepProxyClientBridge::Relay : std::enable_shared_from_this<Relay> {
  enum class Kind { kBegin, kData, kEnd };
  struct Event {
    Kind kind;
    int32_t id;
    int32_t code;
    platform::Bytes bytes;
  };
  // Spare response buffers kept for reuse, at most this many bytes of them.
  static constexpr size_t kMaxPooledBytes = 2u << 20;

  Relay(platform::Weak<talvo::ZRRepProxyClientDelegate> d, talvo::ZRRepProxyClientDelegate::Answered a)
      : delegate(std::move(d)), answered(a) {}

  // Any thread.
  void Push(Event event) {
    bool post;
    {
      std::lock_guard<std::mutex> guard(mutex);
      queue.push_back(std::move(event));
      post = !drainPosted;
      drainPosted = true;
    }
    if (post) {
      platform::RunLoop::Main().Post([relay = shared_from_this()] { relay->Drain(); });
    }
  }

  // An empty buffer with room for size bytes, reused when one is spare.
  platform::Bytes TakeBuffer(size_t size) {
    platform::Bytes bytes;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!pool.empty()) {
        bytes = std::move(pool.back());
        pool.pop_back();
        pooledBytes -= bytes.capacity();
      }
    }
    bytes.reserve(size);
    return bytes;
  }

  // Main thread.
  void Drain() {
    std::deque<Event> events;
    {
      std::lock_guard<std::mutex> guard(mutex);
      events.swap(queue);
      drainPosted = false;
    }
    uint64_t queuedBytes = 0;
    for (const Event& event : events) queuedBytes += event.bytes.size();
    for (const Event& event : events) {
      if (clientGone) break;
      std::shared_ptr<talvo::ZRRepProxyClientDelegate> target = delegate.Lock();
      if (!target) break;
      switch (event.kind) {
        case Kind::kBegin:
          target->OnProxyBeginResponse(event.id);
          break;
        case Kind::kData:
          target->OnProxyReceiveResponse(event.id, event.bytes);
          break;
        case Kind::kEnd:
          target->OnProxyEndResponse(event.id, event.code);
          break;
      }
    }
    // Delivered or dropped, the bytes no longer wait; their buffers are kept
    // for reuse up to the pool's bound.
    std::lock_guard<std::mutex> guard(mutex);
    pendingBytes -= std::min(pendingBytes, queuedBytes);
    for (Event& event : events) {
      if (event.kind != Kind::kData || pooledBytes + event.bytes.capacity() > kMaxPooledBytes) continue;
      pooledBytes += event.bytes.capacity();
      event.bytes.clear();
      pool.push_back(std::move(event.bytes));
    }
  }

  const platform::Weak<talvo::ZRRepProxyClientDelegate> delegate;
  const talvo::ZRRepProxyClientDelegate::Answered answered;
  // Main thread: the bridge is gone.
  bool clientGone = false;

  std::mutex mutex;
  std::deque<Event> queue;
  bool drainPosted = false;
  // Bytes queued and not yet delivered.
  uint64_t pendingBytes = 0;
  std::vector<platform::Bytes> pool;
  size_t pooledBytes = 0;
  // Responses cut short by the bound, until their end; deaf past the bound
  // on them.
  std::set<long long> cut;
  bool deaf = false;
};

namespace {
talvo::ZRRepProxyClientDelegate::Answered AnsweredBy(const platform::Weak<talvo::ZRRepProxyClientDelegate>& delegate) {
  auto strong = delegate.Lock();
  return strong ? strong->AnsweredMethods() : talvo::ZRRepProxyClientDelegate::Answered{false, false, false};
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
  // Whatever is still queued for the main thread is dropped there.
  m_relay->clientGone = true;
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
    std::lock_guard<std::mutex> guard(m_relay->mutex);
    if (m_relay->deaf) return;
  }
  m_relay->Push({Relay::Kind::kBegin, LowId(id), 0, {}});
}

void ZRRepProxyClientBridge::OnProxyReceiveResponse(SmartPointer<RepProxy>, long long id, BlockStream::Iterator& data) {
  if (!m_relay->answered.receiveResponse) return;
  const uint32_t size = data.GetRemainSize();
  {
    std::lock_guard<std::mutex> guard(m_relay->mutex);
    if (m_relay->deaf || m_relay->cut.count(id)) return;
    if (m_relay->pendingBytes + size > m_maxPendingBytes) {
      // The main thread lags too far behind: this response loses the rest
      // of its bytes and will end as failed.
      if (m_relay->cut.size() >= kMaxCutResponses) {
        m_relay->deaf = true;
      } else {
        m_relay->cut.insert(id);
      }
      return;
    }
    m_relay->pendingBytes += size;
  }
  // Appended as read: the buffer is not filled twice.
  struct Append final : BlockStream::Iterator::Writer {
    explicit Append(platform::Bytes& to) : out(to) {}
    bool operator()(const uint8_t* from, uint32_t length) override {
      out.insert(out.end(), from, from + length);
      return true;
    }
    platform::Bytes& out;
  };
  platform::Bytes bytes = m_relay->TakeBuffer(size);
  Append append(bytes);
  if (size > 0) data.GetData(append, size);
  m_relay->Push({Relay::Kind::kData, LowId(id), 0, std::move(bytes)});
}

void ZRRepProxyClientBridge::OnProxyEndResponse(SmartPointer<RepProxy>, long long id, int code) {
  {
    std::lock_guard<std::mutex> guard(m_relay->mutex);
    if (m_relay->deaf) return;
    if (m_relay->cut.erase(id)) code = kErrorResponseTooLarge;
  }
  if (!m_relay->answered.endResponse) return;
  m_relay->Push({Relay::Kind::kEnd, LowId(id), code, {}});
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
