/*
 * Supplies a product name and a branding flag, both looked up in the file system on every call
 * with nothing cached. The exported getters differ in their fallback name and in whether they also
 * return the flag. Name and flag are worked out independently, so a flag of 0 does not keep a
 * configured name from being used.
 */
#include "oem.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "qx_util.h"
#include "vk_parse.hpp"
#include "vk_smallfile.hpp"

namespace {

constexpr const char* kOemDir = "/home/syslog/cli/config/oem";
constexpr const char* kOemFlag = "/home/syslog/cli/config/oem/oem_flag";
constexpr const char* kOemCfg = "/home/syslog/cli/config/oem/oem.cfg";
constexpr size_t kWordMax = 127;

using vk::parse::is_blank;

int oem_flag() {
    int flag = 0;
    struct stat st;
    // The directory alone sets the flag to 1; a number in the flag file can then replace it.
    if (::stat(kOemDir, &st) == 0 && S_ISDIR(st.st_mode)) flag = 1;
    std::string text;
    if (vk::read_small_file(kOemFlag, 127, text) == 0) {
        size_t pos = 0;
        vk::num::scan_int_saturating(text, pos, flag);
    }
    return flag;
}

// The first word of oem.cfg: the name is what follows its first '='.
void display_name(char* name, int len, const char* fallback) {
    if (!name || len <= 0) return;
    std::string text;
    std::string_view word;
    if (vk::read_small_file(kOemCfg, 4096, text) == 0) {
        std::string_view s = text;
        size_t b = 0;
        while (b < s.size() && is_blank(s[b])) ++b;
        size_t e = b;
        while (e < s.size() && !is_blank(s[e]) && e - b < kWordMax) ++e;
        word = s.substr(b, e - b);
    }
    // A first word of "name=Acme" yields "Acme". An unread file leaves the word empty, so no '='
    // is found and the fallback applies, whereas "name=" yields an empty name.
    size_t eq = word.find('=');
    vk::copy_to_buffer(eq == std::string_view::npos ? std::string_view(fallback)
                                                    : word.substr(eq + 1),
                       name, static_cast<size_t>(len));
}

int branding(char* name, int len, const char* fallback) {
    int flag = oem_flag();
    // A null name is a valid way to ask for the flag alone.
    if (!name) return flag;
    display_name(name, len, fallback);
    return flag;
}

} // namespace

extern "C" {

int get_velkor_product_name(char* name, int len) {
    return branding(name, len, "Velkor");
}

int get_product_name(char* name, int len) {
    return branding(name, len, "Quillor");
}

void qx_get_product_name(char* name, int len) {
    display_name(name, len, "Velkor");
}
}
