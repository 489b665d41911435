// Address range parsers, range trees, their combination rules and the
// criteria comparators.
#include "ranges.h"

#include <arpa/inet.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "record_hooks.hpp"
#include "vk_parse.hpp"
#include "vk_stab_owners.hpp"
#include "vk_diag.hpp"

namespace {

using std::string_view;
namespace vp = vk::parse;

// Longest address text either parser converts (longer text cannot be valid).
constexpr size_t kMaxAddrText = 63;
// The tighter limit of v4_addr: a part of 32 characters or more becomes INADDR_NONE without
// reaching inet_addr.
constexpr size_t kMaxAddrTextV4 = 31;

// Copies an address part into a terminated buffer; false when too long.
template <size_t N> bool addr_text(string_view s, char (&buf)[N], size_t max) {
    // The check covers the buffer only: max must itself stay at or below kMaxAddrText, so that the
    // terminator written at buf[s.size()] still fits.
    static_assert(N > kMaxAddrText);
    if (s.size() > max) return false;
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return true;
}

// inet_pton takes complete addresses only, so a short form such as 10.1 fails here although
// v4_addr accepts it. out needs room for 4 bytes, or 16 for AF_INET6.
bool convert(int family, string_view s, uint8_t* out) {
    char buf[kMaxAddrText + 1];
    if (!addr_text(s, buf, kMaxAddrText)) return false;
    return inet_pton(family, buf, out) == 1;
}

// Prefix length after "/": -1 when it is negative or not a number.
int prefix_len(string_view s) {
    if (!vk::num::starts_number(s)) return -1;
    long long v = vk::num::to_ll_saturating(s);
    if (v < 0) return -1;
    // The cap keeps the narrowing cast in range. Both callers treat a length at or above the
    // address width as a single address, so 1000 acts like 32 or 128.
    return v > 1000 ? 1000 : static_cast<int>(v);
}

// Sets the lowest (width - len) bits of a big-endian address of width bits.
void set_host_bits(uint8_t* a, int width_bytes, int len) {
    int width = width_bytes * 8;
    if (len >= width) return;
    for (int bit = len; bit < width; bit++) a[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
}

// Reads byte by byte, so p needs no alignment and the result does not depend on the host's byte
// order.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Fills r from one element (without its "!"); false when it does not convert.
bool parse_range_element(string_view e, RANGE_T* r) {
    const bool v6 = e.find(':') != string_view::npos;
    const int family = v6 ? AF_INET6 : AF_INET;
    const int width = v6 ? 16 : 4;
    r->ip_flag = v6 ? 1 : 0;
    // The slash is looked for before the dash, so ADDR1-ADDR2/LEN puts "ADDR1-ADDR2" before the
    // slash, which does not convert, and the element is skipped.
    if (size_t sl = e.find('/'); sl != string_view::npos) {
        if (!convert(family, e.substr(0, sl), r->first)) return false;
        // Text that is no number is length 0 (the whole family); a negative
        // length has no meaning and skips the element.
        string_view lt = e.substr(sl + 1);
        // prefix_len returns -1 both for a negative length and for text that is no number. The two
        // differ here, so starts_number is asked first.
        int len = vk::num::starts_number(lt) ? prefix_len(lt) : 0;
        if (len < 0) return false;
        std::memcpy(r->last, r->first, static_cast<size_t>(width));
        set_host_bits(r->last, width, len);
        return true;
    }
    // When only the second address fails, first is already filled; get_range clears the slot after
    // a failure for that reason.
    if (size_t d = e.find('-'); d != string_view::npos)
        return convert(family, e.substr(0, d), r->first) &&
               convert(family, e.substr(d + 1), r->last);
    if (!convert(family, e, r->first)) return false;
    std::memcpy(r->last, r->first, static_cast<size_t>(width));
    return true;
}

// inet_addr rules; anything that does not convert reads as 255.255.255.255.
uint32_t v4_addr(string_view s) {
    char buf[kMaxAddrText + 1];
    // INADDR_NONE has all bits set and so reads the same in either byte order. A failure cannot be
    // told from the text 255.255.255.255.
    if (!addr_text(s, buf, kMaxAddrTextV4)) return INADDR_NONE;
    return inet_addr(buf);
}

// Aligned block from the stack: the stack itself hands out unaligned bytes.
void* stack_alloc_aligned(mstack_t* m, size_t size, size_t align) {
    // Bytes up to the next multiple of align, which must be a power of two: a tail ending in 5
    // with align 8 gives -5 & 7 = 3.
    size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(m->tail)) & (align - 1);
    if (pad > mstack_free_size(m)) return nullptr;
    unsigned char* saved = m->tail;
    m->tail += pad;
    void* p = mstack_alloc(m, size);
    // Putting the tail back keeps the padding from being lost when the block itself does not fit.
    if (p == nullptr) m->tail = saved;
    return p;
}

// An entry for either side (4) meets every request, while a request for 4 is met only by entries
// carrying that bit: dir 1 gives the mask 5, dir 4 the mask 4.
inline bool dir_hit(int entry_dir, int dir) {
    return (entry_dir & (dir | 4)) != 0;
}

} // namespace

