/*
 * Walks the command line with getopt_long and stores each accepted value in a SimOptions.
 * parse_options hands every id that comes from the long_options table to apply_option, which
 * stores the value or yields an exit code; -1 means carry on, because 0 is already taken by a
 * finished --help. Options apply from left to right, so a repeated one overrides its earlier
 * value.
 */
#include "tools/sim/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Ids start at 1000, above any character code, so none can clash with 'h' or with the '?' that
// getopt_long returns on an error. A new id also needs a row in long_options and a case in
// apply_option.
enum OptionId {
    opt_link = 1000, opt_log, opt_quiet, opt_move_time, opt_initial, opt_raw, opt_scan_proc,
    opt_silent, opt_no_ack, opt_no_lf, opt_status_first, opt_chatty, opt_delay, opt_garbage,
};

// The all-zero row ends the table, so new rows go before it. getopt_long also takes unambiguous
// prefixes: --mo means --move-time, but --l fits both --link and --log and is refused.
const option long_options[] = {
    {"link", required_argument, nullptr, opt_link},
    {"log", required_argument, nullptr, opt_log},
    {"quiet", no_argument, nullptr, opt_quiet},
    {"move-time", required_argument, nullptr, opt_move_time},
    {"initial", required_argument, nullptr, opt_initial},
    {"raw", no_argument, nullptr, opt_raw},
    {"scan-proc", no_argument, nullptr, opt_scan_proc},
    {"silent", no_argument, nullptr, opt_silent},
    {"no-ack", no_argument, nullptr, opt_no_ack},
    {"no-lf", no_argument, nullptr, opt_no_lf},
    {"status-first", no_argument, nullptr, opt_status_first},
    {"chatty", no_argument, nullptr, opt_chatty},
    {"delay", required_argument, nullptr, opt_delay},
    {"garbage", no_argument, nullptr, opt_garbage},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Reads a non-negative decimal number filling all of text; false otherwise.
bool parse_seconds(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // Text without a number leaves end at text, and a tail as in "3s" leaves *end non-zero. !(v >=
    // 0) also turns away NaN, which v < 0 would let through; infinity fails the upper limit.
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 1e6) return false;
    out = v;
    return true;
}

}  // namespace

bool parse_ms(const char* text, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Base 10 reads "010" as ten, not eight, and "1.5" is refused because parsing stops at the
    // point. The upper limit also guarantees that the cast to int fits.
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 3600000) return false;
    out = static_cast<int>(v);
    return true;
}

namespace {

int bad_option(const char* what, const char* value) {
    fprintf(stderr, "shutterd-sim: invalid %s '%s'\nTry 'shutterd-sim --help'.\n", what, value);
    return 2;
}

// Applies one parsed option; returns -1 on success or the exit code.
int apply_option(int id, const char* arg, SimOptions& opt) {
    // arg is null for options declared with no_argument, so only cases whose row says
    // required_argument may read it.
    switch (id) {
    case opt_link: opt.link = arg; break;
    case opt_log: opt.log = arg; break;
    case opt_quiet: opt.quiet = true; break;
    case opt_raw: opt.raw = true; break;
    case opt_scan_proc: opt.scan_proc = true; break;
    case opt_move_time:
        if (!parse_seconds(arg, opt.move_time)) return bad_option("move time", arg);
        break;
    case opt_initial:
        if (std::string(arg) != "open" && std::string(arg) != "closed")
            return bad_option("initial state (open or closed)", arg);
        opt.initial_open = std::string(arg) == "open";
        break;
    case opt_delay:
        if (!parse_ms(arg, opt.faults.delay_ms)) return bad_option("delay", arg);
        break;
    case opt_silent: opt.faults.silent = true; break;
    case opt_no_ack: opt.faults.no_ack = true; break;
    case opt_no_lf: opt.faults.no_lf = true; break;
    case opt_status_first: opt.faults.status_first = true; break;
    case opt_chatty: opt.faults.chatty = true; break;
    case opt_garbage: opt.faults.garbage = true; break;
    case 'h': print_usage(stdout); return 0;
    // getopt_long has already printed what was wrong, as opterr is 1, so only the hint is added.
    default: fprintf(stderr, "Try 'shutterd-sim --help'.\n"); return 2;
    }
    return -1;
}

}  // namespace

// The text is kept by hand: option names repeat long_options and the 3.0 repeats the default in
// SimOptions, so change them together.
void print_usage(FILE* out) {
    fputs(
        "Usage: shutterd-sim [OPTION]...\n"
        "Simulated shutter controller on a pseudo-terminal. Prints the slave's path\n"
        "as its first line on standard output, then answers PING?, SHUTTERSTATUS?,\n"
        "SHUTTEROPEN?m,m,m,m,m and SHUTTERCLOSE?m,m,m,m,m until told to stop.\n"
        "\n"
        "  --link=PATH        also make PATH a symlink to the slave (removed at exit)\n"
        "  --log=FILE         record commands and replies in FILE (default: stderr)\n"
        "  --quiet            keep no record\n"
        "  --move-time=SEC    how long open/close keeps shutters moving (default 3.0)\n"
        "  --initial=STATE    open or closed: all shutters at start (default closed)\n"
        "  --raw              start the slave raw, not like a fresh serial port\n"
        "  --scan-proc        find other openers in /proc, not by inotify (the fallback\n"
        "                     taken by itself where inotify misses opens of the slave)\n"
        "Faults:\n"
        "  --silent           never answer\n"
        "  --no-ack           neither acknowledge nor carry out open/close\n"
        "  --no-lf            end lines in CR alone\n"
        "  --status-first     send the SHUTTERS? line before the OK\n"
        "  --chatty           send a steady stream of noise lines\n"
        "  --delay=MS         wait MS milliseconds before each answer\n"
        "  --garbage          answer every command with random bytes\n"
        "  -h, --help         show this screen and exit\n"
        "\n"
        "Live control, one line each on standard input:\n"
        "  silent on|off      noack on|off       chatty on|off     garbage on|off\n"
        "  nolf on|off        status-first on|off                  delay MS\n"
        "  state open|closed  quit\n"
        "\n"
        "Exits 0 on SIGTERM, SIGINT, SIGHUP or quit; 1 when the pseudo-terminal,\n"
        "link or record cannot be set up; 2 on a bad option.\n",
        out);
}

int parse_options(int argc, char** argv, SimOptions& opt) {
    opterr = 1;
    int id;
    while ((id = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
        int done = apply_option(id, optarg, opt);
        // The first exit code wins: --help before a bad option exits 0, after it 2.
        if (done >= 0) return done;
    }
    if (optind < argc) return bad_option("argument", argv[optind]);
    return -1;
}
