// http: listening, reading requests under limits, and answering them.
#include "alpaca/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "diag/dtime.h"

// Threads answering the requests that may wait.
constexpr int workers = 4;

static std::vector<int> listeners;

static int listener(int family, const sockaddr *addr, socklen_t len) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // SO_REUSEADDR only: a second server on the same port is refused, not sharing it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, addr, len) == 0 && listen(fd, 128) == 0) return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

bool http_listen(int port, bool *ipv6) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    int fd = listener(AF_INET, reinterpret_cast<sockaddr *>(&v4), sizeof v4);
    if (fd < 0) return false;
    listeners.push_back(fd);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr = in6addr_any;
    fd = listener(AF_INET6, reinterpret_cast<sockaddr *>(&v6), sizeof v6);
    *ipv6 = fd >= 0;
    if (fd >= 0) listeners.push_back(fd);
    return true;
}

// ---- The connections (the serving thread's alone) ----

// writing with closing set ends in draining: the reply is out, our side is
// shut, and what the client still sends is read and dropped (for up to
// write_time), so that a request refused before its end is not answered
// with a reset that could destroy the refusal on its way. A new
// connection is reading from its accept; a kept-alive one is idle until
// its next request's first byte.
enum stage { idle, reading, answering, writing, draining };

struct connection {
    int fd;
    std::string peer;       // its client's address (of IPv6, the /64): the per-address cap's key
    stage at = reading;
    double since;           // when the stage began (reading: the accept, or the request's first byte)
    double free_since;      // since when it holds no complete request: the accept, or its last reply
    std::string in, out;    // read and not yet taken; to write
    bool closing = false;   // close once out is written
    bool continued = false; // "100 Continue" sent for the request being read
    bool ended = false;     // the peer will send no more (shut down its side)
};

// ---- Requests that may wait, for the workers; their replies back (under lanes_lock) ----

struct job {
    uint64_t id;
    http_request request;
    bool close;      // the connection ends after the reply
    bool head_only;  // a HEAD: the reply without its body
};
struct done {
    uint64_t id;
    std::string reply;
    bool close;
};

static std::mutex lanes_lock;
static std::condition_variable work;
static std::deque<job> waiting;  // requests that may wait, for the workers
static std::deque<done> replies;
static int wakeup = -1;           // an eventfd: a reply is ready

static http_response (*handler)(const http_request &);
static bool (*slow)(const http_request &);

