// The INDI driver under indiserver, driven by indi-bin's own clients
// (indi_setprop, indi_getprop, indi_eval) and a plain INDI client on the
// wire, against the daemon on the simulated controller: its settings and
// their configuration file, the properties it defines (once, and none that
// the dome cannot use), a connection that finds no service or something
// else, open and close through DOME_SHUTTER and DOME_PARK carried to the
// controller and waited for, a command that survives a worker restart (a
// park lost while the shutters open among them), one the controller does
// not carry out, movements of other clients, a stopped and restarted
// service and retries while it is down, a client that asked for the dome's
// properties before a connect, numbers out of range, and a silent service
// that must not hold the driver's event loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "indi/shutter_watch.h"
#include "support/fake_service.h"
#include "support/rig.h"

namespace {

using namespace t;

// An operand of indi_eval: the device's property and element, quoted.
std::string op(const std::string& property_element) { return "\"shutterd." + property_element + "\""; }


// A plain INDI client on indiserver's port: the XML it receives, as text.
struct Wire {
    int fd;
    std::string got;
    explicit Wire(int port) : fd(connect_tcp(port, 5.0)) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    ~Wire() {
        if (fd >= 0) close(fd);
    }
    void say(const std::string& xml) const { send(fd, xml.data(), xml.size(), MSG_NOSIGNAL); }
    bool wait(const std::string& needle, double timeout) { return read_until(fd, got, needle, timeout); }
    // Until needle has come n times in all.
    bool wait(const std::string& needle, int n, double timeout) {
        return wait_for([&] {
            read_until(fd, got, "never sent", 0.05);
            return count(got, needle) >= n;
        }, timeout);
    }
    // Everything that comes within seconds.
    void take(double seconds) { read_until(fd, got, "never sent", seconds); }
};

const std::string GET_PROPERTIES = "<getProperties version='1.7'/>\n";

std::string get_property(const std::string& property) {
    return "<getProperties version='1.7' device='shutterd' name='" + property + "'/>\n";
}

// What a client receives of the switch property in xml, in order: "del",
// or "def" or "set" with the state and the switches on ("set Ok PARK",
// "def Idle").
std::vector<std::string> received(const std::string& xml, const std::string& property) {
    static const std::regex TAG(
        R"re(<(def|set)SwitchVector[^>]*\bname="(\w+)"[^>]*\bstate="(\w+)"[^>]*>([\s\S]*?)</\w+SwitchVector>|<delProperty[^>]*\bname="(\w+)")re");
    static const std::regex ON(R"re(<\w+Switch name="(\w+)"[^>]*>\s*On\s*<)re");
    std::vector<std::string> seen;
    for (std::sregex_iterator it(xml.begin(), xml.end(), TAG), end; it != end; ++it) {
        const std::smatch& m = *it;
        if (m[5].matched) {
            if (m[5] == property) seen.push_back("del");
            continue;
        }
        if (m[2] != property) continue;
        std::string what = std::string(m[1]) + " " + std::string(m[3]);
        std::string body = m[4];
        for (std::sregex_iterator on(body.begin(), body.end(), ON); on != std::sregex_iterator(); ++on)
            what += " " + std::string((*on)[1]);
        seen.push_back(what);
    }
    return seen;
}

// A port where something takes every connection and closes it without a
// word: to a client, a service that does not answer. It notes when it took
// the last one.
struct Closer {
    int fd;
    std::atomic<double> last{0};
    std::atomic<bool> done{false};
    std::thread thread;
    explicit Closer(int port) : fd(listen_on(port)), thread([this] { serve(); }) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        done = true;
        thread.join();
        close(fd);
    }
    void serve() {
        while (!done && fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            close(c);
            last = now();
        }
    }
};

std::string new_number(const std::string& property, const std::string& element, const std::string& value) {
    return "<newNumberVector device='shutterd' name='" + property + "'><oneNumber name='" + element + "'>" + value +
           "</oneNumber></newNumberVector>\n";
}

// How often each property is defined in xml.
std::map<std::string, int> definitions(const std::string& xml) {
    std::map<std::string, int> seen;
    static const std::regex DEF(R"re(<def\w+Vector[^>]*\bname="(\w+)")re");
    for (std::sregex_iterator it(xml.begin(), xml.end(), DEF), end; it != end; ++it) seen[(*it)[1]]++;
    return seen;
}

