// The library's messages and the handler they go to.
#include "vk_diag.hpp"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

namespace {

// A message holds the lock shared while its handler runs, so a swap waits for
// the messages on their way and each message goes to one handler whole. A
// plain pthread lock: usable before any constructor and after every destructor.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
vk::DiagHandler g_fn = nullptr;
void* g_ctx = nullptr;
// Set while this thread runs a handler: its own messages go to stderr, and it
// cannot wait for itself by swapping handlers.
thread_local bool t_in_handler = false;

void to_stderr(const char* text, size_t len) {
    fwrite(text, 1, len, stderr);
}

} // namespace

namespace vk {

void set_diag_handler(DiagHandler fn, void* ctx) {
    if (t_in_handler) return;
    pthread_rwlock_wrlock(&g_lock);
    g_fn = fn;
    g_ctx = fn != nullptr ? ctx : nullptr;
    pthread_rwlock_unlock(&g_lock);
}

void say(int severity, const char* text) {
    if (text == nullptr) return;
    const size_t len = strlen(text);
    if (t_in_handler || pthread_rwlock_rdlock(&g_lock) != 0) {
        to_stderr(text, len);
        return;
    }
    if (g_fn == nullptr) {
        to_stderr(text, len);
    } else {
        // The handler gets the line without its line ends, as a log takes it.
        size_t n = len;
        while (n > 0 && text[n - 1] == '\n') --n;
        char small[512];
        std::unique_ptr<char[]> big;
        const char* line = text;
        if (n != len) {
            char* to = small;
            if (n >= sizeof small) {
                big.reset(new (std::nothrow) char[n + 1]);
                to = big.get();
            }
            if (to != nullptr) {
                memcpy(to, text, n);
                to[n] = '\0';
                line = to;
            }
        }
        t_in_handler = true;
        g_fn(g_ctx, severity, line);
        t_in_handler = false;
    }
    pthread_rwlock_unlock(&g_lock);
}

void sayf(int severity, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        say(severity, buf);
        return;
    }
    std::unique_ptr<char[]> big(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!big) {
        say(severity, buf); // cut, rather than nothing
        return;
    }
    va_start(ap, fmt);
    vsnprintf(big.get(), static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    say(severity, big.get());
}

} // namespace vk
