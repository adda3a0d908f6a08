// The log file: entry format, daily rotation and its failures, the exit
// entry, the time stamps, warnings as entries, and entries of many threads
// and of two processes at once, also while another process holds every
// lock it can on the log's folder, or is killed or stuck in the middle of
// an entry, and with the exit entry beside a rotation in progress. Each
// case runs in a fork of the test:
// the log is the process's own state, and the notices and warnings are
// part of what is checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "diag/console.h"
#include "diag/ctime.h"
#include "diag/dtime.h"
#include "diag/exit.h"
#include "diag/log.h"
#include "diag/log_testing.h"
#include "diag/log_waits.h"
#include "diag/rotation.h"
#include "support/console_bytes.h"
#include "support/forked.h"
#include "support/logfile.h"
#include "support/net.h"
#include "support/process.h"

namespace {

using Messages = std::vector<std::string>;

const std::string prog = program_invocation_short_name;
const time_t DAY = 86400;

std::string notice(const std::string& path) { return "Try to open log file " + path + " in append mode\n"; }
std::string sys_warning(const std::string& msg, int error) {
    return t::warn_notty(t::sys_body(prog, msg, strerror(error)));
}

class Log : public ::testing::Test {
protected:
    std::string dir = t::make_temp_dir();
    std::string path = dir + "/shutterd.log";
    std::string old = path + ".old";
    ~Log() override { t::remove_tree(dir); }

    t::ParsedLog read_log(const std::string& file) {
        t::ParsedLog log = t::parse_log(t::read_file(file));
        EXPECT_EQ(log.error, "") << file;
        return log;
    }
};

// Exit status of a child whose second of the clock changed under it: the
// case is run again, since it depends on the seconds it saw.
const int CLOCK_MOVED = 3;

// Runs body right after the clock's second has changed; CLOCK_MOVED when
// the second changed again before body was done.
int within_one_second(const std::function<void()>& body) {
    time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(1000);
    start = time(nullptr);
    body();
    return time(nullptr) == start ? 0 : CLOCK_MOVED;
}

// Runs a clock-bound child up to three times.
t::Forked run_timed(const std::function<void()>& body) {
    for (int attempt = 1;; attempt++) {
        t::Forked f = t::run_fn([&] {
            initial_setup();
            return within_one_second(body);
        });
        if (t::describe_status(f.status) != "exit " + std::to_string(CLOCK_MOVED) || attempt == 3) return f;
    }
}

TEST_F(Log, EntriesAreAppendedWhole) {
    t::write_file(path, "kept\n");
    const size_t sizes[] = {0, 1, 80, 993, 994, 995, 996, 1100, 5000};
    time_t before = time(nullptr);
    t::Forked f = t::run_fn([&] {
        initial_setup();
        openlogfile(path.c_str());
        putlog("hello %d", 5);
        for (size_t n : sizes) putlog("%s", std::string(n, 'x').c_str());
        return 0;
    });
    time_t after = time(nullptr);
    EXPECT_EQ(t::describe_status(f.status), "exit 0");
    EXPECT_EQ(f.out_text, notice(path));
    EXPECT_EQ(f.err_text, "");
    std::string text = t::read_file(path);
    ASSERT_EQ(text.rfind("kept\n\n\t\t", 0), 0u) << "appended after what was there";
    t::ParsedLog log = t::parse_log(text.substr(5));
    ASSERT_EQ(log.error, "");
    Messages want{"hello 5"};
    for (size_t n : sizes) want.push_back(std::string(n, 'x'));
    EXPECT_EQ(t::messages(log), want);
    for (auto& e : log.entries) {
        bool stamp_in_run = false;
        for (time_t s = before; s <= after; s++) stamp_in_run |= e.stamp == t::ctime_text(s);
        EXPECT_TRUE(stamp_in_run) << e.stamp;
    }
}

TEST_F(Log, RotatesOnlyWhenMoreThanADayOld) {
    struct Case {
        time_t age;
        bool rotates;
    };
    for (const Case c : {Case{DAY, false}, Case{DAY + 1, true}, Case{DAY + 1000, true}}) {
        SCOPED_TRACE(c.age);
        t::remove_tree(dir);
        mkdir(dir.c_str(), 0700);
        t::write_file(old, "an older day\n");
        t::Forked f = run_timed([&] {
            openlogfile(path.c_str());
            putlog("first");
            log_backdate(c.age);
            putlog("second");
        });
        ASSERT_EQ(t::describe_status(f.status), "exit 0");
        EXPECT_EQ(f.err_text, "");
        if (!c.rotates) {
            EXPECT_EQ(f.out_text, notice(path));
            EXPECT_EQ(t::messages(read_log(path)), (Messages{"first", "second"}));
            EXPECT_EQ(t::read_file(old), "an older day\n");
            continue;
        }
        EXPECT_EQ(f.out_text, notice(path) + notice(path));
        EXPECT_EQ(t::messages(read_log(old)), (Messages{"first", "Rotate log"}));
        EXPECT_EQ(t::messages(read_log(path)), (Messages{"second"}));
    }
}

TEST_F(Log, RefusedRenameKeepsTheFile) {
    // a directory with something in it cannot be replaced, not even by root
    mkdir(old.c_str(), 0700);
    t::write_file(old + "/keep", "x");
    t::Forked f = run_timed([&] {
        openlogfile(path.c_str());
        putlog("first");
        log_backdate(DAY + 1);
        putlog("second");
        putlog("third");
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0");
    EXPECT_EQ(f.err_text, sys_warning("rename()", EISDIR));
    EXPECT_EQ(f.out_text, notice(path) + notice(path));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"first", "Rotate log", "second", "third"}));
    EXPECT_EQ(t::read_file(old + "/keep"), "x");
}

