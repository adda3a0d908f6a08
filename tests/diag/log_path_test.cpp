// The daemon's log against what happens at its path: a FIFO there before
// the start or put there while it runs (the start returns, every request
// is answered, SIGTERM ends both processes within 1 s); a symbolic link
// there (its target is never written); the log deleted (a new file holds
// the entries from a second later); the path replaced by a file the
// service cannot open, then fixed as a log rotator would (the entries
// resume in the new file within 2 s, also from a worker started
// meanwhile).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/logfile.h"
#include "support/measure.h"
#include "support/rig.h"

using namespace t;

namespace {

const std::string CLOSED = "closed\n";

// Status requests for seconds; how many were answered, how many asked, and
// the slowest.
struct Asked {
    int asked = 0, answered = 0;
    double slowest = 0;
};
Asked ask_for(int port, double seconds) {
    Asked a;
    double end = t::now() + seconds;
    while (t::now() < end) {
        Reply r = ask(port, "status", 5.0);
        a.asked++;
        a.answered += r.connected && is_status_answer(r.data, false);
        a.slowest = std::max(a.slowest, r.seconds);
        usleep(50000);
    }
    return a;
}

// How long SIGTERM may take to end both: at once, but for a worker whose
// signal ThreadSanitizer holds until a blocking call (the listener's 1 s
// wait) returns. A log open that blocks would hold them for good.
constexpr double END_LIMIT = SIGNALS_HELD_IN_WAIT ? 2.0 : 1.0;

// SIGTERM to the supervisor: both processes gone within the time, in seconds.
double seconds_to_end(Rig& r) {
    pid_t w = worker(r);
    double t0 = t::now();
    if (SIGNALS_HELD_IN_WAIT) kill(w, SIGTERM);
    t::stop_service(r.svc, 5.0);
    t::wait_for([&] { return !t::alive(w); }, 5.0);
    return t::now() - t0;
}

class LogPath : public DaemonTest {};

TEST_F(LogPath, FifoBeforeTheStartIsRefusedAndNothingWaits) {
    workers_end = true;  // no look into the log at the end: a FIFO there would not answer a read
    rig.log = rig.dir.path + "/shutterd.log";
    ASSERT_EQ(mkfifo(rig.log.c_str(), 0666), 0);
    double t0 = t::now();
    ASSERT_TRUE(start_daemon(rig)) << "the start did not return";
    double started = t::now() - t0;
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    Asked a = ask_for(rig.port, 1.5);
    struct stat st;
    EXPECT_EQ(lstat((rig.log + ".lock").c_str(), &st), -1) << "a lock file beside no regular log";
    double ended = seconds_to_end(rig);
    printf("[figures] FIFO at the log path before the start: start returned in %.3f s, %d of %d requests answered "
           "(slowest %.3f s), SIGTERM ended both in %.3f s\n",
           started, a.answered, a.asked, a.slowest, ended);
    EXPECT_EQ(a.answered, a.asked);
    EXPECT_LT(ended, END_LIMIT);
}

TEST_F(LogPath, FifoSwappedInWhileRunningKeepsTheServiceGoing) {
    workers_end = true;  // no look into the log at the end: a FIFO there would not answer a read
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    std::string moved = rig.log + ".moved";
    ASSERT_EQ(rename(rig.log.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkfifo(rig.log.c_str(), 0666), 0);
    Asked a = ask_for(rig.port, 2.5);
    double ended = seconds_to_end(rig);
    printf("[figures] FIFO swapped in at the log path: %d of %d requests answered (slowest %.3f s), SIGTERM ended "
           "both in %.3f s\n",
           a.answered, a.asked, a.slowest, ended);
    EXPECT_EQ(a.answered, a.asked);
    EXPECT_LT(a.slowest, 1.0);
    EXPECT_LT(ended, END_LIMIT);
    // The entries went on in the file open so far, the refusal said why once.
    t::ParsedLog log = t::parse_log(t::read_file(moved));
    EXPECT_EQ(log.error, "");
    EXPECT_GE(count_text(log, "Got connection from 127.0.0.1"), a.asked);
    int refusals = 0;
    for (auto& e : log.entries) refusals += e.message.find("Can't open log file") != std::string::npos;
    EXPECT_GE(refusals, 1);
    EXPECT_LE(refusals, 2) << "one per process, not one per entry";
}

// A link at the path, before the start and put there while running: its
// target is never written.
TEST_F(LogPath, LinkIsNeverFollowed) {
    std::string target = rig.dir.path + "/target";
    t::write_file(target, "precious\n");
    rig.log = rig.dir.path + "/shutterd.log";
    ASSERT_EQ(symlink(target.c_str(), rig.log.c_str()), 0);
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    EXPECT_EQ(t::read_file(target), "precious\n") << "the link was followed at the start";
    stop_rig(rig);

    // Again with a log that is replaced by the link while the daemon runs.
    Rig again;
    ASSERT_TRUE(start_daemon(again));
    ASSERT_TRUE(wait_status(again, CLOSED, 10.0));
    std::string moved = again.log + ".moved";
    ASSERT_EQ(rename(again.log.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), again.log.c_str()), 0);
    Asked a = ask_for(again.port, 2.5);
    stop_rig(again);
    EXPECT_EQ(a.answered, a.asked);
    EXPECT_EQ(t::read_file(target), "precious\n") << "the link was followed while running";
    EXPECT_GE(count_text(t::parse_log(t::read_file(moved)), "Got connection from 127.0.0.1"), a.asked);
    EXPECT_EQ(sanitizer_reports(again), "");
}

TEST_F(LogPath, DeletedLogIsCreatedAgain) {
    ASSERT_TRUE(start_daemon(rig));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    ASSERT_EQ(unlink(rig.log.c_str()), 0);
    double gone = t::now();
    bool back = false;
    while (!back && t::now() - gone < t::slack(5.0)) {  // an entry per request
        ask(rig.port, "status");
        back = access(rig.log.c_str(), F_OK) == 0;
        usleep(50000);
    }
    double seen = t::now() - gone;
    ASSERT_TRUE(back) << "no new log file";
    EXPECT_LT(seen, 1.0 + t::slack(1.0)) << "not followed within a second";
    ask(rig.port, "status");
    ASSERT_TRUE(wait_log(rig, "Got connection from 127.0.0.1", 1, 5.0));
    printf("[figures] deleted log: a new file there %.3f s later\n", seen);
    t::ParsedLog log = t::parse_log(t::read_file(rig.log));
    EXPECT_EQ(log.error, "");
    struct stat st;
    ASSERT_EQ(stat(rig.log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u) << "created 0644 less the umask";
}

// A log rotator puts a new file at the path that the service cannot open
// (its owner, its mode), then mends it. The worker is restarted meanwhile.
TEST_F(LogPath, UnopenableNewFileThenMendedResumesWithinTwoSeconds) {
    workers_end = true;
    RigStart how;
    how.uid = t::unprivileged_uid();  // root would open any file
    rig.sim = t::start_sim(t::unprivileged_sim(rig.dir.path));  // a slave the daemon's user may open
    ASSERT_FALSE(rig.sim.path.empty());
    ASSERT_TRUE(start_daemon(rig, how));
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    std::string moved = rig.log + ".1";
    ASSERT_EQ(rename(rig.log.c_str(), moved.c_str()), 0);
    t::write_file(rig.log, "");
    ASSERT_EQ(chmod(rig.log.c_str(), 0400), 0);
    ask_for(rig.port, 1.5);
    pid_t first = worker(rig);
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);  // a worker started while the supervisor has no file at the path
    pid_t second = new_worker(rig, first, 5.0);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(wait_status(rig, CLOSED, 10.0));
    EXPECT_EQ(t::read_file(rig.log), "") << "written while it could not be opened";

    if (how.uid) {
        ASSERT_EQ(chown(rig.log.c_str(), how.uid, how.uid), 0);
    }
    ASSERT_EQ(chmod(rig.log.c_str(), 0644), 0);
    double mended = t::now();
    bool resumed = false;
    while (!resumed && t::now() - mended < t::slack(5.0)) {
        ask(rig.port, "status");
        resumed = t::read_file(rig.log).find("Got connection from 127.0.0.1") != std::string::npos;
        usleep(50000);
    }
    double took = t::now() - mended;
    printf("[figures] unopenable new log file, then mended: entries resumed in it after %.3f s\n", took);
    EXPECT_TRUE(resumed) << "no entry in the mended file";
    EXPECT_LT(took, 1.0 + t::slack(1.0)) << "no entry in the mended file within 2 s (tried once a second)";
    // The supervisor follows too: its entries about the next worker land in the new file.
    kill(second, SIGKILL);
    EXPECT_TRUE(wait_log(rig, "child " + std::to_string(second) + " died\n", 1, 3.0)) << t::read_file(rig.log);
    t::ParsedLog old = t::parse_log(t::read_file(moved));
    EXPECT_EQ(old.error, "");
    int refusals = 0;
    for (auto& e : old.entries) refusals += e.message.find("Can't open log file: Permission denied") != std::string::npos;
    EXPECT_GE(refusals, 1) << "the failure said why";
}

}  // namespace
