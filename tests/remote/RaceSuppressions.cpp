// Cairo hands its internal objects (freed clips and patterns) between threads
// through pools guarded by its own atomic operations, which ThreadSanitizer
// cannot see in the uninstrumented library: two threads that each draw the
// same image into their own context then show cairo's memcpy into one of
// those objects, allocated by cairo on a third thread, as a race. Races with
// a cairo frame in their stacks are ignored; symbols of the stripped library
// are not available, so its name is as narrow as the rule can be. Only this
// executable draws from several threads at once; every other one runs
// without suppressions.
extern "C" const char* __tsan_default_suppressions() { return "race:libcairo.so.2\n"; }
