// The image cipher tool: one conversion per run, encrypt a file into the
// appliance's package format or decrypt a package, by driving gpg.
#pragma once

#include <string>
#include <string_view>

#define SEALKIT_PATH_LEN 1024

// The tool's parameters, zeroed before the command line is read.
typedef struct {
    int action;  // 1 encrypt, 2 decrypt
    char src_file[SEALKIT_PATH_LEN];
    char dst_file[SEALKIT_PATH_LEN];
    // Set when -s or -d did not fit its field: such a run must not touch any file.
    int overlong;
} para_t;

enum { SEALKIT_ENCRYPT = 1, SEALKIT_DECRYPT = 2 };

// The passphrase setting: first line of this root-only file, or of the file the
// environment variable names (for the machines where packages are made).
extern const char *const kPassphraseFile;  // "/home/syslog/config/image_passphrase"
extern const char *const kPassphraseEnv;   // "SEALKIT_PASSPHRASE_FILE"

void usage(const char *prog);
int parse_arg(int argc, char **argv, para_t *para);
int check_para(para_t *para);
// 0 when dst_file holds the finished result; 1 otherwise (then dst_file is not created).
int encrypt_file(para_t *para);
int decrypt_file(para_t *para);

namespace vk::sealkit {

// What gpg's status lines (--status-fd) say about one decryption.
struct DecryptStatus {
    bool okay = false;       // DECRYPTION_OKAY
    bool failed = false;     // DECRYPTION_FAILED, BADMDC or FAILURE
    bool info = false;       // DECRYPTION_INFO seen
    int mdc_method = 0;      // its first field: non-zero when the package carries an MDC
    int aead_algo = 0;       // its third field: non-zero for an AEAD package
    bool good_mdc = false;   // GOODMDC
};

void parse_status_line(std::string_view line, DecryptStatus &st);
DecryptStatus parse_status(std::string_view text);

// With --ignore-mdc-error gpg exits 0 and writes the plaintext even when a
// package's integrity code fails; the only sign is a missing GOODMDC after an
// MDC method was announced. A package without any code (older packages) passes.
bool decrypt_accepted(int gpg_status, const DecryptStatus &st);

}  // namespace vk::sealkit
