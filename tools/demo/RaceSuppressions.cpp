// Built into the demo only under ThreadSanitizer, as the tests run it: the
// page's tiles are painted by the view kit's two workers, each into its own
// Cairo context, while the main thread composites, and Cairo hands freed
// clips and patterns between threads through pools guarded by its own
// atomics; the alerts' text goes through Pango, whose font map starts
// fontconfig on a thread of its own and orders it with GLib's locks. The
// sanitizer cannot see either in the uninstrumented libraries. The window's
// presenter draws through Mesa's software rasteriser, whose llvmpipe threads
// signal a frame's fence that the main thread then sees done through Mesa's
// own flag, equally unseen: its teardown of the fence's mutex shows as racing
// the worker that last signalled it. Races with a
// frame of those libraries in their stacks are ignored; their stripped
// symbols leave the library's name as the narrowest rule. No code of ours is
// named.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so.2\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libfontconfig.so.1\n"
         "race:swrast_dri.so\n";
}
