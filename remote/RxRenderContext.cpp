/*
 * Tracks pass nesting and lists the drawn dynamic resources; the list outlives EndRender and is
 * emptied by the next outermost BeginRender.
 */
#include "remote/RxRenderContext.h"

namespace quorvex {

void RxRenderContext::BeginRender() {
  if (m_renderDepth == 0) m_dynamicRenderInfo.clear();
  ++m_renderDepth;
}

void RxRenderContext::EndRender() { --m_renderDepth; }

void RxRenderContext::AddDynamicRenderInfo(RxDynamicResource* resource, const RxFloatRect& rect) {
  DynamicRenderInfo info;
  info.resource = resource;
  // Mapped now, while the transform in force at the draw still applies; later transform changes
  // leave the entry alone.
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
