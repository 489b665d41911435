// IP and port segments: export to the flat files, load into range trees,
// per-flow lookups, and a request's trees built from named segments.
#include "segments.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "admission.h"
#include "aait.h"
#include "blacklist.h"
#include "criteria.h"
#include "devices.h"
#include "qx_util.h"
#include "vk_loader.hpp"
#include "vk_memory.hpp"
#include "vk_raii_pg.hpp"
#include "vk_replay.hpp"
#include "vk_stab_owners.hpp"
#include "vk_diag.hpp"
#include "record_hooks.hpp"

namespace {

using vk::loader::LineReader;

constexpr size_t kSegLineMax = 199999;
constexpr size_t kReqPortLineMax = 4095;
constexpr size_t kBlackLineMax = 99;

// The machine id is the one value placed into a query; it goes as $1.
constexpr const char* kIpSegQueryReceiver =
    "select a.id,a.group_id,a.flag,coalesce(a.ip_segment,'')||','||coalesce(b.ip_segment,''),"
    "coalesce(a.ipv6_segment,'')||','||coalesce(b.ipv6_segment,''),a.priority,R.type,G.dev_list "
    "from conf_ip_segment a LEFT OUTER JOIN conf_ip_segment b on (a.home_id = b.id),"
    "conf_group_receiver R,conf_group G where a.disabled=0 and R.group_id=a.group_id and "
    "R.receiver_id=$1 and G.group_id=a.group_id and G.status>0 order by a.group_id,a.id";
constexpr const char* kIpSegQueryHub =
    "select a.id,a.group_id,a.flag,coalesce(a.ip_segment,'')||','||coalesce(b.ip_segment,''),"
    "coalesce(a.ipv6_segment,'')||','||coalesce(b.ipv6_segment,''),a.priority,0,G.dev_list "
    "from conf_ip_segment a LEFT OUTER JOIN conf_ip_segment b on (a.home_id = b.id),"
    "conf_group G where a.disabled=0 and a.group_id=G.group_id and G.status>0 "
    "order by a.group_id,a.id";
constexpr const char* kPortSegQuery =
    "select id,group_id,port_segment from conf_port_segment order by group_id,id";

// One IP segment line: "idx id group flag priority v4-list v6-list".
struct SegLine {
    int idx = 0;
    int id = 0;
    int group_id = 0;
    int16_t flag = 0;
    int8_t priority = 0;
    char* v4 = nullptr; // null when the line has no list
    char* v6 = nullptr;
};

int as_int(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
}

// Cuts the token in place so the parsers get a writable, terminated text.
char* cut_token(char* line, std::string_view tok) {
    char* p = line + (tok.data() - line);
    p[tok.size()] = '\0';
    return p;
}

// A list joined with an empty home list ends in a comma, and a stray comma
// of a stored list leaves an empty element anywhere; the IPv4 parser would
// read each empty element as 255.255.255.255. Empty elements are dropped.
char* trim_commas(char* list) {
    char* out = list;
    for (const char* p = list; *p; ++p) {
        if (*p == ',' && (out == list || out[-1] == ',')) continue;
        *out++ = *p;
    }
    if (out > list && out[-1] == ',') --out;
    *out = '\0';
    return out > list ? list : nullptr;
}

bool parse_numbers(std::string_view& rest, int64_t* out, int count) {
    for (int i = 0; i < count; ++i) {
        auto tok = vk::loader::next_token(rest);
        if (!tok) return false;
        auto v = vk::num::parse_i64_saturating(*tok);
        if (!v) return false;
        out[i] = *v;
    }
    return true;
}

bool parse_seg_line(char* line, size_t len, SegLine& s) {
    std::string_view rest(line, len);
    int64_t v[5];
    if (!parse_numbers(rest, v, 5)) return false;
    s.idx = as_int(v[0]);
    s.id = as_int(v[1]);
    s.group_id = as_int(v[2]);
    s.flag = static_cast<int16_t>(v[3]);
    s.priority = static_cast<int8_t>(v[4]);
    auto t4 = vk::loader::next_token(rest);
    auto t6 = t4 ? vk::loader::next_token(rest) : std::nullopt;
    // Cut after both tokens were found: cutting writes the separator.
    s.v4 = t4 ? trim_commas(cut_token(line, *t4)) : nullptr;
    s.v6 = t6 ? trim_commas(cut_token(line, *t6)) : nullptr;
    return true;
}

bool has_list(const char* s) {
    return s && s[0] != '-';
}

// Addresses covered by IPv6-list ranges, saturating at 32 bits.
uint32_t count_v6(const RANGE_T* r, int n) {
    unsigned __int128 total = 0;
    for (int i = 0; i < n; ++i) {
        int w = r[i].ip_flag ? 16 : 4;
        unsigned __int128 a = 0, b = 0;
        for (int k = 0; k < w; ++k) {
            a = (a << 8) | r[i].first[k];
            b = (b << 8) | r[i].last[k];
        }
        if (b < a) continue; // the tree refuses it too
        unsigned __int128 c = b - a;
        if (c >= 0xFFFFFFFFu) return 0xFFFFFFFFu;
        total += c + 1;
        if (total >= 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(total);
}

struct Work {
    std::vector<RANGE_V4_T> v4 = std::vector<RANGE_V4_T>(RANGE_V4_MAX_ENTRIES);
    std::vector<RANGE_T> v6 = std::vector<RANGE_T>(RANGE_MAX_ENTRIES);
};

void reset_domain(DOMAIN_CONFIG_T* p) {
    vk::stab::retire(p); // its slots are in the stack about to be emptied
    vk::reset_mstack(&p->mstack, DOMAIN_MSTACK_SIZE);
    p->home_ipv4 = p->home_ipv6 = p->ipv4_tree = p->ipv6_tree = p->port_tree = nullptr;
    p->num_domain = p->num_port = p->flow_count = 0;
}

void load_ip_segments(DOMAIN_CONFIG_T* p, Work& w, LineReader& rd) {
    if (!p->mstack) return;
    char* line;
    size_t len;
    while (rd.next(line, len)) {
        if (len <= 2) continue;
        SegLine s;
        if (!parse_seg_line(line, len, s)) continue;
        if (s.idx < 0 || s.idx >= DOMAIN_MAX_SEG) continue; // seg_id has no room for it
        PROFILE_DATA_T t{};
        t.idx = static_cast<uint32_t>(s.idx);
        t.id = static_cast<uint32_t>(s.id);
        t.group_id = static_cast<uint32_t>(s.group_id);
        t.flag = static_cast<uint16_t>(s.flag);
        t.priority = static_cast<uint8_t>(s.priority);
        if (t.flag & SEG_FLAG_FLOW) p->flow_count++;
        p->seg_id[s.idx] = t.id;
        if (has_list(s.v4)) {
            int n = 0;
            t.num_ip = get_range_v4(s.v4, w.v4.data(), &n, 4, 1);
            insert_range_tree(&p->ipv4_tree, p->mstack, 0, n, w.v4.data(), &t);
            if (t.flag & SEG_FLAG_HOME)
                insert_range_tree(&p->home_ipv4, p->mstack, 0, n, w.v4.data(), &t);
        }
        if (has_list(s.v6)) {
            int n = 0;
            get_range(s.v6, w.v6.data(), &n, 4, 1);
            t.num_ip = count_v6(w.v6.data(), n);
            insert_range_tree(&p->ipv6_tree, p->mstack, 1, n, w.v6.data(), &t);
            if (t.flag & SEG_FLAG_HOME)
                insert_range_tree(&p->home_ipv6, p->mstack, 1, n, w.v6.data(), &t);
        }
        if (p->seg_list)
            p->seg_list[p->num_domain] = IDX_MAP_T{t.group_id, static_cast<int32_t>(t.id)};
        p->num_domain++;
    }
    rd.report_skipped();
}

// Flat indexes of the finished address trees for the per-record lookups.
void index_domain(DOMAIN_CONFIG_T* p) {
    if (!p->mstack) return;
    vk::record_hooks::publish_indexes(p, p->ipv4_tree, p->ipv6_tree, p->mstack->tail,
                                      vk::record_hooks::segment_groups);
}

void load_port_segments(DOMAIN_CONFIG_T* p, Work& w, LineReader& rd) {
    if (!p->mstack) return;
    char* line;
    size_t len;
    while (rd.next(line, len)) {
        if (len <= 2) continue;
        std::string_view rest(line, len);
        int64_t v[3];
        // A line that is not short counts even when its numbers or list are
        // missing; it then adds no ranges.
        if (!parse_numbers(rest, v, 3)) {
            p->num_port++;
            continue;
        }
        // Every port segment of group 0 is global; all have equal priority.
        PROFILE_DATA_T t{};
        t.flag = SEG_FLAG_GLOBAL;
        t.priority = 0;
        t.idx = static_cast<uint32_t>(as_int(v[0]));
        t.id = static_cast<uint32_t>(as_int(v[1]));
        t.group_id = static_cast<uint32_t>(as_int(v[2]));
        auto tok = vk::loader::next_token(rest);
        if (tok) {
            char* list = cut_token(line, *tok);
            int n = 0;
            t.num_ip = static_cast<uint32_t>(get_port_range(list, w.v4.data(), &n));
            insert_range_tree(&p->port_tree, p->mstack, 0, n, w.v4.data(), &t);
        }
        p->num_port++;
    }
    rd.report_skipped();
}

// Rebuilds both kinds from their files, which the reset drops together; a
// file that is there but cannot be opened keeps both as they are.
void reload_domain(DOMAIN_CONFIG_T* p, Work& w) {
    LineReader ip_rd(IP_SEG_CFG_FILE, kSegLineMax);
    LineReader port_rd(PORT_SEG_CFG_FILE, kSegLineMax);
    const char* kept = "the segments loaded before stay in use";
    if (ip_rd.report_unreadable(kept) || port_rd.report_unreadable(kept)) return;
    reset_domain(p);
    load_ip_segments(p, w, ip_rd);
    load_port_segments(p, w, port_rd);
    index_domain(p);
}

// The list up to the last element the loader keeps: the IPv4 parser stores
// every element that is not empty, the IPv6 parser only those that convert,
// each into an array of fixed room. Later elements would never load.
std::string kept_ranges(const std::string& list, bool v6) {
    const int room = v6 ? RANGE_MAX_ENTRIES : RANGE_V4_MAX_ENTRIES;
    int kept = 0;
    size_t b = 0;
    while (b <= list.size()) {
        size_t e = list.find(',', b);
        if (e == std::string::npos) e = list.size();
        if (e > b) {
            bool stored = true;
            if (v6) {
                std::string one = list.substr(b, e - b);
                RANGE_T r;
                int n = 0;
                get_range(one.data(), &r, &n, 4, 1);
                stored = n == 1;
            }
            if (stored && ++kept == room) return list.substr(0, e);
        }
        b = e + 1;
    }
    return list;
}

// Drops the last element of a comma-separated list.
void drop_last(std::string& list) {
    size_t c = list.rfind(',');
    list.resize(c == std::string::npos ? 0 : c);
}

// Returns false when the temporary file could not be created.
bool export_ip_segments(DB_CONNECT* db_p, int machine_id, MODEL_TYPE_T model) {
    vk::loader::FlatFileWriter out(IP_SEG_CFG_TMP_FILE, IP_SEG_CFG_FILE);
    if (!out.is_open()) return false;
    std::string mid = std::to_string(machine_id);
    const char* vals[] = {mid.c_str()};
    vk::PgResult res = model < MODEL_HUB
                           ? vk::PgResult(db_exec_query(db_p, kIpSegQueryReceiver, 1, vals))
                           : vk::PgResult(db_exec_query(db_p, kIpSegQueryHub, 0, nullptr));
    if (res.status() == PGRES_TUPLES_OK) {
        int rows = PQntuples(res.get());
        for (int i = 0; i < rows; ++i) {
            PGresult* r = res.get();
            int id = vk::num::to_int_saturating(PQgetvalue(r, i, 0));
            int group = vk::num::to_int_saturating(PQgetvalue(r, i, 1));
            int flag = vk::num::to_int_saturating(PQgetvalue(r, i, 2));
            // The line format has no room for blanks inside a list; what the
            // loader would not keep is not written.
            std::string v4 = kept_ranges(vk::loader::line_field(PQgetvalue(r, i, 3), true), false);
            std::string v6 = kept_ranges(vk::loader::line_field(PQgetvalue(r, i, 4), true), true);
            int prio = vk::num::to_int_saturating(PQgetvalue(r, i, 5));
            const char* dev_list = PQgetvalue(r, i, 7);
            if (dev_list && dev_list[0]) flag |= SEG_FLAG_DEVICES;
            auto shown = [](const std::string& l) {
                return l.empty() || l == "," ? "-" : l.c_str();
            };
            char head[80];
            int hl = snprintf(head, sizeof head, "%d %d %d %hd %d ", i, id, group,
                              static_cast<short>(flag), prio);
            // A line past the reader's limit would load as nothing: the longer
            // list gives up its last elements until the line fits.
            auto length = [&] {
                return static_cast<size_t>(hl) + strlen(shown(v4)) + 1 + strlen(shown(v6));
            };
            bool cut = false;
            while (length() > kSegLineMax && (!v4.empty() || !v6.empty())) {
                drop_last(v4.size() >= v6.size() ? v4 : v6);
                cut = true;
            }
            if (cut)
                vk::sayf(vk::kSevWarning, "%s: the lists of segment %d cut to fit a line\n",
                         IP_SEG_CFG_FILE, id);
            fprintf(out.file(), "%s%s %s\n", head, shown(v4), shown(v6));
        }
    }
    // A failed query keeps the previous file: the temporary goes unused.
    if (res.status() == PGRES_TUPLES_OK) out.commit();
    res.reset();
    return true;
}

bool export_port_segments(DB_CONNECT* db_p) {
    vk::loader::FlatFileWriter out(PORT_SEG_CFG_TMP_FILE, PORT_SEG_CFG_FILE);
    if (!out.is_open()) return false;
    vk::PgResult res(db_exec_query(db_p, kPortSegQuery, 0, nullptr));
    if (res.status() == PGRES_TUPLES_OK) {
        int rows = PQntuples(res.get());
        for (int i = 0; i < rows; ++i) {
            PGresult* r = res.get();
            std::string list = vk::loader::line_field(PQgetvalue(r, i, 2), true);
            char head[48];
            int hl = snprintf(head, sizeof head, "%d %d %d ", i,
                              vk::num::to_int_saturating(PQgetvalue(r, i, 0)),
                              vk::num::to_int_saturating(PQgetvalue(r, i, 1)));
            // A line past the reader's limit would load as nothing.
            bool cut = false;
            while (static_cast<size_t>(hl) + list.size() > kSegLineMax && !list.empty()) {
                drop_last(list);
                cut = true;
            }
            if (cut)
                vk::sayf(vk::kSevWarning, "%s: the list of port segment %s cut to fit a line\n",
                         PORT_SEG_CFG_FILE, PQgetvalue(r, i, 0));
            fprintf(out.file(), "%s%s\n", head, list.c_str());
        }
    }
    if (res.status() == PGRES_TUPLES_OK) out.commit();
    res.reset();
    return true;
}

void insert_blacklist_seg(aait_t** ipv4_tree, aait_t** ipv6_tree, mstack_t* mstack,
                          PROFILE_DATA_T& t, const ID_T& k, Work& w) {
    LineReader rd(IP_BLACKLIST_CFG_FILE, kBlackLineMax);
    char* line;
    size_t len;
    while (rd.next(line, len)) {
        if (len <= 2) continue;
        std::string_view rest(line, len);
        int64_t group;
        if (!parse_numbers(rest, &group, 1)) continue;
        auto tok = vk::loader::next_token(rest);
        if (!tok) continue;
        char* text = cut_token(line, *tok);
        int n = 0;
        if (strchr(text, ':')) {
            get_range(text, w.v6.data(), &n, k.dir, k.permit);
            insert_range_tree(ipv6_tree, mstack, 1, n, w.v6.data(), &t);
        } else {
            get_range_v4(text, w.v4.data(), &n, k.dir, k.permit);
            insert_range_tree(ipv4_tree, mstack, 0, n, w.v4.data(), &t);
        }
    }
}

// The IPv6 walk of get_seg_id. An IPv6 address count saturates at
// 0xFFFFFFFF, the accumulator's starting value, so every segment of a /96 or
// wider would tie with every other and with "nothing found". Where two
// saturated counts tie, the narrower range that holds the address wins; the
// first qualifying entry is always taken, whatever its priority and count.
struct SegV6Acc {
    PROFILE_DATA_T acc;
    unsigned __int128 width; // last - first of the best entry's range
};

unsigned __int128 be128(const uint8_t* p) {
    uint64_t hi, lo;
    memcpy(&hi, p, 8);
    memcpy(&lo, p + 8, 8);
    return (static_cast<unsigned __int128>(__builtin_bswap64(hi)) << 64) | __builtin_bswap64(lo);
}

// The width of the 16-byte interval of the node whose slot the walk passed.
unsigned __int128 node_width(void** userData) {
    const aait_t* n = reinterpret_cast<const aait_t*>(reinterpret_cast<const char*>(userData) -
                                                      offsetof(aait_t, userData));
    return be128(aait_last(n)) - be128(aait_first(n));
}

int seg_match_v6(void** userData, void* arg);

// get_seg_id's fold over the slots walk(callback, accumulator) hands over:
// the walk of the address's tree, or the slots its index keeps.
template <class Walk> int seg_fold(int ip_flag, u32 group_id, int flag, Walk walk) {
    PROFILE_DATA_T acc{};
    acc.priority = 255;
    acc.num_ip = 0xFFFFFFFFu;
    acc.group_id = group_id;
    acc.global_flag = static_cast<uint8_t>(flag);
    if (ip_flag) {
        SegV6Acc s{acc, 0};
        walk(seg_match_v6, &s);
        return s.acc.permit == 1 ? static_cast<int>(s.acc.id) : 0;
    }
    walk(range_match_group, &acc);
    return acc.permit == 1 ? static_cast<int>(acc.id) : 0;
}

int seg_match_v6(void** userData, void* arg) {
    auto* s = static_cast<SegV6Acc*>(arg);
    PROFILE_DATA_T* acc = &s->acc;
    auto* head = static_cast<list_head_t*>(*userData);
    if (!head) return 1;
    unsigned __int128 width = 0;
    bool width_known = false;
    const PROFILE_DATA_T* e;
    list_for_each_entry(e, head, PROFILE_DATA_T, list) {
        bool qualifies =
            e->group_id == acc->group_id ||
            ((acc->global_flag & 1) && e->group_id == 0 && acc->group_id != 0 && (e->flag & 4));
        if (!qualifies) continue;
        bool better = acc->permit == 0 || e->priority < acc->priority;
        if (!better && e->priority == acc->priority) {
            if (e->num_ip < acc->num_ip) {
                better = true;
            } else if (e->num_ip == 0xFFFFFFFFu && acc->num_ip == 0xFFFFFFFFu) {
                if (!width_known) width = node_width(userData), width_known = true;
                better = width < s->width;
            }
        }
        if (!better) continue;
        // The width only ever decides between two saturated counts.
        if (!width_known && e->num_ip == 0xFFFFFFFFu)
            width = node_width(userData), width_known = true;
        acc->id = e->id;
        acc->priority = e->priority;
        acc->num_ip = e->num_ip;
        acc->permit = e->permit;
        s->width = width;
    }
    return 1;
}

} // namespace

extern "C" {

void init_domain(DB_CONNECT* db_p, DOMAIN_CONFIG_T* p, int cfg_file) {
    if (!p) return;
    Work w;
    if (!cfg_file) {
        reload_domain(p, w);
        return;
    }
    vk::StampRead stamp_read(db_p, CONFIG_TIME_DOMAIN);
    // Whose groups this machine receives: a standby exports its primary's.
    int machine_id = get_machine_id();
    if (db_p) get_primary_machine_id(db_p, &machine_id);
    MODEL_TYPE_T model = qx_get_model();
    bool ip_done = export_ip_segments(db_p, machine_id, model);
    bool port_done = export_port_segments(db_p);
    if (!ip_done || !port_done) {
        // No temporary file to export into: load what the files hold, into a
        // record reset as for a load, since the reset drops both kinds.
        reload_domain(p, w);
    }
}

int get_seg_id(DOMAIN_CONFIG_T* p, int ip_flag, uint8_t* ip, u32 group_id, int flag) {
    if (!p || !ip) return 0;
    const void* end = p->mstack ? p->mstack->tail : nullptr;
    return seg_fold(ip_flag, group_id, flag, [&](aait_match_f f, void* acc) {
        vk::stab::walk(p, ip_flag, ip_flag ? p->ipv6_tree : p->ipv4_tree, end, ip, f, acc);
    });
}

int get_port_id(DOMAIN_CONFIG_T* p, u8 protocol, u16 port, u32 group_id) {
    if (!p) return 0;
    PORT_AAIT_T key;
    key.prot = protocol;
    key.port = htons(port);
    PROFILE_DATA_T acc{};
    acc.priority = 255;
    acc.num_ip = 0xFFFFFFFFu;
    acc.group_id = group_id;
    acc.global_flag = 1; // global port segments always count
    aait_walk(p->port_tree, &key, 4, range_match_group, &acc);
    return acc.permit == 1 ? static_cast<int>(acc.id) : 0;
}

void insert_ip_seg(aait_t** ipv4_tree, aait_t** ipv6_tree, mstack_t* mstack, int idx, int num_seg,
                   ID_T* id_list) {
    if (num_seg <= 0 || !ipv4_tree || !ipv6_tree || !mstack || !id_list) return;
    PROFILE_DATA_T t{};
    t.id = static_cast<uint32_t>(idx);
    t.idx = static_cast<uint32_t>(idx);
    Work w;
    {
        LineReader rd(IP_SEG_CFG_FILE, kSegLineMax);
        if (!rd) return;
        char* line;
        size_t len;
        while (rd.next(line, len)) {
            if (len <= 2) continue;
            SegLine s;
            if (!parse_seg_line(line, len, s)) continue;
            t.group_id = static_cast<uint32_t>(s.group_id);
            t.flag = static_cast<uint16_t>(s.flag);
            t.priority = static_cast<uint8_t>(s.priority);
            for (int k = 0; k < num_seg; ++k) {
                if (id_list[k].id != static_cast<uint32_t>(s.id)) continue;
                if (has_list(s.v4)) {
                    int n = 0;
                    get_range_v4(s.v4, w.v4.data(), &n, id_list[k].dir, id_list[k].permit);
                    insert_range_tree(ipv4_tree, mstack, 0, n, w.v4.data(), &t);
                }
                if (has_list(s.v6)) {
                    int n = 0;
                    get_range(s.v6, w.v6.data(), &n, id_list[k].dir, id_list[k].permit);
                    insert_range_tree(ipv6_tree, mstack, 1, n, w.v6.data(), &t);
                }
            }
        }
    }
    // The blacklist as a segment: global entries of priority 1.
    t.group_id = 0;
    t.flag = SEG_FLAG_GLOBAL;
    t.priority = 1;
    for (int k = 0; k < num_seg; ++k)
        if (id_list[k].id == BLACKLIST_SEG_ID)
            insert_blacklist_seg(ipv4_tree, ipv6_tree, mstack, t, id_list[k], w);
}

void get_port_seg(uint8_t* num, PORT_T* port, uint8_t num_seg, ID_T* id_list) {
    if (num_seg == 0 || !num || !port || !id_list) return;
    LineReader rd(PORT_SEG_CFG_FILE, kReqPortLineMax);
    char* line;
    size_t len;
    while (rd.next(line, len)) {
        if (len <= 2) continue;
        std::string_view rest(line, len);
        int64_t v[3];
        if (!parse_numbers(rest, v, 3)) continue;
        auto tok = vk::loader::next_token(rest);
        if (!tok) continue;
        char* list = cut_token(line, *tok);
        for (int k = 0; k < num_seg; ++k) {
            if (id_list[k].id != static_cast<uint32_t>(as_int(v[1]))) continue;
            if (*num >= PORT_MAX_ENTRIES) return;
            *num = static_cast<uint8_t>(
                get_port(list, id_list[k].dir, *num, port + *num, id_list[k].permit));
        }
    }
}

} // extern "C"

namespace {
// get_seg_id's answer from the slots its walk passes, for flag `which`.
uint32_t seg_answer(void** const* begin, void** const* end, int ip_flag, u32 group,
                    unsigned which) {
    return static_cast<uint32_t>(
        seg_fold(ip_flag, group, static_cast<int>(which), [&](aait_match_f f, void* acc) {
            for (void** const* s = begin; s != end; ++s) f(*s, acc);
        }));
}
} // namespace

vk::stab::GroupAnswers*
vk::record_hooks::segment_groups(const vk::stab::Index& x,
                                 const std::vector<vk::intervals::Interval>& pieces,
                                 int ip_flag) noexcept {
    return group_answers(x, pieces, ip_flag, 2, seg_answer);
}
