// Loaders and per-record lookups of the analysis configuration. Run inside
// the sandbox (it starts a throwaway server):
//   tests/sandbox/vsandbox <build>/bench/bench_loaders
// Country load: init_country of 500,000 rows against psql fetching the same
// pages; its 2-second grace period is reported apart (load_s excludes it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common_util.h"
#include "record_hooks.hpp"
#include "record_lookup.h"
#include "vk_readers.hpp"
#include "db_api.h"
#include "bench_tables.hpp"
#include "sandbox.hpp"
#include "vk_stab_owners.hpp"

using vk::test::Postgres;

namespace {

constexpr int kCountryV4 = 606000;
constexpr int kCountryV6 = 200000;
constexpr int kSegments = 10000;
constexpr int kRepBlocks = 100000;
constexpr int kRepHosts = 100000;
constexpr int kRepBlocks6 = 25000;
// Must remain a power of two: the IPv4 lookups wrap their index with kKeys - 1 or kKeys - 2.
constexpr int kKeys = 1 << 20;
constexpr const char* kPassFile = "/tmp/bench_loaders_pgpass";
constexpr const char* kPagesFile = "/tmp/bench_loaders_pages.sql";

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The shared fixture: it fills the database, writes the configuration files and runs the loaders
// over them in that order. Its two domain configurations are allocated once and kept until the
// process ends.
struct Setup {
    DB_CONNECT db{};
    std::vector<uint32_t> v4_keys; // network order
    std::vector<std::array<uint8_t, 16>> v6_keys;
    std::vector<std::array<uint8_t, 16>> v6_seg_keys; // inside the IPv6 segments
    std::vector<std::string> hosts;
    DOMAIN_CONFIG_T* domain = new DOMAIN_CONFIG_T();
    DOMAIN_CONFIG_T* domain6 = new DOMAIN_CONFIG_T();
    BLACK_CONFIG_T black{};

