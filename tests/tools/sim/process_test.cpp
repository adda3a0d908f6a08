// The simulator as a process: its first line and help screen, its link, how
// it stops, that it outlives its host and its input while idling without
// CPU, that a closed port drops what is sent down it, and that exclusive
// use (TIOCEXCL) lets an unprivileged host in again after it closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "host.h"

using simtest::connect;
using simtest::Line;
using simtest::receive_for;
using t::TempDir;

namespace {

std::string link_target(const std::string& link) {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// CPU time (user + system, in clock ticks) the process has used.
long cpu_ticks(pid_t pid) {
    std::string stat = t::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; i++) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

TEST(SimProcess, PrintsTheSlavePathFirstAndNothingElse) {
    Line line;
    connect(line, {});
    ASSERT_GE(line.fd, 0) << t::read_file(line.sim.err);
    EXPECT_TRUE(line.sim.path.starts_with("/dev/pts/")) << line.sim.path;
    struct stat st;
    ASSERT_EQ(stat(line.sim.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(t::exchange(line.fd, "PING?\r", "OK\r\n", 2.0), "OK\r\n");
    EXPECT_EQ(t::read_all(line.sim.proc.out, 0.3), "");
}

TEST(SimProcess, HelpListsEveryOptionAndControlWordAndBadOptionsExit2) {
    t::Child help = t::spawn({SHUTTERD_SIM_BIN, "--help"});
    std::string out = t::read_all(help.out, 5.0);
    ASSERT_TRUE(t::wait_exit(help, 5.0));
    EXPECT_EQ(t::exit_code(help), 0);
    for (const char* word : {"--link=", "--log=", "--quiet", "--move-time=", "--initial=", "--raw", "--silent",
                             "--no-ack", "--no-lf", "--status-first", "--chatty", "--delay=", "--garbage", "--help",
                             "silent on|off", "noack on|off", "chatty on|off", "garbage on|off", "nolf on|off",
                             "status-first on|off", "delay MS", "state open|closed", "quit"})
        EXPECT_NE(out.find(word), std::string::npos) << word;

    for (const char* bad : {"--bogus", "--delay=soon", "--delay=-5", "--initial=ajar", "--move-time=-1", "extra"}) {
        SCOPED_TRACE(bad);
        t::Child c = t::spawn({SHUTTERD_SIM_BIN, "--quiet", bad});
        std::string bad_out = t::read_all(c.out, 5.0);
        ASSERT_TRUE(t::wait_exit(c, 5.0));
        EXPECT_EQ(t::exit_code(c), 2);
        EXPECT_EQ(bad_out, "") << "no path for a simulator that does not run";
        EXPECT_NE(t::read_all(c.err, 1.0), "");
    }
}

TEST(SimProcess, StopsWithExit0AndRemovesItsLink) {
    for (int how : {SIGTERM, SIGINT, SIGHUP, 0}) {  // 0: the "quit" control line
        SCOPED_TRACE(how);
        TempDir dir;
        t::SimStart start;
        start.dir = dir.path;
        std::string link = dir.path + "/ttyShutters";
        start.args = {"--link=" + link};
        t::Sim sim = t::start_sim(start);
        ASSERT_FALSE(sim.path.empty()) << t::read_file(sim.err);
        EXPECT_EQ(link_target(link), sim.path);
        if (how == 0) {
            ASSERT_TRUE(t::sim_control(sim, "quit"));
            ASSERT_TRUE(t::wait_exit(sim.proc, 5.0));
            EXPECT_EQ(t::exit_code(sim.proc), 0);
        } else {
            EXPECT_EQ(t::stop_sim(sim, how), 0);
        }
        EXPECT_FALSE(exists(link));
    }
}

TEST(SimProcess, ARestartedSimulatorTakesOverTheLinkName) {
    TempDir dir;
    std::string link = dir.path + "/ttyShutters";
    t::SimStart start;
    start.dir = dir.path;
    start.args = {"--raw", "--link=" + link};
    t::Sim first = t::start_sim(start);
    ASSERT_FALSE(first.path.empty());
    // Killed by hand: stop_sim would remove the link that the kill leaves.
    ASSERT_EQ(kill(first.proc.pid, SIGKILL), 0);
    ASSERT_TRUE(t::wait_exit(first.proc, 5.0));
    EXPECT_EQ(t::exit_code(first.proc), 128 + SIGKILL);
    EXPECT_EQ(link_target(link), first.path) << "a killed simulator leaves its link behind";

    t::Sim second = t::start_sim(start);
    ASSERT_FALSE(second.path.empty()) << t::read_file(second.err);
    EXPECT_EQ(link_target(link), second.path);
    int fd = t::open_slave(link, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(t::exchange(fd, "PING?\r", "OK\r\n", 2.0), "OK\r\n");
    close(fd);
}

TEST(SimProcess, OutlivesItsHostAndItsInputAndIdlesWithoutCpu) {
    Line line;
    connect(line, {});
    ASSERT_GE(line.fd, 0);
    close(line.sim.proc.in);  // end of live control
    line.sim.proc.in = -1;
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(t::exchange(line.fd, "PING?\r", "OK\r\n", 2.0), "OK\r\n") << "round " << round;
        close(line.fd);
        line.fd = t::open_slave(line.sim.path, true);
        ASSERT_GE(line.fd, 0);
    }
    long before = cpu_ticks(line.sim.proc.pid);
    usleep(1000000);
    long used = cpu_ticks(line.sim.proc.pid) - before;
    EXPECT_LE(used, 5) << "ticks of CPU in one idle second: a busy loop?";
    EXPECT_TRUE(t::alive(line.sim.proc.pid));
}

struct Dropped {
    const char* option;
    bool reply_sent;  // the reply went out before the host closed
};

// Like a real port: what is sent while no one has it open, or what the host
// left unread when it closed, is not there for the next opener.
TEST(SimProcess, AClosedPortDropsWhatIsSentDownIt) {
    for (const Dropped& c : {Dropped{"--delay=300", false}, Dropped{"--move-time=3", true}}) {
        SCOPED_TRACE(c.option);
        Line line;
        connect(line, {c.option});
        ASSERT_GE(line.fd, 0);
        ASSERT_EQ(write(line.fd, "PING?\r", 6), 6);
        if (c.reply_sent) {
            ASSERT_TRUE(t::wait_record(line.sim, "TX", "OK\r\n", 5.0));
        }
        close(line.fd);
        usleep(c.reply_sent ? 100000 : 600000);  // pacing: the delayed reply's time passes while closed
        line.fd = t::open_slave(line.sim.path, true);
        ASSERT_GE(line.fd, 0);
        EXPECT_EQ(receive_for(line, 0.3), "");
        EXPECT_EQ(t::sim_sent(line.sim).size(), c.reply_sent ? 1u : 0u);
        EXPECT_EQ(t::exchange(line.fd, "PING?\r", "OK\r\n", 2.0), "OK\r\n") << "the line still works";
    }
}

// The children below run as an unprivileged user and report through their
// exit codes.
t::SpawnOptions as_user(uid_t uid) {
    t::SpawnOptions opt;
    opt.pipe_stdout = opt.pipe_stderr = false;
    opt.uid = uid;
    opt.gid = uid;
    return opt;
}

// Opens path as uid and closes it again: 0, or the errno of the open.
int open_as(uid_t uid, const std::string& path) {
    t::Child c = t::spawn_fn([&] {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }, as_user(uid));
    return t::wait_exit(c, 5.0) ? t::exit_code(c) : -1;
}

// A daemon's hold on the slave, as uid: opens it, takes TIOCEXCL, says
// "held" and keeps it until its standard input gets a byte or ends.
t::Child hold_as(uid_t uid, const std::string& path) {
    t::SpawnOptions opt = as_user(uid);
    opt.pipe_stdin = opt.pipe_stdout = true;
    return t::spawn_fn([&] {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return 100 + errno;
        if (ioctl(fd, TIOCEXCL) != 0) return 99;
        if (write(1, "held\n", 5) != 5) return 98;
        char c;
        (void)!read(0, &c, 1);
        close(fd);
        return 0;
    }, opt);
}

// What the simulator works around: without it, a pseudo-terminal slave
// keeps TIOCEXCL after its holder closed it, while the master stays open.
TEST(SimExclusive, ThePlainKernelKeepsTheFlagAfterTheHolderCloses) {
    t::Child c = t::spawn_fn([] {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
        const char* name = ptsname(master);
        int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) return 2;
        close(fd);
        fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd < 0 && errno == EBUSY ? 0 : 3;
    }, as_user(t::unprivileged_uid()));
    ASSERT_TRUE(t::wait_exit(c, 5.0));
    EXPECT_EQ(t::exit_code(c), 0) << "1: no pty, 2: no hold, 3: the reopen was not refused";
}

struct Follow {
    const char* how;
    std::vector<std::string> args;
    uid_t uid;          // simulator and openers
    bool own_user;      // needs a user that no other process has
};

void PrintTo(const Follow& f, std::ostream* os) { *os << f.how; }

// Scanning /proc counts every process of the simulator's user that hides
// its descriptors, so run as root, that variant runs as a user of its own,
// away from other tests' nobodies.
const Follow FOLLOWS[] = {
    {"ByInotify", {}, t::unprivileged_uid(), false},
    {"ByProcScans", {"--scan-proc"}, t::unprivileged_uid(64123), true},
};

class SimExclusiveFollow : public ::testing::TestWithParam<Follow> {};

INSTANTIATE_TEST_SUITE_P(SimExclusive, SimExclusiveFollow, ::testing::ValuesIn(FOLLOWS),
                         [](const auto& info) { return std::string(info.param.how); });

// The simulator, its holder and its openers all run unprivileged (root
// passes TIOCEXCL, and the slave belongs to the simulator's user).
TEST_P(SimExclusiveFollow, AnUnprivilegedHostGetsBackInAfterCloseButNotWhileAnotherHoldsIt) {
    const Follow& f = GetParam();
    if (f.args == std::vector<std::string>{"--scan-proc"} && t::under_emulator())
        GTEST_SKIP() << "qemu-user does not carry out TIOCGEXCL, by which the simulator's scan sees the flag";
    if (f.own_user && getuid() != 0)
        GTEST_SKIP() << "an ordinary user's own processes that hide their descriptors (a browser's sandbox, "
                        "say) count as openers of the slave; only root can run the simulator as a user of its own";
    TempDir dir;
    t::SimStart start = t::unprivileged_sim(dir.path, f.uid);
    start.dir = dir.path;
    start.args = f.args;
    start.args.push_back("--raw");
    t::Sim sim = t::start_sim(start);
    ASSERT_FALSE(sim.path.empty()) << t::read_file(sim.err);

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        t::Child holder = hold_as(f.uid, sim.path);
        std::string said;
        ASSERT_TRUE(t::read_until(holder.out, said, "held\n", 5.0)) << "holder ended with " << t::exit_code(holder);
        EXPECT_EQ(open_as(f.uid, sim.path), EBUSY) << "exclusive while held";

        // Another opener coming and going does not end the hold; nor
        // does the refused open above. Only root gets in to try it.
        if (getuid() == 0) {
            int other = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ASSERT_GE(other, 0);
            close(other);
        }
        usleep(300000);  // a window in which a wrong release would show
        EXPECT_EQ(open_as(f.uid, sim.path), EBUSY) << "still exclusive while held";

        ASSERT_EQ(write(holder.in, "x", 1), 1);
        ASSERT_TRUE(t::wait_exit(holder, 5.0));
        ASSERT_EQ(t::exit_code(holder), 0);
        int last = -1;
        EXPECT_TRUE(t::wait_for([&] { return (last = open_as(f.uid, sim.path)) == 0; }, 3.0))
            << "reopen after close: errno " << last;
    }

    // And the line still answers an unprivileged host.
    t::Child host = t::spawn_fn([&] {
        int fd = t::open_slave(sim.path, true);
        if (fd < 0) return 1;
        return t::exchange(fd, "PING?\r", "OK\r\n", 2.0) == "OK\r\n" ? 0 : 2;
    }, as_user(f.uid));
    ASSERT_TRUE(t::wait_exit(host, 5.0));
    EXPECT_EQ(t::exit_code(host), 0);
    EXPECT_TRUE(t::alive(sim.proc.pid));
}

}  // namespace
