// The simulator's faults. Each one is tried twice: switched on by its
// command-line option, and switched on by its live-control line just before
// the command. Then a live-control sequence turns switches off again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "host.h"

using simtest::connect;
using simtest::Line;
using simtest::receive_for;
using simtest::status;

namespace {

// Writes command and returns all the host receives within seconds.
std::string answer_within(Line& line, const char* command, double seconds) {
    // A failed or short write returns text that no caller expects, so it can't pass for the empty
    // answer of a silent simulator.
    if (write(line.fd, command, strlen(command)) != static_cast<ssize_t>(strlen(command))) return "<write failed>";
    return receive_for(line, seconds);
}

// The reply to command, read until expected came (or two seconds passed)
// and for a moment after, so extra bytes show.
std::string reply(Line& line, const char* command, const std::string& expected) {
    return t::exchange(line.fd, command, expected, 2.0) + receive_for(line, 0.15);
}

// Silence is checked at both ends: the host reads nothing, and the simulator's record holds no
// sent entry. It needs a fresh line, since an earlier reply would stay in that record.
void check_silent(Line& line) {
    EXPECT_EQ(answer_within(line, "PING?\r", 0.5), "");
    EXPECT_EQ(answer_within(line, "SHUTTERSTATUS?\r", 0.3), "");
    EXPECT_TRUE(t::wait_record(line.sim, "RX", "SHUTTERSTATUS?\r", 5.0)) << "commands are still recorded";
    EXPECT_TRUE(t::sim_sent(line.sim).empty());
}

// Only the answer to a well-formed open is held back, and the open with it. The status, PING? and
// error replies still come.
void check_no_ack(Line& line) {
    EXPECT_EQ(answer_within(line, "SHUTTEROPEN?1,1,1,1,1\r", 0.5), "");
    EXPECT_EQ(status(line), "0,0,0,0,0") << "the open is not carried out";
    EXPECT_EQ(reply(line, "PING?\r", "OK\r\n"), "OK\r\n");
    EXPECT_EQ(reply(line, "SHUTTEROPEN?1,1\r", "ERROR\r\n"), "ERROR\r\n") << "a bad open is still an error";
}

void check_no_lf(Line& line) {
    // The awaited text is just the tail of the answer, without LF. Waiting for "\r\n" would use up
    // the full two seconds, and waiting for "OK\r" would stop before the status.
    EXPECT_EQ(reply(line, "SHUTTERSTATUS?\r", "0,0,0,0,0\r"), "OK\rSHUTTERS?0,0,0,0,0\r");
    EXPECT_EQ(reply(line, "BAD\r", "ERROR\r"), "ERROR\r");
}

void check_status_first(Line& line) {
    // OK comes last here, so waiting for it also collects the status line before it.
    EXPECT_EQ(reply(line, "SHUTTERSTATUS?\r", "OK\r\n"), "SHUTTERS?0,0,0,0,0\r\nOK\r\n");
    EXPECT_EQ(reply(line, "PING?\r", "OK\r\n"), "OK\r\n");
}

void check_delay_300(Line& line) {
    double sent = t::now();
    EXPECT_EQ(t::exchange(line.fd, "PING?\r", "OK\r\n", 3.0), "OK\r\n");
    EXPECT_GE(t::now() - sent, 0.3) << "the answer came too soon";
    // The reply's record entry follows its write: the host may read first.
    EXPECT_TRUE(t::wait_for([&] { return t::sim_sent(line.sim).size() >= 1; }, 5.0));
    // One command on a fresh line gives one entry each way, so index 0 pairs the command with its
    // own reply.
    auto rx = t::sim_received(line.sim), tx = t::sim_sent(line.sim);
    ASSERT_EQ(rx.size(), 1u);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_GE(tx[0].time - rx[0].time, 0.299);
}

void check_garbage(Line& line) {
    const char* commands[] = {"PING?\r", "SHUTTERSTATUS?\r", "SHUTTEROPEN?1,1,1,1,1\r", "BOGUS\r", "PING?\r"};
    std::string host;
    // Bursts may arrive after their 0.05 seconds. They are gathered in one string and checked
    // together at the end, not matched to commands.
    for (const char* c : commands) host += answer_within(line, c, 0.05);
    // Each command, the unknown one included, must be answered by exactly one recorded burst: five
    // commands, five entries.
    ASSERT_TRUE(t::wait_for([&] { return t::sim_sent(line.sim).size() == std::size(commands); }, 5.0))
        << t::read_file(line.sim.log);
    host += receive_for(line, 0.2);
    for (auto& e : t::sim_sent(line.sim)) {
        SCOPED_TRACE(testing::PrintToString(e.text));
        EXPECT_NE(e.text.find('\0'), std::string::npos) << "a zero byte";
        // Where char is signed, bytes from 0x80 up are negative, so the comparison needs the cast.
        EXPECT_TRUE(std::any_of(e.text.begin(), e.text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            << "a byte of 0x80 or more";
        EXPECT_EQ(e.text.find("OK"), std::string::npos);
    }
    EXPECT_EQ(host.find("OK"), std::string::npos);
    // Five commands times 8 is 40, so more than 40 bytes must have arrived.
    EXPECT_GT(host.size(), std::size(commands) * 8) << "the bursts reached the host";
}

void check_chatty(Line& line) {
    std::string got = t::exchange(line.fd, "PING?\r", "OK\r\n", 2.0);
    got += receive_for(line, 0.5);
    // Split at LF alone: noise sent before the host made its side raw
    // arrives with the CR turned into LF.
    int answers = 0, noise = 0;
    std::istringstream lines(got);
    for (std::string l; std::getline(lines, l);) {
        // getline removes the LF only, so "OK\r\n" leaves "OK\r" and the CR must go before the
        // comparison. A CR turned into LF gives an extra empty line instead, which is skipped
        // below.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.empty()) continue;
        if (l == "OK") {
            answers++;
            continue;
        }
        noise++;
        EXPECT_EQ(l.find("OK"), std::string::npos) << l;
        EXPECT_EQ(l.find("SHUTTERS?"), std::string::npos) << l;
    }
    EXPECT_EQ(answers, 1);
    // The host listens for at least half a second, so 50 lines means about one every 10 ms.
    EXPECT_GE(noise, 50) << "noise must not pause for long";
    EXPECT_EQ(status(line), "0,0,0,0,0") << "commands are answered amid the noise";
}

struct Fault {
    const char* option;
    const char* control;
    void (*check)(Line&);
};

// Both tests run the same check for a row, so the option and the control line must have the same
// effect.
const Fault faults[] = {
    {"--silent", "silent on", check_silent},
    {"--no-ack", "noack on", check_no_ack},
    {"--no-lf", "nolf on", check_no_lf},
    {"--status-first", "status-first on", check_status_first},
    {"--delay=300", "delay 300", check_delay_300},
    {"--garbage", "garbage on", check_garbage},
    {"--chatty", "chatty on", check_chatty},
};

TEST(SimFaults, EachFaultActsWhenGivenAsOption) {
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.option);
        // Each fault gets its own simulator: the checks rely on closed shutters and an empty
        // record.
        Line line;
        connect(line, {f.option});
        ASSERT_GE(line.fd, 0) << t::read_file(line.sim.err);
        f.check(line);
    }
}

TEST(SimFaults, EachFaultActsWhenSwitchedOnLive) {
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.control);
        Line line;
        connect(line, {});
        ASSERT_GE(line.fd, 0) << t::read_file(line.sim.err);
        ASSERT_TRUE(t::sim_control(line.sim, f.control));
        f.check(line);
    }
}