    Setup() {
        // Checked before anything else, because the steps below truncate tables and overwrite
        // configuration files at fixed paths.
        if (!vk::test::in_sandbox()) {
            fprintf(stderr, "run inside tests/sandbox/vsandbox\n");
            std::exit(2);
        }
        // The schema is loaded only if the server came up; failure of either ends the run.
        if (!Postgres::instance().start() || !Postgres::instance().load_schema()) std::exit(1);
        std::mt19937_64 rng(7);
        // Country and AS tables shaped like a full routing table; the same
        // blocks carry country codes and AS ids.
        const auto t4 = vk::bench::bgp_table4(250, kCountryV4);
        const auto t6 = vk::bench::bgp_table6(250, kCountryV6);
        // These tables are made with 80,000 in place of 250 as first argument. Only their values
        // are read, by the index of t4 and t6, so they must have at least as many entries.
        const auto a4 = vk::bench::bgp_table4(80000, kCountryV4);
        const auto a6 = vk::bench::bgp_table6(80000, kCountryV6);
        std::string rows, as_rows;
        // Turns a number into two letters, lowest digit first: 30 gives 30 % 26 = 4 and 30 / 26 =
        // 1, hence "EB". Numbers below 676 get distinct codes.
        auto code = [](uint32_t v) {
            return std::string{static_cast<char>('A' + v % 26),
                               static_cast<char>('A' + v / 26 % 26)};
        };
        for (size_t i = 0; i < t4.size(); ++i) {
            // The network is in host order, so the top byte is the first octet: 0x0A010200 prints
            // as 10.1.2.0.
            uint32_t a = t4[i].net;
            char t[40];
            snprintf(t, sizeof t, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                     a & 255, t4[i].len);
            rows += code(t4[i].value) + "\t" + t + "\t4\n";
            // The same prefix goes into both tables, so a country lookup and an AS lookup of one
            // address face the same set of blocks.
            as_rows += std::to_string(64511 + a4[i].value) + "\t" + t + "\t4\n";
        }
        for (size_t i = 0; i < t6.size(); ++i) {
            auto b = vk::bench::bytes6(t6[i].net);
            char t[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, b.data(), t, sizeof t);
            std::string cidr = std::string(t) + "/" + std::to_string(t6[i].len);
            rows += code(t6[i].value) + "\t" + cidr + "\t6\n";
            as_rows += std::to_string(64511 + a6[i].value) + "\t" + cidr + "\t6\n";
        }
        // Lookups spread over the whole table: inside prefixes chosen uniformly.
        for (vk::bench::u128 a : vk::bench::inside6(t6, kKeys, 8)) {
            auto b = vk::bench::bytes6(a);
            std::array<uint8_t, 16> k;
            memcpy(k.data(), b.data(), 16);
            v6_keys.push_back(k);
        }
        // The generator gives host order, while the lookups read the key as raw address bytes,
        // most significant first.
        for (uint32_t a : vk::bench::inside4(t4, kKeys, 9)) v4_keys.push_back(htonl(a));
        // One script feeds both tables. Each row ends in a newline, which puts the closing \. of a
        // COPY on a line of its own, as psql requires.
        psql_or_die("TRUNCATE conf_country_cidr, conf_as_cidr;\nCOPY conf_country_cidr (code2, "
                    "cidr, ip_version) FROM STDIN;\n" +
                    rows + "\\.\nCOPY conf_as_cidr (id, cidr, ip_version) FROM STDIN;\n" + as_rows +
                    "\\.\nANALYZE conf_country_cidr;");
        if (db_init(&db, "127.0.0.1", 1) != 0) std::exit(1);
        // The mode matters: libpq ignores a password file that group or others can read. The four
        // wildcard and user fields before the password make it apply to user syslog on whatever
        // host, port and database.
        vk::test::write_file(kPassFile, "*:*:*:syslog:" + Postgres::instance().password() + "\n",
                             0600);
        std::string pages;
        // The offset advances by COUNTRY_PAGE_ROWS but the limit is written out as 100000, so the
        // pages join without gap or overlap only while the two agree. They then make nine queries,
        // with offsets 0 to 800,000.
        for (int off = 0; off <= kCountryV4 + kCountryV6; off += COUNTRY_PAGE_ROWS)
            pages += "select code2,cidr,ip_version from conf_country_cidr order by cidr offset " +
                     std::to_string(off) + " limit 100000;\n";
        vk::test::write_file(kPagesFile, pages, 0644);

        // /48 blocks inside the IPv6 table for the IPv6 sides of segments,
        // blacklist and reputation.
        auto v6_block = [&, in6 = vk::bench::inside6(t6, kSegments + kRepBlocks6, 10),
                         next = size_t{0}]() mutable {
            // The counter lives in the lambda, so segments, blacklist and reputation draw from one
            // running sequence. They make 10,000 + 10,000 + 25,000 calls against 35,000 addresses
            // asked for; the modulo starts over once these are used up.
            auto b = vk::bench::bytes6(in6[next++ % in6.size()] & vk::bench::mask6(48));
            char t[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, b.data(), t, sizeof t);
            return std::string(t) + "/48";
        };
        // 10,000 segments over 20 groups, a blacklist of as many lines per family.
        std::string seg, blk;
        for (int i = 0; i < kSegments; ++i) {
            // The mask has to match the length printed below: a multiple of 3 gives a /16, other
            // values of i a /24. So i = 3 clears the lower 16 bits and i = 4 the lower 8.
            uint32_t a = static_cast<uint32_t>(rng()) & (i % 3 ? 0xFFFFFF00u : 0xFFFF0000u);
            char t[64];
            snprintf(t, sizeof t, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                     a & 255, i % 3 ? 24 : 16);
            // Groups run from 0 to 19, the range BM_GetSegId and BM_MatchBlacklist draw theirs
            // from. Only group 0 has 4 in the fourth field of its segment line; the others have 0.
            int group = i % 20;
            seg += std::to_string(i) + " " + std::to_string(1000 + i) + " " +
                   std::to_string(group) + " " + std::to_string(group == 0 ? 4 : 0) + " " +
                   std::to_string(i % 5) + " " + t + " " + v6_block() + "\n";
            // The IPv4 blacklist line repeats the block of the segment, while the IPv6 line takes
            // the next block of the sequence.
            blk += std::to_string(group) + " " + t + "\n";
            blk += std::to_string(group) + " " + v6_block() + "\n";
        }
        // The files have to be in place before the init calls below.
        vk::test::write_file(IP_SEG_CFG_FILE, seg);
        vk::test::write_file(PORT_SEG_CFG_FILE, "0 1 0 *:1-1024\n");
        vk::test::write_file(IP_BLACKLIST_CFG_FILE, blk);
        init_domain(&db, domain, 0);
        init_blacklist(&db, &black, 0);

        // Reputation: 100,000 blocks and 100,000 host names.
        std::string rip, rhost;
        for (int i = 0; i < kRepBlocks; ++i) {
            uint32_t a = static_cast<uint32_t>(rng()) & 0xFFFFFF00u;
            char t[64];
            snprintf(t, sizeof t, "%u.%u.%u.%u/24", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                     a & 255);
            // For i = 250 the fields after the block are Cat50, 53 and Feed10: 250 % 200, 1 + 250
            // % 99 and 250 % 20.
            rip += std::string(t) + ",Cat" + std::to_string(i % 200) + "," +
                   std::to_string(1 + i % 99) + ",Feed" + std::to_string(i % 20) + "\n";
        }
        for (int i = 0; i < kRepBlocks6; ++i)
            rip += v6_block() + ",Cat" + std::to_string(i % 200) + "," +
                   std::to_string(1 + i % 99) + ",Feed" + std::to_string(i % 20) + "\n";
        for (int i = 0; i < kRepHosts; ++i) {
            // Names are kept as well as written, so that BM_GetReputationHost can ask for hosts
            // known to be in the file.
            hosts.push_back("host" + std::to_string(rng() % 100000000) + ".example" +
                            std::to_string(i % 50) + ".net");
            rhost += hosts.back() + ",Cat" + std::to_string(i % 200) + ",50,Feed" +
                     std::to_string(i % 20) + "\n";
        }
        vk::test::write_file(REPUTATION_IP_CFG_FILE, rip);
        vk::test::write_file(REPUTATION_FQDN_CFG_FILE, rhost);
        init_reputation(&db, 0);

        // IPv6 segments: 10,000 global prefixes of /32 to /64 (address counts
        // that saturate) around 1,000 keys, so that lookups meet nested blocks
        // of equal priority.
        std::mt19937_64 rng6(11);
        std::string seg6;
        // Drawn from keys that lie inside the IPv6 table. With 10,000 segments over 1,000 draws, a
        // key gets about ten prefixes on average, which is what nests them.
        for (int i = 0; i < 1000; ++i) v6_seg_keys.push_back(v6_keys[rng6() % v6_keys.size()]);
        for (int i = 0; i < kSegments; ++i) {
            const std::array<uint8_t, 16>& k = v6_seg_keys[rng6() % v6_seg_keys.size()];
            // The remainder is 0 to 32, so the length is 32 to 64 with both ends possible.
            int len = 32 + static_cast<int>(rng6() % 33);
            uint8_t b[16];
            memcpy(b, k.data(), 16);
            // Clears the host bits, counting from the most significant bit of each byte. With len
            // = 34, byte 4 keeps its top two bits (mask 0xC0) and bytes 5 to 15 become zero.
            for (int bit = len; bit < 128; ++bit)
                b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
            char t[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, b, t, sizeof t);
            // A dash stands where the mixed file has its IPv4 block. The third field, the group,
            // is 0 throughout.
            seg6 += std::to_string(i) + " " + std::to_string(1000 + i) + " 0 4 " +
                    std::to_string(i % 2) + " - " + t + "/" + std::to_string(len) + "\n";
        }
        vk::test::write_file(IP_SEG_CFG_FILE, seg6);
        init_domain(&db, domain6, 0);
        // The path is shared by both domain configurations, so the mixed file is put back after
        // domain6 is loaded. BM_InitDomain loads from it again and would otherwise reload s.domain
        // from the IPv6 set.
        vk::test::write_file(IP_SEG_CFG_FILE, seg);
    }

