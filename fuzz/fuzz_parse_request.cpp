// parse_request on an argument vector made from the input (arguments split at
// newlines); afterwards every count stays within its list and every text
// field is terminated.
#include <getopt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common_util.h"
#include "fuzz_input.hpp"

namespace {
// Builds an argument vector from the input, runs parse_request on it and checks the request and
// header it leaves. The first byte picks a kind of 0 to 3, and the rest becomes the arguments
// after a fixed program name. This one request is reused by every run, so it is cleared before
// each parse.
REQUEST_T* req = new REQUEST_T;

// Looks at no byte beyond room, so an unterminated field gives false instead of an over-read.
bool terminated(const char* s, size_t room) {
    return memchr(s, '\0', room) != nullptr;
}

void check(const REQUEST_T& r) {
    using vkfuzz::require;
    require(r.num_dev <= 8192 && r.num_severity <= 16 && r.num_event_type <= 16);
    require(r.num_agg <= 16 && r.num_full_match <= 16 && r.num_val <= 6);
    require(r.num_protocol <= 8 && r.num_audit_id <= 8 && r.num_dpi <= 8 &&
            r.num_dpi_category <= 8);
    require(r.num_ip_seg <= 64 && r.num_nat_ip_seg <= 64 && r.num_port_seg <= 32);
    require(r.num_as <= 16 && r.num_mpls <= 16 && r.num_loc <= 16 && r.num_port <= 32);
    require(r.num_vlan <= 16 && r.num_time_range <= 8);
    require(r.num_range <= RANGE_MAX_ENTRIES && r.num_nat_range <= RANGE_MAX_ENTRIES);
    // Checked before the loop, which uses num_ext as its bound for indexing r.o.
    require(r.num_ext <= REQ_EXT_MAX_ENTRIES && r.ext_len <= REQ_EXT_MAX_LEN);
    for (uint32_t i = 0; i < r.num_ext; i++)
        require(r.o[i] <= r.ext_len && (i == 0 || r.o[i] >= r.o[i - 1]));
    require(terminated(r.session_id, sizeof r.session_id) && terminated(r.mac, sizeof r.mac));
    require(terminated(r.ssid, sizeof r.ssid) && terminated(r.src_intf, sizeof r.src_intf));
    require(terminated(r.dst_intf, sizeof r.dst_intf) && terminated(r.work_day, sizeof r.work_day));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    vkfuzz::Input in{data, size};
    int kind = in.byte() % 4;

    // Every argument is its own exact-size heap block.
    std::vector<std::unique_ptr<char[]>> args;
    auto add = [&](const uint8_t* b, size_t n) {
        auto a = std::make_unique<char[]>(n + 1);
        std::memcpy(a.get(), b, n);
        a[n] = '\0';
        args.push_back(std::move(a));
    };
    static const uint8_t prog[] = "report";
    add(prog, 6);
    const uint8_t *b = in.p, *end = in.p + in.n;
    // p also visits end, so the text after the last newline becomes an argument: "a\nb" gives "a"
    // and "b", and empty input gives one empty argument. The limit of 256 includes the program
    // name.
    for (const uint8_t* p = b; p <= end && args.size() < 256; p++) {
        if (p == end || *p == '\n') {
            add(b, static_cast<size_t>(p - b));
            b = p + 1;
        }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.get());
    // The closing null follows the argv convention and is left out of the count passed below.
    argv.push_back(nullptr);

    std::memset(req, 0, sizeof *req);
    CMD_HEADER_T hdr{};
    optind = 0; // a new argument vector: the scanner starts over
    parse_request(kind, static_cast<int>(argv.size() - 1), argv.data(), &hdr, req);
    check(*req);
    vkfuzz::require(hdr.code == 0 || hdr.code == 32 || hdr.code == 34);
    return 0;
}
