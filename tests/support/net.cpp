#include "support/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>

#include "support/process.h"

namespace t {

int listen_on(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 5) != 0) {
        close(s);
        return -1;
    }
    return s;
}

static bool can_bind(int port) {
    int s = listen_on(port);
    if (s < 0) return false;
    close(s);
    return true;
}

// The ports handed out: below the kernel's range for the local ends of
// outgoing connections (or above it, if too little lies below), so that
// no test's client socket can be holding one.
static std::pair<int, int> service_port_range() {
    int low = 32768, high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low >> high;
    if (low - 10000 >= 2000) return {10000, low - 1};
    return {high + 1, 65535};
}

// Claims port for the life of this process: an abstract local socket named
// after it, which no other process can bind meanwhile and which the kernel
// drops when the process ends.
static bool claim(int port) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "shutterd-test-port-" + std::to_string(port);
    memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0) return true;  // s stays open
    close(s);
    return false;
}

int unique_port() {
    static const auto [low, high] = service_port_range();
    static std::atomic<int> next{low + static_cast<int>(getpid() % ((high - low) / 20)) * 20};
    for (;;) {
        int p = next++;
        if (p > high) {  // wrap around; ports claimed before are skipped
            p = low;
            next = low + 1;
        }
        if (claim(p) && can_bind(p)) return p;
    }
}

// One connection attempt that gives up at end, also when the listener's
// queue is full and the handshake would otherwise be retried for minutes.
static int connect_until(int port, double end) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!up && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        double left = std::max(end - now(), 0.0) + 0.05;
        int err = 0;
        socklen_t len = sizeof err;
        up = poll(&p, 1, static_cast<int>(left * 1000)) == 1 &&
             getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!up) {
        close(s);
        return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    return s;
}

int connect_tcp(int port, double timeout) {
    double end = now() + timeout;
    do {
        int s = connect_until(port, end);
        if (s >= 0) return s;
        usleep(20000);
    } while (now() < end);
    return -1;
}

std::string request(int port, const std::string& data, double timeout) {
    int s = connect_tcp(port, timeout);
    if (s < 0) return "<no connection>";
    if (!data.empty() && send(s, data.data(), data.size(), MSG_NOSIGNAL) < 0) {
        close(s);
        return "<send failed>";
    }
    std::string reply = read_all(s, timeout);
    close(s);
    return reply;
}

bool port_open(int port) {
    int s = connect_tcp(port, 0);
    if (s >= 0) close(s);
    return s >= 0;
}

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// What /proc/PID/stat says of each process: its state, parent and session.
struct ProcStat {
    pid_t pid;
    char state;
    int parent, session;
};

static std::vector<ProcStat> proc_stats() {
    std::vector<ProcStat> all;
    DIR* d = opendir("/proc");
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto rp = line.rfind(')');
        if (rp == std::string::npos) continue;
        ProcStat p{pid, 0, 0, 0};
        int group;
        if (sscanf(line.c_str() + rp + 1, " %c %d %d %d", &p.state, &p.parent, &group, &p.session) == 4)
            all.push_back(p);
    }
    closedir(d);
    return all;
}

std::vector<pid_t> children_of(pid_t ppid) {
    std::vector<pid_t> kids;
    for (const ProcStat& p : proc_stats())
        if (p.parent == ppid) kids.push_back(p.pid);
    return kids;
}

int reap(pid_t pid) {
    int st;
    return waitpid(pid, &st, WNOHANG) == pid ? st : -1;
}

int wait_pid(pid_t pid, double timeout) {
    int st = -1;
    wait_for([&] { return (st = reap(pid)) != -1; }, timeout);
    return st;
}

std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> members;
    for (const ProcStat& p : proc_stats())
        if (p.session == sid && p.state != 'Z' && p.state != 'X') members.push_back(p.pid);
    return members;
}

bool end_session(pid_t sid) {
    if (sid <= 1 || sid == getsid(0)) return false;  // never the tests' own session
    std::vector<pid_t> killed;
    auto gone = [&] {
        for (pid_t p : session_members(sid)) {
            kill(p, SIGKILL);
            killed.push_back(p);
        }
        // those that are ours (a subreaper adopts the orphans) are reaped,
        // and no other child's status is taken
        for (pid_t p : killed) reap(p);
        return session_members(sid).empty();
    };
    return wait_for(gone, 5.0);
}

std::vector<pid_t> new_children(const std::vector<pid_t>& before, pid_t not_this) {
    std::vector<pid_t> fresh;
    for (pid_t p : children_of(getpid()))
        if (p != not_this && std::find(before.begin(), before.end(), p) == before.end()) fresh.push_back(p);
    return fresh;
}

// Ends what a failed start made: the started process, then each process
// it left as ours (the supervisor, a session leader) with its session, and
// any worker orphaned on the way, until no new child remains.
static void end_failed_start(Child& started, const std::vector<pid_t>& before) {
    stop(started, SIGKILL, 2.0);
    wait_for([&] {
        auto left = new_children(before, started.pid);
        for (pid_t p : left) {
            kill(p, SIGKILL);
            end_session(p);
            reap(p);
        }
        return new_children(before, started.pid).empty();
    }, 5.0);
}

bool start_service(Service& s, const std::vector<std::string>& args, double timeout) {
    become_subreaper();
    std::vector<std::string> argv{s.bin};
    argv.insert(argv.end(), args.begin(), args.end());
    auto before = children_of(getpid());
    SpawnOptions opt;
    opt.env = s.env;
    opt.uid = opt.gid = s.uid;
    Child c = spawn(argv, opt);
    s.started_out = read_all(c.out, slack(timeout));  // ends when the detach closes the pipes
    s.started_err = read_all(c.err, 0.2);
    if (!wait_exit(c, timeout)) {
        end_failed_start(c, before);
        return false;
    }
    s.started_status = c.status;
    if (c.status != 0) {  // refused before the detach; whatever it forked goes
        end_failed_start(c, before);
        return false;
    }
    // the detached supervisor is now a child of ours that was not there before
    bool found = wait_for([&] {
        auto fresh = new_children(before, c.pid);
        if (fresh.empty()) return false;
        s.supervisor = fresh.front();
        return true;
    }, timeout);
    if (!found) {
        end_failed_start(c, before);
        s.supervisor = -1;
        return false;
    }
    return true;
}

pid_t worker_of(const Service& s, double timeout) {
    pid_t w = -1;
    wait_for([&] {
        for (pid_t p : children_of(s.supervisor))
            if (alive(p)) {
                w = p;
                return true;
            }
        return false;
    }, timeout);
    return w;
}

int stop_service(Service& s, double timeout) {
    if (s.supervisor <= 0) return -1;
    pid_t sup = s.supervisor;
    kill(sup, SIGTERM);
    int st = wait_pid(sup, timeout);
    if (st != -1) s.supervisor = -1;
    return st;
}

Service::~Service() {
    if (supervisor <= 0) return;
    auto workers = children_of(supervisor);
    kill(supervisor, SIGTERM);
    if (wait_pid(supervisor, 3.0) == -1) {
        kill(supervisor, SIGKILL);
        wait_pid(supervisor, 3.0);
    }
    for (pid_t w : workers) {  // orphaned workers come to us; end them too
        if (wait_pid(w, 2.0) == -1) {
            kill(w, SIGKILL);
            wait_pid(w, 2.0);
        }
    }
    end_session(supervisor);  // a worker started after the list was taken
}

}  // namespace t
