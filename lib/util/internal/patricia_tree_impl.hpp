// Shared body of the IPv4 and IPv6 prefix trees (PATRICIA with a head node).
// Keys are handled as host-order integers of the key's width, bit 0 being the
// most significant; nodes and items come from per-tree pools so that a tree's
// nodes sit close together and one deletion releases them in a few calls.
#ifndef VELKOR_PATRICIA_TREE_IMPL_HPP
#define VELKOR_PATRICIA_TREE_IMPL_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vk_memory.hpp"

namespace vk::ptree {

// Fixed-size block pool: blocks carved from growing chunks, freed blocks kept
// on a free list, everything returned at once on release.
class Pool {
public:
    Pool(size_t block, size_t align) : block_((block + align - 1) & ~(align - 1)) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { release(); }

    void* alloc() {
        if (free_ != nullptr) {
            void* p = free_;
            free_ = *static_cast<void**>(free_);
            return p;
        }
        if (cur_ == nullptr || static_cast<size_t>(end_ - cur_) < block_) {
            if (!grow()) return nullptr;
        }
        void* p = cur_;
        cur_ += block_;
        return p;
    }

    void free(void* p) {
        *static_cast<void**>(p) = free_;
        free_ = p;
    }

    void release() {
        while (chunks_ != nullptr) {
            Chunk* c = chunks_;
            chunks_ = c->prev;
            std::free(c);
        }
        cur_ = end_ = nullptr;
        free_ = nullptr;
        bytes_ = 0;
    }

    size_t bytes() const { return bytes_; }

    // One chunk of at least `used` bytes of blocks, for a caller that lays
    // blocks out itself; the first `used` bytes count as handed out.
    unsigned char* fresh_chunk(size_t used, size_t* size_out) {
        size_t size = kHeader + used + used / 4 + block_;
        void* raw = vk::alloc_large(&size);
        if (raw == nullptr) return nullptr;
        *size_out = size;
        return static_cast<unsigned char*>(raw);
    }

    // Drops every block and continues in the chunk from fresh_chunk.
    void adopt(unsigned char* raw, size_t size, size_t used) {
        release();
        Chunk* c = reinterpret_cast<Chunk*>(raw);
        c->prev = nullptr;
        chunks_ = c;
        cur_ = raw + kHeader + ((used + block_ - 1) / block_) * block_;
        end_ = raw + size;
        bytes_ = size;
    }

private:
    struct Chunk {
        Chunk* prev;
    };
    static constexpr size_t kHeader = 64; // keeps blocks on cache-line boundaries

    bool grow() {
        size_t n = next_blocks_;
        size_t size = kHeader + n * block_;
        void* raw = vk::alloc_large(&size);
        if (raw == nullptr) return false;
        Chunk* c = static_cast<Chunk*>(raw);
        c->prev = chunks_;
        chunks_ = c;
        cur_ = static_cast<unsigned char*>(raw) + kHeader;
        end_ = static_cast<unsigned char*>(raw) + size;
        bytes_ += size;
        if (next_blocks_ * block_ < kMaxChunk) next_blocks_ *= 2;
        return true;
    }