// At rotation the path leads nowhere (here: the caller's text changed
// under the log): the file is not the one at the path, so it is not moved
// but followed; that open fails, the open file goes on, and the failure
// warns once.
TEST_F(Log, RefusedReopenKeepsTheOpenFile) {
    std::string gone = dir + "/missing/shutterd.log";
    t::Forked f = run_timed([&] {
        // the log keeps the caller's text, not a copy
        char name[4096];
        snprintf(name, sizeof name, "%s", path.c_str());
        openlogfile(name);
        putlog("first");
        snprintf(name, sizeof name, "%s", gone.c_str());
        log_backdate(DAY + 1);
        putlog("second");
        putlog("third");
        printf("still running, log %s\n", Flog ? "open" : "closed");
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0");
    EXPECT_EQ(f.err_text, sys_warning("Can't open log file", ENOENT));
    EXPECT_EQ(f.out_text, notice(path) + notice(gone) + "still running, log open\n");
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"first", "second", "third"}));
}

// Another process holds flock and record locks on the folder and on every
// file in it (the log, the ".old" file, the log's lock file) when the
// rotation falls due: the rotation goes on without waiting for them.
TEST_F(Log, RotationWaitsOnNoLockThatAnotherProcessHolds) {
    t::write_file(old, "an older day\n");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    char byte = 1;
    t::Forked f = t::fork_fn([&] {
        setpgid(0, 0);  // a process group of its own, as the detached service has
        initial_setup();
        openlogfile(path.c_str());
        putlog("first");
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) return 1;
        log_backdate(DAY + 1);
        double start = t::now();
        putlog("second");
        putlog("third");
        printf("seconds %.6f\n", t::now() - start);
        return 0;
    });
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    t::HeldLocks held = t::hold_locks(dir);
    EXPECT_GE(held.locks, 7) << "flock on the folder, both kinds on the log, its lock file and the .old file";
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    bool ended = t::collect(f, 10.0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    ASSERT_TRUE(ended) << "the rotation waited on another process's lock";
    ASSERT_EQ(t::describe_status(f.status), "exit 0");
    EXPECT_EQ(f.err_text, "");
    size_t at = f.out_text.rfind("seconds ");
    ASSERT_NE(at, std::string::npos) << f.out_text;
    double seconds = atof(f.out_text.c_str() + at + 8);
    printf("[figures] rotation and one more entry under %d locks of another process: %.3f s\n", held.locks, seconds);
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(t::messages(read_log(old)), (Messages{"first", "Rotate log"}));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"second", "third"}));
}

