// The Alpaca server as a LAN meets it: a journal that takes nothing holds
// no client back; the UniqueID, with and without a machine id; the IPv6
// discovery group on an interface that comes up after the start; and the
// firewall example of docs/alpaca.md loaded, checked from allowed and other
// addresses of both families. The last two, and the UniqueID without a
// machine id where there are no user namespaces, need root (network and
// mount namespaces of the test's own, which end with the server).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "alpaca_server.h"
#include "diag/dtime.h"
#include "support/net.h"

namespace {

using namespace t;

// The path of a program in PATH or the system's folders ("" if none).
std::string program(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

// Stands for a journal that is stuck: standard error a pipe that nobody
// reads. Connecting and disconnecting again and again (each says a line)
// must not stop the server answering.
TEST_F(Server, StuckJournalHoldsNoClientBack) {
    start_service();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    alpaca.http = unique_port();
    alpaca.err = rig.dir.path + "/alpaca.err";  // stays empty: its standard error is the pipe
    SpawnOptions opt;
    opt.pipe_stdout = opt.pipe_stderr = false;
    opt.stderr_fd = p[1];
    alpaca.proc = spawn({ALPACA_BIN, "-p", std::to_string(rig.port), "-P", std::to_string(alpaca.http), "-D", "0"}, opt);
    close(p[1]);
    ASSERT_TRUE(wait_for([&] { return port_open(alpaca.http); }, 10.0));
    client = alpaca_client(alpaca.http);
    client->set_read_timeout(static_cast<time_t>(slack(5)));
    // Far more lines than a pipe holds (64 KiB: some 500 pairs).
    for (int i = 0; i < 800; i++) {
        Reply r = put("connect");
        ASSERT_EQ(r.http, 200) << "connect " << i;
        ASSERT_EQ(r.body["ErrorNumber"], 0) << r.text;
        ASSERT_EQ(put("disconnect").http, 200) << "disconnect " << i;
    }
    double start = dtime();
    Reply r = get("connected");
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.body["Value"], false) << r.text;
    EXPECT_LT(dtime() - start, slack(1.0));

    // What came through: the same line at most 5 times a minute.
    std::string got;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    EXPECT_EQ(count(got, "shutterd-alpaca: connected to shutterd"), 5) << got;
    EXPECT_EQ(count(got, "shutterd-alpaca: disconnected from shutterd"), 5) << got;
    EXPECT_EQ(got.find("Sanitizer"), std::string::npos) << got;
}

bool has_machine_id() {
    std::ifstream machine("/etc/machine-id");
    std::string id;
    return machine >> id && !id.empty();
}

// The server started for one instance, under a wrapper (which execs it),
// and what its management API tells.
struct Told {
    std::string id, location;
};

class Identity : public ::testing::Test {
protected:
    TempDir dir;
    int http = unique_port(), service = unique_port();
    int runs = 0;

