// The resend rule as the Alpaca server follows its commands with it: the
// server as a process against the daemon on the simulated controller (5 s
// moves). An open given late in a close, and the poll before the service
// sends it showing the close ending: the server keeps following it, so
// that when the worker that was given it is killed, the new one gets it
// again and the shutters open; nothing is logged as overtaken.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "alpaca/alpaca_server.h"
#include "support/rig.h"

namespace {

using namespace t;

class AlpacaFollow : public DaemonTest {
protected:
    Alpaca alpaca;
    std::unique_ptr<httplib::Client> client;
    void TearDown() override {
        stop_alpaca(alpaca);
        DaemonTest::TearDown();
    }
    int shutter_status() { return dome(*client, "GET", "shutterstatus").body["Value"].get<int>(); }
};

TEST_F(AlpacaFollow, ChangeOfMindLateInAMoveIsFollowedThroughARestart) {
    workers_end = true;
    ASSERT_TRUE(start_daemon(rig, with_sim({"--move-time=5"})));
    ASSERT_TRUE(wait_status(rig, "closed\n", 15.0)) << log_text(rig);
    ASSERT_TRUE(start_alpaca(alpaca, rig.port, rig.dir.path)) << read_file(alpaca.err);
    client = alpaca_client(alpaca.http);
    ASSERT_EQ(dome(*client, "PUT", "connected", "Connected=true").body["ErrorNumber"], 0);
    ASSERT_EQ(request(rig.port, "open\n"), "OK\n");
    ASSERT_TRUE(wait_status(rig, "opened\n", 15.0));

    double since = now();
    ASSERT_EQ(request(rig.port, "close\n"), "OK\n");
    std::vector<double> closing = wait_entries(rig.sim, "RX", CLOSE_CMD, since, 1, 5.0);
    ASSERT_EQ(closing.size(), 1u);
    // Two polls into the close; the next one finds it ended and comes
    // before the service sends the open. The controller then takes no
    // command until the worker has been killed.
    ASSERT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, closing[0], 2, 10.0).size(), 2u);
    ASSERT_TRUE(wait_for([&] { return request(rig.port, "status\n") == "intermediate\n"; }, 5.0));
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    ASSERT_EQ(dome(*client, "PUT", "openshutter").body["ErrorNumber"], 0);
    ASSERT_EQ(wait_entries(rig.sim, "RX", OPEN_CMD, closing[0], 1, 5.0).size(), 1u);
    ASSERT_TRUE(wait_status(rig, "closed\n", 5.0));
    // the server has seen it closed: two of its polls (one a second) since
    const int polled = count(log_text(rig), "Got connection from");
    ASSERT_TRUE(wait_log(rig, "Got connection from", polled + 2, 10.0));
    pid_t killed = worker(rig);
    ASSERT_GT(killed, 0);
    kill(killed, SIGKILL);
    ASSERT_GT(new_worker(rig, killed, 10.0), 0);
    ASSERT_TRUE(sim_control(rig.sim, "noack off"));
    EXPECT_TRUE(wait_for([&] { return shutter_status() == 0; }, 30.0)) << read_file(alpaca.err);
    EXPECT_EQ(request(rig.port, "status\n"), "opened\n");
    EXPECT_EQ(read_file(alpaca.err).find("overtaken"), std::string::npos) << read_file(alpaca.err);
}

}  // namespace
