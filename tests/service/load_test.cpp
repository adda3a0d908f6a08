// Load on the network service: a flood of clients, a thousand idle
// connections beyond FD_SETSIZE, clients that reset, and a worker that runs
// out of descriptors. Each test prints its figures as "[figures] ..." lines
// (docs/reliability.md quotes them); SHUTTERD_SOAK_SECONDS makes the flood
// last longer. The flood judges the service, not the clients' own
// scheduling on a busy machine: a request is counted against the service
// only when it certainly reached the handler within its wait (support/
// measure.h), and the daemon's log tells what it accepted and whether it
// dropped a connection for lack of resources.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/measure.h"

using namespace t;

namespace {

const std::string CLOSED = "closed\n";

void figures(const std::string& line) { printf("[figures] %s\n", line.c_str()); }

// Asks "status" every period until stopped, keeping the slowest answer
// and counting answers that are not text.
struct StatusProbe {
    std::atomic<bool> stop{false};
    std::atomic<long> asked{0}, wrong{0};
    double slowest = 0;
    std::thread thread;
    StatusProbe(int port, const std::string& text, double period) {
        thread = std::thread([this, port, text, period] {
            while (!stop) {
                Reply r = ask(port, "status", 10.0);
                asked++;
                if (r.data != text) wrong++;
                slowest = std::max(slowest, r.seconds);
                usleep(static_cast<useconds_t>(period * 1e6));
            }
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~StatusProbe() { finish(); }
};

// n connections started at once without waiting for them: those beyond
// the listener's backlog stay in the handshake.
std::vector<int> connect_many(int port, int n) {
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(s);
    }
    return fds;
}

int count_log(const Rig& rig, const std::string& text) { return count_text(parse_log(t::read_file(rig.log)), text); }

class Load : public DaemonTest {};

TEST_F(Load, FloodOfClientsIsAllAnsweredAndEveryRequestLogged) {
    if (!raise_nofile(4096)) GTEST_SKIP() << "cannot raise the descriptor limit to 4096 (needs root)";
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    pid_t w = worker(rig);
    int connections_before = count_log(rig, "Got connection from 127.0.0.1");

    // A bounded number of requests per client (12 a second of the flood on
    // average at most), so that a slow machine makes the flood no costlier.
    const int CLIENTS = 300;
    double seconds = load_seconds(5.0);
    long each = static_cast<long>(12 * seconds);
    double cpu0 = cpu_seconds(w), t0 = t::now();
    FloodStats s = flood(rig.port, CLIENTS, seconds, 15.0, 0, each);
    double cpu = (cpu_seconds(w) - cpu0) / (t::now() - t0);
    std::string text = t::read_file(rig.log);
    int no_thread = t::count(text, "server(): pthread_create() failed"), no_accept = t::count(text, "accept() failed");

    figures("flood: " + std::to_string(CLIENTS) + " clients for " + std::to_string(seconds) + " s (at most " +
            std::to_string(each) + " requests each): " + std::to_string(s.connections) + " connections, " +
            std::to_string(s.answered) + " answered, " + std::to_string(s.wrong) + " wrong, " +
            std::to_string(s.cut_short) + " cut short, " + std::to_string(s.closed_silently) +
            " closed without answer, " + std::to_string(s.late) + " dropped as silent after a client spoke " +
            std::to_string(SERVICE_REQUEST_WAIT) + " s or more late (latest " + std::to_string(s.latest_spoke) +
            " s), " + std::to_string(s.failed) + " failed; slowest " + std::to_string(s.max_seconds) +
            " s; worker CPU " + std::to_string(cpu) + " cores; log: " + std::to_string(no_thread) +
            " handlers not started, " + std::to_string(no_accept) + " failed accepts");
    EXPECT_GT(s.connections, CLIENTS);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.wrong, 0) << s.first_wrong;
    EXPECT_EQ(s.closed_silently, 0) << "requests that reached the service in time and went unanswered";
    EXPECT_EQ(s.cut_short, 0);
    EXPECT_EQ(no_thread, 0) << "connections dropped for want of a handler thread";
    EXPECT_EQ(no_accept, 0);
    EXPECT_EQ(worker(rig), w) << "the worker was replaced under load";

    // Nothing lost: every connection, open and close has its log entry, and
    // no entry is torn or mixed with another.
    ParsedLog log = parse_log(t::read_file(rig.log));
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(unknown_entry(log), "");
    EXPECT_EQ(count_text(log, "Got connection from 127.0.0.1") - connections_before, s.connections);
    EXPECT_EQ(count_text(log, "User asks to open"), s.opens);
    EXPECT_EQ(count_text(log, "User asks to close"), s.closes);
    Reply after = ask(rig.port, "status\n");
    EXPECT_TRUE(is_status_answer(after.data, false) && !after.data.empty()) << after.data;
}

TEST_F(Load, IdleConnectionsBeyondFdSetsizeAreDroppedAfterFiveSecondsWhileOthersAreServed) {
    const int IDLE = 1100;  // the worker's descriptors then reach beyond FD_SETSIZE (1024)
    if (!raise_nofile(4096)) GTEST_SKIP() << "cannot raise the descriptor limit to 4096 (needs root)";
    ASSERT_TRUE(start_daemon(rig, with_sim({"--no-ack"})));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    pid_t w = worker(rig);

    int accepted_before = t::count(t::read_file(rig.log), "Got connection from");
    double connecting = t::now();
    std::vector<Held> held = hold_idle(rig.port, IDLE, 30.0, [&](int n) {
        return t::count(t::read_file(rig.log), "Got connection from") >= accepted_before + n;
    });
    connecting = t::now() - connecting;
    ASSERT_EQ(static_cast<int>(held.size()), IDLE);
    int highest = 0;
    t::wait_for([&] { return open_fds(w, &highest) > IDLE; }, 5.0);
    EXPECT_GE(highest, 1024) << "the test did not take the worker beyond FD_SETSIZE";

    // Served meanwhile, each on a descriptor above all the idle ones.
    StatusProbe probe(rig.port, CLOSED, 0.2);
    double cpu = cpu_share(w, 2.0);
    wait_closed(held, 12.0);
    probe.finish();

    double first = 1e9, last = 0;
    int never = 0, spoke = 0;
    for (auto& c : held) {
        if (c.closed_at == 0) {
            never++;
            continue;
        }
        if (!c.got.empty()) spoke++;
        first = std::min(first, c.closed_at - c.connected_at);  // the handler started after the connect
        last = std::max(last, c.closed_at - c.accepted_at);     // and before the accept was seen
    }
    close_all(held);
    figures("idle: " + std::to_string(IDLE) + " silent connections (worker fd up to " + std::to_string(highest) +
            ") closed after " + std::to_string(first) + " to " + std::to_string(last) + " s; " +
            std::to_string(probe.asked) + " status requests meanwhile, slowest " + std::to_string(probe.slowest) +
            " s; worker CPU while holding them " + std::to_string(cpu) + " cores; connecting took " +
            std::to_string(connecting) + " s");
    EXPECT_EQ(never, 0) << "connections the daemon never closed";
    EXPECT_EQ(spoke, 0) << "silent clients got an answer";
    EXPECT_GE(first, 5.0 - 0.05);
    EXPECT_LE(last, 6.0 + slack(0.75));
    EXPECT_EQ(probe.wrong, 0);
    EXPECT_GT(probe.asked, 10);
    EXPECT_LT(probe.slowest, slack(2.0));
    EXPECT_LT(cpu, 0.5);
    EXPECT_EQ(worker(rig), w);
}

TEST_F(Load, ClientsThatResetBeforeTheReplyLeaveTheWorkerRunning) {
    // Each answer 900 ms late: every cycle then holds the lock for about
    // 1.4 s of its 2 s, and most handlers wait for it while their client
    // resets the connection.
    ASSERT_TRUE(start_daemon(rig, with_sim({"--delay=900"})));
    pid_t w = worker(rig);
    ASSERT_GT(w, 0);
    ASSERT_TRUE(t::wait_for([&] { return ask(rig.port, "status").connected; }, 10.0));
    int connections_before = count_log(rig, "Got connection from 127.0.0.1");

    const int THREADS = 20, EACH = 15;
    std::atomic<int> reset{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&, i] {
            for (int k = 0; k < EACH; k++) {
                int s = t::connect_tcp(rig.port, 10.0);
                if (s < 0) continue;
                const char* request = (i + k) % 3 == 0 ? "open\n" : (i + k) % 3 == 1 ? "GET /status HTTP/1.1\r\n\r\n" : "";
                send(s, request, strlen(request), MSG_NOSIGNAL);
                usleep(static_cast<useconds_t>((k % 4) * 20000));  // 0..60 ms: before the read or while waiting
                linger hard{1, 0};
                setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                close(s);  // RST
                reset++;
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(reset, THREADS * EACH);

    // Handled (a connection reset while still queued may never reach
    // accept); the worker is the same, idle and serving.
    int accepted = 0;
    for (int seen = -1; accepted != seen;) {  // until no more come for 1.5 s (bounded: at most reset)
        seen = accepted;
        usleep(1500000);
        accepted = count_log(rig, "Got connection from 127.0.0.1") - connections_before;
    }
    sleep(2);  // the handlers still waiting for the lock answer into reset connections
    double cpu = cpu_share(w, 1.0);
    Reply after = ask(rig.port, "status\n");
    figures("resets: " + std::to_string(reset.load()) + " clients reset their connection within 60 ms of the request, " +
            std::to_string(accepted) + " of them accepted and handled; worker " + (t::alive(w) ? "alive" : "gone") +
            ", CPU afterwards " + std::to_string(cpu) + " cores");
    EXPECT_GT(accepted, 0);
    EXPECT_TRUE(t::alive(w));
    EXPECT_EQ(worker(rig), w);
    EXPECT_TRUE(is_status_answer(after.data, false)) << after.data;
    EXPECT_LT(cpu, 0.1);
    ParsedLog log = parse_log(t::read_file(rig.log));
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(unknown_entry(log), "");
}

TEST_F(Load, ExhaustedDescriptorsNeitherSpinNorFloodTheLogAndTheServiceRecovers) {
    const rlim_t LIMIT = 64;
    RigStart how = with_sim({"--no-ack"});
    how.nofile = LIMIT;
    ASSERT_TRUE(start_daemon(rig, how));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    pid_t w = worker(rig);

    std::vector<int> clients = connect_many(rig.port, 150);
    ASSERT_TRUE(t::wait_for([&] { return count_log(rig, "accept() failed") >= 3; }, 5.0))
        << "the descriptors did not run out";
    int fds = open_fds(w);

    // Inside the 5 s in which the accepted connections keep their descriptors.
    int failed0 = count_log(rig, "accept() failed");
    double t0 = t::now();
    double cpu = cpu_share(w, 3.0);
    double rate = (count_log(rig, "accept() failed") - failed0) / (t::now() - t0);

    for (int s : clients) close(s);
    double released = t::now();
    bool recovered = wait_status(rig, CLOSED, 10.0);
    double recovery = t::now() - released;
    figures("descriptors: worker at " + std::to_string(fds) + " of " + std::to_string(LIMIT) + " descriptors with 150 clients: " +
            std::to_string(rate) + " \"accept() failed\" entries per second, worker CPU " + std::to_string(cpu) +
            " cores; answered again " + std::to_string(recovery) + " s after the clients left");
    EXPECT_LT(cpu, 0.1) << "the listener spins on the failing accept";
    EXPECT_LE(rate, 15.0) << "the failing accept floods the log";
    EXPECT_GE(rate, 3.0) << "accept did not keep failing";
    EXPECT_TRUE(recovered);
    EXPECT_EQ(worker(rig), w);
    ParsedLog log = parse_log(t::read_file(rig.log));
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(unknown_entry(log), "");
}

}  // namespace
