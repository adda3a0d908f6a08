// Shared pieces of the controller tests.
//
// The serial line and the line reader keep process-wide state (tty_fd, the
// reader's buffer and pending line), so every in-process test derives from LineTest: it
// starts and ends with the line closed and the reader empty, and has the
// printers chosen so that a warning has somewhere to go (PtyLineTest opens
// the line on a pseudo-terminal of its own as well). Cases that end
// the process (the exit sequence) run in a fork through run_forked(), which
// hands back the exit code and what the child printed.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/process.h"
#include "support/pty.h"
#include "support/sim.h"

class LineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A LineTest whose line is opened by open_line() on a raw pseudo-terminal;
// the test plays the controller on pty.master.
class PtyLineTest : public LineTest {
protected:
    t::Pty pty;
    void SetUp() override;
    virtual void open_line(const char* path) = 0;
};

struct Forked {
    int code = -1;     // exit code (see t::exit_code); -1 if it did not end in time
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs body in a fork of the test (standard output and error piped, the
// printers chosen for them first) and waits up to timeout seconds. The
// child ends with _exit: what body leaves in the stdout buffer is lost.
Forked run_forked(const std::function<int()>& body, t::SpawnOptions opt = {}, double timeout = 10.0);

// CPU time (user + system) used so far by the calling thread, in seconds.
double thread_cpu_seconds();

// Field n (1-based, as proc(5) counts them: 3 state, 7 tty_nr, 14 utime,
// 15 stime) of /proc/<pid>/stat, or "" when there is no such process.
std::string proc_stat_field(pid_t pid, int n);

// Seconds that fn takes on the wall clock.
double seconds_of(const std::function<void()>& fn);

// How to start the simulator: with these extra options.
t::SimStart sim_with(std::vector<std::string> args);
