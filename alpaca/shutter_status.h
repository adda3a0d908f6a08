// shutter_status: the number a Dome's ShutterStatus shows, from what the
// bridge knows of the service and of the command it gave last.
//
// Principles of operation
//   The service reports only opened, closed and intermediate (or no state
//   before its first poll of the controller); an ASCOM client wants open,
//   closed, opening, closing or error. While an open or close given by
//   this bridge is in progress (the dome module ends it once the shutters
//   report its state), the shutters are opening or closing, by the
//   command. Without one, opened and closed show as they are, and shutters
//   in between (or a service without a state yet) move away from the end
//   state last seen: from opened they are closing, from closed (or with
//   none seen) opening. Error is kept for the two real problems that
//   clients must act on: the service has not answered for a while, or the
//   command in progress has not been carried out within its time limit.
//
//   Who calls it: the dome module, under its lock. Pure: no I/O, no clock,
//   no failures.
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
