// Bad requests: binary junk, zero bytes, 10 KiB and far more, half-open
// connections. Each gets its documented answer or a clean close, and the
// worker stays up. (Garbage and bytes beyond the reader's buffer from the
// serial line are the device faults of device_faults_test.cpp; bad command
// lines are in tests/startup/bad_input_test.cpp.)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "support/measure.h"

using namespace t;

namespace {

const std::string CLOSED = "closed\n";

void figures(const std::string& line) { printf("[figures] %s\n", line.c_str()); }

// ---- requests ----

std::string bytes_from(size_t n, const std::function<char(size_t)>& at) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = at(i);
    return s;
}

struct RequestCase {
    const char* name;
    std::string request;
    std::string reply;
    bool shut_write = false;  // half-close after sending
    bool unread = false;      // more than one read: the daemon's close may reset the connection
};

const RequestCase REQUESTS[] = {
    {"HighBytes", bytes_from(4096, [](size_t i) { return static_cast<char>(0x80 + (i * 37 + 11) % 128); }), COMMANDS},
    {"EveryByteButZero", bytes_from(1020, [](size_t i) { return static_cast<char>(1 + i % 255); }), COMMANDS},
    {"ZeroBytesOnly", std::string(10240, '\0'), COMMANDS, false, true},
    {"ZeroByteFirst", std::string("\0open", 5), COMMANDS},
    {"ZeroByteAfterTheKeyword", std::string("status\0open\xff", 12), CLOSED},
    {"ZeroByteInTheRequestLine", std::string("GET /open\0 HTTP/1.1\r\n\r\n", 23), http("OK\n")},
    {"KeywordJustBeyondOneRead", std::string(10239, 'x') + "open", COMMANDS, false, true},
    {"KeywordAtTheEndOfOneRead", std::string(10235, 'x') + "open", "OK\n"},
    {"KeywordThen64KiB", "open" + std::string(65536, 'j'), "OK\n", false, true},
    {"Megabyte", std::string(1 << 20, 'm'), COMMANDS, false, true},
    {"NonUtf8Path", "GET /\xff\xfe\x80open HTTP/1.1\r\n\r\n", http("OK\n")},
    {"NonUtf8Plain", "\xc3\x28status\n", CLOSED},
    {"LongTokenWithoutSlash", "GET " + std::string(9000, 'a'), http(COMMANDS)},
    {"LongHeaderLine", "GET /status HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n", http(CLOSED)},
    {"PostThenBlanksOnly", "POST" + std::string(10000, ' '), COMMANDS},
    {"HalfOpenAfterTheRequest", "status", CLOSED, true},
    {"HalfOpenWithoutARequest", "", "", true},
};

// Sends what the connection takes without waiting (the daemon reads only
// once), half-closes if asked, then reads until the daemon closes.
Reply send_and_read(int port, const RequestCase& c) {
    Reply r;
    double start = t::now();
    int s = t::connect_tcp(port, 5.0);
    if (s < 0) return r;
    r.connected = true;
    size_t sent = 0;
    double end = start + 10.0;
    while (sent < c.request.size() && t::now() < end) {
        ssize_t n = send(s, c.request.data() + sent, c.request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN) break;  // the daemon answered and closed
        else break;                                 // full: the daemon reads no more
    }
    if (c.shut_write) shutdown(s, SHUT_WR);
    for (;;) {
        pollfd p{s, POLLIN, 0};
        double left = end - t::now();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            r.timed_out = true;
            break;
        }
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) r.data.append(buf, static_cast<size_t>(n));
        else if (n == 0) break;
        else if (errno != EINTR) {
            r.reset = true;
            break;
        }
    }
    close(s);
    r.seconds = t::now() - start;
    return r;
}

class BadInput : public DaemonTest {};

TEST_F(BadInput, RequestsGetTheirAnswerOrACleanCloseAndTheWorkerStays) {
    ASSERT_TRUE(start_daemon(rig, with_sim({"--no-ack"})));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    pid_t w = worker(rig);
    size_t bytes = 0;
    for (const RequestCase& c : REQUESTS) {
        SCOPED_TRACE(c.name);
        Reply r = send_and_read(rig.port, c);
        bytes += c.request.size();
        ASSERT_TRUE(r.connected);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.data, c.reply);
        if (!c.unread) {
            EXPECT_FALSE(r.reset) << "the connection was reset";
        }
        if (c.shut_write) {
            EXPECT_LT(r.seconds, slack(1.0)) << "a half-closed connection waited for more";
        }
        EXPECT_EQ(worker(rig), w);
    }
    figures("bad requests: " + std::to_string(std::size(REQUESTS)) + " kinds, " + std::to_string(bytes) +
            " bytes, each answered as documented; the worker stayed");
    ParsedLog log = parse_log(t::read_file(rig.log));
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(unknown_entry(log), "");
}

}  // namespace
