// The Alpaca server in front of the daemon: shutterstatus calls per second
// and their latency, and how often it asks the daemon meanwhile; then what
// held connections and oversized requests cost it (measure_held).
#include "phases.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "clock.h"
#include "keepalive.h"
#include "measure.h"
#include "procs.h"
#include "table.h"

// A TCP connection to 127.0.0.1:port, or -1.
static int open_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Sends request on fd and reads one whole reply within timeout s; its
// HTTP status, 0 for none.
static int exchange_on(int fd, const std::string& request, double timeout) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string in;
    for (int64_t end = wall_ns() + static_cast<int64_t>(timeout * 1e9); wall_ns() < end;) {
        size_t head = in.find("\r\n\r\n");
        if (head != in.npos) {
            size_t at = in.find("Content-Length: ");
            size_t length = at == in.npos || at > head ? 0 : std::stoul(in.substr(at + 16));
            if (in.size() >= head + 4 + length) return std::stoi(in.substr(9, 3));
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        in.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// Sends bytes in pieces until sent or the server closes; the server's
// limits refuse them early.
static void send_all(int fd, const std::string& head, const std::string& piece, int pieces) {
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (int i = 0; i < pieces; i++)
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
}

// What one client can hold of the server: a new shutterstatus beside 200
// idle kept-alive and 64 slowloris connections, 256 pollers at once beside
// them, and the server's peak resident memory through that and through
// 64 bodies of 10 MB and 16 requests of 10 MB of header lines.
static void measure_held(int port, pid_t server) {
    progress("Alpaca server: held connections, 256 pollers, oversized requests");
    const std::string status = "GET /api/v1/dome/0/shutterstatus HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < 200; i++) {
        int fd = open_to(port);
        if (fd >= 0 && exchange_on(fd, status, 5.0) == 200) held.push_back(fd);
        else if (fd >= 0) close(fd);
    }
    std::vector<int> slow;
    for (int i = 0; i < 64; i++) {
        int fd = open_to(port);
        if (fd >= 0 && send(fd, "GET / HTTP/1.1\r\nX-", 18, MSG_NOSIGNAL) == 18) slow.push_back(fd);
        else if (fd >= 0) close(fd);
    }
    double worst = 0;
    int answered = 0;
    for (int k = 0; k < 5; k++) {
        for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL);  // a header byte now and then
        int64_t start = wall_ns();
        int fd = open_to(port);
        if (fd >= 0 && exchange_on(fd, status, 5.0) == 200) answered++;
        if (fd >= 0) close(fd);
        worst = std::max(worst, ns_to_s(wall_ns() - start));
        sleep_s(0.2);
    }
    std::string beside = " (" + std::to_string(held.size()) + " idle, " + std::to_string(slow.size()) + " slowloris)";
    add_row(Tab::figures, {"Alpaca: a new shutterstatus beside held connections" + beside + ": slowest of 5",
                           answered == 5 ? ms(worst * 1000) : std::to_string(5 - answered) + " of 5 unanswered", "",
                           "", "< 1 s", verdict(answered == 5 && worst < 1.0)});
    std::atomic<int> polled{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 256; i++)
        pollers.emplace_back([&] {
            int fd = open_to(port);
            for (int k = 0; fd >= 0 && k < 3; k++)
                if (exchange_on(fd, status, 10.0) == 200) polled++;
            if (fd >= 0) close(fd);
        });
    for (auto& t : pollers) t.join();
    add_row(Tab::figures, {"Alpaca: 256 pollers at once beside them, 3 calls each: answered",
                           std::to_string(polled.load()) + " of 768", "", "", "all", verdict(polled == 768)});
    for (int fd : slow) close(fd);
    for (int fd : held) close(fd);
    std::vector<std::thread> senders;
    const std::string piece(65536, 'a');
    for (int i = 0; i < 64; i++)
        senders.emplace_back([&] {
            int fd = open_to(port);
            if (fd < 0) return;
            send_all(fd, "PUT /api/v1/dome/0/action HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 10485760\r\n\r\n",
                     piece, 160);
            close(fd);
        });
    for (int i = 0; i < 16; i++)
        senders.emplace_back([&] {
            int fd = open_to(port);
            if (fd < 0) return;
            send_all(fd, "GET / HTTP/1.1\r\n", "X-A: " + std::string(10000, 'a') + "\r\n", 1000);
            close(fd);
        });
    for (auto& t : senders) t.join();
    long peak = status_field(server, "VmHWM");
    add_row(Tab::figures, {"Alpaca: peak resident memory (VmHWM) through these and 64 bodies of 10 MB, 16 × 10 MB of "
                           "header lines",
                           peak < 0 ? "n/a" : num(peak / 1024.0, 1) + " MiB", "", "", "< 64 MiB",
                           verdict(peak >= 0 && peak < 64 * 1024)});
}

