// shutter_watch: what DOME_SHUTTER and DOME_PARK show, from the state seen and the command in progress.
#include "indi/shutter_watch.h"

// Turns each event (a command given, the answer to sending it, a status poll, the clock) into the
// view to show. The functions keep no state of their own: everything lives in the caller's
// shutter_command, which watch_command() fills and the others update. A target of state_unknown
// means no command, so assigning {} to the record ends one. Once watch_clock() has set late, a
// command can still end normally, but is no longer resent.
static shutter_switch switch_for(shutter_state s) { return s == state_opened ? switch_open : switch_close; }

static bool in_progress(const shutter_command *c) { return c->follow.target != state_unknown; }

static shutter_view busy(const shutter_command *c, bool resend) {
    return {IPS_BUSY, switch_for(c->follow.target), reason_moving, resend};
}

static shutter_view late_view(const shutter_command *c) {
    return {IPS_ALERT, switch_for(c->follow.target), follow_unheeded(c->follow) ? reason_unheeded : reason_late, false};
}

shutter_view watch_command(shutter_command *c, shutter_state asked, double now) {
    *c = {shutter_follow{asked, false, now}, now, false, -1};
    return busy(c, false);
}

// A request of the command in progress made at asked found no service:
// Busy within the grace, counted from the first such request; a late
// command is Alert already and says why at once.
static shutter_view silent(shutter_command *c, double asked, double at) {
    if (c->silent_since < 0) c->silent_since = asked;
    // With a first unanswered request made at 10, an answer time of 12 is still Busy; at 15 the 5
    // s are used up and the view is Alert. The command stays in progress either way.
    if (c->late || at - c->silent_since >= silence_grace) return {IPS_ALERT, switch_kept, reason_unreachable, false};
    return busy(c, false);
}

shutter_view watch_sent(shutter_command *c, int taken, double asked, double at) {
    if (taken < 0) {
        c->follow.lost = true;
        return silent(c, asked, at);
    }
    c->silent_since = -1;
    if (taken > 0) {
        *c = {};
        return {IPS_ALERT, switch_kept, reason_foreign, false};
    }
    c->follow.taken = at;
    return c->late ? late_view(c) : busy(c, false);
}

// No command in progress: the state as the service reports it.
static shutter_view plain_view(shutter_state seen) {
    switch (seen) {
    case state_opened:
    case state_closed:
        return {IPS_OK, switch_for(seen), reason_state, false};
    case state_intermediate:
        return {IPS_BUSY, switch_none, reason_state, false};
    case state_unreachable:
        return {IPS_ALERT, switch_kept, reason_unreachable, false};
    case state_foreign:
        return {IPS_ALERT, switch_kept, reason_foreign, false};
    default:
        return {IPS_IDLE, switch_none, reason_state, false};
    }
}

shutter_view watch_status(shutter_command *c, shutter_state seen, double asked, double at) {
    if (!in_progress(c)) return plain_view(seen);
    // Read before the switch below, where clearing the record also clears the target.
    shutter_switch asked_for = switch_for(c->follow.target);
    // Runs before the silence check so that the follower sees unreachable polls too; its step is
    // then unused.
    follow_step step = follow_status(&c->follow, seen, at);
    if (seen == state_unreachable) return silent(c, asked, at);
    c->silent_since = -1;
    switch (step) {
    case follow_reached:
        *c = {};
        return {IPS_OK, asked_for, reason_reached, false};
    case follow_overtaken:
        *c = {};
        return {IPS_ALERT, switch_for(seen), reason_overtaken, false};
    case follow_unconfirmed:
        *c = {};
        return {IPS_ALERT, switch_for(seen), reason_unconfirmed, false};
    // Alert, but the record is kept: a later poll can still complete the command.
    case follow_foreign:
        return plain_view(seen);
    case follow_moving:
        return c->late ? late_view(c) : busy(c, false);
    case follow_resend:
        return c->late ? late_view(c) : busy(c, true);
    }
    return plain_view(seen);
}

bool watch_clock(shutter_command *c, double now, double limit, shutter_view *v) {
    // The limit itself still counts as in time: given at 100 with limit 120, the command is late
    // only after 220. When false, *v is left untouched.
    if (!in_progress(c) || c->late || now - c->given <= limit) return false;
    c->late = true;
    *v = late_view(c);
    return true;
}
