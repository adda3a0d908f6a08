#include "support/measure.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace t {

// ---- answers ----

bool is_status_answer(const std::string& reply, bool in_http) {
    // The empty state counts too: a plain reply may be empty, while an HTTP one must still be what
    // http() makes of an empty body.
    for (const char* state : {"", "opened\n", "closed\n", "intermediate\n"})
        if (reply == (in_http ? http(state) : std::string(state))) return true;
    return false;
}

Reply ask(int port, const std::string& request, double timeout, bool shut_write) {
    Reply r;
    double start = t::now(), end = start + t::slack(timeout);
    int s = t::connect_tcp(port, timeout);
    if (s < 0) return r;
    r.connected = true;
    if (!request.empty() && send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) r.reset = true;
    r.spoke = t::now() - start;
    if (shut_write) shutdown(s, SHUT_WR);
    while (!r.reset) {
        double left = end - t::now();
        if (left <= 0) {  // what has come by now still counts
            char buf[4096];
            ssize_t n;
            while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) r.data.append(buf, static_cast<size_t>(n));
            if (n == 0) break;
            if (errno == ECONNRESET) r.reset = true;
            else r.timed_out = true;
            break;
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            r.data.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            r.reset = true;
        }
    }
    close(s);
    r.seconds = t::now() - start;
    return r;
}

// ---- processes ----

static std::vector<std::string> stat_fields(pid_t pid) {  // the fields after "(comm)"
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::vector<std::string> fields;
    // The command name may itself hold spaces and parentheses, so only the last ')' ends it. For a
    // process that is gone the line is empty and no fields are returned.
    size_t rp = line.rfind(')');
    if (rp == std::string::npos) return fields;
    std::istringstream rest(line.substr(rp + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

double cpu_seconds(pid_t pid) {
    auto f = stat_fields(pid);  // f[0] is field 3 (state): utime is 14, stime 15
    if (f.size() < 13) return -1;
    // Both values are clock ticks: at 100 ticks a second, 250 + 50 make 3 s.
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long write_calls(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; f >> key;) {
        long value;
        f >> value;
        if (key == "syscw:") return value;
    }
    return -1;
}

int open_fds(pid_t pid, int* highest) {
    int n = 0, top = -1;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') {
                n++;
                top = std::max(top, atoi(e->d_name));
            }
        closedir(dir);
    }
    if (highest) *highest = top;
    return n;
}

// Divides by the time that really passed, as the sleep may overrun. A process with several busy
// threads can exceed 1. It must live throughout, or the -1 of cpu_seconds() enters the sum.
double cpu_share(pid_t pid, double seconds) {
    double cpu0 = cpu_seconds(pid), t0 = t::now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    return (cpu_seconds(pid) - cpu0) / (t::now() - t0);
}

bool raise_nofile(rlim_t n) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= n) return true;
    r.rlim_cur = n;
    if (r.rlim_max < n) r.rlim_max = n;  // allowed for root
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

double load_seconds(double dflt) {
    const char* soak = getenv("SHUTTERD_SOAK_SECONDS");
    // atof() gives 0 for text that is no number, so an unset, unreadable, zero or negative setting
    // falls back to dflt.
    double s = soak ? atof(soak) : 0;
    return s > 0 ? s : dflt;
}

// ---- many clients ----

