// Country and AS-number lookup: trees built from the database beside the
// current ones, published by swapping the process-wide handles, the old trees
// deleted once lookups on them are over.
#include "country.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vk_loader.hpp"
#include "vk_lpm4.hpp"
#include "vk_lpm6.hpp"
#include "vk_lpm_pair.hpp"
#include "vk_pg_wait.hpp"
#include "vk_raii_pg.hpp"
#include "vk_readers.hpp"
#include "vk_diag.hpp"
#include "vk_replay.hpp"
#include "record_hooks.hpp"

extern "C" {
PATRICIA_TREE_IPV4 country_ipv4 = nullptr;
PATRICIA_TREE_IPV6 country_ipv6 = nullptr;
PATRICIA_TREE_IPV4 as_ipv4 = nullptr;
PATRICIA_TREE_IPV6 as_ipv6 = nullptr;
}

namespace {

// The pages of one reload come from one cursor, so from one snapshot: an update committed
// meanwhile is either wholly in them or wholly out, and no row is read twice or skipped.
constexpr const char* kCountryBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr const char* kCountryCursor = "DECLARE vk_country_pages NO SCROLL CURSOR FOR "
                                       "select code2,cidr,ip_version from conf_country_cidr "
                                       "order by cidr";
constexpr const char* kCountryFetch = "FETCH FORWARD 100000 FROM vk_country_pages";
constexpr const char* kCountryClose = "CLOSE vk_country_pages";
constexpr const char* kCountryEnd = "ROLLBACK";
constexpr const char* kAsSwitchQuery =
    "select value from conf_code_text where code='DB' and name='AS'";
constexpr const char* kAsQuery = "select id,cidr,ip_version from conf_as_cidr";

template <class T> std::atomic_ref<T> handle(T& h) {
    return std::atomic_ref<T>(h);
}

// Flat indexes of the trees for the per-record lookups (a few loads instead
// of a descent of scattered nodes), built from each finished tree and
// published and reclaimed with it.
using V4Index = vk::lpm4::Index;
using V6Index = vk::lpm6::Index;

V4Index* country_index = nullptr;
V4Index* as_index = nullptr;
V6Index* country_index6 = nullptr;
V6Index* as_index6 = nullptr;

// The combined country and AS indexes of the batched records, built from the
// indexes above after each load of either and published as one.
struct Pairs {
    std::unique_ptr<vk::lpm_pair::V4> v4;
    std::unique_ptr<vk::lpm_pair::V6> v6;
};
Pairs* pairs = nullptr;
// Held over a load's swap of the indexes and the rebuild of the pairs from
// them: a pair is published only while its sources are, and is taken down
// with them, before they can be freed (so a later index at a freed one's
// address never meets a pair built from that one).
std::mutex pairing;

// A pair of what is published now (null: neither family gets one), and the
// one it replaces, to be freed once no read section can see it.
Pairs* rebuild_pairs() {
    std::unique_ptr<Pairs> p;
    try {
        p = std::make_unique<Pairs>();
    } catch (const std::bad_alloc&) {}
    if (p) {
        p->v4.reset(vk::lpm_pair::V4::build(country_index, as_index));
        p->v6.reset(vk::lpm_pair::V6::build(country_index6, as_index6));
        if (!p->v4 && !p->v6) p.reset();
    }
    return handle(pairs).exchange(p.release(), std::memory_order_seq_cst);
}

// A new pair of trees; whatever is not published is deleted with it.
struct Trees {
    PATRICIA_TREE_IPV4 v4 = CreatePatriciaTree_IPV4(4, patricia_add_country, nullptr);
    PATRICIA_TREE_IPV6 v6 = CreatePatriciaTree_IPV6(4, patricia_add_country, nullptr);
    bool complete = v4 && v6; // false once a part of the data set is lost
    Trees() = default;
    Trees(const Trees&) = delete;
    Trees& operator=(const Trees&) = delete;
    ~Trees() {
        if (v4) DeletePatriciaTreeIPV4(&v4, nullptr);
        if (v6) DeletePatriciaTreeIPV6(&v6, nullptr);
    }
};

// Inserts one CIDR row. Rows whose address does not convert are skipped; a
// row the tree has no memory for makes the set incomplete.
void insert_row(Trees& t, const char* cidr, const char* ip_version, bool need_slash,
                uint8_t value[4]) {
    if (!cidr || !t.complete) return;
    bool v6 = vk::num::to_int_saturating(ip_version) == 6;
    const char* slash = strchr(cidr, '/');
    if (!slash && need_slash) return;
    size_t alen = slash ? static_cast<size_t>(slash - cidr) : strlen(cidr);
    char addr[64];
    if (alen >= sizeof addr) return;
    memcpy(addr, cidr, alen);
    addr[alen] = '\0';
    // Without a length the block is a /32, for either family.
    int len = slash ? vk::num::to_int_saturating(slash + 1) : 32;
    if (len < 0 || len > (v6 ? 128 : 32)) return;
    uint8_t key[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, addr, key) != 1) return;
    int rc = v6 ? InsertPatriciaTreeNodeIPV6(t.v6, reinterpret_cast<char*>(key),
                                             static_cast<short>(len), value)
                : InsertPatriciaTreeNodeIPV4(t.v4, reinterpret_cast<char*>(key),
                                             static_cast<short>(len), value);
    if (rc < 0) t.complete = false;
}

