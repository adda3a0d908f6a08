// http: listening, reading requests under limits, and answering them.
#include "alpaca/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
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

http_params http_form(const std::string &text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto decode = [&](std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    http_params params;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (field.empty()) continue;
        size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            params.emplace_back(decode(field), "");
        else
            params.emplace_back(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
    }
    return params;
}

std::string http_header(const http_request &r, const char *name) {
    for (const auto &[key, value] : r.headers)
        if (strcasecmp(key.c_str(), name) == 0) return value;
    return "";
}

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
// with a reset that could destroy the refusal on its way.
enum stage { idle, reading, answering, writing, draining };

struct connection {
    int fd;
    stage at = idle;
    double since;           // when the stage began
    std::string in, out;    // read and not yet taken; to write
    bool closing = false;   // close once out is written
    bool continued = false; // "100 Continue" sent for the request being read
    bool ended = false;     // the peer will send no more (shut down its side)
};

// ---- Requests that may wait, for the workers; their replies back (under lanes_lock) ----

struct job {
    uint64_t id;
    http_request request;
    bool close;  // the connection ends after the reply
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
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

static std::string serialized(const http_response &r, bool close) {
    char head[256];
    snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n",
             r.status, reason(r.status), r.type.c_str(), r.body.size(), close ? "close" : "keep-alive");
    return head + r.body;
}

static http_response answer(const http_request &request) {
    try {
        return handler(request);
    } catch (...) {
        return {500, "text/plain; charset=utf-8", "internal fault of shutterd-alpaca\n"};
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
        std::string reply = serialized(answer(j.request), j.close);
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

// A reply of the server's own (a request it does not take), then closed.
static void refuse(connection &c, int status, const std::string &why) {
    c.out += serialized({status, "text/plain; charset=utf-8", why + "\n"}, true);
    c.in.clear();
    c.closing = true;
    c.at = writing;
    c.since = dtime();
}

static std::string trimmed(std::string_view s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string_view::npos ? "" : std::string(s.substr(a, b - a + 1));
}

// Takes the request at the start of c.in when it is all there and hands it
// to a worker; refuses it when it breaks a limit or is not HTTP.
static void take_request(uint64_t id, connection &c) {
    // Empty lines before a request are allowed (and ignored).
    size_t start = c.in.find_first_not_of("\r\n");
    if (start == std::string::npos) {
        c.in.clear();
        return;
    }
    c.in.erase(0, start);
    if (c.at == idle) {
        c.at = reading;
        c.since = dtime();
        c.continued = false;
    }
    size_t end = c.in.find("\r\n\r\n");
    size_t head_len = end + 4;
    if (end == std::string::npos) {
        end = c.in.find("\n\n");
        head_len = end + 2;
    }
    if (end == std::string::npos || end > head_max) {
        if (c.in.size() > head_max || end != std::string::npos)
            refuse(c, 431, "the request's header is longer than " + std::to_string(head_max) + " bytes");
        return;
    }
    std::string_view head(c.in.data(), end);
    std::vector<std::string_view> lines;
    for (size_t at = 0; at <= head.size();) {
        size_t nl = head.find('\n', at);
        if (nl == std::string_view::npos) nl = head.size();
        std::string_view line = head.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = nl + 1;
    }
    if (lines.size() - 1 > header_max)
        return refuse(c, 431, "the request has more than " + std::to_string(header_max) + " header lines");
    http_request r;
    std::string_view first = lines[0];
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0 || sp2 == sp1 + 1)
        return refuse(c, 400, "the request line is not METHOD TARGET HTTP/1.1");
    std::string_view version = first.substr(sp2 + 1);
    if (version.substr(0, 5) != "HTTP/") return refuse(c, 400, "the request line is not METHOD TARGET HTTP/1.1");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refuse(c, 505, "this server speaks HTTP/1.1 and 1.0, not " + std::string(version.substr(5)));
    r.method = first.substr(0, sp1);
    std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string_view::npos) r.query = target.substr(q + 1);
    for (size_t i = 1; i < lines.size(); i++) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            return refuse(c, 400, "the header line '" + std::string(line.substr(0, 80)) + "' is not NAME: VALUE");
        r.headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    size_t length = 0;
    bool has_length = false;
    for (const auto &[name, value] : r.headers) {
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0)
            return refuse(c, 411, "a body must come with a Content-Length (no Transfer-Encoding)");
        if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
            return refuse(c, 400, "Content-Length '" + value.substr(0, 40) + "' is not a number of bytes");
        size_t n = std::stoull(value);
        if (has_length && n != length) return refuse(c, 400, "two Content-Lengths that differ");
        length = n;
        has_length = true;
    }
    if (length > body_max)
        return refuse(c, 413,
                      "the body of " + std::to_string(length) + " bytes is longer than " + std::to_string(body_max) +
                          " bytes: no Alpaca call needs more");
    if (c.in.size() < head_len + length) {
        if (!c.continued && strcasecmp(http_header(r, "Expect").c_str(), "100-continue") == 0 &&
            version == "HTTP/1.1") {
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
            c.continued = true;
        }
        return;
    }
    std::string conn = http_header(r, "Connection");
    c.closing = c.closing || (version == "HTTP/1.0" ? strcasecmp(conn.c_str(), "keep-alive") != 0
                                                    : strcasecmp(conn.c_str(), "close") == 0);
    r.body = c.in.substr(head_len, length);
    c.in.erase(0, head_len + length);  // the views into it (version, lines) end here
    c.since = dtime();
    if (!slow(r)) {
        // Answered here and now: a quick answer costs no thread hop.
        c.out += serialized(answer(r), c.closing);
        c.at = writing;
        return;
    }
    c.at = answering;
    {
        std::lock_guard<std::mutex> hold(lanes_lock);
        waiting.push_back({id, std::move(r), c.closing});
    }
    work.notify_one();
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
    if (c.closing) {
        shutdown(c.fd, SHUT_WR);
        c.at = draining;
        c.since = dtime();
        return true;
    }
    c.at = idle;
    c.since = dtime();
    return true;
}

// Room for one more: the connection idle longest goes, or else the one
// whose request has been arriving longest; false when every one is busy
// being answered.
static bool make_room() {
    auto pick = [](stage s) {
        auto best = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it)
            if (it->second.at == s && (best == connections.end() || it->second.since < best->second.since)) best = it;
        return best;
    };
    for (stage s : {draining, idle, reading}) {
        auto it = pick(s);
        if (it != connections.end()) {
            end(it);
            return true;
        }
    }
    return false;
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

static void accept_all(int listen_fd, size_t cap) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or out of descriptors: the rest wait in the queue
        if (connections.size() >= cap && !make_room()) {
            close(fd);
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connection c;
        c.fd = fd;
        c.since = dtime();
        connections.emplace(next_id++, std::move(c));
    }
}

// Reads what has come; false when the connection failed.
static bool receive(connection &c) {
    char buf[4096];
    // Never more than one request's worth waiting: the rest stays in the kernel.
    while (c.in.size() <= head_max + body_max) {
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

void http_serve(http_response (*handle)(const http_request &), bool (*waits)(const http_request &)) {
    handler = handle;
    slow = waits;
    wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int i = 0; i < workers; i++) std::thread(worker).detach();
    size_t cap = connection_cap();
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
            for (size_t i = 1; i < first; i++)
                if (fds[i].revents) accept_all(fds[i].fd, cap);
        }
        if (dtime() - swept >= 0.25) {
            sweep();
            swept = dtime();
        }
    }
}
