// shutterd: lets network clients drive a shutter controller on a serial
// line.
//
// Run modes
//   service (default)  opens the log, detaches, and becomes a supervisor
//                      that keeps one worker process: the worker opens the
//                      serial device, pings the controller and serves the
//                      TCP port (service/loop.h). A worker that ends is
//                      replaced 1 s later; the log says how it ended
//                      (its exit status, or the signal that killed it).
//   terminal (-t)      an interactive terminal on the serial device
//                      (controller/terminal.h).
// Every run ends in the exit sequence signals() (diag/exit.h).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "controller/protocol.h"
#include "controller/serial.h"
#include "controller/terminal.h"
#include "diag/console.h"
#include "diag/dtime.h"
#include "diag/exit.h"
#include "diag/log.h"
#include "service/loop.h"
#include "service/request.h"
#include "startup/options.h"

[[noreturn]] static void run_terminal_mode() {
    if (!GP->device) {
        WARNX("Point serial device name");
        signals(9);
    }
    try_connect(GP->device);
    run_terminal();
}

// A worker whose serial line is gone (unplugged, the other side closed)
// ends, so that the next worker opens the device by its name again once
// it is back.
[[noreturn]] static void end_on_line_loss(const char *why) {
    putlog("Lost serial device %s: %s", GP->device, why);
    WARNX("Lost serial device %s: %s", GP->device, why);
    signals(-1);
}

[[noreturn]] static void run_worker(pid_t supervisor) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The kernel sends the death signal only for a parent alive at the
    // request; one that died before it would leave this worker holding the
    // port and the device.
    if (getppid() != supervisor) signals(SIGTERM);
    on_line_lost = end_on_line_loss;
    try_connect(GP->device);
    if (ping()) {
        putlog("Can't write command PING");
        WARNX("Can't write command PING");
        signals(9);
    }
    echo_requests = GP->echo;
    daemonize(GP->port);
}

// The entry after "child N died" that says how the worker ended: its exit
// status, or the signal that killed it (and whether it dumped core).
static void log_worker_end(pid_t child, int status) {
    if (WIFEXITED(status)) {
        putlog("child %d exited with status %d", child, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char *abbrev = sigabbrev_np(sig);
        putlog("child %d killed by signal %d (%s%s)%s", child, sig, abbrev ? "SIG" : "", abbrev ? abbrev : strsignal(sig),
               WCOREDUMP(status) ? ", dumped core" : "");
    }
}

[[noreturn]] static void supervise() {
    pid_t supervisor = getpid();
    for (;;) {
        pid_t child = fork();
        if (child == 0) run_worker(supervisor);
        // These two messages carry a line feed of their own: in the log an
        // empty line follows each of them, setting the worker's life apart.
        putlog("create child with PID %d\n", child);
        // At most one worker exists (none after a failed fork). Once it is
        // reaped, what it left in the log's shared state goes with it.
        int status = 0;
        bool reaped = child > 0 && waitpid(child, &status, 0) == child;
        if (reaped) log_process_ended(child);
        putlog("child %d died\n", child);
        WARNX("Child %d died\n", child);
        if (reaped) log_worker_end(child, status);
        pause_for(1.0);
    }
}

[[noreturn]] static void run_service_mode() {
    if (GP->logfile) openlogfile(GP->logfile);
    log_warnings();  // after the detach the log is the only record of a warning
    // daemon() ends this process without flushing its streams: the notice
    // and warnings above must reach the console that started it.
    fflush(stdout);
    fflush(stderr);
    if (daemon(1, 0) != 0) {
        WARN("daemon()");
        signals(9);
    }
    supervise();
}

int main(int argc, char **argv) {
    initial_setup();
    set_signal_dispositions();
    GP = parse_args(argc, argv);
    if (GP->terminal) run_terminal_mode();
    run_service_mode();
}
