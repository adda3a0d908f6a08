// Keep-alive load client for the Alpaca server.
#include "keepalive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "clock.h"

namespace {

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    // Sends small requests at once instead of letting TCP hold them back to merge them, which
    // would distort the measured times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// One request and its whole reply on fd, within timeout seconds; the body
// in *body. False on any failure.
bool exchange(int fd, const std::string& request, double timeout, std::string* body) {
    // A short send counts as a failure; the rest is not sent later.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string in;
    size_t header_end = std::string::npos, length = 0;
    // One deadline covers the whole reply, so a server that trickles bytes cannot extend it.
    int64_t deadline = wall_ns() + static_cast<int64_t>(timeout * 1e9);
    char buf[4096];
    for (;;) {
        // With 120 header bytes and a Content-Length of 45, the reply is complete at 165 bytes;
        // waiting for a close instead would stall on a kept-alive connection.
        if (header_end != std::string::npos && in.size() >= header_end + length) break;
        pollfd p{fd, POLLIN, 0};
        int left_ms = static_cast<int>((deadline - wall_ns()) / 1000000);
        if (left_ms <= 0 || poll(&p, 1, left_ms) != 1) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        // Searches everything received so far, so a blank line split over two reads is still
        // found.
        if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
            header_end += 4;
            size_t at = in.find("Content-Length: ");
            // A match past the headers lies in the body and does not count.
            if (at == std::string::npos || at > header_end) return false;
            // 16 is the length of the header name with its colon and space.
            length = strtoul(in.c_str() + at + 16, nullptr, 10);
        }
    }
    *body = in.substr(header_end, length);
    return true;
}

}  // namespace

LoadRun run_keepalive(int port, const std::string& request, const std::string& expected, int clients, double seconds) {
    LoadRun run;
    std::mutex merge;
    run.begin_ns = wall_ns();
    // Set before the threads start, which then read it without the lock.
    run.end_ns = run.begin_ns + static_cast<int64_t>(seconds * 1e9);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&] {
            std::vector<Request> done;
            int failed = 0;
            std::string bad;
            int fd = -1;
            // The window is checked between requests only, so one begun just before the end still
            // runs to its reply or timeout and is recorded.
            while (wall_ns() < run.end_ns) {
                if (fd < 0 && (fd = connect_to(port)) < 0) {
                    failed++;
                    // Waits 10 ms so that a port refusing connections does not make the thread
                    // spin.
                    usleep(10000);
                    continue;
                }
                std::string body;
                int64_t start = wall_ns();
                if (exchange(fd, request, 10.0, &body) && body.find(expected) != std::string::npos) {
                    done.push_back({start, wall_ns()});
                    continue;
                }
                failed++;
                // Body is filled only by a complete reply, so this keeps the first one without the
                // expected text; timeouts and resets leave it empty.
                if (bad.empty()) bad = body;
                close(fd);
                // Makes the next pass connect anew; on the old connection, a late reply could be
                // taken for the answer to the next request.
                fd = -1;
            }
            if (fd >= 0) close(fd);
            // Each thread collects its own records and takes the lock once at its end, so the
            // clients do not hold each other up while measuring. The merged list is therefore
            // grouped by thread, not sorted by time.
            std::lock_guard<std::mutex> hold(merge);
            run.done.insert(run.done.end(), done.begin(), done.end());
            run.failed += failed;
            if (run.bad_reply.empty()) run.bad_reply = bad;
        });
    for (auto& t : threads) t.join();
    return run;
}

std::string http_exchange(int port, const std::string& request, double timeout, bool& ok) {
    std::string body;
    int fd = connect_to(port);
    ok = fd >= 0 && exchange(fd, request, timeout, &body);
    if (fd >= 0) close(fd);
    return ok ? body : "";
}
