// Blacklist (flat file) and white list (database) of the device groups.
#include "blacklist.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "aait.h"
#include "record_hooks.hpp"
#include "vk_loader.hpp"
#include "vk_memory.hpp"
#include "vk_raii_pg.hpp"
#include "vk_replay.hpp"
#include "vk_stab_owners.hpp"

extern "C" {
SREGX_T regex_blacklist = nullptr;
}

namespace {

constexpr size_t kBlackLineMax = 99;
// Column order matters in both queries: the readers take the group from column 0 and the address
// text from column 1.
constexpr const char* kBlackQuery = "select group_id,hostname from conf_ip_black where type=1";
constexpr const char* kWhiteQuery =
    "select group_id,src_ip from conf_white_list where type=9 order by group_id";

// Empties the record for a rebuild. Both trees hold nodes inside mstack, so their roots are nulled
// together with the stack reset; an old root would lead into memory that the next load overwrites.
void reset_black(BLACK_CONFIG_T* p) {
    vk::stab::retire(p); // its slots are in the stack about to be emptied
    vk::reset_mstack(&p->mstack, BLACK_MSTACK_SIZE);
    p->ipv4_tree = p->ipv6_tree = nullptr;
}

// Returns false only when the temporary file cannot be opened. A failed query still returns true,
// so init_blacklist then leaves the loaded record as it was.
bool export_blacklist(DB_CONNECT* db_p) {
    vk::loader::FlatFileWriter out(IP_BLACKLIST_CFG_TMP_FILE, IP_BLACKLIST_CFG_FILE);
    if (!out.is_open()) return false;
    vk::PgResult res(db_exec_query(db_p, kBlackQuery, 0, nullptr));
    if (res.status() == PGRES_TUPLES_OK) {
        int rows = PQntuples(res.get());
        for (int i = 0; i < rows; ++i) {
            // The address text is one field of the line: no blanks, no breaks.
            std::string text = vk::loader::line_field(PQgetvalue(res.get(), i, 1), true);
            fprintf(out.file(), "%d %s\n", vk::num::to_int_saturating(PQgetvalue(res.get(), i, 0)),
                    text.c_str());
        }
    }
    // A failed query keeps the previous file: the temporary goes unused.
    if (res.status() == PGRES_TUPLES_OK) out.commit();
    res.reset();
    return true;
}

void load_blacklist(BLACK_CONFIG_T* p, vk::loader::LineReader& rd) {
    if (!p->mstack) return;
    if (!rd) return;
    std::vector<RANGE_V4_T> v4(RANGE_V4_MAX_ENTRIES);
    std::vector<RANGE_T> v6(RANGE_MAX_ENTRIES);
    char* line;
    size_t len;
    while (rd.next(line, len)) {
        if (len <= 2) continue;
        std::string_view rest(line, len);
        auto gtok = vk::loader::next_token(rest);
        if (!gtok) continue;
        auto group = vk::num::parse_i64_saturating(*gtok);
        if (!group) continue;
        auto tok = vk::loader::next_token(rest);
        if (!tok) continue; // a group without an address adds nothing
        char* text = line + (tok->data() - line);
        text[tok->size()] = '\0';
        PROFILE_DATA_T t{};
        t.group_id = static_cast<uint32_t>(*group);
        int n = 0;
        if (strchr(text, ':')) {
            t.num_ip = get_range(text, v6.data(), &n, 4, 1);
            insert_range_tree(&p->ipv6_tree, p->mstack, 1, n, v6.data(), &t);
        } else {
            get_range_v4(text, v4.data(), &n, 4, 1);
            insert_range_tree(&p->ipv4_tree, p->mstack, 0, n, v4.data(), &t);
        }
    }
    rd.report_skipped();
}

// Whether one address is blacklisted for the group (1), by the fold of the
// slots walk(callback, accumulator) hands over: the walk of the address's
// tree, or the slots its index keeps. Global flag 2: bit 0 clear, only
// entries of exactly this group count.
template <class Walk> int black_fold(uint32_t group_id, Walk walk) {
    PROFILE_DATA_T acc{};
    acc.priority = 255;
    acc.num_ip = 0xFFFFFFFFu;
    acc.group_id = group_id;
    acc.global_flag = 2;
    walk(range_match_group, &acc);
    return acc.permit == 1;
}

// Fills res with the white ranges that cover ip. A null ip gives an empty result, so callers can
// loop over num_data without a check of their own.
void collect_white(const WHITE_CONFIG_T* p, int group_id, int ip_flag, const uint8_t* ip,
                   PROFILE_RES_T& res) {
    // Only the header needs clearing: entries are written before they count.
    res.num_data = 0;
    res.home = 0;
    res.group_flag = 0;
    res.group_id = static_cast<uint32_t>(group_id);
    if (!ip) return;
    aait_walk(ip_flag ? p->white_ipv6 : p->white_ipv4, ip, ip_flag ? 16 : 4, range_match_multiple,
              &res);
}

} // namespace

