// The client module against stand-ins for the service that misbehave: a
// port nothing listens on, a connection reset, a service that stays silent
// or trickles its reply past the limit, a reply in several segments, one
// that is slow but in time, no reply at all, a flood, a listen queue that
// takes no more connections, names that do not resolve. Each stand-in is a
// thread of the test with its own listening socket on 127.0.0.1 that reads
// the request once and plays its part (support/fake_service.h). Also the
// pure decoding of replies, and telling a shutterd from other peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "client/client.h"
#include "support/fake_service.h"
#include "support/net.h"
#include "support/process.h"

namespace {

using namespace std::string_literals;
using t::FakeService;
using t::Play;
using t::replies;

void reset(int conn, const std::atomic<bool>&) {
    linger l{1, 0};  // close() then sends a reset
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void silent(int, const std::atomic<bool>& stop) {
    t::wait_for([&] { return stop.load(); }, 10.0);
}

void trickle(int conn, const std::atomic<bool>& stop) {
    for (int i = 0; i < 100 && !stop; i++) {
        send(conn, "c", 1, MSG_NOSIGNAL);
        usleep(100000);
    }
}

void flood(int conn, const std::atomic<bool>& stop) {
    std::string block(1024, 'x');
    while (!stop && send(conn, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
}

struct OddCase {
    const char* name;
    Play play;  // null: nothing listens on the port
    double timeout;
    int result;
    std::string reply;
    bool waits;  // the result comes only once the limit has passed
};

const double LIMIT = 0.6;
// Allowance for a busy machine on top of a limit.
const double SLACK = 1.0;

const OddCase ODD_CASES[] = {
    {"refused", nullptr, LIMIT, -1, "", false},
    {"reset", reset, LIMIT, -1, "", false},
    {"silent", silent, LIMIT, -1, "", true},
    {"trickle_past_the_limit", trickle, LIMIT, -1, "", true},
    {"slow_but_in_time", replies({{0.4, "closed\n"}}), 3.0, 0, "closed\n", false},
    {"several_segments", replies({{0, "inter"}, {0.1, "medi"}, {0.1, "ate\n"}}), 3.0, 0, "intermediate\n", false},
    {"no_reply", replies({}), LIMIT, 0, "", false},
    {"flood", flood, 3.0, 0, std::string(4096, 'x'), false},
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class OddService : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddService, RequestEndsAsExpectedWithinTheLimit) {
    const OddCase& c = GetParam();
    std::optional<FakeService> fake;
    int port = c.play ? fake.emplace(c.play).port : t::unique_port();
    std::string reply = "left over";
    double start = t::now();
    int result = client_request("127.0.0.1", std::to_string(port).c_str(), "status", c.timeout, &reply);
    double took = t::now() - start;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(reply, c.reply);
    EXPECT_LT(took, c.timeout + SLACK);
    if (c.waits) {
        EXPECT_GE(took, c.timeout - 0.05);
    }
    if (fake) {
        EXPECT_EQ(fake->finish(), "status\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Client, OddService, ::testing::ValuesIn(ODD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A listen queue that is full: the connection is never taken, and the
// limit ends the attempt.
TEST(Client, FullListenQueueEndsAtTheLimit) {
    int port = t::unique_port();
    int listener = t::listen_on(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(s);
    }
    // the queue is full once the first of them is in it
    pollfd taken{queued[0], POLLOUT, 0};
    ASSERT_EQ(poll(&taken, 1, static_cast<int>(t::slack(5.0) * 1000)), 1);
    std::string reply;
    double start = t::now();
    EXPECT_EQ(client_request("127.0.0.1", std::to_string(port).c_str(), "status", LIMIT, &reply), -1);
    double took = t::now() - start;
    EXPECT_GE(took, LIMIT - 0.05);
    EXPECT_LT(took, LIMIT + SLACK);
    for (int s : queued) close(s);
    close(listener);
}

// Names that cannot be resolved. (A port name looked up in the services
// file: no query leaves the machine.)
TEST(Client, UnresolvedNameIsUnreachable) {
    std::string reply;
    EXPECT_EQ(client_request("127.0.0.1", "no-such-service-name", "status", LIMIT, &reply), -1);
    EXPECT_EQ(client_status("127.0.0.1", "no-such-service-name", LIMIT), state_unreachable);
}

// "localhost" may resolve to ::1 first, where the service does not listen:
// the next address is tried.
TEST(Client, LocalhostReachesTheIPv4Service) {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    bool listed = false;
    while (std::getline(hosts, line)) listed |= std::regex_search(line, std::regex(R"(^\s*127\.0\.0\.1\s.*\blocalhost\b)"));
    if (!listed) GTEST_SKIP() << "localhost is not in /etc/hosts: its lookup could leave the machine";
    FakeService fake(replies({{0, "opened\n"}}));
    EXPECT_EQ(client_status("localhost", std::to_string(fake.port).c_str(), 3.0), state_opened);
}

// What the fake service is sent for each command, and how its answer to an
// open or close is taken.
TEST(Client, CommandsAndTheirAnswers) {
    struct Case {
        const char* command;
        std::string answer;
        int result;
    };
    const Case cases[] = {
        {"open", "OK\n", 0},
        {"close", "OK\n", 0},
        {"open", "open\nOK\n", 0},                     // a service run with --echo
        {"close", "Commands: open, close, status", 1},  // not this service's answer to close
        {"open", "", -1},                               // closed without a word: no shutterd does that
        {"close", "OK", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " answered "s + c.answer);
        FakeService fake(replies({{0, c.answer}}));
        EXPECT_EQ(client_command("127.0.0.1", std::to_string(fake.port).c_str(), c.command, 3.0), c.result);
        EXPECT_EQ(fake.finish(), c.command + "\n"s);
    }
    EXPECT_EQ(client_command("127.0.0.1", std::to_string(t::unique_port()).c_str(), "open", LIMIT), -1);
}

TEST(Client, DecodesStatusReplies) {
    const std::pair<std::string, shutter_state> cases[] = {
        {"opened\n", state_opened},
        {"closed\n", state_closed},
        {"intermediate\n", state_intermediate},
        {"", state_unknown},                  // before the service's first poll
        {"status\nclosed\n", state_closed},   // after the echo of the request
        {"status\n", state_unknown},          // the echo, then no state yet
        {"opened", state_foreign},
        {"opened\nclosed\n", state_foreign},
        {"Commands: open, close, status", state_foreign},
        {"HTTP/2.0 200 OK\r\nContent-Length: 7\r\n\r\nclosed\n", state_foreign},
        {"SSH-2.0-OpenSSH_9.2\r\n", state_foreign},
    };
    for (const auto& [reply, state] : cases) EXPECT_EQ(decode_status(reply), state) << reply;
}

// Telling a shutterd without a state yet from a peer that accepts and
// closes without a word, and from one that answers something else.
TEST(Client, IdentifiesAShutterd) {
    const std::pair<std::string, int> cases[] = {
        {"Commands: open, close, status", 0},
        {"hello\nCommands: open, close, status", 0},  // a service run with --echo
        {"", -1},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", 1},
        {"Commands: open, close, status\n", 1},
    };
    for (const auto& [answer, result] : cases) {
        SCOPED_TRACE(answer);
        FakeService fake(replies({{0, answer}}));
        EXPECT_EQ(client_identify("127.0.0.1", std::to_string(fake.port).c_str(), 3.0), result);
        std::string asked = fake.finish();
        for (const char* word : {"open", "close", "status"}) EXPECT_EQ(asked.find(word), std::string::npos) << asked;
    }
    EXPECT_EQ(client_identify("127.0.0.1", std::to_string(t::unique_port()).c_str(), LIMIT), -1);
}

// The status of a peer that is no shutterd: another answer is foreign; an
// empty one, with the question who it is then unanswered, unreachable.
TEST(Client, CheckedStatusOfOtherPeers) {
    const std::pair<std::string, shutter_state> cases[] = {
        {"closed\n", state_closed},
        {"HTTP/1.1 404 Not Found\r\n\r\n", state_foreign},
        {"", state_unreachable},
    };
    for (const auto& [answer, state] : cases) {
        SCOPED_TRACE(answer);
        FakeService fake(replies({{0, answer}}));
        EXPECT_EQ(client_checked_status("127.0.0.1", std::to_string(fake.port).c_str(), LIMIT), state);
        EXPECT_EQ(fake.finish(), "status\n");
    }
}

}  // namespace