extern "C" {

uint32_t get_range(char* s, RANGE_T* rx, int* n, int dir, int permit) {
    if (s == nullptr || *s == '\0' || rx == nullptr || n == nullptr) return 0;
    size_t len = std::strlen(s);
    // s is not empty here, so len - 1 is a valid index. A text of just a newline leaves len 0,
    // which is why the comma test below checks for empty first.
    if (s[len - 1] == '\n') s[--len] = '\0';
    string_view text(s, len);
    if (!text.empty() && text.front() == ',') text.remove_prefix(1);

    uint32_t sum = 0;
    vp::for_each_field(text, [&](string_view e) {
        // Tested before the slot is touched, so nothing is written beyond the array as long as rx
        // points at entry *n on the call.
        if (*n >= RANGE_MAX_ENTRIES || *n < 0) return false;
        std::memset(rx, 0, sizeof *rx);
        rx->dir = static_cast<uint8_t>(dir);
        rx->permit = static_cast<uint8_t>(permit);
        if (!e.empty() && e.front() == '!') {
            rx->permit = 2;
            e.remove_prefix(1);
        }
        // A skipped element advances neither rx nor *n, so stored entries stay contiguous and only
        // they count towards the limit.
        if (!parse_range_element(e, rx)) {
            std::memset(rx, 0, sizeof *rx); // the slot stays free
            return true;
        }
        if (rx->ip_flag == 0) sum += be32(rx->last) - be32(rx->first);
        rx++;
        (*n)++;
        return true;
    });
    return sum;
}

uint32_t get_range_v4(char* s, RANGE_V4_T* rx, int* n, int dir, int permit) {
    if (s == nullptr || *s == '\0' || rx == nullptr || n == nullptr) return 0;
    string_view text(s);
    if (text.front() == ',') text.remove_prefix(1);

    uint32_t sum = 0;
    vp::for_each_field(text, [&](string_view e) {
        if (*n >= RANGE_V4_MAX_ENTRIES || *n < 0) return false;
        // The slot is not cleared first as in get_range: ip_flag and mask keep what the caller's
        // array held.
        rx->dir = static_cast<uint8_t>(dir);
        rx->permit = static_cast<uint8_t>(permit);
        if (!e.empty() && e.front() == '!') {
            rx->permit = 2;
            e.remove_prefix(1);
        }
        uint32_t first, last;
        if (size_t sl = e.find('/'); sl != string_view::npos) {
            first = v4_addr(e.substr(0, sl));
            int len = prefix_len(e.substr(sl + 1));
            uint32_t h = ntohl(first);
            if (len >= 0 && len < 32) h |= len == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> len);
            last = htonl(h); // a negative or missing length: the single address
        } else if (size_t d = e.find('-'); d != string_view::npos) {
            first = v4_addr(e.substr(0, d));
            last = v4_addr(e.substr(d + 1));
        } else {
            first = last = v4_addr(e);
        }
        rx->first = first;
        rx->last = last;
        sum += ntohl(last) - ntohl(first) + 1;
        rx++;
        (*n)++;
        return true;
    });
    return sum;
}

