// shutter_watch: what the driver's DOME_SHUTTER and DOME_PARK show (always
// the same: parked is closed, unparked is opened), decided from the
// service's answers and the command the driver gave last.
//
// Owns the record of the command in progress (shutter_command). Without one
// the view is the state as reported: Ok with the switch of opened or closed
// on; Busy with neither on while the shutters move (someone else's
// command); Idle while the service has no state yet; Alert (switches kept)
// when the service does not answer or something else answers. With one,
// from watch_command() on: Busy with the switch asked for on until the
// service reports that state (Ok), the client module's rule (follow_status)
// deciding when it is sent again, when another client's open has overtaken
// a close, and when an open ends unconfirmed with the shutters closed
// (either: Alert, the switch of the state reached, the command over). A
// service that does not answer keeps the command Busy for silence_grace;
// Alert once it has been silent longer. Past the time limit (watch_clock)
// the view is Alert (saying so when the controller does not carry the
// command out), and stays so until the state comes after all or something
// else happens to the shutters.
//
// Times are seconds on dtime()'s clock, given by the caller. Called by the
// driver on its one thread (the INDI event loop); pure, no failures.
#pragma once
#include <indiapi.h>

#include "client/client.h"

// How long a command's service may stay silent before the view turns
// Alert: a worker restart (its 1 s pause, the start and the ping, then
// the first poll) passes within it, also on a loaded board.
constexpr double silence_grace = 5.0;

// Which of DOME_SHUTTER's switches is on, in the property's order.
enum shutter_switch { switch_open, switch_close, switch_none, switch_kept };

// Why the view shows what it shows; the driver words a message when this
// changes.
enum shutter_reason {
    reason_state,        // the state the service reports, no command in progress
    reason_moving,       // a command in progress, its state not yet reached
    reason_reached,      // the command in progress has just reached its state
    reason_late,         // the time limit passed before the state came
    reason_unheeded,     // the same, and the controller does not carry the command out (follow_unheeded)
    reason_overtaken,    // another client's open took the shutters back from a close
    reason_unconfirmed,  // an open that ended with the shutters closed after a move (unconfirmed_words)
    reason_unreachable,  // the service did not answer
    reason_foreign,      // something answered that is not a shutterd
};

struct shutter_view {
    IPState light;
    shutter_switch on;
    shutter_reason why;
    bool resend;  // send the command in progress again now
};

// The driver's last open or close, while it is in progress (and after its
// limit, until the shutters get somewhere).
struct shutter_command {
    shutter_follow follow{state_unknown, false, 0};  // target state_opened or state_closed; state_unknown: none
    double given = 0;                                // when it was given; its limit counts from here
    bool late = false;                               // its limit has passed: no more resends
    double silent_since = -1;                        // the first request since the last answer; -1: answering
};

// An open (asked = state_opened) or close (state_closed) given at now: the
// command in progress from here on. Its view: Busy, the switch asked for on.
shutter_view watch_command(shutter_command *c, shutter_state asked, double now);

// The answer to sending the command in progress (client_command's result),
// for a request made at asked and answered at at: 0 taken (Busy, or Alert
// once the limit has passed); -1 unreachable (as a status that did not
// come, and the command may be lost); 1 refused by something that is not a
// shutterd (Alert, the command is over).
shutter_view watch_sent(shutter_command *c, int taken, double asked, double at);

// The view for the answer to a status poll made at asked and answered at
// at (state_unreachable when the service did not answer, state_foreign
// when something else did). resend asks the caller to send the command
// again now; whether that works is decided by the next poll.
shutter_view watch_status(shutter_command *c, shutter_state seen, double asked, double at);

// The time limit of the command in progress (limit seconds after it was
// given): true once, when it has passed at now, with the Alert view in *v.
bool watch_clock(shutter_command *c, double now, double limit, shutter_view *v);