    Told run(const std::vector<std::string>& extra, const std::vector<std::string>& wrapper = {}, int port = 0) {
        Alpaca a;
        a.http = port ? port : http;
        a.wrapper = wrapper;
        std::string err = dir.path + "/run" + std::to_string(runs++);
        mkdir(err.c_str(), 0755);
        Told told;
        EXPECT_TRUE(start_alpaca(a, service, err, extra)) << read_file(a.err);
        if (a.proc.pid < 0 || !alive(a.proc.pid)) return told;
        auto c = alpaca_client(a.http);
        Reply devices = call(*c, "GET", "/management/v1/configureddevices");
        Reply description = call(*c, "GET", "/management/v1/description");
        if (devices.body["Value"][0]["UniqueID"].is_string()) told.id = devices.body["Value"][0]["UniqueID"];
        if (description.body["Value"]["Location"].is_string()) told.location = description.body["Value"]["Location"];
        EXPECT_EQ(stop_alpaca(a), 0);
        std::string text = read_file(a.err);
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
        return told;
    }
};

TEST_F(Identity, OneInstanceOneIdWhateverTheServiceHostIsCalled) {
    std::string state = dir.path + "/state";
    Told first = run({"-H", "127.0.0.1", "-S", state});
    EXPECT_EQ(first.id.size(), 36u) << first.id;
    EXPECT_EQ(first.id[14], '8') << first.id;  // a UUID of version 8
    EXPECT_EQ(run({"-H", "localhost", "-S", state}).id, first.id);
    EXPECT_EQ(run({"-H", "127.0.0.1", "-n", "renamed", "-S", state}).id, first.id);
    EXPECT_NE(run({"-H", "127.0.0.1", "-S", state}, {}, unique_port()).id, first.id);
    // The host name is not told; a location only when one is given.
    EXPECT_EQ(first.location, "");
    EXPECT_EQ(run({"-L", "West field"}).location, "West field");
    if (has_machine_id()) {
        struct stat st;
        EXPECT_NE(stat(state.c_str(), &st), 0) << "a machine id, yet the state directory was made";
    }
}

// Without a machine id (an empty /etc/machine-id in a mount namespace of
// the server's own), the key is a random one kept in the state directory:
// two state directories give two UniqueIDs on one host with one host name,
// and a restart keeps its own.
TEST_F(Identity, WithoutAMachineIdEachStateDirectoryHasItsOwn) {
    std::string empty = dir.path + "/empty";
    write_file(empty, "");
    std::vector<std::string> apart{program("unshare"), "--mount", "--propagation", "private"};
    if (geteuid() != 0) apart.push_back("--map-root-user");  // a user namespace: its own mounts
    std::vector<std::string> probe = apart;
    for (const char* word : {"/bin/sh", "-c", "mount --bind \"$0\" /etc/machine-id && test ! -s /etc/machine-id"})
        probe.push_back(word);
    probe.push_back(empty);
    Ran r = t::run(probe);
    if (r.code != 0) GTEST_SKIP() << "no mount namespace of this user's own to hide the machine id in: " << r.err;
    std::vector<std::string> wrapper = apart;
    for (std::string word : {std::string("/bin/sh"), std::string("-c"),
                             "mount --bind " + empty + " /etc/machine-id && exec \"$0\" \"$@\""})
        wrapper.push_back(word);

    std::string a = dir.path + "/a", b = dir.path + "/b/deeper";
    std::string with_machine = has_machine_id() ? run({"-S", dir.path + "/unused"}).id : "";
    Told first = run({"-S", a}, wrapper);
    EXPECT_EQ(first.id.size(), 36u) << first.id;
    EXPECT_NE(first.id, with_machine);
    EXPECT_TRUE(read_file(a + "/unique-key").size() == 33) << read_file(a + "/unique-key");
    EXPECT_EQ(run({"-S", a}, wrapper).id, first.id);
    EXPECT_EQ(run({"-S", a, "-H", "localhost"}, wrapper).id, first.id);
    Told other = run({"-S", b}, wrapper);
    EXPECT_EQ(other.id.size(), 36u);
    EXPECT_NE(other.id, first.id);
    EXPECT_EQ(first.location, "");
}

// The server alone in a network namespace of its own (the wrapper makes it
// and execs the server), ready once it says it serves: its ports are not
// this test's to connect to.
class Apart : public ::testing::Test {
protected:
    TempDir dir;
    Alpaca alpaca;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making network interfaces and firewall rules needs root";
    }
    void TearDown() override {
        if (alpaca.proc.pid > 0) {
            EXPECT_EQ(stop_alpaca(alpaca), 0);
        }
        std::string err = read_file(alpaca.err);
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }

