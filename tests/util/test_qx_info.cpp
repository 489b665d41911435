// Version, identity, branding and module readers on real files in the sandbox.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

#include "oem.h"
#include "qx_util.h"
#include "sandbox.hpp"

using vk::test::sh;
using vk::test::write_file;

namespace {

const std::string kSig = "/home/syslog/signature";

class QxInfo : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the next steps delete and reset fixed absolute paths. A failed
        // ASSERT leaves SetUp before they can touch a real system.
        ASSERT_TRUE(vk::test::in_sandbox());
        vk::test::reset_fixed_dirs();
        // Every test starts without a version file, so one that needs it writes its own and the
        // missing-file test finds none.
        sh("rm -rf " + kSig);
    }
};

// Expected epoch for a build time in the machine's own zone, taken as standard time. struct tm
// counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
time_t local_epoch(int y, int mo, int d, int h, int mi) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = 0;
    return mktime(&tm);
}

TEST_F(QxInfo, VersionFileReaders) {
    const std::string long_line = std::string(300, 'x') + "VERSION=9.9.9";
    // One file content with the answer of each of four readers, which differ on purpose. A
    // commented-out build time is ignored by the version text and the epoch but still returned by
    // qx_get_buildtime. With two build times, the version text shows the last, the other two use
    // the first.
    struct Case {
        const char* name;
        std::string content;
        const char* version; // qx_get_version
        const char* image;   // qx_get_image_version
        const char* build;   // qx_get_buildtime
        time_t epoch;        // qx_get_image_buildtime
    } cases[] = {
        {"version and build time", "VERSION=7.2.04\nBUILD TIME=20240129-2204\n",
         "7.2.04 (20240129-2204)", "7.2.04", "20240129-2204", local_epoch(2024, 1, 29, 22, 4)},
        {"no build time", "VERSION=7.2.04\n", "7.2.04", "7.2.04", "", 0},
        {"comments, blanks and empty lines",
         "#VERSION=1.0.0\n\nVERSION=7.2.04 extra words\n#BUILD TIME=20000101-0000\n", "7.2.04",
         "7.2.04", "20000101-0000", 0},
        {"last version wins, first build time for the epoch",
         "BUILD TIME=20240129-2204\nVERSION=1.0.0\nVERSION=2.0.0\nBUILD TIME=20250101-0101\n",
         "2.0.0 (20250101-0101)", "2.0.0", "20240129-2204", local_epoch(2024, 1, 29, 22, 4)},
        {"build time beyond the first 127 bytes",
         "VERSION=7.2.04\n#" + std::string(140, '-') + "\nBUILD TIME=20240129-2204\n",
         "7.2.04 (20240129-2204)", "7.2.04", "", local_epoch(2024, 1, 29, 22, 4)},
        {"an overlong line's rest is no line of its own", long_line + "\nVERSION=1.2.3\n", "1.2.3",
         "1.2.3", "", 0},
        {"unparsable build time", "VERSION=1\nBUILD TIME=yesterday\n", "1 (yesterday)", "1",
         "yesterday", 0},
        {"no trailing newline", "VERSION=3.1.4", "3.1.4", "3.1.4", "", 0},
    };
    for (const auto& c : cases) {
        write_file(kSig, c.content);
        char buf[64];
        // The filler makes a missing terminator or leftover text show up in the comparison. It is
        // renewed before each reader so that no earlier answer can pass for a new one.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(qx_get_version(buf, sizeof buf), 0) << c.name;
        EXPECT_STREQ(buf, c.version) << c.name;
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(qx_get_image_version(buf, sizeof buf), 0) << c.name;
        EXPECT_STREQ(buf, c.image) << c.name;
        memset(buf, 'Z', sizeof buf);
        qx_get_buildtime(buf, sizeof buf);
        EXPECT_STREQ(buf, c.build) << c.name;
        // Zero stands both for a missing build time and for one that cannot be parsed.
        EXPECT_EQ(qx_get_image_buildtime(), c.epoch) << c.name;
    }
}

