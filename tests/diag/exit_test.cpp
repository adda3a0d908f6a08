// The exit sequence: a terminating signal ends a busy process at once with
// the signal number as status and a whole last log entry; signals() with a
// status; the signals that are ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "diag/console.h"
#include "diag/log.h"
#include "diag/exit.h"
#include "support/forked.h"
#include "support/logfile.h"
#include "support/process.h"

// ThreadSanitizer sleeps 1 s at a process's exit while other threads run
// (to catch races at exit); that pause is its own, not the exit sequence's,
// and would count against the time bound below. Other builds ignore this.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }

namespace {

const int LOGGERS = 4;

// Logs from several threads and warns from the main one, as fast as they
// can, until a signal ends the process.
[[noreturn]] void busy_until_signalled(const std::string& path) {
    initial_setup();
    openlogfile(path.c_str());
    set_signal_dispositions();
    for (int k = 0; k < LOGGERS; k++)
        std::thread([k] {
            for (unsigned i = 0;; i++) putlog("thread %d entry %u", k, i);
        }).detach();
    for (unsigned i = 0;; i++) {
        errno = EAGAIN;
        WARN("main thread warning %u", i);
    }
}

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The part of a child's standard error that holds a sanitizer's report, or
// an empty string when there is none.
std::string sanitizer_report(const std::string& err) {
    size_t at = std::min(err.find("Sanitizer"), err.find("runtime error"));
    return at == std::string::npos ? "" : err.substr(at > 200 ? at - 200 : 0, 4000);
}

TEST(ExitSequence, TerminatingSignalWhileThreadsLog) {
    const int RUNS = 50;
    const double BOUND = 2.0;  // seconds from the signal to the end; generous
    t::TempDir dir;  // goes also when an assertion ends the test
    for (int run = 0; run < RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string path = dir.path + "/run" + std::to_string(run) + ".log";
        t::Forked f = t::fork_fn([&]() -> int { busy_until_signalled(path); });
        // wait until every thread is busy: the log grows and warnings come
        ASSERT_TRUE(t::read_until(f, [&] { return file_size(path) > 8000 + 400 * run && f.err_text.size() > 5000; },
                                  20.0))
            << "the child did not get going: " << t::describe_status(f.status);
        double sent = t::now();
        ASSERT_EQ(kill(f.pid, SIGTERM), 0);
        ASSERT_TRUE(t::collect(f, 20.0)) << "still running 20 s after SIGTERM";
        EXPECT_LT(f.ended_at - sent, BOUND);
        ASSERT_TRUE(WIFEXITED(f.status)) << t::describe_status(f.status);
        EXPECT_EQ(WEXITSTATUS(f.status), 15);
        EXPECT_EQ(sanitizer_report(f.err_text), "");
        t::ParsedLog log = t::parse_log(t::read_file(path));
        EXPECT_EQ(log.error, "");
        ASSERT_FALSE(log.entries.empty());
        EXPECT_EQ(log.entries.back().message, "exit with status 15");
        EXPECT_EQ(t::count(t::read_file(path), "exit with status"), 1);
        if (HasFailure()) break;
        unlink(path.c_str());
    }
}

TEST(ExitSequence, SignalsWithAStatus) {
    t::TempDir dir;
    std::string path = dir.path + "/shutterd.log";
    for (int status : {-1, 0, 9, 2}) {
        SCOPED_TRACE(status);
        unlink(path.c_str());
        t::Forked f = t::run_fn([&]() -> int {
            initial_setup();
            openlogfile(path.c_str());
            set_signal_dispositions();
            putlog("before");
            signals(status);
        });
        EXPECT_EQ(t::describe_status(f.status), "exit " + std::to_string(status & 0xff));
        t::ParsedLog log = t::parse_log(t::read_file(path));
        EXPECT_EQ(log.error, "");
        EXPECT_EQ(t::messages(log), (std::vector<std::string>{"before", "exit with status " + std::to_string(status)}));
    }
}

// SIGHUP and SIGTSTP leave the process running; the terminating signals end
// it with their number.
TEST(ExitSequence, Dispositions) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        t::Forked f = t::fork_fn([&]() -> int {
            set_signal_dispositions();
            if (write(ready[1], "!", 1) != 1) return 1;
            for (;;) pause();
        });
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        for (int ignored : {SIGHUP, SIGTSTP}) ASSERT_EQ(kill(f.pid, ignored), 0);
        usleep(200000);  // a window in which a stop or an end would show
        EXPECT_TRUE(t::alive(f.pid));
        EXPECT_EQ(waitpid(f.pid, nullptr, WNOHANG | WUNTRACED), 0) << "stopped or ended";
        ASSERT_EQ(kill(f.pid, sig), 0);
        ASSERT_TRUE(t::collect(f, 10.0));
        EXPECT_EQ(t::describe_status(f.status), "exit " + std::to_string(sig));
    }
}

}  // namespace
