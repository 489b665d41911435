// sealkit as a program: real gpg, real files, inside the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "vk_proc.hpp"

using vk::test::bin;
using vk::test::dir_names;
using vk::test::exists;
using vk::test::live_processes;
using vk::test::read_file;
using vk::test::run;
using vk::test::sh;
using vk::test::sh_out;
using vk::test::write_file;

namespace {

// SetUp writes this value to the setting file and the tests search messages and traces for it. The
// setup rows of the passphrase setting test spell out both the value and the file's path in shell
// text, so a change here must be made there too.
const std::string kPass = "k3m9p2x7q4";
const std::string kPassFile = "/home/syslog/config/image_passphrase";
// SetUp deletes and recreates this directory for each test, so nothing in it carries over from one
// test to the next.
const std::string kWork = "/var/log/tmp/sk";

// Compared byte for byte with the program's stderr, so the spelling and spacing here must match
// what it prints. usage_for puts the program's path in place of SK.
const std::string kUsage =
    "Useage: SK [OPTION]\n"
    "    -a action: 1:encrypt 2:decrypt\n"
    "    -s source file to be ready to process(encrypt or decrypt)\n"
    "    -d destination file to save processed result\n"
    "    -a 3 sign: write a detached signature of the source file to the destination file\n"
    "    -a 4 verify: check the destination file as the signature of the source file\n";
const std::string kParamError = "main: Warnning: parameters error..\n";

// Makes 64 rows of 256 bytes plus a 16-byte tail, 16400 bytes in all. As 7 is odd, i * 7 takes
// each value modulo 256 once per row, so every row holds all byte values; r * 13 shifts where the
// row starts. For r = 1, i = 2 the byte is 14 + 13 = 27.
std::string binary_payload() {
    std::string s;
    for (int r = 0; r < 64; ++r)
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>((i * 7 + r * 13) & 0xff));
    // The explicit length keeps the leading NULs, at which a plain C string would end. The 15
    // written characters and the literal's own terminating NUL make up the 16, so the payload also
    // ends in a zero byte.
    s += std::string("\0\0\n\r\x1a-----BEGIN", 16);
    return s;
}

// Runs the program to its end and gives back its exit status, stdout and stderr. The env entries
// are NAME=value strings, as in the tests that set TMPDIR or the passphrase file.
vk::test::RunResult sealkit(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
    // The path goes first as argv[0], which is also the name the usage text is expected to show.
    std::vector<std::string> argv = {bin("sealkit")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, env, 120);
}

// Starts sealkit -a ACTION under strace with every write slowed down, so that
// a signal falls inside the conversion; its stderr goes to /tmp/sk.err. The
// tracer's pid, whose end follows sealkit's.
pid_t start_slowed(const char* action, const std::string& src, const std::string& dst) {
    vk::RunOptions o;
    o.out = vk::Stream::null();
    o.err = vk::Stream::to_file("/tmp/sk.err", false);
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // With -f the delay of 20000 microseconds, 20 ms, also applies to the writes of gpg and other
    // children. The trace goes to /dev/null, which keeps it out of the stderr file the tests read.
    // The pid returned is strace's, so a signal meant for sealkit must go to the pid that
    // written_output finds, and the caller still has to wait for this one.
    return vk::spawn_program({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                              "inject=write:delay_enter=20000", bin("sealkit"), "-a", action, "-s",
                              src, "-d", dst},
                             o);
}

