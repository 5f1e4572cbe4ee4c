/*
 * Counts nested passes, so that only the outermost BeginRender empties the records of drawn
 * dynamic resources, and makes the effect budget at its first use unless one was set before.
 */
#include "remote/replay/RxRenderContext.h"

#include <utility>

namespace quorvex {

void RxRenderContext::BeginRender() {
  if (m_renderDepth == 0) m_dynamicRenderInfo.clear();
  ++m_renderDepth;
}

void RxRenderContext::EndRender() { --m_renderDepth; }

const SmartPointer<RxEffectBudget>& RxRenderContext::GetEffectBudget() {
  if (!m_effectBudget) m_effectBudget = RxEffectBudget::Create();
  return m_effectBudget;
}

void RxRenderContext::SetEffectBudget(SmartPointer<RxEffectBudget> budget) {
  if (budget) m_effectBudget = std::move(budget);
}

// The rectangle goes through the concrete context's transform as it stands now, so a caller must
// record before it changes or restores that transform.
void RxRenderContext::AddDynamicRenderInfo(RxDynamicResource* resource, const RxFloatRect& rect) {
  DynamicRenderInfo info;
  info.resource = resource;
  info.rect = SourceRectToDestinationRect(rect).EnclousureRect();
  m_dynamicRenderInfo.push_back(info);
}

void RxRenderContext::AddDynamicRenderInfo(RxDynamicSubResource* resource, uint32_t index, const RxFloatRect& rect) {
  DynamicRenderInfo info;
  info.subResource = resource;
  info.subResourceIndex = index;
  info.rect = SourceRectToDestinationRect(rect).EnclousureRect();
  m_dynamicRenderInfo.push_back(info);
}

}  // namespace quorvex
