// stepgate's command line: usage text, refusals, and outside text that must
// stay plain text.
#include "test_stepgate_fixture.hpp"

using namespace sgt;
using vk::test::exists;
using vk::test::write_file;

namespace {

// Compared as a whole, so each blank and line break counts. prog is the program's full path as the
// test started it.
std::string usage_text(const std::string& prog) {
    return "Useage: " + prog +
           " [OPTION]\n"
           "    -d decrypt and extract image to /home/syslog\n"
           "    -v specify image version, for example: 1.0.3\n"
           "    -p specify the path which has this img.file\n"
           "    -t [syslog|velkor]\n"
           "    -h display this help and exit\n";
}

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class CliTest : public StepgateTest {};

TEST_F(CliTest, NoArgumentsPrintsUsageAndRemovesNothing) {
    // This is the name that the default prefix, an empty path and an empty version add up to. A
    // run without arguments must not take it for its source image and delete it.
    write_file("/velkor-.img", "x");
    store("velkor-1.0.0.img");
    RunResult r = stepgate({});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "6\n");
    EXPECT_EQ(r.err, usage_text(vk::test::bin("stepgate")));
    EXPECT_TRUE(exists("/velkor-.img"));
    EXPECT_TRUE(exists(kCfg + "/velkor-1.0.0.img"));
    unlink("/velkor-.img");
}

// Refusals end with outcome 6; whether the source image is removed depends on
// whether the names could be read whole.
TEST_F(CliTest, RefusalsAndSourceRemoval) {
    // The lengths sit at the edges: a version of 127 characters is accepted and one of 128 is not.
    // "/data/" is 6 characters, so with 506 more the path has 512, which is refused, as is a
    // prefix of 256.
    const std::string v127(127, '1'), v128(128, '1'), t256(256, 'p');
    std::string p512 = "/data/" + std::string(506, 'q');
    // In "help after options" the version and path are already read when -h comes, so the source
    // is known and removed; with -h first they are never read and the file stays. The version of
    // 127 digits passes the checks and fails only at unpacking, hence outcome 2. The prefix with a
    // slash gives /data/sub/../x-1.0.0.img, which is /data/x-1.0.0.img.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string source; // file that exists before the run
        bool removed;       // expected gone afterwards
        int outcome;
        bool usage_shown;
    } cases[] = {
        {"help after options",
         {"-v", "1.0.3", "-p", "/data", "-h"},
         "/data/velkor-1.0.3.img",
         true,
         6,
         true},
        {"help stops reading",
         {"-h", "-v", "1.0.3", "-p", "/data"},
         "/data/velkor-1.0.3.img",
         false,
         6,
         true},
        {"letter in version",
         {"-v", "1.0.3a", "-p", "/data"},
         "/data/velkor-1.0.3a.img",
         true,
         6,
         false},
        {"version too long",
         {"-v", v128, "-p", "/data"},
         "/data/velkor-" + v128 + ".img",
         false,
         6,
         false},
        {"version at its limit",
         {"-v", v127, "-p", "/data"},
         "/data/velkor-" + v127 + ".img",
         true,
         2,
         false},
        {"path too long", {"-v", "1.0.0", "-p", p512}, "/data/velkor-1.0.0.img", false, 6, false},
        {"prefix too long",
         {"-t", t256, "-v", "1.0.0", "-p", "/data"},
         "/data/velkor-1.0.0.img",
         false,
         6,
         false},
        {"prefix with a slash",
         {"-t", "../x", "-v", "1.0.0", "-p", "/data/sub"},
         "/data/x-1.0.0.img",
         true,
         6,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // /data/sub has to exist, or the ".." in the last case would not resolve to the source
        // file.
        vk::test::make_dirs("/data/sub");
        write_file(c.source, "not an image");
        RunResult r = stepgate(c.args);
        EXPECT_EQ(r.status, c.outcome);
        EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n");
        EXPECT_EQ(r.err.find("Useage: ") != std::string::npos, c.usage_shown) << r.err;
        EXPECT_EQ(!exists(c.source), c.removed);
        // The case with outcome 2 gets as far as the unpack step, which is logged, so only
        // refusals can be held to an absent log.
        if (c.outcome == 6) {
            EXPECT_FALSE(exists(kLog)) << "a refused run must not start installing";
        }
    }
}

