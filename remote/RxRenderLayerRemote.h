#pragma once

#include "remote/RxRenderLayer.h"

namespace quorvex {

// The device mirror of a render layer: drops its self reference when the
// server deletes the layer, and clones the layer's values for render traces
// that refer to an older state. Threads, ownership and death as RxObject.
class RxRenderLayerRemote : public RxRenderLayer {
 public:
  static void Create(SmartPointer<RepObject> repObject);

  RxVersionObject* CreateClone() override;

 protected:
  explicit RxRenderLayerRemote(SmartPointer<RepObject> repObject);
  explicit RxRenderLayerRemote(uint32_t layerId) : RxRenderLayer(layerId) {}
  ~RxRenderLayerRemote() override = default;

 private:
  void OnRepObjectDeleted(SmartPointer<RepObject> repObject);
};

}  // namespace quorvex
