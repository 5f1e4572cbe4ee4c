#pragma once

#include <string>
#include <vector>

#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderOperations.h"

namespace quorvex {

// A render context that does nothing with what it is given: replaying into
// it costs only parsing, culling and dispatch.
//
// Threads: one drawing thread at a time. Ownership: reference counted like
// every render context.
class NullRenderContext : public RxRenderContext {
 public:
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_IF_METHOD_##Forward(void GC##Method Params override { Ignore Args; })
#include "remote/replay/RxRenderOperations.def"
  RxFloatRect SourceRectToDestinationRect(const RxFloatRect& rect) override { return rect; }

 protected:
  ~NullRenderContext() override = default;

 private:
  template <class... A>
  static void Ignore(const A&...) {}
};

}  // namespace quorvex
