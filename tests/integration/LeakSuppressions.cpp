#include "testing/SanitizerOptions.h"

// fontconfig loses a few small blocks while it parses its configuration
// (once per process), and Pango's font map, which the view kit keeps for the
// whole process, holds fontconfig patterns where the leak checker cannot see
// them. Frame pointers are missing in fontconfig, so the fast unwinder stops
// at its first frame: the suppression names the library itself.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpangoft2-1.0.so\n";
}

extern "C" const char* __asan_default_options() { return TALVO_TEST_SANITIZER_OPTIONS; }
