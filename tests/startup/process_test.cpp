// The daemon's processes in service mode: the started process, the
// supervisor and its workers, how they end and restart, and workers that
// cannot serve (no device, a device they cannot use, a port in use, an
// unknown port name) and the log entries that say why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/logfile.h"
#include "support/pty.h"
#include "support/rig.h"

using namespace t;

namespace {

using Processes = DaemonTest;

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

bool exited_with(int raw_status, int code) { return raw_status != -1 && WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == code; }

// The started process ends with 0 as soon as it has detached: before the
// worker has even heard from the controller (which answers 0.7 s late,
// times the run's time factor).
TEST_F(Processes, StartedProcessReturnsZeroAtOnce) {
    // the acknowledgement must still come within the ping's 1.0 s window
    const double LATE = std::min(slack(0.7), 0.95);
    ASSERT_TRUE(start_simulator(rig, with_sim({"--delay=" + std::to_string(static_cast<int>(LATE * 1000))})));
    double start = t::now();
    ASSERT_TRUE(start_daemon(rig));
    EXPECT_LT(t::now() - start, LATE);
    EXPECT_TRUE(exited_with(rig.svc.started_status, 0));
    EXPECT_FALSE(t::port_open(rig.port));
    // the notice of the log file reaches the console that started it
    EXPECT_NE(rig.svc.started_out.find("Try to open log file " + rig.log), std::string::npos) << rig.svc.started_out;
    ASSERT_TRUE(t::wait_record(rig.sim, "TX", "OK\r\n", 5.0));
    ASSERT_TRUE(t::sim_control(rig.sim, "delay 0"));  // a poll must fit its 1 s window
    EXPECT_TRUE(wait_status(rig, "closed\n", 10.0));
}

// A terminating signal to the supervisor ends it with the signal's number;
// the kernel then sends SIGTERM to the worker, which ends with 15. Both log
// their exit, and the line has its settings back.
class SupervisorSignals : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(SupervisorSignals, EndBothAndRestoreTheLine) {
    const int sig = GetParam();
    ASSERT_TRUE(start_simulator(rig));
    termios before{}, during{}, after{};
    // The line's settings come through a descriptor of the test's own,
    // opened before the worker takes the line for exclusive use: once it
    // has, only root could open the slave.
    int line = t::open_slave(rig.sim.path, false);
    ASSERT_GE(line, 0);
    ASSERT_EQ(tcgetattr(line, &before), 0);
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(wait_status(rig, "closed\n", 10.0));
    ASSERT_EQ(tcgetattr(line, &during), 0);
    EXPECT_FALSE(same_settings(before, during)) << "the worker did not set the line up";
    pid_t worker = t::worker_of(rig.svc);
    ASSERT_GT(worker, 0);

    // the orphaned worker comes to us (the subreaper)
    Ended ended = end_service(rig, sig);
    EXPECT_TRUE(exited_with(ended.supervisor, sig));
    if (!SIGNALS_HELD_IN_WAIT) {
        EXPECT_TRUE(exited_with(ended.worker, 15));
    }
    EXPECT_FALSE(t::alive(worker));
    std::string log = log_text(rig);
    EXPECT_EQ(t::count(log, "exit with status " + std::to_string(sig) + "\n"), sig == 15 ? 2 : 1) << log;
    EXPECT_EQ(t::count(log, "exit with status 15\n"), sig == 15 ? 2 : 1) << log;
    EXPECT_EQ(t::count(log, "exit with status"), 2) << log;
    ASSERT_EQ(tcgetattr(line, &after), 0);
    close(line);
    EXPECT_TRUE(same_settings(before, after));
    EXPECT_FALSE(t::port_open(rig.port));
}

INSTANTIATE_TEST_SUITE_P(Service, SupervisorSignals, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

// Signalling the worker only restarts it: 1 s later a new worker serves,
// without the command that was pending in the old one.
TEST_F(Processes, SigtermToTheWorkerStartsANewOne) {
    workers_end = true;
    ASSERT_TRUE(start_daemon(rig, with_sim({"--no-ack"})));
    ASSERT_TRUE(wait_status(rig, "closed\n", 10.0));
    pid_t old = t::worker_of(rig.svc);
    ASSERT_GT(old, 0);
    ASSERT_EQ(t::request(rig.port, "open"), "OK\n");
    ASSERT_EQ(wait_entries(rig.sim, "RX", OPEN_CMD, 0, 1, 5.0).size(), 1u);

    ASSERT_EQ(kill(old, SIGTERM), 0);
    ASSERT_TRUE(t::wait_for([&] { return !t::alive(old); }, 5.0));
    double gone = t::now();
    pid_t next = new_worker(rig, old, 5.0);
    double replaced = t::now() - gone;
    ASSERT_GT(next, 0);
    EXPECT_GE(replaced, 0.9);
    EXPECT_LE(replaced, 1.0 + slack(0.8));
    EXPECT_TRUE(t::alive(rig.svc.supervisor));

    ASSERT_TRUE(wait_log(rig, "child " + std::to_string(old) + " died\n", 1, 3.0)) << log_text(rig);
    EXPECT_EQ(t::count(log_text(rig), "exit with status 15\n"), 1);
    EXPECT_EQ(t::count(log_text(rig), "create child with PID " + std::to_string(next) + "\n"), 1);
    EXPECT_TRUE(wait_status(rig, "closed\n", 10.0));
    EXPECT_EQ(t::request(rig.port, "GET /status HTTP/1.1\r\n\r\n"), http("closed\n"));
    // both messages end in a line feed of their own, so that an empty line
    // follows them before the next entry's "\n\t\t"
    std::string log = log_text(rig);
    EXPECT_EQ(t::count(log, "child " + std::to_string(old) + " died\n\n\n\t\t"), 1) << log;
    EXPECT_EQ(t::count(log, "create child with PID " + std::to_string(next) + "\n\n\n\t\t"), 1) << log;

    auto pings = times_of(rig.sim, "RX", PING_CMD);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, pings[1], 2, 6.0).size(), 2u);
    EXPECT_TRUE(wait_entries(rig.sim, "RX", OPEN_CMD, pings[1], 1, 0).empty()) << "the old pending command was sent";
}

