// shutterctl as a process: its command line and exit statuses; against the
// daemon on the simulated controller, the state word, an open and a close
// sent and waited for, a close lost with its worker while the shutters
// open, a change of mind late in a move, an open that ends closed and a
// close truly overtaken (one line per change when standard output is a
// pipe, one rewritten line on a pseudo-terminal), a controller that never
// acknowledges, a stopped service, one that goes away during the wait; and
// a service that is not shutterd.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/fake_service.h"
#include "support/pty.h"
#include "support/rig.h"

namespace {

using namespace t;

Ran ctl(const std::vector<std::string>& args, double timeout = 30.0) {
    std::vector<std::string> argv{SHUTTERCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, timeout);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::regex REPORT(R"((open|close): (\d+\.\d) s, (opened|closed|intermediate|unknown|unreachable|foreign))");

struct Report {
    double elapsed;
    std::string state;
};

// The reports of a wait; fails the test on a line that is not one.
std::vector<Report> reports(const std::vector<std::string>& lines, const std::string& command) {
    std::vector<Report> out;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, REPORT) || m[1] != command) {
            ADD_FAILURE() << "not a report of " << command << ": '" << line << "'";
            continue;
        }
        out.push_back({std::stod(m[2]), m[3]});
    }
    return out;
}

struct UsageCase {
    std::vector<std::string> args;
    int code;
    std::string err;  // standard error contains this
    std::string out;  // standard output contains this
};

const std::string USAGE = "Usage: shutterctl [options] open|close|status";

// None of these gets as far as a request. The help goes to standard
// output, and only when asked for; a usage error names the problem on
// standard error and leaves standard output empty.
const UsageCase USAGE_CASES[] = {
    {{"-h"}, 0, "", USAGE},
    {{"--help", "open"}, 0, "", USAGE},
    {{}, 2, "shutterctl: no command given: open, close or status", ""},
    {{"shut"}, 2, "shutterctl: unknown command 'shut': open, close or status", ""},
    {{"open", "close"}, 2, "'close' is one too many", ""},
    {{"-w", "5", "status"}, 2, "-w waits after open or close", ""},
    {{"-x", "status"}, 2, "invalid option", ""},
    {{"--port"}, 2, "requires an argument", ""},
    {{"-w", "-1", "open"}, 2, "shutterctl: -w: '-1' is not a number of seconds", ""},
    {{"-w", "soon", "open"}, 2, "shutterctl: -w: 'soon' is not a number of seconds", ""},
    {{"-w", "nan", "open"}, 2, "-w: 'nan' is not a number of seconds", ""},
    {{"-w", "inf", "close"}, 2, "-w: 'inf' is not a number of seconds", ""},
};

TEST(Shutterctl, UsageAndHelp) {
    for (const UsageCase& c : USAGE_CASES) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE("shutterctl " + shown);
        Ran r = ctl(c.args, 10.0);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.code == 0) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err, "");
        }
    }
}

class ShutterctlOnDaemon : public ::testing::Test {
protected:
    Rig rig;
    std::string port() const { return std::to_string(rig.port); }
    // Starts the daemon and waits until shutterctl reads the first state.
    void start(const std::vector<std::string>& sim_args) {
        ASSERT_TRUE(start_daemon(rig, with_sim(sim_args)));
        ASSERT_TRUE(wait_for([&] { return ctl({"-p", port(), "status"}).out == "closed\n"; }, 15.0))
            << log_text(rig);
    }
    void TearDown() override {
        stop_rig(rig);
        std::string reports = sanitizer_reports(rig);
        EXPECT_TRUE(reports.empty()) << reports;
    }
};

TEST_F(ShutterctlOnDaemon, OpenAndCloseAreWaitedFor) {
    start({"--move-time=2"});
    Ran open = ctl({"-p", port(), "-w", "20", "open"});
    EXPECT_EQ(open.code, 0) << open.err;
    EXPECT_EQ(open.err, "");
    EXPECT_TRUE(wait_record(rig.sim, "RX", OPEN_CMD, 5.0));
    std::vector<Report> seen = reports(lines_of(open.out), "open");
    ASSERT_GE(seen.size(), 2u) << open.out;
    EXPECT_EQ(seen.front().state, "closed");
    EXPECT_EQ(seen.back().state, "opened");
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_NE(seen[i].state, seen[i - 1].state) << "a line without a change:\n" << open.out;
        EXPECT_GT(seen[i].elapsed, seen[i - 1].elapsed) << open.out;
    }
    EXPECT_EQ(ctl({"-p", port(), "status"}).out, "opened\n");

    Ran close = ctl({"-p", port(), "-q", "-w", "20", "close"});
    EXPECT_EQ(close.code, 0) << close.err;
    EXPECT_EQ(close.out, "");
    EXPECT_EQ(close.err, "");
    EXPECT_EQ(ctl({"-p", port(), "status"}).out, "closed\n");
    EXPECT_EQ(ctl({"-p", port(), "-q", "status"}).out, "");
}

