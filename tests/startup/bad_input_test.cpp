// Bad command lines: huge, empty and non-UTF-8 arguments, in the
// foreground and in service mode. Each gets its documented status and
// message, or the service detaches and stays up. (Bad requests are in
// tests/service/bad_requests_test.cpp.)
#include <unistd.h>

#include <optional>
#include <thread>

#include "support/rig.h"

using namespace t;

namespace {

const std::string CLOSED = "closed\n";
const size_t MAX_ARG = 131071;  // the kernel takes no longer single argument (MAX_ARG_STRLEN)

std::string huge_path() { return "/tmp/" + std::string(MAX_ARG - 5, 'x'); }

// ---- command lines that end the process in the foreground ----

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;  // texts expected in standard output / error
};

std::vector<std::string> megabyte_of_arguments() {  // 8 x 128 KiB
    return std::vector<std::string>(8, std::string(MAX_ARG, 'a'));
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

const std::string LISTING = "Usage: shutterd [args]";
const ExitCase EXIT_CASES[] = {
    {"HugeDevicePath", {"-t", "-d", huge_path()}, 255, "", "Can't use port"},
    {"EmptyDevicePath", {"-t", "-d", ""}, 255, "", "Can't use port"},
    {"NonUtf8DevicePath", {"-t", "-d", "/tmp/\xff\xfe\x80"}, 255, "", "Can't use port"},
    {"NonUtf8LongOption", {"--\xff\xfe"}, 255, LISTING, "unrecognized option"},
    {"NonUtf8ShortOption", {"-\xff"}, 255, LISTING, "invalid option"},
    {"HugeUnknownOption", {"--" + std::string(MAX_ARG - 2, 'z')}, 255, LISTING, "unrecognized option"},
    {"MissingValue", {"-p"}, 255, "--port=arg", "requires an argument"},
    {"EmptyArgumentsAndHelp", {"", "", "-h"}, 255, LISTING, ""},
    {"MegabyteCommandLineAndHelp", with(megabyte_of_arguments(), {"-h"}), 255, LISTING, ""},
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public ::testing::TestWithParam<ExitCase> {};

INSTANTIATE_TEST_SUITE_P(BadInput, BadCommandLine, ::testing::ValuesIn(EXIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BadCommandLine, EndsWithItsStatusAndMessage) {
    const ExitCase& c = GetParam();
    t::Child p = t::spawn(with({SHUTTERD_BIN}, c.args));
    std::string err;  // read alongside: a 128 KiB complaint fills the pipe
    std::thread err_reader([&] { err = t::read_all(p.err, 10.0); });
    std::string out = t::read_all(p.out, 10.0);
    err_reader.join();
    ASSERT_TRUE(t::wait_exit(p, 10.0));
    EXPECT_EQ(t::exit_code(p), c.code) << err;
    EXPECT_NE(out.find(c.out), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(err.find(c.err), std::string::npos) << err.substr(0, 300);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

// ---- command lines in service mode ----

// serves: the port answers; stays: the worker runs on (and is not
// replaced); restarts: each worker ends at once and the supervisor starts
// the next one a second later.
enum Outcome { serves, stays, restarts };

// The bad port or device is given as the only -p or -d: a repeated option
// keeps only its last copy and drops the earlier one unfreed, which the
// leak checker of a sanitizer build reports when a worker then exits.
struct ServiceCase {
    const char* name;
    std::vector<std::string> args;  // after -p -l -d: a later -l wins
    std::optional<std::string> port;  // given as -p when set
    std::string device;               // given as -d when not empty
    Outcome outcome;
    std::string started_err;        // text the started process prints before the detach
};

const ServiceCase SERVICE_CASES[] = {
    {"HugeLogPath", {"-l", huge_path()}, std::nullopt, "", serves, "Can't open log file"},
    {"EmptyLogPath", {"-l", ""}, std::nullopt, "", serves, "Can't open log file"},
    {"MegabyteOfIgnoredArguments", megabyte_of_arguments(), std::nullopt, "", serves, ""},
    {"HugePort", {}, std::string(MAX_ARG, '9'), "", restarts, ""},
    {"EmptyPort", {}, "", "", stays, ""},  // the lookup takes "" as port 0: the kernel picks one
    {"NonUtf8Port", {}, "\xff\xfe", "", restarts, ""},
    {"HugeDevicePath", {}, std::nullopt, huge_path(), restarts, ""},
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class BadServiceCommandLine : public DaemonTest, public ::testing::WithParamInterface<ServiceCase> {};
class BadInput : public DaemonTest {};

INSTANTIATE_TEST_SUITE_P(BadInput, BadServiceCommandLine, ::testing::ValuesIn(SERVICE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BadServiceCommandLine, DetachesAndStaysUp) {
    const ServiceCase& c = GetParam();
    workers_end = c.outcome == restarts;
    RigStart how = with_sim({"--no-ack"});
    how.args = c.args;
    how.port_text = c.port;
    how.device = c.device;
    ASSERT_TRUE(start_daemon(rig, how)) << rig.svc.started_err;
    EXPECT_NE(rig.svc.started_err.find(c.started_err), std::string::npos) << rig.svc.started_err;
    auto workers_started = [&] { return t::count(t::read_file(rig.log), "create child with PID"); };
    switch (c.outcome) {
        case serves: EXPECT_TRUE(wait_status(rig, CLOSED, 10.0)); break;
        case stays: {
            pid_t w = worker(rig);
            sleep(3);
            EXPECT_EQ(worker(rig), w);
            EXPECT_EQ(workers_started(), 1);
            break;
        }
        case restarts:
            EXPECT_TRUE(t::wait_for([&] { return workers_started() >= 3; }, 6.0));
            EXPECT_FALSE(t::port_open(rig.port));
            break;
    }
    EXPECT_TRUE(t::alive(rig.svc.supervisor));
}

TEST_F(BadInput, NonUtf8LogPathIsUsedAsItIs) {
    RigStart how = with_sim({"--no-ack"});
    std::string name = rig.dir.path + "/\xff\xfe\x80.log";
    how.args = {"-l", name};
    ASSERT_TRUE(start_daemon(rig, how));
    EXPECT_TRUE(wait_status(rig, CLOSED, 10.0));
    EXPECT_NE(t::read_file(name).find("Got connection from 127.0.0.1"), std::string::npos);
}

}  // namespace
