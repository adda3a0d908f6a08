// Program options: the parameter record and the command line that fills it.
//
// main() calls parse_args() once, right after the signal dispositions are
// set, and keeps the result in GP; the record is read-only afterwards and
// every module reads its settings through GP.
//
//   -d, --device=PATH   serial device (default: none)
//   -p, --port=PORT     service port or service name, kept as text (4444)
//   -l, --logfile=PATH  log file, service mode only (default: none)
//   -t, --terminal      terminal mode instead of the service
//   -e, --echo          send each request's command text back first
//   -h, --help          the help screen
//
// Failure: -h prints the help screen and exits 255 once the whole line has
// been parsed; an unknown option or a missing value exits 255 with the
// parser's help output (parseargs.h). Arguments that are not options are
// ignored. Values are not checked here; a device, port or log file that
// does not work fails where it is used.
#pragma once

struct run_params {
    char *device;   // serial device path, or null
    char *port;     // service port text
    char *logfile;  // log file path, or null
    int terminal;   // nonzero: terminal mode
    int echo;       // nonzero: echo each command text back first
};

extern const run_params Gdefault;
extern run_params Gparams;
extern run_params *GP;  // set by main() from parse_args()

// Fills Gparams from the command line and returns its address.
run_params *parse_args(int argc, char **argv);
