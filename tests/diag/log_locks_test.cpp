// The log's rotation while another process holds every advisory lock it
// can take on the log's folder and on each file in it (flock and record
// locks on the log, its lock file, the ".old" file): the daemon under
// libfaketime, its clock moved two days on while 20 clients ask. The
// rotation happens, every request is answered, the opens and closes reach
// the controller, and the slowest request is the figure.
#include <unistd.h>

#include "support/logfile.h"
#include "support/measure.h"

using namespace t;

namespace {

int commands_since(const Sim& sim, double since) {
    int n = 0;
    for (auto& e : t::sim_received(sim)) n += e.time > since && (e.text == OPEN_CMD || e.text == CLOSE_CMD);
    return n;
}

TEST(LogLocks, RotationUnderEveryLockOfAnotherProcessKeepsTheServiceGoing) {
    // 20 clients, each asking every 5 ms: some 10 000 requests, a load that
    // leaves the machine's local ports (in TIME_WAIT) to the other tests.
    const int CLIENTS = 20;
    const double PAUSE = 0.005;
    if (std::string why = faketime_unavailable(); !why.empty()) GTEST_SKIP() << why;
    Rig rig;
    ASSERT_TRUE(start_under_faketime(rig, {})) << t::read_file(rig.log);
    std::string old = rig.log + ".old";
    t::write_file(old, "an older day\n");
    FloodStats quiet = flood(rig.port, CLIENTS, 1.5, 3.0, PAUSE);  // the same load without the locks, for comparison

    FloodStats load;
    int locks = 0, commands = 0;
    bool rotated = false;
    {
        t::HeldLocks held = t::hold_locks(rig.dir.path);
        locks = held.locks;
        double moved = t::now();
        t::write_file(clock_file(rig), "+2d\n");  // the next entries are due for rotation
        load = flood(rig.port, CLIENTS, 4.0, 3.0, PAUSE);
        rotated = t::read_file(old).find("Rotate log") != std::string::npos;
        // a command asked for at the flood's end is carried out at the next cycle
        t::wait_for([&] { return (commands = commands_since(rig.sim, moved)) > 0; }, 3.0);
    }
    printf("[figures] rotation with %d locks of another process held: %ld of %ld requests answered, slowest %.3f s "
           "(%.3f s without the locks), %d commands reached the controller meanwhile\n",
           locks, load.answered, load.connections + load.failed, load.max_seconds, quiet.max_seconds, commands);
    EXPECT_GE(locks, 7) << "flock on the folder, both kinds on the log, its lock file and the .old file";
    EXPECT_TRUE(rotated) << "the log was not rotated";
    // Held up by the locks, requests would wait out their 3 s; a rare reset
    // on a busy machine (one in some 10 000 requests) is no wait.
    EXPECT_LT(load.max_seconds, 2.0) << "requests waited on the locks";
    EXPECT_LE(load.failed, load.connections / 1000) << "requests went unanswered";
    EXPECT_EQ(load.wrong, 0) << load.first_wrong;
    EXPECT_GT(load.opens + load.closes, 0);
    EXPECT_GT(commands, 0) << "no command reached the controller";

    t::ParsedLog before = t::parse_log(t::read_file(old)), after = t::parse_log(t::read_file(rig.log));
    EXPECT_EQ(before.error, "");
    EXPECT_EQ(after.error, "");
    ASSERT_FALSE(before.entries.empty());
    EXPECT_EQ(before.entries.back().message, "Rotate log");
    EXPECT_EQ(count_text(before, "Rotate log") + count_text(after, "Rotate log"), 1);
    EXPECT_GE(count_text(before, "User asks to open") + count_text(after, "User asks to open"), load.opens + quiet.opens);
}

}  // namespace
