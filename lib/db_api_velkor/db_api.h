/**
 * @file db_api.h
 * Access to the appliance database: connections with a fixed retry policy
 * and statement execution with reconnection and creation of a missing
 * table.
 *
 * Thread safety: a DB_CONNECT serves one thread at a time; the layer keeps
 * no shared state apart from the process-wide broken-pipe setting. Open a
 * connection per unit of work and close it afterwards.
 *
 * Statement functions return 0 for success, -1 for a failure, -2 when the
 * connection was broken and could not be re-established, -3 when an object
 * does not exist and no table definition was given, and -4 (db_exec_update()
 * only) for any other failure of the statement. Statement values are passed
 * as a count and an array of zero-terminated texts, referred to as $1, $2,
 * ... in the statement (0 and NULL for none); they never become part of the
 * statement text.
 */
#ifndef VELKOR_DB_API_H
#define VELKOR_DB_API_H

#include <libpq-fe.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Where the server is found and where the password setting is read from. */
#define DB_CFG_FILE "/home/syslog/config/db.cfg"
/** Up to three servers and a session requirement. */
#define DB_CLUSTER_CFG_FILE "/home/syslog/config/db_cluster.cfg"
/** The password setting, mode 0600 or stricter. */
#define DB_PASSWORD_FILE "/home/syslog/config/db_password"
#define DB_PASSWORD_FILE_ENV "VELKOR_DB_PASSWORD_FILE" /**< names another password file */
/** Local socket directory, when no server is configured. */
#define DB_SOCKET_DIR "/var/run/postgresql"

/** Longest host text that db_ipv4 holds. */
#define DB_IPV4_MAX_LEN 15

/** One database connection. */
typedef struct db_connect {
    char db_ipv4[DB_IPV4_MAX_LEN + 1]; /**< server host text; empty for a local socket */
    PGconn* db_conn;                   /**< null when there is no connection */
    int max_retry;                     /**< retry limit of the connect loop and statements */
    int no_tuples;                     /**< rows handed to the last row callback, else 0 */
    int error_code;                    /**< last connection status seen on a failure */
} DB_CONNECT;

/** Row callback of db_exec_sql: its result becomes db_exec_sql's result. */
typedef int (*db_get_tuples_func_t)(PGresult* res, int no_tuples, void* para);

/* Time bounds: every statement the library sends ends within a bound and counts as failed
 * after it.
 * - The server ends a statement after DB_STATEMENT_TIMEOUT_MS (120 s) and a wait for a
 *   lock after DB_LOCK_TIMEOUT_MS (30 s): the connect functions set statement_timeout and
 *   lock_timeout on every connection, for the loaders' reads, COPY and every other
 *   statement. The event writers, which must never hold their caller, switch their
 *   connection to DB_BOUND_EVENT (db_set_bound): 2 s and 1 s. Such a statement fails as a
 *   statement on a sound connection ("canceling statement due to statement timeout", "...
 *   lock timeout").
 * - A server that says nothing at all (a stopped process whose host still acknowledges, a
 *   hung machine) is bounded by the client: after the statement bound and
 *   DB_SILENCE_MARGIN_MS (3 s) more without a byte from it, the connection is shut down
 *   ("database server HOST did not answer within N s; connection dropped" on standard
 *   error) and the statement fails as on a broken connection (re-established and retried
 *   as such).
 * - TCP keepalives (after 10 s of silence, 4 probes 5 s apart) and a 30 s TCP user
 *   time-out end a connection whose host is gone or whose network is cut within about
 *   30 s, as a broken connection.
 * Statements a caller runs with libpq on db_conn directly have the server's bounds only. */
/** Server-side bound of a statement on every connection (statement_timeout), ms. */
#define DB_STATEMENT_TIMEOUT_MS 120000
/** Server-side bound of a wait for a lock on every connection (lock_timeout), ms. */
#define DB_LOCK_TIMEOUT_MS 30000
/** statement_timeout of an event write (DB_BOUND_EVENT), ms. */
#define DB_EVENT_STATEMENT_TIMEOUT_MS 2000
/** lock_timeout of an event write (DB_BOUND_EVENT), ms. */
#define DB_EVENT_LOCK_TIMEOUT_MS 1000
/** Silence beyond the statement bound after which the client drops the connection, ms. */
#define DB_SILENCE_MARGIN_MS 3000

