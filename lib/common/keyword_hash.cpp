// Standard key callbacks of the fixed-size hash table.
#include "keyword_hash.h"

#include <strings.h>

#include <cstring>

#include "common_inline.h"

namespace {

// A table size of zero or less gives chain 0 instead of dividing by zero; otherwise the remainder
// is the chain, so hash 1000 in a table of 256 lands in chain 232.
inline u32 reduce(u32 h, int total_entry)
{
    return total_entry > 0 ? h % static_cast<u32>(total_entry) : 0;
}

// Copying allows a key at any alignment; p must have N * 4 readable bytes.
template <size_t N>
inline void words(const void *p, u32 (&w)[N])
{
    std::memcpy(w, p, sizeof(w));
}

} // namespace

extern "C" {

unsigned int hash_int32(void *data, int total_entry)
{
    u32 w[1];
    words(data, w);
    return reduce(jhash_1word(w[0], 0), total_entry);
}

int cmp_int32(void *data, void *stored)
{
    return std::memcmp(data, stored, 4) == 0 ? 0 : 1;
}

unsigned int hash_int64(void *data, int total_entry)
{
    u32 w[2];
    words(data, w);
    return reduce(jhash_2words(w[0], w[1], 0), total_entry);
}

int cmp_int64(void *data, void *stored)
{
    return std::memcmp(data, stored, 8) == 0 ? 0 : 1;
}

unsigned int hash_intf(void *data, int total_entry)
{
    u32 w[3];
    words(data, w);
    return reduce(jhash2(w, 3, 0), total_entry);
}

BOOLEAN cmp_intf(void *data, void *stored)
{
    return std::memcmp(data, stored, 12) == 0 ? 0 : 1;
}

unsigned int hash_keyword(void *data, int total_entry)
{
    const auto *k = static_cast<const KEYWORD_HASH_T *>(data);
    u32 w[sizeof(k->key) / 4];
    words(k->key, w);
    // Only whole words are hashed: a 10-byte key contributes its first 8 bytes, and cmp_keyword
    // tells apart keys that differ in the rest. Keys under 4 bytes still hash one full word.
    u32 n = k->key_len / 4u;
    if (n == 0)
        n = 1;
    // Keeps a key_len larger than the field from making jhash2 read past w.
    if (n > sizeof(w) / 4)
        n = sizeof(w) / 4;
    return reduce(jhash2(w, n, 0), total_entry);
}

int cmp_keyword(void *data, void *stored)
{
    const auto *a = static_cast<const KEYWORD_HASH_T *>(data);
    const auto *b = static_cast<const KEYWORD_HASH_T *>(stored);
    if (a->key_len != b->key_len)
        return 1;
    // Bounded by the field: a key that lost its terminator stays inside it.
    return strncasecmp(a->key, b->key, sizeof(a->key)) == 0 ? 0 : 1;
}

} // extern "C"
