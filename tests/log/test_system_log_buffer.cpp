// Event buffer: records over the abstract datagram socket of the sandbox's network namespace.
#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "system_log.h"
#include "system_log_buffer.h"

namespace {

// The collector's address, built here from its definition: family, zero byte, the name,
// zero bytes up to the full 108-byte path.
sockaddr_un full_address() {
    // An abstract socket name is every byte inside the length given to bind or sendto, with no
    // terminator, so bytes left unset here would become part of the name and make the address
    // differ from the collector's.
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // Skipping sun_path[0] leaves it zero, which marks the name as abstract, so no file is
    // created. The 17 bytes copied are the name without its terminator.
    memcpy(a.sun_path + 1, "system_log_buffer", 17);
    return a;
}

// The struct is the same for each caller; len alone decides how many of its bytes form the name,
// so two lengths give two separate addresses. The caller owns the returned descriptor.
int bound_socket(socklen_t len) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = full_address();
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return -errno;
    }
    return fd;
}

// Without MSG_DONTWAIT, a check that nothing arrived would hang; an empty socket gives -1 instead.
ssize_t recv_now(int fd, void* buf, size_t len) {
    return recv(fd, buf, len, MSG_DONTWAIT);
}

// ext_pos is an offset into msg, negative when there is no extension. The marker keeps that case
// apart from an empty extension, which yields "".
std::string ext_of(const SYSTEM_LOG_RECORD_T& r) {
    return r.hdr.ext_pos < 0 ? std::string("<none>") : std::string(r.msg + r.hdr.ext_pos);
}

// Each test calls open_server itself. Closing the socket afterwards frees the abstract name, which
// the next test must be able to bind.
class BufferTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (server_ >= 0) close(server_);
    }
    void open_server() {
        server_ = system_log_buffer_open(1);
        ASSERT_GE(server_, 0) << strerror(-server_);
    }
    int server_ = -1;
};

TEST(BufferAddress, IsTheFull110ByteAbstractName) {
    // The family takes 2 bytes and the path 108. The short length below is 2 + 1 + 17 = 20 bytes.
    ASSERT_EQ(sizeof(sockaddr_un), 110u);
    // A socket bound with a shorter length has a different name: both coexist and the
    // short one receives nothing.
    const socklen_t short_len = offsetof(sockaddr_un, sun_path) + 1 + 17;
    int short_fd = bound_socket(short_len);
    ASSERT_GE(short_fd, 0);
    int server = system_log_buffer_open(1);
    ASSERT_GE(server, 0) << strerror(-server);
    ASSERT_EQ(velkor_write_system_log_buf(1, 2, 3, ALERT, "to the collector"), 0);
    SYSTEM_LOG_RECORD_T r;
    EXPECT_EQ(system_log_buffer_dequeue(server, &r, 1, 0), 1);
    EXPECT_STREQ(r.msg, "to the collector");
    char junk[16];
    EXPECT_EQ(recv_now(short_fd, junk, sizeof junk), -1);
    // The name must be released before bound_socket can take the full address.
    close(server);
    // The writers send to exactly the 110-byte address a foreign collector binds.
    int full_fd = bound_socket(sizeof(sockaddr_un));
    ASSERT_GE(full_fd, 0);
    EXPECT_EQ(system_log_buffer_open(1), -EADDRINUSE);
    ASSERT_EQ(velkor_write_system_log_buf(4, 5, 6, NOTICE, "foreign"), 0);
    // The buffer is larger than a record, so the 10000 returned below is the datagram's real size
    // and not a truncated read.
    std::vector<char> buf(20000);
    ASSERT_EQ(recv_now(full_fd, buf.data(), buf.size()), 10000);
    SYSTEM_LOG_RECORD_T got;
    memcpy(&got, buf.data(), sizeof got);
    EXPECT_STREQ(got.msg, "foreign");
    EXPECT_EQ(got.hdr.machine_id, 4);
    close(full_fd);
    close(short_fd);
}

