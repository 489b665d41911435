// Readers of the version file and the identity files: open, read, close on
// every call; nothing is cached and no reader fails on bad content.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <string_view>

#include "qx_util.h"
#include "vk_loader.hpp"
#include "vk_parse.hpp"
#include "vk_raii.hpp"
#include "vk_smallfile.hpp"
#include "vk_diag.hpp"

namespace {

constexpr const char* kSignature = "/home/syslog/signature";
constexpr const char* kSerialNo = "/home/syslog/config/serial_no.dat";
constexpr const char* kModel = "/home/syslog/config/qx_model.dat";
constexpr const char* kModelCli = "/home/syslog/cli/config/qx_model.dat";
constexpr const char* kDatacenter = "/home/syslog/config/datacenter.cfg";
constexpr const char* kNosql = "/home/syslog/config/nosql.cfg";
constexpr const char* kDbCfg = "/home/syslog/config/db.cfg";
constexpr const char* kMachineId = "/home/syslog/config/machine_id.dat";
constexpr const char* kDefines = "/home/syslog/www/defines.inc";

constexpr std::string_view kVersionKey = "VERSION=";
constexpr std::string_view kBuildKey = "BUILD TIME=";
constexpr size_t kHolder = 64;   // version and build-time holders
constexpr size_t kLineMax = 255; // version file lines
constexpr size_t kNameMax = 127; // machine name

using vk::num::scan_int_saturating;
using vk::parse::is_blank;

// Version file lines: a longer line is cut to the characters the line buffer
// held (one past kLineMax) and its rest dropped, never a line of its own.
class VersionLines : public vk::loader::LineReader {
public:
    VersionLines() : LineReader(kSignature, kLineMax + 1, vk::loader::LongLine::cut, false) {
        if (!*this) vk::sayf(vk::kSevWarning, "Failed to open the file:%s\n", kSignature);
    }
};

// The first blank-separated word after key, as "KEY=%s" reads it, cut to the holder.
std::string word_after(std::string_view line, size_t key_len) {
    std::string_view s = line.substr(key_len);
    size_t b = 0;
    while (b < s.size() && is_blank(s[b])) ++b;
    size_t e = b;
    while (e < s.size() && !is_blank(s[e])) ++e;
    return std::string(s.substr(b, std::min(e - b, kHolder - 1)));
}

vk::UniqueFile open_signature() {
    vk::UniqueFile f(vk::fopen_regular(kSignature));
    if (!f) vk::sayf(vk::kSevWarning, "Failed to open the file:%s\n", kSignature);
    return f;
}

bool is_item(std::string_view line) {
    return !line.empty() && line[0] != '#';
}

// "version (build time)" or the version alone; the last line of each key wins.
int read_version(char* version, size_t len, bool with_build) {
    if (version && len) memset(version, 0, len);
    VersionLines lr;
    if (!lr) return -1;
    std::string ver, build;
    std::string_view line;
    while (lr.next(line)) {
        if (!is_item(line)) continue;
        if (with_build && line.substr(0, kBuildKey.size()) == kBuildKey) {
            std::string w = word_after(line, kBuildKey.size());
            if (!w.empty()) build = w;
        } else if (line.substr(0, kVersionKey.size()) == kVersionKey) {
            std::string w = word_after(line, kVersionKey.size());
            if (!w.empty()) ver = w;
        }
    }
    std::string out = build.empty() ? ver : ver + " (" + build + ")";
    if (version && len) vk::copy_to_buffer(out, version, len);
    return 0;
}

// The plain file reader: whole content cut to size - 1, trailing newlines removed.
int read_plain(const char* path, char* buf, int size) {
    if (buf && size > 0) memset(buf, 0, static_cast<size_t>(size));
    if (!path || !buf || size <= 0) return -1;
    std::string text;
    if (vk::read_small_file(path, static_cast<size_t>(size) - 1, text) < 0) return -1;
    vk::copy_to_buffer(text, buf, static_cast<size_t>(size));
    return 0;
}

} // namespace