void measure_alpaca(Bench& b) {
    const std::string figure = "Alpaca shutterstatus (shutterd-alpaca, keep-alive)";
    if (access(b.alpaca_bin.c_str(), X_OK) != 0) {
        add_missing(Tab::figures, figure, "p50 < 1 ms at 16 clients", "shutterd-alpaca is not built");
        return;
    }
    progress("Alpaca server: shutterstatus at 1 and 16 clients");
    int port = free_port();
    // Every client here comes from 127.0.0.1: the cap on one address's
    // connections is raised above what measure_held holds.
    pid_t server = spawn({b.alpaca_bin, "-p", std::to_string(b.daemon.port), "-P", std::to_string(port), "-D", "0",
                          "--per-address", "1000"});
    const std::string connect = "PUT /api/v1/dome/0/connect HTTP/1.1\r\nHost: bench\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
    bool ok = false;
    for (int64_t give_up = wall_ns() + 5'000'000'000; !ok && wall_ns() < give_up;) {
        std::string reply = http_exchange(port, connect, 3.0, ok);
        ok = ok && reply.find("\"ErrorNumber\":0") != reply.npos;
        if (!ok) sleep_s(0.05);
    }
    if (!ok) {
        add_missing(Tab::figures, figure, "p50 < 1 ms at 16 clients", "the server did not connect to the daemon");
        stop(server);
        return;
    }
    const std::string status = "GET /api/v1/dome/0/shutterstatus?ClientID=1&ClientTransactionID=1 HTTP/1.1\r\n"
                               "Host: bench\r\n\r\n";
    for (int clients : {1, 16}) {
        std::vector<double> rates, p50s, p99s;
        // The daemon's requests are counted over the whole span of the runs,
        // the set-up of each run's connections included, so the rate is over
        // that span too, not over the load windows alone.
        int failed = 0, asked = -log_count(b, "Got connection from");
        int64_t began = wall_ns();
        for (int r = 0; r < b.runs; r++) {
            LoadRun run = run_keepalive(port, status, "\"ErrorNumber\":0", clients, b.window_s);
            RunFigures f = figures(run, {});
            rates.push_back(f.rate);
            p50s.push_back(f.p50_ms);
            p99s.push_back(f.p99_ms);
            failed += run.failed;
        }
        asked += log_count(b, "Got connection from");
        double seconds = ns_to_s(wall_ns() - began);
        std::string name = figure + ", " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
        std::string failures = failed ? " (" + std::to_string(failed) + " failed)" : "";
        add_row(Tab::figures, {name + ": calls per second", num(median(rates), 0) + " calls/s" + failures, "", "", "", ""});
        double p50 = median(p50s);
        add_row(Tab::figures, {name + ": p50 / p99", ms(p50) + " / " + ms(median(p99s)), "", "",
                               clients == 16 ? "p50 < 1 ms" : "", clients == 16 ? verdict(p50 < 1.0) : ""});
        add_row(Tab::figures, {name + ": requests to the daemon per second meanwhile (its log)",
                               num(asked / seconds, 2), "", "", "≤ 1", verdict(asked / seconds <= 1.05)});
    }
    measure_held(port, server);
    stop(server);
}