    // 8,192 configured senders over 64 groups, loaded once for the record benchmark.
    std::vector<DEVICE_T> senders;
    DEVICE_CONFIG_T* dev_cfg = nullptr;
    DEVICE_CONFIG_T* devices() {
        // Later calls return the first result; running on would insert the same rows a second time
        // and append the senders again.
        if (dev_cfg) return dev_cfg;
        psql_or_die(
            "INSERT INTO conf_group (group_id, home_id, status) SELECT g, 100 + g, 1 FROM "
            "generate_series(1, 64) g;"
            "INSERT INTO conf_group_receiver (group_id, receiver_id) SELECT g, 7 FROM "
            "generate_series(1, 64) g;"
            "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
            "device_category, facility) "
            "SELECT i, '10.' || (i % 64 + 1) || '.' || (i / 256) || '.' || (i % 256), 1, i % 64 + "
            "1, 0, 4, 255 "
            "FROM generate_series(0, 8191) i;"
            "INSERT INTO conf_machine (machine_id, type, ip) VALUES (7, 3001, '10.250.0.7');");
        // The 7 has to agree with the receiver_id and machine_id inserted above.
        vk::test::write_file("/home/syslog/config/machine_id.dat", "7 bench\n");
        dev_cfg = new DEVICE_CONFIG_T();
        init_device(&db, dev_cfg);
        for (int i = 0; i < 8192; ++i) {
            DEVICE_T k{};
            // Builds the IPv4-mapped IPv6 form: ten zero bytes, two of 0xFF, then the four address
            // bytes from offset 12. The zeroed DEVICE_T supplies the leading part.
            k.dev_ip[10] = k.dev_ip[11] = 0xFF;
            std::string ip = "10." + std::to_string(i % 64 + 1) + "." + std::to_string(i / 256) +
                             "." + std::to_string(i % 256);
            inet_pton(AF_INET, ip.c_str(), k.dev_ip + 12);
            k.group_id = static_cast<uint32_t>(i % 64 + 1);
            senders.push_back(k);
        }
        return dev_cfg;
    }

