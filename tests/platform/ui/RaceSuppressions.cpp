// Tiles paint on several threads at once, each into its own context. Cairo,
// GLib and fontconfig are not built for ThreadSanitizer: Cairo hands its
// internal objects (freed clips, patterns, glyph caches) between threads
// through pools guarded by its own atomic operations, GLib's slice
// allocator and type system synchronise in ways the sanitizer cannot see,
// and fontconfig's configuration is shared by reference counts it keeps
// with its own atomics. Races with a frame of those libraries in their
// stacks are ignored; their stripped symbols leave the library's name as
// the narrowest rule. No kit code is named: the kit's own races are still
// reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so.2\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libfontconfig.so.1\n";
}
