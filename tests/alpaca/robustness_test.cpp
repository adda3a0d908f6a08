// The Alpaca server against clients that misbehave, through an HTTP client
// of the test's own on raw sockets: connections held idle or fed a byte at
// a time lock no one out, many pollers at once are all answered, what one
// request may send is bounded and each refusal says why, texts that are not
// UTF-8 still get Alpaca replies, SIGHUP is ignored; and commands are
// answered at once and carried out off the HTTP threads, the newest one
// winning, even while the service's worker is stopped.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "alpaca_server.h"

namespace {

using namespace t;

const std::string shutterstatus = get_request("/api/v1/dome/0/shutterstatus");

TEST_F(Server, HeldConnectionsLockNoOneOut) {
    start_service();
    start_server({"--per-address", "1000"});  // all of them come from 127.0.0.1
    connect();
    std::vector<int> idle, slow;
    // 200 kept alive after a call, 64 that have sent part of a header.
    for (int i = 0; i < 200; i++) {
        int fd = connect_tcp(alpaca.http);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
        ASSERT_EQ(talk(fd, shutterstatus).status, 200) << i;
    }
    for (int i = 0; i < 64; i++) {
        int fd = connect_tcp(alpaca.http);
        ASSERT_GE(fd, 0) << i;
        slow.push_back(fd);
        ASSERT_EQ(send(fd, "GET /api/v1/dome/0/shutterstatus HTTP/1.1\r\nX-", 46, MSG_NOSIGNAL), 46);
    }
    for (int round = 0; round < 3; round++) {
        for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL);  // a header byte now and then
        Raw r = once(alpaca.http, shutterstatus);
        EXPECT_EQ(r.status, 200) << round;
        EXPECT_NE(r.body.find("\"Value\":1"), std::string::npos) << r.body;
        usleep(300000);
    }
    // 256 pollers at once beside them: every one answered, every time.
    std::atomic<int> answered{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 256; i++)
        pollers.emplace_back([&] {
            int fd = connect_tcp(alpaca.http, 10.0);
            for (int k = 0; fd >= 0 && k < 3; k++)
                if (talk(fd, shutterstatus, 10.0).status == 200) answered++;
            if (fd >= 0) close(fd);
        });
    for (auto& p : pollers) p.join();
    EXPECT_EQ(answered, 256 * 3);
    // The slow ones are ended once their request has taken too long, with a 408.
    EXPECT_TRUE(wait_for([&] { return closed_by_peer(slow.front()); }, 20.0));
    for (int fd : slow) close(fd);
    for (int fd : idle) close(fd);
    EXPECT_EQ(once(alpaca.http, shutterstatus).status, 200);
}

// With room for fewer connections than are held (a low limit on open
// files), the ones idle longest, then the slowest to send, make room, and
// a new client is still answered.
TEST_F(Server, BeyondItsConnectionsTheLongestHeldMakeRoom) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit (util-linux)";
    alpaca.wrapper = {"/usr/bin/prlimit", "--nofile=128:128"};  // room for 64
    start_server();
    std::vector<int> idle;
    for (int i = 0; i < 100; i++) {
        int fd = connect_tcp(alpaca.http);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
        ASSERT_EQ(talk(fd, get_request("/api/v1/dome/0/name")).status, 200) << i;
    }
    EXPECT_TRUE(closed_by_peer(idle.front()));
    EXPECT_EQ(talk(idle.back(), get_request("/api/v1/dome/0/name")).status, 200);
    EXPECT_EQ(once(alpaca.http, get_request("/api/v1/dome/0/name")).status, 200);
    std::vector<int> slow;
    for (int i = 0; i < 100; i++) {
        int fd = connect_tcp(alpaca.http);
        ASSERT_GE(fd, 0) << i;
        slow.push_back(fd);
        ASSERT_EQ(send(fd, "GET / HTTP/1.1\r\nX-", 18, MSG_NOSIGNAL), 18);
        usleep(2000);
    }
    EXPECT_EQ(once(alpaca.http, get_request("/api/v1/dome/0/name")).status, 200);
    EXPECT_TRUE(wait_for([&] { return closed_by_peer(idle.back()); }, 5.0));  // idle ones went first
    EXPECT_TRUE(closed_by_peer(slow.front()));
    EXPECT_FALSE(closed_by_peer(slow.back()));
    for (int fd : idle) close(fd);
    for (int fd : slow) close(fd);
}

