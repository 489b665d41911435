// The shared internal mechanisms: starting programs, secret settings, atomic
// replacement and small-file reading, on real files and real programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    ASSERT_EQ(::pipe(other), 0); // not close-on-exec, and still not inherited
    vk::RunOptions o;
    o.keep_fds = {kept[1]};
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(kept[1]) +
                      " && ! test -e /proc/self/fd/" + std::to_string(other[1]);
    EXPECT_EQ(vk::run_program({"/bin/sh", "-c", cmd}, o), 0);
    for (int fd : {kept[0], kept[1], other[0], other[1]}) ::close(fd);
}

bool alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
}

// Programs are found in the system directories only, and children get the
// fixed PATH, whatever the caller's environment says.
TEST(Proc, FixedSearchPathWhateverTheCallersPath) {
    write_file("/var/log/tmp/evil/vk-only-here", "#!/bin/sh\nexit 0\n", 0755);
    write_file("/var/log/tmp/evil/true", "#!/bin/sh\nexit 9\n", 0755);
    const std::string saved = getenv("PATH") ? getenv("PATH") : "";
    for (const char* path : {"/var/log/tmp/evil", ":", ".:/var/log/tmp/evil"}) {
        SCOPED_TRACE(path);
        ::setenv("PATH", path, 1);
        vk::RunOptions in_evil;
        in_evil.cwd = "/var/log/tmp/evil";
        EXPECT_EQ(vk::run_program({"true"}, in_evil), 0) << "the caller's true was run";
        EXPECT_EQ(vk::run_program({"vk-only-here"}, in_evil), 127);
        std::string out;
        EXPECT_EQ(vk::capture_program({"sh", "-c", "echo $PATH"}, out), 0);
        EXPECT_EQ(out, std::string(vk::kFixedPath) + "\n");
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// A child past its time limit is stopped with its whole process group.
TEST(Proc, TimeLimitStopsTheChildAndItsGroup) {
    vk::RunOptions o;
    o.time_limit_s = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        vk::run_program({"sh", "-c", "sleep 60 & echo $! > /var/log/tmp/bg.pid; sleep 60"}, o),
        vk::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    pid_t bg = std::stoi(read_file("/var/log/tmp/bg.pid"));
    for (int i = 0; i < 100 && alive(bg); ++i) usleep(20000);
    EXPECT_FALSE(alive(bg)) << "the group's other member lives on";
    // Capturing: the limit holds while the output pipe is read.
    std::string out;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vk::capture_program({"sh", "-c", "echo start; sleep 60"}, out, 1024, o),
              vk::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(out, "start\n");
    // Within its limit, a child just runs.
    EXPECT_EQ(vk::run_program({"sh", "-c", "exit 4"}, o), 4);
}

// A child dies with the process that started it.
TEST(Proc, ChildDiesWithItsParent) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        pid_t c = vk::spawn_program({"sleep", "60"});
        (void)!write(p[1], &c, sizeof c);
        _exit(0); // without waiting for, or stopping, its child
    }
    pid_t child = -1;
    ASSERT_EQ(read(p[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    waitpid(parent, nullptr, 0);
    close(p[0]);
    close(p[1]);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && alive(child); ++i) usleep(20000);
    EXPECT_FALSE(alive(child));
}

// Started from a descriptor: the file that was opened runs, not what its name
// names by now.
TEST(Proc, StartFromTheOpenFile) {
    const std::string path = "/var/log/tmp/prog";
    ASSERT_EQ(vk::run_program({"cp", "/bin/true", path}), 0);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_file(path + ".new", "#!/bin/sh\nexit 5\n", 0755);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(vk::run_program({path}), 5) << "premise: the name now names the script";
    vk::RunOptions o;
    o.exec_fd = fd;
    EXPECT_EQ(vk::run_program({path}, o), 0);
    // The descriptor itself does not reach the program.
    std::string out;
    vk::RunOptions sh_fd;
    int shfd = open("/bin/sh", O_RDONLY | O_CLOEXEC);
    sh_fd.exec_fd = shfd;
    EXPECT_EQ(vk::capture_program(
                  {"sh", "-c",
                   "if test -e /proc/self/fd/" + std::to_string(shfd) + "; then echo leaked; fi"},
                  out, 1024, sh_fd),
              0);
    EXPECT_EQ(out, "");
    close(fd);
    close(shfd);
}

TEST(Proc, LogLinesEscapeControlCharacters) {
    EXPECT_EQ(
        vk::format_command({"tar", "a\nb", "c\td\r", std::string("e\x1b\x7f\x01", 4), "f\\g $ %s"}),
        "tar a\\nb c\\td\\r e\\x1b\\x7f\\x01 f\\g $ %s");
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
        {"s3cr3t\n", 0620, -1, ""}, // writable, not readable, by group or others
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

// A temporary is nobody else's while it is written; the mode comes at commit.
TEST(Replace, TemporaryIsPrivateUntilCommitted) {
    vk::AtomicFile f;
    ASSERT_EQ(f.open("/var/log/tmp/private.txt", 0644), 0);
    ASSERT_EQ(f.write("secret part", 11), 0);
    struct stat st;
    ASSERT_EQ(fstat(f.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(f.commit(), 0);
    ASSERT_EQ(stat("/var/log/tmp/private.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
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
        vk::AtomicFile f; // abandoned: the target keeps its content
        ASSERT_EQ(f.open(dir + "/target"), 0);
        ASSERT_EQ(f.write("half", 4), 0);
        // Nameless while it is written: a run killed now leaves nothing.
        EXPECT_EQ(f.temp_path(), "");
        EXPECT_EQ(vk::test::dir_names(dir), std::vector<std::string>{"target"});
    }
    EXPECT_EQ(read_file(dir + "/target"), "new");
    EXPECT_EQ(vk::test::dir_names(dir), std::vector<std::string>{"target"});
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

// Only what a replacement leaves counts as its temporary: the sweeps of the
// working directories remove exactly those, never a user's file.
TEST(Replace, TemporaryNamesAreMatchedExactly) {
    struct Case {
        const char* name;
        bool temp;
    } cases[] = {
        {".image.tar.gz.vktmp.Ab12Cd", true},
        {".velkor-1.0.3.img.vktmp.zzzzzz", true},
        {".a.vktmp.000000", true},
        {".notes.vktmp.backup1", false}, // seven after the tag
        {".notes.vktmp.back-1", false},  // not a letter or digit
        {".notes.vktmp.back.1", false},
        {".notes.vktmp.", false},
        {".vktmp.Ab12Cd", false}, // no name before the tag
        {"..vktmp.Ab12Cd", false},
        {"image.tar.gz.vktmp.Ab12Cd", false}, // not a dot name
        {".x.vktmp.Ab12Cd.old", false},
        {".x.vktmp.Ab12Cd/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vk::is_temp_name(c.name), c.temp) << c.name;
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

} // namespace

// A thread is inside a read section when the process forks: the child has no
// such thread, and its writer must not wait for it; the parent's writer
// still waits until the section ends.
TEST(Readers, ForkedChildDoesNotWaitForTheParentsThreads) {
    std::atomic<int> state{0}; // 1 inside, 2 may leave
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
        alarm(10); // a wait that never ends kills the child
        vk::readers::wait_for_readers();
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "child's writer waited for a thread it does not have";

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
