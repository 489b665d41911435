// The sleep stand-in the wait-checking tests rely on: every way of waiting is
// recorded with its requested length and shortened, the divisor and the hook
// act as the tests expect, and the settings do not leak into started programs.
#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "sandbox.hpp"
#include "sleep_shim.h"
#include "waits.hpp"

namespace {

using vk::test::kWaitLog;
using vk::test::take_waits;

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class SleepShim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vk::test::in_sandbox());
        vk_sleep_shim_set_divisor(1000);
        vk_sleep_shim_on_wait(nullptr, nullptr);
        take_waits();
    }
    void TearDown() override {
        vk_sleep_shim_set_divisor(1000);
        vk_sleep_shim_on_wait(nullptr, nullptr);
    }
};

TEST_F(SleepShim, EveryCallIsRecordedWholeAndShortened) {
    double t0 = now_s();
    EXPECT_EQ(sleep(5), 0u);
    EXPECT_EQ(usleep(2500000), 0);
    timespec ns{8, 0};
    EXPECT_EQ(nanosleep(&ns, nullptr), 0);
    timespec cns{3, 500000000};
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &cns, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_LT(now_s() - t0, 1.0) << "23 s of waits, each a thousandth";
    EXPECT_EQ(take_waits(), (std::vector<double>{5, 2.5, 8, 3.5, 4}));

    // A deadline is recorded as what is left of it.
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += 6;
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr), 0);
    std::vector<double> w = take_waits();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_GT(w[0], 5.5);
    EXPECT_LE(w[0], 6.0);

    // Refused as the real calls refuse it, and not recorded.
    timespec bad{1, 1000000000};
    errno = 0;
    EXPECT_EQ(nanosleep(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), EINVAL);
    EXPECT_TRUE(take_waits().empty());
}

TEST_F(SleepShim, DivisorOneWaitsInFull) {
    EXPECT_EQ(vk_sleep_shim_set_divisor(1), 1000);
    double t0 = now_s();
    EXPECT_EQ(usleep(300000), 0);
    EXPECT_GE(now_s() - t0, 0.3);
    EXPECT_EQ(take_waits(), std::vector<double>{0.3});
}

TEST_F(SleepShim, ThreadsAreToldApartAndTheHookServesItsOwnThread) {
    struct Seen {
        std::vector<double> lengths;
    } seen;
    vk_sleep_shim_set_divisor(1); // a wait that is not handed to the hook takes its time
    vk_sleep_shim_on_wait(
        [](double seconds, void* arg) {
            static_cast<Seen*>(arg)->lengths.push_back(seconds);
            // A wait inside the hook is recorded and waited, not handed back.
            usleep(1000);
        },
        &seen);
    double t0 = now_s();
    EXPECT_EQ(sleep(30), 0u);
    EXPECT_LT(now_s() - t0, 1.0) << "the hook runs instead of the wait";
    std::thread other([] { usleep(200000); });
    other.join();
    EXPECT_GE(now_s() - t0, 0.2) << "another thread's wait is not hooked";
    EXPECT_EQ(seen.lengths, std::vector<double>{30});
    EXPECT_EQ(take_waits(), (std::vector<double>{30, 0.001, 0.2}));

    vk_sleep_shim_on_wait(nullptr, nullptr);
    vk_sleep_shim_set_divisor(1000);
    EXPECT_EQ(sleep(1), 0u);
    std::thread([] { usleep(2000000); }).join();
    EXPECT_EQ(take_waits(kWaitLog, true), std::vector<double>{1}) << "this thread's only";
    EXPECT_EQ(seen.lengths.size(), 1u) << "the hook is gone";
}

TEST_F(SleepShim, SettingsStayWithTheProgramThatTookThemUp) {
    // Taken up by this program: not passed on to what it starts.
    EXPECT_EQ(getenv("VK_SLEEP_LOG"), nullptr);
    vk::test::RunResult r = vk::test::run({"/bin/sh", "-c", "echo ${VK_SLEEP_LOG-none}"});
    EXPECT_EQ(r.out, "none\n");

    // Preloaded: only the program named, here the coreutils sleep.
    const std::string log = "/tmp/preloaded.log";
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + VK_SLEEP_SHIM,
                                    "VK_SLEEP_LOG=" + log, "VK_SLEEP_PROGRAM=sleep"};
    double t0 = now_s();
    r = vk::test::run({"/bin/sleep", "7"}, {}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(now_s() - t0, 3.0);
    EXPECT_EQ(take_waits(log), std::vector<double>{7});
    env.back() = "VK_SLEEP_PROGRAM=other";
    t0 = now_s();
    r = vk::test::run({"/bin/sleep", "0.3"}, {}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(now_s() - t0, 0.3);
    EXPECT_TRUE(take_waits(log).empty());
}

} // namespace
