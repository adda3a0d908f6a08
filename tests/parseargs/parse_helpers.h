// Helpers of the parser tests: a command line built from strings and run
// through parseargs().
#pragma once
#include <string>
#include <vector>

#include "parseargs/parseargs.h"

namespace unit {

// Runs parseargs(table) on "prog" + args, with getopt reset first; returns
// the arguments that are not options, in their order. The command line's
// text is overwritten before returning, so a value kept without a copy
// shows as "X..." afterwards.
std::vector<std::string> parse(const std::vector<std::string>& args, cmdln_option* table);

}  // namespace unit
