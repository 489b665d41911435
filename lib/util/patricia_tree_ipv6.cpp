// IPv6 prefix tree: the shared PATRICIA body over 128-bit keys.
#include "patricia_tree_ipv6.h"

#include "patricia_tree_impl.hpp"

namespace {
using Tree6 = vk::ptree::PTree<16, PTREE_NODE_IPV6_T, PATRICIA_TREE_IPV6_T>;
// Keeps a pointer to pub and a pointer to its Tree6 the same address, which the handle-to-object
// step through Tree6::of() needs.
static_assert(offsetof(Tree6, pub) == 0);
} // namespace

extern "C" {

PATRICIA_TREE_IPV6 CreatePatriciaTree_IPV6(int data_size, ptree_data_func data_func,
                                           ptree_cleanup_func cleanup_func) {
    return Tree6::create(data_size, data_func, cleanup_func);
}

int InsertPatriciaTreeNodeIPV6(PATRICIA_TREE_IPV6 tree, char* key, short mask_len, void* data) {
    // A null tree reports -1 here, before any member function runs on it.
    if (tree == nullptr) return -1;
    return Tree6::of(tree)->insert(key, mask_len, data);
}

void* MatchPatriciaTreeNodeIPV6(PATRICIA_TREE_IPV6 tree, char* findKey) {
    if (tree == nullptr) return nullptr;
    return Tree6::of(tree)->match(findKey);
}

int RemovePatriciaTreeNode_IPV6(PATRICIA_TREE_IPV6 tree, char* findKey, short mask_len, void* arg) {
    // Only a null tree or key gives -1; a prefix that isn't stored counts as nothing to remove and
    // gives 0.
    if (tree == nullptr) return -1;
    return Tree6::of(tree)->remove(findKey, mask_len, arg);
}

void TouchPatriciaTreeIPV6(PATRICIA_TREE_IPV6 tree, ptree_touch_func touch_func, void* para) {
    if (tree == nullptr) return;
    Tree6::of(tree)->touch(touch_func, para);
}

void DeletePatriciaTreeIPV6(PATRICIA_TREE_IPV6* tree, void* arg) {
    Tree6::destroy(tree, arg);
}

} // extern "C"

// Unlike the longest match, this accepts one length only. With 2001:db8::/32 and 2001:db8:1::/48
// stored, 2001:db8:1::5 with mask 32 yields the /32 value, and with mask 40 yields null.
extern "C" void* EqualMatchPatriciaTreeNodeIPV6(PATRICIA_TREE_IPV6 tree, char* findKey,
                                                short mask) {
    if (tree == nullptr) return nullptr;
    return Tree6::of(tree)->equal_match(findKey, mask);
}