void insert_range_tree(aait_t** tree, mstack_t* mstack, int type, int num, void* ip_data,
                       PROFILE_DATA_T* data) {
    if (tree == nullptr || mstack == nullptr || ip_data == nullptr || data == nullptr) return;
    const size_t width = type == 1 ? 16 : 4;
    for (int i = 0; i < num; i++) {
        // Checked anew for each range, since each may take a node, a list head and an entry from
        // the stack.
        if (mstack_free_size(mstack) < RANGE_TREE_RESERVE) return;
        const void *first, *last;
        uint8_t permit, dir;
        // type must match the real element type of ip_data, because it decides both the stride of
        // the array and the key width.
        if (type == 1) {
            const RANGE_T* r = static_cast<const RANGE_T*>(ip_data) + i;
            first = r->first;
            last = r->last;
            permit = r->permit;
            dir = r->dir;
        } else {
            const RANGE_V4_T* r = static_cast<const RANGE_V4_T*>(ip_data) + i;
            first = &r->first;
            last = &r->last;
            permit = r->permit;
            dir = r->dir;
        }
        void** slot = aait_find_add(tree, first, last, width, mstack_alloc, mstack);
        if (slot == nullptr) continue;
        // A filled slot means the node already serves an earlier range, whose list this entry
        // joins. The slot is set only after the head is initialised; if the head cannot be
        // allocated it stays null, which the match rules skip.
        if (*slot == nullptr) {
            auto* head = static_cast<list_head_t*>(
                stack_alloc_aligned(mstack, sizeof(list_head_t), alignof(list_head_t)));
            if (head == nullptr) {
                vk::say(vk::kSevError, "Error: Fail to alloc range tree node!\n");
                return;
            }
            INIT_LIST_HEAD(head);
            *slot = head;
        }
        auto* e = static_cast<PROFILE_DATA_T*>(
            stack_alloc_aligned(mstack, sizeof(PROFILE_DATA_T), alignof(PROFILE_DATA_T)));
        if (e == nullptr) {
            vk::say(vk::kSevError, "Error: Fail to alloc range tree node!\n");
            return;
        }
        *e = *data;
        // The copy also brought the template's link, which means nothing in this list;
        // list_add_tail below sets it.
        e->permit = permit;
        e->dir = dir;
        // Appending keeps insertion order within a node, and the tie rules depend on it:
        // range_match_f lets a later equal priority win, range_match_group keeps the first.
        list_add_tail(&e->list, static_cast<list_head_t*>(*slot));
    }
}

int range_match_f(void** userData, void* arg) {
    auto* acc = static_cast<PROFILE_DATA_T*>(arg);
    auto* head = static_cast<list_head_t*>(*userData);
    if (head == nullptr) return 1;
    const PROFILE_DATA_T* e;
    list_for_each_entry(e, head, PROFILE_DATA_T, list) {
        if (e->dir != 4 && e->dir != acc->dir) continue;
        // The accumulator's permit can only rise. After an inclusion with id 7 and priority 10, an
        // exclusion with priority 50 sets permit 2 but leaves id 7, and later inclusions are
        // passed over. Hence id counts only while permit is 1.
        if (e->permit < acc->permit) continue;
        acc->permit = e->permit;
        if (e->priority <= acc->priority) {
            acc->id = e->id;
            acc->priority = e->priority;
        }
    }
    return 1;
}

int range_match_group(void** userData, void* arg) {
    auto* acc = static_cast<PROFILE_DATA_T*>(arg);
    auto* head = static_cast<list_head_t*>(*userData);
    if (head == nullptr) return 1;
    const PROFILE_DATA_T* e;
    list_for_each_entry(e, head, PROFILE_DATA_T, list) {
        // Asking for group 0 takes entries of group 0 by plain equality, whatever their flag; the
        // global rule adds them only to a request for another group.
        bool qualifies =
            e->group_id == acc->group_id ||
            ((acc->global_flag & 1) && e->group_id == 0 && acc->group_id != 0 && (e->flag & 4));
        if (!qualifies) continue;
        // permit plays no part in the choice, so an exclusion with the better priority hides an
        // inclusion. At equal priority an entry covering 1 address beats one covering 256.
        if (e->priority < acc->priority ||
            (e->priority == acc->priority && e->num_ip < acc->num_ip)) {
            acc->id = e->id;
            acc->priority = e->priority;
            acc->num_ip = e->num_ip;
            acc->permit = e->permit;
        }
    }
    return 1;
}

int range_match_multiple(void** userData, void* arg) {
    auto* res = static_cast<PROFILE_RES_T*>(arg);
    auto* head = static_cast<list_head_t*>(*userData);
    if (head == nullptr) return 1;
    const PROFILE_DATA_T* e;
    list_for_each_entry(e, head, PROFILE_DATA_T, list) {
        // Set before the group test, so an entry of any group marks home.
        if (e->flag & 2) res->home = 1;
        bool qualifies = ((e->flag & 4) && res->group_flag == 0) || e->group_id == res->group_id;
        // Goes on rather than stopping when data is full, because later entries may still set
        // home.
        if (!qualifies || res->num_data >= PROFILE_RES_MAX) continue;
        PROFILE_DATA_T* d = &res->data[res->num_data++];
        d->id = e->id;
        d->idx = e->idx;
        d->dir = e->dir;
        d->permit = e->permit;
        d->priority = e->priority;
        d->flag = e->flag;
    }
    return 1;
}

