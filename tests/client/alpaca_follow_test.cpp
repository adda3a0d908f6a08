// The resend rule as the Alpaca server follows its commands with it: the
// server as a process against the daemon on the simulated controller. A
// close lost with its worker while the shutters open is sent again and
// reached; an open lost with its worker while the shutters close ends not
// confirmed and is not sent again; a close the controller does not carry
// out ends in error at the server's limit, saying why, and is never taken
// for another client's doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "alpaca/alpaca_server.h"
#include "client/client.h"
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
    // The daemon (moves of move_time), the server connected to it, and
    // the shutters opening, the open carried out.
    void start_opening(const std::string& move_time, const std::vector<std::string>& server_args = {}) {
        ASSERT_TRUE(start_daemon(rig, with_sim({"--move-time=" + move_time})));
        ASSERT_TRUE(wait_status(rig, "closed\n", 15.0)) << log_text(rig);
        ASSERT_TRUE(start_alpaca(alpaca, rig.port, rig.dir.path, server_args)) << read_file(alpaca.err);
        client = alpaca_client(alpaca.http);
        ASSERT_EQ(dome(*client, "PUT", "connected", "Connected=true").body["ErrorNumber"], 0);
        ASSERT_EQ(request(rig.port, "open\n"), "OK\n");
        ASSERT_TRUE(wait_status(rig, "intermediate\n", 10.0));
    }
    int shutter_status() { return dome(*client, "GET", "shutterstatus").body["Value"].get<int>(); }
    std::string err() { return read_file(alpaca.err); }
};

// The service takes the close, and the controller ignores it until the
// worker is killed: the new worker starts without it, the opening (10 s)
// runs on. The server sends the close again: ShutterStatus ends Closed.
TEST_F(AlpacaFollow, CloseLostInARestartWhileOpeningEndsClosed) {
    workers_end = true;
    start_opening("10");
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    ASSERT_EQ(dome(*client, "PUT", "closeshutter").body["ErrorNumber"], 0);
    ASSERT_GT(restart_worker_under(rig, CLOSE_CMD), 0) << log_text(rig);
    EXPECT_TRUE(wait_for([&] { return shutter_status() == 1; }, 40.0)) << err();
    EXPECT_EQ(request(rig.port, "status\n"), "closed\n");
    EXPECT_EQ(err().find("overtaken"), std::string::npos) << err();
    EXPECT_EQ(err().find("not confirmed"), std::string::npos) << err();
}

// An open given in a close (8 s: the server sees it move), lost the same way: the shutters
// end closed after a move, which may as well be a safety close. The
// server says the open is not confirmed, with both causes; ShutterStatus
// shows Closed, and the new worker never gets the open.
TEST_F(AlpacaFollow, OpenLostInARestartWhileClosingIsNotConfirmed) {
    workers_end = true;
    start_opening("8");
    ASSERT_TRUE(wait_status(rig, "opened\n", 20.0));
    double since = now();
    ASSERT_EQ(request(rig.port, "close\n"), "OK\n");
    std::vector<double> closing = wait_entries(rig.sim, "RX", CLOSE_CMD, since, 1, 5.0);
    ASSERT_EQ(closing.size(), 1u);
    ASSERT_TRUE(wait_status(rig, "intermediate\n", 5.0));
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    ASSERT_EQ(dome(*client, "PUT", "openshutter").body["ErrorNumber"], 0);
    double ping = restart_worker_under(rig, OPEN_CMD);
    ASSERT_GT(ping, 0) << log_text(rig);
    EXPECT_TRUE(wait_for([&] { return err().find("open not confirmed") != std::string::npos; }, 30.0)) << err();
    EXPECT_NE(err().find(unconfirmed_words), std::string::npos) << err();
    EXPECT_EQ(shutter_status(), 1);
    // two more cycles of the new worker: no open among them
    EXPECT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, now(), 2, 10.0).size(), 2u);
    EXPECT_LT(received_after(rig, ping, OPEN_CMD), 0) << "sent again";
    EXPECT_EQ(request(rig.port, "status\n"), "closed\n");
    EXPECT_EQ(err().find("overtaken"), std::string::npos) << err();
}

// The controller stops acknowledging while the shutters open (10 s): the
// service sends the close every cycle, the opening runs to its end. The
// server sends it again and keeps it Closing, never overtaken, until its
// limit: then ShutterStatus is Error, and it says why.
TEST_F(AlpacaFollow, CloseTheControllerDoesNotCarryOutEndsInError) {
    start_opening("10", {"-t", "20"});
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    ASSERT_EQ(dome(*client, "PUT", "closeshutter").body["ErrorNumber"], 0);
    ASSERT_TRUE(wait_status(rig, "opened\n", 20.0));
    EXPECT_EQ(shutter_status(), 3);
    EXPECT_TRUE(wait_for([&] { return shutter_status() == 4; }, 30.0)) << err();
    std::string why = std::string("shutters not closed within 20 s; ") + unheeded_words;
    EXPECT_TRUE(wait_for([&] { return err().find(why) != std::string::npos; }, 5.0)) << err();
    EXPECT_EQ(err().find("overtaken"), std::string::npos) << err();
    EXPECT_EQ(request(rig.port, "status\n"), "opened\n");
}

}  // namespace