static const char *reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// The reply as sent; that to a HEAD has the header fields of the GET's and
// no body.
static std::string serialized(const http_response &r, bool close, bool head_only) {
    char head[256];
    snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: %s\r\n",
             r.status, reason(r.status), r.type.c_str(), r.body.size(), close ? "close" : "keep-alive");
    std::string out = head;
    for (const auto &[name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    if (!head_only) out += r.body;
    return out;
}

static http_response plain(int status, const std::string &why) {
    return {status, "text/plain; charset=utf-8", why + "\n", {}};
}

static http_response answer(const http_request &request) {
    try {
        return handler(request);
    } catch (...) {
        return plain(500, "internal fault of shutterd-alpaca");
    }
}

static void worker() {
    for (;;) {
        job j;
        {
            std::unique_lock<std::mutex> hold(lanes_lock);
            work.wait(hold, [] { return !waiting.empty(); });
            j = std::move(waiting.front());
            waiting.pop_front();
        }
        std::string reply = serialized(answer(j.request), j.close, j.head_only);
        {
            std::lock_guard<std::mutex> hold(lanes_lock);
            replies.push_back({j.id, std::move(reply), j.close});
        }
        uint64_t one = 1;
        ssize_t n = write(wakeup, &one, sizeof one);
        (void)n;
    }
}

static std::map<uint64_t, connection> connections;
static uint64_t next_id = 1;
static size_t under_way = 0;        // jobs handed to the workers and not yet replied to
static size_t under_way_cap = 1;

// A reply of the server's own (a request it does not take), then closed.
static void refuse(connection &c, int status, const std::string &why) {
    c.out += serialized(plain(status, why), true, false);
    c.in.clear();
    c.closing = true;
    c.at = writing;
    c.since = dtime();
}

// The request read (its head h, its body b) answered: here and now, or by
// a worker when it may wait.
static void dispatch(uint64_t id, connection &c, http_head &h, http_body &b) {
    http_request r = std::move(h.request);
    r.body = std::move(b.body);
    c.in.erase(0, h.length + b.length);
    c.closing = c.closing || !h.keep_alive;
    c.continued = false;
    c.since = r.arrived = dtime();
    c.at = writing;
    if (!slow(r)) {
        // Answered here and now: a quick answer costs no thread hop.
        c.out += serialized(answer(r), c.closing, h.head_only);
        return;
    }
    if (under_way >= under_way_cap) {
        http_response busy = plain(503, std::to_string(under_way) + " requests wait on the service already: try again");
        busy.headers = {{"Retry-After", "1"}};
        c.out += serialized(busy, c.closing, h.head_only);
        return;
    }
    c.at = answering;
    under_way++;
    {
        std::lock_guard<std::mutex> hold(lanes_lock);
        waiting.push_back({id, std::move(r), c.closing, h.head_only});
    }
    work.notify_one();
}

// Takes the request at the start of c.in when it is all there; refuses it
// when it breaks a rule or a limit.
static void take_request(uint64_t id, connection &c) {
    if (c.at == idle) {
        // Empty lines between requests keep a connection idle.
        size_t start = 0;
        while (start < c.in.size() && (c.in[start] == '\n' || c.in.compare(start, 2, "\r\n") == 0))
            start += c.in[start] == '\n' ? 1 : 2;
        c.in.erase(0, start);
        if (c.in.empty()) return;
        c.at = reading;
        c.since = dtime();
    }
    http_head h = http_read_head(c.in);
    if (h.progress == http_refused) return refuse(c, h.status, h.why);
    if (h.progress == http_partial) return;
    http_body b = http_frame_body(h, std::string_view(c.in).substr(h.length));
    if (b.progress == http_refused) return refuse(c, b.status, b.why);
    if (b.progress == http_partial) {
        if (h.continues && !c.continued) {
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
            c.continued = true;
        }
        return;
    }
    dispatch(id, c, h, b);
}

static void end(std::map<uint64_t, connection>::iterator it) {
    close(it->second.fd);
    connections.erase(it);
}

// Writes what c has to write; false when the connection is to be ended.
static bool flush(connection &c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        c.out.erase(0, static_cast<size_t>(n));
    }
    if (c.at != writing) return true;
    c.since = c.free_since = dtime();
    if (c.closing) {
        shutdown(c.fd, SHUT_WR);
        c.at = draining;
        return true;
    }
    c.at = idle;
    return true;
}

// Ends the connection held longest without a complete request among those
// of peer (all when peer is null): one closing already first, then one
// idle or reading, then one whose reply waits on its client; never one
// waiting on a worker. False when there is none.
static bool make_room(const std::string *peer) {
    auto rank = [](stage s) { return s == draining ? 0 : s == writing ? 2 : 1; };
    auto best = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        const connection &c = it->second;
        if (c.at == answering || (peer && c.peer != *peer)) continue;
        if (best == connections.end() || rank(c.at) < rank(best->second.at) ||
            (rank(c.at) == rank(best->second.at) && c.free_since < best->second.free_since))
            best = it;
    }
    if (best == connections.end()) return false;
    end(best);
    return true;
}

static size_t connection_cap() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 64;
    if (r.rlim_cur < r.rlim_max && r.rlim_cur < max_connections + 64) {
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, max_connections + 64);
        setrlimit(RLIMIT_NOFILE, &r);  // may be refused (a sandbox): the cap then fits the old limit
        getrlimit(RLIMIT_NOFILE, &r);
    }
    if (r.rlim_cur == RLIM_INFINITY) return max_connections;
    return std::max<size_t>(16, std::min<size_t>(max_connections, r.rlim_cur > 64 ? r.rlim_cur - 64 : 16));
}

// The key of a client's address: the IPv4 address, or an IPv6 one's first
// 64 bits (a host has a /64 of them).
static std::string peer_key(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        return std::string(reinterpret_cast<const char *>(&v4.sin_addr), 4);
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    return std::string(reinterpret_cast<const char *>(&v6.sin6_addr), 8);
}

