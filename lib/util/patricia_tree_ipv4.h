/*
 * PATRICIA tree over 32-bit IPv4 keys (network byte order) with longest-prefix
 * match. The head node has bit index -1; values hang off nodes as a list of
 * items, one per prefix length, largest first.
 */
#ifndef VELKOR_PATRICIA_TREE_IPV4_H
#define VELKOR_PATRICIA_TREE_IPV4_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VELKOR_PTREE_ITEM_DEFINED
#define VELKOR_PTREE_ITEM_DEFINED
typedef struct {
    short mask; /* prefix length - 1 */
    void *data; /* the tree's value buffer */
} item_t;

typedef struct items_s {
    item_t item;
    struct items_s *next;
} items_t;

/* Fills (zero-filled dst) or merges (existing dst) a stored value. */
typedef int (*ptree_data_func)(void *dst, void *src);
/* Called on a value buffer before the tree frees it. */
typedef void (*ptree_cleanup_func)(void *data, void *arg);
/* One stored prefix: its network address, its length, its value. */
typedef void (*ptree_touch_func)(char *key, short mask_len, void *data, void *para);
#endif

typedef struct PTREE_NODE_IPV4_S {
    short index;             /* bit tested; -1 for the head */
    char key[4];             /* key cut to index + 1 bits */
    unsigned int branch_bit; /* reserved */
    items_t *value;          /* items by mask, largest first */
    struct PTREE_NODE_IPV4_S *left;
    struct PTREE_NODE_IPV4_S *right;
} PTREE_NODE_IPV4_T;

typedef struct PATRICIA_TREE_IPV4_S {
    ptree_cleanup_func cleanup_func;
    ptree_data_func data_func;
    int data_size;
    PTREE_NODE_IPV4_T root;
} PATRICIA_TREE_IPV4_T;

typedef PATRICIA_TREE_IPV4_T *PATRICIA_TREE_IPV4;

PATRICIA_TREE_IPV4 CreatePatriciaTree_IPV4(int data_size, ptree_data_func data_func,
                                           ptree_cleanup_func cleanup_func);
/* 0 done; -1 for null arguments, a length outside 1..32, the all-ones key,
 * or memory shortage. Bits past the prefix length are cleared first. */
int InsertPatriciaTreeNodeIPV4(PATRICIA_TREE_IPV4 tree, char *key, short mask_len, void *data);
/* Value buffer of the longest stored prefix containing findKey, or null. */
void *MatchPatriciaTreeNodeIPV4(PATRICIA_TREE_IPV4 tree, char *findKey);
int RemovePatriciaTreeNode_IPV4(PATRICIA_TREE_IPV4 tree, char *findKey, short mask_len, void *arg);
void TouchPatriciaTreeIPV4(PATRICIA_TREE_IPV4 tree, ptree_touch_func touch_func, void *para);
void DeletePatriciaTreeIPV4(PATRICIA_TREE_IPV4 *tree, void *arg);

#ifdef __cplusplus
}
#endif

#endif