// The attribute of the first definition of property in xml; empty if none.
std::string defined_attribute(const std::string& xml, const std::string& property, const std::string& attribute) {
    std::smatch m;
    std::regex def("<def\\w+Vector[^>]*\\bname=\"" + property + "\"[^>]*");
    if (!std::regex_search(xml, m, def)) return "";
    std::smatch a;
    std::string tag = m[0];
    if (!std::regex_search(tag, a, std::regex("\\b" + attribute + "=\"([^\"]*)\""))) return "";
    return a[1];
}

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
    void start_server(const std::vector<std::string>& env = {}) {
        SpawnOptions opt;
        opt.env = {"HOME=" + home.path};
        opt.env.insert(opt.env.end(), env.begin(), env.end());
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
    // A client that shows the driver's messages on its standard error,
    // returned once the driver has answered it (so it sees every message
    // sent after this returns, also on a busy machine).
    Child messages() const {
        Child c = spawn(tool("indi_getprop", {"-vv", "-t", "60", "shutterd.CONNECTION.*"}));
        std::string greeting;
        read_until(c.err, greeting, "name=\"CONNECTION\"", 10.0);
        return c;
    }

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

    std::string config() const { return read_file(home.path + "/.indi/shutterd_config.xml"); }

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

    // CONFIG_DEFAULT: the compiled-in settings, not the first ones saved
    ASSERT_TRUE(set("CONFIG_PROCESS.CONFIG_DEFAULT=On"));
    EXPECT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==120", 5.0));
    EXPECT_EQ(get("DEVICE_ADDRESS.ADDRESS"), "127.0.0.1");
    EXPECT_EQ(get("DEVICE_ADDRESS.PORT"), "4444");
    EXPECT_EQ(get("POLLING_PERIOD.PERIOD_MS"), "2000");
}

// Each property once per getProperties, also for a client that joins after
// the connection, whether it names the device (and a property) or not; nothing of rotation, motion, abort, park positions,
// joystick or the shutter's park policy, on the wire or in the
// configuration file; the mount policy as the base class gives it.
TEST_F(Driver, PropertiesAreTidy) {
    start_service();
    connect_to(rig.port);
    ASSERT_TRUE(set("CONFIG_PROCESS.CONFIG_SAVE=On"));
    ASSERT_TRUE(wait_for([&] { return config().find("SHUTTER_TIME_LIMIT") != std::string::npos; }, 5.0));
    const std::vector<std::string> expected = {
        "ACTIVE_DEVICES", "CONFIG_PROCESS", "CONNECTION",   "DEBUG",        "DEVICE_ADDRESS",     "DOME_PARK",
        "DOME_SHUTTER",   "DRIVER_INFO",    "MOUNT_POLICY", "POLLING_PERIOD", "SHUTTER_TIME_LIMIT",
    };
    Wire late(indi_port);
    const std::pair<std::string, std::vector<std::string>> asks[] = {
        {GET_PROPERTIES, expected},
        {GET_PROPERTIES, expected},
        {"<getProperties version='1.7' device='shutterd'/>\n", expected},
        {"<getProperties version='1.7' device='shutterd' name='DOME_PARK'/>\n", {"DOME_PARK"}},
        {"<getProperties version='1.7' device='shutterd' name='DOME_SHUTTER'/>\n", {"DOME_SHUTTER"}},
    };
    for (const auto& [ask, names_asked] : asks) {
        SCOPED_TRACE(ask);
        late.got.clear();
        late.say(ask);
        // the whole answer, then a while longer: a second definition would come then
        EXPECT_TRUE(wait_for([&] {
            late.take(0.05);
            std::map<std::string, int> seen = definitions(late.got);
            return std::all_of(names_asked.begin(), names_asked.end(), [&](const std::string& n) { return seen.count(n); });
        }, 10.0)) << late.got;
        late.take(2.0);
        std::vector<std::string> names;
        for (const auto& [name, times] : definitions(late.got)) {
            names.push_back(name);
            EXPECT_EQ(times, 1) << name;
        }
        EXPECT_EQ(names, names_asked);
    }
    std::string saved = config();
    std::vector<std::string> kept;
    static const std::regex ITEM(R"(<new\w+Vector[^>]*\bname=.(\w+))");
    for (std::sregex_iterator it(saved.begin(), saved.end(), ITEM), end; it != end; ++it) kept.push_back((*it)[1]);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    const std::vector<std::string> logging = {"DEBUG_LEVEL", "LOGGING_LEVEL", "LOG_OUTPUT"};  // DEBUG's own
    for (const std::string& name : kept) {
        bool known = std::find(expected.begin(), expected.end(), name) != expected.end() ||
                     std::find(logging.begin(), logging.end(), name) != logging.end();
        EXPECT_TRUE(known) << name << " saved:\n" << saved;
    }
    EXPECT_EQ(saved.find("JOYSTICK"), std::string::npos) << saved;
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

// What a client sets, what the controller then receives, and what the
// service reports when it is done; DOME_SHUTTER and DOME_PARK show the same.
struct Command {
    std::string set;         // property.element
    std::string controller;  // what the controller receives
    std::string state;       // what the service then reports
};

// The expression for both properties Ok with the switches of state on.
std::string done(const std::string& state) {
    bool open = state == "opened";
    return op("DOME_SHUTTER._STATE") + "==1 && " + op("DOME_SHUTTER.SHUTTER_OPEN") + "==" + (open ? "1" : "0") +
           " && " + op("DOME_SHUTTER.SHUTTER_CLOSE") + "==" + (open ? "0" : "1") + " && " + op("DOME_PARK._STATE") +
           "==1 && " + op("DOME_PARK.UNPARK") + "==" + (open ? "1" : "0") + " && " + op("DOME_PARK.PARK") +
           "==" + (open ? "0" : "1");
}

// Ekos opens with UNPARK and closes with PARK, a person with DOME_SHUTTER.
// Each command reaches the service once, and each change of state is sent
// once: one Busy update per property.
TEST_F(Driver, ShutterAndParkAreCarriedOutAndWaitedFor) {
    start_service(with_sim({"--move-time=2"}));
    connect_to(rig.port);
    const Command commands[] = {
        {"DOME_SHUTTER.SHUTTER_OPEN", OPEN_CMD, "opened"},
        {"DOME_SHUTTER.SHUTTER_CLOSE", CLOSE_CMD, "closed"},
        {"DOME_PARK.UNPARK", OPEN_CMD, "opened"},
        {"DOME_PARK.PARK", CLOSE_CMD, "closed"},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.set);
        Wire wire(indi_port);
        wire.say(GET_PROPERTIES);
        ASSERT_TRUE(wire.wait("name=\"DOME_PARK\"", 5.0));
        wire.got.clear();
        size_t received = sim_received(rig.sim).size();
        std::string word = c.controller == OPEN_CMD ? "open" : "close";
        int asked = count(log_text(rig), "User asks to " + word);
        ASSERT_TRUE(set(c.set + "=On"));
        EXPECT_TRUE(until(done(c.state), 30.0)) << shutter() << " / " << park();
        EXPECT_EQ(count(log_text(rig), "User asks to " + word), asked + 1) << "sent once";
        EXPECT_EQ(request(rig.port, "status\n"), c.state + "\n");
        std::vector<SimEntry> rx = sim_received(rig.sim);
        EXPECT_NE(std::find_if(rx.begin() + static_cast<long>(received), rx.end(),
                               [&](const SimEntry& e) { return e.text == c.controller; }),
                  rx.end());
        wire.take(0.5);
        for (const char* property : {"DOME_SHUTTER", "DOME_PARK"}) {
            std::regex busy(std::string("<setSwitchVector[^>]*name=\"") + property + "\"[^>]*state=\"Busy\"");
            auto n = std::distance(std::sregex_iterator(wire.got.begin(), wire.got.end(), busy), std::sregex_iterator());
            EXPECT_EQ(n, 1) << property << ":\n" << wire.got;
        }
    }
}

