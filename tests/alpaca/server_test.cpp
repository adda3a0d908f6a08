// The Alpaca server as a process against the daemon on the simulated
// controller, called as an Alpaca client calls it: the management API and
// the setup pages, the members that work before connecting, bad requests,
// what the dome does not have, transaction ids and parameter names,
// keep-alive, connecting (to a service, to none, to a foreign one), open
// and close waited for through shutterstatus, the service stopped and
// started again, the worker killed under a command, a command that runs out
// of time, a silent service that must not hold the other requests, the
// service asked once a second however many clients poll, and the command
// line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "alpaca_server.h"
#include "support/fake_service.h"

namespace {

using namespace t;

TEST_F(Server, ManagementAndSetupPages) {
    start_server({"-n", "West <dome>"});
    Reply r = call(*client, "GET", "/management/apiversions");
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.type, "application/json; charset=utf-8");
    EXPECT_EQ(r.body["Value"], json::array({1})) << r.text;

    r = call(*client, "GET", "/management/v1/description");
    for (const char* key : {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"})
        EXPECT_TRUE(r.body["Value"][key].is_string()) << key << ": " << r.text;

    r = call(*client, "GET", "/management/v1/configureddevices");
    ASSERT_EQ(r.body["Value"].size(), 1u) << r.text;
    json device = r.body["Value"][0];
    EXPECT_EQ(device["DeviceName"], "West <dome>");
    EXPECT_EQ(device["DeviceType"], "Dome");
    EXPECT_EQ(device["DeviceNumber"], 0);
    std::string id = device["UniqueID"];
    EXPECT_EQ(id.size(), 36u) << id;

    for (const char* page : {"/setup", "/setup/v1/dome/0/setup"}) {
        r = call(*client, "GET", page);
        EXPECT_EQ(r.http, 200) << page;
        EXPECT_EQ(r.type, "text/html; charset=utf-8") << page;
        EXPECT_NE(r.text.find("West &lt;dome&gt;"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("not connected"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("<script"), std::string::npos) << r.text;
    }

    // The same instance (port, service) keeps its UniqueID, renamed too;
    // another Alpaca port has another.
    int http = alpaca.http;
    for (auto [name, port, same] : {std::tuple{"West <dome>", http, true}, std::tuple{"East", http, true},
                                    std::tuple{"West <dome>", 0, false}}) {
        ASSERT_EQ(stop_alpaca(alpaca), 0);
        alpaca = Alpaca{};
        alpaca.http = port;
        start_server({"-n", name});
        std::string other = call(*client, "GET", "/management/v1/configureddevices").body["Value"][0]["UniqueID"];
        EXPECT_EQ(other == id, same) << name << ": " << other << " and " << id;
    }
}

TEST_F(Server, CommonMembersWorkBeforeConnecting) {
    start_server();
    // Compared as JSON values, so the type counts as well: driverversion must be the string "1.0"
    // and interfaceversion the number 3. With no service running, these answers also show that the
    // server gives them by itself.
    const std::pair<const char*, json> values[] = {
        {"connected", false},        {"connecting", false},         {"interfaceversion", 3},
        {"driverversion", "1.0"},    {"name", "shutterd"},          {"supportedactions", json::array()},
    };
    for (const auto& [member, value] : values) {
        Reply r = get(member);
        EXPECT_EQ(r.http, 200) << member;
        EXPECT_EQ(r.body["ErrorNumber"], 0) << member << ": " << r.text;
        EXPECT_EQ(r.body["Value"], value) << member << ": " << r.text;
    }
    for (const char* member : {"description", "driverinfo"}) EXPECT_TRUE(get(member).body["Value"].is_string()) << member;
    // everything else needs the connection
    const std::pair<const char*, const char*> need[] = {
        {"GET", "shutterstatus"}, {"GET", "devicestate"}, {"GET", "cansetshutter"}, {"GET", "slewing"},
        {"GET", "atpark"},        {"PUT", "openshutter"}, {"PUT", "closeshutter"},  {"PUT", "abortslew"},
    };
    for (const auto& [method, member] : need) {
        Reply r = dome(*client, method, member);
        EXPECT_EQ(r.http, 200) << member;
        // NotConnected is an Alpaca error and not an HTTP one: status 200, a message, and no Value
        // that a client could take for a reading.
        EXPECT_EQ(r.body["ErrorNumber"], NOT_CONNECTED) << member << ": " << r.text;
        EXPECT_FALSE(r.body["ErrorMessage"].get<std::string>().empty()) << member;
        EXPECT_FALSE(r.body.contains("Value")) << member << ": " << r.text;
    }
}

// Nothing is connected here, yet a bad Azimuth gives 400 and not NotConnected: the request is
// checked before the connection is.
TEST_F(Server, BadRequestsAreAnsweredWithTheirReason) {
    start_server();
    struct Case {
        const char *method, *path, *params;
        int http;
        const char* reason;  // in the body
    };
    // Three kinds of fault: 400 for a bad or missing parameter or a device that is not there, 404
    // for an unknown member or API version, 405 for a known member called with the wrong method.
    // The reason looked for is the offending part itself, such as "maybe", or the name of the
    // missing parameter, such as "Raw".
    const Case cases[] = {
        {"PUT", "/api/v1/dome/0/connected", "Connected=maybe", 400, "maybe"},
        {"PUT", "/api/v1/dome/0/connected", "", 400, "Connected"},
        {"PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=north", 400, "north"},
        {"PUT", "/api/v1/dome/0/slaved", "Slaved=perhaps", 400, "perhaps"},
        {"PUT", "/api/v1/dome/0/action", "Action=x", 400, "Parameters"},
        {"PUT", "/api/v1/dome/0/commandblind", "Command=x", 400, "Raw"},
        {"GET", "/api/v1/dome/1/name", "", 400, "1"},
        {"GET", "/api/v1/dome/x/name", "", 400, "x"},
        {"GET", "/api/v1/telescope/0/name", "", 400, "telescope"},
        {"GET", "/api/v1/dome/0/frobnicate", "", 404, "frobnicate"},
        {"GET", "/api/v2/dome/0/name", "", 404, "/api/v2"},
        {"GET", "/api/v1/dome/0/openshutter", "", 405, "openshutter"},
        {"PUT", "/api/v1/dome/0/shutterstatus", "", 405, "shutterstatus"},
    };
    for (const Case& c : cases) {
        Reply r = call(*client, c.method, c.path, c.params);
        EXPECT_EQ(r.http, c.http) << c.method << " " << c.path << " " << c.params;
        EXPECT_NE(r.text.find(c.reason), std::string::npos) << c.path << ": " << r.text;
    }
}

TEST_F(Server, WhatTheDomeDoesNotHave) {
    start_service();
    start_server();
    // Without this, members such as atpark would answer NotConnected and hide the values and
    // errors tested below.
    connect();
    // athome, atpark, slaved and slewing must read false without an error, although the dome has
    // no home, park or slaving; altitude and azimuth, which have no such neutral value, are among
    // the errors below.
    const std::pair<const char*, json> values[] = {
        {"cansetshutter", true}, {"canfindhome", false},   {"canpark", false},  {"cansetaltitude", false},
        {"cansetazimuth", false}, {"cansetpark", false},   {"canslave", false}, {"cansyncazimuth", false},
        {"athome", false},        {"atpark", false},       {"slaved", false},   {"slewing", false},
    };
    for (const auto& [member, value] : values) {
        Reply r = get(member);
        EXPECT_EQ(r.body["ErrorNumber"], 0) << member << ": " << r.text;
        EXPECT_EQ(r.body["Value"], value) << member << ": " << r.text;
    }
    // Slaved shows that the value can decide: True asks for what the dome lacks and is refused,
    // false asks for what already holds and succeeds. Action has an error number of its own, apart
    // from NotImplemented.
    const std::tuple<const char*, const char*, const char*, int> errors[] = {
        {"GET", "altitude", "", NOT_IMPLEMENTED},
        {"GET", "azimuth", "", NOT_IMPLEMENTED},
        {"PUT", "findhome", "", NOT_IMPLEMENTED},
        {"PUT", "park", "", NOT_IMPLEMENTED},
        {"PUT", "setpark", "", NOT_IMPLEMENTED},
        {"PUT", "slewtoaltitude", "Altitude=10", NOT_IMPLEMENTED},
        {"PUT", "slewtoazimuth", "Azimuth=180.5", NOT_IMPLEMENTED},
        {"PUT", "synctoazimuth", "Azimuth=0", NOT_IMPLEMENTED},
        {"PUT", "slaved", "Slaved=True", NOT_IMPLEMENTED},
        {"PUT", "commandblind", "Command=x&Raw=false", NOT_IMPLEMENTED},
        {"PUT", "commandbool", "Command=x&Raw=true", NOT_IMPLEMENTED},
        {"PUT", "commandstring", "Command=x&Raw=false", NOT_IMPLEMENTED},
        {"PUT", "action", "Action=x&Parameters=", ACTION_NOT_IMPLEMENTED},
        {"PUT", "slaved", "Slaved=false", 0},
        {"PUT", "abortslew", "", 0},  // nothing to stop: it succeeds
    };
    for (const auto& [method, member, params, error] : errors) {
        Reply r = dome(*client, method, member, params);
        EXPECT_EQ(r.http, 200) << member;
        EXPECT_EQ(r.body["ErrorNumber"], error) << member << " " << params << ": " << r.text;
        // The message must be empty exactly when the number is 0, so both directions are checked
        // at once.
        EXPECT_EQ(r.body["ErrorMessage"].get<std::string>().empty(), error == 0) << member;
    }
    EXPECT_EQ(status(), CLOSED);  // and nothing moved
}

TEST_F(Server, TransactionIdsAndParameterNames) {
    // No service runs, so the cases keep to calls that succeed without one: GET name, and PUT
    // connected with false.
    start_server();
    // ClientTransactionID echoed, by any case of its name, in a GET's query
    // and a PUT's body; missing or not an unsigned 32-bit number: 0.
    const std::tuple<const char*, const char*, const char*, uint32_t> cases[] = {
        {"GET", "name", "ClientTransactionID=17", 17},
        {"GET", "name", "clienttransactionid=18&ClientID=3", 18},
        {"GET", "name", "CLIENTTRANSACTIONID=4294967295", 4294967295u},
        {"PUT", "connected", "Connected=false&ClientTransactionID=19", 19},
        {"PUT", "connected", "cOnNeCtEd=FALSE&clientTransactionId=20", 20},
        {"GET", "name", "", 0},
        {"GET", "name", "ClientTransactionID=4294967296", 0},
        {"GET", "name", "ClientTransactionID=-1", 0},
        {"GET", "name", "ClientTransactionID=seven", 0},
        {"GET", "name", "ClientID=x", 0},
    };
    uint32_t last = 0;
    for (const auto& [method, member, params, id] : cases) {
        Reply r = dome(*client, method, member, params);
        EXPECT_EQ(r.http, 200) << params;
        EXPECT_EQ(r.body["ErrorNumber"], 0) << params << ": " << r.text;
        // 4294967295 is the largest 32-bit value and must come back whole. -1 must give 0, not the
        // 4294967295 that a plain conversion to unsigned would make of it.
        EXPECT_EQ(r.body["ClientTransactionID"], id) << params << ": " << r.text;
        uint32_t server = r.body["ServerTransactionID"];
        EXPECT_GT(server, last) << r.text;  // counted, never 0
        last = server;
    }
}

// Many calls on one kept-alive connection: the client opens one socket.
TEST_F(Server, KeepAliveServesManyCallsOnOneConnection) {
    start_server();
    std::atomic<int> sockets{0};
    // httplib calls this for each socket it creates, and the client connects at its first request,
    // so the counter has to be in place before the loop.
    client->set_socket_options([&](int) { sockets++; });
    uint32_t last = 0;
    // 500 calls go well past a small cap on requests per connection: a server that closed the
    // connection after, say, 100 would make the client open another socket, and the count would
    // pass 1.
    for (int i = 0; i < 500; i++) {
        Reply r = get("interfaceversion", "ClientTransactionID=" + std::to_string(i));
        ASSERT_EQ(r.http, 200) << i;
        ASSERT_EQ(r.body["ClientTransactionID"], i);
        ASSERT_GT(r.body["ServerTransactionID"].get<uint32_t>(), last);
        last = r.body["ServerTransactionID"];
    }
    EXPECT_EQ(sockets, 1);
}

TEST_F(Server, ConnectFailsNamingTheAddress) {
    for (int error : {UNREACHABLE, FOREIGN}) {
        // one connection: connecting asks once
        std::optional<FakeService> foreign;
        // emplace returns the new service, so its port can be read in the same expression. The
        // fake lives in foreign until the end of the round and so outlasts the server that
        // connects to it.
        int port = error == FOREIGN ? foreign.emplace(replies({{0, "SSH-2.0-OpenSSH\r\n"}})).port : unique_port();
        SCOPED_TRACE(port);
        // A server of the round's own, since start_server would point it at the rig's port or
        // no_service. TearDown knows only the member alpaca, so this one is stopped at the end of
        // the round.
        Alpaca a;
        ASSERT_TRUE(start_alpaca(a, port, rig.dir.path));
        auto c = alpaca_client(a.http);
        double start = now();
        Reply r = dome(*c, "PUT", "connect");
        EXPECT_LT(now() - start, 4.0);
        EXPECT_EQ(r.body["ErrorNumber"], error) << r.text;
        EXPECT_NE(r.body["ErrorMessage"].get<std::string>().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << r.text;
        // A failed attempt must leave neither flag set, or a client waiting on connecting would
        // wait for nothing.
        EXPECT_EQ(dome(*c, "GET", "connected").body["Value"], false);
        EXPECT_EQ(dome(*c, "GET", "connecting").body["Value"], false);
        EXPECT_EQ(stop_alpaca(a), 0);
    }
}

TEST_F(Server, OpenAndCloseWaitedForThroughShutterStatus) {
    start_service(with_sim({"--move-time=2"}));
    start_server();
    connect();
    EXPECT_EQ(get("connecting").body["Value"], false);
    EXPECT_EQ(status(), CLOSED);
    const std::tuple<const char*, std::string, int, int> commands[] = {
        {"openshutter", OPEN_CMD, OPENING, OPEN},
        {"closeshutter", CLOSE_CMD, CLOSING, CLOSED},
    };
    for (const auto& [member, controller, moving, done] : commands) {
        SCOPED_TRACE(member);
        double start = now();
        Reply r = put(member, "ClientTransactionID=7");
        EXPECT_LT(now() - start, 2.0);  // asynchronous: returns once the service took it
        EXPECT_EQ(r.body["ErrorNumber"], 0) << r.text;
        EXPECT_EQ(status(), moving);
        EXPECT_EQ(get("slewing").body["Value"], true);
        json state = get("devicestate").body["Value"];
        EXPECT_EQ(state[0], json({{"Name", "ShutterStatus"}, {"Value", moving}})) << state;
        EXPECT_EQ(state[1], json({{"Name", "Slewing"}, {"Value", true}})) << state;
        EXPECT_EQ(state.back()["Name"], "TimeStamp") << state;
        std::vector<int> seen = statuses_until(done, 20.0);
        EXPECT_EQ(seen, (std::vector<int>{moving, done})) << text_of(seen);
        EXPECT_TRUE(wait_record(rig.sim, "RX", controller, 5.0));
        EXPECT_EQ(get("slewing").body["Value"], false);
    }
    EXPECT_NE(call(*client, "GET", "/setup").text.find("closed (shutterd says closed"), std::string::npos);
    // a disconnected dome answers NotConnected again
    EXPECT_EQ(put("disconnect").body["ErrorNumber"], 0);
    EXPECT_EQ(get("shutterstatus").body["ErrorNumber"], NOT_CONNECTED);
}

TEST_F(Server, StoppedServiceShowsErrorAndARestartedOneRecovers) {
    start_service();
    start_server();
    connect();
    // Kept because the server goes on asking the address it was started with: the second daemon
    // must listen on this same port to be found again.
    int port = rig.port;
    stop_rig(rig);
    std::vector<int> seen = statuses_until(ERROR, 10.0);
    EXPECT_EQ(seen.back(), ERROR) << text_of(seen);
    std::string address = "shutterd at 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(said(address + " does not answer")) << read_file(alpaca.err);
    EXPECT_EQ(get("connected").body["Value"], true);  // still connected, and asking
    // The error is the unreachable service, not NotConnected, as the client is still connected.
    // The refused open must not linger either: after the restart the status is expected to come
    // back to CLOSED, not to go to OPEN.
    EXPECT_EQ(put("openshutter").body["ErrorNumber"], UNREACHABLE);

    RigStart again;
    again.port = port;
    start_service(again);
    seen = statuses_until(CLOSED, 10.0);
    EXPECT_EQ(seen.back(), CLOSED) << text_of(seen);
    EXPECT_TRUE(said(address + " answers again")) << read_file(alpaca.err);
}

// The controller takes no command until the worker that was given it has
// been killed: the new worker knows nothing of it, and the server sends it
// again.
TEST_F(Server, WorkerKilledUnderACommandStillOpens) {
    workers_end = true;
    start_service();
    start_server();
    connect();
    // Set before the command goes out, so that the first worker cannot get it carried out.
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    // 0 means that the service accepted the command, not that the controller acknowledged it.
    EXPECT_EQ(put("openshutter").body["ErrorNumber"], 0);
    // Waits until the command has reached the controller: only then is the worker killed with the
    // command in hand, and not before it was given one.
    ASSERT_TRUE(wait_record(rig.sim, "RX", OPEN_CMD, 5.0));
    pid_t killed = worker(rig);
    // The check guards the kill below: with 0 the signal would go to the test's own process group,
    // with -1 to every process it may signal.
    ASSERT_GT(killed, 0);
    kill(killed, SIGKILL);
    ASSERT_GT(new_worker(rig, killed, 10.0), 0);
    // Switched back only once a new worker runs, so the opening cannot be the work of the killed
    // one.
    ASSERT_TRUE(sim_control(rig.sim, "noack off"));
    std::vector<int> seen = statuses_until(OPEN, 20.0);
    EXPECT_EQ(seen.back(), OPEN) << text_of(seen);
    // Asks the service directly as well, since the server's status also depends on what it
    // remembers of the command.
    EXPECT_EQ(request(rig.port, "status\n"), "opened\n");
}

// A change of mind: close given just before an opening ends. The service
// reports the opening's end after the close was taken (its state is a poll
// old); that is no other client's doing, and the close is carried out. (A
// close and an open lost with their worker in a move, and a controller
// that stops acknowledging, are in tests/client/alpaca_follow_test.cpp.)
TEST_F(Server, CloseWhileAnOpeningEndsIsCarriedOut) {
    start_service(with_sim({"--move-time=3"}));
    start_server();
    connect();
    EXPECT_EQ(put("openshutter").body["ErrorNumber"], 0);
    ASSERT_TRUE(wait_record(rig.sim, "RX", OPEN_CMD, 5.0));
    // The service's poll in the move (one every 2 s, the move 3 s): its
    // next poll finds the opening ended, after the close was taken.
    ASSERT_TRUE(wait_for([&] { return request(rig.port, "status\n") == "intermediate\n"; }, 5.0));
    EXPECT_EQ(put("closeshutter").body["ErrorNumber"], 0);
    std::vector<int> seen = statuses_until(CLOSED, 30.0);
    EXPECT_EQ(seen.back(), CLOSED) << text_of(seen);
    EXPECT_EQ(seen.front(), CLOSING) << text_of(seen);
    EXPECT_EQ(request(rig.port, "status\n"), "closed\n");
    EXPECT_EQ(read_file(alpaca.err).find("overtaken"), std::string::npos) << read_file(alpaca.err);
}

TEST_F(Server, CommandNotCarriedOutInTimeShowsError) {
    // The controller acknowledges nothing, so the open stays pending until the 3 s limit given to
    // the server ends it.
    start_service(with_sim({"--no-ack"}));
    start_server({"-t", "3"});
    connect();
    double start = now();
    EXPECT_EQ(put("openshutter").body["ErrorNumber"], 0);
    std::vector<int> seen = statuses_until(ERROR, 10.0);
    EXPECT_EQ(seen, (std::vector<int>{OPENING, ERROR})) << text_of(seen);
    // start is taken before the PUT, so the time measured includes the whole limit: an error shown
    // sooner than 3 s would fail here.
    EXPECT_GE(now() - start, 3.0);
    EXPECT_TRUE(said("shutters not opened within 3 s")) << read_file(alpaca.err);
    // a new command starts again
    EXPECT_EQ(put("closeshutter").body["ErrorNumber"], 0);
    EXPECT_EQ(status(), CLOSING);
}

// The service takes connections and never answers: the server's own polls
// and a command wait for it up to their limit, the other calls do not.
TEST_F(Server, SilentServiceHoldsNoOtherCall) {
    start_service();
    start_server();
    connect();
    stop_rig(rig);
    // A bare listening socket on the service's old port. The kernel completes connections into its
    // queue though nobody accepts them, so the server connects and then waits for a reply that
    // does not come.
    int silent = listen_on(rig.port);
    ASSERT_GE(silent, 0);
    // The command blocks, so it runs in a thread with a client of its own and leaves the fixture's
    // client free for the timed calls. Until the join the test may use EXPECT_* but not ASSERT_*:
    // an early return would destroy a running std::thread, which ends the program.
    std::thread command([&] {
        auto c = alpaca_client(alpaca.http);
        dome(*c, "PUT", "openshutter");
    });
    // Gives the command time to be waiting on the service before the first call is timed.
    usleep(200000);
    double worst = 0;
    // Twenty readings 0.1 s apart take at least 2 s, long enough to overlap the server's own polls
    // as well as the command.
    for (int i = 0; i < 20; i++) {
        double start = now();
        Reply r = get("shutterstatus");
        worst = std::max(worst, now() - start);
        EXPECT_EQ(r.http, 200);
        usleep(100000);
    }
    // The slowest call is judged, not the average: a single call held up behind the service would
    // vanish among nineteen quick ones.
    EXPECT_LT(worst, 0.5);
    command.join();
    close(silent);
}

// However many clients poll, the service is asked about once a second:
// the daemon logs each connection it gets.
TEST_F(Server, ManyClientsPollingAskTheServiceOnceASecond) {
    start_service();
    start_server();
    connect();
    // Lets the requests made while connecting pass, so the count taken next starts with the
    // regular polls.
    usleep(1500000);
    int before = count(log_text(rig), "Got connection from");
    double start = now();
    // Shared by the sixteen threads, hence atomic. The threads only count, and the results are
    // checked after they have been joined.
    std::atomic<int> calls{0}, failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; i++)
        clients.emplace_back([&] {
            // A client for each thread, so the calls really run side by side instead of queueing
            // on one connection.
            auto c = alpaca_client(alpaca.http);
            while (now() - start < 4.0) {
                Reply r = dome(*c, "GET", "shutterstatus");
                if (r.http != 200 || r.body["Value"] != CLOSED) failures++;
                calls++;
            }
        });
    for (auto& c : clients) c.join();
    int asked = count(log_text(rig), "Got connection from") - before;
    EXPECT_EQ(failures, 0);
    // Proves that there was load: if each call were passed on to the service, it would have been
    // asked more than 1000 times.
    EXPECT_GT(calls, 1000);
    // Four seconds at one poll a second make about 4 connections. The range 3 to 6 allows for
    // where the window falls and for a slow machine; the lower bound also shows that polling goes
    // on under load.
    EXPECT_LE(asked, 6) << calls << " calls";
    EXPECT_GE(asked, 3);
}

TEST_F(Server, CommandLineFaultsEndWithAStatusOfTheirOwn) {
    int taken_port = unique_port();
    int taken = listen_on(taken_port);
    ASSERT_GE(taken, 0);
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        {{"-P", std::to_string(taken_port)}, 3, "port " + std::to_string(taken_port)},
        {{"-P", "0"}, 255, "Alpaca port '0'"},
        {{"-P", "http"}, 255, "--alpaca-port"},
        {{"-t", "soon"}, 255, "--time-limit"},
        {{"-D", "70000"}, 255, "discovery port '70000'"},
        {{"-t", "0"}, 255, "time limit '0'"},
        {{"-a", "0"}, 255, "connections per address '0'"},
        {{"--per-address", "1001"}, 255, "connections per address '1001'"},
        {{"--frob"}, 255, "frob"},
        {{"extra"}, 255, "'extra' is not an option"},
    };
    for (const auto& [args, code, says] : cases) {
        std::vector<std::string> argv{ALPACA_BIN, "-D", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        Ran r = run(argv, {}, 10.0);
        EXPECT_EQ(r.code, code) << args[0] << ": " << r.err << r.out;
        EXPECT_NE((r.err + r.out).find(says), std::string::npos) << r.err << r.out;
    }
    close(taken);
    Ran help = run({ALPACA_BIN, "-h"});
    for (const char* option : {"--host", "--port", "--alpaca-port", "--discovery-port", "--name", "--time-limit",
                               "--per-address"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
}

}  // namespace
