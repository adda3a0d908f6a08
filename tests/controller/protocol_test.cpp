// The controller protocol: write_cmd, poll_device and ping, first against
// replies that the test writes to a raw pseudo-terminal in exact chunks,
// then against the simulated controller and its faults.
#include <unistd.h>

#include <cstring>
#include <optional>

#include "controller/protocol.h"
#include "controller/protocol_testing.h"
#include "controller/serial.h"
#include "line_fixture.h"
#include "support/pty.h"
#include "support/sim.h"

namespace {

using Text = std::optional<std::string>;  // nullopt: a null result

// Plays the controller for one command: collects what the host writes up to
// its carriage return (waiting at most wait seconds), then writes the reply.
class Answer {
public:
    Answer(int master, std::vector<t::Chunk> reply, double wait = 3.0)
        : thread_([this, master, reply = std::move(reply), wait] {
              if (!t::read_until(master, command_, "\r", wait)) return;
              t::Feeder feed(master, reply);
          }) {}
    ~Answer() { join(); }
    // What the host wrote; waits for the reply to be written.
    const std::string& command() {
        join();
        return command_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string command_;
    std::thread thread_;
};

class Protocol : public PtyLineTest {
protected:
    void open_line(const char* path) override {
        try_connect(path);
        strcpy(status_text, "untouched");
    }
    // Hands text to the reader and takes its first line out.
    void leave_in_reader(const std::string& text) {
        ASSERT_TRUE(t::write_all(pty.master, text));
        ASSERT_NE(next_line(), nullptr);
        ASSERT_NE(pending_line(), nullptr);
    }
};

// ---------------------------------------------------------------- write_cmd

struct CommandCase {
    const char* name;
    std::string command;
    std::string leftover;            // text left unread in the reader first
    std::vector<t::Chunk> reply;
    int result;
    double min, max;                 // seconds write_cmd may take
    std::string sent;                // what reaches the controller
};

const std::string longest(1022, 'L');

const CommandCase command_cases[] = {
    {"Acknowledged", "SHUTTEROPEN?1,1,1,1,1", "", {{0, "OK\r\n"}}, 0, 0, 0.3, "SHUTTEROPEN?1,1,1,1,1\r"},
    {"OkAnywhereInTheText", "SHUTTERCLOSE?1,1,1,1,1", "", {{0, "xxOKxx\r\n"}}, 0, 0, 0.3,
     "SHUTTERCLOSE?1,1,1,1,1\r"},
    {"AckAfterAZeroByteOfLineNoise", "PING?", "", {{0, std::string("\0noise\r\nOK\r\n", 12)}}, 0, 0, 0.3,
     "PING?\r"},
    {"ErrorIsNoAcknowledgement", "BOGUS", "", {{0, "ERROR\r\n"}}, 1, 0.95, 1.7, "BOGUS\r"},
    {"NoController", "PING?", "", {}, 1, 0.95, 1.7, "PING?\r"},
    {"AckWithoutLineFeedCountsAfterTheIdleLimit", "PING?", "", {{0, "OK\r"}}, 0, 0.45, 0.9, "PING?\r"},
    {"AckInTheSecondRefill", "PING?", "", {{0.8, "OK\r\n"}}, 0, 0.75, 1.2, "PING?\r"},
    {"AckAfterTheWindow", "PING?", "", {{1.8, "OK\r\n"}}, 1, 0.95, 1.7, "PING?\r"},
    // Bytes trickling in without a line feed cannot keep the last refill going.
    {"TrickleWithoutLineFeedEndsWithTheWindow", "PING?", "",
     std::vector<t::Chunk>(12, t::Chunk{0.25, "."}), 1, 0.95, 1.7, "PING?\r"},
    {"LeftoverOkInTheReaderCountsAtOnce", "SHUTTEROPEN?1,1,1,1,1", "noise\r\nOK\r\n", {}, 0, 0, 0.25,
     "SHUTTEROPEN?1,1,1,1,1\r"},
    {"LongestCommandIsSentWhole", longest, "", {{0, "OK\r\n"}}, 0, 0, 0.3, longest + "\r"},
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class WriteCmd : public Protocol, public ::testing::WithParamInterface<CommandCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, WriteCmd, ::testing::ValuesIn(command_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WriteCmd, SendsOnceAndWaitsForTheAcknowledgement) {
    const CommandCase& c = GetParam();
    if (!c.leftover.empty()) leave_in_reader(c.leftover);
    Answer answer(pty.master, c.reply);
    int result = -1;
    double took = seconds_of([&] { result = write_cmd(c.command.c_str()); });
    EXPECT_EQ(result, c.result);
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.min + t::slack(c.max - c.min));  // the lateness allowed grows with the time factor
    EXPECT_EQ(answer.command(), c.sent);
    EXPECT_EQ(t::read_all(pty.master, 0.05), "") << "more than one command was written";
}

TEST_F(Protocol, CommandThatDoesNotFitIsNotSent) {
    std::string command(1023, 'L');
    EXPECT_EQ(write_cmd(command.c_str()), 1);
    EXPECT_EQ(t::read_all(pty.master, 0.2), "");
}

TEST_F(Protocol, PingSendsPingAndReportsTheAcknowledgement) {
    struct Case {
        std::vector<t::Chunk> reply;
        int result;
    };
    for (const Case& c : {Case{{{0, "OK\r\n"}}, 0}, Case{{}, 1}, Case{{{0, "ERROR\r\n"}}, 1}}) {
        reset_line_reader();
        Answer answer(pty.master, c.reply);
        EXPECT_EQ(ping(), c.result);
        EXPECT_EQ(answer.command(), "PING?\r");
    }
}

// ---------------------------------------------------------------- poll_device

struct PollCase {
    const char* name;
    std::string queued;              // sent by the controller before the poll, unread
    std::vector<t::Chunk> reply;     // the answer to "SHUTTERSTATUS?"
    Text status;
    double min, max;                 // seconds the poll may take
};

const PollCase poll_cases[] = {
    {"AckThenClosedInOneChunk", "", {{0, "OK\r\nSHUTTERS?0,0,0,0,0\r\n"}}, "closed\n", 0.5, 0.9},
    {"AckThenOpenedInOneChunk", "", {{0, "OK\r\nSHUTTERS?1,1,1,1,1\r\n"}}, "opened\n", 0.5, 0.9},
    {"StatusBeforeAckInOneChunk", "", {{0, "SHUTTERS?1,1,1,1,1\r\nOK\r\n"}}, std::nullopt, 0.5, 0.9},
    {"IntermediateValues", "", {{0, "OK\r\nSHUTTERS?1,0,1,0,1\r\n"}}, "intermediate\n", 0.5, 0.9},
    {"BothPatternsMeanOpened", "", {{0, "OK\r\nSHUTTERS?0,0,0,0,0,1,1,1,1,1\r\n"}}, "opened\n", 0.5, 0.9},
    {"ValuesSearchedFromTheTenthCharacter", "", {{0, "OK\r\n1234567891,1,1,1,1 SHUTTERS?0,0,0,0,0\r\n"}},
     "opened\n", 0.5, 0.9},
    {"LaterLinesOfTheRefillCount", "", {{0, "OK\r\nSHUTTERS?0,1,0,1,0\r\n# all 1,1,1,1,1\r\n"}}, "opened\n",
     0.5, 0.9},
    {"StatusInALaterChunk", "", {{0, "OK\r\n"}, {0.1, "SHUTTERS?1,1,1,1,1\r\n"}}, "opened\n", 0.55, 1.0},
    {"OtherTextFirstAfterTheAck", "", {{0, "OK\r\n"}, {0.05, "# noise\r\n"}, {0.05, "SHUTTERS?0,0,0,0,0\r\n"}},
     std::nullopt, 0.5, 1.0},
    {"StatusAfterTheWindow", "", {{0, "OK\r\n"}, {1.5, "SHUTTERS?0,0,0,0,0\r\n"}}, std::nullopt, 0.95, 1.6},
    {"NoLineFeeds", "", {{0, "OK\rSHUTTERS?0,0,0,0,0\r"}}, std::nullopt, 0.95, 2.1},
    {"TrickleAfterTheAck", "", [] {
         std::vector<t::Chunk> reply{{0, "OK\r\n"}};
         reply.insert(reply.end(), 12, t::Chunk{0.25, "."});
         return reply;
     }(), std::nullopt, 0.95, 1.7},
    {"NoAcknowledgement", "", {}, std::nullopt, 1.45, 2.2},
    {"WhatCameMeanwhileIsDrained", "OK\r\nSHUTTERS?1,1,1,1,1\r\n", {{0, "OK\r\nSHUTTERS?0,0,0,0,0\r\n"}},
     "closed\n", 0.5, 0.9},
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class PollDevice : public Protocol, public ::testing::WithParamInterface<PollCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, PollDevice, ::testing::ValuesIn(poll_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PollDevice, DecodesTheFirstTextAfterTheAcknowledgement) {
    const PollCase& c = GetParam();
    if (!c.queued.empty()) {
        ASSERT_TRUE(t::write_all(pty.master, c.queued));
        ASSERT_TRUE(t::wait_queued(pty.slave, c.queued.size(), 5.0));
    }
    Answer answer(pty.master, c.reply);
    char* result = nullptr;
    double took = seconds_of([&] { result = poll_device(); });
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.min + t::slack(c.max - c.min));
    if (c.status) {
        EXPECT_EQ(result, status_text);
        EXPECT_EQ(std::string(status_text), *c.status);
    } else {
        EXPECT_EQ(result, nullptr);
        EXPECT_STREQ(status_text, "untouched") << "a failed poll rewrote the state";
    }
    EXPECT_EQ(answer.command(), "SHUTTERSTATUS?\r");
}

// A line that never falls silent for the idle limit cannot hold the poll
// (and the service lock with it) beyond its window: neither one that sends
// whole lines, where every refill ends quickly, nor one that trickles bytes
// without a line feed, where one refill alone would go on and on.
TEST_F(Protocol, DrainEndsWithTheWindowOnALineThatNeverFallsSilent) {
    struct Case {
        const char* name;
        std::string piece;
        double every;
    };
    const Case cases[] = {
        {"whole lines every 20 ms", "# noise\r\n", 0.02},
        {"a byte without line feed every 0.25 s", ".", 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<t::Chunk> stream(static_cast<size_t>(3.0 / c.every), t::Chunk{c.every, c.piece});
        t::Feeder feed(pty.master, stream);
        usleep(100000);  // pacing: the stream under way when the poll starts
        char not_yet = 0;
        char* result = &not_yet;
        double took = seconds_of([&] { result = poll_device(); });
        EXPECT_EQ(result, nullptr);
        EXPECT_GE(took, 0.95);
        EXPECT_LE(took, 0.95 + t::slack(1.05));
        std::string sent = t::read_all(pty.master, 0.1);
        EXPECT_EQ(sent.find("SHUTTERSTATUS?"), std::string::npos) << "asked after the window had passed";
    }
}

// ---------------------------------------------------------------- the simulator

struct SimCase {
    const char* name;
    std::vector<std::string> args;
    int ping;
    double ping_min, ping_max;
    Text status;
    double poll_min, poll_max;
    bool asks = true;  // the poll gets as far as sending "SHUTTERSTATUS?"
};

const SimCase sim_cases[] = {
    {"Default", {}, 0, 0, 0.3, "closed\n", 0.5, 1.0},
    {"InitiallyOpen", {"--initial=open"}, 0, 0, 0.3, "opened\n", 0.5, 1.0},
    {"Silent", {"--silent"}, 1, 0.95, 1.7, std::nullopt, 1.45, 2.2},
    {"StatusFirst", {"--status-first"}, 0, 0, 0.3, std::nullopt, 0.5, 1.0},
    {"NoAck", {"--no-ack"}, 0, 0, 0.3, "closed\n", 0.5, 1.0},
    {"NoLineFeeds", {"--no-lf", "--raw"}, 0, 0.45, 1.0, std::nullopt, 0.95, 2.2},
    {"DelayedAnswers", {"--delay=700"}, 0, 0.65, 1.2, std::nullopt, 0.95, 2.2},
    {"Garbage", {"--garbage"}, 1, 0.95, 1.7, std::nullopt, 1.45, 2.2},
    // The drain is bounded by the poll's window: noise cannot hold the poll,
    // which then gives up without asking.
    {"Chatty", {"--chatty"}, 0, 0, 0.5, std::nullopt, 0.95, 2.0, false},
};

void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class WithSim : public LineTest, public ::testing::WithParamInterface<SimCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, WithSim, ::testing::ValuesIn(sim_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the simulator took for commands, leaving out its own noise lines
// that the slave echoed back before the line was switched to raw.
std::vector<std::string> commands_received(const t::Sim& sim) {
    std::vector<std::string> texts;
    for (const t::SimEntry& e : t::sim_received(sim))
        if (!e.text.starts_with("# ")) texts.push_back(e.text);
    return texts;
}

int count_received(const t::Sim& sim, const std::string& text) {
    int n = 0;
    for (const t::SimEntry& e : t::sim_received(sim)) n += e.text == text;
    return n;
}

TEST_P(WithSim, PingThenPoll) {
    const SimCase& c = GetParam();
    t::Sim sim = t::start_sim(sim_with(c.args));
    ASSERT_FALSE(sim.path.empty()) << t::read_file(sim.err);
    try_connect(sim.path.c_str());
    strcpy(status_text, "untouched");

    int pinged = -1;
    double ping_took = seconds_of([&] { pinged = ping(); });
    EXPECT_EQ(pinged, c.ping);
    EXPECT_GE(ping_took, c.ping_min);
    EXPECT_LE(ping_took, c.ping_min + t::slack(c.ping_max - c.ping_min));

    char* result = nullptr;
    double poll_took = seconds_of([&] { result = poll_device(); });
    EXPECT_GE(poll_took, c.poll_min);
    EXPECT_LE(poll_took, c.poll_min + t::slack(c.poll_max - c.poll_min));
    if (c.status) {
        EXPECT_EQ(result, status_text);
        EXPECT_EQ(std::string(status_text), *c.status);
    } else {
        EXPECT_EQ(result, nullptr);
        EXPECT_STREQ(status_text, "untouched");
    }

    if (c.asks) EXPECT_TRUE(t::wait_record(sim, "RX", "SHUTTERSTATUS?\r", 5.0));
    else usleep(200000);
    EXPECT_EQ(count_received(sim, "PING?\r"), 1);
    EXPECT_EQ(count_received(sim, "SHUTTERSTATUS?\r"), c.asks ? 1 : 0);
    EXPECT_EQ(commands_received(sim).size(), c.asks ? 2u : 1u);
}

// Open and close as the service loop sends them: the simulator reports
// moving shutters as 1,0,1,0,1 (or 0,1,0,1,0) until the move time is over.
TEST_F(LineTest, PollFollowsOpenAndCloseThroughTheIntermediateState) {
    const double move_time = 1.5;
    t::Sim sim = t::start_sim(sim_with({"--move-time=1.5"}));
    ASSERT_FALSE(sim.path.empty());
    try_connect(sim.path.c_str());
    struct Step {
        const char* command;  // sent first, if not null
        bool after_move;      // poll once the move time has passed
        const char* status;
    };
    const Step steps[] = {
        {nullptr, false, "closed\n"},
        {"SHUTTEROPEN?1,1,1,1,1", false, "intermediate\n"},
        {nullptr, true, "opened\n"},
        {"SHUTTERCLOSE?1,1,1,1,1", false, "intermediate\n"},
        {nullptr, true, "closed\n"},
    };
    double moved_at = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.status);
        if (s.command) {
            ASSERT_EQ(write_cmd(s.command), 0);
            moved_at = t::now();
            ASSERT_TRUE(t::wait_record(sim, "RX", std::string(s.command) + "\r", 5.0));
        }
        if (s.after_move) usleep(static_cast<useconds_t>(std::max(0.0, moved_at + move_time + 0.2 - t::now()) * 1e6));
        char* result = poll_device();
        ASSERT_EQ(result, status_text);
        EXPECT_EQ(std::string(status_text), s.status);
    }
}

}  // namespace
