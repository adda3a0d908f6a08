// Requests over real TCP connections to the daemon in service mode: the
// exact bytes of every answer, the two request forms and the token rules,
// curl as an HTTP client, echo, requests cut short, too long or holding a
// zero byte, clients that say nothing or vanish, and many at once.
//
// The simulator does not carry out open and close here (--no-ack), so the
// shutters stay closed and every status answer is "closed\n".
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/rig.h"

using namespace std::string_literals;
using namespace t;

namespace {

const std::string CLOSED = "closed\n";

class Requests : public DaemonTest {
protected:
    // ready: the plain status answer once the first poll is done
    void start(const std::vector<std::string>& args = {}, const std::string& ready = CLOSED) {
        RigStart how = with_sim({"--no-ack"});
        how.args = args;
        ASSERT_TRUE(start_daemon(rig, how));
        ASSERT_TRUE(wait_status(rig, ready, 10.0)) << log_text(rig);
    }
    int asked(const std::string& what) { return t::count(log_text(rig), "User asks to " + what); }
};

struct RequestCase {
    std::string request;
    std::string reply;
    std::string asks;  // "open", "close" or "" for no such log entry
};

// What each request gets, and which command it leaves pending.
const RequestCase REQUEST_TABLE[] = {
    // the HTTP form
    {"GET /open HTTP/1.1\r\nHost: a\r\n\r\n", http("OK\n"), "open"},
    {"GET /close HTTP/1.1\r\n\r\n", http("OK\n"), "close"},
    {"POST /status HTTP/1.1\r\n\r\n", http(CLOSED), ""},
    {"GET /status", http(CLOSED), ""},
    {"GET / HTTP/1.1\r\n\r\n", http(COMMANDS), ""},
    {"GET /nothing HTTP/1.1\r\n\r\n", http(COMMANDS), ""},
    // the plain form
    {"open\n", "OK\n", "open"},
    {"close", "OK\n", "close"},
    {"status\n", CLOSED, ""},
    {"hello\n", COMMANDS, ""},
    {"get /open", "OK\n", "open"},  // "GET" is case-sensitive
    {"post /status HTTP/1.1", CLOSED, ""},
    // finding the token
    {"GET status now", http(CLOSED), ""},      // no '/': the request up to the token's end
    {"GET open", http("OK\n"), "open"},
    {"GET now status", http(COMMANDS), ""},    // the text after the token is cut off
    {"GET\t\r /close", http("OK\n"), "close"}, // tab, CR and blank skipped
    {"GET\n/close", http("OK\n"), "close"},    // a line feed starts the token
    {"GET\n", http(COMMANDS), ""},             // the token is the line feed
    {"GET /status\r\nHost: a b", http(CLOSED), ""},  // the token ends at a blank only
    {"GET /st\tatus", http(COMMANDS), ""},
    {"GET /status\tHTTP/1.1", http(CLOSED), ""},
    {"GET a/b/status", http(CLOSED), ""},      // after the first '/'
    {"GET", COMMANDS, ""},                     // nothing after "GET": plain
    {"GET \r\t \r", COMMANDS, ""},
    {"xGET", COMMANDS, ""},
    {"POST", COMMANDS, ""},
    {"FORGET /close", http("OK\n"), "close"},  // "GET" inside a word
    {"xPOST /status", http(CLOSED), ""},
    {"POST /open HTTP/1.1\r\nX: GET /close", http("OK\n"), "close"},  // "GET" first
    {"GET\r\nPOST /open", http(COMMANDS), ""},  // the token after "GET" is LF "POST"
    {"POST \r\nGET", http(COMMANDS), ""},       // no token after "GET"; after "POST": LF "GET"
    {"open GET", "OK\n", "open"},               // no token after "GET" and no "POST": plain
    // deciding
    {"GET /close-reopen", http("OK\n"), "open"},  // "open" is tested first
    {"GET /statusclose", http("OK\n"), "close"},
    {"GET /Open", http(COMMANDS), ""},
    {"xxopenxx", "OK\n", "open"},
    // a zero byte ends the text
    {"status\0open"s, CLOSED, ""},
    {"\0open"s, COMMANDS, ""},
    {"GET /x\0/open"s, http(COMMANDS), ""},
    {"GET \0/open"s, COMMANDS, ""},
};

std::string printable(const std::string& s) { return ::testing::PrintToString(s); }

TEST_F(Requests, EachRequestGetsItsExactAnswer) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (auto& c : REQUEST_TABLE) {
        SCOPED_TRACE("request " + printable(c.request));
        int opens = asked("open"), closes = asked("close");
        EXPECT_EQ(t::request(rig.port, c.request), c.reply);
        EXPECT_EQ(asked("open"), opens + (c.asks == "open"));
        EXPECT_EQ(asked("close"), closes + (c.asks == "close"));
    }
    std::string log = log_text(rig);
    EXPECT_GE(t::count(log, "Got connection from 127.0.0.1\n"), static_cast<int>(std::size(REQUEST_TABLE)));
}

