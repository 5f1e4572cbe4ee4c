/*
 * Merges one layer-info record into the values already held, so that fields the record leaves out
 * keep their last value. The mask, read first, decides which fields follow, and they are taken in
 * ascending bit order.
 */
#include "remote/elements/RxRenderLayerInfo.h"

namespace quorvex {

// The copy starts with its own reference count and an empty mask, as a mask belongs to one record.
RxRenderLayerInfo::RxRenderLayerInfo(const RxRenderLayerInfo& other)
    : SmartObjectBase(),
      changeMask(0),
      layerId(other.layerId),
      frameId(other.frameId),
      offset(other.offset),
      rect(other.rect),
      fixedPosition(other.fixedPosition),
      paintOrder(other.paintOrder) {}

bool RxRenderLayerInfo::ReceiveInfo(BlockStream::Iterator& it) {
  // A mask of 0x12 means a frame id followed directly by the fixed-position byte, with no gap for
  // the absent fields.
  it >> changeMask;
  if (it.HasParseError() || changeMask == 0) {
    changeMask = 0;
    return false;
  }
  // Each field is stored only when it was read whole.
  if (changeMask & kLayerIdBit) {
    uint32_t value = 0;
    it >> value;
    if (!it.HasParseError()) layerId = value;
  }
  if (changeMask & kFrameIdBit) {
    uint32_t value = 0;
    it >> value;
    if (!it.HasParseError()) frameId = value;
  }
  if ((changeMask & kOffsetBit) && !it.HasParseError()) {
    RxIntSize value;
    it >> value;
    if (!it.HasParseError()) offset = value;
  }
  if ((changeMask & kRectBit) && !it.HasParseError()) {
    RxIntRect value;
    it >> value;
    if (!it.HasParseError()) rect = value;
  }
  if (changeMask & kFixedPositionBit) {
    int8_t value = 0;
    it >> value;
    if (!it.HasParseError()) fixedPosition = value != 0;
  }
  if (changeMask & kPaintOrderBit) {
    int16_t value = 0;
    it >> value;
    if (!it.HasParseError()) paintOrder = value;
  }
  changeMask = 0;
  return true;
}

}  // namespace quorvex
