// The daemon's worker killed (SIGKILL) in the middle of a log entry: its
// write hangs (a preloaded write that never returns, as on a stalled disk)
// until the test kills it. The supervisor reaps it and clears what it left
// in the log's shared state, so the next day's rotation by the new worker
// waits for nothing: the file is moved aside as soon as the first entry of
// the day comes. Before, every later rotation waited out its bound for the
// dead worker's entry, inside the entry of whoever rotated.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "diag/dtime.h"
#include "diag/log_waits.h"
#include "support/logfile.h"
#include "support/rig.h"

using namespace t;

namespace {

class LogKilledWriter : public DaemonTest {};

TEST_F(LogKilledWriter, NextRotationWaitsForNothing) {
    if (std::string why = faketime_unavailable(); !why.empty()) GTEST_SKIP() << why;
    workers_end = true;
    std::string flag = rig.dir.path + "/stuck";
    ASSERT_TRUE(start_under_faketime(rig, {},
                                     {std::string("LD_PRELOAD=") + STUCK_WRITE_LIB, "SHUTTERD_STUCK_AT=User asks to close",
                                      "SHUTTERD_STUCK_FLAG=" + flag}))
        << log_text(rig);
    pid_t first = worker(rig);
    ASSERT_GT(first, 0);
    request(rig.port, "close", 0.5);  // its entry's write hangs; no answer comes
    pid_t stuck = 0;
    ASSERT_TRUE(wait_for([&] { return (stuck = atoi(read_file(flag).c_str())) > 0; }, 10.0)) << "no write hung";
    EXPECT_EQ(stuck, first) << "the hung write was not the worker's";
    ASSERT_EQ(kill(stuck, SIGKILL), 0);
    ASSERT_GT(new_worker(rig, stuck, 10.0), 0) << log_text(rig);
    ASSERT_TRUE(wait_status(rig, "closed\n", 10.0));

    write_file(clock_file(rig), "+2d\n");  // the next entry is the new day's first
    pause_for(2.5);                         // libfaketime reads the file again after 1 s
    std::string old = rig.log + ".old";
    struct stat st;
    ASSERT_NE(stat(old.c_str(), &st), 0) << "rotated before the first entry of the day";
    double start = dtime();
    std::thread ask([&] { request(rig.port, "status", 5.0); });  // the listener's entry rotates
    bool moved = wait_for([&] { return stat(old.c_str(), &st) == 0; }, 5.0);
    double took = dtime() - start;
    ask.join();
    ASSERT_TRUE(moved) << "no rotation";
    printf("[figures] rotation after a worker was killed inside a log entry: file moved aside %.3f s after the "
           "day's first connection\n", took);
    EXPECT_LT(took, ENTRIES_WAIT_MS / 1000.0) << "the rotation waited for the killed worker's entry";

    ASSERT_TRUE(wait_for([&] {
        ParsedLog before = parse_log(read_file(old));
        return !before.entries.empty() && before.entries.back().message == "Rotate log";
    }, 5.0));
    ParsedLog before = parse_log(read_file(old)), after = parse_log(log_text(rig));
    EXPECT_EQ(before.error, "");
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(count_text(before, "child " + std::to_string(stuck) + " died\n"), 1);
    EXPECT_EQ(count_text(before, "User asks to close"), 0) << "the hung entry was written";
    EXPECT_EQ(count_text(before, "Rotate log") + count_text(after, "Rotate log"), 1);
    EXPECT_GE(count_text(after, "Got connection from 127.0.0.1"), 1);
}

}  // namespace
