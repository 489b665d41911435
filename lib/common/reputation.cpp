// IP and host-name reputation: export to two flat files, load into the copy
// that is not current, switch the copy index; lock-free lookups.
#include "reputation.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "aait.h"
#include "keyword_hash.h"
#include "vk_loader.hpp"
#include "vk_memory.hpp"
#include "vk_raii_pg.hpp"
#include "vk_copy.hpp"
#include "vk_intervals.hpp"
#include "vk_readers.hpp"
#include "vk_replay.hpp"
#include "vk_stab_owners.hpp"
#include "vk_diag.hpp"
#include "record_hooks.hpp"

extern "C" {
REPUTATION_CONFIG_T reputation_cfg[2];
int rep_cp = 0;
}

namespace {

constexpr size_t kIpLineMax = 99;
constexpr size_t kFqdnLineMax = 999;
constexpr size_t kKeywordMax = 39;
constexpr size_t kFqdnMax = 63;

constexpr const char* kIpQuery =
    "select cidr,category,score,source from conf_reputation where type=1 and (expire_time>'now' or "
    "expire_time is null)";
constexpr const char* kFqdnQuery = "select hostname,category,score,source from conf_reputation "
                                   "where type=2 and (expire_time>'now' or "
                                   "expire_time is null)";

std::atomic_ref<int> current_copy() {
    return std::atomic_ref<int>(rep_cp);
}

// Cuts a row's fields to what the loader keeps, so that every line written
// loads back: names (and a host name) to their 63 characters, then, where the
// line would still pass the reader's limit, the source and then the category
// further. False when even that cannot make the line fit.
bool fit_row(std::string f[4], bool host_key, size_t line_max) {
    if (host_key && f[0].size() > kFqdnMax) f[0].resize(kFqdnMax);
    for (int c : {1, 3})
        if (f[c].size() > REPUTATION_NAME_LEN - 1) f[c].resize(REPUTATION_NAME_LEN - 1);
    auto length = [&] { return f[0].size() + f[1].size() + f[2].size() + f[3].size() + 3; };
    if (length() > line_max) f[3].resize(f[3].size() - std::min(f[3].size(), length() - line_max));
    if (length() > line_max && !f[1].empty())
        f[1].resize(f[1].size() - std::min(f[1].size() - 1, length() - line_max));
    return length() <= line_max;
}

void export_file(DB_CONNECT* db_p, const char* query, const char* tmp, const char* final_path,
                 bool host_key, size_t line_max) {
    {
        vk::loader::FlatFileWriter out(tmp, final_path);
        if (out.is_open()) {
            vk::PgResult res(db_exec_query(db_p, query, 0, nullptr));
            int too_long = 0;
            if (res.status() == PGRES_TUPLES_OK) {
                int rows = PQntuples(res.get());
                for (int i = 0; i < rows; ++i) {
                    // Names may hold blanks; a line break would end the line
                    // and a comma would move the fields after it.
                    std::string f[4];
                    for (int c = 0; c < 4; ++c) {
                        f[c] = vk::loader::line_field(PQgetvalue(res.get(), i, c), false);
                        std::erase(f[c], ',');
                    }
                    if (!fit_row(f, host_key, line_max)) {
                        ++too_long;
                        continue;
                    }
                    fprintf(out.file(), "%s,%s,%s,%s\n", f[0].c_str(), f[1].c_str(), f[2].c_str(),
                            f[3].c_str());
                }
            }
            if (too_long > 0)
                vk::sayf(vk::kSevWarning,
                         "%s: %d entr%s too long for a line of %zu characters, not written\n",
                         final_path, too_long, too_long == 1 ? "y" : "ies", line_max);
            // A failed query keeps the previous file: the temporary goes unused.
            if (res.status() == PGRES_TUPLES_OK) out.commit();
            return;
        }
    }
    // Nothing written: the move of the temporary is still attempted.
    vk::loader::move_into_place(tmp, final_path);
}

// Splits at commas, runs of commas counting as one; at most 4 fields.
int split_fields(char* line, char* f[4]) {
    int n = 0;
    char* p = line;
    while (*p && n < 4) {
        while (*p == ',') ++p;
        if (!*p) break;
        f[n++] = p;
        while (*p && *p != ',') ++p;
        if (*p) *p++ = '\0';
    }
    return n;
}

// The index of name in the table, recording it when there is room; -1 when
// it is neither there nor can be recorded.
int name_index(ADT_HASH_TBL tbl, char (*names)[REPUTATION_NAME_LEN], int* num, int max,
               const char* name) {
    if (!tbl) return -1;
    KEYWORD_HASH_T k{};
    size_t klen = strnlen(name, kKeywordMax);
    memcpy(k.key, name, klen);
    k.key_len = static_cast<uint16_t>(klen);
    if (GetHashNode(tbl, &k) >= 0) return k.idx;
    if (*num >= max) return -1;
    k.idx = static_cast<uint16_t>(*num);
    if (PutHashNode(tbl, &k) < 0) return -1;
    size_t nlen = strnlen(name, REPUTATION_NAME_LEN - 1);
    memcpy(names[*num], name, nlen);
    names[*num][nlen] = '\0';
    return (*num)++;
}

// An IPv4 block must convert with the classic rules; a bad one would
// otherwise stand for 255.255.255.255.
bool v4_block_ok(std::string_view b) {
    if (!b.empty() && b[0] == '!') b.remove_prefix(1);
    auto conv = [](std::string_view a) {
        char buf[32];
        if (a.empty() || a.size() >= sizeof buf) return false;
        memcpy(buf, a.data(), a.size());
        buf[a.size()] = '\0';
        in_addr x;
        return inet_aton(buf, &x) != 0;
    };
    size_t slash = b.find('/');
    if (slash != std::string_view::npos) return conv(b.substr(0, slash));
    size_t dash = b.find('-');
    if (dash != std::string_view::npos) return conv(b.substr(0, dash)) && conv(b.substr(dash + 1));
    return conv(b);
}

// False when a part of the copy could not be had: the copy is then no
// complete data set and is not published.
bool reset_copy(REPUTATION_CONFIG_T& r) {
    vk::reset_mstack(&r.mstack, REPUTATION_MSTACK_SIZE);
    r.ipv4_tree = r.ipv6_tree = nullptr;
    r.category_num = r.source_num = 0;
    if (!r.category_hash)
        r.category_hash = CreateHashTbl(REPUTATION_MAX_CATEGORY, sizeof(KEYWORD_HASH_T),
                                        hash_keyword, cmp_keyword, nullptr, nullptr);
    else
        ResetHashTbl(&r.category_hash);
    if (!r.source_hash)
        r.source_hash = CreateHashTbl(REPUTATION_MAX_SOURCE, sizeof(KEYWORD_HASH_T), hash_keyword,
                                      cmp_keyword, nullptr, nullptr);
    else
        ResetHashTbl(&r.source_hash);
    // Index 0 is the empty source: no source.
    if (r.source_hash) {
        KEYWORD_HASH_T empty{};
        PutHashNode(r.source_hash, &empty);
    }
    r.reputation_source[0][0] = '\0';
    r.source_num = 1;
    if (r.fqdn_hash) hashtable_destroy(&r.fqdn_hash);
    if (r.mstack)
        r.fqdn_hash = hashtable_create(r.mstack, REPUTATION_FQDN_SLOTS, sizeof(REP_FQDN_T),
                                       hash_fqdn, cmp_fqdn, nullptr, nullptr);
    return r.mstack && r.category_hash && r.source_hash && r.fqdn_hash;
}

void load_ip_file(REPUTATION_CONFIG_T& r, vk::loader::LineReader& rd) {
    if (!r.mstack) return;
    char* line;
    size_t len;
    while (rd.next(line, len)) {
        if (len <= 2) continue;
        char* f[4] = {};
        int nf = split_fields(line, f);
        if (nf < 2) continue;
        // The line's names are recorded before its block is read: a line
        // whose block does not parse still gives its names their indexes.
        int cat = name_index(r.category_hash, r.reputation_category, &r.category_num,
                             REPUTATION_MAX_CATEGORY, f[1]);
        if (cat < 0) continue;
        PROFILE_DATA_T t{};
        t.permit = 1;
        t.idx = static_cast<uint32_t>(cat);
        if (nf > 2) t.priority = static_cast<uint8_t>(vk::num::to_int_saturating(f[2]));
        if (nf > 3) {
            int src = name_index(r.source_hash, r.reputation_source, &r.source_num,
                                 REPUTATION_MAX_SOURCE, f[3]);
            t.id = src < 0 ? 0 : static_cast<uint32_t>(src);
        }
        RANGE_T r6[1];
        RANGE_V4_T r4[1];
        int n = 0;
        bool v6 = strchr(f[0], ':') != nullptr;
        // One field, no commas: each parser stores at most one range.
        if (v6) {
            get_range(f[0], r6, &n, 4, 1);
        } else if (v4_block_ok(f[0])) {
            get_range_v4(f[0], r4, &n, 4, 1);
        }
        if (n == 0) continue; // the block is no address of its family
        if (v6)
            insert_range_tree(&r.ipv6_tree, r.mstack, 1, n, r6, &t);
        else
            insert_range_tree(&r.ipv4_tree, r.mstack, 0, n, r4, &t);
    }
    rd.report_skipped();
}

void load_fqdn_file(REPUTATION_CONFIG_T& r, vk::loader::LineReader& rd) {
    if (!r.fqdn_hash) return;
    char* line;
    size_t len;
    while (rd.next(line, len)) {
        if (len <= 2) continue;
        char* f[4] = {};
        int nf = split_fields(line, f);
        if (nf < 3) continue;
        int cat = name_index(r.category_hash, r.reputation_category, &r.category_num,
                             REPUTATION_MAX_CATEGORY, f[1]);
        if (cat < 0) continue;
        REP_FQDN_T e{};
        e.category_idx = static_cast<uint16_t>(cat);
        e.score = static_cast<uint16_t>(vk::num::to_int_saturating(f[2]));
        if (nf > 3) {
            int src = name_index(r.source_hash, r.reputation_source, &r.source_num,
                                 REPUTATION_MAX_SOURCE, f[3]);
            e.source_idx = src < 0 ? 0 : static_cast<uint16_t>(src);
        }
        size_t flen = strnlen(f[0], kFqdnMax);
        memcpy(e.fqdn, f[0], flen);
        e.len = static_cast<uint16_t>(flen);
        // The first line for a name wins.
        if (!hashtable_get(r.fqdn_hash, &e)) hashtable_put(r.fqdn_hash, &e);
    }
    rd.report_skipped();
}

// A copy's address trees as flat tables of each piece's answer: the fold
// starts from nothing, so a piece's answer is fixed once the copy is loaded
// (the pieces and their walks come from a stabbing index of the tree). An
// answer fits in a table entry: category below 256, source below 32, score,
// permission. Built after the copy's load and dropped before its next one,
// while no lookup reads the copy. The tree's guard and the end of the memory
// stack it was built at tell whether the copy still holds what it was built
// from.
static_assert(REPUTATION_MAX_CATEGORY <= 256 && REPUTATION_MAX_SOURCE <= 32, "answer packing");
struct RepIndex {
    vk::intervals::Table table; // entry: packed answer + 1, 0 none
    vk::stab::Index::Guard guard;
    const unsigned char* stack_end = nullptr;

