// Test support: what the tests measure about the daemon in service mode
// under load and faults, on top of the rig (support/rig.h), which starts
// it, stops it by pid and collects its sanitizer reports.
//
// Measurements read /proc: CPU time and write calls of a process (all its
// threads), its open descriptors. Clients are real TCP connections on
// 127.0.0.1: single requests that tell a clean close from a reset, a
// flood of clients in threads, and many idle connections held at once
// (waited on with poll, so their number is not bound by FD_SETSIZE).
// (The log's entries are read back with support/logfile.h.)
// Every wait is bounded by a timeout in seconds.
#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/logfile.h"
#include "support/rig.h"

namespace t {

// ---- answers ----

// True when reply is the answer to a status request: one of the state
// texts (or the empty body before the first poll), framed when http.
bool is_status_answer(const std::string& reply, bool http);

struct Reply {
    bool connected = false;
    std::string data;     // everything read
    bool reset = false;   // the read ended in ECONNRESET rather than EOF
    bool timed_out = false;
    double seconds = 0;   // from connect to the end
    double spoke = 0;     // from the connect's start to the request sent
};
// One request (may be empty) on a fresh connection; shut_write: half-close
// after sending. The timeout is stretched by time_factor(); at its end what
// the service has sent by then is still read, so a client thread that was
// not scheduled in time does not blame the service.
Reply ask(int port, const std::string& request, double timeout = 10.0, bool shut_write = false);

// ---- processes ----

double cpu_seconds(pid_t pid);   // user + system time of all its threads
long write_calls(pid_t pid);     // syscw of /proc/<pid>/io
int open_fds(pid_t pid, int* highest = nullptr);
// CPU share of one core that pid used over the next seconds.
double cpu_share(pid_t pid, double seconds);

// Sets this process's soft descriptor limit to at least n (raising the hard
// limit too when allowed); true when it holds now.
bool raise_nofile(rlim_t n);

// The load duration: SHUTTERD_SOAK_SECONDS when set, else dflt.
double load_seconds(double dflt);

// ---- many clients ----

// The service's bound on a silent client: a handler that has read nothing
// for this long after the connection was accepted closes it unanswered.
constexpr double SERVICE_REQUEST_WAIT = 5.0;

struct FloodStats {
    long connections = 0, answered = 0, wrong = 0, closed_silently = 0, failed = 0;
    // Closed unanswered where the client (its thread not scheduled in time,
    // or its connect retried) sent its request SERVICE_REQUEST_WAIT or more
    // after it began to connect: the handler, which starts after that, may
    // have dropped it as silent, as the service documents. Not in
    // closed_silently, which holds only drops of a request that certainly
    // came within the handler's wait: faults of the service.
    long late = 0;
    double latest_spoke = 0;     // the longest a client took to send its request
    long cut_short = 0;          // a right answer's beginning, then the close (the worker ended)
    long opens = 0, closes = 0;  // open and close requests answered "OK\n"
    double max_seconds = 0;      // slowest request, connect to close
    std::string first_wrong;     // the first bad answer, for the failure message
};
// clients threads, each asking request after request from a fixed mix
// (open, close, status, junk; plain and HTTP) until seconds have passed
// or it has asked each (0: no count); each request may take
// request_timeout; pause: seconds between a client's requests. The stats
// judge the service: what it answered and what it dropped without cause.
FloodStats flood(int port, int clients, double seconds, double request_timeout = 15.0, double pause = 0,
                 long each = 0);

struct Held {
    int fd = -1;
    double connected_at = 0;  // the connect returned (before the daemon's accept)
    double accepted_at = 0;   // the daemon had accepted it by then
    double closed_at = 0;     // when the daemon's close was seen; 0 while open
    std::string got;       // what the daemon sent (should stay empty)
};
// n connections that send nothing (connected within timeout, else fewer),
// opened in batches within the listener's backlog. After each batch it
// waits until accepted(number connected so far) holds, which dates the
// daemon's accept of the batch.
std::vector<Held> hold_idle(int port, int n, double timeout, const std::function<bool(int)>& accepted);
// Waits until the daemon has closed each of them, or timeout passes.
void wait_closed(std::vector<Held>& conns, double timeout);
void close_all(std::vector<Held>& conns);

}  // namespace t
