// A sequence of add_request_extend calls: the extend area's invariants hold
// after each, whatever the tags, lengths and values.
#include <cstring>
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

namespace {
REQUEST_T* req = new REQUEST_T;

void check(const REQUEST_T& r) {
    vkfuzz::require(r.num_ext <= REQ_EXT_MAX_ENTRIES && r.ext_len <= REQ_EXT_MAX_LEN);
    for (uint32_t i = 0; i < r.num_ext; i++) {
        vkfuzz::require(r.o[i] <= r.ext_len);
        if (i > 0) vkfuzz::require(r.o[i] >= r.o[i - 1]);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::memset(req, 0, sizeof *req);
    vkfuzz::Input in{data, size};
    while (in.n > 0) {
        int tag = in.byte() % 96;
        size_t len = in.u16() % 4200;
        // Sometimes a Base64 value, so the decoder path is reached often.
        bool b64 = in.byte() & 1;
        std::vector<char> value;
        static const char mark[] = "^BASE64^";
        if (b64) value.assign(mark, mark + 8);
        size_t take = len < in.n ? len : in.n;
        value.insert(value.end(), in.p, in.p + take);
        in.p += take;
        in.n -= take;
        // Exact-size heap copy: reading past len is caught.
        auto buf = std::make_unique<char[]>(value.size() ? value.size() : 1);
        if (!value.empty()) std::memcpy(buf.get(), value.data(), value.size());
        uint32_t before_len = req->ext_len, before_num = req->num_ext;
        add_request_extend(req, tag, static_cast<int>(value.size()), buf.get());
        check(*req);
        vkfuzz::require(req->num_ext == before_num || req->num_ext == before_num + 1);
        vkfuzz::require(req->ext_len - before_len <= value.size());
    }
    return 0;
}
