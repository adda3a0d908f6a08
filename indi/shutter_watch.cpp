// shutter_watch: what DOME_SHUTTER shows, from the state seen and the command in progress.
#include "indi/shutter_watch.h"

void watch_command(shutter_command *c, shutter_state asked, double now) { *c = {asked, now, false}; }

static shutter_switch switch_for(shutter_state s) { return s == state_opened ? switch_open : switch_close; }

// No command in progress: the state as the service reports it.
static shutter_view plain_view(shutter_state seen) {
    switch (seen) {
    case state_opened:
    case state_closed:
        return {IPS_OK, switch_for(seen), reason_state, false};
    case state_intermediate:
        return {IPS_BUSY, switch_kept, reason_state, false};
    default:
        return {IPS_IDLE, switch_none, reason_state, false};
    }
}

shutter_view watch_status(shutter_command *c, shutter_state seen, double now, double limit) {
    bool in_progress = c->asked != state_unknown;
    if (seen == state_unreachable) {
        c->resend = in_progress;
        return {IPS_ALERT, switch_kept, reason_unreachable, false};
    }
    if (!in_progress) return plain_view(seen);
    shutter_switch on = switch_for(c->asked);
    if (seen == c->asked) {
        *c = {};
        return {IPS_OK, on, reason_reached, false};
    }
    if (now - c->sent > limit) {
        c->resend = false;
        return {IPS_ALERT, on, reason_late, false};
    }
    bool resend = c->resend;
    c->resend = false;
    return {IPS_BUSY, on, reason_moving, resend};
}
