/*
 * Brings up the simulator, the daemon and the reference servers, and calls each one up only after
 * it has shown a sign of life: a printed line, an accepted connection or the expected reply. The
 * daemon detaches, so its processes are found afterwards, the worker from the log and the
 * supervisor as the worker's parent. Pids go to spawn() or track(), so that stop_all() can end
 * what the functions here leave running. A failed start stops what it had started and fills in the
 * error text.
 */
#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "clock.h"
#include "load.h"
#include "procs.h"

namespace {

// Reads one line from fd within timeout seconds.
std::string read_line(int fd, double timeout) {
    std::string line;
    const int64_t deadline = wall_ns() + int64_t(timeout * 1e9);
    char c;
    while (wall_ns() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 10 ms so that the deadline is checked even when nothing arrives. On a
        // timeout the caller gets the part of the line read so far.
        if (poll(&p, 1, 10) <= 0) continue;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// True when a blocking connect to 127.0.0.1:port succeeds right now (its
// time in accepted_ns); the connection is then used for one status request so
// the daemon sees a well-formed client.
bool port_accepts(int port, int64_t& accepted_ns) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Taken before the status exchange, so that the start-up time does not include the daemon's
    // reply.
    accepted_ns = wall_ns();
    if (ok) {
        send(fd, "status\n", 7, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        // Drains the reply until the server closes or stays silent for 2 s.
        while (poll(&p, 1, 2000) > 0 && read(fd, buf, sizeof buf) > 0) {
        }
    }
    close(fd);
    return ok;
}

// The pid in the log's latest "create child with PID n" entry, or -1.
pid_t latest_child(const std::string& log) {
    std::ifstream in(log);
    const std::string key = "create child with PID ";
    pid_t pid = -1;
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(key);
        // Later matches overwrite earlier ones, so after a restart the newest worker wins.
        if (at != line.npos) pid = std::atoi(line.c_str() + at + key.size());
    }
    return pid;
}

// Binding to INADDR_ANY without SO_REUSEADDR also turns down a port that is in use on just one
// local address or still has connections in TIME_WAIT.
bool can_bind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

// The starting point depends on the pid, so that benchmarks running side by side tend to try
// different ports: pid 5000 starts at 20000 + 1000 * 3 = 23000. Later calls go on from the last
// port tried and wrap at 32000. Returns -1 after 1000 ports in use.
int free_port() {
    // Below the kernel's ephemeral range, so no client connection holds it.
    static int next = 20000 + getpid() % 4000 * 3;
    for (int tries = 0; tries < 1000; tries++) {
        int port = next++;
        if (next >= 32000) next = 20000;
        if (can_bind(port)) return port;
    }
    return -1;
}

bool start_sim(const std::string& bin, const std::string& dir, Sim& sim, std::string& error) {
    sim.link = dir + "/controller";
    sim.record = dir + "/sim.log";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    sim.pid = spawn({bin, "--link=" + sim.link, "--log=" + sim.record}, out[1]);
    // With our copy of the write end closed, a simulator that exits early gives end of file at
    // once; otherwise read_line would wait its full 5 s.
    close(out[1]);
    std::string slave = read_line(out[0], 5.0);
    close(out[0]);
    if (sim.pid < 0 || slave.empty() || access(sim.link.c_str(), F_OK) != 0) {
        error = "simulator " + bin + " did not report its pseudo-terminal";
        stop(sim.pid);
        return false;
    }
    return true;
}

bool start_daemon(const std::string& bin, const std::string& device, int port, const std::string& log,
                  Daemon& d, std::string& error, const std::vector<std::string>& env) {
    d = Daemon{};
    d.port = port;
    d.log = log;
    // Read before the fork, so startup_ms covers fork, exec and the daemon's own set-up.
    const int64_t t0 = wall_ns();
    pid_t started = spawn({bin, "-d", device, "-p", std::to_string(port), "-l", log}, -1, env);
    const int64_t deadline = t0 + 5'000'000'000;
    bool up = false;
    int64_t accepted_ns = 0;
    while (!(up = port_accepts(port, accepted_ns)) && wall_ns() < deadline) usleep(100);
    d.startup_ms = ns_to_ms(accepted_ns - t0);
    // In service mode the started process ends once the daemon is detached. Its exit code is
    // checked below; -1 means that it was still running after 5 s.
    int code = wait_exit(started, 5.0);
    d.worker = latest_child(log);
    // Works only while the worker lives, since the parent is read from the running process.
    d.supervisor = d.worker > 0 ? parent_of(d.worker) : -1;
    // Tracked worker first: stop_all() goes newest first, and a worker
    // stopped before its supervisor would only be replaced by a new one.
    if (d.worker > 0) track(d.worker);
    if (d.supervisor > 0) track(d.supervisor);
    if (code != 0 || !up || d.supervisor <= 0) {
        error = "shutterd did not come up: started process exit " + std::to_string(code) +
                (up ? "" : ", port " + std::to_string(port) + " never accepted") +
                (d.worker > 0 ? "" : ", no \"create child with PID\" in " + log);
        stop_daemon(d);
        if (started > 0) stop(started);
        return false;
    }
    return true;
}

// Resets both pids, so a second call, or a call after a failed start, does nothing.
void stop_daemon(Daemon& d) {
    if (d.supervisor > 0) stop(d.supervisor, 5.0);
    if (d.worker > 0) stop(d.worker, 3.0);  // normally gone already (SIGTERM from the kernel)
    d.supervisor = d.worker = -1;
}

// On false, d keeps its previous worker. A worker is registered only when its pid has changed, so
// repeated calls add no duplicates.
bool refresh_worker(Daemon& d) {
    pid_t worker = latest_child(d.log);
    if (worker <= 0 || !alive(worker)) return false;
    if (worker != d.worker) track(worker);
    d.worker = worker;
    return true;
}

namespace {

// Starts argv and waits (5 s) until port answers a plain status request with
// the plain reply.
bool start_answering(const std::vector<std::string>& argv, const std::vector<std::string>& env, int port,
                     const std::string& plain_reply, pid_t& pid, std::string& error) {
    pid = spawn(argv, -1, env);
    // Ends early when the server exits. The 500 rounds sleep 10 ms each, 5 s in total, and the
    // time spent in requests comes on top.
    for (int i = 0; i < 500 && alive(pid); i++) {
        bool ok;
        // Comparing the whole reply makes sure that the answer comes from a server given these
        // replies. The request stands left of && because it sets ok.
        if (request_once(port, "status\n", 1.0, ok) == plain_reply && ok) return true;
        usleep(10000);
    }
    error = argv[0] + " did not answer on port " + std::to_string(port);
    stop(pid);
    pid = -1;
    return false;
}

}  // namespace

bool start_ceiling(const std::string& bin, int port, const Replies& replies, int threads, pid_t& pid,
                   std::string& error) {
    return start_answering({bin, std::to_string(port), replies.plain, replies.http, std::to_string(threads)}, {},
                           port, replies.plain, pid, error);
}

bool start_bound(const std::string& bin, const std::string& dir, const Replies& replies, bool linger,
                 const std::vector<std::string>& env, Bound& bound, std::string& error) {
    bound.port = free_port();
    // The port in the name keeps the logs and hold files of several bound servers in one directory
    // apart.
    const std::string name = dir + "/bound-" + std::to_string(bound.port);
    bound.holds = name + ".holds";
    std::vector<std::string> argv = {bin, std::to_string(bound.port), replies.plain, replies.http, name + ".log",
                                     bound.holds};
    // Goes in right after the program path, ahead of the positional arguments, whose order stays
    // as it is.
    if (linger) argv.insert(argv.begin() + 1, "--linger");
    return start_answering(argv, env, bound.port, replies.plain, bound.pid, error);
}
