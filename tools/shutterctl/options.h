// shutterctl: the command line.
//
// Owns shutterctl's options and its command word, read once by main()
// before anything else happens, through the project's option parser
// (parseargs) and its generated help:
//
//   -H, --host=HOST     service host (default 127.0.0.1)
//   -p, --port=PORT     service port (default 4444)
//   -w, --wait=SECONDS  after open or close, wait for the shutters (>= 0)
//   -q, --quiet         nothing on standard output
//   -h, --help          the help listing
//   open | close | status
//
// Failure: the process ends here. A bad option or value, a missing, unknown
// or second command word, or -w with status: a message naming the problem
// on standard error (the parser's, with its option line, or shutterctl's
// own), nothing on standard output, status 2. -h: the help listing on
// standard output, status 0. (The parser itself ends with 255 after its
// help output; an exit handler armed while parsing gives these statuses.)
#pragma once

struct ctl_params {
    const char *host;
    const char *port;
    bool wait;            // -w given
    double wait_seconds;  // its value
    bool quiet;
    const char *command;  // "open", "close" or "status"
};

ctl_params parse_ctl_args(int argc, char **argv);
