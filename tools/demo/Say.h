#pragma once

// The run's narration: one formatted line on standard output, written whole
// so lines from several threads never interleave. Any thread.

namespace talvo_demo {

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace talvo_demo
