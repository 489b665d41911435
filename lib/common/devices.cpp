// Device registry: hash chains, the group tree and the loaders.
#include "devices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "adt_hash_tbl.h"
#include "keyword_hash.h"
#include "qx_util.h"
#include "ranges.h"
#include "record_hooks.hpp"
#include "vk_loader.hpp"
#include "vk_memory.hpp"
#include "vk_raii.hpp"
#include "vk_raii_pg.hpp"
#include "vk_replace.hpp"
#include "vk_replay.hpp"
#include "vk_smallfile.hpp"
#include "vk_diag.hpp"

// Loads the senders of log and flow data, their groups and receivers from PostgreSQL and a
// receiver file into a DEVICE_CONFIG_T, then answers lookups from its hash chains. reload() drives
// this: it resets the memory stack and list heads, builds the group tree, then adds devices,
// routers and at last receivers, because later steps look up what earlier ones stored. Entries,
// group nodes and members live on cfg->mstack, so pointers taken before a reload must not be used
// after it. The id maps and their counters here lie outside the config and are not reset by a
// reload, so a known id keeps its index.
HASHTABLE device_hash = nullptr;
HASHTABLE router_hash = nullptr;
// The next index to hand out for a new device id. fill_entry() raises it only after the map has
// taken the id, so a failed put uses up no index.
int g_device_num = 0;
// Counted apart from devices, so the same index can belong to one device and one router.
int g_router_num = 0;