// In a zone with summer time, a July build time is summer time and a
// January one is not; neither may come out an hour off.
TEST_F(QxInfo, BuildTimeFollowsTheZonesSummerTime) {
    const char* old_tz = getenv("TZ");
    // Copied at once, because the setenv below may invalidate the text that getenv returned. Later
    // the old pointer serves only to tell whether the variable was set.
    std::string saved = old_tz ? old_tz : "";
    // The zone is one hour ahead of UTC, with summer time from the last Sunday in March to the
    // last Sunday in October. So 12:00 in July is 10:00 UTC, while 22:04 in January is 21:04 UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct {
        const char* build;
        time_t utc;
    } cases[] = {
        {"20240715-1200", 1721037600}, // 10:00 UTC
        {"20240129-2204", 1706562240}, // 21:04 UTC
    };
    for (const auto& c : cases) {
        write_file(kSig, std::string("VERSION=7.2.04\nBUILD TIME=") + c.build + "\n");
        EXPECT_EQ(qx_get_image_buildtime(), c.utc) << c.build;
    }
    // An unset TZ has to be removed again, not set to an empty string, which would mean UTC
    // instead of the system's zone. Later tests in this process depend on the zone put back here.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(QxInfo, VersionTextIsCutAndBufferCleared) {
    write_file(kSig, "VERSION=7.2.04\nBUILD TIME=20240129-2204\n");
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(qx_get_version(buf, 8), 0);
    // Length 8 leaves room for seven characters and the terminator, so the text is cut after the
    // blank and buf[8] must stay untouched.
    EXPECT_STREQ(buf, "7.2.04 ");
    EXPECT_EQ(buf[8], 'Z') << "written past len";
    char small[6];
    memset(small, 'Z', sizeof small);
    qx_get_buildtime(small, sizeof small);
    EXPECT_STREQ(small, "20240");
}