// A client that watched before the connection learns the state from
// updates of both properties (defined, then set), also on a reconnect.
TEST_F(Driver, ConnectSendsTheStateAsUpdates) {
    start_service();
    ASSERT_TRUE(set("DEVICE_ADDRESS.PORT=" + std::to_string(rig.port)));
    Wire wire(indi_port);
    wire.say(GET_PROPERTIES);
    ASSERT_TRUE(wire.wait("name=\"SHUTTER_TIME_LIMIT\"", 5.0));
    static const std::regex PARKED(R"re(<setSwitchVector device="shutterd" name="DOME_PARK" state="Ok"[^>]*>\s*<oneSwitch name="PARK">\s*On)re");
    static const std::regex CLOSED(
        R"re(<setSwitchVector device="shutterd" name="DOME_SHUTTER" state="Ok"[^>]*>\s*<oneSwitch name="SHUTTER_OPEN">\s*Off\s*</oneSwitch>\s*<oneSwitch name="SHUTTER_CLOSE">\s*On)re");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("connect " + std::to_string(round + 1));
        wire.take(1.0);  // what other clients' getProperties brought
        wire.got.clear();
        ASSERT_TRUE(set("CONNECTION.CONNECT=On", "-s"));  // only sent: no other client's getProperties meanwhile
        ASSERT_TRUE(wire.wait("<setSwitchVector device=\"shutterd\" name=\"DOME_PARK\"", 10.0)) << wire.got;
        EXPECT_TRUE(wire.wait("<setSwitchVector device=\"shutterd\" name=\"DOME_SHUTTER\"", 5.0)) << wire.got;
        wire.take(0.5);  // a window in which a second definition would show
        EXPECT_TRUE(std::regex_search(wire.got, PARKED)) << wire.got;
        EXPECT_TRUE(std::regex_search(wire.got, CLOSED)) << wire.got;
        EXPECT_EQ(definitions(wire.got)["DOME_PARK"], 1) << wire.got;
        EXPECT_EQ(definitions(wire.got)["DOME_SHUTTER"], 1) << wire.got;
        ASSERT_TRUE(set("CONNECTION.DISCONNECT=On"));
        ASSERT_TRUE(until(op("CONNECTION._STATE") + "!=2 && " + op("CONNECTION.DISCONNECT") + "==1", 5.0));
    }
}

