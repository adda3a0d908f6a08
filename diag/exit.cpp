#include "diag/exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "diag/log.h"

static std::atomic<bool> exiting{false};
static std::atomic<void (*)()> restore_steps[restore_slot_count];

void on_exit_restore(exit_restore_slot slot, void (*restore)()) { restore_steps[slot] = restore; }

// Every step is async-signal-safe.
static void exit_sequence(int status) {
    for (auto &step : restore_steps)
        if (void (*restore)() = step.load()) restore();
    log_exit_entry(status);
}

void signals(int status) {
    if (exiting.exchange(true))  // another thread is ending the process
        for (;;) pause();
    exit_sequence(status);
    exit(status);
}

static void on_terminating_signal(int sig) {
    if (exiting.exchange(true)) return;  // the exit in progress finishes
    exit_sequence(sig);
    _exit(sig);
}

void set_signal_dispositions() {
    struct sigaction sa {};
    sa.sa_handler = on_terminating_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGPIPE}) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    signal(SIGTSTP, SIG_IGN);
    // Output to a pipe whose reader has gone (shutterd -t | head -1) ends
    // the run like the signals above, not behind the exit sequence's back.
    sigaction(SIGPIPE, &sa, nullptr);
}