/** Statement bounds of a connection (db_set_bound): DB_STATEMENT_TIMEOUT_MS, DB_LOCK_TIMEOUT_MS. */
#define DB_BOUND_DEFAULT 0
/** Statement bounds of an event write: DB_EVENT_STATEMENT_TIMEOUT_MS, DB_EVENT_LOCK_TIMEOUT_MS. */
#define DB_BOUND_EVENT 1

/* Statement functions: 0 success, -1 failure, -2 the connection was broken and could not be
 * re-established, -3 an object does not exist and no table definition was given,
 * -4 (db_exec_update) any other failure of the statement. */

/**
 * Connect to the appliance database (port 5432, database "velkor", user
 * "syslog", the password setting of DB_PASSWORD_FILE or DB_PASSWORD_FILE_ENV).
 *
 * The host is ipv4_addr, else the first word of DB_CFG_FILE, else the local
 * socket directory DB_SOCKET_DIR. Failed attempts are reported on standard
 * error; the password is never printed.
 *
 * @param db
 *   The record to fill; owned by the caller, who calls db_close() in every
 *   case.
 * @param ipv4_addr
 *   The server's host text (at most DB_IPV4_MAX_LEN characters), or null or
 *   "" for the configured one.
 * @param max_retry
 *   Connection attempts; 0 means 3.
 * @return
 *   0 connected; -1 not (including a missing or too open password file and a
 *   host text that is too long).
 */
int db_init(DB_CONNECT* db, const char* ipv4_addr, int max_retry);
/**
 * Connect to the first answering server of a cluster.
 *
 * Replicated servers (a primary and hot standbys): after the host list,
 * DB_CLUSTER_CFG_FILE may hold a blank and a session requirement in libpq's
 * target_session_attrs words: "any" (the default: the first host that
 * accepts), "read-write", "read-only", "primary", "standby",
 * "prefer-standby". A host that does not meet it is passed over like one
 * that refuses (its error line printed) and the first host that meets it is
 * used; "prefer-standby" takes the first host that accepts when no server
 * that answered is a standby. Writers configure "read-write" (or "primary"),
 * readers that can use a standby "prefer-standby" (or "standby"). A
 * connection is re-established (db_reset, the statement functions'
 * reconnects) by libpq trying every listed host again in the listed order
 * (with the requirement, if any), starting with the host first chosen, so
 * after a fail-over it reaches the promoted standby; db_ipv4 then names the
 * host in use. A second word that is not made of letters and '-' (another
 * address, a '#' comment) is ignored with one warning line naming the file.
 *
 * @param db
 *   The record to fill; db_close() it in every case.
 * @param ipv4_addr
 *   The only host to try, when not null (even ""); the file is then not
 *   read. Else the up to three comma-separated hosts of DB_CLUSTER_CFG_FILE
 *   ("127.0.0.1" without the file).
 * @param max_retry
 *   Ignored: the retry limit becomes the number of hosts.
 * @return
 *   0 connected; -1 not, or an unknown session requirement (with a message
 *   naming the file and the word, before any host is tried).
 */
int db_cluster_init(DB_CONNECT* db, const char* ipv4_addr, int max_retry);
/**
 * Connect with an explicit database, user and password.
 *
 * @param db
 *   The record to fill; db_close() it in every case.
 * @param ipv4_addr
 *   The host; null or "" gives "127.0.0.1".
 * @param max_retry
 *   Connection attempts; 0 means 3.
 * @param db_name
 *   The database name (taken as a name, never as a connection string).
 * @param user
 *   The role.
 * @param passwd
 *   The password; never printed or logged.
 * @return
 *   0 connected; -1 not.
 */
int db_init_by_user(DB_CONNECT* db, const char* ipv4_addr, int max_retry, const char* db_name,
                    const char* user, const char* passwd);
/**
 * Open a connection to the primary among the hosts of an open connection: the same
 * parameters (hosts, password or password setting, bounds), with the session requirement
 * "read-write". For a reader on a standby that must see what the primary has.
 *
 * @param primary
 *   The record to fill; db_close() it in every case.
 * @param db
 *   The open connection whose parameters are taken.
 * @return
 *   0 connected (db_ipv4 names the host); -1 not (libpq's error line on standard error).
 */
int db_connect_primary(DB_CONNECT* primary, const DB_CONNECT* db);
/**
 * Re-establish a connection with its original parameters.
 *
 * A connection made by db_init or db_cluster_init reads the password setting
 * again first; when it has changed, a new connection with the new password
 * replaces the old one, so db_conn may then differ: do not keep a copy of
 * db_conn across db_reset or a statement function.
 *
 * @param db
 *   A record filled by one of the init functions.
 * @return
 *   0 when the connection works again, -2 when it is still broken.
 */
