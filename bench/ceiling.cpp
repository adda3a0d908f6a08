// shutterd-ceiling: the fastest a one-request-per-connection status service
// can be on this machine; the benchmark measures it next to shutterd, with the
// same client, so every shutterd figure has a ratio to what the machine allows.
//
// Each thread has its own listening socket on the port (SO_REUSEPORT: the
// kernel spreads the connections over them) and its own epoll set: accept
// every pending connection, read once, write the canned reply, close. The
// reply is the HTTP one when the request contains "GET" or "POST", else the
// plain one, so the ceiling sends byte for byte what shutterd sends for the
// same request. With one thread it is the single-threaded ceiling; with
// several, the benchmark uses it to measure how much its own load client can
// drive (the client's capacity).
//
// Usage: shutterd-ceiling PORT PLAIN_REPLY HTTP_REPLY [THREADS]
// Listens on 127.0.0.1:PORT until a signal ends it. Exits 2 on a usage error
// and 1 when it cannot listen or epoll fails (message on stderr).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string_view plain_reply;
std::string_view http_reply;

// Returns a non-blocking listening socket on 127.0.0.1:port, or -1 (errno set).
int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts every pending connection and adds it to the epoll set for reading.
void accept_pending(int epfd, int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: queue empty; anything else: the client's problem
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) close(fd);
    }
}

// Reads the request once, answers it and closes the connection.
void answer(int fd) {
    char buf[10240];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n < 0 && errno == EAGAIN) return;  // spurious wake-up: wait for the data
    if (n > 0) {
        std::string_view req(buf, n);
        bool http = req.find("GET") != req.npos || req.find("POST") != req.npos;
        std::string_view reply = http ? http_reply : plain_reply;
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
            // the client went away; nothing to do but close
        }
    }
    close(fd);
}


// One thread's server: its listener and epoll set, forever; false (after a
// message) when it cannot start or epoll fails.
bool serve(int port) {
    int listener = listen_on(port);
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (listener < 0 || epfd < 0) {
        perror("shutterd-ceiling: listen");
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &ev) != 0) {
        perror("shutterd-ceiling: epoll_ctl");
        return false;
    }
    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(epfd, events, 256, -1);
        if (n < 0 && errno != EINTR) {
            perror("shutterd-ceiling: epoll_wait");
            return false;
        }
        for (int i = 0; i < n; i++) {
            if (events[i].data.fd == listener)
                accept_pending(epfd, listener);
            else
                answer(events[i].data.fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc == 5 ? atoi(argv[4]) : 1;
    if (argc < 4 || argc > 5 || atoi(argv[1]) <= 0 || threads < 1) {
        fprintf(stderr, "usage: shutterd-ceiling PORT PLAIN_REPLY HTTP_REPLY [THREADS]\n");
        return 2;
    }
    plain_reply = argv[2];
    http_reply = argv[3];
    const int port = atoi(argv[1]);
    std::vector<std::thread> others;
    for (int t = 1; t < threads; t++)
        others.emplace_back([port] {
            if (!serve(port)) exit(1);
        });
    return serve(port) ? 0 : 1;
}
