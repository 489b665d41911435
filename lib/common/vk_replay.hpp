// A loader's reads see at least what a configuration stamp announced, also on a standby.
#pragma once

#include "config_helpers.h"
#include "db_api.h"

namespace vk {

// Longest wait for a standby to replay up to a stamp.
constexpr int kReplayWaitSeconds = 15;

// When db is connected to a standby (hot standby, as "prefer-standby" or "standby" choose),
// waits until its replay has passed the time of the stamp of `kind` (a CONFIG_TIME_*
// value, whole seconds): until a transaction committed after the stamp's second has been
// replayed, or one committed within it and all the WAL the standby has received. On a
// primary, or without a stamp file, returns at once; after kReplayWaitSeconds the reads go
// on with what the standby has, and a line on standard error says so.
void await_stamp_replay(DB_CONNECT* db, int kind);

} // namespace vk