namespace vk {
namespace {

// Used with a bitwise and, which reaches the whole array only while MAX_DEVICE_NUM is a power of
// two; 13 bits give chains 0 to 8191.
constexpr u32 kDevMask = MAX_DEVICE_NUM - 1;             // 13 bits
constexpr u32 kUnknownMask = MAX_UNKNOWN_DEVICE_NUM - 1; // 10 bits
constexpr u32 kGroupMask = MAX_GROUP_NUM - 1;            // 11 bits
// Reads as -1 once group_get_index() casts it to int, the same answer as for a group that has no
// node.
constexpr u32 kNoGroupIdx = static_cast<u32>(-1);
// With 13 bits this is 8191, the last index that fits; it also fits the 16-bit dev_idx.
constexpr int kMaxIdIndex = MAX_DEVICE_NUM - 1;

// Sorting by group_id puts the group 0 rows first, which init_group_tree() needs when it clears
// group_multiple from index 1 on. Rows for group 0 carry a fixed status of 1, so their ranges are
// always entered. The columns are read by position.
const char* const kGroupQuery = "select A.group_id,B.ip_segment,B.ipv6_segment,A.status from "
                                "conf_group A left join conf_ip_segment B on "
                                "A.home_id=B.id where A.group_id>0 union select "
                                "group_id,ip_segment,ipv6_segment,1 from conf_ip_segment "
                                "where group_id=0 and (flag&2)=2 order by group_id";
const char* const kGroupMultipleQuery = "select group_id,count(1) from conf_group_receiver where "
                                        "type=0 and group_id>0 group by group_id having "
                                        "count(1)>1";
const char* const kPrimaryQuery = "select primary_id from conf_machine_rep where slave_id=%u";
// read_row() takes the columns by position, so a change to this list must be made there and in
// kSolrDeviceQuery too. Sorting by id gives new ids their indexes in ascending order.
const char* const kDeviceQuery =
    "select "
    "D.id,D.dev_ip,D.receive_flag,D.group_id,D.format_id,D.parent,D.share_flag,G.nbox_ip,D.charset,"
    "D.facility,D.rawdata_flag,D.user_parser_id from conf_snmp_device D,conf_group "
    "G,conf_group_receiver R "
    "where (D.device_category&4)=4 and D.group_id=G.group_id and G.group_id=R.group_id and "
    "R.receiver_id=%d "
    "order by D.id";
// Seven columns, with parent at position 4 instead of 5 because there is no format_id; read_row()
// has a branch of its own for this layout.
const char* const kRouterQuery =
    "select D.id,D.dev_ip,D.receive_flag,D.group_id,D.parent,D.share_flag,D.sampling_rate from "
    "conf_snmp_device "
    "D,conf_group G,conf_group_receiver R where (D.device_category&2)=2 and D.group_id=G.group_id "
    "and "
    "G.group_id=R.group_id and R.receiver_id=%d order by D.id";
// Same columns in the same order as kDeviceQuery, so one reader serves both; the machine's group
// comes from conf_machine here instead of conf_group_receiver.
const char* const kSolrDeviceQuery =
    "select "
    "D.id,D.dev_ip,D.receive_flag,D.group_id,D.format_id,D.parent,D.share_flag,G.nbox_ip,D.charset,"
    "D.facility,D.rawdata_flag,D.user_parser_id from conf_snmp_device D,conf_group G, conf_machine "
    "R where "
    "(D.device_category&16)=16 and D.group_id=G.group_id and G.group_id=R.group_id and machine_id "
    "= %d order "
    "by D.id;";
const char* const kSolrRouterQuery =
    "select D.id,D.dev_ip,D.receive_flag,D.group_id,D.parent,D.share_flag,D.sampling_rate from "
    "conf_snmp_device "
    "D,conf_group G,conf_group_receiver R where (D.device_category&16)=16 and "
    "D.group_id=G.group_id and "
    "G.group_id=R.group_id and R.receiver_id=%d order by D.id";
const char* const kUnknownDeviceQuery = "select dev_ip,group_id from conf_device_unknown";
const char* const kUnknownRouterQuery = "select router_ip,group_id from conf_router_unknown";
// The left joins keep a machine that has no partner in conf_machine_rep; its last three columns
// are then null, which libpq hands out as empty text.
const char* const kReceiverQuery =
    "select A.ip,A.eth0_ipv6,A.eth0_mac,C.ip,C.eth0_ipv6,C.eth0_mac from conf_machine A left join "
    "conf_machine_rep B on A.machine_id=B.primary_id left join conf_machine C on "
    "B.slave_id=C.machine_id where "
    "A.type in (3001, 3002, 5001)";

// The key is read by copy: a packet's address bytes carry no word alignment promise.
inline void key_words(const void* p, u32 w[5]) {
    // Copies 20 bytes, so p must point to at least that many; for a DEVICE_T these are its leading
    // bytes.
    std::memcpy(w, p, 5 * sizeof(u32));
}

// Has to agree with key_hash5() on the same key: add_device() files entries by this hash, while
// device_chains() looks for them by the other.
inline u32 key_hash(const void* p) {
    u32 w[5];
    key_words(p, w);
    return jhash2(w, 5, 0);
}

// key_hash() with jhash2's two rounds of a five-word key written out, for the
// batch's loop over many keys.
inline u32 key_hash5(const void* p) {
    u32 w[5];
    key_words(p, w);
    // jhash2 starts a and b at the golden ratio and c at the seed; the seed is 0 here, as in
    // key_hash(), so c is just the third word.
    u32 a = JHASH_GOLDEN_RATIO + w[0], b = JHASH_GOLDEN_RATIO + w[1], c = w[2];
    VK_JHASH_MIX(a, b, c);
    // The length of the whole key, 20 bytes, goes into c before the last mix; the two words left
    // over go into a and b.
    c += 5 * sizeof(u32);
    b += w[4];
    a += w[3];
    VK_JHASH_MIX(a, b, c);
    return c;
}

// The chains of a kind of sender and the mask of a key's hash into them
// (null for an unknown kind).
list_head_t* chains_of(int type, DEVICE_CONFIG_T* cfg, u32* mask) {
    // The mask is written only for a known kind, so callers set it to 0 first and test the
    // returned head before indexing.
    switch (type) {
    case DEVICE_KIND_DEVICE:
        *mask = kDevMask;
        return cfg->dev_list;
    case DEVICE_KIND_ROUTER:
        *mask = kDevMask;
        return cfg->router_list;
    // The unknown lists have only MAX_UNKNOWN_DEVICE_NUM heads, so they need the 10-bit mask; the
    // 13-bit one would index past their end.
    case DEVICE_KIND_UNKNOWN_DEVICE:
        *mask = kUnknownMask;
        return cfg->unknown_dev_list;
    case DEVICE_KIND_UNKNOWN_ROUTER:
        *mask = kUnknownMask;
        return cfg->unknown_router_list;
    default:
        return nullptr;
    }
}

// Example: a hash of 0x2F45 selects chain 0xF45 (3909) under the 13-bit mask of a configured kind
// and chain 0x345 (837) under the 10-bit mask of an unknown one.
list_head_t* chain_of(int type, DEVICE_CONFIG_T* cfg, const void* key) {
    u32 mask = 0;
    list_head_t* head = chains_of(type, cfg, &mask);
    return head ? &head[key_hash(key) & mask] : nullptr;
}

// head must be the start of an array of MAX_GROUP_NUM initialised list heads, not a single list.
inline list_head_t* group_chain(list_head_t* head, u32 group_id) {
    return &head[jhash_1word(group_id, 0) & kGroupMask];
}

// The first match is enough, since group_add_device() searches here before it creates a node and
// so keeps one node per group id.
GROUP_LIST_T* find_group(list_head_t* head, u32 group_id) {
    list_head_t* chain = group_chain(head, group_id);
    GROUP_LIST_T* g;
    list_for_each_entry(g, chain, GROUP_LIST_T, list) {
        if (g->group_id == group_id) return g;
    }
    return nullptr;
}

// The starting value for a tree walk. If the walk writes nothing, id stays 0, so check_ip_group()
// takes an address without a match as belonging to group 0.
PROFILE_DATA_T fresh_accumulator() {
    PROFILE_DATA_T acc{};
    acc.permit = 0;
    acc.id = 0;
    acc.priority = 255;
    acc.dir = 4;
    return acc;
}

// A null column reads as 0, because libpq returns empty text for it and strtol() finds no digits.
// Text after the digits is ignored, so "12abc" gives 12.
long col_long(PGresult* res, int row, int col) {
    const char* v = ::PQgetvalue(res, row, col);
    if (v == nullptr) return 0;
    return std::strtol(v, nullptr, 10);
}

// The text belongs to the result and is gone once that is cleared; copy it to keep or change it.
const char* col_text(PGresult* res, int row, int col) {
    const char* v = ::PQgetvalue(res, row, col);
    return v != nullptr ? v : "";
}

// Without a connection the result is empty, which rows_ok() rejects, so the loaders treat it just
// like a failed query.
PgResult run_query(DB_CONNECT* db_p, const char* sql) {
    if (db_p == nullptr || db_p->db_conn == nullptr) return PgResult();
    return PgResult(db_exec_query(db_p, sql, 0, nullptr));
}

// A query that ran but found no rows passes too; callers that need a row must check the count.
bool rows_ok(const PgResult& res) {
    return res && res.status() == PGRES_TUPLES_OK;
}

// Address text to the registry's 16-byte form; false for text that is no address.
bool parse_address(const char* text, DEVICE_T* key) {
    // Cleared first because keys are hashed and compared as whole words: bytes left over in the
    // part an IPv4 address does not fill would make equal addresses differ.
    std::memset(key->dev_ip, 0, sizeof key->dev_ip);
    if (std::strchr(text, ':') != nullptr) {
        if (::inet_pton(AF_INET6, text, key->dev_ip) != 1) return false;
        key->ip_flag = 1;
        return true;
    }
    unsigned char v4[4];
    if (::inet_pton(AF_INET, text, v4) != 1) return false;
    key->dev_ip[10] = 0xFF;
    key->dev_ip[11] = 0xFF;
    std::memcpy(key->dev_ip + 12, v4, 4);
    key->ip_flag = 0;
    return true;
}

// Hexadecimal parts separated by ":", at most six of them.
void parse_mac(const char* text, uint8_t mac[6]) {
    std::string_view s(text);
    // Bytes without a part keep their old value, so the caller passes zeroed memory: "0:1a:2b"
    // sets 00 1A 2B and leaves the last three alone. A part above ff keeps its low 8 bits.
    for (int i = 0; i < 6; ++i) {
        size_t colon = s.find(':');
        std::string part(s.substr(0, colon));
        mac[i] = static_cast<uint8_t>(std::strtoul(part.c_str(), nullptr, 16));
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
}

// Text that does not parse, such as that of a null column, ends as sixteen zero bytes.
void parse_ipv6(const char* text, uint8_t out[16]) {
    if (::inet_pton(AF_INET6, text, out) != 1) std::memset(out, 0, 16);
}

// Counts rows dropped for lack of an array slot, so that reload() can give one warning per kind
// instead of one per row.
struct LoadCounts {
    unsigned left_out_devices = 0;
    unsigned left_out_routers = 0;
};

// Columns of one configured row, by kind.
struct ConfiguredRow {
    u32 id;
    // Points into the PGresult, so a row must be used while its result is still held, as
    // load_configured() does.
    const char* addr;
    long receive_flag;
    u32 group;
    long format;
    long parent;
    long share;
    long charset;
    long facility;
    long rawdata;
    long user_parser;
    long sampling_rate;
};

ConfiguredRow read_row(int kind, PGresult* res, int r) {
    // Value-initialised, so fields that belong only to the other kind stay 0.
    ConfiguredRow row{};
    row.id = static_cast<u32>(col_long(res, r, 0));
    row.addr = col_text(res, r, 1);
    row.receive_flag = col_long(res, r, 2);
    row.group = static_cast<u32>(col_long(res, r, 3));
    if (kind == DEVICE_KIND_DEVICE) {
        row.format = col_long(res, r, 4);
        row.parent = col_long(res, r, 5);
        row.share = col_long(res, r, 6);
        // Column 7, nbox_ip, is selected but not read, hence the jump from 6 to 8.
        row.charset = col_long(res, r, 8);
        row.facility = col_long(res, r, 9);
        row.rawdata = col_long(res, r, 10);
        row.user_parser = col_long(res, r, 11);
    } else {
        row.parent = col_long(res, r, 4);
        row.share = col_long(res, r, 5);
        row.sampling_rate = col_long(res, r, 6);
    }
    return row;
}

// Fills an entry from its row; false when the id map is full and the id new,
// which leaves the entry with only address, group and id (refused).
bool fill_entry(int kind, DEVICE_CONFIG_T* cfg, DEVICE_T* e, const ConfiguredRow& row,
                uint8_t ip_flag, bool twin) {
    // This is the router's position in router_p. The twin is filled after num_router has been
    // raised, hence the minus one: for the third router the entry sees 2, the twin sees 3, and
    // both get index 2. The id map, when present, replaces this value below.
    if (kind == DEVICE_KIND_ROUTER)
        e->dev_idx = static_cast<uint16_t>(twin ? cfg->num_router - 1 : cfg->num_router);
    e->dev_id = row.id;
    HASHTABLE map = kind == DEVICE_KIND_DEVICE ? device_hash : router_hash;
    int& next = kind == DEVICE_KIND_DEVICE ? g_device_num : g_router_num;
    if (map != nullptr) {
        IDX_MAP_T q{};
        q.key = row.id;
        auto* found = static_cast<IDX_MAP_T*>(hashtable_get(map, &q));
        // A known id gets its earlier index back. This gives an entry and its twin the same index,
        // and keeps the index stable from one reload to the next.
        if (found != nullptr) {
            e->dev_idx = static_cast<uint16_t>(found->idx);
        } else {
            // The entry is already on its chain when this returns, so a refused sender can still
            // be found there, with its status and the fields after it at zero.
            if (next < 0 || next > kMaxIdIndex) return false;
            q.idx = next;
            if (hashtable_put(map, &q) != 0) return false;
            ++next;
            e->dev_idx = static_cast<uint16_t>(q.idx);
        }
    }
    e->status = static_cast<uint8_t>(row.receive_flag);
    e->ip_flag = ip_flag;
    if (kind == DEVICE_KIND_DEVICE) {
        e->dev_type = static_cast<u32>(row.format);
        e->charset = static_cast<uint16_t>(row.charset);
        e->facility = static_cast<uint8_t>(row.facility);
        // Keeps the bit in place, so the field holds 0 or 2, not 0 or 1: a column value of 3 gives
        // 2, and 1 gives 0.
        e->rawdata_flag = static_cast<uint8_t>(row.rawdata & 2);
        e->user_parser_id = static_cast<u32>(row.user_parser);
    } else {
        e->sampling_rate = static_cast<uint16_t>(row.sampling_rate);
    }
    e->distributed = row.parent > 0 ? 1 : 0;
    // Set only on entries of group 0, which are the twins and the rows configured under group 0;
    // elsewhere it keeps the zero from the allocation.
    if (e->group_id == 0) e->dist_flag = static_cast<uint8_t>(row.share & 1);
    return true;
}

// True when the kind's id map is present, full, and does not know the id.
bool map_refuses(int kind, u32 id) {
    HASHTABLE map = kind == DEVICE_KIND_DEVICE ? device_hash : router_hash;
    if (map == nullptr) return false;
    const int next = kind == DEVICE_KIND_DEVICE ? g_device_num : g_router_num;
    // Must stay the same range test as in fill_entry(), since load_configured_row() uses this
    // answer to predict what that call will do.
    if (next >= 0 && next <= kMaxIdIndex) return false;
    IDX_MAP_T q{};
    q.key = id;
    return hashtable_get(map, &q) == nullptr;
}

void load_configured_row(int kind, DEVICE_CONFIG_T* cfg, const ConfiguredRow& row,
                         LoadCounts& counts) {
    DEVICE_T key{};
    // A row whose address does not parse is skipped without being counted as left out.
    if (!parse_address(row.addr, &key)) return;
    key.group_id = row.group;
    // A reference into cfg, so the increment below moves the counter that fill_entry() reads for a
    // router's index; the entry has to be filled before it.
    uint32_t& num = kind == DEVICE_KIND_DEVICE ? cfg->num_device : cfg->num_router;
    // A new id refused by a full map still becomes a refused entry below; only
    // rows that would need a slot past the array are left out.
    if (num >= MAX_DEVICE_NUM && !map_refuses(kind, row.id)) {
        ++(kind == DEVICE_KIND_DEVICE ? counts.left_out_devices : counts.left_out_routers);
        return;
    }
    // A row without a parent in a real group is filed twice: one with group 7 and parent 0 gets an
    // entry under group 7 and one under group 0. A row already in group 0 needs no second one.
    const bool twin = row.parent == 0 && row.group > 0;
    DEVICE_T* e = add_device(kind, cfg, &key);
    if (e == nullptr) return;
    // A refused entry stays on its chain but gets no id hash, group membership or array slot, and
    // it makes no twin.
    if (!fill_entry(kind, cfg, e, row, key.ip_flag, false)) return;
    device_add_hash(cfg, row.id, row.group);
    // group_add_device() takes a pointer to a changeable u32, so it gets a local copy. The kind is
    // passed on as its type, so the kind constants must match the 1 and 2 tested there.
    u32 id = row.id;
    group_add_device(cfg, row.group, &id, kind, cfg->group_list);
    (kind == DEVICE_KIND_DEVICE ? cfg->dev_p : cfg->router_p)[num] = e;
    ++num;
    if (!twin) return;
    // The twin lives only on the address chain. It takes no array slot and is not counted, so the
    // totals stay one per row.
    key.group_id = 0;
    DEVICE_T* t = add_device(kind, cfg, &key);
    if (t == nullptr) return;
    fill_entry(kind, cfg, t, row, key.ip_flag, true);
}

void load_configured(int kind, DB_CONNECT* db_p, DEVICE_CONFIG_T* cfg, const char* fmt,
                     int machine_id, LoadCounts& counts) {
    char sql[1024];
    std::snprintf(sql, sizeof sql, fmt, machine_id);
    PgResult res = run_query(db_p, sql);
    if (!rows_ok(res)) return;
    int rows = ::PQntuples(res.get());
    // read_row() goes up to column 11 for a device and column 6 for a router, so a narrower result
    // is turned down before a row is read.
    int need = kind == DEVICE_KIND_DEVICE ? 12 : 7;
    if (::PQnfields(res.get()) < need) return;
    for (int r = 0; r < rows; ++r)
        load_configured_row(kind, cfg, read_row(kind, res.get(), r), counts);
}

void load_unknown(int kind, DB_CONNECT* db_p, DEVICE_CONFIG_T* cfg, const char* sql) {
    PgResult res = run_query(db_p, sql);
    if (!rows_ok(res) || ::PQnfields(res.get()) < 2) return;
    int rows = ::PQntuples(res.get());
    for (int r = 0; r < rows; ++r) {
        DEVICE_T key{};
        if (!parse_address(col_text(res.get(), r, 0), &key)) continue;
        key.group_id = static_cast<u32>(col_long(res.get(), r, 1));
        // The result can be ignored: add_device() itself refuses a repeated address or one past
        // the limit, and these entries have nothing more to fill in.
        add_device(kind, cfg, &key);
    }
}

// Each comma-separated address of list that names a known machine joins the group.
void add_group_receivers(DEVICE_CONFIG_T* cfg, ADT_HASH_TBL tbl, int group_id, std::string_view s) {
    while (!s.empty()) {
        size_t comma = s.find(',');
        std::string addr(s.substr(0, comma));
        RECEIVER_LIST key{};
        // The same conversion as for the records in load_receivers(), so both sides hold the
        // address in network byte order and compare equal.
        key.ipv4 = ::inet_addr(addr.c_str());
        auto* found = static_cast<RECEIVER_LIST*>(GetHashPointer(tbl, &key));
        if (found != nullptr)
            group_add_device(cfg, static_cast<u32>(group_id), found, 3, cfg->group_list);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
}

void load_receivers(DB_CONNECT* db_p, DEVICE_CONFIG_T* cfg, vk::loader::LineReader& rd) {
    ADT_HASH_TBL tbl =
        CreateHashTbl(256, sizeof(RECEIVER_LIST), hash_int32, cmp_int32, nullptr, nullptr);
    if (tbl == nullptr) return;
    {
        PgResult res = run_query(db_p, kReceiverQuery);
        if (rows_ok(res) && ::PQnfields(res.get()) >= 6) {
            int rows = ::PQntuples(res.get());
            // An 8-bit count: it keeps the row count up to 255.
            cfg->num_receiver =
                static_cast<uint8_t>(rows > MAX_RECEIVER_NUM ? MAX_RECEIVER_NUM : rows);
            for (int r = 0; r < rows; ++r) {
                RECEIVER_LIST rec{};
                rec.idx = static_cast<u32>(r);
                rec.ipv4 = ::inet_addr(col_text(res.get(), r, 0));
                rec.ipv4_rep = ::inet_addr(col_text(res.get(), r, 3));
                parse_ipv6(col_text(res.get(), r, 1), rec.ipv6);
                parse_ipv6(col_text(res.get(), r, 4), rec.ipv6_rep);
                parse_mac(col_text(res.get(), r, 2), rec.mac);
                parse_mac(col_text(res.get(), r, 5), rec.mac_rep);
                // A full table refuses the record; a known ipv4 is replaced.
                PutHashNode(tbl, &rec);
            }
        }
    }
    // Groups get their receivers only from this file; without it the table is built and dropped
    // again, and the receiver lists stay empty.
    if (rd) {
        char* line = nullptr;
        size_t len = 0;
        while (rd.next(line, len)) {
            int group_id = 0;
            std::string_view lists[2];
            int n = vk::loader::scan_receiver_line(std::string_view(line, len), group_id, lists[0],
                                                   lists[1]);
            // n counts the group id as well as the lists: at 3 both lists are used, at 2 only the
            // first, at 1 or less none.
            for (int k = 0; k + 1 < n; ++k) add_group_receivers(cfg, tbl, group_id, lists[k]);
        }
        rd.report_skipped();
    }
    // group_add_device() copied the records it took onto cfg->mstack, so the groups do not depend
    // on this table.
    DeleteHashTbl(&tbl);
}

void reload(DB_CONNECT* db_p, DEVICE_CONFIG_T* cfg, const char* device_query,
            const char* router_query) {
    if (cfg == nullptr) return;
    vk::StampRead stamp_read(db_p, CONFIG_TIME_DEVICE);
    // A longer line is cut to the characters the 1024-byte line buffer held;
    // its tail is not a line of its own. A file that is there but cannot be
    // opened is no file without receivers.
    vk::loader::LineReader rd(GROUP_RECEIVER_CFG_FILE, 1023, vk::loader::LongLine::cut, false);
    // This test has to come before the reset below; returning here leaves the earlier
    // configuration whole.
    if (rd.report_unreadable("the devices loaded before stay in use")) return;
    // The old entries are given up here while the chains still point at them, so no lookup may use
    // cfg until the heads are initialised and the load is done.
    vk::reset_mstack(&cfg->mstack, DEVICE_MSTACK_SIZE);
    cfg->num_device = 0;
    cfg->num_router = 0;
    cfg->num_group = 0;
    cfg->num_unknown_device = 0;
    cfg->num_unknown_router = 0;
    cfg->num_receiver = 0;
    for (int i = 0; i < MAX_DEVICE_NUM; ++i) {
        INIT_LIST_HEAD(&cfg->dev_list[i]);
        INIT_LIST_HEAD(&cfg->dev_group[i]);
        INIT_LIST_HEAD(&cfg->router_list[i]);
    }
    for (int i = 0; i < MAX_UNKNOWN_DEVICE_NUM; ++i) {
        INIT_LIST_HEAD(&cfg->unknown_dev_list[i]);
        INIT_LIST_HEAD(&cfg->unknown_router_list[i]);
    }
    // Has to run before the devices, as device_add_hash() copies the group's index from this tree.
    init_group_tree(db_p, cfg);

    int machine_id = 0;
    // If the machine's id cannot be read, loading goes on with 0. For a slave, the next call swaps
    // in the primary's id, so that it loads the same senders as its primary.
    if (qx_get_machine_id(&machine_id, nullptr, 0) != 0) machine_id = 0;
    get_primary_machine_id(db_p, &machine_id);

    LoadCounts counts;
    load_configured(DEVICE_KIND_DEVICE, db_p, cfg, device_query, machine_id, counts);
    load_unknown(DEVICE_KIND_UNKNOWN_DEVICE, db_p, cfg, kUnknownDeviceQuery);
    load_configured(DEVICE_KIND_ROUTER, db_p, cfg, router_query, machine_id, counts);
    load_unknown(DEVICE_KIND_UNKNOWN_ROUTER, db_p, cfg, kUnknownRouterQuery);
    if (counts.left_out_devices > 0)
        vk::sayf(vk::kSevWarning, "%u configured devices beyond %d left out\n",
                 counts.left_out_devices, MAX_DEVICE_NUM);
    if (counts.left_out_routers > 0)
        vk::sayf(vk::kSevWarning, "%u configured routers beyond %d left out\n",
                 counts.left_out_routers, MAX_DEVICE_NUM);

    load_receivers(db_p, cfg, rd);
    cfg->external_receiver = ::access(COLLECTOR_IP_FILE, F_OK) == 0 ? 1 : 0;
}

} // namespace
} // namespace vk

extern "C" {

// A facility of 0xFF on the first record or in the argument matches whatever the other holds; the
// second record's own facility is not looked at. A mismatch returns 1 even for equal keys, so for
// example 3 against 4 is "different". The words compare as host integers, so on a little-endian
// machine the sign does not follow the byte order of the address.
int compare_device(void* data1, void* data2, uint8_t facility) {
    const auto* d1 = static_cast<const DEVICE_T*>(data1);
    if (d1->facility != 0xFF && facility != 0xFF && d1->facility != facility) return 1;
    u32 a[5], b[5];
    vk::key_words(data1, a);
    vk::key_words(data2, b);
    for (int i = 0; i < 5; ++i) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

// The facility plays no part in choosing the chain; it is only handed to the walk along it. An
// unknown kind gives null.
DEVICE_T* search_device(int type, DEVICE_T* data, DEVICE_CONFIG_T* dev_cfg, uint8_t facility) {
    if (data == nullptr || dev_cfg == nullptr) return nullptr;
    const list_head_t* chain = vk::chain_of(type, dev_cfg, data);
    return chain ? vk::record_hooks::device_on_chain(chain, data, type, facility) : nullptr;
}

// Only the unknown kinds are checked for repeats and for a limit here. Configured ones are added
// as they come, and load_configured_row() keeps their limit and count.
DEVICE_T* add_device(int type, DEVICE_CONFIG_T* dev_cfg, DEVICE_T* data) {
    if (data == nullptr || dev_cfg == nullptr || dev_cfg->mstack == nullptr) return nullptr;
    list_head_t* chain = vk::chain_of(type, dev_cfg, data);
    if (chain == nullptr) return nullptr;
    uint16_t* counter = nullptr;
    if (type == DEVICE_KIND_UNKNOWN_DEVICE)
        counter = &dev_cfg->num_unknown_device;
    else if (type == DEVICE_KIND_UNKNOWN_ROUTER)
        counter = &dev_cfg->num_unknown_router;
    if (counter != nullptr) {
        if (*counter >= MAX_UNKNOWN_DEVICE_NUM ||
            search_device(type, data, dev_cfg, DEVICE_ANY_FACILITY) != nullptr)
            return nullptr;
    }
    auto* e = static_cast<DEVICE_T*>(mstack_alloc_zero(dev_cfg->mstack, sizeof(DEVICE_T)));
    if (e == nullptr) return nullptr;
    // Raised only once the memory is there, so a failed allocation does not count.
    if (counter != nullptr) ++*counter;
    // Only address and group are taken over from data; the rest starts at zero and is up to the
    // caller, as in fill_entry().
    std::memcpy(e->dev_ip, data->dev_ip, sizeof e->dev_ip);
    e->group_id = data->group_id;
    list_add(&e->list, chain);
    return e;
}

DEV_GROUP_LIST* get_device_group(DEVICE_CONFIG_T* dev_cfg, uint32_t dev_id) {
    if (dev_cfg == nullptr) return nullptr;
    list_head_t* chain = &dev_cfg->dev_group[jhash_1word(dev_id, 0) & vk::kDevMask];
    DEV_GROUP_LIST* d;
    list_for_each_entry(d, chain, DEV_GROUP_LIST, list) {
        if (d->id == dev_id) return d;
    }
    return nullptr;
}

// Returns -1 for a missing config or group, and also for a group that was created by a member and
// has no row of its own.
int group_get_index(DEVICE_CONFIG_T* dev_cfg, int group_id) {
    if (dev_cfg == nullptr) return -1;
    GROUP_LIST_T* g = vk::find_group(dev_cfg->group_list, static_cast<u32>(group_id));
    return g != nullptr ? static_cast<int>(g->group_idx) : -1;
}

void device_add_hash(DEVICE_CONFIG_T* dev_cfg, uint32_t dev_id, uint32_t group_id) {
    if (dev_cfg == nullptr || dev_cfg->mstack == nullptr) return;
    auto* d =
        static_cast<DEV_GROUP_LIST*>(mstack_alloc_zero(dev_cfg->mstack, sizeof(DEV_GROUP_LIST)));
    if (d == nullptr) return;
    d->id = dev_id;
    d->group_id = group_id;
    // For a group not in the tree this stores 0xFFFFFFFF, the same value the node gets if
    // group_add_device() creates it right afterwards.
    d->group_idx = static_cast<u32>(group_get_index(dev_cfg, static_cast<int>(group_id)));
    list_add(&d->list, &dev_cfg->dev_group[jhash_1word(dev_id, 0) & vk::kDevMask]);
}

RECEIVER_LIST* group_get_receiver(DEVICE_CONFIG_T* dev_cfg, int group_id) {
    if (dev_cfg == nullptr) return nullptr;
    const u32 gid = static_cast<u32>(group_id);
    list_head_t* chain = vk::group_chain(dev_cfg->group_list, gid);
    GROUP_LIST_T* g;
    list_for_each_entry(g, chain, GROUP_LIST_T, list) {
        if (g->group_id != gid) continue;
        // Receivers are appended at the tail, so this is the first one added to the group. An
        // empty list lets the search go on and end in null.
        if (RECEIVER_LIST* r = list_first_entry_or_null(&g->recv_list, RECEIVER_LIST, list))
            return r;
    }
    return nullptr;
}

// What data points to depends on type: a u32 row index for 0, a u32 id for 1 and 2, and a
// RECEIVER_LIST for 3. The group's node is created on first use, whatever the type.
void group_add_device(DEVICE_CONFIG_T* dev_cfg, u32 group_id, void* data, int type,
                      list_head_t* head) {
    if (dev_cfg == nullptr || dev_cfg->mstack == nullptr || data == nullptr || head == nullptr)
        return;
    GROUP_LIST_T* g = vk::find_group(head, group_id);
    if (g == nullptr) {
        g = static_cast<GROUP_LIST_T*>(mstack_alloc_zero(dev_cfg->mstack, sizeof(GROUP_LIST_T)));
        if (g == nullptr) return;
        g->group_id = group_id;
        // A group met first as a member's or receiver's group has no row.
        g->group_idx = type == 0 ? *static_cast<u32*>(data) : vk::kNoGroupIdx;
        // Zeroed memory is not an empty list: an empty head points to itself, so the three heads
        // must be set before they are walked.
        INIT_LIST_HEAD(&g->dev_list);
        INIT_LIST_HEAD(&g->router_list);
        INIT_LIST_HEAD(&g->recv_list);
        list_add(&g->list, vk::group_chain(head, group_id));
    }
    if (type == 1 || type == 2) {
        const u32 id = *static_cast<u32*>(data);
        list_head_t* members = type == 1 ? &g->dev_list : &g->router_list;
        // Keeps an id once per group, so repeated rows for one sender do not lengthen the list;
        // the cost is a walk over the members for each addition.
        const ID_LIST* held;
        list_for_each_entry(held, members, ID_LIST, list) {
            if (held->id == id) return;
        }
        auto* m = static_cast<ID_LIST*>(mstack_alloc_zero(dev_cfg->mstack, sizeof(ID_LIST)));
        if (m == nullptr) return;
        m->id = id;
        list_add_tail(&m->list, members);
    } else if (type == 3) {
        const auto* rec = static_cast<RECEIVER_LIST*>(data);
        const RECEIVER_LIST* held;
        list_for_each_entry(held, &g->recv_list, RECEIVER_LIST, list) {
            if (held->ipv4 == rec->ipv4) return;
        }
        auto* copy =
            static_cast<RECEIVER_LIST*>(mstack_alloc(dev_cfg->mstack, sizeof(RECEIVER_LIST)));
        if (copy == nullptr) return;
        std::memcpy(copy, rec, sizeof *copy);
        // The memcpy also brought over the link pointers of the source record; linking the copy
        // here overwrites them.
        list_add_tail(&copy->list, &g->recv_list);
    }
}

void init_group_tree(DB_CONNECT* db_p, DEVICE_CONFIG_T* dev_cfg) {
    if (dev_cfg == nullptr) return;
    if (dev_cfg->mstack == nullptr) dev_cfg->mstack = mstack_create(DEVICE_MSTACK_SIZE);
    // The range trees are built on the memory stack, so after a reset the old roots must not be
    // used again.
    dev_cfg->group_ipv4 = nullptr;
    dev_cfg->group_ipv6 = nullptr;
    for (int i = 0; i < MAX_GROUP_NUM; ++i) INIT_LIST_HEAD(&dev_cfg->group_list[i]);
    if (dev_cfg->mstack == nullptr) return;

    {
        vk::PgResult res = vk::run_query(db_p, vk::kGroupQuery);
        if (vk::rows_ok(res) && ::PQnfields(res.get()) >= 4) {
            int rows = ::PQntuples(res.get());
            // Group rows beyond the arrays' room are left out.
            int num = rows > MAX_GROUP_NUM ? MAX_GROUP_NUM : rows;
            dev_cfg->num_group = static_cast<uint16_t>(num);
            // One pair of buffers serves every row; they are large, fixed-size arrays, so they are
            // kept off the thread's stack.
            auto v4 = std::make_unique<RANGE_V4_T[]>(RANGE_V4_MAX_ENTRIES);
            auto v6 = std::make_unique<RANGE_T[]>(RANGE_MAX_ENTRIES);
            for (int i = 0; i < num; ++i) {
                const u32 gid = static_cast<u32>(vk::col_long(res.get(), i, 0));
                dev_cfg->group_id[i] = gid;
                dev_cfg->group_multiple[i] = gid == 0 ? 1 : 0;
                u32 row = static_cast<u32>(i);
                // Creates the node with this row's index. When a group id comes up in several
                // rows, the node keeps the index of the first.
                group_add_device(dev_cfg, gid, &row, 0, dev_cfg->group_list);
                // A group with status 0 or less keeps its node and index but adds no ranges, so
                // addresses are not matched to it.
                if (vk::col_long(res.get(), i, 3) <= 0) continue;
                PROFILE_DATA_T tmpl{};
                tmpl.id = gid;
                tmpl.priority = gid == 0 ? 255 : 1;
                // A copy, because the range parser takes a writable buffer and the text belongs to
                // the query result.
                std::string text4 = vk::col_text(res.get(), i, 1);
                int n4 = 0;
                get_range_v4(text4.data(), v4.get(), &n4, 4, 1);
                insert_range_tree(&dev_cfg->group_ipv4, dev_cfg->mstack, 0, n4, v4.get(), &tmpl);
                std::string text6 = vk::col_text(res.get(), i, 2);
                int n6 = 0;
                get_range(text6.data(), v6.get(), &n6, 4, 1);
                insert_range_tree(&dev_cfg->group_ipv6, dev_cfg->mstack, 1, n6, v6.get(), &tmpl);
            }
            // Leaves the mark only on index 0, and there only if it is group 0: rows for groups 0,
            // 0, 5 end as 1, 0, 0. The query below may then set the mark for group 5.
            for (int i = 1; i < num; ++i) dev_cfg->group_multiple[i] = 0;
        }
    }
    vk::PgResult res = vk::run_query(db_p, vk::kGroupMultipleQuery);
    if (!vk::rows_ok(res) || ::PQnfields(res.get()) < 1) return;
    int rows = ::PQntuples(res.get());
    for (int r = 0; r < rows; ++r) {
        const u32 gid = static_cast<u32>(vk::col_long(res.get(), r, 0));
        // Marks only the first row with this group id, the same row whose index the group's node
        // holds.
        for (int j = 0; j < dev_cfg->num_group; ++j) {
            if (dev_cfg->group_id[j] == gid) {
                dev_cfg->group_multiple[j] = 1;
                break;
            }
        }
    }
}

// Returns 1 when the first and last address of each range in s lead to group_id, 0 at the first
// that does not. A null s or one that yields no ranges gives 1, a missing config 0.
int check_ip_group(DEVICE_CONFIG_T* dev_cfg, int group_id, int ip_flag, char* s) {
    (void)ip_flag; // only IPv4 ranges are looked up
    if (dev_cfg == nullptr) return 0;
    auto ranges = std::make_unique<RANGE_V4_T[]>(RANGE_V4_MAX_ENTRIES);
    int n = 0;
    if (s != nullptr) get_range_v4(s, ranges.get(), &n, 4, 1);
    for (int i = 0; i < n; ++i) {
        const uint32_t bounds[2] = {ranges[i].first, ranges[i].last};
        for (uint32_t key : bounds) {
            // Started anew for each address, so a match for one bound cannot carry over to the
            // next.
            PROFILE_DATA_T acc = vk::fresh_accumulator();
            aait_walk(dev_cfg->group_ipv4, &key, 4, range_match_f, &acc);
            if (acc.id != static_cast<u32>(group_id)) return 0;
        }
    }
    return 1;
}

void _dump_list(list_head_t* head, int hash_size, device_print_func print_list) {
    // Refuse what could not be opened for writing in place (a directory, a
    // read-only place) before the replacement is built beside it.
    vk::UniqueFd probe(::open(DEVICE_DUMP_FILE, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    vk::AtomicFile out;
    FILE* fp = nullptr;
    if (probe.get() >= 0 && out.open(DEVICE_DUMP_FILE, 0644) == 0) {
        // The stream gets a duplicate descriptor, so that fclose() below leaves the one held by
        // out open for the commit.
        vk::UniqueFd fd(::dup(out.fd()));
        fp = fd ? ::fdopen(fd.get(), "w") : nullptr;
        if (fp != nullptr) fd.release(); // the stream owns it now
    }
    if (fp == nullptr) {
        vk::say(vk::kSevError, "Fail to open device.log\n");
        return;
    }
    // With no list or no printer the dump is still replaced, by an empty file.
    if (head != nullptr && print_list != nullptr) {
        for (int i = 0; i < hash_size; ++i) {
            list_head_t *pos, *n;
            // The safe form fetches the next node beforehand, so the printer may unlink the one it
            // is given.
            list_for_each_safe(pos, n, &head[i]) {
                print_list(i, pos, fp);
            }
        }
    }
    bool ok = std::fflush(fp) == 0;
    // The call stands left of the && so that the stream is closed even after a failed flush; a
    // write error may show up only here.
    ok = std::fclose(fp) == 0 && ok;
    if (ok) out.commit();
}

// A printer for _dump_list() on the dev_group array; idx is the chain number, not the device's
// index.
void print_dev_group(int idx, list_head_t* pos, FILE* fp) {
    const DEV_GROUP_LIST* d = list_entry(pos, DEV_GROUP_LIST, list);
    std::fprintf(fp, "idx=%4d, dev_id=%6u, group_id=%u\n", idx, d->id, d->group_id);
}

void init_device(DB_CONNECT* db_p, DEVICE_CONFIG_T* dev_cfg) {
    vk::reload(db_p, dev_cfg, vk::kDeviceQuery, vk::kRouterQuery);
}

void solr_init_device(DB_CONNECT* db_p, DEVICE_CONFIG_T* dev_cfg) {
    vk::reload(db_p, dev_cfg, vk::kSolrDeviceQuery, vk::kSolrRouterQuery);
}

// Takes the machine's own id in and puts the primary's id in its place. With no matching row, or
// after a failed query, the value stays as it was.
void get_primary_machine_id(DB_CONNECT* db_p, int* machine_id) {
    if (machine_id == nullptr) return;
    char sql[128];
    std::snprintf(sql, sizeof sql, vk::kPrimaryQuery, static_cast<unsigned>(*machine_id));
    vk::PgResult res = vk::run_query(db_p, sql);
    if (vk::rows_ok(res) && ::PQntuples(res.get()) > 0 && ::PQnfields(res.get()) > 0)
        *machine_id = static_cast<int>(vk::col_long(res.get(), 0, 0));
}

} // extern "C"

list_head_t* vk::record_hooks::device_chain(int type, DEVICE_CONFIG_T* cfg,
                                            const void* key) noexcept {
    // Uses the same hash and mask as add_device(), so the chain returned is the one on which the
    // key's entry would sit.
    return cfg && key ? vk::chain_of(type, cfg, key) : nullptr;
}

void vk::record_hooks::device_chains(int type, DEVICE_CONFIG_T* cfg, const void* const* keys,
                                     size_t n, list_head_t** out) noexcept {
    // The kind is resolved once for the whole batch, leaving only the hash per key. out needs room
    // for n pointers; a null key gets null in its place, and a missing config or unknown kind
    // gives null throughout.
    u32 mask = 0;
    list_head_t* head = cfg ? vk::chains_of(type, cfg, &mask) : nullptr;
    for (size_t i = 0; i < n; i++)
        out[i] = head && keys[i] ? &head[vk::key_hash5(keys[i]) & mask] : nullptr;
}