int check_range_match(aait_t* ipv4_tree, aait_t* ipv6_tree, int ip_flag, uint8_t* ip,
                      uint32_t group_id) {
    if (ip == nullptr) return 0;
    PROFILE_DATA_T acc;
    std::memset(&acc, 0, sizeof acc);
    acc.priority = 255;
    acc.num_ip = 0xFFFFFFFFu;
    acc.group_id = group_id;
    if (ip_flag)
        vk::stab::walk_cached(ipv6_tree, 16, ip, range_match_group, &acc);
    else
        vk::stab::walk_cached(ipv4_tree, 4, ip, range_match_group, &acc);
    // Nothing found (0) and a best entry that excludes (2) both answer 0.
    return acc.permit == 1 ? 1 : 0;
}

int compare_port(uint8_t protocol, uint16_t port, int dir, int num, PORT_T* port_p) {
    bool matched = false;
    for (int i = 0; i < num; i++) {
        const PORT_T& e = port_p[i];
        if (e.protocol != 0 && e.protocol != protocol) continue;
        if (port < e.port || port > e.port_max) continue;
        // The order of entries matters because dir is narrowed for those that follow. Asked for 1,
        // an inclusion with dir 4 leaves dir 4; a later entry with dir 1 then gives 1 & 4 = 0 and
        // is passed over.
        int hit = e.dir & (dir | 4);
        if (hit == 0) continue;
        if (e.permit == 2) return 0;
        dir = hit;
        matched = true;
    }
    return matched ? dir : 0;
}

int compare_loc(const char* loc, int dir, int num, LOC_T* loc_p) {
    int bits = 0;
    for (int i = 0; i < num; i++) {
        const LOC_T& e = loc_p[i];
        if (std::memcmp(e.loc, loc, 2) == 0) {
            // An exclusion here also discards the bits gathered so far. The same code in another
            // direction decides nothing, and the scan goes on.
            if (dir_hit(e.dir, dir)) return e.permit == 1 ? (bits | e.dir) : 0;
        } else if (e.permit == 2) {
            // With one entry excluding US for dir 1, the location DE yields 1 and US yields 0. The
            // bits are not held against the direction asked for.
            bits |= e.dir;
        }
    }
    return bits;
}

int compare_as(int as_num, int dir, int num, ID_T* as_p) {
    int bits = 0;
    for (int i = 0; i < num; i++) {
        const ID_T& e = as_p[i];
        // The cast compares bit patterns, so an AS number above 2147483647 that arrives as a
        // negative int still matches: -1 equals 4294967295.
        if (e.id == static_cast<uint32_t>(as_num)) {
            if (dir_hit(e.dir, dir)) return e.permit == 1 ? (bits | e.dir) : 0;
        } else if (e.permit == 2) {
            bits |= e.dir;
        }
    }
    return bits;
}

int compare_intf(uint32_t router_id, uint32_t ifindex, int dir, int num, INTERFACE_T* intf_p) {
    int bits = 0;
    for (int i = 0; i < num; i++) {
        const INTERFACE_T& e = intf_p[i];
        if (e.router_id != router_id || (e.ifindex != 0 && e.ifindex != ifindex)) continue;
        bits |= static_cast<int>(e.dir);
        // Asked for 1, entries with dir 2 and then dir 1 give 2, then 3, and the scan stops.
        // Entries after that add no bits.
        if (bits & (dir | 4)) break;
    }
    return bits;
}

int compare_vlan(uint16_t src_vlan, uint16_t dst_vlan, int num, PORT_T* vlan_p) {
    for (int i = 0; i < num; i++) {
        const PORT_T& e = vlan_p[i];
        uint16_t v;
        // Only the exact codes 1 and 2 are tested; an entry with dir 4 is passed over.
        if (e.dir == 1)
            v = src_vlan;
        else if (e.dir == 2)
            v = dst_vlan;
        else
            continue;
        // The result is the reverse of the other comparators: 0 means a match.
        if (v >= e.port && v <= e.port_max) return 0;
    }
    return 1;
}

