// shutter_watch: what the driver's DOME_SHUTTER property shows, decided from
// the state the service reports and the command the driver gave last.
//
// Principles of operation
//   The driver asks the service for the state of the shutters every polling
//   period and hands each answer to watch_status(). Without a command in
//   progress the property shows that state: Ok with SHUTTER_OPEN or
//   SHUTTER_CLOSE on for opened or closed, Busy (moving) for intermediate,
//   Idle with neither switch on while the service has no state yet.
//   After an open or close (watch_command) the property stays Busy, with
//   the switch asked for on, until the service reports that state; then it
//   is Ok and the command is over. When the time limit passes first, it is
//   Alert, and stays so until the state comes after all or another command
//   replaces this one. A service that does not answer turns the property to
//   Alert, the switches as they were; the next answer shows the state again
//   by the same rules. A command in progress meanwhile is sent once more
//   when the service answers again, because a restarted service has
//   forgotten it.
//
//   Who calls it: the driver, on its one thread (the INDI event loop). Pure
//   decisions: no I/O, no clock (the caller passes dtime()), no failures.
#pragma once
#include <indiapi.h>

#include "client/client.h"

// Which of DOME_SHUTTER's switches is on, in the property's order.
enum shutter_switch { switch_open, switch_close, switch_none, switch_kept };

// Why the property shows what it shows; the driver words a message when
// this changes.
enum shutter_reason {
    reason_state,        // the state the service reports, no command in progress
    reason_moving,       // a command in progress, its state not yet reached
    reason_reached,      // the command in progress has just reached its state
    reason_late,         // the time limit passed before the state came
    reason_unreachable,  // the service did not answer
};

struct shutter_view {
    IPState light;
    shutter_switch on;
    shutter_reason why;
    bool resend;  // send the command in progress again now
};

// The driver's last open or close, while it is in progress.
struct shutter_command {
    shutter_state asked = state_unknown;  // state_opened or state_closed; state_unknown: none
    double sent = 0;                      // dtime() when the service took it
    bool resend = false;                  // unanswered since: send again once answered
};

// The service has taken an open (asked = state_opened) or a close
// (state_closed) at the time now: the command in progress from here on.
void watch_command(shutter_command *c, shutter_state asked, double now);

// The view for the state seen at the time now (state_unreachable when the
// service did not answer), with limit seconds allowed for a command. Ends
// the command in progress when seen is its state. When the result says
// resend, the caller sends the command again and, if that fails, sets
// c->resend back to true.
shutter_view watch_status(shutter_command *c, shutter_state seen, double now, double limit);