TEST_F(QxInfo, MissingVersionFileIsReported) {
    char buf[64] = "stale";
    testing::internal::CaptureStderr();
    EXPECT_EQ(qx_get_version(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qx_get_image_version(buf, sizeof buf), -1);
    EXPECT_EQ(qx_get_image_buildtime(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // One message from each of the three calls made while stderr was captured. qx_get_buildtime is
    // called after the capture ends, so this test says nothing about its output.
    EXPECT_EQ(err, "Failed to open the file:/home/syslog/signature\n"
                   "Failed to open the file:/home/syslog/signature\n"
                   "Failed to open the file:/home/syslog/signature\n");
    strcpy(buf, "stale");
    qx_get_buildtime(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST_F(QxInfo, PlainFileReaders) {
    using Reader = int (*)(char*, int);
    // The four readers share one signature and differ only in path and in what a missing file
    // gives: three return -1 and an empty text, while the database one succeeds with the loopback
    // address.
    struct Case {
        const char* name;
        Reader read;
        const char* path;
        int missing_result;
        const char* missing_text;
    } readers[] = {
        {"seqno", qx_get_host_seqno, "/home/syslog/config/serial_no.dat", -1, ""},
        {"datacenter", qx_get_datacenter, "/home/syslog/config/datacenter.cfg", -1, ""},
        {"nosql", qx_get_nosql_ip, "/home/syslog/config/nosql.cfg", -1, ""},
        {"db", qx_get_db_ip, "/home/syslog/config/db.cfg", 0, "127.0.0.1"},
    };
    for (const auto& r : readers) {
        char buf[16];
        write_file(r.path, "SN-0042\n\n");
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(r.read(buf, sizeof buf), 0) << r.name;
        EXPECT_STREQ(buf, "SN-0042") << r.name;

        write_file(r.path, " in ner\nline \n");
        EXPECT_EQ(r.read(buf, sizeof buf), 0) << r.name;
        // Only the final newline goes. The leading blank, the inner newline and even the blank
        // before the last newline are kept.
        EXPECT_STREQ(buf, " in ner\nline ") << r.name << ": only the end is trimmed";

        write_file(r.path, "0123456789abcdefghij");
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(r.read(buf, 8), 0) << r.name;
        EXPECT_STREQ(buf, "0123456") << r.name;
        EXPECT_EQ(buf[8], 'Z') << r.name << ": written past size";

        sh(std::string("rm -f ") + r.path);
        strcpy(buf, "stale");
        EXPECT_EQ(r.read(buf, sizeof buf), r.missing_result) << r.name;
        EXPECT_STREQ(buf, r.missing_text) << r.name;
    }

    char vip[32];
    write_file("/home/syslog/config/vip.any", "127.3.3.3\n");
    // An array and not a literal, since qx_get_vip is called here with a path that is not const.
    char path[] = "/home/syslog/config/vip.any";
    EXPECT_EQ(qx_get_vip(path, vip, sizeof vip), 0);
    EXPECT_STREQ(vip, "127.3.3.3");
    char none[] = "/home/syslog/config/vip.none";
    EXPECT_EQ(qx_get_vip(none, vip, sizeof vip), -1);
    EXPECT_STREQ(vip, "");
}

TEST_F(QxInfo, ModelFile) {
    const std::string cfg = "/home/syslog/config/qx_model.dat";
    const std::string cli = "/home/syslog/cli/config/qx_model.dat";
    EXPECT_EQ(qx_get_model(), MODEL_UNKNOWN);
    // With only the second location filled, its number is used. Once the first location also has a
    // file, below, that one takes precedence.
    write_file(cli, "4001\n");
    EXPECT_EQ(qx_get_model(), MODEL_HUB) << "second place";
    write_file(cfg, "  3002\n");
    EXPECT_EQ(qx_get_model(), MODEL_COLLECTOR_REPLICA) << "first place wins, leading blanks";
    write_file(cfg, "12345");
    EXPECT_EQ(static_cast<int>(qx_get_model()), 12345) << "unknown numbers pass unchanged";
    write_file(cfg, "hub");
    EXPECT_EQ(qx_get_model(), MODEL_UNKNOWN);
    // The number starts right after 127 blanks, one byte past what is read, so the reader sees
    // blanks only and reports an unknown model.
    write_file(cfg, std::string(127, ' ') + "5001");
    EXPECT_EQ(qx_get_model(), MODEL_UNKNOWN) << "only the first 127 bytes are read";
}

TEST_F(QxInfo, MachineId) {
    const std::string f = "/home/syslog/config/machine_id.dat";
    // A value that none of the files contain, so it shows whether a call wrote the id. With the
    // file missing, both outputs must keep what they held.
    int id = -5;
    char name[16];
    memset(name, 'Z', sizeof name);
    EXPECT_EQ(qx_get_machine_id(&id, name, sizeof name), -1);
    EXPECT_EQ(id, -5);
    EXPECT_EQ(name[0], 'Z');

    write_file(f, "12 node-a\n");
    EXPECT_EQ(qx_get_machine_id(&id, name, sizeof name), 0);
    EXPECT_EQ(id, 12);
    EXPECT_STREQ(name, "node-a");
    // The name takes six characters and a terminator in name[6], so name[7] still holds the
    // filler.
    EXPECT_EQ(name[7], 'Z') << "the name is written, the buffer not cleared";

    id = -5;
    // Either output may be left out with a null pointer, and the other is still filled in.
    EXPECT_EQ(qx_get_machine_id(&id, nullptr, 0), 0);
    EXPECT_EQ(id, 12);
    EXPECT_EQ(qx_get_machine_id(nullptr, name, 4), 0);
    EXPECT_STREQ(name, "nod");

    write_file(f, "node-a 12\n");
    EXPECT_EQ(qx_get_machine_id(&id, name, sizeof name), 0);
    // Text where the number should be is not an error: the call succeeds with id 0 and an empty
    // name, replacing what the earlier calls left.
    EXPECT_EQ(id, 0);
    EXPECT_STREQ(name, "");

    write_file(f, "7\n");
    EXPECT_EQ(qx_get_machine_id(&id, name, sizeof name), 0);
    EXPECT_EQ(id, 7);
    EXPECT_STREQ(name, "");

    // Larger than the 200 characters in the file, so the limit seen below comes from the reader
    // and not from the buffer.
    char big[300];
    write_file(f, "3 " + std::string(200, 'n'));
    EXPECT_EQ(qx_get_machine_id(&id, big, sizeof big), 0);
    EXPECT_EQ(strlen(big), 127u) << "the name holds at most 127 characters";
}

TEST_F(QxInfo, Branding) {
    const std::string dir = "/home/syslog/cli/config/oem";
    // The flag is 0 without the directory, 1 when the directory exists, and the number in the flag
    // file if it has one. The name comes from the text after the first equals sign up to the next
    // blank; without an equals sign the defaults stay.
    struct Case {
        const char* name;
        bool make_dir;
        const char* flag; // oem_flag content, or null for none
        const char* cfg;  // oem.cfg content, or null
        int expect_flag;
        const char* velkor_name;
        const char* product_name;
    } cases[] = {
        {"own branding", false, nullptr, nullptr, 0, "Velkor", "Quillor"},
        {"directory only", true, nullptr, nullptr, 1, "Velkor", "Quillor"},
        {"flag file", false, "3\n", nullptr, 3, "Velkor", "Quillor"},
        {"flag without number", true, "none\n", nullptr, 1, "Velkor", "Quillor"},
        {"named", true, "2", "name=Example\n", 2, "Example", "Example"},
        {"first word only", true, nullptr, "  name=Big Example\n", 1, "Big", "Big"},
        {"no equals sign", true, nullptr, "Example\n", 1, "Velkor", "Quillor"},
        {"everything after the first equals", true, nullptr, "a=b=c", 1, "b=c", "b=c"},
    };
    for (const auto& c : cases) {
        // The directory must go before every case, because its mere existence already changes the
        // flag.
        sh("rm -rf " + dir);
        if (c.make_dir) sh("mkdir -p " + dir);
        if (c.flag) write_file(dir + "/oem_flag", c.flag);
        if (c.cfg) write_file(dir + "/oem.cfg", c.cfg);
        char n[32];
        memset(n, 'Z', sizeof n);
        EXPECT_EQ(get_velkor_product_name(n, sizeof n), c.expect_flag) << c.name;
        EXPECT_STREQ(n, c.velkor_name) << c.name;
        memset(n, 'Z', sizeof n);
        EXPECT_EQ(get_product_name(n, sizeof n), c.expect_flag) << c.name;
        EXPECT_STREQ(n, c.product_name) << c.name;
        EXPECT_EQ(get_product_name(nullptr, 0), c.expect_flag) << c.name;
        memset(n, 'Z', sizeof n);
        qx_get_product_name(n, sizeof n);
        EXPECT_STREQ(n, c.velkor_name) << c.name;
    }
    char cut[4];
    // Relies on the files of the last case still being in place. Their three-character name and
    // its terminator exactly fill the buffer; after the directory is removed, the longer default
    // name is cut to three characters.
    qx_get_product_name(cut, sizeof cut);
    EXPECT_STREQ(cut, "b=c");
    sh("rm -rf " + dir);
    qx_get_product_name(cut, sizeof cut);
    EXPECT_STREQ(cut, "Vel");
}

TEST_F(QxInfo, ModuleSwitches) {
    const std::string f = "/home/syslog/www/defines.inc";
    EXPECT_EQ(qx_get_module(), 0);
    // The result is a bit mask, with 4 for the syslog module and 0x800 for the solr one. A
    // positive number of any size switches a module on, while zero, a negative number or text
    // leaves its bit clear.
    struct Case {
        const char* name;
        std::string content;
        int flags;
    } cases[] = {
        {"one on, one off", "<?php\ndefine('MODULE_SYSLOG', 1);\ndefine('MODULE_SNMP', 0);\n", 4},
        {"all",
         "define('MODULE_SNMP', 1);\ndefine('MODULE_FLOW', 2);\ndefine('MODULE_SYSLOG',1);\n"
         "define('MODULE_ANALYZE', 7);\ndefine('MODULE_SOLR', 1);\n",
         0x80f},
        {"negative and text values", "define('MODULE_FLOW', -1);\ndefine('MODULE_SNMP', on);\n", 0},
        {"first keyword of the list wins in a line", "MODULE_FLOW', 1); MODULE_SYSLOG', 0);\n", 0},
        {"line ends right after the keyword", "MODULE_FLOW\nMODULE_SNMP'\n", 0},
        {"keyword beyond 79 characters starts a new piece",
         std::string(90, ' ') + "define('MODULE_SOLR', 1);\n", 0x800},
    };
    // In the last case the first 79 characters are all blanks. The next piece starts with the
    // remaining 11 blanks and holds the whole keyword with its value, so the switch is still
    // found.
    for (const auto& c : cases) {
        write_file(f, c.content);
        EXPECT_EQ(qx_get_module(), c.flags) << c.name;
    }
}

} // namespace