TEST_F(ShutterctlOnDaemon, WithoutWaitOnlySends) {
    start({"--no-ack"});
    Ran open = ctl({"-p", port(), "open"}, 10.0);
    EXPECT_EQ(open.code, 0) << open.err;
    EXPECT_EQ(open.out + open.err, "");
    EXPECT_LT(open.seconds, slack(3.0));
    EXPECT_TRUE(wait_log(rig, "User asks to open", 1, 5.0));
}

// The controller takes the command nowhere: the wait runs out. The
// shutters have not moved by the time they must show it, so at the end
// shutterctl says that the controller does not carry it out.
TEST_F(ShutterctlOnDaemon, NeverAcknowledgedTimesOut) {
    start({"--no-ack"});
    Ran open = ctl({"-p", port(), "-w", "7", "open"});
    EXPECT_EQ(open.code, 1);
    EXPECT_EQ(open.err, std::string("shutterctl: the shutters are closed, not opened, after 7 s; ") + unheeded_words + "\n");
    std::vector<Report> seen = reports(lines_of(open.out), "open");
    ASSERT_EQ(seen.size(), 1u) << open.out;
    EXPECT_EQ(seen[0].state, "closed");
    EXPECT_GE(open.seconds, 7.0);
    EXPECT_LT(open.seconds, 7.0 + slack(2.5));  // one status request past the limit, on a busy machine
}

TEST_F(ShutterctlOnDaemon, StoppedServiceIsUnreachable) {
    start({});
    stop_rig(rig);
    const std::vector<std::string> commands[] = {{"status"}, {"open"}, {"-w", "10", "close"}};
    for (const auto& command : commands) {
        std::vector<std::string> args{"-p", port()};
        args.insert(args.end(), command.begin(), command.end());
        Ran r = ctl(args);
        SCOPED_TRACE(command.back());
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "shutterctl: no answer from 127.0.0.1 port " + port() + "\n");
        EXPECT_LT(r.seconds, slack(2.0));  // refused at once
    }
}

// The worker is killed right after the command reached the controller,
// which did not acknowledge it; the new worker has no command, and the wait
// sends it again: it reaches the new worker's controller within about a
// cycle of the worker's start, and the wait ends well.
TEST_F(ShutterctlOnDaemon, CommandSurvivesAWorkerRestart) {
    start({"--no-ack", "--move-time=1"});
    Child c = spawn({SHUTTERCTL_BIN, "-p", port(), "-w", "30", "open"});
    double ping = restart_worker_under(rig, OPEN_CMD);
    ASSERT_GT(ping, 0) << log_text(rig);
    std::string out = read_all(c.out, 30.0);
    ASSERT_TRUE(wait_exit(c, 5.0));
    EXPECT_EQ(exit_code(c), 0) << out << read_all(c.err, 1.0);
    double after = received_after(rig, ping, OPEN_CMD);
    EXPECT_GE(after, 0) << "the new worker's controller never got it";
    EXPECT_LT(after, 2.0 + 1.0 + slack(1.5)) << "a cycle, a poll, and a busy machine";
    EXPECT_EQ(ctl({"-p", port(), "status"}).out, "opened\n");
}

// A close lost with its worker while the shutters open (a 10 s move,
// some 3 s in): the service took it, and the controller ignores it until
// the worker is killed, so the new worker starts without it and the
// opening runs on to its end. shutterctl sends the close again and ends 0
// with the shutters closed, blaming no one.
TEST_F(ShutterctlOnDaemon, CloseLostInARestartWhileOpeningIsSentAgain) {
    start({"--move-time=10"});
    ASSERT_EQ(request(rig.port, "open\n"), "OK\n");
    ASSERT_TRUE(wait_status(rig, "intermediate\n", 10.0));
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    Child c = spawn({SHUTTERCTL_BIN, "-p", port(), "-w", "50", "close"});
    ASSERT_GT(restart_worker_under(rig, CLOSE_CMD), 0) << log_text(rig);
    std::string out = read_all(c.out, 60.0);
    std::string err = read_all(c.err, 1.0);
    ASSERT_TRUE(wait_exit(c, 5.0));
    EXPECT_EQ(exit_code(c), 0) << out << err;
    EXPECT_EQ(err, "");
    std::vector<Report> seen = reports(lines_of(out), "close");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "closed") << out;
    EXPECT_EQ(ctl({"-p", port(), "status"}).out, "closed\n");
}

