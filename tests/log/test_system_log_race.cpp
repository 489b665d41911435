// Writers in many processes at once into a table that does not exist yet, against the
// sandbox's server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"
#include "system_log.h"
#include "velkor_log.h"

using vk::test::month_table;
using vk::test::Postgres;

namespace {

// What a writer heard from the library. A message from an event write that is
// not the event log's own ("system event log: ...") is a failed connect: that
// event never reached the server, and the writer sends it again. The race under
// test is the table's creation, which must lose nothing; a connect that fails
// because the machine is busy is another matter, and must not fail the test.
struct Heard {
    bool connect_failed = false;
    bool not_stored = false;
    std::string text;
    static void handle(void* ctx, int, const char* msg) {
        auto* h = static_cast<Heard*>(ctx);
        if (std::strncmp(msg, "system event log: ", 18) == 0)
            h->not_stored = true;
        else
            h->connect_failed = true;
        h->text = h->text + msg + "\n";
    }
};

// Each child connects, waits for the start signal, writes its events and exits
// with 0; 1 when it could not connect within a minute, 3 when an event was not
// stored. What the library said goes to stderr.
pid_t start_writer(int id, int events, const int go[2], bool own_connection) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    close(go[1]);
    Heard heard;
    velkor_set_log_handler(&Heard::handle, &heard);
    DB_CONNECT db;
    if (!own_connection) {
        time_t until = time(nullptr) + 60;
        while (db_init(&db, nullptr, 1) != 0)
            if (time(nullptr) > until) _exit(1);
        heard.connect_failed = false;
    }
    char c;
    if (read(go[0], &c, 1) != 0) _exit(1);
    int resent = 0;
    for (int e = 0; e < events; ++e) {
        std::string msg = "writer " + std::to_string(id) + " event " + std::to_string(e);
        for (int attempt = 0; attempt < 20; ++attempt) {
            heard.connect_failed = false;
            if (own_connection)
                velkor_write_system_log(id, e, 0, NOTICE, msg.data());
            else
                velkor_write_system_log_db(&db, id, e, 0, NOTICE, msg.data());
            if (!heard.connect_failed) break;
            ++resent;
        }
    }
    if (!own_connection) db_close(&db);
    velkor_set_log_handler(nullptr, nullptr);
    if (!heard.text.empty())
        fprintf(stderr, "writer %d (%d sent again):\n%s", id, resent, heard.text.c_str());
    _exit(heard.not_stored ? 3 : 0);
}

TEST(EventLogRace, ManyProcessesWritingTheMonthsFirstEventsLoseNone) {
    ASSERT_TRUE(Postgres::instance().start());
    ASSERT_TRUE(Postgres::instance().load_schema());
    vk::test::reset_fixed_dirs();
    const int writers = 24, events = 5;
    // Writers on a connection of their own per event, and writers on one open connection,
    // which reach the missing table closest together.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own connection per event" : "one open connection");
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // A round that ran into the next month is run again.
            std::string table;
            for (;;) {
                table = month_table();
                Postgres::instance().psql(
                    "SET client_min_messages = warning; DROP TABLE IF EXISTS " + table);
                int go[2];
                ASSERT_EQ(pipe(go), 0);
                std::vector<pid_t> pids;
                for (int w = 1; w <= writers; ++w) {
                    pid_t p = start_writer(w, events, go, own);
                    ASSERT_GT(p, 0);
                    pids.push_back(p);
                }
                close(go[0]);
                // Let every writer connect before they all start.
                usleep(own ? 100000 : 1500000);
                close(go[1]);
                for (pid_t p : pids) {
                    int st = 0;
                    ASSERT_EQ(waitpid(p, &st, 0), p);
                    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
                }
                if (month_table() == table) break;
            }
            EXPECT_EQ(Postgres::instance().psql(
                          "SELECT count(*), count(DISTINCT (machine_id, group_id)) FROM " + table),
                      std::to_string(writers * events) + "|" + std::to_string(writers * events));
        }
    }
}

// The bulk load creates a missing table the same way.
TEST(EventLogRace, ManyProcessesCopyingIntoAMissingTableLoseNone) {
    ASSERT_TRUE(Postgres::instance().start());
    vk::test::reset_fixed_dirs();
    const int writers = 24;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Postgres::instance().psql(
            "SET client_min_messages = warning; DROP TABLE IF EXISTS t_copied");
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        for (int w = 1; w <= writers; ++w) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                DB_CONNECT db;
                if (db_init(&db, nullptr, 1) != 0) _exit(1);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(1);
                std::string rows = std::to_string(w) + "\fa\n" + std::to_string(w) + "\fb\n";
                int rc = db_exec_copy(&db, rows.c_str(), "t_copied",
                                      "CREATE TABLE t_copied (id int4, v text)");
                db_close(&db);
                _exit(rc == 0 ? 0 : 2);
            }
            pids.push_back(pid);
        }
        close(go[0]);
        usleep(1500000);
        close(go[1]);
        for (pid_t p : pids) {
            int st = 0;
            ASSERT_EQ(waitpid(p, &st, 0), p);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
        }
        EXPECT_EQ(Postgres::instance().psql("SELECT count(*), count(DISTINCT id) FROM t_copied"),
                  std::to_string(2 * writers) + "|" + std::to_string(writers));
    }
}

} // namespace
