// shutterd-alpaca: an ASCOM Alpaca server with one Dome, a shutter only,
// for the shutters of a shutterd service.
//
// Principles of operation
//   main() reads the command line (alpaca/options.h), binds the discovery
//   port and the HTTP port on every IPv4 address, starts the dome's watcher
//   and the discovery responder, and serves HTTP/1.1 with keep-alive on
//   cpp-httplib's pool of threads, one connection per thread at a time
//   (alpaca/api.h). SIGTERM and SIGINT stop the server; SIGPIPE is ignored,
//   so a client that goes away never ends the process. Messages go to
//   standard error, which the journal keeps under systemd.
//
// Exit statuses: 0 stopped by SIGTERM or SIGINT; 3 a port cannot be bound
// (in use, or not allowed), with a message naming it; 255 help shown, or a
// bad option or value (the option parser's).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <thread>

#include "alpaca/api.h"
#include "alpaca/discovery.h"
#include "alpaca/dome.h"
#include "alpaca/options.h"
#include "diag/console.h"

enum { exit_port = 3 };

// Connections held open (keep-alive) each take one of these threads while
// they last, so there are enough for many clients polling at once; more
// wait until one is free.
constexpr size_t http_threads = 64;
// Requests on one kept-alive connection before the server closes it.
constexpr size_t calls_per_connection = 100000;

static httplib::Server server;

// SO_REUSEADDR only: a second server on the same port is refused, not
// sharing it.
static void socket_options(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

static int port_fault(const char *what, int port) {
    fprintf(stderr, "shutterd-alpaca: cannot take the %s port %d: %s\n", what, port,
            errno ? strerror(errno) : "refused");
    return exit_port;
}

int main(int argc, char **argv) {
    initial_setup();  // the printers the option parser warns through
    alpaca_params p = parse_alpaca_args(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // for every thread: only sigwait below takes them

    errno = 0;
    if (p.discovery_port && !discovery_open(p.discovery_port)) return port_fault("discovery (UDP)", p.discovery_port);
    server.set_socket_options(socket_options);
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(calls_per_connection);
    server.new_task_queue = [] { return new httplib::ThreadPool(http_threads); };
    dome_setup(p.host, p.port, p.time_limit);
    api_routes(server, p);
    errno = 0;
    if (!server.bind_to_port("0.0.0.0", p.alpaca_port)) return port_fault("Alpaca (HTTP)", p.alpaca_port);

    dome_start();
    if (p.discovery_port) discovery_start(p.alpaca_port);
    // Ends the process at once: connections kept alive would otherwise
    // hold the server's threads, and the stop, until they time out. The
    // watcher and the discovery threads run on, detached, over the
    // modules' state, which must not be destroyed under them either.
    std::thread([stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        fflush(nullptr);
        _exit(0);
    }).detach();
    fprintf(stderr, "shutterd-alpaca: dome 0 \"%s\" on port %d for shutterd at %s:%s\n", p.name, p.alpaca_port, p.host,
            p.port);
    server.listen_after_bind();
    return 0;
}
