// Interface queries against real interfaces of the sandbox's network namespace,
// CLI configuration queries on real files, name lookup and the command pipe.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx_util.h"
#include "sandbox.hpp"

using vk::test::make_iface;
using vk::test::sh;
using vk::test::write_file;

namespace {

// Tests write, replace and delete this one file, so each must set the content it relies on. The
// path is also pasted unquoted into rm commands and must stay free of spaces and shell characters.
const std::string kCli = "/home/syslog/cli/config/cli_autoboot_config";

// Arguments are char* in the interface; keep test strings in writable storage.
struct Arg {
    std::string s;
    // t must not be null, since std::string cannot be built from a null pointer.
    Arg(const char* t) : s(t) {}
    Arg(std::string t) : s(std::move(t)) {}
    // The pointer is valid only while this Arg lives and s is unchanged. A callee may overwrite
    // characters in place, but has no room beyond the terminator.
    char* p() { return s.data(); }
};

// The interfaces are made once for the whole suite, while the files are reset before each test. A
// test that changed an interface would therefore affect the ones after it.
class QxIface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Checked first, because a failed ASSERT returns at once and no interface is then created
        // outside the sandbox.
        ASSERT_TRUE(vk::test::in_sandbox());
        // The hex letters are lower case on purpose of the check in HardwareAddress, which expects
        // them back in upper case.
        ASSERT_TRUE(make_iface("eth0", "veth", "00:1a:2b:3c:4d:5e", "127.20.0.1/24"));
        ASSERT_TRUE(make_iface("bond0", "veth", "02:00:00:00:00:b0", "127.20.1.1/24"));
        ASSERT_TRUE(make_iface("tap0", "tap", "02:00:00:00:00:7a", "127.20.2.1/24"));
        ASSERT_TRUE(make_iface("eth9", "veth", "", "", false));
        // Fifteen characters is the longest name that fits the kernel's 16-byte field with its
        // terminator.
        ASSERT_TRUE(make_iface("abcdefghijklmno", "tap", "", "127.20.3.1/24"));
        // The kernel sets the running state a moment after the link comes up.
        std::string state;
        // Waits at most 100 times 50 ms, about five seconds. Without the wait, LinkState could see
        // eth0 before it has carrier.
        for (int i = 0; i < 100; ++i) {
            state = vk::test::read_file("/sys/class/net/eth0/operstate");
            if (state == "up\n") break;
            usleep(50000);
        }
        ASSERT_EQ(state, "up\n");
    }
    void SetUp() override { vk::test::reset_fixed_dirs(); }
};

