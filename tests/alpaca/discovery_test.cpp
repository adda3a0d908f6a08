// Alpaca discovery over UDP on the loopback address: on a port of the
// test's own, the question is answered with this server's HTTP port and
// anything else is ignored, over IPv6 only where that port takes HTTP over
// IPv6 too; two servers sharing a port are each found by a broadcast
// question; on the standard port 32227, which other servers on this host
// may share (a unicast question reaches only one of them), any well-formed
// answer counts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "alpaca_server.h"
#include "support/net.h"

namespace {

using namespace t;

// Sends text to 127.0.0.1:port (or ::1) from a socket of its own and
// returns the first answer within seconds ("" if none).
std::string ask(int port, const std::string& text, double seconds, bool v6 = false) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = a4.sin_port;
    a6.sin6_addr = in6addr_loopback;
    const sockaddr* to = v6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4);
    socklen_t len = v6 ? sizeof a6 : sizeof a4;
    std::string answer;
    if (sendto(fd, text.data(), text.size(), 0, to, len) == static_cast<ssize_t>(text.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, static_cast<int>(seconds * 1000)) == 1) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) answer.assign(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

// Sends text to the loopback network's broadcast address on port and
// collects every answer that comes within seconds.
std::vector<std::string> ask_everyone(int port, const std::string& text, double seconds) {
    std::vector<std::string> answers;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answers;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(0x7fffffff);  // 127.255.255.255
    if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(text.size())) {
        for (double end = now() + seconds; now() < end;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) answers.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answers;
}

// True when something accepts TCP on [::1]:port.
bool accepts_on_ipv6(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool has_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class Discovery : public ::testing::Test {
protected:
    TempDir dir;
    Alpaca alpaca;
    void TearDown() override {
        if (alpaca.proc.pid > 0 && !IsSkipped()) {
            EXPECT_EQ(stop_alpaca(alpaca), 0);
        }
        std::string err = read_file(alpaca.err);
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
};

TEST_F(Discovery, AnswersTheQuestionWithItsPortAndNothingElse) {
    ASSERT_TRUE(start_alpaca(alpaca, unique_port(), dir.path));
    json answer = json::parse(ask(alpaca.discovery, "alpacadiscovery1", 3.0), nullptr, false);
    EXPECT_EQ(answer, json({{"AlpacaPort", alpaca.http}})) << answer;
    for (const char* other : {"alpacadiscovery2", "alpacadiscovery1\n", "ALPACADISCOVERY1", "alpacadiscovery", ""})
        EXPECT_EQ(ask(alpaca.discovery, other, 0.5), "") << other;
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address on this host";
    // Asked over IPv6, it names a port that takes HTTP over IPv6.
    answer = json::parse(ask(alpaca.discovery, "alpacadiscovery1", 3.0, true), nullptr, false);
    EXPECT_EQ(answer, json({{"AlpacaPort", alpaca.http}})) << answer;
    EXPECT_TRUE(accepts_on_ipv6(alpaca.http));
}

// Two servers on one host share a discovery port; a broadcast question
// reaches both and each answers with its own HTTP port.
TEST_F(Discovery, TwoServersOnOnePortAreEachFound) {
    Alpaca second;
    second.discovery = alpaca.discovery = unique_port();
    ASSERT_TRUE(start_alpaca(alpaca, unique_port(), dir.path));
    std::string err = dir.path + "/second";
    ASSERT_EQ(mkdir(err.c_str(), 0755), 0);
    ASSERT_TRUE(start_alpaca(second, unique_port(), err)) << read_file(second.err);
    std::set<int> ports;
    for (const std::string& a : ask_everyone(alpaca.discovery, "alpacadiscovery1", 1.5)) {
        json answer = json::parse(a, nullptr, false);
        if (answer.is_object() && answer["AlpacaPort"].is_number_integer()) ports.insert(answer["AlpacaPort"].get<int>());
    }
    EXPECT_EQ(ports, (std::set<int>{alpaca.http, second.http}));
    EXPECT_EQ(stop_alpaca(second), 0);
}

TEST_F(Discovery, SharesTheStandardPort) {
    alpaca.discovery = 32227;
    if (!start_alpaca(alpaca, unique_port(), dir.path)) {
        std::string err = read_file(alpaca.err);
        // Only sockets of one user share a port: one of another user (or
        // of a program that does not share it) holds it.
        if (exit_code(alpaca.proc) == 3 && err.find("port 32227") != std::string::npos) {
            GTEST_SKIP() << "UDP port 32227 is held by a socket this user cannot share: " << err;
        }
        FAIL() << err;
    }
    json answer = json::parse(ask(32227, "alpacadiscovery1", 3.0), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer.size(), 1u) << answer;
    ASSERT_TRUE(answer["AlpacaPort"].is_number_integer()) << answer;
    EXPECT_GT(answer["AlpacaPort"].get<int>(), 0);
}

}  // namespace
