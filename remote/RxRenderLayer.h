#pragma once

#include <cstdint>

#include "remote/RxValueTypes.h"
#include "remote/RxVersionObject.h"

namespace quorvex {

// How a fixed-position layer is anchored; bit 1 (value 2) anchors it at the
// bottom of the viewport.
enum CSSLengthType : uint32_t {};

// The data of a remote render layer (type 1017), filled by its remote
// subclass from the layer's packages. A versioned object: the subclass clones
// the layer (with the id constructor) before a change that a recorded render
// trace must not see.
//
// Threads: the values belong to the "RxContext" runner: they change and are
// cloned there, and drawing threads read them while holding the shared lock,
// which parks the runner; so they need no lock of their own. Ownership and
// death as RxObject.
class RxRenderLayer : public RxVersionObjectImpl<RxContextType::kRenderLayer> {
 public:
  static constexpr uint32_t kAnchoredAtBottom = 2;

  // The layer id is the replicated object's id.
  explicit RxRenderLayer(SmartPointer<RepObject> repObject);
  // A layer without a replicated object, for clones.
  explicit RxRenderLayer(uint32_t layerId);

  uint32_t m_layerId = 0;
  uint32_t m_frameId = 0;
  RxIntSize m_offset;
  RxIntRect m_rect;
  bool m_fixedPosition = false;
  // 1 or more: shown in a separate native view.
  int16_t m_paintOrder = 0;
  CSSLengthType m_fixedPositionLengthType{};
  // Received and stored; nothing on the device interprets them.
  int32_t m_value1 = 0;
  int32_t m_value2 = 0;

 protected:
  ~RxRenderLayer() override = default;
};

}  // namespace quorvex
