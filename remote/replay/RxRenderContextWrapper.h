#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "remote/text/RxGlyphRun.h"
#include "remote/replay/RxGradient.h"
#include "remote/replay/RxPattern.h"
#include "remote/replay/RxRenderCommand.h"
#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderOperations.h"
#include "remote/elements/RxScrollNode.h"
#include "remote/context/RxVersionObject.h"

namespace quorvex {

class RxRenderContextWrapper;

// How a parsed command keeps an argument of a render-context method: an
// object as a reference (a versioned object through its version pointer, so
// that a run takes its current version), anything else as a value.
template <class P>
struct RxRenderStoredArg {
  using Type = std::remove_cvref_t<P>;
};
template <class T>
struct RxRenderStoredArg<T*> {
  static_assert(std::is_class_v<T>, "pointer arguments of forwarded operations are objects");
  using Type = std::conditional_t<std::is_base_of_v<RxVersionObject, T>, RxVersionPointerT<T>, SmartPointer<T>>;
};
template <class P>
using RxRenderStored = typename RxRenderStoredArg<P>::Type;

// The forward of an operation whose Forward is Call: drops the call (and
// logs the operation's name) when an object argument is missing, else calls
// the method with the plain arguments (objects as pointers).
template <uint32_t kType, auto kMethod>
struct RxRenderContextCall;
template <uint32_t kType, class... P, void (RxRenderContext::*kMethod)(P...)>
struct RxRenderContextCall<kType, kMethod> {
  static void Run(RxRenderContextWrapper* wrapper, const RxRenderStored<P>&... args);
};

// The render-context method of each such operation, and RxRenderCall<kGC<Name>>::Run
// its forward (instantiated where the object classes are complete).
template <uint32_t kType>
struct RxRenderMethod;
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_METHOD_SPECIALIZATION_##Forward(Type, Method, Params)
#define QV_RENDER_METHOD_SPECIALIZATION_Call(Type, Method, Params)                                         \
  template <>                                                                                             \
  struct RxRenderMethod<Type> {                                                                           \
    static constexpr auto kValue = static_cast<void (RxRenderContext::*) Params>(&RxRenderContext::GC##Method); \
  };
#define QV_RENDER_METHOD_SPECIALIZATION_Wrap(...)
#define QV_RENDER_METHOD_SPECIALIZATION_Log(...)
#include "remote/replay/RxRenderOperations.def"
#undef QV_RENDER_METHOD_SPECIALIZATION_Call
#undef QV_RENDER_METHOD_SPECIALIZATION_Wrap
#undef QV_RENDER_METHOD_SPECIALIZATION_Log
template <uint32_t kType>
using RxRenderCall = RxRenderContextCall<kType, RxRenderMethod<kType>::kValue>;

// What parsed render commands call: the forward of every operation of
// remote/replay/RxRenderOperations.def by its name (GC<Name>), taking the arguments as the
// command keeps them. Forwarded operations check their objects and call the
// render context (RxRenderCall); the rest are written out here. Also the
// glyph-array forms of the text operations.
//
// Threads: the drawing thread replaying the trace. Ownership: lives on the
// stack for one command and owns nothing; the render context outlives it.
class RxRenderContextWrapper {
 public:
  explicit RxRenderContextWrapper(RxRenderContext* context) : m_context(context) {}

  RxRenderContext* GetContext() const { return m_context; }

#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_WRAPPER_FORWARD_##Forward(Name)
#define QV_RENDER_WRAPPER_FORWARD_Call(Name) \
  template <class... A>                      \
  void GC##Name(A&&... args);
#define QV_RENDER_WRAPPER_FORWARD_Wrap(Name)
#define QV_RENDER_WRAPPER_FORWARD_Log(Name)
#include "remote/replay/RxRenderOperations.def"
#undef QV_RENDER_WRAPPER_FORWARD_Call
#undef QV_RENDER_WRAPPER_FORWARD_Wrap
#undef QV_RENDER_WRAPPER_FORWARD_Log

  // Stores the remote scroll offset on the node, then enters it.
  void GCEnterScrollNode(const RxVersionPointerT<RxScrollNode>& node, const RxIntSize& remoteScrollOffset);
  // Logs the server's debug text (escaped, capped); draws nothing.
  void GCDebug(const std::string& text);

  // Text: parsed runs, whose arrays always agree in length: glyph ids when
  // the run has them, else the text; offsets when it has them.
  void GCDrawTextGlyphRun(const SmartPointer<RxFont>& font, const RxFloatPoint& origin, const RxGlyphRun& run);
  void GCDrawTextGlyphRunFallback(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                  const std::string& text, const RxGlyphRun& run);
  // The same draws from separate arrays, whose lengths are checked.
  void GCDrawTextGlyphsWithAdvances(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                    const std::vector<uint16_t>& glyphs, const std::vector<float>& advances);
  void GCDrawTextGlyphsWithAdvancesAndOffsets(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                              const std::vector<uint16_t>& glyphs,
                                              const std::vector<float>& advances,
                                              const std::vector<RxFloatPoint>& offsets);
  void GCDrawTextGlyphsFallbackWithAdvances(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                            const std::string& text, const std::vector<float>& advances);
  void GCDrawTextGlyphsFallbackWithAdvancesAndOffsets(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                      const std::string& text, const std::vector<float>& advances,
                                                      const std::vector<RxFloatPoint>& offsets);

  // False (and the line logged) when object is null.
  bool Require(const void* object, const char* operation) const;

 private:
  RxRenderContext* m_context;
};

namespace render_arg {

template <class T>
T* Plain(const SmartPointer<T>& object) {
  return object.get();
}
template <class T>
T* Plain(const RxVersionPointerT<T>& object) {
  return object.Get();
}
template <class T>
const T& Plain(const T& value) {
  return value;
}

// Whether a required object is there; true for values.
template <class T>
bool Present(const SmartPointer<T>& object) {
  return object.get() != nullptr;
}
template <class T>
bool Present(const RxVersionPointerT<T>& object) {
  return object.Get() != nullptr;
}
template <class T>
bool Present(const T&) {
  return true;
}

}  // namespace render_arg

template <uint32_t kType, class... P, void (RxRenderContext::*kMethod)(P...)>
void RxRenderContextCall<kType, kMethod>::Run(RxRenderContextWrapper* wrapper, const RxRenderStored<P>&... args) {
  if (!(render_arg::Present(args) && ...)) {
    wrapper->Require(nullptr, RxRenderOperationName(kType));
    return;
  }
  (wrapper->GetContext()->*kMethod)(render_arg::Plain(args)...);
}

// Instantiated only where an operation is called by name.
template <uint32_t kType, class... A>
void RxRunRenderCall(RxRenderContextWrapper* wrapper, A&&... args) {
  RxRenderCall<kType>::Run(wrapper, std::forward<A>(args)...);
}

#define QV_RENDER_WRAPPER_FORWARD_Call(Name)                                      \
  template <class... A>                                                           \
  void RxRenderContextWrapper::GC##Name(A&&... args) {                            \
    RxRunRenderCall<RxRenderCommand::kGC##Name>(this, std::forward<A>(args)...);  \
  }
#define QV_RENDER_WRAPPER_FORWARD_Wrap(Name)
#define QV_RENDER_WRAPPER_FORWARD_Log(Name)
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_WRAPPER_FORWARD_##Forward(Name)
#include "remote/replay/RxRenderOperations.def"
#undef QV_RENDER_WRAPPER_FORWARD_Call
#undef QV_RENDER_WRAPPER_FORWARD_Wrap
#undef QV_RENDER_WRAPPER_FORWARD_Log

}  // namespace quorvex
