// Operating-system generation: the library's readers, and stepgate end to end
// on the newer generation (image prefix and the image decryptor).
#include "test_stepgate_fixture.hpp"

#include <cstdlib>

#include "qx_util.h"

using namespace sgt;
using vk::test::exists;
using vk::test::read_file;
using vk::test::write_file;

namespace {

// Scope guard around the variable that the in-process tests use to set the reported kernel
// release. The destructor unsets it instead of restoring an earlier value, so nesting two of these
// would leave the outer one without effect.
struct Release {
    explicit Release(const char* r) { setenv("VK_UNAME_RELEASE", r, 1); }
    ~Release() { unsetenv("VK_UNAME_RELEASE"); }
};

// The rows pin the boundaries between generations: 6.11.3 belongs to the newer one while 6.1.0 and
// a bare 6.1 do not, so a check that accepts the prefix "6.1" would fail. 5.50.1 is expected to
// land with 5.5.19, which rules out comparing the minor number for equality with 5.
TEST(LinuxVersion, ByKernelRelease) {
    struct Case {
        const char* release;
        int generation;
    } cases[] = {
        {"6.12.9-amd64", LINUX_VER_MAJOR_ELEVEN},
        {"6.11.3", LINUX_VER_MAJOR_ELEVEN},
        {"6.1.0-18-amd64", LINUX_VER_UNKNOWN},
        {"6.1", LINUX_VER_UNKNOWN},
        {"5.5.19", LINUX_VER_MAJOR_FIVE},
        {"5.50.1", LINUX_VER_MAJOR_FIVE},
        {"4.19.0", LINUX_VER_UNKNOWN},
        {"", LINUX_VER_UNKNOWN},
    };
    for (const auto& c : cases) {
        Release r(c.release);
        EXPECT_EQ(qx_get_linux_version(), c.generation) << c.release;
    }
}

TEST(LinuxVersion, UnameFailure) {
    setenv("VK_UNAME_FAIL", "1", 1);
    testing::internal::CaptureStderr();
    int g = qx_get_linux_version();
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VK_UNAME_FAIL");
    EXPECT_EQ(g, -1);
    EXPECT_EQ(err.rfind("uname: ", 0), 0u) << err;
    // Anything but the newer generation reads as the older one.
    char buf[64];
    // The failure has to be switched on again because it was cleared after the first call. The
    // second capture only keeps the message out of the test output.
    setenv("VK_UNAME_FAIL", "1", 1);
    testing::internal::CaptureStderr();
    qx_get_python_path(buf, sizeof buf);
    testing::internal::GetCapturedStderr();
    unsetenv("VK_UNAME_FAIL");
    EXPECT_STREQ(buf, "/usr/local/bin/python3.7");
}

TEST(LinuxVersion, GenerationTexts) {
    char buf[64];
    {
        Release r("6.12.1");
        qx_get_python_path(buf, sizeof buf);
        EXPECT_STREQ(buf, "/usr/bin/python3");
        // 22 is the exact fit: the expected text has 21 characters plus the terminator, so an
        // off-by-one in the size handling would lose the closing parenthesis.
        qx_check_kernel_required_str(buf, 22);
        EXPECT_STREQ(buf, "6.11.3(20241213-1611)");
        qx_get_python_path(buf, 9); // cut to size - 1
        EXPECT_STREQ(buf, "/usr/bin");
    }
    {
        Release r("5.5.0");
        qx_get_python_path(buf, sizeof buf);
        EXPECT_STREQ(buf, "/usr/local/bin/python3.7");
        // Without this fill the last check would prove nothing. The text and its terminator take
        // bytes 0 to 14, so byte 63 is zero only if the call clears the rest.
        memset(buf, 'x', sizeof buf);
        qx_check_kernel_required_str(buf, sizeof buf);
        EXPECT_STREQ(buf, "20240129220445");
        EXPECT_EQ(buf[sizeof buf - 1], '\0') << "the whole buffer is cleared";
    }
}

// The number and the text follow different rules. The number comes from the version file if that
// yields a non-zero value, otherwise from the last changelog line starting with 2. The text
// ignores the version file and takes the first token of the last changelog line that has one,
// splitting on spaces and colons but not on newlines. So a changelog ending in an empty line gives
// the number 20231001101010 but the text "\n".
TEST(KernelVersion, MarkerFiles) {
    struct Case {
        const char* what;
        const char* version_file; // nullptr: absent
        const char* changelog;    // nullptr: absent
        unsigned long long number;
        std::string text;
    } cases[] = {
        {"neither file", nullptr, nullptr, 0, ""},
        {"stamp and newlines", "20240129220445\n\n", nullptr, 20240129220445ULL, ""},
        {"stamp without newline", "20240129220445", nullptr, 20240129220445ULL, ""},
        {"letters fall back", "abc", "20231001101010: first\n20240129220445: second\n",
         20240129220445ULL, "20240129220445"},
        {"zero falls back", "0", "20231001101010 first\n", 20231001101010ULL, "20231001101010"},
        {"version file wins", "21000101000000\n", "20231001101010: x\n", 21000101000000ULL,
         "20231001101010"},
        {"bare last line keeps its newline", nullptr, "20231001101010: a\n20240129220445\n",
         20240129220445ULL, "20240129220445\n"},
        {"final empty line", nullptr, "20231001101010: a\n\n", 20231001101010ULL, "\n"},
        {"only separators are passed over", nullptr, "20231001101010: a\n : :", 20231001101010ULL,
         "20231001101010"},
        {"lines not starting with 2", nullptr, "note\n19990101000000 old\n", 0, "19990101000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files go first, since a null entry means absent and would otherwise see the
        // previous row's file.
        unlink("/kernel.version");
        unlink("/kernel.changelog");
        if (c.version_file) write_file("/kernel.version", c.version_file);
        if (c.changelog) write_file("/kernel.changelog", c.changelog);
        EXPECT_EQ(qx_get_kernel_version(), c.number);
        char text[64];
        // With the filler in place, an empty result shows that the call really wrote a terminator,
        // even when there is no changelog.
        memset(text, 'x', sizeof text);
        EXPECT_EQ(qx_get_kernel_version_str(text, sizeof text), 0);
        EXPECT_EQ(std::string(text), c.text);
    }
    // A token longer than the buffer is cut, and a long line is read whole.
    write_file("/kernel.changelog",
               std::string(5000, 'z') + "\n2" + std::string(3000, '1') + ":x\n");
    // Seven characters and the terminator fit. If the 3001-digit line were read in pieces, a later
    // piece would count as the last line and the text would start with 1 instead of 2.
    char small[8];
    qx_get_kernel_version_str(small, sizeof small);
    EXPECT_STREQ(small, "2111111");
    EXPECT_EQ(qx_get_kernel_version(), UINT64_MAX) << "too many digits saturate";
    unlink("/kernel.changelog");
}

// stepgate on the newer generation: the uname stand-in is preloaded into it.
class NewerGeneration : public StepgateTest {
protected:
    // The address sanitizer runtime refuses to start when another library is loaded ahead of it,
    // as the preloaded one is, so that check is turned off.
    std::vector<std::string> env(const char* release) {
        return {std::string("LD_PRELOAD=") + VK_UNAME_SHIM,
                std::string("VK_UNAME_RELEASE=") + release,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
    }
    void install_decryptor() {
        must({"install", "-m", "0755", vk::test::bin("qx_dec.sbin"), "/usr/sbin/qx_dec.sbin"});
    }
};

// Five images with the new prefix exist after the install and only the oldest, 1.0.0, is removed,
// leaving four. The four older-looking images with the other prefix must not count towards that
// limit.
TEST_F(NewerGeneration, InstallsThroughTheDecryptor) {
    install_decryptor();
    for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"})
        store("velkorAI-" + std::string(v) + ".img");
    for (const char* v : {"0.1.0", "0.2.0", "0.3.0", "0.4.0"})
        store("velkor-" + std::string(v) + ".img");
    std::string image = make_image("/data/velkorAI-2.0.0.img");
    RunResult r = stepgate({"-v", "2.0.0", "-p", "/data"}, env("6.12.9-amd64"));
    EXPECT_EQ(r.out, "0\n") << r.err;
    auto log = log_lines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "/usr/sbin/qx_dec.sbin -a 2 -s /data/velkorAI-2.0.0.img -d /var/log/tmp");
    EXPECT_EQ(boot_target(), "velkorAI-2.0.0.img");
    // Reading through the link compares the stored image with the bytes saved before the run, as
    // the package in /data is gone afterwards.
    EXPECT_EQ(read_file(kLink), image);
    EXPECT_EQ(removed(r), std::vector<std::string>{kCfg + "/velkorAI-1.0.0.img"});
    for (const char* v : {"0.1.0", "0.2.0", "0.3.0", "0.4.0"})
        EXPECT_TRUE(exists(kCfg + "/velkor-" + std::string(v) + ".img"))
            << "other prefix untouched";
    EXPECT_FALSE(exists("/data/velkorAI-2.0.0.img"));
}

TEST_F(NewerGeneration, DecryptorFailures) {
    struct Case {
        const char* what;
        bool decryptor;
        bool valid_package;
    } cases[] = {{"decryptor missing", false, true}, {"not a package", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round needs its own reset, or a package or boot link from the round before could
        // decide the result.
        SetUp();
        if (c.decryptor) install_decryptor();
        if (c.valid_package)
            make_image("/data/velkorAI-2.0.0.img");
        else
            write_file("/data/velkorAI-2.0.0.img", "garbage");
        RunResult r = stepgate({"-v", "2.0.0", "-p", "/data"}, env("6.11.0"));
        EXPECT_EQ(r.out, "2\n");
        EXPECT_NE(r.err.find("error code=2\n"), std::string::npos);
        EXPECT_FALSE(exists(kLink));
    }
}

TEST_F(NewerGeneration, OlderGenerationsUseTar) {
    for (const char* release : {"5.5.19", "6.1.0"}) {
        SCOPED_TRACE(release);
        SetUp();
        // The decryptor is present on purpose, so using tar must follow from the kernel release
        // and not from a missing program.
        install_decryptor();
        make_image("/data/velkor-2.0.0.img");
        RunResult r = stepgate({"-v", "2.0.0", "-p", "/data"}, env(release));
        EXPECT_EQ(r.out, "0\n") << r.err;
        auto log = log_lines();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].rfind("tar zxvf /data/velkor-2.0.0.img", 0), 0u) << log[0];
    }
    // uname failing: reported, and the older generation's prefix is used.
    SetUp();
    make_image("/data/velkor-2.0.0.img");
    // The release names the newer generation, so if the failure were ignored the run would look
    // for the velkorAI prefix and not find this package.
    auto e = env("6.12.0");
    e.push_back("VK_UNAME_FAIL=1");
    RunResult r = stepgate({"-v", "2.0.0", "-p", "/data"}, e);
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_NE(r.err.find("uname: "), std::string::npos);
    EXPECT_EQ(boot_target(), "velkor-2.0.0.img");
}

// Every failing row departs from the valid first row in one argument.
TEST(DecryptorStandIn, Arguments) {
    make_image("/tmp/pkg.img");
    vk::test::make_dirs("/tmp/out");
    std::string dec = vk::test::bin("qx_dec.sbin");
    struct Case {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"-a", "2", "-s", "/tmp/pkg.img", "-d", "/tmp/out"}, true},
        {{"-a", "1", "-s", "/tmp/pkg.img", "-d", "/tmp/out"}, false},
        {{"-a", "2", "-s", "/tmp/missing", "-d", "/tmp/out"}, false},
        {{"-a", "2", "-s", "/tmp/pkg.img", "-d", "/tmp/no-such-dir"}, false},
        {{"-a", "2", "-s", "/tmp/pkg.img"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {dec};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = vk::test::run(argv);
        EXPECT_EQ(r.status == 0, c.ok) << vk::format_command(argv) << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
    // These come from the first row, the only one expected to unpack anything.
    EXPECT_TRUE(exists("/tmp/out/stepgate.sbin"));
    EXPECT_TRUE(exists("/tmp/out/image.qx.md5"));
}

} // namespace
