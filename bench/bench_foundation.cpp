// Hashing, checksums and Base64 beside their natural peers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "common_util.h"

#ifdef VK_HAVE_XXHASH
#define XXH_INLINE_ALL
#include <xxhash.h>
#endif

namespace {

// The fixed default seed gives the same bytes on each run, so timings of two builds compare like
// with like. The cast keeps the low 8 bits of a 32-bit draw.
std::vector<char> random_bytes(size_t n, unsigned seed = 42) {
    std::mt19937 rng(seed);
    std::vector<char> v(n);
    for (auto& c : v) c = static_cast<char>(rng());
    return v;
}

void BM_jhash(benchmark::State& st) {
    auto key = random_bytes(static_cast<size_t>(st.range(0)));
    u32 h = 0;
    for (auto _ : st) {
        // The last hash is the seed of the next call. That dependency stops the calls from being
        // hoisted out of the loop or overlapped, so the figure is latency for one key after
        // another.
        h = jhash(key.data(), static_cast<u32>(key.size()), h);
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_jhash)->Arg(4)->Arg(16)->Arg(64)->Arg(1500);

#ifdef VK_HAVE_XXHASH
void BM_xxh32(benchmark::State& st) {
    auto key = random_bytes(static_cast<size_t>(st.range(0)));
    uint32_t h = 0;
    for (auto _ : st) {
        h = XXH32(key.data(), key.size(), h);
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_xxh32)->Arg(4)->Arg(16)->Arg(64)->Arg(1500);

void BM_xxh3(benchmark::State& st) {
    auto key = random_bytes(static_cast<size_t>(st.range(0)));
    uint64_t h = 0;
    for (auto _ : st) {
        // Chained as in BM_jhash, but the seed here is the full 64-bit result.
        h = XXH3_64bits_withSeed(key.data(), key.size(), h);
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_xxh3)->Arg(4)->Arg(16)->Arg(64)->Arg(1500);
#endif

void BM_memcpy(benchmark::State& st) {
    auto src = random_bytes(static_cast<size_t>(st.range(0)));
    std::vector<char> dst(src.size());
    for (auto _ : st) {
        memcpy(dst.data(), src.data(), src.size());
        // Makes the compiler treat the copied bytes as observed; without it the repeated copy
        // could be dropped as a dead store.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_memcpy)->Arg(4)->Arg(16)->Arg(40)->Arg(64)->Arg(1500)->Arg(4096)->Arg(65536)->Arg(
    1 << 20);

void BM_checksum(benchmark::State& st) {
    auto data = random_bytes(static_cast<size_t>(st.range(0)));
    for (auto _ : st) {
        uint16_t c = checksum(data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(c);
    }
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_checksum)->Arg(40)->Arg(1500)->Arg(65536);

void BM_base64_encode(benchmark::State& st) {
    auto data = random_bytes(static_cast<size_t>(st.range(0)));
    // Four characters per whole group of three bytes, and 8 spare for a padded last group and the
    // terminator. For 64 bytes that is 21 * 4 + 8 = 92, where padded Base64 takes 88.
    std::vector<char> out(data.size() / 3 * 4 + 8);
    for (auto _ : st) {
        int n = base64(data.data(), out.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_base64_encode)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_base64_decode(benchmark::State& st) {
    auto data = random_bytes(static_cast<size_t>(st.range(0)));
    std::vector<char> text(data.size() / 3 * 4 + 8);
    // Encoding happens once, before the loop, so that decoding alone is timed.
    int n = base64(data.data(), text.data(), static_cast<int>(data.size()));
    text[n] = '\0';
    std::vector<char> out(data.size() + 8);
    for (auto _ : st) {
        // The length passed is n + 1, so it counts the terminator written at text[n].
        int m = unbase64(text.data(), out.data(), n + 1);
        benchmark::DoNotOptimize(m);
        benchmark::ClobberMemory();
    }
    // Throughput in decoded bytes.
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_base64_decode)->Arg(64)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