// A change of mind late in a move (5 s): the command is given while the
// service still reports the other move, and the poll before the service
// sends it shows that move ending at the other end. Both properties stay
// Busy, the command is sent once, and it ends Ok at the state asked.
TEST_F(Driver, ChangeOfMindLateInAMoveStaysBusy) {
    start_service(with_sim({"--move-time=5"}));
    connect_to(rig.port);
    struct Case {
        const char* start;  // the service's state before the first move
        const char* first;
        const char* set;    // the driver's command
        const char* word;   // the same, as the service logs it
        const char* reached;
    };
    const Case cases[] = {
        {"opened", "close", "DOME_PARK.UNPARK", "open", "opened"},
        {"closed", "open", "DOME_PARK.PARK", "close", "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        if (request(rig.port, "status\n") != std::string(c.start) + "\n") {
            ASSERT_EQ(request(rig.port, std::string(c.start) == "opened" ? "open\n" : "close\n"), "OK\n");
            ASSERT_TRUE(wait_status(rig, std::string(c.start) + "\n", 15.0));
        }
        ASSERT_TRUE(until(done(c.start), 10.0)) << shutter();
        double since = now();
        ASSERT_EQ(request(rig.port, std::string(c.first) + "\n"), "OK\n");
        std::vector<double> sent = wait_entries(rig.sim, "RX", std::string(c.first) == "open" ? OPEN_CMD : CLOSE_CMD,
                                                since, 1, 5.0);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, sent[0], 2, 10.0).size(), 2u);
        ASSERT_TRUE(wait_for([&] { return request(rig.port, "status\n") == "intermediate\n"; }, 5.0));
        Wire wire(indi_port);
        wire.say(GET_PROPERTIES);
        ASSERT_TRUE(wire.wait("name=\"DOME_PARK\"", 5.0));
        wire.got.clear();
        int asked = count(log_text(rig), std::string("User asks to ") + c.word);
        ASSERT_TRUE(set(std::string(c.set) + "=On"));
        EXPECT_TRUE(until(done(c.reached), 30.0)) << shutter() << " / " << park();
        wire.take(0.5);
        EXPECT_EQ(wire.got.find("state=\"Alert\""), std::string::npos) << wire.got;
        EXPECT_EQ(wire.got.find("another client"), std::string::npos) << wire.got;
        EXPECT_EQ(count(log_text(rig), std::string("User asks to ") + c.word), asked + 1) << "sent again";
    }
}

// The controller does not acknowledge, the worker is killed right after
// the command reached it, and the controller acknowledges again: the new
// worker knows nothing of the command, the driver sends it again. Both
// properties stay Busy meanwhile: the outage is within the grace.
TEST_F(Driver, CommandSurvivesAWorkerRestart) {
    start_service(with_sim({"--no-ack", "--move-time=1"}));
    connect_to(rig.port);  // the default polling period, 2 s: a second while the command is followed
    Wire wire(indi_port);
    wire.say(GET_PROPERTIES);
    ASSERT_TRUE(wire.wait("name=\"DOME_PARK\"", 5.0));
    ASSERT_TRUE(set("DOME_PARK.UNPARK=On"));
    double ping = restart_worker_under(rig, OPEN_CMD);
    ASSERT_GT(ping, 0) << log_text(rig);
    EXPECT_TRUE(until(done("opened"), 20.0)) << shutter() << " / " << park() << "\n" << log_text(rig);
    wire.take(0.5);
    EXPECT_EQ(wire.got.find("state=\"Alert\""), std::string::npos) << "Busy through the restart:\n" << wire.got;
    double after = received_after(rig, ping, OPEN_CMD);
    EXPECT_GE(after, 0) << "the new worker's controller never got it";
    EXPECT_LT(after, 2.0 + 1.0 + 1.5) << "a cycle, a poll, and a busy machine";
}

// The shutters opening (a 10 s move, some 3 s in), a park taken by the
// service and lost with its worker before the controller carried it out
// (the controller ignores it until the worker is killed): the opening runs
// on, the driver sends the close to the new worker, and both properties
// end Ok, parked, with no Alert on the way.
TEST_F(Driver, ParkLostInARestartWhileOpeningEndsParked) {
    start_service(with_sim({"--move-time=10"}));
    connect_to(rig.port);
    ASSERT_EQ(request(rig.port, "open\n"), "OK\n");
    ASSERT_TRUE(wait_status(rig, "intermediate\n", 10.0));
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    Wire wire(indi_port);
    wire.say(GET_PROPERTIES);
    ASSERT_TRUE(wire.wait("name=\"DOME_PARK\"", 5.0));
    wire.got.clear();
    ASSERT_TRUE(set("DOME_PARK.PARK=On"));
    ASSERT_GT(restart_worker_under(rig, CLOSE_CMD), 0) << log_text(rig);
    EXPECT_TRUE(until(done("closed"), 40.0)) << shutter() << " / " << park() << "\n" << log_text(rig);
    wire.take(0.5);
    EXPECT_EQ(wire.got.find("state=\"Alert\""), std::string::npos) << wire.got;
    EXPECT_EQ(wire.got.find("another client"), std::string::npos) << wire.got;
    EXPECT_EQ(request(rig.port, "status\n"), "closed\n");
}

