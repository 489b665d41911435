// Augmented AVL interval tree: insertion with rotations, pruned stabbing walk.
#include "aait.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keys are big-endian byte strings, so memcmp order is numeric order. The
// two widths the library uses are compared as integers.
struct KeyCmp {
    static inline int cmp(const unsigned char* a, const unsigned char* b, size_t size) {
        if (size == 4) {
            uint32_t x, y;
            std::memcpy(&x, a, 4);
            std::memcpy(&y, b, 4);
            x = __builtin_bswap32(x);
            y = __builtin_bswap32(y);
            return (x > y) - (x < y);
        }
        if (size == 16) {
            uint64_t x0, y0, x1, y1;
            std::memcpy(&x0, a, 8);
            std::memcpy(&y0, b, 8);
            if (x0 != y0) {
                x0 = __builtin_bswap64(x0);
                y0 = __builtin_bswap64(y0);
                return x0 > y0 ? 1 : -1;
            }
            std::memcpy(&x1, a + 8, 8);
            std::memcpy(&y1, b + 8, 8);
            x1 = __builtin_bswap64(x1);
            y1 = __builtin_bswap64(y1);
            return (x1 > y1) - (x1 < y1);
        }
        return std::memcmp(a, b, size);
    }
};

inline int key_cmp(const void* a, const void* b, size_t size) {
    return KeyCmp::cmp(static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b),
                       size);
}

int aait_compare(const aait_t* n, const void* first, const void* last, size_t size) {
    int c = key_cmp(first, aait_first(n), size);
    if (c != 0) return c;
    return key_cmp(last, aait_last(n), size);
}

// One count of the nodes made in any tree of the process: a tree's version.
// It never goes back, so a version is never handed out twice, not even to a
// tree rebuilt where a dropped one lay; and it costs the nodes no room.
std::atomic<uint64_t> g_nodes_made{1};

inline int aait_height(const aait_t* n) {
    return n ? n->height : 0;
}

void aait_eval(aait_t* n) {
    int hl = aait_height(n->left), hr = aait_height(n->right);
    n->height = 1 + (hl > hr ? hl : hr);
    const size_t size = n->size;
    const unsigned char* peak = aait_last(n);
    if (n->left && key_cmp(aait_peak(n->left), peak, size) > 0) peak = aait_peak(n->left);
    if (n->right && key_cmp(aait_peak(n->right), peak, size) > 0) peak = aait_peak(n->right);
    std::memcpy(aait_peak(n), peak, size);
}

inline int aait_balance_factor(const aait_t* n) {
    return aait_height(n->right) - aait_height(n->left);
}

aait_t* aait_rotate_left(aait_t* root) {
    aait_t* pivot = root->right;
    root->right = pivot->left;
    aait_eval(root);
    pivot->left = root;
    aait_eval(pivot);
    return pivot;
}

aait_t* aait_rotate_right(aait_t* root) {
    aait_t* pivot = root->left;
    root->left = pivot->right;
    aait_eval(root);
    pivot->right = root;
    aait_eval(pivot);
    return pivot;
}

aait_t* aait_rebalance(aait_t* n) {
    aait_eval(n);
    int bf = aait_balance_factor(n);
    if (bf == 2) {
        if (aait_balance_factor(n->right) == -1) n->right = aait_rotate_right(n->right);
        return aait_rotate_left(n);
    }
    if (bf == -2) {
        if (aait_balance_factor(n->left) == 1) n->left = aait_rotate_left(n->left);
        return aait_rotate_right(n);
    }
    return n;
}

