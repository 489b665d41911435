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

// The file logs' time stamp: now, in local time, as "YYYY-MM-DD HH:MM:SS";
// empty text when the time cannot be converted.
struct LogStamp {
    char text[64];
};

inline LogStamp log_stamp_now() {
    LogStamp s;
    struct tm tmv;
    if (!local_time_now(::time(nullptr), &tmv) ||
        ::strftime(s.text, sizeof s.text, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
        s.text[0] = '\0';
    return s;
}

} // namespace vk
