// Bounded waits on a libpq connection: poll on its socket instead of libpq's endless wait.
#include "vk_pg_wait.hpp"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include "vk_diag.hpp"

namespace vk::pg {
namespace {

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The server said nothing for too long: the connection is shut down, so that libpq sees
// it end and reports it broken (the statement fails, a retry reconnects).
void drop(PGconn* c, int silence_ms) {
    const char* host = PQhost(c);
    vk::sayf(vk::kSevError, "database server %s did not answer within %d s; connection dropped\n",
             host && *host ? host : "(local socket)", (silence_ms + 999) / 1000);
    shutdown(PQsocket(c), SHUT_RDWR);
    PQconsumeInput(c);
}

// Waits until the socket is ready for `events`; the bound restarts on every readiness.
// false (after drop()) when the server stayed silent, or the socket failed.
bool wait_socket(PGconn* c, short events, int silence_ms, long long& deadline) {
    const int fd = PQsocket(c);
    if (fd < 0) return false;
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            drop(c, silence_ms);
            return false;
        }
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (rc == 0) continue;
        deadline = now_ms() + silence_ms;
        return true;
    }
}

// Reads until libpq has a whole result (or knows the connection is gone).
bool await_result(PGconn* c, int silence_ms) {
    long long deadline = now_ms() + silence_ms;
    while (PQisBusy(c)) {
        if (!wait_socket(c, POLLIN, silence_ms, deadline)) return false;
        if (!PQconsumeInput(c)) return false;
    }
    return true;
}

bool is_copy(ExecStatusType st) {
    return st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH;
}

} // namespace

bool flush_bounded(PGconn* c, int silence_ms) {
    long long deadline = now_ms() + silence_ms;
    for (;;) {
        int rc = PQflush(c);
        if (rc == 0) return true;
        if (rc < 0) return false;
        if (!wait_socket(c, POLLIN | POLLOUT, silence_ms, deadline)) return false;
        // The server may be waiting for us to read before it reads on.
        if (!PQconsumeInput(c)) return false;
    }
}

bool put_copy_bounded(PGconn* c, const char* data, int len, int silence_ms) {
    for (;;) {
        int rc = PQputCopyData(c, data, len);
        if (rc == 1) return true;
        if (rc < 0) return false;
        if (!flush_bounded(c, silence_ms)) return false;
    }
}

bool read_bounded(PGconn* c, int silence_ms) {
    long long deadline = now_ms() + silence_ms;
    return wait_socket(c, POLLIN, silence_ms, deadline) && PQconsumeInput(c) == 1;
}

PGresult* next_result_bounded(PGconn* c, int silence_ms) {
    // After a failed wait libpq reports the broken connection as the result.
    (void)await_result(c, silence_ms);
    return PQgetResult(c);
}

PGresult* exec_bounded(PGconn* c, const char* sql, int n_values, const char* const* values,
                       int silence_ms) {
    if (c == nullptr) return PQmakeEmptyPGresult(nullptr, PGRES_FATAL_ERROR);
    // Whatever an earlier statement left is read first, as PQexec does.
    for (;;) {
        if (PQstatus(c) == CONNECTION_BAD) break;
        PGresult* left = next_result_bounded(c, silence_ms);
        if (left == nullptr) break;
        const bool copy = is_copy(PQresultStatus(left));
        PQclear(left);
        if (copy) break;
    }
    // The statement goes out without blocking, so that a full socket cannot hold us either.
    const int was_nonblocking = PQisnonblocking(c);
    PQsetnonblocking(c, 1);
    int sent = n_values > 0
                   ? PQsendQueryParams(c, sql, n_values, nullptr, values, nullptr, nullptr, 0)
                   : PQsendQuery(c, sql);
    if (sent == 1) sent = flush_bounded(c, silence_ms) ? 1 : 0;
    if (!was_nonblocking) PQsetnonblocking(c, 0);
    if (sent != 1 && PQstatus(c) != CONNECTION_BAD)
        return PQmakeEmptyPGresult(c, PGRES_FATAL_ERROR);
    PGresult* last = nullptr;
    while (PGresult* r = next_result_bounded(c, silence_ms)) {
        PQclear(last);
        last = r;
        if (is_copy(PQresultStatus(r)) || PQstatus(c) == CONNECTION_BAD) break;
    }
    return last ? last : PQmakeEmptyPGresult(c, PGRES_FATAL_ERROR);
}

} // namespace vk::pg
