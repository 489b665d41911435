#include <sys/mman.h>

#include "common_inline.h"

extern "C" void mstack_advise_huge(void* p, size_t len) {
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the stack works the same, just slower.
    madvise(p, len, MADV_HUGEPAGE);
#else
    (void)p;
    (void)len;
#endif
}
