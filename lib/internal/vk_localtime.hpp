// Local time in the system's zone as it is now. The C library reads the zone
// once and keeps it; tzset() asks again (with TZ unset it looks whether
// /etc/localtime was replaced, one stat), so a running process follows a
// change of zone at its next conversion, as a new process would.
#pragma once

#include <time.h>

namespace vk {

inline bool local_time_now(time_t t, struct tm* out) {
    ::tzset();
    return ::localtime_r(&t, out) != nullptr;
}

} // namespace vk
