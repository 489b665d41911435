/**
 * @file aait.h
 * Augmented AVL interval tree over fixed-width big-endian byte keys.
 *
 * Each node holds one closed interval [first, last] and the largest last of
 * its subtree (peak); intervals are ordered by first, then last, compared as
 * unsigned byte strings (memcmp), so keys must be big-endian (network byte
 * order) for the order to be numeric. The three keys lie in the node's own
 * block before the node record (see aait_first()). A tree is held by the
 * caller as a root pointer, null when empty.
 *
 * Ownership: the tree only grows. Nodes come from the caller's allocator
 * (new_node_f, e.g. mstack_alloc() with a memory stack) and the tree is
 * dropped by emptying that allocator; nodes taken from the heap (null
 * new_node_f) are never released. The tree owns none of the user data.
 *
 * Thread safety: no locking. A tree is built by one thread; once built it is
 * only read, and concurrent walks are safe as long as no insertion runs at
 * the same time and the callbacks themselves are safe.
 */
#ifndef VELKOR_AAIT_H
#define VELKOR_AAIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A node of the interval tree; the tree is its root node. */
typedef struct aait_s {
    struct aait_s* left;  /**< smaller intervals */
    struct aait_s* right; /**< larger intervals */
    size_t size;          /**< width in bytes of each key */
    int height;           /**< AVL height; a leaf has 1 */
    void* userData;       /**< caller's slot; null when the node is made */
} aait_t;

/** Returns `size` bytes of fresh memory; mstack_alloc fits this form. */
typedef void* (*aait_new_node_f)(void* arg, size_t size);
/** Receives a matching node's slot; non-zero goes on, 0 stops the walk. */
typedef int (*aait_match_f)(void** userData, void* arg);

/**
 * Bytes one node asks its allocator for: its three keys and the record, one
 * block (3 * size + sizeof(aait_t)). The record is placed on its alignment:
 * from a memory stack, whose blocks are not aligned, a node first takes the
 * bytes up to where an aligned record begins (at most alignof(aait_t) - 1;
 * none for 16-byte keys from an aligned tail), so k nodes need at most
 * k * (aait_node_alloc_size(size) + alignof(aait_t) - 1) bytes.
 *
 * @param size
 *   Width in bytes of each key.
 * @return
 *   The number of bytes.
 */
size_t aait_node_alloc_size(size_t size);

/**
 * The lower bound of a node's interval (inclusive).
 *
 * @param n
 *   A node of a tree.
 * @return
 *   Its first key, n->size bytes, owned by the node; read only.
 */
static inline unsigned char* aait_first(const aait_t* n) {
    return (unsigned char*)n - 3 * n->size;
}
/**
 * The upper bound of a node's interval (inclusive).
 *
 * @param n
 *   A node of a tree.
 * @return
 *   Its last key, n->size bytes, owned by the node; read only.
 */
static inline unsigned char* aait_last(const aait_t* n) {
    return (unsigned char*)n - 2 * n->size;
}
/**
 * The largest upper bound in a node's subtree.
 *
 * @param n
 *   A node of a tree.
 * @return
 *   Its peak key, n->size bytes, owned by the node; read only.
 */
static inline unsigned char* aait_peak(const aait_t* n) {
    return (unsigned char*)n - n->size;
}

/**
 * Find the node for [first, last], making it when absent, and return the
 * address of its user slot.
 *
 * Nodes never move in memory: the slot address stays valid after later
 * insertions (rotations).
 *
 * @param tree
 *   Address of the caller's root pointer (rotations replace the root).
 * @param first
 *   Lower bound, size bytes, big-endian.
 * @param last
 *   Upper bound, size bytes, big-endian.
 * @param size
 *   Width of the keys; the same for every node of a tree.
 * @param new_node_f
 *   Allocator of new nodes (aait_node_alloc_size(size) bytes); null for the
 *   heap.
 * @param new_node_arg
 *   Handed to new_node_f (e.g. the memory stack).
 * @return
 *   The userData slot (null in a new node; the caller stores what it likes
 *   there), or null when first is above last or the allocator gives nothing
 *   (the tree is then unchanged).
 */
