// Whole flow records a batch at a time (see record_lookup.h).
//
// A record's lookups are some thirty loads of lines scattered over several
// tables; one at a time, each waits for memory in turn. Here a chunk of
// records goes through the lookups in stages: a stage fetches, for every
// address of the chunk, the line the next stage reads, so the misses of all
// addresses are in flight together and each stage finds its lines arrived.
// The answers come from the same flat indexes the per-record calls read,
// through the same folds (those of segments and blacklist made ahead, at
// load, per piece and group); country and AS, where both are asked, from
// one index of both built from those two (vk_lpm_pair), so an address is
// one lookup for both. Where an index or its group answers are missing the
// record goes through the per-record call instead.
#include "record_lookup.h"

#include <string.h>

#include <algorithm>

#include "aait.h"
#include "record_hooks.hpp"
#include "vk_readers.hpp"
#include "vk_stab_owners.hpp"

namespace {

namespace hooks = vk::record_hooks;
using vk::intervals::Table;

// Records per read section and per set of stages: enough addresses that
// their misses fill the processor's queue of outstanding loads, few enough
// that the lines of one stage are still cached when the next reads them.
// The chunk's own state (about 1 KB a record, most of it the searches in
// flight) is on the stack: 16 records keep it to 16 KB, and measured the same
// ratio as 32 (bench_loaders BM_WholeRecordBatch).
constexpr size_t kChunk = 16;
constexpr size_t kAddrs = 2 * kChunk; // source of record i at 2i, destination at 2i + 1

// Always inlined: gcc takes a function that only prefetches for one without
// effects and drops its calls when it stays out of line.
[[gnu::always_inline]] inline void fetch(const void* p) {
    __builtin_prefetch(p);
}

const uint8_t* addr_of(const FLOW_RECORD_T& r, size_t side) {
    return side ? r.dstaddr.v6 : r.srcaddr.v6;
}

// One key's search of an interval table, through the stages; the entry
// found goes to out.
struct Job {
    const Table* t;
    uint32_t* out;
    uint64_t hi, lo;
    Table::Probe p;
};

struct Chunk {
    FLOW_RECORD_T* r;
    size_t n;
    unsigned stages;
    // Keys of the addresses as the interval tables take them.
    uint64_t hi[kAddrs], lo[kAddrs];
    // Country and AS: the lpm4 slot (IPv4) or the interval entry (IPv6); of
    // a family with a combined index in use, its slot or entry in [0].
    const uint32_t* slot[2][kAddrs];
    uint32_t entry[2][kAddrs];
    hooks::AddressPairs pairs{nullptr, nullptr};
    // Segments and blacklist: the offset of the record of group answers.
    uint32_t seg_r[kAddrs], black_r[kAddrs];
    uint32_t rep[kAddrs];
    // The interval-table searches of all lookups of the chunk.
    Job jobs[5 * kAddrs];
    size_t njobs = 0;