// Takes the connections waiting on listen_fd, *budget at most.
static void accept_all(int listen_fd, size_t cap, size_t per_address, size_t *budget) {
    for (; *budget > 0; --*budget) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or out of descriptors: the rest wait in the queue
        std::string peer = peer_key(from);
        size_t held = static_cast<size_t>(
            std::count_if(connections.begin(), connections.end(), [&](const auto &e) { return e.second.peer == peer; }));
        if ((held >= per_address && !make_room(&peer)) || (connections.size() >= cap && !make_room(nullptr))) {
            close(fd);
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connection c;
        c.fd = fd;
        c.peer = std::move(peer);
        c.since = c.free_since = dtime();
        connections.emplace(next_id++, std::move(c));
    }
}

// Reads what has come; false when the connection failed.
static bool receive(connection &c) {
    char buf[4096];
    // Never more than one request's worth waiting: the rest stays in the kernel.
    while (c.in.size() <= head_max + body_max + framing_max) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        c.ended = true;  // a request that came whole before is still answered
        return true;
    }
    return true;
}

// Moves c on after an event: writes, and takes the next request once the
// last one is written. False when the connection is to be ended.
static bool step(uint64_t id, connection &c) {
    for (;;) {
        if (!flush(c)) return false;
        if (c.at == draining) {
            c.in.clear();
            return !c.ended;
        }
        if (c.at != idle && c.at != reading) return true;
        size_t before = c.in.size();
        if (!c.in.empty()) take_request(id, c);
        if (c.at == idle || c.at == reading) {
            // a peer that sends no more gets no later answer
            if (c.ended) return false;
            if (c.in.size() == before) return true;
        }
    }
}

static void take_replies() {
    uint64_t count;
    ssize_t n = read(wakeup, &count, sizeof count);
    (void)n;
    std::deque<done> ready;
    {
        std::lock_guard<std::mutex> hold(lanes_lock);
        ready.swap(replies);
    }
    for (done &d : ready) {
        under_way--;
        auto it = connections.find(d.id);
        if (it == connections.end()) continue;
        connection &c = it->second;
        c.out += d.reply;
        c.closing = c.closing || d.close;
        c.at = writing;
        c.since = dtime();
        if (!step(it->first, c)) end(it);
    }
}

// Ends the connections past their time in their stage.
static void sweep() {
    double now = dtime();
    for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        connection &c = it->second;
        double age = now - c.since;
        if (c.at == idle && age > idle_time) {
            end(it);
        } else if (c.at == reading && age > request_time) {
            refuse(c, 408, "the request did not arrive within " + std::to_string(static_cast<int>(request_time)) + " s");
            if (!step(it->first, c)) end(it);
        } else if ((c.at == writing || c.at == draining) && age > write_time) {
            end(it);
        }
        it = next;
    }
}

void http_serve(http_response (*handle)(const http_request &), bool (*waits)(const http_request &),
                size_t per_address) {
    handler = handle;
    slow = waits;
    wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int i = 0; i < workers; i++) std::thread(worker).detach();
    size_t cap = connection_cap();
    under_way_cap = std::max<size_t>(1, std::min(answering_max, cap / 4));
    per_address = std::max<size_t>(1, per_address);
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    double swept = dtime();
    for (;;) {
        fds.clear();
        ids.clear();
        fds.push_back({wakeup, POLLIN, 0});
        for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
        size_t first = fds.size();
        for (auto &[id, c] : connections) {
            short events = 0;
            if (c.at == idle || c.at == reading || c.at == draining) events |= POLLIN;
            if (!c.out.empty()) events |= POLLOUT;
            fds.push_back({events ? c.fd : -1, events, 0});
            ids.push_back(id);
        }
        int n = poll(fds.data(), fds.size(), 250);
        if (n < 0 && errno != EINTR) pause_for(0.01);
        if (n > 0) {
            for (size_t i = first; i < fds.size(); i++) {
                if (!fds[i].revents) continue;
                auto it = connections.find(ids[i - first]);
                if (it == connections.end()) continue;
                connection &c = it->second;
                bool alive = true;
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    (c.at == idle || c.at == reading || c.at == draining))
                    alive = receive(c);
                if (alive) alive = step(it->first, c);
                if (!alive) end(it);
            }
            if (fds[0].revents) take_replies();
            // A quarter of the table at most in one round: a connection
            // accepted in it has its first bytes read in the next, before
            // later arrivals could make it the one held longest.
            size_t budget = std::max<size_t>(1, cap / 4);
            for (size_t i = 1; i < first; i++)
                if (fds[i].revents) accept_all(fds[i].fd, cap, per_address, &budget);
        }
        if (dtime() - swept >= 0.25) {
            sweep();
            swept = dtime();
        }
    }
}