    static uint32_t pack(const PROFILE_DATA_T& a) {
        return (a.idx & 0xffu) | (a.id & 0x1fu) << 8 | uint32_t{a.priority} << 13 |
               uint32_t{a.permit & 3u} << 21;
    }
    static void unpack(uint32_t e, PROFILE_DATA_T& a) {
        a.idx = e & 0xffu;
        a.id = (e >> 8) & 0x1fu;
        a.priority = static_cast<uint8_t>(e >> 13);
        a.permit = static_cast<uint8_t>((e >> 21) & 3u);
    }

    static RepIndex* build(aait_t* tree, int ip_flag, const mstack_t* stack) noexcept {
        if (!tree || !stack) return nullptr;
        try {
            std::vector<vk::intervals::Interval> pieces;
            std::unique_ptr<vk::stab::Index> stab(
                vk::stab::Index::build(tree, ip_flag ? 16 : 4, &pieces));
            if (!stab) return nullptr;
            // The answer of each list; one that cannot be packed leaves the copy to the tree.
            std::vector<uint32_t> answer(stab->lists() + 1, 0);
            for (uint32_t e = 1; e <= stab->lists(); e++) {
                PROFILE_DATA_T acc{};
                for (void** const* s = stab->slots_begin(e); s != stab->slots_end(e); ++s)
                    range_match_reputation(*s, &acc);
                if (acc.idx >= REPUTATION_MAX_CATEGORY || acc.id >= REPUTATION_MAX_SOURCE ||
                    acc.permit > 3)
                    return nullptr;
                answer[e] = acc.permit == 1 ? pack(acc) + 1 : 0;
            }
            std::vector<vk::intervals::Interval> iv;
            for (const auto& p : pieces) {
                const uint32_t e = answer[p.entry];
                if (!iv.empty() && iv.back().entry == e) continue;
                iv.push_back({p.start, e});
            }
            std::unique_ptr<RepIndex> r(new RepIndex());
            if (!r->table.build(iv, 16)) return nullptr;
            r->guard = stab->guard();
            r->stack_end = stack->tail;
            return r.release();
        } catch (const std::bad_alloc&) { return nullptr; }
    }