// The cipher tool under strace (its child) writing into dir: its pid, and the
// output it is writing (as /proc/PID/fd/N: it has no name), once that holds
// something; empty after a minute without.
std::string written_output(const std::string& dir, pid_t& pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        pid = -1;
        // The tracer's command line holds the same "sealkit -a " text, so both processes match the
        // search. Requiring the program's path straight after the ": " that follows the pid leaves
        // strace out, and stoi reads just the digits in front.
        for (auto& p : live_processes(bin("sealkit") + " -a "))
            if (p.find(": " + bin("sealkit")) != std::string::npos) pid = std::stoi(p);
        if (pid > 0) {
            const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
            for (auto& n : dir_names(fds)) {
                // readlink adds no terminating NUL. The zeroed buffer and the size less one
                // guarantee it.
                char link[4096] = {};
                std::string f = fds + "/" + n;
                struct stat st;
                // The link of an open file without a name still starts with its directory, so the
                // prefix test picks the output out of pipes, sockets and other files. stat follows
                // the link to the open file itself, which gives its real size even though no
                // directory lists it.
                if (readlink(f.c_str(), link, sizeof link - 1) > 0 &&
                    std::string(link).rfind(dir + "/", 0) == 0 && stat(f.c_str(), &st) == 0 &&
                    st.st_size > 0)
                    return f;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// Runs gpg directly (for making test packages and for inspecting them) with a
// home of its own, and ends the agent it starts.
std::string gpg_direct(const std::string& args, int* status = nullptr) {
    write_file("/tmp/gpgtest-pass", kPass + "\n", 0600);
    // gpg wants a home that is closed to others, hence mode 700. Starting from an empty one keeps
    // state of an earlier call out of this one.
    sh("rm -rf /tmp/gpgtest-home; mkdir -m 700 /tmp/gpgtest-home");
    std::string out = sh_out("gpg --homedir /tmp/gpgtest-home --no-keyring --batch --no-tty "
                             "--pinentry-mode loopback --passphrase-file /tmp/gpgtest-pass " +
                                 args + " 2>&1",
                             status);
    // The agent is reached through its home, so it has to be told to end before the home is
    // deleted. The passphrase file goes in the same step.
    sh("gpgconf --homedir /tmp/gpgtest-home --kill gpg-agent >/dev/null 2>&1; "
       "rm -rf /tmp/gpgtest-home /tmp/gpgtest-pass");
    return out;
}

class Sealkit : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: the lines below delete directories and overwrite the setting under
        // /home/syslog. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(vk::test::in_sandbox());
        vk::test::reset_fixed_dirs();
        write_file(kPassFile, kPass + "\n", 0600);
        sh("rm -rf " + kWork + "; mkdir -p " + kWork);
        write_file(kWork + "/plain.bin", binary_payload());
    }
    std::string usage_for(const std::string& prog) {
        std::string u = kUsage;
        // find gives the first SK, at offset 8 just after "Useage: ", and two characters are
        // replaced by the path.
        u.replace(u.find("SK"), 2, prog);
        return u;
    }
};

// Checks the package from three sides: its raw bytes, the packets gpg lists in it, and decryption
// by both sealkit and plain gpg.
TEST_F(Sealkit, RoundTripOfABinaryFileAsABlowfishSymmetricPackage) {
    auto enc = sealkit({"-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/image.qx"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    std::string pkg = read_file(kWork + "/image.qx");
    ASSERT_FALSE(pkg.empty());
    // The payload itself ends in this marker, so the search catches an armored package as well as
    // plaintext that came through unencrypted.
    EXPECT_EQ(pkg.find("-----BEGIN"), std::string::npos) << "package must be binary, not armored";
    EXPECT_EQ(pkg.find("\x1a-----BEGIN"), std::string::npos) << "plaintext visible in the package";

    std::string packets = gpg_direct("--list-packets " + kWork + "/image.qx");
    // Cipher 4 is Blowfish in OpenPGP numbering. A symkey packet without any pubkey packet means
    // the passphrase alone opens the package.
    EXPECT_NE(packets.find(":symkey enc packet: version 4, cipher 4,"), std::string::npos)
        << packets;
    EXPECT_NE(packets.find("BLOWFISH"), std::string::npos) << packets;
    EXPECT_EQ(packets.find("pubkey enc packet"), std::string::npos) << packets;

    struct stat st;
    ASSERT_EQ(stat((kWork + "/image.qx").c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With 022
    // the expected mode is 0666 & ~022 = 0644.
    mode_t um = umask(0);
    umask(um);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~um) << "a new file's default permissions";

    auto dec = sealkit({"-a", "2", "-s", kWork + "/image.qx", "-d", kWork + "/back.bin"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(read_file(kWork + "/back.bin"), binary_payload());

    // Our packages decrypt with plain gpg and the same passphrase (the format is gpg's own).
    int status = -1;
    gpg_direct("-o " + kWork + "/plain-gpg.bin -d " + kWork + "/image.qx", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(kWork + "/plain-gpg.bin"), binary_payload());

    // "-a 2abc" reads as action 2.
    auto dec2 = sealkit({"-a", "2abc", "-s", kWork + "/image.qx", "-d", kWork + "/back2.bin"});
    EXPECT_EQ(dec2.status, 0) << dec2.err;
    EXPECT_EQ(read_file(kWork + "/back2.bin"), binary_payload());
}

// Separates three outcomes: no arguments give usage and the error line, -h gives usage alone, and
// bad or incomplete options give the error line alone. All three exit with 255 and write no
// destination.
TEST_F(Sealkit, UsageAndParameterErrors) {
    const std::string prog = bin("sealkit");
    auto none = sealkit({});
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.err, usage_for(prog) + kParamError);
    EXPECT_EQ(none.out, "");

    // The other options form a complete, valid encryption, so the missing file shows that -h stops
    // the work even when it comes last.
    auto help = sealkit({"-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/h", "-h"});
    EXPECT_EQ(help.status, 255);
    EXPECT_EQ(help.err, usage_for(prog));
    EXPECT_FALSE(exists(kWork + "/h"));

    // With the 15 characters of kWork and a slash this is 1116 characters long. The rows that use
    // it expect the parameter error, so the length must be refused while options are read, before
    // any attempt to open the path.
    const std::string longpath = kWork + "/" + std::string(1100, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"action 5", {"-a", "5", "-s", kWork + "/plain.bin", "-d", kWork + "/out"}},
        {"action text", {"-a", "x", "-s", kWork + "/plain.bin", "-d", kWork + "/out"}},
        {"no action", {"-s", kWork + "/plain.bin", "-d", kWork + "/out"}},
        {"no source", {"-a", "1", "-d", kWork + "/out"}},
        {"no destination", {"-a", "1", "-s", kWork + "/plain.bin"}},
        {"source too long", {"-a", "1", "-s", longpath, "-d", kWork + "/out"}},
        {"destination too long", {"-a", "1", "-s", kWork + "/plain.bin", "-d", longpath}},
    };
    for (const auto& c : cases) {
        // One exact comparison covers every row: a message that names the faulty option, or added
        // usage text, would fail here.
        auto r = sealkit(c.args);
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, kParamError) << c.name;
        EXPECT_FALSE(exists(kWork + "/out")) << c.name;
    }

    // A repeated option replaces the earlier value, also one that was too long.
    auto again =
        sealkit({"-a", "1", "-s", longpath, "-s", kWork + "/plain.bin", "-d", kWork + "/r"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(exists(kWork + "/r"));

    // An unknown option is reported by the option parser and otherwise ignored.
    auto unknown = sealkit({"-x", "-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/u"});
    EXPECT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_NE(unknown.err.find("invalid option"), std::string::npos) << unknown.err;
    EXPECT_TRUE(exists(kWork + "/u"));
}

// Each row puts the setting file into one unusable state and names the words the message must
// contain. Encryption and decryption are both tried, since both need the passphrase.
TEST_F(Sealkit, PassphraseSettingMustExistBeNonEmptyAndPrivate) {
    const std::string dst = kWork + "/out";
    struct Case {
        const char* name;
        // The rows about emptiness set mode 600 so that the permission check cannot be what fails.
        // Modes 640 and 604 open the file to the group alone and to others alone, so each bit is
        // tested by itself.
        const char* setup;  // shell text preparing the setting file
        const char* expect; // part of the message
    } cases[] = {
        {"missing", "rm -f /home/syslog/config/image_passphrase", "missing"},
        {"empty",
         ": > /home/syslog/config/image_passphrase; chmod 600 /home/syslog/config/image_passphrase",
         "empty"},
        {"empty first line",
         "printf '\\nk3m9p2x7q4\\n' > /home/syslog/config/image_passphrase; "
         "chmod 600 /home/syslog/config/image_passphrase",
         "empty"},
        {"group readable",
         "printf 'k3m9p2x7q4\\n' > /home/syslog/config/image_passphrase; "
         "chmod 640 /home/syslog/config/image_passphrase",
         "group or others"},
        {"world readable",
         "printf 'k3m9p2x7q4\\n' > /home/syslog/config/image_passphrase; "
         "chmod 604 /home/syslog/config/image_passphrase",
         "group or others"},
        {"directory",
         "rm -f /home/syslog/config/image_passphrase; mkdir -m 700 "
         "/home/syslog/config/image_passphrase",
         "not a regular file"},
    };
    for (const auto& c : cases) {
        // A row may find a file or a directory left by the row before, so the removal is
        // recursive. Without it, the shell redirections could not write over a directory.
        sh("rm -rf /home/syslog/config/image_passphrase");
        ASSERT_EQ(sh(c.setup), 0) << c.name;
        for (const char* action : {"1", "2"}) {
            // For action 2 plain.bin is no package, yet the message must be about the setting, so
            // a complaint from gpg about the source does not satisfy the checks below.
            auto r = sealkit({"-a", action, "-s", kWork + "/plain.bin", "-d", dst});
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_NE(r.err.find(kPassFile), std::string::npos) << c.name << ": " << r.err;
            EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.name << ": " << r.err;
            // Several rows do have the passphrase in the refused file, so quoting the file's
            // content in the message would show up here.
            EXPECT_EQ(r.err.find(kPass), std::string::npos) << c.name << ": passphrase shown";
            EXPECT_FALSE(exists(dst)) << c.name;
        }
    }
}

TEST_F(Sealkit, EnvironmentNamesAnotherSettingFile) {
    // Where packages are made: the setting lives elsewhere; the default file is absent.
    sh("rm -f " + kPassFile);
    write_file("/tmp/maker/pass", kPass + "\n", 0600);
    const std::vector<std::string> env = {"SEALKIT_PASSPHRASE_FILE=/tmp/maker/pass"};
    auto enc = sealkit({"-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/p.qx"}, env);
    ASSERT_EQ(enc.status, 0) << enc.err;
    // The appliance, with the same value in its own file, decrypts it.
    write_file(kPassFile, kPass + "\n", 0600);
    auto dec = sealkit({"-a", "2", "-s", kWork + "/p.qx", "-d", kWork + "/p.bin"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(read_file(kWork + "/p.bin"), binary_payload());

    // The default file is valid again by now, so failure here shows there is no silent fallback
    // when the named file is missing.
    auto bad = sealkit({"-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/q.qx"},
                       {"SEALKIT_PASSPHRASE_FILE=/tmp/maker/none"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("/tmp/maker/none"), std::string::npos) << bad.err;
    EXPECT_FALSE(exists(kWork + "/q.qx"));
}

// Traces each exec of sealkit and its children and searches the record for the passphrase. The
// order of actions matters: the second round decrypts the t.qx that the first one made.
TEST_F(Sealkit, PassphraseNeverReachesAChildsArgvOrEnvironment) {
    const std::string trace = kWork + "/exec.trace";
    for (const char* action : {"1", "2"}) {
        std::string src = action[0] == '1' ? kWork + "/plain.bin" : kWork + "/t.qx";
        std::string dst = action[0] == '1' ? kWork + "/t.qx" : kWork + "/t.bin";
        // By default strace cuts strings at 32 characters and shows the environment as a mere
        // count. Without -v and -s 4096 a leaked passphrase could be missing from the trace and
        // the search would pass wrongly.
        auto r = run({"strace", "-f", "-v", "-s", "4096", "-e", "trace=execve", "-o", trace,
                      bin("sealkit"), "-a", action, "-s", src, "-d", dst},
                     {}, {"ASAN_OPTIONS=detect_leaks=0"}, 120); // no leak checker under ptrace
        ASSERT_EQ(r.status, 0) << r.err;
        std::string t = read_file(trace);
        // These positive matches prove that gpg's exec was recorded, which gives the absence of
        // the passphrase below its meaning.
        EXPECT_NE(t.find("[\"gpg\", \"--homedir\""), std::string::npos) << t;
        EXPECT_NE(t.find("\"--passphrase-fd\""), std::string::npos) << t;
        EXPECT_NE(t.find("\"--pinentry-mode\", \"loopback\""), std::string::npos) << t;
        EXPECT_NE(t.find("\"--batch\""), std::string::npos) << t;
        EXPECT_EQ(t.find(kPass), std::string::npos) << "passphrase in an exec call: " << t;
        EXPECT_EQ(r.err.find(kPass), std::string::npos);
        EXPECT_EQ(r.out.find(kPass), std::string::npos);
    }
    EXPECT_EQ(read_file(kWork + "/t.bin"), binary_payload());
}

TEST_F(Sealkit, IntegrityCodeDecidesOverTamperedAndOlderPackages) {
    // Uncompressed, so a flipped byte reaches the plaintext and its integrity code.
    int status = -1;
    gpg_direct("--cipher-algo BLOWFISH -z 0 -o " + kWork + "/plain.qx -c " + kWork + "/plain.bin",
               &status);
    ASSERT_EQ(status, 0);
    std::string pkg = read_file(kWork + "/plain.qx");
    ASSERT_GT(pkg.size(), 8000u);
    // The payload alone is 16400 bytes, so the middle lies well past the packet headers, in
    // encrypted data. XOR with a non-zero value always changes the byte.
    pkg[pkg.size() / 2] ^= 0x55;
    write_file(kWork + "/tampered.qx", pkg);

    // gpg itself exits 0 on it with --ignore-mdc-error: only its status lines tell.
    gpg_direct("--ignore-mdc-error -o " + kWork + "/gpg-out.bin -d " + kWork + "/tampered.qx",
               &status);
    EXPECT_EQ(status, 0) << "premise: gpg alone accepts the tampered package";

    // One destination is new and one exists already. A failed decryption must leave the first
    // absent and the second with its old content, so plaintext may not reach the destination
    // before the integrity result is known.
    write_file(kWork + "/keep.bin", "previous content");
    for (const std::string& dst : {kWork + "/t.bin", kWork + "/keep.bin"}) {
        auto r = sealkit({"-a", "2", "-s", kWork + "/tampered.qx", "-d", dst});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("integrity"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(exists(kWork + "/t.bin"));
    EXPECT_EQ(read_file(kWork + "/keep.bin"), "previous content");

    // A package made without any integrity code (older packages) still decrypts.
    gpg_direct("--rfc2440 --cipher-algo BLOWFISH -o " + kWork + "/old.qx -c " + kWork +
                   "/plain.bin",
               &status);
    ASSERT_EQ(status, 0);
    std::string packets = gpg_direct("--list-packets " + kWork + "/old.qx");
    ASSERT_NE(packets.find(":encrypted data packet:"), std::string::npos) << packets;
    // gpg prints mdc_method for an encrypted packet that carries an integrity code. Its absence
    // proves the package really is of the older kind before sealkit is tried on it.
    ASSERT_EQ(packets.find("mdc_method"), std::string::npos) << packets;
    auto old = sealkit({"-a", "2", "-s", kWork + "/old.qx", "-d", kWork + "/old.bin"});
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(read_file(kWork + "/old.bin"), binary_payload());

    // The untampered uncompressed package passes.
    auto good = sealkit({"-a", "2", "-s", kWork + "/plain.qx", "-d", kWork + "/good.bin"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(read_file(kWork + "/good.bin"), binary_payload());
}

// Runs each failure twice over in kind: first with a destination directory that does not exist,
// then, for two of them, with a writable one where a leftover would be visible.
TEST_F(Sealkit, FailedConversionsLeaveNoDestination) {
    auto enc = sealkit({"-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/image.qx"});
    ASSERT_EQ(enc.status, 0) << enc.err;

    struct Case {
        const char* name;
        std::string action, src;
        std::string pass;
    } cases[] = {
        {"not a package", "2", kWork + "/plain.bin", kPass},
        {"empty package", "2", kWork + "/empty", kPass},
        {"wrong passphrase", "2", kWork + "/image.qx", "a1b2c3d4e5"},
        {"missing source (decrypt)", "2", kWork + "/nothing", kPass},
        {"missing source (encrypt)", "1", kWork + "/nothing", kPass},
        {"directory as source", "1", kWork, kPass},
    };
    write_file(kWork + "/empty", "");
    for (const auto& c : cases) {
        // Each row sets its own passphrase, so the row after the wrong one gets the right one
        // back.
        write_file(kPassFile, c.pass + "\n", 0600);
        auto r = sealkit({"-a", c.action, "-s", c.src, "-d", kWork + "/out/res"});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << c.name;
        // rfind with position 0 is a prefix test: it selects the two rows whose names start with
        // "missing", where the message must name the source and the system's reason.
        if (std::string(c.name).rfind("missing", 0) == 0) {
            EXPECT_NE(r.err.find(c.src + ": No such file or directory"), std::string::npos)
                << r.err;
        }
        EXPECT_EQ(r.err.find(c.pass), std::string::npos) << c.name;
    }
    // The destination's directory did not exist: nothing can be written there.
    EXPECT_FALSE(exists(kWork + "/out"));

    // Same failures with a writable destination directory: no file and no temporary left.
    sh("mkdir -p " + kWork + "/out");
    write_file(kPassFile, std::string("a1b2c3d4e5\n"), 0600);
    auto r = sealkit({"-a", "2", "-s", kWork + "/image.qx", "-d", kWork + "/out/res"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(dir_names(kWork + "/out").empty());
    // The right passphrase is restored so that the second run fails because of its source alone.
    write_file(kPassFile, kPass + "\n", 0600);
    r = sealkit({"-a", "2", "-s", kWork + "/plain.bin", "-d", kWork + "/out/res"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(dir_names(kWork + "/out").empty());
}

// Two successful runs and a failed one come first, so the checks cover the clean-up on both ways
// out.
TEST_F(Sealkit, LeavesNoAgentNoHomeAndNoTemporary) {
    auto enc = sealkit({"-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/image.qx"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    auto dec = sealkit({"-a", "2", "-s", kWork + "/image.qx", "-d", kWork + "/back.bin"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    auto bad = sealkit({"-a", "2", "-s", kWork + "/plain.bin", "-d", kWork + "/bad.bin"});
    ASSERT_EQ(bad.status, 1);
    // The agent ends shortly after it is told to.
    std::vector<std::string> left;
    // Polls up to 50 times at 100 ms, about 5 seconds, and stops as soon as neither kind of
    // process is left.
    for (int i = 0; i < 50; ++i) {
        left = live_processes("gpg-agent");
        auto more = live_processes("dirmngr");
        left.insert(left.end(), more.begin(), more.end());
        if (left.empty()) break;
        usleep(100000);
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
    for (const auto& n : dir_names("/tmp")) EXPECT_NE(n.rfind("sealkit.", 0), 0u) << n;
    EXPECT_TRUE(dir_names("/run/sealkit").empty()) << "a private home was left";
    auto names = dir_names(kWork);
    // Directory order is not fixed, so the names are sorted before the exact comparison. The list
    // has no bad.bin, which also shows that the failed run left nothing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"back.bin", "image.qx", "plain.bin"}));
}

// gpg's home is made in a fixed, short place of root's own, whatever TMPDIR
// says (a missing directory, or one whose length overflows the agent's socket).
TEST_F(Sealkit, PrivateHomeIgnoresTheCallersTmpdir) {
    // The path has 5 + 120 + 1 + 120 = 246 characters, while a Unix socket address on Linux holds
    // 108 bytes, so an agent's socket under it could not be created.
    const std::string longdir = "/tmp/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    sh("mkdir -p " + longdir);
    // A home directory left open to others is mended before use.
    sh("rm -rf /run/sealkit; mkdir -m 0777 /run/sealkit; chown nobody /run/sealkit");
    const std::string trace = kWork + "/exec.trace";
    for (const std::string& tmpdir : {std::string("/nonexistent"), longdir}) {
        SCOPED_TRACE(tmpdir);
        auto enc =
            run({"strace", "-f", "-s", "256", "-e", "trace=execve", "-o", trace, bin("sealkit"),
                 "-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/t.qx"},
                {}, {"TMPDIR=" + tmpdir, "ASAN_OPTIONS=detect_leaks=0"}, 120);
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_NE(read_file(trace).find("\"--homedir\", \"/run/sealkit/"), std::string::npos)
            << read_file(trace);
        auto dec = sealkit({"-a", "2", "-s", kWork + "/t.qx", "-d", kWork + "/t.bin"},
                           {"TMPDIR=" + tmpdir});
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(read_file(kWork + "/t.bin"), binary_payload());
        struct stat st;
        // lstat does not follow links, so a symbolic link to a directory would not pass. The mask
        // 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly 0700.
        ASSERT_EQ(lstat("/run/sealkit", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(dir_names("/run/sealkit").empty()) << "a home was left";
    }
}

// Started with standard streams closed (a daemon, cron): the output file must
// not take a closed stream's number, so gpg's diagnostics never land in it.
TEST_F(Sealkit, ClosedStandardStreamsDoNotReachTheOutput) {
    // open takes the lowest free descriptor number. With stderr closed, an output file could
    // become descriptor 2 and collect diagnostics; with more streams closed, 0 or 1 could be taken
    // first.
    for (const char* closing : {"2>&-", "<&- 2>&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        auto closed = [&](const std::vector<std::string>& args) {
            // In sh -c the word after the script becomes $0 and the rest "$@", so paths pass
            // through without being parsed again. exec applies the closing to the shell itself and
            // then replaces it with sealkit, which starts with those streams closed.
            std::vector<std::string> argv = {
                "/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing, bin("sealkit")};
            argv.insert(argv.end(), args.begin(), args.end());
            return run(argv, {}, {}, 120);
        };
        // Results of the round before must go: they could pass for new ones, and gpg in batch mode
        // refuses to overwrite an existing output file.
        sh("rm -f " + kWork + "/c.qx " + kWork + "/c.bin " + kWork + "/d.bin");
        auto enc = closed({"-a", "1", "-s", kWork + "/plain.bin", "-d", kWork + "/c.qx"});
        ASSERT_EQ(enc.status, 0) << enc.err;
        // The package is a package: gpg alone decrypts it to the very bytes.
        int st = -1;
        gpg_direct("--ignore-mdc-error -o " + kWork + "/c.bin -d " + kWork + "/c.qx", &st);
        EXPECT_EQ(st, 0);
        // Compared as a plain truth value, so a mismatch does not print both binary strings.
        EXPECT_TRUE(read_file(kWork + "/c.bin") == binary_payload());
        auto dec = closed({"-a", "2", "-s", kWork + "/c.qx", "-d", kWork + "/d.bin"});
        EXPECT_EQ(dec.status, 0) << dec.err;
        EXPECT_TRUE(read_file(kWork + "/d.bin") == binary_payload())
            << "nothing before the plaintext";
        // A failure still fails, with no output.
        auto bad = closed({"-a", "2", "-s", kWork + "/plain.bin", "-d", kWork + "/e.bin"});
        EXPECT_EQ(bad.status, 1);
        EXPECT_FALSE(exists(kWork + "/e.bin"));
    }
}

// kill -9 in the middle of an encryption (the one conversion with an agent):
// the output never had a name, so nothing is left beside the destination; the
// agent ends with the run by itself; the home goes with the next run of
// either tool.
TEST_F(Sealkit, KillLeavesNoNamedTemporaryAndNoAgent) {
    // 16 MiB of spread byte values; for i = 1 the product shifted by 13 is 324027, whose low byte
    // is 0xbb. All zeros would be compressed to very little, leaving few slowed writes and little
    // time to hit the conversion.
    std::string big(16 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(kWork + "/big.bin", big);
    for (const char* next : {"sealkit", "stepgate"}) {
        SCOPED_TRACE(std::string("swept by ") + next);
        sh("rm -rf " + kWork + "/out; mkdir -p " + kWork + "/out");
        // The exact listing after the kill expects this file and no other, so it also shows that a
        // user's file with a temporary-looking name is left alone.
        write_file(kWork + "/out/.notes.vktmp.backup1", "a user's file");
        pid_t tracer = start_slowed("1", kWork + "/big.bin", kWork + "/out/big.qx");
        ASSERT_GT(tracer, 0);
        pid_t pid = -1;
        // Returns once the output holds bytes, so the kill below lands in the middle of writing.
        // It also fills in pid, which must be sealkit's: killing the tracer would test something
        // else.
        ASSERT_FALSE(written_output(kWork + "/out", pid).empty()) << read_file("/tmp/sk.err");
        ASSERT_FALSE(live_processes("gpg-agent --homedir /run/sealkit/").empty())
            << "premise: an agent serves the encryption";
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        std::vector<std::string> agents;
        // Waits up to about 10 seconds, before any further run starts, so an agent that is gone by
        // then ended by itself and was not swept by the next tool.
        for (int i = 0; i < 100; ++i) {
            agents = live_processes("gpg-agent");
            if (agents.empty()) break;
            usleep(100000);
        }
        EXPECT_TRUE(agents.empty()) << "the agent outlived the run: " << agents.front();
        EXPECT_EQ(dir_names(kWork + "/out"), std::vector<std::string>{".notes.vktmp.backup1"})
            << "a temporary was left beside the destination";
        vk::wait_program(tracer, 60);
        ASSERT_FALSE(dir_names("/run/sealkit").empty()) << "premise: the killed run left its home";
        // Both commands are given paths that do not exist, since only the sweep of the old home
        // matters here. For the same reason the exit status is left open apart from -1.
        auto r = std::string(next) == "sealkit"
                     ? sealkit({"-a", "2", "-s", kWork + "/none.qx", "-d", kWork + "/none"})
                     : run({bin("stepgate"), "-v", "1.0.0", "-p", "/nonexistent"}, {}, {}, 120);
        EXPECT_NE(r.status, -1);
        EXPECT_TRUE(dir_names("/run/sealkit").empty()) << "the killed run's home was left";
    }
}

// SIGTERM, SIGINT or SIGHUP in the middle of a decryption: gpg, its agent, the
// private home and the partial output all go, and the run fails. The partial
// plaintext was never readable by others.
TEST_F(Sealkit, SignalsLeaveNoGpgAgentHomeOrTemporary) {
    std::string big(24 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(kWork + "/big.bin", big);
    // Encrypted once at full speed, outside strace. Each signal below then interrupts a slowed
    // decryption of the same package.
    auto enc = sealkit({"-a", "1", "-s", kWork + "/big.bin", "-d", kWork + "/big.qx"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    sh("rm -f " + kWork + "/big.bin");
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        sh("rm -rf " + kWork + "/out; mkdir -p " + kWork + "/out");
        pid_t tracer = start_slowed("2", kWork + "/big.qx", kWork + "/out/big.bin");
        ASSERT_GT(tracer, 0);
        pid_t pid = -1;
        std::string temp = written_output(kWork + "/out", pid);
        ASSERT_FALSE(temp.empty()) << read_file("/tmp/sk.err");
        struct stat st;
        // The path leads through /proc to the open file, so the mode can be read although the file
        // has no name. It must be exactly 0600 while plaintext is still being written.
        ASSERT_EQ(stat(temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "partial plaintext readable by others";
        EXPECT_TRUE(dir_names(kWork + "/out").empty()) << "the partial output has a name";
        ASSERT_FALSE(live_processes("gpg --homedir").empty());
        auto t0 = std::chrono::steady_clock::now();
        kill(pid, sig);
        if (sig == SIGKILL) {
            // No chance to clean up: gpg dies with it, and the next run removes
            // the home and its agent (the tracer ends once they are gone).
            std::vector<std::string> gpg;
            for (int i = 0; i < 100; ++i) {
                gpg = live_processes("gpg --homedir");
                auto self = live_processes(bin("sealkit") + " -a 2");
                // The tracer's own command line contains "sealkit -a 2" too, so one remaining
                // match is strace itself and sealkit counts as gone.
                if (gpg.empty() && self.size() <= 1) break;
                usleep(100000);
            }
            EXPECT_TRUE(gpg.empty()) << gpg.front();
            EXPECT_FALSE(dir_names("/run/sealkit").empty())
                << "premise: the killed run left its home";
            // Any successful run will do to trigger the sweep; the setting file is simply a small
            // source that exists.
            auto next = sealkit({"-a", "1", "-s", kPassFile, "-d", kWork + "/next.qx"});
            EXPECT_EQ(next.status, 0) << next.err;
            vk::wait_program(tracer, 60);
        } else {
            int status = vk::wait_program(tracer, 120);
            // The time limit, the failing status and the message together show that the run was
            // cut short by the signal and did not simply reach its end. strace passes on sealkit's
            // exit status.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
            EXPECT_EQ(status, 1) << read_file("/tmp/sk.err");
            EXPECT_NE(read_file("/tmp/sk.err").find("sealkit: interrupted"), std::string::npos)
                << read_file("/tmp/sk.err");
            EXPECT_TRUE(dir_names(kWork + "/out").empty()) << "a partial output was left";
        }
        std::vector<std::string> left;
        for (int i = 0; i < 50; ++i) {
            // The search text "gpg" also matches gpg-agent, so this one list covers the tool and
            // its agent in all four rounds. The home is checked only after they have had time to
            // end.
            left = live_processes("gpg");
            if (left.empty()) break;
            usleep(100000);
        }
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_TRUE(dir_names("/run/sealkit").empty()) << "the private home was left";
    }
}

} // namespace
