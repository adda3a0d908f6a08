// A worker that cannot serve says why in the log: the warning it gives on
// the console, which after the detach is /dev/null, is a log entry too,
// before the exit entry that was all the log used to say. One case per
// way a worker fails at its start: the device missing, not a terminal,
// refused by its mode, held by another program, and the port taken.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>

#include "rig.h"
#include "support/logfile.h"

using namespace svc;

namespace {

const uid_t NOBODY = 65534;

// What a case holds while the daemon runs (a line or a port).
struct Held {
    int fd = -1;
    ~Held() {
        if (fd >= 0) close(fd);
    }
};

struct Why {
    const char* name;
    // The daemon runs as a user that file modes and the exclusive use of a
    // line hold against (root passes both): nobody when the test is root.
    bool unprivileged;
    // Prepares the start; returns the entry that says why.
    std::function<std::string(Rig&, RigStart&, Held&)> prepare;
    const char* exit_entry;
};

std::string device_arg(RigStart& how, const std::string& path) {
    how.sim = false;
    how.args = {"-d", path};
    return path;
}

const Why CASES[] = {
    {"MissingDevice", false,
     [](Rig& rig, RigStart& how, Held&) {
         std::string dev = device_arg(how, rig.dir.path + "/no-such-tty");
         return "shutterd: Can't use port " + dev + ": " + strerror(ENOENT);
     },
     "exit with status -1"},
    {"NotATerminal", false,
     [](Rig& rig, RigStart& how, Held&) {
         std::string dev = device_arg(how, rig.dir.path + "/plain");
         t::write_file(dev, "not a terminal\n");
         return "shutterd: Can't do exclusive open: " + std::string(strerror(ENOTTY));
     },
     "exit with status 2"},
    {"PermissionDenied", true,
     [](Rig& rig, RigStart& how, Held&) {
         std::string dev = device_arg(how, rig.dir.path + "/no-access");
         t::write_file(dev, "");
         chmod(dev.c_str(), 0);
         return "shutterd: Can't use port " + dev + ": " + strerror(EACCES);
     },
     "exit with status -1"},
    {"DeviceBusy", true,
     [](Rig& rig, RigStart& how, Held& held) {
         if (!start_simulator(rig, how)) return std::string("the simulator did not start");
         held.fd = t::open_slave(rig.sim.path, false);  // another program, holding the line for exclusive use
         if (held.fd < 0 || ioctl(held.fd, TIOCEXCL) != 0) return std::string("the line could not be held");
         return "shutterd: Can't use port " + rig.sim.path + ": " + strerror(EBUSY);
     },
     "exit with status -1"},
    {"PortInUse", false,
     [](Rig&, RigStart& how, Held& held) {
         how.port = t::unique_port();
         held.fd = t::listen_on(how.port);
         return "shutterd: bind: " + std::string(strerror(EADDRINUSE));
     },
     "exit with status 9"},
};

void PrintTo(const Why& c, std::ostream* os) { *os << c.name; }

class LogSaysWhy : public ServiceTest, public ::testing::WithParamInterface<Why> {};

INSTANTIATE_TEST_SUITE_P(Service, LogSaysWhy, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(LogSaysWhy, WorkerThatCannotServeLogsTheReasonBeforeItsExit) {
    const Why& c = GetParam();
    workers_end = true;
    RigStart how;
    if (c.unprivileged && getuid() == 0) how.uid = NOBODY;
    Held held;
    std::string reason = c.prepare(rig, how, held);
    ASSERT_TRUE(start_daemon(rig, how)) << rig.svc.started_err;
    ASSERT_TRUE(wait_log(rig, std::string(c.exit_entry) + "\n", 1, 6.0)) << log_text(rig);
    t::ParsedLog log = t::parse_log(log_text(rig));
    ASSERT_EQ(log.error, "");
    std::vector<std::string> m = t::messages(log);
    auto at = std::find(m.begin(), m.end(), reason);
    ASSERT_NE(at, m.end()) << reason << "\nnot in\n" << log_text(rig);
    // the same worker's exit entry follows, as before
    auto exit = std::find(at, m.end(), c.exit_entry);
    EXPECT_NE(exit, m.end());
    EXPECT_EQ(std::find_if(at, exit, [](const std::string& e) { return e.rfind("create child", 0) == 0; }), exit);
    // the supervisor's warning as well
    EXPECT_TRUE(t::wait_for([&] { return t::count(log_text(rig), "Child ") > 0; }, 3.0)) << log_text(rig);
}

}  // namespace
