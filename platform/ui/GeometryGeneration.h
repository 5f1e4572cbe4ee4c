#pragma once

#include <atomic>
#include <cstdint>

namespace platform::ui {

// A count of the changes that can move a view relative to the display: a
// layer's position, bounds, anchor or transform set, a view added to or
// taken from a parent. Views keep their transforms to their root (and the
// display) while it stays the same, so touch dispatch converts points
// without walking the tree each time. It starts at 1 (0 marks nothing
// kept). Advanced after the change it counts, so a transform kept while a
// change is half made is never taken for one made after it.
// Any thread (layers and views themselves are main thread only).
class GeometryGeneration {
 public:
  static uint64_t Current() { return s_count.load(std::memory_order_relaxed); }
  static void Advance() { s_count.fetch_add(1, std::memory_order_relaxed); }

 private:
  static inline std::atomic<uint64_t> s_count{1};
};

}  // namespace platform::ui