    // The answer for ip of its family's width.
    uint32_t find(int ip_flag, const uint8_t* ip) const noexcept {
        uint64_t hi = 0, lo = 0;
        if (ip_flag) {
            memcpy(&hi, ip, 8);
            memcpy(&lo, ip + 8, 8);
            return table.find(__builtin_bswap64(hi), __builtin_bswap64(lo));
        }
        uint32_t w;
        memcpy(&w, ip, 4);
        return table.find(uint64_t{__builtin_bswap32(w)} << 32, 0);
    }
};
RepIndex* rep_index[2][2]; // [copy][ip_flag]

void drop_indexes(int copy) {
    for (RepIndex*& x : rep_index[copy]) {
        delete x;
        x = nullptr;
    }
}

void build_indexes(int copy) {
    const REPUTATION_CONFIG_T& r = reputation_cfg[copy];
    rep_index[copy][0] = RepIndex::build(r.ipv4_tree, 0, r.mstack);
    rep_index[copy][1] = RepIndex::build(r.ipv6_tree, 1, r.mstack);
}

// The flat index of the copy's tree when it still describes the tree, or null.
const RepIndex* usable_index(const REPUTATION_CONFIG_T& c, int copy, int ip_flag) {
    aait_t* tree = ip_flag ? c.ipv6_tree : c.ipv4_tree;
    const RepIndex* x = rep_index[copy][ip_flag ? 1 : 0];
    if (x && tree && c.mstack && x->stack_end == c.mstack->tail && x->guard.fits(tree)) return x;
    return nullptr;
}

bool walk_address(const REPUTATION_CONFIG_T& c, int ip_flag, const uint8_t* ip,
                  PROFILE_DATA_T& acc) {
    aait_t* tree = ip_flag ? c.ipv6_tree : c.ipv4_tree;
    acc = PROFILE_DATA_T{};
    aait_walk(tree, ip, ip_flag ? 16 : 4, range_match_reputation, &acc);
    return acc.permit == 1;
}

const REP_FQDN_T* find_host(HASHTABLE h, const char* host) {
    REP_FQDN_T key;
    size_t n = strnlen(host, kFqdnMax);
    memcpy(key.fqdn, host, n);
    key.fqdn[n] = '\0';
    key.len = static_cast<uint16_t>(n);
    return static_cast<const REP_FQDN_T*>(hashtable_get(h, &key));
}

void copy_name(char* dst, const char* src) {
    vk::copy_bounded(dst, REPUTATION_NAME_LEN,
                     std::string_view(src, strnlen(src, REPUTATION_NAME_LEN - 1)));
}

} // namespace

