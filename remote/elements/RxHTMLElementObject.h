#pragma once

#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/thread/Lock.h"
#include "remote/context/RxObject.h"
#include "remote/elements/RxRenderLayerInfo.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// Base of remote page elements (embedded objects, text controls, media
// players, plug-in objects): knows the element's frame rectangle and the
// render layer it is drawn in.
//
// Threads: layer records arrive on the "RxContext" runner; the layer id, the
// separation and layer-relative positions are read on the main thread and on
// drawing threads. Each record is published as a fresh copy, so a reader
// always sees one whole record. Ownership and death as RxObject.
class RxHTMLElementObject : public RxObject {
 public:
  explicit RxHTMLElementObject(SmartPointer<RepObject> repObject) : RxObject(std::move(repObject)) {}

  virtual void SetFrameRect(const RxIntRect& rect) = 0;
  virtual const RxIntRect& GetFrameRect() const = 0;

  // 0 before any record carried a layer id.
  uint32_t GetRxRenderLayerId() const;
  // The point relative to the layer's rectangle; unchanged without a record.
  RxIntPoint GetPositionBasedOnRenderLayer(RxIntPoint point) const;
  bool IsInSeparatedRenderLayer() const;
  // The current record, or null before the first layer-info package.
  SmartPointer<RxRenderLayerInfo> GetRenderLayerInfo() const;

 protected:
  ~RxHTMLElementObject() override = default;
  // Applies one layer-info record read just after the package's kind byte;
  // the result of RxRenderLayerInfo::ReceiveInfo. On the "RxContext" runner.
  bool ReceiveLayerInfo(BlockStream::Iterator& it);

 private:
  mutable Lock m_layerInfoLock;
  SmartPointer<RxRenderLayerInfo> m_layerInfo GUARDED_BY(m_layerInfoLock);
};

// Binds an element class to its object type, which IsBaseOf compares.
template <RxContextType::ObjectType kType>
class RxHTMLElementObjectImpl : public RxHTMLElementObject {
 public:
  static constexpr int32_t kObjectType = kType;
  using RxHTMLElementObject::RxHTMLElementObject;
};

// An element that keeps its frame rectangle itself (media players, plug-in
// objects). Threads, ownership and death as RxObject.
template <RxContextType::ObjectType kType>
class RxFramedElementObject : public RxHTMLElementObjectImpl<kType> {
 public:
  void SetFrameRect(const RxIntRect& rect) override { m_frameRect = rect; }
  const RxIntRect& GetFrameRect() const override { return m_frameRect; }

 protected:
  using RxHTMLElementObjectImpl<kType>::RxHTMLElementObjectImpl;
  ~RxFramedElementObject() override = default;

 private:
  RxIntRect m_frameRect;
};

}  // namespace quorvex
