// The INDI driver under indiserver, driven by indi-bin's own clients
// (indi_setprop, indi_getprop, indi_eval) against the daemon on the
// simulated controller: its settings and their configuration file, a
// connection that finds no service, open and close carried to the
// controller and waited for, a stopped and restarted service, a command the
// controller never carries out, and a silent service that must not hold
// the driver's event loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/rig.h"

namespace {

using namespace t;

// An operand of indi_eval: the device's property and element, quoted.
std::string op(const std::string& property_element) { return "\"shutterd." + property_element + "\""; }

// The _STATE values of indi_eval's operand lines (-o), in order.
std::vector<int> states_in(const std::string& operands) {
    std::vector<int> states;
    const std::string key = "shutterd.DOME_SHUTTER._STATE=";
    for (size_t at = operands.find(key); at != std::string::npos; at = operands.find(key, at + 1))
        states.push_back(operands[at + key.size()] - '0');
    return states;
}

const int BUSY = 2, OK = 1, ALERT = 3;  // indi_eval's numbers for the states

class Driver : public ::testing::Test {
protected:
    Rig rig;
    TempDir home;  // the driver's HOME, which holds its configuration (.indi/)
    Child server;  // indiserver
    int indi_port = unique_port();

    void SetUp() override {
        if (std::string(INDI_TOOLS_DIR).empty()) GTEST_SKIP() << "indi-bin (indiserver and its clients) is not installed";
        start_server();
    }

    void TearDown() override {
        stop_server();
        stop_rig(rig);
        std::string reports = sanitizer_reports(rig);
        EXPECT_TRUE(reports.empty()) << reports;
        std::string log = read_file(home.path + "/indiserver.log");
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }

