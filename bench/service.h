// The system under test, started and stopped the way a user does it: the
// simulated controller (shutterd-sim on a pseudo-terminal, its record in a
// file) and the daemon in service mode (the started process exits at once;
// the supervisor and its worker keep running). Also the reference servers:
// the epoll ceiling and the design's bound.
// Every process goes through procs, so it is stopped by pid in any case.
//
// Functions that start something return false with a message in `error`
// when it did not come up in time; nothing is left running then.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct Sim {
    pid_t pid = -1;
    std::string link;    // symlink to the pseudo-terminal, the daemon's device
    std::string record;  // the simulator's --log file
};

struct Daemon {
    pid_t supervisor = -1;
    pid_t worker = -1;
    int port = 0;
    std::string log;
    double startup_ms = 0;  // from fork of the started process to the port accepting
};

// Starts the simulator with --link and --log in dir and waits (5 s) for it
// to print the slave's path.
bool start_sim(const std::string& bin, const std::string& dir, Sim& sim, std::string& error);

// Starts `shutterd -d device -p port -l log`, measures the time until the
// port accepts, and finds the supervisor (the parent of the worker that the
// log names in "create child with PID n").
// env: "NAME=value" entries added to the daemon's environment.
bool start_daemon(const std::string& bin, const std::string& device, int port, const std::string& log,
                  Daemon& d, std::string& error, const std::vector<std::string>& env = {});
// SIGTERM to the supervisor; the worker must then end too (else SIGKILL).
void stop_daemon(Daemon& d);
// Re-reads the log for the latest worker (after a worker died and the
// supervisor started another); false when no live worker is named.
bool refresh_worker(Daemon& d);

// The canned status replies that the reference servers send.
struct Replies {
    std::string plain, http;
};

// Starts the ceiling server on `threads` threads answering with exactly
// these replies and waits (5 s) until it answers.
bool start_ceiling(const std::string& bin, int port, const Replies& replies, int threads, pid_t& pid,
                   std::string& error);
// Starts the design's bound (shutterd-bound, with --linger when linger) with
// its log and its record of lock holds in dir, named after port; env as for
// start_daemon.
struct Bound {
    pid_t pid = -1;
    int port = 0;
    std::string holds;  // "begin end" per lock hold, gettimeofday seconds
};
bool start_bound(const std::string& bin, const std::string& dir, const Replies& replies, bool linger,
                 const std::vector<std::string>& env, Bound& bound, std::string& error);

// A TCP port on which nothing listens now (the kernel's pick), or -1.
int free_port();
