// shutterd-sim: the command line.
//
// Owns the meaning of the simulator's options: the fault switches (which
// live control may flip later, see control.h), the move time, the
// initial state, the slave's starting line settings, the record and the
// link. Called once by main() before anything else is set up. Fails by
// printing a message on standard error and telling main() to exit 2.
#pragma once
#include <cstdio>
#include <string>

// Behaviour switches; each one is also a live-control word.
struct Faults {
    bool silent = false;        // never answer
    bool no_ack = false;        // ignore SHUTTEROPEN/SHUTTERCLOSE altogether
    bool no_lf = false;         // end lines in "\r" alone
    bool status_first = false;  // the SHUTTERS? line comes before the OK
    bool chatty = false;        // a steady stream of noise lines
    bool garbage = false;       // answer every command with random bytes
    int delay_ms = 0;           // wait this long before each answer
};

struct SimOptions {
    std::string link;           // --link: symlink to the slave; empty: none
    std::string log;            // --log: record file; empty: standard error
    bool quiet = false;         // --quiet: keep no record
    bool raw = false;           // --raw: slave starts raw
    bool scan_proc = false;     // --scan-proc: follow other openers in /proc, not by inotify
    bool initial_open = false;  // --initial=open
    double move_time = 3.0;     // --move-time, seconds
    Faults faults;
};

// Parses argv into opt. Returns -1 when the simulator should run, otherwise
// the exit code main() returns at once: 0 after --help (usage on stdout),
// 2 after a bad option or argument (message and a hint on stderr).
int parse_options(int argc, char** argv, SimOptions& opt);

// Writes the usage screen (options and live-control words) to out.
void print_usage(FILE* out);

// Reads a whole number of milliseconds (0 .. one hour) filling all of text
// into out; false, leaving out alone, otherwise.
bool parse_ms(const char* text, int& out);