    static constexpr size_t kMaxChunk = size_t{8} << 20;
    size_t block_;
    size_t next_blocks_ = 64;
    Chunk* chunks_ = nullptr;
    unsigned char* cur_ = nullptr;
    unsigned char* end_ = nullptr;
    void* free_ = nullptr;
    size_t bytes_ = 0;
};

// Key of W bits as an unsigned integer, most significant bit = bit 0.
template <int BYTES> struct KeyOps;

template <> struct KeyOps<4> {
    using K = uint32_t;
    static constexpr int W = 32;
    static K load(const void* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return __builtin_bswap32(v);
    }
    static void store(void* p, K k) {
        uint32_t v = __builtin_bswap32(k);
        std::memcpy(p, &v, 4);
    }
    static int clz(K k) { return __builtin_clz(k); }
};

template <> struct KeyOps<16> {
    using K = unsigned __int128;
    static constexpr int W = 128;
    static K load(const void* p) {
        uint64_t hi, lo;
        std::memcpy(&hi, p, 8);
        std::memcpy(&lo, static_cast<const unsigned char*>(p) + 8, 8);
        return (static_cast<K>(__builtin_bswap64(hi)) << 64) | __builtin_bswap64(lo);
    }
    static void store(void* p, K k) {
        uint64_t hi = __builtin_bswap64(static_cast<uint64_t>(k >> 64));
        uint64_t lo = __builtin_bswap64(static_cast<uint64_t>(k));
        std::memcpy(p, &hi, 8);
        std::memcpy(static_cast<unsigned char*>(p) + 8, &lo, 8);
    }
    static int clz(K k) {
        uint64_t hi = static_cast<uint64_t>(k >> 64);
        return hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(static_cast<uint64_t>(k));
    }
};

// The IPv4 jump slots' copy of a leaf's key and of its longest prefix as a
// net mask, or the number of the slot's block (see PTree::Jump); the longer
// keys go without, their slots keep their size.
template <bool> struct JumpLeaf {};
template <> struct JumpLeaf<true> {
    union {
        uint32_t leaf_key; // in a leaf slot
        uint32_t sub;      // elsewhere: 1 + the number of the slot's block, 0 for none
    };
    uint32_t leaf_mask; // 0: not a leaf slot
};

template <int BYTES, typename Node, typename Tree> class PTree {
    using Ops = KeyOps<BYTES>;
    using K = typename Ops::K;
    static constexpr int W = Ops::W;
    static constexpr size_t kItemHeader = (sizeof(items_t) + 15) & ~size_t{15};

public:
    Tree pub; // first member: the handle points here
    Pool nodes{sizeof(Node), alignof(Node)};
    Pool items;
    size_t node_count = 0;   // nodes in the tree
    size_t laid_out = 0;     // nodes at the last relayout
    size_t since_layout = 0; // nodes made since then

    // Jump table over the first `jcut` key bits, kept by the mutating calls
    // once the tree is large: slot v holds where a descent for any key
    // starting with v continues below bit `jcut` (null if it ends above) and
    // the value the nodes above the cut would give if nothing below
    // qualifies. An upper node whose key agrees with all of v may carry
    // prefixes longer than the cut, which only the whole key decides: the
    // slot names that node, and `pre` is the answer when none of them
    // qualifies. A slot that would need two such nodes is marked ambiguous
    // and matched by the full descent. Readers only read it.
    // The cut grows with the tree (about one slot per node) up to kMaxCut.
    //
    // IPv4 leaf slots: when the few nodes below the resume node hold items at
    // one node only (the leaf, see leaf_of), and no upper node has longer
    // items, the slot of the leaf's own leading bits also holds the leaf's
    // key, the net mask of its longest item and (in place of `longer`, null
    // there) that item's value, so that most such matches read the slot
    // alone and test the key with one mask, no count of leading bits (slow
    // on some processors). Any change below the resume node (items, or a new
    // node) sets that slot anew. A slot whose descent ends above the cut
    // with a `longer` node is a leaf slot of that node in the same way; its
    // items shorter than the cut are in `pre` already. Filling the slot sets
    // it anew.
    //
    // IPv4 blocks: a slot that would walk from its resume node, and is that
    // node's own slot (of its leading bits), has a block of 2^kSubBits
    // answers, one for each value of the next key bits, where one value
    // answers all keys there (the descent below the resume node ends above
    // those bits and no item there is longer than them), else ambiguous():
    // the walk. The block is set anew with the slot and with every change
    // below the resume node, with the leaf.
    static constexpr int kMinCut = 10;
    static constexpr int kMaxCut = 20;
    static constexpr bool kLeafSlots = W == 32;
    struct Jump : JumpLeaf<kLeafSlots> {
        const Node* resume;
        union {
            const Node* longer; // in every slot but a leaf slot
            void* first;        // in a leaf slot
        };
        void* pre;
    };
    static_assert(sizeof(Jump) == 3 * sizeof(void*) + (kLeafSlots ? 8 : 0));
    Jump* jump = nullptr;
    int jcut = 0;
    size_t jump_bytes = 0;

    // The blocks, numbered from 1: block b holds entries (b-1) << kSubBits on;
    // freed blocks are chained through their first entry.
    static constexpr int kSubBits = 4;
    static constexpr size_t kSubEntries = size_t{1} << kSubBits;
    void** subs = nullptr;
    uint32_t sub_cap = 0, sub_top = 0, sub_free = 0;
    size_t sub_bytes = 0;

    // Hashed jump points for the long keys (IPv6): real tables crowd into a
    // few allocation blocks, so the first 20 bits separate little and a
    // descent still passes a dozen nodes. Level 0 is keyed on the first 48
    // bits, level 1 on the first 32. Each holds one entry for the leading
    // bits of every node's key (nodes are never taken out, so the set only
    // grows): where the descent of such keys continues below the level's
    // cut, and `pre` / `longer` as in the jump table. A key whose leading
    // bits have no entry takes the path it took before. The mutating calls
    // keep the entries exact; readers only read them.
    static constexpr bool kHashed = W == 128;
    static constexpr int kLevels = 2;
    static constexpr int kLevelCut[kLevels] = {48, 32};
    static constexpr int kDeepestCut = 48;
    static constexpr uint64_t kTagBit = uint64_t{1} << 63;
    struct HEnt {
        uint64_t tag; // leading bits | kTagBit; 0 for an empty slot
        const Node* resume;
        const Node* longer;
        void* pre;
    };
    struct HLevel {
        HEnt* slots = nullptr;
        size_t mask = 0;
        size_t used = 0;
        int shift = 64;
        size_t bytes = 0;
    };
    HLevel hl[kLevels];
    bool hash_failed = false; // memory was short once: levels dropped until the next relayout

    explicit PTree(int data_size)
        : items(kItemHeader + static_cast<size_t>(data_size > 0 ? data_size : 0), 16) {}

    static PTree* of(Tree* t) { return reinterpret_cast<PTree*>(t); }

    static int checkBitAt(K k, int i) {
        return i < 0 ? 0 : static_cast<int>((k >> (W - 1 - i)) & 1);
    }

    // Whether a and b agree in bits 0..mask; true for any mask below 0.
    static bool comp_with_mask(K a, K b, int mask) {
        if (mask < 0) return true;
        return ((a ^ b) >> (W - 1 - mask)) == 0;
    }

    // k cut to its first bits+1 bits.
    static K cut(K k, int mask) { return mask >= W - 1 ? k : k & ~(~K{0} >> (mask + 1)); }

    static K node_key(const Node* n) { return Ops::load(n->key); }

    void init(int data_size, ptree_data_func data_func, ptree_cleanup_func cleanup_func) {
        std::memset(&pub, 0, sizeof(pub));
        pub.cleanup_func = cleanup_func;
        pub.data_func = data_func;
        pub.data_size = data_size;
        pub.root.index = -1;
        std::memset(pub.root.key, 0xff, sizeof(pub.root.key));
        pub.root.value = nullptr;
        pub.root.left = &pub.root;
        pub.root.right = &pub.root;
    }

    Node* new_node(int index, K key) {
        void* p = nodes.alloc();
        if (p == nullptr) return nullptr;
        Node* n = static_cast<Node*>(std::memset(p, 0, sizeof(Node)));
        n->index = static_cast<short>(index);
        Ops::store(n->key, key);
        node_count++;
        since_layout++;
        return n;
    }

    // The reserved branch_bit field holds a bitmap of the masks of the
    // node's items (bit m set: an item of mask m), so a match can pick its
    // answer from the node alone and touches a single item at the end.
    static K mask_bits(const Node* n) {
        K b;
        std::memcpy(&b, &n->branch_bit, sizeof(K));
        return b;
    }
    static void set_mask_bits(Node* n, K b) { std::memcpy(&n->branch_bit, &b, sizeof(K)); }

    // Blocks of a node and its two downward children, each block aligned
    // so that it sits on one cache-line pair; blocks in depth-first order.
    // The same two vectors serve every walk of one relayout: after the first,
    // their capacity suffices and later walks allocate (and throw) nothing.
    template <typename Visit>
    static size_t layout_walk(Node* top, std::vector<Node*>& roots, std::vector<Node*>& pending,
                              Visit&& visit) {
        constexpr size_t kAlign = sizeof(Node) * 3 <= 128 ? 128 : 64;
        size_t off = 0;
        roots.clear();
        pending.clear();
        roots.push_back(top);
        while (!roots.empty()) {
            Node* r = roots.back();
            roots.pop_back();
            off = (off + kAlign - 1) & ~(kAlign - 1);
            Node* level[2] = {nullptr, nullptr};
            int in_level = 0;
            visit(r, off);
            off += sizeof(Node);
            for (Node* c : {r->left, r->right})
                if (c->index > r->index) level[in_level++] = c;
            for (int i = 0; i < in_level; i++) {
                Node* x = level[i];
                visit(x, off);
                off += sizeof(Node);
                for (Node* c : {x->left, x->right})
                    if (c->index > x->index) pending.push_back(c);
            }
            for (auto it = pending.rbegin(); it != pending.rend(); ++it) roots.push_back(*it);
            pending.clear();
        }
        return off;
    }

    // Moves every node into one fresh chunk in the block layout above: a
    // descent then touches about one line pair per two levels and nearby
    // subtrees share pages. Nodes are internal (callers hold value buffers,
    // which stay put), so moving them is invisible. False if memory is short.
    bool relayout() {
        Node* head = &pub.root;
        if (head->left == head) return true;
        size_t used = 0;
        unsigned char *raw = nullptr, *base = nullptr;
        size_t size = 0;
        std::vector<Node*> roots, pending;
        try {
            used = layout_walk(head->left, roots, pending, [](Node*, size_t) {});
        } catch (...) { return false; }
        if (used / 8 > UINT32_MAX) return false;
        raw = nodes.fresh_chunk(used, &size);
        if (raw == nullptr) return false;
        base = raw + 64;
        // Copy each node, then leave its new place in the old copy's bitmap
        // field (the new copy keeps the real bitmap).
        layout_walk(head->left, roots, pending, [base](Node* x, size_t off) {
            std::memcpy(static_cast<void*>(base + off), x, sizeof(Node));
            uint32_t slot = static_cast<uint32_t>(off / 8);
            std::memcpy(&x->branch_bit, &slot, sizeof(slot));
        });
        auto moved = [&](Node* n) {
            if (n == head) return head;
            uint32_t slot;
            std::memcpy(&slot, &n->branch_bit, sizeof(slot));
            return reinterpret_cast<Node*>(base + size_t{slot} * 8);
        };
        // Fix the links of the copies through the old nodes' slots.
        layout_walk(head->left, roots, pending, [&](Node* x, size_t off) {
            auto* nx = reinterpret_cast<Node*>(base + off);
            nx->left = moved(x->left);
            nx->right = moved(x->right);
        });
        head->left = moved(head->left);
        // The jump slots follow their nodes (the old copies are still there).
        if (jump != nullptr) {
            const size_t slots = size_t{1} << jcut;
            for (size_t v = 0; v < slots; v++) {
                if (jump[v].resume != nullptr)
                    jump[v].resume = moved(const_cast<Node*>(jump[v].resume));
                if (!is_leaf_slot(jump[v]) && jump[v].longer != nullptr)
                    jump[v].longer = moved(const_cast<Node*>(jump[v].longer));
            }
        }
        for (HLevel& h : hl)
            for (size_t i = 0; h.slots != nullptr && i <= h.mask; i++) {
                if (h.slots[i].resume != nullptr)
                    h.slots[i].resume = moved(const_cast<Node*>(h.slots[i].resume));
                if (h.slots[i].longer != nullptr)
                    h.slots[i].longer = moved(const_cast<Node*>(h.slots[i].longer));
            }
        nodes.adopt(raw, size, used);
        return true;
    }

    void maybe_relayout() {
        if (since_layout < 4096 || since_layout * 4 < laid_out) return;
        relayout();
        // Also after a failure: retry only after as much growth again.
        laid_out = node_count;
        since_layout = 0;
        if (hash_failed) hash_rebuild();
        // A grown tree gets a longer cut; the table is made anew then.
        if (jump == nullptr || wanted_cut() != jcut) jump_rebuild();
    }

    int wanted_cut() const {
        int want = kMinCut;
        while (want < kMaxCut && (size_t{2} << want) <= node_count) want++;
        return want;
    }

    static void* ambiguous() { return const_cast<char*>(&kAmbiguousTag); }
    static constexpr char kAmbiguousTag = 0;

    uint32_t slot_of(K k) const { return static_cast<uint32_t>(k >> (W - jcut)); }

    // What the upper nodes on a path (deepest last) give for keys starting
    // with the first `cut` bits of vk, when no node below the cut qualifies:
    // the deepest node with a qualifying item wins, its longest such item
    // first.
    static void* path_pre(K vk, int cut, Node* const* stack, int depth, const Node** longer) {
        *longer = nullptr;
        while (depth-- > 0) {
            const Node* y = stack[depth];
            const K all = mask_bits(y);
            int a = agree(vk, node_key(y));
            if (a > cut) a = cut;
            if (a == cut && (all & ~below(cut)) != 0) {
                if (*longer != nullptr) return ambiguous();
                *longer = y; // its longer items are checked against the whole key
            }
            const K bits = all & below(a);
            if (bits == 0) continue;
            const int m = W - 1 - Ops::clz(bits);
            for (const items_t* it = y->value; it != nullptr; it = it->next)
                if (it->item.mask == m) return it->item.data;
            return ambiguous(); // bitmap and list disagree: let the full walk decide
        }
        return nullptr;
    }

    void* jump_pre(uint32_t v, Node* const* stack, int depth, const Node** longer) const {
        return path_pre(static_cast<K>(v) << (W - jcut), jcut, stack, depth, longer);
    }

    // Fills every slot whose descent reaches x from a node of index pidx;
    // M/V: the slot bits fixed by the nodes above (their tested bits), and
    // possibly more: a branch that contradicts a fixed bit is skipped.
    void jump_fill(const Node* x, int pidx, uint32_t M, uint32_t V, Node** stack, int depth) {
        if (pidx >= x->index || x->index >= jcut) {
            const Node* resume = pidx >= x->index ? nullptr : x;
            // Only the slot of the leaf's own leading bits can answer from it.
            const Node* leaf = kLeafSlots && resume != nullptr ? leaf_of(resume) : nullptr;
            const uint32_t leaf_slot = leaf != nullptr ? slot_of(node_key(leaf)) : 0;
            const uint32_t F = ~M & ((uint32_t{1} << jcut) - 1);
            uint32_t s = 0;
            do {
                const uint32_t v = V | s;
                sub_drop(jump[v]);
                unset_leaf(jump[v]);
                jump[v].resume = resume;
                jump[v].pre = jump_pre(v, stack, depth, &jump[v].longer);
                if (leaf != nullptr && v == leaf_slot)
                    set_leaf(jump[v], leaf);
                else if (kLeafSlots && resume == nullptr && jump[v].longer != nullptr)
                    set_leaf(jump[v], jump[v].longer);
                if (kLeafSlots && resume != nullptr && v == slot_of(node_key(resume)))
                    sub_set(jump[v], v);
                s = (s - F) & F;
            } while (s != 0);
            return;
        }
        if (mask_bits(x) != 0) stack[depth++] = const_cast<Node*>(x);
        const uint32_t bit = uint32_t{1} << (jcut - 1 - x->index);
        const bool fixed = (M & bit) != 0, one = (V & bit) != 0;
        if (!fixed || !one) jump_fill(x->left, x->index, M | bit, V, stack, depth);
        if (!fixed || one) jump_fill(x->right, x->index, M | bit, V | bit, stack, depth);
    }

    // The node a descent resuming at r can answer from, when that is the
    // same for every key of its own slot: the only node with items among the
    // few below r (r included), whose items are all longer than the bits
    // tested between r and it (a key that leaves its path on the way there
    // differs from it at such a bit). Null if there is none such.
    static constexpr int kLeafScan = 16;
    static const Node* leaf_of(const Node* r) {
        const Node* found = nullptr;
        int found_pidx = -1;
        const Node* todo[kLeafScan];
        int from[kLeafScan];
        int n = 0, seen = 0;
        todo[n] = r;
        from[n++] = -1; // every key of the slot reaches r
        while (n > 0) {
            const Node* x = todo[--n];
            const int pidx = from[n];
            if (++seen > kLeafScan) return nullptr;
            if (mask_bits(x) != 0) {
                if (found != nullptr) return nullptr;
                found = x;
                found_pidx = pidx;
            }
            for (const Node* c : {x->left, x->right})
                if (c->index > x->index) {
                    if (n == kLeafScan) return nullptr;
                    todo[n] = c;
                    from[n++] = x->index;
                }
        }
        if (found == nullptr || (mask_bits(found) & below(found_pidx + 1)) != 0) return nullptr;
        return found;
    }

    static bool is_leaf_slot(const Jump& j) {
        if constexpr (kLeafSlots)
            return j.leaf_mask != 0;
        else
            return ((void)j, false);
    }

    // Back to a plain slot: `longer` is null in a leaf slot.
    static void unset_leaf(Jump& j) {
        if constexpr (kLeafSlots) {
            if (j.leaf_mask != 0) {
                j.leaf_mask = 0;
                j.sub = 0;
                j.longer = nullptr;
            }
        } else {
            (void)j;
        }
    }

    // Makes a plain slot a leaf slot: with the leaf from leaf_of where the
    // nodes above leave it the answer, or with its own longer node where the
    // descent ends above the cut.
    static void set_leaf(Jump& j, const Node* leaf) {
        if constexpr (kLeafSlots) {
            if (j.pre == ambiguous()) return;
            if (j.longer != nullptr && (j.resume != nullptr || j.longer != leaf)) return;
            const int m = W - 1 - Ops::clz(mask_bits(leaf));
            j.first = item_of(leaf, mask_bits(leaf));
            j.leaf_key = node_key(leaf);
            j.leaf_mask = ~uint32_t{0} << (W - 1 - m);
        } else {
            (void)j;
            (void)leaf;
        }
    }

    // Where the descent of t's slot resumes, for a node t below the cut.
    const Node* resume_of(const Node* t) const {
        if (!kLeafSlots || jump == nullptr) return nullptr;
        return jump[slot_of(node_key(t))].resume;
    }

    // After a change below the resume node r: r's own slot (the slot of
    // every node below r, its leaf's too) is set anew, as a leaf slot or with
    // a block. No other slot holds a leaf or a block of r, and nothing else
    // in a slot depends on the nodes below the cut.
    void leaf_reset(const Node* r) {
        if constexpr (kLeafSlots) {
            if (r == nullptr) return;
            const uint32_t v = slot_of(node_key(r));
            Jump& j = jump[v];
            if (j.resume != r) return;
            sub_drop(j);
            unset_leaf(j);
            if (const Node* leaf = leaf_of(r)) set_leaf(j, leaf);
            sub_set(j, v);
        } else {
            (void)r;
        }
    }

    void sub_release() {
        std::free(subs);
        subs = nullptr;
        sub_cap = sub_top = sub_free = 0;
        sub_bytes = 0;
    }

    // A free block's number, 0 if memory is short.
    uint32_t sub_alloc() {
        if (sub_free != 0) {
            const uint32_t b = sub_free;
            sub_free = static_cast<uint32_t>(
                reinterpret_cast<uintptr_t>(subs[static_cast<size_t>(b - 1) << kSubBits]));
            return b;
        }
        if (sub_top == sub_cap) {
            const uint32_t cap = sub_cap == 0 ? 1024 : sub_cap + sub_cap / 4;
            if (cap > (UINT32_MAX >> kSubBits)) return 0;
            size_t bytes = (static_cast<size_t>(cap) << kSubBits) * sizeof(void*);
            auto* grown = static_cast<void**>(vk::alloc_large(&bytes));
            if (grown == nullptr) return 0;
            if (subs != nullptr)
                std::memcpy(static_cast<void*>(grown), subs,
                            (static_cast<size_t>(sub_top) << kSubBits) * sizeof(void*));
            std::free(subs);
            subs = grown;
            sub_cap = cap;
            sub_bytes = bytes;
        }
        return ++sub_top;
    }

    void sub_drop(Jump& j) {
        if constexpr (kLeafSlots) {
            if (j.leaf_mask != 0 || j.sub == 0) return;
            subs[static_cast<size_t>(j.sub - 1) << kSubBits] =
                reinterpret_cast<void*>(static_cast<uintptr_t>(sub_free));
            sub_free = j.sub;
            j.sub = 0;
        } else {
            (void)j;
        }
    }

    // Gives a plain slot v that walks from its own resume node a block,
    // unless no entry would answer or memory is short.
    void sub_set(Jump& j, uint32_t v) {
        if constexpr (kLeafSlots) {
            if (j.leaf_mask != 0 || j.resume == nullptr || j.pre == ambiguous()) return;
            const int c2 = jcut + kSubBits;
            void* e[kSubEntries];
            bool any = false;
            for (uint32_t u = 0; u < kSubEntries; u++) {
                const K kw = static_cast<K>((v << kSubBits) | u) << (W - c2);
                e[u] = sub_answer(kw, c2, j);
                any |= e[u] != ambiguous();
            }
            if (!any) return;
            const uint32_t b = sub_alloc();
            if (b == 0) return;
            std::memcpy(static_cast<void*>(&subs[static_cast<size_t>(b - 1) << kSubBits]), e,
                        sizeof(e));
            j.sub = b;
        } else {
            (void)j;
            (void)v;
        }
    }

    // The items of a node of key nk and bitmap bits that hold every key
    // starting with the first c2 bits of kw; false if some hold only part of
    // those keys.
    static bool items_holding_all(K kw, int c2, K nk, K bits, K* held) {
        const int a = std::min(agree(kw, nk), c2);
        if (a == c2 && (bits & ~below(c2)) != 0) return false;
        *held = bits & below(a);
        return true;
    }

    // What resume_match gives every key starting with the first c2 bits of
    // kw, or ambiguous() if keys there may differ.
    void* sub_answer(K kw, int c2, const Jump& j) const {
        const Node* x = j.resume;
        const Node* best = nullptr;
        K best_bits = 0;
        int pidx = jcut - 1;
        while (pidx < x->index) {
            if (x->index >= c2) return ambiguous(); // the nodes further down decide
            K held;
            if (!items_holding_all(kw, c2, node_key(x), mask_bits(x), &held)) return ambiguous();
            if (held != 0) {
                best = x;
                best_bits = held;
            }
            pidx = x->index;
            x = checkBitAt(kw, x->index) ? x->right : x->left;
        }
        if (best != nullptr) return item_of(best, best_bits);
        if (j.longer != nullptr) {
            K held;
            if (!items_holding_all(kw, c2, node_key(j.longer), mask_bits(j.longer) & ~below(jcut),
                                   &held))
                return ambiguous();
            if (held != 0) return item_of(j.longer, held);
        }
        return j.pre;
    }

    void jump_rebuild() {
        const int want = wanted_cut();
        if (jump == nullptr || want != jcut) {
            std::free(jump);
            jump = nullptr;
            jcut = 0;
            size_t bytes = (size_t{1} << want) * sizeof(Jump);
            sub_release();
            jump = static_cast<Jump*>(vk::alloc_large(&bytes));
            if (jump == nullptr) return; // matches take the full descent
            jcut = want;
            jump_bytes = bytes;
            if constexpr (kLeafSlots) std::memset(static_cast<void*>(jump), 0, bytes); // no blocks
        }
        Node* stack[kMaxCut + 1];
        jump_fill(pub.root.left, pub.root.index, 0, 0, stack, 0);
    }

    // After an item of this mask was added to or removed from node y:
    // refills the slots whose descent passes through y and that lie inside
    // the item's prefix (no other slot can see the item).
    void jump_refill(Node* y, int mask) {
        if (jump == nullptr) return;
        const Node* p = &pub.root;
        Node* x = p->left;
        const K ky = node_key(y);
        Node* stack[kMaxCut + 1];
        int depth = 0;
        uint32_t M = 0, V = 0;
        while (x != y) {
            if (p->index >= x->index || x->index >= jcut) {
                jump_rebuild(); // not on its key's path: cannot happen, stay exact anyway
                return;
            }
            if (mask_bits(x) != 0) stack[depth++] = x;
            const uint32_t bit = uint32_t{1} << (jcut - 1 - x->index);
            M |= bit;
            if (checkBitAt(ky, x->index)) V |= bit;
            p = x;
            x = checkBitAt(ky, x->index) ? x->right : x->left;
        }
        const int fixed = mask + 1 < jcut ? mask + 1 : jcut;
        const uint32_t top = ((uint32_t{1} << fixed) - 1) << (jcut - fixed);
        jump_fill(y, p->index, M | top, V | (slot_of(ky) & top), stack, depth);
    }

    static uint64_t top_bits(K k, int cut) { return static_cast<uint64_t>(k >> (W - cut)); }

    static size_t hslot(const HLevel& h, uint64_t v) {
        return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> h.shift);
    }