// A controller that never acknowledges: the unpark is found not carried
// out once the status must show it, and at the time limit the Alert says
// that the controller does not carry it out.
TEST_F(Driver, UnparkTheControllerDoesNotCarryOutSaysWhy) {
    start_service(with_sim({"--no-ack"}));
    connect_to(rig.port);
    ASSERT_TRUE(set("SHUTTER_TIME_LIMIT.TIME_LIMIT=8"));
    ASSERT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==8", 5.0));
    Child traffic = messages();
    ASSERT_TRUE(set("DOME_PARK.UNPARK=On"));
    std::string seen;
    EXPECT_TRUE(read_until(traffic.err, seen, std::string("Shutters not opened within 8 s; ") + unheeded_words, 20.0))
        << seen;
    EXPECT_EQ(park(), "Alert park Off unpark On");
    EXPECT_EQ(request(rig.port, "status\n"), "closed\n");
}

// MOUNT_POLICY as the base class gives it: with "Mount locks" and a mount
// that has not reported itself parked (none runs here), the shutters do
// not close, by either property; with "Mount ignored" they do.
TEST_F(Driver, LockingMountKeepsTheShuttersOpen) {
    start_service(with_sim({"--move-time=1"}));
    connect_to(rig.port);
    ASSERT_TRUE(set("DOME_PARK.UNPARK=On"));
    ASSERT_TRUE(until(done("opened"), 15.0)) << shutter();
    ASSERT_TRUE(set("MOUNT_POLICY.MOUNT_LOCKS=On"));
    ASSERT_TRUE(until(op("MOUNT_POLICY.MOUNT_LOCKS") + "==1", 5.0));
    Child traffic = messages();
    for (const char* close : {"DOME_PARK.PARK", "DOME_SHUTTER.SHUTTER_CLOSE"}) {
        SCOPED_TRACE(close);
        ASSERT_TRUE(set(std::string(close) + "=On"));
        EXPECT_TRUE(until(op("DOME_PARK._STATE") + "==3 && " + op("DOME_SHUTTER._STATE") + "==3", 5.0)) << park();
        std::string seen;
        EXPECT_TRUE(read_until(traffic.err, seen, "The mount is not parked", 5.0)) << seen;
    }
    // A close that had reached the service would have gone to the
    // controller in the cycle of its next poll: two polls on, none came.
    ASSERT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, now(), 2, 10.0).size(), 2u);
    EXPECT_EQ(request(rig.port, "status\n"), "opened\n");
    for (const SimEntry& e : sim_received(rig.sim)) EXPECT_NE(e.text, CLOSE_CMD);
    ASSERT_TRUE(set("MOUNT_POLICY.MOUNT_IGNORED=On"));
    ASSERT_TRUE(set("DOME_PARK.PARK=On"));
    EXPECT_TRUE(until(done("closed"), 15.0)) << park();
}

// Only a shutterd connects: an HTTP server's error page, a banner, a peer
// that closes without a word.
TEST_F(Driver, SomethingElseDoesNotConnect) {
    struct Case {
        std::string answer;
        std::string message;
    };
    const Case cases[] = {
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "does not answer as a shutterd service"},
        {"SSH-2.0-OpenSSH_9.2\r\n", "does not answer as a shutterd service"},
        {"", "does not answer"},  // and then not at all: who it is goes unanswered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        FakeService other(replies({{0, c.answer}}));
        ASSERT_TRUE(set("DEVICE_ADDRESS.PORT=" + std::to_string(other.port)));
        Child traffic = messages();
        ASSERT_TRUE(set("CONNECTION.CONNECT=On"));
        EXPECT_TRUE(until(op("CONNECTION._STATE") + "==3", 15.0)) << get("CONNECTION._STATE");
        std::string seen;
        EXPECT_TRUE(read_until(traffic.err, seen, "127.0.0.1:" + std::to_string(other.port) + " " + c.message, 5.0))
            << seen;
        EXPECT_EQ(get("CONNECTION.CONNECT"), "Off");
        EXPECT_EQ(get("DOME_SHUTTER._STATE"), "");
        EXPECT_EQ(other.finish(), "status\n");
    }
}

