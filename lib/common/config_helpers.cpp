// Configuration stamps, mapped files, group receivers, period and event-log
// checks.
#include "config_helpers.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common_inline.h"
#include "vk_loader.hpp"
#include "vk_raii.hpp"
#include "vk_pg_wait.hpp"
#include "vk_raii_pg.hpp"
#include "vk_smallfile.hpp"
#include "vk_diag.hpp"
#include "vk_localtime.hpp"

namespace vk {
namespace {

constexpr int kStampNone = 1;

const char* stamp_path(int type) {
    switch (type) {
    case CONFIG_TIME_DEVICE:
        return "/home/syslog/config/device_time";
    case CONFIG_TIME_DOMAIN:
        return "/home/syslog/config/domain_time";
    case CONFIG_TIME_SEVERITY:
        return "/home/syslog/config/severity_time";
    case CONFIG_TIME_REPUTATION:
        return "/home/syslog/config/reputation_time";
    case CONFIG_TIME_COUNTRY:
        return "/home/syslog/config/country_time";
    case CONFIG_TIME_MAC_VENDOR:
        return "/home/syslog/config/mac_vendor_time";
    case CONFIG_TIME_DPI:
        return "/home/syslog/config/dpi_time";
    case CONFIG_TIME_BLACKLIST:
        return "/home/syslog/config/blacklist_time";
    default:
        return nullptr;
    }
}

// The signed decimal number at the start of the file, as "%ld" reads it.
time_t read_stamp(const char* path) {
    if (path == nullptr) return kStampNone;
    UniqueFile fp(fopen_regular(path));
    if (!fp) return kStampNone;
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, fp.get());
    buf[n] = '\0';
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(buf, &end, 10);
    if (end == buf) return kStampNone;
    return static_cast<time_t>(v);
}

bool write_zero_at(int fd, off_t off) {
    const char zero = 0;
    ssize_t w;
    do { w = ::pwrite(fd, &zero, 1, off); } while (w < 0 && errno == EINTR);
    return w == 1;
}

// Keeps at most max receivers of one list, comma separated; empty pieces skipped.
void take_list(std::string_view list, VELKOR_TCP_T* recv, int max_recv, int& count) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view addr = list.substr(0, comma);
        if (!addr.empty()) {
            if (count >= max_recv) return;
            size_t len =
                addr.size() < sizeof recv[count].ip - 1 ? addr.size() : sizeof recv[count].ip - 1;
            std::memset(recv[count].ip, 0, sizeof recv[count].ip);
            std::memcpy(recv[count].ip, addr.data(), len);
            ++count;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool local_time(time_t now, struct tm* tm) {
    return vk::local_time_now(now, tm);
}

// Runs a query with text values on the connection directly (no retry);
// true when it returned at least one row. The first value of the first row
// goes to *first when asked for.
bool query_rows(DB_CONNECT* db_p, const char* sql, int n, const char* const* values,
                std::string* first) {
    if (db_p == nullptr || db_p->db_conn == nullptr) return false;
    PgResult res(vk::pg::exec_bounded(db_p->db_conn, sql, n, values,
                                      DB_STATEMENT_TIMEOUT_MS + DB_SILENCE_MARGIN_MS));
    bool found = res.status() == PGRES_TUPLES_OK && ::PQntuples(res.get()) > 0;
    if (found && first != nullptr && ::PQnfields(res.get()) > 0)
        first->assign(::PQgetvalue(res.get(), 0, 0));
    return found;
}

} // namespace
} // namespace vk