TEST_F(BufferTest, RecordCarriesEveryFieldAndTextVerbatim) {
    open_server();
    time_t when = 1709280303;
    // Quotes, percent directives and a backslash would come out changed if the text were ever
    // quoted or used as a format.
    const char* msg = "quote ' \" 100% %s %n $1 \\";
    const char* ext = "ext %d '";
    ASSERT_EQ(velkor_write_system_log_ext_buf(&when, -1, 2147483647, 42, DEBUG, msg, ext), 0);
    ASSERT_EQ(velkor_write_system_log_ext_buf(&when, 1, 2, 3, static_cast<EVENT_SEVERITY_T>(0x107),
                                              "sev", nullptr),
              0);
    // This call passes no timestamp, so the writer's own clock reading must lie between the two
    // taken around it.
    time_t before = time(nullptr);
    ASSERT_EQ(velkor_write_system_log_buf(7, 8, 9, EMERGENCY, "now"), 0);
    time_t after = time(nullptr);
    SYSTEM_LOG_RECORD_T r[4];
    // The nonzero fill ensures that zero bytes found later came from the dequeue and not from this
    // array.
    memset(r, 0x77, sizeof r);
    // Room for four but three queued: the batch ends when the socket is empty.
    ASSERT_EQ(system_log_buffer_dequeue(server_, r, 4, 0), 3);

    EXPECT_EQ(r[0].hdr.timestamp, 1709280303);
    EXPECT_EQ(r[0].hdr.machine_id, -1);
    EXPECT_EQ(r[0].hdr.group_id, 2147483647);
    EXPECT_EQ(r[0].hdr.apply_type, 42);
    EXPECT_EQ(r[0].hdr.severity, 7);
    EXPECT_EQ(r[0].hdr.reserved, 0);
    EXPECT_STREQ(r[0].msg, msg);
    // The extension starts right after the message's terminator: 25 characters put it at 26. Its 8
    // characters and terminator bring the used bytes to 35.
    EXPECT_EQ(r[0].hdr.ext_pos, static_cast<int16_t>(strlen(msg) + 1));
    EXPECT_EQ(ext_of(r[0]), ext);
    // The rest of the record is cleared.
    const size_t used = strlen(msg) + 1 + strlen(ext) + 1;
    EXPECT_EQ(std::string(r[0].msg + used, sizeof r[0].msg - used),
              std::string(sizeof r[0].msg - used, '\0'));

    EXPECT_EQ(r[1].hdr.severity, 7); // the low 8 bits
    EXPECT_EQ(r[1].hdr.ext_pos, -1);
    EXPECT_STREQ(r[1].msg, "sev");

    EXPECT_GE(r[2].hdr.timestamp, before);
    EXPECT_LE(r[2].hdr.timestamp, after);
    EXPECT_EQ(r[2].hdr.ext_pos, -1);
    EXPECT_EQ(r[2].hdr.severity, 0);
}

TEST_F(BufferTest, TextsThatDoNotFitAreRefused) {
    open_server();
    // The text area holds 9976 bytes, terminators included. 9975 + 1 fits; 9974 + 1 + 0 + 1 fits
    // exactly, while 9975 with an empty extension needs 9977 and is refused. ext_pos is not
    // checked for refused rows.
    struct Case {
        size_t msg_len;
        int ext_len; // -1: no extension
        int rc;
        int16_t ext_pos;
    };
    const Case
        cases
            [] =
                {
                    {9975, -1, 0, -1},    {9976, -1, -28, 0}, {20000, -1, -28, 0},
                    {9974, 1, -28, 0},    {9974, 0, 0, 9975}, {9975, 0, -28, 0},
                    {9000, 974, 0, 9001}, // 9000 + 1 + 974 + 1 fills the record
                    {9000, 975, -28, 0},
                };
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.msg_len) + " + ext " + std::to_string(c.ext_len));
        const std::string msg(c.msg_len, 'm');
        const std::string ext(c.ext_len < 0 ? 0 : static_cast<size_t>(c.ext_len), 'e');
        int rc = velkor_write_system_log_ext_buf(nullptr, 1, 1, 1, INFORMATIONAL, msg.c_str(),
                                                 c.ext_len < 0 ? nullptr : ext.c_str());
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) continue;
        ++sent;
        SYSTEM_LOG_RECORD_T r;
        ASSERT_EQ(system_log_buffer_dequeue(server_, &r, 1, 0), 1);
        EXPECT_EQ(std::string(r.msg), msg);
        EXPECT_EQ(r.hdr.ext_pos, c.ext_pos);
        EXPECT_EQ(ext_of(r), c.ext_len < 0 ? "<none>" : ext);
    }
    // Nothing was sent for a refused record.
    SYSTEM_LOG_RECORD_T r;
    EXPECT_EQ(system_log_buffer_dequeue(server_, &r, 1, 0), 0);
    EXPECT_EQ(sent, 3);
}

