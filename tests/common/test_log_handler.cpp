// The library's messages through a program's handler: a failing connect, a
// reload with skipped lines, a failed statement, bad request options; standard
// error unchanged without one; handlers swapped while threads report.
#include <gtest/gtest.h>

#include <getopt.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_util.h"
#include "db_api.h"
#include "db_helpers.hpp"
#include "reputation.h"
#include "sandbox.hpp"
#include "velkor_log.h"

using vk::test::Postgres;
using vk::test::write_file;

namespace {

struct Said {
    int severity;
    std::string msg;
    bool operator==(const Said&) const = default;
};

struct Collector {
    std::mutex m;
    std::vector<Said> said;
    static void handle(void* ctx, int severity, const char* msg) {
        auto* c = static_cast<Collector*>(ctx);
        std::lock_guard<std::mutex> g(c->m);
        c->said.push_back({severity, msg});
    }
};

// Runs fn with a collecting handler set; stderr must stay silent meanwhile.
template <class F> std::vector<Said> collect(F fn) {
    Collector c;
    velkor_set_log_handler(&Collector::handle, &c);
    testing::internal::CaptureStderr();
    fn();
    std::string err = testing::internal::GetCapturedStderr();
    velkor_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(err, "") << "a message went past the handler";
    return c.said;
}

// The same on standard error, without a handler.
template <class F> std::string on_stderr(F fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "report");
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    REQUEST_T req;
    std::memset(&req, 0, sizeof req);
    CMD_HEADER_T hdr{};
    optind = 0;
    parse_request(0, static_cast<int>(args.size()), argv.data(), &hdr, &req);
}

class LogHandler : public vk::test::DbFixture {};

TEST_F(LogHandler, AFailingConnectIsHeardOncePerAttempt) {
    DB_CONNECT db{};
    // Nothing listens there: libpq's own text, once per attempt.
    auto said = collect([&] { EXPECT_EQ(db_init(&db, const_cast<char*>("127.0.0.9"), 2), -1); });
    ASSERT_EQ(said.size(), 2u);
    for (const Said& s : said) {
        EXPECT_EQ(s.severity, VELKOR_LOG_ERROR);
        EXPECT_NE(s.msg.find("\"127.0.0.9\""), std::string::npos) << s.msg;
        EXPECT_NE(s.msg.find("refused"), std::string::npos) << s.msg;
        EXPECT_NE(s.msg.back(), '\n') << "the handler gets the line without its ends";
    }
    // Without a handler, the same texts on stderr as the connect loop prints them.
    std::string err =
        on_stderr([&] { EXPECT_EQ(db_init(&db, const_cast<char*>("127.0.0.9"), 2), -1); });
    EXPECT_EQ(err, said[0].msg + "\n\n" + said[1].msg + "\n\n");
}

TEST_F(LogHandler, AFailedStatementAndAReloadWithSkippedLines) {
    ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
    auto said =
        collect([&] { PQclear(db_exec_query(&db_, const_cast<char*>("SELEC 1"), 0, nullptr)); });
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].severity, VELKOR_LOG_ERROR);
    EXPECT_EQ(said[0].msg.rfind("FETCH ALL command didn't return! ", 0), 0u) << said[0].msg;
    EXPECT_NE(said[0].msg.find("status code= 7"), std::string::npos) << said[0].msg;

    const std::string file = "/home/syslog/config/reputation_IP.cfg";
    write_file(file, "10.0.0.0/8,Botnet,50,FeedA\n" + std::string(120, 'x') +
                         "\n10.9.0.0/16,Other,90,F\n" + std::string(100, 'y') + "\n");
    const std::string text =
        file + ": 2 lines longer than 99 characters skipped, the first at line 2";
    said = collect([] { init_reputation(nullptr, 0); });
    EXPECT_EQ(said, (std::vector<Said>{{VELKOR_LOG_WARNING, text}}));
    EXPECT_EQ(on_stderr([] { init_reputation(nullptr, 0); }), text + "\n");
}

TEST(LogHandlerRequest, BadRequestOptionsAndARefusedExtend) {
    auto said = collect([] {
        parse({"-1", "--nosuch=3", "--empty_event=1", "-Q", "x", "--event_id"});
    });
    EXPECT_EQ(said,
              (std::vector<Said>{
                  {VELKOR_LOG_WARNING, "report: invalid option -- '1'"},
                  {VELKOR_LOG_WARNING, "report: unrecognized option '--nosuch=3'"},
                  {VELKOR_LOG_WARNING, "report: option '--empty_event' doesn't allow an argument"},
                  {VELKOR_LOG_WARNING, "report: option '--event_id' requires an argument"},
              }));
    REQUEST_T req;
    std::memset(&req, 0, sizeof req);
    std::string big(5000, 'b');
    said = collect(
        [&] { add_request_extend(&req, REQ_TAG_APP, static_cast<int>(big.size()), big.data()); });
    EXPECT_EQ(said, (std::vector<Said>{{VELKOR_LOG_WARNING, "Request exceed extend length!"}}));
}

// Threads report while the handler is swapped back and forth: every message
// reaches one handler whole, and a handler replaced is never called after the
// swap returned.
TEST(LogHandlerRequest, ConcurrentSwapsWhileThreadsReport) {
    struct Side {
        std::atomic<long> got{0};
        std::atomic<bool> retired{false};
        std::atomic<long> late{0}, broken{0};
        static void handle(void* ctx, int, const char* msg) {
            auto* s = static_cast<Side*>(ctx);
            if (s->retired.load()) s->late++;
            if (std::strcmp(msg, "Request exceed extend length!") != 0) s->broken++;
            s->got++;
        }
    };
    // The reporters go on until the swapper has swapped kMinSwaps times, and
    // each swap waits for its new handler's first message: both sides get
    // messages however the threads are scheduled.
    constexpr int kThreads = 4, kEach = 3000, kMinSwaps = 40;
    std::vector<Side> sides(2);
    velkor_set_log_handler(&Side::handle, &sides[0]);
    std::atomic<bool> go{false};
    std::atomic<int> done{0}, swaps{0};
    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            REQUEST_T req;
            std::memset(&req, 0, sizeof req);
            std::string big(5000, 'b');
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach || swaps.load() < kMinSwaps; ++i) {
                add_request_extend(&req, REQ_TAG_APP, static_cast<int>(big.size()), big.data());
                sent++;
            }
            done++;
        });
    go = true;
    for (int swap = 0; done.load() < kThreads; ++swap) {
        Side& next = sides[(swap + 1) % 2];
        Side& prev = sides[swap % 2];
        next.retired = false;
        const long before = next.got.load();
        velkor_set_log_handler(&Side::handle, &next);
        prev.retired = true;
        swaps++;
        while (next.got.load() == before && done.load() < kThreads) std::this_thread::yield();
    }
    for (auto& th : threads) th.join();
    velkor_set_log_handler(nullptr, nullptr);
    EXPECT_GE(swaps.load(), kMinSwaps);
    EXPECT_GT(sides[0].got, 0);
    EXPECT_GT(sides[1].got, 0);
    EXPECT_EQ(sides[0].got + sides[1].got, sent.load());
    EXPECT_EQ(sides[0].late + sides[1].late, 0);
    EXPECT_EQ(sides[0].broken + sides[1].broken, 0);
}

} // namespace
