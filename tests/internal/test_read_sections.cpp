// Read sections of the lock-free reloads: a writer waits for every section
// that began before its wait, and for no later one, whether the reader has a
// slot of its own or shares the overflow counters, and in a child of fork().
//
// No fixed sleeps decide an outcome: the writer pauses only inside its wait,
// after it moved the epoch and while an older section is still open, and the
// sleep stand-in built into this program hands those pauses to the test. A
// reader entered after the first pause is a later one whatever the scheduler
// did, and a pause after the readers left shows the writer still waiting.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sleep_shim.h"
#include "vk_readers.hpp"

namespace {

using namespace std::chrono_literals;

// The test's own waits take their whole time.
[[maybe_unused]] const int g_whole_waits = vk_sleep_shim_set_divisor(1);

// A thread that enters a section, says so, and leaves it when told. With
// nested, it enters and leaves a second section inside the first before it
// says so.
class Reader {
public:
    explicit Reader(bool nested = false) : nested_(nested), t_([this] { run(); }) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return inside_; });
    }
    ~Reader() {
        leave();
        t_.join();
    }
    // Returns once the section has ended.
    void leave() {
        std::unique_lock<std::mutex> lk(m_);
        go_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return out_; });
    }

private:
    void run() {
        {
            vk::readers::Section s;
            if (nested_) vk::readers::Section inner;
            std::unique_lock<std::mutex> lk(m_);
            inside_ = true;
            cv_.notify_all();
            cv_.wait(lk, [this] { return go_; });
        }
        std::lock_guard<std::mutex> lk(m_);
        out_ = true;
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool inside_ = false, go_ = false, out_ = false;
    const bool nested_;
    std::thread t_;
};

// A writer's wait on another thread; done() tells whether it returned.
class Writer {
public:
    Writer()
        : t_([this] {
              vk_sleep_shim_on_wait(&Writer::paused, this);
              vk::readers::wait_for_readers();
              vk_sleep_shim_on_wait(nullptr, nullptr);
              done_ = true;
          }) {}
    ~Writer() { t_.join(); }
    bool done() const { return done_; }
    // Whether the writer pauses in its wait from now on, still not done:
    // it waits for a section that is open now. (The stand-in hands pauses
    // over only with VK_SLEEP_LOG set, as ctest does.)
    bool still_waiting() const {
        const long seen = pauses_.load();
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!done_ && pauses_.load() < seen + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // The pause counted after `seen` began after this call did.
        return pauses_.load() >= seen + 2 && !done_;
    }
    // Whether the wait ends within the time given.
    bool ends_within(std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return done_;
    }

private:
    // In place of one of the wait's pauses: counted, then slept for real.
    static void paused(double seconds, void* self) {
        static_cast<Writer*>(self)->pauses_.fetch_add(1);
        struct timespec ts = {static_cast<time_t>(seconds),
                              static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
        ::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, nullptr);
    }

    std::atomic<bool> done_{false};
    std::atomic<long> pauses_{0};
    std::thread t_;
};

TEST(ReadSections, WriterWaitsForAnOpenSectionAndNotForALaterOne) {
    auto before = std::make_unique<Reader>();
    Writer w;
    ASSERT_TRUE(w.still_waiting()) << "the writer did not wait for an open section";
    // Entered after the wait began: it reads the new value, the writer need
    // not wait for it.
    Reader later;
    before.reset();
    EXPECT_TRUE(w.ends_within(5s)) << "the writer waited for a section entered after its wait";
}

// A lookup inside another lookup of the same thread: leaving the inner
// section keeps the outer one open.
TEST(ReadSections, InnerSectionLeavesTheOuterOneOpen) {
    auto outer = std::make_unique<Reader>(true);
    Writer w;
    EXPECT_TRUE(w.still_waiting()) << "the inner section's end ended the outer one";
    outer.reset();
    EXPECT_TRUE(w.ends_within(5s));
}

TEST(ReadSections, NoSectionNoWait) {
    Writer w;
    EXPECT_TRUE(w.ends_within(5s));
}

// More readers than slots: the last ones share the overflow counters, and a
// writer waits for them as for the others.
TEST(ReadSections, MoreThreadsThanSlots) {
    constexpr int kThreads = 600; // past the 512 slots
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kThreads; ++i) readers.push_back(std::make_unique<Reader>());
    {
        Writer w;
        // All but the last, which found no slot, leave.
        for (int i = 0; i < kThreads - 1; ++i) readers[i]->leave();
        EXPECT_TRUE(w.still_waiting())
            << "the writer did not wait for a reader on the overflow counters";
        readers.back()->leave();
        EXPECT_TRUE(w.ends_within(5s));
    }
    // And the other way round: one slotted reader open, the overflow ones gone.
    readers.clear();
    {
        std::vector<std::unique_ptr<Reader>> more;
        for (int i = 0; i < kThreads; ++i) more.push_back(std::make_unique<Reader>());
        Writer w;
        for (int i = 1; i < kThreads; ++i) more[i]->leave();
        EXPECT_TRUE(w.still_waiting()) << "the writer did not wait for a slotted reader";
        more.front()->leave();
        EXPECT_TRUE(w.ends_within(5s));
    }
}

// A thread is inside a read section when the process forks: the child has no
// such thread, and its writer must not wait for it; the parent's writer
// still waits until the section ends.
TEST(Readers, ForkedChildDoesNotWaitForTheParentsThreads) {
    auto reader = std::make_unique<Reader>();
    int st = 0;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a wait that never ends kills the child
        vk::readers::wait_for_readers();
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "child's writer waited for a thread it does not have";

    Writer w;
    EXPECT_TRUE(w.still_waiting()) << "the parent's writer must wait for the open section";
    reader.reset();
    EXPECT_TRUE(w.ends_within(5s));
}

} // namespace
