// Reliability test harness: the daemon in service mode under load and
// faults, and what the tests measure about it.
//
// start_daemon() starts the simulated controller (unless the test plays
// the device itself, or started it already), then the daemon with -d, -p <unique port>, -l <log>
// and the test's options, in a temporary directory. The daemon's sanitizer
// reports (ASan, UBSan, TSan) go to <dir>/san.<pid>, since after the
// detach its standard error is /dev/null; DaemonTest fails a test that
// leaves one. stop_daemon() ends the supervisor and every worker by pid.
//
// Measurements read /proc: CPU time and write calls of a process (all its
// threads), its open descriptors. Clients are real TCP connections on
// 127.0.0.1: single requests that tell a clean close from a reset, a
// flood of clients in threads, and many idle connections held at once
// (waited on with poll, so their number is not bound by FD_SETSIZE).
// Every wait is bounded by a timeout in seconds.
#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/sim.h"

namespace rel {

struct TempDir {
    std::string path = t::make_temp_dir();
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { t::remove_tree(path); }
};

struct DaemonStart {
    bool sim = true;                     // start a simulator and pass its slave as -d
    std::vector<std::string> sim_args;   // simulator options
    std::string device;                  // -d this instead of the slave (e.g. the simulator's --link)
    std::optional<std::string> port_text;  // -p this instead of the unique port (which d.port still holds)
    std::vector<std::string> args;       // extra daemon options (e.g. -d for a device of the test)
    std::vector<std::string> env;        // extra NAME=VALUE for the daemon
    std::string asan_extra;              // appended to ASAN_OPTIONS (e.g. verify_asan_link_order=0)
    rlim_t nofile = 0;                   // nonzero: the daemon starts under this descriptor limit
};

// A start with these simulator options and the rest as by default.
DaemonStart with_sim(std::vector<std::string> sim_args);

// Members go in reverse order: the daemon before its simulator, the
// directory last.
struct Daemon {
    TempDir dir;
    t::Sim sim;
    t::Service svc;
    int port = 0;
    std::string log;
};

// The simulator alone (start_daemon then uses it).
bool start_simulator(Daemon& d, const DaemonStart& how = {});
bool start_daemon(Daemon& d, const DaemonStart& how = {});
// SIGTERM to the supervisor; reaps it and its worker (SIGKILL after 5 s).
void stop_daemon(Daemon& d);
std::string sanitizer_reports(const Daemon& d);
pid_t worker(const Daemon& d, double timeout = 5.0);
// The supervisor's living worker other than old, or -1 in time.
pid_t new_worker(const Daemon& d, pid_t old, double timeout);

class DaemonTest : public ::testing::Test {
protected:
    Daemon d;
    void TearDown() override {
        stop_daemon(d);
        EXPECT_EQ(sanitizer_reports(d), "");
    }
};

// Under ThreadSanitizer a signal that reaches a process blocked in wait()
// is held until the wait returns: the supervisor then ends on SIGTERM only
// once its worker has, so tests stopping it send the worker its SIGTERM
// too, as the kernel does once the supervisor is gone.
#ifdef __SANITIZE_THREAD__
constexpr bool SIGNALS_HELD_IN_WAIT = true;
#else
constexpr bool SIGNALS_HELD_IN_WAIT = false;
#endif

// ---- answers ----

inline const std::string COMMANDS = "Commands: open, close, status";
std::string http(const std::string& body);
// True when reply is the answer to a status request: one of the state
// texts (or the empty body before the first poll), framed when http.
bool is_status_answer(const std::string& reply, bool http);

struct Reply {
    bool connected = false;
    std::string data;     // everything read
    bool reset = false;   // the read ended in ECONNRESET rather than EOF
    bool timed_out = false;
    double seconds = 0;   // from connect to the end
};
// One request (may be empty) on a fresh connection; shut_write: half-close
// after sending.
Reply ask(int port, const std::string& request, double timeout = 10.0, bool shut_write = false);
// Asks "status" until the plain answer is text; true in time.
bool wait_status(int port, const std::string& text, double timeout);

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

// ---- the log ----

struct LogEntry {
    std::string time;  // the ctime text, without its newline
    std::string text;  // the message (a trailing newline of its own kept)
};
// Splits a log file into entries; error names the first byte that is no
// well-formed entry ("" when the whole file is well-formed).
struct ParsedLog {
    std::vector<LogEntry> entries;
    std::string error;
};
ParsedLog parse_log(const std::string& contents);
int count_text(const ParsedLog& log, const std::string& text);  // entries whose text is exactly text
// Every entry's text is one the daemon writes; the first that is not, or "".
std::string unknown_entry(const ParsedLog& log);

// ---- many clients ----

struct FloodStats {
    long connections = 0, answered = 0, wrong = 0, closed_silently = 0, failed = 0;
    long cut_short = 0;          // a right answer's beginning, then the close (the worker ended)
    long opens = 0, closes = 0;  // open and close requests answered "OK\n"
    double max_seconds = 0;      // slowest request, connect to close
    std::string first_wrong;     // the first bad answer, for the failure message
};
// clients threads, each asking request after request from a fixed mix
// (open, close, status, junk; plain and HTTP) until seconds have passed;
// each request may take request_timeout.
FloodStats flood(int port, int clients, double seconds, double request_timeout = 15.0);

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

}  // namespace rel