// For a case's fork: opens the log and writes "before", then runs first
// here and second in a fork of this process, which shares the log as a
// worker shares its supervisor's; second starts when first calls go.
// 0 when both ended well.
int two_processes(const std::string& path, const std::function<void(const std::function<void()>& go)>& first,
                  const std::function<void()>& second) {
    initial_setup();
    openlogfile(path.c_str());
    putlog("before");
    int go[2];
    if (pipe(go) != 0) return 1;
    fflush(stdout);
    pid_t other = fork();
    char byte = 1;
    if (other == 0) {
        if (read(go[0], &byte, 1) != 1) _exit(1);
        second();
        fflush(stdout);
        _exit(0);
    }
    bool sent = false;
    first([&] { sent = write(go[1], &byte, 1) == 1; });
    if (!sent) kill(other, SIGKILL);
    int st;
    return sent && waitpid(other, &st, 0) == other && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}

// One process rotates; the other, whose own day is not over, writes its
// next entry to the fresh file, not after the "Rotate log" line.
TEST_F(Log, EveryEntryFollowsTheOtherProcessRotation) {
    t::Forked f = t::run_fn([&] {
        return two_processes(
            path,
            [](const std::function<void()>& go) {
                log_backdate(DAY + 1);
                putlog("A rotates");
                go();
            },
            [] { putlog("B after"); });
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0") << f.err_text;
    EXPECT_EQ(f.err_text, "");
    EXPECT_EQ(f.out_text, notice(path) + notice(path) + notice(path));  // open, rotate, follow
    EXPECT_EQ(t::messages(read_log(old)), (Messages{"before", "Rotate log"}));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"A rotates", "B after"}));
}

// The exit entry of a process whose day is over, from a real SIGTERM:
// it rotates first, with the calls a signal handler may make (so without
// the reopening's notice).
TEST_F(Log, ExitEntryRotatesFirstWhenDue) {
    t::write_file(old, "an older day\n");
    t::Forked f = t::run_fn([&] {
        initial_setup();
        set_signal_dispositions();
        openlogfile(path.c_str());
        putlog("before");
        log_backdate(DAY + 1);
        fflush(stdout);
        kill(getpid(), SIGTERM);
        for (;;) pause();
        return 0;
    });
    EXPECT_EQ(t::describe_status(f.status), "exit 15");
    EXPECT_EQ(f.out_text, notice(path));
    EXPECT_EQ(f.err_text, "");
    EXPECT_EQ(t::messages(read_log(old)), (Messages{"before", "Rotate log"}));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"exit with status 15"}));
}

// A process whose exit sequence interrupted one of its entries (a SIGTERM
// in the middle of a write) holds up no rotation of the other process: the
// exit counts that entry out. Without that, every later rotation waited
// out its full second for an entry that never ends.
TEST_F(Log, EntryCutShortByTheExitHoldsUpNoRotation) {
    t::Forked f = t::run_fn([&] {
        initial_setup();
        openlogfile(path.c_str());
        pid_t child = fork();
        if (child == 0) {
            entry_begin(rotation_generation());  // as an entry that a signal interrupted
            log_exit_entry(15);
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        log_backdate(DAY + 1);
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        putlog("rotates");
        clock_gettime(CLOCK_MONOTONIC, &b);
        printf("%.3f", static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9);
        return 0;
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0");
    std::string took = f.out_text.substr(f.out_text.rfind('\n') + 1);
    printf("[figures] rotation after the other process's exit cut an entry short: %s s\n", took.c_str());
    EXPECT_LT(std::stod(took), 0.5) << "the rotation waited for the cut entry";
    EXPECT_EQ(t::messages(read_log(old)), (Messages{"exit with status 15", "Rotate log"}));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"rotates"}));
}

