// The waits recorded by the sleep stand-in (tests/shim/sleep_shim.c), whether
// built into the test program or preloaded into a program it started.
#pragma once

#include <string>
#include <vector>

namespace vk::test {

// The log the test programs' own stand-in records to (VK_SLEEP_LOG).
inline const std::string kWaitLog = "/tmp/vk_waits.log";

// Lengths in seconds of the waits recorded in log since the last call, in
// order; only the calling thread's when this_thread_only. The log is emptied.
std::vector<double> take_waits(const std::string& log = kWaitLog, bool this_thread_only = false);

} // namespace vk::test
