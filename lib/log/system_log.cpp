// System event log: monthly database tables, or records handed to the event buffer.
#include "system_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "system_log_buffer.h"
#include "vk_diag.hpp"
#include "vk_localtime.hpp"

namespace {

// The whole statement goes through strftime, so a '%' added anywhere in it would be taken as a
// conversion. The expanded text must also fit the 512-byte buffer in write_event, or the event is
// dropped.
constexpr const char* kCreateFmt =
    "CREATE TABLE " SYSTEM_LOG_TABLE_FMT
    " (     seq_id int8 not null default nextval('xseq_system_log_seq'),     rec_time timestamp "
    "default ('now'::text)::timestamp without time zone,     machine_id int4,     group_id "
    "int4,     apply_type int4,     severity   int4,     msg text,     ext text,     type int4 "
    "default 0,     primary key (seq_id, rec_time));";

// Without its first letter the tag matches both "Event=" and "event=".
constexpr std::string_view kEventTag = "vent=";
// Where the event number starts in "Event=<n>:".
constexpr int kEventNumberPos = 6;
// Fifteen digits stay below 10^15, so the sum in event_class cannot overflow a long long.
constexpr size_t kEventDigitsMax = 15;
constexpr long long kClassUnit = 10000;

// The event class of a message "Event=<n>: text": n rounded down to a multiple of 10000.
// Prints the trace line whenever the message holds both "vent=" and ':'.
int event_class(const char* msg) {
    // 0 is the class of every message without a usable number, the same value as the column's
    // default.
    if (msg == nullptr) return 0;
    const char* tag = strstr(msg, kEventTag.data());
    const char* colon = strchr(msg, ':');
    if (tag == nullptr || colon == nullptr) return 0;
    const int k = static_cast<int>(colon - msg);
    const char* num = tag + kEventTag.size();
    printf("%d, %d, %s\n", kEventNumberPos, k, num);
    fflush(stdout);
    if (k <= kEventNumberPos) return 0;
    // The number's length follows from the colon's position: in "Event=20013: up" the colon is at
    // 11, so 11 - 6 = 5 characters are read, giving 20013 and class 20000.
    size_t limit = static_cast<size_t>(k - kEventNumberPos);
    if (limit > kEventDigitsMax) limit = kEventDigitsMax;
    // strnlen stops at the terminator, so the view stays inside the message even when the tag
    // stands near its end.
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
    // Integer division truncates toward zero: 9999 gives 0, and -20013 gives -20000.
    long long cls = n / kClassUnit * kClassUnit;
    // The column is 32-bit: a class it cannot hold would lose the whole event.
    if (cls > INT32_MAX || cls < INT32_MIN) return 0;
    return static_cast<int>(cls);
}

// Texts go to the server as they are when they are valid in the connection's
// encoding. On a UTF8 connection a byte that starts no valid sequence, or the
// valid start of a sequence cut short, becomes one U+FFFD: the server would
// refuse the whole row, and the event must be stored.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 with bad = the length of
// its longest valid start (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0; // no overlong forms
        if (c == 0xED) hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char d = b(i + k);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
        bad = k + 1;
    }
    return len;
}

// Null when text is valid as it stands, else fixed holds the repaired copy.
const char* valid_utf8(const char* text, std::string& fixed) {
    if (text == nullptr) return nullptr;
    std::string_view s(text);
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        size_t n = utf8_sequence(s, i, bad);
        if (n == 0) break;
        i += n;
    }
    if (i == s.size()) return text;
    fixed.assign(s.substr(0, i));
    while (i < s.size()) {
        size_t n = utf8_sequence(s, i, bad);
        if (n == 0) {
            fixed += kReplacement;
            i += bad;
        } else {
            fixed.append(s.substr(i, n));
            i += n;
        }
    }
    return fixed.c_str();
}

bool utf8_connection(PGconn* c) {
    const char* enc = pg_encoding_to_char(PQclientEncoding(c));
    return enc != nullptr && strcmp(enc, "UTF8") == 0;
}

void write_event(DB_CONNECT* db, int machine_id, int group_id, int apply_type,
                 EVENT_SEVERITY_T severity, const char* msg, const char* ext) {
    time_t now = time(nullptr);
    struct tm t;
    if (!vk::local_time_now(now, &t)) return;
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
    std::string fixed_msg, fixed_ext;
    try {
        if (utf8_connection(db->db_conn)) {
            values[0] = valid_utf8(msg, fixed_msg);
            values[1] = valid_utf8(ext, fixed_ext);
        }
    } catch (...) {
        // Out of memory: sent as given.
    }
    const int rc = db_exec_update(db, sql, create, 2, values);
    if (rc != 0) {
        std::string_view why(PQerrorMessage(db->db_conn));
        while (!why.empty() && why.back() == '\n') why.remove_suffix(1);
        vk::sayf(vk::kSevError, "system event log: event not stored in %s (%d): %.*s\n", table, rc,
                 static_cast<int>(why.size()), why.data());
    }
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
    // rc already carries any error as a negated errno, so a change of errno by close() does not
    // matter.
    close(fd);
    return rc;
}

int velkor_write_system_log_buf_fd(int fd, time_t* rec_time, int machine_id, int group_id,
                                   int apply_type, EVENT_SEVERITY_T severity, const char* msg,
                                   const char* ext) {
    if (msg == nullptr) return -EINVAL;
    SYSTEM_LOG_RECORD_T rec;
    // Zeroing the record supplies the terminators that the memcpy calls below leave out, and the
    // reserved byte. The record is sent whole, so it also keeps stray stack bytes out of the
    // unused tail.
    memset(&rec, 0, sizeof rec);
    rec.hdr.timestamp =
        rec_time ? static_cast<int64_t>(*rec_time) : static_cast<int64_t>(time(nullptr));
    rec.hdr.machine_id = machine_id;
    rec.hdr.group_id = group_id;
    rec.hdr.apply_type = apply_type;
    rec.hdr.severity = static_cast<uint8_t>(static_cast<unsigned>(severity) & 0xffu);
    // Stays -1 unless an extension is stored; 0 would be a valid offset into msg.
    rec.hdr.ext_pos = -1;
    // The scan is bounded by the message area, so a longer text is refused without being read to
    // its end. The longest message accepted is 9975 bytes plus its terminator.
    const size_t msg_len = strnlen(msg, SYSTEM_LOG_MSG_SIZE);
    if (msg_len + 1 > SYSTEM_LOG_MSG_SIZE) return -ENOSPC;
    memcpy(rec.msg, msg, msg_len);
    if (ext != nullptr) {
        // The extension starts right after the message's terminator. A 100-byte message puts it at
        // 101, leaving 9976 - 101 = 9875 bytes, so at most 9874 of text. After a 9975-byte message
        // even an empty extension is refused.
        const size_t pos = msg_len + 1;
        if (pos >= SYSTEM_LOG_MSG_SIZE) return -ENOSPC;
        const size_t room = SYSTEM_LOG_MSG_SIZE - pos;
        const size_t ext_len = strnlen(ext, room);
        if (ext_len + 1 > room) return -ENOSPC;
        // The offset is at most 9975 here, well within int16_t; a much larger message area would
        // need a wider field.
        rec.hdr.ext_pos = static_cast<int16_t>(pos);
        memcpy(rec.msg + pos, ext, ext_len);
    }
    return system_log_buffer_enqueue(fd, &rec);
}

} // extern "C"
