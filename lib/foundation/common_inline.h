/**
 * @file common_inline.h
 * Intrusive circular lists, the Jenkins lookup2 hash family and the memory
 * stack: small inline operations that every container and loader rests on.
 *
 * Thread safety: nothing here locks. A list and a memory stack are used by
 * one thread at a time; the hash functions are pure and may be called from
 * any thread.
 */
#ifndef VELKOR_COMMON_INLINE_H
#define VELKOR_COMMON_INLINE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- intrusive circular doubly linked list ---- */

/** Link of an intrusive circular doubly linked list; an empty list is a head linked to itself. */
typedef struct list_head {
    struct list_head* next; /**< next link (the head after the last entry) */
    struct list_head* prev; /**< previous link (the head before the first entry) */
} list_head_t;

/** Initialiser of an empty list head named name. */
#define LIST_HEAD_INIT(name)                                                                       \
    { &(name), &(name) }

/** The record that holds the link `ptr` as its member `member`. */
#define list_entry(ptr, type, member) ((type*)((char*)(ptr)-offsetof(type, member)))

/** Walks every link of the list at head, pos the current one. */
#define list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)

/** Safe against removal of `pos` inside the loop body. */
#define list_for_each_safe(pos, n, head)                                                           \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)

/** Walks the records (TYPE *pos) linked by their member `member` in the list at head, in order. */
#define list_for_each_entry(pos, head, TYPE, member)                                               \
    for ((pos) = list_entry((head)->next, TYPE, member); &(pos)->member != (head);                 \
         (pos) = list_entry((pos)->member.next, TYPE, member))

/** list_for_each_entry() that lets the body remove `pos` (TYPE *n holds the next record). */
#define list_for_each_entry_safe(pos, n, head, TYPE, member)                                       \
    for ((pos) = list_entry((head)->next, TYPE, member),                                           \
        (n) = list_entry((pos)->member.next, TYPE, member);                                        \
         &(pos)->member != (head); (pos) = (n), (n) = list_entry((n)->member.next, TYPE, member))

/**
 * Make a list head an empty ring (both links point at the head itself).
 *
 * @param list
 *   The head (or link) to initialise; not null.
 */
static inline void INIT_LIST_HEAD(list_head_t* list) {
    list->next = list;
    list->prev = list;
}

/**
 * Splice a link between two adjacent links of a ring.
 *
 * The building block of list_add() and list_add_tail(); allocates nothing.
 *
 * @param new_entry
 *   The link to insert; its old contents are overwritten.
 * @param prev
 *   The link that will precede new_entry.
 * @param next
 *   The link that will follow new_entry; prev->next must be next.
 */
static inline void __list_add(list_head_t* new_entry, list_head_t* prev, list_head_t* next) {
    next->prev = new_entry;
    new_entry->next = next;
    new_entry->prev = prev;
    prev->next = new_entry;
}

/**
 * Insert a link right after the head (at the front: stack order).
 *
 * @param new_entry
 *   The link to insert; it must not be on a ring already.
 * @param head
 *   The list head.
 */
static inline void list_add(list_head_t* new_entry, list_head_t* head) {
    __list_add(new_entry, head, head->next);
}

/**
 * Insert a link right before the head (at the back: queue order).
 *
 * @param new_entry
 *   The link to insert; it must not be on a ring already.
 * @param head
 *   The list head.
 */
static inline void list_add_tail(list_head_t* new_entry, list_head_t* head) {
    __list_add(new_entry, head->prev, head);
}

/**
 * Join two links, dropping whatever stood between them.
 *
 * @param prev
 *   The link that will precede next.
 * @param next
 *   The link that will follow prev.
 */
static inline void __list_del(list_head_t* prev, list_head_t* next) {
    next->prev = prev;
    prev->next = next;
}

/**
 * Unlink an entry from its ring.
 *
 * The entry's own links are left stale; it must be initialised or added
 * again before it is used. Removing an entry that is on no ring, or twice, is
 * not detected.
 *
 * @param entry
 *   The link to remove.
 */
static inline void list_del(list_head_t* entry) {
    __list_del(entry->prev, entry->next);
}

/**
 * Test whether a list is empty.
 *
 * @param head
 *   The list head.
 * @return
 *   1 when the ring holds no entry (head->next is head), else 0.
 */
static inline int list_empty(const list_head_t* head) {
    return head->next == head;
}

/** The first record (TYPE *) linked by `member` in the list at head, or null; reads head twice. */
#define list_first_entry_or_null(head, TYPE, member)                                               \
    (list_empty(head) ? (TYPE*)NULL : list_entry((head)->next, TYPE, member))

/* ---- Jenkins lookup2 hash ---- */

#if defined(__GNUC__) || defined(__clang__)
/** Marks an intended fall-through between switch cases. */
#define VK_FALLTHROUGH __attribute__((fallthrough))
#else
/** Marks an intended fall-through between switch cases. */
#define VK_FALLTHROUGH                                                                             \
    do {                                                                                           \
    } while (0)
#endif

