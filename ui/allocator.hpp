#pragma once

namespace vesk::ui {

// Every render builds a whole tree and frees the previous one: tens of thousands of small blocks.
// With glibc's fast bins each large allocation that follows first sweeps all of them
// (malloc_consolidate), which costs more than the render itself on long lists; the per-size
// thread caches serve small blocks just as well without it. The child list of a long list is
// larger than glibc's mmap threshold: every render would map it afresh and fault in each page,
// and trimming the heap top would return the pages the next render needs again. Called once by
// the host at start.
void tune_allocator();

}  // namespace vesk::ui
