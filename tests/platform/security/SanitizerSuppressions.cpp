// libsecret 0.20 loses a few bytes inside GIO's asynchronous set-up of each
// item a search finds (under secret_item_new_for_dbus_path); the leak
// checker of sanitizer builds is told to ignore exactly that. GLib has no
// frame pointers: the run against the secret service unwinds allocation
// stacks the slow way to see the frame (its ASAN_OPTIONS, CMakeLists.txt).
extern "C" const char* __lsan_default_suppressions() { return "leak:secret_item_new_for_dbus_path\n"; }

// GLib is not built for ThreadSanitizer: its slice allocator and the threads
// of its D-Bus client (which libsecret starts) synchronise in ways the
// sanitizer cannot see. Races reported inside GLib itself are ignored; ours
// are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
