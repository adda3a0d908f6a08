// Test support: the simulated shutter controller (shutterd-sim).
//
// start_sim() runs the simulator as a child process with a piped standard
// input (live control), its record (--log) and its standard error in a
// temporary directory, and reads the slave's path from its first line of
// output. The returned Sim owns the process and, unless the test gave its
// own directory, that directory: its destructor kills the process by pid
// and removes the directory, so a failing assertion leaves nothing behind.
// The record is read back as entries with their times (gettimeofday seconds,
// the clock of the tests' own t::now()) and their text unescaped to the bytes that crossed the
// line. The host-side helpers open the slave the way a daemon would and
// talk to it. Every wait is bounded by a timeout in seconds.
//
// A daemon under test is handed the simulator's link (<dir>/tty, made by
// the simulator's --link), never the slave's /dev/pts number: that number
// goes back to the kernel when the simulator ends and is soon another
// pseudo-terminal's, maybe another test run's, which a daemon's
// restarting worker would open and talk to. The link goes with the
// simulator: it removes it at a clean exit, and stop_sim removes it after
// a kill.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace t {

struct SimStart {
    std::vector<std::string> args;       // extra options, e.g. {"--raw", "--delay=200"}
    std::string bin = SHUTTERD_SIM_BIN;  // the simulator to run
    std::string dir;                     // for record and stderr; empty: a fresh temp dir
    uid_t uid = 0;                       // nonzero: run as this user and group
    gid_t gid = 0;
    double timeout = 5.0;                // for the slave's path to appear
    bool link = true;                    // make <dir>/tty the link (unless args give a --link)
};

struct Sim {
    Child proc;            // in: live control; out: the simulator's stdout
    std::string path;      // the slave, as printed; empty if it never came
    std::string link;      // the --link to it, the device to give a daemon (empty: none)
    std::string log;       // the record file (--log)
    std::string err;       // the file holding the simulator's stderr
    std::string dir;
    bool own_dir = false;  // dir was made by start_sim and goes with the Sim
    Sim() = default;
    Sim(Sim&& o) noexcept;
    Sim& operator=(Sim&& o) noexcept;  // the old value goes with o
    ~Sim();
};

// One record line: "RX" (received command) or "TX" (sent reply).
struct SimEntry {
    double time = 0;
    std::string kind;
    std::string text;      // unescaped, line end included as it crossed the line
};

// Starts the simulator as how says, with --log=<dir>/sim.log added. Returns
// a Sim whose path is empty when the simulator printed no path in time (it
// may have exited: see exit_code(sim.proc) and the file sim.err).
Sim start_sim(const SimStart& how = {});

// Sends one live-control line (the "\n" is added); false if the write failed.
bool sim_control(Sim& sim, const std::string& line);

// Sends SIGTERM (or sig) and waits up to timeout; returns the exit code
// (see exit_code), after a SIGKILL if it had to come to that. The link,
// if it still leads to this simulator's slave, is removed.
int stop_sim(Sim& sim, int sig = 15, double timeout = 5.0);

// The simulator's whole record so far, in order; lines that are not
// record entries (e.g. messages on a shared stderr) are skipped.
std::vector<SimEntry> sim_record(const Sim& sim);
std::vector<SimEntry> sim_received(const Sim& sim);  // the RX entries
std::vector<SimEntry> sim_sent(const Sim& sim);      // the TX entries

// Waits until the record holds an entry of kind with exactly text; true if
// it came in time.
bool wait_record(const Sim& sim, const std::string& kind, const std::string& text, double timeout);

// Parses record file contents into entries (as sim_record does).
std::vector<SimEntry> parse_record(const std::string& contents);
// Turns the record's escapes (\r \n \t \\ \xHH) back into bytes.
std::string unescape_record(const std::string& text);

// A start of the simulator as unprivileged_uid(as_root), user and group,
// with its binary from runnable_by (a copy in dir if need be).
SimStart unprivileged_sim(const std::string& dir, uid_t as_root = NOBODY);

// Opens the slave as a host does (O_RDWR | O_NOCTTY); raw: cfmakeraw on
// it, otherwise its line settings are left as they are. Returns -1 (errno
// set) on failure.
int open_slave(const std::string& path, bool raw);

// Writes command to fd, then reads until the reply holds until or timeout
// passes; returns all that was read.
std::string exchange(int fd, const std::string& command, const std::string& until, double timeout);

}  // namespace t
