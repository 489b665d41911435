/*
 * Thin wrappers over POSIX and Linux calls that turn their outcomes into plain ints, mostly 1/0
 * for tests and -1 for failure. Listing a directory runs in steps: dir_file_init opens the stream,
 * get_dir_file and get_dir advance its shared position, and dir_file_close ends it.
 */
#include "common_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

extern "C" {

void sleep_util(int sec, int u_sec) {
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = u_sec;
    // With no descriptor sets to watch, select serves purely as a timer.
    select(0, nullptr, nullptr, nullptr, &tv);
}

int is_file_existing(const char* filename) {
    return access(filename, F_OK) == 0 ? 1 : 0;
}

int is_dir_existing(const char* dir_fullpath) {
    DIR* d = opendir(dir_fullpath);
    if (d == nullptr) return 0;
    closedir(d);
    return 1;
}

int is_disk_usage_over(const char* dir, float wm) {
    struct statfs sf;
    if (statfs(dir, &sf) != 0) return 0;
    // The threshold and the ratio are floats, the final comparison is made in
    // double: 1.0 - threshold is then exact, where a float subtraction would
    // round it (a 10 % watermark on a file system exactly 10 % full says 1).
    float threshold = (float)(wm * 0.01);
    float free_ratio = (float)sf.f_bfree / (float)sf.f_blocks;
    // With wm 90 and 5 of 100 blocks free, about 0.1 > 0.05 gives 1. Zero blocks make the ratio
    // NaN, which compares false.
    return (1.0 - (double)threshold) > (double)free_ratio ? 1 : 0;
}

int get_disk_usage(const char* dir) {
    struct statfs sf;
    if (statfs(dir, &sf) != 0) return -1;
    float usage = 100.0f - ((float)sf.f_bavail / (float)sf.f_blocks) * 100.0f;
    // NaN, from 0/0 blocks, is unequal to itself; converting it to int would be undefined.
    if (!(usage == usage) || usage > 2147483647.0f || usage < -2147483648.0f) return -1;
    return (int)usage;
}

int get_filesize(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return (int)(unsigned int)(st.st_size & 0xFFFFFFFF);
}

int filename_cmp_func(const void* data1, const void* data2) {
    const signed char* a = (const signed char*)data1;
    const signed char* b = (const signed char*)data2;
    // The loop doesn't stop at a terminator, so bytes after it also decide the order. Byte 0xC3
    // counts as -61 and sorts after 'A' (65).
    for (int i = 0; i < 256; ++i) {
        if (a[i] < b[i]) return 1;
        if (a[i] > b[i]) return -1;
    }
    return 0;
}

DIR* dir_file_init(const char* dir_path) {
    return opendir(dir_path);
}

int get_dir_file(DIR* dir, char* filename) {
    struct dirent* e = readdir(dir);
    if (e == nullptr) {
        filename[0] = '\0';
        return -1;
    }
    // At most 255 bytes plus the terminator fill the caller's 256.
    size_t n = strnlen(e->d_name, 255);
    memcpy(filename, e->d_name, n);
    filename[n] = '\0';
    return 0;
}

int get_dir(DIR* dir, char* fdir) {
    struct dirent* e;
    while ((e = readdir(dir)) != nullptr) {
        if (e->d_type != DT_DIR) continue;
        size_t n = strnlen(e->d_name, 255);
        memcpy(fdir, e->d_name, n);
        fdir[n] = '\0';
        return 0;
    }
    return -1;
}

void dir_file_close(DIR* dir) {
    closedir(dir);
}

char* stripv4(unsigned int ipv4) {
    struct in_addr a;
    a.s_addr = ipv4;
    return inet_ntoa(a);
}

} // extern "C"
