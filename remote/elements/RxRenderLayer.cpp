/*
 * Gives out a render layer's values one at a time or as a whole, each returned as a copy made
 * under the layer's lock. Nothing here changes them after construction.
 */
#include "remote/elements/RxRenderLayer.h"

namespace quorvex {

// The base is built first and has taken the object by then, so the id is read through ObjectId and
// not from the moved parameter.
RxRenderLayer::RxRenderLayer(SmartPointer<RepObject> repObject)
    : RxVersionObjectImpl(std::move(repObject)), m_layerId(RxObject::ObjectId()) {}

RxRenderLayer::RxRenderLayer(uint32_t layerId) : RxVersionObjectImpl(nullptr), m_layerId(layerId) {}

// The copy stays consistent even if the next package replaces the values right after the lock is
// released.
RxRenderLayerValues RxRenderLayer::GetValues() const {
  ScopeLocker locker(m_lock);
  return m_values;
}

uint32_t RxRenderLayer::GetParentFrameId() const {
  ScopeLocker locker(m_lock);
  return m_values.parentFrameId;
}

RxIntSize RxRenderLayer::GetSize() const {
  ScopeLocker locker(m_lock);
  return m_values.size;
}

RxIntRect RxRenderLayer::GetRect() const {
  ScopeLocker locker(m_lock);
  return m_values.rect;
}

bool RxRenderLayer::IsFixedPosition() const {
  ScopeLocker locker(m_lock);
  return m_values.fixedPosition;
}

int16_t RxRenderLayer::GetSeparationLevel() const {
  ScopeLocker locker(m_lock);
  return m_values.separationLevel;
}

CSSLengthType RxRenderLayer::GetCSSLengthType() const {
  ScopeLocker locker(m_lock);
  return m_values.lengthType;
}

int32_t RxRenderLayer::GetFirstLengthValue() const {
  ScopeLocker locker(m_lock);
  return m_values.firstLengthValue;
}

int32_t RxRenderLayer::GetSecondLengthValue() const {
  ScopeLocker locker(m_lock);
  return m_values.secondLengthValue;
}

}  // namespace quorvex