extern "C" {

void init_reputation(DB_CONNECT* db_p, int cfg_file) {
    if (cfg_file) {
        vk::StampRead stamp_read(db_p, CONFIG_TIME_REPUTATION);
        export_file(db_p, kIpQuery, REPUTATION_IP_CFG_TMP_FILE, REPUTATION_IP_CFG_FILE, false,
                    kIpLineMax);
        export_file(db_p, kFqdnQuery, REPUTATION_FQDN_CFG_TMP_FILE, REPUTATION_FQDN_CFG_FILE, true,
                    kFqdnLineMax);
        return;
    }
    // A file that is there but cannot be opened is no empty reputation.
    vk::loader::LineReader ip_rd(REPUTATION_IP_CFG_FILE, kIpLineMax);
    vk::loader::LineReader fqdn_rd(REPUTATION_FQDN_CFG_FILE, kFqdnLineMax);
    const char* kept = "the current reputation stays in use";
    if (ip_rd.report_unreadable(kept) || fqdn_rd.report_unreadable(kept)) return;
    int cur = current_copy().load(std::memory_order_acquire);
    REPUTATION_CONFIG_T& r = reputation_cfg[1 - cur];
    // Lookups that still read this copy from before the last switch finish first.
    vk::readers::wait_for_readers();
    drop_indexes(1 - cur);
    if (!reset_copy(r)) {
        vk::say(vk::kSevError,
                "Reputation reload failed (out of memory): the current reputation stays in use\n");
        return;
    }
    load_ip_file(r, ip_rd);
    load_fqdn_file(r, fqdn_rd);
    build_indexes(1 - cur);
    current_copy().store(1 - cur, std::memory_order_seq_cst);
}

int get_reputation(OPTION_DATA_T* opt, int ip_flag, uint8_t* src_ip, uint8_t* dst_ip,
                   char* src_host, char* dst_host) {
    if (!opt) return 0;
    // In two halves: one memset of the whole answer compiles to rep stos,
    // whose start-up alone is a sizeable part of a lookup (bench/NOTES.md);
    // halves are plain vector stores.
    static_assert(sizeof *opt % 2 == 0);
    memset(opt, 0, sizeof *opt / 2);
    memset(reinterpret_cast<char*>(opt) + sizeof *opt / 2, 0, sizeof *opt / 2);
    vk::readers::Section section;
    const int copy = current_copy().load(std::memory_order_seq_cst) & 1;
    const REPUTATION_CONFIG_T& c = reputation_cfg[copy];
    PROFILE_DATA_T acc;
    uint32_t cat = 0, src = 0;
    uint8_t score = 0, flag = 0;
    if (const RepIndex* x = usable_index(c, copy, ip_flag)) {
        // Both addresses before either answer is used: the second lookup's
        // loads overlap the first's instead of waiting for its outcome.
        const uint32_t es = src_ip ? x->find(ip_flag, src_ip) : 0;
        const uint32_t ed = dst_ip ? x->find(ip_flag, dst_ip) : 0;
        if (es != 0) {
            RepIndex::unpack(es - 1, acc);
            flag = REPUTATION_SRC_IP;
        } else if (ed != 0) {
            RepIndex::unpack(ed - 1, acc);
            flag = REPUTATION_DST_IP;
        }
    } else if (src_ip && walk_address(c, ip_flag, src_ip, acc)) {
        flag = REPUTATION_SRC_IP;
    } else if (dst_ip && walk_address(c, ip_flag, dst_ip, acc)) {
        flag = REPUTATION_DST_IP;
    }
    if (flag) {
        cat = acc.idx;
        src = acc.id;
        score = acc.priority;
    } else if (c.fqdn_hash) {
        const REP_FQDN_T* e = nullptr;
        if (src_host && (e = find_host(c.fqdn_hash, src_host)))
            flag = REPUTATION_SRC_HOST;
        else if (dst_host && (e = find_host(c.fqdn_hash, dst_host)))
            flag = REPUTATION_DST_HOST;
        if (e) {
            cat = e->category_idx;
            src = e->source_idx;
            score = static_cast<uint8_t>(e->score);
        }
    }
    if (!flag) return 0;
    if (cat < REPUTATION_MAX_CATEGORY)
        copy_name(opt->reputation_category, c.reputation_category[cat]);
    if (src < REPUTATION_MAX_SOURCE) copy_name(opt->reputation_source, c.reputation_source[src]);
    opt->score = score;
    opt->reputation_flag = flag;
    return flag;
}

int range_match_reputation(void** userData, void* arg) {
    auto* acc = static_cast<PROFILE_DATA_T*>(arg);
    auto* head = static_cast<list_head_t*>(*userData);
    if (!head) return 1;
    const PROFILE_DATA_T* e;
    list_for_each_entry(e, head, PROFILE_DATA_T, list) {
        if (e->priority > acc->priority) {
            acc->permit = e->permit;
            acc->id = e->id;
            acc->idx = e->idx;
            acc->priority = e->priority;
        }
    }
    return 1;
}

uint32_t hash_fqdn(const void* data, const uint32_t total_entry) {
    const auto* e = static_cast<const REP_FQDN_T*>(data);
    uint32_t len = e->len < sizeof e->fqdn ? e->len : sizeof e->fqdn;
    return total_entry ? jhash(e->fqdn, len, 0) % total_entry : 0;
}

BOOLEAN cmp_fqdn(const void* data1, const void* data2) {
    const auto* a = static_cast<const REP_FQDN_T*>(data1);
    const auto* b = static_cast<const REP_FQDN_T*>(data2);
    if (a->len != b->len || a->len > sizeof a->fqdn) return 0;
    return memcmp(a->fqdn, b->fqdn, a->len) == 0 ? 1 : 0;
}

} // extern "C"

