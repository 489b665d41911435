// Waiting for a standby's replay before a reload reads from it.
#include "vk_replay.hpp"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "config_helpers.h"
#include "vk_diag.hpp"
#include "vk_pg_wait.hpp"
#include "vk_raii_pg.hpp"

namespace vk {
namespace {

// Passed: a commit after the stamp's second is replayed; or one of its second is, and all
// the standby has received is replayed too (an earlier commit of the same second alone
// proves nothing while later WAL waits to be applied).
constexpr const char* kReplayQuery =
    "select pg_is_in_recovery(), coalesce(extract(epoch from pg_last_xact_replay_timestamp()) "
    ">= $1::float8 + 1 or (extract(epoch from pg_last_xact_replay_timestamp()) >= $1::float8 "
    "and pg_last_wal_replay_lsn() >= pg_last_wal_receive_lsn()), false)";
constexpr int kReplayPollMs = 100;

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

enum class Replay { NotStandby, Passed, Behind, Unknown };

Replay replay_state(PGconn* c, const std::string& stamp) {
    const char* vals[] = {stamp.c_str()};
    PgResult r(
        pg::exec_bounded(c, kReplayQuery, 1, vals, DB_STATEMENT_TIMEOUT_MS + DB_SILENCE_MARGIN_MS));
    if (r.status() != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) return Replay::Unknown;
    if (PQgetvalue(r.get(), 0, 0)[0] != 't') return Replay::NotStandby;
    return PQgetvalue(r.get(), 0, 1)[0] == 't' ? Replay::Passed : Replay::Behind;
}

} // namespace

StampRead::StampRead(DB_CONNECT* db, int kind) {
    if (db == nullptr || db->db_conn == nullptr || PQstatus(db->db_conn) != CONNECTION_OK) return;
    // The stamp as check_config_time reads it; a missing file announces nothing.
    time_t stamp = 0;
    if (check_config_time(kind, &stamp) == 0 || stamp <= 1) return;
    const std::string text = std::to_string(static_cast<long long>(stamp));
    const double end = now_s() + kReplayWaitSeconds;
    for (;;) {
        Replay st = replay_state(db->db_conn, text);
        if (st != Replay::Behind) return;
        if (now_s() >= end) break;
        // poll, not sleep: the wait is on the clock whatever shortens the sleeps.
        poll(nullptr, 0, kReplayPollMs);
    }
    const char* host = db->db_ipv4[0] ? db->db_ipv4 : "(local socket)";
    DB_CONNECT primary{};
    if (db_connect_primary(&primary, db) != 0) {
        vk::sayf(vk::kSevWarning,
                 "standby %s has not replayed up to the configuration stamp %lld after %d s, and "
                 "no primary answers; reading what the standby has\n",
                 host, static_cast<long long>(stamp), kReplayWaitSeconds);
        return;
    }
    vk::sayf(vk::kSevWarning,
             "standby %s has not replayed up to the configuration stamp %lld after %d s; reading "
             "from the primary %s\n",
             host, static_cast<long long>(stamp), kReplayWaitSeconds, primary.db_ipv4);
    db_ = db;
    standby_ = db->db_conn;
    memcpy(standby_host_, db->db_ipv4, sizeof standby_host_);
    db->db_conn = primary.db_conn;
    memcpy(db->db_ipv4, primary.db_ipv4, sizeof db->db_ipv4);
}

StampRead::~StampRead() {
    if (db_ == nullptr) return;
    // The lent connection may have been re-established meanwhile: what db holds now goes.
    db_close(db_);
    db_->db_conn = standby_;
    memcpy(db_->db_ipv4, standby_host_, sizeof db_->db_ipv4);
}

} // namespace vk
