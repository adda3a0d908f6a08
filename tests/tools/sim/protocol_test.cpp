// The simulator's protocol: the exact bytes of each answer, moves and their
// intermediate state, the slave's starting line settings, echoes on a
// default line, and the record of what crossed the line.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "host.h"

using simtest::connect;
using simtest::Line;
using simtest::receive_for;
using simtest::status;

namespace {

// One row of the table: the state given to --initial, the bytes the host writes, and the complete
// reply expected.
struct Answer {
    const char* initial;
    const char* command;
    const char* reply;
};

// Each case gets its own Line and simulator, so a shutter command in one row cannot change the
// starting state of the next.
TEST(SimAnswers, EachCommandGetsItsDocumentedBytes) {
    // The rows fix the parser's edges: CR or LF ends a command, empty lines get no answer (three
    // line ends around one PING? still give a single OK), case and trailing spaces matter, and a
    // mask is exactly five digits, each 0 or 1.
    const Answer cases[] = {
        {"closed", "PING?\r", "OK\r\n"},
        {"closed", "PING?\n", "OK\r\n"},
        {"closed", "\r\r\nPING?\r\n", "OK\r\n"},
        {"closed", "SHUTTERSTATUS?\r", "OK\r\nSHUTTERS?0,0,0,0,0\r\n"},
        {"open", "SHUTTERSTATUS?\r", "OK\r\nSHUTTERS?1,1,1,1,1\r\n"},
        {"closed", "SHUTTEROPEN?1,1,1,1,1\r", "OK\r\n"},
        {"open", "SHUTTERCLOSE?0,0,0,0,1\r", "OK\r\n"},
        {"closed", "NONSENSE\r", "ERROR\r\n"},
        {"closed", "ping?\r", "ERROR\r\n"},
        {"closed", "PING? \r", "ERROR\r\n"},
        {"closed", "SHUTTEROPEN?1,1,1\r", "ERROR\r\n"},
        {"closed", "SHUTTEROPEN?1,1,2,1,1\r", "ERROR\r\n"},
        {"closed", "SHUTTERCLOSE?1,1,1,1,1,1\r", "ERROR\r\n"},
        {"closed", "SHUTTERSTATUS?1\r", "ERROR\r\n"},
    };
    for (const Answer& c : cases) {
        SCOPED_TRACE(testing::Message() << "initial " << c.initial << ", command " << t::count(c.command, "\r")
                                        << " CR: " << c.command);
        Line line;
        connect(line, {"--initial=" + std::string(c.initial)});
        ASSERT_GE(line.fd, 0) << t::read_file(line.sim.err);
        std::string got = t::exchange(line.fd, c.command, c.reply, 2.0);
        // Reading on for 0.2 s adds any surplus bytes to got, so a reply that merely begins
        // correctly fails the comparison.
        got += receive_for(line, 0.2);
        EXPECT_EQ(got, c.reply);
    }
}

// The last two fields are the five status digits, first shutter first, while the move runs and
// once it is over.
struct Move {
    const char* initial;
    const char* command;
    const char* during;
    const char* after;
};

// During a move the first, third and fifth shutters report their target at once, while the second
// and fourth keep their old position until the move ends. Opening 0,1,1,0,0 from closed therefore
// reads 0,0,1,0,0 and later 0,1,1,0,0; shutters outside the mask do not change.
TEST(SimMoves, OpenAndCloseShowTheIntermediateStateForTheMoveTime) {
    // Has to agree with the --move-time text passed to the simulator below.
    const double move_time = 1.5;
    const Move cases[] = {
        {"closed", "SHUTTEROPEN?1,1,1,1,1\r", "1,0,1,0,1", "1,1,1,1,1"},
        {"open", "SHUTTERCLOSE?1,1,1,1,1\r", "0,1,0,1,0", "0,0,0,0,0"},
        {"closed", "SHUTTEROPEN?0,1,1,0,0\r", "0,0,1,0,0", "0,1,1,0,0"},
        {"open", "SHUTTERCLOSE?1,1,0,0,0\r", "0,1,1,1,1", "0,0,1,1,1"},
    };
    for (const Move& c : cases) {
        SCOPED_TRACE(c.command);
        Line line;
        connect(line, {"--initial=" + std::string(c.initial), "--move-time=1.5"});
        ASSERT_GE(line.fd, 0) << t::read_file(line.sim.err);
        // Taken before the command is written, so the measured time includes the whole move and
        // cannot come out shorter than it on a correct simulator.
        double sent = t::now();
        ASSERT_EQ(t::exchange(line.fd, c.command, "OK\r\n", 2.0), "OK\r\n");
        EXPECT_EQ(status(line), c.during);
        double done = 0;
        ASSERT_TRUE(t::wait_for([&] {
            std::string s = status(line);
            // The first status that differs from during ends the wait and has to be the final one,
            // so a third state in between fails the test.
            if (s == c.during) return false;
            done = t::now();
            EXPECT_EQ(s, c.after);
            return true;
        }, move_time + 3.0));
        EXPECT_GE(done - sent, move_time) << "the move ended early";
        EXPECT_EQ(status(line), c.after) << "the shutters settle";
    }
}

TEST(SimLine, SlaveStartsWithTheSettingsOfAFreshSerialPortOrRaw) {
    Line fresh, raw;
    // The false argument leaves the slave's settings untouched; otherwise the test would read back
    // what the host had set.
    connect(fresh, {}, false);
    connect(raw, {"--raw"}, false);
    ASSERT_GE(fresh.fd, 0);
    ASSERT_GE(raw.fd, 0);
    termios f{}, r{};
    ASSERT_EQ(tcgetattr(fresh.fd, &f), 0);
    ASSERT_EQ(tcgetattr(raw.fd, &r), 0);

    EXPECT_EQ(f.c_iflag, static_cast<tcflag_t>(ICRNL | IXON));
    EXPECT_EQ(f.c_oflag, static_cast<tcflag_t>(OPOST | ONLCR));
    // The speed bits share c_cflag with the other flags, so they are masked out here and the speed
    // is checked by itself.
    EXPECT_EQ(f.c_cflag & ~CBAUD, static_cast<tcflag_t>(CS8 | CREAD | HUPCL));
    EXPECT_EQ(cfgetospeed(&f), static_cast<speed_t>(B9600));
    EXPECT_EQ(f.c_lflag, static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN));
    // The characters are in octal, as control codes: 003 is Ctrl-C and 0177 is DEL. VMIN 1 with
    // VTIME 0 makes a non-canonical read block until one byte arrives.
    const std::pair<int, cc_t> control_chars[] = {
        {VINTR, 003}, {VQUIT, 034}, {VERASE, 0177}, {VKILL, 025}, {VEOF, 004}, {VMIN, 1}, {VTIME, 0},
        {VSTART, 021}, {VSTOP, 023}, {VSUSP, 032}, {VREPRINT, 022}, {VWERASE, 027}, {VLNEXT, 026}, {VEOL, 0},
    };
    for (auto [index, value] : control_chars) EXPECT_EQ(f.c_cc[index], value) << "c_cc[" << index << "]";