#define JHASH_GOLDEN_RATIO 0x9e3779b9U /**< initial value of the Jenkins hash's mixing words */

/* clang-format off */
/** The Jenkins lookup2 mixing step over three words. */
#define VK_JHASH_MIX(a, b, c) \
    do { \
        a -= b; a -= c; a ^= (c >> 13); \
        b -= c; b -= a; b ^= (a << 8); \
        c -= a; c -= b; c ^= (b >> 13); \
        a -= b; a -= c; a ^= (c >> 12); \
        b -= c; b -= a; b ^= (a << 16); \
        c -= a; c -= b; c ^= (b >> 5); \
        a -= b; a -= c; a ^= (c >> 3); \
        b -= c; b -= a; b ^= (a << 10); \
        c -= a; c -= b; c ^= (b >> 15); \
    } while (0)
/* clang-format on */

/**
 * Load 4 bytes as a little-endian 32-bit number (helper of jhash()).
 *
 * @param k
 *   The first of the 4 bytes; no alignment needed.
 * @return
 *   k[0] | k[1] << 8 | k[2] << 16 | k[3] << 24, whatever the host's order.
 */
static inline u32 vk_jhash_le32(const u8* k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    u32 v;
    memcpy(&v, k, 4);
    return v;
#else
    return (u32)k[0] | ((u32)k[1] << 8) | ((u32)k[2] << 16) | ((u32)k[3] << 24);
#endif
}

/**
 * Jenkins lookup2 hash of a byte string.
 *
 * Bytes are read in little-endian groups whatever the host's byte order, so
 * the same bytes hash to the same value on every host.
 *
 * @param key
 *   The bytes to hash; may be null when length is 0. No alignment needed.
 * @param length
 *   Number of bytes.
 * @param initval
 *   Initial value (seed); the library's tables use 0.
 * @return
 *   The 32-bit hash value.
 */
static inline u32 jhash(const void* key, u32 length, u32 initval) {
    const u8* k = (const u8*)key;
    u32 a = JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = initval;
    u32 len = length;

    while (len >= 12) {
        a += vk_jhash_le32(k);
        b += vk_jhash_le32(k + 4);
        c += vk_jhash_le32(k + 8);
        VK_JHASH_MIX(a, b, c);
        k += 12;
        len -= 12;
    }
    c += length;
    switch (len) {
    case 11:
        c += ((u32)k[10] << 24);
        VK_FALLTHROUGH;
    case 10:
        c += ((u32)k[9] << 16);
        VK_FALLTHROUGH;
    case 9:
        c += ((u32)k[8] << 8);
        VK_FALLTHROUGH;
    case 8:
        b += ((u32)k[7] << 24);
        VK_FALLTHROUGH;
    case 7:
        b += ((u32)k[6] << 16);
        VK_FALLTHROUGH;
    case 6:
        b += ((u32)k[5] << 8);
        VK_FALLTHROUGH;
    case 5:
        b += k[4];
        VK_FALLTHROUGH;
    case 4:
        a += ((u32)k[3] << 24);
        VK_FALLTHROUGH;
    case 3:
        a += ((u32)k[2] << 16);
        VK_FALLTHROUGH;
    case 2:
        a += ((u32)k[1] << 8);
        VK_FALLTHROUGH;
    case 1:
        a += k[0];
        VK_FALLTHROUGH;
    default:
        break;
    }
    VK_JHASH_MIX(a, b, c);
    return c;
}

/**
 * Jenkins lookup2 hash of an array of 32-bit words.
 *
 * Words are read in host order: the value differs between little- and
 * big-endian hosts.
 *
 * @param k
 *   The words to hash; may be null when length is 0.
 * @param length
 *   Number of 32-bit words (not bytes).
 * @param initval
 *   Initial value (seed).
 * @return
 *   The 32-bit hash value.
 */
static inline u32 jhash2(const u32* k, u32 length, u32 initval) {
    u32 a = JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = initval;
    u32 len = length;

    while (len >= 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        VK_JHASH_MIX(a, b, c);
        k += 3;
        len -= 3;
    }
    c += length * 4;
    switch (len) {
    case 2:
        b += k[1];
        VK_FALLTHROUGH;
    case 1:
        a += k[0];
        VK_FALLTHROUGH;
    default:
        break;
    }
    VK_JHASH_MIX(a, b, c);
    return c;
}

/**
 * Jenkins lookup2 hash of three 32-bit words.
 *
 * @param a
 *   First word.
 * @param b
 *   Second word.
 * @param c
 *   Third word.
 * @param initval
 *   Initial value (seed).
 * @return
 *   The 32-bit hash value.
 */
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval) {
    a += JHASH_GOLDEN_RATIO;
    b += JHASH_GOLDEN_RATIO;
    c += initval;
    VK_JHASH_MIX(a, b, c);
    return c;
}

/**
 * Jenkins lookup2 hash of two 32-bit words: jhash_3words(a, b, 0, initval).
 *
 * @param a
 *   First word.
 * @param b
 *   Second word.
 * @param initval
 *   Initial value (seed).
 * @return
 *   The 32-bit hash value.
 */