// A process killed (SIGKILL) in the middle of an entry never counts it
// out. Once its parent has reaped it and said so, as the supervisor does
// for its worker, no rotation waits for it: before, every later rotation
// waited out its bound for an entry that never ends.
TEST_F(Log, EntryOfAKilledProcessHoldsUpNoRotationOnceReaped) {
    t::Forked f = t::run_fn([&] {
        initial_setup();
        openlogfile(path.c_str());
        putlog("before");
        int ready[2];
        if (pipe(ready) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            entry_begin(rotation_generation());  // inside an entry when the kill comes
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            for (;;) pause();
        }
        char byte;
        if (read(ready[0], &byte, 1) != 1 || kill(child, SIGKILL) != 0 || waitpid(child, nullptr, 0) != child) return 1;
        log_process_ended(child);
        log_backdate(DAY + 1);
        double start = t::now();
        putlog("rotates");
        printf("%.3f", t::now() - start);
        return 0;
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0");
    std::string took = f.out_text.substr(f.out_text.rfind('\n') + 1);
    printf("[figures] rotation after a process was killed inside an entry and reaped: %s s\n", took.c_str());
    EXPECT_LT(std::stod(took), ENTRIES_WAIT_MS / 1000.0) << "the rotation waited for the killed process's entry";
    EXPECT_EQ(t::messages(read_log(old)), (Messages{"before", "Rotate log"}));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"rotates"}));
}

// For a case's fork: a child that, like a process of the service stopped
// in the middle of the log, holds the lock file's lock for hold seconds and
// has an entry counted in that never ends; it dies with its parent.
pid_t stuck_writer(const std::string& path, double hold) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        int fd = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        if (hold > 0 && (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)) _exit(1);
        entry_begin(rotation_generation());
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        pause_for(hold);
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &lock);
        for (;;) pause();
    }
    char byte;
    bool up = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return up ? child : -1;
}

// The exit entry comes while another thread of the process is inside its
// rotation's wait (for the lock, which another process of the service
// holds; then for that process's entry): from another thread, after its
// own wait for that thread ran out, or from a signal handler on that
// thread. The process rotates once at most, and the day before is kept:
// two rotations side by side moved the fresh file over it.
TEST_F(Log, ExitEntryBesideARotationInProgressNeverRotatesTwice) {
    for (bool from_handler : {false, true}) {
        SCOPED_TRACE(from_handler ? "signal handler on the rotating thread" : "another thread");
        t::remove_tree(dir);
        mkdir(dir.c_str(), 0700);
        t::Forked f = t::run_fn([&] {
            initial_setup();
            set_signal_dispositions();
            openlogfile(path.c_str());
            putlog("before");
            if (stuck_writer(path, 0.6) < 0) return 1;
            log_backdate(DAY + 1);
            std::atomic<bool> started{false};
            std::thread rotating([&] {
                started = true;
                putlog("the day's first");
            });
            while (!started) pause_for(0.001);
            pause_for(0.2);  // inside the wait for the lock
            if (from_handler)
                pthread_kill(rotating.native_handle(), SIGTERM);  // the handler ends the process
            else
                log_exit_entry(15);
            rotating.join();
            return 15;
        });
        ASSERT_EQ(t::describe_status(f.status), "exit 15") << f.err_text;
        struct stat st;
        bool rotated = stat(old.c_str(), &st) == 0;
        Messages in_old = rotated ? t::messages(read_log(old)) : Messages{};
        Messages in_new = t::messages(read_log(path));
        printf("[figures] exit entry beside a rotation in progress (%s): %s\n",
               from_handler ? "signal handler" : "another thread", rotated ? "rotated once" : "not rotated");
        if (rotated) {
            EXPECT_EQ(in_old, (Messages{"before", "Rotate log"})) << "the day before was lost";
            EXPECT_EQ(in_new, (Messages{"exit with status 15"}));
        } else {
            EXPECT_EQ(in_new, (Messages{"before", "exit with status 15"}));
        }
    }
}

