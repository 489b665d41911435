// Statements whose answer is waited for within a bound. The server's own time-outs end a
// statement that runs too long; a server that is stopped while its host still acknowledges
// (a stopped process, a hung machine) answers nothing at all, so the client bounds the
// silence too: after it the connection is shut down and then reads as broken.
#pragma once

#include <libpq-fe.h>

namespace vk::pg {

// As PQexec (or PQexecParams when n_values > 0): the statement's last result, never null.
// Waits at most silence_ms without a byte from the server.
PGresult* exec_bounded(PGconn* c, const char* sql, int n_values, const char* const* values,
                       int silence_ms);
// PQgetResult within the same bound; null when the statement has no further result.
PGresult* next_result_bounded(PGconn* c, int silence_ms);
// Sends all that libpq holds for the server within the bound; false when it could not.
bool flush_bounded(PGconn* c, int silence_ms);
// Waits (bounded) for data from the server and reads it in (PQconsumeInput); false when
// none came or the connection failed.
bool read_bounded(PGconn* c, int silence_ms);
// PQputCopyData on a non-blocking connection, waiting (bounded) while libpq's buffer is
// full; false on failure.
bool put_copy_bounded(PGconn* c, const char* data, int len, int silence_ms);

} // namespace vk::pg
