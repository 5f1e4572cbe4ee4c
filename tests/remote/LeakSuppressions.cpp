#include "testing/SanitizerOptions.h"

// fontconfig 2.14 loses a few small blocks while it parses its configuration
// files (once per process, inside FcInitLoadConfigAndFonts); the leak checker
// of sanitizer builds is told to ignore exactly that. fontconfig has no frame
// pointers, so allocation stacks are unwound the slow way to see the frame.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:FcInitLoadConfigAndFonts\n";
}

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:" TALVO_TEST_SANITIZER_OPTIONS; }