namespace {

enum Kind { open_req, close_req, status_req, other_req };
struct MixEntry {
    std::string request;
    bool http;
    Kind kind;
};
const MixEntry MIX[] = {
    {"open\n", false, open_req},
    {"GET /close HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, close_req},
    {"status\n", false, status_req},
    {"POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, status_req},
    {"\x01\x02junk\xff\n", false, other_req},
    {"GET / HTTP/1.1\r\n\r\n", true, other_req},
    {"GET /open HTTP/1.0\r\n\r\n", true, open_req},
    {"close", false, close_req},
};

// The answers a request of the mix may get.
std::vector<std::string> answers(const MixEntry& m) {
    std::vector<std::string> bodies;
    switch (m.kind) {
        case open_req:
        case close_req: bodies = {"OK\n"}; break;
        case status_req: bodies = {"", "opened\n", "closed\n", "intermediate\n"}; break;
        case other_req: bodies = {COMMANDS}; break;
    }
    if (m.http)
        for (auto& b : bodies) b = http(b);
    return bodies;
}

}  // namespace

FloodStats flood(int port, int clients, double seconds, double request_timeout, double pause, long each) {
    FloodStats total;
    std::mutex lock;
    double end = t::now() + seconds;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&, c] {
            FloodStats mine;
            for (size_t k = static_cast<size_t>(c); t::now() < end && (each == 0 || mine.connections + mine.failed < each); k++) {
                const MixEntry& m = MIX[k % std::size(MIX)];
                if (pause > 0 && k != static_cast<size_t>(c)) usleep(static_cast<useconds_t>(pause * 1e6));
                Reply r = ask(port, m.request, request_timeout);
                mine.max_seconds = std::max(mine.max_seconds, r.seconds);
                if (!r.connected || r.timed_out || (r.reset && r.data.empty())) {
                    mine.failed++;
                    continue;
                }
                mine.connections++;
                mine.latest_spoke = std::max(mine.latest_spoke, r.spoke);
                auto right = answers(m);
                auto is = [&](const std::string& a) { return r.data == a; };
                auto starts = [&](const std::string& a) { return a.compare(0, r.data.size(), r.data) == 0; };
                if (r.data.empty() && r.spoke >= SERVICE_REQUEST_WAIT) {
                    mine.late++;
                } else if (r.data.empty()) {
                    mine.closed_silently++;
                } else if (std::any_of(right.begin(), right.end(), is)) {
                    mine.answered++;
                    mine.opens += m.kind == open_req;
                    mine.closes += m.kind == close_req;
                } else if (std::any_of(right.begin(), right.end(), starts)) {
                    mine.cut_short++;
                } else {
                    if (mine.wrong++ == 0) mine.first_wrong = m.request + " -> " + r.data;
                }
            }
            std::lock_guard<std::mutex> g(lock);
            total.connections += mine.connections;
            total.answered += mine.answered;
            total.wrong += mine.wrong;
            total.closed_silently += mine.closed_silently;
            total.cut_short += mine.cut_short;
            total.failed += mine.failed;
            total.late += mine.late;
            total.latest_spoke = std::max(total.latest_spoke, mine.latest_spoke);
            total.opens += mine.opens;
            total.closes += mine.closes;
            total.max_seconds = std::max(total.max_seconds, mine.max_seconds);
            if (total.first_wrong.empty()) total.first_wrong = mine.first_wrong;
        });
    for (auto& th : threads) th.join();
    return total;
}

std::vector<Held> hold_idle(int port, int n, double timeout, const std::function<bool(int)>& accepted) {
    const int BATCH = 25;  // within the listener's backlog of 30
    std::vector<Held> conns;
    double end = t::now() + timeout;
    while (static_cast<int>(conns.size()) < n && t::now() < end) {
        size_t first = conns.size();
        // For n = 60 the batches are 25, 25 and 10; each waits for accepted() before the next, so
        // the backlog can drain.
        size_t batch = std::min(static_cast<size_t>(BATCH), static_cast<size_t>(n) - first);
        for (size_t i = 0; i < batch; i++) {
            int s = t::connect_tcp(port, std::max(end - t::now(), 0.1));
            if (s < 0) return conns;
            Held h;
            h.fd = s;
            h.connected_at = t::now();
            conns.push_back(h);
        }
        int so_far = static_cast<int>(conns.size());
        t::wait_for([&] { return accepted(so_far); }, std::max(end - t::now(), 0.0));
        // The whole batch shares one time, which is also set when the wait ran out before
        // accepted() held.
        for (size_t i = first; i < conns.size(); i++) conns[i].accepted_at = t::now();
    }
    return conns;
}

void wait_closed(std::vector<Held>& conns, double timeout) {
    double end = t::now() + timeout;
    for (;;) {
        // Rebuilt each round so that closed connections drop out. fds[i] and open[i] belong
        // together, and the pointers hold because conns is not resized here.
        std::vector<pollfd> fds;
        std::vector<Held*> open;
        for (auto& c : conns)
            if (c.closed_at == 0) {
                fds.push_back({c.fd, POLLIN, 0});
                open.push_back(&c);
            }
        double left = end - t::now();
        if (fds.empty() || left <= 0) return;
        if (poll(fds.data(), fds.size(), static_cast<int>(left * 1000) + 1) <= 0) continue;
        // Taken before the reads, so that handling many connections does not make the later ones
        // look closed later.
        double seen = t::now();
        for (size_t i = 0; i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            char buf[512];
            ssize_t got = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) open[i]->got.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EAGAIN) open[i]->closed_at = seen;
        }
    }
}

void close_all(std::vector<Held>& conns) {
    for (auto& c : conns)
        if (c.fd >= 0) close(c.fd);
    // Emptying the vector keeps a second call from closing descriptor numbers that may be in use
    // again.
    conns.clear();
}

}  // namespace t
