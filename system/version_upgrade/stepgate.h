// The upgrade tool's shared state: run parameters, image catalogue, outcome codes
// and the flows main runs.
#pragma once

#include <cstdint>
#include <ctime>

#define STEPGATE_VERSION_LEN 128
#define STEPGATE_PATH_LEN 512
#define STEPGATE_NAME_LEN 256
#define STEPGATE_MAX_IMAGES 256

// Outcome codes: printed on standard output and returned as the exit status.
enum {
    OUTCOME_OK = 0,
    OUTCOME_DECRYPT = 1,   // deployment: package could not be decrypted (or no database)
    OUTCOME_UNPACK = 2,    // image or decrypted package could not be unpacked
    OUTCOME_COPY = 3,      // image could not be stored in the configuration directory
    OUTCOME_LINK = 4,      // boot link not moved, or version refused by the special-version rule
    OUTCOME_MANIFEST = 5,  // unpacked image failed its manifest check
    OUTCOME_USAGE = 6      // usage error
};

// Deployment's way of saying "no database: exit with status 1 at once, print nothing".
#define STEPGATE_EXIT_NO_DB (-1)

typedef struct {
    char version[STEPGATE_VERSION_LEN];
    char path[STEPGATE_PATH_LEN];
    int extract;
    int total_image;
    // Set when an option argument did not fit its field: the names built from the
    // fields would be wrong, so the run must not remove anything.
    int overlong;
} para_t;

typedef struct {
    int valid;
    char filename[STEPGATE_NAME_LEN];
    char path[STEPGATE_PATH_LEN];
    uint64_t filesize;
    uint32_t sched_id;
    int64_t ftime;
} filestat_t;

extern filestat_t filelist[STEPGATE_MAX_IMAGES];
extern char IMAGE_PREFIX[STEPGATE_NAME_LEN];

extern const char *const kConfigDir;   // "/home/syslog/cli/config"
extern const char *const kScratchDir;  // "/var/log/tmp"
extern const char *const kDebugLog;    // "/var/log/debug/velkor6.log"
extern const char *const kBootLink;    // "start-point.img"
extern const char *const kDecryptor;   // "/usr/sbin/qx_dec.sbin"

void usage(const char *prog);
int parse_arg(int argc, char **argv, para_t *para);
int get_image_files(para_t *para);
int _filename_cmp_func(const void *data1, const void *data2);
int image_return_check(int ret, int code);

// Installation.
int upgrade_image(para_t *para);
int is_checksum_ok(void);

// True when <dir>/<name> is the file that the boot link names right now; such a
// file is never deleted.
bool is_boot_target(const char *dir, const char *name);
// Deletes <dir>/<name> unless the boot link names it; prints "remove image=" when deleted.
void remove_stored_image(const char *dir, const char *name);

// Makes the scratch directory a real directory of root's that nobody else can
// write (creating it, or mending owner and mode); false when it cannot.
bool prepare_scratch_dir(void);

// Logs an external step's command line in the debug log.
void log_step(const char *line);

// Deployment: the whole -d branch after the catalogue scan. Returns the outcome
// (0, 1 or 2), or STEPGATE_EXIT_NO_DB.
int upgrade_deploy(para_t *para);
// Empties the download and scratch directories.
void _clean_file(void);
// Decrypts the downloaded package and unpacks it over "/": 0, 1 or 2.
int extract_image(void);
// Replaces the IMAGE/UPDATE record with "<ip_str> <version>".
struct db_connect;
void _save_machine_info(struct db_connect *db, const char *ip_str, const char *version);
