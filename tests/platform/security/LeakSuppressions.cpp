// libsecret 0.20 loses a few bytes inside GIO's asynchronous set-up of each
// item a search finds (under secret_item_new_for_dbus_path); the leak
// checker of sanitizer builds is told to ignore exactly that. GLib has no
// frame pointers, so allocation stacks are unwound the slow way to see the
// frame.
extern "C" const char* __lsan_default_suppressions() { return "leak:secret_item_new_for_dbus_path\n"; }

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
