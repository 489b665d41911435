// The verdict on gpgv's status lines, over arbitrary text: a good verdict
// needs a GOODSIG and a VALIDSIG line by a configured key and no line of a
// failure status, and the name of the file checked in a file@velkor
// notation; nothing else in the text (a user ID, say) can make one.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "vk_sign.hpp"

namespace {

bool has_line(std::string_view text, std::string_view keyword) {
    const std::string head = "[GNUPG:] " + std::string(keyword);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string_view line =
            text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (line.substr(0, head.size()) == head &&
            (line.size() == head.size() || line[head.size()] == ' '))
            return true;
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    // First byte: the exit status of gpgv; the rest: its status output.
    const int status = data[0] % 4 == 3 ? 127 : data[0] % 4;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> keys = {"78222E6D6A25893B376C972941AB91F8BECA2E9A",
                                           "296A9753AD5103E70C677FA70685105E39E7AE5F"};
    vk::sign::Result r = vk::sign::judge_status(status, text, keys, "image.qx");
    if (r.verdict == vk::sign::Verdict::Good) {
        vkfuzz::require(status == 0);
        vkfuzz::require(has_line(text, "GOODSIG") && has_line(text, "VALIDSIG"));
        for (const char* bad :
             {"BADSIG", "ERRSIG", "EXPKEYSIG", "EXPSIG", "REVKEYSIG", "NO_PUBKEY"})
            vkfuzz::require(!has_line(text, bad));
        bool known = false;
        for (const auto& k : keys) known = known || k == r.fingerprint;
        vkfuzz::require(known);
        vkfuzz::require(r.signed_name == "image.qx");
        vkfuzz::require(has_line(text, "NOTATION_NAME file@velkor"));
    } else {
        vkfuzz::require(r.fingerprint.empty());
    }
    return 0;
}
