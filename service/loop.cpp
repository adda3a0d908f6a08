#include "service/loop.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "controller/protocol.h"
#include "controller/serial.h"
#include "diag/console.h"
#include "diag/dtime.h"
#include "diag/exit.h"
#include "diag/log.h"
#include "service/request.h"
#include "service/state.h"

static const double CYCLE_PERIOD = 2.0;       // s, start to start
static const double PASS_SLEEP = 0.001;     // s between passes
static const int LISTEN_BACKLOG = 30;
// A handler needs its 10 KiB request buffer, a small header buffer and room
// for formatted output (request.cpp keeps it within 16 KiB); 64 KiB leaves
// a wide margin, where the default stack would reserve 8 MiB per connection.
static const size_t HANDLER_STACK = 64 * 1024;
// After a failed accept (typically: no descriptors left) the pending
// connection is still there and the next wait returns at once; pausing
// keeps the listener from spinning a core and flooding the log until
// descriptors are free again.
static const double ACCEPT_BACKOFF = 0.1;  // s

static int service_sock = -1;
static pthread_t listener;
static std::atomic<bool> listener_ended{false};

// A log entry, then a system warning for err (which the entry must not
// clobber).
static void log_and_warn(int err, const char *entry, const char *warning) {
    putlog("%s", entry);
    globErr = err;
    _WARN("%s", warning);
}

static void start_handler(int fd) {
    static pthread_attr_t attr;
    static bool attr_ready = false;
    if (!attr_ready) {  // only the listener thread starts handlers
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, HANDLER_STACK);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        attr_ready = true;
    }
    pthread_t handler;
    int err = pthread_create(&handler, &attr, serve_connection, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    if (err) {
        log_and_warn(err, "server(): pthread_create() failed", "pthread_create()");
        close(fd);
    }
}

void *server(void *arg) {
    int sock = *static_cast<int *>(arg);
    putlog("server(): getpid: %d, pthread_self: %lu, tid: %lu", getpid(),
           static_cast<unsigned long>(pthread_self()), static_cast<unsigned long>(gettid()));
    if (listen(sock, LISTEN_BACKLOG) != 0) {
        log_and_warn(errno, "listen() failed", "listen");
        listener_ended = true;
        return nullptr;
    }
    for (;;) {
        sockaddr_in client;
        socklen_t len = sizeof client;
        if (!wait_readable(sock)) continue;
        int fd = accept(sock, reinterpret_cast<sockaddr *>(&client), &len);
        if (fd < 0) {
            log_and_warn(errno, "accept() failed", "accept()");
            pause_for(ACCEPT_BACKOFF);
            continue;
        }
        char ip[16];
        inet_ntop(AF_INET, &client.sin_addr, ip, sizeof ip);
        putlog("Got connection from %s", ip);
        start_handler(fd);
    }
}

static int bind_service_socket(const char *port) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(nullptr, port, &hints, &res) != 0) {
        WARN("getaddrinfo");
        signals(9);
    }
    int sock = -1;
    for (addrinfo *p = res; p; p = p->ai_next) {
        sock = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (sock < 0) {
            WARN("socket");
            continue;
        }
        int one = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            WARN("setsockopt");
            signals(9);
        }
        if (bind(sock, p->ai_addr, p->ai_addrlen) == 0) break;
        WARN("bind");
        close(sock);
        sock = -1;
    }
    if (sock < 0) {
        putlog("failed to bind socket, exit");
        WARNX("failed to bind socket");
        signals(9);
    }
    freeaddrinfo(res);
    return sock;
}

static void start_listener(const char *failure_entry) {
    listener_ended = false;
    int err = pthread_create(&listener, nullptr, server, &service_sock);
    if (err) {
        log_and_warn(err, failure_entry, "pthread_create()");
        signals(9);
    }
}

// One poll of the controller and the pending command, under mutex.
static void controller_cycle() {
    pthread_mutex_lock(&mutex);
    if (const char *state = poll_device()) shutter_status = state;
    if (pending_cmd == cmd_open) {
        if (write_cmd("SHUTTEROPEN?1,1,1,1,1") == 0) pending_cmd = cmd_idle;
    } else if (pending_cmd == cmd_close) {
        if (write_cmd("SHUTTERCLOSE?1,1,1,1,1") == 0) pending_cmd = cmd_idle;
    }
    pthread_mutex_unlock(&mutex);
}

void daemonize(const char *port) {
    service_sock = bind_service_socket(port);
    start_listener("daemon_(): pthread_create() failed");
    double last_cycle = -CYCLE_PERIOD;  // the first cycle at once
    for (;;) {
        if (listener_ended) {
            putlog("Sockets thread died");
            WARNX("Sockets thread died");  // after the entry: the log keeps one
            pthread_join(listener, nullptr);
            start_listener("daemon_(): new pthread_create() failed");
        }
        watch_line(PASS_SLEEP);  // a hang-up of the line ends the worker at once
        if (dtime() - last_cycle < CYCLE_PERIOD) continue;
        last_cycle = dtime();
        let_requests_in();
        controller_cycle();
    }
}
