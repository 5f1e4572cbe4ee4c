/*
 * Picks which device-side form a plug-in element gets and turns its replicated attributes into
 * typed values. CreateRemote hands the object to the registered creator, or to the small mirror
 * class here when none is set. The attribute readers share one path: Attribute fetches the value
 * at the moment of the call and a conversion gives it its type, so nothing is cached between
 * calls. The two rectangles are kept apart: the frame rectangle goes out through the replicated
 * object, while the clip rectangle stays local under its own lock.
 */
#include "remote/elements/RxPepperObject.h"

#include <atomic>
#include <cmath>

#include "base/thread/ThreadCheck.h"
#include "remote/elements/RxElementMirror.h"

namespace quorvex {

namespace {

std::atomic<RxPepperObject::RemoteCreator> s_remoteCreator{nullptr};

// The element without plug-in displays linked in: rectangles and deletion.
class RxPepperObjectMirror final : public RxElementMirror<RxPepperObject> {
 public:
  explicit RxPepperObjectMirror(SmartPointer<RepObject> repObject) : RxElementMirror(std::move(repObject)) {}

 private:
  ~RxPepperObjectMirror() override = default;
};

}  // namespace

void RxPepperObject::SetRemoteCreator(RemoteCreator creator) {
  s_remoteCreator.store(creator, std::memory_order_release);
}

void RxPepperObject::CreateRemote(SmartPointer<RepObject> repObject) {
  if (!repObject) return;
  // One load serves both the test and the call, so a creator replaced in between cannot turn the
  // tested pointer into null. The acquire pairs with the release in SetRemoteCreator.
  if (RemoteCreator creator = s_remoteCreator.load(std::memory_order_acquire)) {
    creator(std::move(repObject));
  } else {
    new RxPepperObjectMirror(std::move(repObject));
  }
}

RxPepperObject::RxPepperObject(SmartPointer<RepObject> repObject) : RxHTMLElementObjectImpl(std::move(repObject)) {
  // Asks GetRepObject because the parameter has been moved from by now.
  if (const SmartPointer<RepObject>& rep = GetRepObject()) rep->SetAttribute(kErrorAttribute, PackValue(1u));
}

bool RxPepperObject::ToBool(const PackValue& value) { return value.IsNonZeroNumber(); }

float RxPepperObject::ToFloat(const PackValue& value) {
  if (value.IsInt32()) return static_cast<float>(value.GetInt32());
  if (value.IsInt64()) return static_cast<float>(value.GetInt64());
  if (value.IsDouble()) return static_cast<float>(value.GetDouble());
  return 0;
}

// Integers keep their low 32 bits, so -1 gives 4294967295 and the 64-bit 4294967297 gives 1.
// Doubles are clamped before the cast, which is undefined out of range: -3.5 gives 0, 2.9 gives 2
// and 1e10 gives 4294967295.
uint32_t RxPepperObject::ToUnsigned(const PackValue& value) {
  if (value.IsInt32()) return static_cast<uint32_t>(value.GetInt32());
  if (value.IsInt64()) return static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
  if (value.IsDouble()) {
    double d = value.GetDouble();
    if (std::isnan(d)) return 0;
    return static_cast<uint32_t>(std::trunc(std::fmin(std::fmax(d, 0.0), 4294967295.0)));
  }
  return 0;
}

std::string RxPepperObject::ToText(const PackValue& value) { return value.IsString() ? value.GetString() : std::string(); }

PackValue RxPepperObject::Attribute(int32_t key) const {
  const SmartPointer<RepObject>& rep = GetRepObject();
  return rep ? rep->GetAttribute(key) : PackValue();
}

HostAddr RxPepperObject::GetPepperHost() const {
  HostAddr host;
  std::string text = ToText(Attribute(kHostAttribute));
  if (!text.empty()) host.FromString(text);
  return host;
}

std::string RxPepperObject::GetSessionId() const { return ToText(Attribute(kSessionIdAttribute)); }
uint32_t RxPepperObject::GetInstanceId() const { return ToUnsigned(Attribute(kInstanceIdAttribute)); }
uint32_t RxPepperObject::GetParentFrameId() const { return ToUnsigned(Attribute(kParentFrameAttribute)); }
bool RxPepperObject::IsTransparent() const { return ToBool(Attribute(kTransparentAttribute)); }
uint32_t RxPepperObject::GetError() const { return ToUnsigned(Attribute(kErrorAttribute)); }
bool RxPepperObject::IsSuspended() const { return ToBool(Attribute(kSuspendedAttribute)); }

void RxPepperObject::SetFrameRect(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  if (const SmartPointer<RepObject>& rep = GetRepObject()) {
    rep->SendPackageIfChange(kFrameRectPackage, m_frameRect, rect);
  } else {
    m_frameRect = rect;
  }
}

void RxPepperObject::SetClipRect(const RxFloatRect& rect) {
  ScopeLocker locker(m_clipLock);
  m_clipRect = rect;
}

RxFloatRect RxPepperObject::GetClipRect() const {
  ScopeLocker locker(m_clipLock);
  return m_clipRect;
}

}  // namespace quorvex
