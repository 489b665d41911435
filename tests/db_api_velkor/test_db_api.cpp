// Connections and statements against the sandbox's PostgreSQL server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"

using vk::test::Postgres;
using vk::test::write_file;

namespace {

// Counts occurrences of needle in hay. The search resumes one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// One text field of a query run on the connection under test.
std::string query1(DB_CONNECT* db, const char* sql) {
    PGresult* r = PQexec(db->db_conn, sql);
    std::string v;
    // Zero rows and a NULL field both come back as "", which is how a socket connection shows its
    // absent client address. A statement that did not return rows gives "error: ..." instead, so a
    // failed query cannot pass for an expected empty value.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
        v = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) != PGRES_TUPLES_OK)
        v = "error: " + std::string(PQresultErrorMessage(r));
    // PQgetvalue and PQresultErrorMessage point into the result, so their text has been copied
    // into v before the result is freed.
    PQclear(r);
    return v;
}

// Base of the tests here. A test may stop the server or set the password variable and then leave
// early on a failed ASSERT, so SetUp puts both right before the next test runs.
class DbTest : public vk::test::DbFixture {
protected:
    void SetUp() override {
        // The server must be up before the base set-up runs; a test that stopped it may have ended
        // without starting it again.
        if (!Postgres::instance().running()) { ASSERT_TRUE(Postgres::instance().start()); }
        vk::test::DbFixture::SetUp();
        // The environment belongs to the whole process, so a value set by an earlier test would
        // otherwise redirect the password file of this one.
        unsetenv(DB_PASSWORD_FILE_ENV);
    }
};

// ---- connect functions ----

TEST_F(DbTest, ConnectLoopWithServerDownCountsAttempts) {
    Postgres::instance().stop();
    // A limit of 0 stands for the default: three attempts are made and 3 is what the record keeps.
    // A limit of -1 is kept as given, although one attempt is made.
    struct Case {
        int max_retry;
        int attempts;
        int stored; // max_retry kept in db
    };
    // A negative limit still makes the one attempt.
    for (Case c : {Case{0, 3, 3}, Case{1, 1, 1}, Case{2, 2, 2}, Case{-1, 1, -1}}) {
        SCOPED_TRACE(c.max_retry);
        DB_CONNECT db;
        // The record is filled with a non-zero pattern, so the fields checked below hold their
        // expected values only if db_init wrote them, even though it fails.
        memset(&db, 0x5a, sizeof db);
        testing::internal::CaptureStderr();
        int rc = db_init(&db, nullptr, c.max_retry);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(db.db_conn, nullptr);
        EXPECT_EQ(db.error_code, 1);
        EXPECT_EQ(db.max_retry, c.stored);
        EXPECT_EQ(db.no_tuples, 0);
        EXPECT_STREQ(db.db_ipv4, "");
        // One libpq error text per failed attempt, through the socket directory.
        EXPECT_EQ(count_of(err, "connection to server"), c.attempts) << err;
        // The directory must appear once per attempt as well, which shows that none of the
        // attempts went to a network address instead.
        EXPECT_EQ(count_of(err, DB_SOCKET_DIR), c.attempts) << err;
    }
    ASSERT_TRUE(Postgres::instance().start());
    DB_CONNECT db;
    ASSERT_EQ(db_init(&db, nullptr, -1), 0);
    EXPECT_EQ(PQstatus(db.db_conn), CONNECTION_OK);
    db_close(&db);
}

