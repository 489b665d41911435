// A loader's reads see at least what a configuration stamp announced, also on a standby.
#pragma once

#include "config_helpers.h"
#include "db_api.h"

namespace vk {

// Longest wait for a standby to replay up to a stamp.
constexpr int kReplayWaitSeconds = 15;

// For the length of one reload's reads: when db is connected to a standby (hot standby, as
// "prefer-standby" or "standby" choose), first waits until its replay has passed the time
// of the stamp of `kind` (a CONFIG_TIME_* value, whole seconds): until a transaction
// committed after the stamp's second has been replayed, or one committed within it and all
// the WAL the standby has received. On a primary, or without a stamp file, nothing waits.
// After kReplayWaitSeconds the reads go to the primary among the connection's hosts: db's
// connection is swapped for one to the primary until the reload ends. When no primary
// answers, the reads take what the standby has. Both say so on standard error.
class StampRead {
public:
    StampRead(DB_CONNECT* db, int kind);
    ~StampRead();
    StampRead(const StampRead&) = delete;
    StampRead& operator=(const StampRead&) = delete;

private:
    DB_CONNECT* db_ = nullptr;
    PGconn* standby_ = nullptr; // db's own connection while the primary's is lent
    char standby_host_[sizeof(DB_CONNECT::db_ipv4)] = {};
};

} // namespace vk
