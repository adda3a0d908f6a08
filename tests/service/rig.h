// The service under test: one simulated controller, one daemon in service
// mode on it, with its own port, log file and temporary directory.
//
// start_rig() starts the simulator (record in the rig's directory), then
// the daemon with -d <slave> -p <port> -l <log> and the extra options; the
// daemon's environment sends sanitizer reports to <dir>/san.<pid>, because
// after the detach its standard error is /dev/null (AddressSanitizer and
// ThreadSanitizer follow log_path; UndefinedBehaviorSanitizer does not in
// the combined build, but its report ends the worker, which the fixture
// notices). stop_rig() ends the supervisor and its worker by pid; the
// ServiceTest fixture does that in TearDown and fails the test when a
// report file has appeared. The directory goes when the rig goes.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/sim.h"

namespace svc {

struct TempDir {
    std::string path = t::make_temp_dir();
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { t::remove_tree(path); }
};

struct RigStart {
    std::vector<std::string> sim_args;  // simulator options, e.g. {"--no-ack"}
    std::vector<std::string> args;      // extra daemon options, e.g. {"-e"}
    bool device = true;                 // pass the simulator's slave as -d
    int port = 0;                       // 0: a unique free port
    std::string port_text;              // given as -p instead of the port number
};

// A start with these simulator options and the rest as by default.
RigStart with_sim(const std::vector<std::string>& sim_args);

// Members go in reverse order: the daemon before the simulator it talks
// to, the directory last.
struct Rig {
    TempDir dir;
    t::Sim sim;
    t::Service svc;
    int port = 0;      // the service's port
    std::string log;   // the daemon's log file
    std::vector<pid_t> ended_workers;  // the workers end_service waited for
};

// True when the simulator gave its slave and the daemon detached with a
// supervisor found: start_controller, then start_daemon.
bool start_rig(Rig& rig, const RigStart& how = {});
bool start_controller(Rig& rig, const RigStart& how = {});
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
// end_service, and SIGKILL for any worker that outlived it.
void stop_rig(Rig& rig);
// The contents of every sanitizer report the daemon wrote; empty if none.
std::string sanitizer_reports(const Rig& rig);

std::string log_text(const Rig& rig);
// Waits until the log holds needle at least n times.
bool wait_log(const Rig& rig, const std::string& needle, int n, double timeout);

// The reply the service sends in HTTP mode: the fixed header, then body.
std::string http(const std::string& body);
extern const std::string COMMANDS;  // the answer to anything unknown

// Asks "status" (plain) until the answer is text; true if it came in time.
bool wait_status(const Rig& rig, const std::string& text, double timeout);

// Times of the simulator's record entries of kind with exactly text.
std::vector<double> times_of(const t::Sim& sim, const std::string& kind, const std::string& text);
// Waits until the record holds at least n such entries after time since;
// returns their times (fewer when the timeout passed).
std::vector<double> wait_entries(const t::Sim& sim, const std::string& kind, const std::string& text,
                                 double since, size_t n, double timeout);

// The controller commands as the simulator records them.
extern const std::string STATUS_CMD, OPEN_CMD, CLOSE_CMD, PING_CMD;

// The supervisor's living worker other than not_this, or -1 in time.
pid_t new_worker(const t::Service& s, pid_t not_this, double timeout);

// TearDown fails the test when a worker ended on its own (unless the test
// makes workers end): that also catches a worker stopped by an
// UndefinedBehaviorSanitizer report, which in the combined build ignores
// log_path and goes to the detached daemon's /dev/null.
class ServiceTest : public ::testing::Test {
protected:
    Rig rig;
    bool workers_end = false;  // the test ends workers, or has them fail
    void TearDown() override {
        if (!workers_end) {
            EXPECT_EQ(t::count(log_text(rig), " died\n"), 0) << log_text(rig);
        }
        stop_rig(rig);
        std::string reports = sanitizer_reports(rig);
        EXPECT_TRUE(reports.empty()) << reports;
    }
};

}  // namespace svc