// Two processes due at once while a third, stopped, has an entry counted
// in (and holds the lock file's lock for their first 0.1 s, so both come to
// wait for it): the first to have the lock waits that entry out, its bound;
// the other, still waiting for the lock, waits longer (diag/log_waits.h) and
// so follows that rotation. Had it given up first, it would have rotated as
// well, moving the fresh file over the day before.
TEST_F(Log, RotationThatWaitsOutAStuckEntryIsFollowedNotRepeated) {
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        t::remove_tree(dir);
        mkdir(dir.c_str(), 0700);
        t::Forked f = t::run_fn([&] {
            return two_processes(
                path,
                [&](const std::function<void()>& go) {
                    if (stuck_writer(path, 0.1) < 0) return;
                    log_backdate(DAY + 1);
                    go();
                    putlog("A");
                },
                [] {
                    log_backdate(DAY + 1);
                    putlog("B");
                });
        });
        ASSERT_EQ(t::describe_status(f.status), "exit 0") << f.err_text;
        EXPECT_EQ(t::messages(read_log(old)), (Messages{"before", "Rotate log"}));
        Messages in_new = t::messages(read_log(path));
        std::sort(in_new.begin(), in_new.end());
        EXPECT_EQ(in_new, (Messages{"A", "B"}));
    }
}

// With log_warnings() every warning is an entry too, with the text the
// console shows, less colour, frame and final line feed; the console
// itself shows what it always did.
TEST_F(Log, WarningsBecomeEntries) {
    mkdir(old.c_str(), 0700);  // refuses the rotation's rename
    t::write_file(old + "/keep", "x");
    t::Forked f = t::run_fn([&] {
        initial_setup();
        openlogfile(path.c_str());
        log_warnings();
        WARNX("Point serial device name");
        errno = EACCES;
        WARN("Can't use port %s\n", "/dev/ttyUSB0");
        WARNX("Child %d died\n", 7);
        errno = EADDRINUSE;
        WARN("bind");
        putlog("Can't write command PING");
        WARNX("Can't write command PING");  // repeats the entry just written
        WARNX("Can't write command PING");  // a warning of its own
        putlog("exit with status 9");
        log_backdate(DAY + 1);
        putlog("after the day");
        return errno == 0 ? 0 : 1;
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0") << "errno left set";
    EXPECT_EQ(f.err_text, t::warn_notty("Point serial device name") +
                              t::warn_notty(t::sys_body(prog, "Can't use port /dev/ttyUSB0", strerror(EACCES))) +
                              t::warn_notty("Child 7 died\n") + sys_warning("bind", EADDRINUSE) +
                              t::warn_notty("Can't write command PING") + t::warn_notty("Can't write command PING") +
                              sys_warning("rename()", EISDIR));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{
                                               "Point serial device name",
                                               prog + ": Can't use port /dev/ttyUSB0: " + strerror(EACCES),
                                               "Child 7 died",
                                               prog + ": bind: " + strerror(EADDRINUSE),
                                               "Can't write command PING",
                                               "Can't write command PING",
                                               "exit with status 9",
                                               "Rotate log",
                                               prog + ": rename(): " + strerror(EISDIR),
                                               "after the day",
                                           }));
}