struct Step {
    const char* control;
    const char* command;
    const char* reply;  // exact bytes; "" for none
};

TEST(SimControl, SwitchesGoOffAgainAndStateSetsTheShutters) {
    // The steps share one simulator, so their order matters. After "delay 1000" the host listens
    // for 0.4 seconds and gets nothing; that answer is due about 0.6 seconds later, within the
    // next step's two-second wait, and so two OKs are expected there.
    const Step steps[] = {
        {"state open", "SHUTTERSTATUS?\r", "OK\r\nSHUTTERS?1,1,1,1,1\r\n"},
        {"state closed", "SHUTTERSTATUS?\r", "OK\r\nSHUTTERS?0,0,0,0,0\r\n"},
        {"silent on", "PING?\r", ""},
        {"silent off", "PING?\r", "OK\r\n"},
        {"nolf on", "PING?\r", "OK\r"},
        {"nolf off", "PING?\r", "OK\r\n"},
        {"status-first on", "SHUTTERSTATUS?\r", "SHUTTERS?0,0,0,0,0\r\nOK\r\n"},
        {"status-first off", "SHUTTERSTATUS?\r", "OK\r\nSHUTTERS?0,0,0,0,0\r\n"},
        {"noack on", "SHUTTEROPEN?1,1,1,1,1\r", ""},
        {"noack off", "SHUTTEROPEN?1,1,1,1,1\r", "OK\r\n"},
        {"state closed", "SHUTTERSTATUS?\r", "OK\r\nSHUTTERS?0,0,0,0,0\r\n"},  // ends the move at once
        {"delay 1000", "PING?\r", ""},
        {"delay 0", "PING?\r", "OK\r\nOK\r\n"},  // the delayed answer is not overtaken
        {"no such switch", "PING?\r", "OK\r\n"},
        {"silent maybe", "PING?\r", "OK\r\n"},
    };
    Line line;
    connect(line, {"--move-time=30"});
    ASSERT_GE(line.fd, 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.control) + " / " + s.command);
        ASSERT_TRUE(t::sim_control(line.sim, s.control));
        // An empty reply gives nothing to wait for, so the host listens for a fixed time instead.
        if (s.reply[0])
            EXPECT_EQ(reply(line, s.command, s.reply), s.reply);
        else
            EXPECT_EQ(answer_within(line, s.command, 0.4), "");
    }
    // The last two steps sent control lines the simulator doesn't know. It must name them on its
    // error output and go on answering.
    std::string err = t::read_file(line.sim.err);
    EXPECT_NE(err.find("no such switch"), std::string::npos) << err;
    EXPECT_NE(err.find("silent maybe"), std::string::npos) << err;
}

TEST(SimControl, GarbageAndChattyStopWhenSwitchedOff) {
    Line line;
    connect(line, {"--garbage"});
    ASSERT_GE(line.fd, 0);
    ASSERT_TRUE(t::sim_control(line.sim, "chatty on"));
    std::string noise;
    // The string grows across polls, so the wait ends once anything at all has arrived.
    EXPECT_TRUE(t::wait_for([&] { return !(noise += receive_for(line, 0.05)).empty(); }, 5.0)) << "noise";
    ASSERT_TRUE(t::sim_control(line.sim, "chatty off"));
    receive_for(line, 0.2);  // what was under way when the switch was read
    EXPECT_EQ(receive_for(line, 0.3), "") << "the noise stopped";
    // Turning chatty off must leave garbage on. Listening for 0.3 seconds also takes the burst off
    // the line, so it can't mix with the exact reply expected below.
    EXPECT_EQ(answer_within(line, "PING?\r", 0.3).find("OK"), std::string::npos);
    ASSERT_TRUE(t::sim_control(line.sim, "garbage off"));
    EXPECT_EQ(reply(line, "PING?\r", "OK\r\n"), "OK\r\n");
}

}  // namespace