extern "C" {

int qx_get_version(char* version, size_t len) {
    return read_version(version, len, true);
}

int qx_get_image_version(char* version, size_t len) {
    return read_version(version, len, false);
}

time_t qx_get_image_buildtime(void) {
    VersionLines lr;
    if (!lr) return 0;
    std::string_view line;
    while (lr.next(line)) {
        if (!is_item(line) || line.substr(0, kBuildKey.size()) != kBuildKey) continue;
        std::string w = word_after(line, kBuildKey.size());
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        const char* end = ::strptime(w.c_str(), "%Y%m%d-%H%M", &tm);
        if (!end) return 0;
        tm.tm_sec = 0;
        // A local build time is in summer time or not as the zone's rules say.
        tm.tm_isdst = -1;
        time_t t = ::mktime(&tm);
        return t == static_cast<time_t>(-1) ? 0 : t;
    }
    return 0;
}

void qx_get_buildtime(char* s, int ssize) {
    if (!s || ssize <= 0) return;
    memset(s, 0, static_cast<size_t>(ssize));
    vk::UniqueFile f = open_signature();
    if (!f) return;
    char head[128];
    size_t n = ::fread(head, 1, sizeof head - 1, f.get());
    std::string_view text(head, n);
    size_t at = text.find(kBuildKey);
    if (at == std::string_view::npos) return;
    std::string_view bt = text.substr(at + kBuildKey.size(), 13);
    bt = bt.substr(
        0, bt.find_first_of(std::string_view("\n\r\0", 3))); // a short value ends at its line
    vk::copy_to_buffer(bt, s, static_cast<size_t>(ssize));
}

int qx_get_host_seqno(char* seqno, int size) {
    return read_plain(kSerialNo, seqno, size);
}

MODEL_TYPE_T qx_get_model(void) {
    std::string text;
    if (vk::read_small_file(kModel, 127, text) < 0 && vk::read_small_file(kModelCli, 127, text) < 0)
        return MODEL_UNKNOWN;
    size_t pos = 0;
    int v = 0;
    if (!scan_int_saturating(text, pos, v)) v = 0;
    return static_cast<MODEL_TYPE_T>(v);
}

int qx_get_datacenter(char* datacenter, int size) {
    return read_plain(kDatacenter, datacenter, size);
}

int qx_get_nosql_ip(char* ip, int size) {
    return read_plain(kNosql, ip, size);
}

int qx_get_db_ip(char* ip, int size) {
    if (read_plain(kDbCfg, ip, size) < 0 && ip && size > 0)
        vk::copy_to_buffer("127.0.0.1", ip, static_cast<size_t>(size));
    return 0;
}

int qx_get_machine_id(int* machine_id, char* machine_name, int size) {
    std::string text;
    if (vk::read_small_file(kMachineId, 4096, text) < 0) return -1;
    std::string_view s = text;
    size_t pos = 0;
    int id = 0;
    std::string_view name;
    if (scan_int_saturating(s, pos, id)) {
        while (pos < s.size() && is_blank(s[pos])) ++pos;
        size_t e = pos;
        while (e < s.size() && !is_blank(s[e]) && e - pos < kNameMax) ++e;
        name = s.substr(pos, e - pos);
    } else {
        id = 0;
    }
    if (machine_id) *machine_id = id;
    if (machine_name && size > 0) {
        size_t n = std::min(name.size(), static_cast<size_t>(size) - 1);
        if (n) memcpy(machine_name, name.data(), n);
        machine_name[n] = '\0';
    }
    return 0;
}

int qx_get_vip(char* filename, char* ip, int size) {
    return read_plain(filename, ip, size);
}

int qx_get_module(void) {
    vk::UniqueFile f(vk::fopen_regular(kDefines));
    if (!f) return 0;
    struct Key {
        std::string_view word;
        int bit;
    };
    static constexpr Key kKeys[] = {{"MODULE_SYSLOG", QX_MODULE_SYSLOG},
                                    {"MODULE_FLOW", QX_MODULE_FLOW},
                                    {"MODULE_SNMP", QX_MODULE_SNMP},
                                    {"MODULE_ANALYZE", QX_MODULE_ANALYZE},
                                    {"MODULE_SOLR", QX_MODULE_SOLR}};
    int flags = 0;
    char piece[80]; // a line is read in pieces of at most 79 characters
    while (::fgets(piece, sizeof piece, f.get())) {
        std::string_view line(piece, strlen(piece));
        for (const Key& k : kKeys) {
            size_t at = line.find(k.word);
            if (at == std::string_view::npos) continue;
            // The value starts past the closing quote and the comma: define('X', 1);
            size_t pos = at + k.word.size() + 2;
            int v = 0;
            if (pos <= line.size() && !scan_int_saturating(line, pos, v)) v = 0;
            if (v > 0) flags |= k.bit;
            break;
        }
    }
    return flags;
}

} // extern "C"