// After the supervisor's two entries on a worker's death, a third says how
// it ended: its exit status, or the signal that killed it, by number and
// name.
struct WorkerEnd {
    const char* name;
    int sig;             // sent to the worker
    const char* cause;   // what follows "child N " in the entry
};

const WorkerEnd WORKER_ENDS[] = {
    {"ExitThroughItsSignalHandler", SIGTERM, "exited with status 15"},
    {"Killed", SIGKILL, "killed by signal 9 (SIGKILL)"},
    {"KilledByAnUnhandledSignal", SIGUSR1, "killed by signal 10 (SIGUSR1)"},
};

void PrintTo(const WorkerEnd& c, std::ostream* os) { *os << c.name; }

class WorkerEnds : public DaemonTest, public ::testing::WithParamInterface<WorkerEnd> {};

INSTANTIATE_TEST_SUITE_P(Service, WorkerEnds, ::testing::ValuesIn(WORKER_ENDS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WorkerEnds, TheLogSaysHow) {
    const WorkerEnd& c = GetParam();
    workers_end = true;
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(wait_status(rig, "closed\n", 10.0));
    pid_t old = t::worker_of(rig.svc);
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, c.sig), 0);
    std::string child = "child " + std::to_string(old) + " ";
    ASSERT_TRUE(wait_log(rig, child + c.cause + "\n", 1, 5.0)) << log_text(rig);
    auto m = messages(parse_log(log_text(rig)));
    auto died = std::find(m.begin(), m.end(), child + "died\n");
    ASSERT_GE(std::distance(died, m.end()), 3) << log_text(rig);
    EXPECT_EQ(died[1], "Child " + std::to_string(old) + " died");  // the warning, as an entry
    EXPECT_EQ(died[2], child + c.cause);
    // what a failed test shows of it
    std::string ends = worker_ends(rig);
    EXPECT_LT(ends.find(child + "died\n"), ends.find(child + c.cause + "\n")) << ends;
    EXPECT_EQ(ends.find("Child "), std::string::npos) << ends;
    EXPECT_EQ(parse_log(log_text(rig)).error, "");
    EXPECT_EQ(unknown_entry(parse_log(log_text(rig))), "");
}

// Arrival times of the log entries holding needle, watched for duration;
// also whether the port was ever open meanwhile.
struct Watched {
    std::vector<double> times;
    bool port_seen_open = false;
};
Watched watch_log(const Rig& rig, const std::string& needle, double duration) {
    Watched w;
    double end = t::now() + duration;
    int seen = 0;
    while (t::now() < end) {
        int n = t::count(log_text(rig), needle);
        for (; seen < n; seen++) w.times.push_back(t::now());
        if (t::port_open(rig.port)) w.port_seen_open = true;
        usleep(20 * 1000);
    }
    return w;
}

void expect_about_every_second(const std::vector<double>& times, size_t at_least) {
    EXPECT_GE(times.size(), at_least);
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_GE(times[i] - times[i - 1], 0.8) << "#" << i;
        EXPECT_LE(times[i] - times[i - 1], 1.0 + slack(0.6)) << "#" << i;
    }
}