TEST_F(Server, WhatOneRequestMaySendIsBounded) {
    start_server();
    struct Case {
        std::string what, bytes;
        int status;
        const char* reason;  // in the body
    };
    const std::string path = "/api/v1/dome/0/connected";
    std::string headers;
    for (int i = 0; i < 100; i++) headers += "X-" + std::to_string(i) + ": 1\r\n";
    const Case cases[] = {
        {"a body of 5000 bytes", put_request(path, "Connected=false&x=" + std::string(4982, 'a')), 413, "4096"},
        {"a body announced at 400 MiB", "PUT " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 419430400\r\n\r\n", 413, "4096"},
        {"a header line of 10000 bytes", "GET " + path + " HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
         431, "8192"},
        {"100 header lines", "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n", 431, "64 header lines"},
        {"a chunked body of 5000 bytes",
         "PUT " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
             std::string(5000, 'a') + "\r\n0\r\n\r\n",
         413, "4096"},
        {"no HTTP", "hello\r\n\r\n", 400, "request line"},
        {"a header without a colon", "GET " + path + " HTTP/1.1\r\nHost: t\r\nnonsense\r\n\r\n", 400, "nonsense"},
        {"a Content-Length that is no number", "PUT " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: many\r\n\r\n", 400,
         "many"},
        // A PUT without Content-Length has an empty body.
        {"a PUT without Content-Length", "PUT " + path + " HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Connected is missing"},
        {"POST to a member", "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, "POST"},
        {"DELETE on the setup page", "DELETE /setup HTTP/1.1\r\nHost: t\r\n\r\n", 405, "DELETE"},
        {"GET of a dome it does not have", get_request("/api/v1/dome/3/name"), 400, "number '3'"},
    };
    for (const Case& c : cases) {
        Raw r = once(alpaca.http, c.bytes);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.head;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
        EXPECT_EQ(r.body.find("PUT needs"), std::string::npos) << c.what << ": " << r.body;
    }
    // An Expect: 100-continue for a body in bounds is told to go on.
    int fd = connect_tcp(alpaca.http);
    ASSERT_GE(fd, 0);
    Raw r = talk(fd, "PUT /api/v1/dome/0/disconnect HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(r.status, 100) << r.head;
    r = talk(fd, "x=1");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.body.find("\"ErrorNumber\":0"), std::string::npos) << r.body;
    close(fd);
    // The server is still there and answers in full.
    EXPECT_EQ(get("interfaceversion").body["Value"], 3);
}

// HTTP/1.0 closes after the reply unless asked to keep alive; HTTP/1.1
// keeps alive unless asked to close; requests sent at once are answered
// in order.
TEST_F(Server, ConnectionsEndAsTheClientAsks) {
    start_server();
    const std::string name = "/api/v1/dome/0/name";
    const std::tuple<const char*, std::string, bool> cases[] = {
        {"HTTP/1.0", "GET " + name + " HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 keep-alive", "GET " + name + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1", "GET " + name + " HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"HTTP/1.1 close", "GET " + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
    };
    for (const auto& [what, request, closes] : cases) {
        int fd = connect_tcp(alpaca.http);
        ASSERT_GE(fd, 0);
        Raw r = talk(fd, request);
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_NE(r.head.find(closes ? "Connection: close" : "Connection: keep-alive"), std::string::npos)
            << what << ": " << r.head;
        // a close is waited for; a connection kept is watched for half a second
        EXPECT_EQ(wait_for([&] { return closed_by_peer(fd); }, closes ? 5.0 : 0.5), closes) << what;
        close(fd);
    }
    int fd = connect_tcp(alpaca.http);
    ASSERT_GE(fd, 0);
    std::string both = get_request(name + "?ClientTransactionID=5") + get_request(name + "?ClientTransactionID=6");
    ASSERT_EQ(send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
    std::string replies;
    for (double end = now() + 5.0; now() < end && count(replies, "HTTP/1.1 200") < 2;) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&p, 1, 100) == 1 ? recv(fd, buf, sizeof buf, 0) : 0;
        if (n > 0) replies.append(buf, static_cast<size_t>(n));
    }
    size_t five = replies.find("\"ClientTransactionID\":5"), six = replies.find("\"ClientTransactionID\":6");
    EXPECT_NE(six, std::string::npos) << replies;
    EXPECT_LT(five, six) << replies;
    close(fd);
}

TEST_F(Server, TextsThatAreNotUtf8GetAlpacaReplies) {
    start_service();
    start_server({"-n", "dome \xff\xfe"});
    connect();
    Reply r = put("action", "Action=%FF%C3&Parameters=");
    EXPECT_EQ(r.http, 200) << r.text;
    EXPECT_EQ(r.body["ErrorNumber"], ACTION_NOT_IMPLEMENTED) << r.text;
    r = get("name");
    EXPECT_EQ(r.http, 200) << r.text;
    EXPECT_EQ(r.body["Value"], "dome \xEF\xBF\xBD\xEF\xBF\xBD") << r.text;
    r = call(*client, "GET", "/management/v1/configureddevices");
    EXPECT_EQ(r.http, 200) << r.text;
    EXPECT_TRUE(r.body["Value"][0]["UniqueID"].is_string()) << r.text;
    // SIGHUP, as a closed terminal sends it, leaves the server running.
    kill(alpaca.proc.pid, SIGHUP);
    usleep(200000);  // a window in which an end would show
    EXPECT_EQ(get("connected").body["Value"], true);
}

// With the service's worker stopped, commands still answer at once; they
// are carried out once it goes on, the newest of them last.
TEST_F(Server, CommandsAnswerAtOnceAndTheNewestWins) {
    workers_end = true;
    start_service(with_sim({"--move-time=2"}));
    start_server();
    connect();
    pid_t w = worker(rig);
    ASSERT_GT(w, 0);
    ASSERT_EQ(kill(w, SIGSTOP), 0);
    const char* order[] = {"openshutter", "closeshutter", "openshutter", "closeshutter", "openshutter"};
    double start = now();
    std::vector<std::thread> callers;
    std::atomic<int> taken{0};
    for (const char* member : order) {
        callers.emplace_back([&, member] {
            auto c = alpaca_client(alpaca.http);
            if (dome(*c, "PUT", member).body["ErrorNumber"] == 0) taken++;
        });
        callers.back().join();  // one after another, so the order is known
    }
    double took = now() - start;
    EXPECT_EQ(taken, 5);
    EXPECT_LT(took, 2.5) << "five commands took " << took << " s: they waited on the service";
    EXPECT_EQ(status(), OPENING);
    ASSERT_EQ(kill(w, SIGCONT), 0);
    std::vector<int> seen = statuses_until(OPEN, 30.0);
    EXPECT_EQ(seen.back(), OPEN) << text_of(seen);
    EXPECT_EQ(request(rig.port, "status\n"), "opened\n");
}

}  // namespace
