// Huge pages for structures that are walked at random (prefix-tree chunks,
// jump tables, hash entry arrays, memory stacks, the flat indexes): from 2 MiB
// up they are aligned on 2 MiB and advised for huge pages, since TLB misses
// otherwise dominate their lookups. The one place that gives that advice.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "common_inline.h"

namespace vk {

// The huge page the advice aims at.
inline constexpr size_t kHugePage = MSTACK_HUGE_AREA;

// Advises [p, p + len) for huge pages. Advice only: without huge pages the
// memory works the same, just slower.
inline void advise_huge(void* p, size_t len) noexcept {
#ifdef MADV_HUGEPAGE
    madvise(p, len, MADV_HUGEPAGE);
#else
    (void)p;
    (void)len;
#endif
}

// A block of at least *size bytes aligned on `align` (a power of two), or on
// MSTACK_HUGE_AREA when that large; *size is rounded up to the alignment and
// reports what was taken. Null on failure. Released with free().
inline void* alloc_large(size_t* size, size_t align = 64) {
    const bool huge = *size >= MSTACK_HUGE_AREA;
    if (huge) align = MSTACK_HUGE_AREA;
    if (*size > (size_t)-1 - align) return nullptr;
    const size_t rounded = (*size + align - 1) & ~(align - 1);
    void* p = aligned_alloc(align, rounded);
    if (p == nullptr) return nullptr;
    if (huge) advise_huge(p, rounded);
    *size = rounded;
    return p;
}

// Empties the memory stack *m for a fresh load, first creating it of size
// bytes when there is none yet. Everything handed out of it before is gone.
// The stack, or null when it could not be created.
inline mstack_t* reset_mstack(mstack_t** m, size_t size) {
    if (*m == nullptr) *m = mstack_create(size);
    if (*m != nullptr) (*m)->tail = (*m)->base;
    return *m;
}

} // namespace vk