    static const HEnt* hfind(const HLevel& h, uint64_t v) {
        const uint64_t tag = v | kTagBit;
        for (size_t i = hslot(h, v);; i = (i + 1) & h.mask) {
            const HEnt& e = h.slots[i];
            if (e.tag == tag) return &e;
            if (e.tag == 0) return nullptr;
        }
    }

    void hash_drop() {
        for (HLevel& h : hl) {
            std::free(h.slots);
            h = HLevel{};
        }
    }

    // A level of 2^bits empty slots holding the entries of `old`; false if
    // memory is short.
    static bool hresize(HLevel& h, int bits) {
        size_t n = size_t{1} << bits;
        size_t bytes = n * sizeof(HEnt);
        auto* slots = static_cast<HEnt*>(vk::alloc_large(&bytes));
        if (slots == nullptr) return false;
        std::memset(static_cast<void*>(slots), 0, n * sizeof(HEnt));
        HLevel fresh;
        fresh.slots = slots;
        fresh.mask = n - 1;
        fresh.shift = 64 - bits;
        fresh.bytes = bytes;
        for (size_t i = 0; h.slots != nullptr && i <= h.mask; i++) {
            if (h.slots[i].tag == 0) continue;
            size_t j = hslot(fresh, h.slots[i].tag & ~kTagBit);
            while (slots[j].tag != 0) j = (j + 1) & fresh.mask;
            slots[j] = h.slots[i];
        }
        fresh.used = h.used;
        std::free(h.slots);
        h = fresh;
        return true;
    }

