/* Access to the appliance database: connections with a fixed retry policy and
 * statement execution with reconnection and creation of a missing table. */
#ifndef VELKOR_DB_API_H
#define VELKOR_DB_API_H

#include <libpq-fe.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the server is found and where the password setting is read from. */
#define DB_CFG_FILE "/home/syslog/config/db.cfg"
#define DB_CLUSTER_CFG_FILE "/home/syslog/config/db_cluster.cfg"
#define DB_PASSWORD_FILE "/home/syslog/config/db_password"
#define DB_PASSWORD_FILE_ENV "VELKOR_DB_PASSWORD_FILE"
#define DB_SOCKET_DIR "/var/run/postgresql"

/* Longest host text that db_ipv4 holds. */
#define DB_IPV4_MAX_LEN 15

typedef struct db_connect {
    char db_ipv4[DB_IPV4_MAX_LEN + 1]; /* server host text; empty for a local socket */
    PGconn *db_conn;                  /* null when there is no connection */
    int max_retry;                    /* retry limit of the connect loop and statements */
    int no_tuples;                    /* rows handed to the last row callback, else 0 */
    int error_code;                   /* last connection status seen on a failure */
} DB_CONNECT;

/* Row callback of db_exec_sql: its result becomes db_exec_sql's result. */
typedef int (*db_get_tuples_func_t)(PGresult *res, int no_tuples, void *para);

/* Time bound: the connect functions set TCP keepalives (after 10 s of silence, 4 probes
 * 5 s apart) and a 30 s TCP user time-out, so a statement on a TCP connection whose
 * server stops answering (host gone, network cut) fails within about 30 s, as a broken
 * connection, instead of waiting for ever. A server that answers but is slow to finish a
 * statement is still waited for; local socket connections are not concerned. */

/* Statement functions: 0 success, -1 failure, -2 the connection was broken and could not be
 * re-established, -3 an object does not exist and no table definition was given,
 * -4 (db_exec_update) any other failure of the statement. */

/* Connects to the host ipv4_addr, else the one named in db.cfg, else the local socket
 * directory; max_retry attempts (3 when 0). 0 connected, -1 not. */
int db_init(DB_CONNECT *db, const char *ipv4_addr, int max_retry);
/* Connects to ipv4_addr, else to the first of up to three hosts of db_cluster.cfg that
 * answers ("127.0.0.1" without the file); max_retry becomes the number of hosts.
 *
 * Replicated servers (a primary and hot standbys): after the host list, db_cluster.cfg may
 * hold a blank and a session requirement in libpq's target_session_attrs words: "any"
 * (the default: the first host that accepts), "read-write", "read-only", "primary",
 * "standby", "prefer-standby". A host that does not meet it is passed over like one that
 * refuses (its error line printed) and the first host that meets it is used;
 * "prefer-standby" takes the first host that accepts when no server that answered is a
 * standby. An unknown word gives -1 with a message naming the file and the word. Writers
 * configure "read-write" (or "primary"), readers that can use a standby "prefer-standby"
 * (or "standby"). A connection made with a requirement is re-established (db_reset, the
 * statement functions' reconnects) by libpq trying every listed host again with the same
 * requirement, starting with the host first chosen, so after a fail-over it reaches the
 * promoted standby; db_ipv4 then names the host in use. The file is not read when
 * ipv4_addr is given. */
int db_cluster_init(DB_CONNECT *db, const char *ipv4_addr, int max_retry);
/* Connects with an explicit database, user and password (host "127.0.0.1" by default). */
int db_init_by_user(DB_CONNECT *db, const char *ipv4_addr, int max_retry,
                    const char *db_name, const char *user, const char *passwd);
/* Re-establishes the connection: 0 when it works again, -2 when still broken.
 * A connection made by db_init or db_cluster_init reads the password setting again
 * first; when it has changed, a new connection with the new password replaces the old
 * one, so db_conn may then differ: do not keep a copy of db_conn across db_reset or a
 * statement function. */
int db_reset(DB_CONNECT *db);
/* Closes the connection if there is one; accepts a null db. */
void db_close(DB_CONNECT *db);

/* The statement functions take the statement's values as trailing arguments: a count and
 * an array of zero-terminated texts referred to as $1, $2, ...; 0 and NULL for none.
 * Values never become part of the statement text. */

/* Runs a statement; success is a result status equal to check_code (an ExecStatusType).
 * With PGRES_TUPLES_OK and a callback, the callback's result is returned.
 * 0, the callback's result, -1 or -3. */
int db_exec_sql(DB_CONNECT *db, const char *sql_buff, db_get_tuples_func_t get_tuples_func,
                int check_code, void *para, int n_values, const char *const *values);
/* Runs a query and always returns its result (never null); the caller checks the
 * status and releases it with PQclear. */
PGresult *db_exec_query(DB_CONNECT *db, const char *sql_buff, int n_values,
                        const char *const *values);
/* Bulk-loads rows (newline-ended, columns separated by form feeds) into table_name,
 * creating the table with table_schema when it is missing. 0, -1, -2 or -3. */
int db_exec_copy(DB_CONNECT *db, const char *sql_buff, const char *table_name,
                 const char *table_schema);
/* Runs a statement that returns no rows, creating a missing table with table_schema
 * and retrying once. 0, -1, -2, -3 or -4. Here and in db_exec_copy, a table that another
 * writer creates at the same moment counts as created, and the statement then runs. */
int db_exec_update(DB_CONNECT *db, const char *sql_buff, const char *table_schema,
                   int n_values, const char *const *values);
/* The next value of the sequence seqname, or 0 on failure. */
unsigned int db_exec_seq(DB_CONNECT *db, const char *seqname);
/* Notice processor that discards server notices and warnings. */
void defaultNoticeProcessor(void *arg, const char *message);

#ifdef __cplusplus
}
#endif

#endif
