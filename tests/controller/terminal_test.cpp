// The terminal mode as a user meets it: the built daemon runs as
// "shutterd -t -d <device>" with a pseudo-terminal as its console, in a
// session of its own with that terminal as its controlling tty, so the
// interrupt key raises SIGINT as it would at a real keyboard. The test types
// on the console's master end and reads the screen there; the console has
// no output processing, so the screen holds the bytes the daemon printed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "line_fixture.h"
#include "support/pty.h"
#include "support/sim.h"

namespace {

const char NOTICE[] = "Work in terminal mode without echo";
const char GREEN[] = "\033[1;32;40m";
const char FRAME[] = "\n****************************************\n";

class Terminal : public ::testing::Test {
protected:
    std::optional<t::Sim> sim;
    t::Pty console;
    t::Child daemon;
    std::string screen;    // everything the daemon printed so far
    termios console_before{};

    // Starts the simulator (unless device names another one) and the daemon
    // on it, and waits until the console is switched.
    void start(std::string device = "") {
        if (device.empty()) {
            sim.emplace(t::start_sim());
            ASSERT_FALSE(sim->path.empty()) << t::read_file(sim->err);
            device = sim->link;
        }
        console = t::open_pty(false);
        ASSERT_GE(console.master, 0);
        termios tio = t::term_settings(console.slave);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(console.slave, TCSANOW, &tio);
        console_before = t::term_settings(console.slave);

        t::SpawnOptions opt;
        opt.pipe_stdout = opt.pipe_stderr = false;
        opt.stdin_fd = opt.stdout_fd = opt.stderr_fd = console.slave;
        opt.new_session = true;
        daemon = t::spawn({SHUTTERD_BIN, "-t", "-d", device}, opt);
        ASSERT_TRUE(see(std::string(NOTICE) + "\n")) << screen;
        EXPECT_EQ(screen, std::string(GREEN) + NOTICE + "\n") << "the notice in green, nothing before it";
        ASSERT_TRUE(t::wait_for([&] { return !(t::term_settings(console.master).c_lflag & ECHO); }, 5.0))
            << "the console's echo stayed on";
        expect_only_editing_and_echo_off(t::term_settings(console.master));
        screen.clear();
    }

    // The console keeps its settings but for line editing and echo, so its
    // input translation and signal keys stay as they were.
    void expect_only_editing_and_echo_off(const termios& now) {
        EXPECT_EQ(now.c_lflag, console_before.c_lflag & ~static_cast<tcflag_t>(ICANON | ECHO));
        EXPECT_EQ(now.c_iflag, console_before.c_iflag);
        EXPECT_EQ(now.c_oflag, console_before.c_oflag);
        EXPECT_EQ(now.c_cflag, console_before.c_cflag);
        for (int i = 0; i < NCCS; i++) EXPECT_EQ(now.c_cc[i], console_before.c_cc[i]) << "c_cc[" << i << "]";
    }

    // Waits until the screen shows text; the screen is kept.
    bool see(const std::string& text, double timeout = 5.0) {
        return t::read_until(console.master, screen, text, timeout);
    }

    void type(const std::string& keys) { ASSERT_TRUE(t::write_all(console.master, keys)); }

    // Types the console's key for a c_cc entry (VINTR, VQUIT, VSUSP).
    void type_key(int index) { type(std::string(1, static_cast<char>(console_before.c_cc[index]))); }

    std::vector<std::string> received() {
        std::vector<std::string> texts;
        for (const t::SimEntry& e : t::sim_received(*sim)) texts.push_back(e.text);
        return texts;
    }

