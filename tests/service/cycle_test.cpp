// The controller cycle as the simulated controller sees it: when the
// daemon polls, what a status request gets after each poll, and how the
// pending command is sent, resent and replaced.
#include <gtest/gtest.h>

#include "support/rig.h"

using namespace t;

namespace {

// Cycles begin 2.0 s apart, start to start. The drain before each status
// command lasts about as long every time, so the commands keep the
// spacing; the bounds fail on a period of 1 s or of 3 s (the upper one
// widened by the run's time factor: support/process.h).
const double PERIOD_MIN = 1.8, PERIOD_MAX = 2.0 + slack(0.6);
// A request waits at most for the cycle in progress to end; its command
// goes out with the next one (2.0 s + the drain), not one cycle later.
const double NEXT_CYCLE_MAX = 2.0 + slack(1.2);

void expect_cycle_spacing(const std::vector<double>& times, const std::string& what) {
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_GE(times[i] - times[i - 1], PERIOD_MIN) << what << " #" << i;
        EXPECT_LE(times[i] - times[i - 1], PERIOD_MAX) << what << " #" << i;
    }
}

using Cycles = DaemonTest;

TEST_F(Cycles, FirstAtOnceThenEveryTwoSeconds) {
    ASSERT_TRUE(start_daemon(rig));
    auto polls = wait_entries(rig.sim, "RX", STATUS_CMD, 0, 5, 15.0);
    ASSERT_EQ(polls.size(), 5u);
    auto pings = times_of(rig.sim, "RX", PING_CMD);
    ASSERT_EQ(pings.size(), 1u) << log_text(rig);
    // the first cycle begins as soon as the service runs: its status
    // command follows the ping after no more than the drain (0.5 s)
    EXPECT_LT(polls[0] - pings[0], 0.5 + slack(0.8));
    expect_cycle_spacing(polls, "status command");
    double mean = (polls.back() - polls.front()) / static_cast<double>(polls.size() - 1);
    EXPECT_GE(mean, 1.95);
    EXPECT_LE(mean, 2.0 + slack(0.25));
    // nothing is pending, so nothing else is sent
    for (auto& e : t::sim_received(rig.sim)) EXPECT_TRUE(e.text == PING_CMD || e.text == STATUS_CMD) << e.text;
}

// Waits for the next complete status answer the simulator sends after
// since; true if it came in time.
bool next_poll_done(const t::Sim& sim, double since, double timeout) {
    return t::wait_for([&] {
        for (auto& e : t::sim_sent(sim))
            if (e.time > since && e.text.rfind("SHUTTERS?", 0) == 0) return true;
        return false;
    }, timeout);
}

struct StateCase {
    std::string name;
    std::vector<std::string> sim_args;
    std::string request;                 // sent once the first state is seen; "" for none
    std::string command;                 // what that request makes the daemon send
    std::vector<std::string> states;     // the status answers, in order
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class States : public DaemonTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(States, StatusAnswersFollowThePolls) {
    auto& c = GetParam();
    ASSERT_TRUE(start_daemon(rig, with_sim(c.sim_args)));
    ASSERT_TRUE(wait_status(rig, c.states[0], 10.0)) << t::request(rig.port, "status");
    // in HTTP mode the length is that of the text
    EXPECT_EQ(t::request(rig.port, "GET /status HTTP/1.1\r\n\r\n"), http(c.states[0]));
    if (c.request.empty()) return;

    EXPECT_EQ(t::request(rig.port, c.request), http("OK\n"));
    auto sent = wait_entries(rig.sim, "RX", c.command, 0, 1, NEXT_CYCLE_MAX + 1);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(next_poll_done(rig.sim, sent[0], 5.0));
    EXPECT_EQ(t::request(rig.port, "POST /status HTTP/1.1\r\n\r\n"), http(c.states[1]));
    EXPECT_TRUE(wait_status(rig, c.states[2], 8.0)) << t::request(rig.port, "status");
    // acknowledged once: never sent again
    auto later_polls = wait_entries(rig.sim, "RX", STATUS_CMD, sent[0], 3, 8.0);
    EXPECT_EQ(later_polls.size(), 3u);
    EXPECT_EQ(times_of(rig.sim, "RX", c.command).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Service, States,
    ::testing::Values(
        StateCase{"closed", {}, "", "", {"closed\n"}},
        StateCase{"opened", {"--initial=open"}, "", "", {"opened\n"}},
        StateCase{"opening", {"--move-time=3"}, "GET /open HTTP/1.1\r\n\r\n", OPEN_CMD,
                  {"closed\n", "intermediate\n", "opened\n"}},
        StateCase{"closing", {"--initial=open", "--move-time=3"}, "GET /close HTTP/1.1\r\n\r\n", CLOSE_CMD,
                  {"opened\n", "intermediate\n", "closed\n"}}),
    [](const auto& info) { return info.param.name; });

// Before the first successful poll there is no state: an empty answer,
// and the connection is closed as usual. A failed poll later keeps the
// last state that was read.
TEST_F(Cycles, StatusIsTheLastSuccessfulPoll) {
    ASSERT_TRUE(start_daemon(rig));
    // the controller falls silent right after answering the ping, before
    // the first cycle's drain is over
    ASSERT_TRUE(t::wait_record(rig.sim, "TX", "OK\r\n", 5.0));
    ASSERT_TRUE(t::sim_control(rig.sim, "silent on"));
    ASSERT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, 0, 1, 5.0).size(), 1u);
    double asked = t::now();
    EXPECT_EQ(t::request(rig.port, "GET /status HTTP/1.1\r\n\r\n"), http(""));
    EXPECT_EQ(t::request(rig.port, "status"), "");
    EXPECT_LT(t::now() - asked, slack(4.0));  // closed by the service, not by a timeout