TEST_F(DbTest, HostFromArgumentConfigFileOrSocket) {
    struct Case {
        const char* name;
        const char* db_cfg; // null: no file
        const char* arg;
        const char* db_ipv4;
        bool over_tcp;
    };
    const Case cases[] = {
        {"file missing: socket directory", nullptr, nullptr, "", false},
        {"file empty: libpq's own socket", "", nullptr, "", false},
        {"first word of the file", "  127.0.0.1 other words\nsecond line\n", nullptr, "127.0.0.1",
         true},
        {"argument wins over the file", "127.0.0.9\n", "127.0.0.1", "127.0.0.1", true},
        {"empty argument reads the file", "127.0.0.1", "", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file left by the previous row has to go first, or the row without a file would read
        // it.
        unlink(DB_CFG_FILE);
        if (c.db_cfg) write_file(DB_CFG_FILE, c.db_cfg);
        DB_CONNECT db;
        ASSERT_EQ(db_init(&db, c.arg, 1), 0);
        EXPECT_STREQ(db.db_ipv4, c.db_ipv4);
        EXPECT_EQ(db.max_retry, 1);
        // A socket connection has no client address.
        EXPECT_EQ(query1(&db, "SELECT inet_client_addr()"), c.over_tcp ? "127.0.0.1" : "");
        // For a connection through a Unix socket PQhost returns the directory of the socket, so
        // the missing file and the empty file must both end at the same place.
        if (!c.over_tcp) { EXPECT_STREQ(PQhost(db.db_conn), DB_SOCKET_DIR); }
        EXPECT_EQ(query1(&db, "SELECT current_user || '@' || current_database()"), "syslog@velkor");
        db_close(&db);
        EXPECT_EQ(db.db_conn, nullptr);
    }
}

TEST_F(DbTest, OverlongHostTextIsRefusedNotCut) {
    // "127.0.0.1" followed by more digits: cut to 15 it would still name a host.
    const char* longer = "127.0.0.1000000";    // 15: allowed length
    const char* overlong = "127.000.000.0012"; // 16
    ASSERT_EQ(strlen(longer), 15u);
    ASSERT_EQ(strlen(overlong), 16u);
    struct Case {
        const char* name;
        // db_init and db_cluster_init have the same signature, so one table can drive both through
        // this pointer.
        int (*fn)(DB_CONNECT*, const char*, int);
        const char* file;
        const char* content;
        const char* arg;
    };
    // The cluster entry row lists a host that answers before the overlong one. It must still fail
    // without a connection attempt, so the whole list is checked before its first host is tried.
    const Case cases[] = {
        {"db_init argument", db_init, nullptr, nullptr, overlong},
        {"db_init file", db_init, DB_CFG_FILE, overlong, nullptr},
        {"cluster argument", db_cluster_init, nullptr, nullptr, overlong},
        {"cluster entry", db_cluster_init, DB_CLUSTER_CFG_FILE, "127.0.0.1,127.000.000.0012",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both configuration files are cleared, so the overlong text can come only from the source
        // that the row names.
        unlink(DB_CFG_FILE);
        unlink(DB_CLUSTER_CFG_FILE);
        if (c.file) write_file(c.file, c.content);
        DB_CONNECT db;
        testing::internal::CaptureStderr();
        int rc = c.fn(&db, c.arg, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(db.db_conn, nullptr);
        EXPECT_NE(err.find("longer than 15 characters"), std::string::npos) << err;
        // Refused before any connection attempt.
        EXPECT_EQ(err.find("connection to server"), std::string::npos) << err;
    }
    DB_CONNECT db;
    EXPECT_EQ(db_init_by_user(&db, overlong, 1, "velkor", "syslog", "x"), -1);
    // 15 characters are accepted and tried as they stand.
    testing::internal::CaptureStderr();
    // This fails too, but at the connection and not at the length check: the message about the
    // length must be absent.
    EXPECT_EQ(db_init(&db, longer, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("longer than"), std::string::npos) << err;
    // The record keeps the full 15 characters, so db_ipv4 needs room for those and the terminator.
    EXPECT_STREQ(db.db_ipv4, longer);
}

TEST_F(DbTest, ClusterTakesFirstAnsweringHostOfAtMostThree) {
    ASSERT_TRUE(Postgres::instance().add_listen_address("127.0.0.2"));
    struct Case {
        const char* name;
        const char* content; // null: no file
        int rc;
        const char* db_ipv4;
        int max_retry;
        std::vector<std::string> tried_and_refused;
    };
    const Case cases[] = {
        {"first refuses, second answers",
         "127.0.0.3,127.0.0.2\n",
         0,
         "127.0.0.2",
         2,
         {"127.0.0.3"}},
        {"fourth host never tried",
         "127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.2",
         -1,
         "127.0.0.5",
         3,
         {"127.0.0.3", "127.0.0.4", "127.0.0.5"}},
        {"file missing", nullptr, 0, "127.0.0.1", 1, {}},
        {"file without a word", "  \n", 0, "127.0.0.1", 1, {}},
        {"empty pieces skipped", ",127.0.0.2,", 0, "127.0.0.2", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(DB_CLUSTER_CFG_FILE);
        if (c.content) write_file(DB_CLUSTER_CFG_FILE, c.content);
        DB_CONNECT db;
        testing::internal::CaptureStderr();
        // The limit of 99 is not what the record keeps. max_retry ends as 2 for the list of two
        // hosts, 3 for the list of four, and 1 where a single host is left.
        int rc = db_cluster_init(&db, nullptr, 99);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, c.rc) << err;
        EXPECT_STREQ(db.db_ipv4, c.db_ipv4);
        EXPECT_EQ(db.max_retry, c.max_retry);
        EXPECT_EQ(count_of(err, "connection to server"),
                  static_cast<int>(c.tried_and_refused.size()))
            << err;
        size_t last = 0;
        for (const std::string& h : c.tried_and_refused) {
            // libpq puts the host in double quotes in its error text. Searching with the quotes
            // keeps one address from matching inside a longer one, and the growing positions prove
            // the order of the attempts.
            size_t p = err.find("\"" + h + "\"");
            ASSERT_NE(p, std::string::npos) << h << " in " << err;
            EXPECT_GE(p, last) << "hosts are tried in order";
            last = p;
        }
        EXPECT_EQ(err.find("\"127.0.0.2\""), std::string::npos) << err;
        if (rc == 0) {
            EXPECT_EQ(query1(&db, "SELECT host(inet_server_addr())"), c.db_ipv4);
            // error_code stays 1 when an earlier host refused, even though a later one answered.
            // Success has to be read from the return value, not from this field.
            EXPECT_EQ(db.error_code, c.tried_and_refused.empty() ? 0 : 1);
        }
        // This also runs after the row that returned -1, so db_close has to accept a record whose
        // connection failed.
        db_close(&db);
    }
    // A given argument, even empty, is the only host.
    write_file(DB_CLUSTER_CFG_FILE, "127.0.0.3");
    DB_CONNECT db;
    // The file names a host that refuses, so success shows that it was not read. This differs from
    // db_init, where an empty argument falls back to the configuration file.
    ASSERT_EQ(db_cluster_init(&db, "", 0), 0);
    EXPECT_EQ(db.max_retry, 1);
    EXPECT_STREQ(db.db_ipv4, "");
    db_close(&db);
    ASSERT_EQ(db_cluster_init(&db, "127.0.0.2", 0), 0);
    EXPECT_STREQ(db.db_ipv4, "127.0.0.2");
    db_close(&db);
}

TEST_F(DbTest, PasswordSettingMustBeAPrivateNonEmptyFile) {
    const std::string pw = Postgres::instance().password();
    const std::string alt = "/home/syslog/other/pw";
    struct Case {
        const char* name;
        bool write;
        std::string content;
        mode_t mode;
        const char* env;    // null: default file
        const char* expect; // piece of the message
    };
    // The second row holds a lone newline and counts as empty, because the line ending is not part
    // of the password. The two readable rows hold the right password, so it is the mode alone that
    // gets them refused: one group bit or one bit for others is enough.
    const Case cases[] = {
        {"missing", false, "", 0600, nullptr, "missing"},
        {"empty", true, "\n", 0600, nullptr, "empty"},
        {"group-readable", true, pw + "\n", 0640, nullptr, "group or others"},
        {"world-readable", true, pw + "\n", 0604, nullptr, "group or others"},
        {"file named by the variable missing", false, "", 0600, "/home/syslog/other/pw", "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(DB_PASSWORD_FILE);
        unlink(alt.c_str());
        if (c.env)
            setenv(DB_PASSWORD_FILE_ENV, c.env, 1);
        else
            unsetenv(DB_PASSWORD_FILE_ENV);
        // The path that the message must name: the file from the variable if it is set, otherwise
        // the default one.
        const std::string file = c.env ? c.env : DB_PASSWORD_FILE;
        if (c.write) write_file(file, c.content, c.mode);
        // Both ways to connect must refuse alike, and before they contact the server, so the error
        // text holds no libpq connection message.
        for (auto fn : {db_init, db_cluster_init}) {
            DB_CONNECT db;
            testing::internal::CaptureStderr();
            int rc = fn(&db, "127.0.0.1", 1);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(db.db_conn, nullptr);
            EXPECT_NE(err.find(file), std::string::npos) << err;
            EXPECT_NE(err.find(c.expect), std::string::npos) << err;
            EXPECT_EQ(err.find(pw), std::string::npos) << "password shown: " << err;
            EXPECT_EQ(err.find("connection to server"), std::string::npos) << err;
        }
    }
    // The variable may name another file; the default file is then not read.
    write_file(alt, pw + "\r\n", 0600);
    // The default file now holds a wrong password, so the connection below can succeed only with
    // the one from alt. That one ends in a carriage return and a newline, and both must be
    // stripped for it to match.
    write_file(DB_PASSWORD_FILE, "wrong1\n", 0600);
    setenv(DB_PASSWORD_FILE_ENV, alt.c_str(), 1);
    DB_CONNECT db;
    ASSERT_EQ(db_init(&db, "127.0.0.1", 1), 0);
    db_close(&db);
    // A wrong password fails at the server; neither it nor the right one is shown.
    unsetenv(DB_PASSWORD_FILE_ENV);
    testing::internal::CaptureStderr();
    // A rejected password is retried like any other failed attempt: a limit of 2 gives two
    // authentication errors.
    EXPECT_EQ(db_init(&db, "127.0.0.1", 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "password authentication failed"), 2) << err;
    EXPECT_EQ(err.find("wrong1"), std::string::npos);
    EXPECT_EQ(err.find(pw), std::string::npos);
    // The file outlives this test, so the right password is put back for those that follow.
    Postgres::instance().write_password_file();
}

TEST_F(DbTest, ConnectByUser) {
    const std::string pw = Postgres::instance().password();
    unlink(DB_PASSWORD_FILE); // not needed here
    DB_CONNECT db;
    ASSERT_EQ(db_init_by_user(&db, nullptr, 0, "velkor", "syslog", pw.c_str()), 0);
    EXPECT_STREQ(db.db_ipv4, "127.0.0.1");
    EXPECT_EQ(db.max_retry, 3);
    EXPECT_EQ(query1(&db, "SELECT current_user"), "syslog");
    db_close(&db);
    // A database name is a name, not a connection string to expand.
    testing::internal::CaptureStderr();
    // libpq can expand a database name that contains "=" as a connection string, and this one
    // would then reach velkor. It must fail instead, with the whole text reported as the name.
    EXPECT_EQ(db_init_by_user(&db, nullptr, 1, "dbname=velkor", "syslog", pw.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dbname=velkor"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_init_by_user(&db, nullptr, 2, "velkor", "syslog", "bad"), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "password authentication failed"), 2) << err;
    EXPECT_EQ(db.error_code, 1);
}

TEST_F(DbTest, CloseAcceptsNullAndRepeats) {
    db_close(nullptr);
    ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
    db_close(&db_);
    EXPECT_EQ(db_.db_conn, nullptr);
    // The first close set db_conn to null, which leaves nothing for the second one to release.
    db_close(&db_);
    // Closed and filled again.
    ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
    EXPECT_EQ(db_reset(&db_), 0);
    EXPECT_EQ(query1(&db_, "SELECT 1"), "1");
}

// ---- statements ----

class StmtTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
        // Tables are made outside the connection under test, hence the GRANT to syslog, the user
        // that db_ runs as. t_made is dropped but not created, because tests use it as the missing
        // table. The doubled quotes in "We""ird" stand for one quote inside the name.
        std::string out = Postgres::instance().psql(
            "SET client_min_messages = warning;"
            "DROP TABLE IF EXISTS t_two, t_vals, t_made, \"We\"\"ird\" CASCADE;"
            "DROP SEQUENCE IF EXISTS t_seq;"
            "CREATE TABLE t_two (id int4, name text);"
            "CREATE TABLE t_vals (id int4, v text);"
            "CREATE TABLE \"We\"\"ird\" (id int4, name text);"
            "CREATE SEQUENCE t_seq;"
            "GRANT ALL ON t_two, t_vals, \"We\"\"ird\", t_seq TO syslog;");
        // DROP ... IF EXISTS raises a notice for an absent object. With the level set to warning
        // such notices are not sent, so any output left here means that the set-up failed.
        ASSERT_EQ(out, "");
    }
    // Reads a table without using db_, so a row seen here was really committed. Fields are joined
    // by "|" and rows by a newline. The table name goes into the SQL as it stands, so a name with
    // special characters must arrive already quoted.
    std::string rows(const char* table) {
        return Postgres::instance().psql(std::string("SELECT id, name FROM ") + table +
                                         " ORDER BY id");
    }
};

// What the callback saw. The counts start at -1, so a callback that did not run differs from one
// that was given zero rows.
struct CbSeen {
    int calls = 0;
    int no_tuples = -1;
    int ntuples = -1;
    std::string last;
};

// Callback for db_exec_sql; para must point to a CbSeen. It reads the first field of the last row,
// so the result needs at least one row. The 42 is a value that db_exec_sql does not produce
// itself, so seeing it returned proves that the callback's result is passed through.
int remember_rows(PGresult* res, int no_tuples, void* para) {
    auto* s = static_cast<CbSeen*>(para);
    ++s->calls;
    s->no_tuples = no_tuples;
    s->ntuples = PQntuples(res);
    s->last = PQgetvalue(res, PQntuples(res) - 1, 0);
    return 42;
}

TEST_F(StmtTest, ExecSqlCallsBackWithRowsAndMapsFailures) {
    CbSeen seen;
    EXPECT_EQ(db_exec_sql(&db_, "SELECT g FROM generate_series(1, 7) g", remember_rows,
                          PGRES_TUPLES_OK, &seen, 0, nullptr),
              42);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.no_tuples, 7);
    EXPECT_EQ(seen.ntuples, 7);
    EXPECT_EQ(seen.last, "7");
    EXPECT_EQ(db_.no_tuples, 7);

    // Success without a callback, and a command: 0 and no rows counted.
    EXPECT_EQ(db_exec_sql(&db_, "SELECT 1", nullptr, PGRES_TUPLES_OK, nullptr, 0, nullptr), 0);
    EXPECT_EQ(db_.no_tuples, 0);
    // A stale count is planted here, so the 0 checked afterwards must have been written by the
    // command.
    db_.no_tuples = 7;
    EXPECT_EQ(db_exec_sql(&db_, "INSERT INTO t_two VALUES (1, 'a')", remember_rows,
                          PGRES_COMMAND_OK, &seen, 0, nullptr),
              0);
    EXPECT_EQ(db_.no_tuples, 0);
    EXPECT_EQ(seen.calls, 1);

    struct Case {
        const char* sql;
        int check;
        int rc;
        bool message;
    };
    // A missing table gives -3, the other failures -1. A statement that succeeds with a status
    // other than the one asked for also gives -1, but prints nothing. The COPY row leaves the
    // connection waiting for data, and that state has to be ended before the next query can run.
    const Case cases[] = {
        {"SELEC 1", PGRES_TUPLES_OK, -1, true},
        {"SELECT * FROM t_absent", PGRES_TUPLES_OK, -3, true},
        {"SELECT 1", PGRES_COMMAND_OK, -1, false}, // success of another kind
        {"INSERT INTO t_two VALUES (2, 'b')", PGRES_TUPLES_OK, -1, false},
        {"COPY t_two FROM STDIN", PGRES_COMMAND_OK, -1, false}, // unexpected copy mode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        testing::internal::CaptureStderr();
        int rc = db_exec_sql(&db_, c.sql, remember_rows, c.check, &seen, 0, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        if (c.message) {
            // rfind with position 0 matches only at the very start, so nothing may be printed
            // before this text. The 7 in the next check is the number of PGRES_FATAL_ERROR.
            EXPECT_EQ(err.rfind("FETCH ALL command didn't return! ERROR:  ", 0), 0u) << err;
            EXPECT_NE(err.find(", status code= 7\n"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // The connection stays usable after each failure.
        EXPECT_EQ(query1(&db_, "SELECT 'ok'"), "ok");
    }
    EXPECT_EQ(seen.calls, 1);
    // Row 2 is there although its INSERT returned -1: the status is compared after the server has
    // carried out the statement, so this -1 does not mean that nothing was changed.
    EXPECT_EQ(rows("t_two"), "1|a\n2|b");
}

TEST_F(StmtTest, ExecQueryAlwaysReturnsAResult) {
    PGresult* r = db_exec_query(&db_, "SELECT g FROM generate_series(1, 3) g", 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    EXPECT_EQ(PQntuples(r), 3);
    PQclear(r);

    // error_code describes the connection, not the statement. A planted 5 must go back to 0 even
    // though the query below fails.
    db_.error_code = 5;
    testing::internal::CaptureStderr();
    r = db_exec_query(&db_, "SELECT * FROM t_absent", 0, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
    EXPECT_EQ(db_.error_code, 0); // a sound connection
    EXPECT_NE(
        err.find("FETCH ALL command didn't return! ERROR:  relation \"t_absent\" does not exist"),
        std::string::npos)
        << err;
    PQclear(r);

    // A command is not a query.
    testing::internal::CaptureStderr();
    r = db_exec_query(&db_, "INSERT INTO t_two VALUES (1, 'a')", 0, nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
    // Status 1 is PGRES_COMMAND_OK. The message is printed because no rows came back, while the
    // caller still receives the successful result.
    EXPECT_NE(err.find("status code= 1"), std::string::npos) << err;
    PQclear(r);

    // A zeroed record has no connection. The caller still gets a result with an error status, so
    // it can check and clear it in the usual way without a test for null.
    DB_CONNECT none{};
    r = db_exec_query(&none, "SELECT 1", 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
    PQclear(r);
}

TEST_F(StmtTest, ExecUpdateCodesAndTableCreation) {
    const char* schema = "CREATE TABLE t_made (id int4, name text)";
    struct Case {
        const char* name;
        const char* sql;
        const char* schema;
        int rc;
    };
    // Order matters, since later rows use what earlier ones leave behind: t_made is missing until
    // the sixth row creates it, and the seventh finds it there. A failed statement gives -4, a
    // missing table without a definition -3, and a failure while creating the table or repeating
    // the statement -1.
    const Case cases[] = {
        {"plain insert", "INSERT INTO t_two VALUES (1, 'a')", nullptr, 0},
        {"syntax error", "INSERT INTO t_two VALUE (2, 'b')", nullptr, -4},
        {"rows are not a command", "SELECT 1", nullptr, -4},
        {"missing table, no definition", "INSERT INTO t_made VALUES (1, 'x')", nullptr, -3},
        {"missing table, failing definition", "INSERT INTO t_made VALUES (1, 'x')",
         "CREATE TABL t_made ()", -1},
        {"missing table created and insert repeated", "INSERT INTO t_made VALUES (1, 'x')", schema,
         0},
        {"table now there", "INSERT INTO t_made VALUES (2, 'y')", schema, 0},
        {"created, statement still failing", "INSERT INTO t_absent2 VALUES (1)",
         "CREATE TABLE t_absent3 (id int4)", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db_exec_update(&db_, c.sql, c.schema, 0, nullptr), c.rc);
        EXPECT_EQ(query1(&db_, "SELECT 'ok'"), "ok");
    }
    EXPECT_EQ(rows("t_two"), "1|a");
    EXPECT_EQ(rows("t_made"), "1|x\n2|y");
    // The last row's definition creates t_absent3 even though its INSERT then fails, and SetUp
    // does not drop that table.
    Postgres::instance().psql("DROP TABLE IF EXISTS t_absent3");
    // The same syntax error through db_exec_sql: the message and -1.
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_exec_sql(&db_, "INSERT INTO t_two VALUE (2, 'b')", nullptr, PGRES_COMMAND_OK,
                          nullptr, 0, nullptr),
              -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("FETCH ALL command didn't return!"),
              std::string::npos);
}

TEST_F(StmtTest, ValuesAreStoredExactlyAndNeverParsed) {
    // Texts that would change meaning if they were pasted into SQL or used as a format. They must
    // all differ, because the lookup by value below expects exactly one row for each.
    const std::vector<std::string> texts = {
        "it's \"quoted\"",          "back\\slash \\' \\\\", "$1 and $2", "%s %n %d%%",
        "'); DROP TABLE t_two; --", "line\nbreak\ttab",     "",
    };
    int id = 0;
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        ++id;
        std::string ids = std::to_string(id);
        // Both values are passed as text and the server converts the id to int4. The array holds
        // pointers into ids and t, which outlive the calls. The later lookup by id reuses it with
        // a count of 1, so the text is then left out.
        const char* v[] = {ids.c_str(), t.c_str()};
        ASSERT_EQ(db_exec_update(&db_, "INSERT INTO t_vals (id, v) VALUES ($1, $2)", nullptr, 2, v),
                  0);
        // Read back by value, through both query paths.
        const char* q[] = {t.c_str()};
        PGresult* r = db_exec_query(&db_, "SELECT id, v FROM t_vals WHERE v = $1", 1, q);
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
        ASSERT_EQ(PQntuples(r), 1);
        EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), ids);
        EXPECT_EQ(std::string(PQgetvalue(r, 0, 1)), t);
        PQclear(r);
        CbSeen seen;
        EXPECT_EQ(db_exec_sql(&db_, "SELECT v FROM t_vals WHERE id = $1", remember_rows,
                              PGRES_TUPLES_OK, &seen, 1, v),
                  42);
        EXPECT_EQ(seen.last, t);
    }
    // A count of 0, and not an error text, shows that t_two still exists: the DROP TABLE in one of
    // the values was stored and not run.
    EXPECT_EQ(query1(&db_, "SELECT count(*) FROM t_two"), "0");
    // A value in a statement with a missing table: created and retried with the value.
    const char* v[] = {"o'k $1"};
    EXPECT_EQ(db_exec_update(&db_, "INSERT INTO t_made (id, name) VALUES (1, $1)",
                             "CREATE TABLE t_made (id int4, name text)", 1, v),
              0);
    EXPECT_EQ(rows("t_made"), "1|o'k $1");
    // A count without values is refused.
    EXPECT_EQ(db_exec_update(&db_, "SELECT $1", nullptr, 1, nullptr), -1);
}

TEST_F(StmtTest, CopyLoadsFormFeedRows) {
    EXPECT_EQ(db_exec_copy(&db_, "1\fa\n2\fb\n", "t_two", nullptr), 0);
    EXPECT_EQ(rows("t_two"), "1|a\n2|b");
    // The name is an identifier, quoted.
    EXPECT_EQ(db_exec_copy(&db_, "3\fc d\n", "We\"ird", nullptr), 0);
    EXPECT_EQ(rows("\"We\"\"ird\""), "3|c d");
    // The whole string is taken as one table name. No such table exists, hence -3, and t_two
    // stays.
    EXPECT_EQ(db_exec_copy(&db_, "1\fx\n", "t_two; DROP TABLE t_two", nullptr), -3);
    // A last row without its newline is still one row.
    EXPECT_EQ(db_exec_copy(&db_, "4\fe\n5\ff", "t_two", nullptr), 0);
    EXPECT_EQ(rows("t_two"), "1|a\n2|b\n4|e\n5|f");
    // Missing table: -3 without a definition, created with one.
    EXPECT_EQ(db_exec_copy(&db_, "1\fx\n", "t_made", nullptr), -3);
    EXPECT_EQ(db_exec_copy(&db_, "1\fx\n", "t_made", "CREATE TABL t_made ()"), -1);
    EXPECT_EQ(
        db_exec_copy(&db_, "1\fx\n2\fy\n", "t_made", "CREATE TABLE t_made (id int4, name text)"),
        0);
    EXPECT_EQ(rows("t_made"), "1|x\n2|y");
    // Bad rows fail the whole copy, and the connection stays usable.
    EXPECT_EQ(db_exec_copy(&db_, "7\fg\nnot a number\fh\n", "t_two", nullptr), -1);
    // Still the four rows 1, 2, 4 and 5: the valid row 7 in front of the bad one was undone with
    // it, since a COPY is a single statement.
    EXPECT_EQ(query1(&db_, "SELECT count(*) FROM t_two"), "4");
    // An empty text is a successful copy of zero rows, not an error.
    EXPECT_EQ(db_exec_copy(&db_, "", "t_two", nullptr), 0);
    EXPECT_EQ(query1(&db_, "SELECT count(*) FROM t_two"), "4");
}

TEST_F(StmtTest, CopyOfManyRowsCrossesChunks) {
    std::string rows_text;
    const int n = 50000;
    for (int i = 0; i < n; ++i)
        rows_text +=
            std::to_string(i) + "\f" + std::string(static_cast<size_t>(i % 50), 'x') + "\n";
    // The text has 238,890 digits, 100,000 separators and newlines and 1,225,000 x characters:
    // 1,563,890 bytes against the 1,048,576 required here.
    ASSERT_GT(rows_text.size(), 1u << 20);
    ASSERT_EQ(db_exec_copy(&db_, rows_text.c_str(), "t_two", nullptr), 0);
    // The three totals reveal rows that were lost, repeated or cut. The ids add up to
    // 1,249,975,000, and the product before halving exceeds 32 bits, hence the cast. Name lengths
    // run from 0 to 49, which is 1225 per 50 rows and 1,225,000 in all; this formula needs n to be
    // a multiple of 50.
    EXPECT_EQ(
        query1(&db_, "SELECT count(*) || ',' || sum(id) || ',' || sum(length(name)) FROM t_two"),
        std::to_string(n) + "," + std::to_string(static_cast<long long>(n) * (n - 1) / 2) + "," +
            std::to_string(1225 * (n / 50)));
}

TEST_F(StmtTest, SequenceNextValue) {
    // SetUp creates the sequence anew for each test, so it starts at 1. That leaves 0 free to
    // signal failure, as the absent sequence below shows.
    EXPECT_EQ(db_exec_seq(&db_, "t_seq"), 1u);
    EXPECT_EQ(db_exec_seq(&db_, "t_seq"), 2u);
    // setval marks the value as used, so the next one is 2147483601, close to the top of the
    // signed 32-bit range.
    Postgres::instance().psql("SELECT setval('t_seq', 2147483600)");
    EXPECT_EQ(db_exec_seq(&db_, "t_seq"), 2147483601u);
    EXPECT_EQ(db_exec_seq(&db_, "t_absent_seq"), 0u);
    // Pasted into the statement, the quote in this name would end the literal and start a second
    // SELECT. As a value it is merely the name of a sequence that does not exist.
    EXPECT_EQ(db_exec_seq(&db_, "t_seq'); SELECT ('1"), 0u);
    EXPECT_EQ(query1(&db_, "SELECT 'ok'"), "ok");
}

TEST_F(StmtTest, NoticesAreDiscarded) {
    // By default libpq prints server notices to stderr. The warning and the notice about the
    // absent table must both leave it empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_exec_update(&db_, "DO $$ BEGIN RAISE WARNING 'loud warning'; END $$", nullptr, 0,
                             nullptr),
              0);
    EXPECT_EQ(db_exec_update(&db_, "DROP TABLE IF EXISTS t_never_there", nullptr, 0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every connection carries the server-side bounds; the event bound is chosen per
// connection, ends a statement that runs longer, and survives a re-established session.
TEST_F(StmtTest, StatementBoundsOfAConnection) {
    DB_CONNECT by_user{};
    ASSERT_EQ(db_init_by_user(&by_user, nullptr, 1, "velkor", "syslog",
                              Postgres::instance().password().c_str()),
              0);
    // The two records were opened by different functions, and both must have the default bounds
    // from the start.
    for (DB_CONNECT* d : {&db_, &by_user}) {
        EXPECT_EQ(vk::test::query1(d, "SHOW statement_timeout"), "2min");
        EXPECT_EQ(vk::test::query1(d, "SHOW lock_timeout"), "30s");
    }
    // Closed here so that db_set_bound can be tried on a record without a connection; that fails
    // with -1, as does the unknown bound 7.
    db_close(&by_user);
    EXPECT_EQ(db_set_bound(&db_, 7), -1);
    EXPECT_EQ(db_set_bound(&by_user, DB_BOUND_EVENT), -1);
    // The return value is the bound that was in force before, so a caller can put it back later.
    // Setting the same bound again therefore returns DB_BOUND_EVENT.
    EXPECT_EQ(db_set_bound(&db_, DB_BOUND_EVENT), DB_BOUND_DEFAULT);
    EXPECT_EQ(db_set_bound(&db_, DB_BOUND_EVENT), DB_BOUND_EVENT);
    EXPECT_EQ(vk::test::query1(&db_, "SHOW statement_timeout"), "2s");
    EXPECT_EQ(vk::test::query1(&db_, "SHOW lock_timeout"), "1s");
    testing::internal::CaptureStderr();
    const double t0 = vk::test::now_s();
    EXPECT_EQ(db_exec_update(&db_, "DO $$ BEGIN PERFORM pg_sleep(10); END $$", nullptr, 0, nullptr),
              -4);
    const double took = vk::test::now_s() - t0;
    testing::internal::GetCapturedStderr();
    // The sleep asks for 10 seconds and the bound is 2. The lower limit shows that the statement
    // was not refused at once, the upper one that it was cut off well before the sleep ended; the
    // gap leaves room for a slow machine.
    EXPECT_GT(took, 1.9);
    EXPECT_LT(took, 4.0);
    // The lock bound could end a statement as well, so the text has to say that it was the
    // statement bound.
    EXPECT_NE(std::string(PQerrorMessage(db_.db_conn)).find("statement timeout"),
              std::string::npos);
    // The restart ends the session and the settings made in it. The bound read after db_reset is
    // still 2s, so it has to be applied again to the new session.
    ASSERT_TRUE(Postgres::instance().restart());
    EXPECT_EQ(db_reset(&db_), 0);
    EXPECT_EQ(vk::test::query1(&db_, "SHOW statement_timeout"), "2s");
    // Returning DB_BOUND_EVENT shows that the record, too, kept the chosen bound across the reset.
    EXPECT_EQ(db_set_bound(&db_, DB_BOUND_DEFAULT), DB_BOUND_EVENT);
    EXPECT_EQ(vk::test::query1(&db_, "SHOW statement_timeout"), "2min");
    EXPECT_EQ(vk::test::query1(&db_, "SHOW lock_timeout"), "30s");
}

} // namespace
