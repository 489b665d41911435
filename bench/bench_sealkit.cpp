// sealkit against the same gpg command run bare (passphrase on a descriptor,
// a fresh home each run), encrypting and decrypting one large file.
//   bench_sealkit [--benchmark_...]   VK_BENCH_MIB (default 200), VK_BENCH_DIR (default /tmp)
// Compare the medians: sealkit / bare. The "Flushed" variants add the fsync that
// sealkit's atomic replacement does, which matters on a disk, not on tmpfs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vk_proc.hpp"
#include "vk_raii.hpp"

namespace {

// Encrypts and decrypts one file of random bytes, through the sealkit binary and through gpg
// spawned directly, and times the whole child process. The first call of files() prepares the
// directory, the inputs and the package that both decrypt cases read. The two runners check its ok
// flag, write to the same output path and remove that output with the timer paused, so they must
// run one after the other. The directory outlives the benchmarks and is removed in main.
const std::string kPass = "b4c7d2e9f1";

struct Files {
    std::string dir, plain, package, out, pass;
    // Set only by the last step of the setup. A false value can go with a non-empty dir, which
    // still has to be removed.
    bool ok = false;
};

Files& files() {
    // The static initializer runs the setup once; a step that fails returns early with ok still
    // false, and later calls do not retry.
    static Files f = [] {
        Files x;
        const char* base = getenv("VK_BENCH_DIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/bench_sealkit.XXXXXX";
        if (!mkdtemp(t.data())) return x;
        x.dir = t;
        x.plain = t + "/plain.bin";
        x.package = t + "/plain.qx";
        x.out = t + "/out";
        x.pass = t + "/pass";
        const char* m = getenv("VK_BENCH_MIB");
        // Unset or empty means 200; text that does not start with a number gives 0 and so an empty
        // plain file.
        size_t mib = m && *m ? strtoul(m, nullptr, 10) : 200;
        {
            vk::UniqueFd fd(open(x.pass.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            std::string line = kPass + "\n";
            if (!fd ||
                write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return x;
        }
        vk::UniqueFd fd(open(x.plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return x;
        // The fixed seed gives the same bytes in each run, and random data leaves gpg's
        // compression nothing to gain.
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block(1 << 17); // 1 MiB
        for (size_t i = 0; i < mib; ++i) {
            for (auto& w : block) w = rng();
            if (write(fd.get(), block.data(), block.size() * 8) !=
                static_cast<ssize_t>(block.size() * 8))
                return x;
        }
        // Has to come before the first sealkit run, and stays set because run_sealkit passes no
        // passphrase of its own.
        setenv("SEALKIT_PASSPHRASE_FILE", x.pass.c_str(), 1);
        vk::RunOptions o;
        o.err = vk::Stream::null();
        x.ok = vk::run_program({VK_SEALKIT_BIN, "-a", "1", "-s", x.plain, "-d", x.package}, o) == 0;
        return x;
    }();
    return f;
}

void run_sealkit(benchmark::State& state, const char* action, const std::string& src) {
    Files& f = files();
    if (!f.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    vk::RunOptions o;
    o.err = vk::Stream::null();
    for (auto _ : state) {
        if (vk::run_program({VK_SEALKIT_BIN, "-a", action, "-s", src, "-d", f.out}, o) != 0)
            state.SkipWithError("sealkit failed");
        // Deleting the old output is not part of the measured work, and the next run again starts
        // without an output file.
        state.PauseTiming();
        unlink(f.out.c_str());
        state.ResumeTiming();
    }
    // Counts the plain size in both directions, so encryption and decryption rates share one
    // scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(f.plain)));
}

// The bare command: gpg with the same options, a fresh home, the passphrase on a pipe.
void run_bare(benchmark::State& state, bool decrypt, const std::string& src, bool flush = false) {
    Files& f = files();
    if (!f.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::string home = f.dir + "/home.XXXXXX";
        if (!mkdtemp(home.data())) state.SkipWithError("mkdtemp");
        state.ResumeTiming();
        int pp[2];
        // O_CLOEXEC keeps the write end out of gpg. The read end has to get through, which is why
        // keep_fds lists it below: argv names it by its number in this process.
        if (pipe2(pp, O_CLOEXEC) < 0) state.SkipWithError("pipe");
        vk::UniqueFd rd(pp[0]), wr(pp[1]);
        vk::UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
        vk::UniqueFd out(open(f.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        std::vector<std::string> argv = {"gpg",
                                         "--homedir",
                                         home,
                                         "--no-keyring",
                                         "--batch",
                                         "--no-tty",
                                         "--pinentry-mode",
                                         "loopback",
                                         "--passphrase-fd",
                                         std::to_string(rd.get()),
                                         "--cipher-algo",
                                         "BLOWFISH"};
        if (decrypt) {
            argv.push_back("--ignore-mdc-error");
            argv.push_back("-d");
        } else {
            argv.push_back("-c");
        }
        vk::RunOptions o;
        o.in = vk::Stream::to_fd(in.get());
        o.out = vk::Stream::to_fd(out.get());
        o.err = vk::Stream::null();
        o.keep_fds = {rd.get()};
        pid_t pid = vk::spawn_program(argv, o);
        // The child has its own copy by now. The passphrase line is far smaller than a pipe's
        // buffer, so the write below does not wait for gpg to read.
        rd.reset();
        std::string line = kPass + "\n";
        if (write(wr.get(), line.data(), line.size()) < 0) state.SkipWithError("write");
        // Closed before the wait: with no writer left, a reader that goes on to the end of the
        // pipe gets end of file instead of blocking.
        wr.reset();
        if (vk::wait_program(pid) != 0) state.SkipWithError("gpg failed");
        // sealkit's result is durable before it is renamed into place: the flush it pays.
        if (flush && fsync(out.get()) != 0) state.SkipWithError("fsync");
        state.PauseTiming();
        vk::RunOptions q;
        q.out = vk::Stream::null();
        q.err = vk::Stream::null();
        // gpg can start an agent for each home directory. It is stopped while its home still
        // exists, so the repetitions do not pile up agents.
        vk::run_program({"gpgconf", "--homedir", home, "--kill", "gpg-agent"}, q);
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
        unlink(f.out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(f.plain)));
}

void BM_SealkitEncrypt(benchmark::State& s) {
    // The argument is evaluated first, so the first case to run pays for the setup here, before
    // any timed loop.
    run_sealkit(s, "1", files().plain);
}
void BM_GpgEncryptBare(benchmark::State& s) {
    run_bare(s, false, files().plain);
}
void BM_SealkitDecrypt(benchmark::State& s) {
    run_sealkit(s, "2", files().package);
}
void BM_GpgDecryptBare(benchmark::State& s) {
    run_bare(s, true, files().package);
}
void BM_GpgEncryptBareFlushed(benchmark::State& s) {
    run_bare(s, false, files().plain, true);
}
void BM_GpgDecryptBareFlushed(benchmark::State& s) {
    run_bare(s, true, files().package, true);
}

// One iteration per repetition gives seven separate samples for the median. Real time is used
// because the work happens in child processes, which the CPU time of this process would miss.
#define VK_BENCH_CASE(fn)                                                                          \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7)

VK_BENCH_CASE(BM_SealkitEncrypt);
VK_BENCH_CASE(BM_GpgEncryptBare);
VK_BENCH_CASE(BM_SealkitDecrypt);
VK_BENCH_CASE(BM_GpgDecryptBare);
VK_BENCH_CASE(BM_GpgEncryptBareFlushed);
VK_BENCH_CASE(BM_GpgDecryptBareFlushed);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If the filter selected no case, this call itself runs the setup, and the directory is then
    // removed at once.
    if (!files().dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(files().dir, ec);
    }
    return 0;
}
