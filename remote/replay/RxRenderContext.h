#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "remote/replay/RxEffectBudget.h"
#include "remote/replay/RxRenderEnums.h"
#include "remote/replay/RxRenderOperations.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RxDynamicResource;
class RxDynamicSubResource;
class RxEmbeddedObject;
class RxFont;
class RxGradient;
class RxGraphicsContext;
class RxImage;
class RxPath;
class RxPattern;
class RxPepperObject;
class RxRenderLayer;
class RxRenderNode;
class RxScrollNode;

// The drawing target a render trace is replayed into, one operation per
// render command, plus the bookkeeping every target shares: the nesting depth
// of render passes, which dynamic resources were drawn where during the last
// outermost pass, and the budget its offscreen surfaces are charged to.
//
// Threads: used by one drawing thread at a time, while it holds the draw lock
// (read side) and the shared lock. Ownership: reference counted, created by a
// concrete class's Create for one drawing request; dies with the last
// reference once the request is done.
class RxRenderContext : public SmartObjectBase {
 public:
  struct DynamicRenderInfo {
    RxDynamicResource* resource = nullptr;
    RxDynamicSubResource* subResource = nullptr;
    // The item inside the sub-resource (a glyph id); 0 for a resource.
    uint32_t subResourceIndex = 0;
    // In destination coordinates, rounded outward.
    RxIntRect rect;
  };
  using DynamicRenderInfoList = std::vector<DynamicRenderInfo>;

  // The outermost pass empties the dynamic render information first; nested
  // passes add to it.
  virtual void BeginRender();
  virtual void EndRender();
  virtual void StopRender() {}
  virtual const DynamicRenderInfoList& GetDynamicRenderInfo() const { return m_dynamicRenderInfo; }

  // One pure method for each operation of remote/replay/RxRenderOperations.def:
  // GC<Method><Params>.
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_IF_METHOD_##Forward(virtual void GC##Method Params = 0;)
#include "remote/replay/RxRenderOperations.def"

  // From the current user space into the destination space.
  virtual RxFloatRect SourceRectToDestinationRect(const RxFloatRect& rect) = 0;

  // Whether each paint setter a replay may hold back (RxRenderTrace: colours,
  // alpha, line width and dash, shadow, ...) sets its own part of the state
  // whatever its arguments and whatever was set before, reading nothing
  // another such setter sets. A replay then hands such a context, of the
  // setters that culled render nodes run one after another, only the last of
  // each kind. False here: every command reaches the context.
  virtual bool SettersReplaceTheirState() const { return false; }

  // Records that the resource was drawn into rect (current user space).
  void AddDynamicRenderInfo(RxDynamicResource* resource, const RxFloatRect& rect);
  void AddDynamicRenderInfo(RxDynamicSubResource* resource, uint32_t index, const RxFloatRect& rect);

  int32_t GetRenderDepth() const { return m_renderDepth; }
  // The budget the offscreen surfaces of this context are charged to: its
  // own (made at first use, with the default limits) until a replay shares
  // another context's.
  const SmartPointer<RxEffectBudget>& GetEffectBudget();
  void SetEffectBudget(SmartPointer<RxEffectBudget> budget);

  // Stored by the trace walk right after BeginRender; read by nobody here.
  uint32_t m_drawInfo[2] = {0, 0};

 protected:
  ~RxRenderContext() override = default;

 private:
  int32_t m_renderDepth = 0;
  DynamicRenderInfoList m_dynamicRenderInfo;
  SmartPointer<RxEffectBudget> m_effectBudget;
};

}  // namespace quorvex
