// db_exec_copy of 100,000 rows against psql's \copy of the same rows into the same kind of
// table, both over the local socket of a throwaway server. Run inside the sandbox:
//   tests/sandbox/vsandbox <build>/bench/bench_db_copy
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db_api.h"
#include "sandbox.hpp"
#include "vk_proc.hpp"

using vk::test::Postgres;

namespace {

constexpr int kRows = 100000;
// psql opens this file itself, since \copy reads on the client side.
constexpr const char* kRowsFile = "/tmp/bench_copy_rows.txt";
constexpr const char* kPassFile = "/tmp/bench_copy_pgpass";
constexpr const char* kTable = "bench_copy";

// The monotonic clock is not set back or forward with the wall clock, so the difference of two
// readings is a true duration.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Starts the server, creates the table and prepares the same rows twice, in memory for
// db_exec_copy and in a file for psql. Any failed check ends the process, so no benchmark runs on
// a partial setup.
struct Setup {
    std::string rows;
    Setup() {
        if (!vk::test::in_sandbox()) {
            fprintf(stderr, "run inside tests/sandbox/vsandbox\n");
            std::exit(2);
        }
        if (!Postgres::instance().start() || !Postgres::instance().load_schema()) std::exit(1);
        bool ok = false;
        // The psql peer logs in as syslog, hence the grant.
        Postgres::instance().psql(
            std::string("CREATE TABLE ") + kTable +
                " (machine_id int4, group_id int4, apply_type int4, msg text);"
                "GRANT ALL ON " +
                kTable + " TO syslog;",
            &ok);
        if (!ok) std::exit(1);
        // The longest row, such as the one for i = 99999, takes 58 bytes, so 64 per row avoids
        // regrowing the string.
        rows.reserve(static_cast<size_t>(kRows) * 64);
        // Fields are separated by form feeds, which the DELIMITER in BM_PsqlCopy must match. Row
        // 12345 holds 12345, 45, 3 and a text starting with Event=22345.
        for (int i = 0; i < kRows; ++i) {
            rows += std::to_string(i);
            rows += '\f';
            rows += std::to_string(i % 100);
            rows += "\f3\fEvent=";
            rows += std::to_string(10000 + i % 50000);
            rows += ": interface eth1 link state changed\n";
        }
        vk::test::write_file(kRowsFile, rows, 0644);
        // The fields are host, port, database, user and password. libpq ignores a password file
        // that group or others can access, hence mode 0600.
        vk::test::write_file(kPassFile, "*:*:*:syslog:" + Postgres::instance().password() + "\n",
                             0600);
    }
};

// The first call does all the work and later ones return the same object. main makes that first
// call, before anything is timed.
Setup& setup() {
    static Setup s;
    return s;
}

// Emptying the table before each copy is what lets check_count expect exactly kRows rows.
bool truncate_table(DB_CONNECT* db) {
    return db_exec_update(db, "TRUNCATE bench_copy", nullptr, 0, nullptr) == 0;
}

// Run once after the loop, so it sees the result of the last copy only. The status is tested first
// because there is a value to read only if the query succeeded.
void check_count(benchmark::State& state, DB_CONNECT* db) {
    PGresult* r = db_exec_query(db, "SELECT count(*) FROM bench_copy", 0, nullptr);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || atoi(PQgetvalue(r, 0, 0)) != kRows)
        state.SkipWithError("row count differs");
    PQclear(r);
}

// The copy alone, on an open connection.
void BM_DbExecCopy(benchmark::State& state) {
    Setup& s = setup();
    DB_CONNECT db;
    if (db_init(&db, nullptr, 1) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        if (!truncate_table(&db)) state.SkipWithError("truncate failed");
        // The clock starts after the truncate, which is therefore not part of the result.
        double t0 = now_s();
        int rc = db_exec_copy(&db, s.rows.c_str(), kTable, nullptr);
        state.SetIterationTime(now_s() - t0);
        if (rc != 0) state.SkipWithError("copy failed");
    }
    check_count(state, &db);
    db_close(&db);
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Connect, copy, close: the same work a psql run does, apart from reading the file.
void BM_DbConnectCopyClose(benchmark::State& state) {
    Setup& s = setup();
    // admin stays open for truncating and counting, outside the timed part; the connection being
    // measured is a separate one.
    DB_CONNECT admin;
    if (db_init(&admin, nullptr, 1) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        if (!truncate_table(&admin)) state.SkipWithError("truncate failed");
        double t0 = now_s();
        DB_CONNECT db;
        int rc = db_init(&db, nullptr, 1);
        if (rc == 0) rc = db_exec_copy(&db, s.rows.c_str(), kTable, nullptr);
        // Closing comes before the second clock reading, as a psql run also includes its
        // disconnect.
        db_close(&db);
        state.SetIterationTime(now_s() - t0);
        if (rc != 0) state.SkipWithError("copy failed");
    }
    check_count(state, &admin);
    db_close(&admin);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PsqlCopy(benchmark::State& state) {
    setup();
    DB_CONNECT admin;
    if (db_init(&admin, nullptr, 1) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    // -X skips the user's psqlrc, which could change behaviour or add time. A host that is a
    // directory path makes libpq use the Unix socket there.
    const std::vector<std::string> argv = {"psql",
                                           "-X",
                                           "-q",
                                           "-v",
                                           "ON_ERROR_STOP=1",
                                           "-h",
                                           DB_SOCKET_DIR,
                                           "-U",
                                           "syslog",
                                           "-d",
                                           "velkor",
                                           "-c",
                                           std::string("\\copy bench_copy FROM '") + kRowsFile +
                                               "' WITH (DELIMITER E'\\f')"};
    vk::RunOptions opt;
    opt.env = {std::string("PGPASSFILE=") + kPassFile};
    for (auto _ : state) {
        if (!truncate_table(&admin)) state.SkipWithError("truncate failed");
        double t0 = now_s();
        // Covers starting the process, connecting, reading the file and copying.
        int rc = vk::run_program(argv, opt);
        state.SetIterationTime(now_s() - t0);
        if (rc != 0) state.SkipWithError("psql failed");
    }
    check_count(state, &admin);
    db_close(&admin);
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Each repetition is a single copy, and the nine results are reported only as aggregates such as
// the median.
BENCHMARK(BM_DbExecCopy)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbConnectCopyClose)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsqlCopy)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

// The server is started by setup and must outlive all benchmarks, so it is stopped last.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Postgres::instance().stop();
    return 0;
}
