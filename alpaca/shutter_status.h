// shutter_status: the number a Dome's ShutterStatus shows, from what the
// server knows of the service and of the command it gave last.
//
// The service reports opened, closed and intermediate (or no state yet);
// ASCOM wants open, closed, opening, closing or error. With a command in
// progress the shutters are opening or closing by the command; without one,
// the end states show as they are, and shutters in between move away from
// the end state last seen (from opened: closing; else opening). Error only
// for what a client must act on: the service silent for a while, or the
// command not carried out within its time limit.
//
// Pure: no I/O, no clock, no failures; any thread.
#pragma once
#include "client/client.h"

enum alpaca_shutter {
    shutter_open = 0,
    shutter_closed = 1,
    shutter_opening = 2,
    shutter_closing = 3,
    shutter_error = 4
};

struct shutter_facts {
    shutter_state seen = state_unknown;      // the last answer: opened, closed, intermediate or unknown
    bool answering = true;                   // the service has answered lately
    shutter_state asked = state_unknown;     // the command in progress: state_opened, state_closed; unknown: none
    bool late = false;                       // the command's time limit has passed
    shutter_state last_end = state_unknown;  // the last opened or closed seen; unknown: none yet
};

// The status the facts show.
alpaca_shutter shutter_status_of(const shutter_facts &f);
