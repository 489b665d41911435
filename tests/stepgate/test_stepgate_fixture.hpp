// Shared fixture of the stepgate tests: real images built from the freshly
// built programs, the configuration directory and the real binary.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "vk_proc.hpp"

namespace sgt {

namespace fs = std::filesystem;
using vk::test::RunResult;

inline const std::string kCfg = "/home/syslog/cli/config";
inline const std::string kLink = kCfg + "/start-point.img";
inline const std::string kLog = "/var/log/debug/velkor6.log";
inline const std::string kScratch = "/var/log/tmp";

// What goes into an image's payload.
struct Payload {
    bool stepgate = true; // an ELF with a build id
    bool sealkit = true;
    bool stepgate_script = false; // stepgate.sbin is a shell script instead
    bool good_first_sum = true;   // first check-list entry verifies
    bool bad_second_sum = false;  // a second entry that does not verify
    bool check_list = true;
    size_t padding = 0; // bytes of incompressible filler, to set the image size
};

// Runs a program without a shell; asserts it started and exited 0.
inline void must(const std::vector<std::string>& argv) {
    vk::RunOptions o;
    o.out = vk::Stream::null();
    ASSERT_EQ(vk::run_program(argv, o), 0) << vk::format_command(argv);
}

inline std::string elf_with_build_id() {
    return vk::test::bin("qx_dec.sbin");
}

// Writes a gzip tar image at path; returns its content.
inline std::string make_image(const std::string& path, const Payload& p = {}) {
    std::string work = "/tmp/payload";
    vk::test::remove_tree(work);
    vk::test::make_dirs(work);
    std::vector<std::string> members;
    if (p.stepgate) {
        if (p.stepgate_script)
            vk::test::write_file(work + "/stepgate.sbin", "#!/bin/sh\necho BuiltID\n", 0755);
        else
            must({"cp", vk::test::bin("stepgate"), work + "/stepgate.sbin"});
        members.push_back("stepgate.sbin");
    }
    if (p.sealkit) {
        must({"cp", elf_with_build_id(), work + "/sealkit.sbin"});
        members.push_back("sealkit.sbin");
    }
    if (p.padding > 0) {
        std::mt19937_64 rng(p.padding);
        std::string pad(p.padding, '\0');
        for (auto& c : pad) c = static_cast<char>(rng());
        vk::test::write_file(work + "/pad", pad);
        members.push_back("pad");
    }
    if (p.check_list) {
        std::string list;
        std::string first = p.stepgate ? "stepgate.sbin" : "sealkit.sbin";
        if (p.good_first_sum) {
            std::string out;
            vk::RunOptions o;
            o.cwd = work;
            vk::capture_program({"md5sum", first}, out, 4096, o);
            list += out;
        } else {
            list += "00000000000000000000000000000000  " + first + "\n";
        }
        if (p.bad_second_sum) list += "00000000000000000000000000000000  sealkit.sbin\n";
        vk::test::write_file(work + "/image.qx.md5", list);
        members.push_back("image.qx.md5");
    }
    vk::test::make_dirs(fs::path(path).parent_path().string());
    std::vector<std::string> argv = {"tar", "czf", path, "--force-local", "-C", work};
    argv.insert(argv.end(), members.begin(), members.end());
    must(argv);
    return vk::test::read_file(path);
}

// A stored image: content only matters for completeness checks.
inline std::string store(const std::string& name, const std::string& content = "") {
    std::string c = content.empty() ? "stored image " + name + "\n" : content;
    vk::test::write_file(kCfg + "/" + name, c);
    return c;
}

inline void point_boot_link(const std::string& name) {
    unlink(kLink.c_str());
    ASSERT_EQ(symlink(name.c_str(), kLink.c_str()), 0);
}

inline std::string boot_target() {
    char buf[4096];
    ssize_t n = readlink(kLink.c_str(), buf, sizeof buf - 1);
    if (n < 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Names in the configuration directory, sorted.
inline std::vector<std::string> config_names() {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(kCfg, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        v.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return v;
}

// The "remove image=" lines of a run's standard error, in order.
inline std::vector<std::string> removed(const RunResult& r) {
    std::vector<std::string> v;
    for (auto& l : lines(r.err))
        if (l.rfind("remove image=", 0) == 0) v.push_back(l.substr(13));
    return v;
}

// Debug-log lines with their timestamps cut off.
inline std::vector<std::string> log_lines() {
    std::vector<std::string> v;
    for (auto& l : lines(vk::test::read_file(kLog))) {
        // "YYYY-mm-dd HH:MM:SS: " is 21 characters.
        v.push_back(l.size() >= 21 && l[19] == ':' ? l.substr(21) : l);
    }
    return v;
}

inline RunResult stepgate(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {vk::test::bin("stepgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vk::test::run(argv, {}, env, 120);
}

class StepgateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vk::test::in_sandbox());
        vk::test::reset_fixed_dirs();
        vk::test::remove_tree("/data");
        vk::test::make_dirs("/data");
    }
};

} // namespace sgt