TEST_F(Log, FilesThatCannotBeOpened) {
    struct Case {
        const char* name;
        const char* path;  // null: no name at all
        std::string out, err;
    };
    std::string missing = dir + "/missing/shutterd.log";
    std::string target = dir + "/target", link = dir + "/link", fifo = dir + "/fifo";
    t::write_file(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with a reader opens; one without does not.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Case cases[] = {
        {"no name", nullptr, "", t::warn_notty("Need filename")},
        {"missing directory", missing.c_str(), notice(missing), sys_warning("Can't open log file", ENOENT)},
        {"a directory", dir.c_str(), notice(dir), sys_warning("Can't open log file", EISDIR)},
        {"a symbolic link", link.c_str(), notice(link), sys_warning("Can't open log file", ELOOP)},
        {"a FIFO with a reader", fifo.c_str(), notice(fifo), t::warn_notty("Can't open log file: not a regular file")},
        {"a device", "/dev/null", notice("/dev/null"), t::warn_notty("Can't open log file: not a regular file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::Forked f = t::run_fn([&] {
            initial_setup();
            openlogfile(c.path);
            putlog("dropped");
            log_exit_entry(1);
            printf("log %s", Flog ? "open" : "closed");
            return 0;
        });
        EXPECT_EQ(t::describe_status(f.status), "exit 0");
        EXPECT_EQ(f.out_text, c.out + "log closed");
        EXPECT_EQ(f.err_text, c.err);
    }
    close(reader);
    EXPECT_EQ(t::read_file(target), "precious\n") << "the link was followed";
    struct stat st;
    for (const std::string& beside : {link, fifo, std::string("/dev/null")})
        EXPECT_NE(lstat((beside + ".lock").c_str(), &st), 0) << "a lock file beside " << beside;
}

// No free inode when the rotation opens the fresh file (a small tmpfs: the
// log, its lock file and one more file fill it), then one is freed: the
// moved file takes the entries meanwhile, the failure warns once, and the
// first entry a second later creates the fresh file.
TEST_F(Log, NoFreeInodeAtRotationThenFreedResumes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::string small = dir + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,nr_inodes=4") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    std::string log = small + "/shutterd.log", spare = small + "/spare";
    t::write_file(spare, "");
    t::Forked f = t::run_fn([&] {
        initial_setup();
        openlogfile(log.c_str());  // the log and its lock file take the last inodes
        putlog("first");
        log_backdate(DAY + 1);
        putlog("at the rotation");
        putlog("still no inode");
        unlink(spare.c_str());
        usleep(1100000);  // past the second after which a failed open is tried again
        putlog("an inode came free");
        return 0;
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0");
    EXPECT_EQ(f.err_text, sys_warning("Can't open log file", ENOSPC));
    EXPECT_EQ(t::messages(read_log(log + ".old")), (Messages{"first", "at the rotation", "still no inode"}));
    EXPECT_EQ(t::messages(read_log(log)), (Messages{"an inode came free"}));
}

// The wall clock set back an hour: the open time follows it back, so the
// day's file still ends a day after the step, not a day and an hour.
TEST_F(Log, ClockSetBackMovesTheOpenTimeWithIt) {
    t::Forked f = run_timed([&] {
        openlogfile(path.c_str());
        log_backdate(-3600);  // the open time now lies an hour ahead: the clock went back
        putlog("after the step");
        log_backdate(DAY + 1);
        putlog("a day after the step");
    });
    ASSERT_EQ(t::describe_status(f.status), "exit 0");
    EXPECT_EQ(t::messages(read_log(old)), (Messages{"after the step", "Rotate log"}));
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"a day after the step"}));
}

