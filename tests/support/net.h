// Test support: TCP clients on the loopback address and the daemon as a
// service process.
//
// Ports: unique_port() hands out ports outside the kernel's range for the
// local ends of outgoing connections, starting at a place chosen by the
// test process's pid; each is checked free by binding and claimed for the
// life of the process (an abstract local socket named after it), so
// parallel test binaries never get the same one. All calls are bounded by
// a timeout in seconds.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace t {

int unique_port();

// Connected socket to 127.0.0.1:port, or -1 after timeout.
int connect_tcp(int port, double timeout = 5.0);
// Sends data (may be empty), then reads until the peer closes or timeout.
std::string request(int port, const std::string& data, double timeout = 10.0);
// True when something accepts on 127.0.0.1:port right now.
bool port_open(int port);
// A listening socket of the test's own on port, on every address and with
// SO_REUSEADDR as the daemon binds; -1 when the port is taken. The caller
// closes it.
int listen_on(int port);

// Makes this process the reaper of its orphaned descendants, so a detached
// daemon becomes its child and can be waited for by pid.
void become_subreaper();
// Pids whose parent is ppid (from /proc), zombies included.
std::vector<pid_t> children_of(pid_t ppid);
// Reaps pid if it has ended; returns the raw wait status or -1 if still running.
int reap(pid_t pid);
// Waits up to timeout for pid (a child of this process) to end; raw status or -1.
int wait_pid(pid_t pid, double timeout);
// The living processes of session sid (the daemon's detached supervisor
// leads one, and its workers are in it).
std::vector<pid_t> session_members(pid_t sid);
// SIGKILL to every process of session sid, again for any that a member
// started meanwhile, and reaps those that are this process's children;
// true when none is left (within a few seconds).
bool end_session(pid_t sid);

// The daemon in service mode. start_service() runs the binary with args
// (and the NAME=VALUE entries of env added to its environment), waits for
// the started process (it detaches and exits 0), and finds the supervisor
// among this (subreaper) process's children. A start that fails in any
// way (the started process did not exit in time, exited non-zero, or no
// supervisor came) ends, by pid, every process it made: the started one
// and whatever it forked, supervisor and workers, so a daemon that did not
// start leaves nothing behind. The destructor stops the supervisor and
// its worker by pid (SIGTERM, then SIGKILL), then any process left in the
// supervisor's session. Its waits stretch by time_factor().
struct Service {
    std::vector<std::string> env;  // set before start_service
    std::string bin = SHUTTERD_BIN;  // likewise: the daemon to run,
    uid_t uid = 0;                   // and nonzero: as this user and group
    int started_status = -1;      // raw wait status of the started process
    std::string started_out, started_err;
    pid_t supervisor = -1;
    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();
};
bool start_service(Service& s, const std::vector<std::string>& args, double timeout = 5.0);
// The processes that became this process's children since before (a
// list of children_of(getpid())), but for not_this.
std::vector<pid_t> new_children(const std::vector<pid_t>& before, pid_t not_this = -1);
// The supervisor's current worker, or -1 when none exists within timeout.
pid_t worker_of(const Service& s, double timeout = 3.0);
// SIGTERM to the supervisor; waits; returns its raw status (or -1).
int stop_service(Service& s, double timeout = 5.0);

}  // namespace t
