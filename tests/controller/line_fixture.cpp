/*
 * Closes the line and empties the reader both before and after a test, so neither inherits
 * leftovers. A pseudo-terminal test does this first and only then hands its new path to
 * open_line(), as the reset would close the line again. The remaining helpers run code in a fork
 * or measure it.
 */
#include "line_fixture.h"

#include <sys/resource.h>

#include <sstream>

#include "controller/protocol.h"
#include "controller/protocol_testing.h"
#include "controller/serial.h"
#include "diag/console.h"

static void reset_line() {
    restore_tty();
    reset_line_reader();
}

void LineTest::SetUp() {
    if (!_WARN) initial_setup();
    reset_line();
}

void LineTest::TearDown() { reset_line(); }

void PtyLineTest::SetUp() {
    LineTest::SetUp();
    pty = t::open_pty(true);
    ASSERT_GE(pty.master, 0);
    open_line(pty.path.c_str());
}

Forked run_forked(const std::function<int()>& body, t::SpawnOptions opt, double timeout) {
    opt.pipe_stdout = opt.pipe_stderr = true;
    t::Child c = t::spawn_fn([&] {
        initial_setup();
        return body();
    }, opt);
    Forked f;
    // Reading comes before waiting for the exit, so a child with much to print is not stuck on a
    // full pipe.
    f.out = t::read_all(c.out, timeout);
    f.err = t::read_all(c.err, 1.0);
    if (t::wait_exit(c, 5.0)) f.code = t::exit_code(c);
    return f;
}

double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::string proc_stat_field(pid_t pid, int n) {
    std::string stat = t::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, so fields count from the last one:
    // "42 (a) b) S 1" gives "S" for n = 3.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || n < 3) return "";
    std::istringstream fields(stat.substr(paren + 2));  // from field 3 on
    std::string field;
    for (int i = 3; i <= n; i++)
        if (!(fields >> field)) return "";
    return field;
}

double seconds_of(const std::function<void()>& fn) {
    double start = t::now();
    fn();
    return t::now() - start;
}

t::SimStart sim_with(std::vector<std::string> args) {
    t::SimStart how;
    how.args = std::move(args);
    return how;
}
