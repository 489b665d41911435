// The image cipher tool: one conversion per run, encrypt a file into the
// appliance's package format or decrypt a package, by driving gpg.
#pragma once

#define SEALKIT_PATH_LEN 1024

// The tool's parameters, zeroed before the command line is read.
typedef struct {
    int action; // 1 encrypt, 2 decrypt, 3 sign, 4 check a signature
    char src_file[SEALKIT_PATH_LEN];
    char dst_file[SEALKIT_PATH_LEN];
    // Bit 1 (-s) or 2 (-d) set while the last such argument did not fit its
    // field: such a run must not touch any file.
    int overlong;
} para_t;

enum { SEALKIT_ENCRYPT = 1, SEALKIT_DECRYPT = 2, SEALKIT_SIGN = 3, SEALKIT_VERIFY = 4 };

// The passphrase setting: first line of this root-only file, or of the file the
// environment variable names (for the machines where packages are made).
extern const char* const kPassphraseFile; // "/home/syslog/config/image_passphrase"
extern const char* const kPassphraseEnv;  // "SEALKIT_PASSPHRASE_FILE"

void usage(const char* prog);
int parse_arg(int argc, char** argv, para_t* para);
int check_para(para_t* para);
// 0 when dst_file holds the finished result; 1 otherwise (then dst_file is not created).
int encrypt_file(para_t* para);
int decrypt_file(para_t* para);
// 3: writes a detached signature of src_file into dst_file (atomically) with
// the signing key setting; 4: checks dst_file as a signature of src_file by
// one of the configured verification keys. 0 good, 1 not.
int sign_image(para_t* para);
int check_signature(para_t* para);