// Movements this driver did not command: Busy with neither switch on, then
// the state reached. A close of this driver's that another client's open
// takes back ends Alert, naming the state reached: the controller first
// ignores the close, so the shutters are still open after its window and
// the driver sends it again; then it is carried out, and the open (here
// the controller itself, told by the simulator's live control) undoes it.
TEST_F(Driver, OtherClientsMovementsAreShownAsTheyAre) {
    start_service(with_sim({"--move-time=8"}));  // the close still moves when the open comes
    connect_to(rig.port);
    ASSERT_TRUE(set("POLLING_PERIOD.PERIOD_MS=1000"));
    ASSERT_EQ(request(rig.port, "open\n"), "OK\n");
    EXPECT_TRUE(until(op("DOME_SHUTTER._STATE") + "==2 && " + op("DOME_SHUTTER.SHUTTER_OPEN") + "==0 && " +
                          op("DOME_SHUTTER.SHUTTER_CLOSE") + "==0 && " + op("DOME_PARK._STATE") + "==2 && " +
                          op("DOME_PARK.PARK") + "==0 && " + op("DOME_PARK.UNPARK") + "==0",
                      10.0))
        << shutter();
    EXPECT_TRUE(until(done("opened"), 20.0)) << shutter();

    Child traffic = messages();
    double start = now();
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    ASSERT_TRUE(set("DOME_SHUTTER.SHUTTER_CLOSE=On"));
    ASSERT_TRUE(wait_log(rig, "User asks to close", 2, 15.0)) << log_text(rig);
    ASSERT_TRUE(sim_control(rig.sim, "noack off"));
    ASSERT_TRUE(wait_for([&] { return request(rig.port, "status\n") == "intermediate\n"; }, 10.0));
    // the driver has seen them move: two of its polls (one a second) since
    const int polled = count(log_text(rig), "Got connection from");
    ASSERT_TRUE(wait_log(rig, "Got connection from", polled + 2, 10.0));
    ASSERT_TRUE(sim_control(rig.sim, "state open"));
    EXPECT_TRUE(until(op("DOME_SHUTTER._STATE") + "==3 && " + op("DOME_SHUTTER.SHUTTER_OPEN") + "==1 && " +
                          op("DOME_PARK._STATE") + "==3 && " + op("DOME_PARK.UNPARK") + "==1",
                      20.0))
        << shutter();
    EXPECT_LT(now() - start, 40.0);  // not the 120 s limit
    std::string seen;
    EXPECT_TRUE(read_until(traffic.err, seen, "Shutters opened by another client", 5.0)) << seen;
    // two more cycles: the close was not sent a third time
    EXPECT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, now(), 2, 10.0).size(), 2u);
    EXPECT_EQ(request(rig.port, "status\n"), "opened\n");
    EXPECT_EQ(count(log_text(rig), "User asks to close"), 2);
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

// While the service is down, a park asked again (Ekos retries a failed
// one) keeps both properties Alert with their reason: no Busy, no new
// message, no "answers again", also past the grace a command has; the
// driver keeps sending it. Once the service answers, the driver says so,
// once, and the park is carried out (the service is back with the
// shutters open).
TEST_F(Driver, RetriesWhileTheServiceIsDownKeepTheAlert) {
    start_service();
    connect_to(rig.port);
    Child traffic = messages();
    std::string address = "shutterd at 127.0.0.1:" + std::to_string(rig.port), seen;
    stop_rig(rig);
    {
        Closer down(rig.port);
        ASSERT_GE(down.fd, 0);
        ASSERT_TRUE(read_until(traffic.err, seen, address + " does not answer", 10.0)) << seen;
        for (int ask = 1; ask <= 2; ask++) {
            SCOPED_TRACE("park " + std::to_string(ask));
            Wire asker(indi_port);
            asker.say(get_property("DOME_PARK"));
            ASSERT_TRUE(asker.wait("</defSwitchVector>", 5.0)) << asker.got;
            double asked = now();
            ASSERT_TRUE(set("DOME_PARK.PARK=On", "-s"));
            ASSERT_TRUE(asker.wait("</setSwitchVector>", 5.0)) << asker.got;  // the answer to the park
            ASSERT_TRUE(wait_for([&] { return down.last > asked + silence_grace + 1; }, 30.0))
                << "the driver stopped asking";
            asker.take(0.2);
            EXPECT_EQ(received(asker.got, "DOME_PARK"), (std::vector<std::string>{"def Alert PARK", "set Alert PARK"}))
                << asker.got;
            EXPECT_EQ(get("DOME_SHUTTER._STATE"), "Alert");
        }
        read_until(traffic.err, seen, "never sent", 0.5);
        EXPECT_EQ(count(seen, address + " does not answer"), 1) << seen;
        EXPECT_EQ(count(seen, "answers again"), 0) << seen;
    }
    ASSERT_TRUE(sim_control(rig.sim, "state open"));  // opened meanwhile: the park must close them
    RigStart again;
    again.port = rig.port;
    ASSERT_TRUE(start_daemon(rig, again));
    EXPECT_TRUE(until(done("closed"), 20.0)) << park() << "\n" << log_text(rig);
    EXPECT_TRUE(wait_record(rig.sim, "RX", CLOSE_CMD, 5.0)) << "the park never reached the controller";
    EXPECT_TRUE(read_until(traffic.err, seen, address + " answers again", 10.0)) << seen;
    EXPECT_EQ(count(seen, "answers again"), 1) << seen;
}

