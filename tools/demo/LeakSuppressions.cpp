// The proxy prompt is the kit's alert, whose text is laid out by Pango:
// fontconfig loses a few small blocks while it parses its configuration (once
// per process) and Pango's font map, kept for the whole process, holds
// fontconfig patterns where the leak checker cannot see them. Sanitizer
// builds ignore exactly fontconfig's own blocks (its frames have no frame
// pointers, so the allocating frame is the library itself).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The sanitizer runtime's own record of the threads' dynamic TLS (the blocks
// of libraries loaded at run time, Mesa's drivers among them) guesses a
// block's extent from the 16 bytes before it when the block starts 16 bytes
// into a page. Those bytes are the address
// sanitizer's chunk header, so now and then the leak check at exit scans a
// made-up range and crashes ("LeakSanitizer has encountered a fatal error",
// status 1). The record is not needed: glibc allocates these blocks with
// malloc and reaches them from each thread's TLS, so the leak checker finds
// them, and what they point to, as it finds any heap block.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
