// Read sections of the lock-free reloads: a writer waits for every section
// that began before its wait, and for no later one, whether the reader has a
// slot of its own or shares the overflow counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vk_readers.hpp"

namespace {

using namespace std::chrono_literals;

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
    void leave() {
        {
            std::lock_guard<std::mutex> lk(m_);
            go_ = true;
        }
        cv_.notify_all();
    }

private:
    void run() {
        vk::readers::Section s;
        if (nested_) vk::readers::Section inner;
        {
            std::lock_guard<std::mutex> lk(m_);
            inside_ = true;
        }
        cv_.notify_all();
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return go_; });
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool inside_ = false, go_ = false;
    const bool nested_;
    std::thread t_;
};

// A writer's wait on another thread; done() tells whether it returned.
class Writer {
public:
    Writer()
        : t_([this] {
              vk::readers::wait_for_readers();
              done_ = true;
          }) {}
    ~Writer() { t_.join(); }
    bool done() const { return done_; }
    // Whether the wait ends within the time given.
    bool ends_within(std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return done_;
    }

private:
    std::atomic<bool> done_{false};
    std::thread t_;
};

TEST(ReadSections, WriterWaitsForAnOpenSectionAndNotForALaterOne) {
    auto before = std::make_unique<Reader>();
    Writer w;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(w.done()) << "the writer did not wait for an open section";
    // Entered after the wait began: it reads the new value, the writer need
    // not wait for it.
    Reader later;
    before.reset();
    EXPECT_TRUE(w.ends_within(5s));
}

// A lookup inside another lookup of the same thread: leaving the inner
// section keeps the outer one open.
TEST(ReadSections, InnerSectionLeavesTheOuterOneOpen) {
    auto outer = std::make_unique<Reader>(true);
    Writer w;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(w.done()) << "the inner section's end ended the outer one";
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
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(w.done()) << "the writer did not wait for a reader on the overflow counters";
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
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(w.done()) << "the writer did not wait for a slotted reader";
        more.front()->leave();
        EXPECT_TRUE(w.ends_within(5s));
    }
}

} // namespace