    // Stores the entry e (tag set) on level l, replacing an earlier one.
    bool hstore(HLevel& h, const HEnt& e) {
        if ((h.used + 1) * 4 > (h.mask + 1) * 3) {
            int bits = 64 - h.shift + 1;
            if (h.slots == nullptr) bits = 6;
            if (!hresize(h, bits)) return false;
        }
        size_t i = hslot(h, e.tag & ~kTagBit);
        while (h.slots[i].tag != 0 && h.slots[i].tag != e.tag) i = (i + 1) & h.mask;
        if (h.slots[i].tag == 0) h.used++;
        h.slots[i] = e;
        return true;
    }

    // Whether node z's leading bits get an entry on level l. Any subset of
    // entries is exact; nodes far above the cut serve few keys, so they get
    // none. Depends only on the node's index, which never changes.
    static constexpr int kWantedAbove = 4;
    static bool hwanted(const Node* z, int l) { return z->index >= kLevelCut[l] - kWantedAbove; }
    static constexpr int kLeastWanted = 32 - kWantedAbove;
    static_assert(kMaxCut <= kLeastWanted, "nodes above the jump table's cut get no entry");

    // Sets the entries of node z's leading bits anew, on the levels where
    // it has one. Both levels' keys share their path down to the higher
    // cut, so one descent serves both.
    bool hput_node(const Node* z, int pidx) {
        bool want[kLevels];
        bool any = false;
        for (int l = 0; l < kLevels; l++) any |= want[l] = pidx < kLevelCut[l] && hwanted(z, l);
        if (!any) return true;
        static_assert(kLevelCut[0] == kDeepestCut && kLevelCut[1] < kLevelCut[0]);
        const K k = node_key(z);
        const Node* p = &pub.root;
        Node* x = p->left;
        Node* stack[W + 1];
        int depth = 0;
        const Node* resume1 = nullptr;
        int depth1 = -1;
        while (p->index < x->index && x->index < kDeepestCut) {
            if (depth1 < 0 && x->index >= kLevelCut[1]) {
                resume1 = x;
                depth1 = depth;
            }
            if (mask_bits(x) != 0) stack[depth++] = x;
            p = x;
            x = checkBitAt(k, x->index) ? x->right : x->left;
        }
        const Node* resume0 = p->index < x->index ? x : nullptr;
        if (depth1 < 0) {
            resume1 = resume0;
            depth1 = depth;
        }
        const Node* resume[kLevels] = {resume0, resume1};
        const int depths[kLevels] = {depth, depth1};
        for (int l = 0; l < kLevels; l++) {
            if (!want[l]) continue;
            HEnt e;
            e.tag = top_bits(k, kLevelCut[l]) | kTagBit;
            e.resume = resume[l];
            e.pre = path_pre(k, kLevelCut[l], stack, depths[l], &e.longer);
            if (!hstore(hl[l], e)) return false;
        }
        return true;
    }