TEST_F(Log, ExitEntry) {
    for (int status : {-1, 0, 2, 15, 255, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(status);
        unlink(path.c_str());
        t::Forked f = t::run_fn([&] {
            initial_setup();
            openlogfile(path.c_str());
            putlog("before");
            log_exit_entry(status);
            return 0;
        });
        EXPECT_EQ(t::describe_status(f.status), "exit 0");
        EXPECT_EQ(t::messages(read_log(path)), (Messages{"before", "exit with status " + std::to_string(status)}));
    }
}

// The exit entry is the log's last: entries asked for after it are dropped.
TEST_F(Log, NothingFollowsTheExitEntry) {
    t::Forked f = t::run_fn([&] {
        initial_setup();
        openlogfile(path.c_str());
        putlog("before");
        log_exit_entry(3);
        putlog("after");
        return 0;
    });
    EXPECT_EQ(t::describe_status(f.status), "exit 0");
    EXPECT_EQ(t::messages(read_log(path)), (Messages{"before", "exit with status 3"}));
}

// The exit entry carries local time even when it is the first entry.
TEST_F(Log, ExitEntryStampIsLocalTime) {
    for (const char* zone : {"ABC+05:30", "XYZ-14", "UTC0"}) {
        SCOPED_TRACE(zone);
        unlink(path.c_str());
        t::Forked f = t::run_fn([&] {
            setenv("TZ", zone, 1);
            tzset();
            initial_setup();
            openlogfile(path.c_str());
            time_t before = time(nullptr);
            log_exit_entry(7);
            time_t after = time(nullptr);
            fflush(stdout);
            // the stamps the entry may carry, for the test to compare
            for (time_t s = before; s <= after; s++) dprintf(STDERR_FILENO, "%s", t::ctime_text(s).c_str());
            return 0;
        });
        ASSERT_EQ(t::describe_status(f.status), "exit 0");
        t::ParsedLog log = read_log(path);
        ASSERT_EQ(t::messages(log), (Messages{"exit with status 7"}));
        EXPECT_NE(f.err_text.find(log.entries[0].stamp), std::string::npos) << f.err_text;
    }
}

// The Alpaca server's time stamps: exact texts on both sides of
// 2038-01-19 03:14:08 UTC (where a 32-bit clock wraps), in 2040 and 2106,
// then every hour of a span past 2038 against gmtime_r and this build's
// 64-bit time_t.
TEST(LogTime, UtcStampPast2038) {
    const struct {
        long long ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951868799999LL, "2000-02-29T23:59:59.999Z"},
        {2147483647999LL, "2038-01-19T03:14:07.999Z"},
        {2147483648000LL, "2038-01-19T03:14:08.000Z"},
        {2147483670045LL, "2038-01-19T03:14:30.045Z"},
        {2222251200007LL, "2040-06-02T12:00:00.007Z"},
        {4107542400000LL, "2100-03-01T00:00:00.000Z"},
        {4294967296500LL, "2106-02-07T06:28:16.500Z"},
        {253402300799999LL, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        char got[25];
        format_utc_stamp(c.ms, got);
        EXPECT_EQ(std::string(got), c.text) << c.ms;
    }
    static_assert(sizeof(time_t) == 8, "this build's time_t is 64 bits wide");
    for (time_t at = 2147483648LL - 86400; at < 4294967296LL + 86400; at += 3600 * 97 + 1) {
        struct tm utc;
        ASSERT_NE(gmtime_r(&at, &utc), nullptr);
        char want[32], got[25];
        strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S.123Z", &utc);
        format_utc_stamp(static_cast<long long>(at) * 1000 + 123, got);
        ASSERT_EQ(std::string(got), want) << at;
    }
}

TEST(LogTime, FormatCtimeMatchesCtime) {
    const time_t times[] = {
        0, 59, 86399, 4 * 86400 + 3661,     // 1970, a day below 10
        68169600,                           // 1972-02-29, a leap day
        951825600,                          // 2000-02-29 12:00
        1709251199,                         // 2024-02-29 23:59:59
        1000000000, 1234567890,             //
        2147483647, 2147483648LL,           // both sides of 2038-01-19 03:14:08
        4107542400LL,                       // 2100-03-01 (2100 has no leap day)
        4294967296LL, 253402200000LL,       // 2106, 9999
        -1, -86400, -31536000, -2147483648LL,  // before 1970
    };
    const char* zones[] = {"UTC0", "ABC+05:30", "XYZ-14", "EST5EDT,M3.2.0,M11.1.0"};
    const char* saved = getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        for (time_t tm_t : times) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(tm_t));
            struct tm local;
            ASSERT_NE(localtime_r(&tm_t, &local), nullptr);
            char got[26];
            format_ctime(tm_t + local.tm_gmtoff, got);
            EXPECT_EQ(std::string(got), t::ctime_text(tm_t));
        }
    }
    if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
    tzset();
}

