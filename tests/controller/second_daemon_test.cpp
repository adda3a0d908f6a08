// A second shutterd on the device that one already drives, in service mode
// and in terminal mode: it is refused the device before it touches the
// line, so the controller never gets a byte from it, also when it runs as
// root (which TIOCEXCL lets in). The first goes on undisturbed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/rig.h"

namespace {

using namespace t;

// What the controller received that the first daemon did not send: a
// second PING (the first daemon pings once, at its start) or anything but
// the status poll.
int strangers_bytes(const Sim& sim) {
    int pings = 0, other = 0;
    for (auto& e : sim_received(sim)) {
        pings += e.text == PING_CMD;
        other += e.text != PING_CMD && e.text != STATUS_CMD;
    }
    return (pings > 1 ? pings - 1 : 0) + other;
}

TEST(SecondDaemon, NeverSendsTheControllerAByte) {
    Rig first;
    ASSERT_TRUE(start_daemon(first));
    ASSERT_TRUE(wait_record(first.sim, "RX", STATUS_CMD, 5.0));

    Rig second;
    RigStart how;
    how.sim = false;
    how.args = {"-d", first.sim.link};
    ASSERT_TRUE(start_daemon(second, how));
    // Its workers end one after the other, a second apart.
    bool refused = wait_log(second, "exit with status", 3, 6.0);
    Ran term = run({SHUTTERD_BIN, "-t", "-d", first.sim.link}, {}, 5.0);
    stop_rig(second);

    std::string log = log_text(second);
    EXPECT_TRUE(refused) << log;
    EXPECT_EQ(count(log, "Connected to"), 0) << log;
    if (geteuid() == 0) {  // an ordinary user's open fails already, for TIOCEXCL
        EXPECT_GE(count(log, "Can't do exclusive open"), 3) << log;
        EXPECT_GE(count(log, "exit with status 2\n"), 3) << log;
        EXPECT_EQ(term.code, 2) << term.err;
    } else {
        EXPECT_NE(term.code, 0) << term.err;
    }
    EXPECT_EQ(strangers_bytes(first.sim), 0) << "the second daemon wrote to the controller";
    EXPECT_TRUE(wait_record(first.sim, "RX", STATUS_CMD, 3.0));
    stop_rig(first);
    EXPECT_EQ(sanitizer_reports(first), "");
}

}  // namespace