    hooks::AddressIndexes where[2]; // country, AS
    // The group answers of the segment and blacklist indexes in use.
    const vk::stab::GroupAnswers* seg_g[2] = {nullptr, nullptr};
    const vk::stab::GroupAnswers* black_g[2] = {nullptr, nullptr};
    hooks::Reputation reputation{nullptr, {nullptr, nullptr}};
};

int fam(const FLOW_RECORD_T& r) {
    return r.ip_flag ? 1 : 0;
}

// The tables an address of each family is searched in (IPv6 countries and
// AS numbers, segments, blacklist, reputation) and where their entries go.
struct Plan {
    struct Search {
        const Table* t;
        uint32_t* out;
    };
    Search s[2][5];
    size_t n[2] = {0, 0};
    void add(int f, const Table* t, uint32_t* out) {
        if (t) s[f][n[f]++] = {t, out};
    }
};

// The keys of the addresses as the interval tables take them, and the
// searches of the chunk, each with its slot fetched.
void plan(Chunk& c, const Plan& p) {
    for (size_t j = 0; j < 2 * c.n; j++) {
        const FLOW_RECORD_T& r = c.r[j / 2];
        const uint8_t* a = addr_of(r, j & 1);
        const int f = fam(r);
        uint64_t hi, lo;
        if (f) {
            uint64_t h, l;
            memcpy(&h, a, 8);
            memcpy(&l, a + 8, 8);
            hi = __builtin_bswap64(h);
            lo = __builtin_bswap64(l);
        } else {
            uint32_t w;
            memcpy(&w, a, 4);
            hi = uint64_t{__builtin_bswap32(w)} << 32;
            lo = 0;
        }
        c.hi[j] = hi;
        c.lo[j] = lo;
        for (size_t u = 0; u < p.n[f]; u++) {
            Job& b = c.jobs[c.njobs++];
            b.t = p.s[f][u].t;
            b.out = p.s[f][u].out + j;
            b.hi = hi;
            b.lo = lo;
            fetch(b.t->slot(hi));
        }
    }
}

// IPv4 countries and AS numbers through the lpm4 index: slot, group slot,
// value; through the combined index for both where it is in use.
// The same two stages over either kind of IPv4 index (x->slot(key),
// x->group_slot(entry, key)), into slots.
template <class X> void slots_first(Chunk& c, const X* x, const uint32_t** slots) {
    for (size_t j = 0; j < 2 * c.n; j++)
        if (!c.r[j / 2].ip_flag) {
            slots[j] = x->slot(static_cast<uint32_t>(c.hi[j] >> 32));
            fetch(slots[j]);
        }
}
template <class X> void slots_second(Chunk& c, const X* x, const uint32_t** slots) {
    for (size_t j = 0; j < 2 * c.n; j++)
        if (!c.r[j / 2].ip_flag)
            if (const uint32_t* g =
                    x->group_slot(*slots[j], static_cast<uint32_t>(c.hi[j] >> 32))) {
                fetch(g);
                slots[j] = g;
            }
}
void lpm_first(Chunk& c, int k) {
    if (c.pairs.v4) {
        if (k == 0) slots_first(c, c.pairs.v4, c.slot[0]);
    } else if (c.where[k].v4) {
        slots_first(c, c.where[k].v4, c.slot[k]);
    }
}
void lpm_second(Chunk& c, int k) {
    if (c.pairs.v4) {
        if (k == 0) slots_second(c, c.pairs.v4, c.slot[0]);
    } else if (c.where[k].v4) {
        slots_second(c, c.where[k].v4, c.slot[k]);
    }
}
// The 4-byte value of address j, or null.
const uint8_t* lpm_value(const Chunk& c, int k, size_t j) {
    const hooks::AddressIndexes& x = c.where[k];
    if (c.r[j / 2].ip_flag) {
        if (const vk::lpm_pair::V6* p = c.pairs.v6) return p->value_of(c.entry[0][j], k);
        return x.v6->value_of(c.entry[k][j]);
    }
    if (c.pairs.v4) return vk::lpm_pair::V4::value_at(c.slot[0][j], k);
    return x.v4->value_at(c.slot[k][j]);
}

// The group answers of an owner's index when it is in use and has them:
// else the record goes through the per-record call, which walks the tree or
// its index.
const vk::stab::GroupAnswers* groups_of(const void* owner, int ip_flag, const aait_t* tree,
                                        const void* stack_end) {
    const vk::stab::Index* x = vk::stab::usable(owner, ip_flag, tree, stack_end);
    return x ? x->groups() : nullptr;
}

// The records of the group answers: their first line only. Most fit one
// line; fetching the next for all added a line most records never read.
// Always inlined: a function that only prefetches is taken (gcc 12) for one
// without effects, and its calls are dropped.
[[gnu::always_inline]] inline void group_records(Chunk& c, const uint32_t* at,
                                                 const vk::stab::GroupAnswers* const* g) {
    for (size_t j = 0; j < 2 * c.n; j++)
        if (const vk::stab::GroupAnswers* x = g[fam(c.r[j / 2])]) {
            const uint32_t* r = x->record(at[j]);
            fetch(r);
        }
}

void answer(Chunk& c, size_t i, const RECORD_SOURCES_T& src) {
    FLOW_RECORD_T& r = c.r[i];
    const int f = fam(r);
    uint8_t* s = r.srcaddr.v6;
    uint8_t* d = r.dstaddr.v6;
    const size_t js = 2 * i, jd = 2 * i + 1;
    if (c.stages & RECORD_REPUTATION) {
        if (c.reputation.table[f]) {
            // Most addresses carry none: what reputation_answer leaves then.
            if ((c.rep[js] | c.rep[jd]) == 0)
                memset(&r.opt, 0, sizeof r.opt / 2 * 2);
            else
                hooks::reputation_answer(&r.opt, c.reputation, c.rep[js], c.rep[jd]);
        } else {
            get_reputation(&r.opt, r.ip_flag, s, d, nullptr, nullptr);
        }
    }
    if (c.stages & RECORD_COUNTRY) {
        if (f ? c.where[0].v6 != nullptr : c.where[0].v4 != nullptr) {
            const uint8_t* vs = lpm_value(c, 0, js);
            const uint8_t* vd = lpm_value(c, 0, jd);
            memcpy(r.opt.src_loc, "  ", 3);
            memcpy(r.opt.dst_loc, "  ", 3);
            if (vs) memcpy(r.opt.src_loc, vs, 2);
            if (vd) memcpy(r.opt.dst_loc, vd, 2);
        } else {
            get_opt_data(&r.opt, r.ip_flag, s, d);
        }
    }
    if (c.stages & RECORD_AS) {
        if (f ? c.where[1].v6 != nullptr : c.where[1].v4 != nullptr) {
            if (const uint8_t* v = lpm_value(c, 1, js)) memcpy(&r.src_as, v, 4);
            if (const uint8_t* v = lpm_value(c, 1, jd)) memcpy(&r.dst_as, v, 4);
        } else {
            FLOW_BODY_T b{};
            b.ip_flag = r.ip_flag;
            b.srcaddr = r.srcaddr;
            b.dstaddr = r.dstaddr;
            b.src_as = r.src_as;
            b.dst_as = r.dst_as;
            get_as_number(&b);
            r.src_as = b.src_as;
            r.dst_as = b.dst_as;
        }
    }
    if (c.stages & RECORD_SEGMENT) {
        if (const vk::stab::GroupAnswers* g = c.seg_g[f]) {
            const unsigned w = static_cast<unsigned>(src.seg_flag) & 1u;
            r.src_seg = static_cast<int>(g->answer(g->record(c.seg_r[js]), r.group_id, w));
            r.dst_seg = static_cast<int>(g->answer(g->record(c.seg_r[jd]), r.group_id, w));
        } else {
            r.src_seg = get_seg_id(src.domain, r.ip_flag, s, r.group_id, src.seg_flag);
            r.dst_seg = get_seg_id(src.domain, r.ip_flag, d, r.group_id, src.seg_flag);
        }
    }
    if (c.stages & RECORD_BLACKLIST) {
        if (const vk::stab::GroupAnswers* g = c.black_g[f]) {
            r.blacklist = static_cast<int>(g->answer(g->record(c.black_r[js]), r.group_id, 0) |
                                           g->answer(g->record(c.black_r[jd]), r.group_id, 0) << 1);
        } else {
            r.blacklist = match_blacklist(src.black, static_cast<int>(r.group_id), r.ip_flag, s, d);
        }
    }
}

// The lookups of one chunk that read the reloadable and the loaded tables.
void look_up(const RECORD_SOURCES_T& src, FLOW_RECORD_T* recs, size_t n) {
    Chunk c;
    c.r = recs;
    c.n = n;
    c.stages = src.stages;
    const bool lpm[2] = {(c.stages & RECORD_COUNTRY) != 0, (c.stages & RECORD_AS) != 0};
    const bool seg = (c.stages & RECORD_SEGMENT) && src.domain && src.domain->mstack;
    const bool black = (c.stages & RECORD_BLACKLIST) && src.black && src.black->mstack;
    const bool rep = (c.stages & RECORD_REPUTATION) != 0;
    vk::readers::Section section;
    for (int k = 0; k < 2; k++)
        c.where[k] =
            lpm[k] ? hooks::address_indexes(k == 1) : hooks::AddressIndexes{nullptr, nullptr};
    if (seg) {
        const DOMAIN_CONFIG_T* p = src.domain;
        c.seg_g[0] = groups_of(p, 0, p->ipv4_tree, p->mstack->tail);
        c.seg_g[1] = groups_of(p, 1, p->ipv6_tree, p->mstack->tail);
    }
    if (black) {
        const BLACK_CONFIG_T* p = src.black;
        c.black_g[0] = groups_of(p, 0, p->ipv4_tree, p->mstack->tail);
        c.black_g[1] = groups_of(p, 1, p->ipv6_tree, p->mstack->tail);
    }
    if (rep) c.reputation = hooks::reputation();

    // Both asked: one lookup of an address for both, where the combined
    // index stands for the two indexes read.
    if (lpm[0] && lpm[1]) c.pairs = hooks::address_pairs(c.where[0], c.where[1]);
    Plan p;
    if (c.pairs.v6)
        p.add(1, &c.pairs.v6->table(), c.entry[0]);
    else
        for (int k = 0; k < 2; k++)
            if (lpm[k] && c.where[k].v6) p.add(1, &c.where[k].v6->table(), c.entry[k]);
    for (int f = 0; f < 2; f++) {
        if (c.seg_g[f]) p.add(f, &c.seg_g[f]->table(), c.seg_r);
        if (c.black_g[f]) p.add(f, &c.black_g[f]->table(), c.black_r);
        p.add(f, c.reputation.table[f], c.rep);
    }
    plan(c, p);

    // Each stage fetches what the next reads.
    for (int k = 0; k < 2; k++)
        if (lpm[k]) lpm_first(c, k);
    for (size_t q = 0; q < c.njobs; q++) {
        Job& b = c.jobs[q];
        b.p.e = b.t->start(b.hi, 1);
    }
    for (int k = 0; k < 2; k++)
        if (lpm[k]) lpm_second(c, k);
    for (size_t q = 0; q < c.njobs; q++) {
        Job& b = c.jobs[q];
        b.t->open(b.p, b.p.e, b.hi, b.lo);
    }
    for (size_t q = 0; q < c.njobs; q++) Table::narrow(c.jobs[q].p);
    for (size_t q = 0; q < c.njobs; q++) *c.jobs[q].out = Table::close(c.jobs[q].p);

    if (seg) group_records(c, c.seg_r, c.seg_g);
    if (black) group_records(c, c.black_r, c.black_g);

    for (size_t i = 0; i < n; i++) answer(c, i, src);
}

// Admission, in record order, outside any read section: an unknown sender's
// admission writes to the database. A sender found with its status settled
// is answered from the chain searched here; the rest (not found, or accepted
// from the first packet on, whose admission changes its status) go through
// check_device, which searches again and does what admission does.
void admit(const RECORD_SOURCES_T& src, FLOW_RECORD_T* recs, size_t n) {
    const void* key[kChunk] = {};
    list_head_t* chain[kChunk];
    for (size_t i = 0; i < n; i++) key[i] = recs[i].sender;
    hooks::device_chains(src.device_type, src.devices, key, n, chain);
    for (size_t i = 0; i < n; i++)
        if (chain[i]) fetch(chain[i]);
    // The first entry: its key and status, and its link to the next.
    for (size_t i = 0; i < n; i++) {
        const DEVICE_T* e = chain[i] ? list_first_entry_or_null(chain[i], DEVICE_T, list) : nullptr;
        if (e) {
            fetch(e);
            fetch(&e->list);
        }
    }
    for (size_t i = 0; i < n; i++) {
        FLOW_RECORD_T& r = recs[i];
        if (!r.sender) {
            r.device = nullptr;
            continue;
        }
        DEVICE_T* e =
            chain[i] ? hooks::device_on_chain(chain[i], r.sender, src.device_type, src.facility)
                     : nullptr;
        if (e && e->status != 2)
            r.device = e->status == 1 ? e : nullptr;
        else
            r.device = check_device(src.device_type, r.sender, src.devices, src.facility);
    }
}

} // namespace

extern "C" void lookup_records(const RECORD_SOURCES_T* src, FLOW_RECORD_T* recs, size_t n) {
    if (!src || !recs) return;
    for (size_t i = 0; i < n; i += kChunk) {
        const size_t m = std::min(kChunk, n - i);
        if (src->stages & (RECORD_ALL & ~RECORD_DEVICE)) look_up(*src, recs + i, m);
        if (src->stages & RECORD_DEVICE) admit(*src, recs + i, m);
    }
}
