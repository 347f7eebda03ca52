// Giving the heap's freed pages back to the system, after work that freed a
// lot at once.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace murnvale {

// Under the address sanitizer the heap is the sanitizer's, so glibc has
// nothing to trim; its first trim would also set up glibc's unused arena,
// which two threads trimming at once race on (a crash inside malloc_trim).
inline void returnFreedMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    ::malloc_trim(0);
#endif
}

}  // namespace murnvale