TEST_F(Requests, CurlGetsTheHttpAnswers) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct CurlCase {
        std::vector<std::string> args;
        std::string reply;
    };
    std::string url = "http://127.0.0.1:" + std::to_string(rig.port);
    const CurlCase cases[] = {
        {{url + "/status"}, http(CLOSED)},
        {{"-d", "", url + "/status"}, http(CLOSED)},  // POST
        {{url + "/"}, http(COMMANDS)},
        {{url + "/open"}, http("OK\n")},
        {{"-X", "POST", url + "/close"}, http("OK\n")},
    };
    for (auto& c : cases) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "10"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        t::Child curl = t::spawn(argv);
        std::string out = t::read_all(curl.out, 15.0);
        ASSERT_TRUE(t::wait_exit(curl, 5.0));
        EXPECT_EQ(t::exit_code(curl), 0) << t::read_all(curl.err, 0.1);
        EXPECT_EQ(out, c.reply);
    }
    std::string log = log_text(rig);
    EXPECT_EQ(t::count(log, "User asks to open\n"), 1);
    EXPECT_EQ(t::count(log, "User asks to close\n"), 1);
}

TEST_F(Requests, EchoSendsTheCommandTextFirst) {
    ASSERT_NO_FATAL_FAILURE(start({"-e"}, "status" + CLOSED));
    const RequestCase cases[] = {
        {"GET /status HTTP/1.1\r\n\r\n", http("status") + http(CLOSED), ""},
        {"GET / HTTP/1.1\r\n\r\n", http("") + http(COMMANDS), ""},
        {"GET status now", http("GET status") + http(CLOSED), ""},
        {"open\n", "open\nOK\n", "open"},
        {"GET /close HTTP/1.1\r\n\r\n", http("close") + http("OK\n"), "close"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE("request " + printable(c.request));
        EXPECT_EQ(t::request(rig.port, c.request), c.reply);
    }
}

// The header waits for its body (it is sent with more to follow), so a
// reply reaches the client as one segment.
TEST_F(Requests, HeaderAndBodyArriveInOneSegment) {
    if (t::under_emulator()) GTEST_SKIP() << "qemu-user does not convert TCP_INFO (its segment counts read 0)";
    ASSERT_NO_FATAL_FAILURE(start());
    int s = t::connect_tcp(rig.port);
    ASSERT_GE(s, 0);
    std::string req = "GET /status HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(s, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(t::read_all(s, 10.0), http(CLOSED));
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(info.tcpi_data_segs_in, 1u);
    close(s);
}

// The client sends its request, then more after a pause; the service has
// answered the first piece by then.
std::string request_in_pieces(int port, const std::string& first, const std::string& rest) {
    int s = t::connect_tcp(port);
    if (s < 0) return "<no connection>";
    send(s, first.data(), first.size(), MSG_NOSIGNAL);
    usleep(200 * 1000);
    send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string reply = t::read_all(s, 10.0);
    close(s);
    return reply;
}

TEST_F(Requests, OnlyTheFirstReadCounts) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(request_in_pieces(rig.port, "GE", "T /open HTTP/1.1\r\n\r\n"), COMMANDS);
    EXPECT_EQ(request_in_pieces(rig.port, "stat", "us\n"), COMMANDS);
    // 10239 bytes fit one read; what follows is never looked at
    std::string filler(10239, 'x');
    EXPECT_EQ(t::request(rig.port, filler + "GET /open"), COMMANDS);
    EXPECT_EQ(t::request(rig.port, filler.substr(4) + "open" + std::string(20000, 'y')), "OK\n");
    EXPECT_EQ(t::request(rig.port, "GET /" + filler.substr(11) + "status" + std::string(5000, ' ')),
              http(CLOSED));
    EXPECT_EQ(asked("open"), 1);
}

// A request longer than the one read, as a client sends a POST: its head
// first, the body after it (here once the reply has begun to arrive). The
// bytes the service never reads must not reset the connection: the client
// can send all of its request, then reads the whole reply and a normal end.
TEST_F(Requests, LongPostStillGetsItsReplyAndANormalEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("POST " + std::to_string(i + 1));
        int s = t::connect_tcp(rig.port);
        ASSERT_GE(s, 0);
        std::string head = "POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20000\r\n\r\n";
        ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        pollfd p{s, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no reply";
        usleep(50000);
        int send_error = 0;
        std::string body(1000, 'b');
        for (int k = 0; k < 20 && !send_error; k++, usleep(5000))
            if (send(s, body.data(), body.size(), MSG_NOSIGNAL) < 0) send_error = errno;
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        int read_error = n < 0 ? errno : 0;
        close(s);
        EXPECT_EQ(send_error, 0) << strerror(send_error);
        EXPECT_EQ(read_error, 0) << strerror(read_error);
        EXPECT_EQ(got, http("OK\n"));
    }
}