extern "C" {

int check_config_time(int type, time_t* last_time) {
    time_t stamp = vk::read_stamp(vk::stamp_path(type));
    if (last_time == nullptr) return 0;
    if (*last_time >= stamp) return 0;
    *last_time = stamp;
    return 1;
}

void* create_per_mmap(char* filename, int size) {
    if (filename == nullptr || size <= 0) return nullptr;
    vk::UniqueFd fd(::open(filename, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return nullptr;
    // A mapping past the end of the file would fault on first touch. Only a
    // shorter file is extended: the last byte of one that has the size is data.
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return nullptr;
    if (st.st_size < static_cast<off_t>(size) &&
        !vk::write_zero_at(fd.get(), static_cast<off_t>(size) - 1))
        return nullptr;
    void* p =
        ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* create_mstack_mmap(char* filename, size_t data_size, size_t mstack_size) {
    // The header must not overlap the caller's data, and base must not pass end.
    if (filename == nullptr) {
        vk::say(vk::kSevError, "Fail to create mstack mmap file\n");
        return nullptr;
    }
    if (data_size < sizeof(mstack_t) || data_size > mstack_size ||
        mstack_size > static_cast<size_t>(INT64_MAX)) {
        vk::sayf(vk::kSevError, "Bad mstack mmap sizes: data %zu, stack %zu\n", data_size,
                 mstack_size);
        return nullptr;
    }
    struct stat st {};
    vk::UniqueFd fd;
    if (::stat(filename, &st) == 0 &&
        static_cast<uint64_t>(st.st_size) == static_cast<uint64_t>(mstack_size) &&
        S_ISREG(st.st_mode)) {
        fd.reset(::open(filename, O_RDWR | O_CLOEXEC));
    } else {
        fd.reset(::open(filename, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (fd && !vk::write_zero_at(fd.get(), static_cast<off_t>(mstack_size - 1))) fd.reset();
    }
    if (fd.get() < 0) {
        vk::say(vk::kSevError, "Fail to create mstack mmap file\n");
        return nullptr;
    }
    void* p = ::mmap(nullptr, mstack_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        vk::say(vk::kSevError, "Error mapping mstack file\n");
        return nullptr;
    }
    auto* m = static_cast<mstack_t*>(p);
    std::memset(p, 0, sizeof(mstack_t));
    m->base = static_cast<unsigned char*>(p) + data_size;
    m->tail = m->base;
    m->end = static_cast<unsigned char*>(p) + mstack_size;
    m->backup = nullptr;
    return p;
}

int get_group_receiver_n(int group_id, VELKOR_TCP_T* recv, int max_recv) {
    if (recv == nullptr || max_recv <= 0) return 0;
    // A longer line is cut to the characters the 1024-byte line buffer held;
    // its tail is not a line of its own.
    vk::loader::LineReader rd(GROUP_RECEIVER_CFG_FILE, 1023, vk::loader::LongLine::cut, false);
    if (!rd) return 0;
    int count = 0;
    char* line = nullptr;
    size_t len = 0;
    while (count < max_recv && rd.next(line, len)) {
        // Fewer than three characters, its newline counted, hold no receiver.
        if (len + (rd.ended_by_newline() ? 1 : 0) <= 2) continue;
        int id = 0;
        std::string_view lists[2];
        int n = vk::loader::scan_receiver_line(std::string_view(line, len), id, lists[0], lists[1]);
        if (n == 0 || id != group_id) continue;
        for (int k = 0; k + 1 < n; ++k) vk::take_list(lists[k], recv, max_recv, count);
    }
    return count;
}

int get_group_receiver(int group_id, VELKOR_TCP_T* recv) {
    return get_group_receiver_n(group_id, recv, GROUP_RECEIVER_MAX);
}

int check_period(int period, time_t now) {
    if (period <= 7200) {
        if (period == 0) return 1;
        return now % period == 0 ? 0 : 1;
    }
    struct tm tm {};
    if (!vk::local_time(now, &tm)) return 1;
    int hours = period / 3600;
    return (tm.tm_min == 0 && tm.tm_hour % hours == 0) ? 0 : 1;
}

int check_system_log(DB_CONNECT* db_p, time_t now, char* keyword, int machine_id, int interval) {
    if (keyword == nullptr) return 0;
    struct tm tm {};
    if (!vk::local_time(now, &tm)) return 0;
    char table[64];
    char when[32];
    if (std::strftime(table, sizeof table, "xf_%Y%m99_system_log", &tm) == 0) return 0;
    const bool hourly = interval == 1;
    if (std::strftime(when, sizeof when, hourly ? "%Y-%m-%d %H" : "%Y-%m-%d", &tm) == 0) return 0;
    std::string id = std::to_string(machine_id);
    // Only the table name, made of the fixed pattern and digits, is in the text.
    std::string sql = "select 1 from ";
    sql += table;
    sql += " where substr(msg,1,length($1))=$1 and machine_id=$2::int4 and to_char(rec_time,'";
    sql += hourly ? "YYYY-MM-DD HH24" : "YYYY-MM-DD";
    sql += "')=$3 limit 1";
    const char* values[3] = {keyword, id.c_str(), when};
    return vk::query_rows(db_p, sql.c_str(), 3, values, nullptr) ? 1 : 0;
}

int check_conf_code_text(DB_CONNECT* db_p, char* code, char* name) {
    if (code == nullptr || name == nullptr) return 0;
    const char* values[2] = {code, name};
    std::string value;
    if (!vk::query_rows(db_p, "select value from conf_code_text where code=$1 and name=$2", 2,
                        values, &value))
        return 0;
    // Leading digits only; anything else gives 0.
    errno = 0;
    long v = std::strtol(value.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int get_ns_config(DB_CONNECT* db_p) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "select 1 from conf_device where vender_id=%d", 11);
    return vk::query_rows(db_p, sql, 0, nullptr, nullptr) ? 2 : 0;
}

void set_regex_mask(char* s, unsigned char* mask) {
    if (s == nullptr || mask == nullptr) return;
    for (size_t i = 0; s[i] != '\0'; ++i) mask[i] = (s[i] == '*' || s[i] == '?') ? 0 : 1;
}

} // extern "C"
