// The frame's graphics view has its tiles painted by the view kit's two
// workers at once, each into its own Cairo context. Cairo, GLib and
// fontconfig are not built for ThreadSanitizer and synchronise through their
// own atomics, which it cannot see: Cairo hands freed clips, patterns and
// glyph caches between threads through pools, GLib's allocator and type
// system and fontconfig's shared configuration count references themselves.
// Races with a frame of those libraries in their stacks are ignored; their
// stripped symbols leave the library's name as the narrowest rule. No code
// of ours is named: our own races are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so.2\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libfontconfig.so.1\n";
}
