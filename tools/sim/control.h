// shutterd-sim: live control from standard input.
//
// One line per change, applied at once to the running simulator:
//   silent|noack|chatty|garbage|nolf|status-first on|off,
//   delay MS, state open|closed, quit.
// main() reads standard input before the master in each round, so a line
// written there before a command is sent takes effect before that command.
// Called by main() for each line read. Fails by returning
// ControlResult::unknown for a line it does not understand; main() says so
// on standard error and carries on.
#pragma once
#include <string>

#include "tools/sim/options.h"

enum class ControlResult { applied, quit, unknown };

// Applies line to faults (or to the shutters, for "state").
ControlResult control_apply(const std::string& line, Faults& faults);
