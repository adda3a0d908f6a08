#include "tools/shutterctl/options.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parseargs/help.h"
#include "parseargs/parseargs.h"

static ctl_params params = {"127.0.0.1", "4444", false, 0.0, false, nullptr};
static int help = 0;
static int quiet = 0;

[[noreturn]] static void usage_error(const std::string &message);

// -w: a number of seconds, at least 0 and finite.
static bool set_wait(const char *text) {
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end || !std::isfinite(v) || v < 0)
        usage_error("-w: '" + std::string(text) + "' is not a number of seconds");
    params.wait = true;
    params.wait_seconds = v;
    return true;
}

static cmdln_option options[] = {
    {"help", no_argument, nullptr, 'h', arg_int, &help, "show this help"},
    {"host", required_argument, nullptr, 'H', arg_string, &params.host, "host of the service (default: 127.0.0.1)"},
    {"port", required_argument, nullptr, 'p', arg_string, &params.port, "port of the service (default: 4444)"},
    {"wait", required_argument, nullptr, 'w', arg_callback, reinterpret_cast<void *>(set_wait),
     "after open or close, wait up to arg seconds for the shutters to get there"},
    {"quiet", no_argument, nullptr, 'q', arg_int, &quiet, "print nothing on standard output"},
    {nullptr, 0, nullptr, 0, arg_none, nullptr, nullptr},
};

// The parser's help output ends the process with exit(255): after a bad
// option or value, and for the listing itself. While the command line is
// read, this exit handler ends it with shutterctl's own status instead: 2
// for a usage error, 0 for the listing that -h asks for. -1 (disarmed) once
// the line has been read.
static int parse_exit_status = 2;

static void exit_with_parse_status() {
    if (parse_exit_status < 0) return;
    fflush(stdout);
    _exit(parse_exit_status);
}

// A usage error: the problem and where to look, on standard error only.
[[noreturn]] static void usage_error(const std::string &message) {
    fflush(stdout);
    fprintf(stderr, "shutterctl: %s (shutterctl -h lists the options)\n", message.c_str());
    _exit(2);
}

ctl_params parse_ctl_args(int argc, char **argv) {
    atexit(exit_with_parse_status);
    change_helpstring("Usage: %s [options] open|close|status\n\n\tWhere options are:\n");
    // The parser follows its complaint about an unknown option or a missing
    // value with the option's help line on standard output: while it reads
    // the line, standard output is standard error.
    fflush(stdout);
    int out = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    parseargs(&argc, &argv, options);
    fflush(stdout);
    dup2(out, STDOUT_FILENO);
    close(out);
    if (help) {
        parse_exit_status = 0;
        showhelp(-1, options);
    }
    if (argc == 0) usage_error("no command given: open, close or status");
    if (argc > 1) usage_error("one command at a time: '" + std::string(argv[1]) + "' is one too many");
    std::string word = argv[0];
    if (word != "open" && word != "close" && word != "status") {
        usage_error("unknown command '" + word + "': open, close or status");
    }
    if (params.wait && word == "status") usage_error("-w waits after open or close, not after status");
    params.command = argv[0];
    params.quiet = quiet != 0;
    parse_exit_status = -1;
    return params;
}