TEST_F(CliTest, UnknownOptionIsReportedAndIgnored) {
    make_image("/data/velkor-1.0.0.img");
    // One unknown option stands before the valid ones and one after them, so reading has to go on
    // past the first.
    RunResult r = stepgate({"-x", "-v", "1.0.0", "-p", "/data", "-q"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
    EXPECT_EQ(boot_target(), "velkor-1.0.0.img");
}

// Outside texts with shell syntax, quotes, blanks and format characters are
// names and nothing else: no command runs, files are found and removed by
// their literal names.
TEST_F(CliTest, ShellAndFormatSyntaxStaysPlainText) {
    // Kept as an absolute path: nothing_ran looks there for stray files, and the colon case needs
    // it to come back after changing directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Holds no slash, so it can be part of a single file name. The touch commands use relative
    // names, so their files would appear in the working directory of whatever shell ran them.
    const std::string evil =
        "$(touch pwned1)`touch pwned2`;touch pwned3|touch pwned4&& 'q\" %s%n%x\\";
    // Looks in the places a command could have run: the test's own directory, the root directory
    // and the scratch directory.
    auto nothing_ran = [&] {
        for (const char* f : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
            EXPECT_FALSE(exists(std::string(cwd) + "/" + f)) << f;
            EXPECT_FALSE(exists(std::string("/") + f)) << f;
            EXPECT_FALSE(exists(kScratch + "/" + f)) << f;
        }
    };

    {
        SCOPED_TRACE("version");
        SetUp();
        std::string src = "/data/velkor-" + evil + ".img";
        write_file(src, "x");
        // The name an empty version would give. It must survive while the file with the literal
        // name is removed.
        write_file("/data/velkor-.img", "decoy");
        RunResult r = stepgate({"-v", evil, "-p", "/data"});
        EXPECT_EQ(r.out, "6\n");
        EXPECT_FALSE(exists(src));
        EXPECT_TRUE(exists("/data/velkor-.img"));
        nothing_ran();
    }
    {
        SCOPED_TRACE("path");
        SetUp();
        std::string dir = "/data/" + evil + " dir:host";
        std::string image = make_image(dir + "/velkor-3.1.4.img");
        RunResult r = stepgate({"-p", dir, "-v", "3.1.4"});
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(vk::test::read_file(kCfg + "/velkor-3.1.4.img"), image);
        EXPECT_FALSE(exists(dir + "/velkor-3.1.4.img"));
        auto log = log_lines();
        ASSERT_GE(log.size(), 2u);
        EXPECT_NE(log[0].find(dir + "/velkor-3.1.4.img"), std::string::npos) << log[0];
        // The log shows the names as they are, without quoting or escaping these characters. The
        // size check before it keeps both indexes valid.
        EXPECT_EQ(log[1], "cp " + dir + "/velkor-3.1.4.img " + kCfg + "/velkor-3.1.4.img");
        nothing_ran();
    }
    {
        // A relative path whose first part holds a ':' is what tar would take
        // for host:file; it stays a local file.
        SCOPED_TRACE("relative path with a colon");
        SetUp();
        std::string image = make_image("/data/h:d/velkor-3.1.5.img");
        // The program inherits this directory, which makes "h:d" a relative path. It is changed
        // back before the results are checked, so a failed check cannot leave later blocks in
        // /data.
        ASSERT_EQ(chdir("/data"), 0);
        RunResult r = stepgate({"-p", "h:d", "-v", "3.1.5"});
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_TRUE(vk::test::read_file(kCfg + "/velkor-3.1.5.img") == image)
            << "image not stored whole";
        auto log = log_lines();
        ASSERT_GE(log.size(), 1u);
        // --force-local is what keeps tar from reading "h" as a host name.
        EXPECT_EQ(log[0], "tar zxvf h:d/velkor-3.1.5.img -C /var/log/tmp --force-local");
        nothing_ran();
    }
    {
        SCOPED_TRACE("prefix");
        SetUp();
        std::string image = make_image("/data/" + evil + "-2.0.0.img");
        // Four images are stored and the link names 1.3.0. Installing 2.0.0 removes just 1.0.0,
        // the lowest version, so 1.1.0, 1.2.0 and 1.3.0 stay beside the new one. The clean-up must
        // match the odd prefix literally to find them.
        for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) store(evil + "-" + v + ".img");
        point_boot_link(evil + "-1.3.0.img");
        RunResult r = stepgate({"-t", evil, "-v", "2.0.0", "-p", "/data"});
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(boot_target(), evil + "-2.0.0.img");
        EXPECT_EQ(vk::test::read_file(kLink), image);
        EXPECT_EQ(removed(r), std::vector<std::string>{kCfg + "/" + evil + "-1.0.0.img"});
        EXPECT_FALSE(exists("/data/" + evil + "-2.0.0.img"));
        nothing_ran();
    }
}

} // namespace
