// Database access on libpq: connect loop, statement retry and table creation.
#include "db_api.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-events.h>

#include "vk_pg_wait.hpp"
#include "vk_raii_pg.hpp"
#include "vk_secret.hpp"
#include "vk_smallfile.hpp"
#include "vk_diag.hpp"

namespace {

constexpr const char* kFetchAllMsg = "FETCH ALL command didn't return! %s, status code= %d\n";
constexpr const char* kNotExist = "does not exist";
constexpr const char* kPort = "5432";
constexpr const char* kDbName = "velkor";
constexpr const char* kUser = "syslog";
constexpr const char* kConnectTimeout = "5";
// A dead peer (host gone, cable cut) fails a waiting statement within about 30 s:
// data unacknowledged for 30 s ends the connection, and so do 4 unanswered probes
// 5 s apart after 10 s of silence.
constexpr const char* kKeepalives = "1";
constexpr const char* kKeepalivesIdle = "10";
constexpr const char* kKeepalivesInterval = "5";
constexpr const char* kKeepalivesCount = "4";
constexpr const char* kTcpUserTimeoutMs = "30000";
// The server ends a statement that runs, or waits for a lock, longer than this.
#define VK_STR2(x) #x
#define VK_STR(x) VK_STR2(x)
constexpr const char* kServerBounds = "-c statement_timeout=" VK_STR(
    DB_STATEMENT_TIMEOUT_MS) " -c lock_timeout=" VK_STR(DB_LOCK_TIMEOUT_MS);
constexpr const char* kEventBoundsSql = "SET statement_timeout = " VK_STR(
    DB_EVENT_STATEMENT_TIMEOUT_MS) "; SET lock_timeout = " VK_STR(DB_EVENT_LOCK_TIMEOUT_MS);
constexpr const char* kDefaultBoundsSql = "SET statement_timeout = " VK_STR(
    DB_STATEMENT_TIMEOUT_MS) "; SET lock_timeout = " VK_STR(DB_LOCK_TIMEOUT_MS);
#undef VK_STR
#undef VK_STR2
constexpr const char* kDefaultClusterHost = "127.0.0.1";
constexpr const char* kDefaultUserHost = "127.0.0.1";
constexpr int kDefaultRetry = 3;
constexpr unsigned kRetryPauseSeconds = 5;
constexpr size_t kMaxClusterHosts = 3;
// Enough for any first word these files are allowed to hold.
constexpr size_t kCfgReadLimit = 4096;
// Rows are handed to libpq in pieces of this size.
constexpr size_t kCopyChunk = 256 * 1024;

// libpq's words for what a session must be; "any" takes the first host that accepts.
constexpr std::array<const char*, 6> kRequirements = {"any",     "read-write", "read-only",
                                                      "primary", "standby",    "prefer-standby"};
// What a table definition gives when another writer has just created the same table: the
// name taken, or the catalog's unique index when both creations overlapped.
constexpr std::array<const char*, 3> kDuplicateStates = {"42P07", "42710", "23505"};

bool conn_bad(PGconn* c) {
    return c == nullptr || PQstatus(c) == CONNECTION_BAD;
}

bool has_not_exist(PGconn* c) {
    const char* m = PQerrorMessage(c);
    return m && strstr(m, kNotExist) != nullptr;
}

std::string_view first_word(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_first_of(blanks, b);
    return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// A word that can only be meant as a session requirement: letters and '-'.
bool requirement_like(std::string_view w) {
    return std::all_of(w.begin(), w.end(), [](char ch) {
        return ch == '-' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    });
}

// Reads the first word of a configuration file; false when the file cannot be read.
bool read_first_word(const char* path, std::string& word) {
    std::string content;
    if (vk::read_small_file(path, kCfgReadLimit, content) != 0) return false;
    word.assign(first_word(content));
    return true;
}

void too_long(const char* what) {
    vk::sayf(vk::kSevError, "database host %s is longer than %d characters; refused\n", what,
             DB_IPV4_MAX_LEN);
}

// The message names the file, never its content.
bool read_password(std::string& pw) {
    std::string err;
    if (vk::read_secret("database password", DB_PASSWORD_FILE, DB_PASSWORD_FILE_ENV, pw, err) == 0)
        return true;
    vk::sayf(vk::kSevError, "%s\n", err.c_str());
    return false;
}

// Which bound a connection's statements have: the event writers' short one is marked by
// this event procedure's instance data; none is the connection's default.
int bound_events(PGEventId, void*, void*) {
    return 1;
}
char g_event_bound_mark;

int bound_of(PGconn* c) {
    return c != nullptr && PQinstanceData(c, bound_events) == &g_event_bound_mark
               ? DB_BOUND_EVENT
               : DB_BOUND_DEFAULT;
}

void mark_bound(PGconn* c, int bound) {
    PQregisterEventProc(c, bound_events, "velkor statement bound", nullptr);
    PQsetInstanceData(c, bound_events, bound == DB_BOUND_EVENT ? &g_event_bound_mark : nullptr);
}

// How long the client waits for a silent server: past the server's own bound, so a server
// that works always answers first.
int silence_ms(PGconn* c) {
    return (bound_of(c) == DB_BOUND_EVENT ? DB_EVENT_STATEMENT_TIMEOUT_MS
                                          : DB_STATEMENT_TIMEOUT_MS) +
           DB_SILENCE_MARGIN_MS;
}

// Sets the server's bounds of the session to the connection's mark.
bool apply_bound(PGconn* c) {
    vk::PgResult r(
        vk::pg::exec_bounded(c, bound_of(c) == DB_BOUND_EVENT ? kEventBoundsSql : kDefaultBoundsSql,
                             0, nullptr, silence_ms(c)));
    return r.status() == PGRES_COMMAND_OK;
}

PGresult* exec_stmt(PGconn* c, const char* sql, int n_values, const char* const* values) {
    return vk::pg::exec_bounded(c, sql, n_values, values, silence_ms(c));
}

// A statement that unexpectedly started a copy leaves the connection in copy mode;
// end it so that the next statement on the connection works.
void leave_copy_mode(PGconn* c, ExecStatusType st) {
    const int bound = silence_ms(c);
    if (st == PGRES_COPY_IN) {
        PQsetnonblocking(c, 1);
        if (PQputCopyEnd(c, "copy not expected") >= 0) vk::pg::flush_bounded(c, bound);
        PQsetnonblocking(c, 0);
    } else if (st == PGRES_COPY_OUT) {
        char* buf = nullptr;
        for (;;) {
            int got = PQgetCopyData(c, &buf, 1);
            if (buf != nullptr) PQfreemem(buf);
            buf = nullptr;
            if (got == 0 && vk::pg::read_bounded(c, bound)) continue;
            if (got <= 0) break;
        }
    } else {
        return;
    }
    while (PGresult* r = vk::pg::next_result_bounded(c, bound)) PQclear(r);
}

bool bad_values(int n_values, const char* const* values) {
    return n_values < 0 || (n_values > 0 && values == nullptr);
}

// Connect loop common to the connect functions: up to `attempts` tries, no pause.
// The first try is always made, so a negative limit cannot skip connecting.
template <typename MakeConn> int connect_loop(DB_CONNECT* db, int attempts, MakeConn make_conn) {
    int failures = 0;
    do {
        PGconn* c = make_conn(failures);
        if (c == nullptr || PQstatus(c) == CONNECTION_BAD) {
            vk::sayf(vk::kSevError, "%s\n", c ? PQerrorMessage(c) : "out of memory");
            PQfinish(c);
            db->db_conn = nullptr;
            db->error_code = CONNECTION_BAD;
            ++failures;
        } else {
            db->db_conn = c;
        }
    } while (db->db_conn == nullptr && failures < attempts);
    if (db->db_conn == nullptr) return -1;
    PQsetNoticeProcessor(db->db_conn, defaultNoticeProcessor, nullptr);
    return 0;
}

// A connection whose password came from the setting carries this event procedure; its
// instance data marks it, so that a reconnection knows to read the setting again.
int password_setting_events(PGEventId, void*, void*) {
    return 1;
}
char g_password_setting_mark;

void mark_password_setting(PGconn* c) {
    if (PQregisterEventProc(c, password_setting_events, "velkor password setting", nullptr))
        PQsetInstanceData(c, password_setting_events, &g_password_setting_mark);
}

bool uses_password_setting(PGconn* c) {
    return PQinstanceData(c, password_setting_events) == &g_password_setting_mark;
}

// requirement: null, or a target_session_attrs value; host may then be a list "a,b,c".
PGconn* connect_std(const char* host, const std::string& password,
                    const char* requirement = nullptr) {
    const char* keys[] = {"host",
                          "port",
                          "dbname",
                          "user",
                          "password",
                          "connect_timeout",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "options",
                          "target_session_attrs",
                          nullptr};
    const char* vals[] = {host,
                          kPort,
                          kDbName,
                          kUser,
                          password.c_str(),
                          kConnectTimeout,
                          kKeepalives,
                          kKeepalivesIdle,
                          kKeepalivesInterval,
                          kKeepalivesCount,
                          kTcpUserTimeoutMs,
                          kServerBounds,
                          requirement,
                          nullptr};
    return PQconnectdbParams(keys, vals, 0);
}

// A new connection with every parameter of c (hosts and requirement included) but the
// password.
// requirement: when not null, replaces the connection's target_session_attrs.
PGconn* connect_like(PGconn* c, const std::string& password, const char* requirement = nullptr) {
    PQconninfoOption* opts = PQconninfo(c);
    if (opts == nullptr) return nullptr;
    std::vector<const char*> keys, vals;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (strcmp(o->keyword, "password") == 0 || o->val == nullptr) continue;
        if (requirement != nullptr && strcmp(o->keyword, "target_session_attrs") == 0) continue;
        keys.push_back(o->keyword);
        vals.push_back(o->val);
    }
    if (requirement != nullptr) {
        keys.push_back("target_session_attrs");
        vals.push_back(requirement);
    }
    keys.push_back("password");
    vals.push_back(password.c_str());
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    PGconn* fresh = PQconnectdbParams(keys.data(), vals.data(), 0);
    // The option texts hold the old password.
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
        if (strcmp(o->keyword, "password") == 0 && o->val != nullptr)
            explicit_bzero(o->val, strlen(o->val));
    PQconninfoFree(opts);
    return fresh;
}

// A cluster connection may now be on another of its hosts; db_ipv4 names the one in use.
void note_host(DB_CONNECT* db) {
    const char* h = PQhost(db->db_conn);
    if (db->db_ipv4[0] == '\0' || h == nullptr || strlen(h) > DB_IPV4_MAX_LEN) return;
    memset(db->db_ipv4, 0, sizeof db->db_ipv4);
    memcpy(db->db_ipv4, h, strlen(h));
}

// Re-establishes the connection with the same parameters (PQreset); for a cluster
// connection with a session requirement that is every configured host again. A
// connection that took its password from the setting reads the setting first: when it
// has changed, a new connection with the new password replaces the old one (and when
// that fails, the old parameters are tried). 0, or -2 when the connection stays broken.
int reconnect(DB_CONNECT* db) {
    PGconn* c = db->db_conn;
    if (uses_password_setting(c)) {
        std::string pw, err;
        if (vk::read_secret("database password", DB_PASSWORD_FILE, DB_PASSWORD_FILE_ENV, pw, err) ==
            0) {
            const char* old = PQpass(c);
            if (old == nullptr || pw != old) {
                PGconn* fresh = connect_like(c, pw);
                if (fresh != nullptr && PQstatus(fresh) == CONNECTION_OK) {
                    vk::wipe_secret(pw);
                    mark_password_setting(fresh);
                    PQsetNoticeProcessor(fresh, defaultNoticeProcessor, nullptr);
                    mark_bound(fresh, bound_of(c));
                    if (bound_of(fresh) != DB_BOUND_DEFAULT) apply_bound(fresh);
                    PQfinish(c);
                    db->db_conn = fresh;
                    note_host(db);
                    return 0;
                }
                PQfinish(fresh);
            }
        }
        vk::wipe_secret(pw);
    }
    PQreset(c);
    if (PQstatus(c) == CONNECTION_BAD) return -2;
    // A new session starts with the connection's default bound.
    if (bound_of(c) != DB_BOUND_DEFAULT) apply_bound(c);
    note_host(db);
    return 0;
}

// Runs a table definition; a table that another writer created meanwhile counts as made.
bool create_table(PGconn* c, const char* table_schema) {
    vk::PgResult created(exec_stmt(c, table_schema, 0, nullptr));
    if (created.status() == PGRES_COMMAND_OK) return true;
    const char* state = PQresultErrorField(created.get(), PG_DIAG_SQLSTATE);
    if (state == nullptr) return false;
    for (const char* dup : kDuplicateStates)
        if (strcmp(state, dup) == 0) return true;
    return false;
}

// Starts COPY FROM STDIN into the table; the name is quoted as an identifier.
PGresult* start_copy(PGconn* c, const char* table_name) {
    char* ident = PQescapeIdentifier(c, table_name, strlen(table_name));
    if (ident == nullptr) return nullptr;
    std::string sql = "COPY ";
    sql += ident;
    sql += " FROM STDIN WITH (DELIMITER E'\\f')";
    PQfreemem(ident);
    return exec_stmt(c, sql.c_str(), 0, nullptr);
}

// Sends the rows and the end-of-data line and finishes the copy. 0 or -1.
int send_copy(PGconn* c, const char* rows) {
    const int bound = silence_ms(c);
    size_t len = strlen(rows);
    bool ok = true;
    // Without blocking, so that a server that stops reading cannot hold the copy.
    PQsetnonblocking(c, 1);
    for (size_t off = 0; ok && off < len; off += kCopyChunk) {
        size_t n = len - off < kCopyChunk ? len - off : kCopyChunk;
        ok = vk::pg::put_copy_bounded(c, rows + off, static_cast<int>(n), bound);
    }
    // A last row without its newline would run into the end-of-data line.
    if (ok && len > 0 && rows[len - 1] != '\n') ok = vk::pg::put_copy_bounded(c, "\n", 1, bound);
    if (ok) ok = vk::pg::put_copy_bounded(c, "\\.\n", 3, bound);
    int end =
        PQstatus(c) == CONNECTION_BAD ? -1 : PQputCopyEnd(c, ok ? nullptr : "sending rows failed");
    while (end == 0 && vk::pg::flush_bounded(c, bound))
        end = PQputCopyEnd(c, ok ? nullptr : "sending rows failed");
    ok = ok && end == 1 && vk::pg::flush_bounded(c, bound);
    PQsetnonblocking(c, 0);
    bool first = true;
    while (PGresult* r = vk::pg::next_result_bounded(c, bound)) {
        if (first && PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
        first = false;
        PQclear(r);
    }
    return ok && !first ? 0 : -1;
}

bool seq_value(const vk::PgResult& r, unsigned int& v) {
    if (r.status() != PGRES_TUPLES_OK || PQntuples(r.get()) < 1 || PQnfields(r.get()) < 1)
        return false;
    v = static_cast<unsigned int>(strtoull(PQgetvalue(r.get(), 0, 0), nullptr, 10));
    return true;
}

PGresult* seq_query(PGconn* c, const char* seqname) {
    const char* vals[] = {seqname};
    return exec_stmt(c, "SELECT nextval($1)", 1, vals);
}

} // namespace

extern "C" {

void defaultNoticeProcessor(void* arg, const char* message) {
    (void)arg;
    (void)message;
}

int db_init(DB_CONNECT* db, const char* ipv4_addr, int max_retry) {
    if (db == nullptr) return -1;
    *db = DB_CONNECT{};
    std::string host;
    if (ipv4_addr != nullptr && ipv4_addr[0] != '\0') {
        if (strlen(ipv4_addr) > DB_IPV4_MAX_LEN) {
            too_long("argument");
            return -1;
        }
        host = ipv4_addr;
        memcpy(db->db_ipv4, host.data(), host.size());
    } else if (read_first_word(DB_CFG_FILE, host)) {
        if (host.size() > DB_IPV4_MAX_LEN) {
            too_long("in " DB_CFG_FILE);
            return -1;
        }
        memcpy(db->db_ipv4, host.data(), host.size());
    } else {
        // The socket directory does not fit the host field; it is used for libpq only.
        host = DB_SOCKET_DIR;
    }
    db->max_retry = max_retry == 0 ? kDefaultRetry : max_retry;
    std::string password;
    if (!read_password(password)) return -1;
    int rc =
        connect_loop(db, db->max_retry, [&](int) { return connect_std(host.c_str(), password); });
    vk::wipe_secret(password);
    if (rc == 0) mark_password_setting(db->db_conn);
    return rc;
}

int db_cluster_init(DB_CONNECT* db, const char* ipv4_addr, int max_retry) {
    (void)max_retry;
    if (db == nullptr) return -1;
    *db = DB_CONNECT{};
    std::array<std::string, kMaxClusterHosts> hosts;
    size_t n_hosts = 0;
    const char* requirement = nullptr;
    if (ipv4_addr != nullptr) {
        if (strlen(ipv4_addr) > DB_IPV4_MAX_LEN) {
            too_long("argument");
            return -1;
        }
        hosts[n_hosts++] = ipv4_addr;
    } else {
        std::string content;
        std::string word;
        if (vk::read_small_file(DB_CLUSTER_CFG_FILE, kCfgReadLimit, content) == 0) {
            std::string_view first = first_word(content);
            word.assign(first);
            if (!first.empty()) {
                // The optional second word: what the session must be.
                size_t after = static_cast<size_t>(first.data() - content.data()) + first.size();
                std::string_view second = first_word(std::string_view(content).substr(after));
                if (!second.empty()) {
                    auto known = std::find_if(kRequirements.begin(), kRequirements.end(),
                                              [&](const char* r) { return second == r; });
                    if (known == kRequirements.end() && !requirement_like(second)) {
                        // Another address, a comment: not a requirement, and only the
                        // first word holds hosts.
                        vk::sayf(vk::kSevWarning,
                                 "%s: \"%.*s\" after the host list ignored (hosts are the first "
                                 "word, joined by ',')\n",
                                 DB_CLUSTER_CFG_FILE,
                                 static_cast<int>(std::min<size_t>(second.size(), 64)),
                                 second.data());
                    } else if (known == kRequirements.end()) {
                        vk::sayf(vk::kSevError,
                                 "%s: unknown session requirement \"%.*s\" (any, read-write, "
                                 "read-only, primary, standby or prefer-standby)\n",
                                 DB_CLUSTER_CFG_FILE,
                                 static_cast<int>(std::min<size_t>(second.size(), 64)),
                                 second.data());
                        return -1;
                    } else if (known != kRequirements.begin()) {
                        // "any" is the plain order-based choice.
                        requirement = *known;
                    }
                }
            }
        }
        if (word.empty()) word = kDefaultClusterHost;
        std::string_view rest(word);
        while (n_hosts < kMaxClusterHosts && !rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (piece.empty()) continue;
            if (piece.size() > DB_IPV4_MAX_LEN) {
                too_long("in " DB_CLUSTER_CFG_FILE);
                return -1;
            }
            hosts[n_hosts++] = piece;
        }
        if (n_hosts == 0) hosts[n_hosts++] = kDefaultClusterHost;
    }
    db->max_retry = static_cast<int>(n_hosts);
    std::string password;
    if (!read_password(password)) return -1;
    bool answered = false; // some server took the password but did not meet the requirement
    auto try_host = [&](int i, const char* probe_requirement) -> PGconn* {
        const size_t at = static_cast<size_t>(i);
        const std::string& h = hosts[at];
        memset(db->db_ipv4, 0, sizeof db->db_ipv4);
        memcpy(db->db_ipv4, h.data(), h.size());
        // One host at a time, so that each host passed over has its own error line.
        PGconn* probe = connect_std(h.c_str(), password, probe_requirement);
        if (probe == nullptr || PQstatus(probe) == CONNECTION_BAD) {
            if (probe != nullptr && PQconnectionUsedPassword(probe)) answered = true;
            return probe;
        }
        if (n_hosts == 1 && requirement == nullptr) return probe;
        PQfinish(probe);
        // The connection kept lists every host, this one first, so that libpq's reset
        // tries them all again (with the requirement, if any) and follows a fail-over.
        std::string list = h;
        for (size_t k = 1; k < n_hosts; ++k) list += "," + hosts[(at + k) % n_hosts];
        return connect_std(list.c_str(), password, requirement);
    };
    const bool prefer_standby =
        requirement != nullptr && strcmp(requirement, "prefer-standby") == 0;
    int rc = connect_loop(db, db->max_retry, [&](int i) {
        return try_host(i, prefer_standby ? "standby" : requirement);
    });
    // No standby among the servers that answered: the first host that accepts, as libpq
    // itself falls back. Hosts that did not answer are not tried twice for nothing.
    if (rc != 0 && prefer_standby && answered)
        rc = connect_loop(db, db->max_retry, [&](int i) { return try_host(i, "any"); });
    vk::wipe_secret(password);
    if (rc == 0) {
        mark_password_setting(db->db_conn);
        note_host(db);
    }
    return rc;
}

int db_init_by_user(DB_CONNECT* db, const char* ipv4_addr, int max_retry, const char* db_name,
                    const char* user, const char* passwd) {
    if (db == nullptr) return -1;
    *db = DB_CONNECT{};
    const char* host = ipv4_addr != nullptr ? ipv4_addr : kDefaultUserHost;
    if (strlen(host) > DB_IPV4_MAX_LEN) {
        too_long("argument");
        return -1;
    }
    memcpy(db->db_ipv4, host, strlen(host));
    db->max_retry = max_retry == 0 ? kDefaultRetry : max_retry;
    // Unset arguments are left out, so libpq takes its defaults for them.
    const char* keys[12];
    const char* vals[12];
    int n = 0;
    auto add = [&](const char* k, const char* v) {
        if (v == nullptr) return;
        keys[n] = k;
        vals[n++] = v;
    };
    add("host", host);
    add("port", kPort);
    add("dbname", db_name);
    add("user", user);
    add("password", passwd);
    add("keepalives", kKeepalives);
    add("keepalives_idle", kKeepalivesIdle);
    add("keepalives_interval", kKeepalivesInterval);
    add("keepalives_count", kKeepalivesCount);
    add("tcp_user_timeout", kTcpUserTimeoutMs);
    add("options", kServerBounds);
    keys[n] = nullptr;
    vals[n] = nullptr;
    return connect_loop(db, db->max_retry, [&](int) { return PQconnectdbParams(keys, vals, 0); });
}

int db_set_bound(DB_CONNECT* db, int bound) {
    if (db == nullptr || db->db_conn == nullptr ||
        (bound != DB_BOUND_DEFAULT && bound != DB_BOUND_EVENT))
        return -1;
    const int was = bound_of(db->db_conn);
    if (was == bound) return was;
    mark_bound(db->db_conn, bound);
    // A broken connection takes the bound when it is re-established.
    if (!conn_bad(db->db_conn)) apply_bound(db->db_conn);
    return was;
}

int db_connect_primary(DB_CONNECT* primary, const DB_CONNECT* db) {
    if (primary == nullptr || db == nullptr || db->db_conn == nullptr) return -1;
    *primary = DB_CONNECT{};
    PGconn* c = db->db_conn;
    const bool setting = uses_password_setting(c);
    std::string pw;
    if (setting) {
        if (!read_password(pw)) return -1;
    } else if (PQpass(c) != nullptr) {
        pw = PQpass(c);
    }
    PGconn* fresh = connect_like(c, pw, "read-write");
    vk::wipe_secret(pw);
    if (fresh == nullptr || PQstatus(fresh) == CONNECTION_BAD) {
        vk::sayf(vk::kSevError, "%s\n", fresh ? PQerrorMessage(fresh) : "out of memory");
        PQfinish(fresh);
        primary->error_code = CONNECTION_BAD;
        return -1;
    }
    PQsetNoticeProcessor(fresh, defaultNoticeProcessor, nullptr);
    if (setting) mark_password_setting(fresh);
    mark_bound(fresh, bound_of(c));
    if (bound_of(fresh) != DB_BOUND_DEFAULT) apply_bound(fresh);
    primary->db_conn = fresh;
    primary->max_retry = db->max_retry;
    const char* h = PQhost(fresh);
    if (h != nullptr && strlen(h) <= DB_IPV4_MAX_LEN) memcpy(primary->db_ipv4, h, strlen(h));
    return 0;
}

int db_reset(DB_CONNECT* db) {
    if (db == nullptr || db->db_conn == nullptr) return -2;
    return reconnect(db);
}

void db_close(DB_CONNECT* db) {
    if (db == nullptr) return;
    if (db->db_conn != nullptr) PQfinish(db->db_conn);
    db->db_conn = nullptr;
}

int db_exec_sql(DB_CONNECT* db, const char* sql_buff, db_get_tuples_func_t get_tuples_func,
                int check_code, void* para, int n_values, const char* const* values) {
    if (db == nullptr || db->db_conn == nullptr || sql_buff == nullptr ||
        bad_values(n_values, values))
        return -1;
    PGconn* c = db->db_conn;
    int result = -1;
    int failures = 0;
    for (;;) {
        vk::PgResult res(exec_stmt(c, sql_buff, n_values, values));
        ExecStatusType st = res.status();
        if (st == static_cast<ExecStatusType>(check_code)) {
            db->no_tuples = 0;
            result = 0;
            if (check_code == PGRES_TUPLES_OK && get_tuples_func != nullptr) {
                db->no_tuples = PQntuples(res.get());
                result = get_tuples_func(res.get(), db->no_tuples, para);
            }
            break;
        }
        if (conn_bad(c)) {
            db->error_code = CONNECTION_BAD;
            res.reset();
            // Pause and reconnect after every such failure, the last one too, so the
            // connection is sound again for later statements once the server is back.
            sleep(kRetryPauseSeconds);
            reconnect(db);
            c = db->db_conn;
            if (++failures > db->max_retry) {
                result = -1;
                break;
            }
            continue;
        }
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN) {
            leave_copy_mode(c, st);
            result = -1;
            break;
        }
        vk::sayf(vk::kSevError, kFetchAllMsg, PQresultErrorMessage(res.get()),
                 static_cast<int>(st));
        result = has_not_exist(c) ? -3 : -1;
        res.reset();
        leave_copy_mode(c, st);
        break;
    }
    signal(SIGPIPE, SIG_IGN);
    return result;
}

PGresult* db_exec_query(DB_CONNECT* db, const char* sql_buff, int n_values,
                        const char* const* values) {
    if (db == nullptr || db->db_conn == nullptr || sql_buff == nullptr ||
        bad_values(n_values, values))
        return PQmakeEmptyPGresult(nullptr, PGRES_FATAL_ERROR);
    PGconn* c = db->db_conn;
    int failures = 0;
    for (;;) {
        vk::PgResult res(exec_stmt(c, sql_buff, n_values, values));
        if (!res) res.reset(PQmakeEmptyPGresult(c, PGRES_FATAL_ERROR));
        ExecStatusType st = res.status();
        if (st == PGRES_TUPLES_OK) return res.release();
        db->error_code = PQstatus(c);
        if (conn_bad(c)) {
            sleep(kRetryPauseSeconds);
            // The failed result stays valid without its connection.
            reconnect(db);
            c = db->db_conn;
            if (++failures > db->max_retry) return res.release();
            continue;
        }
        vk::sayf(vk::kSevError, kFetchAllMsg, PQresultErrorMessage(res.get()),
                 static_cast<int>(st));
        leave_copy_mode(c, st);
        return res.release();
    }
}

int db_exec_copy(DB_CONNECT* db, const char* sql_buff, const char* table_name,
                 const char* table_schema) {
    if (db == nullptr || db->db_conn == nullptr || sql_buff == nullptr || table_name == nullptr)
        return -1;
    PGconn* c = db->db_conn;
    int restarts = 0;
    for (;;) {
        vk::PgResult res(start_copy(c, table_name));
        if (res.status() == PGRES_COPY_IN) break;
        res.reset();
        if (conn_bad(c) && restarts <= db->max_retry) {
            if (db_reset(db) == -2) return -2;
            c = db->db_conn;
            ++restarts;
            continue;
        }
        if (!conn_bad(c) && has_not_exist(c)) {
            if (table_schema == nullptr) return -3;
            if (!create_table(c, table_schema)) return -1;
            vk::PgResult again(start_copy(c, table_name));
            if (again.status() != PGRES_COPY_IN) return -1;
            break;
        }
        return -1;
    }
    return send_copy(c, sql_buff);
}

int db_exec_update(DB_CONNECT* db, const char* sql_buff, const char* table_schema, int n_values,
                   const char* const* values) {
    if (db == nullptr || db->db_conn == nullptr || sql_buff == nullptr ||
        bad_values(n_values, values))
        return -1;
    PGconn* c = db->db_conn;
    vk::PgResult res(exec_stmt(c, sql_buff, n_values, values));
    if (res.status() == PGRES_COMMAND_OK) return 0;
    leave_copy_mode(c, res.status());
    res.reset();
    if (conn_bad(c)) {
        if (db_reset(db) == -2) return -2;
        c = db->db_conn;
        res.reset(exec_stmt(c, sql_buff, n_values, values));
        if (res.status() == PGRES_COMMAND_OK) return 0;
        leave_copy_mode(c, res.status());
        res.reset();
    }
    if (!conn_bad(c) && has_not_exist(c)) {
        if (table_schema == nullptr) return -3;
        if (!create_table(c, table_schema)) return -1;
        vk::PgResult again(exec_stmt(c, sql_buff, n_values, values));
        if (again.status() == PGRES_COMMAND_OK) return 0;
        leave_copy_mode(c, again.status());
        return -1;
    }
    return -4;
}

unsigned int db_exec_seq(DB_CONNECT* db, const char* seqname) {
    if (db == nullptr || db->db_conn == nullptr || seqname == nullptr) return 0;
    PGconn* c = db->db_conn;
    unsigned int v = 0;
    // Bounded, so that a server that keeps dropping the connection cannot hold us forever.
    for (int resets = 0; resets <= db->max_retry; ++resets) {
        vk::PgResult res(seq_query(c, seqname));
        if (seq_value(res, v)) return v;
        res.reset();
        if (!conn_bad(c)) {
            vk::PgResult again(seq_query(c, seqname));
            return seq_value(again, v) ? v : 0;
        }
        if (db_reset(db) == -2) return 0;
        c = db->db_conn;
    }
    return 0;
}

} // extern "C"
