// Event buffer: a Unix-domain datagram socket in the abstract namespace.
#include "system_log_buffer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vk_raii.hpp"

namespace {

// The full sockaddr_un, zero byte first: the name is all 107 bytes after it, so binding
// and sending must both use this whole length.
sockaddr_un buffer_address() {
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, SYSTEM_LOG_BUFFER_NAME, sizeof SYSTEM_LOG_BUFFER_NAME - 1);
    return a;
}

static_assert(sizeof(sockaddr_un) == 110, "the buffer address is 110 bytes");

const sockaddr_un kAddress = buffer_address();

} // namespace

extern "C" {

int system_log_buffer_open(uint8_t is_server) {
    vk::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;
    if (is_server &&
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&kAddress), sizeof kAddress) < 0)
        return -errno; // taken before the owner closes the socket
    return fd.release();
}

int system_log_buffer_enqueue(int fd, SYSTEM_LOG_RECORD_T* record) {
    if (record == nullptr) return -EINVAL;
    ssize_t n = sendto(fd, record, sizeof *record, MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&kAddress), sizeof kAddress);
    if (n < 0) return -errno;
    return 0;
}

ssize_t system_log_buffer_dequeue(int fd, SYSTEM_LOG_RECORD_T* records, size_t max_records,
                                  uint8_t can_block) {
    if (records == nullptr && max_records > 0) return -EINVAL;
    size_t count = 0;
    while (count < max_records) {
        int flags = (count == 0 && can_block) ? 0 : MSG_DONTWAIT;
        SYSTEM_LOG_RECORD_T* r = &records[count];
        ssize_t n = recv(fd, r, sizeof *r, flags);
        if (n < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            printf("dequeue error %ld %s\n", static_cast<long>(n), strerror(e));
            return -e;
        }
        // A short datagram from a foreign sender must not leave stale bytes behind, and the
        // message area stays terminated whatever arrived.
        if (static_cast<size_t>(n) < sizeof *r)
            memset(reinterpret_cast<char*>(r) + n, 0, sizeof *r - static_cast<size_t>(n));
        r->msg[SYSTEM_LOG_MSG_SIZE - 1] = '\0';
        ++count;
    }
    return static_cast<ssize_t>(count);
}

} // extern "C"