int compare_ip(int ip_flag, const void* data1, const void* data2) {
    const int words = ip_flag ? 4 : 1;
    const auto* a = static_cast<const uint8_t*>(data1);
    const auto* b = static_cast<const uint8_t*>(data2);
    for (int i = 0; i < words; i++) {
        uint32_t x = be32(a + 4 * i), y = be32(b + 4 * i);
        // The first differing word decides, as the most significant one comes first.
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

int non_empty_ip(int ip_flag, const uint8_t* ip) {
    if (ip == nullptr) return 0;
    if (!ip_flag) return (ip[0] | ip[1] | ip[2] | ip[3]) != 0;
    if (ip[0] == 0 && !(ip[10] == 0xFF && ip[11] == 0xFF)) return 0;
    for (int i = 0; i < 16; i++)
        if (ip[i] != 0) return 1;
    return 0;
}

} // extern "C"

namespace {

// Entries the folds of one tree's group answers may visit, all lists and
// groups together (about a second's work): beyond it the batch keeps to the
// slots.
constexpr size_t kGroupFoldSteps = size_t{1} << 26;

// State that fold_groups gets through its arg. steps is the budget left, shared by all lists of
// one tree.
struct GroupFold {
    int ip_flag;
    unsigned width;
    vk::record_hooks::ListAnswer answer;
    size_t steps;
};

// Computes the answers of one list of slots ahead of lookups. keys ends up sorted, unique and
// without 0; answers holds width values for group 0, then width for a group not named, then width
// for each key in order. Returns false when the work would exceed the budget.
bool fold_groups(void** const* begin, void** const* end, vk::stab::GroupAnswers::List& out,
                 void* arg) {
    auto* f = static_cast<GroupFold*>(arg);
    size_t entries = 0;
    for (void** const* s = begin; s != end; ++s) {
        // s points at the address of a node's slot, so the second dereference yields the list
        // head; a slot without one is skipped as in the match rules.
        const auto* head = static_cast<const list_head_t*>(**s);
        if (!head) continue;
        const PROFILE_DATA_T* e;
        list_for_each_entry(e, head, PROFILE_DATA_T, list) {
            entries++;
            if (e->group_id != 0) out.keys.push_back(e->group_id);
        }
    }
    std::sort(out.keys.begin(), out.keys.end());
    out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
    // Each fold visits every entry once. 100 entries with 3 keys and width 2 need (3 + 2) * 2 = 10
    // folds, a cost of 1001; the extra 1 charges empty lists too.
    const size_t folds = (out.keys.size() + 2) * f->width;
    // Compared before subtracting, as steps is unsigned and would wrap.
    if (entries * folds + 1 > f->steps) return false;
    f->steps -= entries * folds + 1;
    // A group the entries do not name stands for every such group: the
    // folds treat them all alike.
    uint32_t other = 1;
    // Finds the smallest positive number missing from the sorted, unique keys: 1, 2, 5 gives 3,
    // and no keys gives 1.
    for (uint32_t k : out.keys) {
        if (k != other) break;
        other++;
    }
    auto put = [&](uint32_t group) {
        for (unsigned w = 0; w < f->width; w++)
            out.answers.push_back(f->answer(begin, end, f->ip_flag, group, w));
    };
    put(0);
    put(other);
    for (uint32_t k : out.keys) put(k);
    return true;
}

} // namespace

vk::stab::GroupAnswers*
vk::record_hooks::group_answers(const vk::stab::Index& x,
                                const std::vector<vk::intervals::Interval>& pieces, int ip_flag,
                                unsigned width, ListAnswer answer) noexcept {
    // Each tree starts with a full budget, counted down in this local as the lists are folded.
    GroupFold f{ip_flag, width, answer, kGroupFoldSteps};
    return vk::stab::GroupAnswers::build(x, pieces, width, fold_groups, &f);
}

void vk::record_hooks::publish_indexes(const void* owner, aait_t* v4, aait_t* v6,
                                       const void* stack_end, GroupsOf groups) noexcept {
    for (int f = 0; f < 2; f++) {
        aait_t* tree = f ? v6 : v4;
        std::vector<vk::intervals::Interval> pieces;
        vk::stab::Index* x = vk::stab::Index::build(tree, f ? 16 : 4, &pieces);
        // The answers are attached before publish(), so a lookup that finds the index finds them
        // with it.
        if (x) x->attach(groups(*x, pieces, f));
        // Called with a null x as well, which records that the tree has no index. x belongs to the
        // registry from here on and must not be used afterwards.
        vk::stab::publish(owner, f, tree, stack_end, x);
    }
}
