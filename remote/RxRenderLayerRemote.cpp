/*
 * Ties a layer's life to its replicated object and copies the layer's values into clones.
 */
#include "remote/RxRenderLayerRemote.h"

#include "base/thread/ThreadCheck.h"
#include "remote/RxContext.h"

namespace quorvex {

void RxRenderLayerRemote::Create(SmartPointer<RepObject> repObject) {
  // The pointer is not kept here: the object lives on its self reference until OnRepObjectDeleted
  // releases it.
  if (repObject) new RxRenderLayerRemote(std::move(repObject));
}

RxRenderLayerRemote::RxRenderLayerRemote(SmartPointer<RepObject> repObject) : RxRenderLayer(std::move(repObject)) {
  GetRepObject()->SetDeleteCallback(this, &RxRenderLayerRemote::OnRepObjectDeleted, RxContext::SharedTaskRunner());
}

void RxRenderLayerRemote::OnRepObjectDeleted(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  Release();
}

RxVersionObject* RxRenderLayerRemote::CreateClone() {
  auto* clone = new RxRenderLayerRemote(m_layerId);
  // A value field added to RxRenderLayer has to be copied here too, or clones would show its
  // default.
  clone->m_frameId = m_frameId;
  clone->m_offset = m_offset;
  clone->m_rect = m_rect;
  clone->m_fixedPosition = m_fixedPosition;
  clone->m_paintOrder = m_paintOrder;
  clone->m_fixedPositionLengthType = m_fixedPositionLengthType;
  clone->m_value1 = m_value1;
  clone->m_value2 = m_value2;
  return clone;
}

}  // namespace quorvex
