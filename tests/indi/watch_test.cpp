// What DOME_SHUTTER and DOME_PARK show (indi/shutter_watch) through runs of
// events: a command reached, one sent again after a worker restart, one
// overtaken by another client, one that runs out of time and then arrives,
// one not taken, and the plain states without a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indi/shutter_watch.h"

namespace {

// Picks the function under test: a poll goes to watch_status, a tick to watch_clock and a sent to
// watch_sent.
enum event_kind { poll, tick, sent };

// One step of a run: an input and the view expected after it. The kind decides which input counts:
// at for a tick, seen for a poll, taken for a sent. The helpers below fill the other inputs with
// placeholders that the test does not read.
struct Event {
    event_kind kind;
    double at;           // seconds after the command (tick)
    shutter_state seen;  // poll
    int taken;           // sent
    // For a tick, IPS_IDLE doubles as the marker that watch_clock must return false, so a tick
    // cannot expect a change to an idle light. A poll can, as the first event of "no command"
    // does.
    IPState light;
    shutter_switch on;
    shutter_reason why;
    // Compared after each event except a quiet tick, so with this default an unexpected request to
    // resend fails the run.
    bool resend = false;
};

Event P(shutter_state seen, IPState light, shutter_switch on, shutter_reason why, bool resend = false) {
    return {poll, 0, seen, 0, light, on, why, resend};
}
// T and S take no resend argument: neither a clock change nor an answer is expected to ask for
// another send.
Event T(double at, IPState light, shutter_switch on, shutter_reason why) { return {tick, at, state_unknown, 0, light, on, why}; }
Event S(int taken, IPState light, shutter_switch on, shutter_reason why) { return {sent, 0, state_unknown, taken, light, on, why}; }
// A tick that changes nothing.
Event quiet(double at) { return {tick, at, state_unknown, 0, IPS_IDLE, switch_kept, reason_state}; }

struct EventRun {
    std::string name;
    shutter_state asked;  // the command at 0 s; state_unknown: none
    std::vector<Event> events;
};

// In seconds. The runs pin 9.9 as still quiet and 10.5 as late; the exact boundary is not tested.
const double LIMIT = 10.0;

// Order matters, since each event builds on those before it. In "open reached", the first poll of
// state_opened gives reason_reached and ends the command, so the next gives reason_state and the
// tick at 20 s stays quiet. Running late does not end a command: in "close late, then arriving",
// state_closed still gives reason_reached after the limit.
const EventRun RUNS[] = {
    {"open reached", state_opened, {
        S(0, IPS_BUSY, switch_open, reason_moving),
        P(state_closed, IPS_BUSY, switch_open, reason_moving, true),  // not yet sent by the service
        P(state_intermediate, IPS_BUSY, switch_open, reason_moving),
        quiet(9.9),
        P(state_opened, IPS_OK, switch_open, reason_reached),
        P(state_opened, IPS_OK, switch_open, reason_state),
        quiet(20),
    }},
    {"worker restarted under the close", state_closed, {
        P(state_intermediate, IPS_BUSY, switch_close, reason_moving),
        P(state_unreachable, IPS_ALERT, switch_kept, reason_unreachable, true),
        S(-1, IPS_ALERT, switch_kept, reason_unreachable),
        P(state_unknown, IPS_BUSY, switch_close, reason_moving, true),
        S(0, IPS_BUSY, switch_close, reason_moving),
        P(state_closed, IPS_OK, switch_close, reason_reached),
    }},
    {"open overtaken by another client's close", state_opened, {
        P(state_intermediate, IPS_BUSY, switch_open, reason_moving),
        P(state_closed, IPS_ALERT, switch_close, reason_overtaken),
        P(state_closed, IPS_OK, switch_close, reason_state),
    }},
    {"close late, then arriving", state_closed, {
        P(state_opened, IPS_BUSY, switch_close, reason_moving, true),
        T(10.5, IPS_ALERT, switch_close, reason_late),
        quiet(11.5),
        S(0, IPS_ALERT, switch_close, reason_late),  // an answer that comes after the limit
        P(state_opened, IPS_ALERT, switch_close, reason_late),  // too late to send again
        P(state_unreachable, IPS_ALERT, switch_kept, reason_unreachable),
        P(state_intermediate, IPS_ALERT, switch_close, reason_late),
        P(state_closed, IPS_OK, switch_close, reason_reached),
        P(state_opened, IPS_OK, switch_open, reason_state),
    }},
    {"not taken: something else answers", state_opened, {
        S(1, IPS_ALERT, switch_kept, reason_foreign),
        quiet(11),
        P(state_closed, IPS_OK, switch_close, reason_state),
    }},
    {"no command", state_unknown, {
        P(state_unknown, IPS_IDLE, switch_none, reason_state),
        P(state_closed, IPS_OK, switch_close, reason_state),
        P(state_intermediate, IPS_BUSY, switch_none, reason_state),  // someone else moves them
        P(state_opened, IPS_OK, switch_open, reason_state),
        P(state_unreachable, IPS_ALERT, switch_kept, reason_unreachable),
        P(state_foreign, IPS_ALERT, switch_kept, reason_foreign),
        quiet(99),
        P(state_closed, IPS_OK, switch_close, reason_state),
    }},
};

TEST(ShutterWatch, Runs) {
    for (const EventRun& run : RUNS) {
        SCOPED_TRACE(run.name);
        // Shared by all events of one run and new for the next. Without a command it goes to the
        // watch functions as constructed here.
        shutter_command c;
        if (run.asked != state_unknown) {
            // The clock starts at 1000.0, not zero, so a tick at 10.5 is passed as 1010.5 and the
            // limit has to be measured from the command.
            shutter_view v = watch_command(&c, run.asked, 1000.0);
            EXPECT_EQ(v.light, IPS_BUSY);
            EXPECT_EQ(v.on, run.asked == state_opened ? switch_open : switch_close);
        }
        for (size_t i = 0; i < run.events.size(); i++) {
            const Event& e = run.events[i];
            SCOPED_TRACE("event " + std::to_string(i));
            shutter_view v{};
            if (e.kind == tick) {
                bool changed = watch_clock(&c, 1000.0 + e.at, LIMIT, &v);
                EXPECT_EQ(changed, e.light != IPS_IDLE);
                // A quiet tick expects no view, so there is nothing to compare.
                if (!changed) continue;
            } else {
                v = e.kind == poll ? watch_status(&c, e.seen) : watch_sent(&c, e.taken);
            }
            EXPECT_EQ(v.light, e.light);
            EXPECT_EQ(v.on, e.on);
            EXPECT_EQ(v.why, e.why);
            EXPECT_EQ(v.resend, e.resend);
        }
    }
}

}  // namespace
