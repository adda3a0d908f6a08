// Signals and processes under load: SIGTERM to the supervisor during a
// flood of requests, again and again, during a log rotation (the clock
// moved a day on by libfaketime) and after a day's end that no entry has
// met yet; SIGTERM and SIGKILL to the worker, again and again. Each stop ends both processes with status 15 within 2 s, puts
// the serial line's settings back and logs both exits; each restart brings
// a new worker within about a second that opens the device and the port.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "support/measure.h"

using namespace t;

namespace {

// The pause between a flooding client's requests: a bounded rate, so that
// the flood costs a slow or crowded machine no more than a fast one.
const double FLOOD_PAUSE = 0.005;

const std::string CLOSED = "closed\n";

void figures(const std::string& line) { printf("[figures] %s\n", line.c_str()); }

// The line settings of the simulator's slave as a host would find them.
termios slave_settings(const std::string& path) {
    termios tio{};
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        tcgetattr(fd, &tio);
        close(fd);
    }
    return tio;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

bool exited_with(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// SIGTERM to the supervisor (and to the worker where signals are held in
// wait()); both processes waited for by pid (the worker comes to this
// process, their subreaper). Seconds until each had ended.
struct Stopped {
    int supervisor_status = -1, worker_status = -1;
    double supervisor_seconds = 0, worker_seconds = 0;
};
Stopped stop_both(Rig& rig) {
    Stopped s;
    pid_t w = worker(rig);
    double t0 = t::now();
    if (SIGNALS_HELD_IN_WAIT) kill(w, SIGTERM);
    s.supervisor_status = t::stop_service(rig.svc, 5.0);
    s.supervisor_seconds = t::now() - t0;
    t::wait_for([&] { return !t::alive(w); }, 5.0);
    s.worker_seconds = t::now() - t0;
    // Ours once the supervisor is gone; where signals are held in wait(),
    // the supervisor has reaped it itself (its exit entry tells its end).
    s.worker_status = t::wait_pid(w, SIGNALS_HELD_IN_WAIT ? 0.2 : 5.0);
    return s;
}

void expect_clean_stop(const Stopped& s) {
    EXPECT_TRUE(exited_with(s.supervisor_status, 15)) << "supervisor status " << s.supervisor_status;
    if (!SIGNALS_HELD_IN_WAIT || s.worker_status != -1) {
        EXPECT_TRUE(exited_with(s.worker_status, 15)) << "worker status " << s.worker_status;
    }
    EXPECT_LT(s.supervisor_seconds, slack(2.0));
    EXPECT_LT(s.worker_seconds, slack(2.0));
}

TEST(Signals, SigtermToTheSupervisorUnderAFloodEndsBothCleanlyEveryTime) {
    const int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Rig rig;
        RigStart how = with_sim({"--no-ack"});
        ASSERT_TRUE(start_simulator(rig, how));
        termios before = slave_settings(rig.sim.path);
        ASSERT_TRUE(start_daemon(rig, how));
        ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));

        FloodStats load;  // at most 200 requests a second per client: its cost is bounded
        std::thread clients([&] { load = flood(rig.port, 100, 2.0, 2.0, FLOOD_PAUSE); });
        usleep(1000000);  // pacing: the stop comes a second into the two-second flood
        Stopped s = stop_both(rig);
        clients.join();

        termios after = slave_settings(rig.sim.path);
        ParsedLog log = parse_log(t::read_file(rig.log));
        figures("supervisor SIGTERM under a flood (round " + std::to_string(round) + ", " +
                std::to_string(load.answered) + " answers before, " + std::to_string(load.cut_short) +
                " cut short by the stop): supervisor gone after " +
                std::to_string(s.supervisor_seconds) + " s, worker after " + std::to_string(s.worker_seconds) + " s");
        expect_clean_stop(s);
        EXPECT_TRUE(same_settings(before, after)) << "the serial line's settings did not come back";
        EXPECT_EQ(log.error, "");
        EXPECT_EQ(unknown_entry(log), "");
        EXPECT_EQ(count_text(log, "exit with status 15"), 2) << "each process logs its exit";
        EXPECT_EQ(load.wrong, 0) << load.first_wrong;  // a reply the stop cut short is no wrong one
        EXPECT_EQ(sanitizer_reports(rig), "");
    }
}

