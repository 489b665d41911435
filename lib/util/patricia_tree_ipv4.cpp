// IPv4 prefix tree: the shared PATRICIA body over 32-bit keys.
#include "patricia_tree_ipv4.h"

#include "patricia_tree_impl.hpp"

namespace {
using Tree4 = vk::ptree::PTree<4, PTREE_NODE_IPV4_T, PATRICIA_TREE_IPV4_T>;
// The C handle points at pub, so pub must sit at offset 0 for the handle and its Tree4 to share
// one address; Tree4::of() takes the handle back to the object.
static_assert(offsetof(Tree4, pub) == 0);
} // namespace

extern "C" {

PATRICIA_TREE_IPV4 CreatePatriciaTree_IPV4(int data_size, ptree_data_func data_func,
                                           ptree_cleanup_func cleanup_func) {
    return Tree4::create(data_size, data_func, cleanup_func);
}

int InsertPatriciaTreeNodeIPV4(PATRICIA_TREE_IPV4 tree, char* key, short mask_len, void* data) {
    // Tested before of(), since insert() needs a real object; a null tree gives the same -1 as the
    // other insert failures.
    if (tree == nullptr) return -1;
    return Tree4::of(tree)->insert(key, mask_len, data);
}

void* MatchPatriciaTreeNodeIPV4(PATRICIA_TREE_IPV4 tree, char* findKey) {
    // Null is also the answer for no match, so the caller can't tell a missing tree from a miss.
    if (tree == nullptr) return nullptr;
    return Tree4::of(tree)->match(findKey);
}

int RemovePatriciaTreeNode_IPV4(PATRICIA_TREE_IPV4 tree, char* findKey, short mask_len, void* arg) {
    if (tree == nullptr) return -1;
    return Tree4::of(tree)->remove(findKey, mask_len, arg);
}

void TouchPatriciaTreeIPV4(PATRICIA_TREE_IPV4 tree, ptree_touch_func touch_func, void* para) {
    if (tree == nullptr) return;
    Tree4::of(tree)->touch(touch_func, para);
}

void DeletePatriciaTreeIPV4(PATRICIA_TREE_IPV4* tree, void* arg) {
    // Passes on the address of the handle, not the handle itself, so the caller's variable is
    // within reach of destroy().
    Tree4::destroy(tree, arg);
}

} // extern "C"
