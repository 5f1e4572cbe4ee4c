/*
 * Wraps one shared RepObject as a display: typed getters and setters turn into attribute reads and
 * writes on it, and its events come back as calls on the display. A display is bound once, through
 * InitFromLocal or InitFromRemote; until then reads give a default PackValue and writes are
 * dropped. The object's callbacks hold the counted Link rather than the display, so they neither
 * keep it alive nor reach it after DeleteThis has cleared the Link. The audio stream types own
 * their Opus coder and destroy it with themselves.
 */
#include "pepper/PrDisplay.h"

#include <opus/opus.h>

#include <utility>

#include "base/system/PlatformUtil.h"

namespace quorvex {

namespace {

// Any type other than the three numeric ones reads as false.
bool ValueAsBool(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32: return value.GetInt32() != 0;
    case PackValue::TYPE_INT64: return value.GetInt64() != 0;
    case PackValue::TYPE_DOUBLE: return value.GetDouble() != 0.0;
    default: return false;
  }
}

int ValueAsInt(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32: return value.GetInt32();
    // Keeps the low 32 bits instead of clamping: 4294967297 reads as 1.
    case PackValue::TYPE_INT64: return static_cast<int>(static_cast<uint32_t>(value.GetInt64()));
    case PackValue::TYPE_DOUBLE: {
      // Truncated toward zero; a value no int holds reads as 0 rather than
      // being undefined.
      const double real = value.GetDouble();
      // The limits lie just outside the int range because the cast drops the fraction:
      // -2147483648.5 still gives -2147483648. NaN fails both comparisons and reads as 0.
      return real > -2147483649.0 && real < 2147483648.0 ? static_cast<int>(real) : 0;
    }
    default: return 0;
  }
}

}  // namespace

// A failed init still leaves a constructed stream, with a null decoder that the destructor
// accepts.
PrDisplay::AudioInputStream::AudioInputStream() {
  int error = OPUS_OK;
  m_decoder = opus_decoder_create(kSampleRate, kChannels, &error);
  if (error != OPUS_OK || !m_decoder) {
    DebugStringPrintf("WARNING! libopus decoder init error: %d", error);
    if (m_decoder) opus_decoder_destroy(m_decoder);
    m_decoder = nullptr;
  }
}

PrDisplay::AudioInputStream::~AudioInputStream() {
  if (m_decoder) opus_decoder_destroy(m_decoder);
}

PrDisplay::AudioOutputStream::~AudioOutputStream() {
  if (encoder) opus_encoder_destroy(encoder);
}

SmartPointer<PrDisplay> PrDisplay::Link::Take() const {
  ScopeLocker locker(m_lock);
  // Taken under the lock so that Clear, and with it the rest of DeleteThis, has to wait until the
  // attempt to get a reference is over.
  return SmartPointer<PrDisplay>::TryTake(m_display);
}

void PrDisplay::Link::Clear() {
  ScopeLocker locker(m_lock);
  m_display = nullptr;
}

PrDisplay::PrDisplay() : m_link(new Link(this)) {}

PrDisplay::~PrDisplay() = default;

void PrDisplay::DeleteThis() const {
  auto* self = const_cast<PrDisplay*>(this);
  // From here no callback of the object reaches the display; one already
  // running holds its own reference, so the count cannot have reached zero
  // while it runs.
  self->m_link->Clear();
  SmartPointer<RepObject> object;
  {
    ScopeLocker locker(self->m_objectLock);
    // Moved out under the lock but used after it is released, so the calls below do not run with
    // m_objectLock held.
    object = std::move(self->m_object);
  }
  if (object) {
    // Both callbacks are emptied before Delete, so this deletion is not reported back. Callbacks
    // from WatchAttribute stay registered, but their Link now yields null.
    object->SetPackageCallback(RepObjectPackageCallback());
    object->SetDeleteCallback(RepObjectDeleteCallback());
    object->Delete();
  }
  SmartObjectBase::DeleteThis();
}

