// Stand-in for the platform's image decryptor, for tests and demos:
//   qx_dec.sbin -a 2 -s PACKAGE -d DIR
// unpacks PACKAGE (a gzip tar) into DIR. Exit status 0 on success, non-zero on
// any failure.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vk_proc.hpp"

namespace {
void usage(const char *prog) {
    std::fprintf(stderr, "usage: %s -a 2 -s PACKAGE -d DIR\n", prog);
}
}  // namespace

int main(int argc, char **argv) {
    std::string action, src, dir;
    int opt;
    while ((opt = ::getopt(argc, argv, "a:s:d:")) != -1) {
        switch (opt) {
        case 'a': action = optarg; break;
        case 's': src = optarg; break;
        case 'd': dir = optarg; break;
        default: usage(argv[0]); return 2;
        }
    }
    if (optind != argc || action != "2" || src.empty() || dir.empty()) {
        usage(argv[0]);
        return 2;
    }
    struct stat st;
    if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: not a package file\n", argv[0], src.c_str());
        return 1;
    }
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: not a directory\n", argv[0], dir.c_str());
        return 1;
    }
    vk::RunOptions ro;
    ro.out = vk::Stream::null();
    int rc = vk::run_program({"tar", "-xzf", src, "-C", dir, "--force-local"}, ro);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s: cannot unpack (status %d)\n", argv[0], src.c_str(), rc);
        return 1;
    }
    return 0;
}
