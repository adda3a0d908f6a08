// The wall clock stepped back (NTP correcting a board without a real-time
// clock, date -s) by 30 s, an hour and a day, between the controller
// cycles and inside an exchange (replies delayed, so the exchange holds
// the service lock for most of a second): the daemon under libfaketime,
// its monotonic clock left alone. The controller is still polled every
// 2 s, an open reaches it within a cycle and 1 s, every status request is
// answered within 2.5 s, and a silent connection ends at its 5 s.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "support/measure.h"
#include "support/rig.h"

using namespace t;

namespace {

struct Step {
    const char* name;
    const char* offset;  // for the clock file
    bool in_exchange;
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class ClockStep : public ::testing::TestWithParam<Step> {};

INSTANTIATE_TEST_SUITE_P(Reliability, ClockStep,
                         ::testing::Values(Step{"Back30sBetweenCycles", "-30", false},
                                           Step{"Back1hBetweenCycles", "-1h", false},
                                           Step{"Back1dBetweenCycles", "-1d", false},
                                           Step{"Back30sInAnExchange", "-30", true},
                                           Step{"Back1hInAnExchange", "-1h", true},
                                           Step{"Back1dInAnExchange", "-1d", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ClockStep, LimitsKeepTheirLength) {
    const Step& step = GetParam();
    if (std::string why = faketime_unavailable(); !why.empty()) GTEST_SKIP() << why;
    Rig rig;
    std::vector<std::string> sim_args;
    if (step.in_exchange) sim_args.push_back("--delay=400");
    ASSERT_TRUE(start_under_faketime(rig, sim_args)) << t::read_file(rig.log);

    // Step right after a poll went out: between cycles the next is 2 s off,
    // in an exchange its reply is 0.4 s off.
    double seen = t::now();
    ASSERT_TRUE(t::wait_for([&] {
        auto rx = t::sim_received(rig.sim);
        return !rx.empty() && rx.back().text == STATUS_CMD && rx.back().time > seen;
    }, 5.0));
    if (!step.in_exchange) usleep(300000);
    t::write_file(clock_file(rig), std::string(step.offset) + "\n");
    double stepped = t::now();

    std::atomic<bool> stop{false};
    std::atomic<int> asked{0}, answered{0};
    double slowest = 0;
    std::thread probe([&] {
        while (!stop) {
            Reply r = ask(rig.port, "status", 10.0);
            asked++;
            answered += r.connected && is_status_answer(r.data, false);
            slowest = std::max(slowest, r.seconds);
            usleep(100000);
        }
    });
    int idle = t::connect_tcp(rig.port);
    double idle_from = t::now();
    usleep(1500000);  // the step is seen within the clock file's second
    double asked_open = t::now();
    Reply opened = ask(rig.port, "open");
    double open_reached = 0;
    t::wait_for([&] {
        for (auto& e : t::sim_received(rig.sim))
            if (e.text == OPEN_CMD && e.time > asked_open) return (open_reached = e.time - asked_open) > 0;
        return false;
    }, 6.0);
    pollfd p{idle, POLLIN, 0};
    poll(&p, 1, 8000);
    double idle_ended = t::now() - idle_from;
    close(idle);
    usleep(2000000);
    stop = true;
    probe.join();

    double widest = 0;
    double last = 0;
    for (auto& e : t::sim_received(rig.sim)) {
        if (e.text != STATUS_CMD || e.time < stepped - 2.5) continue;
        if (last > 0) widest = std::max(widest, e.time - last);
        last = e.time;
    }
    printf("[figures] wall clock %s %s: widest gap between polls %.3f s, open reached the controller after %.3f s, "
           "%d of %d status requests answered (slowest %.3f s), silent connection ended after %.3f s\n",
           step.offset, step.in_exchange ? "inside an exchange" : "between cycles", widest, open_reached,
           answered.load(), asked.load(), slowest, idle_ended);
    EXPECT_EQ(opened.data, "OK\n");
    EXPECT_GT(widest, 0);
    EXPECT_LT(widest, 2.0 + slack(0.6)) << "the cycle stopped";
    EXPECT_GT(open_reached, 0) << "the open never reached the controller";
    EXPECT_LT(open_reached, 2.0 + slack(1.3)) << "later than a cycle and 1 s";
    EXPECT_EQ(answered.load(), asked.load());
    EXPECT_LT(slowest, slack(2.5));
    EXPECT_GT(idle_ended, 4.5);
    EXPECT_LT(idle_ended, 5.0 + slack(1.5)) << "the 5 s request wait did not hold";
    stop_rig(rig);
    EXPECT_EQ(sanitizer_reports(rig), "");
}

}  // namespace
