// System event log: monthly database tables, or records handed to the event buffer.
#include "system_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "system_log_buffer.h"

namespace {

constexpr const char* kCreateFmt =
    "CREATE TABLE " SYSTEM_LOG_TABLE_FMT
    " (     seq_id int8 not null default nextval('xseq_system_log_seq'),     rec_time timestamp "
    "default ('now'::text)::timestamp without time zone,     machine_id int4,     group_id "
    "int4,     apply_type int4,     severity   int4,     msg text,     ext text,     type int4 "
    "default 0,     primary key (seq_id, rec_time));";

constexpr std::string_view kEventTag = "vent=";
// Where the event number starts in "Event=<n>:".
constexpr int kEventNumberPos = 6;
constexpr size_t kEventDigitsMax = 15;
constexpr long long kClassUnit = 10000;

// The event class of a message "Event=<n>: text": n rounded down to a multiple of 10000.
// Prints the trace line whenever the message holds both "vent=" and ':'.
int event_class(const char* msg) {
    if (msg == nullptr) return 0;
    const char* tag = strstr(msg, kEventTag.data());
    const char* colon = strchr(msg, ':');
    if (tag == nullptr || colon == nullptr) return 0;
    const int k = static_cast<int>(colon - msg);
    const char* num = tag + kEventTag.size();
    printf("%d, %d, %s\n", kEventNumberPos, k, num);
    fflush(stdout);
    if (k <= kEventNumberPos) return 0;
    size_t limit = static_cast<size_t>(k - kEventNumberPos);
    if (limit > kEventDigitsMax) limit = kEventDigitsMax;
    std::string_view digits(num, strnlen(num, limit));
    // Read as a decimal integer the way atoi does: blanks, a sign, then digits.
    size_t i = 0;
    while (i < digits.size() && (digits[i] == ' ' || (digits[i] >= '\t' && digits[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) neg = digits[i++] == '-';
    long long n = 0;
    for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i)
        n = n * 10 + (digits[i] - '0');
    if (neg) n = -n;
    long long cls = n / kClassUnit * kClassUnit;
    // The column is 32-bit: a class it cannot hold would lose the whole event.
    if (cls > INT32_MAX || cls < INT32_MIN) return 0;
    return static_cast<int>(cls);
}

void write_event(DB_CONNECT* db, int machine_id, int group_id, int apply_type,
                 EVENT_SEVERITY_T severity, const char* msg, const char* ext) {
    time_t now = time(nullptr);
    struct tm t;
    if (localtime_r(&now, &t) == nullptr) return;
    char table[64];
    char create[512];
    if (strftime(table, sizeof table, SYSTEM_LOG_TABLE_FMT, &t) == 0) return;
    if (strftime(create, sizeof create, kCreateFmt, &t) == 0) return;
    const int cls = event_class(msg);
    // Only integers and the name formatted above enter the text; the texts are values.
    char sql[256];
    int n = snprintf(sql, sizeof sql,
                     "INSERT INTO %s (machine_id, group_id, apply_type, severity, msg, ext, type) "
                     "VALUES (%d, %d, %d, %d, $1, $2, %d)",
                     table, machine_id, group_id, apply_type, static_cast<int>(severity), cls);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sql) return;
    const char* values[2] = {msg, ext};
    (void)db_exec_update(db, sql, create, 2, values);
}

void write_event_own_conn(int machine_id, int group_id, int apply_type, EVENT_SEVERITY_T severity,
                          const char* msg, const char* ext) {
    DB_CONNECT db;
    if (db_init(&db, nullptr, 1) != 0) return;
    db_set_bound(&db, DB_BOUND_EVENT);
    write_event(&db, machine_id, group_id, apply_type, severity, msg, ext);
    db_close(&db);
}

} // namespace

extern "C" {

void velkor_write_system_log(int machine_id, int group_id, int apply_type,
                             EVENT_SEVERITY_T severity, const char* msg) {
    write_event_own_conn(machine_id, group_id, apply_type, severity, msg, nullptr);
}

void velkor_write_system_log_ext(int machine_id, int group_id, int apply_type,
                                 EVENT_SEVERITY_T severity, const char* msg, const char* ext) {
    write_event_own_conn(machine_id, group_id, apply_type, severity, msg, ext);
}

void velkor_write_system_log_db(DB_CONNECT* db, int machine_id, int group_id, int apply_type,
                                EVENT_SEVERITY_T severity, const char* msg) {
    if (db == nullptr || db->db_conn == nullptr) return;
    // An event must never hold its caller; the caller's connection gets its bound back.
    const int was = db_set_bound(db, DB_BOUND_EVENT);
    write_event(db, machine_id, group_id, apply_type, severity, msg, nullptr);
    if (was >= 0) db_set_bound(db, was);
}

int velkor_write_system_log_buf(int machine_id, int group_id, int apply_type,
                                EVENT_SEVERITY_T severity, const char* msg) {
    return velkor_write_system_log_ext_buf(nullptr, machine_id, group_id, apply_type, severity, msg,
                                           nullptr);
}

int velkor_write_system_log_ext_buf(time_t* rec_time, int machine_id, int group_id, int apply_type,
                                    EVENT_SEVERITY_T severity, const char* msg, const char* ext) {
    int fd = system_log_buffer_open(0);
    if (fd < 0) return fd;
    int rc = velkor_write_system_log_buf_fd(fd, rec_time, machine_id, group_id, apply_type,
                                            severity, msg, ext);
    close(fd);
    return rc;
}

int velkor_write_system_log_buf_fd(int fd, time_t* rec_time, int machine_id, int group_id,
                                   int apply_type, EVENT_SEVERITY_T severity, const char* msg,
                                   const char* ext) {
    if (msg == nullptr) return -EINVAL;
    SYSTEM_LOG_RECORD_T rec;
    memset(&rec, 0, sizeof rec);
    rec.hdr.timestamp =
        rec_time ? static_cast<int64_t>(*rec_time) : static_cast<int64_t>(time(nullptr));
    rec.hdr.machine_id = machine_id;
    rec.hdr.group_id = group_id;
    rec.hdr.apply_type = apply_type;
    rec.hdr.severity = static_cast<uint8_t>(static_cast<unsigned>(severity) & 0xffu);
    rec.hdr.ext_pos = -1;
    const size_t msg_len = strnlen(msg, SYSTEM_LOG_MSG_SIZE);
    if (msg_len + 1 > SYSTEM_LOG_MSG_SIZE) return -ENOSPC;
    memcpy(rec.msg, msg, msg_len);
    if (ext != nullptr) {
        const size_t pos = msg_len + 1;
        if (pos >= SYSTEM_LOG_MSG_SIZE) return -ENOSPC;
        const size_t room = SYSTEM_LOG_MSG_SIZE - pos;
        const size_t ext_len = strnlen(ext, room);
        if (ext_len + 1 > room) return -ENOSPC;
        rec.hdr.ext_pos = static_cast<int16_t>(pos);
        memcpy(rec.msg + pos, ext, ext_len);
    }
    return system_log_buffer_enqueue(fd, &rec);
}

} // extern "C"
