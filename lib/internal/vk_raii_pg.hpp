// Owners for libpq handles, so that every result is released exactly once on every path.
#pragma once

#include <libpq-fe.h>

#include "vk_raii.hpp"

namespace vk {

class PgResult : public UniqueHandle<PointerTraits<PGresult, PQclear>> {
public:
    using UniqueHandle::UniqueHandle;
    // A null result (out of memory in libpq) reads as a fatal error.
    ExecStatusType status() const { return get() ? PQresultStatus(get()) : PGRES_FATAL_ERROR; }
};

using PgConn = UniqueHandle<PointerTraits<PGconn, PQfinish>>;

} // namespace vk
