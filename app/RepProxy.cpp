#include "app/RepProxy.h"

#include <memory>
#include <utility>

#include "app/StoreWire.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

using store_wire::FieldReader;

RepProxy::RepProxy(RepProxyCallback* callback, SmartPointer<RepObject> object)
    : m_object(std::move(object)) {
  {
    ScopeLocker locker(m_lock);
    m_self = this;
  }
  {
    std::lock_guard<std::mutex> guard(m_deliveryMutex);
    m_callback = callback;
  }
  m_object->SetPackageCallback(this, &RepProxy::OnPackage, nullptr);
  m_object->SetDeleteCallback(this, &RepProxy::OnDelete, nullptr);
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
    std::unique_lock<std::mutex> guard(m_deliveryMutex);
    callback = m_callback;
    m_callback = nullptr;
    // A delivery on another thread returns first; one on this thread is the
    // caller itself (the callback deleting from inside a delivery).
    const std::thread::id self = std::this_thread::get_id();
    m_deleteWaiting = true;
    m_deliveryDone.wait(guard, [&] { return m_deliveries == 0 || (m_deliveries == 1 && m_deliveryThread == self); });
    m_deleteWaiting = false;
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
  std::lock_guard<std::mutex> guard(m_deliveryMutex);
  return m_deleteWaiting;
}

void RepProxy::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  std::unique_ptr<BlockStream> owned(package);
  SmartPointer<RepProxy> self;
  {
    ScopeLocker locker(m_lock);
    self = m_self;
  }
  if (!self) return;
  RepProxyCallback* callback;
  {
    std::lock_guard<std::mutex> guard(m_deliveryMutex);
    callback = m_callback;
    if (!callback) return;
    ++m_deliveries;
    m_deliveryThread = std::this_thread::get_id();
  }
  // Ends the delivery however the package's handling returns.
  struct DeliveryEnd {
    RepProxy* proxy;
    ~DeliveryEnd() {
      std::lock_guard<std::mutex> guard(proxy->m_deliveryMutex);
      if (--proxy->m_deliveries == 0) proxy->m_deliveryDone.notify_all();
    }
  } deliveryEnd{this};
  Deliver(callback, self, *owned);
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

void RepProxy::OnDelete(SmartPointer<RepObject>) { Delete(); }

}  // namespace quorvex