    // indiserver with the driver; its output and the driver's standard
    // error go to indiserver.log. The local socket (abstract) is named after
    // the test's own folder, so parallel servers never share it.
    void start_server() {
        SpawnOptions opt;
        opt.env = {"HOME=" + home.path};
        opt.pipe_stdout = opt.pipe_stderr = false;
        int log = open((home.path + "/indiserver.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        opt.stdout_fd = opt.stderr_fd = log;
        server = spawn({INDI_TOOLS_DIR "/indiserver", "-p", std::to_string(indi_port), "-u", home.path + "/indiserver", "-r", "0",
                        INDI_DRIVER_BIN},
                       opt);
        close(log);
        ASSERT_TRUE(wait_for([&] { return get("CONNECTION.DISCONNECT") == "On"; }, 10.0))
            << read_file(home.path + "/indiserver.log");
    }

    // The driver ends on the end of its input, when indiserver is gone; one
    // that does not is ended by pid.
    void stop_server() {
        std::vector<pid_t> drivers = children_of(server.pid);
        stop(server);
        for (pid_t d : drivers) {
            if (!wait_for([&] { return reap(d) != -1 || !alive(d); }, 5.0)) kill(d, SIGKILL);
            reap(d);
        }
    }

    std::vector<std::string> tool(const std::string& name, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{INDI_TOOLS_DIR "/" + name, "-h", "127.0.0.1", "-p", std::to_string(indi_port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // One value (property.element, or property._STATE); empty if there is none.
    std::string get(const std::string& what) const {
        Ran r = run(tool("indi_getprop", {"-1", "-t", "3", "shutterd." + what}), {}, 10.0);
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.code == 0 ? r.out : "";
    }

    // indi_setprop first asks for the property's definition, unless its
    // type is given ("-n", "-s", "-x"): then it only sends.
    bool set(const std::string& assignment, const std::string& type = "") const {
        std::vector<std::string> args{"shutterd." + assignment};
        if (!type.empty()) args.insert(args.begin(), type);
        return run(tool("indi_setprop", args), {}, 10.0).code == 0;
    }

    // indi_eval waiting for expr, its operands as they change (on its
    // standard error): started, it has read the values in force (its first
    // operand line) before the caller goes on.
    Child watch(const std::string& expr, double seconds, std::string* operands) const {
        Child c = spawn(tool("indi_eval", {"-o", "-w", "-t", std::to_string(static_cast<int>(seconds)), expr}));
        read_until(c.err, *operands, "\n", 5.0);
        return c;
    }

    // True once expr holds within seconds.
    bool until(const std::string& expr, double seconds) const {
        return run(tool("indi_eval", {"-w", "-t", std::to_string(static_cast<int>(seconds)), expr}), {},
                   seconds + 5.0)
                   .code == 0;
    }

    // The driver's messages and property updates as they come (indi_getprop
    // shows the traffic on its standard error with -vv).
    Child messages() const { return spawn(tool("indi_getprop", {"-vv", "-t", "60", "shutterd.CONNECTION.*"})); }

    void start_service(const RigStart& how = {}) {
        ASSERT_TRUE(start_daemon(rig, how));
        ASSERT_TRUE(wait_for([&] { return request(rig.port, "status\n") == "closed\n"; }, 15.0)) << log_text(rig);
    }

    void connect_to(int port) {
        ASSERT_TRUE(set("DEVICE_ADDRESS.PORT=" + std::to_string(port)));
        ASSERT_TRUE(set("CONNECTION.CONNECT=On"));
        ASSERT_TRUE(until(op("CONNECTION._STATE") + "==1", 10.0)) << get("CONNECTION._STATE");
    }

    std::string park() const {
        return get("DOME_PARK._STATE") + " park " + get("DOME_PARK.PARK") + " unpark " + get("DOME_PARK.UNPARK");
    }

    std::string shutter() const {
        return get("DOME_SHUTTER._STATE") + " open " + get("DOME_SHUTTER.SHUTTER_OPEN") + " close " +
               get("DOME_SHUTTER.SHUTTER_CLOSE");
    }
};

TEST_F(Driver, SettingsConnectAndAreKept) {
    const std::pair<std::string, std::string> defaults[] = {
        {"DEVICE_ADDRESS.ADDRESS", "127.0.0.1"},
        {"DEVICE_ADDRESS.PORT", "4444"},
        {"DEVICE_ADDRESS._GROUP", "Connection"},
        {"POLLING_PERIOD.PERIOD_MS", "2000"},
        {"SHUTTER_TIME_LIMIT.TIME_LIMIT", "120"},
        {"DRIVER_INFO.DRIVER_EXEC", "indi_shutterd_dome"},
        {"DRIVER_INFO.DRIVER_INTERFACE", "32"},  // a dome
    };
    for (const auto& [what, value] : defaults) EXPECT_EQ(get(what), value) << what;

    start_service();
    connect_to(rig.port);
    EXPECT_EQ(shutter(), "Ok open Off close On");
    EXPECT_EQ(park(), "Ok park On unpark Off");  // closed: parked

    ASSERT_TRUE(set("SHUTTER_TIME_LIMIT.TIME_LIMIT=30"));
    ASSERT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==30", 5.0));
    stop_server();
    start_server();
    EXPECT_EQ(get("DEVICE_ADDRESS.PORT"), std::to_string(rig.port));
    EXPECT_EQ(get("SHUTTER_TIME_LIMIT.TIME_LIMIT"), "30");
}

TEST_F(Driver, NoServiceGivesAlertNamingTheAddress) {
    int nobody = unique_port();
    ASSERT_TRUE(set("DEVICE_ADDRESS.PORT=" + std::to_string(nobody)));
    Child traffic = messages();
    double start = now();
    ASSERT_TRUE(set("CONNECTION.CONNECT=On"));
    EXPECT_TRUE(until(op("CONNECTION._STATE") + "==3", 10.0)) << get("CONNECTION._STATE");
    EXPECT_LT(now() - start, 3.0);  // refused at once
    std::string seen;
    EXPECT_TRUE(read_until(traffic.err, seen, "shutterd at 127.0.0.1:" + std::to_string(nobody) + " does not answer", 5.0))
        << seen;
    EXPECT_EQ(get("CONNECTION.CONNECT"), "Off");
    EXPECT_EQ(get("DOME_SHUTTER._STATE"), "");
}

struct Command {
    std::string element;     // of DOME_SHUTTER
    std::string controller;  // what the controller receives
    std::string state;       // what the service then reports
};

TEST_F(Driver, OpenAndCloseAreCarriedOutAndWaitedFor) {
    start_service(with_sim({"--move-time=2"}));
    connect_to(rig.port);
    const Command commands[] = {
        {"SHUTTER_OPEN", OPEN_CMD, "opened\n"},
        {"SHUTTER_CLOSE", CLOSE_CMD, "closed\n"},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.element);
        std::string other = c.element == "SHUTTER_OPEN" ? "SHUTTER_CLOSE" : "SHUTTER_OPEN";
        std::string done = op("DOME_SHUTTER._STATE") + "==1 && " + op("DOME_SHUTTER." + c.element) + "==1 && " +
                           op("DOME_SHUTTER." + other) + "==0";
        std::string operands;
        Child eval = watch(done, 30, &operands);
        ASSERT_TRUE(set("DOME_SHUTTER." + c.element + "=On"));
        EXPECT_TRUE(wait_record(rig.sim, "RX", c.controller, 5.0));
        operands += read_all(eval.err, 35.0);
        ASSERT_TRUE(wait_exit(eval, 5.0));
        EXPECT_EQ(exit_code(eval), 0) << operands;
        std::vector<int> states = states_in(operands);
        ASSERT_FALSE(states.empty()) << operands;
        EXPECT_NE(std::find(states.begin(), states.end(), BUSY), states.end()) << "never Busy:\n" << operands;
        EXPECT_EQ(states.back(), OK) << operands;
        EXPECT_EQ(request(rig.port, "status\n"), c.state);
    }
}

TEST_F(Driver, StoppedServiceGivesAlertAndARestartedOneRecovers) {
    start_service();
    connect_to(rig.port);
    Child traffic = messages();
    std::string seen;
    stop_rig(rig);
    EXPECT_TRUE(until(op("DOME_SHUTTER._STATE") + "==3", 10.0)) << shutter();
    std::string address = "shutterd at 127.0.0.1:" + std::to_string(rig.port);
    EXPECT_TRUE(read_until(traffic.err, seen, address + " does not answer", 5.0)) << seen;
    EXPECT_EQ(get("CONNECTION.CONNECT"), "On");  // still connected, and polling

    RigStart again;
    again.port = rig.port;
    start_service(again);
    EXPECT_TRUE(until(op("DOME_SHUTTER._STATE") + "==1 && " + op("DOME_SHUTTER.SHUTTER_CLOSE") + "==1", 10.0))
        << shutter();
    EXPECT_TRUE(read_until(traffic.err, seen, address + " answers again", 5.0)) << seen;
}

TEST_F(Driver, CommandNotCarriedOutInTimeGivesAlert) {
    start_service(with_sim({"--no-ack"}));
    connect_to(rig.port);
    ASSERT_TRUE(set("SHUTTER_TIME_LIMIT.TIME_LIMIT=4"));
    ASSERT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==4", 5.0));
    Child traffic = messages();
    double start = now();
    ASSERT_TRUE(set("DOME_SHUTTER.SHUTTER_OPEN=On"));
    EXPECT_TRUE(until(op("DOME_SHUTTER._STATE") + "==2", 5.0)) << shutter();
    EXPECT_TRUE(wait_record(rig.sim, "RX", OPEN_CMD, 5.0));
    EXPECT_TRUE(until(op("DOME_SHUTTER._STATE") + "==3", 15.0)) << shutter();
    EXPECT_GE(now() - start, 4.0);
    std::string seen;
    EXPECT_TRUE(read_until(traffic.err, seen, "Shutters not opened within 4 s", 5.0)) << seen;
    // it stays so: the shutters are still closed
    EXPECT_FALSE(until(op("DOME_SHUTTER._STATE") + "!=3", 5.0)) << shutter();
}

// A service that takes the connection and never answers: each status
// request holds the driver until its time limit, and no longer. A property
// change sent just as a request begins is answered within about 3 s.
TEST_F(Driver, SilentServiceDoesNotHoldTheDriver) {
    start_service();
    connect_to(rig.port);
    stop_rig(rig);
    int silent = listen_on(rig.port);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(until(op("DOME_SHUTTER._STATE") + "==3", 15.0)) << shutter();
    for (int limit : {50, 60}) {
        // the next request that is still waiting for its answer (one
        // queued before and given up by the driver has its end closed)
        int conn = -1;
        for (double give_up = now() + 15.0; conn < 0 && now() < give_up;) {
            pollfd p{silent, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) continue;
            conn = accept(silent, nullptr, nullptr);
            char buf[64];
            pollfd q{conn, POLLIN, 0};
            if (conn >= 0 && poll(&q, 1, 1000) == 1 && recv(conn, buf, sizeof buf, 0) > 0 &&
                recv(conn, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN)
                break;
            if (conn >= 0) close(conn);
            conn = -1;
        }
        ASSERT_GE(conn, 0) << "no request came";
        double start = now();
        ASSERT_TRUE(set("SHUTTER_TIME_LIMIT.TIME_LIMIT=" + std::to_string(limit), "-n"));
        EXPECT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==" + std::to_string(limit), 10.0));
        EXPECT_LT(now() - start, 4.0);
        close(conn);
    }
    close(silent);
}

}  // namespace
