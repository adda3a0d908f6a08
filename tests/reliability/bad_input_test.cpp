// Bad input on every edge: command lines with huge, empty and non-UTF-8
// arguments, in the foreground and in service mode; requests of binary
// junk, zero bytes, 10 KiB and far more, half-open connections. Each gets
// its documented answer or a clean close, and the process stays up.
// (Garbage and bytes beyond the reader's buffer from the serial line are
// the device faults of device_faults_test.cpp.)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "harness.h"

using namespace rel;

namespace {

const std::string CLOSED = "closed\n";
const size_t MAX_ARG = 131071;  // the kernel takes no longer single argument (MAX_ARG_STRLEN)

void figures(const std::string& line) { printf("[figures] %s\n", line.c_str()); }

std::string huge_path() { return "/tmp/" + std::string(MAX_ARG - 5, 'x'); }

// ---- command lines that end the process in the foreground ----

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;  // texts expected in standard output / error
};

std::vector<std::string> megabyte_of_arguments() {  // 8 x 128 KiB
    return std::vector<std::string>(8, std::string(MAX_ARG, 'a'));
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

const std::string LISTING = "Usage: shutterd [args]";
const ExitCase EXIT_CASES[] = {
    {"HugeDevicePath", {"-t", "-d", huge_path()}, 255, "", "Can't use port"},
    {"EmptyDevicePath", {"-t", "-d", ""}, 255, "", "Can't use port"},
    {"NonUtf8DevicePath", {"-t", "-d", "/tmp/\xff\xfe\x80"}, 255, "", "Can't use port"},
    {"NonUtf8LongOption", {"--\xff\xfe"}, 255, LISTING, "unrecognized option"},
    {"NonUtf8ShortOption", {"-\xff"}, 255, LISTING, "invalid option"},
    {"HugeUnknownOption", {"--" + std::string(MAX_ARG - 2, 'z')}, 255, LISTING, "unrecognized option"},
    {"MissingValue", {"-p"}, 255, "--port=arg", "requires an argument"},
    {"EmptyArgumentsAndHelp", {"", "", "-h"}, 255, LISTING, ""},
    {"MegabyteCommandLineAndHelp", with(megabyte_of_arguments(), {"-h"}), 255, LISTING, ""},
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public ::testing::TestWithParam<ExitCase> {};

INSTANTIATE_TEST_SUITE_P(BadInput, BadCommandLine, ::testing::ValuesIn(EXIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BadCommandLine, EndsWithItsStatusAndMessage) {
    const ExitCase& c = GetParam();
    t::Child p = t::spawn(with({SHUTTERD_BIN}, c.args));
    std::string err;  // read alongside: a 128 KiB complaint fills the pipe
    std::thread err_reader([&] { err = t::read_all(p.err, 10.0); });
    std::string out = t::read_all(p.out, 10.0);
    err_reader.join();
    ASSERT_TRUE(t::wait_exit(p, 10.0));
    EXPECT_EQ(t::exit_code(p), c.code) << err;
    EXPECT_NE(out.find(c.out), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(err.find(c.err), std::string::npos) << err.substr(0, 300);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

// ---- command lines in service mode ----

// serves: the port answers; stays: the worker runs on (and is not
// replaced); restarts: each worker ends at once and the supervisor starts
// the next one a second later.
enum Outcome { serves, stays, restarts };

// The bad port or device is given as the only -p or -d: a repeated option
// keeps only its last copy and drops the earlier one unfreed, which the
// leak checker of a sanitizer build reports when a worker then exits.
struct ServiceCase {
    const char* name;
    std::vector<std::string> args;  // after -p -l -d: a later -l wins
    std::optional<std::string> port;  // given as -p when set
    std::string device;               // given as -d when not empty
    Outcome outcome;
    std::string started_err;        // text the started process prints before the detach
};

const ServiceCase SERVICE_CASES[] = {
    {"HugeLogPath", {"-l", huge_path()}, std::nullopt, "", serves, "Can't open log file"},
    {"EmptyLogPath", {"-l", ""}, std::nullopt, "", serves, "Can't open log file"},
    {"MegabyteOfIgnoredArguments", megabyte_of_arguments(), std::nullopt, "", serves, ""},
    {"HugePort", {}, std::string(MAX_ARG, '9'), "", restarts, ""},
    {"EmptyPort", {}, "", "", stays, ""},  // the lookup takes "" as port 0: the kernel picks one
    {"NonUtf8Port", {}, "\xff\xfe", "", restarts, ""},
    {"HugeDevicePath", {}, std::nullopt, huge_path(), restarts, ""},
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class BadServiceCommandLine : public DaemonTest, public ::testing::WithParamInterface<ServiceCase> {};
class BadInput : public DaemonTest {};

INSTANTIATE_TEST_SUITE_P(BadInput, BadServiceCommandLine, ::testing::ValuesIn(SERVICE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BadServiceCommandLine, DetachesAndStaysUp) {
    const ServiceCase& c = GetParam();
    RigStart how = with_sim({"--no-ack"});
    how.args = c.args;
    how.port_text = c.port;
    how.device = c.device;
    ASSERT_TRUE(start_daemon(d, how)) << d.svc.started_err;
    EXPECT_NE(d.svc.started_err.find(c.started_err), std::string::npos) << d.svc.started_err;
    auto workers_started = [&] { return t::count(t::read_file(d.log), "create child with PID"); };
    switch (c.outcome) {
        case serves: EXPECT_TRUE(wait_status(d.port, CLOSED, 10.0)); break;
        case stays: {
            pid_t w = worker(d);
            sleep(3);
            EXPECT_EQ(worker(d), w);
            EXPECT_EQ(workers_started(), 1);
            break;
        }
        case restarts:
            EXPECT_TRUE(t::wait_for([&] { return workers_started() >= 3; }, 6.0));
            EXPECT_FALSE(t::port_open(d.port));
            break;
    }
    EXPECT_TRUE(t::alive(d.svc.supervisor));
}

TEST_F(BadInput, NonUtf8LogPathIsUsedAsItIs) {
    RigStart how = with_sim({"--no-ack"});
    std::string name = d.dir.path + "/\xff\xfe\x80.log";
    how.args = {"-l", name};
    ASSERT_TRUE(start_daemon(d, how));
    EXPECT_TRUE(wait_status(d.port, CLOSED, 10.0));
    EXPECT_NE(t::read_file(name).find("Got connection from 127.0.0.1"), std::string::npos);
}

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

TEST_F(BadInput, RequestsGetTheirAnswerOrACleanCloseAndTheWorkerStays) {
    ASSERT_TRUE(start_daemon(d, with_sim({"--no-ack"})));
    ASSERT_TRUE(wait_status(d.port, CLOSED, 10.0));
    pid_t w = worker(d);
    size_t bytes = 0;
    for (const RequestCase& c : REQUESTS) {
        SCOPED_TRACE(c.name);
        Reply r = send_and_read(d.port, c);
        bytes += c.request.size();
        ASSERT_TRUE(r.connected);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.data, c.reply);
        if (!c.unread) {
            EXPECT_FALSE(r.reset) << "the connection was reset";
        }
        if (c.shut_write) {
            EXPECT_LT(r.seconds, 1.0) << "a half-closed connection waited for more";
        }
        EXPECT_EQ(worker(d), w);
    }
    figures("bad requests: " + std::to_string(std::size(REQUESTS)) + " kinds, " + std::to_string(bytes) +
            " bytes, each answered as documented; the worker stayed");
    ParsedLog log = parse_log(t::read_file(d.log));
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(unknown_entry(log), "");
}

}  // namespace
