// The built daemon as a process: its help screen, option errors, the ways
// a start in terminal mode fails before the terminal runs, and a detach
// that fails; the signals it ignores while running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/console_bytes.h"
#include "support/process.h"
#include "support/pty.h"

namespace {

const std::string BIN = SHUTTERD_BIN;

// The help text starts after the longest name (terminal) + 15 characters.
const std::string SCREEN =
    "\n"
    "Usage: shutterd [args]\n"
    "\n"
    "\tWhere args are:\n"
    "\n"
    "  -d, --device=arg     serial device name (default: none)\n"
    "  -e, --echo           echo users commands back\n"
    "  -h, --help           show this help\n"
    "  -l, --logfile=arg    save logs to file (default: none)\n"
    "  -p, --port=arg       network port to connect (default: 4444)\n"
    "  -t, --terminal       run as terminal\n"
    "\n"
    "\n";
const std::string PORT_LINE = "  -p, --port=arg  network port to connect (default: 4444)\n";

struct Result {
    std::string out, err;
    int status = -1;  // exit code (128 + signal), -1: still running after 20 s
};

// Runs the daemon with args; standard error goes to err_fd when given
// (then Result::err stays empty), else to a pipe.
Result run(const std::vector<std::string>& args, int err_fd = -1) {
    std::vector<std::string> argv{BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    t::SpawnOptions opt;
    if (err_fd >= 0) {
        opt.pipe_stderr = false;
        opt.stderr_fd = err_fd;
    }
    t::Child c = t::spawn(argv, opt);
    Result r;
    r.out = t::read_all(c.out, 20.0);
    if (c.err >= 0) r.err = t::read_all(c.err, 5.0);
    if (t::wait_exit(c, 5.0)) r.status = t::exit_code(c);
    return r;
}

std::string warning(const std::string& body) { return t::warn_notty(body); }
std::string sys_warning(const std::string& msg, int error) {
    return warning(t::sys_body("shutterd", msg, strerror(error)));
}

class Program : public ::testing::Test {
protected:
    std::string dir = t::make_temp_dir();
    ~Program() override { t::remove_tree(dir); }
};

struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
};

void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string line;
        for (auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Program, HelpScreen) {
    std::string log = dir + "/not-created.log";
    check_cases({
        {{"-h"}, SCREEN, "", 255},
        {{"--help"}, SCREEN, "", 255},
        {{"--he"}, SCREEN, "", 255},
        {{"-h", "-t", "-e", "-d", "/dev/null", "-p", "5555", "-l", log, "extra"}, SCREEN, "", 255},
        {{"--terminal", "--logfile=" + log, "--help"}, SCREEN, "", 255},
        {{"-te", "-h"}, SCREEN, "", 255},
    });
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "the log file was created";
}

TEST_F(Program, OptionErrors) {
    check_cases({
        {{"-h", "-p"}, PORT_LINE, BIN + ": option requires an argument -- 'p'\n", 255},
        {{"--port"}, PORT_LINE, BIN + ": option '--port' requires an argument\n", 255},
        {{"-x"}, SCREEN, BIN + ": invalid option -- 'x'\n", 255},
        {{"-t", "-x", "-d", "/missing"}, SCREEN, BIN + ": invalid option -- 'x'\n", 255},
        {{"--bogus"}, SCREEN, BIN + ": unrecognized option '--bogus'\n", 255},
        {{"--help=3"}, SCREEN, BIN + ": option '--help' doesn't allow an argument\n", 255},
    });
}

TEST_F(Program, TerminalModeStartFailures) {
    std::string regular = dir + "/regular";
    t::write_file(regular, "not a terminal\n");
    std::string log = dir + "/terminal.log";
    const std::string missing = warning("shutterd: Can't use port /missing: " + std::string(strerror(ENOENT)) + "\n");
    check_cases({
        {{"--terminal"}, "", warning("Point serial device name"), 9},
        {{"-t", "--logfile=" + log}, "", warning("Point serial device name"), 9},
        {{"-t", "-l", log, "-d", "/missing"}, "", missing, 255},
        {{"-t", "-d", "/missing"}, "", missing, 255},
        {{"-td", "/missing"}, "", missing, 255},
        {{"--term", "extra", "--dev=/missing", "more"}, "", missing, 255},
        {{"-t", "-d", regular}, "", sys_warning("Can't do exclusive open", ENOTTY), 2},
    });
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "terminal mode created the log file";
}

TEST_F(Program, WarningOnATerminalIsRed) {
    t::Pty console = t::open_pty(true);
    ASSERT_GE(console.master, 0);
    Result r = run({"--terminal"}, console.slave);
    EXPECT_EQ(r.status, 9);
    std::string err;
    t::read_until(console.master, err, "\n", 5.0);
    EXPECT_EQ(err, t::warn_tty("Point serial device name"));
}

// The detach forks: where the user may start no more processes, it fails
// and the started process ends with 9 before there is any supervisor. The
// limit holds for an ordinary user only, so run as root the tests drop to
// nobody (the limit is set after that, or the exec would fail instead).
TEST_F(Program, FailedDetachEndsWithNine) {
    if (t::under_emulator())
        GTEST_SKIP() << "qemu-user starts a thread of its own, which the limit forbids, before the program runs";
    std::string log = dir + "/shutterd.log";
    t::SpawnOptions opt;
    opt.uid = opt.gid = t::unprivileged_uid();
    // LeakSanitizer's check at the exit needs a task of its own, which the
    // limit forbids (a build without it ignores the variable).
    const char* given = getenv("ASAN_OPTIONS");
    opt.env = {"ASAN_OPTIONS=" + std::string(given ? given : "") + ":detect_leaks=0"};
    std::string bin = t::runnable_by(BIN, opt.uid, opt.gid, dir);
    t::Child c = t::spawn_fn([&] {
        rlimit no_more{0, 0};
        if (setrlimit(RLIMIT_NPROC, &no_more) != 0) return 100;
        execl(bin.c_str(), bin.c_str(), "-p", "1", "-l", log.c_str(), static_cast<char*>(nullptr));
        return 101;
    }, opt);
    t::read_all(c.out, 10.0);
    std::string err = t::read_all(c.err, 5.0);
    ASSERT_TRUE(t::wait_exit(c, 5.0));
    EXPECT_EQ(t::exit_code(c), 9) << err;
    EXPECT_EQ(err, sys_warning("daemon()", EAGAIN));
    EXPECT_NE(t::read_file(log).find("exit with status 9"), std::string::npos) << t::read_file(log);
}

// The state letter of a process in /proc (R, S, T, Z, ...); '?' if gone.
char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line) || line.rfind(')') == std::string::npos) return '?';
    return line[line.rfind(')') + 2];
}