    void psql_or_die(const std::string& sql) {
        // Starts out false, so success has to be reported explicitly; the output is printed before
        // exit because it holds the reason.
        bool ok = false;
        std::string out = Postgres::instance().psql(sql, &ok);
        if (!ok) {
            fprintf(stderr, "%s\n", out.c_str());
            std::exit(1);
        }
    }
};

// Built on the first call, not at program start, and shared afterwards. Benchmarks call it ahead
// of their state loop, so the long preparation is not in their time.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_InitCountry(benchmark::State& state) {
    Setup& s = setup();
    double load = 0, psql = 0;
    for (auto _ : state) {
        double t0 = now_s();
        init_country(&s.db);
        double t = now_s() - t0;
        // The iteration time includes the grace period; load_s is the same measurement with it
        // taken off, which makes it comparable with psql.
        load += t - COUNTRY_GRACE_SECONDS;
        state.SetIterationTime(t);
        t0 = now_s();
        // psql's time includes starting the process and connecting. -X skips the start-up file, -A
        // and -t drop alignment and headings, and the rows are discarded.
        int st = vk::test::sh(std::string("PGPASSFILE=") + kPassFile +
                              " psql -X -q -A -t -h /var/run/postgresql -U syslog -d velkor -f " +
                              kPagesFile + " -o /dev/null");
        psql += now_s() - t0;
        if (st != 0) state.SkipWithError("psql failed");
    }
    double n = static_cast<double>(state.iterations());
    state.counters["load_s"] = load / n;
    state.counters["psql_s"] = psql / n;
    // Taken from the totals, which equals the ratio of the two averages. Below 1 the loader is the
    // faster one.
    state.counters["ratio"] = load / psql;
}
// The count is fixed because one iteration loads the whole country table and fetches it again with
// psql.
BENCHMARK(BM_InitCountry)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// A reload of the country (as:0) or AS table (as:1) after both are loaded,
// without the grace period a reload waits before it frees what it replaced:
// with the rebuild of what is built from both.
void BM_Reload(benchmark::State& state) {
    Setup& s = setup();
    if (!country_ipv4) init_country(&s.db);
    if (!as_ipv4 && init_as_number(&s.db) != 1) state.SkipWithError("AS lookup switched off");
    const bool as = state.range(0) != 0;
    for (auto _ : state) {
        const double t0 = now_s();
        if (as)
            init_as_number(&s.db);
        else
            init_country(&s.db);
        state.SetIterationTime(now_s() - t0 - COUNTRY_GRACE_SECONDS);
    }
}
BENCHMARK(BM_Reload)->ArgName("as")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The country (get_opt_data) or AS (get_as_number) lookup of one record,
// both addresses taken from pair i of the IPv4 or IPv6 keys; a byte of the
// answer, so that nothing is optimised away.
struct RecordLookup {
    Setup& s;
    bool as;
    OPTION_DATA_T o{};
    FLOW_BODY_T b4{}, b6{};
    // Only b6 is marked as IPv6; b4 keeps the zero it was initialised with.
    RecordLookup(Setup& setup, bool as_number) : s(setup), as(as_number) { b6.ip_flag = 1; }

    size_t v4(size_t i) {
        // Clearing the lowest bit also wraps: i = 5 reads keys 4 and 5, and i = 1,048,577 starts
        // again at 0. The highest pair is 1,048,574 and 1,048,575, the last two keys.
        uint32_t* k = &s.v4_keys[i & (kKeys - 2)]; // even: k + 1 is a key too
        if (as) {
            b4.srcaddr.v4 = k[0];
            b4.dstaddr.v4 = k[1];
            get_as_number(&b4);
            return b4.src_as;
        }
        get_opt_data(&o, 0, reinterpret_cast<uint8_t*>(k), reinterpret_cast<uint8_t*>(k + 1));
        return static_cast<uint8_t>(o.src_loc[0]);
    }
    size_t v6(size_t i) {
        // The size is taken from the vector and both indexes are reduced by it, so the last source
        // pairs with key 0 as destination.
        const size_t n = s.v6_keys.size();
        const uint8_t* src = s.v6_keys[i % n].data();
        const uint8_t* dst = s.v6_keys[(i + 1) % n].data();
        if (as) {
            // get_as_number takes its addresses from the record body, so copying them in is part
            // of the measured cost. The country lookup gets pointers to the keys directly.
            memcpy(b6.srcaddr.v6, src, 16);
            memcpy(b6.dstaddr.v6, dst, 16);
            get_as_number(&b6);
            return b6.src_as;
        }
        get_opt_data(&o, 1, const_cast<uint8_t*>(src), const_cast<uint8_t*>(dst));
        return static_cast<uint8_t>(o.src_loc[0]);
    }
};

// Records of one family through one lookup.
void run_records(benchmark::State& state, bool as, bool v6) {
    Setup& s = setup();
    // The trees are loaded on demand, so a benchmark also works when a filter selects it alone.
    // The null test keeps later ones from loading again and waiting out the grace period.
    if (!country_ipv4) init_country(&s.db);
    // The order of the tests matters: loading is tried only for an AS run whose tree is still
    // null, and any result but 1 skips the benchmark.
    if (as && !as_ipv4 && init_as_number(&s.db) != 1) state.SkipWithError("AS lookup switched off");
    RecordLookup r(s, as);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v6 ? r.v6(i) : r.v4(i));
        // Two keys are used per record, so a step of two gives the next record a fresh pair.
        i += 2;
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_GetOptDataV4(benchmark::State& state) {
    run_records(state, false, false);
}
void BM_GetOptDataV6(benchmark::State& state) {
    run_records(state, false, true);
}
void BM_GetAsNumberV4(benchmark::State& state) {
    run_records(state, true, false);
}
void BM_GetAsNumberV6(benchmark::State& state) {
    run_records(state, true, true);
}
BENCHMARK(BM_GetOptDataV4);
BENCHMARK(BM_GetOptDataV6);
BENCHMARK(BM_GetAsNumberV4);
BENCHMARK(BM_GetAsNumberV6);

