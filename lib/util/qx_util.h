#ifndef VELKOR_QX_UTIL_H
#define VELKOR_QX_UTIL_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* operating-system generation */
typedef enum {
    LINUX_VER_UNKNOWN = 0,
    LINUX_VER_MAJOR_FIVE = 1,
    LINUX_VER_MAJOR_ELEVEN = 2
} LINUX_VER_T;

/* The generation of the running kernel, or -1 when uname fails ("uname" error on stderr). */
int qx_get_linux_version(void);
/* Build stamp from /kernel.version, else the last build line of /kernel.changelog; 0 if none. */
u64 qx_get_kernel_version(void);
/* First token (blanks and ':' separate) of the changelog's last line; always 0. */
int qx_get_kernel_version_str(char *version, size_t len);
/* The required kernel build text of the running generation; size must be at least 22. */
void qx_check_kernel_required_str(char *version, int size);
/* The interpreter path of the running generation, cut to str_size - 1 characters. */
void qx_get_python_path(char *python_path, int str_size);
/* end of operating-system generation */

#ifdef __cplusplus
}
#endif

#endif