// A client that asks for DOME_PARK and DOME_SHUTTER by name while the
// driver is not connected (another driver snooping the dome, say, before
// Ekos connects it again on a second evening) is answered with their
// definitions even after a disconnect deleted them. These claim no state;
// after the CONNECT each property reaches it deleted and defined anew (an
// INDI client library drops a second definition of a property it holds),
// then its state as an update.
TEST_F(Driver, ClientThatAskedBeforeTheConnectGetsThePropertiesAnew) {
    start_service();
    connect_to(rig.port);  // the first evening
    ASSERT_TRUE(set("CONNECTION.DISCONNECT=On", "-s"));
    ASSERT_TRUE(until(op("CONNECTION._STATE") + "!=2 && " + op("CONNECTION.DISCONNECT") + "==1", 5.0));
    Wire snooper(indi_port);
    snooper.say(get_property("DOME_PARK") + get_property("DOME_SHUTTER"));
    ASSERT_TRUE(snooper.wait("</defSwitchVector>", 2, 5.0)) << snooper.got;
    const std::pair<std::string, std::string> states[] = {{"DOME_PARK", "PARK"}, {"DOME_SHUTTER", "SHUTTER_CLOSE"}};
    for (const auto& [property, on] : states)
        EXPECT_EQ(received(snooper.got, property), std::vector<std::string>{"def Idle"}) << snooper.got;

    snooper.got.clear();
    ASSERT_TRUE(set("CONNECTION.CONNECT=On", "-s"));
    ASSERT_TRUE(snooper.wait("</setSwitchVector>", 2, 10.0)) << snooper.got;
    snooper.take(0.2);
    for (const auto& [property, on] : states) {
        SCOPED_TRACE(property);
        std::vector<std::string> got = received(snooper.got, property);
        ASSERT_EQ(got.size(), 3u) << snooper.got;
        EXPECT_EQ(got[0], "del");
        EXPECT_EQ(got[1].substr(0, 4), "def ");
        EXPECT_EQ(got[2], "set Ok " + on);
    }
}

// The limit is checked every second (a 3 s limit fires before 4.5 s, not
// at the next poll), DOME_SHUTTER's and DOME_PARK's timeout follows it,
// and the Alert stays while the shutters stay where they were.
TEST_F(Driver, CommandNotCarriedOutInTimeGivesAlert) {
    start_service(with_sim({"--no-ack"}));
    connect_to(rig.port);
    ASSERT_TRUE(set("SHUTTER_TIME_LIMIT.TIME_LIMIT=3"));
    ASSERT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==3", 5.0));
    Wire wire(indi_port);
    wire.say(GET_PROPERTIES);
    ASSERT_TRUE(wire.wait("name=\"DOME_PARK\"", 5.0));
    EXPECT_TRUE(wire.wait("name=\"DOME_SHUTTER\"", 5.0)) << wire.got;
    wire.take(0.3);
    EXPECT_EQ(defined_attribute(wire.got, "DOME_SHUTTER", "timeout"), "3") << wire.got;
    EXPECT_EQ(defined_attribute(wire.got, "DOME_PARK", "timeout"), "3") << wire.got;

    Child traffic = messages();
    wire.got.clear();
    double start = now();
    ASSERT_TRUE(set("DOME_SHUTTER.SHUTTER_OPEN=On", "-s"));
    ASSERT_TRUE(wire.wait("state=\"Alert\"", 10.0)) << wire.got;
    double took = now() - start;
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 4.5);
    EXPECT_TRUE(wait_record(rig.sim, "RX", OPEN_CMD, 5.0));
    std::string seen;
    EXPECT_TRUE(read_until(traffic.err, seen, "Shutters not opened within 3 s", 5.0)) << seen;
    EXPECT_EQ(park(), "Alert park Off unpark On");
    // it stays so: the shutters are still closed
    EXPECT_FALSE(until(op("DOME_SHUTTER._STATE") + "!=3", 5.0)) << shutter();
}

