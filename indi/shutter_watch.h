// shutter_watch: what the driver's DOME_SHUTTER and DOME_PARK show, decided
// from the state the service reports and the command the driver gave last.
//
// Principles of operation
//   The driver hands every status poll's answer to watch_status() and, once
//   a second, the clock to watch_clock(). Without a command in progress the
//   view is the state as reported: Ok with the switch of opened or closed on,
//   Busy with neither switch on while the shutters are between their ends
//   (someone else moves them; the direction is not known), Idle with neither
//   on while the service has no state yet. After an open or close
//   (watch_command) the view is Busy with the switch asked for on until the
//   service reports that state (Ok, the command is over). The resend rule of
//   the client module (follow_status) decides when the command goes out
//   again: the view then says resend. Another client's command that takes
//   the shutters to the other end ends the command at once, Alert with the
//   switch of the state reached. When the time limit passes first, the view
//   is Alert (once, from watch_clock) and stays so until the state comes
//   after all or something else happens to the shutters. A service that
//   does not answer, or something that does not answer as a shutterd, is
//   Alert with the switches as they were; a command in progress stays in
//   progress (and is sent again by the rule) until its limit.
//
//   DOME_PARK is the same view: parked is closed, unparked is opened.
//
//   Who calls it: the driver, on its one thread (the INDI event loop). Pure
//   decisions: no I/O, no clock (the caller passes a monotonic time in
//   seconds), no failures.
#pragma once
#include <indiapi.h>

#include "client/client.h"

// Which of DOME_SHUTTER's switches is on, in the property's order.
enum shutter_switch { switch_open, switch_close, switch_none, switch_kept };

// Why the view shows what it shows; the driver words a message when this
// changes.
enum shutter_reason {
    reason_state,        // the state the service reports, no command in progress
    reason_moving,       // a command in progress, its state not yet reached
    reason_reached,      // the command in progress has just reached its state
    reason_late,         // the time limit passed before the state came
    reason_overtaken,    // another client's command took the shutters to the other end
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
    shutter_follow follow{state_unknown};  // target state_opened or state_closed; state_unknown: none
    double sent = 0;                       // when it was given
    bool late = false;                     // its limit has passed: no more resends
};

// An open (asked = state_opened) or close (state_closed) given at the time
// now: the command in progress from here on. Its view: Busy, the switch
// asked for on.
shutter_view watch_command(shutter_command *c, shutter_state asked, double now);

// The answer to sending the command in progress (client_command's result):
// 0 taken, Busy (Alert still, once the limit has passed); -1 unreachable,
// Alert, and the command stays in progress;
// 1 refused by something that is not a shutterd, Alert, the command is over.
shutter_view watch_sent(shutter_command *c, int taken);

// The view for the answer to a status poll (state_unreachable when the
// service did not answer, state_foreign when something else did). resend in
// the result asks the caller to send the command again now; whether that
// works is decided by the next poll.
shutter_view watch_status(shutter_command *c, shutter_state seen);

// The time limit of the command in progress (limit seconds after it was
// given): true once, when it has passed at now, with the Alert view in *v.
bool watch_clock(shutter_command *c, double now, double limit, shutter_view *v);
