// Test support: the daemon in service mode on the simulated controller,
// with its own port, log file and temporary directory, and DaemonTest, the
// one fixture for tests that start it.
//
// start_daemon() starts the simulator (unless the start says not to, or
// one runs already), then the daemon with -d <the simulator's link in the
// directory> -p <port> -l <log> and the extra options (never a bare
// /dev/pts number: see support/sim.h). The daemon's environment sends sanitizer reports
// (ASan, UBSan, TSan) to <dir>/san.<pid>, because after the detach its
// standard error is /dev/null; sanitizer_reports() reads them back (the
// combined build's UBSan ignores log_path, but its report ends the worker,
// which the log shows). stop_rig() ends the supervisor and its workers by
// pid, SIGKILL for any that outlive the wait. The directory goes when the
// rig goes. A start that fails ends what it started (support/net.h). Every
// wait is bounded by a timeout in seconds.
//
// DaemonTest holds a Rig and ends it in TearDown (stop_rig); it fails the
// test when a sanitizer report file has appeared, or when a worker ended on
// its own ("died" in the log) unless the test sets workers_end. The latter
// also catches a worker stopped by an UndefinedBehaviorSanitizer report,
// which in the combined build ignores log_path and goes to the detached
// daemon's /dev/null. A failed test whose rig's log holds a worker's end
// prints the log's entries on how each ended (worker_ends()), whatever
// fixture holds the rig.
#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/sim.h"

