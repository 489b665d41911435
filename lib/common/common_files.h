/* File, directory, disk and timer helpers. */
#ifndef VELKOR_COMMON_FILES_H
#define VELKOR_COMMON_FILES_H

#include <dirent.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks for sec seconds plus u_sec microseconds; a signal ends the wait early. */
void sleep_util(int sec, int u_sec);
int is_file_existing(const char *filename);
int is_dir_existing(const char *dir_fullpath);
/* 1 if the file system of dir is filled beyond wm percent; 0 also when it can't be queried. */
int is_disk_usage_over(const char *dir, float wm);
/* Used share in whole percent (reserved blocks count as used); -1 when it can't be queried. */
int get_disk_usage(const char *dir);
/* Size in bytes narrowed to int; -1 when the path can't be stat'ed. */
int get_filesize(const char *path);
/* qsort comparator over records that begin with a 256-byte name: descending byte order. */
int filename_cmp_func(const void *data1, const void *data2);
DIR *dir_file_init(const char *dir_path);
/* filename must hold 256 bytes. 0 and the next entry's name, or -1 and "" at the end. */
int get_dir_file(DIR *dir, char *filename);
/* fdir must hold 256 bytes. 0 and the next directory entry's name, or -1 (fdir untouched). */
int get_dir(DIR *dir, char *fdir);
void dir_file_close(DIR *dir);
/* Dotted quad of a network-order address, in a buffer the next call overwrites. */
char *stripv4(unsigned int ipv4);

#ifdef __cplusplus
}
#endif

#endif
