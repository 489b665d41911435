// Device registry: loading 8192 devices and 8192 routers from the database
// beside a bare psql copy of the same rows, and admission lookups on a loaded
// registry. Runs inside tests/sandbox/vsandbox (it starts its own server):
//   tests/sandbox/vsandbox build/bench/bench_devices
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admission.h"
#include "db_api.h"
#include "devices.h"
#include "sandbox.hpp"

using vk::test::Postgres;

namespace {

// populate also writes this number as a literal 64 in its SQL; change both together or the keys no
// longer match the rows.
constexpr int kGroups = 64;
// The SQL in populate spells out 8191 and 8192, so it relies on this being 8192.
constexpr int kRows = MAX_DEVICE_NUM;

// The loader's own queries for machine 7, for the psql peer.
const char* const kDeviceQuery =
    "select "
    "D.id,D.dev_ip,D.receive_flag,D.group_id,D.format_id,D.parent,D.share_flag,G.nbox_ip,D.charset,"
    "D.facility,D.rawdata_flag,D.user_parser_id from conf_snmp_device D,conf_group "
    "G,conf_group_receiver R "
    "where (D.device_category&4)=4 and D.group_id=G.group_id and G.group_id=R.group_id and "
    "R.receiver_id=7 "
    "order by D.id";
// Bit 2 of device_category selects routers and bit 4 devices; populate stores exactly one of the
// two in each row.
const char* const kRouterQuery =
    "select D.id,D.dev_ip,D.receive_flag,D.group_id,D.parent,D.share_flag,D.sampling_rate from "
    "conf_snmp_device "
    "D,conf_group G,conf_group_receiver R where (D.device_category&2)=2 and D.group_id=G.group_id "
    "and "
    "G.group_id=R.group_id and R.receiver_id=7 order by D.id";
const char* const kGroupQuery = "select A.group_id,B.ip_segment,B.ipv6_segment,A.status from "
                                "conf_group A left join conf_ip_segment B on "
                                "A.home_id=B.id where A.group_id>0 union select "
                                "group_id,ip_segment,ipv6_segment,1 from conf_ip_segment "
                                "where group_id=0 and (flag&2)=2 order by group_id";

// The config owns a block obtained with the malloc family, so delete alone would leak it. It has
// to be freed first, while the struct that holds the pointer still exists.
struct CfgDeleter {
    void operator()(DEVICE_CONFIG_T* c) const {
        if (c) free(c->mstack);
        delete c;
    }
};
using Cfg = std::unique_ptr<DEVICE_CONFIG_T, CfgDeleter>;

std::string device_ip(int i) { // devices 10.g.x.y, routers 11.g.x.y
    return std::to_string(i < kRows ? 10 : 11) + "." + std::to_string(i % kRows % kGroups + 1) +
           "." + std::to_string(i % kRows / 256) + "." + std::to_string(i % 256);
}

// Fills the tables so that the loader's joins find every row: group g points through home_id 100 +
// g to the segment with that id, and is assigned to receiver 7. Each segment covers the group's
// 10.g and 11.g networks. Device ids run from 0 to 8191 and router ids follow from 8192.
bool populate() {
    bool ok = false;
    std::string out = Postgres::instance().psql(
        "INSERT INTO conf_group (group_id, home_id, status) SELECT g, 100 + g, 1 FROM "
        "generate_series(1, " +
            std::to_string(kGroups) +
            ") g;"
            "INSERT INTO conf_ip_segment (id, group_id, ip_segment, flag) SELECT 100 + g, g, '10.' "
            "|| g || '.0.0/16,"
            "11.' || g || '.0.0/16', 0 FROM generate_series(1, " +
            std::to_string(kGroups) +
            ") g;"
            "INSERT INTO conf_group_receiver (group_id, receiver_id) SELECT g, 7 FROM "
            "generate_series(1, " +
            std::to_string(kGroups) +
            ") g;"
            "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
            "device_category, facility) "
            "SELECT i, '10.' || (i % 64 + 1) || '.' || (i / 256) || '.' || (i % 256), 1, i % 64 + "
            "1, 0, 4, 255 "
            "FROM generate_series(0, 8191) i;"
            "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
            "device_category, facility) "
            "SELECT 8192 + i, '11.' || (i % 64 + 1) || '.' || (i / 256) || '.' || (i % 256), 1, i "
            "% 64 + 1, 0, 2, 255 "
            "FROM generate_series(0, 8191) i;"
            "INSERT INTO conf_machine (machine_id, type, ip) VALUES (7, 3001, '10.250.0.7');",
        &ok);
    if (!ok) std::fprintf(stderr, "populate: %s\n", out.c_str());
    return ok;
}

// Builds an IPv4-mapped IPv6 address: ten zero bytes, two of 0xFF, then the four address bytes in
// network order. The remaining fields stay zero from the initialisation, so callers set whatever
// else they need.
DEVICE_T key_of(const std::string& ip, uint32_t group) {
    DEVICE_T k{};
    k.dev_ip[10] = k.dev_ip[11] = 0xFF;
    inet_pton(AF_INET, ip.c_str(), k.dev_ip + 12);
    k.group_id = group;
    return k;
}

void BM_init_device(benchmark::State& st) {
    DB_CONNECT db{};
    if (db_init(&db, nullptr, 1) != 0) {
        st.SkipWithError("no database connection");
        return;
    }
    // One config serves all iterations, so from the second on init_device reloads a registry that
    // is already filled.
    Cfg cfg(new DEVICE_CONFIG_T{});
    for (auto _ : st) {
        init_device(&db, cfg.get());
        benchmark::DoNotOptimize(cfg->num_device);
    }
    // Guards against timing an incomplete load. Both counts must reach 8192, so the rows counter
    // is 16384.
    if (cfg->num_device != kRows || cfg->num_router != kRows)
        st.SkipWithError("registry not fully loaded");
    st.counters["rows"] = static_cast<double>(cfg->num_device + cfg->num_router);
    db_close(&db);
}
BENCHMARK(BM_init_device)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a fresh connection each time, as psql makes one.
void BM_init_device_with_connect(benchmark::State& st) {
    // The config is kept across iterations; only the connection is new each time, and opening and
    // closing it are part of the measured time.
    Cfg cfg(new DEVICE_CONFIG_T{});
    for (auto _ : st) {
        DB_CONNECT db{};
        if (db_init(&db, nullptr, 1) != 0) {
            st.SkipWithError("no database connection");
            return;
        }
        init_device(&db, cfg.get());
        db_close(&db);
        benchmark::DoNotOptimize(cfg->num_device);
    }
}
BENCHMARK(BM_init_device_with_connect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: psql copying the group, device and router rows out as text.
void BM_psql_copy_same_queries(benchmark::State& st) {
    // All three queries run in one psql process over one connection, as the loader needs them
    // together. The text goes to stdout, which the runner captures.
    const std::vector<std::string> argv = {"psql",
                                           "-X",
                                           "-q",
                                           "-h",
                                           "/var/run/postgresql",
                                           "-U",
                                           "postgres",
                                           "-d",
                                           "velkor",
                                           "-c",
                                           std::string("copy (") + kGroupQuery + ") to stdout",
                                           "-c",
                                           std::string("copy (") + kDeviceQuery + ") to stdout",
                                           "-c",
                                           std::string("copy (") + kRouterQuery + ") to stdout"};
    size_t bytes = 0;
    for (auto _ : st) {
        vk::test::RunResult r = vk::test::run(argv);
        if (r.status != 0) {
            st.SkipWithError(r.err.c_str());
            return;
        }
        // Overwritten in each iteration, so the counter reports the size of the last run.
        bytes = r.out.size();
        benchmark::DoNotOptimize(r.out.data());
    }
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_psql_copy_same_queries)->Unit(benchmark::kMillisecond)->UseRealTime();

// What of the peer's time is starting psql and connecting.
void BM_psql_startup_only(benchmark::State& st) {
    // The query itself costs next to nothing. Subtracting this result from
    // BM_psql_copy_same_queries leaves roughly the cost of the copying.
    const std::vector<std::string> argv = {
        "psql", "-X",     "-q", "-h",      "/var/run/postgresql", "-U", "postgres",
        "-d",   "velkor", "-c", "select 1"};
    for (auto _ : st) {
        vk::test::RunResult r = vk::test::run(argv);
        if (r.status != 0) {
            st.SkipWithError(r.err.c_str());
            return;
        }
    }
}
BENCHMARK(BM_psql_startup_only)->Unit(benchmark::kMillisecond)->UseRealTime();

// If the connection fails the registry comes back empty instead of reporting an error. The
// benchmark of configured devices then notices, because its lookups are not accepted.
Cfg loaded_registry() {
    DB_CONNECT db{};
    Cfg cfg(new DEVICE_CONFIG_T{});
    if (db_init(&db, nullptr, 1) == 0) init_device(&db, cfg.get());
    db_close(&db);
    return cfg;
}

void BM_check_device_configured(benchmark::State& st) {
    Cfg cfg = loaded_registry();
    std::vector<DEVICE_T> keys;
    // Keys are built before the timed loop, one per configured device, each with the group
    // populate gave it: i % 64 + 1.
    for (int i = 0; i < kRows; ++i)
        keys.push_back(key_of(device_ip(i), static_cast<uint32_t>(i % kGroups + 1)));
    size_t i = 0, accepted = 0;
    for (auto _ : st) {
        DEVICE_T* e = check_device(1, &keys[i], cfg.get(), 4);
        accepted += e != nullptr;
        // Wrapping by comparison works for any number of keys, and cycling through all of them
        // keeps the loop from repeating a single lookup.
        if (++i == keys.size()) i = 0;
    }
    // Every timed call must have returned a device; a single miss marks the whole run as failed.
    if (accepted != static_cast<size_t>(st.iterations()))
        st.SkipWithError("a configured device was not accepted");
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_check_device_configured);

void BM_check_device_recorded_unknown(benchmark::State& st) {
    Cfg cfg = loaded_registry();
    std::vector<DEVICE_T> keys;
    for (int i = 0; i < MAX_UNKNOWN_DEVICE_NUM; ++i) {
        // The 172.16 addresses lie outside the 10.g and 11.g networks of populate, so none of them
        // is a configured device.
        DEVICE_T k = key_of("172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1);
        k.distributed = 2;
        // Recorded once beforehand; the timed calls find them already there.
        add_device(DEVICE_KIND_UNKNOWN_DEVICE, cfg.get(), &k);
        keys.push_back(k);
    }
    size_t i = 0, accepted = 0;
    for (auto _ : st) {
        DEVICE_T* e = check_device(1, &keys[i], cfg.get(), 255);
        accepted += e != nullptr;
        if (++i == keys.size()) i = 0;
    }
    // No call may return a device, and the count must equal the number of keys, which also shows
    // that the adds before the loop were recorded.
    if (accepted != 0 || cfg->num_unknown_device != MAX_UNKNOWN_DEVICE_NUM)
        st.SkipWithError("unknown admitted");
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_check_device_recorded_unknown);

} // namespace

// Exits with 2 outside the sandbox and with 1 when the server, the schema or the rows fail. The
// three steps are chained with || because each needs the one before it.
int main(int argc, char** argv) {
    if (!vk::test::in_sandbox()) {
        std::fprintf(
            stderr, "run inside tests/sandbox/vsandbox: it starts a throwaway PostgreSQL server\n");
        return 2;
    }
    if (!Postgres::instance().start() || !Postgres::instance().load_schema() || !populate())
        return 1;
    // The 7 has to agree with the receiver_id and machine_id rows that populate inserts, and the
    // file must be in place before the first load.
    vk::test::write_file("/home/syslog/config/machine_id.dat", "7 bench\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Postgres::instance().stop();
    return 0;
}
