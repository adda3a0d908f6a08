// The serial line: settings applied at open and put back at close, the
// drain of queued bytes, the failures that end the process, exclusive use,
// and the timing of read_tty on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "controller/protocol.h"
#include "controller/protocol_testing.h"
#include "controller/serial.h"
#include "diag/log.h"
#include "line_fixture.h"
#include "diag/exit.h"
#include "support/pty.h"
#include "support/sim.h"

namespace {

// Opens the simulator's slave as a second descriptor (root passes TIOCEXCL).
int probe(const t::Sim& sim) { return open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

void expect_same_settings(const termios& want, const termios& got) {
    EXPECT_EQ(want.c_iflag, got.c_iflag);
    EXPECT_EQ(want.c_oflag, got.c_oflag);
    EXPECT_EQ(want.c_cflag, got.c_cflag);
    EXPECT_EQ(want.c_lflag, got.c_lflag);
    EXPECT_EQ(want.c_line, got.c_line);
    for (int i = 0; i < NCCS; i++) EXPECT_EQ(want.c_cc[i], got.c_cc[i]) << "c_cc[" << i << "]";
}

// ---------------------------------------------------------------- settings

struct FormerLine {
    const char* name;
    std::vector<std::string> sim_args;
    void (*tweak)(termios&);  // applied to the slave before the open, if not null
};

void PrintTo(const FormerLine& c, std::ostream* os) { *os << c.name; }

// What an earlier program (stty crtscts cmspar cstopb, a modem manager)
// may leave on a port: a fast speed, a separate input speed, two stop
// bits, hardware handshake and mark/space parity. The last three lie above
// the 16 bits of the older termio record, which the pseudo-terminal keeps
// as a USB adapter's driver does; the open clears every one of them, the
// restore brings all of it back. (A pseudo-terminal takes no parity.)
void fast_with_handshake(termios& tio) {
    cfsetspeed(&tio, B115200);
    tio.c_cflag |= CSTOPB | CRTSCTS | CMSPAR | (B19200 << 16);  // CIBAUD: a speed code 16 bits up
}

const FormerLine former_lines[] = {
    {"FreshPort", {}, nullptr},
    {"Raw", {"--raw"}, nullptr},
    {"FastWithTwoStopBitsHandshakeAndMarkParity", {}, fast_with_handshake},
};

class SerialSettings : public LineTest, public ::testing::WithParamInterface<FormerLine> {};

INSTANTIATE_TEST_SUITE_P(FormerSettings, SerialSettings, ::testing::ValuesIn(former_lines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SerialSettings, RawAt9600WhileOpenFormerSettingsAfterRestore) {
    const FormerLine& c = GetParam();
    t::Sim sim = t::start_sim(sim_with(c.sim_args));
    ASSERT_FALSE(sim.path.empty()) << t::read_file(sim.err);
    int other = probe(sim);
    ASSERT_GE(other, 0);
    termios before = t::term_settings(other);
    if (c.tweak) {
        c.tweak(before);
        ASSERT_EQ(tcsetattr(other, TCSANOW, &before), 0);
        // What the line took: under qemu-user neither CMSPAR nor a separate
        // input speed, which it carries in neither direction.
        before = t::term_settings(other);
        ASSERT_EQ(before.c_cflag & (CRTSCTS | CSTOPB), static_cast<tcflag_t>(CRTSCTS | CSTOPB))
            << "the line did not take the former settings";
    }

    try_connect(sim.path.c_str());
    ASSERT_GE(tty_fd, 0);
    termios open = t::term_settings(other);

    struct Check {
        const char* what;
        tcflag_t got, mask, want;
    };
    const Check checks[] = {
        {"input flags as the device had them", open.c_iflag, ~0u, before.c_iflag},
        {"no output processing", open.c_oflag, 0xffff, 0},
        {"B9600|CS8|CREAD|CLOCAL and nothing else, in the full record too", open.c_cflag, ~0u,
         B9600 | CS8 | CREAD | CLOCAL},
        {"no canonical mode, echo, signals", open.c_lflag, 0xffff, 0},
        {"VMIN", open.c_cc[VMIN], 0xff, 20},
        {"VTIME", open.c_cc[VTIME], 0xff, 5},
    };
    for (const Check& check : checks) {
        EXPECT_EQ(check.got & check.mask, check.want) << check.what;
    }
    EXPECT_EQ(cfgetospeed(&open), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&open), static_cast<speed_t>(B9600));
    for (int i = 0; i < NCCS; i++) {
        if (i != VMIN && i != VTIME) {
            EXPECT_EQ(open.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
        }
    }

    restore_tty();
    EXPECT_EQ(tty_fd, -1);
    expect_same_settings(before, t::term_settings(other));
    restore_tty();  // a second time: nothing
    EXPECT_EQ(tty_fd, -1);
    expect_same_settings(before, t::term_settings(other));
    close(other);
}

TEST_F(LineTest, ExitSequencePutsTheFormerSettingsBack) {
    t::Sim sim = t::start_sim();
    ASSERT_FALSE(sim.path.empty());
    int other = probe(sim);
    termios before = t::term_settings(other);
    fast_with_handshake(before);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &before), 0);
    before = t::term_settings(other);
    Forked f = run_forked([&]() -> int {
        try_connect(sim.path.c_str());
        signals(15);
    });
    EXPECT_EQ(f.code, 15) << f.err;
    expect_same_settings(before, t::term_settings(other));
    close(other);
}

// ---------------------------------------------------------------- drain

// Bytes the controller sent before the daemon opened the line are thrown
// away by try_connect; tty_init alone keeps them (so they really were queued).
TEST_F(LineTest, QueuedBytesAreDrainedBeforeTheFirstCommand) {
    struct Case {
        const char* how;
        bool drain;
    };
    for (const Case& c : {Case{"try_connect", true}, Case{"tty_init alone", false}}) {
        SCOPED_TRACE(c.how);
        t::Sim sim = t::start_sim(sim_with({"--no-ack"}));
        ASSERT_FALSE(sim.path.empty());
        int other = t::open_slave(sim.path, false);
        ASSERT_GE(other, 0);
        ASSERT_EQ(write(other, "PING?\r", 6), 6);
        ASSERT_TRUE(t::wait_record(sim, "TX", "OK\r\n", 5.0));
        ASSERT_TRUE(t::wait_queued(other, 4, 5.0)) << "the reply never reached the line's input queue";

        if (c.drain) try_connect(sim.path.c_str());
        else tty_init(sim.path.c_str());
        char* text = next_line();
        if (c.drain) {
            EXPECT_EQ(text, nullptr) << text;
            // The queued "OK" would otherwise pass for this command's acknowledgement.
            EXPECT_EQ(write_cmd("SHUTTEROPEN?1,1,1,1,1"), 1);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_NE(std::string(text).find("OK"), std::string::npos) << text;
        }
        restore_tty();
        reset_line_reader();
        close(other);
    }
}

// ---------------------------------------------------------------- failures

struct Failure {
    const char* name;
    std::function<int(const std::string& dir)> body;  // runs in the fork
    int code;
    std::vector<std::string> err;                        // all in standard error
    const char* out;                                     // standard output exactly; null: any
    std::string log;                                     // in the log file, if not empty
    const char* log_lacks = nullptr;                     // not in the log file
};

const Failure failures[] = {
    {"missing path",
     [](const std::string& dir) {
         tty_init((dir + "/no-such-tty").c_str());
         return 0;
     },
     255, {"Can't use port @/no-such-tty: No such file or directory\n"}, "", ""},
    {"missing path with a log open",
     [](const std::string& dir) {
         static std::string log = dir + "/log";  // the log keeps the name
         openlogfile(log.c_str());
         try_connect((dir + "/no-such-tty").c_str());
         return 0;
     },
     255, {"Can't use port @/no-such-tty: No such file or directory\n"}, nullptr, "exit with status -1"},
    {"regular file",
     [](const std::string& dir) {
         t::write_file(dir + "/plain", "not a tty");
         try_connect((dir + "/plain").c_str());
         return 0;
     },
     2, {"Can't do exclusive open: Inappropriate ioctl for device"}, "", ""},
    {"write with no device open",
     [](const std::string&) { return write_tty("PING?\r", 6); },
     1, {"Write error: Bad file descriptor"}, "", ""},
    {"a connection is logged",
     [](const std::string& dir) {
         static std::string log = dir + "/log";
         openlogfile(log.c_str());
         t::Pty pty = t::open_pty(false);
         try_connect(pty.path.c_str());
         return 0;
     },
     0, {}, nullptr, "Connected to /dev/pts/"},
    {"null path logs nothing",
     [](const std::string& dir) {
         static std::string log = dir + "/log";
         openlogfile(log.c_str());
         try_connect(nullptr);
         putlog("done");
         return 0;
     },
     0, {}, nullptr, "done", "Connected"},
    {"null path does nothing, not even the flush",
     [](const std::string&) {
         printf("pending");
         try_connect(nullptr);
         return tty_fd == -1 ? 0 : 1;  // _exit: the stream is not flushed
     },
     0, {}, "", ""},
    {"a path flushes standard output first",
     [](const std::string&) {
         t::Pty pty = t::open_pty(false);
         printf("pending");
         try_connect(pty.path.c_str());
         return tty_fd >= 0 ? 0 : 1;
     },
     0, {}, "pending", ""},
    {"full output queue: the write falls short or fails, without waiting",
     [](const std::string&) {
         t::Pty pty = t::open_pty(true);
         try_connect(pty.path.c_str());
         std::string block(4096, 'x');
         double start = t::now();
         for (int i = 0; i < 1000; i++)  // nobody reads the master
             if (write_tty(block.data(), block.size())) return t::now() - start < 1.0 ? 1 : 3;
         return 4;
     },
     1, {"Write error"}, "", ""},
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class SerialFailure : public ::testing::TestWithParam<Failure> {};

INSTANTIATE_TEST_SUITE_P(Cases, SerialFailure, ::testing::ValuesIn(failures), [](const auto& info) {
    std::string n = info.param.name;
    std::replace_if(n.begin(), n.end(), [](char ch) { return !isalnum(static_cast<unsigned char>(ch)); }, '_');
    return n;
});

TEST_P(SerialFailure, ReportsAndEndsAsDocumented) {
    const Failure& c = GetParam();
    std::string dir = t::make_temp_dir();
    Forked f = run_forked([&] { return c.body(dir); });
    EXPECT_EQ(f.code, c.code) << f.err;
    for (std::string want : c.err) {
        size_t at = want.find('@');
        if (at != std::string::npos) want.replace(at, 1, dir);
        EXPECT_NE(f.err.find(want), std::string::npos) << "want: " << want << "\ngot: " << f.err;
    }
    if (c.err.empty()) {
        EXPECT_EQ(f.err, "");
    }
    if (c.out) {
        EXPECT_EQ(f.out, c.out);
    }
    std::string log = t::read_file(dir + "/log");
    if (!c.log.empty()) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (c.log_lacks) {
        EXPECT_EQ(log.find(c.log_lacks), std::string::npos) << log;
    }
    t::remove_tree(dir);
}

// A session leader without a terminal (a detached worker) that opens the
// device must not get it as its controlling terminal, or a hang-up of the
// line would signal it.
TEST_F(LineTest, DeviceDoesNotBecomeTheControllingTerminal) {
    t::Sim sim = t::start_sim();
    ASSERT_FALSE(sim.path.empty());
    t::SpawnOptions leader;
    leader.new_session = true;  // standard input /dev/null: no terminal yet
    Forked f = run_forked([&] {
        tty_init(sim.path.c_str());
        printf("tty_nr %s\n", proc_stat_field(getpid(), 7).c_str());
        fflush(stdout);
        return 0;
    }, leader);
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "tty_nr 0\n");
}

// ---------------------------------------------------------------- exclusive use

// The second opener must be unprivileged (root passes TIOCEXCL): run as
// root, the tests drop it to nobody, and the simulator too, so that nobody
// may open its slave at all.
TEST_F(LineTest, UnprivilegedSecondOpenerIsRefusedWhileTheDeviceIsHeld) {
    t::TempDir dir;
    t::Sim sim = t::start_sim(t::unprivileged_sim(dir.path));
    ASSERT_FALSE(sim.path.empty()) << t::read_file(sim.err);
    t::SpawnOptions unprivileged;
    unprivileged.uid = unprivileged.gid = t::unprivileged_uid();
    auto second_opener = [&] {
        return run_forked([&] {
            tty_init(sim.path.c_str());
            return 0;
        }, unprivileged);
    };

    Forked free_line = second_opener();
    EXPECT_EQ(free_line.code, 0) << free_line.err;
    // That opener left TIOCEXCL set; the simulator clears it once it is gone.
    ASSERT_TRUE(t::wait_for([&] {
        return run_forked([&] { return t::open_slave(sim.path, false) >= 0 ? 0 : 1; }, unprivileged).code == 0;
    }, 5.0)) << "the simulator did not clear the exclusive flag";
    usleep(200000);  // the simulator is done with that probe's close

    tty_init(sim.path.c_str());  // held by this process from here on
    Forked held = second_opener();
    EXPECT_EQ(held.code, 255);
    EXPECT_NE(held.err.find("Can't use port " + sim.path + ": Device or resource busy\n"), std::string::npos)
        << held.err;
    restore_tty();
}

// ---------------------------------------------------------------- read_tty timing

// Records what on_line_lost was told, for the duration of a test.
std::vector<std::string> losses;

class ReadTty : public PtyLineTest {
protected:
    void open_line(const char* path) override {
        losses.clear();
        on_line_lost = [](const char* why) { losses.push_back(why); };
        tty_init(path);
    }
    void TearDown() override {
        on_line_lost = nullptr;
        PtyLineTest::TearDown();
    }
};

// The fastest of a few runs: one slow run on a busy machine does not count.
double fastest(int runs, const std::function<void()>& fn) {
    double best = 1e9;
    for (int i = 0; i < runs; i++) best = std::min(best, seconds_of(fn));
    return best;
}

TEST_F(ReadTty, QuietLineReturnsNothingAfterTenMilliseconds) {
    char buf[64];
    ssize_t got = -1;
    double took = seconds_of([&] { got = read_tty(buf, sizeof buf); });
    EXPECT_EQ(got, 0);
    EXPECT_GE(took, 0.009);
    EXPECT_LT(took, t::slack(0.2));
    EXPECT_TRUE(losses.empty()) << "a quiet line taken for a lost one";
}

TEST_F(ReadTty, FullBufferReturnsAtOnceAndLeavesTheRest) {
    char buf[64];
    ssize_t got = -1;
    double took = fastest(5, [&] {
        ASSERT_TRUE(t::write_all(pty.master, std::string(64, 'a')));
        usleep(20000);
        got = read_tty(buf, sizeof buf);
        EXPECT_EQ(got, 64);
    });
    EXPECT_LT(took - 0.020, t::slack(0.008)) << "a full buffer waited for more";

    ASSERT_TRUE(t::write_all(pty.master, std::string(64, 'b') + std::string(36, 'c')));
    usleep(20000);
    ASSERT_EQ(read_tty(buf, sizeof buf), 64);
    EXPECT_EQ(std::string(buf, 64), std::string(64, 'b'));
    ASSERT_EQ(read_tty(buf, sizeof buf), 36);
    EXPECT_EQ(std::string(buf, 36), std::string(36, 'c'));
}

TEST_F(ReadTty, SteadySenderIsCollectedUntilItPauses) {
    // Inconclusive when the writer itself was held up for 8 ms or more.
    for (int attempt = 0; attempt < 5; attempt++) {
        std::atomic<bool> steady{true};
        std::thread writer([&] {
            double last = t::now();
            for (int i = 0; i < 20; i++) {
                t::write_all(pty.master, "0123456789");
                double now = t::now();
                if (now - last > 0.008) steady = false;
                last = now;
                usleep(1000);
            }
        });
        char buf[4096];
        pollfd first{tty_fd, POLLIN, 0};
        poll(&first, 1, static_cast<int>(t::slack(5.0) * 1000));  // from the first bytes on
        ssize_t got = read_tty(buf, sizeof buf);
        writer.join();
        ssize_t rest = read_tty(buf, sizeof buf);
        if (!steady) continue;
        EXPECT_EQ(got + rest, 200);
        EXPECT_EQ(rest, 0) << "read_tty returned before the sender paused";
        return;
    }
    GTEST_SKIP() << "machine too busy for a steady 1 ms sender";
}

TEST_F(ReadTty, FailedReadReturnsZeroEvenAfterBytesAtAQuietLinesPace) {
    // Bytes come every millisecond, then the device vanishes (the master
    // closes): the call that stored them returns 0.
    for (int attempt = 0; attempt < 5; attempt++) {
        t::Pty line = t::open_pty(true);
        restore_tty();
        tty_init(line.path.c_str());
        line.close_slave();
        std::atomic<bool> steady{true};
        std::thread writer([&] {
            double last = t::now();
            for (int i = 0; i < 10; i++) {
                t::write_all(line.master, "abc");
                double now = t::now();
                if (now - last > 0.008) steady = false;
                last = now;
                usleep(1000);
            }
            line.close_master();
        });
        char buf[4096];
        pollfd first{tty_fd, POLLIN, 0};
        // from the first bytes on: a late writer thread is no quiet line
        poll(&first, 1, static_cast<int>(t::slack(5.0) * 1000));
        ssize_t got = read_tty(buf, sizeof buf);
        writer.join();
        if (!steady) continue;
        EXPECT_EQ(got, 0);
        ASSERT_FALSE(losses.empty()) << "the hang-up was not reported as the line's loss";
        EXPECT_TRUE(losses[0] == "Input/output error" || losses[0] == "hung up") << losses[0];
        // Every read of a vanished device fails at once; read_tty still
        // takes a quiet line's 10 ms, so no caller's loop spins on it.
        double took = fastest(5, [&] { EXPECT_EQ(read_tty(buf, sizeof buf), 0); });
        EXPECT_GE(took, 0.009) << "a failed read returned at once: callers would spin";
        EXPECT_LT(took, t::slack(0.2));
        return;
    }
    GTEST_SKIP() << "machine too busy for a steady 1 ms sender";
}

}  // namespace