// A number out of range: Alert, the value in force unchanged, nothing
// saved.
TEST_F(Driver, NumbersOutOfRangeAreRefused) {
    ASSERT_TRUE(set("SHUTTER_TIME_LIMIT.TIME_LIMIT=30"));
    ASSERT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==30", 5.0));
    ASSERT_TRUE(wait_for([&] { return config().find("SHUTTER_TIME_LIMIT") != std::string::npos; }, 5.0));
    std::string saved = config();
    const std::pair<std::string, std::string> cases[] = {
        {"SHUTTER_TIME_LIMIT.TIME_LIMIT", "0"},
        {"SHUTTER_TIME_LIMIT.TIME_LIMIT", "5000"},
        {"SHUTTER_TIME_LIMIT.TIME_LIMIT", "-3"},
        {"POLLING_PERIOD.PERIOD_MS", "0"},
    };
    std::string period = get("POLLING_PERIOD.PERIOD_MS");
    for (const auto& [what, value] : cases) {
        SCOPED_TRACE(what + "=" + value);
        std::string property = what.substr(0, what.find('.'));
        ASSERT_TRUE(set(what + "=" + value));
        EXPECT_TRUE(until(op(property + "._STATE") + "==3", 5.0)) << get(property + "._STATE");
    }
    EXPECT_EQ(get("SHUTTER_TIME_LIMIT.TIME_LIMIT"), "30");
    EXPECT_EQ(get("POLLING_PERIOD.PERIOD_MS"), period);
    EXPECT_EQ(config(), saved);
}

// A service that takes the connection and never answers: the driver's
// requests wait on their own thread, and getProperties and a property
// change are answered at once meanwhile.
TEST_F(Driver, SilentServiceDoesNotHoldTheDriver) {
    start_service();
    connect_to(rig.port);
    ASSERT_TRUE(set("POLLING_PERIOD.PERIOD_MS=1000"));
    stop_rig(rig);
    int silent = listen_on(rig.port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(wait_for([&] {
        pollfd p{silent, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }, 10.0)) << "no request came";
    Wire wire(indi_port);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        wire.got.clear();
        double start = now();
        wire.say(GET_PROPERTIES);
        EXPECT_TRUE(wire.wait("name=\"SHUTTER_TIME_LIMIT\"", 5.0));
        EXPECT_LT(now() - start, 0.5);  // 100 ms by design; a blocked loop takes seconds
        wire.take(0.1);
        wire.got.clear();
        start = now();
        wire.say(new_number("SHUTTER_TIME_LIMIT", "TIME_LIMIT", std::to_string(50 + i)));
        EXPECT_TRUE(wire.wait("<setNumberVector device=\"shutterd\" name=\"SHUTTER_TIME_LIMIT\"", 5.0)) << wire.got;
        EXPECT_LT(now() - start, 0.5);
        usleep(700000);  // pacing: the rounds spread over the driver's polls, one a second
    }
    close(silent);
}

// The wall clock stepped (back 30 s, back an hour, forward a day) under
// the driver (libfaketime in indiserver and the driver, their monotonic
// clock left alone): its polls keep their pace, before and after the
// clock is put right, and a time limit its length.
struct ClockStep {
    const char* name;
    const char* offset;  // for the clock file
};

void PrintTo(const ClockStep& c, std::ostream* os) { *os << c.name; }

class DriverClock : public Driver, public ::testing::WithParamInterface<ClockStep> {};

INSTANTIATE_TEST_SUITE_P(Reliability, DriverClock,
                         ::testing::Values(ClockStep{"Back30s", "-30"}, ClockStep{"Back1h", "-1h"},
                                           ClockStep{"Forward1d", "+1d"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DriverClock, PollsAndLimitKeepTheirPace) {
    if (std::string why = faketime_unavailable(); !why.empty()) GTEST_SKIP() << why;
    start_service(with_sim({"--no-ack"}));
    std::vector<std::string> env = faketime_env(rig);
    ASSERT_FALSE(env.empty());
    const char* asan = getenv("ASAN_OPTIONS");  // libfaketime comes before the sanitizer runtime
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    stop_server();
    start_server(env);
    connect_to(rig.port);
    ASSERT_TRUE(set("POLLING_PERIOD.PERIOD_MS=1000"));
    ASSERT_TRUE(set("SHUTTER_TIME_LIMIT.TIME_LIMIT=3"));
    ASSERT_TRUE(until(op("SHUTTER_TIME_LIMIT.TIME_LIMIT") + "==3", 5.0));
    auto polls_in = [&](double seconds) {
        int before = count(log_text(rig), "Got connection from");
        usleep(static_cast<useconds_t>(seconds * 1e6));
        return count(log_text(rig), "Got connection from") - before;
    };
    write_file(clock_file(rig), std::string(GetParam().offset) + "\n");
    usleep(1500000);  // libfaketime reads the file once a second
    EXPECT_GE(polls_in(4.0), 3) << "a poll a second";

    Wire wire(indi_port);
    wire.say(GET_PROPERTIES);
    ASSERT_TRUE(wire.wait("name=\"DOME_PARK\"", 5.0));
    wire.take(0.3);
    wire.got.clear();
    double start = now();
    ASSERT_TRUE(set("DOME_SHUTTER.SHUTTER_OPEN=On", "-s"));
    ASSERT_TRUE(wire.wait("state=\"Alert\"", 10.0)) << wire.got;
    double took = now() - start;
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 4.5);

    write_file(clock_file(rig), "+0\n");
    usleep(1500000);
    EXPECT_GE(polls_in(4.0), 3) << "the clock put right";
}

}  // namespace
