#include "vk_readers.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vk::readers {
namespace {

constexpr int kSlots = 512;

struct alignas(64) Slot {
    std::atomic<uint64_t> state{0}; // 0 idle, else the epoch read on entry
    std::atomic<bool> owned{false};
};

Slot g_slots[kSlots];
std::atomic<uint64_t> g_epoch{1};
alignas(64) std::atomic<long> g_overflow[2];
std::mutex g_writer;

struct SlotOwner {
    int idx = -1; // -1 not yet claimed, -2 none free
    ~SlotOwner() {
        if (idx >= 0) g_slots[idx].owned.store(false, std::memory_order_release);
        // A lookup from a later exit handler of this thread must not reuse
        // the released slot, which another thread may own by then.
        idx = -2;
    }
};

// How a section's announcement is ordered before the reader's next loads.
// Symmetric: a sequentially consistent store, a full fence on every entry,
// which also keeps a lookup's cache misses from overlapping the previous
// lookup's. Asymmetric: a plain store kept in place by a compiler barrier,
// and the writer makes every running thread of the process execute a full
// fence (membarrier) before it looks at the slots: an announcement the
// writer misses was made after that fence, so its reader loads the value
// published before it. ThreadSanitizer does not see the fences membarrier
// makes, so its builds keep the symmetric form.
enum Mode : int { kSymmetric = 0, kAsymmetric = 1 };

#if defined(__SANITIZE_THREAD__)
#define VK_READERS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VK_READERS_TSAN 1
#endif
#endif

long membarrier(int cmd) noexcept {
    return ::syscall(SYS_membarrier, cmd, 0, 0);
}

int pick_mode() noexcept {
#ifdef VK_READERS_TSAN
    return kSymmetric;
#else
    const long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
        (cmds & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
        return kSymmetric;
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0) return kSymmetric;
    return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ? kAsymmetric : kSymmetric;
#endif
}

// Chosen before main (readers that start earlier take the symmetric form,
// which the writer's fence also covers); only a fork child may change it.
std::atomic<int> g_mode{pick_mode()};

thread_local SlotOwner t_owner;
// This thread's sections on the overflow counters, by parity.
thread_local long t_overflow[2];

int claim_slot() noexcept {
    for (int i = 0; i < kSlots; ++i) {
        bool expect = false;
        if (!g_slots[i].owned.load(std::memory_order_relaxed) &&
            g_slots[i].owned.compare_exchange_strong(expect, true, std::memory_order_acq_rel))
            return i;
    }
    return -2;
}

void pause_briefly(int& spins) {
    if (++spins < 64)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A child of fork() has only the thread that forked: the sections of the
// other threads would never end there, and a writer in the middle of its
// wait would leave the lock taken. The fork waits for such a writer, and
// the child keeps only the forking thread's own sections.
void before_fork() noexcept {
    g_writer.lock();
}
void after_fork_parent() noexcept {
    g_writer.unlock();
}
void after_fork_child() noexcept {
    const int own = t_owner.idx;
    for (int i = 0; i < kSlots; ++i) {
        if (i == own) continue;
        g_slots[i].state.store(0, std::memory_order_relaxed);
        g_slots[i].owned.store(false, std::memory_order_relaxed);
    }
    for (int p = 0; p < 2; ++p) g_overflow[p].store(t_overflow[p], std::memory_order_relaxed);
    // Whether the registration outlives fork() depends on the kernel: make
    // it again, or fall back to full fences (the child has one thread now,
    // whose own sections its writes see in any case).
    if (g_mode.load(std::memory_order_relaxed) == kAsymmetric &&
        membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0)
        g_mode.store(kSymmetric, std::memory_order_relaxed);
    g_writer.unlock();
}

struct ForkHandlers {
    ForkHandlers() noexcept { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); }
} g_fork_handlers;

} // namespace

Token enter() noexcept {
    SlotOwner& o = t_owner;
    if (o.idx == -1) o.idx = claim_slot();
    if (o.idx >= 0) {
        // A section inside one of this thread's own: the outer announcement,
        // older, already covers it, and only the outer leave may end it.
        if (g_slots[o.idx].state.load(std::memory_order_relaxed) != 0) return {o.idx, 1};
        uint64_t e = g_epoch.load(std::memory_order_acquire);
        // The announcement is ordered before the caller's load of the
        // published value: by a full fence here, or by the writer's.
        if (g_mode.load(std::memory_order_relaxed) == kAsymmetric) {
            g_slots[o.idx].state.store(e, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            g_slots[o.idx].state.store(e, std::memory_order_seq_cst);
        }
        return {o.idx, 0};
    }
    for (;;) {
        uint64_t e = g_epoch.load(std::memory_order_seq_cst);
        unsigned par = static_cast<unsigned>(e & 1);
        g_overflow[par].fetch_add(1, std::memory_order_seq_cst);
        // A writer that moved the epoch meanwhile may not wait for this
        // counter: count under the new epoch instead.
        if (g_epoch.load(std::memory_order_seq_cst) == e) {
            ++t_overflow[par];
            return {-1, par};
        }
        g_overflow[par].fetch_sub(1, std::memory_order_release);
    }
}

void leave(Token t) noexcept {
    if (t.slot >= 0) {
        if (t.par == 0) g_slots[t.slot].state.store(0, std::memory_order_release);
    } else {
        --t_overflow[t.par];
        g_overflow[t.par].fetch_sub(1, std::memory_order_release);
    }
}

void wait_for_readers() noexcept {
    std::lock_guard<std::mutex> lk(g_writer);
    uint64_t e = g_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (g_mode.load(std::memory_order_relaxed) == kAsymmetric &&
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
        membarrier(MEMBARRIER_CMD_GLOBAL) != 0) {
        // Not expected once registered: later sections take full fences,
        // and the ones already open get a scheduler round to end theirs.
        g_mode.store(kSymmetric, std::memory_order_seq_cst);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& s : g_slots) {
        int spins = 0;
        for (;;) {
            uint64_t v = s.state.load(std::memory_order_seq_cst);
            // Idle, or entered after the epoch moved: it sees the new value.
            if (v == 0 || v >= e) break;
            pause_briefly(spins);
        }
    }
    unsigned old_par = static_cast<unsigned>((e - 1) & 1);
    int spins = 0;
    while (g_overflow[old_par].load(std::memory_order_seq_cst) != 0) pause_briefly(spins);
}

} // namespace vk::readers
