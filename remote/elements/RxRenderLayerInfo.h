#pragma once

#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// An element's copy of the values of the render layer it is drawn in, read
// from layer-info records that carry only what changed.
//
// Threads: written only on the "RxContext" runner before it is published
// (elements publish a fresh copy per record, see RxHTMLElementObject), then
// read-only on any thread. Ownership: reference counted, shared by the
// element and its readers; dies with the last reference.
class RxRenderLayerInfo : public SmartObjectBase {
 public:
  // Presence bits of a record's mask; bits 6 and 7 are ignored.
  static constexpr uint8_t kLayerIdBit = 0x01;
  static constexpr uint8_t kFrameIdBit = 0x02;
  static constexpr uint8_t kOffsetBit = 0x04;
  static constexpr uint8_t kRectBit = 0x08;
  static constexpr uint8_t kFixedPositionBit = 0x10;
  static constexpr uint8_t kPaintOrderBit = 0x20;

  RxRenderLayerInfo() = default;
  RxRenderLayerInfo(const RxRenderLayerInfo& other);

  // Reads one record: the mask, then each field whose bit is set. False when
  // the mask is 0 (nothing else read or changed). A record cut short keeps
  // the fields not read and still answers true.
  bool ReceiveInfo(BlockStream::Iterator& it);

  uint8_t changeMask = 0;
  uint32_t layerId = 0;
  uint32_t frameId = 0;
  RxIntSize offset;
  RxIntRect rect;
  bool fixedPosition = false;
  // 1 or more: the layer is shown in a separate native view.
  int16_t paintOrder = 0;
};

}  // namespace quorvex
