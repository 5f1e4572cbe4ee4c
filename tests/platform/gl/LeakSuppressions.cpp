#include "testing/SanitizerOptions.h"

// fontconfig loses a few small blocks while it parses its configuration
// files (once per process), and Pango's font map, which the kit keeps for the
// whole process, holds fontconfig patterns where the leak checker cannot see
// them; the leak checker of sanitizer builds is told to ignore exactly those.
// fontconfig has no frame pointers, so allocation stacks are unwound the slow
// way to see the frames.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:FcInitLoadConfigAndFonts\n"
         "leak:libpangoft2-1.0.so\n";
}

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:" TALVO_TEST_SANITIZER_OPTIONS; }