vk::record_hooks::Reputation vk::record_hooks::reputation() noexcept {
    const int copy = current_copy().load(std::memory_order_seq_cst) & 1;
    const REPUTATION_CONFIG_T& c = reputation_cfg[copy];
    Reputation r{&c, {nullptr, nullptr}};
    for (int f : {0, 1})
        if (const RepIndex* x = usable_index(c, copy, f)) r.table[f] = &x->table;
    return r;
}

int vk::record_hooks::reputation_answer(OPTION_DATA_T* opt, const Reputation& r, uint32_t es,
                                        uint32_t ed) noexcept {
    memset(opt, 0, sizeof *opt / 2);
    memset(reinterpret_cast<char*>(opt) + sizeof *opt / 2, 0, sizeof *opt / 2);
    const uint32_t e = es ? es : ed;
    if (e == 0) return 0;
    PROFILE_DATA_T acc;
    RepIndex::unpack(e - 1, acc);
    if (acc.idx < REPUTATION_MAX_CATEGORY)
        copy_name(opt->reputation_category, r.cfg->reputation_category[acc.idx]);
    if (acc.id < REPUTATION_MAX_SOURCE)
        copy_name(opt->reputation_source, r.cfg->reputation_source[acc.id]);
    opt->score = acc.priority;
    opt->reputation_flag = es ? REPUTATION_SRC_IP : REPUTATION_DST_IP;
    return opt->reputation_flag;
}
