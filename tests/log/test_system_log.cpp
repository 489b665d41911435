// Event log writers into the monthly database tables of the sandbox's server.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"
#include "system_log.h"

using vk::test::month_table;
using vk::test::now_s;
using vk::test::Postgres;
using vk::test::query1;

namespace {

// Sends events through the writers to a real PostgreSQL server and reads the stored rows back over
// a separate psql session, so a result never depends on the connection under test. SetUp drops the
// current month's table and then opens `db_`, which means the first write of each test also has to
// create the table. The tests then cover the table's definition, the stored text and class, and
// events that must be lost: refused inserts, failed connects, a held lock and a stopped server.
// For those they also check what was reported, how long the caller waited and whether its
// connection still works.
class EventLogTest : public vk::test::DbFixture {
protected:
    void SetUp() override {
        vk::test::DbFixture::SetUp();
        // Read once per test; the queries rely on the writers choosing the same month.
        table_ = month_table();
        // The raised message level silences the notice that DROP TABLE IF EXISTS gives for a table
        // that is not there.
        Postgres::instance().psql("SET client_min_messages = warning; DROP TABLE IF EXISTS " +
                                  table_);
        ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
    }
    // Here an error is no failure: psql's output is what the test reads.
    std::string sql(const std::string& q) { return Postgres::instance().psql(q); }
    std::string table_;
};

TEST_F(EventLogTest, MonthlyTableIsCreatedOnFirstUseThenInsertedInto) {
    ASSERT_EQ(table_.size(), strlen("xf_20240399_system_log"));
    // Characters 9 and 10 follow "xf_" and the six digits of year and month, so 99 stands where a
    // day would be.
    ASSERT_EQ(table_.substr(9, 2), "99");
    // to_regclass gives NULL for an unknown table instead of an error, which proves that the write
    // below has to create it.
    EXPECT_EQ(sql("SELECT to_regclass('" + table_ + "') IS NULL"), "t");
    velkor_write_system_log_db(&db_, 7, 8, 9, WARNING, "first");
    // The definition of the creation statement.
    EXPECT_EQ(
        sql("SELECT string_agg(column_name || ' ' || data_type || ' ' || coalesce(column_default, "
            "'-'), ', '"
            " ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = '" +
            table_ + "'"),
        "seq_id bigint nextval('xseq_system_log_seq'::regclass), "
        "rec_time timestamp without time zone ('now'::text)::timestamp without time zone, "
        "machine_id integer -, group_id integer -, apply_type integer -, severity integer -, "
        "msg text -, ext text -, type integer 0");
    EXPECT_EQ(sql("SELECT string_agg(a.attname, ',' ORDER BY a.attnum) FROM pg_index i JOIN "
                  "pg_attribute a"
                  " ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indisprimary"
                  " AND i.indrelid = '" +
                  table_ + "'::regclass"),
              "seq_id,rec_time");
    velkor_write_system_log_db(&db_, 1, 2, 3, DEBUG, "second");
    // The severities come back as numbers, WARNING as 4 and DEBUG as 7, and this writer leaves ext
    // NULL.
    EXPECT_EQ(sql("SELECT machine_id, group_id, apply_type, severity, msg, ext IS NULL, type,"
                  " rec_time <= now()::timestamp FROM " +
                  table_ + " ORDER BY seq_id"),
              "7|8|9|4|first|t|0|t\n1|2|3|7|second|t|0|t");
    // The caller's connection stays open.
    EXPECT_EQ(PQstatus(db_.db_conn), CONNECTION_OK);
}

TEST_F(EventLogTest, EventClassAndTraceLine) {
    struct Case {
        const char* msg;
        int type;
        const char* trace;
    };
    // The class is the number after "Event=" cut toward zero to a multiple of 10000: 25999 gives
    // 20000, -15000 gives -10000, 9999 gives 0. The trace shows 6, the index of the first colon,
    // and the text after "Event="; in "xxEvent=40000: shifted" that colon is at 13. A colon ahead
    // of the number or a value beyond the integer column gives class 0 but still a trace, while a
    // missing colon or a missing "Event=" gives no trace.
    const Case cases[] = {
        {"Event=30010: disk full", 30000, "6, 11, 30010: disk full\n"},
        {"Event=10023: link down", 10000, "6, 11, 10023: link down\n"},
        {"Event=25999: x", 20000, "6, 11, 25999: x\n"},
        {"Event=9999: low", 0, "6, 10, 9999: low\n"},
        {"Event=-15000: negative", -10000, "6, 12, -15000: negative\n"},
        {"xxEvent=40000: shifted", 40000, "6, 13, 40000: shifted\n"},
        {"a:Event=10023", 0, "6, 1, 10023\n"},
        {"Event=123456789012345678: too big for the column", 0,
         "6, 24, 123456789012345678: too big for the column\n"},
        {"Event=-30000000000: x", 0, "6, 18, -30000000000: x\n"},
        {"Event=77 without a colon", 0, ""},
        {"plain: no number", 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        testing::internal::CaptureStdout();
        // The running number goes in as machine_id, so the query below finds this case's row
        // alone.
        velkor_write_system_log_db(&db_, ++n, 0, 0, INFORMATIONAL, c.msg);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
        EXPECT_EQ(sql("SELECT type FROM " + table_ + " WHERE machine_id = " + std::to_string(n)),
                  std::to_string(c.type));
    }
}

TEST_F(EventLogTest, WritersWithOwnConnectionAndExtension) {
    const char* msg = "it's \"100%\" done, %s %n $1 \\ end";
    const char* ext = "ext '%d' $2 \\\\";
    velkor_write_system_log(1, 10, 100, ERROR, msg);
    velkor_write_system_log_ext(2, 20, 200, MAJOR, msg, ext);
    velkor_write_system_log_ext(3, 30, 300, CRITICAL, "no ext", nullptr);
    velkor_write_system_log_db(&db_, 4, 40, 400, EMERGENCY, "");
    // Dollar quoting with $x$ lets the raw strings be compared without escaping. Comparing a NULL
    // ext yields NULL, which coalesce turns into f. MAJOR is stored as 3, the same as ERROR.
    EXPECT_EQ(sql("SELECT machine_id, group_id, apply_type, severity, msg = $x$" +
                  std::string(msg) + "$x$, coalesce(ext = $x$" + ext +
                  "$x$, false), ext IS NULL FROM " + table_ + " ORDER BY machine_id"),
              "1|10|100|3|t|f|t\n2|20|200|3|t|t|f\n3|30|300|2|f|f|t\n4|40|400|0|f|f|t");
    // Only the one opened by the writers themselves was closed.
    EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'syslog'"), "1");
}

// The database is UTF8: bytes that are not UTF-8 (Latin-1 text here) are
// stored as U+FFFD, one for each byte that starts no valid sequence or each
// valid start cut short, in the message and in the extension; valid text is
// stored as it is.
TEST_F(EventLogTest, TextThatIsNotUtf8IsStoredRepaired) {
    ASSERT_EQ(sql("SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = "
                  "current_database()"),
              "UTF8");
    struct Case {
        const char* msg;
        const char* ext;
        const char* stored_msg;
        const char* stored_ext;
    };
    // "Stra\xdf" is split from "e-3" because a hex escape would take the e as a further digit. In
    // the last case \xe2\x82 is a valid start cut short and gives one U+FFFD, whereas the
    // surrogate's three bytes, the overlong form's two and the four past U+10FFFF are each
    // replaced singly.
    const Case cases[] = {
        {"caf\xe9", "ext \xe9 1", "caf\uFFFD", "ext \uFFFD 1"},
        {"Stra\xdf"
         "e-3",
         nullptr,
         "Stra\uFFFD"
         "e-3",
         nullptr},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9", "caf\u00e9 \u20ac \U0001F600",
         "\u00e9"},
        // A sequence cut short, a surrogate, an overlong form, past U+10FFFF, a stray continuation.
        {"a\xe2\x82 b\xed\xa0\x80 c\xc0\xaf d\xf4\x90\x80\x80 e\x80", "\xe2\x82",
         "a\uFFFD b\uFFFD\uFFFD\uFFFD c\uFFFD\uFFFD d\uFFFD\uFFFD\uFFFD\uFFFD e\uFFFD", "\uFFFD"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        ++n;
        testing::internal::CaptureStderr();
        // The writer with its own connection and the one on the caller's.
        if (c.ext != nullptr)
            velkor_write_system_log_ext(n, 0, 0, NOTICE, c.msg, c.ext);
        else
            velkor_write_system_log_db(&db_, n, 0, 0, NOTICE, c.msg);
        // The repair is silent: a replaced byte is not reported as an error.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        std::string want_ext = c.stored_ext ? std::string("$x$") + c.stored_ext + "$x$" : "NULL";
        // IS NOT DISTINCT FROM counts two NULLs as equal, so cases with and without an extension
        // share one query.
        EXPECT_EQ(sql("SELECT msg = $x$" + std::string(c.stored_msg) +
                      "$x$, ext IS NOT DISTINCT FROM " + want_ext + " FROM " + table_ +
                      " WHERE machine_id = " + std::to_string(n)),
                  "t|t");
    }
    EXPECT_EQ(sql("SELECT count(*) FROM " + table_), std::to_string(n));
}

// An insert the server refuses loses the event, and says so.
TEST_F(EventLogTest, AnEventThatCannotBeStoredIsReported) {
    // The month's table takes its seq_id default from this sequence, so without it the event
    // cannot be stored.
    sql("DROP SEQUENCE xseq_system_log_seq");
    testing::internal::CaptureStderr();
    velkor_write_system_log_db(&db_, 1, 0, 0, NOTICE, "lost");
    std::string err = testing::internal::GetCapturedStderr();
    // Put back before the checks, with the grant, because the writers connect as syslog and need
    // rights on the new sequence.
    sql("CREATE SEQUENCE xseq_system_log_seq; GRANT ALL ON SEQUENCE xseq_system_log_seq TO syslog");
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(err.rfind("system event log: event not stored in " + table_ + " (-1): ", 0), 0u)
        << err;
    EXPECT_NE(err.find("xseq_system_log_seq"), std::string::npos) << err;
    // The same connection stores the next event, so the refused one has not left it unusable.
    velkor_write_system_log_db(&db_, 2, 0, 0, NOTICE, "kept");
    EXPECT_EQ(sql("SELECT string_agg(msg, ',') FROM " + table_), "kept");
}

TEST_F(EventLogTest, EventIsDroppedWhenNoConnectionCanBeMade) {
    // Written while connecting still works, so the table exists for the counts below.
    velkor_write_system_log_db(&db_, 1, 0, 0, NOTICE, "first");
    // Only new connections need the password file; `db_` is already open and stays usable.
    unlink(DB_PASSWORD_FILE);
    testing::internal::CaptureStderr();
    velkor_write_system_log(2, 0, 0, NOTICE, "lost");
    velkor_write_system_log_ext(3, 0, 0, NOTICE, "lost", "too");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(DB_PASSWORD_FILE), std::string::npos) << err;
    EXPECT_EQ(sql("SELECT string_agg(machine_id::text, ',') FROM " + table_), "1");
    // A closed connection is passed over.
    DB_CONNECT closed{};
    velkor_write_system_log_db(&closed, 4, 0, 0, NOTICE, "lost");
    EXPECT_EQ(sql("SELECT count(*) FROM " + table_), "1");
}

// The whole server (postmaster and every backend) stopped with SIGSTOP, as a hung machine
// whose kernel still acknowledges: resumed when the guard goes, and after 20 s at the latest.
class StoppedServer {
public:
    StoppedServer() {
        std::string pm = vk::test::read_file("/var/lib/vk-postgres/data/postmaster.pid");
        const pid_t master = static_cast<pid_t>(atol(pm.c_str()));
        if (master <= 0) return;
        pids_.push_back(master);
        for (const std::string& n : vk::test::dir_names("/proc")) {
            if (n.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string st = vk::test::read_file("/proc/" + n + "/stat");
            // The program name in /proc stat stands in parentheses and may itself contain spaces
            // or ')'. Only after the last ')' are the fields at fixed places: the state, which is
            // skipped, then the parent's pid.
            size_t rp = st.rfind(')');
            if (rp == std::string::npos) continue;
            int ppid = 0;
            if (sscanf(st.c_str() + rp + 1, " %*c %d", &ppid) == 1 && ppid == master)
                pids_.push_back(static_cast<pid_t>(atol(n.c_str())));
        }
        for (pid_t p : pids_) kill(p, SIGSTOP);
        // 200 steps of 100 ms make the 20 s limit. Checking `resumed_` at each step lets the join
        // in the destructor return after about one step instead of the full time.
        timer_ = std::thread([this] {
            for (int i = 0; i < 200 && !resumed_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            resume();
        });
    }
    ~StoppedServer() {
        // Must come before the join, since it sets the flag that ends the timer's loop.
        resume();
        timer_.join();
    }
    // More than one pid means the postmaster and at least one child were found and signalled.
    bool stopped() const { return pids_.size() > 1; }
    void resume() {
        // The timer and the destructor can both get here; the exchange lets just the first one
        // send SIGCONT.
        if (resumed_.exchange(true)) return;
        for (pid_t p : pids_) kill(p, SIGCONT);
    }

private:
    // Filled before the timer thread starts and not changed afterwards, so both threads read it
    // without a lock.
    std::vector<pid_t> pids_;
    std::atomic<bool> resumed_{false};
    std::thread timer_;
};

// A session holding the month's table, and a server that stopped answering: the writers
// give up within their short bound, the event is lost, and the caller's connection gets
// its own bound back.
TEST_F(EventLogTest, EventWritesNeverHoldTheirCaller) {
    // Creates the table, so there is something for the holder to lock.
    velkor_write_system_log_db(&db_, 1, 0, 0, NOTICE, "before");
    ASSERT_EQ(sql("SELECT count(*) FROM " + table_), "1");
    {
        DB_CONNECT holder{};
        ASSERT_EQ(db_init(&holder, nullptr, 1), 0);
        // This lock mode conflicts even with plain reads, so the count through psql has to wait
        // until the lock is released.
        PGresult* r = PQexec(holder.db_conn,
                             ("BEGIN; LOCK TABLE " + table_ + " IN ACCESS EXCLUSIVE MODE").c_str());
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(holder.db_conn);
        PQclear(r);
        // The lock goes after 10 s at the latest, or as soon as the writers are back.
        std::atomic<bool> back{false};
        // While this thread runs, the holder's connection belongs to it; the main thread closes
        // that connection only after the join, as two threads must not use one libpq connection at
        // once.
        std::thread release([&] {
            for (int i = 0; i < 100 && !back; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            PQclear(PQexec(holder.db_conn, "ROLLBACK"));
        });
        // Element 0 is for the caller's connection, 1 to 4 for the writers with their own. The
        // size is fixed before the threads start and each writes only its own element, so no lock
        // is needed.
        std::vector<double> took(5, 0.0);
        std::vector<std::thread> writers;
        for (size_t i = 1; i < took.size(); ++i)
            writers.emplace_back([&took, i] {
                double t0 = now_s();
                velkor_write_system_log(2, 0, 0, NOTICE, "own connection, table locked");
                took[i] = now_s() - t0;
            });
        double t0 = now_s();
        velkor_write_system_log_db(&db_, 3, 0, 0, NOTICE, "caller's connection, table locked");
        took[0] = now_s() - t0;
        for (std::thread& w : writers) w.join();
        // Set once all writers have returned, so the lock was held for the whole of their attempts
        // unless the 10 s ran out.
        back = true;
        release.join();
        db_close(&holder);
        for (double t : took) {
            // The lower bound shows that the writer did wait for the lock; the upper one that it
            // gave up by itself, well before the 10 s release.
            EXPECT_GT(t, 0.9);
            EXPECT_LT(t, 4.0);
        }
        printf("event writes against a held lock ended after %.2f s (caller's connection)\n",
               took[0]);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM " + table_), "1");
    // Asked over the same connection: the write's short limits must not remain in the caller's
    // session.
    EXPECT_EQ(query1(&db_, "SHOW statement_timeout"), "2min");
    EXPECT_EQ(query1(&db_, "SHOW lock_timeout"), "30s");

    {
        StoppedServer stopped;
        // Without a stopped server the timings below would prove nothing.
        ASSERT_TRUE(stopped.stopped());
        testing::internal::CaptureStderr();
        double t0 = now_s();
        velkor_write_system_log_db(&db_, 4, 0, 0, NOTICE, "server stopped");
        const double took_db = now_s() - t0;
        t0 = now_s();
        velkor_write_system_log(5, 0, 0, NOTICE, "server stopped, own connection");
        const double took_own = now_s() - t0;
        std::string err = testing::internal::GetCapturedStderr();
        printf("event writes to a stopped server ended after %.2f s (caller's connection), %.2f "
               "s (own)\n",
               took_db, took_own);
        // No answer within 5 s: the connection is dropped, and its re-establishment runs
        // into the connect time-out.
        EXPECT_LT(took_db, 14.0);
        // This writer has no open session to wait on, only the connect that fails, hence the
        // tighter bound.
        EXPECT_LT(took_own, 8.0);
        EXPECT_NE(err.find("did not answer within 5 s; connection dropped"), std::string::npos)
            << err;
    }
    // The guard has resumed the server at the end of the block, so the connection dropped by the
    // write can now be made again.
    EXPECT_EQ(db_reset(&db_), 0);
    EXPECT_EQ(query1(&db_, "SHOW statement_timeout"), "2min");
    velkor_write_system_log_db(&db_, 6, 0, 0, NOTICE, "after");
    // The events sent during the stop must not turn up later, once the server runs again.
    EXPECT_EQ(sql("SELECT string_agg(msg, ',' ORDER BY seq_id) FROM " + table_), "before,after");
}

} // namespace
