// Bodies of the fixed-size table's standard key callbacks, inline so that the
// table can run them without an indirect call when it was given them.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstring>

#include "common_inline.h"
#include "keyword_hash.h"

namespace vk::keyhash {

// h mod n in unsigned 32-bit arithmetic; a power-of-two n needs no division
// (same value: h & (n - 1) == h % n then).
inline u32 reduce(u32 h, int total_entry) {
    if (total_entry <= 0) return 0;
    const u32 n = static_cast<u32>(total_entry);
    return (n & (n - 1)) == 0 ? h & (n - 1) : h % n;
}

template <size_t N> inline void words(const void* p, u32 (&w)[N]) {
    std::memcpy(w, p, sizeof(w));
}

inline u32 int32_hash(const void* data, int total_entry) {
    u32 w[1];
    words(data, w);
    return reduce(jhash_1word(w[0], 0), total_entry);
}

inline int int32_cmp(const void* data, const void* stored) {
    return std::memcmp(data, stored, 4) == 0 ? 0 : 1;
}

inline u32 int64_hash(const void* data, int total_entry) {
    u32 w[2];
    words(data, w);
    return reduce(jhash_2words(w[0], w[1], 0), total_entry);
}

inline int int64_cmp(const void* data, const void* stored) {
    return std::memcmp(data, stored, 8) == 0 ? 0 : 1;
}

inline u32 intf_hash(const void* data, int total_entry) {
    u32 w[3];
    words(data, w);
    return reduce(jhash2(w, 3, 0), total_entry);
}

inline int intf_cmp(const void* data, const void* stored) {
    return std::memcmp(data, stored, 12) == 0 ? 0 : 1;
}

inline u32 keyword_hash(const void* data, int total_entry) {
    const auto* k = static_cast<const KEYWORD_HASH_T*>(data);
    u32 w[sizeof(k->key) / 4];
    words(k->key, w);
    u32 n = k->key_len / 4u;
    if (n == 0) n = 1;
    if (n > sizeof(w) / 4) n = sizeof(w) / 4;
    return reduce(jhash2(w, n, 0), total_entry);
}

inline int keyword_cmp(const void* data, const void* stored) {
    const auto* a = static_cast<const KEYWORD_HASH_T*>(data);
    const auto* b = static_cast<const KEYWORD_HASH_T*>(stored);
    if (a->key_len != b->key_len) return 1;
    // Bounded by the field: a key that lost its terminator stays inside it.
    return strncasecmp(a->key, b->key, sizeof(a->key)) == 0 ? 0 : 1;
}

} // namespace vk::keyhash