    void start(const std::vector<std::string>& wrapper, const std::vector<std::string>& extra = {}) {
        alpaca.err = dir.path + "/alpaca.err";
        std::vector<std::string> argv = wrapper;
        for (std::string word : {std::string(ALPACA_BIN), std::string("-p"), std::to_string(unique_port()),
                                 std::string("-P"), std::to_string(alpaca.http), std::string("-D"),
                                 std::to_string(alpaca.discovery)})
            argv.push_back(word);
        argv.insert(argv.end(), extra.begin(), extra.end());
        SpawnOptions opt;
        opt.pipe_stdout = opt.pipe_stderr = false;
        int fd = open(alpaca.err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        opt.stderr_fd = fd;
        alpaca.proc = spawn(argv, opt);
        close(fd);
        ASSERT_TRUE(wait_for([&] { return read_file(alpaca.err).find(" on port ") != std::string::npos; }, 10.0))
            << read_file(alpaca.err);
    }

    // Runs argv in the server's network namespace, to its end.
    void in_its_net(std::vector<std::string> argv) {
        argv[0] = program(argv[0]);
        argv.insert(argv.begin(), "--net=/proc/" + std::to_string(alpaca.proc.pid) + "/ns/net");
        argv.insert(argv.begin(), program("nsenter"));
        Ran r = t::run(argv);
        ASSERT_EQ(r.code, 0) << argv[2] << " " << argv[3] << ": " << r.err;
    }

    // A socket of the server's network namespace (made on a thread that
    // enters it: the test's own threads stay where they are).
    int socket_in_its_net(int family, int type) {
        int fd = -1;
        std::string ns = "/proc/" + std::to_string(alpaca.proc.pid) + "/ns/net";
        std::thread([&] {
            int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) fd = socket(family, type | SOCK_CLOEXEC, 0);
            if (nsfd >= 0) close(nsfd);
        }).join();
        return fd;
    }
};

// Asks on fd (sent to the address to) until an answer comes, within 10 s.
std::string ask_until_answered(int fd, const sockaddr* to, socklen_t len) {
    std::string answer;
    wait_for([&] {
        sendto(fd, "alpacadiscovery1", 16, 0, to, len);
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, 200) != 1) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) answer.assign(buf, static_cast<size_t>(n));
        return n > 0;
    }, 10.0);
    return answer;
}

// An interface that comes up after the start: IPv6 discovery's group is
// joined on it, so a question to ff12::a1:9aca on it is answered.
TEST_F(Apart, DiscoveryOnAnInterfaceThatComesLater) {
    alpaca.http = unique_port();
    alpaca.discovery = unique_port();
    ASSERT_NO_FATAL_FAILURE(start({program("unshare"), "--net"}));
    ASSERT_NO_FATAL_FAILURE(in_its_net({"ip", "link", "add", "shd0", "type", "veth", "peer", "name", "shd1"}));
    ASSERT_NO_FATAL_FAILURE(in_its_net({"ip", "link", "set", "shd1", "up"}));
    ASSERT_NO_FATAL_FAILURE(in_its_net({"ip", "link", "set", "shd0", "up"}));
    ASSERT_NO_FATAL_FAILURE(in_its_net({"ip", "-6", "addr", "add", "fd77::1/64", "dev", "shd0", "nodad"}));
    int fd = socket_in_its_net(AF_INET6, SOCK_DGRAM);
    ASSERT_GE(fd, 0) << strerror(errno);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "shd0");
    ASSERT_EQ(ioctl(fd, SIOCGIFINDEX, &ifr), 0) << strerror(errno);
    unsigned index = static_cast<unsigned>(ifr.ifr_ifindex);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(static_cast<uint16_t>(alpaca.discovery));
    inet_pton(AF_INET6, "ff12::a1:9aca", &group.sin6_addr);
    group.sin6_scope_id = index;
    std::string answer = ask_until_answered(fd, reinterpret_cast<sockaddr*>(&group), sizeof group);
    close(fd);
    EXPECT_EQ(json::parse(answer, nullptr, false), json({{"AlpacaPort", alpaca.http}})) << answer;
}

// The nftables example of docs/alpaca.md, as it stands there.
std::string firewall_example() {
    std::string doc = read_file(SHUTTERD_SOURCE_DIR "/docs/alpaca.md");
    size_t table = doc.find("table inet shutterd_alpaca");
    if (table == std::string::npos) return "";
    size_t from = doc.rfind("```", table), to = doc.find("```", table);
    if (from == std::string::npos || to == std::string::npos) return "";
    from = doc.find('\n', from) + 1;
    return doc.substr(from, to - from);
}