    // The expected raw settings are derived from the fresh ones, so --raw has to equal a fresh
    // line after cfmakeraw().
    termios made_raw = f;
    cfmakeraw(&made_raw);
    EXPECT_EQ(r.c_iflag, made_raw.c_iflag);
    EXPECT_EQ(r.c_oflag, made_raw.c_oflag);
    EXPECT_EQ(r.c_lflag, made_raw.c_lflag);
    EXPECT_EQ(r.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

// Simulator options and the bytes that the host then reads in answer to one PING?.
struct LineEnding {
    std::vector<std::string> args;
    const char* host_reads;
};

// The host leaves the slave as the simulator set it up.
TEST(SimLine, WhatAHostReadsDependsOnTheSlaveSettingsAndNoLf) {
    const LineEnding cases[] = {
        {{}, "OK\n\n"},                  // ICRNL turns the CR into a second LF
        {{"--no-lf"}, "OK\n"},           // the lone CR still reads as LF
        {{"--raw"}, "OK\r\n"},
        {{"--raw", "--no-lf"}, "OK\r"},  // no line feed at all
    };
    for (const LineEnding& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Line line;
        connect(line, c.args, false);
        ASSERT_GE(line.fd, 0);
        // The command's own CR reaches the simulator unchanged, because ONLCR rewrites only line
        // feeds on output.
        std::string got = t::exchange(line.fd, "PING?\r", c.host_reads, 2.0);
        got += receive_for(line, 0.2);
        EXPECT_EQ(got, c.host_reads);
    }
}

// A fresh serial line echoes what the simulator sends back to it; answering
// those echoes would never end.
struct EchoCase {
    std::vector<std::string> args;
    const char* command;
    // Number of TX entries expected in the record: a status answer counts as two, OK and the
    // SHUTTERS? line.
    size_t answer_lines;
};

TEST(SimLine, EchoesOfItsOwnLinesAreNotAnswered) {
    const EchoCase cases[] = {
        {{}, "PING?\r", 1},
        {{}, "SHUTTERSTATUS?\r", 2},
        {{"--garbage"}, "PING?\r", 1},
        {{"--chatty"}, "PING?\r", 1},  // noise is echoed too, and not recorded
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.command);
        Line line;
        connect(line, c.args, false);
        ASSERT_GE(line.fd, 0);
        ASSERT_GT(write(line.fd, c.command, strlen(c.command)), 0);
        ASSERT_TRUE(t::wait_record(line.sim, "RX", c.command, 5.0));
        // the answer went out, and its echo came back and was recorded
        EXPECT_TRUE(t::wait_for([&] {
            // Keeps the host's side drained while the record is polled.
            receive_for(line, 0.02);
            // The first received entry is the command itself, so a second one shows that an echo
            // has come back.
            return t::sim_sent(line.sim).size() >= c.answer_lines && t::sim_received(line.sim).size() > 1;
        }, 5.0)) << t::read_file(line.sim.log);
        size_t sent = t::sim_sent(line.sim).size();
        EXPECT_EQ(sent, c.answer_lines) << t::read_file(line.sim.log);
        // Leaves time for an answer to an echo, which would raise the count above the value saved
        // in sent.
        receive_for(line, 0.3);
        EXPECT_EQ(t::sim_sent(line.sim).size(), sent) << "no ping-pong";
    }
}

TEST(SimRecord, EntriesAreWallClockTimedEscapedAndInOrder) {
    Line line;
    connect(line, {});
    ASSERT_GE(line.fd, 0);
    // Nine bytes and a CR: the tab, the backslash, 0x01 and 0xff each need escaping in the log,
    // and the unknown command earns an ERROR.
    const std::string odd = std::string("PI\tNG\\?\x01\xff", 9) + "\r";
    double before = t::now();
    ASSERT_EQ(t::exchange(line.fd, odd, "ERROR\r\n", 2.0), "ERROR\r\n");
    ASSERT_EQ(t::exchange(line.fd, "PING?\r", "OK\r\n", 2.0), "OK\r\n");

    // A reply is recorded once it has gone out, so its entry may come a
    // moment after the host has read it.
    std::vector<t::SimEntry> entries;
    // Waiting for at least four entries lets a surplus one through to the exact count below, which
    // prints the log if it fails.
    t::wait_for([&] { return (entries = t::sim_record(line.sim)).size() >= 4; }, 5.0);
    double after = t::now();
    ASSERT_EQ(entries.size(), 4u) << t::read_file(line.sim.log);
    const std::pair<const char*, std::string> expected[] = {
        {"RX", odd}, {"TX", "ERROR\r\n"}, {"RX", "PING?\r"}, {"TX", "OK\r\n"}};
    // Carries the previous entry's time, so the checks form one chain: before, the four entries in
    // order, after.
    double last = before;
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(entries[i].kind, expected[i].first);
        EXPECT_EQ(entries[i].text, expected[i].second);
        EXPECT_GE(entries[i].time, last);
        last = entries[i].time;
    }
    EXPECT_LE(last, after);

    std::string file = t::read_file(line.sim.log);
    // The search begins at the space before RX because the time stamp varies; the pattern below
    // checks that part.
    EXPECT_NE(file.find(" RX PI\\tNG\\\\?\\x01\\xff\\r\n"), std::string::npos) << file;
    // Six decimals are required, and only printable ASCII may follow the kind, so a byte logged
    // without escaping fails.
    std::regex entry(R"(^[0-9]+\.[0-9]{6} (RX|TX) [ -~]+$)");
    std::istringstream lines(file);
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, entry)) << l;
}

}  // namespace
