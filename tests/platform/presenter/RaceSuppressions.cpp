// The window's text fields lay out their text through Pango, whose font map
// starts fontconfig on a thread of its own ("[pango] FcInit"): fontconfig maps
// its cache files there and GLib code reads them on the main thread, ordered
// by GLib's own locks, which ThreadSanitizer cannot see in the uninstrumented
// libraries. Races with a frame of GLib, GObject, fontconfig or Cairo in
// their stacks are ignored; their stripped symbols leave the library's name
// as the narrowest rule. No code of ours is named.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcairo.so.2\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libfontconfig.so.1\n";
}
