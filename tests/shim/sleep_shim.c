/*
 * Test-only stand-in for the clock's waits: sleep(), usleep(), nanosleep() and
 * clock_nanosleep() record each requested wait and last a fraction of it, so
 * that tests check the fixed pauses of the code without spending them.
 *   VK_SLEEP_LOG=/tmp/waits      each wait appended as "<tid> <seconds> <call>",
 *                                seconds with nine decimals, e.g.
 *                                "4711 8.000000000 nanosleep"
 *   VK_SLEEP_DIVISOR=1000        a recorded wait lasts 1/N of its length
 *                                (1000 without the variable; 1 keeps it whole)
 *   VK_SLEEP_PROGRAM=stepgate    only in the program of that name (so that a
 *                                wrapper such as strace passes it all on)
 * Without VK_SLEEP_LOG every call is passed through unchanged and unrecorded.
 * The program that takes the variables up removes them from its environment:
 * the programs it starts wait for real unless they are given them again.
 * Built into test programs directly (which may change the divisor or hand a
 * thread's waits to a function of the test, see sleep_shim.h), or preloaded
 * into the programs they start.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sleep_shim.h"

static char g_log[4096];
static int g_divisor = 1000;
static vk_sleep_shim_hook_t g_hook;
static void* g_hook_arg;
static long g_hook_tid;
static __thread int t_in_hook;

__attribute__((constructor)) static void vk_sleep_shim_init(void) {
    const char* only = getenv("VK_SLEEP_PROGRAM");
    if (only != NULL && strcmp(only, program_invocation_short_name) != 0) return;
    const char* log = getenv("VK_SLEEP_LOG");
    if (log != NULL && log[0] != '\0' && strlen(log) < sizeof g_log) strcpy(g_log, log);
    const char* div = getenv("VK_SLEEP_DIVISOR");
    if (div != NULL) {
        char* end = NULL;
        long d = strtol(div, &end, 10);
        if (end != div && *end == '\0' && d >= 1 && d <= 1000000000L) g_divisor = (int)d;
    }
    unsetenv("VK_SLEEP_LOG");
    unsetenv("VK_SLEEP_DIVISOR");
    unsetenv("VK_SLEEP_PROGRAM");
}

int vk_sleep_shim_set_divisor(int divisor) {
    if (divisor < 1) divisor = 1;
    return __atomic_exchange_n(&g_divisor, divisor, __ATOMIC_SEQ_CST);
}

void vk_sleep_shim_on_wait(vk_sleep_shim_hook_t fn, void* arg) {
    __atomic_store_n(&g_hook, NULL, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_hook_arg, arg, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_hook_tid, (long)syscall(SYS_gettid), __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_hook, fn, __ATOMIC_SEQ_CST);
}

static int active(void) {
    return g_log[0] != '\0';
}

/* Runs the hook in place of the wait when it belongs to this thread. */
static int hooked(const struct timespec* req) {
    vk_sleep_shim_hook_t fn = __atomic_load_n(&g_hook, __ATOMIC_SEQ_CST);
    if (fn == NULL || t_in_hook ||
        __atomic_load_n(&g_hook_tid, __ATOMIC_SEQ_CST) != (long)syscall(SYS_gettid))
        return 0;
    t_in_hook = 1;
    fn((double)req->tv_sec + (double)req->tv_nsec / 1e9,
       __atomic_load_n(&g_hook_arg, __ATOMIC_SEQ_CST));
    t_in_hook = 0;
    return 1;
}

static void record(const struct timespec* req, const char* call) {
    char line[96];
    int n = snprintf(line, sizeof line, "%ld %lld.%09ld %s\n", (long)syscall(SYS_gettid),
                     (long long)req->tv_sec, req->tv_nsec, call);
    if (n <= 0 || (size_t)n >= sizeof line) return;
    int saved = errno;
    int fd = open(g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        /* One write per line: lines of several threads or processes do not mix. */
        if (write(fd, line, (size_t)n) != n) { /* a lost line shows in the test */
        }
        close(fd);
    }
    errno = saved;
}

static struct timespec scaled(const struct timespec* t, long long factor, int up) {
    long long ns = (long long)t->tv_sec * 1000000000LL + t->tv_nsec;
    ns = up ? ns * factor : ns / factor;
    struct timespec r = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return r;
}

/* The wait itself, through the kernel directly; 0 or an error number, the
 * unslept part in rem (relative waits only). */
static int wait_for(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    if (syscall(SYS_clock_nanosleep, clock, flags, req, rem) == 0) return 0;
    return errno;
}

/* A relative wait of req on clock: recorded and shortened when active. */
static int relative_wait(clockid_t clock, const struct timespec* req, struct timespec* rem,
                         const char* call) {
    if (!active()) return wait_for(clock, 0, req, rem);
    record(req, call);
    if (hooked(req)) return 0;
    int div = __atomic_load_n(&g_divisor, __ATOMIC_SEQ_CST);
    struct timespec shortened = scaled(req, div, 0);
    struct timespec left = {0, 0};
    int err = wait_for(clock, 0, &shortened, &left);
    if (err == EINTR && rem != NULL) *rem = scaled(&left, div, 1);
    return err;
}

static int valid(const struct timespec* t) {
    return t != NULL && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    if (!valid(req)) return EINVAL;
    if (!(flags & TIMER_ABSTIME)) return relative_wait(clock, req, rem, "clock_nanosleep");
    if (!active()) return wait_for(clock, flags, req, rem);
    /* A deadline: the wait is what is left of it now. */
    struct timespec now;
    if (clock_gettime(clock, &now) != 0) return errno;
    long long left =
        ((long long)req->tv_sec - now.tv_sec) * 1000000000LL + (req->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    struct timespec rel = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
    return relative_wait(clock, &rel, NULL, "clock_nanosleep");
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (!valid(req)) {
        errno = EINVAL;
        return -1;
    }
    int err = relative_wait(CLOCK_REALTIME, req, rem, "nanosleep");
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int usleep(useconds_t usec) {
    struct timespec req = {(time_t)(usec / 1000000), (long)(usec % 1000000) * 1000L};
    int err = relative_wait(CLOCK_REALTIME, &req, NULL, "usleep");
    if (err == 0) return 0;
    errno = err;
    return -1;
}

unsigned int sleep(unsigned int seconds) {
    struct timespec req = {(time_t)seconds, 0}, rem = {0, 0};
    if (relative_wait(CLOCK_REALTIME, &req, &rem, "sleep") == EINTR)
        return (unsigned int)rem.tv_sec + (rem.tv_nsec > 0 ? 1u : 0u);
    return 0;
}
