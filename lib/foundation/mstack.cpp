/*
 * C-linkage doorway to the inline C++ huge-page advice, for C callers.
 */
#include "common_inline.h"
#include "vk_memory.hpp"

extern "C" void mstack_advise_huge(void* p, size_t len) {
    vk::advise_huge(p, len);
}
