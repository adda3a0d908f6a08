// shutterctl: asks a running shutterd to open or close its shutters, or
// for their state, and with -w waits until they report the state asked
// for. One request per connection, through the client module; progress
// through ctl_progress; the command line through ctl_options.
//
// Exit statuses (shutterctl(1)): 0 done; 1 the wait ran out before the
// shutters got there; 2 usage; 3 the service did not answer; 4 it answered
// open or close with something else than "OK" (not a shutterd).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "client/client.h"
#include "diag/console.h"
#include "diag/dtime.h"
#include "tools/ctl_options.h"
#include "tools/ctl_progress.h"

enum { exit_done = 0, exit_timed_out = 1, exit_unreachable = 3, exit_not_taken = 4 };

// Each request's own limit: a cycle on a faulty controller can hold the
// service's lock for some 2.5 s before it answers.
static const double request_limit = 5.0;

static int unreachable(const ctl_params &p) {
    fprintf(stderr, "shutterctl: no answer from %s port %s\n", p.host, p.port);
    return exit_unreachable;
}

// Asks for the status about every second, from the command on, until the
// shutters report target or wait_seconds have passed (the last request
// made then).
static int wait_for_state(const ctl_params &p, shutter_state target) {
    double start = dtime(), end = start + p.wait_seconds;
    shutter_state s;
    for (;;) {
        s = client_status(p.host, p.port, request_limit);
        double now = dtime();
        show_progress(p.command, now - start, s);
        if (s == target || now >= end) break;
        double next = std::min(start + std::floor(now - start) + 1.0, end);
        usleep(static_cast<useconds_t>((next - now) * 1e6));
    }
    end_progress();
    if (s == target) return exit_done;
    if (s == state_unreachable) return unreachable(p);
    fprintf(stderr, "shutterctl: the shutters are %s, not %s, after %g s\n", state_word(s), state_word(target),
            p.wait_seconds);
    return exit_timed_out;
}

int main(int argc, char **argv) {
    initial_setup();  // the printers the option parser warns through
    ctl_params p = parse_ctl_args(argc, argv);
    progress_setup(p.quiet);
    std::string command = p.command;
    if (command == "status") {
        shutter_state s = client_status(p.host, p.port, request_limit);
        if (s == state_unreachable) return unreachable(p);
        if (!p.quiet) printf("%s\n", state_word(s));
        return exit_done;
    }
    int sent = client_command(p.host, p.port, p.command, request_limit);
    if (sent < 0) return unreachable(p);
    if (sent > 0) {
        fprintf(stderr, "shutterctl: %s port %s did not take '%s': is it shutterd?\n", p.host, p.port, p.command);
        return exit_not_taken;
    }
    if (!p.wait) return exit_done;
    return wait_for_state(p, command == "open" ? state_opened : state_closed);
}
