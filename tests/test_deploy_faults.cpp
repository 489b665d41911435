// stepgate -d when decryption or unpacking fails: the outcomes 1 and 2, with the
// waits between the attempts, and the recording that still follows.
#include "test_deploy_fixture.hpp"

#include <chrono>

namespace {

using namespace dpt;

const std::string kCode1 = "image_return_check; upgrade image fails, error code=1\n";
const std::string kCode2 = "image_return_check; upgrade image fails, error code=2\n";

TEST_F(Deploy, NoCipherToolInTheDownload) {
    seal(make_payload(), kPackage);
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = stepgate({"-d"});
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kCode1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kCode2), std::string::npos) << r.err;
    EXPECT_GE(secs, 18) << "three attempts, 3 + 3 seconds each";
    // Still cleaned and recorded: the firmware of the software still installed.
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
    EXPECT_TRUE(entries("/var/log/tmp").empty());
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    EXPECT_EQ(firmware_of(7), "7.2.04 (20240129-2204)");
}

TEST_F(Deploy, CipherToolThatFailsTheCheckIsNotRun) {
    write_file(kFlag, "");
    seal(make_payload(), kPackage);
    install_tool("0775");  // the real tool, but group-writable
    RunResult r = stepgate({"-d"}, {}, true);
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_NE(r.err.find("/var/lib/download/sealkit.sbin not started: writable by group or others"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kCode1), std::string::npos) << r.err;
    std::string t = read_file(kTrace);
    EXPECT_TRUE(exec_lines(t, "[\"/var/lib/download/sealkit.sbin\", \"-a\"").empty())
        << "the refused tool was started: " << t;
    size_t refusals = 0;
    for (size_t at = r.err.find("not started"); at != std::string::npos; at = r.err.find("not started", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3u) << "checked again on each attempt: " << r.err;
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    // Recording goes on: the old firmware, and the requested record.
    EXPECT_EQ(firmware_of(7), "7.2.04 (20240129-2204)");
    EXPECT_EQ(image_records(), kHostIp + " 7.2.04 (20240129-2204)");
    EXPECT_FALSE(exists(kFlag));
}

TEST_F(Deploy, PackageThatDecryptsButDoesNotUnpack) {
    write_file("/tmp/not-a-tar", std::string(4096, 'n'));
    seal("/tmp/not-a-tar", kPackage);
    install_tool();
    sh("rm -f /home/syslog/config/serial_no.dat");  // and a host without a sequence number
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = stepgate({"-d"}, {}, true);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.out, "2\n") << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(kCode2), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kCode1), std::string::npos) << r.err;
    EXPECT_GE(secs, 3 + 4 + 3 * 8) << "decrypt wait, unpack delay, three 8-second retries";
    std::string t = read_file(kTrace);
    EXPECT_EQ(exec_lines(t, "tar zxvf /var/log/tmp/image.tar.gz -C / ").size(), 3u);
    EXPECT_EQ(exec_lines(t, "[\"/var/lib/download/sealkit.sbin\", \"-a\", \"2\"").size(), 4u)
        << "decrypted once, then again after each failed unpack";
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
    EXPECT_TRUE(entries("/var/log/tmp").empty());
    EXPECT_EQ(firmware_of(7), "old") << "no sequence number: no row updated";
    EXPECT_EQ(firmware_of(8), "other");
}

}  // namespace