namespace t {

struct RigStart {
    bool sim = true;                       // start a simulator and pass its slave as -d
    std::vector<std::string> sim_args;     // simulator options, e.g. {"--no-ack"}
    std::string device;                    // -d this instead of the simulator's link (a link to a
                                           // pseudo-terminal too: see link_pty)
    int port = 0;                          // 0: a unique free port
    std::optional<std::string> port_text;  // -p this instead of the port number (which Rig::port still holds)
    std::vector<std::string> args;         // extra daemon options, e.g. {"-e"}
    std::vector<std::string> env;          // extra NAME=VALUE for the daemon
    std::string asan_extra;                // appended to ASAN_OPTIONS (e.g. verify_asan_link_order=0)
    rlim_t nofile = 0;                     // nonzero: the daemon starts under this descriptor limit
    uid_t uid = 0;                         // nonzero: the daemon runs as this user and group (see
                                           // unprivileged_uid()); the simulator does not
};

// A start with these simulator options and the rest as by default.
RigStart with_sim(std::vector<std::string> sim_args);

// The semaphore and shared memory that libfaketime in the daemon's
// processes share (named in FAKETIME_SHARED): made by the test, so that
// libfaketime makes none of its own per process, which it would leave in
// /dev/shm; removed when this goes.
struct FaketimeShared {
    std::string sem, shm;  // their names, once made
    FaketimeShared() = default;
    FaketimeShared(const FaketimeShared&) = delete;
    FaketimeShared& operator=(const FaketimeShared&) = delete;
    ~FaketimeShared();
};

// Members go in reverse order: the daemon before the simulator it talks
// to, the directory and libfaketime's shared memory last.
struct Rig {
    FaketimeShared faketime;
    TempDir dir;
    Sim sim;
    Service svc;
    int port = 0;      // the service's port
    std::string log;   // the daemon's log file
    std::vector<pid_t> ended_workers;  // the workers end_service waited for
    Rig() = default;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig();  // in a failed test, prints how the daemon's workers ended (worker_ends())
};

// The simulator alone, in the rig's directory (start_daemon then uses it);
// true when it gave its slave.
bool start_simulator(Rig& rig, const RigStart& how = {});
// True when the simulator (if wanted) gave its slave and the daemon
// detached with a supervisor found.
bool start_daemon(Rig& rig, const RigStart& how = {});

// Under ThreadSanitizer a signal that reaches a process blocked in wait()
// is held until the wait returns (its wait is not among the calls that it
// lets signals interrupt): there the supervisor ends on SIGTERM only once
// its worker has ended.
#ifdef __SANITIZE_THREAD__
constexpr bool SIGNALS_HELD_IN_WAIT = true;
#else
constexpr bool SIGNALS_HELD_IN_WAIT = false;
#endif

// sig to the supervisor (and, where signals are held in wait(), SIGTERM to
// its worker as well, as the kernel sends it); waits for both. Returns
// their raw wait statuses (-1: did not end in time, or there was none; the
// worker's also when the supervisor reaped it).
struct Ended {
    int supervisor = -1;
    int worker = -1;
};
Ended end_service(Rig& rig, int sig = 15);
// end_service, and SIGKILL for any worker that outlived it or came after
// (every process of the daemon's session).
void stop_rig(Rig& rig);
// The contents of every sanitizer report the daemon wrote; empty if none.
std::string sanitizer_reports(const Rig& rig);

// The supervisor's living worker, or -1 when none came in time.
pid_t worker(const Rig& rig, double timeout = 5.0);
// The supervisor's living worker other than not_this, or -1 in time.
pid_t new_worker(const Rig& rig, pid_t not_this, double timeout);

// A worker restarted under a command: the controller (started with
// --no-ack) has received cmd; the worker is killed (SIGKILL) and the
// controller acknowledges again. Returns the time (the record's clock) of
// the new worker's ping, or 0 when any step failed within its time.
double restart_worker_under(Rig& rig, const std::string& cmd);
// The time from the ping at since to the first cmd the controller received
// after it; -1 when none came.
double received_after(const Rig& rig, double since, const std::string& cmd);

std::string log_text(const Rig& rig);
// The log's entries on the workers' ends ("child N died" and how it ended:
// its exit status or the signal that killed it), one a line; "" if none.
std::string worker_ends(const Rig& rig);
// Waits until the log holds needle at least n times.
bool wait_log(const Rig& rig, const std::string& needle, int n, double timeout);

// Asks "status" (plain) until the answer is text; true if it came in time.
bool wait_status(const Rig& rig, const std::string& text, double timeout);

// Times of the simulator's record entries of kind with exactly text.
std::vector<double> times_of(const Sim& sim, const std::string& kind, const std::string& text);
// Waits until the record holds at least n such entries after time since;
// returns their times (fewer when the timeout passed).
std::vector<double> wait_entries(const Sim& sim, const std::string& kind, const std::string& text,
                                 double since, size_t n, double timeout);

// The daemon under libfaketime: its wall clock (and with it the log's day)
// is offset by what the rig's clock file says ("+0" at the start, then
// e.g. "+2d"), read again every second; the monotonic clock is left alone.
// Why such a test cannot run here, or "": libfaketime is not installed, or
// has only the 32-bit time calls of a 32-bit system where this build makes
// the 64-bit ones, or this is the ThreadSanitizer build, which then sees no
// signal (libfaketime wraps the blocking calls before it does); the
// in-process tests of the log cover those cases there.
std::string faketime_unavailable();
std::string clock_file(const Rig& rig);
// The environment that puts a process under libfaketime as the clock
// file says, sharing the rig's semaphore and memory; empty when they
// cannot be made.
std::vector<std::string> faketime_env(Rig& rig);
// The daemon under libfaketime on a simulator started with sim_args; true
// once it answers status with "closed\n". env: more NAME=VALUE for the
// daemon; an LD_PRELOAD there adds its library after libfaketime.
bool start_under_faketime(Rig& rig, const std::vector<std::string>& sim_args,
                          const std::vector<std::string>& env = {});

class DaemonTest : public ::testing::Test {
protected:
    Rig rig;
    bool workers_end = false;  // the test ends workers, or has them fail
    void TearDown() override;
};

// The reply the service sends in HTTP mode: the fixed header, then body.
std::string http(const std::string& body);
// The answer to anything unknown. (Inline, so that tables of cases in the
// tests' own files are built after it.)
inline const std::string COMMANDS = "Commands: open, close, status";

// The controller commands as the simulator records them.
inline const std::string STATUS_CMD = "SHUTTERSTATUS?\r";
inline const std::string OPEN_CMD = "SHUTTEROPEN?1,1,1,1,1\r";
inline const std::string CLOSE_CMD = "SHUTTERCLOSE?1,1,1,1,1\r";
inline const std::string PING_CMD = "PING?\r";

}  // namespace t
