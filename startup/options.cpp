/*
 * Turns the command line into one settings record: the option table points the parser at the
 * fields of Gparams, so a given option overwrites its default in place.
 */
#include "startup/options.h"

#include "parseargs/help.h"
#include "parseargs/parseargs.h"

// The port field is a plain char pointer, hence the cast; the literal behind it must never be
// written to.
const run_params Gdefault = {
    nullptr,                     // device
    const_cast<char *>("4444"),  // port
    nullptr,                     // logfile
    0,                           // terminal
    0,                           // echo
};
run_params Gparams;
// Null until main() stores the result of parse_args(), so no setting can be read through it
// earlier.
run_params *GP = nullptr;

static int help = 0;

static cmdln_option cmdlnopts[] = {
    {"help", no_argument, nullptr, 'h', arg_int, &help, "show this help"},
    {"device", required_argument, nullptr, 'd', arg_string, &Gparams.device, "serial device name (default: none)"},
    {"port", required_argument, nullptr, 'p', arg_string, &Gparams.port, "network port to connect (default: 4444)"},
    {"logfile", required_argument, nullptr, 'l', arg_string, &Gparams.logfile, "save logs to file (default: none)"},
    {"terminal", no_argument, nullptr, 't', arg_int, &Gparams.terminal, "run as terminal"},
    {"echo", no_argument, nullptr, 'e', arg_int, &Gparams.echo, "echo users commands back"},
    {nullptr, 0, nullptr, 0, arg_none, nullptr, nullptr},
};

run_params *parse_args(int argc, char **argv) {
    // Has to precede parseargs(), or the copy would wipe out the parsed values; without -p the
    // port stays "4444".
    Gparams = Gdefault;
    change_helpstring("Usage: %s [args]\n\n\tWhere args are:\n");
    parseargs(&argc, &argv, cmdlnopts);
    if (help) showhelp(-1, cmdlnopts);
    // the arguments left over are not options: accepted and ignored
    return &Gparams;
}
