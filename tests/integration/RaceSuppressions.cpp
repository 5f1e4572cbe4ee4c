// The frame's tiled graphics view paints its tiles on the view kit's two
// workers, each into its own Cairo context, while the main thread composites:
// Cairo hands freed clips and patterns between threads through pools guarded
// by its own atomics, which ThreadSanitizer cannot see in the uninstrumented
// library. Text is laid out through Pango, whose font map starts fontconfig
// on a thread of its own and orders it with GLib's locks, equally unseen.
// Races with a frame of those libraries in their stacks are ignored; their
// stripped symbols leave the library's name as the narrowest rule. No code of
// ours is named.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so.2\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libfontconfig.so.1\n";
}