TEST_F(BufferTest, DequeueBatches) {
    open_server();
    SYSTEM_LOG_RECORD_T r[3];
    // Empty buffer, not blocking: 0 at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(system_log_buffer_dequeue(server_, r, 3, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // A batch of zero returns at once even in blocking mode; waiting here would hang, as nothing
    // is queued.
    EXPECT_EQ(system_log_buffer_dequeue(server_, r, 0, 1), 0);
    for (const char* m : {"one", "two", "three"})
        ASSERT_EQ(velkor_write_system_log_buf(0, 0, 0, NOTICE, m), 0);
    ASSERT_EQ(system_log_buffer_dequeue(server_, r, 2, 0), 2);
    EXPECT_STREQ(r[0].msg, "one");
    EXPECT_STREQ(r[1].msg, "two");
    // Blocking on the first receive only: one waiting record is returned without waiting
    // for more.
    ASSERT_EQ(system_log_buffer_dequeue(server_, r, 3, 1), 1);
    EXPECT_STREQ(r[0].msg, "three");
    // The first receive waits for a late writer.
    std::thread late([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        velkor_write_system_log_buf(0, 0, 0, NOTICE, "late");
    });
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(system_log_buffer_dequeue(server_, r, 3, 1), 1);
    // The bound is below the 300 ms sleep because the thread may begin sleeping before t0 is
    // taken.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_STREQ(r[0].msg, "late");
    late.join();
}

TEST_F(BufferTest, FullBufferLosesTheEventAndBatchesDrainIt) {
    open_server();
    int fd = system_log_buffer_open(0);
    ASSERT_GE(fd, 0);
    int queued = 0;
    int rc = 0;
    // The index goes out as machine_id to reveal loss or reordering. The cap ends the loop should
    // the queue never fill.
    for (int i = 0; i < 100000; ++i) {
        rc = velkor_write_system_log_buf_fd(fd, nullptr, i, 0, 0, NOTICE, "fill", nullptr);
        if (rc != 0) break;
        ++queued;
    }
    EXPECT_EQ(rc, -EAGAIN);
    ASSERT_GT(queued, 0);
    std::vector<SYSTEM_LOG_RECORD_T> recs(8);
    int got = 0;
    bool in_order = true;
    for (;;) {
        ssize_t n = system_log_buffer_dequeue(server_, recs.data(), recs.size(), 0);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        // got is both the count and the next expected id. After a mismatch the && no longer
        // evaluates got++, so the count check fails as well.
        for (ssize_t i = 0; i < n; ++i)
            in_order = in_order && recs[static_cast<size_t>(i)].hdr.machine_id == got++;
    }
    EXPECT_EQ(got, queued);
    EXPECT_TRUE(in_order);
    close(fd);
}

TEST(BufferErrors, NoCollectorSecondCollectorAndReceiveFailure) {
    // Nobody bound: the event cannot be delivered.
    EXPECT_EQ(velkor_write_system_log_buf(1, 1, 1, NOTICE, "nobody"), -ECONNREFUSED);
    int fd = system_log_buffer_open(0);
    // Opening a sender succeeds with no collector bound; the failure appears only at the write.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(velkor_write_system_log_buf_fd(fd, nullptr, 1, 1, 1, NOTICE, "nobody", "x"),
              -ECONNREFUSED);
    close(fd);

    int first = system_log_buffer_open(1);
    ASSERT_GE(first, 0);
    EXPECT_EQ(system_log_buffer_open(1), -EADDRINUSE);
    close(first);
    // Free again once the first collector is gone.
    int again = system_log_buffer_open(1);
    EXPECT_GE(again, 0);

    SYSTEM_LOG_RECORD_T r;
    // The failed dequeue also prints its error to stdout, so capture must start before the call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(system_log_buffer_dequeue(-1, &r, 1, 0), -EBADF);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("dequeue error -1 ") + strerror(EBADF) + "\n");
    EXPECT_EQ(system_log_buffer_enqueue(-1, &r), -EBADF);
    close(again);
}

TEST_F(BufferTest, ForeignShortDatagramLeavesNoStaleBytes) {
    open_server();
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a = full_address();
    // The header takes 24 of the 100 bytes, leaving 76 as text. Any 0x55 fill left behind would
    // lengthen the string.
    std::string junk(100, 'j');
    ASSERT_EQ(sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              100);
    std::string full(10000, 'k'); // no zero byte anywhere
    ASSERT_EQ(sendto(fd, full.data(), full.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              10000);
    SYSTEM_LOG_RECORD_T r[2];
    memset(r, 0x55, sizeof r);
    ASSERT_EQ(system_log_buffer_dequeue(server_, r, 2, 0), 2);
    EXPECT_EQ(std::string(r[0].msg), std::string(76, 'j'));
    // The last text byte is forced to zero, so an unterminated datagram still reads as a string of
    // 9975 characters.
    EXPECT_EQ(strnlen(r[1].msg, sizeof r[1].msg), sizeof r[1].msg - 1);
    close(fd);
}

} // namespace
