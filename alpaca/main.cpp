// shutterd-alpaca: an ASCOM Alpaca server with one Dome, a shutter only,
// for the shutters of a shutterd service.
//
// main() reads the command line (alpaca/options.h), binds the HTTP port on
// every IPv4 address and, where the host has IPv6, on every IPv6 address,
// then the discovery port over the same protocols, starts the dome's
// threads and the discovery responder, and serves (alpaca/http.h,
// alpaca/api.h). SIGTERM and SIGINT end the process; SIGHUP and SIGPIPE
// are ignored, so neither a closed terminal nor a client that goes away
// ends it. Messages go to standard error, which the journal keeps, through
// the journal's queue (alpaca/journal.h); those of the command line and of
// a port that cannot be taken, before anything serves, directly.
//
// Exit statuses: 0 stopped by SIGTERM or SIGINT; 3 a port cannot be bound
// (in use, or not allowed), with a message naming it; 255 help shown, or a
// bad option or value (the option parser's).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "alpaca/api.h"
#include "alpaca/discovery.h"
#include "alpaca/dome.h"
#include "alpaca/http.h"
#include "alpaca/journal.h"
#include "alpaca/options.h"
#include "diag/console.h"

enum { exit_port = 3 };

static int port_fault(const char *what, int port) {
    int err = errno;
    journal_flush(1.0);  // what was said before it, first
    errno = err;
    fprintf(stderr, "shutterd-alpaca: cannot take the %s port %d: %s\n", what, port,
            errno ? strerror(errno) : "refused");
    return exit_port;
}

int main(int argc, char **argv) {
    initial_setup();  // the printers the option parser warns through
    alpaca_params p = parse_alpaca_args(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // for every thread: only sigwait below takes them

    journal_start(STDERR_FILENO);
    dome_setup(p.host, p.port, p.time_limit);
    api_setup(p);
    errno = 0;
    bool ipv6 = false;
    if (!http_listen(p.alpaca_port, &ipv6)) return port_fault("Alpaca (HTTP)", p.alpaca_port);
    errno = 0;
    if (p.discovery_port && !discovery_open(p.discovery_port, ipv6))
        return port_fault("discovery (UDP)", p.discovery_port);

    dome_start();
    if (p.discovery_port) discovery_start(p.alpaca_port);
    // Ends the process at once: the dome's, the discovery's and the HTTP
    // threads run on, detached, over the modules' state, which must not be
    // destroyed under them.
    std::thread([stops] {
        int sig = 0;
        sigwait(&stops, &sig);
        journal_flush(1.0);
        fflush(nullptr);
        _exit(0);
    }).detach();
    journal_say("shutterd-alpaca: dome 0 \"%s\" on port %d for shutterd at %s:%s", p.name, p.alpaca_port, p.host,
                p.port);
    http_serve(api_answer, api_waits, static_cast<size_t>(p.per_address));
    return 0;
}
