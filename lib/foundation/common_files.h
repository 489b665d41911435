/**
 * @file common_files.h
 * File, directory, disk and timer helpers.
 *
 * Thread safety: every helper may be called from several threads as long as
 * each directory stream is used by one thread at a time. stripv4() returns
 * a buffer shared by all threads: copy its text before the next call.
 */
#ifndef VELKOR_COMMON_FILES_H
#define VELKOR_COMMON_FILES_H

#include <dirent.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Block the calling thread for sec seconds plus u_sec microseconds.
 *
 * @param sec
 *   Whole seconds.
 * @param u_sec
 *   Further microseconds.
 * @note A signal ends the wait early; the rest is not waited and nothing is
 *   reported.
 */
void sleep_util(int sec, int u_sec);
/**
 * Test whether a path exists (any kind of object; no permission test).
 *
 * @param filename
 *   The path.
 * @return
 *   1 when it exists, else 0.
 */
int is_file_existing(const char* filename);
/**
 * Test whether a path can be opened as a directory.
 *
 * @param dir_fullpath
 *   The path.
 * @return
 *   1 when it opens as a directory stream (closed again at once), else 0; an
 *   existing directory without read permission counts as absent.
 */
int is_dir_existing(const char* dir_fullpath);
/**
 * Test whether the file system holding a directory is filled beyond a
 * watermark, counting blocks reserved for root as free.
 *
 * @param dir
 *   A path on the file system.
 * @param wm
 *   The watermark in percent, e.g. 90.0.
 * @return
 *   1 when the used share exceeds wm percent, else 0 (also when the file
 *   system cannot be queried or reports no blocks).
 */
int is_disk_usage_over(const char* dir, float wm);
/**
 * Used share of the file system holding a directory, counting blocks
 * reserved for root as used.
 *
 * @param dir
 *   A path on the file system.
 * @return
 *   Whole percent, truncated (79.9 gives 79); -1 when it cannot be queried.
 */
int get_disk_usage(const char* dir);
/**
 * Size of a file.
 *
 * @param path
 *   The file.
 * @return
 *   st_size narrowed to int (sizes from 2 GiB up do not fit); -1 when the
 *   path cannot be stat'ed.
 */
int get_filesize(const char* path);
/**
 * qsort() comparator over records that begin with a 256-byte name field:
 * descending byte order, all 256 bytes compared as signed chars.
 *
 * @param data1
 *   First record.
 * @param data2
 *   Second record.
 * @return
 *   1 when the first record's name is smaller (it sorts later), -1 when it
 *   is larger, 0 when all 256 bytes are equal.
 */
int filename_cmp_func(const void* data1, const void* data2);
/**
 * Open a directory for listing with get_dir_file() or get_dir().
 *
 * @param dir_path
 *   The directory.
 * @return
 *   The stream, owned by the caller and released with dir_file_close(); null
 *   when it cannot be opened.
 */
DIR* dir_file_init(const char* dir_path);
/**
 * Read the next entry of any kind ("." and ".." included), in the order
 * the stream yields them.
 *
 * @param dir
 *   A stream from dir_file_init().
 * @param filename
 *   Receives the name, verbatim and terminated; must hold 256 bytes.
 * @return
 *   0 with the name stored; -1 at the end (or on a read error) with
 *   filename set to "".
 */
int get_dir_file(DIR* dir, char* filename);
/**
 * Read entries until the next one reported as a directory (DT_DIR; "." and
 * ".." included, links and entries of unknown type passed over).
 *
 * @param dir
 *   A stream from dir_file_init().
 * @param fdir
 *   Receives the name, verbatim and terminated; must hold 256 bytes.
 * @return
 *   0 with the name stored; -1 at the end (or on a read error), fdir then
 *   untouched.
 */
int get_dir(DIR* dir, char* fdir);
/**
 * Close a directory stream.
 *
 * @param dir
 *   A stream from dir_file_init(); not null. It is invalid afterwards.
 */
void dir_file_close(DIR* dir);
/**
 * Dotted-quad text of an IPv4 address.
 *
 * @param ipv4
 *   The address in network byte order (bytes C0 A8 01 01 give 192.168.1.1).
 * @return
 *   The text in a buffer of the C library (inet_ntoa) that the next call
 *   from any thread overwrites; not to be freed.
 */
char* stripv4(unsigned int ipv4);

#ifdef __cplusplus
}
#endif

#endif
