// Stand-in for the platform's image decryptor, for tests and demos:
//   qx_dec.sbin -a 2 -s PACKAGE -d DIR
// unpacks PACKAGE into DIR: a package of the image-cipher format (decrypted with
// the image passphrase setting) holding a gzip tar, or a bare gzip tar. Exit
// status 0 on success, non-zero on any failure.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <cstdlib>
#include <unistd.h>

#include "vk_pgp.hpp"
#include "vk_proc.hpp"
#include "vk_secret.hpp"

namespace {
bool is_gzip(const std::string& path) {
    unsigned char magic[2] = {0, 0};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t n = std::fread(magic, 1, 2, f);
    std::fclose(f);
    return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

void usage(const char* prog) {
    std::fprintf(stderr, "usage: %s -a 2 -s PACKAGE -d DIR\n", prog);
}
} // namespace

int main(int argc, char** argv) {
    std::string action, src, dir;
    int opt;
    while ((opt = ::getopt(argc, argv, "a:s:d:")) != -1) {
        switch (opt) {
        case 'a':
            action = optarg;
            break;
        case 's':
            src = optarg;
            break;
        case 'd':
            dir = optarg;
            break;
        default:
            usage(argv[0]);
            return 2;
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
    // A package of the image-cipher format is decrypted first (same passphrase
    // setting as the cipher tool); a bare gzip tar is unpacked as it is.
    std::string tar_file = src;
    std::string work;
    if (!is_gzip(src)) {
        std::string pass, err;
        if (vk::read_secret("image passphrase", "/home/syslog/config/image_passphrase",
                            "SEALKIT_PASSPHRASE_FILE", pass, err) < 0) {
            std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
            return 1;
        }
        const char* tmp = std::getenv("TMPDIR");
        work = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/qx_dec.XXXXXX";
        if (!::mkdtemp(work.data())) {
            vk::wipe_secret(pass);
            std::perror("mkdtemp");
            return 1;
        }
        tar_file = work + "/payload.tar.gz";
        int dec = vk::pgp::convert(vk::pgp::Mode::Decrypt, src, tar_file, pass, err);
        vk::wipe_secret(pass);
        if (dec != 0) {
            std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
            ::unlink(tar_file.c_str());
            ::rmdir(work.c_str());
            return 1;
        }
    }
    vk::RunOptions ro;
    ro.out = vk::Stream::null();
    int rc = vk::run_program({"tar", "-xzf", tar_file, "-C", dir, "--force-local"}, ro);
    if (!work.empty()) {
        ::unlink(tar_file.c_str());
        ::rmdir(work.c_str());
    }
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s: cannot unpack (status %d)\n", argv[0], src.c_str(), rc);
        return 1;
    }
    return 0;
}
