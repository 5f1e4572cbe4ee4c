/*
 * Keeps the element's current layer record and answers layer questions from it. ReceiveLayerInfo
 * builds the next record beside the current one and swaps the pointer under the lock; readers take
 * a reference through GetRenderLayerInfo and use it unlocked, so a record must not be modified
 * once published.
 */
#include "remote/elements/RxHTMLElementObject.h"

#include "base/system/PlatformUtil.h"

namespace quorvex {

SmartPointer<RxRenderLayerInfo> RxHTMLElementObject::GetRenderLayerInfo() const {
  ScopeLocker locker(m_layerInfoLock);
  return m_layerInfo;
}

uint32_t RxHTMLElementObject::GetRxRenderLayerId() const {
  SmartPointer<RxRenderLayerInfo> info = GetRenderLayerInfo();
  return info ? info->layerId : 0;
}

// Example: with the layer at (10, 20), the point (30, 50) becomes (20, 30).
RxIntPoint RxHTMLElementObject::GetPositionBasedOnRenderLayer(RxIntPoint point) const {
  SmartPointer<RxRenderLayerInfo> info = GetRenderLayerInfo();
  if (!info) return point;
  // Wrapping 32-bit arithmetic, as on the server.
  return RxIntPoint(static_cast<int32_t>(static_cast<uint32_t>(point.x) - static_cast<uint32_t>(info->rect.x)),
                    static_cast<int32_t>(static_cast<uint32_t>(point.y) - static_cast<uint32_t>(info->rect.y)));
}

bool RxHTMLElementObject::IsInSeparatedRenderLayer() const {
  SmartPointer<RxRenderLayerInfo> info = GetRenderLayerInfo();
  return info && info->paintOrder > 0;
}

bool RxHTMLElementObject::ReceiveLayerInfo(BlockStream::Iterator& it) {
  SmartPointer<RxRenderLayerInfo> current = GetRenderLayerInfo();
  // Copying carries over whatever ReceiveInfo leaves untouched.
  SmartPointer<RxRenderLayerInfo> next(current ? new RxRenderLayerInfo(*current) : new RxRenderLayerInfo);
  const bool changed = next->ReceiveInfo(it);
  if (it.HasParseError()) {
    // A record cut short is dropped whole: the one before stays.
    DebugStringPrintf("WARNING! RxHTMLElementObject %u: a layer-info package was cut short and dropped.", ObjectId());
    return false;
  }
  // A first record is published even if unchanged, which ends the null state.
  if (changed || !current) {
    ScopeLocker locker(m_layerInfoLock);
    m_layerInfo = next;
  }
  return changed;
}

}  // namespace quorvex