void** aait_find_add(aait_t** tree, const void* first, const void* last, const size_t size,
                     aait_new_node_f new_node_f, void* new_node_arg);

/**
 * The version of a tree: changes with every aait_find_add() that makes a
 * node in it, and is never the same for two different states of any trees
 * of the process (also when a dropped tree's memory is built again). What
 * caches derived from a tree compare against. It is one count for all the
 * trees of the process, so a node made in any tree moves it on: an unchanged
 * version proves the tree unchanged, a changed one does not prove a change.
 * The nodes keep no room for it.
 *
 * Thread safety: safe from any thread; a tree published to another thread
 * (after its last insertion) shows that thread a version at least as new as
 * the one its builder last saw.
 *
 * @param tree
 *   The root; null gives 0.
 * @return
 *   The version, non-zero for a non-null tree.
 */
uint64_t aait_version(const aait_t* tree);

/**
 * Visit, in (first, last) order, every interval that contains a key.
 *
 * Allocates nothing; recursion depth is bounded by the tree's height.
 *
 * @param tree
 *   The root; null visits nothing.
 * @param keyPtr
 *   The key, size bytes, big-endian.
 * @param size
 *   Width of the keys.
 * @param match_f
 *   Called with the address of each matching node's slot and match_arg;
 *   non-zero goes on, 0 stops the walk. It must not insert into the tree.
 * @param match_arg
 *   Handed to match_f.
 * @return
 *   1 when the walk ran to its end, 0 when match_f stopped it.
 */
int aait_walk(aait_t* tree, const void* keyPtr, const int size, aait_match_f match_f,
              void* match_arg);

/**
 * Visit every node in (first, last) order.
 *
 * @param tree
 *   The root; null visits nothing.
 * @param size
 *   Width of the keys.
 * @param match_f
 *   Called with each node's slot address and match_arg; 0 stops the walk.
 * @param match_arg
 *   Handed to match_f.
 * @return
 *   1 when the walk ran to its end, 0 when match_f stopped it.
 */
int aait_walk_all(aait_t* tree, const int size, aait_match_f match_f, void* match_arg);

/**
 * Print the tree to standard output (pre-order, indented by depth).
 *
 * @param tree
 *   The root.
 * @param depth
 *   Indentation of the root; 0 at the top.
 */
void aait_dump(aait_t* tree, int depth);

#ifdef __cplusplus
}

/* Callbacks may also be written with a const-qualified int result, which C
 * accepts for the plain form but C++ treats as a different function type. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#endif
typedef const int (*aait_match_const_f)(void** userData, void* arg);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/**
 * aait_walk() for C++ callbacks declared with a const-qualified int result.
 *
 * @param tree
 *   The root.
 * @param keyPtr
 *   The key.
 * @param size
 *   Width of the keys.
 * @param match_f
 *   The callback.
 * @param match_arg
 *   Handed to match_f.
 * @return
 *   As aait_walk().
 */
inline int aait_walk(aait_t* tree, const void* keyPtr, const int size, aait_match_const_f match_f,
                     void* match_arg) {
    return aait_walk(tree, keyPtr, size, reinterpret_cast<aait_match_f>(match_f), match_arg);
}

/**
 * aait_walk_all() for C++ callbacks declared with a const-qualified int
 * result.
 *
 * @param tree
 *   The root.
 * @param size
 *   Width of the keys.
 * @param match_f
 *   The callback.
 * @param match_arg
 *   Handed to match_f.
 * @return
 *   As aait_walk_all().
 */
inline int aait_walk_all(aait_t* tree, const int size, aait_match_const_f match_f,
                         void* match_arg) {
    return aait_walk_all(tree, size, reinterpret_cast<aait_match_f>(match_f), match_arg);
}
#endif

#endif
