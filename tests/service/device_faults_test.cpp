// Controller and device faults: the simulator turned silent, forgetful,
// without line feeds, garbling, chatty or slow while the service runs; a
// line that dribbles bytes without ever ending a line. Through each the
// worker stays up, answers every client, costs little CPU, and catches up
// once the fault is gone. And the device unplugged and plugged back: the
// service serves the returning device. Each fault lasts 4 s,
// or SHUTTERD_SOAK_SECONDS.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "support/measure.h"
#include "support/pty.h"

using namespace t;

namespace {

const std::string CLOSED = "closed\n", OPENED = "opened\n";

void figures(const std::string& line) { printf("[figures] %s\n", line.c_str()); }

// N of /dev/pts/N.
int pty_number(const std::string& path) { return atoi(path.c_str() + path.rfind('/') + 1); }

// Status requests every period from a thread of its own until stopped:
// how many, how many without a status answer, and the slowest.
struct StatusProbe {
    std::atomic<bool> stop{false};
    std::atomic<long> asked{0}, bad{0};
    std::atomic<double> slowest{0};
    std::thread thread;
    StatusProbe(int port, double period) {
        thread = std::thread([this, port, period] {
            while (!stop) {
                Reply r = ask(port, "status", 15.0);
                asked++;
                if (r.data.empty() || !is_status_answer(r.data, false)) bad++;
                if (r.seconds > slowest) slowest = r.seconds;
                usleep(static_cast<useconds_t>(period * 1e6));
            }
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~StatusProbe() { finish(); }
};

struct FaultCase {
    const char* name;
    std::vector<std::string> sim_args;  // besides --move-time
    std::vector<std::string> on, off;   // live control lines
    double max_wait;                    // s a status request may wait for the lock
};

// The longest cycle on a device that answers nothing in time: a poll of
// 1.5 s (0.5 s drain, 1.0 s for the acknowledgement) and 1.0 s for the
// pending open's acknowledgement. A stream that never pauses ends the poll
// with its 1.0 s window. --raw where a carriage return must reach the
// daemon as it is.
const double SILENT_CYCLE = 2.5, STREAM_CYCLE = 2.0, SLACK = 0.5;
const FaultCase FAULTS[] = {
    {"Silent", {}, {"silent on"}, {"silent off"}, SILENT_CYCLE + SLACK},
    {"NoAcknowledgement", {}, {"noack on"}, {"noack off"}, SILENT_CYCLE + SLACK},
    {"NoLineFeeds", {"--raw"}, {"nolf on"}, {"nolf off"}, SILENT_CYCLE + SLACK},
    {"Garbage", {}, {"garbage on"}, {"garbage off"}, SILENT_CYCLE + SLACK},
    {"StatusBeforeTheAcknowledgement", {}, {"status-first on"}, {"status-first off"}, SILENT_CYCLE + SLACK},
    {"SlowAnswers", {}, {"delay 900"}, {"delay 0"}, SILENT_CYCLE + SLACK},
    {"ChattyStream", {}, {"chatty on"}, {"chatty off"}, STREAM_CYCLE},
    // Never a pause, never a line feed: every refill runs to a full buffer.
    {"ChattyStreamWithoutLineFeeds", {"--raw"}, {"nolf on", "chatty on"}, {"chatty off", "nolf off"}, STREAM_CYCLE},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DeviceFault : public DaemonTest, public ::testing::WithParamInterface<FaultCase> {};

INSTANTIATE_TEST_SUITE_P(Faults, DeviceFault, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeviceFault, ServiceStaysUpAnswersAndCatchesUpAfterwards) {
    const FaultCase& c = GetParam();
    std::vector<std::string> sim_args = c.sim_args;
    sim_args.push_back("--move-time=0.5");
    ASSERT_TRUE(start_daemon(rig, with_sim(sim_args)));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    pid_t w = worker(rig);

    for (auto& line : c.on) ASSERT_TRUE(t::sim_control(rig.sim, line));
    StatusProbe probe(rig.port, 0.25);
    usleep(500000);  // pacing: the probe's requests under way before the open
    Reply open = ask(rig.port, "open\n");
    double cpu = cpu_share(w, load_seconds(4.0));
    probe.finish();
    long asked = probe.asked, bad = probe.bad;
    double slowest = probe.slowest;

    for (auto& line : c.off) ASSERT_TRUE(t::sim_control(rig.sim, line));
    double off = t::now();
    bool caught_up = wait_status(rig, OPENED, 15.0);
    figures(std::string("fault ") + c.name + ": " + std::to_string(asked) + " status requests, slowest " +
            std::to_string(slowest) + " s, " + std::to_string(bad) + " without answer; worker CPU " +
            std::to_string(cpu) + " cores; open carried out " + std::to_string(t::now() - off) +
            " s after the fault ended");
    EXPECT_EQ(open.data, "OK\n");
    EXPECT_EQ(bad, 0);
    EXPECT_GE(asked, 8);
    EXPECT_LT(slowest, slack(c.max_wait)) << "a client waited too long for the service lock";
    EXPECT_LT(cpu, 0.2);
    EXPECT_EQ(worker(rig), w) << "the worker did not survive the fault";
    EXPECT_TRUE(caught_up) << "the pending open was not carried out after the fault";
}

// A device of the test's own on a pseudo-terminal: it acknowledges the
// ping, then sends one byte every 0.3 s, never a line feed, and answers
// nothing more.
struct DribblingDevice {
    t::Pty pty = t::open_pty(true);
    std::atomic<bool> stop{false};
    std::thread thread;
    DribblingDevice() {
        thread = std::thread([this] {
            std::string got;
            bool pinged = false;
            double next_byte = 0;
            while (!stop) {
                pollfd p{pty.master, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) {
                    char buf[256];
                    ssize_t n = read(pty.master, buf, sizeof buf);
                    if (n > 0) got.append(buf, static_cast<size_t>(n));
                }
                if (!pinged && got.find("PING?\r") != std::string::npos) {
                    pinged = true;
                    t::write_all(pty.master, "OK\r\n");
                    next_byte = t::now() + 0.3;
                }
                if (pinged && t::now() >= next_byte) {
                    t::write_all(pty.master, "x");
                    next_byte += 0.3;
                }
            }
        });
    }
    ~DribblingDevice() {
        stop = true;
        thread.join();
    }
};

class DeviceFaults : public DaemonTest {
protected:
    // A member, so that it outlives TearDown: the daemon ends before the
    // line does, and its worker never sees the line hang up.
    std::optional<DribblingDevice> dribbling;
};

TEST_F(DeviceFaults, DribblingLineDoesNotHoldTheServiceLock) {
    DribblingDevice& device = dribbling.emplace();
    RigStart how;
    how.sim = false;
    how.args = {"-d", link_pty(device.pty, rig.dir.path + "/dribbling")};
    ASSERT_TRUE(start_daemon(rig, how));
    ASSERT_TRUE(t::wait_for([&] { return t::port_open(rig.port); }, 5.0)) << t::read_file(rig.log);
    pid_t w = worker(rig);

    // The open stays pending (the device never acknowledges): every cycle
    // then waits for the acknowledgement on the dribbling line as well.
    EXPECT_EQ(ask(rig.port, "open\n").data, "OK\n");
    StatusProbe probe(rig.port, 0.25);
    sleep(6);
    probe.finish();
    figures("dribbling line (a byte every 0.3 s, no line feed, open pending): " + std::to_string(probe.asked.load()) +
            " status requests in 6 s, slowest " + std::to_string(probe.slowest.load()) + " s");
    // Each cycle now ends by the windows (1.0 s for the drain, 1.5 s for
    // the unacknowledged open) instead of when 1023 bytes have come.
    EXPECT_GE(probe.asked, 4);
    EXPECT_LT(probe.slowest, slack(4.0)) << "a refill that never ends holds the service lock";
    EXPECT_EQ(worker(rig), w);
}

// An adapter unplugged and plugged back, played by the simulator stopped
// and started again on the same --link path (which then leads to another
// pseudo-terminal): the worker that lost the line says so and ends, the
// supervisor's workers try the name once a second, and the first one after
// the device is back serves it.
TEST_F(DeviceFaults, UnpluggedDeviceEndsTheWorkerAndTheReturningOneIsServed) {
    workers_end = true;
    std::string link = rig.dir.path + "/controller";
    RigStart how = with_sim({"--link=" + link, "--move-time=0.5"});
    how.device = link;
    ASSERT_TRUE(start_daemon(rig, how));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    pid_t w = worker(rig);
    std::string old_pty = rig.sim.path;

    ASSERT_EQ(t::stop_sim(rig.sim, SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(wait_log(rig, "Lost serial device " + link + ": ", 1, 5.0)) << log_text(rig);
    EXPECT_TRUE(t::wait_for([&] { return !t::alive(w); }, 5.0)) << "the worker kept its dead line";
    ParsedLog lost = parse_log(log_text(rig));
    EXPECT_EQ(unknown_entry(lost), "");
    auto at = std::find_if(lost.entries.begin(), lost.entries.end(),
                           [](const LogEntry& e) { return e.message.rfind("Lost serial device", 0) == 0; });
    ASSERT_NE(at, lost.entries.end());
    // Its exit entry follows before the supervisor notes the worker's end
    // (a connection's entry may come between).
    auto died = std::find_if(at, lost.entries.end(), [](const LogEntry& e) { return e.message.rfind("child ", 0) == 0; });
    EXPECT_TRUE(std::any_of(at, died, [](const LogEntry& e) { return e.message == "exit with status -1"; }))
        << "the worker did not end through the exit sequence with -1";
    // Hold the old number once the kernel has let it go (a pseudo-terminal
    // is released a moment after its last close), so that the returning
    // device gets another.
    std::vector<t::Pty> held;
    t::wait_for([&] {
        t::Pty next = t::open_pty(false);  // the lowest free number
        bool got = next.path == old_pty;
        if (got || pty_number(next.path) < pty_number(old_pty)) held.push_back(std::move(next));  // lower ones held on the way
        return got || held.size() >= 64;
    }, 5.0);

    // What the absence writes to the log: a failed worker a second.
    const double ABSENT = 4.0;
    size_t entries0 = parse_log(log_text(rig)).entries.size();
    usleep(static_cast<useconds_t>(ABSENT * 1e6));
    size_t absent_entries = parse_log(log_text(rig)).entries.size() - entries0;
    // The name went with its device: no worker opened the number it had
    // led to, now another pseudo-terminal's (another test's, in a run
    // beside this one).
    bool old_number_held = false;
    for (t::Pty& p : held) {
        old_number_held |= p.path == old_pty;
        EXPECT_EQ(t::read_all(p.master, 0.05), "") << "a worker opened " << p.path << ", the lost device's number";
    }

    t::SimStart again;
    again.args = {"--link=" + link, "--move-time=0.5"};
    t::Sim fresh = t::start_sim(again);
    ASSERT_FALSE(fresh.path.empty());
    EXPECT_NE(fresh.path, old_pty);
    double back = t::now();
    EXPECT_TRUE(t::wait_record(fresh, "RX", t::PING_CMD, 10.0));
    EXPECT_TRUE(wait_status(rig, CLOSED, 10.0));
    double status_after = t::now() - back;
    EXPECT_EQ(ask(rig.port, "open\n").data, "OK\n");
    EXPECT_TRUE(t::wait_record(fresh, "RX", t::OPEN_CMD, 5.0));
    EXPECT_TRUE(wait_status(rig, OPENED, 10.0));
    double opened_after = t::now() - back;
    figures("unplugged device: " + std::to_string(absent_entries) + " log entries in 4 s of absence (its number " +
            (old_number_held ? "held by the test meanwhile" : "taken by another process meanwhile") +
            "); status from " +
            "the returned device after " + std::to_string(status_after) + " s, opened after " +
            std::to_string(opened_after) + " s");
}

// Whether any descriptor of pid leads to path (a device node that has
// gone reads as "<path> (deleted)").
bool holds(pid_t pid, const std::string& path) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> fds;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& fd : fds) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + fd).c_str(), target, sizeof target);
        std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (link == path || link == path + " (deleted)") return true;
    }
    return false;
}

// The line hangs up between two polls (the controller's end of the
// pseudo-terminal closes, as an unplugged adapter's would): the worker
// logs the loss and lets go of the device within 100 ms, not at its next
// poll almost 2 s later, so that a quick replug finds the name free.
TEST_F(DeviceFaults, HangUpBetweenPollsEndsTheWorkerAtOnce) {
    workers_end = true;
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    pid_t w = worker(rig);
    std::string line = rig.sim.path;
    ASSERT_TRUE(holds(w, line)) << "the worker does not hold " << line;

    double since = t::now();
    std::vector<double> poll = wait_entries(rig.sim, "RX", STATUS_CMD, since, 1, 5.0);
    ASSERT_EQ(poll.size(), 1u) << "no poll came";
    // Placed, not waited for: the hang-up falls well after this poll's end
    // and well before the next one, 2.0 s after it.
    usleep(400000);
    double hang_up = t::now();
    ASSERT_EQ(t::stop_sim(rig.sim, SIGKILL), 128 + SIGKILL);

    double logged = 0, freed = 0;
    const std::string lost = "Lost serial device " + rig.sim.link + ": ";
    EXPECT_TRUE(t::wait_for([&] {
        double at = t::now();
        if (!logged && t::count(log_text(rig), lost) > 0) logged = at;
        if (!freed && !holds(w, line)) freed = at;
        return logged && freed;
    }, 5.0)) << log_text(rig);
    figures("hang-up between polls (" + std::to_string(hang_up - poll[0]) + " s after one): loss logged after " +
            std::to_string(logged - hang_up) + " s, device let go after " + std::to_string(freed - hang_up) + " s");
    const double SEEN = 0.1;
    EXPECT_LT(logged - hang_up, SEEN + slack(0.1)) << "the hang-up was seen late, at a poll";
    EXPECT_LT(freed - hang_up, SEEN + slack(0.1)) << "the worker held the hung-up line";
    EXPECT_TRUE(t::wait_for([&] { return !t::alive(w); }, 5.0));
}

}  // namespace
