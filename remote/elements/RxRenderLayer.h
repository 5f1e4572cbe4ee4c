#pragma once

#include <cstdint>

#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "remote/context/RxValueTypes.h"
#include "remote/context/RxVersionObject.h"

namespace quorvex {

// How a fixed-position layer is anchored; bit 1 (value 2) anchors it at the
// bottom of the viewport.
enum CSSLengthType : uint8_t {};

// The values of one render layer, as its package carries them.
struct RxRenderLayerValues {
  uint32_t parentFrameId = 0;
  RxIntSize size;
  RxIntRect rect;
  bool fixedPosition = false;
  // Greater than 0: the layer is shown in a separated native view.
  int16_t separationLevel = 0;
  CSSLengthType lengthType{};
  // Stored and passed through; nothing on the device interprets them.
  int32_t firstLengthValue = 0;
  int32_t secondLengthValue = 0;

  bool operator==(const RxRenderLayerValues& other) const = default;
};

// The data of a remote render layer (type 1017), filled by its remote
// subclass from the layer's packages. A versioned object: the subclass clones
// the layer (with the id constructor) before a change that a recorded render
// trace must not see.
//
// Threads: the values change on the "RxContext" runner and are read on the
// main thread and on drawing threads; every access takes the layer's
// recursive lock, and a reader that needs several values together takes
// them as one copy (GetValues). Ownership and death as RxObject.
class RxRenderLayer : public RxVersionObjectImpl<RxContextType::kRenderLayer> {
 public:
  static constexpr uint8_t kAnchoredAtBottom = 2;

  // The layer id is the replicated object's id.
  explicit RxRenderLayer(SmartPointer<RepObject> repObject);
  // A layer without a replicated object, for clones.
  explicit RxRenderLayer(uint32_t layerId);

  uint32_t GetLayerId() const { return m_layerId; }
  RxRenderLayerValues GetValues() const;
  uint32_t GetParentFrameId() const;
  RxIntSize GetSize() const;
  RxIntRect GetRect() const;
  bool IsFixedPosition() const;
  int16_t GetSeparationLevel() const;
  CSSLengthType GetCSSLengthType() const;
  int32_t GetFirstLengthValue() const;
  int32_t GetSecondLengthValue() const;

 protected:
  ~RxRenderLayer() override = default;

  mutable Lock m_lock;
  RxRenderLayerValues m_values GUARDED_BY(m_lock);

 private:
  const uint32_t m_layerId;
};

}  // namespace quorvex
