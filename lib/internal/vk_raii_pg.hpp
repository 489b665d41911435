// Owners for libpq handles, so that every result is released exactly once on every path.
#pragma once

#include <libpq-fe.h>

#include <utility>

namespace vk {

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* r) : r_(r) {}
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    PgResult& operator=(PgResult&& o) noexcept {
        if (this != &o) reset(std::exchange(o.r_, nullptr));
        return *this;
    }
    ~PgResult() { reset(); }
    PGresult* get() const { return r_; }
    explicit operator bool() const { return r_ != nullptr; }
    PGresult* release() { return std::exchange(r_, nullptr); }
    void reset(PGresult* r = nullptr) {
        if (r_) PQclear(r_);
        r_ = r;
    }
    // A null result (out of memory in libpq) reads as a fatal error.
    ExecStatusType status() const { return r_ ? PQresultStatus(r_) : PGRES_FATAL_ERROR; }

private:
    PGresult* r_ = nullptr;
};

class PgConn {
public:
    PgConn() = default;
    explicit PgConn(PGconn* c) : c_(c) {}
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;
    PgConn(PgConn&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    PgConn& operator=(PgConn&& o) noexcept {
        if (this != &o) reset(std::exchange(o.c_, nullptr));
        return *this;
    }
    ~PgConn() { reset(); }
    PGconn* get() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }
    PGconn* release() { return std::exchange(c_, nullptr); }
    void reset(PGconn* c = nullptr) {
        if (c_) PQfinish(c_);
        c_ = c;
    }

private:
    PGconn* c_ = nullptr;
};

}  // namespace vk