    void TearDown() override { t::stop(daemon, SIGKILL, 5.0); }
};

// ---------------------------------------------------------------- typing

struct TypingCase {
    const char* name;
    std::string keys;
    std::string shown;                  // what the screen shows for them
    std::vector<std::string> received;  // what the simulator received, in order
};

const std::string a254(254, 'a');
const std::string b255(255, 'b');

const TypingCase typing_cases[] = {
    {"LineIsSentWithACarriageReturn", "xyz\r", "xyz\n\t\tSend xyz\r\n", {"xyz\r"}},
    {"DelErasesTheLastCharacter", "xy\x7fz\r", "xy\b \bz\n\t\tSend xz\r\n", {"xz\r"}},
    {"DelAsTheFirstKeyIsStoredAndSent", "\x7f\r", "\x7f\n\t\tSend \x7f\r\n", {"\x7f\r"}},
    {"DelErasesNoFurtherThanTheLineStart", "a\x7f\x7f\r", "a\b \b\x7f\n\t\tSend \x7f\r\n", {"\x7f\r"}},
    {"OtherControlKeysAreEchoedAndStored", "a\bb\tc\r", "a\bb\tc\n\t\tSend a\bb\tc\r\n", {"a\bb\tc\r"}},
    {"TwoLines", "one\rtwo\r", "one\n\t\tSend one\r\n", {"one\r", "two\r"}},
    {"Characters254AreSent", a254 + "\r", a254 + "\n\t\tSend " + a254 + "\r\n", {a254 + "\r"}},
    {"Character255OverrunsAndDropsTheLine", b255 + "\rok\r",
     b255 + "\nbuffer overrun!\n\n\t\tSend \r\nok\n\t\tSend ok\r\n", {"ok\r"}},
};

void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

class Typing : public Terminal, public ::testing::WithParamInterface<TypingCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Typing, ::testing::ValuesIn(typing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Typing, EchoesEditsAndSendsTheLine) {
    const TypingCase& c = GetParam();
    start();
    type(c.keys);
    const std::string& last = c.received.back();
    EXPECT_TRUE(see("\t\tSend " + last + "\n", 10.0)) << screen;
    EXPECT_NE(screen.find(c.shown), std::string::npos) << "want: " << c.shown << "\ngot: " << screen;
    ASSERT_TRUE(t::wait_record(*sim, "RX", last, 3.0));
    EXPECT_EQ(received(), c.received);
}

TEST_F(Terminal, TypedKeysShowAtOnce) {
    start();
    type("abc");  // three keys in one read of the console
    EXPECT_TRUE(see("abc", 0.5)) << screen;
    EXPECT_TRUE(received().empty());
}

TEST_F(Terminal, DeviceOutputIsShown) {
    start();
    type("PING?\r");
    EXPECT_TRUE(see("Send PING?\r\n")) << screen;
    EXPECT_TRUE(see("OK")) << screen;
    type("SHUTTERSTATUS?\r");
    EXPECT_TRUE(see("SHUTTERS?0,0,0,0,0")) << screen;
}

// A bare pseudo-terminal as the device shows every byte the daemon writes,
// empty commands included, and lets the test send what it likes.
TEST_F(Terminal, DeviceGetsWholeLinesOnlyAndShowsTextUpToAZeroByte) {
    t::Pty device = t::open_pty(true);
    ASSERT_GE(device.master, 0);
    start(device.path);

    type("\r");
    EXPECT_TRUE(see("\n\t\tSend \r\n")) << screen;
    std::string got;
    EXPECT_TRUE(t::read_until(device.master, got, "\r", 3.0));
    EXPECT_EQ(got, "\r") << "an empty line is a lone carriage return";

    type("xy");
    EXPECT_TRUE(see("xy"));
    EXPECT_EQ(t::read_all(device.master, 0.3), "") << "typed keys reached the device before the line was sent";
    type("\r");
    got.clear();
    EXPECT_TRUE(t::read_until(device.master, got, "\r", 3.0));
    EXPECT_EQ(got, "xy\r");

    ASSERT_TRUE(t::write_all(device.master, std::string("abc\0def\n", 8)));
    EXPECT_TRUE(see("abc"));
    ASSERT_TRUE(t::write_all(device.master, "ghi\n"));
    EXPECT_TRUE(see("ghi\n"));
    EXPECT_EQ(screen.find("def"), std::string::npos) << "text after a zero byte was shown";
}

// ---------------------------------------------------------------- ending

struct EndingCase {
    const char* name;
    int key;      // index into c_cc of the key typed, or -1
    int signal;   // else this signal is sent
    int status;
};

const EndingCase ending_cases[] = {
    {"InterruptKey", VINTR, 0, 2},
    {"QuitKey", VQUIT, 0, 3},
    {"Sigterm", -1, SIGTERM, 15},
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class Ending : public Terminal, public ::testing::WithParamInterface<EndingCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Ending, ::testing::ValuesIn(ending_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An earlier program left hardware handshake, mark/space parity and two
// stop bits on the line (the first two beyond the older termio record):
// while the daemon runs they are off, the control word being exactly
// B9600|CS8|CREAD|CLOCAL; afterwards they are back.
TEST_P(Ending, PutsConsoleAndSerialLineBack) {
    const EndingCase& c = GetParam();
    sim.emplace(t::start_sim());
    ASSERT_FALSE(sim->path.empty());
    int line = open(sim->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // qemu-user carries CMSPAR in neither direction: a daemon under it can
    // neither see nor put back mark parity, so there the line gets the rest.
    tcflag_t earlier = CRTSCTS | CSTOPB | (t::under_emulator() ? 0 : CMSPAR);
    std::vector<std::string> stty = {"/bin/stty", "-F", sim->path, "crtscts", "cstopb"};
    if (earlier & CMSPAR) stty.push_back("cmspar");
    t::Ran ran = t::run(stty);
    ASSERT_EQ(ran.code, 0) << ran.err;
    termios line_before = t::term_settings(line);
    ASSERT_EQ(line_before.c_cflag & earlier, earlier);
    start(sim->link);
    termios line_open = t::term_settings(line);
    ASSERT_EQ(line_open.c_lflag & ICANON, 0u) << "the serial line was not switched";
    EXPECT_EQ(line_open.c_cflag, static_cast<tcflag_t>(B9600 | CS8 | CREAD | CLOCAL));
    type("half a line");
    ASSERT_TRUE(see("half a line"));

    if (c.key >= 0) type_key(c.key);
    else kill(daemon.pid, c.signal);
    ASSERT_TRUE(t::wait_exit(daemon, 5.0));
    EXPECT_EQ(t::exit_code(daemon), c.status);

    termios console_after = t::term_settings(console.master);
    EXPECT_EQ(console_after.c_lflag, console_before.c_lflag) << "the console does not edit and echo again";
    EXPECT_TRUE((console_after.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO));
    termios line_after = t::term_settings(line);
    EXPECT_EQ(line_after.c_lflag, line_before.c_lflag);
    EXPECT_EQ(line_after.c_cflag, line_before.c_cflag);
    EXPECT_EQ(line_after.c_oflag, line_before.c_oflag);
    EXPECT_EQ(line_after.c_iflag, line_before.c_iflag);
    EXPECT_TRUE(received().empty()) << "the unfinished line was sent";
    close(line);
}

TEST_F(Terminal, LineForAVanishedDeviceIsDroppedWithAWarning) {
    start();
    t::stop_sim(*sim, SIGKILL);
    type("lost\r");
    EXPECT_TRUE(see("Send lost\r\n")) << screen;
    EXPECT_TRUE(see("Write error")) << screen;
    type("x");
    EXPECT_TRUE(see("x", 1.0)) << "the terminal stopped after the failed write: " << screen;
    EXPECT_TRUE(t::alive(daemon.pid));
}

// CPU seconds (user + system) that process pid has used.
double cpu_seconds(pid_t pid) {
    double ticks = std::stod("0" + proc_stat_field(pid, 14)) + std::stod("0" + proc_stat_field(pid, 15));
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whatever has failed, console (hung up: SIGHUP is ignored, the run goes
// on) or device (vanished), the loop still waits between passes: a failing
// read returns at once, and with both failing nothing else would wait.
TEST_F(Terminal, FailedConsoleOrDeviceCostLittleCpu) {
    struct Case {
        const char* name;
        bool hang_up_console, kill_device;
    };
    const Case cases[] = {
        {"console hung up", true, false},
        {"device vanished", false, true},
        {"both", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        if (c.hang_up_console) console.close_master();
        if (c.kill_device) t::stop_sim(*sim, SIGKILL);
        usleep(100000);  // a window in which an end would show
        ASSERT_TRUE(t::alive(daemon.pid));
        double cpu_start = cpu_seconds(daemon.pid), wall_start = t::now();
        usleep(1000000);
        double cpu = cpu_seconds(daemon.pid) - cpu_start, wall = t::now() - wall_start;
        printf("terminal loop, %s: wall %.3f s, cpu %.3f s\n", c.name, wall, cpu);
        EXPECT_LT(cpu, 0.25 * wall) << "the terminal loop spun";
        t::stop(daemon, SIGKILL, 5.0);
        sim.reset();
    }
}

bool stopped(pid_t pid) { return proc_stat_field(pid, 3) == "T"; }

TEST_F(Terminal, HangupAndSuspendKeyChangeNothing) {
    start();
    kill(daemon.pid, SIGHUP);
    type_key(VSUSP);
    usleep(200000);  // a window in which a stop or an end would show
    EXPECT_TRUE(t::alive(daemon.pid));
    EXPECT_FALSE(stopped(daemon.pid));
    EXPECT_FALSE(t::term_settings(console.master).c_lflag & ECHO) << "the console was put back";

    type("still\r");
    EXPECT_TRUE(see("still\n\t\tSend still\r\n")) << screen;
    EXPECT_TRUE(t::wait_record(*sim, "RX", "still\r", 3.0));
    type_key(VINTR);
    ASSERT_TRUE(t::wait_exit(daemon, 5.0));
    EXPECT_EQ(t::exit_code(daemon), 2);
}

// shutterd -t -d <device> | head -1: the output's reader goes away after
// the first line, and the next key echoed writes to a pipe nobody reads.
// The run ends through the exit sequence (status 13, SIGPIPE's number)
// with the console and the serial line put back.
TEST(TerminalOnAPipe, ClosedOutputEndsTheRunAndPutsConsoleAndLineBack) {
    t::Sim sim = t::start_sim();
    ASSERT_FALSE(sim.path.empty());
    int line = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line_before = t::term_settings(line);
    t::Pty console = t::open_pty(false);
    termios console_before = t::term_settings(console.slave);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);

    t::SpawnOptions opt;
    opt.pipe_stdout = opt.pipe_stderr = false;
    opt.stdin_fd = opt.stderr_fd = console.slave;
    opt.stdout_fd = out[1];
    opt.new_session = true;
    t::Child daemon = t::spawn({SHUTTERD_BIN, "-t", "-d", sim.link}, opt);
    close(out[1]);
    ASSERT_TRUE(t::wait_for([&] { return !(t::term_settings(console.master).c_lflag & ECHO); }, 5.0));
    ASSERT_TRUE(t::write_all(console.master, "x"));  // its echo flushes the notice too
    std::string first;
    EXPECT_TRUE(t::read_until(out[0], first, "\n", 5.0)) << first;  // head -1 reads its line...
    close(out[0]);                                                   // ...and ends
    ASSERT_TRUE(t::write_all(console.master, "y"));  // this echo meets the closed pipe

    ASSERT_TRUE(t::wait_exit(daemon, 5.0));
    EXPECT_EQ(t::exit_code(daemon), SIGPIPE) << "not ended through the exit sequence";
    EXPECT_EQ(t::term_settings(console.master).c_lflag, console_before.c_lflag) << "the console was not put back";
    termios line_after = t::term_settings(line);
    EXPECT_EQ(line_after.c_lflag, line_before.c_lflag) << "the serial line was not put back";
    EXPECT_EQ(line_after.c_cflag, line_before.c_cflag);
    close(line);
}

TEST(TerminalWithoutConsole, StdinNotATerminalEndsWithStatusZeroAndPutsTheLineBack) {
    t::Sim sim = t::start_sim();
    ASSERT_FALSE(sim.path.empty());
    int line = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line_before = t::term_settings(line);

    t::Child daemon = t::spawn({SHUTTERD_BIN, "-t", "-d", sim.link});  // standard input: /dev/null
    std::string out = t::read_all(daemon.out, 5.0);
    std::string err = t::read_all(daemon.err, 1.0);
    ASSERT_TRUE(t::wait_exit(daemon, 5.0));
    EXPECT_EQ(t::exit_code(daemon), 0);
    EXPECT_EQ(out, std::string(NOTICE) + "\n");
    EXPECT_EQ(err, std::string(FRAME) + "shutterd: Can't setup console: Inappropriate ioctl for device\n" + FRAME + "\n");

    termios line_after = t::term_settings(line);
    EXPECT_EQ(line_after.c_lflag, line_before.c_lflag);
    EXPECT_EQ(line_after.c_cflag, line_before.c_cflag);
    EXPECT_EQ(line_after.c_oflag, line_before.c_oflag);
    close(line);
}

}  // namespace