// The daemon running in terminal mode (on a pseudo-terminal as the serial
// line, another as its console) ignores SIGHUP and SIGTSTP and ends with
// the number of a terminating signal.
TEST_F(Program, RunningProgramIgnoresHangupAndStop) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        t::Pty device = t::open_pty(true), console = t::open_pty(false);
        ASSERT_GE(device.master, 0);
        ASSERT_GE(console.master, 0);
        t::SpawnOptions opt;
        opt.stdin_fd = console.slave;
        opt.new_session = true;
        t::Child c = t::spawn({BIN, "-t", "-d", device.path}, opt);
        // running once it has set the console up (canonical mode off)
        ASSERT_TRUE(t::wait_for([&] {
            termios tio;
            return tcgetattr(console.slave, &tio) == 0 && !(tio.c_lflag & ICANON);
        }, 10.0)) << t::read_all(c.err, 0.5);
        for (int ignored : {SIGHUP, SIGTSTP}) ASSERT_EQ(kill(c.pid, ignored), 0);
        usleep(300000);  // a window in which a stop or an end would show
        char state = process_state(c.pid);
        EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
        ASSERT_EQ(kill(c.pid, sig), 0);
        ASSERT_TRUE(t::wait_exit(c, 5.0));
        EXPECT_EQ(t::exit_code(c), sig);
    }
}

}  // namespace