static inline u32 jhash_2words(u32 a, u32 b, u32 initval) {
    return jhash_3words(a, b, 0, initval);
}

/**
 * Jenkins lookup2 hash of one 32-bit word: jhash_3words(a, 0, 0, initval).
 *
 * @param a
 *   The word.
 * @param initval
 *   Initial value (seed).
 * @return
 *   The 32-bit hash value.
 */
static inline u32 jhash_1word(u32 a, u32 initval) {
    return jhash_3words(a, 0, 0, initval);
}

/* ---- memory stack: a bump allocator over one fixed area ---- */

/** Memory stack: a bump allocator over one fixed area, emptied as a whole. */
typedef struct mstack {
    unsigned char* base;   /**< start of the area */
    unsigned char* tail;   /**< next free byte */
    unsigned char* end;    /**< end of the area */
    unsigned char* backup; /**< reserved; never read or written by the library */
} mstack_t;

/** Areas from this size up are aligned and backed by huge pages where the
 * system allows: the loaders' large stacks are walked at random, and TLB
 * misses otherwise dominate their lookups. */
#define MSTACK_HUGE_AREA ((size_t)2 << 20)

/**
 * Ask the kernel to back an area with huge pages (used by mstack_create()).
 *
 * Advice only: nothing fails and nothing is reported.
 *
 * @param p
 *   Start of the area, aligned to MSTACK_HUGE_AREA.
 * @param len
 *   Length of the area in bytes.
 */
void mstack_advise_huge(void* p, size_t len);

/**
 * Create a memory stack: one heap block holding the mstack_t header and,
 * right after it, an empty area of size bytes.
 *
 * Blocks handed out by mstack_alloc() are not aligned: each begins exactly
 * where the previous one ended, so callers that store typed records round
 * their sizes themselves. Areas of MSTACK_HUGE_AREA bytes or more start on a
 * MSTACK_HUGE_AREA boundary and are advised for huge pages.
 *
 * @param size
 *   Bytes of the area.
 * @return
 *   The stack, owned by the caller, who releases it with free() (one call on
 *   the returned pointer releases header and area; every block handed out is
 *   invalid then). Null when the memory cannot be had or size overflows.
 */
static inline mstack_t* mstack_create(const size_t size) {
    mstack_t* m = NULL;
    size_t total;
    if (size > (size_t)-1 - sizeof(mstack_t) - MSTACK_HUGE_AREA) return NULL;
    total = sizeof(mstack_t) + size;
    if (size >= MSTACK_HUGE_AREA) {
        /* aligned_alloc wants a multiple of the alignment. */
        size_t rounded = (total + MSTACK_HUGE_AREA - 1) & ~(MSTACK_HUGE_AREA - 1);
        m = (mstack_t*)aligned_alloc(MSTACK_HUGE_AREA, rounded);
        if (m != NULL) mstack_advise_huge(m, rounded);
    }
    if (m == NULL) m = (mstack_t*)malloc(total);
    if (m == NULL) return NULL;
    m->base = (unsigned char*)(m + 1);
    m->tail = m->base;
    m->end = m->base + size;
    m->backup = NULL;
    return m;
}

/**
 * Hand out the next size bytes of a memory stack.
 *
 * Takes the stack as an untyped pointer so that it can serve, with the
 * stack as its argument, as a container's allocation callback (e.g. the
 * interval tree's aait_new_node_f). No rounding, no alignment; a block is
 * never freed on its own: the stack is emptied as a whole by setting tail
 * back to base.
 *
 * @param arg
 *   The mstack_t *; null gives null.
 * @param size
 *   Bytes wanted; 0 returns the current tail and changes nothing.
 * @return
 *   Pointer to size bytes of undefined contents, owned by the stack; null
 *   when they do not fit (the stack is then unchanged, and an exact fit
 *   succeeds).
 */
static inline void* mstack_alloc(void* arg, size_t size) {
    mstack_t* m = (mstack_t*)arg;
    unsigned char* p;
    if (m == NULL || size > (size_t)(m->end - m->tail)) return NULL;
    p = m->tail;
    m->tail += size;
    return p;
}

/**
 * mstack_alloc() with the block set to zero bytes.
 *
 * @param mstack
 *   The stack; null gives null.
 * @param size
 *   Bytes wanted.
 * @return
 *   Pointer to size zero bytes, owned by the stack, or null when they do not
 *   fit.
 */
static inline void* mstack_alloc_zero(mstack_t* mstack, const size_t size) {
    void* p = mstack_alloc(mstack, size);
    if (p != NULL && size > 0) memset(p, 0, size);
    return p;
}

/**
 * Free bytes left in a memory stack.
 *
 * @param mstack
 *   The stack; not null.
 * @return
 *   end - tail, the most that one mstack_alloc() can still hand out.
 */
static inline size_t mstack_free_size(mstack_t* mstack) {
    return (size_t)(mstack->end - mstack->tail);
}

#ifdef __cplusplus
}
#endif

#endif
