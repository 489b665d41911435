/*
 * Augmented AVL interval tree over fixed-width big-endian byte keys.
 *
 * Each node holds one closed interval [first, last] and the largest last of
 * its subtree (peak). The three keys lie in the node's own block right before
 * the node record: first at 3*size bytes before it, last at 2*size, peak at
 * size. The tree only grows; it is dropped by emptying the allocator behind it.
 */
#ifndef VELKOR_AAIT_H
#define VELKOR_AAIT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aait_s {
    struct aait_s *left;  /* smaller intervals */
    struct aait_s *right; /* larger intervals */
    size_t size;          /* width in bytes of each key */
    int height;           /* AVL height; a leaf has 1 */
    void *userData;       /* caller's slot; null when the node is made */
} aait_t;

/* Returns `size` bytes of fresh memory; mstack_alloc fits this form. */
typedef void *(*aait_new_node_f)(void *arg, size_t size);
/* Receives a matching node's slot; non-zero goes on, 0 stops the walk. */
typedef int (*aait_match_f)(void **userData, void *arg);

/* Bytes a node takes from its allocator: the record, its three keys, a
 * private part the walk uses, and alignment padding. */
size_t aait_node_alloc_size(size_t size);

/* Key accessors of a node. */
static inline unsigned char *aait_first(const aait_t *n)
{
    return (unsigned char *)n - 3 * n->size;
}
static inline unsigned char *aait_last(const aait_t *n)
{
    return (unsigned char *)n - 2 * n->size;
}
static inline unsigned char *aait_peak(const aait_t *n)
{
    return (unsigned char *)n - n->size;
}

/*
 * Address of the userData slot of the node for [first, last], made if
 * absent. Null if first is above last or the allocator gives nothing.
 * A null new_node_f takes the node from the heap.
 */
void **aait_find_add(aait_t **tree, const void *first, const void *last, const size_t size,
                     aait_new_node_f new_node_f, void *new_node_arg);

/* Visits, in (first, last) order, every interval containing keyPtr.
 * 1 when the walk ran to its end, 0 when match_f stopped it. */
int aait_walk(aait_t *tree, const void *keyPtr, const int size, aait_match_f match_f,
              void *match_arg);

/* In-order visit of every node; 1 or 0 as for aait_walk. */
int aait_walk_all(aait_t *tree, const int size, aait_match_f match_f, void *match_arg);

/* Pre-order dump to standard output. */
void aait_dump(aait_t *tree, int depth);

#ifdef __cplusplus
}

/* Callbacks may also be written with a const-qualified int result, which C
 * accepts for the plain form but C++ treats as a different function type. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#endif
typedef const int (*aait_match_const_f)(void **userData, void *arg);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

inline int aait_walk(aait_t *tree, const void *keyPtr, const int size, aait_match_const_f match_f,
                     void *match_arg)
{
    return aait_walk(tree, keyPtr, size, reinterpret_cast<aait_match_f>(match_f), match_arg);
}

inline int aait_walk_all(aait_t *tree, const int size, aait_match_const_f match_f, void *match_arg)
{
    return aait_walk_all(tree, size, reinterpret_cast<aait_match_f>(match_f), match_arg);
}
#endif

#endif
