#pragma once

// Sanitizer runtime options every test program that may load Mesa's GL
// drivers passes in its __asan_default_options.
//
// The runtime's own record of the threads' dynamic TLS (the blocks of
// libraries loaded at run time, Mesa's drivers among them) guesses a block's
// extent from the 16 bytes before it when the block starts 16 bytes into a
// page. Those bytes are the address sanitizer's chunk header, so now and
// then the leak check at exit scans a made-up range and crashes
// ("LeakSanitizer has encountered a fatal error", status 1) after every test
// passed. The record is not needed: glibc allocates these blocks with malloc
// and reaches them from each thread's TLS, so the leak checker finds them,
// and what they point to, as it finds any heap block.
#define TALVO_TEST_SANITIZER_OPTIONS "intercept_tls_get_addr=0"
