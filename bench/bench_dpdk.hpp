// Starting the peer library's environment for the side-by-side benchmarks.
#pragma once

#ifdef VK_HAVE_DPDK
#include <sched.h>

#include <rte_eal.h>

namespace vk::bench {

// The environment without huge pages, devices or shared files, with `mb`
// MiB of its own heap. It binds the calling thread to lcore 0, CPU 0, where
// every such run on the machine would meet: the CPUs the run was given are
// kept. False when it does not start.
inline bool start_dpdk(const char* name, const char* mb) {
    const char* argv[] = {name, "--no-huge", "--no-pci", "--no-shconf",  "-m",
                          mb,   "-l",        "0",        "--log-level=3"};
    cpu_set_t cpus;
    const bool kept = sched_getaffinity(0, sizeof cpus, &cpus) == 0;
    const int rc =
        rte_eal_init(static_cast<int>(sizeof(argv) / sizeof(argv[0])), const_cast<char**>(argv));
    if (kept) sched_setaffinity(0, sizeof cpus, &cpus);
    return rc >= 0;
}

} // namespace vk::bench
#endif
