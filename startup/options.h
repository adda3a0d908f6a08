// Program options: the parameter record and the command line that fills it
// (the options are those of shutterd(8)).
//
// Invariant: main() calls parse_args() once, on the main thread, before any
// other thread or process exists, and sets GP to the result; the record is
// read-only from then on, so every module and thread reads it through GP.
// Values are kept as given (the port as text) and checked where they are
// used: a device, port or log file that does not work fails there.
#pragma once

struct run_params {
    char *device;   // serial device path, or null
    char *port;     // service port text
    char *logfile;  // log file path, or null
    int terminal;   // nonzero: terminal mode
    int echo;       // nonzero: echo each command text back first
};

extern const run_params Gdefault;  // no device, port "4444", no log, service mode
extern run_params Gparams;
extern run_params *GP;  // set by main() from parse_args()

// Fills Gparams from the command line and returns its address; arguments
// that are not options are ignored. Does not return for -h (the help screen,
// once the whole line is parsed) or for an unknown option or a missing
// value (the parser's help output, parseargs.h): both exit 255.
run_params *parse_args(int argc, char **argv);