TEST_F(QxIface, InterfaceAddress) {
    struct Case {
        const char* nic;
        const char* ip;
    } cases[] = {
        {"eth0", "127.20.0.1"},
        {"bond0", "127.20.1.1"},
        {"eth9", "127.0.0.1"},                // no address
        {"nosuch0", "127.0.0.1"},             // no interface
        {"abcdefghijklmnoXYZ", "127.20.3.1"}, // cut to the kernel's 15 characters
        {"", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        Arg nic(c.nic);
        // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
        char ip[16];
        // The filler contains no NUL, so the terminator EXPECT_STREQ relies on has to come from
        // the call.
        memset(ip, 'Z', sizeof ip);
        EXPECT_EQ(qx_get_nic_ip(nic.p(), ip), 0) << c.nic;
        EXPECT_STREQ(ip, c.ip) << c.nic;
    }
}

TEST_F(QxIface, HardwareAddress) {
    Arg eth0("eth0"), none("nosuch0");
    // Six pairs of digits, five colons and the terminator make 12 + 5 + 1 = 18 bytes.
    char mac[18];
    EXPECT_EQ(qx_get_mac(eth0.p(), mac, sizeof mac), 0);
    EXPECT_STREQ(mac, "00:1A:2B:3C:4D:5E");
    // Refilled so that the empty string after the failure cannot be left over from an earlier
    // call.
    memset(mac, 'Z', sizeof mac);
    EXPECT_EQ(qx_get_mac(none.p(), mac, sizeof mac), -1);
    EXPECT_EQ(mac[0], '\0') << "cleared before the request";
    char small[12];
    memset(small, 'Z', sizeof small);
    // A length of 9 leaves room for 8 characters and the NUL at index 8, so small[9] is the first
    // byte that must stay untouched.
    EXPECT_EQ(qx_get_mac(eth0.p(), small, 9), 0);
    EXPECT_STREQ(small, "00:1A:2B");
    EXPECT_EQ(small[9], 'Z') << "written past mac_len";
}

TEST_F(QxIface, LinkState) {
    struct Case {
        const char* nic;
        int result;
    } cases[] = {
        {"eth0", 0},  // veth, peer up: carrier
        {"tap0", -1}, // up, but nobody holds the tap: no carrier
        {"eth9", -1}, // down
        {"lo", 0},
    };
    for (const auto& c : cases) {
        Arg nic(c.nic);
        // A link that is merely down or without carrier gives -1 silently. Only the failed request
        // further down may print, and capturing per case shows which one did.
        testing::internal::CaptureStdout();
        EXPECT_EQ(qx_get_nic_linkstatus(nic.p()), c.result) << c.nic;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.nic;
    }
    // Proves that the -1 for tap0 came from the missing carrier. Were tap0 down, it would only
    // repeat the eth9 case.
    ASSERT_EQ(sh("ip link show tap0 | grep -q 'NO-CARRIER.*UP'"), 0)
        << "tap0 must be up without carrier";
    Arg none("nosuch0");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qx_get_nic_linkstatus(none.p()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Ioctl failed. Errno = " + std::to_string(ENODEV) + "\n");
}

// With a line starting "interface bond0" in the file the answer is bond0's address, otherwise
// eth0's. Each rewrite of the file must take effect on the next call.
TEST_F(QxIface, HostAddressFollowsTheBondOfTheCliConfiguration) {
    char ip[64];
    memset(ip, 'Z', sizeof ip);
    EXPECT_EQ(qx_get_host_ip(ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "127.20.0.1") << "no CLI configuration: eth0";
    write_file(kCli, "hostname box\ninterface bond0 127.20.1.1/24 up\n");
    EXPECT_EQ(qx_get_host_ip(ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "127.20.1.1");
    write_file(kCli, "interface lacp bond0 bind ethernet 1\n");
    EXPECT_EQ(qx_get_host_ip(ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "127.20.0.1") << "a lacp line is no bond0 interface line";
    write_file(kCli, "interface bond01 127.20.1.1/24 up\n");
    EXPECT_EQ(qx_get_host_ip(ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "127.20.0.1") << "bond01 is no bond0";
    // Earlier calls left address text here, so ip[6] has to be set to 'Z' again before it can
    // reveal a write past the limit.
    memset(ip, 'Z', sizeof ip);
    // Six bytes take five characters and the NUL at index 5. The cut is not reported: the result
    // stays 0.
    EXPECT_EQ(qx_get_host_ip(ip, 6), 0);
    EXPECT_STREQ(ip, "127.2");
    EXPECT_EQ(ip[6], 'Z');
}

class QxCli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vk::test::in_sandbox());
        vk::test::reset_fixed_dirs();
        // Several tests depend on these exact lines. For example, BondMembers needs the "ethernet
        // x" line between members 1 and 3, and bond1 must have no interface line of its own.
        write_file(kCli, "hostname box\n"
                         "vrrp if-outter eth1\n"
                         "vrrp if-inner eth2\n"
                         "interface eth0 127.1.1.10/24 up\n"
                         "interface eth0 ipv6 2001:db8::5/64 up\n"
                         "interface bond0 127.1.2.9/8 up\n"
                         "interface lacp bond0 bind ethernet 1\n"
                         "interface lacp bond0 bind ethernet x\n"
                         "interface lacp bond0 bind ethernet 3\n"
                         "interface lacp bond1 bind ethernet 2\n"
                         "vrrp eth0 7 priority 100 127.1.1.1\n"
                         "vrrp6 eth0 8 priority 90 2001:db8::1\n"
                         "vrrp ext eth5 9 priority 50 127.1.1.50\n"
                         "interface a;b 127.1.1.77/8 up\n"
                         "interface eth7\n");
    }
};

TEST_F(QxCli, AddressQueries) {
    using Query = int (*)(char*, char*, int);
    struct Case {
        const char* name;
        Query q;
        const char* nic;
        // 0 means a matching line was found, even if no address could be taken from it. Hence eth7
        // gives 0 and eth1 gives -1, both with 127.0.0.1.
        int result;
        const char* ip;
    } cases[] = {
        {"ip", qx_get_cli_ip, "eth0", 0, "127.1.1.10"},
        {"ip bond", qx_get_cli_ip, "bond0", 0, "127.1.2.9"},
        {"ip missing", qx_get_cli_ip, "eth1", -1, "127.0.0.1"},
        {"ip line without address", qx_get_cli_ip, "eth7", 0, "127.0.0.1"},
        {"ip name taken literally", qx_get_cli_ip, "a;b", 0, "127.1.1.77"},
        {"ip shell text", qx_get_cli_ip, "eth0;rm -rf /", -1, "127.0.0.1"},
        {"ip quote", qx_get_cli_ip, "'", -1, "127.0.0.1"},
        {"ipv6", qx_get_cli_ipv6, "eth0", 0, "2001:db8::5"},
        {"ipv6 missing", qx_get_cli_ipv6, "bond0", -1, "0::0"},
        {"vip", qx_get_cli_vip, "eth0", 0, "127.1.1.1"},
        {"vip missing", qx_get_cli_vip, "eth3", -1, "0.0.0.0"},
        {"vip line of another form", qx_get_cli_vip, "if-outter", 0, "0.0.0.0"},
        {"vipv6", qx_get_cli_vipv6, "eth0", 0, "2001:db8::1"},
        {"vipv6 missing", qx_get_cli_vipv6, "eth5", -1, "0::0"},
    };
    for (const auto& c : cases) {
        Arg nic(c.nic);
        char ip[64];
        memset(ip, 'Z', sizeof ip);
        EXPECT_EQ(c.q(nic.p(), ip, sizeof ip), c.result) << c.name;
        EXPECT_STREQ(ip, c.ip) << c.name;
    }

    struct Case2 {
        const char* kw;
        const char* nic;
        int result;
        const char* ip;
    } cases2[] = {
        {"vrrp", "eth5", 0, "127.1.1.50"},
        {"vrrp", "eth0", 0, "0.0.0.0"}, // first such line has no extra word: nothing scanned
        {"vrrp6", "eth5", -1, "0::0"},
        {"vrrp", "eth4", -1, "0.0.0.0"},
    };
    for (const auto& c : cases2) {
        Arg kw(c.kw), nic(c.nic);
        char ip[64];
        memset(ip, 'Z', sizeof ip);
        EXPECT_EQ(qx_get_cli_vip2(kw.p(), nic.p(), ip, sizeof ip), c.result)
            << c.kw << " " << c.nic;
        EXPECT_STREQ(ip, c.ip) << c.kw << " " << c.nic;
    }

    Arg eth0("eth0");
    char ip[8];
    memset(ip, 'Z', sizeof ip);
    // Five bytes hold "127." and its terminator at index 4, and the shortened address still counts
    // as success.
    EXPECT_EQ(qx_get_cli_ip(eth0.p(), ip, 5), 0);
    EXPECT_STREQ(ip, "127.");
    EXPECT_EQ(ip[5], 'Z');

    // A missing file must look like a missing line: -1 and the default. buf starts uninitialised,
    // so the text can only come from the call.
    sh("rm -f " + kCli);
    char buf[32];
    EXPECT_EQ(qx_get_cli_ip(eth0.p(), buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(qx_get_cli_vipv6(eth0.p(), buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "0::0");
}

// A device whose name starts another's is matched whole, wherever the
// longer name stands in the file.
TEST_F(QxCli, DeviceNamesMatchWhole) {
    // The longer names mostly come first, so a search by prefix would stop at eth10 when asked for
    // eth1. veth3 covers the other side, a name that merely ends in eth3.
    write_file(kCli, "interface eth10 127.1.10.1/24 up\n"
                     "interface eth1 127.1.1.1/24 up\n"
                     "interface eth20 ipv6 2001:db8::20/64 up\n"
                     "interface eth2 ipv6 2001:db8::2/64 up\n"
                     "vrrp eth10 7 priority 100 127.1.10.9\n"
                     "vrrp eth1 8 priority 100 127.1.1.9\n"
                     "vrrp6 eth10 7 priority 100 2001:db8::a9\n"
                     "vrrp6 eth1 8 priority 100 2001:db8::19\n"
                     "vrrp ext eth30 9 priority 50 127.1.30.9\n"
                     "vrrp ext veth3 9 priority 50 127.1.31.9\n"
                     "interface bond01 127.1.3.1/24 up\n"
                     "interface eth4\n");
    using Query = int (*)(char*, char*, int);
    struct Case {
        const char* name;
        Query q;
        const char* nic;
        int result;
        const char* ip;
    } cases[] = {
        {"ip", qx_get_cli_ip, "eth1", 0, "127.1.1.1"},
        {"ip of the longer name", qx_get_cli_ip, "eth10", 0, "127.1.10.1"},
        {"ip prefix of a name only", qx_get_cli_ip, "eth", -1, "127.0.0.1"},
        {"ip name at the line end", qx_get_cli_ip, "eth4", 0, "127.0.0.1"},
        {"ipv6", qx_get_cli_ipv6, "eth2", 0, "2001:db8::2"},
        {"vip", qx_get_cli_vip, "eth1", 0, "127.1.1.9"},
        {"vipv6", qx_get_cli_vipv6, "eth1", 0, "2001:db8::19"},
        {"bond interface", qx_get_cli_ip, "bond0", -1, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        Arg nic(c.nic);
        char ip[64];
        memset(ip, 'Z', sizeof ip);
        EXPECT_EQ(c.q(nic.p(), ip, sizeof ip), c.result) << c.name;
        EXPECT_STREQ(ip, c.ip) << c.name;
    }
    // qx_get_cli_vip2 takes a keyword as well and does not fit Query. The eth30 lookup shows that
    // such a line can be read, so the failure for eth3 is due to its name.
    Arg vrrp("vrrp"), eth3("eth3"), eth30("eth30");
    char ip[64];
    EXPECT_EQ(qx_get_cli_vip2(vrrp.p(), eth3.p(), ip, sizeof ip), -1);
    EXPECT_STREQ(ip, "0.0.0.0");
    EXPECT_EQ(qx_get_cli_vip2(vrrp.p(), eth30.p(), ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "127.1.30.9");

    // bond01 is no bond0: the host address is then eth0's, not a missing bond0's.
    Arg bond0("bond0"), bond01("bond01");
    // 0 means the bond has an interface line, -1 that it has none.
    EXPECT_EQ(qx_check_bond(bond0.p()), -1);
    EXPECT_EQ(qx_check_bond(bond01.p()), 0);
}

TEST_F(QxCli, VrrpDevicesAndState) {
    char outer[32] = {0}, inner[32] = {0};
    EXPECT_EQ(qx_get_vrrp_dev(outer, inner), 0);
    EXPECT_STREQ(outer, "eth1");
    EXPECT_STREQ(inner, "eth2");

    // A null second argument means the inner device is not asked for, and its absence is then no
    // error.
    char only[32] = {0};
    EXPECT_EQ(qx_get_vrrp_dev(only, nullptr), 0);
    EXPECT_STREQ(only, "eth1");

    // 0 stands for a missing state file, for text that is no number and for a missing
    // configuration, so a caller cannot tell these apart. The file name ends in eth1, the
    // fixture's if-outter device.
    EXPECT_EQ(qx_get_vrrp_state(), 0) << "no state file";
    write_file("/home/syslog/config/vrrp.state.eth1", "2\n");
    EXPECT_EQ(qx_get_vrrp_state(), 2);
    write_file("/home/syslog/config/vrrp.state.eth1", "master\n");
    EXPECT_EQ(qx_get_vrrp_state(), 0);

    struct Case {
        const char* name;
        std::string content;
        // 0 means both were found, -1 that only the inner one is missing, -2 that no outer one was
        // found. An if-outter line after the if-inner line counts as not found.
        int both;       // qx_get_vrrp_dev(outer, inner)
        // Without an inner buffer, -1 means that the outer device was not found, unlike in the
        // field above.
        int outer_only; // qx_get_vrrp_dev(outer, nullptr)
        const char* outer;
    } cases[] = {
        {"outer only", "vrrp if-outter eth1\nvrrp eth0 7 priority 1 127.1.1.1\n", -1, 0, "eth1"},
        {"inner first", "vrrp if-inner eth2\nvrrp if-outter eth1\n", -2, -1, ""},
        {"none", "interface eth0 127.1.1.1/8\n", -2, -1, ""},
        {"long name cut to 31", "vrrp if-outter " + std::string(40, 'n') + " trailing\n", -1, 0,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"name at the end of the text", "vrrp if-outter eth3", -1, 0, "eth3"},
    };
    for (const auto& c : cases) {
        write_file(kCli, c.content);
        // Zeroed for each case, so that an outer name that is not found compares equal to ""
        // whether or not the call writes to the buffer.
        char o[32] = {0}, i[32] = {0};
        EXPECT_EQ(qx_get_vrrp_dev(o, i), c.both) << c.name;
        EXPECT_STREQ(o, c.outer) << c.name;
        // One byte more than the 32 of o: if 32 characters were stored instead of 31, the string
        // would still be terminated here and the comparison would fail cleanly.
        char o2[33] = {0};
        EXPECT_EQ(qx_get_vrrp_dev(o2, nullptr), c.outer_only) << c.name;
        EXPECT_STREQ(o2, c.outer) << c.name;
    }
    sh("rm -f " + kCli);
    EXPECT_EQ(qx_get_vrrp_dev(outer, inner), -2);
    EXPECT_EQ(qx_get_vrrp_state(), 0);
}

TEST_F(QxCli, BondMembers) {
    Arg bond0("bond0"), bond1("bond1"), bond9("bond9");
    int intf[8] = {0};
    int n = -1;
    EXPECT_EQ(qx_get_bond_intf(bond0.p(), intf, &n, 8), 0);
    // Three lines name bond0, but "ethernet x" has no number and is skipped, leaving 1 and 3.
    ASSERT_EQ(n, 2);
    EXPECT_EQ(intf[0], 1);
    EXPECT_EQ(intf[1], 3);

    // The limit of 1 makes the second element a guard, and the count reports what was stored, not
    // the two members present.
    int one[2] = {0, -7};
    EXPECT_EQ(qx_get_bond_intf(bond0.p(), one, &n, 1), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(one[0], 1);
    EXPECT_EQ(one[1], -7) << "written past max_bond_intf";

    // An unknown bond is an empty list and not an error. n was 1 before, so the 0 is written by
    // the call.
    EXPECT_EQ(qx_get_bond_intf(bond9.p(), intf, &n, 8), 0);
    EXPECT_EQ(n, 0);

    // This one answers 1 for yes and 0 for no, whereas qx_check_bond gives 0 for yes and -1 for
    // no. Mixing them up inverts a condition.
    EXPECT_EQ(qx_check_bond_intf(bond0.p(), 3), 1);
    EXPECT_EQ(qx_check_bond_intf(bond0.p(), 2), 0);
    EXPECT_EQ(qx_check_bond_intf(bond1.p(), 2), 1);
    EXPECT_EQ(qx_check_bond(bond0.p()), 0);
    // bond1 occurs only in a lacp line, which does not make it a configured interface.
    EXPECT_EQ(qx_check_bond(bond1.p()), -1);

    sh("rm -f " + kCli);
    // A value other than 0 shows that the count is cleared even when the call fails.
    n = 5;
    EXPECT_EQ(qx_get_bond_intf(bond0.p(), intf, &n, 8), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(qx_check_bond_intf(bond0.p(), 1), 0);
    EXPECT_EQ(qx_check_bond(bond0.p()), -1);
}

TEST(QxLookup, NamesResolvedFromTheHostsFile) {
    // Must come before the writes below, which replace the name lookup files under /etc.
    ASSERT_TRUE(vk::test::in_sandbox());
    // both.test lists its IPv6 address first, so a request for AF_INET has to look past an entry
    // of the other family.
    write_file("/etc/hosts", "127.0.0.1 localhost\n"
                             "127.0.0.5 v4only.test\n"
                             "::1 both.test\n"
                             "127.0.0.6 both.test\n"
                             "::2 v6only.test\n");
    // Nothing answers on the loopback: an unknown name fails at once, locally.
    write_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    struct Case {
        // A preference, not a filter: v6only.test asked for with AF_INET succeeds and yields
        // "::2". Callers cannot assume the family of the text they get.
        int af;
        const char* name;
        const char* ip;
    } cases[] = {
        {AF_INET, "v4only.test", "127.0.0.5"},
        {AF_INET, "both.test", "127.0.0.6"},
        {AF_INET6, "both.test", "::1"},
        {AF_INET6, "v4only.test", "127.0.0.5"}, // none of that family: the last one converted
        {AF_INET, "v6only.test", "::2"},
        {AF_INET, "127.0.0.9", "127.0.0.9"},
    };
    for (const auto& c : cases) {
        Arg name(c.name);
        char ip[64];
        memset(ip, 'Z', sizeof ip);
        EXPECT_EQ(qx_getaddrinfo(c.af, name.p(), ip, sizeof ip), 0) << c.name;
        EXPECT_STREQ(ip, c.ip) << c.name;
    }
    Arg both("both.test");
    char small[4];
    EXPECT_EQ(qx_getaddrinfo(AF_INET, both.p(), small, sizeof small), 0);
    EXPECT_STREQ(small, "127");

    Arg bad("no-such-name.invalid");
    char ip[64];
    testing::internal::CaptureStderr();
    EXPECT_EQ(qx_getaddrinfo(AF_INET, bad.p(), ip, sizeof ip), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // Only the prefix is compared, because the rest of the message is the resolver's own wording.
    EXPECT_EQ(err.rfind("getaddrinfo: ", 0), 0u) << err;
}

// Polls qx_pread until the end; returns the text, the number of calls that
// returned data, and whether the end was seen.
struct PipeRead {
    std::string text;
    bool eof = false;
    int last = 0;
};

// timeout_ms limits the idle time, not the total: waited grows by 5 only after a read that
// returned nothing.
PipeRead read_all(int fd, size_t count, int timeout_ms = 10000) {
    PipeRead r;
    for (int waited = 0; waited < timeout_ms;) {
        std::vector<char> buf(count + 1, 0);
        int eof = 0;
        int n = qx_pread(fd, buf.data(), count, &eof);
        r.last = n;
        // Text is appended before eof is looked at, since one call can deliver the last bytes and
        // the end together.
        if (n > 0) r.text.append(buf.data(), static_cast<size_t>(n));
        if (eof) {
            r.eof = true;
            break;
        }
        if (n == 0) {
            usleep(5000);
            waited += 5;
        }
    }
    return r;
}

// Waits until the pipe holds exactly want bytes (the whole output and the marker).
bool wait_pending(int fd, int want) {
    for (int i = 0; i < 2000; ++i) {
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) == 0 && avail == want) return true;
        usleep(5000);
    }
    return false;
}

TEST(QxPipe, CommandOutputUntilTheMarker) {
    pid_t pid = 0;
    // Needs a shell for both the sequence and the pipeline, and only the second word passes
    // through tr.
    Arg cmd("printf 'first '; printf 'second' | tr a-z A-Z");
    int fd = qx_popen(cmd.p(), &pid);
    ASSERT_GE(fd, 0);
    ASSERT_GT(pid, 0);
    // Five bytes at a time spread the 12 characters over several calls, which must join up without
    // loss.
    PipeRead r = read_all(fd, 5);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.text, "first SECOND");
    qx_pclose(fd, pid);

    // No output at all: a bare marker.
    Arg silent("true");
    fd = qx_popen(silent.p(), &pid);
    ASSERT_GE(fd, 0);
    // The marker alone is five bytes long.
    ASSERT_TRUE(wait_pending(fd, 5));
    char buf[64] = {0};
    int eof = 0;
    // With eof set, -1 is the end without any data, not a failure.
    EXPECT_EQ(qx_pread(fd, buf, sizeof buf - 1, &eof), -1);
    EXPECT_EQ(eof, 1);
    EXPECT_STREQ(buf, "");
    qx_pclose(fd, pid);

    // Output and marker in one read: the marker is cut off.
    Arg ten("printf 0123456789");
    fd = qx_popen(ten.p(), &pid);
    ASSERT_GE(fd, 0);
    // Ten digits and the five marker bytes.
    ASSERT_TRUE(wait_pending(fd, 15));
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(qx_pread(fd, buf, sizeof buf - 1, &eof), 10);
    EXPECT_EQ(eof, 1);
    EXPECT_STREQ(buf, "0123456789");
    qx_pclose(fd, pid);
}

// A daemon has closed its standard input and output: the pipe then gets
// descriptors 0 and 1, and the command must still write into it.
TEST(QxPipe, DaemonWithClosedStandardStreamsGetsTheOutput) {
    int report[2];
    // Close-on-exec keeps the command from inheriting the report pipe, whose write end would
    // otherwise stay open in it.
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // The child closes 0 and 1, so its report descriptor must not be one of them.
    ASSERT_GT(report[1], 2);
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        close(report[0]);
        // New descriptors take the lowest free numbers, so closing these two makes the next pipe
        // land on 0 and 1.
        close(0);
        close(1);
        pid_t pid = 0;
        Arg cmd("echo hello; echo world");
        int fd = qx_popen(cmd.p(), &pid);
        std::string got = fd < 0 ? "no pipe" : read_all(fd, 63).text;
        if (fd >= 0) qx_pclose(fd, pid);
        // The descriptor number travels with the text, so the parent can confirm that the pipe
        // really landed on 0. Nothing is asserted in the child, as a failure there would not reach
        // the parent's results.
        got = "fd " + std::to_string(fd) + ": " + got;
        ssize_t w = write(report[1], got.data(), got.size());
        // _exit skips the exit handlers and buffered output copied from the parent by fork.
        _exit(w == static_cast<ssize_t>(got.size()) ? 0 : 1);
    }
    // While the parent held its own write end, the read loop below would never see the end of the
    // pipe.
    close(report[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int st = 0;
    ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got, "fd 0: hello\nworld\n");
}

TEST(QxPipe, MarkerIsNeverSplitAcrossReads) {
    // Ten bytes of output and the five marker bytes wait in the pipe; reads of
    // 12, 13 and 14 bytes would each end inside the marker.
    for (size_t count : {11u, 12u, 13u, 14u}) {
        pid_t pid = 0;
        Arg ten("printf 0123456789");
        int fd = qx_popen(ten.p(), &pid);
        ASSERT_GE(fd, 0);
        // With all 15 bytes waiting, a short read cannot be blamed on a slow writer.
        ASSERT_TRUE(wait_pending(fd, 15)) << count;
        // With 11, a plain read would take the ten digits and the first marker byte, leaving a
        // remainder that no longer looks like a marker.
        PipeRead r = read_all(fd, count, 2000);
        EXPECT_TRUE(r.eof) << count;
        EXPECT_EQ(r.text, "0123456789") << count;
        qx_pclose(fd, pid);
    }
}

TEST(QxPipe, NonBlockingAndKill) {
    pid_t pid = 0;
    Arg slow("sleep 30; printf late");
    int fd = qx_popen(slow.p(), &pid);
    ASSERT_GE(fd, 0);
    char buf[16] = {0};
    // Neither 0 nor 1, so the later check proves that the call itself clears it.
    int eof = 7;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(qx_pread(fd, buf, sizeof buf - 1, &eof), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_EQ(eof, 0);
    // Whole seconds are compared: a tiny delay across a second boundary already counts as 1, so 1
    // must be allowed.
    EXPECT_LT(b.tv_sec - a.tv_sec, 2) << "qx_pread must not block";
    qx_pclose(fd, pid);
    // Signal 0 only probes. An exited child that nobody has waited for would still be found, so
    // ESRCH shows it was reaped too.
    EXPECT_EQ(kill(pid, 0), -1) << "the child is gone after qx_pclose";
    EXPECT_EQ(errno, ESRCH);

    // A child killed before it wrote the marker: the end of the pipe ends the read.
    Arg brief("sleep 0.2");
    // Kept short because a sleep started by the shell can outlive the kill and hold the write end
    // open for up to 0.2 s, well within the 5000 ms allowed.
    fd = qx_popen(brief.p(), &pid);
    ASSERT_GE(fd, 0);
    kill(pid, SIGKILL);
    PipeRead r = read_all(fd, 15, 5000);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.text, "");
    qx_pclose(fd, pid);
}

} // namespace