extern "C" {

void init_blacklist(DB_CONNECT* db_p, BLACK_CONFIG_T* p, int cfg_file) {
    if (!p) return;
    if (cfg_file) {
        vk::StampRead stamp_read(db_p, CONFIG_TIME_BLACKLIST);
        if (export_blacklist(db_p)) return;
    }
    // Load mode, or no temporary file to export into: rebuild from the file.
    // A file that is there but cannot be opened is no empty blacklist.
    vk::loader::LineReader rd(IP_BLACKLIST_CFG_FILE, kBlackLineMax);
    if (rd.report_unreadable("the blacklist loaded before stays in use")) return;
    reset_black(p);
    load_blacklist(p, rd);
    // Flat indexes of the finished trees for the per-record lookups.
    if (p->mstack)
        vk::record_hooks::publish_indexes(p, p->ipv4_tree, p->ipv6_tree, p->mstack->tail,
                                          vk::record_hooks::blacklist_groups);
}

int match_blacklist(BLACK_CONFIG_T* p, int group_id, int ip_flag, uint8_t* src_ip,
                    uint8_t* dst_ip) {
    if (!p) return 0;
    aait_t* tree = ip_flag ? p->ipv6_tree : p->ipv4_tree;
    const void* end = p->mstack ? p->mstack->tail : nullptr;
    auto listed = [&](const uint8_t* ip) {
        return black_fold(static_cast<uint32_t>(group_id), [&](aait_match_f f, void* acc) {
            vk::stab::walk(p, ip_flag, tree, end, ip, f, acc);
        });
    };
    int result = 0;
    if (src_ip && listed(src_ip)) result |= 1;
    if (dst_ip && listed(dst_ip)) result |= 2;
    return result;
}

void init_white_ip(DB_CONNECT* db_p, WHITE_CONFIG_T* p) {
    if (!p) return;
    vk::StampRead stamp_read(db_p, CONFIG_TIME_BLACKLIST);
    vk::reset_mstack(&p->mstack, WHITE_MSTACK_SIZE);
    p->num_white_list = 0;
    p->white_ipv4 = p->white_ipv6 = nullptr;
    if (!p->mstack) return;
    vk::PgResult res(db_exec_query(db_p, kWhiteQuery, 0, nullptr));
    if (res.status() != PGRES_TUPLES_OK) return;
    std::vector<RANGE_V4_T> v4(RANGE_V4_MAX_ENTRIES);
    std::vector<RANGE_T> v6(RANGE_MAX_ENTRIES);
    int rows = PQntuples(res.get());
    for (int i = 0; i < rows; ++i) {
        int group = vk::num::to_int_saturating(PQgetvalue(res.get(), i, 0));
        // Rows past the rule room still load; only their group is not recorded.
        if (i < WHITE_LIST_MAX) p->group_id[i] = static_cast<uint32_t>(group);
        PROFILE_DATA_T t{};
        t.group_id = static_cast<uint32_t>(group);
        t.flag = group == 0 ? 4 : 0;
        std::string text = PQgetvalue(res.get(), i, 1); // the parsers write into it
        if (text.empty()) continue;
        int n = 0;
        if (text.find(':') != std::string::npos) {
            get_range(text.data(), v6.data(), &n, 4, 1);
            insert_range_tree(&p->white_ipv6, p->mstack, 1, n, v6.data(), &t);
        } else {
            get_range_v4(text.data(), v4.data(), &n, 4, 1);
            insert_range_tree(&p->white_ipv4, p->mstack, 0, n, v4.data(), &t);
        }
    }
}

int check_white_ip(WHITE_CONFIG_T* p, int group_id, int ip_flag, uint8_t* ip) {
    if (!p || !ip) return 0;
    PROFILE_RES_T res;
    collect_white(p, group_id, ip_flag, ip, res);
    for (int i = 0; i < res.num_data; ++i)
        if (res.data[i].permit == 1) return 1;
    return 0;
}

int check_white_list(WHITE_CONFIG_T* p, int group_id, int ip_flag, uint8_t* src_ip, uint8_t* dst_ip,
                     u16 src_port, u16 dst_port, u8 protocol) {
    if (!p || p->num_white_list == 0) return 0;
    // One byte per rule: bit 1 is set when the source address matched, bit 2 when the destination
    // did. The two lookups share res, so the first result is folded in before the second
    // overwrites it.
    uint8_t match[WHITE_LIST_MAX] = {0};
    PROFILE_RES_T res;
    collect_white(p, group_id, ip_flag, src_ip, res);
    for (int i = 0; i < res.num_data; ++i)
        if (res.data[i].permit == 1 && res.data[i].id < WHITE_LIST_MAX) match[res.data[i].id] |= 1;
    collect_white(p, group_id, ip_flag, dst_ip, res);
    for (int i = 0; i < res.num_data; ++i)
        if (res.data[i].permit == 1 && res.data[i].id < WHITE_LIST_MAX) match[res.data[i].id] |= 2;
    uint32_t rules = p->num_white_list < WHITE_LIST_MAX ? p->num_white_list : WHITE_LIST_MAX;
    for (uint32_t i = 0; i < rules; ++i) {
        uint32_t g = p->group_id[i];
        uint8_t c = p->criteria[i];
        const PORT_T& s = p->src_port[i];
        const PORT_T& d = p->dst_port[i];
        // Every set criterion must hold and unset ones are ignored. Criteria 9 (1 + 8) tests the
        // source address and destination port only; criteria 0 accepts any flow of the rule's
        // group.
        if (g != 0 && g != static_cast<uint32_t>(group_id)) continue;
        if ((c & WHITE_CRIT_SRC_IP) && !(match[i] & 1)) continue;
        if ((c & WHITE_CRIT_DST_IP) && !(match[i] & 2)) continue;
        // Both ends of a port range are included, so 80..80 accepts just port 80.
        if ((c & WHITE_CRIT_SRC_PORT) && (src_port < s.port || src_port > s.port_max)) continue;
        if ((c & WHITE_CRIT_DST_PORT) && (dst_port < d.port || dst_port > d.port_max)) continue;
        // The protocol is read from the rule's src_port entry; the one in dst_port is not
        // consulted.
        if ((c & WHITE_CRIT_PROTOCOL) && protocol != s.protocol) continue;
        return 1;
    }
    return 0;
}

} // extern "C"

namespace {
// match_blacklist's answer for one address from the slots its walk passes.
uint32_t black_answer(void** const* begin, void** const* end, int, u32 group, unsigned) {
    return static_cast<uint32_t>(black_fold(group, [&](aait_match_f f, void* acc) {
        for (void** const* s = begin; s != end; ++s) f(*s, acc);
    }));
}
} // namespace

vk::stab::GroupAnswers*
vk::record_hooks::blacklist_groups(const vk::stab::Index& x,
                                   const std::vector<vk::intervals::Interval>& pieces,
                                   int ip_flag) noexcept {
    return group_answers(x, pieces, ip_flag, 1, black_answer);
}
