#include "sealkit.hpp"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vk_pgp.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_secret.hpp"
#include "vk_sign.hpp"

const char* const kPassphraseFile = "/home/syslog/config/image_passphrase";
const char* const kPassphraseEnv = "SEALKIT_PASSPHRASE_FILE";

namespace {

// Reads the passphrase setting and runs one conversion; 0 only when dst_file
// holds the finished result.
int convert(const para_t* para, vk::pgp::Mode mode) {
    std::string pass, err;
    if (vk::read_secret("image passphrase", kPassphraseFile, kPassphraseEnv, pass, err) < 0) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    int rc = vk::pgp::convert(mode, para->src_file, para->dst_file, pass, err);
    // Comes before rc is examined, so the failing and the successful path both wipe the
    // passphrase.
    vk::wipe_secret(pass);
    if (rc != 0) {
        fprintf(stderr, "sealkit: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// Copies the argument whole or not at all: 1023 characters plus the terminator fit, 1024 are
// refused. A refusal leaves the field as it was, so the caller has to record it.
bool copy_arg(char* field, const char* arg) {
    size_t n = strlen(arg);
    if (n >= SEALKIT_PATH_LEN) return false;
    memcpy(field, arg, n + 1);
    return true;
}

} // namespace

void usage(const char* prog) {
    fprintf(stderr, "Useage: %s [OPTION]\n", prog);
    fprintf(stderr, "    -a action: 1:encrypt 2:decrypt\n");
    fprintf(stderr, "    -s source file to be ready to process(encrypt or decrypt)\n");
    fprintf(stderr, "    -d destination file to save processed result\n");
    fprintf(
        stderr,
        "    -a 3 sign: write a detached signature of the source file to the destination file\n");
    fprintf(stderr,
            "    -a 4 verify: check the destination file as the signature of the source file\n");
}

int parse_arg(int argc, char** argv, para_t* para) {
    int c;
    while ((c = getopt(argc, argv, "ha:s:d:")) != -1) {
        switch (c) {
        case 'a': {
            // Leading digits count; text that is not a number gives 0.
            long v = strtol(optarg, nullptr, 10);
            // The range is checked before narrowing: with a 64-bit long, 4294967297 would
            // otherwise become 1 and encrypt. 0 is no action, so check_para refuses it.
            para->action = (v < 0 || v > 1000) ? 0 : static_cast<int>(v);
            break;
        }
        // A repeated option replaces the earlier value, a cut one included.
        case 's':
            // Each option touches only its own bit: with overlong at 3, a fitting -s gives 3 & ~1
            // = 2, and -d still counts as cut.
            para->overlong =
                copy_arg(para->src_file, optarg) ? para->overlong & ~1 : para->overlong | 1;
            break;
        case 'd':
            para->overlong =
                copy_arg(para->dst_file, optarg) ? para->overlong & ~2 : para->overlong | 2;
            break;
        case 'h':
            usage(argv[0]);
            return -1;
        default:
            break; // getopt has printed its diagnostic
        }
    }
    return 0;
}

int check_para(para_t* para) {
    // The range test relies on the action numbers being contiguous; a new action needs both this
    // bound and a case in main.
    if (para->action < SEALKIT_ENCRYPT || para->action > SEALKIT_VERIFY ||
        para->src_file[0] == '\0' || para->dst_file[0] == '\0' || para->overlong) {
        fprintf(stderr, "%s: Warnning: parameters error..\n", "main");
        return -1;
    }
    return 0;
}

int encrypt_file(para_t* para) {
    return convert(para, vk::pgp::Mode::Encrypt);
}

int decrypt_file(para_t* para) {
    return convert(para, vk::pgp::Mode::Decrypt);
}

int sign_image(para_t* para) {
    std::string err;
    if (vk::sign::sign_file(para->src_file, para->dst_file, err) != 0) {
        fprintf(stderr, "sealkit: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

int check_signature(para_t* para) {
    vk::sign::Verifier keys;
    std::string err;
    int rc = keys.load(err);
    if (rc != 0) {
        if (rc > 0)
            err = "image signing keys file " + keys.keys_path() +
                  ": missing, nothing to check against";
        fprintf(stderr, "sealkit: %s\n", err.c_str());
        return 1;
    }
    vk::UniqueFd data(::open(para->src_file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!data) {
        fprintf(stderr, "sealkit: %s: %s\n", para->src_file, strerror(errno));
        return 1;
    }
    // Any file name the signature carries will do here; it is shown.
    vk::sign::Result r = keys.verify_file(data.get(), para->dst_file, {});
    if (r.verdict != vk::sign::Verdict::Good) {
        fprintf(stderr, "sealkit: %s\n", vk::sign::describe(para->dst_file, r).c_str());
        return 1;
    }
    printf("%s: good signature by key %s\n", para->dst_file, r.fingerprint.c_str());
    printf("%s: signs file %s\n", para->dst_file, vk::sign::printable(r.signed_name).c_str());
    return 0;
}

int main(int argc, char** argv) {
    // Started with a standard stream closed (a daemon, cron): the output file
    // must not take its number, or gpg's diagnostics would land in it.
    vk::open_standard_streams();
    // A gpg that dies before reading its passphrase must not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    // SIGTERM, SIGINT, SIGHUP stop gpg; the conversion then removes its
    // temporary, the private home and the agent, and the run fails.
    vk::install_interrupt_handlers();
    if (argc < 2) usage(argv[0]);
    para_t para;
    memset(&para, 0, sizeof para);
    if (parse_arg(argc, argv, &para) < 0) return 255;
    if (check_para(&para) < 0) return 255;
    // What a run killed outright left: its gpg home.
    vk::pgp::sweep_private_homes();
    int rc;
    switch (para.action) {
    case SEALKIT_ENCRYPT:
        rc = encrypt_file(&para);
        break;
    case SEALKIT_DECRYPT:
        rc = decrypt_file(&para);
        break;
    case SEALKIT_SIGN:
        rc = sign_image(&para);
        break;
    default:
        rc = check_signature(&para);
        break;
    }
    return rc == 0 ? 0 : 1;
}
