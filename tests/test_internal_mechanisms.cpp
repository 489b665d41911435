// The shared internal mechanisms: starting programs, secret settings, atomic
// replacement and small-file reading, on real files and real programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "sandbox.hpp"
#include "vk_proc.hpp"
#include "vk_readers.hpp"
#include "vk_replace.hpp"
#include "vk_secret.hpp"
#include "vk_smallfile.hpp"

using namespace vk::test;

namespace {

TEST(Proc, StatusConventions) {
    EXPECT_EQ(vk::run_program({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(vk::run_program({"/bin/sh", "-c", "kill -TERM $$"}), 128 + SIGTERM);
    EXPECT_EQ(vk::run_program({"/no/such/program"}), 127);
    EXPECT_EQ(vk::run_program({}), -1);
    // Arguments reach the program as they are, never through a shell.
    std::string out;
    EXPECT_EQ(vk::capture_program({"/bin/echo", "a;b", "$(x)", "*"}, out), 0);
    EXPECT_EQ(out, "a;b $(x) *\n");
}

TEST(Proc, SourceDescriptorAmongTheStandardOnesSurvivesEarlierRedirections) {
    // The child's stdout is the parent's descriptor 0; redirecting the child's
    // stdin first must not replace what stdout is taken from.
    const std::string path = "/var/log/tmp/proc_out";
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::dup2(f, 0), 0);
    ::close(f);
    vk::RunOptions o;
    o.in = vk::Stream::null();
    o.out = vk::Stream::to_fd(0);
    int st = vk::run_program({"/bin/sh", "-c", "echo hello"}, o);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(read_file(path), "hello\n");

    // Swapped streams: each goes where the parent's other one went.
    const std::string a = "/var/log/tmp/proc_a", b = "/var/log/tmp/proc_b";
    int s1 = ::dup(1), s2 = ::dup(2);
    int fa = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fb = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(s1 >= 0 && s2 >= 0 && fa >= 0 && fb >= 0);
    ::dup2(fa, 1);
    ::dup2(fb, 2);
    ::close(fa);
    ::close(fb);
    vk::RunOptions sw;
    sw.out = vk::Stream::to_fd(2);
    sw.err = vk::Stream::to_fd(1);
    st = vk::run_program({"/bin/sh", "-c", "echo to-out; echo to-err >&2"}, sw);
    ::dup2(s1, 1);
    ::dup2(s2, 2);
    ::close(s1);
    ::close(s2);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(read_file(a), "to-err\n");
    EXPECT_EQ(read_file(b), "to-out\n");
}

TEST(Proc, OnlyKeptDescriptorsReachTheChild) {
    int kept[2], other[2];
    ASSERT_EQ(::pipe(kept), 0);
    ASSERT_EQ(::pipe(other), 0);  // not close-on-exec, and still not inherited
    vk::RunOptions o;
    o.keep_fds = {kept[1]};
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(kept[1]) + " && ! test -e /proc/self/fd/" +
                      std::to_string(other[1]);
    EXPECT_EQ(vk::run_program({"/bin/sh", "-c", cmd}, o), 0);
    for (int fd : {kept[0], kept[1], other[0], other[1]}) ::close(fd);
}

TEST(Secret, FileRulesAndErrorsThatNeverShowTheValue) {
    const std::string p = "/home/syslog/config/test_secret";
    std::string out, err;
    struct Case {
        const char* content;
        mode_t mode;
        int rc;
        const char* value;
    };
    const Case cases[] = {
        {"s3cr3t\r\nsecond line\n", 0600, 0, "s3cr3t"},
        {"only", 0400, 0, "only"},
        {"s3cr3t\n", 0640, -1, ""},
        {"s3cr3t\n", 0604, -1, ""},
        {"s3cr3t\n", 0620, -1, ""},  // writable, not readable, by group or others
        {"s3cr3t\n", 0602, -1, ""},
        {"\n", 0600, -1, ""},
    };
    for (const auto& c : cases) {
        write_file(p, c.content, c.mode);
        ::chmod(p.c_str(), c.mode);
        EXPECT_EQ(vk::read_secret("test password", p.c_str(), nullptr, out, err), c.rc) << c.mode;
        EXPECT_EQ(out, c.value);
        if (c.rc != 0) {
            EXPECT_NE(err.find(p), std::string::npos) << err;
            EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
        }
    }
    ::unlink(p.c_str());
    EXPECT_EQ(vk::read_secret("test password", p.c_str(), nullptr, out, err), -1);
    EXPECT_NE(err.find("missing"), std::string::npos) << err;
    // A variable may name another file.
    write_file("/var/log/tmp/other_secret", "from-env\n", 0600);
    ::setenv("VK_TEST_SECRET_FILE", "/var/log/tmp/other_secret", 1);
    EXPECT_EQ(vk::read_secret("test password", p.c_str(), "VK_TEST_SECRET_FILE", out, err), 0);
    EXPECT_EQ(out, "from-env");
    ::unsetenv("VK_TEST_SECRET_FILE");
    // Not a regular file (a FIFO must not hang the reader).
    ::mkfifo(p.c_str(), 0600);
    EXPECT_EQ(vk::read_secret("test password", p.c_str(), nullptr, out, err), -1);
    ::unlink(p.c_str());
}

TEST(Replace, FilesAndLinksAreReplacedWholeWithNoTemporaryLeft) {
    const std::string dir = "/var/log/tmp/replace";
    make_dirs(dir);
    write_file(dir + "/target", "old content");
    ASSERT_EQ(vk::replace_file(dir + "/target", "new", 0640), 0);
    EXPECT_EQ(read_file(dir + "/target"), "new");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    {
        vk::AtomicFile f;  // abandoned: the target keeps its content
        ASSERT_EQ(f.open(dir + "/target"), 0);
        EXPECT_TRUE(vk::is_temp_name(f.temp_path().substr(dir.size() + 1)));
        ASSERT_EQ(f.write("half", 4), 0);
    }
    EXPECT_EQ(read_file(dir + "/target"), "new");
    EXPECT_EQ(vk::replace_file("/var/log/tmp/no/such/dir/file", "x"), -1);

    write_file(dir + "/a.img", "a");
    write_file(dir + "/b.img", "b");
    ASSERT_EQ(vk::replace_symlink("a.img", dir + "/start-point.img"), 0);
    ASSERT_EQ(vk::replace_symlink("b.img", dir + "/start-point.img"), 0);
    char buf[64] = {};
    ASSERT_GT(::readlink((dir + "/start-point.img").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "b.img");
    EXPECT_EQ(sh_out("ls -A " + dir + " | tr '\\n' ' '"), "a.img b.img start-point.img target ");
}

TEST(SmallFile, BoundedReadTrimsTrailingNewlines) {
    write_file("/var/log/tmp/small", "7.2.04\r\n\n");
    std::string out;
    EXPECT_EQ(vk::read_small_file("/var/log/tmp/small", 64, out), 0);
    EXPECT_EQ(out, "7.2.04");
    EXPECT_EQ(vk::read_small_file("/var/log/tmp/small", 3, out), 0);
    EXPECT_EQ(out, "7.2");
    EXPECT_EQ(vk::read_small_file("/var/log/tmp/none", 64, out), -1);
    EXPECT_EQ(out, "");

    char buf[5];
    memset(buf, 'x', sizeof buf);
    vk::copy_to_buffer("abcdefgh", buf, sizeof buf);
    EXPECT_STREQ(buf, "abcd");
    vk::copy_to_buffer("", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(5, '\0'));
}

}  // namespace

// A thread is inside a read section when the process forks: the child has no
// such thread, and its writer must not wait for it; the parent's writer
// still waits until the section ends.
TEST(Readers, ForkedChildDoesNotWaitForTheParentsThreads) {
    std::atomic<int> state{0};  // 1 inside, 2 may leave
    std::thread reader([&] {
        vk::readers::Section s;
        state = 1;
        while (state.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (state.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int st = 0;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a wait that never ends kills the child
        vk::readers::wait_for_readers();
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child's writer waited for a thread it does not have";

    std::atomic<bool> done{false};
    std::thread writer([&] {
        vk::readers::wait_for_readers();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "the parent's writer must wait for the open section";
    state = 2;
    writer.join();
    reader.join();
    EXPECT_TRUE(done.load());
}