// Entries of many threads at once: each whole, none lost, each thread's
// in order; with the log due for rotation first, it is rotated once.
TEST_F(Log, ManyThreadsAtOnce) {
    const int THREADS = 8, ENTRIES = 1500;
    for (bool due : {false, true}) {
        SCOPED_TRACE(due ? "rotation due" : "no rotation");
        t::remove_tree(dir);
        mkdir(dir.c_str(), 0700);
        t::Forked f = t::run_fn([&] {
            initial_setup();
            openlogfile(path.c_str());
            putlog("before");
            if (due) log_backdate(DAY + 1);
            std::vector<std::thread> threads;
            for (int k = 0; k < THREADS; k++)
                threads.emplace_back([k] {
                    for (int i = 0; i < ENTRIES; i++) {
                        // every 100th entry is longer than the stack buffer
                        std::string pad(i % 100 == 99 ? 1500 : i % 37, '.');
                        putlog("thread %d entry %d %s", k, i, pad.c_str());
                    }
                });
            for (auto& th : threads) th.join();
            return 0;
        }, t::Stream::pipe, t::Stream::pipe, 120);
        ASSERT_EQ(t::describe_status(f.status), "exit 0") << f.err_text;
        EXPECT_EQ(f.err_text, "");
        Messages all = t::messages(read_log(path));
        if (due) {
            EXPECT_EQ(t::messages(read_log(old)), (Messages{"before", "Rotate log"}));
            EXPECT_EQ(f.out_text, notice(path) + notice(path));
        } else {
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.front(), "before");
            all.erase(all.begin());
        }
        ASSERT_EQ(all.size(), static_cast<size_t>(THREADS * ENTRIES));
        std::vector<int> next(THREADS, 0);
        for (auto& m : all) {
            int k = -1, i = -1;
            ASSERT_EQ(sscanf(m.c_str(), "thread %d entry %d", &k, &i), 2) << m;
            ASSERT_TRUE(k >= 0 && k < THREADS) << m;
            EXPECT_EQ(i, next[k]) << m;
            next[k] = i + 1;
            std::string pad(i % 100 == 99 ? 1500 : i % 37, '.');
            EXPECT_EQ(m, "thread " + std::to_string(k) + " entry " + std::to_string(i) + " " + pad);
        }
    }
}

// Two processes on one log (the supervisor and a worker), both due for
// rotation at once: the file is moved once and both go on in the fresh one.
TEST_F(Log, TwoProcessesRotateOnce) {
    const int ENTRIES = 300, RUNS = 10;
    for (int run = 0; run < RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        t::remove_tree(dir);
        mkdir(dir.c_str(), 0700);
        auto entries = [&](const char* me) {
            log_backdate(DAY + 1);
            for (int i = 0; i < ENTRIES; i++) putlog("%s %d", me, i);
            putlog("%s after", me);
        };
        t::Forked f = t::run_fn([&] {
            return two_processes(
                path,
                [&](const std::function<void()>& go) {
                    go();
                    entries("A");
                },
                [&] { entries("B"); });
        });
        ASSERT_EQ(t::describe_status(f.status), "exit 0") << f.err_text;
        EXPECT_EQ(f.err_text, "");
        EXPECT_EQ(f.out_text, notice(path) + notice(path) + notice(path));  // open, rotate, reopen
        Messages in_old = t::messages(read_log(old)), in_new = t::messages(read_log(path));
        EXPECT_EQ(std::count(in_old.begin(), in_old.end(), "Rotate log"), 1);
        EXPECT_EQ(std::count(in_new.begin(), in_new.end(), "Rotate log"), 0);
        ASSERT_FALSE(in_old.empty());
        EXPECT_EQ(in_old.front(), "before");
        for (const char* me : {"A", "B"}) {
            Messages mine;
            for (auto* part : {&in_old, &in_new})
                for (auto& m : *part)
                    if (m.rfind(std::string(me) + " ", 0) == 0) mine.push_back(m);
            Messages want;
            for (int i = 0; i < ENTRIES; i++) want.push_back(std::string(me) + " " + std::to_string(i));
            want.push_back(std::string(me) + " after");
            EXPECT_EQ(mine, want) << me;
            EXPECT_NE(std::find(in_new.begin(), in_new.end(), std::string(me) + " after"), in_new.end()) << me;
        }
        EXPECT_EQ(in_old.size() + in_new.size(), static_cast<size_t>(2 * (ENTRIES + 1) + 2));
    }
}

}  // namespace