    // Entries of the nodes in z's subtree, z reached from a node of index
    // pidx; only levels whose cut lies below pidx can change. With `prune`,
    // a subtree under a node whose items qualify for all of it is skipped:
    // an item above such a node is never the deepest qualifying one there.
    bool hput_subtree(const Node* z, int pidx, bool prune) {
        if (!hput_node(z, pidx)) return false;
        if (z->index >= kDeepestCut) return true;
        const K all = mask_bits(z);
        const int own = checkBitAt(node_key(z), z->index);
        for (int side = 0; side < 2; side++) {
            const Node* c = side ? z->right : z->left;
            if (c->index <= z->index) continue;
            if (prune && (all & below(side == own ? z->index + 1 : z->index)) != 0) continue;
            if (!hput_subtree(c, z->index, prune)) return false;
        }
        return true;
    }

    // After the tree changed at node t (a new node under a node of index
    // pidx, or items of t with pidx = t's index): an entry can change only
    // if its descent passes t, so it belongs to t, to a node above t whose
    // own descent continues through t, or (if t's items changed) to a node
    // below t.
    void hash_touch(const Node* t, int pidx, bool items, int mask = -1) {
        if constexpr (kHashed) {
            if (hl[0].slots == nullptr || pidx >= kDeepestCut) return;
            const K kt = node_key(t);
            // Nodes above the jump table's cut get no entry: start below it.
            const Node* x = pub.root.left;
            int from = pub.root.index;
            if (t->index < jcut) {
                x = t;
            } else if (jump != nullptr && jump[slot_of(kt)].resume != nullptr) {
                x = jump[slot_of(kt)].resume;
                from = jcut - 1;
            }
            // An ancestor's own descent passes t when its key has t's bits
            // at every position tested from it down to t.
            const Node* anc[W + 1];
            int n = 0;
            K tested = 0; // bit W-1-i set: position i is tested on the way
            while (x != t && from < x->index) {
                if (hwanted(x, kLevels - 1)) anc[n++] = x;
                tested |= K{1} << (W - 1 - x->index);
                from = x->index;
                x = checkBitAt(kt, x->index) ? x->right : x->left;
            }
            bool ok = true;
            for (int i = 0; ok && i < n; i++)
                if (((node_key(anc[i]) ^ kt) & tested & below(W - anc[i]->index)) == 0)
                    ok = hput_node(anc[i], pidx);
            if (ok) {
                if (items) {
                    ok = hput_node(t, pidx);
                    // An item at least as long as t's index covers only keys
                    // on t's own side.
                    const int own = checkBitAt(kt, t->index);
                    for (int side = 0; ok && side < 2; side++) {
                        const Node* c = side ? t->right : t->left;
                        if (side != own && mask >= t->index) continue;
                        if (c->index > t->index && t->index < kDeepestCut)
                            ok = hput_subtree(c, t->index, true);
                    }
                } else {
                    ok = hput_node(t, pidx);
                }
            }
            if (!ok) {
                hash_drop(); // matches take the earlier paths, still exact
                hash_failed = true;
            }
        } else {
            (void)t;
            (void)pidx;
            (void)items;
            (void)mask;
        }
    }