template <class Tree, class MatchF> const uint8_t* match(Tree t, MatchF f, const uint8_t* ip) {
    if (!t || !ip) return nullptr;
    return static_cast<const uint8_t*>(f(t, reinterpret_cast<char*>(const_cast<uint8_t*>(ip))));
}

// Swaps the pair's handles, lets lookups on the old trees finish, deletes them
// (no wait when there were none).
void publish(PATRICIA_TREE_IPV4& h4, PATRICIA_TREE_IPV6& h6, V4Index*& hx, V6Index*& hx6,
             Trees& t) {
    V4Index* x = V4Index::build(t.v4);
    V6Index* x6 = V6Index::build(t.v6);
    PATRICIA_TREE_IPV4 old4;
    PATRICIA_TREE_IPV6 old6;
    V4Index* oldx;
    V6Index* oldx6;
    Pairs* oldp;
    {
        std::lock_guard<std::mutex> one(pairing);
        old4 = handle(h4).exchange(std::exchange(t.v4, nullptr), std::memory_order_seq_cst);
        old6 = handle(h6).exchange(std::exchange(t.v6, nullptr), std::memory_order_seq_cst);
        oldx = handle(hx).exchange(x, std::memory_order_seq_cst);
        oldx6 = handle(hx6).exchange(x6, std::memory_order_seq_cst);
        oldp = rebuild_pairs();
    }
    std::unique_ptr<Pairs> retired(oldp);
    // The first load replaces nothing: no lookup can be on a tree yet.
    if (!old4 && !old6 && !oldx && !oldx6 && !oldp) return;
    sleep(COUNTRY_GRACE_SECONDS);
    // A lookup slower than the grace period is waited for as well.
    vk::readers::wait_for_readers();
    if (old4) DeletePatriciaTreeIPV4(&old4, nullptr);
    if (old6) DeletePatriciaTreeIPV6(&old6, nullptr);
    delete oldx;
    delete oldx6;
}

// One address through a flat index, null for none: the IPv6 index points
// at the value, the IPv4 one hands the value itself over, kept in *held.
const uint8_t* find_in(const V6Index* x, const uint8_t* ip, uint32_t*) {
    return x->find(ip);
}
const uint8_t* find_in(const V4Index* x, const uint8_t* ip, uint32_t* held) {
    return x->find_value(ip, held) ? reinterpret_cast<const uint8_t*>(held) : nullptr;
}

// The value of ip (and of ip2 into *out2): through the flat index, or the
// tree when there is none. held: room for the two values an index hands over.
template <class Index, class Tree, class MatchF>
const uint8_t* match_pair(Index*& hx, Tree& h, MatchF f, const uint8_t* ip, const uint8_t* ip2,
                          const uint8_t** out2, uint32_t held[2]) {
    if (Index* x = handle(hx).load(std::memory_order_seq_cst)) {
        *out2 = ip2 ? find_in(x, ip2, &held[1]) : nullptr;
        return ip ? find_in(x, ip, &held[0]) : nullptr;
    }
    Tree t = handle(h).load(std::memory_order_seq_cst);
    *out2 = match(t, f, ip2);
    return match(t, f, ip);
}

} // namespace

