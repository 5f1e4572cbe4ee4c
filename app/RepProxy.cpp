#include "app/RepProxy.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/StoreWire.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

using store_wire::FieldReader;

// Shared by the channel and the callbacks it gives its object. The object
// may call a callback it took up just before Delete replaced it, from the
// socket thread, after the channel is gone: the call reaches the channel
// only while the gate is open, and holds a reference for its length.
struct RepProxy::Gate {
  // A call from the object: holds the channel while the gate is open (null
  // once it is closed) and counts itself until it returns.
  class Call {
   public:
    explicit Call(Gate& gate) : m_gate(gate) {
      std::lock_guard<std::mutex> guard(m_gate.mutex);
      if (!m_gate.proxy) return;
      // Open: the channel still holds its own reference, which Delete drops
      // only once every call returned.
      proxy = m_gate.proxy;
      callback = m_gate.callback;
      m_gate.callers.push_back(std::this_thread::get_id());
      m_counted = true;
    }
    ~Call() {
      if (!m_counted) return;
      std::lock_guard<std::mutex> guard(m_gate.mutex);
      m_gate.callers.erase(std::find(m_gate.callers.begin(), m_gate.callers.end(), std::this_thread::get_id()));
      if (m_gate.callers.empty() || m_gate.deleteWaiting) m_gate.idle.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Dropped after the call left the gate: the last reference may free
    // the channel here.
    SmartPointer<RepProxy> proxy;
    RepProxyCallback* callback = nullptr;

   private:
    Gate& m_gate;
    bool m_counted = false;
  };

  std::mutex mutex;
  std::condition_variable idle;
  // Both null once Delete closed the gate.
  RepProxy* proxy = nullptr;
  RepProxyCallback* callback = nullptr;
  // The thread of each call under way.
  std::vector<std::thread::id> callers;
  bool deleteWaiting = false;
};

RepProxy::RepProxy(RepProxyCallback* callback, SmartPointer<RepObject> object)
    : m_object(std::move(object)), m_gate(std::make_shared<Gate>()) {
  {
    ScopeLocker locker(m_lock);
    m_self = this;
  }
  {
    std::lock_guard<std::mutex> guard(m_gate->mutex);
    m_gate->proxy = this;
    m_gate->callback = callback;
  }
  m_object->SetPackageCallback([gate = m_gate](SmartPointer<RepObject>, BlockStream* package) {
    std::unique_ptr<BlockStream> owned(package);
    Gate::Call call(*gate);
    if (call.proxy && call.callback) call.proxy->Deliver(call.callback, call.proxy, *owned);
  });
  m_object->SetDeleteCallback([gate = m_gate](SmartPointer<RepObject>) {
    Gate::Call call(*gate);
    if (call.proxy) call.proxy->Delete();
  });
  m_object->Resume();
}

SmartPointer<RepProxy> RepProxy::NewServer(RepProxyCallback* callback, SmartPointer<RepObject> object) {
  if (!object) return nullptr;
  return SmartPointer<RepProxy>(new RepProxy(callback, std::move(object)));
}

SmartPointer<RepProxy> RepProxy::NewClient(RepProxyCallback* callback, RepContext* context) {
  if (!context) return nullptr;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  if (!object) return nullptr;
  object->SetAttribute(RepObject::kTypeAttribute, PackValue(s_typeName));
  return SmartPointer<RepProxy>(new RepProxy(callback, std::move(object)));
}

bool RepProxy::Send(BlockStream* package) {
  if (IsDeleted()) {
    delete package;
    return false;
  }
  m_object->SendPackage(package);
  return true;
}

bool RepProxy::SendWithData(PackageKind kind, long long id, const char* data, unsigned long length) {
  if (IsDeleted()) return false;
  // A package carries at most what its 32-bit sizes can describe.
  if (length > 0xFFFFFFF0ul) return false;
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kind) << id;
  if (length > 0) package->PushBack(data, static_cast<uint32_t>(length));
  return Send(package);
}