// The bare tree descent, for comparison with the per-record call.
void BM_PatriciaMatchV4(benchmark::State& state) {
    Setup& s = setup();
    if (!country_ipv4) init_country(&s.db);
    size_t i = 0;
    for (auto _ : state) {
        // One address per iteration, against the two of a record in BM_GetOptDataV4; double this
        // time before setting them side by side. The mask may keep the low bit here, as no
        // neighbouring key is read.
        void* v = MatchPatriciaTreeNodeIPV4(country_ipv4,
                                            reinterpret_cast<char*>(&s.v4_keys[i & (kKeys - 1)]));
        benchmark::DoNotOptimize(v);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PatriciaMatchV4);

// IPv6 against IPv4 records in one process, alternating blocks of each so
// that both meet the same machine state; the ratio counter is the figure
// (time per IPv6 record over time per IPv4 record). 0: countries, 1: AS.
void BM_RatioV6V4(benchmark::State& state) {
    Setup& s = setup();
    if (!country_ipv4) init_country(&s.db);
    const bool as = state.range(0) == 1;
    if (as && !as_ipv4 && init_as_number(&s.db) != 1) state.SkipWithError("AS lookup switched off");
    RecordLookup r(s, as);
    // Large enough that the three clock readings per iteration are spread over 8,192 records and
    // hardly weigh on the result.
    constexpr size_t kBlock = 4096;
    size_t i4 = 0, i6 = 0, sum = 0;
    double t4 = 0, t6 = 0;
    for (auto _ : state) {
        double t0 = now_s();
        // The position carries on across iterations, so successive blocks move through the keys
        // instead of repeating the first 4,096 pairs.
        for (size_t k = 0; k < kBlock; k++, i4 += 2) sum += r.v4(i4);
        double t1 = now_s();
        for (size_t k = 0; k < kBlock; k++, i6 += 2) sum += r.v6(i6);
        double t2 = now_s();
        t4 += t1 - t0;
        t6 += t2 - t1;
        state.SetIterationTime(t2 - t0);
    }
    benchmark::DoNotOptimize(sum);
    // Records of one family, not of both, because t4 and t6 are each divided by it. Ten iterations
    // make 40,960.
    const double recs = static_cast<double>(state.iterations()) * kBlock;
    state.counters["v4_ns"] = t4 / recs * 1e9;
    state.counters["v6_ns"] = t6 / recs * 1e9;
    state.counters["ratio"] = t6 / t4;
}
BENCHMARK(BM_RatioV6V4)->ArgName("as")->Arg(0)->Arg(1)->UseManualTime();

void BM_GetSegId(benchmark::State& state) {
    Setup& s = setup();
    size_t i = 0;
    for (auto _ : state) {
        // The group cycles through 0 to 19, the groups present in the mixed segment file.
        int id = get_seg_id(s.domain, 0, reinterpret_cast<uint8_t*>(&s.v4_keys[i & (kKeys - 1)]),
                            static_cast<u32>(i % 20), 1);
        benchmark::DoNotOptimize(id);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSegId);

void BM_GetSegIdV6(benchmark::State& state) {
    Setup& s = setup();
    size_t i = 0;
    for (auto _ : state) {
        // Asks with groups 1 to 20, while the segments of domain6 are all written with group 0.
        int id = get_seg_id(s.domain6, 1, s.v6_seg_keys[i % s.v6_seg_keys.size()].data(),
                            static_cast<u32>(1 + i % 20), 1);
        benchmark::DoNotOptimize(id);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSegIdV6);

void BM_MatchBlacklist(benchmark::State& state) {
    Setup& s = setup();
    size_t i = 0;
    for (auto _ : state) {
        // The index starts at 0 and grows by 2, so it is even and k + 1 is still a key. An odd
        // step or start would let the last pair run past the end of the vector.
        uint32_t* k = &s.v4_keys[i & (kKeys - 1)];
        // Because i is even, the group takes the ten even values 0 to 18.
        int r = match_blacklist(&s.black, static_cast<int>(i % 20), 0,
                                reinterpret_cast<uint8_t*>(k), reinterpret_cast<uint8_t*>(k + 1));
        benchmark::DoNotOptimize(r);
        i += 2;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchBlacklist);

void BM_GetReputationIp(benchmark::State& state) {
    Setup& s = setup();
    size_t i = 0;
    OPTION_DATA_T o;
    for (auto _ : state) {
        uint32_t* k = &s.v4_keys[i & (kKeys - 1)];
        // Null host names confine this run to the address side of the lookup; BM_GetReputationHost
        // does the reverse.
        int r = get_reputation(&o, 0, reinterpret_cast<uint8_t*>(k),
                               reinterpret_cast<uint8_t*>(k + 1), nullptr, nullptr);
        benchmark::DoNotOptimize(r);
        i += 2;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetReputationIp);

void BM_GetReputationHost(benchmark::State& state) {
    Setup& s = setup();
    size_t i = 0;
    OPTION_DATA_T o;
    // The listed names end in .net, so this .org name cannot be among them.
    std::string miss = "no-such-host.example.org";
    for (auto _ : state) {
        // Every second record names a listed host; the other misses.
        char* h = i % 2 ? s.hosts[(i * 7919) % s.hosts.size()].data() : miss.data();
        // The stride scatters the hits over the list: i = 1 asks for host 7,919 and i = 3 for host
        // 23,757, so consecutive hits do not sit side by side in memory.
        int r = get_reputation(&o, 0, nullptr, nullptr, h, nullptr);
        benchmark::DoNotOptimize(r);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetReputationHost);

// One flow record through the lookups an analysis process makes on it:
// country and AS of both addresses, segment of both, reputation, blacklist
// and admission of its (configured) sender; every second record is IPv6.
// The first argument picks the stages (bits as in Stage); 63 runs them all.
// A stage's share is shown twice: its time alone, and what it adds to the
// others (63 against 63 without it), which counts what it evicts of theirs.
// The second is how many distinct records go round (a power of two).
enum Stage { kCountry = 1, kAs = 2, kSegment = 4, kReputation = 8, kBlacklist = 16, kDevice = 32 };

// The sender's key travels with the record, as the received packet does: a
// collector admits the packet it has just read, not one fetched from afar.
struct Record {
    FLOW_BODY_T body;
    uint32_t group;
    DEVICE_T sender;
};

// A power of two, as the index mask requires. The second argument may not exceed it, or the mask
// would reach beyond the vector.
constexpr int kRecords = 1 << 18;

// The records of the whole-record runs, shared by the per-record and the
// batched run.
std::vector<Record>& whole_records(Setup& s) {
    static std::vector<Record> recs = [&] {
        std::vector<Record> v(kRecords);
        std::mt19937_64 rng(11);
        for (size_t i = 0; i < v.size(); ++i) {
            Record& r = v[i];
            r = Record{};
            r.body.ip_flag = static_cast<uint8_t>(i & 1);
            if (r.body.ip_flag) {
                memcpy(r.body.srcaddr.v6, s.v6_keys[rng() % s.v6_keys.size()].data(), 16);
                memcpy(r.body.dstaddr.v6, s.v6_keys[rng() % s.v6_keys.size()].data(), 16);
            } else {
                r.body.srcaddr.v4 = s.v4_keys[rng() % s.v4_keys.size()];
                r.body.dstaddr.v4 = s.v4_keys[rng() % s.v4_keys.size()];
            }
            r.group = static_cast<uint32_t>(rng() % 20);
            r.sender = s.senders[rng() % s.senders.size()];
        }
        return v;
    }();
    return recs;
}

// The loaded tables of the whole-record runs; null when one is missing.
DEVICE_CONFIG_T* whole_record_setup(benchmark::State& state, Setup& s) {
    if (!country_ipv4) init_country(&s.db);
    if (!as_ipv4 && init_as_number(&s.db) != 1) state.SkipWithError("AS lookup switched off");
    DEVICE_CONFIG_T* dev = s.devices();
    if (!dev || dev->num_device == 0) {
        state.SkipWithError("no device registry");
        return nullptr;
    }
    return dev;
}

// One record through the per-record calls of the stages asked for.
size_t whole_record(Setup& s, DEVICE_CONFIG_T* dev, Record& r, int stages, OPTION_DATA_T& opt,
                    OPTION_DATA_T& rep) {
    size_t sum = 0;
    FLOW_BODY_T& b = r.body;
    uint8_t* src = b.srcaddr.v6;
    uint8_t* dst = b.dstaddr.v6;
    if (stages & kCountry) {
        get_opt_data(&opt, b.ip_flag, src, dst);
        sum += static_cast<uint8_t>(opt.src_loc[0]);
    }
    if (stages & kAs) {
        get_as_number(&b);
        sum += b.src_as;
    }
    if (stages & kSegment) {
        sum += static_cast<size_t>(get_seg_id(s.domain, b.ip_flag, src, r.group, 1));
        sum += static_cast<size_t>(get_seg_id(s.domain, b.ip_flag, dst, r.group, 1));
    }
    if (stages & kReputation)
        sum += static_cast<size_t>(get_reputation(&rep, b.ip_flag, src, dst, nullptr, nullptr));
    if (stages & kBlacklist)
        sum += static_cast<size_t>(
            match_blacklist(&s.black, static_cast<int>(r.group), b.ip_flag, src, dst));
    if (stages & kDevice) sum += check_device(1, &r.sender, dev, 4) != nullptr;
    return sum;
}

void BM_WholeRecord(benchmark::State& state) {
    Setup& s = setup();
    DEVICE_CONFIG_T* dev = whole_record_setup(state, s);
    if (!dev) return;
    std::vector<Record>& recs = whole_records(s);
    const int stages = static_cast<int>(state.range(0));
    const size_t mask = static_cast<size_t>(state.range(1)) - 1;
    size_t i = 0, sum = 0;
    OPTION_DATA_T opt, rep;
    for (auto _ : state) sum += whole_record(s, dev, recs[i++ & mask], stages, opt, rep);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeRecord)
    ->ArgNames({"stages", "records"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int st : {63, int{kCountry}, int{kAs}, int{kSegment}, int{kReputation},
                       int{kBlacklist}, int{kDevice}})
            b->Args({st, kRecords});
        for (int st : {kCountry, kAs, kSegment, kReputation, kBlacklist, kDevice})
            b->Args({63 & ~st, kRecords});
        // 64 records over and over: their lines stay cached, which leaves what
        // the lookups cost the processor.
        b->Args({63, 64});
    });

// The same records through lookup_records, in alternating blocks with the
// per-record calls of BM_WholeRecord so that both meet the same machine
// state; the ratio counter is the figure (per-record time over batched
// time). Arguments: the stages, the records that go round (as
// BM_WholeRecord), the records per lookup_records call.
void BM_WholeRecordBatch(benchmark::State& state) {
    Setup& s = setup();
    DEVICE_CONFIG_T* dev = whole_record_setup(state, s);
    if (!dev) return;
    std::vector<Record>& recs = whole_records(s);
    static std::vector<FLOW_RECORD_T> flows = [&] {
        std::vector<FLOW_RECORD_T> v(recs.size());
        for (size_t i = 0; i < recs.size(); i++) {
            v[i] = FLOW_RECORD_T{};
            v[i].srcaddr = recs[i].body.srcaddr;
            v[i].dstaddr = recs[i].body.dstaddr;
            v[i].ip_flag = recs[i].body.ip_flag;
            v[i].group_id = recs[i].group;
            v[i].sender = &recs[i].sender;
        }
        return v;
    }();
    const int stages = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    const size_t batch = std::min(static_cast<size_t>(state.range(2)), n);
    RECORD_SOURCES_T src{};
    src.stages = static_cast<unsigned>(stages);
    src.domain = s.domain;
    src.black = &s.black;
    src.devices = dev;
    src.seg_flag = 1;
    src.device_type = 1;
    src.facility = 4;
    constexpr size_t kBlock = 4096;
    size_t i1 = 0, ib = 0, sum = 0;
    double t1 = 0, tb = 0;
    OPTION_DATA_T opt, rep;
    for (auto _ : state) {
        double t0 = now_s();
        for (size_t k = 0; k < kBlock; k++)
            sum += whole_record(s, dev, recs[i1++ % n], stages, opt, rep);
        double t_mid = now_s();
        for (size_t k = 0; k < kBlock; k += batch, ib = (ib + batch) % n) {
            lookup_records(&src, &flows[ib], batch);
            sum += flows[ib].src_as + static_cast<uint8_t>(flows[ib].opt.src_loc[0]);
        }
        double t2 = now_s();
        t1 += t_mid - t0;
        tb += t2 - t_mid;
        state.SetIterationTime(t2 - t_mid);
    }
    benchmark::DoNotOptimize(sum);
    const double recs_done = static_cast<double>(state.iterations()) * kBlock;
    state.SetItemsProcessed(static_cast<int64_t>(recs_done));
    state.counters["per_record_ns"] = t1 / recs_done * 1e9;
    state.counters["batch_ns"] = tb / recs_done * 1e9;
    state.counters["ratio"] = t1 / tb;
}
BENCHMARK(BM_WholeRecordBatch)
    ->ArgNames({"stages", "records", "batch"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int batch : {32, 256, 4096}) b->Args({63, kRecords, batch});
        for (int st : {int{kCountry}, int{kAs}, int{kSegment}, int{kReputation}, int{kBlacklist},
                       int{kDevice}})
            b->Args({st, kRecords, 256});
        b->Args({kCountry | kAs, kRecords, 256});
        // Every line cached: what each stage costs the processor, batched and not.
        b->Args({63, 64, 64});
        for (int st : {int{kCountry}, int{kAs}, int{kSegment}, int{kReputation}, int{kBlacklist},
                       int{kDevice}})
            b->Args({st, 64, 64});
        b->Args({kCountry | kAs, 64, 64});
    })
    ->UseManualTime();

// The combined country and AS indexes of the batch beside the separate flat
// indexes they are built from: the time of a build of each per family (the
// separate ones from the trees, the combined ones from the separate ones
// published now) and the bytes each holds, in MiB.
void BM_CountryAsPairBuild(benchmark::State& state) {
    namespace hooks = vk::record_hooks;
    Setup& s = setup();
    if (!whole_record_setup(state, s)) return;
    double t[4] = {0, 0, 0, 0}; // separate v4, v6; combined v4, v6
    vk::readers::Section section;
    const hooks::AddressIndexes cc = hooks::address_indexes(false);
    const hooks::AddressIndexes as = hooks::address_indexes(true);
    const hooks::AddressPairs p = hooks::address_pairs(cc, as);
    if (!p.v4 || !p.v6) {
        state.SkipWithError("no combined index in use");
        return;
    }
    for (auto _ : state) {
        double t0 = now_s();
        delete vk::lpm4::Index::build(country_ipv4);
        delete vk::lpm4::Index::build(as_ipv4);
        double t1 = now_s();
        delete vk::lpm6::Index::build(country_ipv6);
        delete vk::lpm6::Index::build(as_ipv6);
        double t2 = now_s();
        delete vk::lpm_pair::V4::build(cc.v4, as.v4);
        double t3 = now_s();
        delete vk::lpm_pair::V6::build(cc.v6, as.v6);
        double t4 = now_s();
        t[0] += t1 - t0;
        t[1] += t2 - t1;
        t[2] += t3 - t2;
        t[3] += t4 - t3;
        state.SetIterationTime(t4 - t2);
    }
    const double n = static_cast<double>(state.iterations());
    constexpr double kMiB = 1 << 20;
    state.counters["v4_separate_build_s"] = t[0] / n;
    state.counters["v6_separate_build_s"] = t[1] / n;
    state.counters["v4_pair_build_s"] = t[2] / n;
    state.counters["v6_pair_build_s"] = t[3] / n;
    state.counters["v4_separate_MiB"] = static_cast<double>(cc.v4->bytes() + as.v4->bytes()) / kMiB;
    state.counters["v6_separate_MiB"] = static_cast<double>(cc.v6->bytes() + as.v6->bytes()) / kMiB;
    state.counters["v4_pair_MiB"] = static_cast<double>(p.v4->bytes()) / kMiB;
    state.counters["v6_pair_MiB"] = static_cast<double>(p.v6->bytes()) / kMiB;
    state.counters["v6_intervals"] = static_cast<double>(p.v6->intervals());
    state.counters["v6_separate_intervals"] =
        static_cast<double>(cc.v6->intervals() + as.v6->intervals());
}
BENCHMARK(BM_CountryAsPairBuild)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_InitReputation(benchmark::State& state) {
    Setup& s = setup();
    // Setup has already loaded this configuration, so each iteration times a reload from the same
    // files over a filled state.
    for (auto _ : state) init_reputation(&s.db, 0);
}
BENCHMARK(BM_InitReputation)->Unit(benchmark::kMillisecond)->Iterations(5);

// What a load's flat indexes hold and take to build, the group answers the
// batch reads among them: memory of those the load published, build times
// of a fresh copy of each (index, then its group answers), both families.
void index_counters(benchmark::State& state, const void* owner, aait_t* const tree[2],
                    const void* stack_end, bool segments) {
    double bytes = 0, group_bytes = 0, index_s = 0, group_s = 0;
    for (int f = 0; f < 2; f++) {
        if (const vk::stab::Index* x = vk::stab::usable(owner, f, tree[f], stack_end)) {
            bytes += static_cast<double>(x->bytes());
            if (x->groups()) group_bytes += static_cast<double>(x->groups()->bytes());
        }
        std::vector<vk::intervals::Interval> pieces;
        const double t0 = now_s();
        std::unique_ptr<vk::stab::Index> x(vk::stab::Index::build(tree[f], f ? 16 : 4, &pieces));
        const double t1 = now_s();
        if (!x) continue;
        std::unique_ptr<vk::stab::GroupAnswers> g(
            segments ? vk::record_hooks::segment_groups(*x, pieces, f)
                     : vk::record_hooks::blacklist_groups(*x, pieces, f));
        index_s += t1 - t0;
        group_s += now_s() - t1;
    }
    state.counters["index_MiB"] = bytes / 1048576;
    state.counters["groups_MiB"] = group_bytes / 1048576;
    state.counters["index_ms"] = index_s * 1e3;
    state.counters["groups_ms"] = group_s * 1e3;
}

void BM_InitDomain(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) init_domain(&s.db, s.domain, 0);
    aait_t* const trees[2] = {s.domain->ipv4_tree, s.domain->ipv6_tree};
    index_counters(state, s.domain, trees, s.domain->mstack->tail, true);
}
BENCHMARK(BM_InitDomain)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InitBlacklist(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) init_blacklist(&s.db, &s.black, 0);
    aait_t* const trees[2] = {s.black.ipv4_tree, s.black.ipv6_tree};
    index_counters(state, &s.black, trees, s.black.mstack->tail, false);
}
BENCHMARK(BM_InitBlacklist)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
