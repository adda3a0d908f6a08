// The Alpaca server with its connection table full, the table kept small
// (a limit of 128 open files: room for 64): clients trickling a header
// from one address or from 24, reconnecting whenever they are closed, and
// clients re-sending PUT connected to a service that never answers, leave
// room for every new client from a fresh address, which is answered within
// a second; one address holds no more than its cap; connecting asks the
// silent service one connection at a time, and the calls beyond the bound
// on waiting ones are answered 503 with Retry-After.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "alpaca_server.h"

namespace {

using namespace t;

const std::string name_request = get_request("/api/v1/dome/0/name");

// A thread of the test running body(stop) until the test ends it, also when
// the test fails on the way.
struct Background {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Background(std::function<void(const std::atomic<bool>&)> body)
        : thread([this, body] { body(stop); }) {}
    ~Background() {
        stop = true;
        thread.join();
    }
};

// A new client from address from: connected and answered 200 within a
// second (and the machine's allowance for lateness); else what it got.
std::string unanswered(const std::string& from, int port) {
    double start = now();
    int fd = connect_from(from, port, slack(1.0));
    if (fd < 0) return from + ": not connected; ";
    Raw r = talk(fd, name_request, slack(1.0));
    bool reset = closed_by_peer(fd);
    close(fd);
    if (r.status == 200) return "";
    return from + ": " + std::to_string(r.status) + (reset ? " closed" : "") + " after " +
           std::to_string(now() - start) + " s; ";
}

class Limits : public Server {
protected:
    void SetUp() override {
        Server::SetUp();
        if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit (util-linux)";
        alpaca.wrapper = {"/usr/bin/prlimit", "--nofile=128:128"};  // room for 64 connections
    }
};

// Connections that each send a header's start, then a byte a second, from
// `per` sockets on each of the addresses; each is opened again when the
// server closes it, until stop. Bounded by stop and by its sockets.
void trickle(int port, const std::vector<std::string>& addresses, int per, const std::atomic<bool>& stop) {
    struct Conn {
        std::string from;
        int fd = -1;
        bool started = false;
        double last = 0;
    };
    std::vector<Conn> conns;
    for (const std::string& a : addresses)
        for (int i = 0; i < per; i++) conns.push_back({a});
    const std::string start = "GET /api/v1/dome/0/name HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    std::vector<pollfd> fds(conns.size());
    while (!stop) {
        for (size_t i = 0; i < conns.size(); i++) {
            Conn& c = conns[i];
            if (c.fd < 0) {
                c.fd = connect_from(c.from, port);
                c.started = false;
            }
            fds[i] = {c.fd, static_cast<short>(c.started ? POLLIN : POLLIN | POLLOUT), 0};
        }
        poll(fds.data(), fds.size(), 100);
        double t = now();
        for (size_t i = 0; i < conns.size(); i++) {
            Conn& c = conns[i];
            if (c.fd < 0) continue;
            bool gone = fds[i].revents & (POLLERR | POLLHUP);
            if (fds[i].revents & POLLIN) {
                char buf[512];
                ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                gone = gone || n == 0 || (n < 0 && errno != EAGAIN);
            }
            if (!gone && !c.started && (fds[i].revents & POLLOUT)) {
                gone = send(c.fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size());
                c.started = true;
                c.last = t;
            } else if (!gone && c.started && t - c.last >= 1.0) {
                gone = send(c.fd, "a", 1, MSG_NOSIGNAL) != 1;
                c.last = t;
            }
            if (gone) {
                close(c.fd);
                c.fd = -1;
            }
        }
    }
    for (Conn& c : conns)
        if (c.fd >= 0) close(c.fd);
}

TEST_F(Limits, NewClientsAreAnsweredBesideTricklingOnes) {
    start_server({"--per-address", "8"});
    // One address beyond its cap: the longest held of its connections make
    // room, and it keeps no more than 8.
    std::vector<int> own;
    for (int i = 0; i < 20; i++) {
        int fd = connect_from("127.0.0.2", alpaca.http, 5.0);
        ASSERT_GE(fd, 0) << i;
        own.push_back(fd);
        ASSERT_EQ(send(fd, "GET / HTTP/1.1\r\nX-", 18, MSG_NOSIGNAL), 18);
    }
    EXPECT_TRUE(wait_for(
        [&] {
            for (int i = 0; i < 12; i++)
                if (!closed_by_peer(own[i])) return false;
            return true;
        },
        5.0));
    for (int i = 12; i < 20; i++) EXPECT_FALSE(closed_by_peer(own[i])) << i;
    for (int fd : own) close(fd);
    // 100 from one address, then 8 from each of 24 (192 for 64 places).
    std::vector<std::string> many;
    for (int i = 10; i < 34; i++) many.push_back("127.0.0." + std::to_string(i));
    const std::tuple<const char*, std::vector<std::string>, int> floods[] = {
        {"one address", {"127.0.0.3"}, 100},
        {"24 addresses", many, 8},
    };
    int fresh = 0;
    for (const auto& [what, addresses, per] : floods) {
        Background flood([&, &addresses = addresses, per = per](const std::atomic<bool>& stop) {
            trickle(alpaca.http, addresses, per, stop);
        });
        std::string failed;
        for (int k = 0; k < 30; k++) {
            failed += unanswered("127.0.1." + std::to_string(++fresh), alpaca.http);
            usleep(50000);  // a new client every 50 ms or so
        }
        EXPECT_EQ(failed, "") << what;
    }
}

// A stand-in for a service that accepts and never answers; it counts the
// connections it has open at once at most.
struct Silent {
    int port = unique_port();
    int listener = listen_on(port);
    std::atomic<int> most{0};
    std::atomic<int> accepted{0};
    ~Silent() {
        if (listener >= 0) close(listener);
    }
    void serve(const std::atomic<bool>& stop) {
        std::vector<int> open;
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Those its client has closed before this one came are over.
            std::erase_if(open, [](int o) {
                if (!closed_by_peer(o)) return false;
                close(o);
                return true;
            });
            open.push_back(fd);
            accepted++;
            most = std::max<int>(most, static_cast<int>(open.size()));
        }
        for (int fd : open) close(fd);
    }
};