    void hash_rebuild() {
        if constexpr (kHashed) {
            hash_drop();
            hash_failed = false;
            for (HLevel& h : hl)
                if (!hresize(h, 6)) {
                    hash_drop();
                    hash_failed = true;
                    return;
                }
            const Node* head = &pub.root;
            if (head->left != head && !hput_subtree(head->left, head->index, false)) {
                hash_drop();
                hash_failed = true;
            }
        }
    }

    // Whether the item of mask m at a node of key nk holds k.
    static bool holds(K k, K nk, int m) { return ((k ^ nk) >> (W - 1 - m)) == 0; }

    // Whether any item of a node of key nk with bitmap bits holds k: its
    // shortest does. The bitmap's lowest bit, 2^m for the shortest mask m,
    // scales the keys' difference in place of a count of leading bits.
    static bool any_holds(uint32_t k, uint32_t nk, uint32_t bits) {
        return ((uint64_t{k ^ nk} * (bits & (0 - bits))) >> 31) == 0;
    }

    // The value of n's longest item that holds k among those of mask least
    // or more; null if none does.
    static void* best_item(const Node* n, K k, int least) {
        const K nk = node_key(n);
        for (items_t* it = n->value; it != nullptr && it->item.mask >= least; it = it->next)
            if (holds(k, nk, it->item.mask)) return item_data(it);
        return nullptr;
    }

    // A leaf slot's answer when the leaf's longest item does not hold k: its
    // next items, longest first (in the slot of a longer node only those
    // past the cut), else the answer of the nodes above.
    [[gnu::noinline]] void* leaf_rest(K k, const Jump& j) const {
        if constexpr (kLeafSlots) {
            const auto* top = reinterpret_cast<const items_t*>(
                static_cast<const unsigned char*>(j.first) - kItemHeader);
            const int least = j.resume != nullptr ? 0 : jcut;
            for (const items_t* it = top->next; it != nullptr && it->item.mask >= least;
                 it = it->next)
                if (holds(k, j.leaf_key, it->item.mask)) return it->item.data;
            return j.pre;
        } else {
            (void)k;
            (void)j;
            return nullptr;
        }
    }

