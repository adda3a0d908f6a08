/*
 * Starts child processes with chosen descriptors, user and environment, collects their output and
 * wait status, and adds the file and polling helpers tests need around them. spawn() passes the
 * command through emulated() and hands spawn_fn() an execv as its body; spawn_fn() does the whole
 * setup between fork and that body. A Child's status is -1 until the process is reaped; wait_exit,
 * stop and the destructor test it first, because a reaped pid may already belong to another
 * process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace t {

// The members begin at their -1 defaults, so the swap leaves o empty and its destructor with
// nothing to do.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(in, o.in);
    std::swap(out, o.out);
    std::swap(err, o.err);
    std::swap(status, o.status);
    return *this;
}

Child::~Child() {
    if (pid > 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    for (int fd : {in, out, err})
        if (fd >= 0) close(fd);
}

uid_t unprivileged_uid(uid_t as_root) { return getuid() == 0 ? as_root : 0; }

std::string runnable_by(const std::string& bin, uid_t uid, gid_t gid, const std::string& dir) {
    if (uid == 0) return bin;  // the tests' own user, who built it
    SpawnOptions as_user;
    as_user.pipe_stdout = as_user.pipe_stderr = false;
    as_user.uid = uid;
    as_user.gid = gid;
    // The probe asks as the target user: access() judges by the real uid, which setuid() has
    // changed in the child, and also fails on a directory that user cannot search.
    Child probe = spawn_fn([&] { return access(bin.c_str(), X_OK) == 0 ? 0 : 1; }, as_user);
    if (wait_exit(probe, 5.0) && exit_code(probe) == 0) return bin;
    std::string copy = dir + "/" + std::filesystem::path(bin).filename().string();
    std::filesystem::copy_file(bin, copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    return copy;
}

static void make_pipe(int p[2]) {
    if (pipe2(p, O_CLOEXEC) != 0) abort();
}

Child spawn_fn(const std::function<int()>& body, const SpawnOptions& opt) {
    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    if (opt.pipe_stdin) make_pipe(pin);
    if (opt.pipe_stdout) make_pipe(pout);
    if (opt.pipe_stderr) make_pipe(perr);

    // What the test printed and its stdio still holds (all of it, where
    // standard output is a file) would otherwise be written again by a
    // child that prints and flushes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        if (opt.new_session) setsid();
        int devnull = open("/dev/null", O_RDWR);
        auto pick = [&](bool piped, int pipe_end, int given) {
            return piped ? pipe_end : (given >= 0 ? given : devnull);
        };
        dup2(pick(opt.pipe_stdin, pin[0], opt.stdin_fd), 0);
        dup2(pick(opt.pipe_stdout, pout[1], opt.stdout_fd), 1);
        dup2(pick(opt.pipe_stderr, perr[1], opt.stderr_fd), 2);
        // Only a session leader may take a controlling terminal, so this needs the setsid() above
        // and the terminal already on descriptor 0.
        if (opt.new_session && !opt.pipe_stdin && opt.stdin_fd >= 0) ioctl(0, TIOCSCTTY, 0);
        // Drops the pipe originals as well: a body holding the write end of its own stdin pipe
        // would never see end of file.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
        // Groups go first, then gid, then uid, because after setuid() the process no longer has
        // the privilege to change the others.
        if (opt.uid != 0 && setgroups(0, nullptr) != 0) _exit(126);
        if (opt.gid != 0 && setgid(opt.gid) != 0) _exit(126);
        if (opt.uid != 0 && setuid(opt.uid) != 0) _exit(126);
        // _exit() skips the test's atexit handlers and the stdio flush, so a body that prints
        // through stdio must flush it.
        _exit(body());
    }
    Child c;
    c.pid = pid;
    // The parent must give up the child's ends, or read_all() would never see stdout or stderr
    // close.
    if (opt.pipe_stdin) { close(pin[0]); c.in = pin[1]; }
    if (opt.pipe_stdout) { close(pout[1]); c.out = pout[0]; }
    if (opt.pipe_stderr) { close(perr[1]); c.err = perr[0]; }
    return c;
}

#ifdef SHUTTERD_TEST_EMULATOR
// The e_machine of the ELF file at path; 0 when it is none (a script, or unreadable).
static unsigned elf_machine(const std::string& path) {
    unsigned char h[20] = {};
    std::ifstream f(path, std::ios::binary);
    if (!f.read(reinterpret_cast<char*>(h), sizeof h) || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' ||
        h[3] != 'F')
        return 0;
    return h[5] == 1 ? h[18] | h[19] << 8 : h[18] << 8 | h[19];  // EI_DATA: little or big endian
}
#endif

std::vector<std::string> emulated(const std::vector<std::string>& argv, std::vector<std::string>& env) {
#ifdef SHUTTERD_TEST_EMULATOR
    // Under qemu-user /proc/self/exe is the emulated test program itself.
    static const unsigned own = elf_machine("/proc/self/exe");
    if (!under_emulator() || argv.empty() || elf_machine(argv[0]) != own) return argv;
    std::vector<std::string> full;
    std::stringstream given(SHUTTERD_TEST_EMULATOR);
    for (std::string part; std::getline(given, part, '|');) full.push_back(part);
    // LD_PRELOAD names a library of the emulated program: in the
    // emulator's own environment a dynamically linked qemu would load it.
    // It goes after the emulator's own (-E LD_PRELOAD=...), if any.
    std::erase_if(env, [&](const std::string& e) {
        if (e.rfind("LD_PRELOAD=", 0) != 0) return false;
        // With LD_PRELOAD=/a.so already in full and LD_PRELOAD=/b.so in env, the word becomes
        // LD_PRELOAD=/a.so:/b.so; 11 is the length of "LD_PRELOAD=".
        auto own = std::find_if(full.begin(), full.end(),
                                [](const std::string& w) { return w.rfind("LD_PRELOAD=", 0) == 0; });
        if (own != full.end())
            *own += ":" + e.substr(11);
        else
            full.insert(full.end(), {"-E", e});
        return true;
    });
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
#else
    (void)env;
    return argv;
#endif
}

bool under_emulator() {
#ifdef SHUTTERD_TEST_EMULATOR
    static const bool native = getenv("SHUTTERD_TEST_NATIVE") != nullptr;
    return !native;
#else
    return false;
#endif
}

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opt) {
    SpawnOptions how = opt;
    std::vector<std::string> full = emulated(argv, how.env);
    std::vector<char*> args;
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return spawn_fn([&] {
        execv(args[0], args.data());
        // execv returns only on failure, so a program that cannot be started shows as exit code
        // 127.
        return 127;
    }, how);
}

Ran run(const std::vector<std::string>& argv, SpawnOptions opt, double timeout) {
    double start = now();
    Child c = spawn(argv, opt);
    Ran r;
    if (c.out >= 0) r.out = read_all(c.out, timeout);
    // This read and the wait below each get at least 0.5 s: if stdout took 19.8 of 20 seconds,
    // stderr still has 0.5 rather than 0.2.
    if (c.err >= 0) r.err = read_all(c.err, std::max(start + timeout - now(), 0.5));
    if (wait_exit(c, std::max(start + timeout - now(), 0.5))) r.code = exit_code(c);
    r.seconds = now() - start;
    return r;
}

bool wait_exit(Child& c, double timeout) {
    if (c.status != -1) return true;
    double end = now() + timeout * time_factor();
    do {
        int st;
        pid_t r = waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid) {
            c.status = st;
            return true;
        }
        usleep(5000);
    } while (now() < end);
    return false;
}

int exit_code(const Child& c) {
    if (c.status == -1) return -1;
    if (WIFEXITED(c.status)) return WEXITSTATUS(c.status);
    if (WIFSIGNALED(c.status)) return 128 + WTERMSIG(c.status);
    return -1;
}

void stop(Child& c, int sig, double timeout) {
    // An empty Child has pid -1, and kill(-1, sig) would signal every process this user may
    // signal.
    if (c.pid <= 0 || c.status != -1) return;
    kill(c.pid, sig);
    if (!wait_exit(c, timeout)) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &c.status, 0);
    }
}

bool alive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    // The name in parentheses may itself hold ")" or spaces, so the last one counts: in "42 (a) b)
    // S 1" the state S stands two characters after it.
    auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() &&
           line[close_paren + 2] != 'Z' && line[close_paren + 2] != 'X';
}

// True means go on, even when a signal interrupted the call and nothing was added; false means
// deadline, end of file or error.
static bool read_some(int fd, std::string& acc, double end) {
    double left = end - now();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The added 1 rounds up: 0.0004 s left would truncate to 0 ms and make the callers' loops
    // spin.
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r <= 0) return r < 0 && errno == EINTR;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    acc.append(buf, static_cast<size_t>(n));
    return true;
}

// Returns whatever arrived, also on timeout, which is not stretched here. End of file comes only
// once every holder of the write end, the child's own children included, has closed it.
std::string read_all(int fd, double timeout) {
    std::string acc;
    double end = now() + timeout;
    while (read_some(fd, acc, end)) {}
    return acc;
}

bool read_until(int fd, std::string& acc, const std::string& needle, double timeout) {
    double end = now() + timeout * time_factor();
    // Text left in acc by an earlier call is searched before reading, and bytes read past needle
    // stay there.
    while (acc.find(needle) == std::string::npos)
        if (!read_some(fd, acc, end)) return false;
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string make_temp_dir() {
    char tmpl[] = "/tmp/shutterd-test-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    chmod(tmpl, 0777);  // unprivileged children may write there too
    return tmpl;
}

void remove_tree(const std::string& dir) {
    std::error_code ec;
    // This overload reports filesystem errors without throwing; TempDir's destructor calls it, and
    // an exception leaving that would terminate the test program.
    std::filesystem::remove_all(dir, ec);
}

double time_factor() {
    static const double factor = [] {
        const char* given = getenv("SHUTTERD_TEST_TIME_FACTOR");
        // atof() gives 0 for text that is no number, so "abc" and "0.5" both end as 1, and "3" as
        // 3.
        double f = given ? atof(given) : 1.0;
        return f >= 1.0 ? f : 1.0;
    }();
    return factor;
}

double slack(double seconds) { return seconds * time_factor(); }

bool wait_for(const std::function<bool()>& pred, double timeout) {
    double end = now() + timeout * time_factor();
    for (;;) {
        // Tested before the deadline, so pred runs at least once even with a timeout of 0, and
        // once more after the last sleep.
        if (pred()) return true;
        if (now() >= end) return false;
        usleep(10000);
    }
}

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    // Advancing by needle's length keeps matches apart: "aa" in "aaaa" counts 2. needle must not
    // be empty, as the search would then stay in place.
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size()))
        n++;
    return n;
}

}  // namespace t
