// What DOME_SHUTTER and DOME_PARK show (indi/shutter_watch) through runs of
// events: a command reached, one sent again after a worker restart (also a
// close lost while the shutters open), one whose service goes away and one
// that is silent, an open not confirmed and a close overtaken by another
// client, one the controller does not carry out that runs out of time and
// then arrives, one not taken, and the plain states without a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indi/shutter_watch.h"

namespace {

// Picks the function under test: a poll goes to watch_status, a tick to watch_clock and a sent to
// watch_sent.
enum event_kind { poll, tick, sent };

struct Event {
    event_kind kind;
    double at;           // seconds after the command: when the answer came, or the tick
    shutter_state seen;  // poll
    int taken;           // sent
    IPState light;
    shutter_switch on;
    shutter_reason why;
    bool resend = false;
    double took = 0;     // how long the request took (a silent service: its whole limit)
};

Event P(double at, shutter_state seen, IPState light, shutter_switch on, shutter_reason why, bool resend = false) {
    return {poll, at, seen, 0, light, on, why, resend};
}
// A poll that found the service silent for its whole limit.
Event silent(double at, IPState light, shutter_switch on, shutter_reason why, bool resend) {
    return {poll, at, state_unreachable, 0, light, on, why, resend, request_limit};
}
Event T(double at, IPState light, shutter_switch on, shutter_reason why) { return {tick, at, state_unknown, 0, light, on, why}; }
Event S(double at, int taken, IPState light, shutter_switch on, shutter_reason why) {
    return {sent, at, state_unknown, taken, light, on, why};
}
// A tick that changes nothing.
Event quiet(double at) { return {tick, at, state_unknown, 0, IPS_IDLE, switch_kept, reason_state}; }

struct EventRun {
    std::string name;
    shutter_state asked;  // the command at 0 s; state_unknown: none
    std::vector<Event> events;
};

const double LIMIT = 20.0;

const EventRun RUNS[] = {
    // The polls before the service sent it still show the closed
    // shutters: no resend.
    {"open reached", state_opened, {
        S(0.0, 0, IPS_BUSY, switch_open, reason_moving),
        P(2.0, state_closed, IPS_BUSY, switch_open, reason_moving),
        P(4.0, state_intermediate, IPS_BUSY, switch_open, reason_moving),
        quiet(19.9),
        P(20.0, state_opened, IPS_OK, switch_open, reason_reached),
        P(22.0, state_opened, IPS_OK, switch_open, reason_state),
        quiet(30),
    }},
    // Busy all through the restart: the new worker gets the close again
    // once it answers (nothing is sent while nothing answers).
    {"worker restarted under the close", state_closed, {
        S(0.0, 0, IPS_BUSY, switch_close, reason_moving),
        P(2.0, state_intermediate, IPS_BUSY, switch_close, reason_moving),
        P(4.0, state_unreachable, IPS_BUSY, switch_close, reason_moving),
        P(6.0, state_unknown, IPS_BUSY, switch_close, reason_moving, true),
        S(6.0, 0, IPS_BUSY, switch_close, reason_moving),
        P(8.0, state_closed, IPS_OK, switch_close, reason_reached),
    }},
    // A close lost with its worker while the shutters open: the opening
    // runs on, the close is sent to the new worker; no Alert.
    {"close lost in a restart while opening", state_closed, {
        S(0.0, 0, IPS_BUSY, switch_close, reason_moving),
        P(1.0, state_intermediate, IPS_BUSY, switch_close, reason_moving),
        P(2.0, state_unreachable, IPS_BUSY, switch_close, reason_moving),
        P(3.0, state_intermediate, IPS_BUSY, switch_close, reason_moving, true),
        S(3.0, 0, IPS_BUSY, switch_close, reason_moving),
        P(9.0, state_intermediate, IPS_BUSY, switch_close, reason_moving),
        P(16.0, state_closed, IPS_OK, switch_close, reason_reached),
    }},
    // Gone for good: Alert once silent for the grace; Busy again, and the
    // open sent again, when it answers.
    {"service gone under the open", state_opened, {
        S(0.0, 0, IPS_BUSY, switch_open, reason_moving),
        P(2.0, state_unreachable, IPS_BUSY, switch_open, reason_moving),
        P(4.0, state_unreachable, IPS_BUSY, switch_open, reason_moving),
        P(6.0, state_unreachable, IPS_BUSY, switch_open, reason_moving),
        P(8.0, state_unreachable, IPS_ALERT, switch_kept, reason_unreachable),
        P(10.0, state_closed, IPS_BUSY, switch_open, reason_moving, true),
        S(10.0, -1, IPS_BUSY, switch_open, reason_moving),
        P(12.0, state_closed, IPS_BUSY, switch_open, reason_moving, true),  // that send was not taken
        S(12.0, 0, IPS_BUSY, switch_open, reason_moving),
    }},
    // A service that takes the connection and says nothing: its first
    // request already took the grace.
    {"silent service", state_opened, {
        silent(5.0, IPS_ALERT, switch_kept, reason_unreachable, false),
    }},
    {"open not confirmed: another client's close", state_opened, {
        P(3.0, state_intermediate, IPS_BUSY, switch_open, reason_moving),
        P(4.0, state_closed, IPS_BUSY, switch_open, reason_moving),  // may still be before the open
        P(6.0, state_closed, IPS_ALERT, switch_close, reason_unconfirmed),
        P(8.0, state_closed, IPS_OK, switch_close, reason_state),
    }},
    {"close overtaken by another client's open", state_closed, {
        P(1.0, state_opened, IPS_BUSY, switch_close, reason_moving),
        P(5.5, state_opened, IPS_BUSY, switch_close, reason_moving, true),  // not carried out
        S(5.5, 0, IPS_BUSY, switch_close, reason_moving),
        P(7.5, state_intermediate, IPS_BUSY, switch_close, reason_moving),
        P(11.0, state_opened, IPS_ALERT, switch_open, reason_overtaken),
    }},
    // Found not carried out, sent again, and still not: at the limit the
    // Alert says that the controller does not carry it out.
    {"close not carried out, late, then arriving", state_closed, {
        P(6.0, state_opened, IPS_BUSY, switch_close, reason_moving, true),
        T(20.5, IPS_ALERT, switch_close, reason_unheeded),
        quiet(21.5),
        S(22.0, 0, IPS_ALERT, switch_close, reason_unheeded),  // an answer that comes after the limit
        P(28.0, state_opened, IPS_ALERT, switch_close, reason_unheeded),  // too late to send again
        P(30.0, state_unreachable, IPS_ALERT, switch_kept, reason_unreachable),
        P(32.0, state_intermediate, IPS_ALERT, switch_close, reason_late),
        P(34.0, state_closed, IPS_OK, switch_close, reason_reached),
        P(36.0, state_opened, IPS_OK, switch_open, reason_state),
    }},
    {"not taken: something else answers", state_opened, {
        S(0.0, 1, IPS_ALERT, switch_kept, reason_foreign),
        quiet(21),
        P(22.0, state_closed, IPS_OK, switch_close, reason_state),
    }},
    {"no command", state_unknown, {
        P(0.0, state_unknown, IPS_IDLE, switch_none, reason_state),
        P(2.0, state_closed, IPS_OK, switch_close, reason_state),
        P(4.0, state_intermediate, IPS_BUSY, switch_none, reason_state),  // someone else moves them
        P(6.0, state_opened, IPS_OK, switch_open, reason_state),
        P(8.0, state_unreachable, IPS_ALERT, switch_kept, reason_unreachable),
        P(10.0, state_foreign, IPS_ALERT, switch_kept, reason_foreign),
        quiet(99),
        P(100.0, state_closed, IPS_OK, switch_close, reason_state),
    }},
};

TEST(ShutterWatch, Runs) {
    const double T0 = 1000.0;
    for (const EventRun& run : RUNS) {
        SCOPED_TRACE(run.name);
        shutter_command c;
        if (run.asked != state_unknown) {
            shutter_view v = watch_command(&c, run.asked, T0);
            EXPECT_EQ(v.light, IPS_BUSY);
            EXPECT_EQ(v.on, run.asked == state_opened ? switch_open : switch_close);
        }
        for (size_t i = 0; i < run.events.size(); i++) {
            const Event& e = run.events[i];
            SCOPED_TRACE("event " + std::to_string(i));
            shutter_view v{};
            if (e.kind == tick) {
                bool changed = watch_clock(&c, T0 + e.at, LIMIT, &v);
                EXPECT_EQ(changed, e.light != IPS_IDLE);
                if (!changed) continue;
            } else {
                double at = T0 + e.at, asked = at - e.took;
                v = e.kind == poll ? watch_status(&c, e.seen, asked, at) : watch_sent(&c, e.taken, asked, at);
            }
            EXPECT_EQ(v.light, e.light);
            EXPECT_EQ(v.on, e.on);
            EXPECT_EQ(v.why, e.why);
            EXPECT_EQ(v.resend, e.resend);
        }
    }
}

}  // namespace
