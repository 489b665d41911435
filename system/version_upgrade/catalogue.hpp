// The image catalogue: the stored images of the configuration directory, newest
// first, the boot link's target, and the removal of images (keep-three).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "vk_dir.hpp"

#define STEPGATE_VERSION_LEN 128
#define STEPGATE_PATH_LEN 512
#define STEPGATE_NAME_LEN 256
#define STEPGATE_MAX_IMAGES 256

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

extern const char* const kConfigDir; // "/home/syslog/cli/config"
extern const char* const kBootLink;  // "start-point.img"

// Fills filelist with the stored images, newest first; sets total_image.
int get_image_files(para_t* para);
int _filename_cmp_func(const void* data1, const void* data2);

// True when cand (an lstat) is the boot link itself, the file its target
// names, or the file it resolves to; such a file is never deleted.
bool is_boot_file(const struct stat& cand);
// Deletes <dir>/<name> (and its signature) unless the boot link names it or
// it is the file keep; prints "remove image=" when deleted.
void remove_stored_image(const char* dir, const char* name, const struct stat* keep = nullptr);

// Removes every stored image after the three newest.
void keep_three_pass(void);
// The source image's directory (-p), opened once when the command line has
// been read: the image is opened, checked and removed through it, whatever
// its names lead to meanwhile.
struct source_image_t {
    vk::Dir dir;
    int dir_errno = 0;    // why dir could not be opened
    std::string name;     // the image's name in dir
    std::string path;     // <path>/<name>: for messages and log lines
    struct stat entry {}; // the entry as checked (lstat)
    bool known = false;   // entry holds the file that may be removed
};
extern source_image_t source_image;

// Opens the source image's directory and takes note of the entry standing there.
void open_source_dir(const para_t& para);

// Removes the image the run installed from (and its signature) when its entry
// is still the file checked, unless it is the boot image; nothing of the
// configuration directory is ever removed this way.
void remove_source_image(void);
