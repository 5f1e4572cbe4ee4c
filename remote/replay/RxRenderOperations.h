#pragma once

#include <cstdint>

// Helpers for the expansions of the render operations listed in
// remote/replay/RxRenderOperations.def, and what the list says of a command type.

// The arguments with a comma before them, nothing for none: f(x QV_RENDER_MORE_ARGS(Args)).
#define QV_RENDER_MORE_ARGS(Args) QV_RENDER_MORE_ARGS_ Args
#define QV_RENDER_MORE_ARGS_(...) __VA_OPT__(, ) __VA_ARGS__

// Its text when the operation has a render-context method (Forward Call or
// Wrap), nothing otherwise: QV_RENDER_IF_METHOD_##Forward(declaration).
#define QV_RENDER_IF_METHOD_Call(...) __VA_ARGS__
#define QV_RENDER_IF_METHOD_Wrap(...) __VA_ARGS__
#define QV_RENDER_IF_METHOD_Log(...)

namespace quorvex {

// What a replay does with an operation in a render node it passes over.
enum class RxRenderOperationKind : uint8_t { kDraw, kState };

// "GC<Name>" of the operation of that command type; null for an unassigned type.
constexpr const char* RxRenderOperationName(uint32_t type) {
  switch (type) {
#define QV_RENDER_OPERATION(Name, Type, ...) \
  case Type:                                 \
    return "GC" #Name;
#include "remote/replay/RxRenderOperations.def"
    default:
      return nullptr;
  }
}

// kDraw for an unassigned type.
constexpr RxRenderOperationKind RxRenderOperationKindOf(uint32_t type) {
  switch (type) {
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  case Type:                                                                       \
    return RxRenderOperationKind::k##Kind;
#include "remote/replay/RxRenderOperations.def"
    default:
      return RxRenderOperationKind::kDraw;
  }
}

// Whether the command's body is its type byte alone (an operation read by
// fields that has none), so that one command of the type can serve every trace.
constexpr bool RxRenderOperationIsFieldless(uint32_t type) {
  switch (type) {
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  case Type:                                                                       \
    return QV_RENDER_FIELDLESS_##Reader Params;
#define QV_RENDER_FIELDLESS_Fields(...) (true __VA_OPT__(&&false))
#define QV_RENDER_FIELDLESS_Read(...) false
#define QV_RENDER_FIELDLESS_Class(...) false
#include "remote/replay/RxRenderOperations.def"
#undef QV_RENDER_FIELDLESS_Fields
#undef QV_RENDER_FIELDLESS_Read
#undef QV_RENDER_FIELDLESS_Class
    default:
      return false;
  }
}

}  // namespace quorvex