aait_t* aait_new_node(const void* first, const void* last, size_t size, aait_new_node_f new_node_f,
                      void* new_node_arg) {
    // One block: the three keys, then the record, which is placed on its
    // alignment.
    const size_t keys = 3 * size;
    const size_t want = aait_node_alloc_size(size);
    constexpr uintptr_t kAlign = alignof(aait_t);
    const auto aligned = [keys](const void* b) {
        return ((reinterpret_cast<uintptr_t>(b) + keys) & (kAlign - 1)) == 0;
    };
    const auto align = [keys](void* b) {
        const uintptr_t at = (reinterpret_cast<uintptr_t>(b) + keys + kAlign - 1) & ~(kAlign - 1);
        return reinterpret_cast<void*>(at - keys);
    };
    void* block;
    if (new_node_f == nullptr) {
        // Heap nodes are never released: a block with room to align.
        void* p = std::malloc(want + kAlign - 1);
        if (p == nullptr) return nullptr;
        block = align(p);
    } else {
        // A memory stack hands out unaligned bytes, each block where the
        // previous one ended, and a request of 0 bytes tells where that is:
        // the bytes up to an aligned record are taken first, then the node.
        if (void* next = new_node_f(new_node_arg, 0); next != nullptr && !aligned(next)) {
            const size_t pad =
                reinterpret_cast<uintptr_t>(align(next)) - reinterpret_cast<uintptr_t>(next);
            if (new_node_f(new_node_arg, pad) == nullptr) return nullptr;
        }
        block = new_node_f(new_node_arg, want);
        if (block == nullptr) return nullptr;
        if (!aligned(block)) {
            // An allocator whose blocks do not follow one another: one with
            // room to align.
            void* p = new_node_f(new_node_arg, want + kAlign - 1);
            if (p == nullptr) return nullptr;
            block = align(p);
        }
    }
    aait_t* n = reinterpret_cast<aait_t*>(static_cast<unsigned char*>(block) + keys);
    n->left = nullptr;
    n->right = nullptr;
    n->size = size;
    n->height = 1;
    n->userData = nullptr;
    std::memcpy(aait_first(n), first, size);
    std::memcpy(aait_last(n), last, size);
    std::memcpy(aait_peak(n), last, size);
    return n;
}

// Recursion depth is the AVL height. *changed tells the caller that this
// subtree's height or peak moved (or that it was rotated), so its parent
// has to be evaluated again; once nothing moved the ancestors are left as
// they are, which gives the same tree as evaluating the whole path.
void** aait_find_add_intern(aait_t** slot, const void* first, const void* last, size_t size,
                            aait_new_node_f new_node_f, void* new_node_arg, bool* changed,
                            bool* created) {
    aait_t* n = *slot;
    if (n == nullptr) {
        n = aait_new_node(first, last, size, new_node_f, new_node_arg);
        if (n == nullptr) return nullptr;
        *slot = n;
        *changed = true;
        *created = true;
        return &n->userData;
    }
    int c = aait_compare(n, first, last, size);
    if (c == 0) return &n->userData;
    aait_t** child = c < 0 ? &n->left : &n->right;
    void** res =
        aait_find_add_intern(child, first, last, size, new_node_f, new_node_arg, changed, created);
    if (*changed) {
        const int old_height = n->height;
        unsigned char old_peak[16];
        const bool small = size <= sizeof(old_peak);
        if (small) std::memcpy(old_peak, aait_peak(n), size);
        aait_t* top = aait_rebalance(n);
        *slot = top;
        *changed = top != n || top->height != old_height || !small ||
                   std::memcmp(old_peak, aait_peak(top), size) != 0;
    }
    return res;
}

// Keys of the two widths the library uses, read as host integers once per
// node field so a walk compares with plain integer compares.
template <size_t S> struct Wide;
template <> struct Wide<4> {
    using T = uint32_t;
    static T load(const unsigned char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return __builtin_bswap32(v);
    }
};
template <> struct Wide<16> {
    using T = unsigned __int128;
    static T load(const unsigned char* p) {
        uint64_t hi, lo;
        std::memcpy(&hi, p, 8);
        std::memcpy(&lo, p + 8, 8);
        return static_cast<T>(__builtin_bswap64(hi)) << 64 | __builtin_bswap64(lo);
    }
};

