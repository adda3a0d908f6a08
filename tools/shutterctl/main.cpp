// shutterctl: asks a running shutterd to open or close its shutters, or
// for their state, and with -w waits until they report the state asked
// for. One request per connection, through the client module; progress
// through progress.h; the command line through options.h.
//
// Exit statuses (shutterctl(1)): 0 done; 1 the wait ran out before the
// shutters got there (saying so when the controller does not carry out the
// command), another client's open took them back from a close, or an open
// ended unconfirmed with the shutters closed; 2 usage; 3 the service did
// not answer (also: the peer closed without a word); 4 something answered
// that is not a shutterd.
//
// While it waits (-w), the command is sent again by the client module's
// rule (follow_status), so a worker of the service that restarts under it
// still carries it out.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "client/client.h"
#include "diag/console.h"
#include "diag/dtime.h"
#include "tools/shutterctl/options.h"
#include "tools/shutterctl/progress.h"

enum { exit_done = 0, exit_timed_out = 1, exit_unreachable = 3, exit_not_taken = 4 };

static int unreachable(const ctl_params &p) {
    fprintf(stderr, "shutterctl: no answer from %s port %s\n", p.host, p.port);
    return exit_unreachable;
}

static int foreign(const ctl_params &p) {
    fprintf(stderr, "shutterctl: %s port %s does not answer as a shutterd service\n", p.host, p.port);
    return exit_not_taken;
}

// Asks for the status about every second, from the command on (taken by
// the service at start), until the shutters report target, the client
// module's rule ends the following, or wait_seconds have passed (the last
// request made then); sends the command again when the rule says so.
static int wait_for_state(const ctl_params &p, shutter_state target, double start) {
    double end = start + p.wait_seconds;
    shutter_follow follow{target, false, start};
    shutter_state s;
    follow_step step;
    for (;;) {
        s = client_status(p.host, p.port, request_limit);
        double now = dtime();
        step = follow_status(&follow, s, now);
        show_progress(p.command, now - start, s);
        if ((step != follow_moving && step != follow_resend) || now >= end) break;
        // (not at the first status, asked as the command is taken)
        if (step == follow_resend && now - start >= 1.0 && client_command(p.host, p.port, p.command, request_limit) < 0)
            follow.lost = true;
        now = dtime();
        if (now >= end) continue;  // one last status
        double next = std::min(start + std::floor(now - start) + 1.0, end);
        pause_for(next - now);
    }
    end_progress();
    if (step == follow_reached) return exit_done;
    if (step == follow_foreign) return foreign(p);
    if (s == state_unreachable) return unreachable(p);
    if (step == follow_overtaken) {
        fprintf(stderr, "shutterctl: the shutters were %s by another client\n", state_word(s));
        return exit_timed_out;
    }
    if (step == follow_unconfirmed) {
        fprintf(stderr, "shutterctl: the open is not confirmed: %s; it is not sent again\n", unconfirmed_words);
        return exit_timed_out;
    }
    fprintf(stderr, "shutterctl: the shutters are %s, not %s, after %g s%s%s\n", state_word(s), state_word(target),
            p.wait_seconds, follow_unheeded(follow) ? "; " : "", follow_unheeded(follow) ? unheeded_words : "");
    return exit_timed_out;
}

int main(int argc, char **argv) {
    initial_setup();  // the printers the option parser warns through
    ctl_params p = parse_ctl_args(argc, argv);
    progress_setup(p.quiet);
    std::string command = p.command;
    if (command == "status") {
        shutter_state s = client_checked_status(p.host, p.port, request_limit);
        if (s == state_unreachable) return unreachable(p);
        if (s == state_foreign) return foreign(p);
        if (!p.quiet) printf("%s\n", state_word(s));
        return exit_done;
    }
    int sent = client_command(p.host, p.port, p.command, request_limit);
    if (sent < 0) return unreachable(p);
    if (sent > 0) return foreign(p);
    if (!p.wait) return exit_done;
    return wait_for_state(p, command == "open" ? state_opened : state_closed, dtime());
}
