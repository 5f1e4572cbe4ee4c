// The open-in menu and the document view lay out text and draw through
// Pango, Cairo and fontconfig, which are not built for ThreadSanitizer:
// Pango starts fontconfig on a thread of its own, whose mapped cache GLib
// then reads on the main thread under fontconfig's own synchronisation.
// Races with a frame of those libraries in their stacks are ignored, by
// library name (their stripped symbols leave no narrower rule); no code of
// ours is named, so its races are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so.2\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libfontconfig.so.1\n";
}