TEST_F(Processes, WithoutDeviceEachWorkerFailsItsPing) {
    workers_end = true;
    RigStart how;
    how.sim = false;
    ASSERT_TRUE(start_daemon(rig, how));
    Watched w = watch_log(rig, "Can't write command PING\n", 5.0);
    expect_about_every_second(w.times, 4);
    EXPECT_FALSE(w.port_seen_open);
    std::string log = log_text(rig);
    EXPECT_GE(t::count(log, "exit with status 9\n"), 4);
    EXPECT_GE(t::count(log, " exited with status 9\n"), 4) << log;
    EXPECT_GE(t::count(log, "create child with PID"), 4);
    EXPECT_EQ(t::count(log, "server(): getpid"), 0);
}

// A controller that does not answer: each worker waits its second for the
// ping's acknowledgement and ends with 9; the next follows a second later.
TEST_F(Processes, SilentControllerFailsEachWorkersPing) {
    workers_end = true;
    ASSERT_TRUE(start_daemon(rig, with_sim({"--silent"})));
    ASSERT_TRUE(wait_log(rig, "exit with status 9\n", 2, 8.0)) << log_text(rig);
    std::string log = log_text(rig);
    EXPECT_EQ(t::count(log, "exit with status"), t::count(log, "exit with status 9\n")) << log;
    EXPECT_GE(t::count(log, "Can't write command PING\n"), 2) << log;
    EXPECT_GE(times_of(rig.sim, "RX", PING_CMD).size(), 2u);
    EXPECT_FALSE(t::port_open(rig.port));
}

TEST_F(Processes, PortInUseIsRetriedUntilFree) {
    workers_end = true;
    int port = t::unique_port();
    int holder = t::listen_on(port);
    ASSERT_GE(holder, 0);
    RigStart how;
    how.port = port;
    ASSERT_TRUE(start_daemon(rig, how));
    Watched w = watch_log(rig, "failed to bind socket, exit\n", 3.5);
    expect_about_every_second(w.times, 3);
    std::string log = log_text(rig);
    EXPECT_GE(t::count(log, "exit with status 9\n"), 3);
    EXPECT_GE(t::count(log, "\nshutterd: bind: " + std::string(strerror(EADDRINUSE)) + "\n"), 3) << log;
    EXPECT_EQ(t::count(log, "server(): getpid"), 0);

    close(holder);
    EXPECT_TRUE(wait_status(rig, "closed\n", 8.0)) << log_text(rig);
    EXPECT_EQ(t::count(log_text(rig), "server(): getpid"), 1);
}

// A port name that no service has: each worker fails at the address
// lookup, before any bind, and is replaced.
TEST_F(Processes, UnknownPortNameFailsTheLookup) {
    workers_end = true;
    RigStart how;
    how.port_text = "no-such-service";
    ASSERT_TRUE(start_daemon(rig, how));
    ASSERT_TRUE(wait_log(rig, "exit with status 9\n", 3, 6.0)) << log_text(rig);
    std::string log = log_text(rig);
    EXPECT_GE(t::count(log, "create child with PID"), 3);
    EXPECT_EQ(t::count(log, "failed to bind socket"), 0);
    EXPECT_EQ(t::count(log, "server(): getpid"), 0);
    EXPECT_GE(times_of(rig.sim, "RX", PING_CMD).size(), 3u);  // each worker got as far as its ping
    EXPECT_TRUE(times_of(rig.sim, "RX", STATUS_CMD).empty());
}

// A device that a worker cannot use ends it in the serial line's open with
// the failure's status, which only the log shows ("exit with status -1" is
// seen by the supervisor as 255), after the warning that says why, and the
// next worker tries again a second later. make gives the device's path, in
// dir or as a pseudo-terminal that the test holds in held.
struct UnusableDevice {
    const char* name;
    std::string (*make)(const std::string& dir, t::Pty& held);
    int status;
    const char* warning;  // the warning that says why ("@" for the device's path)
    int error;            // and the error number it reports
};

std::string missing(const std::string& dir, t::Pty&) { return dir + "/ttyUSB9"; }

// Held for exclusive use, as by a terminal program or a daemon left over.
std::string held_by_another(const std::string& dir, t::Pty& held) {
    held = t::open_pty(false);
    fchmod(held.slave, 0666);  // the unprivileged daemon may open it but for the hold
    ioctl(held.slave, TIOCEXCL);
    return t::link_pty(held, dir + "/ttyHeld");
}

std::string not_a_terminal(const std::string& dir, t::Pty&) {
    std::string path = dir + "/regular";
    t::write_file(path, "");
    chmod(path.c_str(), 0666);
    return path;
}

// Refused by its mode (no one may open it: the daemon is no root here).
std::string no_permission(const std::string& dir, t::Pty&) {
    std::string path = dir + "/ttyS9";
    t::write_file(path, "");
    chmod(path.c_str(), 0);
    return path;
}

