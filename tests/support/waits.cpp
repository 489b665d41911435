/*
 * Parses log lines of thread id, seconds and a third field, then empties the log so the next call
 * starts afresh.
 */
#include "waits.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "sandbox.hpp"

namespace vk::test {

std::vector<double> take_waits(const std::string& log, bool this_thread_only) {
    std::vector<double> waits;
    bool ok = false;
    std::istringstream in(read_file(log, &ok));
    // An unreadable log counts as no waits, not as an error.
    if (!ok) return waits;
    const long self = static_cast<long>(gettid());
    std::string line;
    while (std::getline(in, line)) {
        long tid = 0;
        std::string seconds, call;
        std::istringstream fields(line);
        if (!(fields >> tid >> seconds >> call)) {
            waits.push_back(-1); // a damaged line fails any comparison
            continue;
        }
        if (!this_thread_only || tid == self)
            waits.push_back(std::strtod(seconds.c_str(), nullptr));
    }
    // If emptying fails, the next call would return these waits again, so an extra -1 spoils this
    // result.
    if (::truncate(log.c_str(), 0) != 0) waits.push_back(-1);
    return waits;
}

} // namespace vk::test
