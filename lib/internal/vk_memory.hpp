// Large blocks for structures that are walked at random (prefix-tree chunks,
// jump tables, hash entry arrays): from 2 MiB up they are aligned on 2 MiB and
// advised for huge pages, as memory stacks are, since TLB misses otherwise
// dominate their lookups.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include "common_inline.h"

namespace vk {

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
    if (huge) mstack_advise_huge(p, rounded);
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
