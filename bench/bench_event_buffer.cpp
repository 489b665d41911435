// Event buffer: enqueue and dequeue of 100,000 records against a bare sendto/recv loop
// on the same socket pair. Run inside tests/sandbox/vsandbox so that the abstract name
// belongs to a private network namespace.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "system_log.h"
#include "system_log_buffer.h"

namespace {

// A multiple of kBatch: 12500 batches of 8 make exactly 100000, so the items reported equal the
// records sent.
constexpr int kRecords = 100000;
// Fewer than the kernel's default datagram queue length, so no send finds it full.
constexpr size_t kBatch = 8;

// Holds both ends and the server's address, which the bare sendto loop needs. A socket that cannot
// be opened ends the process, as nothing could be measured.
struct Sockets {
    int server = -1;
    int client = -1;
    sockaddr_un addr{};
    Sockets() {
        server = system_log_buffer_open(1);
        client = system_log_buffer_open(0);
        if (server < 0 || client < 0) {
            fprintf(stderr, "event buffer: cannot open sockets (%d, %d)\n", server, client);
            std::exit(1);
        }
        addr.sun_family = AF_UNIX;
        // An abstract name starts with a zero byte, left by the initialisation, so the text goes
        // in from the second byte without its terminator. Every byte of the given length counts in
        // such a name, trailing zeros included, so sending with sizeof addr needs a server bound
        // with that same length.
        memcpy(addr.sun_path + 1, SYSTEM_LOG_BUFFER_NAME, sizeof SYSTEM_LOG_BUFFER_NAME - 1);
    }
};

// The three benchmarks share one pair. Each must drain what it sends, or the next would read
// leftover records.
Sockets& sockets() {
    static Sockets s;
    return s;
}

void BM_BareSendtoRecv(benchmark::State& state) {
    Sockets& s = sockets();
    std::vector<char> out(SYSTEM_LOG_RECORD_SIZE, 'x');
    std::vector<char> in(SYSTEM_LOG_RECORD_SIZE * kBatch);
    for (auto _ : state) {
        for (int done = 0; done < kRecords; done += static_cast<int>(kBatch)) {
            // The same thread sends and receives, so a blocking call on a full or empty queue
            // would wait forever; MSG_DONTWAIT turns that into an error.
            for (size_t i = 0; i < kBatch; ++i)
                if (sendto(s.client, out.data(), out.size(), MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) < 0)
                    state.SkipWithError("sendto failed");
            for (size_t i = 0; i < kBatch; ++i)
                if (recv(s.server, in.data() + i * SYSTEM_LOG_RECORD_SIZE, SYSTEM_LOG_RECORD_SIZE,
                         MSG_DONTWAIT) < 0)
                    state.SkipWithError("recv failed");
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_EnqueueDequeue(benchmark::State& state) {
    Sockets& s = sockets();
    SYSTEM_LOG_RECORD_T rec;
    memset(&rec, 'x', sizeof rec);
    std::vector<SYSTEM_LOG_RECORD_T> in(kBatch);
    for (auto _ : state) {
        for (int done = 0; done < kRecords; done += static_cast<int>(kBatch)) {
            for (size_t i = 0; i < kBatch; ++i)
                if (system_log_buffer_enqueue(s.client, &rec) != 0)
                    state.SkipWithError("enqueue failed");
            // One call collects the whole batch, where the bare loop needs eight recv calls. The
            // records are already queued, so anything short of kBatch is an error.
            if (system_log_buffer_dequeue(s.server, in.data(), kBatch, 0) !=
                static_cast<ssize_t>(kBatch))
                state.SkipWithError("dequeue short");
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The writer that also fills the record from texts (clear, copy message and extension).
void BM_WriteBufFdDequeue(benchmark::State& state) {
    Sockets& s = sockets();
    std::vector<SYSTEM_LOG_RECORD_T> in(kBatch);
    char msg[] = "Event=30010: disk full on /var/log";
    char ext[] = "partition 3";
    for (auto _ : state) {
        for (int done = 0; done < kRecords; done += static_cast<int>(kBatch)) {
            // Writing through the open client socket keeps the cost of opening one out of each
            // record. The difference from BM_EnqueueDequeue is the filling of the record.
            for (size_t i = 0; i < kBatch; ++i)
                if (velkor_write_system_log_buf_fd(s.client, nullptr, 1, 2, 3, WARNING, msg, ext) !=
                    0)
                    state.SkipWithError("write failed");
            if (system_log_buffer_dequeue(s.server, in.data(), kBatch, 0) !=
                static_cast<ssize_t>(kBatch))
                state.SkipWithError("dequeue short");
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// One iteration moves all 100000 records, so the times are per 100000, not per record.
BENCHMARK(BM_BareSendtoRecv)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EnqueueDequeue)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteBufFdDequeue)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