int db_reset(DB_CONNECT* db);
/**
 * Choose the time bounds of the statements that follow on a connection (see Time bounds
 * above); they stay in force across db_reset and the statement functions' reconnects.
 *
 * @param db
 *   An open connection.
 * @param bound
 *   DB_BOUND_DEFAULT or DB_BOUND_EVENT.
 * @return
 *   The bound in force before (to restore it), or -1 (no connection, unknown bound).
 */
int db_set_bound(DB_CONNECT* db, int bound);
/**
 * Close the connection, if there is one; db_conn becomes null.
 *
 * @param db
 *   The record; null is accepted.
 */
void db_close(DB_CONNECT* db);

/* The statement functions take the statement's values as trailing arguments: a count and
 * an array of zero-terminated texts referred to as $1, $2, ...; 0 and NULL for none.
 * Values never become part of the statement text. */

/**
 * Run a statement; success is a result status equal to check_code.
 *
 * A broken connection is re-established and the statement retried up to
 * max_retry times. Failures on a sound connection are reported on standard
 * error.
 *
 * @param db
 *   An open connection.
 * @param sql_buff
 *   The statement.
 * @param get_tuples_func
 *   With check_code PGRES_TUPLES_OK: called once with the result, its row
 *   count and para; its result becomes this function's result. May be null.
 * @param check_code
 *   The ExecStatusType that counts as success (e.g. PGRES_COMMAND_OK).
 * @param para
 *   Handed to get_tuples_func.
 * @param n_values
 *   Number of statement values; 0 for none.
 * @param values
 *   The values ($1 ...), or NULL.
 * @return
 *   0, the callback's result, -1 or -3.
 */
int db_exec_sql(DB_CONNECT* db, const char* sql_buff, db_get_tuples_func_t get_tuples_func,
                int check_code, void* para, int n_values, const char* const* values);
/**
 * Run a query and hand over its result, successful or not.
 *
 * @param db
 *   An open connection.
 * @param sql_buff
 *   The query.
 * @param n_values
 *   Number of statement values; 0 for none.
 * @param values
 *   The values ($1 ...), or NULL.
 * @return
 *   The result, never null; owned by the caller, who checks PQresultStatus()
 *   and releases it with PQclear().
 */
PGresult* db_exec_query(DB_CONNECT* db, const char* sql_buff, int n_values,
                        const char* const* values);
/**
 * Bulk-load rows into a table, creating it when it is missing.
 *
 * @param db
 *   An open connection.
 * @param sql_buff
 *   The rows: each ended by a newline, columns separated by form feeds.
 * @param table_name
 *   The table to load.
 * @param table_schema
 *   A statement that creates the table, or null.
 * @return
 *   0, -1, -2 or -3.
 */
int db_exec_copy(DB_CONNECT* db, const char* sql_buff, const char* table_name,
                 const char* table_schema);
/**
 * Run a statement that returns no rows; a missing table is created with
 * table_schema and the statement run once more. Here and in db_exec_copy, a
 * table that another writer creates at the same moment counts as created,
 * and the statement then runs.
 *
 * @param db
 *   An open connection.
 * @param sql_buff
 *   The statement.
 * @param table_schema
 *   A statement that creates the missing table, or null.
 * @param n_values
 *   Number of statement values; 0 for none.
 * @param values
 *   The values ($1 ...), or NULL.
 * @return
 *   0, -1, -2, -3 or -4 (a statement that returns rows counts as -4).
 */
int db_exec_update(DB_CONNECT* db, const char* sql_buff, const char* table_schema, int n_values,
                   const char* const* values);
/**
 * Next value of a sequence.
 *
 * @param db
 *   An open connection.
 * @param seqname
 *   The sequence, passed as a statement value.
 * @return
 *   The next value, or 0 on failure.
 */
unsigned int db_exec_seq(DB_CONNECT* db, const char* seqname);
/**
 * libpq notice processor that discards server notices and warnings
 * (installed on every connection the init functions make).
 *
 * @param arg
 *   Unused.
 * @param message
 *   The notice; discarded.
 */
void defaultNoticeProcessor(void* arg, const char* message);

#ifdef __cplusplus
}
#endif

#endif
