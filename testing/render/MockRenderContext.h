#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderOperations.h"

namespace quorvex {

// A render context whose every drawing operation is a GoogleMock method, so
// that a test can require exactly the calls (and arguments) a replay makes.
// Use it as ::testing::StrictMock<MockRenderContext> to fail on any other
// call.
//
// Threads: the test's thread. Ownership: reference counted like every
// render context.
class MockRenderContext : public RxRenderContext {
 public:
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_IF_METHOD_##Forward(MOCK_METHOD(void, GC##Method, Params, (override));)
#include "remote/replay/RxRenderOperations.def"
  MOCK_METHOD(RxFloatRect, SourceRectToDestinationRect, (const RxFloatRect&), (override));

 protected:
  ~MockRenderContext() override = default;
};

// Readable failure messages for the value types.
inline void PrintTo(const RxIntPoint& v, std::ostream* os) { *os << "IntPoint(" << v.x << ", " << v.y << ")"; }
inline void PrintTo(const RxIntSize& v, std::ostream* os) { *os << "IntSize(" << v.width << ", " << v.height << ")"; }
inline void PrintTo(const RxIntRect& v, std::ostream* os) {
  *os << "IntRect(" << v.x << ", " << v.y << ", " << v.width << ", " << v.height << ")";
}
inline void PrintTo(const RxFloatPoint& v, std::ostream* os) { *os << "FloatPoint(" << v.x << ", " << v.y << ")"; }
inline void PrintTo(const RxFloatSize& v, std::ostream* os) {
  *os << "FloatSize(" << v.width << ", " << v.height << ")";
}
inline void PrintTo(const RxFloatRect& v, std::ostream* os) {
  *os << "FloatRect(" << v.x << ", " << v.y << ", " << v.width << ", " << v.height << ")";
}
inline void PrintTo(const RxColor& v, std::ostream* os) {
  *os << "Color(0x" << std::hex << v.color << std::dec << (v.valid ? "" : ", invalid") << ")";
}
inline void PrintTo(const RxTextDrawingMode& v, std::ostream* os) { *os << "TextDrawingMode(" << v.value << ")"; }
inline void PrintTo(const RxFilterEffect& v, std::ostream* os) {
  *os << "FilterEffect(" << v.type << ", " << v.amount << ", " << v.stdDeviation << ", " << v.dx << ", " << v.dy
      << ")";
}
inline void PrintTo(const RxTransformationMatrix& v, std::ostream* os) {
  *os << "Matrix(";
  for (int i = 0; i < 16; ++i) *os << (i ? ", " : "") << v.m[i / 4][i % 4];
  *os << ")";
}

}  // namespace quorvex
