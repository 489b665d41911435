// Standard key callbacks of the fixed-size hash table.
#include "keyword_hash.h"

#include "keyword_hash_impl.hpp"

using namespace vk::keyhash;

extern "C" {

unsigned int hash_int32(void* data, int total_entry) {
    return int32_hash(data, total_entry);
}

// Zero means equal here, the opposite of the equal_func convention in hashtable.h, where a match
// is 1.
int cmp_int32(void* data, void* stored) {
    return int32_cmp(data, stored);
}

unsigned int hash_int64(void* data, int total_entry) {
    return int64_hash(data, total_entry);
}

int cmp_int64(void* data, void* stored) {
    return int64_cmp(data, stored);
}

unsigned int hash_intf(void* data, int total_entry) {
    return intf_hash(data, total_entry);
}

BOOLEAN cmp_intf(void* data, void* stored) {
    return static_cast<BOOLEAN>(intf_cmp(data, stored));
}

// Only whole words of the key are hashed: a key_len of 10 gives 10 / 4 = 2 words, so the last two
// characters do not affect the bucket.
unsigned int hash_keyword(void* data, int total_entry) {
    return keyword_hash(data, total_entry);
}

int cmp_keyword(void* data, void* stored) {
    return keyword_cmp(data, stored);
}

} // extern "C"
