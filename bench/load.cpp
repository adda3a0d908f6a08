#include "load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the segment counts
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "clock.h"

namespace {

constexpr int64_t request_timeout_ns = 10'000'000'000;
// TCP resends nothing before its shortest timer (200 ms for data, 1 s for a
// SYN): a faster request needs no look at its counters.
constexpr int64_t resend_possible_ns = 150'000'000;
constexpr int64_t expire_every_ns = 100'000'000;
constexpr size_t reply_room = 1024;

// One client of a load run: the connection it has in flight.
struct Client {
    int fd = -1;
    int64_t start_ns = 0;
    bool sent = false;
    size_t got = 0;  // reply bytes read so far (more than reply_room: wrong anyway)
    char reply[reply_room];
};

// One thread's share of a load run: its clients, its epoll set, its records.
// The client's steps cost one epoll_ctl per request: the connection is
// watched edge-triggered for writable (connected) and readable at once.
struct Loop {
    int epfd = -1;
    std::vector<Client> clients;
    const std::string* request;
    const std::string* expected;
    sockaddr_in addr;
    int64_t window_end = 0;
    LoadRun run;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Starts a non-blocking connect; returns the socket (connected or in
// progress) or -1.
int connect_nonblocking(const sockaddr_in& addr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

void start(Loop& loop, int index);

void finish(Loop& loop, int index, bool ok) {
    Client& c = loop.clients[index];
    const int64_t end = wall_ns();
    if (ok) {
        loop.run.done.push_back({c.start_ns, end});
        // On loopback nothing is lost but what a full listen queue drops
        // (a SYN, or the handshake's last ACK); TCP resent it after 1 s.
        tcp_info info{};
        socklen_t len = sizeof info;
        if (end - c.start_ns > resend_possible_ns &&
            getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_total_retrans > 0)
            loop.run.retransmitted++;
    } else {
        loop.run.failed++;
        if (loop.run.bad_reply.empty() && c.got > 0) loop.run.bad_reply.assign(c.reply, std::min(c.got, reply_room));
    }
    close(c.fd);
    c.fd = -1;
    c.sent = false;
    c.got = 0;
    if (end < loop.window_end) start(loop, index);
}

void start(Loop& loop, int index) {
    Client& c = loop.clients[index];
    c.start_ns = wall_ns();
    c.fd = connect_nonblocking(loop.addr);
    if (c.fd < 0) {
        loop.run.failed++;
        return;  // retried on the next turn of the loop
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u32 = index;
    epoll_ctl(loop.epfd, EPOLL_CTL_ADD, c.fd, &ev);
}

// The connection is writable: the connect finished; send.
void send_request(Loop& loop, int index) {
    Client& c = loop.clients[index];
    const std::string& request = *loop.request;
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        finish(loop, index, false);
        return;
    }
    c.sent = true;
}

// Reads what has arrived; at the service's close, checks the reply.
void read_reply(Loop& loop, int index) {
    Client& c = loop.clients[index];
    for (;;) {
        char* room = c.got < reply_room ? c.reply + c.got : c.reply;
        ssize_t n = read(c.fd, room, c.got < reply_room ? reply_room - c.got : reply_room);
        if (n > 0) {
            c.got += size_t(n);
        } else if (n == 0) {
            const std::string& want = *loop.expected;
            finish(loop, index, c.got == want.size() && memcmp(c.reply, want.data(), c.got) == 0);
            return;
        } else {
            if (errno != EAGAIN) finish(loop, index, false);
            return;
        }
    }
}

void handle(Loop& loop, const epoll_event& ev) {
    const int index = int(ev.data.u32);
    if (!loop.clients[index].sent) {
        // Readable or hung up before the request went out: refused or reset.
        if (ev.events & (EPOLLERR | EPOLLHUP | EPOLLIN | EPOLLRDHUP)) {
            finish(loop, index, false);
            return;
        }
        send_request(loop, index);
        return;  // the reply comes with a later edge
    }
    read_reply(loop, index);
}

void expire_stale(Loop& loop, int64_t now) {
    for (size_t i = 0; i < loop.clients.size(); i++)
        if (loop.clients[i].fd >= 0 && now - loop.clients[i].start_ns > request_timeout_ns) finish(loop, i, false);
}

// Runs one thread's clients until the window has closed and none is in
// flight. A client starts its next request as soon as one ends.
void drive(Loop& loop) {
    const int count = int(loop.clients.size());
    std::vector<epoll_event> events(count);
    int64_t next_expiry = wall_ns() + expire_every_ns;
    for (int i = 0; i < count; i++) start(loop, i);
    for (;;) {
        int64_t now = wall_ns();
        int in_flight = 0;
        for (int i = 0; i < count; i++) {
            if (loop.clients[i].fd < 0 && now < loop.window_end) start(loop, i);  // a connect that failed
            if (loop.clients[i].fd >= 0) in_flight++;
        }
        if (in_flight == 0 && now >= loop.window_end) break;
        int n = epoll_wait(loop.epfd, events.data(), count, 5);
        for (int k = 0; k < n; k++) handle(loop, events[k]);
        if ((now = wall_ns()) >= next_expiry) {
            expire_stale(loop, now);
            next_expiry = now + expire_every_ns;
        }
    }
}

}  // namespace

LoadRun run_load(int port, const std::string& request, const std::string& expected, int clients, int threads,
                 double seconds) {
    threads = std::clamp(threads, 1, clients);
    std::vector<Loop> loops(threads);
    LoadRun result;
    result.begin_ns = wall_ns();
    result.end_ns = result.begin_ns + int64_t(seconds * 1e9);
    for (int t = 0; t < threads; t++) {
        Loop& loop = loops[t];
        loop.epfd = epoll_create1(EPOLL_CLOEXEC);
        result.setup_failed = result.setup_failed || loop.epfd < 0;
        loop.clients.resize(clients / threads + (t < clients % threads ? 1 : 0));
        loop.request = &request;
        loop.expected = &expected;
        loop.addr = loopback(port);
        loop.window_end = result.end_ns;
        loop.run.done.reserve(size_t(200000 * seconds) / threads);
    }
    if (!result.setup_failed) {
        std::vector<std::thread> workers;
        for (Loop& loop : loops) workers.emplace_back(drive, std::ref(loop));
        for (std::thread& w : workers) w.join();
    }
    for (Loop& loop : loops) {
        if (loop.epfd >= 0) close(loop.epfd);
        result.done.insert(result.done.end(), loop.run.done.begin(), loop.run.done.end());
        result.failed += loop.run.failed;
        result.retransmitted += loop.run.retransmitted;
        if (result.bad_reply.empty()) result.bad_reply = loop.run.bad_reply;
    }
    return result;
}

IdleHold hold_idle(int port, int n, double timeout, const std::function<int()>& accepted, int max_unaccepted) {
    IdleHold hold;
    const sockaddr_in addr = loopback(port);
    const int64_t deadline = wall_ns() + int64_t(timeout * 1e9);
    std::vector<pollfd> pending;  // connects not yet completed
    int opened = 0;
    while ((opened < n || !pending.empty()) && wall_ns() < deadline) {
        for (int room = max_unaccepted - (opened - accepted()); room > 0 && opened < n; room--, opened++) {
            int fd = connect_nonblocking(addr);
            if (fd < 0)
                hold.failed++;
            else
                pending.push_back({fd, POLLOUT, 0});
        }
        if (poll(pending.data(), pending.size(), pending.empty() ? 0 : 1) <= 0) {
            usleep(100);
            continue;
        }
        std::vector<pollfd> still;
        for (const pollfd& p : pending) {
            if (p.revents == 0) {
                still.push_back(p);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0 && !(p.revents & (POLLERR | POLLHUP))) {
                hold.fds.push_back(p.fd);
            } else {
                close(p.fd);
                hold.failed++;
            }
        }
        pending.swap(still);
    }
    for (const pollfd& p : pending) close(p.fd);
    hold.failed += pending.size() + (n - opened);
    return hold;
}

int closed_by_peer(const IdleHold& hold) {
    std::vector<pollfd> fds;
    for (int fd : hold.fds) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
    poll(fds.data(), fds.size(), 0);
    int closed = 0;
    for (const pollfd& p : fds)
        if (p.revents) closed++;
    return closed;
}

void release(IdleHold& hold) {
    for (int fd : hold.fds) close(fd);
    hold.fds.clear();
}

namespace {

// Connects, sends text, reads until the service closes or timeout seconds
// pass; returns the socket (the caller closes it) with the reply, or -1.
int exchange(int port, const std::string& text, double timeout, std::string& reply) {
    const sockaddr_in addr = loopback(port);
    int fd = connect_nonblocking(addr);
    if (fd < 0) return -1;
    const int64_t deadline = wall_ns() + int64_t(timeout * 1e9);
    bool sent = false;
    for (;;) {
        int left_ms = int((deadline - wall_ns()) / 1000000);
        if (left_ms <= 0) break;
        pollfd p{fd, short(sent ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, left_ms) <= 0) continue;
        if (!sent) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) break;
            sent = true;
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            reply.append(buf, n);
        } else {
            if (n == 0) return fd;
            break;
        }
    }
    close(fd);
    return -1;
}

}  // namespace

std::string request_once(int port, const std::string& text, double timeout, bool& ok) {
    std::string reply;
    int fd = exchange(port, text, timeout, reply);
    ok = fd >= 0;
    if (ok) close(fd);
    return ok ? reply : "";
}

Segments reply_segments(int port, const std::string& text, int n) {
    Segments s;
    int answered = 0;
    for (int i = 0; i < n; i++) {
        std::string reply;
        int fd = exchange(port, text, 2.0, reply);
        if (fd < 0) continue;
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
            s.most = std::max(s.most, int(info.tcpi_data_segs_in));
            s.mean += info.tcpi_data_segs_in;
            answered++;
        }
        close(fd);
    }
    if (answered > 0) s.mean /= answered;
    return s;
}
