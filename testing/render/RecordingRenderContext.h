#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderOperations.h"

namespace quorvex {

// A render context that draws nothing and records every operation it is
// given: its name, the object argument (when it has one), a second pointer
// (the offsets of the text operations) and a count. Its destination space is
// its user space moved by (offsetX, offsetY).
//
// Threads: one drawing thread at a time. Ownership: reference counted like
// every render context.
class RecordingRenderContext : public RxRenderContext {
 public:
  struct Call {
    std::string name;
    const void* object = nullptr;
    const void* extra = nullptr;
    int count = 0;
  };

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.name);
    return names;
  }

  std::vector<Call> calls;
  float offsetX = 0;
  float offsetY = 0;

#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_IF_METHOD_##Forward(void GC##Method Params override { Record("GC" #Method QV_RENDER_MORE_ARGS(Args)); })
#include "remote/replay/RxRenderOperations.def"
  RxFloatRect SourceRectToDestinationRect(const RxFloatRect& rect) override { return RxFloatRect(rect.x + offsetX, rect.y + offsetY, rect.width, rect.height); }

 protected:
  ~RecordingRenderContext() override = default;

 private:
  // Any operation: its first object argument, when it has one.
  template <class... A>
  void Record(const char* name, const A&... args) {
    Call call{name, nullptr, nullptr, 0};
    [[maybe_unused]] const auto keep = [&](const auto& arg) {
      using T = std::remove_cvref_t<decltype(arg)>;
      if constexpr (std::is_pointer_v<T> && std::is_class_v<std::remove_pointer_t<T>>) {
        if (!call.object) call.object = arg;
      }
    };
    (keep(args), ...);
    calls.push_back(std::move(call));
  }
  // Text: which form, the font, the offsets and the count.
  void Record(const char* name, RxFont* font, const RxFloatPoint&, int count, const uint16_t*, const float*,
              const RxFloatPoint* offsets) {
    calls.push_back(Call{std::string(name) + ":glyphs", font, offsets, count});
  }
  void Record(const char* name, RxFont* font, const RxFloatPoint&, int count, const char*, const float*,
              const RxFloatPoint* offsets) {
    calls.push_back(Call{std::string(name) + ":text", font, offsets, count});
  }
};

}  // namespace quorvex