extern "C" {

int patricia_add_country(void* data, void* arg) {
    memcpy(data, arg, 4);
    return 0;
}

void init_country(DB_CONNECT* db_p) {
    vk::StampRead stamp_read(db_p, CONFIG_TIME_COUNTRY);
    Trees t;
    // A caller's own transaction is left to it; the cursor alone then keeps one snapshot.
    const bool own_txn = db_p != nullptr && db_p->db_conn != nullptr &&
                         PQtransactionStatus(db_p->db_conn) != PQTRANS_INTRANS &&
                         PQtransactionStatus(db_p->db_conn) != PQTRANS_INERROR;
    if (own_txn && db_exec_update(db_p, kCountryBegin, nullptr, 0, nullptr) != 0)
        t.complete = false;
    const bool declared =
        t.complete && db_exec_update(db_p, kCountryCursor, nullptr, 0, nullptr) == 0;
    // Only a whole table is published: a failed page keeps the current trees.
    while (declared && t.complete) {
        vk::PgResult res(db_exec_query(db_p, kCountryFetch, 0, nullptr));
        if (res.status() != PGRES_TUPLES_OK) {
            t.complete = false;
            break;
        }
        int rows = PQntuples(res.get());
        if (rows == 0) break;
        for (int i = 0; i < rows; ++i) {
            uint8_t value[4] = {0, 0, 0, 0};
            const char* code = PQgetvalue(res.get(), i, 0);
            if (code) strncpy(reinterpret_cast<char*>(value), code, 2);
            insert_row(t, PQgetvalue(res.get(), i, 1), PQgetvalue(res.get(), i, 2), false, value);
        }
    }
    if (!declared) t.complete = false;
    if (db_p != nullptr && db_p->db_conn != nullptr) {
        // A failed statement leaves the transaction aborted: it ends here either way.
        const char* end_sql = own_txn ? kCountryEnd : declared ? kCountryClose : nullptr;
        if (end_sql != nullptr)
            vk::PgResult end(vk::pg::exec_bounded(db_p->db_conn, end_sql, 0, nullptr,
                                                  DB_STATEMENT_TIMEOUT_MS + DB_SILENCE_MARGIN_MS));
    }
    if (!t.complete) {
        vk::say(vk::kSevError, "Country reload failed: the current country lookup stays in use\n");
        return;
    }
    publish(country_ipv4, country_ipv6, country_index, country_index6, t);
}

int init_as_number(DB_CONNECT* db_p) {
    vk::StampRead stamp_read(db_p, CONFIG_TIME_COUNTRY);
    {
        vk::PgResult sw(db_exec_query(db_p, kAsSwitchQuery, 0, nullptr));
        if (sw.status() != PGRES_TUPLES_OK || PQntuples(sw.get()) < 1 ||
            vk::num::to_int_saturating(PQgetvalue(sw.get(), 0, 0)) == 0)
            return 0;
    }
    Trees t;
    {
        vk::PgResult res(db_exec_query(db_p, kAsQuery, 0, nullptr));
        if (res.status() != PGRES_TUPLES_OK) t.complete = false;
        if (t.complete) {
            int rows = PQntuples(res.get());
            for (int i = 0; i < rows; ++i) {
                uint32_t id = vk::num::to_u32_wrapping(PQgetvalue(res.get(), i, 0));
                uint8_t value[4];
                memcpy(value, &id, 4);
                insert_row(t, PQgetvalue(res.get(), i, 1), PQgetvalue(res.get(), i, 2), true,
                           value);
            }
        }
    }
    // The lookup stays switched on, with the trees it has.
    if (!t.complete) {
        vk::say(vk::kSevError, "AS number reload failed: the current AS lookup stays in use\n");
        return 1;
    }
    publish(as_ipv4, as_ipv6, as_index, as_index6, t);
    return 1;
}

void get_opt_data(OPTION_DATA_T* opt, int ip_flag, uint8_t* src_ip, uint8_t* dst_ip) {
    if (!opt) return;
    memcpy(opt->src_loc, "  ", 3);
    memcpy(opt->dst_loc, "  ", 3);
    vk::readers::Section section;
    const uint8_t *s, *d;
    uint32_t held[2];
    // One handle read per record: both addresses see the same tree.
    if (ip_flag) {
        s = match_pair(country_index6, country_ipv6, MatchPatriciaTreeNodeIPV6, src_ip, dst_ip, &d,
                       held);
    } else {
        s = match_pair(country_index, country_ipv4, MatchPatriciaTreeNodeIPV4, src_ip, dst_ip, &d,
                       held);
    }
    if (s) memcpy(opt->src_loc, s, 2);
    if (d) memcpy(opt->dst_loc, d, 2);
}

void get_as_number(FLOW_BODY_T* body) {
    if (!body) return;
    vk::readers::Section section;
    const uint8_t *s, *d;
    uint32_t held[2];
    if (body->ip_flag) {
        s = match_pair(as_index6, as_ipv6, MatchPatriciaTreeNodeIPV6, body->srcaddr.v6,
                       body->dstaddr.v6, &d, held);
    } else {
        s = match_pair(as_index, as_ipv4, MatchPatriciaTreeNodeIPV4, body->srcaddr.v6,
                       body->dstaddr.v6, &d, held);
    }
    if (s) memcpy(&body->src_as, s, 4);
    if (d) memcpy(&body->dst_as, d, 4);
}

} // extern "C"

vk::record_hooks::AddressPairs vk::record_hooks::address_pairs(const AddressIndexes& country,
                                                               const AddressIndexes& as) noexcept {
    const Pairs* p = handle(pairs).load(std::memory_order_seq_cst);
    if (!p) return {nullptr, nullptr};
    const vk::lpm_pair::V4* v4 = p->v4.get();
    const vk::lpm_pair::V6* v6 = p->v6.get();
    return {v4 && v4->built_from(country.v4, as.v4) ? v4 : nullptr,
            v6 && v6->built_from(country.v6, as.v6) ? v6 : nullptr};
}

vk::record_hooks::AddressIndexes vk::record_hooks::address_indexes(bool as) noexcept {
    return {handle(as ? as_index : country_index).load(std::memory_order_seq_cst),
            handle(as ? as_index6 : country_index6).load(std::memory_order_seq_cst)};
}