// Loaded in the server's own network namespace, with addresses of the
// kinds it tells apart on its loopback interface, the example admits to
// HTTP and discovery exactly the ranges the unit admits, over IPv4 and IPv6.
TEST_F(Apart, FirewallExampleCoversBothFamilies) {
    std::string rules = firewall_example();
    ASSERT_NE(rules, "") << "no nftables example in docs/alpaca.md";
    if (program("nft").empty() || program("ip").empty())
        GTEST_SKIP() << "nft or ip is not installed (Debian: nftables, iproute2)";
    write_file(dir.path + "/rules.nft", rules);
    // Alone in the namespace, it has the standard ports the example names.
    alpaca.http = 11111;
    alpaca.discovery = 32227;
    std::string setup = "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up"
                        " && ip addr add 10.1.2.3/32 dev lo && ip addr add 172.16.0.9/32 dev lo"
                        " && ip addr add 192.168.7.7/32 dev lo && ip addr add 169.254.1.2/32 dev lo"
                        " && ip addr add 203.0.113.7/32 dev lo && ip addr add 100.64.0.1/32 dev lo"
                        " && ip -6 addr add fd77::11/128 dev lo nodad && ip -6 addr add 2001:db8::7/128 dev lo nodad"
                        " && nft -f " + dir.path + "/rules.nft && exec \"$0\" \"$@\"";
    ASSERT_NO_FATAL_FAILURE(start({program("unshare"), "--net", "/bin/sh", "-c", setup}));
    const std::pair<const char*, bool> sources[] = {
        {"127.0.0.1", true},    {"10.1.2.3", true}, {"172.16.0.9", true}, {"192.168.7.7", true},
        {"169.254.1.2", true},  {"203.0.113.7", false}, {"100.64.0.1", false},
        {"::1", true},          {"fd77::11", false},    {"2001:db8::7", false},
    };
    for (const auto& [source, admitted] : sources) {
        bool v6 = strchr(source, ':') != nullptr;
        sockaddr_storage at{};
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        auto* a4 = reinterpret_cast<sockaddr_in*>(&at);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&at);
        if (v6) {
            a6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, source, &a6->sin6_addr);
        } else {
            a4->sin_family = AF_INET;
            inet_pton(AF_INET, source, &a4->sin_addr);
        }
        auto* addr = reinterpret_cast<sockaddr*>(&at);
        auto set_port = [&](int port) {
            if (v6) a6->sin6_port = htons(static_cast<uint16_t>(port));
            else a4->sin_port = htons(static_cast<uint16_t>(port));
        };
        // From the source to itself: the input hook sees it as the sender.
        // Refused (a reset) or taken, within a bound should neither come.
        int tcp = socket_in_its_net(v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
        ASSERT_GE(tcp, 0);
        timeval limit{static_cast<time_t>(slack(5)), 0};
        setsockopt(tcp, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        set_port(0);
        ASSERT_EQ(bind(tcp, addr, len), 0) << source << ": " << strerror(errno);
        set_port(alpaca.http);
        int c = connect(tcp, addr, len);
        int why = errno;
        close(tcp);
        EXPECT_EQ(c == 0, admitted) << "HTTP from " << source << ": " << (c ? strerror(why) : "connected");
        if (!admitted) {
            EXPECT_EQ(why, ECONNREFUSED) << source;
        }

        int udp = socket_in_its_net(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
        ASSERT_GE(udp, 0);
        set_port(0);
        ASSERT_EQ(bind(udp, addr, len), 0) << source;
        set_port(alpaca.discovery);
        ASSERT_EQ(connect(udp, addr, len), 0) << source;
        send(udp, "alpacadiscovery1", 16, 0);
        // An answer, or the port-unreachable the rule sends back: both come.
        pollfd p{udp, POLLIN, 0};
        char buf[512];
        ssize_t n = poll(&p, 1, static_cast<int>(slack(5) * 1000)) == 1 ? recv(udp, buf, sizeof buf, 0) : -2;
        why = errno;
        close(udp);
        EXPECT_EQ(n > 0, admitted) << "discovery from " << source;
        if (!admitted) {
            EXPECT_TRUE(n == -1 && why == ECONNREFUSED) << source << ": " << n;
        }
    }
}

}  // namespace
