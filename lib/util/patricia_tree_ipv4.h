/**
 * @file patricia_tree_ipv4.h
 * PATRICIA tree over 32-bit IPv4 keys (4 bytes, network byte order) with
 * longest-prefix match. The head node has bit index -1; values hang off
 * nodes as a list of items, one per prefix length, largest first. Each
 * stored prefix owns a value buffer of data_size bytes, filled by the tree's
 * data_func.
 *
 * Ownership: the tree, its nodes and value buffers are on the heap and owned
 * by the tree; DeletePatriciaTreeIPV4() releases everything. Value pointers
 * returned by the lookups point into the tree: read them, never free them.
 *
 * Thread safety: no locking. A tree is built by one thread and then only
 * read; lookups may run on several threads at once while nothing inserts or
 * removes. To replace a tree under readers, publish the new one by swapping
 * a handle and delete the old one only after its readers are done (as
 * country.h does with a grace period).
 */
#ifndef VELKOR_PATRICIA_TREE_IPV4_H
#define VELKOR_PATRICIA_TREE_IPV4_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VELKOR_PTREE_ITEM_DEFINED
#define VELKOR_PTREE_ITEM_DEFINED
/** One stored prefix length and its value. */
typedef struct {
    short mask; /**< prefix length - 1 */
    void* data; /**< the tree's value buffer */
} item_t;

/** A node's list of prefix lengths. */
typedef struct items_s {
    item_t item;          /**< the prefix length and value */
    struct items_s* next; /**< next, or null */
} items_t;

/** Fills (zero-filled dst) or merges (existing dst) a stored value. */
typedef int (*ptree_data_func)(void* dst, void* src);
/** Called on a value buffer before the tree frees it. */
typedef void (*ptree_cleanup_func)(void* data, void* arg);
/** One stored prefix: its network address, its length, its value. */
typedef void (*ptree_touch_func)(char* key, short mask_len, void* data, void* para);
#endif

/** One tree node. */
typedef struct PTREE_NODE_IPV4_S {
    short index;                     /**< bit tested; -1 for the head */
    char key[4];                     /**< key cut to index + 1 bits */
    unsigned int branch_bit;         /**< reserved */
    items_t* value;                  /**< items by mask, largest first */
    struct PTREE_NODE_IPV4_S* left;  /**< child for a 0 bit */
    struct PTREE_NODE_IPV4_S* right; /**< child for a 1 bit */
} PTREE_NODE_IPV4_T;

/** A prefix tree; use it through the handle. */
typedef struct PATRICIA_TREE_IPV4_S {
    ptree_cleanup_func cleanup_func; /**< may be null */
    ptree_data_func data_func;       /**< fills or merges a value */
    int data_size;                   /**< bytes of every value buffer */
    PTREE_NODE_IPV4_T root;          /**< the head node */
} PATRICIA_TREE_IPV4_T;

typedef PATRICIA_TREE_IPV4_T* PATRICIA_TREE_IPV4; /**< handle of an IPv4 prefix tree */

/**
 * Create an empty tree.
 *
 * @param data_size
 *   Bytes of every value buffer.
 * @param data_func
 *   Fills a value buffer: called with a zero-filled buffer when a prefix gets
 *   its value, and with the existing buffer when the same prefix is inserted
 *   again (a merge); the result is ignored. May be null (buffers stay zero).
 * @param cleanup_func
 *   Called on a value buffer, with the arg of the removal or deletion, before
 *   the tree frees it; may be null.
 * @return
 *   The tree, owned by the caller (DeletePatriciaTreeIPV4()), or null when
 *   memory is short.
 */
PATRICIA_TREE_IPV4 CreatePatriciaTree_IPV4(int data_size, ptree_data_func data_func,
                                           ptree_cleanup_func cleanup_func);
/**
 * Insert a prefix with its value, or merge into the value of a prefix
 * already stored (same address and length).
 *
 * @param tree
 *   The tree.
 * @param key
 *   The prefix's address, 4 bytes; bits past mask_len are cleared first
 *   (the caller's bytes are not changed).
 * @param mask_len
 *   Prefix length, 1 to 32.
 * @param data
 *   Handed to data_func as its source; not null.
 * @return
 *   0 done; -1 for a null argument, a length outside 1..32, the all-ones
 *   key (after clearing), or memory shortage (nodes made before the shortage
 *   stay, without a value).
 */
int InsertPatriciaTreeNodeIPV4(PATRICIA_TREE_IPV4 tree, char* key, short mask_len, void* data);
/**
 * Longest-prefix match.
 *
 * Allocates nothing.
 *
 * @param tree
 *   The tree.
 * @param findKey
 *   The address, 4 bytes.
 * @return
 *   The value buffer of the longest stored prefix containing findKey, owned
 *   by the tree; null when none does, or for a null tree or key.
 */
void* MatchPatriciaTreeNodeIPV4(PATRICIA_TREE_IPV4 tree, char* findKey);
/**
 * Remove one stored prefix and its value (cleanup_func called on the
 * buffer). Nodes stay in place.
 *
 * @param tree
 *   The tree.
 * @param findKey
 *   An address inside the prefix, 4 bytes.
 * @param mask_len
 *   The prefix length.
 * @param arg
 *   Handed to cleanup_func.
 * @return
 *   0 removed, or nothing to remove; -1 for a null tree or key.
 */
int RemovePatriciaTreeNode_IPV4(PATRICIA_TREE_IPV4 tree, char* findKey, short mask_len, void* arg);
/**
 * Visit every stored prefix (post-order over the nodes).
 *
 * @param tree
 *   The tree; null does nothing.
 * @param touch_func
 *   Called as touch_func(address, length, value, para) for each prefix; it
 *   must not change the tree.
 * @param para
 *   Handed to touch_func.
 */
void TouchPatriciaTreeIPV4(PATRICIA_TREE_IPV4 tree, ptree_touch_func touch_func, void* para);
/**
 * Free the tree, its nodes and values (cleanup_func called on each value).
 *
 * No lookup may run on the tree any more.
 *
 * @param tree
 *   Address of the caller's handle; set to null. A null handle does nothing.
 * @param arg
 *   Handed to cleanup_func.
 */
void DeletePatriciaTreeIPV4(PATRICIA_TREE_IPV4* tree, void* arg);

#ifdef __cplusplus
}
#endif

#endif
