// The upgrade tool's steps: outcome codes, the step log, the scratch directory
// and the clean-up of the working directories. Calls nothing of the tool's own.
#pragma once

#include <sys/stat.h>

#include <string>

// Outcome codes: printed on standard output and returned as the exit status.
enum {
    OUTCOME_OK = 0,
    OUTCOME_DECRYPT = 1,  // deployment: package could not be decrypted (or no database)
    OUTCOME_UNPACK = 2,   // image or decrypted package could not be unpacked
    OUTCOME_COPY = 3,     // image could not be stored in the configuration directory
    OUTCOME_LINK = 4,     // boot link not moved, or version refused by the special-version rule
    OUTCOME_MANIFEST = 5, // unpacked image failed its manifest check
    OUTCOME_USAGE = 6     // usage error
};

extern const char* const kScratchDir; // "/var/log/tmp"
extern const char* const kDebugLog;   // "/var/log/debug/velkor6.log"
extern const char* const kDecryptor;  // "/usr/sbin/qx_dec.sbin"

// 0 when ret is 0; otherwise says the upgrade failed and returns code.
int image_return_check(int ret, int code);

// Logs an external step's command line in the debug log.
void log_step(const char* line);

// Makes the scratch directory a real directory of root's that nobody else can
// write (creating it, or mending owner and mode); false when it cannot.
bool prepare_scratch_dir(void);

// Empties the download and scratch directories.
void _clean_file(void);

// <dir>/<name>, with one slash between.
std::string join(const char* dir, const char* name);

bool same_file(const struct stat& a, const struct stat& b);