// Clients re-sending PUT connected=true on 64 connections, each at once
// after its reply; counts the 503s with Retry-After among the replies.
void connect_again(int port, std::atomic<int>& busy, const std::atomic<bool>& stop) {
    const std::string put = put_request("/api/v1/dome/0/connected", "Connected=true");
    struct Conn {
        int fd = -1;
        std::string in;
    };
    std::vector<Conn> conns(64);
    std::vector<pollfd> fds(conns.size());
    while (!stop) {
        for (size_t i = 0; i < conns.size(); i++) {
            Conn& c = conns[i];
            if (c.fd < 0) {
                c.fd = connect_tcp(port, 1.0);
                c.in.clear();
                if (c.fd >= 0) send(c.fd, put.data(), put.size(), MSG_NOSIGNAL);
            }
            fds[i] = {c.fd, POLLIN, 0};
        }
        poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < conns.size(); i++) {
            Conn& c = conns[i];
            if (c.fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            if (n > 0) c.in.append(buf, static_cast<size_t>(n));
            Raw r = read_reply(c.fd, c.in, 0);
            if (r.status == 0) continue;
            if (r.status == 503 && r.head.find("\r\nRetry-After: 1") != std::string::npos) busy++;
            send(c.fd, put.data(), put.size(), MSG_NOSIGNAL);
        }
    }
    for (Conn& c : conns)
        if (c.fd >= 0) close(c.fd);
}

TEST_F(Limits, WaitingOnASilentServiceLocksNoOneOut) {
    Silent service;
    ASSERT_GE(service.listener, 0);
    Background accepting([&](const std::atomic<bool>& stop) { service.serve(stop); });
    no_service = service.port;
    start_server();
    std::atomic<int> busy{0};
    {
        Background connecting([&](const std::atomic<bool>& stop) { connect_again(alpaca.http, busy, stop); });
        // The table is full of PUT connected, more than may wait at once.
        ASSERT_TRUE(wait_for([&] { return busy > 0 && service.accepted > 0; }, 10.0));
        std::string failed;
        for (int k = 0; k < 20; k++) {
            failed += unanswered("127.0.2." + std::to_string(k + 1), alpaca.http);
            usleep(100000);  // one every 100 ms or so, over two of the service's time limits
        }
        EXPECT_EQ(failed, "");
        // Every waiting call came to one connection at a time to the service.
        EXPECT_EQ(service.most, 1);
    }
    // With the clients gone, once the calls under way have their answer,
    // connecting fails as it should: the service is silent.
    Reply r;
    EXPECT_TRUE(wait_for([&] { return (r = put("connect")).http != 503; }, 20.0));
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.body["ErrorNumber"], UNREACHABLE) << r.text;
}

}  // namespace