void PrDisplay::InitFromLocal(RepContext* context, int instanceId) {
  if (!context) return;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  if (!object) return;
  object->SetAttribute(RepObject::kTypeAttribute, PackValue(s_typeName));
  object->SetAttribute(kAttributeInstanceId, PackValue(instanceId));
  object->SetAttribute(kAttributeHostValue4, PackValue(2));
  object->SetAttribute(kAttributeVisible, PackValue(true));
  object->SetAttribute(kAttributeActive, PackValue(true));
  object->SetAttribute(kAttributeZoomScale, PackValue(1.0));
  object->SetAttribute(kAttributeHostValue7, PackValue(true));
  // Callbacks go in while the object is still suspended and its attributes are set; Resume comes
  // last.
  Bind(object);
  object->Resume();
}

void PrDisplay::InitFromRemote(SmartPointer<RepObject> object) {
  if (object) Bind(std::move(object));
}

// The object must not be null; both callers check that first.
void PrDisplay::Bind(SmartPointer<RepObject> object) {
  {
    ScopeLocker locker(m_objectLock);
    m_object = object;
  }
  SmartPointer<Link> link = m_link;
  object->SetDeleteCallback([link](SmartPointer<RepObject> deleted) {
    if (SmartPointer<PrDisplay> display = link->Take()) display->OnObjectDeleted(std::move(deleted));
  });
  object->SetPackageCallback([link](SmartPointer<RepObject> from, BlockStream* package) {
    if (SmartPointer<PrDisplay> display = link->Take()) {
      display->OnReceivePackage(std::move(from), package);
    } else {
      // With the display gone, the package has no other taker and is freed here.
      delete package;
    }
  });
}

void PrDisplay::WatchAttribute(int32_t key) {
  SmartPointer<RepObject> object = GetRepObject();
  // A watch asked for before binding is lost, as Bind does not register it later.
  if (!object) return;
  SmartPointer<Link> link = m_link;
  object->SetAttributeCallback(key, [link, key](SmartPointer<RepObject> changed, const PackValue& value) {
    if (SmartPointer<PrDisplay> display = link->Take()) display->OnAttributeChanged(std::move(changed), key, value);
  });
}

void PrDisplay::Delete() {
  // m_object is kept and its callbacks stay set, unlike in DeleteThis.
  if (SmartPointer<RepObject> object = GetRepObject()) object->Delete();
}

SmartPointer<RepObject> PrDisplay::GetRepObject() const {
  ScopeLocker locker(m_objectLock);
  // Returns a counted copy, so callers can use the object after the lock is released.
  return m_object;
}

PackValue PrDisplay::GetAttribute(int32_t key) const {
  SmartPointer<RepObject> object = GetRepObject();
  return object ? object->GetAttribute(key) : PackValue();
}

void PrDisplay::SetAttribute(int32_t key, const PackValue& value) {
  if (SmartPointer<RepObject> object = GetRepObject()) object->SetAttribute(key, value);
}

bool PrDisplay::IsVisible() const { return ValueAsBool(GetAttribute(kAttributeVisible)); }

bool PrDisplay::IsActive() const { return ValueAsBool(GetAttribute(kAttributeActive)); }

double PrDisplay::GetZoomScale() const {
  const PackValue value = GetAttribute(kAttributeZoomScale);
  double scale = 1.0;
  switch (value.GetType()) {
    case PackValue::TYPE_INT32: scale = value.GetInt32(); break;
    case PackValue::TYPE_INT64: scale = static_cast<double>(value.GetInt64()); break;
    case PackValue::TYPE_DOUBLE: scale = value.GetDouble(); break;
    default: break;
  }
  // A stored zero reads as 1.0, like a value that is not a number type; negative scales pass
  // through.
  return scale == 0.0 ? 1.0 : scale;
}

PrDisplay::VideoQuality PrDisplay::GetVideoQuality() const {
  return ValueAsInt(GetAttribute(kAttributeVideoQuality));
}

void PrDisplay::SetVisible(bool visible) { SetAttribute(kAttributeVisible, PackValue(visible)); }

void PrDisplay::SetActive(bool active) { SetAttribute(kAttributeActive, PackValue(active)); }

void PrDisplay::SetZoomScale(double scale) { SetAttribute(kAttributeZoomScale, PackValue(scale)); }

void PrDisplay::SetVideoQuality(VideoQuality quality) {
  SetAttribute(kAttributeVideoQuality, PackValue(static_cast<int>(quality)));
}

}  // namespace quorvex
