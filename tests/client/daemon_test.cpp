// The client module against the real daemon on the simulated controller:
// the state before the first poll (and that it is a shutterd that has none), an open and a close carried out and
// seen through status, a daemon run with --echo, and a stopped service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "support/rig.h"

namespace {

using namespace t;

class ClientOnDaemon : public ::testing::Test {
protected:
    Rig rig;
    std::string port() const { return std::to_string(rig.port); }
    // 5 s: a cycle on a faulty controller holds the service's lock for up
    // to 2.5 s.
    shutter_state status() const { return client_status("127.0.0.1", port().c_str(), 5.0); }
    // After the start, until the worker listens.
    bool reachable() {
        return wait_for([&] { return status() != state_unreachable; }, 10.0);
    }
    // Polls status until it is want; the states seen on the way, in order,
    // each once.
    std::vector<shutter_state> wait_state(shutter_state want, double timeout) {
        std::vector<shutter_state> seen;
        wait_for(
            [&] {
                shutter_state s = status();
                if (seen.empty() || seen.back() != s) seen.push_back(s);
                return s == want;
            },
            timeout);
        return seen;
    }
    void TearDown() override {
        stop_rig(rig);
        std::string reports = sanitizer_reports(rig);
        EXPECT_TRUE(reports.empty()) << reports;
    }
};

TEST_F(ClientOnDaemon, OpenAndCloseAreCarriedOutAndSeen) {
    ASSERT_TRUE(start_daemon(rig, with_sim({"--move-time=1"})));
    ASSERT_TRUE(reachable()) << log_text(rig);
    std::vector<shutter_state> seen = wait_state(state_closed, 10.0);
    ASSERT_EQ(seen.back(), state_closed) << log_text(rig);
    for (shutter_state s : seen) EXPECT_TRUE(s == state_unknown || s == state_closed) << state_word(s);

    ASSERT_EQ(client_command("127.0.0.1", port().c_str(), "open", 3.0), 0);
    seen = wait_state(state_opened, 15.0);
    ASSERT_EQ(seen.back(), state_opened) << log_text(rig);
    EXPECT_TRUE(wait_record(rig.sim, "RX", OPEN_CMD, 5.0));

    ASSERT_EQ(client_command("127.0.0.1", port().c_str(), "close", 3.0), 0);
    seen = wait_state(state_closed, 15.0);
    ASSERT_EQ(seen.back(), state_closed) << log_text(rig);
    for (shutter_state s : seen) EXPECT_NE(s, state_unreachable);
}

// A controller that acknowledges the ping but whose status the daemon
// never decodes (the status line comes before the acknowledgement): the
// daemon has no state to give.
TEST_F(ClientOnDaemon, NoPollYetIsUnknown) {
    ASSERT_TRUE(start_daemon(rig, with_sim({"--status-first"})));
    ASSERT_TRUE(reachable()) << log_text(rig);
    EXPECT_EQ(status(), state_unknown);
    EXPECT_EQ(client_identify("127.0.0.1", port().c_str(), 5.0), 0);
    EXPECT_EQ(client_checked_status("127.0.0.1", port().c_str(), 5.0), state_unknown);
}

TEST_F(ClientOnDaemon, EchoingDaemonIsUnderstood) {
    RigStart how = with_sim({"--no-ack"});
    how.args = {"-e"};
    ASSERT_TRUE(start_daemon(rig, how));
    EXPECT_EQ(wait_state(state_closed, 10.0).back(), state_closed) << log_text(rig);
    EXPECT_EQ(client_command("127.0.0.1", port().c_str(), "open", 3.0), 0);
    EXPECT_EQ(client_identify("127.0.0.1", port().c_str(), 3.0), 0);
}

TEST_F(ClientOnDaemon, StoppedServiceIsUnreachable) {
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(reachable()) << log_text(rig);
    stop_rig(rig);
    double start = now();
    EXPECT_EQ(status(), state_unreachable);
    EXPECT_EQ(client_command("127.0.0.1", port().c_str(), "close", 3.0), -1);
    EXPECT_LT(now() - start, 2.0);  // refused at once, not a wait for the 3 s limit
}

}  // namespace
