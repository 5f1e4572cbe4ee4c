#pragma once

#include <cstdint>

namespace quorvex {

// Process-wide switches of remote rendering. Plain fields, read without a
// lock: they are set at start-up and on configuration changes (main thread).
// Created on first use of Instance and kept for the life of the process.
struct RxConfig {
  static RxConfig* Instance();

  // When false, image data below 262,144 bytes is requested as soon as its
  // signature arrives instead of when the image is first drawn.
  bool onDemandImageLoading = true;
  // InitRemote creates the multi-threaded font engine, and Uninit deletes it,
  // only when set.
  bool fontEngineEnabled = true;
  // The platform-control drawer paints no scroll bar when set.
  bool suppressScrollbars = false;
  // The most decoded image memory one session may hold (RxContext's image
  // budget): a quarter of the physical memory, but never more than this.
  uint64_t imageMemoryBudgetBytes = uint64_t{1} << 30;
};

}  // namespace quorvex