    // The descent below a jump point: resume at x (null: it ended above),
    // with the answer of the nodes above as pre and longer.
    void* resume_match(K k, const Node* x, int cutbits, const Node* longer, void* pre) const {
        if constexpr (W == 32) {
            // The deepest node with an item holding k has the answer; no
            // count of leading bits on the way.
            const Node* best = nullptr;
            if (x != nullptr) {
                int pidx = cutbits - 1;
                while (pidx < x->index) {
                    const K bits = mask_bits(x);
                    if (bits != 0 && any_holds(k, node_key(x), bits)) best = x;
                    pidx = x->index;
                    x = checkBitAt(k, x->index) ? x->right : x->left;
                }
            }
            if (best != nullptr) {
                void* v = best_item(best, k, 0);
                if (v != nullptr) return v;
            }
            if (longer != nullptr) {
                void* v = best_item(longer, k, cutbits);
                if (v != nullptr) return v;
            }
            return pre;
        }
        const Node* best = nullptr;
        K best_bits = 0;
        if (x != nullptr) {
            int pidx = cutbits - 1;
            while (pidx < x->index) {
                K bits = mask_bits(x);
                if (bits != 0) {
                    bits &= below(agree(k, node_key(x)));
                    if (bits != 0) {
                        best = x;
                        best_bits = bits;
                    }
                }
                pidx = x->index;
                x = checkBitAt(k, x->index) ? x->right : x->left;
            }
        }
        if (best != nullptr) return item_of(best, best_bits);
        if (longer != nullptr) {
            const K bits = mask_bits(longer) & ~below(cutbits) & below(agree(k, node_key(longer)));
            if (bits != 0) return item_of(longer, bits);
        }
        return pre;
    }

    static void* item_data(items_t* it) {
        return reinterpret_cast<unsigned char*>(it) + kItemHeader;
    }

    // 0 when the value is in place (new or merged), -1 if memory is short.
    int value_insert(Node* node, int mask, void* data) {
        items_t** link = &node->value;
        while (*link != nullptr && (*link)->item.mask > mask) link = &(*link)->next;
        if (*link != nullptr && (*link)->item.mask == mask) {
            if (pub.data_func) pub.data_func((*link)->item.data, data);
            return 0;
        }
        auto* it = static_cast<items_t*>(items.alloc());
        if (it == nullptr) return -1;
        it->item.mask = static_cast<short>(mask);
        it->item.data = item_data(it);
        std::memset(it->item.data, 0, static_cast<size_t>(pub.data_size > 0 ? pub.data_size : 0));
        it->next = *link;
        *link = it;
        set_mask_bits(node, mask_bits(node) | (K{1} << mask));
        if (pub.data_func) pub.data_func(it->item.data, data);
        return 0;
    }

    int insert(const char* key, short mask_len, void* data) {
        if (key == nullptr || data == nullptr || mask_len < 1 || mask_len > W) return -1;
        const int m = mask_len - 1;
        // Bits past the prefix would add nodes and store no value: clear them.
        const K k = cut(Ops::load(key), m);
        // The all-ones key would land on the head, which no walk visits.
        if (k == ~K{0}) return -1;
        maybe_relayout();
        if constexpr (kHashed) {
            if (hl[0].slots == nullptr && !hash_failed) hash_rebuild();
        }
        Node* head = &pub.root;
        for (int pass = 0; pass <= W + 1; pass++) {
            // The candidate; a slot that resumes below the cut skips the top.
            Node* x = head->left;
            int pidx = head->index;
            if (jump != nullptr && jump[slot_of(k)].resume != nullptr) {
                x = const_cast<Node*>(jump[slot_of(k)].resume);
                pidx = jcut - 1;
            }
            while (pidx < x->index) {
                pidx = x->index;
                x = checkBitAt(k, x->index) ? x->right : x->left;
            }
            const K ck = node_key(x);
            if (ck == k) {
                const K before = mask_bits(x);
                const Node* r = x->index >= jcut ? resume_of(x) : nullptr;
                const int rc = value_insert(x, m, data);
                if (mask_bits(x) != before) {
                    if (x->index < jcut)
                        jump_refill(x, m);
                    else
                        leaf_reset(r);
                    hash_touch(x, x->index, true, m);
                }
                return rc;
            }
            const int d = Ops::clz(ck ^ k);

            // The way down to the new node's place, noting what a refill of
            // the jump slots under it needs: the upper nodes with items and
            // the slot bits they fix.
            Node* p = head;
            x = head->left;
            Node* stack[kMaxCut + 1];
            int depth = 0;
            uint32_t M = 0, V = 0;
            while (p->index < x->index && x->index < d) {
                if (x->index < jcut) {
                    if (mask_bits(x) != 0) stack[depth++] = x;
                    const uint32_t bit = uint32_t{1} << (jcut - 1 - x->index);
                    M |= bit;
                    if (checkBitAt(k, x->index)) V |= bit;
                }
                p = x;
                x = checkBitAt(k, x->index) ? x->right : x->left;
            }
            Node* n = new_node(d, cut(k, d));
            if (n == nullptr) return -1;
            // The head's all-ones key can differ first just past the prefix
            // (d = m + 1); the new node then holds the prefix's own address.
            if (d >= m && value_insert(n, m, data) != 0) {
                nodes.free(n);
                node_count--;
                since_layout--;
                return -1;
            }
            if (checkBitAt(k, d)) {
                n->left = x;
                n->right = n;
            } else {
                n->left = n;
                n->right = x;
            }
            const Node* r = p->index >= jcut ? resume_of(p) : nullptr;
            if (checkBitAt(k, p->index))
                p->right = n;
            else
                p->left = n;
            if (jump != nullptr && p->index < jcut) jump_fill(n, p->index, M, V, stack, depth);
            leaf_reset(r);
            hash_touch(n, p->index, d >= m, m);
            if (d >= m) return 0;
        }
        return -1;
    }

    // Nodes passed through that carry items, deepest last; returns the count.
    int path(K k, Node** stack) const {
        const Node* p = &pub.root;
        Node* x = p->left;
        int depth = 0;
        while (p->index < x->index) {
            if (x->value != nullptr) stack[depth++] = x;
            p = x;
            x = checkBitAt(k, x->index) ? x->right : x->left;
        }
        return depth;
    }

    // Agreement length of two keys: the number of leading bits they share.
    static int agree(K a, K b) { return a == b ? W : Ops::clz(a ^ b); }
    static K below(int len) { return len >= W ? ~K{0} : (K{1} << len) - 1; }

    // The deepest node on the path with a qualifying item holds the longest
    // prefix; the bitmaps tell which without touching any item.
    void* match(const char* findKey) const {
        if (findKey == nullptr) return nullptr;
        const K k = Ops::load(findKey);
        const Jump* j = jump != nullptr ? &jump[slot_of(k)] : nullptr;
        if constexpr (kLeafSlots) {
            // Most matches end in the slot; the rest stays out of line.
            if (j != nullptr) {
                if (j->leaf_mask != 0) {
                    if (((k ^ j->leaf_key) & j->leaf_mask) == 0) return j->first;
                    return leaf_rest(k, *j);
                }
                if (j->sub != 0) {
                    const size_t u = (k >> (W - jcut - kSubBits)) & (kSubEntries - 1);
                    void* v = subs[(static_cast<size_t>(j->sub - 1) << kSubBits) + u];
                    if (v != ambiguous()) return v;
                } else if (j->resume == nullptr && j->longer == nullptr && j->pre != ambiguous()) {
                    return j->pre;
                }
            }
            return match_cold(k, j);
        } else {
            return match_below(k, j);
        }
    }

