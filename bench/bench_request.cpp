// parse_request of a typical report request: ten options, two address
// lists, ports and devices.
#include <benchmark/benchmark.h>

#include <getopt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common_util.h"

namespace {

// Times parse_request on one fixed command line. BM_ParseRequest rebuilds the argument texts and
// zeroes the request before each call, both inside the timed loop, then checks the counts left by
// the last round. Those counts follow from this list, so an edit here must be carried into that
// check.
const std::vector<std::string> kArgs = {
    "report",
    "-a",
    "192.168.1.0/24,192.168.2.10-192.168.2.20,10.0.0.0/8",
    "-b",
    "172.16.0.0/12,!172.16.5.1",
    "-P",
    "tcp:8000-8080,*:53,icmp:*",
    "-Q",
    "tcp:80,tcp:443",
    "-d",
    "101,102,103,104",
    "-s",
    "1,2",
    "-x",
    "1700000000",
    "-y",
    "1700003600",
    "-n",
    "50",
    "-m",
    "desc",
};

void BM_ParseRequest(benchmark::State& state) {
    auto req = std::make_unique<REQUEST_T>();
    CMD_HEADER_T hdr{};
    // The parser cuts option texts in place: each round gets fresh copies.
    std::vector<std::vector<char>> text(kArgs.size());
    std::vector<char*> argv(kArgs.size() + 1, nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < kArgs.size(); i++) {
            text[i].assign(kArgs[i].begin(), kArgs[i].end());
            text[i].push_back('\0');
            argv[i] = text[i].data();
        }
        std::memset(req.get(), 0, sizeof *req);
        // In glibc, an optind of 0 makes getopt restart its scan from scratch; otherwise the
        // second round would go on where the first stopped.
        optind = 0;
        parse_request(0, static_cast<int>(kArgs.size()), argv.data(), &hdr, req.get());
        benchmark::DoNotOptimize(req->num_ext);
    }
    // Three entries of -P and two of -Q make 5 ports, -a and -b likewise 5 ranges.
    if (req->num_port != 5 || req->num_range != 5 || req->num_dev != 4)
        state.SkipWithError("the request was not parsed as expected");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequest);

} // namespace

BENCHMARK_MAIN();
