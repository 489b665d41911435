// stepgate -d: full deployments on the real programs, and the database-down exit.
#include "test_deploy_fixture.hpp"

#include <algorithm>

#include "trust.hpp"

namespace {

using namespace dpt;

// The run replaces real programs and files, then three sources are compared: the files under "/",
// the database rows, and the trace of started programs that is read back from kTrace.
TEST_F(Deploy, FullDeploymentRecordsTheNewFirmware) {
    // With the flag present the run leaves one image record, this host's; without it, as in the
    // next test, the rows "stale 1" and "stale 2" stay.
    write_file(kFlag, "");
    seal(make_payload(), kPackage);
    install_tool();

    RunResult r = stepgate({"-d"}, {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n") << r.err;

    // Unpacked over "/".
    EXPECT_EQ(read_file("/home/syslog/www/deployed.txt"), "new web file\n");
    EXPECT_EQ(read_file("/home/syslog/config/from_package.cfg"), "x=1\n");
    // Working directories emptied; dot names stay.
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
    EXPECT_TRUE(entries("/var/log/tmp").empty());

    // The version read after unpacking, stored exactly; only this host's row.
    EXPECT_EQ(firmware_of(7), kNewFirmware);
    // Host 8 catches an update that is not limited to this host's row.
    EXPECT_EQ(firmware_of(8), "other");
    EXPECT_EQ(image_records(), kHostIp + " " + kNewFirmware);
    // This row shares the code IMAGE but has another name, so replacing the records by code alone
    // would lose it.
    EXPECT_EQ(
        pg().psql("SELECT count(*) FROM conf_code_text WHERE code = 'IMAGE' AND name = 'OTHER'"),
        "1");
    EXPECT_FALSE(exists(kFlag)) << "the request flag is one-shot";

    // The fixed command texts, through the shell, in order; the tool checked before it ran,
    // and started from the descriptor the check read, with the decrypt command's arguments.
    std::string t = read_file(kTrace);
    // find() gives npos, the largest size_t, for a text that is absent. As the right side of
    // EXPECT_LT that would pass, so the texts used there are asserted present first. The two eth0
    // commands stand only on the left, where npos fails by itself.
    auto idx = [&](const std::string& s) { return t.find(s); };
    // The empty string before the argument list is the path given to execveat: with an empty path
    // the program comes from the descriptor, while argv[0] still shows the file's name.
    const std::string decrypt = "\"\", [\"/var/lib/download/sealkit.sbin\", \"-a\", \"2\", \"-s\", "
                                "\"/var/lib/download/image.qx\", "
                                "\"-d\", \"/var/log/tmp/decrypted/image.tar.gz\"]";
    const std::string unpack =
        "[\"/bin/sh\", \"-c\", \"tar zxvf /var/log/tmp/decrypted/image.tar.gz -C / \"]";
    // The shell's * matches no leading dot, which is why .partial outlasts this command. The
    // command text ends in a newline, which the trace shows as a backslash and an n.
    const std::string clean =
        "[\"/bin/sh\", \"-c\", \"rm -rf /var/lib/download/*; rm -rf /var/log/tmp/* \\n\"]";
    // The "-" makes file read standard input, so the tool's name is not among the arguments.
    const std::string check = "[\"file\", \"-b\", \"-\"]";
    ASSERT_NE(idx(decrypt), std::string::npos) << t;
    ASSERT_NE(idx(unpack), std::string::npos) << t;
    ASSERT_NE(idx(clean), std::string::npos) << t;
    ASSERT_NE(idx(check), std::string::npos) << t;
    EXPECT_LT(idx("[\"/bin/sh\", \"-c\", \"/sbin/ifup eth0\"]"), idx(decrypt));
    EXPECT_LT(idx("[\"/bin/sh\", \"-c\", \"/sbin/ifconfig eth0 up\"]"), idx(decrypt));
    EXPECT_LT(idx(check), idx(decrypt));
    EXPECT_LT(idx(decrypt), idx(unpack));
    EXPECT_LT(idx(unpack), idx(clean));
    EXPECT_EQ(exec_lines(t, "[\"/var/lib/download/sealkit.sbin\", \"-a\"").size(), 1u)
        << "decrypted once";
    EXPECT_NE(t.find("execveat("), std::string::npos) << t;
    // The parenthesis keeps this from matching "execveat(".
    EXPECT_EQ(t.find("execve(\"/var/lib/download/sealkit.sbin\""), std::string::npos)
        << "started by name: " << t;
    // These are the requested lengths, not elapsed time: at the shim's default divisor of 1000 the
    // two waits last 7 ms together.
    EXPECT_EQ(vk::test::take_waits(), (std::vector<double>{3, 4}))
        << "after the decryption, before the unpacking";
}

TEST_F(Deploy, NewerGenerationUnpacksThroughTheStandIn) {
    must_sh("install -m 0755 " + bin("qx_dec.sbin") + " /usr/sbin/qx_dec.sbin");
    // On this generation the decrypted file is itself a package of the image format,
    // which the decryptor unpacks.
    seal(make_payload(), "/tmp/inner.qx");
    // Sealed twice: the downloaded tool takes off the outer layer and leaves image.tar.gz, which
    // is still sealed; qx_dec.sbin then opens that one with "/" as its target.
    seal("/tmp/inner.qx", kPackage);
    install_tool();

    // AddressSanitizer's runtime refuses to start when another library is loaded ahead of it, as a
    // preloaded shim is; the last option turns that check off.
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + VK_UNAME_SHIM,
                                    "VK_UNAME_RELEASE=6.12.9-amd64",
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    RunResult r = stepgate({"-d"}, env, true);
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(read_file("/home/syslog/www/deployed.txt"), "new web file\n");
    std::string t = read_file(kTrace);
    EXPECT_EQ(exec_lines(t, "[\"/usr/sbin/qx_dec.sbin\", \"-a\", \"2\", \"-s\", "
                            "\"/var/log/tmp/decrypted/image.tar.gz\", \"-d\", \"/\"]")
                  .size(),
              1u)
        << t;
    EXPECT_TRUE(exec_lines(t, "tar zxvf").empty());
    EXPECT_EQ(firmware_of(7), kNewFirmware);
    EXPECT_EQ(vk::test::take_waits(), (std::vector<double>{3, 4}));
    // Without the request flag no upgrade record is touched.
    EXPECT_EQ(image_records(), "stale 1\nstale 2");
}

TEST_F(Deploy, DatabaseDownEndsTheRunWithStatusOneAndKeepsTheSourceImage) {
    write_file("/data/velkor-1.0.0.img", "source image\n");
    write_file(kFlag, "");
    seal(make_payload(), kPackage);
    install_tool();
    pg().stop();
    RunResult r = stepgate({"-d", "-v", "1.0.0", "-p", "/data"});
    // The server comes back before any result is checked, so a failed expectation cannot leave it
    // down for later tests.
    ASSERT_TRUE(pg().start());
    ASSERT_TRUE(pg().load_schema());
    EXPECT_EQ(r.status, 1) << r.err;
    // Status 1 alone is ambiguous, since a failed decryption also ends with it but prints "1". The
    // empty output tells the two apart.
    EXPECT_EQ(r.out, "") << "no outcome printed";
    EXPECT_TRUE(exists("/data/velkor-1.0.0.img")) << "the source image is kept";
    EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << "the connection error: " << r.err;
    // The deployment itself happened before the connection was tried.
    EXPECT_EQ(read_file("/home/syslog/www/deployed.txt"), "new web file\n");
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
    // A failed decryption still uses the flag up because recording follows it; here recording was
    // never reached, so the request stays.
    EXPECT_TRUE(exists(kFlag)) << "nothing recorded";
    EXPECT_EQ(vk::test::take_waits(), (std::vector<double>{3, 4}));
}

TEST(DeployCheck, DownloadedProgramMustBeRootsOwnRealExecutable) {
    // Comes first because the steps below change owners and modes as root.
    ASSERT_TRUE(vk::test::in_sandbox());
    const std::string d = "/tmp/trust";
    sh("rm -rf " + d + "; mkdir -p " + d);
    const std::string elf = bin("sealkit");
    must_sh("install -o root -m 0755 " + elf + " " + d + "/good");
    must_sh("ln -s " + d + "/good " + d + "/link");
    // 0775 and 0757 each set a single foreign write bit, so both bits are proved to be checked
    // separately.
    must_sh("install -o root -m 0775 " + elf + " " + d + "/group_writable");
    must_sh("install -o root -m 0757 " + elf + " " + d + "/other_writable");
    must_sh("install -o 1234 -m 0755 " + elf + " " + d + "/foreign");
    must_sh("install -o root -m 0755 " + elf + " " + d +
            "/nobuildid && "
            "objcopy --remove-section .note.gnu.build-id " +
            d + "/nobuildid");
    // The word BuildID stands in this file's text and in the next one's name; neither may pass for
    // a real build id.
    write_file(d + "/script", "#!/bin/sh\necho BuildID\n", 0755);
    write_file(d + "/BuildID", "plain text\n", 0755);
    // Descriptions of other kinds echo names held in the file: a gzip file names
    // its original file, here one called "BuildID[sha1]=x".
    must_sh("cd " + d +
            " && printf 'x' > 'BuildID[sha1]=x' && "
            "gzip -c 'BuildID[sha1]=x' > gzname && chmod 0755 gzname && rm -f 'BuildID[sha1]=x'");
    ASSERT_NE(vk::test::sh_out("file -b " + d + "/gzname").find("BuildID"), std::string::npos)
        << "premise: the description holds the word";
    // A shared library carries a build id too, but is no program.
    must_sh("install -o root -m 0755 \"$(gcc -print-file-name=libc.so.6)\" " + d + "/library");
    ASSERT_NE(vk::test::sh_out("file -b -L " + d + "/library").find("shared object"),
              std::string::npos);
    must_sh("mkdir -p " + d + "/dir");
    struct Case {
        const char* name;
        bool ok;
        const char* why;
    } cases[] = {
        {"good", true, ""},
        {"link", false, "symbolic link"},
        {"group_writable", false, "writable by group or others"},
        {"other_writable", false, "writable by group or others"},
        {"foreign", false, "not owned by root"},
        {"nobuildid", false, "build id"},
        {"script", false, "build id"},
        {"BuildID", false, "build id"},
        {"gzname", false, "build id"},
        {"library", false, "build id"},
        {"dir", false, "not a regular file"},
        {"missing", false, "No such file"},
    };
    for (const auto& c : cases) {
        // A leftover value shows whether the call sets the reason itself: success must clear it,
        // and a refusal must overwrite it.
        std::string why = "stale";
        int fd = open_trusted_executable(d + "/" + c.name, why);
        EXPECT_EQ(fd >= 0, c.ok) << c.name << ": " << why;
        if (fd >= 0) close(fd);
        // An empty c.why is found in any string, so the accepted case needs the exact comparison
        // below.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        if (c.ok) { EXPECT_EQ(why, "") << c.name; }
    }
    // Whoever may write the directory may exchange the file: then nothing in it is started.
    for (const char* mode : {"0775", "0757", "1777"}) {
        // 1777 adds the sticky bit, as on /tmp; the directory is refused all the same.
        sh(std::string("chmod ") + mode + " " + d);
        std::string why;
        EXPECT_LT(open_trusted_executable(d + "/good", why), 0) << mode;
        EXPECT_EQ(why, "its directory is writable by group or others") << mode;
    }
    // The mode goes back to 0755 so that the owner is the only thing left to refuse.
    sh("chmod 0755 " + d + "; chown nobody " + d);
    std::string why;
    EXPECT_LT(open_trusted_executable(d + "/good", why), 0);
    EXPECT_EQ(why, "its directory is not owned by root");
}

} // namespace
