// Network interface queries (kernel), CLI startup configuration queries, name
// lookup and the command pipe. Every call reads afresh; nothing is kept.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "qx_util.h"
#include "vk_loader.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_smallfile.hpp"
#include "vk_diag.hpp"

namespace {

constexpr const char* kCliConfig = "/home/syslog/cli/config/cli_autoboot_config";
constexpr const char* kVrrpStateFmt = "/home/syslog/config/vrrp.state.%s";
constexpr const char* kFallbackV4 = "127.0.0.1";
constexpr const char* kFallbackV6 = "0::0";
constexpr const char* kFallbackVip = "0.0.0.0";
constexpr char kMarker[] = "\t\n.\t\n";
constexpr size_t kMarkerLen = sizeof kMarker - 1;
constexpr size_t kCliLineMax = 4095;
constexpr size_t kVrrpDevMax = 31;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void put(const char* text, char* buf, int size) {
    if (buf && size > 0) vk::copy_to_buffer(text, buf, static_cast<size_t>(size));
}

void put(std::string_view text, char* buf, int size) {
    if (buf && size > 0) vk::copy_to_buffer(text, buf, static_cast<size_t>(size));
}

// The interface request with the name cut to the kernel's 15 characters.
bool iface_request(const char* nic, unsigned long req, struct ifreq& ifr, int* err = nullptr) {
    memset(&ifr, 0, sizeof ifr);
    if (!nic) {
        if (err) *err = EINVAL;
        return false;
    }
    vk::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        if (err) *err = errno;
        return false;
    }
    strncpy(ifr.ifr_name, nic, IFNAMSIZ - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    if (::ioctl(s.get(), req, &ifr) < 0) {
        if (err) *err = errno;
        return false;
    }
    return true;
}

// CLI configuration lines; a longer line is cut to the characters the line
// buffer held (one past kCliLineMax) and its rest dropped.
class CliLines : public vk::loader::LineReader {
public:
    CliLines() : LineReader(kCliConfig, kCliLineMax + 1, vk::loader::LongLine::cut, false) {}
    bool ok() const { return static_cast<bool>(*this); }
};

bool contains(std::string_view line, std::string_view text) {
    return line.find(text) != std::string_view::npos;
}

// text occurs in line ending at a blank or the line end, so that a device
// name given at the end of text is matched whole: eth1 is not eth10.
bool contains_name(std::string_view line, std::string_view text) {
    for (size_t at = line.find(text); at != std::string_view::npos; at = line.find(text, at + 1)) {
        size_t end = at + text.size();
        if (end == line.size() || is_blank(line[end])) return true;
    }
    return false;
}

// name occurs in line as a whole word: blanks or the line's ends on both sides.
bool contains_word(std::string_view line, std::string_view name) {
    if (name.empty()) return contains(line, name);
    for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
        size_t end = at + name.size();
        if ((at == 0 || is_blank(line[at - 1])) && (end == line.size() || is_blank(line[end])))
            return true;
    }
    return false;
}

// A scanner over one line that reads the way the fixed scan formats do:
// literal words, "%s" words and "%d" numbers, each after optional blanks.
struct Scan {
    std::string_view s;
    size_t pos = 0;
    void skip() {
        while (pos < s.size() && is_blank(s[pos])) ++pos;
    }
    bool literal(std::string_view w) {
        if (s.substr(pos, w.size()) != w) return false;
        pos += w.size();
        return true;
    }
    bool word(std::string_view& out) {
        skip();
        size_t b = pos;
        while (pos < s.size() && !is_blank(s[pos])) ++pos;
        out = s.substr(b, pos - b);
        return pos > b;
    }
    bool number() {
        skip();
        size_t i = pos;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t d = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == d) return false;
        pos = i;
        return true;
    }
    bool space_literal(std::string_view w) {
        skip();
        return literal(w);
    }
};

std::string_view before_slash(std::string_view a) {
    return a.substr(0, a.find('/'));
}

