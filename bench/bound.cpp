// shutterd-bound: the bound that shutterd's design sets on status requests.
// It does what the design makes every connection cost, in the cheapest way
// the design allows, and nothing else, so the benchmark can tell the cost of
// the design from the cost of the implementation:
//   - a listener thread that waits for a connection (poll, 1 s), accepts it,
//     writes the "Got connection from <ip>" log entry (time-stamped, one
//     write(2) under a lock) and starts one detached thread for it on a
//     64 KiB stack, backlog 30;
//   - that thread waits for the request (poll, 1 s, at most 5 s), reads it
//     once, takes the one state lock, sends the reply (in HTTP the header
//     and the body in two sends, the header with MSG_MORE), releases the
//     lock and closes;
//   - the main thread wakes every 1 ms and every 2 s holds the state lock
//     for 0.52 s, as a controller poll does.
// The replies are canned like the ceiling's (HTTP when the request holds
// "GET" or "POST"), byte for byte what shutterd sends.
//
// With --linger a handler ends its connection the way shutterd chooses to
// (the design only closes): it shuts its sending side, then reads and drops
// what the client still sends until the client closes, for 1 s at most, and
// only then closes. The benchmark runs both, to tell what that choice costs.
//
// Usage: shutterd-bound [--linger] PORT PLAIN_REPLY HTTP_REPLY LOG HOLDS
// Listens on 127.0.0.1:PORT, appends entries to LOG and one line
// "<begin> <end>" per lock hold to HOLDS (gettimeofday seconds, so the
// benchmark can leave the holds out as it leaves shutterd's polls out) until
// a signal ends it. Exits 2 on a usage error, 1 when it cannot listen, open
// its files or start the listener (message on stderr).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int backlog = 30;
constexpr int wait_ms = 1000;
constexpr double request_wait_s = 5.0;
constexpr size_t handler_stack = 64 * 1024;
constexpr double cycle_s = 2.0;
constexpr double poll_hold_s = 0.52;

pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
int log_fd = -1;
std::string_view plain_reply, http_reply;
size_t http_header_len = 0;  // the HTTP reply up to and with its blank line
pthread_attr_t handler_attr;
bool lingering = false;
constexpr double linger_s = 1.0;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) > 0;
}

// "\n\t\t<ctime text>Got connection from <ip>\n" in one write; the time text
// is formatted once per second.
void log_connection(const char* ip) {
    static time_t formatted_at = -1;
    static char stamp[32];
    pthread_mutex_lock(&log_lock);
    time_t t = time(nullptr);
    if (t != formatted_at) {
        tm local;
        localtime_r(&t, &local);
        strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y\n", &local);
        formatted_at = t;
    }
    char entry[128];
    int n = snprintf(entry, sizeof entry, "\n\t\t%sGot connection from %s\n", stamp, ip);
    if (write(log_fd, entry, size_t(n)) != n) {
        // a full disk loses log entries; the request is still served
    }
    pthread_mutex_unlock(&log_lock);
}

void send_all(int fd, const char* data, size_t len, int flags) {
    if (send(fd, data, len, flags | MSG_NOSIGNAL) < 0) {
        // the client went away; the handler closes anyway
    }
}

// The --linger end of a connection: sending side shut, the client's further
// bytes dropped until its end (or linger_s).
void drain_until_closed(int fd) {
    shutdown(fd, SHUT_WR);
    const double until = now_s() + linger_s;
    char scrap[4096];
    for (double left; (left = until - now_s()) > 0;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left * 1000)) <= 0 || recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) <= 0) return;
    }
}

void* handle(void* arg) {
    const int fd = int(reinterpret_cast<intptr_t>(arg));
    const double start = now_s();
    char request[10240];
    while (now_s() - start < request_wait_s) {
        if (!readable(fd)) continue;
        ssize_t n = read(fd, request, sizeof request - 1);
        if (n > 0) {
            std::string_view text(request, size_t(n));
            const bool http = text.find("GET") != text.npos || text.find("POST") != text.npos;
            pthread_mutex_lock(&state_lock);
            if (http) {
                send_all(fd, http_reply.data(), http_header_len, MSG_MORE);
                send_all(fd, http_reply.data() + http_header_len, http_reply.size() - http_header_len, 0);
            } else {
                send_all(fd, plain_reply.data(), plain_reply.size(), 0);
            }
            pthread_mutex_unlock(&state_lock);
            if (lingering) drain_until_closed(fd);
        }
        break;
    }
    close(fd);
    return nullptr;
}

void* listener(void* arg) {
    const int sock = *static_cast<int*>(arg);
    if (listen(sock, backlog) != 0) {
        perror("shutterd-bound: listen");
        exit(1);
    }
    for (;;) {
        sockaddr_in client;
        socklen_t len = sizeof client;
        if (!readable(sock)) continue;
        int fd = accept(sock, reinterpret_cast<sockaddr*>(&client), &len);
        if (fd < 0) continue;
        char ip[16];
        inet_ntop(AF_INET, &client.sin_addr, ip, sizeof ip);
        log_connection(ip);
        pthread_t t;
        if (pthread_create(&t, &handler_attr, handle, reinterpret_cast<void*>(intptr_t(fd))) != 0) close(fd);
    }
}

int bound_socket(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    lingering = argc > 1 && strcmp(argv[1], "--linger") == 0;
    if (lingering) {
        argc--;
        argv++;
    }
    if (argc != 6 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: shutterd-bound [--linger] PORT PLAIN_REPLY HTTP_REPLY LOG HOLDS\n");
        return 2;
    }
    plain_reply = argv[2];
    http_reply = argv[3];
    const size_t blank = http_reply.find("\r\n\r\n");
    http_header_len = blank == http_reply.npos ? 0 : blank + 4;
    log_fd = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int holds_fd = open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    static int sock = bound_socket(atoi(argv[1]));
    if (log_fd < 0 || holds_fd < 0 || sock < 0) {
        perror("shutterd-bound: files or port");
        return 1;
    }
    pthread_attr_init(&handler_attr);
    pthread_attr_setstacksize(&handler_attr, handler_stack);
    pthread_attr_setdetachstate(&handler_attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, nullptr, listener, &sock) != 0) {
        perror("shutterd-bound: pthread_create");
        return 1;
    }
    // The service loop: a 1 ms pass; every 2 s the lock is held as long as
    // a controller poll holds it.
    double last_cycle = 0;
    for (;;) {
        usleep(1000);
        if (now_s() - last_cycle < cycle_s) continue;
        last_cycle = now_s();
        pthread_mutex_lock(&state_lock);
        const double begin = now_s();
        usleep(useconds_t(poll_hold_s * 1e6));
        const double end = now_s();
        pthread_mutex_unlock(&state_lock);
        char line[64];
        int n = snprintf(line, sizeof line, "%.6f %.6f\n", begin, end);
        if (write(holds_fd, line, size_t(n)) != n) {
            // the benchmark then finds fewer holds and says so
        }
    }
}
