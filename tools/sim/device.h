// shutterd-sim: the controller itself.
//
// Owns the five shutters (where each one was, where it is going, and when
// its move ends) and turns one command from the host into the lines of its
// answer, without line ends:
//   PING?                   -> OK
//   SHUTTERSTATUS?          -> OK, SHUTTERS?a,b,c,d,e   (1 = open)
//   SHUTTEROPEN?m,m,m,m,m   -> OK, and each shutter with m = 1 starts opening
//   SHUTTERCLOSE?m,m,m,m,m  -> OK, and each shutter with m = 1 starts closing
//   anything else           -> ERROR
// While a shutter moves, an even-numbered one (0-based) already reports its
// target and an odd-numbered one still its old position. The fault switches
// change this as documented in options.h. Called by main() for each
// command and by live control ("state open|closed"). Never fails.
#pragma once
#include <string>
#include <vector>

#include "tools/sim/options.h"

// Puts every shutter at rest, open or closed; moves take move_time seconds.
void device_init(bool open, double move_time);

// Puts every shutter at rest, open or closed, ending any move.
void device_set_all(bool open);

// Returns the lines that answer command at time now (steady-clock seconds);
// empty when the faults say nothing is sent.
std::vector<std::string> device_answer(const std::string& command, const Faults& faults, double now);