// qx_get_cli_ip and qx_get_cli_ipv6: "interface <dev> [ipv6] <address>/<prefix> ...".
int cli_ip(const char* nic, char* ip, int ip_len, bool v6) {
    if (ip && ip_len > 0) memset(ip, 0, static_cast<size_t>(ip_len));
    int ret = -1;
    if (nic) {
        std::string key = std::string("interface ") + nic + (v6 ? " ipv6" : "");
        CliLines lines;
        std::string_view line;
        while (lines.next(line)) {
            if (!contains_name(line, key) || (!v6 && contains(line, "ipv6"))) continue;
            Scan sc{line};
            std::string_view dev, addr;
            if (sc.literal("interface") && sc.word(dev) && (!v6 || sc.space_literal("ipv6")) &&
                sc.word(addr))
                put(before_slash(addr), ip, ip_len);
            ret = 0;
            break;
        }
    }
    if (ip && ip_len > 0 && ip[0] == '\0') put(v6 ? kFallbackV6 : kFallbackV4, ip, ip_len);
    return ret;
}

// qx_get_cli_vip and qx_get_cli_vipv6: "<kw> <dev> <id> priority <priority> <address>".
int cli_vip(const char* kw, const char* nic, char* ip, int ip_len, const char* fallback) {
    if (ip && ip_len > 0) memset(ip, 0, static_cast<size_t>(ip_len));
    int ret = -1;
    if (nic) {
        std::string key = std::string(kw) + " " + nic;
        CliLines lines;
        std::string_view line;
        while (lines.next(line)) {
            if (!contains_name(line, key)) continue;
            Scan sc{line};
            std::string_view dev, addr;
            if (sc.literal(kw) && sc.word(dev) && sc.number() && sc.space_literal("priority") &&
                sc.number() && sc.word(addr))
                put(addr, ip, ip_len);
            ret = 0;
            break;
        }
    }
    if (ip && ip_len > 0 && ip[0] == '\0') put(fallback, ip, ip_len);
    return ret;
}

// The member port numbers of a bond, in file order; -1 when the file can't be read.
template <typename F> int bond_members(const char* bond, F&& each) {
    CliLines lines;
    if (!lines.ok()) return -1;
    if (!bond) return 0;
    std::string key = std::string("interface lacp ") + bond + " bind ethernet";
    std::string_view line;
    while (lines.next(line)) {
        if (!contains(line, key)) continue;
        size_t at = line.rfind("ethernet ");
        if (at == std::string_view::npos) continue;
        size_t i = at + 9;
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size() || line[i] < '0' || line[i] > '9') continue;
        long long v = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            if (v <= 0x7fffffffLL) v = v * 10 + (line[i] - '0');
        if (v > 0x7fffffffLL) v = 0x7fffffffLL;
        if (!each(static_cast<int>(v))) break;
    }
    return 0;
}

// A VRRP device name: at most 31 characters up to a blank or the line end; no terminator.
void copy_dev(std::string_view rest, char* dev) {
    size_t b = 0;
    while (b < rest.size() && (rest[b] == ' ' || rest[b] == '\t')) ++b;
    size_t n = 0;
    while (b + n < rest.size() && n < kVrrpDevMax) {
        char c = rest[b + n];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') break;
        dev[n] = c;
        ++n;
    }
}

} // namespace

extern "C" {

int qx_get_nic_ip(char* nic, char* ip) {
    if (!ip) return 0;
    struct ifreq ifr;
    char text[INET_ADDRSTRLEN] = {0};
    if (iface_request(nic, SIOCGIFADDR, ifr) && ifr.ifr_addr.sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) text[0] = '\0';
    }
    const char* out = text[0] ? text : kFallbackV4;
    memcpy(ip, out, strlen(out) + 1);
    return 0;
}

int qx_get_host_ip(char* ip, int size) {
    if (!ip || size <= 0) return 0;
    memset(ip, 0, static_cast<size_t>(size));
    char bond0[] = "bond0", eth0[] = "eth0";
    char text[INET_ADDRSTRLEN] = {0};
    qx_get_nic_ip(qx_check_bond(bond0) == 0 ? bond0 : eth0, text);
    put(text, ip, size);
    return 0;
}

