// What DOME_SHUTTER shows (indi/shutter_watch) through runs of polls: a
// command reached, one that runs out of time and then arrives late, one
// interrupted by the service going away (sent again when it answers), and
// the plain states without a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indi/shutter_watch.h"

namespace {

struct Poll {
    double at;          // seconds after the command
    shutter_state seen;
    IPState light;
    shutter_switch on;
    shutter_reason why;
    bool resend = false;
};

struct PollRun {
    std::string name;
    shutter_state asked;  // the command at 0 s; state_unknown: none
    std::vector<Poll> polls;
};

const double LIMIT = 10.0;

const PollRun RUNS[] = {
    {"open reached", state_opened, {
        {2, state_closed, IPS_BUSY, switch_open, reason_moving},
        {4, state_intermediate, IPS_BUSY, switch_open, reason_moving},
        {6, state_opened, IPS_OK, switch_open, reason_reached},
        {8, state_opened, IPS_OK, switch_open, reason_state},
        {9, state_intermediate, IPS_BUSY, switch_kept, reason_state},
    }},
    {"close late, then arriving", state_closed, {
        {8, state_intermediate, IPS_BUSY, switch_close, reason_moving},
        {12, state_opened, IPS_ALERT, switch_close, reason_late},
        {14, state_unreachable, IPS_ALERT, switch_kept, reason_unreachable},
        {16, state_intermediate, IPS_ALERT, switch_close, reason_late},  // too late to send again
        {18, state_closed, IPS_OK, switch_close, reason_reached},
        {20, state_opened, IPS_OK, switch_open, reason_state},
    }},
    {"service gone during an open", state_opened, {
        {2, state_unreachable, IPS_ALERT, switch_kept, reason_unreachable},
        {4, state_unreachable, IPS_ALERT, switch_kept, reason_unreachable},
        {6, state_closed, IPS_BUSY, switch_open, reason_moving, true},
        {8, state_closed, IPS_BUSY, switch_open, reason_moving},
        {9, state_opened, IPS_OK, switch_open, reason_reached},
    }},
    {"no command", state_unknown, {
        {0, state_unknown, IPS_IDLE, switch_none, reason_state},
        {2, state_closed, IPS_OK, switch_close, reason_state},
        {4, state_intermediate, IPS_BUSY, switch_kept, reason_state},
        {6, state_opened, IPS_OK, switch_open, reason_state},
        {8, state_unreachable, IPS_ALERT, switch_kept, reason_unreachable},
        {99, state_closed, IPS_OK, switch_close, reason_state},
    }},
};

TEST(ShutterWatch, Runs) {
    for (const PollRun& run : RUNS) {
        SCOPED_TRACE(run.name);
        shutter_command c;
        if (run.asked != state_unknown) watch_command(&c, run.asked, 1000.0);
        for (const Poll& p : run.polls) {
            SCOPED_TRACE("poll at " + std::to_string(p.at) + " s, seen " + state_word(p.seen));
            shutter_view v = watch_status(&c, p.seen, 1000.0 + p.at, LIMIT);
            EXPECT_EQ(v.light, p.light);
            EXPECT_EQ(v.on, p.on);
            EXPECT_EQ(v.why, p.why);
            EXPECT_EQ(v.resend, p.resend);
        }
    }
}

}  // namespace