// After its reply a connection is ended within a fixed bound, however long
// the client goes on sending.
TEST_F(Requests, ClientSendingOnAfterTheReplyIsCutOff) {
    ASSERT_NO_FATAL_FAILURE(start());
    int s = t::connect_tcp(rig.port);
    ASSERT_GE(s, 0);
    std::string chunk(1000, 'z');
    ASSERT_EQ(send(s, "status\n", 7, MSG_NOSIGNAL), 7);
    double start = t::now();
    std::string got;
    bool cut = false;
    char buf[256];
    while (!cut && t::now() - start < 10.0) {  // a bounded stream, 1 kB every 10 ms
        if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) cut = true;
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN) cut = true;
        usleep(10000);
    }
    double after = t::now() - start;
    close(s);
    printf("[figures] client sending on after its reply: cut off %.2f s after the request\n", after);
    EXPECT_EQ(got, CLOSED);
    EXPECT_TRUE(cut) << "the service kept the connection for 10 s";
    EXPECT_LT(after, slack(4.0)) << "the connection outlived its bound (1 s after the reply)";
    EXPECT_EQ(t::request(rig.port, "status"), CLOSED);
}

// Reads from a connected socket until the service closes it; the time
// that took, and what came.
struct Closed {
    double after = -1;
    std::string got;
};
Closed wait_closed(int s, double timeout) {
    double start = t::now();
    Closed c;
    c.got = t::read_all(s, timeout);
    c.after = t::now() - start;
    return c;
}

TEST_F(Requests, SilentAndVanishingClients) {
    ASSERT_NO_FATAL_FAILURE(start());
    int silent = t::connect_tcp(rig.port);
    ASSERT_GE(silent, 0);
    Closed dropped;
    std::thread waiter([&] { dropped = wait_closed(silent, 10.0); });

    // meanwhile: clients that close at once, or reset, get nothing and
    // leave the service as it was
    for (int i = 0; i < 5; i++) {
        int s = t::connect_tcp(rig.port);
        ASSERT_GE(s, 0);
        if (i % 2) {
            linger hard{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(s);
    }
    EXPECT_EQ(t::request(rig.port, "status"), CLOSED);

    waiter.join();
    close(silent);
    EXPECT_EQ(dropped.got, "");
    EXPECT_GE(dropped.after, 4.9);
    EXPECT_LE(dropped.after, 5.0 + slack(1.5));
    // the listener logs each connection; the handlers log nothing
    std::string log = log_text(rig);
    EXPECT_GE(t::count(log, "Got connection from 127.0.0.1\n"), 7);
    EXPECT_EQ(t::count(log, "User asks"), 0) << log;
    EXPECT_EQ(t::count(log, "can't send"), 0) << log;
}

// A client that sends its request and closes at once: the answers go to a
// connection the client has given up (the peer answers them with a reset).
// With --echo there are several writes, so the later ones meet a reset
// connection; none of it may end the worker.
TEST_F(Requests, AnswersToVanishedClientsDoNotEndTheWorker) {
    ASSERT_NO_FATAL_FAILURE(start({"-e"}, "status" + CLOSED));
    pid_t worker = t::worker_of(rig.svc);
    ASSERT_GT(worker, 0);
    const int before = t::count(log_text(rig), "Got connection from");
    for (int i = 0; i < 40; i++) {
        int s = t::connect_tcp(rig.port);
        ASSERT_GE(s, 0);
        std::string req = i % 2 ? "GET /status HTTP/1.1\r\n\r\n" : "GET / HTTP/1.1\r\n\r\n";
        send(s, req.data(), req.size(), MSG_NOSIGNAL);
        close(s);
    }
    // every one taken, then half a second for their answers to meet the resets
    EXPECT_TRUE(wait_log(rig, "Got connection from", before + 40, 10.0)) << log_text(rig);
    usleep(500 * 1000);
    EXPECT_EQ(t::request(rig.port, "status"), "status" + CLOSED);
    EXPECT_TRUE(t::alive(worker));
    EXPECT_EQ(t::count(log_text(rig), "died"), 0) << log_text(rig);
}

TEST_F(Requests, ManyClientsAtOnceAreAllAnswered) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int clients = 100;
    std::atomic<int> right{0};
    std::vector<std::string> wrong(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] {
            bool plain = i % 2;
            std::string reply = t::request(rig.port, plain ? "status\n" : "GET /status HTTP/1.1\r\n\r\n", 20.0);
            if (reply == (plain ? CLOSED : http(CLOSED))) right++;
            else wrong[i] = reply;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(right, clients);
    for (int i = 0; i < clients; i++)
        if (!wrong[i].empty()) ADD_FAILURE() << "client " << i << " got " << printable(wrong[i]);
    EXPECT_GE(t::count(log_text(rig), "Got connection from 127.0.0.1\n"), clients);
}

// Readiness waits take any descriptor number: with more than a thousand
// clients holding their connections, the next ones get descriptors above
// 1023 in the worker and are still served; the silent ones are all dropped.
TEST_F(Requests, DescriptorsAbove1023AreServed) {
    const int holders = 1100;
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 2 * holders) GTEST_SKIP() << "descriptor limit " << files.rlim_max;
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2 * holders);  // the daemon inherits it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_NO_FATAL_FAILURE(start());

    // connect no faster than the listener accepts: a full accept queue
    // drops the handshake, and its retry a second later would let the
    // first silent handlers time out before the last connection is made
    std::vector<int> silent;
    const std::string accepted = "Got connection from 127.0.0.1\n";
    int before = t::count(log_text(rig), accepted);
    for (int i = 0; i < holders; i++) {
        if (i % 10 == 0) {
            ASSERT_TRUE(wait_log(rig, accepted, before + i - 10, 5.0)) << "connection " << i;
        }
        int s = t::connect_tcp(rig.port);
        ASSERT_GE(s, 0) << "connection " << i;
        silent.push_back(s);
    }
    double last_connected = t::now();
    ASSERT_TRUE(wait_log(rig, accepted, before + holders, 5.0));
    pid_t worker = t::worker_of(rig.svc);
    auto fds = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd"),
                             std::filesystem::directory_iterator{});
    EXPECT_GT(fds, 1024);
    EXPECT_EQ(t::request(rig.port, "status"), CLOSED);
    EXPECT_EQ(t::request(rig.port, "GET /status HTTP/1.1\r\n\r\n"), http(CLOSED));

    int dropped = 0;
    for (int s : silent) {
        double left = last_connected + 8.0 - t::now();
        // nothing came, and the end of the stream is there
        char byte;
        if (t::read_all(s, std::max(left, 0.0)).empty() && recv(s, &byte, 1, MSG_DONTWAIT) == 0) dropped++;
        close(s);
    }
    EXPECT_EQ(dropped, holders);
}

