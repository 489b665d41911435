/*
 * Test-only stand-in for uname(): presents another kernel release to a program,
 * so that both operating-system generations can be exercised on one machine.
 *   VK_UNAME_RELEASE=6.12.9-amd64   the release string reported
 *   VK_UNAME_FAIL=1                 uname fails with EFAULT
 * Without either variable the real answer is passed through. Built into test
 * programs directly, or preloaded into the programs they start.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

int uname(struct utsname* buf) {
    if (getenv("VK_UNAME_FAIL") != NULL) {
        errno = EFAULT;
        return -1;
    }
    if (syscall(SYS_uname, buf) != 0) return -1;
    const char* release = getenv("VK_UNAME_RELEASE");
    if (release != NULL) {
        memset(buf->release, 0, sizeof buf->release);
        strncpy(buf->release, release, sizeof buf->release - 1);
    }
    return 0;
}
