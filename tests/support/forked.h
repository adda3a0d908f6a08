// Test support: a piece of the daemon's code run in a fork of the test.
//
// fork_fn() runs body in a child process whose standard output and error
// are each a pipe or a raw pseudo-terminal (so bytes arrive as written) and
// returns at once; collect() gathers both streams until the child has ended
// and they are drained. Unlike spawn_fn() (process.h) the child keeps the
// test's other descriptors and state: it is the code under test that runs
// there, with its output captured byte for byte. The child flushes stdio
// and leaves with _exit(body's result) when body returns; code that ends
// the process itself (exit, abort, a signal) shows in the status. A Forked
// kills (SIGKILL) and reaps its child by pid if it is still there, so a
// failing assertion leaves no process behind. Every wait is bounded.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

namespace t {

enum class Stream { pipe, tty };

struct Forked {
    pid_t pid = -1;
    int out = -1, err = -1;          // read ends: pipe or pty master
    int out_slave = -1, err_slave = -1;  // kept open until collected (tty only)
    std::string out_text, err_text;  // what collect() gathered
    int status = -1;                 // raw wait status once reaped
    double ended_at = 0;             // now() when it was found ended
    Forked() = default;
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;
    Forked(Forked&& o) noexcept;
    Forked& operator=(Forked&& o) noexcept;
    ~Forked();
};

Forked fork_fn(const std::function<int()>& body, Stream out = Stream::pipe, Stream err = Stream::pipe);

// Reads both streams until the child has been reaped and they are drained
// (a pipe to its end, which waits for grandchildren holding it too; a tty
// until it is quiet). Past timeout seconds the child is killed and false is
// returned.
bool collect(Forked& f, double timeout);

// Reads both streams while the child runs, until pred() holds (true), the
// child has ended or timeout passes (pred()'s last answer then).
bool read_until(Forked& f, const std::function<bool()>& pred, double timeout);

// fork_fn + collect.
Forked run_fn(const std::function<int()>& body, Stream out = Stream::pipe, Stream err = Stream::pipe,
              double timeout = 20.0);

// "exit N", "signal N" or "running": the raw status for a failure message.
std::string describe_status(int status);

}  // namespace t