// A change of mind late in a move (5 s): the command is given while the
// service still reports the other move, and the poll before the service
// sends it shows that move ending at the other end. shutterctl waits it
// out, sends nothing again, blames no one and ends with the state asked.
struct ChangeOfMind {
    const char* name;
    const char* start;    // shutterctl's command before, to the end where the first move starts
    const char* first;    // the move under way
    const char* second;   // shutterctl's command
    const char* ending;   // where the first move ends
    const char* reached;
};

const ChangeOfMind CHANGES_OF_MIND[] = {
    {"open_while_closing", "open", "close", "open", "closed", "opened"},
    {"close_while_opening", "close", "open", "close", "opened", "closed"},
};

TEST_F(ShutterctlOnDaemon, ChangeOfMindLateInAMoveIsNoOvertaking) {
    ASSERT_TRUE(start_daemon(rig, with_sim({"--move-time=5"})));
    ASSERT_TRUE(wait_for([&] { return ctl({"-p", port(), "status"}).out == "closed\n"; }, 15.0)) << log_text(rig);
    for (const ChangeOfMind& c : CHANGES_OF_MIND) {
        SCOPED_TRACE(c.name);
        std::string first = c.first, second = c.second;
        std::string first_cmd = first == "open" ? OPEN_CMD : CLOSE_CMD, second_cmd = second == "open" ? OPEN_CMD : CLOSE_CMD;
        ASSERT_EQ(ctl({"-p", port(), "-w", "20", "-q", c.start}).code, 0);
        double since = now();
        ASSERT_EQ(request(rig.port, first + "\n"), "OK\n");
        std::vector<double> sent = wait_entries(rig.sim, "RX", first_cmd, since, 1, 5.0);
        ASSERT_EQ(sent.size(), 1u);
        // Two polls into the 5 s move: the next poll finds it ended and
        // comes before the service sends shutterctl's command.
        ASSERT_EQ(wait_entries(rig.sim, "RX", STATUS_CMD, sent[0], 2, 10.0).size(), 2u);
        ASSERT_TRUE(wait_status(rig, "intermediate\n", 5.0));
        ASSERT_EQ(ctl({"-p", port(), "status"}).out, "intermediate\n");
        int asked = count(log_text(rig), "User asks to " + second);
        Ran r = ctl({"-p", port(), "-w", "30", second});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<Report> seen = reports(lines_of(r.out), second);
        ASSERT_GE(seen.size(), 3u) << r.out;
        EXPECT_EQ(seen[0].state, "intermediate") << r.out;
        EXPECT_EQ(seen[1].state, c.ending) << r.out;  // the poll before the command went out
        EXPECT_EQ(seen.back().state, c.reached) << r.out;
        EXPECT_EQ(count(log_text(rig), "User asks to " + second), asked + 1) << "sent again:\n" << r.out;
        EXPECT_EQ(wait_entries(rig.sim, "RX", second_cmd, since, 2, 0.1).size(), 1u);
    }
}

// Another client's close after shutterctl's open was carried out takes the
// shutters back: the open is not confirmed (that close may be a safety
// close), told at the first status that shows them closed, and not sent
// again.
TEST_F(ShutterctlOnDaemon, OpenEndingClosedAfterAMoveIsNotConfirmed) {
    start({"--move-time=8"});
    Child c = spawn({SHUTTERCTL_BIN, "-p", port(), "-w", "40", "open"});
    std::string out;
    ASSERT_TRUE(read_until(c.out, out, "intermediate\n", 10.0)) << out;  // shutterctl has seen its own move
    ASSERT_EQ(request(rig.port, "close\n"), "OK\n");
    ASSERT_TRUE(wait_status(rig, "closed\n", 20.0));
    double back = now();
    out += read_all(c.out, 10.0);
    ASSERT_TRUE(wait_exit(c, 5.0));
    EXPECT_LT(now() - back, 2.5) << "a poll a second, and a busy machine";
    EXPECT_EQ(exit_code(c), 1) << out;
    EXPECT_EQ(read_all(c.err, 1.0), std::string("shutterctl: the open is not confirmed: ") + unconfirmed_words +
                                        "; it is not sent again\n");
    std::vector<Report> seen = reports(lines_of(out), "open");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "closed") << out;
    EXPECT_EQ(count(log_text(rig), "User asks to open"), 1) << out;
}

