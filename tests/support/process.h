// Test support: child processes, pipes, files and bounded waits.
//
// Every process a test starts goes through spawn(); the returned Child owns
// the process and its pipe ends, and its destructor kills (SIGKILL) and reaps
// the process by pid if the test has not already done so, so a failing
// assertion never leaves a daemon behind. All waits are bounded by a timeout
// given in seconds; nothing here blocks without one.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace t {

struct SpawnOptions {
    bool pipe_stdin = false;     // child's stdin is a pipe (Child::in)
    bool pipe_stdout = true;     // child's stdout is a pipe (Child::out)
    bool pipe_stderr = true;     // child's stderr is a pipe (Child::err)
    int stdin_fd = -1;           // else: this descriptor (e.g. a pty slave); -1: /dev/null
    int stdout_fd = -1;          // else: this descriptor; -1: /dev/null
    int stderr_fd = -1;
    bool new_session = false;    // setsid(), and stdin_fd becomes the controlling tty
    uid_t uid = 0;               // nonzero: drop to this uid/gid before exec
    gid_t gid = 0;               // (only root can; see unprivileged_uid())
    std::vector<std::string> env;  // extra NAME=VALUE entries
};

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    int status = -1;             // raw wait status once reaped
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();
};

// Root passes TIOCEXCL and every permission check, so a child that must
// meet them runs as another user when the tests run as root: as_root
// (nobody by default). Run by an ordinary user, the tests are unprivileged
// already and the result is 0, which SpawnOptions and SimStart read as
// "stay the tests' own user".
constexpr uid_t NOBODY = 65534;
uid_t unprivileged_uid(uid_t as_root = NOBODY);
// The program bin as uid/gid may run it: bin itself when that user can
// reach and execute it (uid 0: the tests' own user), otherwise a copy
// placed in dir.
std::string runnable_by(const std::string& bin, uid_t uid, gid_t gid, const std::string& dir);

// Starts argv[0] (a path) with these arguments. In a cross build whose
// tests run under an emulator (SHUTTERD_TEST_EMULATOR, the build's
// qemu-user command, its words split at '|'), a program of the build's own architecture is started
// through that emulator, so the child's pid is the emulated program's.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opt = {});
// The command that runs argv here: argv itself, or, for a program of an
// emulated build's architecture, the emulator's command before it, with
// any LD_PRELOAD entry of env moved from env to the emulator's -E (the
// emulated program's environment alone), after the emulator's own.
std::vector<std::string> emulated(const std::vector<std::string>& argv, std::vector<std::string>& env);
// True in a build whose tests run under an emulator: the few tests of what
// qemu-user does not carry out (see README: tested on ARM) skip there.
// False where SHUTTERD_TEST_NATIVE is set: the same build's tests run on a
// kernel of their own architecture (the ARM guests, tests/guest/), where
// the programs are started as they are, with no emulator and no preload.
bool under_emulator();
// Like spawn, but the child runs body (in a fork of the test, set up the same
// way: descriptors above 2 closed, user dropped) and exits with its result.
Child spawn_fn(const std::function<int()>& body, const SpawnOptions& opt = {});

// A program run to its end: what it wrote, how it ended, how long it took.
struct Ran {
    std::string out, err;
    int code = -1;       // exit_code(); -1: still running at the timeout (then killed)
    double seconds = 0;  // from the start until it was seen ended
};
// Spawns argv with its standard output and error on pipes (unless opt
// gives them elsewhere) and reads them until it has ended, for up to
// timeout seconds.
Ran run(const std::vector<std::string>& argv, SpawnOptions opt = {}, double timeout = 20.0);

// Waits up to timeout seconds (stretched by time_factor()) for the child
// to end; true when it ended
// (c.status then holds the raw wait status).
bool wait_exit(Child& c, double timeout);
// Exit code of an ended child: WEXITSTATUS, or 128+signal, or -1 if not ended.
int exit_code(const Child& c);
// Sends sig, then waits up to timeout; SIGKILL and reap if it is still there.
void stop(Child& c, int sig = 15, double timeout = 5.0);

// True while a process with that pid exists (and is not a zombie).
bool alive(pid_t pid);

// Reads what fd delivers until it closes or timeout passes.
std::string read_all(int fd, double timeout);
// Reads into acc until acc contains needle or timeout (stretched by
// time_factor()) passes; true if found.
bool read_until(int fd, std::string& acc, const std::string& needle, double timeout);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// Fresh empty directory under /tmp, removed by remove_tree().
std::string make_temp_dir();
void remove_tree(const std::string& dir);

// A fresh temporary directory (world-writable), removed with all it holds
// when the TempDir goes out of scope.
struct TempDir {
    std::string path = make_temp_dir();
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { remove_tree(path); }
};

// How much slower than a plain build on an idle machine this run may be:
// SHUTTERD_TEST_TIME_FACTOR (a number of at least 1; default 1), set for
// a run under emulation (qemu-user), a sanitizer or on few busy cores.
// Bounded waits for something expected (wait_for, read_until, the rig's
// starts) stretch by it; a timing assertion widens its allowance for
// lateness with slack(), never the design figure it checks against, and a
// lower bound (nothing may come before X) stays as it is.
double time_factor();
// seconds * time_factor(): an allowance for lateness.
double slack(double seconds);

// Polls pred every 10 ms until it is true or timeout (stretched by
// time_factor()) passes.
bool wait_for(const std::function<bool()>& pred, double timeout);
double now();  // gettimeofday in seconds, like the simulator's record

// Counts non-overlapping occurrences of needle in hay.
int count(const std::string& hay, const std::string& needle);

}  // namespace t