// VmSize of a process in bytes, from /proc.
size_t address_space(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    size_t kib = 0;
    while (status >> key)
        if (key == "VmSize:" && status >> kib) break;
    return kib * 1024;
}

// A connection whose handler thread cannot be started is closed at once,
// and the listener goes on. The worker's address space is capped just
// above its size, so that no new thread stack fits. Sanitizers reserve
// their shadow memory in the address space and cannot live with the cap.
TEST_F(Requests, ConnectionWithoutHandlerThreadIsClosedAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address space cap and sanitizer shadow memory do not mix";
#endif
    if (t::under_emulator())
        GTEST_SKIP() << "under qemu-user the worker's address space is the emulator's, which the cap does not fit";
    ASSERT_TRUE(start_daemon(rig, with_sim({"--no-ack"})));
    // no request before the cap: a handler that ran would leave its stack
    // in the thread library's cache for the next one
    ASSERT_TRUE(wait_log(rig, "server(): getpid", 1, 10.0));
    ASSERT_TRUE(t::wait_record(rig.sim, "TX", "SHUTTERS?0,0,0,0,0\r\n", 5.0));
    pid_t worker = t::worker_of(rig.svc);
    ASSERT_GT(worker, 0);
    rlimit cap{address_space(worker) + 16 * 1024, RLIM_INFINITY};
    ASSERT_EQ(prlimit(worker, RLIMIT_AS, &cap, nullptr), 0);

    double asked = t::now();
    EXPECT_EQ(t::request(rig.port, "status", 5.0), "");
    EXPECT_LT(t::now() - asked, slack(1.0));  // closed, not left to time out
    EXPECT_TRUE(wait_log(rig, "server(): pthread_create() failed", 1, 2.0)) << log_text(rig);

    rlimit open_ended{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(worker, RLIMIT_AS, &open_ended, nullptr), 0);
    EXPECT_EQ(t::request(rig.port, "status"), CLOSED);
    EXPECT_EQ(t::worker_of(rig.svc), worker);
}

}  // namespace