int qx_get_mac(char* nic, char* mac, int mac_len) {
    if (mac && mac_len > 0) memset(mac, 0, static_cast<size_t>(mac_len));
    struct ifreq ifr;
    if (!iface_request(nic, SIOCGIFHWADDR, ifr)) return -1;
    if (mac && mac_len > 0) {
        const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
        snprintf(mac, static_cast<size_t>(mac_len), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1],
                 b[2], b[3], b[4], b[5]);
    }
    return 0;
}

int qx_get_nic_linkstatus(char* ifname) {
    vk::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        printf("Socket failed. Errno = %d\n", errno);
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (ifname) strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (!ifname || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) {
        printf("Ioctl failed. Errno = %d\n", ifname ? errno : EINVAL);
        return -1;
    }
    return ((ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING)) ? 0 : -1;
}

int qx_get_cli_ip(char* nic, char* ip, int ip_len) {
    return cli_ip(nic, ip, ip_len, false);
}

int qx_get_cli_ipv6(char* nic, char* ip, int ip_len) {
    return cli_ip(nic, ip, ip_len, true);
}

int qx_get_cli_vip(char* nic, char* ip, int ip_len) {
    return cli_vip("vrrp", nic, ip, ip_len, kFallbackVip);
}

int qx_get_cli_vipv6(char* nic, char* ip, int ip_len) {
    return cli_vip("vrrp6", nic, ip, ip_len, kFallbackV6);
}

int qx_get_cli_vip2(char* vrrp, char* nic, char* ip, int ip_len) {
    if (ip && ip_len > 0) memset(ip, 0, static_cast<size_t>(ip_len));
    int ret = -1;
    if (vrrp && nic) {
        CliLines lines;
        std::string_view line;
        while (lines.next(line)) {
            if (!contains(line, vrrp) || !contains_word(line, nic)) continue;
            // "%s %s %s %d priority %d %s": the sixth item is the address.
            Scan sc{line};
            std::string_view w1, w2, w3, addr;
            if (sc.word(w1) && sc.word(w2) && sc.word(w3) && sc.number() &&
                sc.space_literal("priority") && sc.number() && sc.word(addr))
                put(addr, ip, ip_len);
            ret = 0;
            break;
        }
    }
    if (ip && ip_len > 0 && ip[0] == '\0')
        put(vrrp && strstr(vrrp, "vrrp6") ? kFallbackV6 : kFallbackVip, ip, ip_len);
    return ret;
}

int qx_get_vrrp_dev(char* dev1, char* dev2) {
    int ret = dev2 ? -2 : -1;
    CliLines lines;
    std::string_view line;
    int seen = 0;
    while (seen < (dev2 ? 2 : 1) && lines.next(line)) {
        if (!contains(line, "vrrp ")) continue;
        ++seen;
        std::string_view want = seen == 1 ? "vrrp if-outter " : "vrrp if-inner ";
        char* dev = seen == 1 ? dev1 : dev2;
        size_t at = line.find(want);
        if (at == std::string_view::npos) continue;
        ++ret;
        if (dev) copy_dev(line.substr(at + want.size()), dev);
    }
    return ret;
}

int qx_get_vrrp_state(void) {
    char dev[kVrrpDevMax + 1] = {0};
    if (qx_get_vrrp_dev(dev, nullptr) != 0) return 0;
    char path[64];
    int n = snprintf(path, sizeof path, kVrrpStateFmt, dev);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
    std::string text;
    if (vk::read_small_file(path, 127, text) < 0) return 0;
    Scan sc{text};
    sc.skip();
    size_t b = sc.pos;
    if (!sc.number()) return 0;
    long long v = strtoll(std::string(text.substr(b, sc.pos - b)).c_str(), nullptr, 10);
    if (v > 0x7fffffffLL || v < -0x7fffffffLL) return 0;
    return static_cast<int>(v);
}

