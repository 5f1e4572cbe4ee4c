/*
 * Builds a layer around a replicated object, taking its id, or from a bare id.
 */
#include "remote/RxRenderLayer.h"

namespace quorvex {

RxRenderLayer::RxRenderLayer(SmartPointer<RepObject> repObject) : RxVersionObjectImpl(std::move(repObject)) {
  m_layerId = RxObject::ObjectId();
}

RxRenderLayer::RxRenderLayer(uint32_t layerId) : RxVersionObjectImpl(nullptr), m_layerId(layerId) {}

}  // namespace quorvex
