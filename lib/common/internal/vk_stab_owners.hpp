// The loaders' stabbing indexes: published per owner (the loader record) and
// reclaimed when it reloads, and the per-thread indexes of bare trees.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "aait.h"
#include "vk_stab.hpp"

namespace vk::stab {

// Indexes of the loaders' trees, found by their owner (the loader record)
// and the key family. A lookup uses an index only while the owner's tree and
// the end of its memory stack are what they were at build time; otherwise
// (no index, or the tree was changed by other means) it walks the tree.
// publish() and retire() for an owner run while its lookups are held off,
// as the owner's in-place rebuild requires; lookups of other owners may run.
// Writers of different owners may call them at once: they take turns.
// The registry holds kRegistrySlots indexes; beyond that trees get none.
constexpr size_t kRegistrySlots = 64;

// Takes x as the index of owner's tree of this family (null: the tree has none).
void publish(const void* owner, int ip_flag, const aait_t* tree, const void* stack_end,
             Index* x) noexcept;
// Drops the owner's indexes.
void retire(const void* owner) noexcept;
// The owner's index of this family when walk() would use it for tree, else
// null; valid while walk() may use it (until the owner's next publish or retire).
const Index* usable(const void* owner, int ip_flag, const aait_t* tree,
                    const void* stack_end) noexcept;
// As aait_walk(tree, key, ...) through the owner's index when it still fits.
int walk(const void* owner, int ip_flag, aait_t* tree, const void* stack_end, const uint8_t* key,
         aait_match_f f, void* arg);

// As aait_walk(tree, key, size, f, arg), for callers that hold a bare tree
// with no owner to publish an index for it (check_range_match). Each thread
// keeps indexes of the few large trees it walks most recently; one is built
// once a tree has been walked often enough at the same aait_version() (about
// a quarter as many walks as the tree has nodes, so a build costs little
// against the walks it saves) and is dropped when the version moves on (a
// node made in any tree of the process moves it on: a reload elsewhere costs
// the next walks of a large tree their index until it is built again). Such
// a thread-local index is read by its thread only, so no other thread can
// free it under a walk; the price is one copy per walking thread, freed
// when the thread ends or when the entry goes to another tree. Walks made
// while the thread ends, after its copies are freed, walk the tree; the main
// thread keeps its copies through the exit handlers.
int walk_cached(aait_t* tree, int size, const uint8_t* key, aait_match_f f, void* arg);
// Bytes of the indexes walk_cached keeps for the calling thread.
size_t cached_bytes() noexcept;

// Trees lower than this are walked without an index.
constexpr int kCachedMinHeight = 8;
// Trees one thread keeps an index for.
constexpr size_t kCachedTrees = 4;

} // namespace vk::stab