// The walk for a tree whose nodes and caller agree on a width of S bytes:
// key positions are constants, so a node's fields load without first
// reading its size.
template <size_t S>
int walk_fixed(const aait_t* n, typename Wide<S>::T key, aait_match_f match_f, void* arg) {
    using W = Wide<S>;
    const auto at = [](const aait_t* x, size_t back) {
        return reinterpret_cast<const unsigned char*>(x) - back;
    };
    while (n != nullptr) {
        if (key > W::load(at(n, S))) return 1;
        const bool left = n->left && key <= W::load(at(n->left, S));
        if (key < W::load(at(n, 3 * S))) {
            // Nothing here or to the right: the left subtree's walk is the
            // rest of this one, so it continues in the loop.
            if (!left) return 1;
            n = n->left;
            continue;
        }
        if (left && !walk_fixed<S>(n->left, key, match_f, arg)) return 0;
        if (key <= W::load(at(n, 2 * S)) && !match_f(const_cast<void**>(&n->userData), arg))
            return 0;
        n = n->right;
    }
    return 1;
}

int walk_intern(const aait_t* n, const void* key, size_t size, aait_match_f match_f, void* arg) {
    // Right subtrees are followed in the loop; only left ones recurse.
    while (n != nullptr) {
        if (key_cmp(key, aait_peak(n), size) > 0) return 1;
        if (n->left && key_cmp(key, aait_peak(n->left), size) <= 0 &&
            !walk_intern(n->left, key, size, match_f, arg))
            return 0;
        if (key_cmp(key, aait_first(n), size) < 0) return 1;
        if (key_cmp(key, aait_last(n), size) <= 0) {
            if (!match_f(const_cast<void**>(&n->userData), arg)) return 0;
        }
        n = n->right;
    }
    return 1;
}

int walk_all_intern(aait_t* n, aait_match_f match_f, void* arg) {
    while (n != nullptr) {
        if (n->left && !walk_all_intern(n->left, match_f, arg)) return 0;
        if (!match_f(&n->userData, arg)) return 0;
        n = n->right;
    }
    return 1;
}

void print_key(const unsigned char* k, size_t size) {
    for (size_t i = 0; i < size; i++) std::printf("%02x", k[i]);
}

} // namespace

extern "C" {

size_t aait_node_alloc_size(size_t size) {
    return 3 * size + sizeof(aait_t);
}

void** aait_find_add(aait_t** tree, const void* first, const void* last, const size_t size,
                     aait_new_node_f new_node_f, void* new_node_arg) {
    if (tree == nullptr || first == nullptr || last == nullptr || size == 0) return nullptr;
    if (key_cmp(first, last, size) > 0) return nullptr;
    bool changed = false;
    bool created = false;
    void** res =
        aait_find_add_intern(tree, first, last, size, new_node_f, new_node_arg, &changed, &created);
    // A new node changes what walks see; finding one does not.
    if (created) g_nodes_made.fetch_add(1, std::memory_order_release);
    return res;
}

uint64_t aait_version(const aait_t* tree) {
    if (tree == nullptr) return 0;
    return g_nodes_made.load(std::memory_order_acquire);
}

int aait_walk(aait_t* tree, const void* keyPtr, const int size, aait_match_f match_f,
              void* match_arg) {
    if (tree == nullptr) return 1;
    if (keyPtr == nullptr || match_f == nullptr || size <= 0) return 1;
    const auto* k = static_cast<const unsigned char*>(keyPtr);
    if (size == 4 && tree->size == 4)
        return walk_fixed<4>(tree, Wide<4>::load(k), match_f, match_arg);
    if (size == 16 && tree->size == 16)
        return walk_fixed<16>(tree, Wide<16>::load(k), match_f, match_arg);
    return walk_intern(tree, keyPtr, static_cast<size_t>(size), match_f, match_arg);
}

int aait_walk_all(aait_t* tree, const int size, aait_match_f match_f, void* match_arg) {
    (void)size;
    if (tree == nullptr || match_f == nullptr) return 1;
    return walk_all_intern(tree, match_f, match_arg);
}

void aait_dump(aait_t* tree, int depth) {
    if (tree == nullptr) {
        std::printf("[NULL]\n");
        return;
    }
    std::printf("first=");
    print_key(aait_first(tree), tree->size);
    std::printf(", last=");
    print_key(aait_last(tree), tree->size);
    std::printf(", max=");
    print_key(aait_peak(tree), tree->size);
    std::printf("\n");
    aait_dump(tree->left, depth + 4);
    aait_dump(tree->right, depth + 4);
}

} // extern "C"
