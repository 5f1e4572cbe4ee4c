#pragma once

// Counts the allocations of each thread, so that a bench can check that a
// path it times allocates nothing. Replaces the global operator new: include
// it in exactly one source file of a bench program.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_support {
inline thread_local uint64_t t_allocations = 0;
}  // namespace bench_support

// Out of line, so that the compiler does not pair a new-expression with the
// free inside.
__attribute__((noinline)) void* operator new(std::size_t size) {
  ++bench_support::t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
