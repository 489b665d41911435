// Interrupted and failing installations: whatever fails or is cut off, the boot
// link names a complete image, no stored image is partial, and a later run
// leaves no temporary behind. Failures and kills are injected by strace at
// chosen system calls of the real binary.
#include "test_stepgate_fixture.hpp"

#include <map>
#include <set>

using namespace sgt;
using vk::test::exists;
using vk::test::read_file;
using vk::test::write_file;

namespace {

std::string img(const std::string &v) { return "velkor-" + v + ".img"; }


class FaultTest : public StepgateTest {
protected:
    // Stored images and the image to install. same_name: the new image has the
    // name of the current boot image, so the copy replaces the boot link's target.
    void prepare(bool same_name) {
        SetUp();
        known_.clear();
        for (const char *v : {"3.0.0", "2.0.0", "1.0.0"}) known_[img(v)].insert(store(img(v)));
        point_boot_link(img("3.0.0"));
        version_ = same_name ? "3.0.0" : "9.0.0";
        // Over 1 MiB, so that the copy takes several writes. Made once: the runs
        // of a sweep all install the same image.
        static const std::string image = make_image("/tmp/fault-image", {.padding = 2500 * 1024});
        image_ = image;
        write_file("/data/" + img(version_), image_);
        known_[img(version_)].insert(image_);
    }

    RunResult traced(const std::string &inject) {
        return vk::test::run({"strace", "-qq", "-o", "/dev/null", "-e", "inject=" + inject,
                              vk::test::bin("stepgate"), "-v", version_, "-p", "/data"},
                             // The leak checker of sanitizer builds refuses to run under ptrace.
                             {}, {"ASAN_OPTIONS=detect_leaks=0"}, 60);
    }

    // The invariants that hold at every point of a run.
    void check_bootable(const std::string &where) {
        SCOPED_TRACE(where);
        std::string target = boot_target();
        ASSERT_TRUE(known_.count(target)) << "boot link names " << target;
        bool ok = false;
        std::string content = read_file(kCfg + "/" + target, &ok);
        ASSERT_TRUE(ok) << "boot link target missing";
        EXPECT_TRUE(known_[target].count(content)) << "boot image is not whole (" << content.size() << " bytes)";
        for (auto &n : config_names()) {
            if (n == "start-point.img" || n.find(".vktmp.") != std::string::npos) continue;
            ASSERT_TRUE(known_.count(n)) << n;
            EXPECT_TRUE(known_[n].count(read_file(kCfg + "/" + n))) << "partial image " << n;
        }
    }

    bool has_temporaries() {
        for (auto &n : config_names())
            if (n.find(".vktmp.") != std::string::npos) return true;
        return false;
    }

    std::map<std::string, std::set<std::string>> known_;
    std::string version_;
    std::string image_;
};

TEST_F(FaultTest, InjectedFailures) {
    struct Case {
        const char *inject;
        int outcome;
        bool copied;    // the new image stands under its name afterwards
        bool switched;  // the boot link names it
    } cases[] = {
        {"copy_file_range:error=EIO", 3, false, false},
        {"write:error=ENOSPC:when=3", 3, false, false},  // the image data (after two log lines)
        {"fsync:error=EIO:when=1", 3, false, false},     // the copied image
        {"fsync:error=EIO:when=2", 3, true, false},      // the directory after the image rename
        {"fsync:error=EIO:when=3", 4, true, true},       // the directory after the link rename
        {"rename:error=EIO:when=1", 3, false, false},
        {"rename:error=EXDEV:when=2", 4, true, false},
        {"symlink:error=ENOSPC", 4, true, false},
    };
    for (bool same_name : {false, true}) {
        for (const auto &c : cases) {
            std::string where = std::string(c.inject) + (same_name ? ", replacing the boot image" : "");
            SCOPED_TRACE(where);
            prepare(same_name);
            RunResult r = traced(c.inject);
            EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n") << r.err;
            EXPECT_EQ(r.status, c.outcome);
            EXPECT_NE(r.err.find("error code=" + std::to_string(c.outcome) + "\n"), std::string::npos) << r.err;
            check_bootable(where);
            EXPECT_FALSE(has_temporaries()) << "a failed step removes its temporary";
            EXPECT_EQ(read_file(kCfg + "/" + img(version_)) == image_, c.copied);
            EXPECT_EQ(read_file(kLink) == image_, c.switched || (same_name && c.copied));
        }
    }
}

// Every write of a run failing in turn: whatever the write was for (a log line,
// the image, the outcome), the result is one of the two whole states.
TEST_F(FaultTest, EachWriteFailing) {
    bool copy_failed = false;
    for (int k = 1; k <= 12; ++k) {
        std::string where = "write " + std::to_string(k);
        prepare(false);
        RunResult r = traced("write:error=EIO:when=" + std::to_string(k));
        check_bootable(where);
        EXPECT_FALSE(has_temporaries()) << where;
        if (r.status == 3) copy_failed = true;
        if (r.status == 0)
            EXPECT_EQ(read_file(kLink), image_) << where;
        else
            EXPECT_EQ(boot_target(), img("3.0.0")) << where;
    }
    EXPECT_TRUE(copy_failed) << "one of the writes was the image copy";
}

// A kill at each call of each kind in turn, then the next run on what is left.
TEST_F(FaultTest, KilledAtEachStep) {
    // Every call that changes or flushes something, and every wait for a child;
    // a kill between two of them is the same as a kill at the next one.
    const char *calls[] = {"write", "fsync", "rename", "symlink", "unlink", "copy_file_range", "wait4"};
    for (bool same_name : {false, true}) {
        int kills = 0, leftovers = 0;
        for (const char *call : calls) {
            int k = 1;
            for (; k <= 200; ++k) {
                std::string where = std::string("killed at ") + call + " " + std::to_string(k) +
                                    (same_name ? ", replacing the boot image" : "");
                SCOPED_TRACE(where);
                prepare(same_name);
                RunResult r = traced(std::string(call) + ":signal=KILL:when=" + std::to_string(k));
                if (r.status == 0 && r.out == "0\n") break;  // past the last such call
                ++kills;
                check_bootable(where);
                if (HasFatalFailure()) return;
                if (has_temporaries()) ++leftovers;
                // The next run cleans up whatever the killed one left, and installs.
                if (!exists("/data/" + img(version_))) write_file("/data/" + img(version_), image_);
                RunResult again = stepgate({"-v", version_, "-p", "/data"});
                EXPECT_EQ(again.out, "0\n") << again.err;
                EXPECT_FALSE(has_temporaries());
                EXPECT_EQ(boot_target(), img(version_));
                EXPECT_EQ(read_file(kLink), image_);
            }
            EXPECT_LT(k, 200) << call << ": the sweep did not reach the end of the run";
        }
        EXPECT_GT(kills, 15);
        EXPECT_GT(leftovers, 0) << "some kill fell inside the copy or the link switch";
    }
}

}  // namespace