TEST(Signals, SigtermDuringALogRotationUnderLoadLosesNoEntry) {
    if (std::string why = faketime_unavailable(); !why.empty()) GTEST_SKIP() << why;
    Rig rig;
    ASSERT_TRUE(start_under_faketime(rig, {"--no-ack"})) << t::read_file(rig.log);

    FloodStats load;
    std::thread clients([&] { load = flood(rig.port, 60, 4.0, 2.0, FLOOD_PAUSE); });
    usleep(1000000);  // pacing: a second of the flood's entries before the day ends
    t::write_file(clock_file(rig), "+2d\n");  // the next entries are due for rotation
    std::string old = rig.log + ".old";
    bool rotated = t::wait_for([&] { return access(old.c_str(), F_OK) == 0; }, 4.0);
    usleep(700000);  // pacing: the flood's entries go on into the new file before the stop
    Stopped s = stop_both(rig);
    clients.join();

    ParsedLog before = parse_log(t::read_file(old)), after = parse_log(t::read_file(rig.log));
    int rotations = count_text(before, "Rotate log") + count_text(after, "Rotate log");
    int opens = count_text(before, "User asks to open") + count_text(after, "User asks to open");
    int closes = count_text(before, "User asks to close") + count_text(after, "User asks to close");
    int exits = count_text(before, "exit with status 15") + count_text(after, "exit with status 15");
    figures("SIGTERM during a rotation: " + std::to_string(before.entries.size()) + " entries before the rotation, " +
            std::to_string(after.entries.size()) + " after; " + std::to_string(rotations) + " rotation; " +
            std::to_string(load.opens + load.closes) + " opens and closes answered, " + std::to_string(opens + closes) +
            " logged; supervisor gone after " + std::to_string(s.supervisor_seconds) + " s, worker after " +
            std::to_string(s.worker_seconds) + " s");
    ASSERT_TRUE(rotated) << "the log was not rotated";
    expect_clean_stop(s);
    EXPECT_EQ(before.error, "");
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(unknown_entry(before), "");
    EXPECT_EQ(unknown_entry(after), "");
    EXPECT_EQ(rotations, 1) << "the file was moved more than once";
    ASSERT_FALSE(before.entries.empty());
    EXPECT_EQ(before.entries.back().message, "Rotate log") << "entries went to the file moved aside";
    // Every answered open and close was logged; a few more may have been
    // logged whose answer the stop cut off.
    EXPECT_GE(opens, load.opens);
    EXPECT_GE(closes, load.closes);
    EXPECT_EQ(exits, 2) << "each process logs its exit";
    EXPECT_EQ(count_text(after, "exit with status 15"), 2) << "an exit went to the file moved aside";
    EXPECT_EQ(sanitizer_reports(rig), "");
}

// The day ends while neither process writes an entry; then SIGTERM to the
// supervisor. Its exit entry, from the signal handler, is the first entry
// due for rotation and rotates; the worker's exit entry follows it to the
// fresh file.
TEST(Signals, SigtermAfterTheDayEndedRotatesInTheExitEntry) {
    if (std::string why = faketime_unavailable(); !why.empty()) GTEST_SKIP() << why;
    Rig rig;
    ASSERT_TRUE(start_under_faketime(rig, {})) << t::read_file(rig.log);
    t::write_file(clock_file(rig), "+2d\n");
    usleep(2500000);  // both processes have read the clock file again
    Stopped s = stop_both(rig);

    std::string old = rig.log + ".old";
    ParsedLog before = parse_log(t::read_file(old)), after = parse_log(t::read_file(rig.log));
    expect_clean_stop(s);
    ASSERT_EQ(access(old.c_str(), F_OK), 0) << "the exit entry did not rotate the log";
    EXPECT_EQ(before.error, "");
    EXPECT_EQ(after.error, "");
    ASSERT_FALSE(before.entries.empty());
    EXPECT_EQ(before.entries.back().message, "Rotate log");
    EXPECT_EQ(count_text(before, "Rotate log"), 1);
    std::vector<std::string> fresh;
    for (auto& e : after.entries) fresh.push_back(e.message);
    EXPECT_EQ(fresh, (std::vector<std::string>{"exit with status 15", "exit with status 15"}));
    EXPECT_EQ(sanitizer_reports(rig), "");
}

class WorkerKill : public DaemonTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, WorkerKill, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Sigterm" : "Sigkill"); });

TEST_P(WorkerKill, ANewWorkerFollowsWithinAboutASecondAndServesAgain) {
    workers_end = true;
    const int sig = GetParam(), ROUNDS = 3;
    ASSERT_TRUE(start_daemon(rig, with_sim({"--move-time=0.5"})));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    double slowest_worker = 0, slowest_service = 0;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t w = worker(rig);
        size_t pings = 0;
        for (auto& e : t::sim_received(rig.sim)) pings += e.text == "PING?\r";
        ASSERT_EQ(kill(w, sig), 0);
        double t0 = t::now();
        pid_t w2 = new_worker(rig, w, 5.0);
        double restarted = t::now() - t0;
        ASSERT_GT(w2, 0);
        // The device is open again (its ping came) and the port is bound.
        bool pinged = t::wait_for([&] {
            size_t n = 0;
            for (auto& e : t::sim_received(rig.sim)) n += e.text == "PING?\r";
            return n > pings;
        }, 5.0);
        bool serving = wait_status(rig, CLOSED, 5.0);
        slowest_worker = std::max(slowest_worker, restarted);
        slowest_service = std::max(slowest_service, t::now() - t0);
        EXPECT_TRUE(pinged) << "the new worker did not get the device";
        EXPECT_TRUE(serving) << "the new worker does not serve";
        EXPECT_LT(restarted, 1.0 + slack(0.6));
    }
    // A command given to a new worker reaches the device.
    EXPECT_EQ(ask(rig.port, "open\n").data, "OK\n");
    EXPECT_TRUE(wait_status(rig, "opened\n", 8.0));
    figures(std::string("worker ") + (sig == SIGTERM ? "SIGTERM" : "SIGKILL") + " x" + std::to_string(ROUNDS) +
            ": new worker after at most " + std::to_string(slowest_worker) + " s, serving after at most " +
            std::to_string(slowest_service) + " s");
    ParsedLog log = parse_log(t::read_file(rig.log));
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(count_text(log, "exit with status 15"), sig == SIGTERM ? ROUNDS : 0);
}

}  // namespace