    [[gnu::noinline]] void* match_cold(K k, const Jump* j) const { return match_below(k, j); }

    // A match past the jump slot's own answers.
    void* match_below(K k, const Jump* j) const {
        // A descent that ends above the jump table's cut needs nothing else.
        if (j != nullptr && j->resume == nullptr && j->pre != ambiguous())
            return resume_match(k, nullptr, jcut, j->longer, j->pre);
        if constexpr (kHashed) {
            if (hl[1].slots != nullptr) {
                // Both probes are issued before either is looked at.
                const uint64_t v0 = top_bits(k, kLevelCut[0]), v1 = top_bits(k, kLevelCut[1]);
                __builtin_prefetch(&hl[1].slots[hslot(hl[1], v1)]);
                int l = 0;
                const HEnt* e = hfind(hl[0], v0);
                if (e == nullptr) {
                    l = 1;
                    e = hfind(hl[1], v1);
                }
                if (e != nullptr && e->pre != ambiguous())
                    return resume_match(k, e->resume, kLevelCut[l], e->longer, e->pre);
            }
        }
        if (j != nullptr && j->pre != ambiguous())
            return resume_match(k, j->resume, jcut, j->longer, j->pre);
        const Node* p = &pub.root;
        const Node* x = p->left;
        const Node* best = nullptr;
        K best_bits = 0;
        while (p->index < x->index) {
            K bits = mask_bits(x);
            if (bits != 0) {
                bits &= below(agree(k, node_key(x)));
                if (bits != 0) {
                    best = x;
                    best_bits = bits;
                }
            }
            p = x;
            x = checkBitAt(k, x->index) ? x->right : x->left;
        }
        if (best == nullptr) return nullptr;
        return item_of(best, best_bits);
    }

    // The value of the node's item with the largest mask among bits. The
    // list holds one item per bit of the bitmap, largest mask first, and a
    // value buffer sits right after its item's header: when m is the node's
    // largest mask (the common case) the answer reads no item at all.
    static void* item_of(const Node* n, K bits) {
        const int m = W - 1 - Ops::clz(bits);
        items_t* it = n->value;
        if ((mask_bits(n) & ~below(m + 1)) != 0)
            while (it->item.mask != m) it = it->next;
        return item_data(it);
    }

    // The link holding the item of exactly this mask that contains findKey,
    // and the node that holds it.
    items_t** find_exact(const char* findKey, short mask_len, Node** owner = nullptr) {
        if (mask_len < 1 || mask_len > W) return nullptr;
        const int m = mask_len - 1;
        const K k = Ops::load(findKey);
        Node* stack[W + 1];
        int depth = path(k, stack);
        while (depth-- > 0) {
            Node* n = stack[depth];
            const K nk = node_key(n);
            for (items_t** link = &n->value; *link != nullptr; link = &(*link)->next)
                if ((*link)->item.mask == m && comp_with_mask(k, nk, m)) {
                    if (owner) *owner = n;
                    return link;
                }
        }
        return nullptr;
    }

    void* equal_match(const char* findKey, short mask) {
        if (findKey == nullptr) return nullptr;
        items_t** link = find_exact(findKey, mask);
        return link ? (*link)->item.data : nullptr;
    }

    int remove(const char* findKey, short mask_len, void* arg) {
        if (findKey == nullptr) return -1;
        Node* owner = nullptr;
        items_t** link = find_exact(findKey, mask_len, &owner);
        if (link == nullptr) return 0;
        items_t* it = *link;
        const Node* r = owner->index >= jcut ? resume_of(owner) : nullptr;
        set_mask_bits(owner, mask_bits(owner) & ~(K{1} << it->item.mask));
        if (pub.cleanup_func) pub.cleanup_func(it->item.data, arg);
        *link = it->next;
        const int m = it->item.mask;
        items.free(it);
        if (owner->index < jcut)
            jump_refill(owner, m);
        else
            leaf_reset(r);
        hash_touch(owner, owner->index, true, m);
        return 0;
    }

    // Post-order from a node reached from a node of index `from`; depth is
    // bounded by the key width since indices grow along downward links.
    void travel_patricia_node(Node* x, int from, ptree_touch_func touch_func, void* para) {
        if (from >= x->index) return;
        travel_patricia_node(x->left, x->index, touch_func, para);
        travel_patricia_node(x->right, x->index, touch_func, para);
        for (items_t* it = x->value; it != nullptr; it = it->next)
            if (it->item.data)
                touch_func(x->key, static_cast<short>(it->item.mask + 1), it->item.data, para);
    }

    void touch(ptree_touch_func touch_func, void* para) {
        if (touch_func == nullptr) return;
        travel_patricia_node(pub.root.left, pub.root.index, touch_func, para);
        travel_patricia_node(pub.root.right, pub.root.index, touch_func, para);
    }

    void clear_patricia_node(Node* x, int from, void* arg) {
        if (from >= x->index) return;
        clear_patricia_node(x->left, x->index, arg);
        clear_patricia_node(x->right, x->index, arg);
        for (items_t* it = x->value; it != nullptr;) {
            items_t* next = it->next;
            if (pub.cleanup_func) pub.cleanup_func(it->item.data, arg);
            it = next;
        }
        x->value = nullptr;
    }

    void clear(void* arg) {
        clear_patricia_node(pub.root.left, pub.root.index, arg);
        clear_patricia_node(pub.root.right, pub.root.index, arg);
        nodes.release();
        items.release();
        std::free(jump);
        jump = nullptr;
        jcut = 0;
        jump_bytes = 0;
        sub_release();
        hash_drop();
        node_count = laid_out = since_layout = 0;
    }

    static Tree* create(int data_size, ptree_data_func data_func, ptree_cleanup_func cleanup_func) {
        void* raw = std::malloc(sizeof(PTree));
        if (raw == nullptr) return nullptr;
        auto* t = new (raw) PTree(data_size);
        t->init(data_size, data_func, cleanup_func);
        return &t->pub;
    }

    static void destroy(Tree** tp, void* arg) {
        if (tp == nullptr || *tp == nullptr) return;
        PTree* t = of(*tp);
        t->clear(arg);
        t->~PTree();
        std::free(t);
        *tp = nullptr;
    }

    size_t bytes() const {
        return sizeof(PTree) + nodes.bytes() + items.bytes() + jump_bytes + sub_bytes +
               hl[0].bytes + hl[1].bytes;
    }
};

} // namespace vk::ptree

#endif