const UnusableDevice UNUSABLE[] = {
    {"Missing", missing, -1, "Can't use port @", ENOENT},
    {"HeldByAnother", held_by_another, -1, "Can't use port @", EBUSY},
    {"NoPermission", no_permission, -1, "Can't use port @", EACCES},
    {"NotATerminal", not_a_terminal, 2, "Can't do exclusive open", ENOTTY},
};

// The warning's log entry: the program's name, the warning, the error text.
std::string reason_entry(const UnusableDevice& c, const std::string& path) {
    std::string warning = c.warning;
    if (size_t at = warning.find('@'); at != std::string::npos) warning.replace(at, 1, path);
    return "\nshutterd: " + warning + ": " + strerror(c.error) + "\n";
}

void PrintTo(const UnusableDevice& c, std::ostream* os) { *os << c.name; }

class UnusableDevices : public DaemonTest, public ::testing::WithParamInterface<UnusableDevice> {};

INSTANTIATE_TEST_SUITE_P(Service, UnusableDevices, ::testing::ValuesIn(UNUSABLE),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UnusableDevices, EachWorkerEndsWithTheFailuresStatus) {
    const UnusableDevice& c = GetParam();
    workers_end = true;
    t::Pty held;
    RigStart how;
    how.sim = false;
    std::string device = c.make(rig.dir.path, held);
    how.args = {"-d", device};
    how.uid = t::unprivileged_uid();  // root would pass the exclusive hold and the mode
    ASSERT_TRUE(start_daemon(rig, how));
    std::string entry = "exit with status " + std::to_string(c.status) + "\n";
    Watched w = watch_log(rig, entry, 3.5);
    expect_about_every_second(w.times, 3);
    EXPECT_FALSE(w.port_seen_open);
    std::string log = log_text(rig);
    EXPECT_EQ(t::count(log, "exit with status"), t::count(log, entry)) << log;
    EXPECT_EQ(t::count(log, "Connected to"), 0) << log;
    // each worker said why before it ended, and the supervisor's warning is an entry too
    EXPECT_GE(t::count(log, reason_entry(c, device)), t::count(log, entry)) << log;
    EXPECT_GE(t::count(log, "\nChild "), 1) << log;
}

}  // namespace

// A start that fails after the daemon has detached, as one under emulation
// or on a crowded machine may (the started process still there when the
// wait ends, or ending badly), leaves no process behind: the fixture ends
// the supervisor and its worker that it never got to know, by pid. The
// started process is played by a script that runs the daemon and then
// lingers or fails.
struct FailedStart {
    const char* name;
    const char* after;  // the script's line after the daemon's start ($LOG: the daemon's log)
};

const FailedStart FAILED_STARTS[] = {
    {"StartedProcessLingers", "exec sleep 30"},
    // once the supervisor has its worker, as its log says (for up to 10 s)
    {"StartedProcessFails",
     "for i in $(seq 100); do grep -q 'create child with PID' \"$LOG\" && break; sleep 0.1; done; exit 3"},
};

// The living processes whose command line holds text.
std::vector<pid_t> processes_with(const std::string& text) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        pid_t pid = static_cast<pid_t>(atoi(e.path().filename().c_str()));
        if (pid <= 0 || !t::alive(pid)) continue;
        std::string cmdline = t::read_file(e.path().string() + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

TEST_F(Processes, FailedStartLeavesNoProcessBehind) {
    workers_end = true;
    ASSERT_TRUE(start_simulator(rig));
    for (const FailedStart& c : FAILED_STARTS) {
        SCOPED_TRACE(c.name);
        std::string script = rig.dir.path + "/start-" + c.name;
        std::filesystem::copy_file(SHUTTERD_BIN, script + ".daemon");
        // the daemon as spawn() would run it (through the emulator of an emulated build)
        std::vector<std::string> env;
        std::string daemon;
        for (const std::string& word : t::emulated({script + ".daemon"}, env)) daemon += "'" + word + "' ";
        std::string log = rig.dir.path + "/" + c.name + ".log";
        t::write_file(script, "#!/bin/sh\nLOG='" + log + "'\n" + daemon + "\"$@\"\n" + c.after + "\n");
        chmod(script.c_str(), 0755);
        Service svc;
        svc.bin = script;
        EXPECT_FALSE(start_service(svc, {"-p", std::to_string(unique_port()), "-l", log, "-d", rig.sim.link}, 2.0));
        EXPECT_NE(t::count(t::read_file(log), "create child with PID"), 0) << "the daemon did not detach: " << t::read_file(log);
        EXPECT_EQ(processes_with(script).size(), 0u) << "left behind by the failed start";
        EXPECT_EQ(svc.supervisor, -1);
    }
}
