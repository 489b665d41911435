// stepgate installation on the real binary: outcomes, catalogue order, the
// keep-three pass, space reclaim, the special-version rule and the debug log.
#include "test_stepgate_fixture.hpp"

#include <sys/mount.h>
#include <sys/statfs.h>

#include <set>

using namespace sgt;
using vk::test::exists;
using vk::test::read_file;
using vk::test::write_file;

namespace {

std::string img(const std::string& v) {
    return "velkor-" + v + ".img";
}
std::string cfg(const std::string& name) {
    return kCfg + "/" + name;
}

bool no_temporaries() {
    for (auto& n : config_names())
        if (n.find(".vktmp.") != std::string::npos) return false;
    return true;
}

class InstallTest : public StepgateTest {};

TEST_F(InstallTest, SuccessfulInstallation) {
    for (const char* v : {"1.2.0", "1.10.0", "1.9.9", "2.0.0", "0.9.1"}) store(img(v));
    point_boot_link(img("2.0.0"));
    // A debug log just over its limit is moved aside by the first line of the run.
    write_file(kLog, "");
    ASSERT_EQ(truncate(kLog.c_str(), 20971521), 0);
    write_file(kScratch + "/stale", "left by an earlier run");
    std::string image = make_image("/data/" + img("7.2.04"));

    RunResult r = stepgate({"-v", "7.2.04", "-p", "/data"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n") << "tar's file list must not reach standard output";
    // Numeric order: 2.0.0, 1.10.0, 1.9.9 stay; 1.2.0 and 0.9.1 go, in that order.
    EXPECT_EQ(removed(r), (std::vector<std::string>{cfg(img("1.2.0")), cfg(img("0.9.1"))}));
    EXPECT_EQ(config_names(),
              (std::vector<std::string>{"start-point.img", img("1.10.0"), img("1.9.9"),
                                        img("2.0.0"), img("7.2.04")}));
    EXPECT_EQ(boot_target(), img("7.2.04"));
    EXPECT_EQ(read_file(kLink), image);
    EXPECT_FALSE(exists("/data/" + img("7.2.04")));
    EXPECT_TRUE(fs::is_empty(kScratch));

    std::string unpack = "tar zxvf /data/" + img("7.2.04") + " -C /var/log/tmp";
    std::string link = "ln -sf " + img("7.2.04") + " " + kLink;
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  unpack, "cp /data/" + img("7.2.04") + " " + cfg(img("7.2.04")), link, link}));
    struct stat st;
    ASSERT_EQ(stat((kLog + ".old").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20971521);
    // Every logged line carries a local timestamp.
    for (auto& l : lines(read_file(kLog)))
        EXPECT_EQ(l.size() > 21 ? l.substr(19, 2) : "", ": ") << l;
}

// Each failing step: its outcome, its message, and what the run leaves. The
// boot link keeps naming the old image whole, even where the keep-three pass
// would have deleted it.
TEST_F(InstallTest, FailingSteps) {
    struct Case {
        const char* what;
        Payload payload;
        bool make_source;
        const char* corrupt; // source content instead of an image
        int outcome;
    } cases[] = {
        {"missing image", {}, false, nullptr, 2},
        {"not a gzip tar", {}, true, "plain text\n", 2},
        {"no sealkit.sbin", {.sealkit = false}, true, nullptr, 5},
        {"stepgate.sbin a script", {.stepgate_script = true}, true, nullptr, 5},
        {"first sum wrong", {.good_first_sum = false}, true, nullptr, 5},
        {"no check list", {.check_list = false}, true, nullptr, 5},
        {"only the second sum wrong", {.bad_second_sum = true}, true, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const char* v : {"4.0.0", "3.0.0", "2.0.0"}) store(img(v));
        std::string boot = store(img("1.0.0"));
        point_boot_link(img("1.0.0"));
        if (c.make_source) {
            if (c.corrupt)
                write_file("/data/" + img("5.0.0"), c.corrupt);
            else
                make_image("/data/" + img("5.0.0"), c.payload);
        }
        RunResult r = stepgate({"-v", "5.0.0", "-p", "/data"});
        EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n");
        EXPECT_EQ(r.status, c.outcome);
        std::string msg =
            "image_return_check; upgrade image fails, error code=" + std::to_string(c.outcome) +
            "\n";
        EXPECT_EQ(r.err.find(msg) != std::string::npos, c.outcome != 0) << r.err;
        EXPECT_FALSE(exists("/data/" + img("5.0.0")));
        EXPECT_TRUE(fs::is_empty(kScratch));
        EXPECT_TRUE(no_temporaries());
        if (c.outcome != 0) {
            EXPECT_EQ(boot_target(), img("1.0.0"));
            EXPECT_EQ(read_file(kLink), boot);
            EXPECT_FALSE(exists(cfg(img("5.0.0"))));
            // The first scan's fourth image is the boot image: kept.
            EXPECT_TRUE(removed(r).empty());
        } else {
            EXPECT_EQ(boot_target(), img("5.0.0"));
            EXPECT_EQ(removed(r), std::vector<std::string>{cfg(img("1.0.0"))});
        }
    }
}

// A source image inside the scratch directory, directly, in a subdirectory or
// through a link there, survives the clearing of the scratch directory before
// unpacking; the leftovers beside it do not.
TEST_F(InstallTest, SourceInsideTheScratchDirectory) {
    struct Case {
        const char* what;
        std::string dir;    // where the image file lies
        std::string option; // the -p argument
        const char* link;   // a link in the scratch directory to dir, or nullptr
    } cases[] = {
        {"scratch directory itself", kScratch, kScratch, nullptr},
        {"subdirectory", kScratch + "/incoming", kScratch + "/incoming", nullptr},
        {"link to the image's directory", "/data/in", kScratch + "/lnk", "/data/in"},
        {"link followed by name resolution", "/data/in", "/data/via", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string image = make_image(c.dir + "/" + img("2.0.0"));
        if (c.link) { ASSERT_EQ(symlink(c.link, (kScratch + "/lnk").c_str()), 0); }
        if (c.option == "/data/via") {
            ASSERT_EQ(symlink("/data/in", (kScratch + "/lnk").c_str()), 0);
            ASSERT_EQ(symlink((kScratch + "/lnk").c_str(), "/data/via"), 0);
        }
        write_file(kScratch + "/sealkit.sbin", "left by an earlier run");
        RunResult r = stepgate({"-v", "2.0.0", "-p", c.option});
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(boot_target(), img("2.0.0"));
        EXPECT_TRUE(read_file(kLink) == image) << "the boot link does not name the whole image";
    }
    // What an earlier run left in the scratch directory never stands in for a
    // file the image lacks.
    SetUp();
    make_image(kScratch + "/incoming/" + img("2.0.0"), {.sealkit = false});
    must({"cp", elf_with_build_id(), kScratch + "/sealkit.sbin"});
    RunResult r = stepgate({"-v", "2.0.0", "-p", kScratch + "/incoming"});
    EXPECT_EQ(r.out, "5\n") << r.err;
    EXPECT_FALSE(exists(kLink));
}

TEST_F(InstallTest, LinkFailureKeepsTheCopy) {
    vk::test::make_dirs(kLink + "/busy"); // a directory where the link should be
    std::string image = make_image("/data/" + img("1.0.0"));
    RunResult r = stepgate({"-v", "1.0.0", "-p", "/data"});
    EXPECT_EQ(r.out, "4\n");
    EXPECT_NE(r.err.find("error code=4\n"), std::string::npos);
    EXPECT_EQ(read_file(cfg(img("1.0.0"))), image);
    EXPECT_TRUE(no_temporaries());
    auto log = log_lines();
    ASSERT_EQ(log.size(), 3u) << "a failed link step is logged once";
    EXPECT_EQ(log[2].rfind("ln -sf ", 0), 0u);
}

TEST_F(InstallTest, SpecialVersionMarker) {
    struct Case {
        const char* version;
        int outcome;
    } cases[] = {{"7.2.04", 0}, {"7.2.041", 0}, {"7.2.05", 4}, {"7.2.0", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SetUp();
        write_file(cfg("special_ova_version_handle"), "");
        make_image("/data/" + img(c.version));
        RunResult r = stepgate({"-v", c.version, "-p", "/data"});
        EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n");
        if (c.outcome == 4) {
            EXPECT_EQ(r.err, "") << "the rule refuses without a message";
            EXPECT_FALSE(exists(kLog)) << "nothing is unpacked";
            EXPECT_FALSE(exists(kLink));
        } else {
            EXPECT_EQ(boot_target(), img(c.version));
        }
        EXPECT_FALSE(exists("/data/" + img(c.version)));
    }
}

// Reinstalling a stored version that is not among the three newest: the file
// the boot link now names survives the keep-three pass.
TEST_F(InstallTest, ReinstallingAnOldVersionKeepsItsFile) {
    for (const char* v : {"4.0.0", "3.0.0", "2.0.0", "1.0.0"}) store(img(v));
    point_boot_link(img("4.0.0"));
    std::string image = make_image("/data/" + img("1.0.0"));
    RunResult r = stepgate({"-v", "1.0.0", "-p", "/data"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_TRUE(removed(r).empty()) << r.err;
    EXPECT_EQ(boot_target(), img("1.0.0"));
    EXPECT_EQ(read_file(kLink), image);
}

// Installing straight from the configuration directory: the source is the
// stored image the boot link ends up naming, so it is not removed.
TEST_F(InstallTest, InstallingFromTheConfigurationDirectory) {
    std::string image = make_image(cfg(img("2.0.0")));
    store(img("1.0.0"));
    point_boot_link(img("1.0.0"));
    RunResult r = stepgate({"-v", "2.0.0", "-p", kCfg});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(boot_target(), img("2.0.0"));
    EXPECT_EQ(read_file(kLink), image);
}

TEST_F(InstallTest, CatalogueOrderAndNamesWithoutVersion) {
    // velkor-1.0.img reads as 1.0.0; names without a readable version read as
    // 0.0.0 and are still counted ahead of the empty slots.
    for (const char* n : {"velkor.img", "velkor-x.img", "velkor-1.0.img", "velkor-2.0.0.img",
                          "velkor-1.0.1.img", "other-9.9.9.img", "velkor-3.0.0.img.bak"})
        store(n);
    RunResult r = stepgate({"-v", "9.0.0", "-p", "/data"}); // no image: fails at unpacking
    EXPECT_EQ(r.out, "2\n");
    auto got = removed(r);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{cfg("velkor.img"), cfg("velkor-x.img")}));
    for (const char* n : {"velkor-1.0.img", "velkor-2.0.0.img", "velkor-1.0.1.img",
                          "other-9.9.9.img", "velkor-3.0.0.img.bak"})
        EXPECT_TRUE(exists(cfg(n))) << n;
}

TEST_F(InstallTest, MoreThan256ImagesKeepsTheNewest) {
    for (int i = 1; i <= 300; ++i) store(img("0.0." + std::to_string(i)));
    RunResult r = stepgate({"-v", "9.0.0", "-p", "/data"});
    EXPECT_EQ(r.out, "2\n");
    // The catalogue holds 0.0.300 down to 0.0.45; the pass deletes all but its first three.
    auto got = removed(r);
    ASSERT_EQ(got.size(), 253u);
    EXPECT_EQ(got.front(), cfg(img("0.0.297")));
    EXPECT_EQ(got.back(), cfg(img("0.0.45")));
    for (int i : {1, 44, 298, 299, 300})
        EXPECT_TRUE(exists(cfg(img("0.0." + std::to_string(i))))) << i;
}

TEST_F(InstallTest, OtherPrefix) {
    for (const char* v : {"1.0.0", "2.0.0", "3.0.0", "4.0.0"}) {
        store("syslog-" + std::string(v) + ".img");
        store(img(v));
    }
    make_image("/data/syslog-5.0.0.img");
    write_file("/data/" + img("5.0.0"), "must stay");
    RunResult r = stepgate({"-t", "syslog", "-v", "5.0.0", "-p", "/data"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(removed(r), std::vector<std::string>{cfg("syslog-1.0.0.img")});
    EXPECT_EQ(boot_target(), "syslog-5.0.0.img");
    EXPECT_FALSE(exists("/data/syslog-5.0.0.img"));
    EXPECT_TRUE(exists("/data/" + img("5.0.0")));
    for (const char* v : {"1.0.0", "2.0.0", "3.0.0", "4.0.0"}) EXPECT_TRUE(exists(cfg(img(v))));
}

// Space reclaim on a small file system: oldest first, never the newest, never
// the boot image; a copy that still does not fit fails whole.
class ReclaimTest : public StepgateTest {
protected:
    void SetUp() override {
        StepgateTest::SetUp();
        image_ = make_image("/data/" + img("9.0.0"), {.padding = 300 * 1024});
        image_pages_ = (image_.size() + 4095) / 4096;
        ASSERT_GT(image_pages_, 3 * 32 + 1u);
    }
    void TearDown() override { umount2(kCfg.c_str(), MNT_DETACH); }

    // Mounts a tmpfs that leaves free_pages free once three stored images of
    // stored_pages each are in it.
    void fill(size_t stored_pages, long free_pages, const std::string& boot) {
        size_t total = 3 * stored_pages + static_cast<size_t>(free_pages);
        std::string opts = "size=" + std::to_string(total * 4096);
        ASSERT_EQ(mount("cfg", kCfg.c_str(), "tmpfs", 0, opts.c_str()), 0) << strerror(errno);
        for (const char* v : {"3.0.0", "2.0.0", "1.0.0"})
            store(img(v), std::string(stored_pages * 4096, 'i'));
        point_boot_link(img(boot));
        struct statfs sf;
        ASSERT_EQ(statfs(kCfg.c_str(), &sf), 0);
        ASSERT_EQ(sf.f_bavail, static_cast<unsigned long>(free_pages));
    }

    std::string image_;
    size_t image_pages_ = 0;
};

TEST_F(ReclaimTest, DeletesOldestUntilItFits) {
    const size_t s = 32;
    struct Case {
        const char* what;
        long deletions_needed;
        const char* boot;
        std::vector<std::string> removed;
        int outcome;
    } cases[] = {
        {"one image", 1, "3.0.0", {img("1.0.0")}, 0},
        {"two images", 2, "3.0.0", {img("1.0.0"), img("2.0.0")}, 0},
        {"never the newest", 3, "3.0.0", {img("1.0.0"), img("2.0.0")}, 3},
        {"never the boot image", 1, "1.0.0", {img("2.0.0")}, 0},
        {"never the newest, with the boot link on an older one", 3, "2.0.0", {img("1.0.0")}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fill(s, static_cast<long>(image_pages_) - c.deletions_needed * static_cast<long>(s),
             c.boot);
        std::string before = read_file(kLink);
        RunResult r = stepgate({"-v", "9.0.0", "-p", "/data"});
        EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n") << r.err;
        std::vector<std::string> want;
        for (auto& n : c.removed) want.push_back(cfg(n));
        EXPECT_EQ(removed(r), want);
        EXPECT_TRUE(exists(cfg(img("3.0.0"))));
        EXPECT_TRUE(no_temporaries());
        if (c.outcome == 0) {
            EXPECT_EQ(read_file(kLink), image_);
        } else {
            EXPECT_NE(r.err.find("error code=3\n"), std::string::npos);
            EXPECT_EQ(boot_target(), img(c.boot));
            EXPECT_EQ(read_file(kLink), before);
            EXPECT_FALSE(exists(cfg(img("9.0.0"))));
        }
    }
}

} // namespace