    ASSERT_TRUE(t::sim_control(rig.sim, "silent off"));
    ASSERT_TRUE(wait_status(rig, "closed\n", 6.0));
    ASSERT_TRUE(t::sim_control(rig.sim, "silent on"));
    ASSERT_TRUE(t::sim_control(rig.sim, "state open"));
    double silent = t::now();
    auto unanswered = wait_entries(rig.sim, "RX", STATUS_CMD, silent, 2, 6.0);
    ASSERT_EQ(unanswered.size(), 2u);  // the first of them has surely failed by now
    EXPECT_EQ(t::request(rig.port, "status"), "closed\n");
}

// An open that the controller does not acknowledge goes out again at every
// cycle; a close replaces it; an acknowledged command is not sent again.
TEST_F(Cycles, PendingCommandIsResentUntilAcknowledged) {
    ASSERT_TRUE(start_daemon(rig, with_sim({"--no-ack"})));
    ASSERT_TRUE(wait_status(rig, "closed\n", 10.0));

    double asked_open = t::now();
    ASSERT_EQ(t::request(rig.port, "open"), "OK\n");
    auto opens = wait_entries(rig.sim, "RX", OPEN_CMD, asked_open, 2, 8.0);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_LT(opens[0] - asked_open, NEXT_CYCLE_MAX);
    expect_cycle_spacing(opens, "open");

    double asked_close = t::now();
    ASSERT_EQ(t::request(rig.port, "GET /close HTTP/1.1\r\n\r\n"), http("OK\n"));
    auto closes = wait_entries(rig.sim, "RX", CLOSE_CMD, asked_close, 2, 8.0);
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_LT(closes[0] - asked_close, NEXT_CYCLE_MAX);
    expect_cycle_spacing(closes, "close");
    auto all_opens = times_of(rig.sim, "RX", OPEN_CMD);
    EXPECT_LT(all_opens.back(), closes[0]) << "open still sent after the close replaced it";
    EXPECT_GE(closes[0] - all_opens.back(), PERIOD_MIN);

    // each command follows the status command of its own cycle
    auto rx = t::sim_received(rig.sim);
    for (size_t i = 0; i < rx.size(); i++)
        if (rx[i].text == OPEN_CMD || rx[i].text == CLOSE_CMD) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(rx[i - 1].text, STATUS_CMD);
        }

    ASSERT_TRUE(t::sim_control(rig.sim, "noack off"));
    double acked_from = t::now();
    auto acked = wait_entries(rig.sim, "RX", CLOSE_CMD, acked_from, 1, 5.0);
    ASSERT_EQ(acked.size(), 1u);
    auto polls = wait_entries(rig.sim, "RX", STATUS_CMD, acked[0], 2, 6.0);
    EXPECT_EQ(polls.size(), 2u);
    EXPECT_EQ(wait_entries(rig.sim, "RX", CLOSE_CMD, acked_from, 2, 0).size(), 1u) << "sent after the OK";
    EXPECT_EQ(wait_entries(rig.sim, "RX", OPEN_CMD, closes[0], 1, 0).size(), 0u);
}

// The last request before a cycle decides what it sends.
TEST_F(Cycles, LastRequestBeforeTheCycleWins) {
    ASSERT_TRUE(start_daemon(rig, with_sim({"--no-ack"})));
    ASSERT_TRUE(wait_status(rig, "closed\n", 10.0));
    // right after a cycle there is time for several requests
    ASSERT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, t::now(), 1, 5.0).size(), 1u);
    double asked = t::now();
    EXPECT_EQ(t::request(rig.port, "close"), "OK\n");
    EXPECT_EQ(t::request(rig.port, "open"), "OK\n");
    EXPECT_EQ(t::request(rig.port, "GET /close-reopen"), http("OK\n"));
    auto opens = wait_entries(rig.sim, "RX", OPEN_CMD, asked, 1, 5.0);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_TRUE(times_of(rig.sim, "RX", CLOSE_CMD).empty());
}

}  // namespace
