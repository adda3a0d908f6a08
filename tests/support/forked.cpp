#include "support/forked.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "support/process.h"
#include "support/pty.h"

namespace t {

Forked::Forked(Forked&& o) noexcept { *this = std::move(o); }

Forked& Forked::operator=(Forked&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(out, o.out);
    std::swap(err, o.err);
    std::swap(out_slave, o.out_slave);
    std::swap(err_slave, o.err_slave);
    std::swap(out_text, o.out_text);
    std::swap(err_text, o.err_text);
    std::swap(status, o.status);
    std::swap(ended_at, o.ended_at);
    return *this;
}

Forked::~Forked() {
    if (pid > 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    for (int fd : {out, err, out_slave, err_slave})
        if (fd >= 0) close(fd);
}

// One stream of the child: ends[0] is what the test reads, ends[1] what
// the child writes to (a raw pty passes bytes unchanged).
static void open_stream(Stream kind, int ends[2]) {
    if (kind == Stream::pipe) {
        if (pipe2(ends, O_CLOEXEC) != 0) abort();
        return;
    }
    Pty p = open_pty(true);
    if (p.master < 0) abort();
    ends[0] = p.master;
    ends[1] = p.slave;
    p.master = p.slave = -1;  // now owned by the Forked
}

Forked fork_fn(const std::function<int()>& body, Stream out, Stream err) {
    int o[2], e[2];
    open_stream(out, o);
    open_stream(err, e);
    fflush(nullptr);  // nothing buffered by the test is written twice
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        dup2(o[1], STDOUT_FILENO);
        dup2(e[1], STDERR_FILENO);
        for (int fd : {o[0], o[1], e[0], e[1]}) close(fd);
        int rc = body();
        fflush(nullptr);
        _exit(rc);
    }
    Forked f;
    f.pid = pid;
    f.out = o[0];
    f.err = e[0];
    // A pty's slave stays open here until the end, so that the master never
    // sees a hang-up that might drop bytes still in transit.
    if (out == Stream::tty) f.out_slave = o[1]; else close(o[1]);
    if (err == Stream::tty) f.err_slave = e[1]; else close(e[1]);
    return f;
}

// Reads what is there on the open streams within wait_ms; false when
// nothing came (or every stream has ended).
static bool read_round(Forked& f, int wait_ms) {
    pollfd p[2] = {{f.out, POLLIN, 0}, {f.err, POLLIN, 0}};
    int r = poll(p, 2, wait_ms);
    if (r <= 0) return false;
    bool got = false;
    std::string* texts[2] = {&f.out_text, &f.err_text};
    int* fds[2] = {&f.out, &f.err};
    for (int i = 0; i < 2; i++) {
        if (*fds[i] < 0 || p[i].revents == 0) continue;
        char buf[8192];
        ssize_t n = read(*fds[i], buf, sizeof buf);
        if (n > 0) {
            texts[i]->append(buf, static_cast<size_t>(n));
            got = true;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(*fds[i]);
            *fds[i] = -1;  // poll skips negative descriptors
        }
    }
    return got;
}

// Reaps the child if it has ended; true when it has.
static bool reaped(Forked& f) {
    int st;
    if (f.status == -1 && waitpid(f.pid, &st, WNOHANG) == f.pid) {
        f.status = st;
        f.ended_at = now();
    }
    return f.status != -1;
}

bool collect(Forked& f, double timeout) {
    double end = now() + timeout;
    while (now() < end) {
        bool pipe_open = (f.out >= 0 && f.out_slave < 0) || (f.err >= 0 && f.err_slave < 0);
        bool done = reaped(f) && !pipe_open;
        // once only ttys are left, 100 ms without a byte means drained
        if (!read_round(f, done ? 100 : 20) && done) return true;
    }
    if (f.status == -1) {
        kill(f.pid, SIGKILL);
        waitpid(f.pid, &f.status, 0);
    }
    return false;
}

bool read_until(Forked& f, const std::function<bool()>& pred, double timeout) {
    double end = now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (reaped(f) || now() >= end) return pred();
        read_round(f, 10);
    }
}

Forked run_fn(const std::function<int()>& body, Stream out, Stream err, double timeout) {
    Forked f = fork_fn(body, out, err);
    collect(f, timeout);
    return f;
}

std::string describe_status(int status) {
    if (status == -1) return "running";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace t
