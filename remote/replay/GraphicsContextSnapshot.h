#pragma once

#include <string>

#include "base/memory/SmartPointer.h"
#include "remote/replay/RxGraphicsContextCG.h"

namespace quorvex {

// What a snapshot of a graphics context found.
struct GraphicsContextSnapshot {
  bool hasTrace = false;
  int width = 0;
  int height = 0;
};

// Replays the whole content of the graphics context into a new top-down
// bitmap (content coordinates, first row at the top) and writes it to file as
// a PNG. Sides above 8192 are cut to 8192. False, with the reason in error,
// when there is no trace or content size, or the file cannot be written.
//
// Threads: a thread that may draw (not the "RxContext" runner, which it
// parks); it takes the draw lock and the shared lock itself. Ownership: the
// caller keeps the context.
bool WriteGraphicsContextPng(RxGraphicsContextCG* context, const std::string& file,
                             GraphicsContextSnapshot* snapshot, std::string* error);

}  // namespace quorvex
