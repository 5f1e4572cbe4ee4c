// Cairo hands its internal objects (freed patterns, clips) between threads
// through pools guarded by its own atomic operations, which ThreadSanitizer
// cannot see in the uninstrumented library: two drawing threads that each
// draw into their own context then look like a race inside cairo. Races with
// a cairo frame in their stacks are ignored; the engine's own memory is still
// checked everywhere else.
extern "C" const char* __tsan_default_suppressions() { return "race:libcairo.so.2\n"; }
