/*
 * Starts, watches and ends child processes and reads their figures from /proc. procs_init() comes
 * first, so that the signal handler is in place and orphaned descendants are handed to this
 * process. spawn() forks a program and enters its pid in a fixed table; stop(), stop_all() and the
 * signal handler work from pids in that table. A child can be reaped only once, so alive() saves
 * the exit code it collects and wait_exit() looks it up there. The /proc readers return -1, NAN or
 * an empty result when the process or file is gone.
 */
#include "procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// Registered pids; read by the signal handler, so a plain array.
constexpr int max_tracked = 64;
// 0 marks a free slot, which track() may reuse.
volatile pid_t tracked[max_tracked];

// Exit codes of our children reaped by alive() before anyone asked.
std::map<pid_t, int> reaped;

// A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void untrack(pid_t pid) {
    for (int i = 0; i < max_tracked; i++)
        if (tracked[i] == pid) tracked[i] = 0;
}

void nap_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Signal handler: stop everything by pid (async-signal-safe calls only).
void on_signal(int sig) {
    for (int i = max_tracked - 1; i >= 0; i--)
        if (tracked[i] > 0) kill(tracked[i], SIGTERM);
    // Up to 200 rounds of 10 ms, so about 2 s of grace before SIGKILL. Reaping comes first in each
    // round because kill(pid, 0) still succeeds on a zombie.
    for (int round = 0; round < 200; round++) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool any = false;
        for (int i = 0; i < max_tracked; i++)
            if (tracked[i] > 0 && kill(tracked[i], 0) == 0) any = true;
        if (!any) break;
        nap_ms(10);
    }
    for (int i = 0; i < max_tracked; i++)
        if (tracked[i] > 0) kill(tracked[i], SIGKILL);
    _exit(128 + sig);
}

// What a /proc file holds, or "" when it is gone. (Plain read(): a stream
// would throw when a process vanishes between open and read.)
std::string read_proc_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fd);
    return text;
}

std::string read_proc(pid_t pid, const char* file) {
    return read_proc_file("/proc/" + std::to_string(pid) + "/" + file);
}

// The fields of /proc/PID/stat after the command name: [0] is the state.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string text = read_proc(pid, "stat");
    std::vector<std::string> fields;
    // The command name may itself hold spaces and parentheses, so the split starts after the last
    // ')'.
    size_t paren = text.rfind(')');
    if (paren == text.npos) return fields;
    std::istringstream rest(text.substr(paren + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

}  // namespace

void procs_init() {
    // Descendants whose parent dies are reparented here instead of to init, so waitpid() can
    // collect them too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV}) sigaction(sig, &sa, nullptr);
}

void track(pid_t pid) {
    for (int i = 0; i < max_tracked; i++)
        if (tracked[i] == 0) {
            tracked[i] = pid;
            return;
        }
}

pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
        // stdout_fd has already been copied to 1, so the child keeps only 0, 1 and 2.
        close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        // A blocked signal mask survives exec, so it is cleared to let SIGTERM reach the new
        // program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid > 0) track(pid);
    return pid;
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        reaped[pid] = exit_code_of(status);
        untrack(pid);
        return false;
    }
    if (r == 0) return true;
    // waitpid() failed, so the pid is not a child left to reap; /proc decides, and a zombie counts
    // as ended.
    std::vector<std::string> f = stat_fields(pid);
    return !f.empty() && f[0] != "Z";
}

// Returns -1 on timeout, and 0 when the process ended but its exit code was never collected by
// alive().
int wait_exit(pid_t pid, double timeout) {
    for (int waited = 0; alive(pid); waited += 5) {
        if (waited >= timeout * 1000) return -1;
        nap_ms(5);
    }
    auto it = reaped.find(pid);
    return it == reaped.end() ? 0 : it->second;
}

// True means it was already gone or ended within the timeout after SIGTERM; false means SIGKILL
// was sent.
bool stop(pid_t pid, double timeout) {
    if (!alive(pid)) {
        untrack(pid);
        return true;
    }
    kill(pid, SIGTERM);
    bool ended = wait_exit(pid, timeout) >= 0;
    if (!ended) {
        kill(pid, SIGKILL);
        wait_exit(pid, 2.0);
    }
    untrack(pid);
    return ended;
}

void stop_all() {
    for (int i = max_tracked - 1; i >= 0; i--)
        if (tracked[i] > 0) stop(tracked[i]);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

long cpu_ticks(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13) return -1;
    // User plus system time, in clock ticks: fields 14 and 15 of stat, which are [11] and [12]
    // here because [0] is field 3.
    return std::stol(f[11]) + std::stol(f[12]);
}

long minor_faults(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    return f.size() < 8 ? -1 : std::stol(f[7]);
}

pid_t parent_of(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    return f.size() < 2 ? -1 : std::stoi(f[1]);
}

// The colon in the comparison keeps a name from matching a longer one; stol() skips the padding
// and stops before a unit, so "VmRSS:  1234 kB" gives 1234.
long status_field(pid_t pid, const std::string& name) {
    std::istringstream in(read_proc(pid, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}

int fd_count(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

void sleep_s(double seconds) {
    // 2.5 becomes 2 s and 500,000,000 ns. An interrupted nanosleep() writes the time left back
    // into ts, so the loop sleeps only the remainder.
    timespec ts{time_t(seconds), long((seconds - time_t(seconds)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

double load_average() {
    const std::string text = read_proc_file("/proc/loadavg");
    // stod() stops at the first space, which leaves the one-minute average.
    return text.empty() ? NAN : std::stod(text);
}