int qx_get_bond_intf(char* bond, int* intf, int* bond_intf_num, int max_bond_intf) {
    int count = 0;
    int rc = bond_members(bond, [&](int v) {
        if (!intf || count >= max_bond_intf) return false;
        intf[count++] = v;
        return true;
    });
    if (bond_intf_num) *bond_intf_num = count;
    return rc;
}

int qx_check_bond_intf(char* bond, int intf) {
    bool found = false;
    bond_members(bond, [&](int v) {
        found = v == intf;
        return !found;
    });
    return found ? 1 : 0;
}

int qx_check_bond(char* bond) {
    if (!bond) return -1;
    std::string key = std::string("interface ") + bond;
    CliLines lines;
    std::string_view line;
    while (lines.next(line))
        if (contains_name(line, key)) return 0;
    return -1;
}

int qx_getaddrinfo(int af, char* hostname, char* ip, int ip_len) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    int rc = hostname ? ::getaddrinfo(hostname, nullptr, &hints, &res) : EAI_NONAME;
    if (rc != 0) {
        vk::sayf(vk::kSevError, "getaddrinfo: %s\n", gai_strerror(rc));
        return -1;
    }
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0)
            continue;
        put(text, ip, ip_len);
        if (a->ai_family == af) break;
    }
    ::freeaddrinfo(res);
    return 0;
}

int qx_popen(char* system_call, pid_t* pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
    vk::UniqueFd rd(fds[0]), wr(fds[1]);
    int fl = ::fcntl(rd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(rd.get(), F_SETFL, fl | O_NONBLOCK) < 0) return -1;
    // The shared child start puts the write end on standard output whatever
    // numbers the pipe got: a daemon that closed its standard streams gets
    // descriptors 0 and 1 for it. The child shell runs the command through a
    // shell of its own (the text is its argument, never spliced into a
    // script), then writes the end marker in one write of five bytes, which a
    // pipe delivers whole, and exits 0.
    vk::Child child;
    try {
        vk::RunOptions opt;
        opt.in = vk::Stream::inherit();
        opt.out = vk::Stream::to_fd(wr.get());
        child =
            vk::Child::spawn({"/bin/sh", "-c", "/bin/sh -c \"$1\"; printf '\\t\\n.\\t\\n'; exit 0",
                              "sh", system_call ? system_call : ""},
                             opt);
    } catch (...) {
        // No memory for the argument vector: nothing was started.
    }
    wr.reset();
    if (!child) return -1;
    // From here the caller owns the child, through qx_pclose.
    pid_t started = child.release();
    if (pid) *pid = started;
    return rd.release();
}

int qx_pread(int fd, void* data, size_t count, int* eof) {
    if (eof) *eof = 0;
    if (!data || count == 0) return 0;
    // Never stop a read inside the final marker: take all that is waiting when
    // it fits, else leave its last five bytes for the next call.
    size_t want = count;
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) == 0 && avail >= 0 && static_cast<size_t>(avail) > count) {
        size_t a = static_cast<size_t>(avail);
        if (a - count < kMarkerLen && a > kMarkerLen && count >= kMarkerLen) want = a - kMarkerLen;
    }
    ssize_t n = ::read(fd, data, want);
    if (n == 0) {
        // The writer is gone without a marker (killed): nothing more will come.
        if (eof) *eof = 1;
        return 0;
    }
    if (n < 0) return 0;
    char* p = static_cast<char*>(data);
    size_t got = static_cast<size_t>(n);
    if (got >= kMarkerLen && memcmp(p + got - kMarkerLen, kMarker, kMarkerLen) == 0) {
        if (eof) *eof = 1;
        if (got == kMarkerLen) {
            p[0] = '\0';
            return -1;
        }
        p[got - kMarkerLen] = '\0';
        return static_cast<int>(got - kMarkerLen);
    }
    return static_cast<int>(got);
}

void qx_pclose(int fd, pid_t pid) {
    // A pid of 0 or below would signal a whole process group or every process.
    // The child leads the command's process group: the command goes with it,
    // at once, and the child is reaped.
    if (pid > 0) vk::Child(pid).stop(0);
    if (fd >= 0) ::close(fd);
}

} // extern "C"