// A close is overtaken only on evidence: the controller ignored it, so
// the shutters were still open after its window and it was sent again;
// then it was carried out, and another client's open took them back.
// Told, and the close is not sent a third time.
TEST_F(ShutterctlOnDaemon, CloseTakenBackByAnotherClientsOpenIsTold) {
    start({"--move-time=8"});
    ASSERT_EQ(request(rig.port, "open\n"), "OK\n");
    ASSERT_TRUE(wait_status(rig, "opened\n", 20.0));
    ASSERT_TRUE(sim_control(rig.sim, "noack on"));
    Child c = spawn({SHUTTERCTL_BIN, "-p", port(), "-w", "60", "close"});
    ASSERT_TRUE(wait_log(rig, "User asks to close", 2, 15.0)) << log_text(rig);
    ASSERT_TRUE(sim_control(rig.sim, "noack off"));
    std::string out;
    ASSERT_TRUE(read_until(c.out, out, "intermediate\n", 10.0)) << out;
    ASSERT_EQ(request(rig.port, "open\n"), "OK\n");
    ASSERT_TRUE(wait_status(rig, "opened\n", 20.0));
    out += read_all(c.out, 15.0);
    ASSERT_TRUE(wait_exit(c, 5.0));
    EXPECT_EQ(exit_code(c), 1) << out;
    EXPECT_EQ(read_all(c.err, 1.0), "shutterctl: the shutters were opened by another client\n");
    std::vector<Report> seen = reports(lines_of(out), "close");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "opened") << out;
    EXPECT_EQ(count(log_text(rig), "User asks to close"), 2) << out;
}

// The service goes while shutterctl waits: at the end of the wait it has
// not come back, and that is what the status says.
TEST_F(ShutterctlOnDaemon, ServiceGoneDuringTheWait) {
    start({"--no-ack"});
    Child c = spawn({SHUTTERCTL_BIN, "-p", port(), "-w", "4", "open"});
    ASSERT_TRUE(wait_log(rig, "User asks to open", 1, 5.0));
    stop_rig(rig);
    std::string out = read_all(c.out, 15.0);
    std::string err = read_all(c.err, 1.0);
    ASSERT_TRUE(wait_exit(c, 5.0));
    EXPECT_EQ(exit_code(c), 3);
    std::vector<Report> seen = reports(lines_of(out), "open");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, "unreachable") << out;
    EXPECT_NE(err.find("no answer"), std::string::npos) << err;
}

// On a terminal the wait is one line, rewritten at each report and ended
// by the only line feed.
TEST_F(ShutterctlOnDaemon, ProgressOnOneLineOnATerminal) {
    start({"--move-time=2"});
    Pty pty = open_pty(true);
    ASSERT_GE(pty.master, 0);
    SpawnOptions opt;
    opt.pipe_stdout = false;
    opt.stdout_fd = pty.slave;
    Child c = spawn({SHUTTERCTL_BIN, "-p", port(), "-w", "20", "open"}, opt);
    std::string screen;
    EXPECT_TRUE(read_until(pty.master, screen, "opened\033[K\n", 25.0)) << screen;
    ASSERT_TRUE(wait_exit(c, 5.0));
    EXPECT_EQ(exit_code(c), 0);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(count(screen, "\n"), 1) << screen;
    EXPECT_EQ(screen.back(), '\n');
    std::vector<std::string> shown;
    std::istringstream in(screen.substr(0, screen.size() - 1));
    for (std::string piece; std::getline(in, piece, '\r');) {
        if (piece.empty()) continue;
        ASSERT_TRUE(piece.ends_with("\033[K")) << piece;
        shown.push_back(piece.substr(0, piece.size() - 3));
    }
    std::vector<Report> seen = reports(shown, "open");
    // about one report a second while the shutters move for 2 s
    ASSERT_GE(seen.size(), 3u) << screen;
    EXPECT_EQ(seen.front().state, "closed");
    EXPECT_EQ(seen.back().state, "opened");
}

// Something else on the port: what answers otherwise is not a shutterd
// (4); a peer that closes without a word did not answer (3).
TEST(Shutterctl, PeersThatAreNotAShutterd) {
    struct Case {
        std::string command;
        std::string answer;
        int code;
        std::string err;
    };
    const std::string ERROR_PAGE = "HTTP/1.0 400 Bad Request\r\n\r\n";
    const Case cases[] = {
        {"close", ERROR_PAGE, 4, "does not answer as a shutterd service"},
        {"status", ERROR_PAGE, 4, "does not answer as a shutterd service"},
        {"status", "SSH-2.0-OpenSSH_9.2\r\n", 4, "does not answer as a shutterd service"},
        {"open", "", 3, "shutterctl: no answer from 127.0.0.1 port "},
        {"status", "", 3, "shutterctl: no answer from 127.0.0.1 port "},  // asked twice: status, then who it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " answered '" + c.answer + "'");
        // one connection served; a second one (who it is, after an empty
        // status) is never answered
        FakeService other(replies({{0, c.answer}}));
        Ran r = ctl({"-p", std::to_string(other.port), c.command}, 15.0);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(other.finish(), c.command + "\n");
    }
}

}  // namespace
