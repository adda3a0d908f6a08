// shutterd-sim: a simulated shutter controller on a pseudo-terminal.
//
// main() sets up the modules (options, record, pseudo-terminal, watch on
// other openers, shutters, link), prints the slave's path as the first and
// only line on standard output, then runs one poll() loop over the
// termination signals, live control on standard input, the open/close
// watch, the master, and the next timed event (a delayed answer, chatty
// noise, a /proc scan); with nothing to do it sleeps in poll(). End of
// standard input is ignored, and so is the host closing the slave.
// Exits 0 on SIGTERM, SIGINT, SIGHUP or "quit" (removing the link), 1 when
// setup fails (message on stderr), 2 on a bad option.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tools/sim/clock.h"
#include "tools/sim/control.h"
#include "tools/sim/device.h"
#include "tools/sim/exclusive.h"
#include "tools/sim/options.h"
#include "tools/sim/output.h"
#include "tools/sim/port.h"
#include "tools/sim/record.h"

namespace {

constexpr size_t longest_command = 1024;  // longer input is taken as a command anyway

Faults faults;
std::string from_host;     // the unfinished command
std::string from_control;  // the unfinished live-control line
bool control_open = true;  // standard input has not ended

std::string line_end() { return faults.no_lf ? "\r" : "\r\n"; }

// One command from the host; line is as received, text without its end.
void handle_command(const std::string& line, const std::string& text) {
    record("RX", line);
    double now = steady_now();
    if (output_take_echo(text, now)) return;
    output_answer(device_answer(text, faults, now), line_end(), now + faults.delay_ms / 1000.0);
}

void read_master() {
    char buf[4096];
    ssize_t n = read(port_master(), buf, sizeof buf);
    for (ssize_t i = 0; i < n; i++) {
        char c = buf[i];
        bool ends = c == '\r' || c == '\n';
        if (ends && from_host.empty()) continue;  // empty commands are ignored
        from_host += c;
        if (ends) {
            handle_command(from_host, from_host.substr(0, from_host.size() - 1));
            from_host.clear();
        } else if (from_host.size() >= longest_command) {
            handle_command(from_host, from_host);
            from_host.clear();
        }
    }
}

// True when standard input is ours to read: not a terminal, or a terminal
// whose foreground process group is ours. Started with & from an
// interactive shell, the simulator leaves the terminal to the shell (a
// read would stop it, SIGTTIN) until it is brought to the foreground.
bool owns_control() { return !isatty(0) || tcgetpgrp(0) == getpgrp(); }
// How often a simulator in the background looks whether it is in the
// foreground now.
const int FOREGROUND_CHECK_MS = 500;

// Applies complete live-control lines; false on "quit".
bool read_control() {
    char buf[1024];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
        // EIO: the terminal went to another process group after the check
        // (SIGTTIN is ignored); it is looked at again next round.
        if (n == 0 || (errno != EINTR && errno != EAGAIN && !(errno == EIO && isatty(0)))) control_open = false;
        return true;
    }
    from_control.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = from_control.find('\n')) != std::string::npos) {
        std::string line = from_control.substr(0, end);
        from_control.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        ControlResult r = control_apply(line, faults);
        if (r == ControlResult::quit) return false;
        if (r == ControlResult::unknown) fprintf(stderr, "shutterd-sim: unknown control '%s'\n", line.c_str());
    }
    return true;
}

// Termination signals arrive on a descriptor, so poll() sees them.
int termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// The main loop; returns when told to stop.
void run(int signal_fd) {
    for (;;) {
        double now = steady_now();
        bool listening = exclusive_in_use();
        int timeout = sooner(output_timeout_ms(now, faults.chatty && listening), exclusive_timeout_ms(now));
        bool control = control_open && owns_control();
        if (control_open && !control) timeout = sooner(timeout, FOREGROUND_CHECK_MS);
        short master_events = static_cast<short>(POLLIN | (output_blocked() ? POLLOUT : 0));
        pollfd fds[] = {
            {signal_fd, POLLIN, 0},
            {control ? 0 : -1, POLLIN, 0},
            {exclusive_fd(), POLLIN, 0},
            {port_master(), master_events, 0},
        };
        if (poll(fds, 4, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        // Control first: a switch written before a command applies to it.
        if (fds[1].revents && !read_control()) return;
        // Opens next: an opener's open always comes before its command.
        if (fds[2].revents) exclusive_handle();
        if (fds[3].revents & POLLIN) read_master();
        now = steady_now();
        exclusive_tick(now);
        listening = exclusive_in_use();
        output_run(now, listening, faults.chatty && listening, line_end());
    }
}

int fail(const std::string& message) {
    fprintf(stderr, "shutterd-sim: %s\n", message.c_str());
    port_unlink();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions opt;
    int done = parse_options(argc, argv, opt);
    if (done >= 0) return done;
    faults = opt.faults;

    std::string err, note;
    if (!record_open(opt.log, opt.quiet, err)) return fail(err);
    int signal_fd = termination_signals();
    if (signal_fd < 0) return fail("cannot take termination signals");
    if (!port_open(opt.raw, err)) return fail(err);
    exclusive_start(port_own_slave(), port_slave_path(), opt.scan_proc, note);
    if (!note.empty()) fprintf(stderr, "shutterd-sim: %s\n", note.c_str());
    device_init(opt.initial_open, opt.move_time);
    if (!opt.link.empty() && !port_link(opt.link, err)) return fail(err);

    printf("%s\n", port_slave_path().c_str());
    fflush(stdout);
    run(signal_fd);
    port_unlink();
    return 0;
}
