/*
 * Applies glibc allocator settings suited to frequent tree rebuilds; on other C libraries the
 * function does nothing.
 */
#include "ui/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesk::ui {

void tune_allocator() {
#if defined(__GLIBC__)
    mallopt(M_MXFAST, 0);
    // 32 << 20 is 32 MiB and 256 << 20 is 256 MiB.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace vesk::ui