bool RepProxy::BeginRequest(long long id, const std::string& protocol, const std::string& host, int port) {
  if (IsDeleted()) return false;
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kBeginRequest) << id;
  store_wire::WriteText(*package, protocol);
  store_wire::WriteText(*package, host);
  *package << port;
  return Send(package);
}

bool RepProxy::SendRequest(long long id, const char* data, unsigned long length) {
  return SendWithData(kSendRequest, id, data, length);
}

bool RepProxy::EndRequest(long long id, int code) {
  if (IsDeleted()) return false;
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kEndRequest) << id << code;
  return Send(package);
}

bool RepProxy::BeginResponse(long long id) {
  if (IsDeleted()) return false;
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kBeginResponse) << id;
  return Send(package);
}

bool RepProxy::SendResponse(long long id, const char* data, unsigned long length) {
  return SendWithData(kSendResponse, id, data, length);
}

bool RepProxy::EndResponse(long long id, int code) {
  if (IsDeleted()) return false;
  auto* package = new BlockStream;
  *package << static_cast<signed char>(kEndResponse) << id << code;
  return Send(package);
}

void RepProxy::Delete() {
  if (m_deleted.exchange(true, std::memory_order_acq_rel)) return;
  RepProxyCallback* callback;
  {
    std::unique_lock<std::mutex> guard(m_gate->mutex);
    callback = m_gate->callback;
    m_gate->callback = nullptr;
    m_gate->proxy = nullptr;
    // A call on another thread returns first; one on this thread is the
    // caller itself (the callback deleting from inside a delivery).
    const std::thread::id self = std::this_thread::get_id();
    m_gate->deleteWaiting = true;
    m_gate->idle.wait(guard, [&] {
      return std::all_of(m_gate->callers.begin(), m_gate->callers.end(),
                         [&](std::thread::id caller) { return caller == self; });
    });
    m_gate->deleteWaiting = false;
  }
  SmartPointer<RepProxy> self;
  {
    ScopeLocker locker(m_lock);
    self = std::move(m_self);
  }
  if (callback) callback->OnProxyDelete();
  m_object->SetPackageCallback(RepObjectPackageCallback());
  m_object->SetDeleteCallback(RepObjectDeleteCallback());
  m_object->Delete();
}

bool RepProxy::IsDeleteWaitingForTesting() const {
  std::lock_guard<std::mutex> guard(m_gate->mutex);
  return m_gate->deleteWaiting;
}

void RepProxy::Deliver(RepProxyCallback* callback, const SmartPointer<RepProxy>& self, BlockStream& package) {
  BlockStream::Iterator it = package.GetIterator();
  FieldReader in(it);
  const signed char kind = in.Raw<signed char>();
  if (in.Failed() || kind < kBeginRequest || kind > kEndResponse) return;
  const long long id = in.Raw<long long>();
  switch (kind) {
    case kBeginRequest: {
      const std::string protocol = in.Text();
      const std::string host = in.Text();
      const int port = in.Raw<int>();
      if (in.Failed()) break;
      callback->OnProxyBeginRequest(self, id, protocol, host, port);
      return;
    }
    case kSendRequest: {
      const std::string data = in.Rest();
      if (in.Failed()) break;
      callback->OnProxyReceiveRequest(self, id, data);
      return;
    }
    case kEndRequest:
    case kEndResponse: {
      const int code = in.Raw<int>();
      if (in.Failed()) break;
      if (kind == kEndRequest) {
        callback->OnProxyEndRequest(self, id, code);
      } else {
        callback->OnProxyEndResponse(self, id, code);
      }
      return;
    }
    case kBeginResponse:
      if (in.Failed()) break;
      callback->OnProxyBeginResponse(self, id);
      return;
    case kSendResponse:
      if (in.Failed()) break;
      callback->OnProxyReceiveResponse(self, id, it);
      return;
  }
  DebugStringPrintf("WARNING! RepProxy dropped a truncated package of kind %d.", kind);
}

}  // namespace quorvex
